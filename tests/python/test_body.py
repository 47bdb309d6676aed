"""Body properties: content_type, json, msgpack and body."""

import msgpack
import orjson
import pytest

import _envelo_testing as native
import envelo
from conftest import rewrites_content_type


@pytest.fixture
def msg():
    return envelo.Envelo()


DOC = {"b": [1, 2.5, None, True], "a": "ünï", "nested": {"x": {}}}


def test_new_message_has_no_body(msg):
    assert msg.body == b""
    assert msg.content_type == ""
    with pytest.raises(envelo.DecodeError):
        msg.json
    with pytest.raises(envelo.DecodeError):  # msgpack: nothing to unpack
        msg.msgpack


@pytest.mark.parametrize(
    ("prop", "ct", "encode"),
    [("json", "json", orjson.dumps), ("msgpack", "msgpack", msgpack.dumps)],
)
def test_encoded_bodies_round_trip(msg, prop, ct, encode):
    setattr(msg, prop, DOC)
    assert msg.content_type == ct
    assert msg.body == encode(DOC)
    assert getattr(msg, prop) == DOC


@rewrites_content_type
def test_body_and_content_type_are_independent(msg):
    msg.json = {"k": 1}
    msg.body = b"\x00raw\x00"
    assert msg.content_type == "json" and msg.body == b"\x00raw\x00"
    msg.content_type = "text/plain"
    assert msg.body == b"\x00raw\x00"
    msg.content_type = b"bytes/ct"
    assert msg.content_type == "bytes/ct"


@rewrites_content_type
def test_getters_ignore_the_content_type(msg):
    msg.json = {"k": 1}
    msg.content_type = "something else"
    assert msg.json == {"k": 1}


def test_http_content_type_is_the_fallback(msg):
    native.set_http_content_type(msg, "application/json")
    assert msg.content_type == "application/json"
    msg.content_type = "json"
    assert msg.content_type == "json"


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        (b'[["a", 1], ["b", 2]]', {"a": 1, "b": 2}),
        (b'{"a": [1]}', {"a": [1]}),
    ],
)
def test_json_decoding_rules(msg, body, expected):
    msg.body = body
    assert msg.json == expected


@pytest.mark.parametrize(
    ("body", "cause"), [(b"[1, 2, 3]", TypeError), (b'"text"', ValueError), (b"{", orjson.JSONDecodeError)]
)
def test_json_documents_that_are_not_dicts(msg, body, cause):
    msg.body = body
    with pytest.raises(envelo.DecodeError) as refused:
        msg.json
    assert type(refused.value.__cause__) is cause


@pytest.mark.parametrize(
    ("value", "expected"),
    [([1, "x"], {"content": [1, "x"]}), ("text", {"content": "text"}), ({"k": b"v"}, {"k": b"v"}),
     ([["not", "pairs", "!"]], {"content": [["not", "pairs", "!"]]})],
)
def test_msgpack_decoding_rules(msg, value, expected):
    msg.body = msgpack.dumps(value)
    assert msg.msgpack == expected


@pytest.mark.parametrize(
    ("value", "named"),
    [
        ({1: "a"}, "int"),
        ({"a": [{"b": 1}, {2.5: 0}]}, "float"),
        ({"a": {"b": {True: 1}}}, "bool"),
        ({"a": ({None: 1},)}, "NoneType"),
        ({"a": 1, (1, 2): 0}, "tuple"),
        ({"a": [[[[{"x": {-1: 0}}]]]]}, "int"),
        ({"a": "x" * 70000, "b": [b"y" * 70000, {10**15: 1}]}, "int"),  # after long strings and bytes
    ],
)
def test_msgpack_keys_the_reader_refuses_are_refused_on_writing(msg, value, named):
    msg.json = {"keep": True}
    with pytest.raises(envelo.EncodeError, match=rf"^msgpack: .*: keys must be str or bytes, not {named} \(the reader"):
        msg.msgpack = value
    assert msg.content_type == "json" and msg.json == {"keep": True}


@pytest.mark.parametrize(
    "value",
    [{}, {b"k": 1, "s": {b"x": [1, {"y": b""}]}}, {"a": [], "b": {}, "c": [{}]}, {"e": "\u00e9" * 40000}],
)
def test_msgpack_str_and_bytes_keys_are_written_and_read_back(msg, value):
    msg.msgpack = value
    assert msg.msgpack == value


class _PacksMidway(dict):
    """A dict whose items(), which msgpack calls for a dict subclass, runs
    code of its own in the middle of the outer document's packing."""

    def __init__(self, midway, **items):
        super().__init__(**items)
        self.midway = midway

    def items(self):
        self.midway()
        return super().items()


