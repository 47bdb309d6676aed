"""Structured-data containers to Python values and back.

Maps are built field by field through the companion module (a field is a
tuple (name, code, value)) and read with sol2map and map2dict; dicts are
converted with dict2container and read back field by field.
"""

import logging
import os
import re
import sys

import pytest

import _envelo_testing as native
import envelo

(BOOL, UINT8, INT8, UINT16, INT16, UINT32, INT32, UINT64, INT64, WCHAR, STRING, BYTEARRAY, FLOAT, DOUBLE, MAP, STREAM,
 NULL, DESTINATION) = range(18)


def to_dict(*fields, into=None):
    """The dict that map2dict makes of a map holding these fields."""
    return native.map_to_dict(native.map_message(list(fields)), into)


def in_list(*elements):
    """The list that a stream of these elements becomes (under the name "l")."""
    return to_dict((b"l", STREAM, list(elements)))["l"]


def stream(*values, code=INT64):
    return [(None, code, v) for v in values]


# ---- containers to Python ----

TYPE_TABLE = [
    # code, value stored, Python value
    (BOOL, 1, 1),
    (BOOL, 0, 0),
    (UINT8, 255, 255),
    (INT8, -1, -1),
    (INT8, -128, -128),
    (UINT16, 0xFFFF, 0xFFFF),
    (INT16, -(2**15), -(2**15)),
    (UINT32, 2**32 - 1, 2**32 - 1),
    (INT32, -(2**31), -(2**31)),
    (INT32, 2**31 - 1, 2**31 - 1),
    (UINT64, 2**64 - 1, 2**64 - 1),
    (INT64, -1, -1),
    (INT64, -(2**63), -(2**63)),
    (INT64, 2**63 - 1, 2**63 - 1),
    (WCHAR, 0x20AC, 0x20AC),
    (WCHAR, 0xFFFF, 0xFFFF),
    (FLOAT, 0.1, 0.10000000149011612),
    (FLOAT, -2.5, -2.5),
    (DOUBLE, 0.1, 0.1),
    (DOUBLE, float("-inf"), float("-inf")),
    (STRING, "ünï", "ünï"),
    (STRING, "", ""),
]


@pytest.mark.parametrize(("code", "stored", "expected"), TYPE_TABLE)
@pytest.mark.parametrize("where", ["dict", "list"])
def test_field_types(where, code, stored, expected):
    if where == "dict":
        value = to_dict((b"v", code, stored))["v"]
    else:
        [value] = in_list((None, code, stored))
    assert value == expected
    assert type(value) is type(expected)  # an int is never a bool, a float stays a float


@pytest.mark.parametrize(
    ("name", "converted"),
    [
        (b"bytes", b"abc"),
        (b"bytes/json", b"abc"),
        (b"bytesX", b"abc"),
        (b"Bytes", "abc"),
        (b"BYTES", "abc"),
        (b"byte", "abc"),
        (b"json", "abc"),
        (b"xbytes", "abc"),
    ],
)
def test_string_fields_under_bytes_names_are_bytes(name, converted):
    assert to_dict((name, STRING, "abc")) == {name.decode(): converted}


def test_bytes_names_apply_to_maps_only():
    fields = [
        (b"bytes", STREAM, stream("abc", code=STRING)),  # stream elements have no name
        (b"l", STREAM, [(None, MAP, [(b"bytes", STRING, "abc"), (b"s", STRING, "abc")])]),
        (b"m", MAP, [(b"bytes/json", STRING, "{}")]),
    ]
    assert to_dict(*fields) == {"bytes": ["abc"], "l": [{"bytes": b"abc", "s": "abc"}], "m": {"bytes/json": b"{}"}}


def test_string_bytes_are_kept_raw_under_bytes_names_and_decoded_otherwise():
    assert to_dict((b"bytes", STRING, b"\xff\x01")) == {"bytes": b"\xff\x01"}
    with pytest.raises(UnicodeDecodeError):
        to_dict((b"s", STRING, b"\xff\x01"))
    with pytest.raises(UnicodeDecodeError):
        in_list((None, STRING, b"\xff"))


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        ((b"v", BOOL, 255), {"v": 255}),
        ((None, BOOL, 255), [255]),
        ((b"v", WCHAR, -1), {"v": -1}),  # read as a signed 32-bit value
        ((b"s", STRING, None), {"s": None}),
        ((b"bytes", STRING, None), {"bytes": None}),
        ((None, STRING, None), [None]),
    ],
    ids=["bool-255-in-dict", "bool-255-in-list", "wchar-as-int32", "null-text", "null-text-bytes-name",
         "null-text-in-list"],
)
def test_records_the_library_does_not_build(field, expected):
    """Records made directly (no container), with values that a container never delivers."""
    assert native.field_to_python(field) == expected


