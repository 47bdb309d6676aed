"""envelo's own exceptions: every decode path raises envelo.DecodeError, every
encode path envelo.EncodeError, the codec's own error as __cause__, with a
message that says what was decoded or encoded; and error messages quote at
most about 80 characters of a caller's or a body's value."""

import msgpack
import orjson
import pytest

import _envelo_testing as native
import envelo

STRING = 10


def test_the_classes_are_envelo_s_and_keep_the_old_clauses_working():
    assert issubclass(envelo.DecodeError, ValueError)
    assert issubclass(envelo.EncodeError, ValueError) and issubclass(envelo.EncodeError, TypeError)
    for cls in (envelo.DecodeError, envelo.EncodeError):
        assert cls.__module__ == "envelo" and cls.__doc__
    assert not issubclass(envelo.DecodeError, envelo.EncodeError)


def deep_msgpack(levels):
    return b"\x91" * levels + b"\x00"


def received(body, ct=None):
    m = envelo.Envelo(body=body)
    if ct is not None:
        m.content_type = ct
    return m


# (read, the cause's type or None, text the message holds).
DECODES = {
    "json-not-json": (lambda: received(b"not json").json, orjson.JSONDecodeError, "json: the body is not valid JSON (8 bytes)"),
    "json-array-of-numbers": (lambda: received(b"[1, 2]").json, TypeError, "neither an object nor pairs (6 bytes)"),
    "json-string": (lambda: received(b'"text"').json, ValueError, "neither an object nor pairs"),
    "json-not-utf8": (lambda: received(b'{"a": "\xff"}').json, orjson.JSONDecodeError, "not valid JSON"),
    "msgpack-extra-data": (lambda: received(msgpack.dumps({"a": 1}) + b"\x00").msgpack, msgpack.ExtraData,
                           "msgpack: the body is not valid MessagePack (5 bytes)"),
    "msgpack-format": (lambda: received(b"\xc1").msgpack, msgpack.FormatError, "not valid MessagePack"),
    "msgpack-too-deep": (lambda: received(deep_msgpack(2000)).msgpack, msgpack.StackError, "StackError"),
    "msgpack-not-utf8": (lambda: received(b"\x81\xa1a\xa2\xff\xfe").msgpack, UnicodeDecodeError,
                         "not valid MessagePack"),
    "msgpack-number": (lambda: received(msgpack.dumps(5)).msgpack, TypeError, "neither a map nor an array"),
    "to_dict-json": (lambda: received(b'{"a": 1} x', "json").to_dict(), orjson.JSONDecodeError,
                     "to_dict: the body is not valid JSON (content type 'json', 10 bytes)"),
    "to_dict-media-type": (lambda: received(b"[1]", "application/json; charset=utf-8").to_dict(), TypeError,
                           "content type 'application/json; charset=utf-8'"),
    "to_dict-msgpack": (lambda: received(b"\xc1", "application/x-msgpack").to_dict(), msgpack.FormatError,
                        "to_dict: the body is not valid MessagePack (content type 'application/x-msgpack', 1 bytes)"),
    "to_dict-charset": (lambda: received(b"{}", "application/json; charset=latin-1").to_dict(), None,
                        "charset other than UTF-8"),
    "to_dict-not-a-map": (lambda: received(b"\xff\xff\xff", "sdt").to_dict(), None,
                          "to_dict: the body is not a structured-data map (content type 'sdt')"),
    "to_dict-bytes-field": (lambda: native.map_message([(b"bytes", STRING, b"{nope")], ct="bytes/json").to_dict(),
                            orjson.JSONDecodeError, "to_dict: the map's \"bytes\" field is not valid JSON"),
    "to_dict-map-name": (lambda: native.map_message([(b"\xff", STRING, b"v")], ct="sdt").to_dict(),
                         UnicodeDecodeError, "to_dict: the map body cannot be read (content type 'sdt')"),
    "to_dict-map-value": (lambda: native.map_message([(b"s", STRING, b"\xff")], ct="").to_dict(),
                          UnicodeDecodeError, "the map body cannot be read"),
}


@pytest.mark.parametrize(("read", "cause", "text"), DECODES.values(), ids=DECODES.keys())
def test_every_decode_path_raises_decode_error(read, cause, text):
    with pytest.raises(envelo.DecodeError) as refused:
        read()
    assert text in str(refused.value)
    if cause is None:
        assert refused.value.__cause__ is None
    else:
        assert type(refused.value.__cause__) is cause


def test_the_c_api_to_dict_raises_decode_error():
    probe_message = native.map_message([(b"bytes", STRING, b"{nope")], ct="bytes/json")
    with pytest.raises(envelo.DecodeError) as refused:
        native.to_dict(probe_message)
    assert isinstance(refused.value.__cause__, orjson.JSONDecodeError)


def json_setter(d):
    envelo.Envelo().json = d


def msgpack_setter(d):
    envelo.Envelo().msgpack = d


def from_dict(ct):
    return lambda d: envelo.Envelo().from_dict(d, ct)


