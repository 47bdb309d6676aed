"""The module as Python meets it: import, enums, Destination, header properties."""

import logging
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _envelo_testing as native
import envelo
from conftest import received_destination

FAKE_VERSION_C = r"""
const char *Py_GetVersion(void) { return FAKE_VERSION; }
"""


@pytest.fixture(scope="module")
def fake_version_lib(tmp_path_factory):
    """Builds a preloadable library whose Py_GetVersion reports another version."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.fail("a C compiler is needed to build the version shim")
    out = tmp_path_factory.mktemp("shim")
    src = out / "fake_version.c"
    src.write_text(FAKE_VERSION_C)

    def build(version):
        lib = out / f"fake_{version}.so"
        subprocess.run(
            [cc, "-shared", "-fPIC", f'-DFAKE_VERSION="{version} (main)"', "-o", str(lib), str(src)],
            check=True,
        )
        return lib

    return build


@pytest.mark.parametrize("reported", ["3.12.1", "3.130.0"])
def test_import_refuses_other_interpreter_versions(fake_version_lib, reported):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(fake_version_lib(reported))]))
    code = textwrap.dedent(
        """
        try:
            import envelo
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == (
        "ImportError: Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {reported} (main)."
    )


def test_reimport_gives_the_same_module():
    first = envelo
    del sys.modules["envelo"]
    try:
        import envelo as again

        assert again is first
    finally:
        sys.modules["envelo"] = first


def test_module_surface():
    m = envelo.Envelo()
    with pytest.raises(AttributeError):
        m.unknown = 1
    with pytest.raises(TypeError):
        envelo.Envelo(1)


@pytest.mark.parametrize(
    ("name", "enum", "value"),
    [
        ("Null", envelo.DestinationType, -1),
        ("Topic", envelo.DestinationType, 0),
        ("Queue", envelo.DestinationType, 1),
        ("TopicTemp", envelo.DestinationType, 2),
        ("QueueTemp", envelo.DestinationType, 3),
        ("Direct", envelo.DeliveryMode, 0),
        ("Persistent", envelo.DeliveryMode, 16),
        ("NonPersistent", envelo.DeliveryMode, 32),
    ],
)
def test_enum_members_are_exported(name, enum, value):
    member = getattr(envelo, name)
    assert member is getattr(enum, name)
    assert int(member) == value and member.value == value and member.name == name
    assert enum.__members__[name] is member


def test_enum_arithmetic():
    assert envelo.Direct == 0 and envelo.Direct != 16
    assert (envelo.Persistent | envelo.NonPersistent) == 48
    assert type(envelo.Persistent | envelo.NonPersistent) is int
    assert envelo.Topic < envelo.Queue
    assert envelo.Null != None  # noqa: E711
    assert hash(envelo.Queue) == hash(1)
    assert envelo.DeliveryMode(16) == envelo.Persistent
    assert envelo.DestinationType(-1) == envelo.Null
    with pytest.raises(ValueError):
        envelo.DeliveryMode(-1)
    assert envelo.DeliveryMode.__doc__ == "A message's delivery mode."


class TestDestination:
    def test_defaults_and_keywords(self):
        d = envelo.Destination("a/b")
        assert (d.dest, d.dest_type) == ("a/b", envelo.Topic)
        d = envelo.Destination(dest_type=envelo.Queue, dest="q")
        assert (d.dest, d.dest_type) == ("q", envelo.Queue)
        d.dest = b"raw"
        d.dest_type = envelo.TopicTemp
        assert (d.dest, d.dest_type) == ("raw", envelo.TopicTemp)

    @pytest.mark.parametrize(
        ("args", "error"),
        [((), TypeError), (("a", "1"), TypeError), (("a", None), TypeError), ((1,), TypeError)],
    )
    def test_refused_arguments(self, args, error):
        with pytest.raises(error):
            envelo.Destination(*args)


