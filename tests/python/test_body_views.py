"""Views of the body: memoryview(m) exports the body read-only, without a
copy, and the message refuses every write while a view of it lives."""

import collections.abc
import copy
import gc
import inspect
import pickle
import threading

import pytest

import _envelo_testing as native
import envelo
from conftest import rewrites_content_type
from test_copies import snapshot

LIMIT = 30  # seconds a thread may take before it counts as hung

BODIES = {
    "no body": lambda m: None,
    "empty": lambda m: setattr(m, "body", b""),
    "raw": lambda m: setattr(m, "body", b"\x00raw\xff"),
    "1 MiB": lambda m: setattr(m, "body", bytes(range(256)) * 4096),
    "json": lambda m: setattr(m, "json", {"id": 1, "items": ["a", "b"]}),
    "msgpack": lambda m: setattr(m, "msgpack", {"id": 1}),
    "sdt map": lambda m: m.from_dict({"a": 1, "b": "two"}, "sdt"),
    "bytes/json map": lambda m: m.from_dict({"a": 1}, "bytes/json"),
}


def message(fill):
    m = envelo.Envelo()
    fill(m)
    return m


@pytest.mark.parametrize("fill", BODIES.values(), ids=BODIES.keys())
def test_a_view_is_the_body_read_only_without_a_copy(fill):
    m = message(fill)
    with memoryview(m) as v:
        assert bytes(v) == m.body and v.nbytes == m.body_size == len(m.body)
        assert (v.readonly, v.format, v.itemsize, v.ndim, v.c_contiguous) == (True, "B", 1, 1, True)
        if m.body:
            # The library's own storage, and it stays put while the view lives.
            assert native.buffer_address(v) == native.body_address(m) != 0
            m.json if m.content_type == "json" else m.to_dict() if m.content_type else m.body
            assert native.buffer_address(v) == native.body_address(m)
            with pytest.raises(TypeError, match="read-only"):
                v[0] = 1


@pytest.mark.parametrize("fill", BODIES.values(), ids=BODIES.keys())
def test_body_size_is_the_body_s_length(fill):
    m = message(fill)
    assert m.body_size == len(m.body) and type(m.body_size) is int
    with pytest.raises(AttributeError):
        m.body_size = 1


def test_a_message_is_a_buffer():
    m = envelo.Envelo(body=b"abc")
    assert isinstance(m, collections.abc.Buffer)
    with m.__buffer__(inspect.BufferFlags.SIMPLE) as v:
        assert bytes(v) == b"abc"


def test_a_writable_view_is_refused():
    m = envelo.Envelo(body=b"abc")
    with pytest.raises(BufferError, match="read-only"):
        m.__buffer__(inspect.BufferFlags.WRITABLE)
    m.body = b"still writable"  # the refused view is not counted


WRITERS = {
    "dest": lambda m: setattr(m, "dest", envelo.Destination("elsewhere")),
    "reply2": lambda m: setattr(m, "reply2", envelo.Destination("replies")),
    "delivery_mode": lambda m: setattr(m, "delivery_mode", envelo.NonPersistent),
    "cos": lambda m: setattr(m, "cos", 2),
    "elide": lambda m: setattr(m, "elide", True),
    "is_reply": lambda m: setattr(m, "is_reply", True),
    "correlation_id": lambda m: setattr(m, "correlation_id", "other"),
    "content_type": lambda m: setattr(m, "content_type", "text/plain"),
    "body": lambda m: setattr(m, "body", b"other"),
    "json": lambda m: setattr(m, "json", {"other": 1}),
    "msgpack": lambda m: setattr(m, "msgpack", {"other": 1}),
    "update_user_properties": lambda m: m.update_user_properties({"other": 2}),
    "from_dict sdt": lambda m: m.from_dict({"other": 1}, "sdt"),
    "from_dict json": lambda m: m.from_dict({"other": 1}, "json"),
    "native from_dict": lambda m: native.from_dict(m, {"other": 1}, "bytes/json"),
    "native deliver-to-one": lambda m: native.set_deliver_to_one(m, True),
}