def test_msgpack_writes_read_back_across_nested_failed_and_large_packs(msg):
    other = envelo.Envelo()
    other.msgpack = inner = {"inner": [1, "x" * 100]}  # the same write again, nested in the next
    msg.msgpack = {"a": _PacksMidway(lambda: setattr(other, "msgpack", inner), k="v"), "z": list(range(50))}
    assert msg.msgpack == {"a": {"k": "v"}, "z": list(range(50))}
    assert other.msgpack == inner
    with pytest.raises(envelo.EncodeError):
        msg.msgpack = {"a": [1, object()]}
    for doc in ({"big": b"x" * 300_000}, DOC):
        msg.msgpack = doc
        assert msg.body == msgpack.dumps(doc)


def test_msgpack_scalar_is_refused_by_dict(msg):
    msg.body = msgpack.dumps(7)
    with pytest.raises(envelo.DecodeError) as refused:
        msg.msgpack
    assert type(refused.value.__cause__) is TypeError


@pytest.mark.parametrize(
    ("prop", "value", "error"),
    [
        ("json", [1, 2], TypeError),
        ("msgpack", [1, 2], TypeError),
        ("body", "text", TypeError),
        ("body", memoryview(b"abcd")[::2], TypeError),
        ("content_type", 5, TypeError),
        ("json", {"k": object()}, TypeError),  # orjson refuses it
        ("msgpack", {"k": object()}, TypeError),  # msgpack refuses it
        ("json", {1j: 1}, TypeError),
    ],
)
def test_refused_values_leave_the_message_unchanged(msg, prop, value, error):
    msg.json = {"keep": True}
    with pytest.raises(error):
        setattr(msg, prop, value)
    assert msg.content_type == "json" and msg.json == {"keep": True}


def test_invalid_utf8_content_type_is_refused_and_a_received_one_raises_on_reading(msg):
    with pytest.raises(ValueError, match="must be UTF-8 text"):
        msg.content_type = b"\xff\xfe"
    assert msg.content_type == ""
    with pytest.raises(UnicodeDecodeError):
        native.map_message([], ct=b"\xff\xfe").content_type


def test_body_over_4_gib_is_refused(msg):
    msg.body = b"keep"
    huge = bytes(2**32 + 1)  # zero pages, never touched by the refusal
    with pytest.raises(OverflowError):
        msg.body = huge
    assert msg.body == b"keep"


def test_serialiser_results_are_checked(tmp_path, python_stdout):
    """A serialiser that returns no bytes, or more than the library can hold."""
    (tmp_path / "orjson.py").write_text("def dumps(d):\n    return d.get('ret')\ndef loads(b):\n    return {}\n")
    (tmp_path / "msgpack.py").write_text(
        "class Packer:\n    def pack(self, d):\n        return bytes(2**32)\ndef loads(b, raw):\n    return {}\n"
    )
    out = python_stdout(
        """
        import envelo
        m = envelo.Envelo()
        m.body = b"keep"
        for value in ({"ret": "text"}, {"ret": None}):
            try:
                m.json = value
            except TypeError as e:
                print("TypeError:", e)
        try:
            m.msgpack = {}
        except OverflowError:
            print("OverflowError")
        print(repr(m.content_type), m.body)
        """,
        path=tmp_path,
    )
    assert out.splitlines() == [
        "TypeError: Object of type 'str' is not an instance of 'bytes'",
        "TypeError: Object of type 'NoneType' is not an instance of 'bytes'",
        "OverflowError",
        "'' b'keep'",
    ]


def test_missing_package_is_imported_on_next_access(python_stdout):
    out = python_stdout(
        """
        import sys
        import envelo
        sys.modules["orjson"] = None  # import of orjson now fails
        m = envelo.Envelo()
        try:
            m.json = {"a": 1}
        except ImportError:
            print("ImportError")
        before = id(sys.modules["envelo"])
        del sys.modules["orjson"]
        m.json = {"a": 1}
        print(m.json, id(sys.modules["envelo"]) == before)
        """
    )
    assert out.splitlines() == ["ImportError", "{'a': 1} True"]


def test_callables_are_cached_per_process(python_stdout):
    out = python_stdout(
        """
        import sys, envelo, orjson
        m = envelo.Envelo()
        m.json = {"a": 1}
        m.json  # both callables are now cached
        del sys.modules["orjson"]
        sys.modules["orjson"] = None  # a new import would fail now
        m.json = {"b": 2}
        print(m.json)
        """
    )
    assert out.strip() == "{'b': 2}"


@rewrites_content_type
def test_first_use_from_many_threads(python_stdout):
    out = python_stdout(
        """
        import threading, envelo
        results, errors = [], []
        def work():
            try:
                m = envelo.Envelo()
                m.msgpack = {"t": 1}
                m.json = {"t": 2}
                results.append(m.json)
            except Exception as e:
                errors.append(e)
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(results), errors)
        """
    )
    assert out.strip() == "8 []"