class TestHeaders:
    def test_fresh_message(self):
        m = envelo.Envelo()
        assert m.dest.dest == "" and m.reply2.dest == ""
        assert m.delivery_mode == envelo.Direct
        assert m.cos == 1
        assert (m.elide, m.is_reply, m.is_request, m.is_p2p) == (False, False, False, False)
        assert m.content_type == ""
        assert m.body == b""

    @pytest.mark.parametrize("dest_type", list(envelo.DestinationType.__members__.values())[1:])
    def test_destinations_round_trip(self, dest_type):
        m = envelo.Envelo()
        m.dest = envelo.Destination("orders/ünï", dest_type)
        m.reply2 = envelo.Destination("replies", dest_type)
        assert (m.dest.dest, m.dest.dest_type) == ("orders/ünï", dest_type)
        assert (m.reply2.dest, m.reply2.dest_type) == ("replies", dest_type)

    def test_destination_read_is_a_copy(self):
        m = envelo.Envelo()
        m.dest = envelo.Destination("one")
        a, b = m.dest, m.dest
        assert a is not b and (a.dest, a.dest_type) == (b.dest, b.dest_type)
        a.dest = "two"
        assert m.dest.dest == "one"

    def test_refused_destinations_leave_the_message_unchanged(self):
        m = envelo.Envelo()
        m.dest = envelo.Destination("keep")
        with pytest.raises(ValueError, match="longer than 250 bytes"):
            m.dest = envelo.Destination("x" * 1000)
        with pytest.raises(ValueError, match="type 7 out of range"):
            m.dest = received_destination("bad", 7)
        assert m.dest.dest == "keep"
        with pytest.raises(TypeError, match="^dest must be a Destination, not str$"):
            m.dest = "a string"
        with pytest.raises(TypeError, match="^dest must be a Destination, not NoneType$"):
            m.dest = None
        assert m.dest.dest == "keep"

    @pytest.mark.parametrize("mode", [envelo.Direct, envelo.Persistent, envelo.NonPersistent])
    def test_delivery_mode(self, mode):
        m = envelo.Envelo()
        m.delivery_mode = mode
        assert m.delivery_mode == mode and isinstance(m.delivery_mode, envelo.DeliveryMode)

    @pytest.mark.parametrize(("value", "error"), [(1.0, TypeError), (None, TypeError), ("x", TypeError), (2**32, ValueError)])
    def test_delivery_mode_refused(self, value, error):
        m = envelo.Envelo()
        with pytest.raises(error):
            m.delivery_mode = value
        assert m.delivery_mode == envelo.Direct

    @pytest.mark.parametrize("prop", ["elide", "is_reply"])
    def test_bool_properties(self, prop):
        m = envelo.Envelo()
        setattr(m, prop, True)
        assert getattr(m, prop) is True
        setattr(m, prop, None)
        assert getattr(m, prop) is False
        setattr(m, prop, 1.5)
        assert getattr(m, prop) is True
        for bad in ("yes", [1]):
            with pytest.raises(TypeError):
                setattr(m, prop, bad)
        assert getattr(m, prop) is True

    @pytest.mark.parametrize("prop", ["is_request", "is_p2p"])
    def test_read_only(self, prop):
        with pytest.raises(AttributeError):
            setattr(envelo.Envelo(), prop, True)

    def test_cos(self):
        m = envelo.Envelo()
        for cos in (1, 2, 3):
            m.cos = cos
            assert m.cos == cos
        for refused in (4294967295, 0, 4):
            with pytest.raises(ValueError, match=f"^cos must be 1 to 3, not {refused}$"):
                m.cos = refused
        assert m.cos == 3
        for bad, shown in ((-1, "-1"), (4294967296, "4294967296"), (1.0, "float"), ("2", "str")):
            with pytest.raises(TypeError, match=f"^cos must be an int from 0 to 4294967295, not {shown}$"):
                m.cos = bad
        assert m.cos == 3

    def test_is_request(self):
        m = envelo.Envelo()
        assert not m.is_request
        m.reply2 = envelo.Destination("replies")
        assert m.is_request
        m.is_reply = True
        assert not m.is_request

    @pytest.mark.parametrize(
        ("name", "p2p"),
        [("#P2P", True), ("#P2P/x/y", True), ("#P2", False), ("#p2p/x", False), ("x#P2P", False), ("", False)],
    )
    def test_is_p2p(self, name, p2p):
        m = envelo.Envelo()
        m.dest = envelo.Destination(name, envelo.Queue)
        assert m.is_p2p is p2p

    def test_str_is_the_dump(self):
        m = envelo.Envelo()
        m.dest = envelo.Destination("dump/me")
        m.body = b"\x00\xffpreview"
        text = str(m)
        assert "dump/me" in text and "\n" in text

    @pytest.mark.parametrize(
        ("make", "text"),
        [
            (lambda: envelo.Envelo(), "<envelo.Envelo dest=None content_type='' body=0 B>"),
            (lambda: envelo.Envelo(dest=envelo.Destination("orders/new"), json={"id": 1}),
             "<envelo.Envelo dest=Topic:'orders/new' content_type='json' body=8 B>"),
            (lambda: envelo.Envelo(dest=envelo.Destination("q", envelo.Queue), content_type="it's", body=b"xy"),
             "<envelo.Envelo dest=Queue:'q' content_type=\"it's\" body=2 B>"),
            (lambda: native.map_message([], dest=b"caf\xc3\xa9\xff", ct=b"\xfe"),
             r"<envelo.Envelo dest=Topic:'café\\xff' content_type='\\xfe' body=5 B>"),
        ],
    )
    def test_repr_is_one_line_and_never_raises(self, make, text):
        assert repr(make()) == text