def test_keys_are_ordered_by_name_bytes():
    names = [b"b", b"a", b"B", b"ab", "é".encode(), b"a\x7f", b"~"]
    result = to_dict(*[(n, INT64, i) for i, n in enumerate(names)])
    assert list(result) == ["B", "a", "ab", "a\x7f", "b", "~", "é"]
    assert result == {n.decode(): i for i, n in enumerate(names)}


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ([(b"x", INT64, 1), (b"x", INT64, 2)], {"x": 2}),
        ([(b"x", INT64, 1), (b"y", INT64, 0), (b"x", STRING, "last")], {"x": "last", "y": 0}),
        ([(b"x", STRING, "s"), (b"x", MAP, [(b"k", INT64, 1)])], {"x": {"k": 1}}),
        # The last field wins even when it has no convertible value.
        ([(b"x", INT64, 1), (b"x", NULL, None)], {}),
    ],
    ids=["same-type", "other-type", "map-replaces-string", "null-replaces-int"],
)
def test_the_last_field_of_a_name_wins(fields, expected):
    assert to_dict(*fields) == expected


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ([], {}),
        ([(b"m", MAP, [])], {"m": {}}),
        ([(b"l", STREAM, [])], {"l": []}),
        ([(b"m", MAP, [(b"b", INT64, 2), (b"a", MAP, [(b"z", DOUBLE, 0.5)])])], {"m": {"a": {"z": 0.5}, "b": 2}}),
        ([(b"l", STREAM, [(None, INT64, 1), (None, STREAM, stream(2, 3)), (None, INT64, 4)])], {"l": [1, 2, 3, 4]}),
        ([(b"l", STREAM, [(None, STREAM, [(None, STREAM, stream(1)), (None, STREAM, [])])])], {"l": [1]}),
        (
            [(b"l", STREAM, [(None, MAP, [(b"k", INT64, 1)]), (None, STREAM, [(None, MAP, [(b"j", MAP, [])])])])],
            {"l": [{"k": 1}, {"j": {}}]},
        ),
        ([(b"m", MAP, [(b"l", STREAM, [(None, MAP, [(b"l2", STREAM, stream(5))])])])], {"m": {"l": [{"l2": [5]}]}}),
    ],
    ids=["empty", "empty-map", "empty-stream", "map-in-map", "stream-in-stream-flattens", "deep-flattening",
         "maps-in-streams-stay-dicts", "alternating"],
)
def test_nesting(fields, expected):
    assert to_dict(*fields) == expected


def test_reading_twice_gives_the_same_dict():
    msg = native.map_message([(b"b", INT64, 1), (b"a", STREAM, stream(1, 2)), (b"m", MAP, [(b"k", STRING, "v")])])
    first = native.map_to_dict(msg)
    assert native.map_to_dict(msg) == first == {"a": [1, 2], "b": 1, "m": {"k": "v"}}


def test_a_message_without_map_body_gives_an_empty_dict():
    assert native.map_to_dict(envelo.Envelo()) == {}


def test_the_fixture_reports_what_it_cannot_do():
    native.fail_next_alloc()
    with pytest.raises(MemoryError, match="could not allocate a message"):
        native.map_message([(b"a", INT64, 1)])
    with pytest.raises(RuntimeError, match="no map attachment"):
        native.map_fields(envelo.Envelo())
    assert native.map_fields(native.map_message([(b"a", INT64, 1)])) == [(b"a", INT64, 1)]


def test_converted_entries_replace_existing_keys_and_others_stay():
    d = {"a": "old", "z": "kept"}
    assert to_dict((b"a", INT64, 1), into=d) is d
    assert d == {"a": 1, "z": "kept"}


@pytest.mark.parametrize(
    "fields",
    [
        [(b"a", INT64, 1), (b"\x80", INT64, 2), ("é".encode(), INT64, 3)],
        [(b"a", INT64, 1), (b"m", MAP, [(b"ok", INT64, 1), (b"\xc3", INT64, 2)]), (b"z", INT64, 3)],
    ],
    ids=["top-level", "nested"],
)
def test_invalid_utf8_names_raise_and_earlier_entries_stay(fields):
    d = {}
    with pytest.raises(UnicodeDecodeError):
        to_dict(*fields, into=d)
    assert d == {"a": 1}


