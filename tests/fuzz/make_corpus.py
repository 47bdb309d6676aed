#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into tests/fuzz/corpus/<target>/.

Every seed is a valid encoding, so the fuzzers start from inputs that reach
deep into each reader: structured-data maps of every field type (written by
hand after the codec's format, see src/solclient/detail/codec.hpp), JSON
texts and MessagePack documents of every type and width. Run with the
project's interpreter (it needs orjson and msgpack):

    .venv/bin/python tests/fuzz/make_corpus.py

The directories are rewritten from scratch; the files are committed.
Regression inputs found by fuzzing live in tests/fuzz/regressions/<target>/
and are never touched here.
"""

import shutil
import struct
from pathlib import Path

import msgpack
import orjson

CORPUS = Path(__file__).resolve().parent / "corpus"

# ---- structured-data containers (little-endian) ----

MAP, STREAM = 14, 15
(BOOL, UINT8, INT8, UINT16, INT16, UINT32, INT32, UINT64, INT64, WCHAR, STRING, BYTEARRAY, FLOAT, DOUBLE,
 _MAP, _STREAM, NULL, DESTINATION) = range(18)


def container(kind, fields):
    body = b"".join(fields)
    return struct.pack("<BI", kind, 5 + len(body)) + body


def named(name, value):
    raw = name.encode() + b"\0"
    return struct.pack("<H", len(raw)) + raw + value


def nested(encoded):
    """A container as a field value: its type code, then the whole container."""
    return bytes([encoded[0]]) + encoded


def text(s):
    raw = s.encode() + b"\0"
    return struct.pack("<BI", STRING, len(raw)) + raw


def scalars():
    return [
        struct.pack("<BB", BOOL, 1), struct.pack("<BB", BOOL, 0),
        struct.pack("<BB", UINT8, 255), struct.pack("<Bb", INT8, -128),
        struct.pack("<BH", UINT16, 65535), struct.pack("<Bh", INT16, -32768),
        struct.pack("<BI", UINT32, 2**32 - 1), struct.pack("<Bi", INT32, -2**31),
        struct.pack("<BQ", UINT64, 2**64 - 1), struct.pack("<Bq", INT64, -2**63),
        struct.pack("<BH", WCHAR, 0x20ac),
        struct.pack("<Bf", FLOAT, 1.5), struct.pack("<Bd", DOUBLE, -0.1),
        struct.pack("<BI", BYTEARRAY, 5) + b"\x00\x01\xfe\xff\x7f",
        struct.pack("<BI", BYTEARRAY, 0),
        bytes([NULL]),
        struct.pack("<BbI", DESTINATION, 1, 8) + b"queue/q\0",
        struct.pack("<BbI", DESTINATION, -1, 1) + b"\0",
        text(""), text("caf\u00e9 \u20ac \U0001f600"), text("plain"),
    ]


def received_maps():
    every = [named(f"f{i}", v) for i, v in enumerate(scalars())]
    stream = container(STREAM, scalars()[:6] + [text("in a stream")])
    inner = container(MAP, [named("neg", struct.pack("<Bq", INT64, -3)), named("s", nested(stream))])
    deep = inner
    for level in range(8):
        deep = container(MAP, [named(f"n{level}", nested(deep))])
    deepest = container(MAP, [])
    for level in range(64):  # the library's nesting bound
        deepest = container(MAP, [named("d", nested(deepest))])
    return {
        "deepest": deepest,
        "empty": container(MAP, []),
        "every_type": container(MAP, every),
        "nested": container(MAP, [named("m", nested(inner)), named("s", nested(stream)), named("t", text("x"))]),
        "deep": deep,
        "repeated_names": container(MAP, [named("ct", text("json")), named("ct", text("msgpack")),
                                          named("b", struct.pack("<BB", BOOL, 1)), named("b", text("now a string"))]),
        "bytes_json": container(MAP, [named("bytes/json", text('{"user":"ada","n":[1,2.5,null]}'))]),
        "stream_of_maps": container(MAP, [named("list", nested(container(STREAM, [
            nested(container(MAP, [named("a", text("1"))])), nested(container(STREAM, []))])))]),
    }


# ---- JSON texts ----

def json_texts():
    values = {
        "object": {"b": {"y": [1, 2.5, -3, True, False, None], "x": "t"}, "a": []},
        "array": [{}, [], "s", 1, -1, 0.5, 1e300, -1e-300],
        "string": "caf\u00e9 \u20ac \U0001f600 \x00 \x1f \" \\ /",
        "numbers": [0, -0.0, 2**63 - 1, -2**63, 2**64 - 1, 1.7976931348623157e308, 5e-324],
        "nested": [[[[[[[[{"deep": [[[[]]]]}]]]]]]]],
    }
    texts = {name: orjson.dumps(value) for name, value in values.items()}
    texts.update({
        "escapes": rb'["\"\\\/\b\f\n\r\t", "\u0000\u001f\u00e9\u20ac", "\ud83d\ude00", "\uDBFF\uDFFF"]',
        "whitespace": b' \t\r\n{ "a" : [ 1 , 2 ] , "b" : { } } \t\r\n',
        "number_forms": b"[0,-0,1.0,-1.5e10,1E+2,1e-2,12345678901234567890,-9223372036854775809,0.1e-400]",
        "literals": b"[true,false,null]",
        "duplicate_keys": b'{"a":1,"a":2}',
        "scalar": b"42",
        "utf8_text": '"\u00e9\u0800\uffff\U00010000\U0010ffff"'.encode(),
    })
    return texts


# ---- MessagePack documents ----

def msgpack_documents():
    values = {
        "object": {"b": {"y": [1, 2.5, -3, True, False, None], "x": "t"}, "a": [], "bin": b"\x00\xff"},
        "ints": [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
                 -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63],
        "floats": [0.5, -0.0, 1e300, float("inf"), float("nan")],
        "strings": ["", "a" * 31, "b" * 32, "c" * 255, "d" * 256, "caf\u00e9 \U0001f600"],
        "binaries": [b"", b"x" * 255, b"y" * 256],
        "containers": [[0] * 15, [0] * 16, {str(i): i for i in range(15)}, {str(i): i for i in range(16)}],
        "nested": [[[[[[[[{"deep": [[[[]]]]}]]]]]]]],
    }
    docs = {name: msgpack.packb(value, use_bin_type=True) for name, value in values.items()}
    docs["float32"] = msgpack.packb(1.5, use_single_float=True)
    docs["ext_fixed"] = msgpack.packb([msgpack.ExtType(5, b"x" * n) for n in (1, 2, 4, 8, 16)])
    docs["ext_sized"] = msgpack.packb([msgpack.ExtType(127, b"x" * n) for n in (0, 3, 255, 256)])
    docs["timestamps"] = msgpack.packb([msgpack.Timestamp(1, 0), msgpack.Timestamp(2**34 - 1, 999999999),
                                        msgpack.Timestamp(-1, 5)])
    docs["wide_forms"] = bytes.fromhex(
        "96"                     # array of 6
        "d9 03 616263"           # str 8
        "da 0001 61"             # str 16
        "db 00000001 62"         # str 32
        "dc 0001 c0"             # array 16
        "dd 00000001 c3"         # array 32
        "de 0001 a1 6b c2"       # map 16
    )
    docs["map32_bin32"] = bytes.fromhex("df 00000001 a1 6b c6 00000002 0102")
    docs["ext_wide"] = bytes.fromhex("92 c8 0001 01 00 c9 00000001 02 00")
    return docs


def write(target, seeds):
    directory = CORPUS / target
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for name, data in sorted(seeds.items()):
        (directory / name).write_bytes(data)


def to_dict_inputs():
    """Each received map once under every route of to_dict: the first byte
    picks the content type ("sdt", "bytes/json", none) or a "#LOG" destination."""
    return {f"{name}_{route}": bytes([route]) + body for name, body in received_maps().items() for route in range(4)}


def main():
    write("received_map", received_maps())
    write("to_dict", to_dict_inputs())
    write("json_body", json_texts())
    write("msgpack_body", msgpack_documents())


if __name__ == "__main__":
    main()
