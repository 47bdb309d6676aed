"""Copies of a message: copy.copy, copy.deepcopy and pickle give a new
message with its own handle and every header the interface reads and
writes back, user properties and bodies with their types."""

import concurrent.futures
import copy
import multiprocessing
import pickle
import threading
import time

import pytest

import _envelo_testing as native
import envelo

BOOL, INT32, INT64, STRING, BYTEARRAY, DOUBLE, MAP, STREAM = 0, 6, 8, 10, 11, 13, 14, 15


def map_fields(m):
    """The fields of a map body (type codes included), or None for a body
    that is not a map."""
    try:
        return native.map_fields(m)
    except RuntimeError:
        return None


def snapshot(m):
    """Everything a copy promises to keep, with the types of the values."""
    properties = {name: (type(value), value) for name, value in m.user_properties.items()}
    return (m.dest, m.reply2, m.delivery_mode, m.cos, m.elide, m.is_reply, m.correlation_id, properties,
            m.content_type, m.body, map_fields(m))


def with_headers(m):
    m.dest = envelo.Destination("orders/new")
    m.reply2 = envelo.Destination("replies", envelo.Queue)
    m.delivery_mode = envelo.Persistent
    m.cos = 3
    m.elide = True
    m.is_reply = True
    m.correlation_id = "req-42"
    return m


def with_properties(m):
    m.update_user_properties({"s": "text ünï", "i": -(2**63), "f": 2.5, "flag": True, "bytes_raw": b"\xff\x01"})
    return m


def typed_map(m=None):
    return native.map_message([
        (b"flag", BOOL, 1),
        (b"n", INT64, -7),
        (b"x", DOUBLE, 0.1),
        (b"s", STRING, b"text"),
        (b"inner", MAP, [(b"deep", STRING, b"v"), (b"list", STREAM, [(None, INT64, 1), (None, STRING, b"two")])]),
        (b"seq", STREAM, [(None, DOUBLE, 1.5), (None, MAP, [(b"k", BOOL, 0)])]),
    ])


DOC = {"id": 42, "items": ["a", "b"], "nested": {"x": 1.5}}


def make(*steps):
    def build():
        m = envelo.Envelo()
        for step in steps:
            step(m)
        return m

    return build


MESSAGES = {
    "empty": make(),
    "headers": make(with_headers),
    "user properties": make(with_properties),
    "content type without body": make(lambda m: setattr(m, "content_type", "text/plain")),
    "raw body": make(lambda m: setattr(m, "body", b"\x00binary\xff" * 100)),
    "empty raw body": make(lambda m: setattr(m, "body", b"")),
    "json": make(with_headers, with_properties, lambda m: setattr(m, "json", DOC)),
    "msgpack": make(lambda m: setattr(m, "msgpack", DOC)),
    "sdt map": make(lambda m: m.from_dict({"a": 1, "b": "two", "c": [1.5, "x"], "d": {"e": True}}, "sdt")),
    "bytes/json map": make(lambda m: m.from_dict(DOC, "bytes/json")),
    "typed map": typed_map,
    "received map with headers": lambda: with_properties(with_headers(typed_map())),
}


def pickled(m):
    return pickle.loads(pickle.dumps(m))


COPIERS = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickled,
           "pickle protocol 0": lambda m: pickle.loads(pickle.dumps(m, protocol=0))}


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("make_message", MESSAGES.values(), ids=MESSAGES.keys())
def test_a_copy_has_every_header_property_and_body(make_message, copier):
    m = make_message()
    c = copier(m)
    assert type(c) is envelo.Envelo and c is not m
    assert snapshot(c) == snapshot(m)
    assert c != m  # equality stays identity


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
def test_a_copy_is_a_message_of_its_own(copier):
    m = MESSAGES["json"]()
    before = snapshot(m)
    c = copier(m)
    c.cos = 1
    c.json = {"other": 1}
    c.update_user_properties({"new": 1})
    c.dest = envelo.Destination("elsewhere")
    assert snapshot(m) == before
    assert c.json == {"other": 1} and c.user_properties["new"] == 1


def test_copies_of_one_template_are_independent():
    template = MESSAGES["headers"]()
    copies = [copy.copy(template) for _ in range(3)]
    for i, c in enumerate(copies):
        c.json = {"n": i}
    assert [c.json for c in copies] == [{"n": 0}, {"n": 1}, {"n": 2}]
    assert template.body == b""


def test_deliver_to_one_and_http_content_type_are_not_copied():
    m = envelo.Envelo()
    native.set_http_content_type(m, "application/json")
    assert copy.copy(m).content_type == ""
    assert pickled(m).content_type == ""


def test_a_message_stays_hashable_by_identity():
    m = envelo.Envelo()
    c = copy.copy(m)
    assert {m: 1, c: 2}[c] == 2
    assert "__eq__" not in vars(envelo.Envelo)