def logged(caplog):
    """The conversions' lines logged on "envelo" at WARNING."""
    return [r.getMessage() for r in caplog.records if r.name == "envelo" and r.levelname == "WARNING"]


def test_fields_without_convertible_values_log_a_line(caplog):
    fields = [
        (b"a", 8, 1),
        (b"k", 11, b"\x01\x02"),
        (b"l", 15, [(None, 8, 1), (None, 16, None), (None, 11, b"x"), (None, 8, 2)]),
        (b"n", 16, None),
        (b"t", 17, (0, b"topic")),
        (b"z", 10, "last"),
    ]
    with caplog.at_level("WARNING", logger="envelo"):
        assert native.map_to_dict(native.map_message(fields)) == {"a": 1, "l": [1, 2], "z": "last"}
    assert logged(caplog) == ["field: k, field_type: 11", "field: None, field_type: 16", "field: None, field_type: 11",
                              "field: n, field_type: 16", "field: t, field_type: 17"]


def test_type_codes_log_signed(caplog):
    with caplog.at_level("WARNING", logger="envelo"):
        assert native.field_to_python((b"k", -1, None)) == {} and native.field_to_python((None, -2, None)) == []
    assert logged(caplog) == ["field: k, field_type: -1", "field: None, field_type: -2"]


def test_diagnostics_never_reach_standard_output(python_stdout):
    out = python_stdout(
        """
        import envelo, _envelo_testing as native
        m = native.map_message([(b"k", 11, b"x"), (b"a", 8, 1)], ct="sdt")
        print(m.to_dict(), native.dict_to_fields({"n": None}))
        """
    )
    assert out == "{'a': 1} []\n"


def test_to_dict_logs_after_letting_the_message_go(caplog):
    m = native.map_message([(b"k", 11, b"x"), (b"a", 8, 1)], ct="sdt")
    seen = []

    class Touching(logging.Handler):
        def emit(self, record):
            seen.append((record.getMessage(), m.cos))  # the message is free again

    handler = Touching()
    logging.getLogger("envelo").addHandler(handler)
    try:
        assert m.to_dict() == {"a": 1}
    finally:
        logging.getLogger("envelo").removeHandler(handler)
    assert seen == [("field: k, field_type: 11", 1)]


# ---- Python to containers ----


def test_scalar_values_become_typed_fields_in_insertion_order():
    assert native.dict_to_fields({"a": True, "b": 1, "c": 1.5, "d": "x", "A": False}) == [
        (b"a", BOOL, 1),
        (b"b", INT64, 1),
        (b"c", DOUBLE, 1.5),
        (b"d", STRING, b"x"),
        (b"A", BOOL, 0),
    ]


class Int(int):
    pass


class Float(float):
    pass


class Str(str):
    pass


class List(list):
    pass


class Dict(dict):
    pass


@pytest.mark.parametrize(
    ("value", "field"),
    [
        (-(2**63), (INT64, -(2**63))),
        (2**63 - 1, (INT64, 2**63 - 1)),
        (Int(7), (INT64, 7)),
        (Float(0.25), (DOUBLE, 0.25)),
        (Str("s"), (STRING, b"s")),
        ("ünï", (STRING, "ünï".encode())),
        ("a\0b", (STRING, b"a")),
        ([], (STREAM, [])),
        ({}, (MAP, [])),
        ((1, "x"), (STREAM, [(None, INT64, 1), (None, STRING, b"x")])),
        (b"AB", (STREAM, stream(65, 66))),
        (bytearray(b"\x00\xff"), (STREAM, stream(0, 255))),
        (range(3), (STREAM, stream(0, 1, 2))),
        (List([True]), (STREAM, [(None, BOOL, 1)])),
        (Dict(k=1), (MAP, [(b"k", INT64, 1)])),
        (
            [1, "x", [2], {"k": 3}],
            (STREAM, [(None, INT64, 1), (None, STRING, b"x"), (None, STREAM, stream(2)), (None, MAP, [(b"k", INT64, 3)])]),
        ),
        ({b"raw\xff": 1, "a": 2}, (MAP, [(b"raw\xff", INT64, 1), (b"a", INT64, 2)])),
    ],
    ids=repr,
)
def test_value_dispatch(value, field):
    assert native.dict_to_fields({"v": value}) == [(b"v", *field)]