# (write, the value, the cause's type or None, text the message holds).
ENCODES = {
    "json-big-int": (json_setter, {"n": 2**64}, orjson.JSONEncodeError, "json: the dict cannot be encoded as JSON"),
    "json-set": (json_setter, {"s": {1}}, orjson.JSONEncodeError, "cannot be encoded as JSON"),
    "json-keyword": (lambda d: envelo.Envelo(json=d), {"n": 2**64}, orjson.JSONEncodeError, "as JSON"),
    "msgpack-big-int": (msgpack_setter, {"n": 2**64}, OverflowError, "msgpack: the dict cannot be encoded as MessagePack"),
    "msgpack-object": (msgpack_setter, {"o": object()}, TypeError, "as MessagePack"),
    "msgpack-int-key": (msgpack_setter, {1: "x"}, None, "keys must be str or bytes, not int"),
    "msgpack-keyword": (lambda d: envelo.Envelo(msgpack=d), {"n": -(2**64)}, OverflowError, "as MessagePack"),
    "from_dict-json": (from_dict("json"), {"n": 2**64}, orjson.JSONEncodeError,
                       "from_dict: d cannot be encoded as JSON (content type 'json')"),
    "from_dict-media-type": (from_dict("Application/JSON"), {"n": 2**64}, orjson.JSONEncodeError,
                             "(content type 'Application/JSON')"),
    "from_dict-bytes/json": (from_dict("bytes/json"), {"n": 2**64}, orjson.JSONEncodeError, "as JSON"),
    "from_dict-msgpack": (from_dict("msgpack"), {"n": 2**64}, OverflowError, "as MessagePack"),
    "from_dict-sdt-big-int": (from_dict("sdt"), {"a": {"n": 2**64}}, None,
                              "an int outside the signed 64-bit range (at ['a']['n'])"),
    "from_dict-map-big-int": (from_dict(""), {"l": [1, -(2**63) - 1]}, None, "signed 64-bit range (at ['l'][1])"),
    "from_dict-sdt-none": (from_dict("sdt"), {"a": None}, None, "cannot hold a value of type NoneType"),
    "from_dict-sdt-surrogate": (from_dict("sdt"), {"\ud800": 1}, UnicodeEncodeError, "as a structured-data map"),
    "from_dict-other-type": (from_dict("text/plain"), {"a": 1}, None, "cannot encode the content type 'text/plain'"),
    "from_dict-charset": (from_dict("msgpack; charset=latin-1"), {"a": 1}, None, "charset other than UTF-8"),
}


@pytest.mark.parametrize(("write", "d", "cause", "text"), ENCODES.values(), ids=ENCODES.keys())
def test_every_encode_path_raises_encode_error(write, d, cause, text):
    with pytest.raises(envelo.EncodeError) as refused:
        write(d)
    assert text in str(refused.value)
    if cause is None:
        assert refused.value.__cause__ is None
    else:
        assert type(refused.value.__cause__) is cause


@pytest.mark.parametrize("write", [json_setter, msgpack_setter, from_dict("sdt"), from_dict("json")])
def test_an_encode_error_is_still_caught_as_the_type_error_it_was(write):
    with pytest.raises(TypeError):
        write({"o": object()})


def test_a_refused_write_changes_nothing():
    m = envelo.Envelo(json={"kept": 1})
    for write in (lambda: setattr(m, "msgpack", {"n": 2**64}), lambda: m.from_dict({"n": 2**64}, "sdt")):
        with pytest.raises(envelo.EncodeError):
            write()
        assert (m.content_type, m.json) == ("json", {"kept": 1})


def test_a_key_the_library_refuses_is_an_encode_error_quoted_cut():
    m = envelo.Envelo()
    with pytest.raises(envelo.EncodeError) as refused:
        m.from_dict({"x" * 70_000: 1}, "sdt")
    assert "(70000 bytes)" in str(refused.value) and len(str(refused.value)) < 500
    assert (m.content_type, m.body) == ("", b"")


LONG = "x" * 5_000


def _set(attribute, value):
    return lambda m: setattr(m, attribute, value)


# Every error that quotes a caller's value, given a 5,000-byte value.
QUOTES = {
    "correlation_id": (_set("correlation_id", LONG), ValueError),
    "dest": (_set("dest", envelo.Destination(LONG)), ValueError),
    "reply2": (_set("reply2", envelo.Destination(LONG, envelo.Queue)), ValueError),
    "user property name": (lambda m: m.update_user_properties({LONG * 14: 1}), ValueError),
    "from_dict content type": (lambda m: m.from_dict({}, LONG), envelo.EncodeError),
    "from_dict charset": (lambda m: m.from_dict({}, "json; charset=" + LONG), envelo.EncodeError),
    "map key refused": (lambda m: m.from_dict({LONG * 14: 1}, ""), envelo.EncodeError),
    "map key of a refused value": (lambda m: m.from_dict({LONG: None}, "sdt"), envelo.EncodeError),
    "map key starting bytes": (lambda m: m.from_dict({"bytes" + LONG: 1}, "sdt"), envelo.EncodeError),
    "nested map key": (lambda m: m.from_dict({"a": {LONG: {"b": 2**64}}}, "sdt"), envelo.EncodeError),
}


@pytest.mark.parametrize(("write", "error"), QUOTES.values(), ids=QUOTES.keys())
def test_an_error_quotes_at_most_80_characters_of_a_value(write, error):
    with pytest.raises(error) as refused:
        write(envelo.Envelo())
    text = str(refused.value)
    assert "x" * 81 not in text and len(text) < 600, text
    assert " bytes)" in text