def template():
    return envelo.Envelo(dest=envelo.Destination("orders/new"), correlation_id="id", json={"id": 1})


# Writers that give the message a second content type: the write after the
# view is released is one that a library keeping the first field refuses.
SECOND_CONTENT_TYPE = {"content_type", "msgpack", "from_dict sdt", "native from_dict"}


@pytest.mark.parametrize(
    "write",
    [pytest.param(w, id=k, marks=rewrites_content_type if k in SECOND_CONTENT_TYPE else ()) for k, w in WRITERS.items()],
)
def test_every_write_is_refused_while_a_view_lives_and_succeeds_after(write):
    m = template()
    m.update_user_properties({"k": 1})
    before = snapshot(m)
    v = memoryview(m)
    with pytest.raises(BufferError, match="cannot modify an envelo.Envelo while its body is exported"):
        write(m)
    assert snapshot(m) == before and bytes(v) == m.body
    v.release()
    write(m)


def test_reads_and_copies_stay_allowed_while_a_view_lives():
    m = template()
    with memoryview(m) as v:
        assert (m.json, m.to_dict(), m.body, m.body_size) == ({"id": 1}, {"id": 1}, bytes(v), len(v))
        assert repr(m) and str(m) and m.user_properties == {}
        for c in (copy.copy(m), copy.deepcopy(m), pickle.loads(pickle.dumps(m))):
            c.json = {"copy": 1}  # a copy is a message of its own, not exported


@pytest.mark.parametrize(
    "views",
    [
        lambda m: [memoryview(m), memoryview(m)],
        lambda m: [memoryview(m)[1:3]],
        lambda m: [memoryview(memoryview(m))],
        lambda m: [memoryview(m).cast("c")],
    ],
    ids=["two-views", "a-slice", "a-view-of-a-view", "a-cast"],
)
def test_the_message_is_writable_once_every_view_is_released(views):
    m = envelo.Envelo(body=b"abcdef")
    held = views(m)
    for v in held:
        with pytest.raises(BufferError):
            m.body = b"x"
        v.release()
    m.body = b"x"
    assert m.body == b"x"


def test_a_view_outlives_the_name_of_its_message():
    v = memoryview(envelo.Envelo(body=b"kept"))
    gc.collect()
    assert bytes(v) == b"kept"


def test_a_subclass_exports_its_body_too():
    class Sub(envelo.Envelo):
        pass

    m = Sub(body=b"sub")
    with memoryview(m) as v:
        assert bytes(v) == b"sub"
        with pytest.raises(BufferError):
            m.body = b"x"
    m.body = b"x"


def test_a_view_held_on_one_thread_guards_writes_on_another():
    m = envelo.Envelo(body=b"shared")
    v = memoryview(m)
    results = []
    view_released = threading.Event()

    def writer():
        try:
            m.body = b"too early"
        except BufferError:
            results.append("refused")
        view_released.wait(LIMIT)
        m.body = b"after"
        results.append("written")

    def releaser():
        v.release()
        view_released.set()

    t = threading.Thread(target=writer)
    t.start()
    while not results and t.is_alive():
        t.join(0.01)
    other = threading.Thread(target=releaser)  # released on yet another thread
    other.start()
    other.join(LIMIT)
    t.join(LIMIT)
    assert not t.is_alive() and results == ["refused", "written"] and m.body == b"after"


def test_views_taken_and_writes_tried_by_many_threads_never_change_an_exported_body():
    m = envelo.Envelo(body=b"0" * 64)
    stop = threading.Event()
    torn = []

    def viewer():
        while not stop.is_set():
            with memoryview(m) as v:
                first = bytes(v)
                if bytes(v) != first:
                    torn.append(first)

    def writer():
        i = 0
        while not stop.is_set():
            i += 1
            try:
                m.body = str(i % 10).encode() * 64
            except BufferError:
                pass

    threads = [threading.Thread(target=f) for f in (viewer, viewer, writer, writer)]
    for t in threads:
        t.start()
    threading.Event().wait(0.5)
    stop.set()
    for t in threads:
        t.join(LIMIT)
    assert not any(t.is_alive() for t in threads) and torn == []
    m.body = b"writable again"