def test_converted_values_read_back_as_they_were():
    doc = {"i": -5, "f": 2.5, "s": "ünï", "l": [1, "two", {"three": 3.0}], "m": {"n": {"deep": [True]}}}
    expected = dict(doc, m={"n": {"deep": [1]}})  # booleans become integers
    assert native.map_to_dict(native.map_message(native.dict_to_fields(doc))) == expected


@pytest.mark.parametrize(
    ("d", "message"),
    [
        ({"a": 1, 2: "int key", "z": 3}, "a dict key must be str .* not int"),
        ({"a": 1, (1,): "tuple key", "z": 3}, "a dict key must be str .* not tuple"),
        ({"a": 1, "\ud800": "unencodable key", "z": 3}, "a dict key must be str .* not str"),
        ({"a": 1, "s": "\ud800", "z": 3}, "the value of field 's' must be str"),
        ({"a": 1, "m": {"ok": 1, 2.5: "float key"}, "z": 3}, "a dict key must be str .* not float"),
        ({"a": 1, "l": [1, 2**64], "z": 3}, r"int value of field \[1\] does not fit in 64 bits"),
        ({"a": 1, "big": 2**63, "z": 3}, "int value of field 'big' does not fit in 64 bits"),
        ({"a": 1, "x\0": [], "z": 3}, r"a dict key holds a NUL character \(it would read back cut\): 'x\\x00'"),
        ({"a": 1, b"k\0y": 1, "z": 3}, r"a dict key holds a NUL character .*: b'k\\x00y'"),
        ({"a": 1, "m": {"l": [{"in\0ner": 1}]}, "z": 3}, r"a dict key holds a NUL character .*: 'in\\x00ner'"),
        ({"a": 1, "small": -(2**63) - 1, "z": 3}, "int value of field 'small' does not fit in 64 bits"),
    ],
    ids=["int-key", "tuple-key", "unencodable-key", "unencodable-value", "nested-key", "nested-value", "above-int64",
         "below-int64", "nul-in-key", "nul-in-bytes-key", "nul-in-nested-key"],
)
def test_refused_keys_and_values_raise_and_earlier_fields_stay(d, message):
    # pybind11 raises cast_error, which Python sees as RuntimeError.
    partial = []
    with pytest.raises(RuntimeError, match=message):
        native.dict_to_fields(d, partial)
    assert partial == [(b"a", INT64, 1)]  # nothing of the failing entry, nothing after it


def test_errors_raised_while_iterating_propagate():
    class Broken(list):
        def __iter__(self):
            raise KeyError("from iteration")

    partial = []
    with pytest.raises(KeyError, match="from iteration"):
        native.dict_to_fields({"a": 1, "b": Broken()}, partial)
    assert partial == [(b"a", INT64, 1)]


def test_unsupported_values_log_a_line_and_add_nothing(caplog):
    d = {"a": 1, "n": None, "s": {1, 2}, "c": 1j, "l": [None, 2, object()], "m": {"x": None}, "z": 3}
    with caplog.at_level("WARNING", logger="envelo"):
        fields = native.dict_to_fields(d)
    assert logged(caplog) == [f"Key: {name} value type not support" for name in ("n", "s", "c", "None", "None", "x")]
    assert fields == [(b"a", 8, 1), (b"l", 15, [(None, 8, 2)]), (b"m", 14, []), (b"z", 8, 3)]


def test_a_rebuilt_container_logs_its_lines_once(caplog):
    # The nested list and the map around it outgrow their first buffers and
    # are built again, as is the companion's own top-level map.
    d = {"n": None, "m": {"l": [None] + list(range(30000)) + [set()], "x": None}, "pad": "p" * 5000}
    with caplog.at_level("WARNING", logger="envelo"):
        fields = native.dict_to_fields(d)
    assert len(fields[0][2][0][2]) == 30000
    assert logged(caplog) == [
        "Key: n value type not support",
        "Key: None value type not support",
        "Key: None value type not support",
        "Key: x value type not support",
    ]


def test_large_containers_lose_nothing():
    numbers = list(range(100_000))
    texts = {f"key{i:05}": f"{i:05}" + "v" * 200 for i in range(5_000)}
    doc = {"numbers": numbers, "texts": texts, "both": [numbers, {"t": texts}], "after": 1}
    fields = native.dict_to_fields(doc)
    assert [(name, code) for name, code, _ in fields] == [
        (b"numbers", STREAM),
        (b"texts", MAP),
        (b"both", STREAM),
        (b"after", INT64),
    ]
    assert fields[0][2] == stream(*numbers)
    assert fields[1][2] == [(k.encode(), STRING, v.encode()) for k, v in texts.items()]
    assert fields[2][2] == [(None, STREAM, fields[0][2]), (None, MAP, [(b"t", MAP, fields[1][2])])]
    # and back: the nested list in "both" is flattened on reading
    result = native.map_to_dict(native.map_message(fields))
    assert result == {"after": 1, "both": numbers + [{"t": texts}], "numbers": numbers, "texts": texts}