class TestLibraryFailures:
    """A read the library fails is an error with the library's text, never
    an empty value: here on a handle the library refuses as a message."""

    READS = ["dest", "reply2", "delivery_mode", "cos", "correlation_id", "content_type", "body", "json",
             "msgpack", "is_request", "is_p2p"]

    def test_every_read_raises_the_library_s_text(self):
        m = native.refused_message()
        for name in self.READS:
            with pytest.raises(RuntimeError, match="invalid message handle") as raised:
                getattr(m, name)
            assert "could not read" in str(raised.value), name
        for read in (m.to_dict, lambda: str(m)):
            with pytest.raises(RuntimeError, match="invalid message handle"):
                read()

    def test_flags_without_a_return_code_read_false_and_say_so(self):
        m = native.refused_message()
        assert (m.is_reply, m.elide) == (False, False)
        for name in ("is_reply", "elide"):
            assert "cannot" in getattr(envelo.Envelo, name).__doc__

    def test_repr_still_gives_one_line(self):
        text = repr(native.refused_message())
        assert text.startswith("<envelo.Envelo ") and "invalid message handle" in text and "\n" not in text


def test_allocation_failure_raises_memory_error_and_is_logged(caplog):
    native.fail_next_alloc()
    with caplog.at_level("ERROR", logger="envelo"), pytest.raises(MemoryError, match="out of memory allocating a message"):
        envelo.Envelo()
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("envelo", "ERROR", "Envelo alloc failed, error: out of memory allocating a message")
    ]
    assert envelo.Envelo().cos == 1  # the next allocation works


def test_the_memory_error_keeps_its_text_when_a_log_handler_uses_another_message():
    other = envelo.Envelo()

    class ReadsAnotherMessage(logging.Handler):
        def emit(self, record):
            other.body  # a library call of its own, which fails (no attachment)

    handler = ReadsAnotherMessage()
    logging.getLogger("envelo").addHandler(handler)
    try:
        native.fail_next_alloc()
        with pytest.raises(MemoryError, match="out of memory allocating a message"):
            envelo.Envelo()
    finally:
        logging.getLogger("envelo").removeHandler(handler)


def test_core_log_goes_to_python_logging_not_standard_output(python_stdout):
    out = python_stdout(
        """
        import envelo, _envelo_testing as native
        native.fail_next_alloc()
        try:
            envelo.Envelo()
        except MemoryError as e:
            print("MemoryError:", e)
        """
    )
    assert out == "MemoryError: could not allocate a message: out of memory allocating a message\n"