def test_the_pickle_holds_a_format_version_and_plain_values():
    restore, (version, state) = MESSAGES["received map with headers"]().__reduce__()
    assert restore is envelo._restore_message and version == 1

    def plain(v):
        if isinstance(v, tuple):
            return all(plain(x) for x in v)
        return v is None or type(v) in (bytes, str, int, float, bool)

    assert plain(state)


@pytest.mark.parametrize("version", [0, 2, "1", 1.0, True, None], ids=repr)
def test_an_unknown_format_version_is_refused(version):
    _, (_, state) = MESSAGES["headers"]().__reduce__()
    with pytest.raises(ValueError, match="format version"):
        envelo._restore_message(version, state)


STATE = MESSAGES["received map with headers"]().__reduce__()[1][1]


class LaterRelease:
    """Pickles as a message of a later format would."""

    def __reduce__(self):
        return envelo._restore_message, (7, STATE)


def test_a_pickle_of_a_later_format_says_so():
    with pytest.raises(ValueError, match="format version 7: this release reads version 1"):
        pickle.loads(pickle.dumps(LaterRelease()))


def replaced(index, value):
    state = list(STATE)
    state[index] = value
    return tuple(state)


@pytest.mark.parametrize(
    "state",
    [
        None,
        STATE[:9],
        replaced(0, ("orders", 0)),  # a name that is not bytes
        replaced(3, "2"),
        replaced(4, 1),  # an int for a bool
        replaced(6, b"a\x00b"),
        replaced(7, ((b"ct", b"json"),)),
        replaced(7, ((b"k", [1]),)),
        replaced(9, ((b"k", BYTEARRAY, b"x"),)),
        replaced(9, ((b"k", INT64, 2**63),)),
        replaced(9, ((None, INT64, 1),)),  # a map field without a name
        replaced(9, [(b"k", INT64, 1)]),
    ],
    ids=["none", "short", "dest-name", "cos-text", "elide-int", "nul", "ct-property", "list-value",
         "bytearray-field", "int64-overflow", "unnamed-map-field", "list-body"],
)
def test_a_malformed_state_is_refused(state):
    with pytest.raises(ValueError, match="not the state of an envelo.Envelo pickle"):
        envelo._restore_message(1, state)


@pytest.mark.parametrize("state", [replaced(3, 9), replaced(0, (b"x" * 300, 0))], ids=["cos-9", "long-dest"])
def test_a_state_the_library_refuses_raises_its_error(state):
    with pytest.raises(ValueError, match="refused by the client library"):
        envelo._restore_message(1, state)


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize(
    ("code", "value"), [(INT32, 7), (BYTEARRAY, b"\x00\x01"), (16, None)], ids=["int32", "bytearray", "null"]
)
def test_a_user_property_the_interface_cannot_add_is_named(copier, code, value):
    m = envelo.Envelo()
    m.update_user_properties({"fine": 1})
    native.add_user_property_field(m, "odd", code, value)
    with pytest.raises(ValueError, match=f"user property 'odd': cannot be copied: .*code {code}"):
        copier(m)


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize(
    ("fields", "where"),
    [
        ([(b"a", INT32, 1)], r"\['a'\]"),
        ([(b"ok", STRING, b"x"), (b"outer", MAP, [(b"b", BYTEARRAY, b"\x00")])], r"\['outer'\]\['b'\]"),
        ([(b"s", STREAM, [(None, INT64, 1), (None, 12, 0.5)])], r"\['s'\]\[1\]"),
    ],
    ids=["int32", "nested-bytearray", "float-in-stream"],
)
def test_a_map_field_the_interface_cannot_add_is_named(copier, fields, where):
    m = native.map_message(fields)
    with pytest.raises(ValueError, match=f"cannot be copied: the field at {where} has type code"):
        copier(m)


def test_a_copy_through_a_spawned_process_pool():
    m = MESSAGES["received map with headers"]()
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        c = pool.submit(copy.copy, m).result(timeout=120)
    assert snapshot(c) == snapshot(m)


@pytest.mark.own_library(
    "replaces two user properties' values thousands of times: another library may keep the first field, "
    "or fill the map with the fields each replacement adds"
)
def test_a_copy_is_one_moment_of_a_message_other_threads_write():
    m = envelo.Envelo()
    m.update_user_properties({"a": 0, "b": 0})
    stop = threading.Event()

    def write():
        i = 0
        while not stop.is_set():
            i += 1
            m.update_user_properties({"a": i, "b": i})

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            properties = copy.copy(m).user_properties
            assert properties["a"] == properties["b"]
    finally:
        stop.set()
        writer.join(timeout=10)
    assert not writer.is_alive()