def nested(depth, kind):
    """depth containers inside each other around the int 1, the map levels named level<n> from outside in."""
    value = 1
    for level in reversed(range(depth)):
        value = {f"level{level}": value} if kind == "dict" else [value]
    return value


def depth_of(field):
    depth = 0
    while field[1] in (MAP, STREAM):
        [field] = field[2]
        depth += 1
    assert field[1:] == (INT64, 1)
    return depth


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_nesting_within_the_library_bound_converts(kind):
    [field] = native.dict_to_fields({"v": nested(50, kind)})
    assert depth_of(field) == 50


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_nesting_beyond_the_library_bound_raises(kind):
    with pytest.raises(RuntimeError, match=r"could not add field (\[0\]|'level\d+'): \S") as caught:
        native.dict_to_fields({"v": nested(100, kind)})
    assert "nest" in str(caught.value).lower()


def self_containing_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def self_containing_list():
    values = [1]
    values.append(values)
    return values


def mutually_containing():
    a = []
    b = {"a": a}
    a.append(b)
    return a


@pytest.mark.parametrize(
    "make",
    [self_containing_dict, self_containing_list, mutually_containing, lambda: nested(sys.getrecursionlimit() + 5, "list")],
    ids=["dict", "list", "mutual", "beyond-recursion-limit"],
)
def test_values_that_contain_themselves_raise_recursion_error(make):
    value = make()
    with pytest.raises(RecursionError, match="while converting to a container"):
        native.dict_to_fields({"v": value})
    # The interpreter goes on working, with its recursion budget intact.
    assert native.dict_to_fields({"v": nested(10, "dict")})[0][0] == b"v"

    def recurse(n):
        return 0 if n == 0 else 1 + recurse(n - 1)

    assert recurse(sys.getrecursionlimit() // 2) == sys.getrecursionlimit() // 2


def test_deep_values_end_in_an_error_at_any_recursion_limit(python_stdout):
    # The levels being converted are kept off the thread's stack: however
    # high the recursion limit and small the stack, the library refuses what
    # nests too deep, and a value that contains itself meets the limit.
    out = python_stdout(
        """
        import sys, threading
        import _envelo_testing as native
        sys.setrecursionlimit(10**6)
        deep = 1
        for _ in range(100_000):
            deep = [deep]
        itself = {"a": 1}
        itself["self"] = itself
        def convert():
            for value in (deep, itself):
                try:
                    native.dict_to_fields({"v": value})
                except (RecursionError, RuntimeError) as e:
                    print(f"{type(e).__name__}: {e}")
        threading.stack_size(512 * 1024)
        worker = threading.Thread(target=convert)
        worker.start()
        worker.join()
        """
    )
    deep, itself = out.splitlines()
    assert deep.startswith("RuntimeError: could not add field [0]: nesting too deep")
    assert itself == "RecursionError: maximum recursion depth exceeded while converting to a container"


# ---- scratch memory ----


@pytest.mark.parametrize("depth", [60, 900])
def test_a_thread_keeps_at_most_1_mib_of_scratch_memory(depth):
    # 60 levels convert; 900 are read, then refused by the library (it nests 64).
    try:
        native.dict_to_fields({"v": nested(depth, "dict")})
    except RuntimeError as e:
        assert depth > 64 and "nest" in str(e)
    assert native.pooled_scratch_bytes() <= 1 << 20


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers hold freed memory back")
def test_a_deep_value_leaves_resident_memory_as_it_was(python_stdout):
    out = python_stdout(
        """
        import os
        import _envelo_testing as native

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        deep = 1
        for level in reversed(range(900)):
            deep = {f"level{level}": deep}
        native.dict_to_fields({"v": {"warm": [1, {"up": 2}]}})
        before = resident()
        try:
            native.dict_to_fields({"v": deep})
        except RuntimeError:
            pass
        print(resident() - before)
        """
    )
    assert int(out) <= 2 << 20


def test_the_same_value_twice_is_no_cycle():
    shared = [1, 2]
    assert native.dict_to_fields({"a": [shared, shared], "b": shared}) == [
        (b"a", STREAM, [(None, STREAM, stream(1, 2))] * 2),
        (b"b", STREAM, stream(1, 2)),
    ]


# ---- getBytesString ----


@pytest.mark.parametrize(
    ("d", "expected"),
    [
        ({"x": 1, "bytes/json": "{}"}, (130, b"bytes/json", b"{}")),
        ({}, (0, b"", b"")),
        ({"bytes_a": "first", "bytes_b": "second"}, (133, b"bytes_a", b"first")),
        ({"Bytes": "x", "xbytes": "y"}, (0, b"", b"")),
        ({"bytes": b"\x00\xff"}, (130, b"bytes", b"\x00\xff")),
        ({"bytes": "ü"}, (130, b"bytes", "ü".encode())),
        ({b"bytes": bytearray(b"ba")}, (130, b"bytes", b"ba")),
        ({"bytes": "", "x": object()}, (128, b"bytes", b"")),  # later entries are not looked at
    ],
    ids=["found", "empty", "first-of-two", "no-match", "bytes-value", "utf8", "bytes-key", "stops-at-match"],
)
def test_get_bytes_string(d, expected):
    assert native.get_bytes_string(d) == expected


@pytest.mark.parametrize(
    "d",
    [{"bytes": 1}, {"bytes": None}, {1: "x", "bytes": "{}"}, {"x": 1, 2.5: 0, "bytes": "{}"}],
    ids=["int-value", "none-value", "int-key-first", "float-key-before-match"],
)
def test_get_bytes_string_refuses_other_types(d):
    with pytest.raises(RuntimeError):
        native.get_bytes_string(d)


# ---- each Python value is read once ----


class OneShot:
    """A sequence whose elements can be iterated once; later passes see none."""

    def __init__(self, *elements):
        self.elements = list(elements)
        self.passes = 0

    def __len__(self):
        return len(self.elements)

    def __getitem__(self, i):
        return self.elements[i]

    def __iter__(self):
        self.passes += 1
        return iter(self.elements if self.passes == 1 else [])


@pytest.mark.parametrize(
    "leaf",
    [1, "t" * 100_000],  # the second does not fit the first scratch buffer of its level
    ids=["small", "larger-than-a-scratch-buffer"],
)
def test_a_sequence_that_iterates_once_converts_whole(leaf):
    once = OneShot(leaf, 2)
    [field] = native.dict_to_fields({"s": once})
    assert field[:2] == (b"s", STREAM) and [v for _, _, v in field[2]] == [leaf.encode() if isinstance(leaf, str) else leaf, 2]
    assert once.passes == 1


def test_a_deep_chain_reads_each_level_once():
    leaf = OneShot("x" * (1 << 20))
    chain = leaf
    levels = [leaf]
    for _ in range(59):
        chain = OneShot(chain)
        levels.append(chain)
    [field] = native.dict_to_fields({"v": chain})
    for _ in range(60):
        assert field[1] == STREAM
        [field] = field[2]
    assert field == (None, STRING, b"x" * (1 << 20))
    assert [level.passes for level in levels] == [1] * 60


def test_a_dict_changed_while_it_is_read_raises():
    d = {"a": 1}

    class Growing(OneShot):
        def __iter__(self):
            d["added"] = 2
            return super().__iter__()

    d["s"] = Growing(1)
    d["z"] = 3
    partial = []
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        native.dict_to_fields(d, partial)
    # As in a Python loop over d, the entry being read when d changed is complete.
    assert partial == [(b"a", INT64, 1), (b"s", STREAM, [(None, INT64, 1)])]


def test_a_list_changed_while_it_is_read_raises():
    items = [1]

    class Shrinking(OneShot):
        def __iter__(self):
            items.clear()
            return super().__iter__()

    items += [Shrinking(1), 3]
    with pytest.raises(RuntimeError, match="list changed size during iteration"):
        native.dict_to_fields({"l": items})


@pytest.mark.parametrize("where", ["top", "nested"])
def test_a_container_beyond_4_gib_raises_before_it_is_built(where):
    block = "b" * (1 << 20)
    shared = [block] * 4096  # 4 GiB of text, held by reference
    d = {"a": 1, "big": shared} if where == "top" else {"a": 1, "m": {"big": shared}}
    partial = []
    with pytest.raises(RuntimeError, match="4294967295 bytes"):
        native.dict_to_fields(d, partial)
    assert partial == [(b"a", INT64, 1)]
