"""Whole-body export to a dict and import from one, through the companion module."""

import re
import sys
import threading
import time

import msgpack
import orjson
import pytest

import _envelo_testing as native
import envelo
from conftest import rewrites_content_type

STRING, INT64, MAP = 10, 8, 14


def message(ct=None, dest="", **body):
    """A message with a JSON, MessagePack or raw body and the given content type."""
    m = envelo.Envelo()
    if dest:
        m.dest = envelo.Destination(dest)
    if "json" in body:
        m.json = body["json"]
    if "msgpack" in body:
        m.msgpack = body["msgpack"]
    if "raw" in body:
        m.body = body["raw"]
    if ct is not None:
        m.content_type = ct
    return m


class TestExportByContentType:
    @pytest.mark.parametrize("ct", ["json", pytest.param("application/json", marks=rewrites_content_type)])
    def test_json(self, ct):
        assert native.to_dict(message(ct, json={"a": [1, 2]})) == {"a": [1, 2]}

    def test_msgpack(self):
        assert native.to_dict(message(msgpack={"a": b"\x00"})) == {"a": b"\x00"}

    def test_msgpack_array_is_wrapped(self):
        m = message("msgpack", raw=msgpack.dumps([1, 2]))
        assert native.to_dict(m) == {"content": [1, 2]}

    @pytest.mark.parametrize("ct", ["text/plain", "SDT", "application/json-seq"])
    def test_unknown_content_type_gives_empty_dict(self, ct):
        assert native.to_dict(message(ct, raw=b'{"a": 1}')) == {}

    @pytest.mark.parametrize("ct", [None, "", "sdt"])
    def test_map_without_bytes_field(self, ct):
        m = native.map_message([(b"b", INT64, 2), (b"a", INT64, 1), (b"s", STRING, "x")], ct=ct)
        result = native.to_dict(m)
        assert result == {"a": 1, "b": 2, "s": "x"} and list(result) == ["a", "b", "s"]

    def test_map_with_bytes_field_is_replaced_by_its_parse(self):
        m = native.map_message([(b"a", INT64, 1), (b"bytes", STRING, '{"k": [1]}')], ct="sdt")
        assert native.to_dict(m) == {"k": [1]}

    def test_two_bytes_fields_parse_the_first_in_name_order(self):
        m = native.map_message([(b"bytes_z", STRING, '{"z": 1}'), (b"bytes_a", STRING, '{"a": 1}')], ct="sdt")
        assert native.to_dict(m) == {"a": 1}

    def test_bytes_field_holding_pairs_goes_through_dict(self):
        m = native.map_message([(b"bytes", STRING, '[["x", 1]]')], ct="")
        assert native.to_dict(m) == {"x": 1}

    @pytest.mark.parametrize("ct", ["sdt", "bytes/json"])
    def test_bytes_field_that_is_not_json_raises(self, ct):
        m = native.map_message([(b"bytes/json", STRING, "not json")], ct=ct)
        with pytest.raises(envelo.DecodeError) as refused:
            native.to_dict(m)
        assert type(refused.value.__cause__) is orjson.JSONDecodeError

    @pytest.mark.parametrize(
        "fields",
        [
            [(b"bytes/json", STRING, b'{"k": "\xff"}')],
            [(b"a", INT64, 1), (b"bytes/json", STRING, b'{"k": "\xff"}')],
        ],
        ids=["alone", "beside-another-field"],
    )
    @pytest.mark.parametrize("ct", ["sdt", "bytes/json"])
    def test_bytes_field_that_is_not_utf8_raises_unicode_decode_error(self, ct, fields):
        with pytest.raises(envelo.DecodeError) as refused:
            native.to_dict(native.map_message(fields, ct=ct))
        assert type(refused.value.__cause__) is UnicodeDecodeError

    @pytest.mark.parametrize("ct", ["sdt", "bytes/json"])
    def test_the_document_of_a_lone_bytes_field_and_of_one_among_others_agree(self, ct):
        doc = '{"k": [1, "\u00e9", {"n": null}]}'
        alone = native.to_dict(native.map_message([(b"bytes/json", STRING, doc)], ct=ct))
        beside = native.to_dict(native.map_message([(b"a", INT64, 1), (b"bytes/json", STRING, doc)], ct=ct))
        assert alone == beside == {"k": [1, "\u00e9", {"n": None}]}

    def test_bytes_json_without_bytes_field_raises(self):
        m = native.map_message([(b"a", INT64, 1)], ct="bytes/json")
        with pytest.raises(envelo.DecodeError) as refused:
            native.to_dict(m)
        assert type(refused.value.__cause__) is orjson.JSONDecodeError

    @pytest.mark.parametrize("ct", ["sdt", "", "bytes/json"])
    def test_map_content_type_on_a_raw_body_raises_with_the_library_s_text(self, ct):
        # Refused as a decoder refuses a body not in its format, never read as an empty map.
        with pytest.raises(
            envelo.DecodeError,
            match=r"to_dict: the body is not a structured-data map \(content type '.*'\): could not open .+",
        ):
            native.to_dict(message(ct, raw=b"raw"))

    def test_export_does_not_change_the_message(self):
        m = native.map_message([(b"a", INT64, 1)], ct="sdt")
        assert native.to_dict(m) == native.to_dict(m) == {"a": 1}
        assert native.map_fields(m) == [(b"a", INT64, 1)]


class TestLogDestination:
    @pytest.mark.parametrize(
        ("dest", "logged"),
        [("#LOG", True), ("#LOG/app/1", True), ("x#LOG", False), ("#LO", False), ("#log/app", False)],
    )
    def test_prefix_rule(self, dest, logged):
        m = message("json", dest=dest, json={"a": 1})
        expected = {"LOG": orjson.dumps({"a": 1})} if logged else {"a": 1}
        assert native.to_dict(m) == expected

    def test_any_body_is_logged_raw(self):
        m = message("whatever", dest="#LOG/x", raw=b"\x00\xff")
        assert native.to_dict(m) == {"LOG": b"\x00\xff"}

    def test_bytes_json_wins_over_log(self):
        m = native.map_message([(b"bytes/json", STRING, '{"a": 1}')], dest="#LOG/x", ct="bytes/json")
        assert native.to_dict(m) == {"a": 1}


class TestImport:
    DOC = {"b": [1, "x", None], "a": {"n": 1.5}, "u": "ünï"}

    def test_json(self):
        m = envelo.Envelo()
        assert native.from_dict(m, self.DOC, "json") is None
        assert m.content_type == "json" and m.body == orjson.dumps(self.DOC)

    def test_msgpack(self):
        m = envelo.Envelo()
        native.from_dict(m, self.DOC, "msgpack")
        assert m.content_type == "msgpack" and m.body == msgpack.dumps(self.DOC)

    @pytest.mark.parametrize("ct", ["text/plain", "SDT", "bytes"])
    def test_a_content_type_it_cannot_encode_raises_and_changes_nothing(self, ct):
        m = message("json", raw=b"keep")
        with pytest.raises(ValueError, match=f"from_dict cannot encode the content type '{ct}'"):
            native.from_dict(m, self.DOC, ct)
        assert m.content_type == "json" and m.body == b"keep"

    def test_bytes_json_layout(self):
        m = envelo.Envelo()
        native.from_dict(m, self.DOC, "bytes/json")
        assert m.content_type == "bytes/json"
        assert native.map_fields(m) == [(b"bytes/json", STRING, orjson.dumps(self.DOC))]
        assert native.to_dict(m) == orjson.loads(orjson.dumps(self.DOC))

    @pytest.mark.parametrize("text_size", [10, 32640, 32641, 1_000_000])
    def test_bytes_json_round_trip_sizes(self, text_size):
        filler = text_size - len(orjson.dumps({"k": ""}))
        doc = {"k": "x" * filler}
        assert len(orjson.dumps(doc)) == text_size
        m = envelo.Envelo()
        native.from_dict(m, doc, "bytes/json")
        assert native.to_dict(m) == doc

    def test_second_import_replaces_the_first(self):
        m = envelo.Envelo()
        native.from_dict(m, {"big": "y" * 50_000}, "bytes/json")
        native.to_dict(m)  # the message now also holds an opened map
        native.from_dict(m, {"small": 1}, "bytes/json")
        assert native.map_fields(m) == [(b"bytes/json", STRING, b'{"small":1}')]
        assert native.to_dict(m) == {"small": 1}

    def test_many_messages_hold_their_own_maps(self):
        messages = []
        for i in range(200):
            m = envelo.Envelo()
            native.from_dict(m, {"i": i, "pad": "z" * (i * 300)}, "bytes/json")
            messages.append(m)
        for i, m in enumerate(messages):
            assert native.to_dict(m) == {"i": i, "pad": "z" * (i * 300)}

    @pytest.mark.parametrize("ct", ["json", "application/json", "msgpack", "bytes/json"])
    @pytest.mark.parametrize(("doc", "error"), [({"k": object()}, TypeError), ({1: "int key"}, (TypeError, ValueError))])
    def test_a_failed_import_leaves_the_message_as_it_was(self, ct, doc, error):
        m = message("json", raw=b"keep")
        before = str(m)
        with pytest.raises(error):
            native.from_dict(m, doc, ct)
        assert str(m) == before and m.content_type == "json" and m.body == b"keep"


    # The library fails to allocate the map ("sdt"), a create in a buffer of
    # ours: tried again, it succeeds. It fails to allocate the user-property
    # map that records the content type ("json"), after the body: refused
    # with its text, the new body staying. No sub-code is read.
    @pytest.mark.parametrize(("ct", "refused"), [("sdt", False), ("json", True)])
    def test_an_allocation_failure_of_the_library_is_retried_or_refused(self, ct, refused):
        m = envelo.Envelo()
        native.fail_next_alloc()
        if refused:
            with pytest.raises(
                ValueError, match="content_type 'json' refused by the client library: .*out of memory.*the new body stays"
            ):
                m.from_dict({"a": 1}, ct)
            assert (m.content_type, m.body) == ("", b'{"a":1}')
            m.from_dict({"a": 1}, ct)
        else:
            m.from_dict({"a": 1}, ct)
        assert m.to_dict() == {"a": 1}

class TestInterpreterLock:
    def test_lock_is_restored_after_an_exception(self):
        m = native.map_message([(b"bytes", STRING, "{bad")], ct="sdt")
        for _ in range(3):
            with pytest.raises(envelo.DecodeError):
                native.to_dict(m)
        # Still holding the lock: Python code and other threads run normally.
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join()

    def test_other_threads_run_while_a_large_map_is_read(self):
        fields = [(f"f{i:07d}".encode(), STRING, "v" * 20) for i in range(100_000)]
        m = native.map_message(fields, ct="sdt")
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(time.perf_counter())

        # A long switch interval: the ticker gets the lock from this thread
        # only when this thread blocks or releases it explicitly.
        old = sys.getswitchinterval()
        sys.setswitchinterval(0.5)
        t = threading.Thread(target=ticker)
        t.start()
        # On a busy machine the ticker may not be scheduled within one
        # export: a lock held throughout shows in none of several.
        ticked = False
        try:
            for _ in range(10):
                time.sleep(0.05)  # the ticker runs; this thread then takes the lock back
                start = time.perf_counter()
                result = native.to_dict(m)
                end = time.perf_counter()
                assert len(result) == 100_000
                if any(start < tick < end for tick in ticks):
                    ticked = True
                    break
        finally:
            stop.set()
            t.join()
            sys.setswitchinterval(old)
        assert ticked, "to_dict held the lock throughout"


class TestMethodsRoundTrip:
    """to_dict() and from_dict() as methods of envelo.Envelo, over every
    content type from_dict writes."""

    CONTENT_TYPES = ["", "sdt", "json", "application/json", "msgpack", "bytes/json"]
    DOC = {"s": "ünï", "i": -3, "big": 2**62, "f": 1.5, "n": {"a": 1, "l": [1, "b", 2.5], "d": {"x": "y"}},
           "l": [1, 2], "empty": [], "nothing": {}}

    @pytest.mark.parametrize("ct", CONTENT_TYPES)
    def test_to_dict_gives_back_what_from_dict_wrote(self, ct):
        m = envelo.Envelo()
        assert m.from_dict(self.DOC, ct) is None
        assert m.content_type == ct and m.to_dict() == self.DOC
        assert native.to_dict(m) == self.DOC  # the native members follow the same rules

    @pytest.mark.parametrize("ct", ["sdt", "bytes/json"])
    def test_a_map_the_library_fails_to_allocate_once_is_tried_again(self, ct):
        # The create is in a buffer of ours: whatever the library says why,
        # it is tried again, and only a refusal at every size is reported.
        m = envelo.Envelo()
        m.content_type = ct  # written already: the next allocation is the map's
        native.fail_next_alloc()
        m.from_dict(self.DOC, ct)
        assert m.to_dict() == self.DOC

    @pytest.mark.parametrize("ct", ["", "sdt"])
    def test_a_bool_in_a_map_reads_back_as_an_int(self, ct):
        m = envelo.Envelo()
        m.from_dict({"t": True, "f": False}, ct)
        assert m.to_dict() == {"t": 1, "f": 0} and type(m.to_dict()["t"]) is int

    @pytest.mark.parametrize("ct", ["", "sdt"])
    @pytest.mark.parametrize(
        ("doc", "text"),
        [
            ({"a": [[1, 2], [3]]}, "a list in a list (it would read back flattened) (at ['a'][0])"),
            ({"a": b"xy"}, "a value of type bytes (at ['a'])"),
            ({"a": None}, "a value of type NoneType (at ['a'])"),
            ({"a": [1, None]}, "a value of type NoneType (at ['a'][1])"),
            ({"a": "x\0y"}, "a str with a NUL character (it would read back cut) (at ['a'])"),
            ({"x\0": []}, "a key with a NUL character (it would read back cut) (at ['x\\x00'])"),
            ({"user": "alice", "user\0x": "admin"},
             "a key with a NUL character (it would read back cut) (at ['user\\x00x'])"),
            ({"n": [{"k\0": 1}]}, "a key with a NUL character (it would read back cut) (at ['n'][0]['k\\x00'])"),
            ({"bytes": "{}"}, "a key that begins with \"bytes\""),
            ({"n": {"bytes_x": 1}}, "(at ['n']['bytes_x'])"),
            ({1: 2}, "a key of type int (at [1])"),
            ({"a": {1, 2}}, "a value of type set (at ['a'])"),
        ],
    )
    def test_what_a_map_cannot_hold_is_refused_naming_the_key(self, ct, doc, text):
        m = envelo.Envelo(json={"keep": 1})
        before = str(m)
        with pytest.raises(ValueError, match=re.escape(text)):
            m.from_dict(doc, ct)
        with pytest.raises(ValueError, match=re.escape(text)):
            native.from_dict(m, doc, ct)
        assert str(m) == before

    def test_a_dict_that_holds_itself_raises_recursion_error(self):
        d = {}
        d["self"] = d
        with pytest.raises(envelo.EncodeError) as refused:
            envelo.Envelo().from_dict(d, "sdt")
        assert type(refused.value.__cause__) is RecursionError

    def test_nesting_as_deep_as_a_raised_recursion_limit_allows_does_not_crash(self):
        # The check walks with a stack of its own: 50,000 levels cost no C
        # stack. The library's own nesting cap then refuses the map.
        d = {"leaf": 1}
        for _ in range(50_000):
            d = {"n": d}
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(200_000)
        try:
            with pytest.raises((ValueError, RuntimeError, RecursionError)):
                envelo.Envelo().from_dict(d, "sdt")
        finally:
            sys.setrecursionlimit(limit)

    def test_a_refused_argument_names_itself(self):
        m = envelo.Envelo()
        with pytest.raises(TypeError, match="^d must be a dict, not list$"):
            m.from_dict([("a", 1)], "json")
        with pytest.raises(TypeError, match="^content_type must be str or bytes, not int$"):
            m.from_dict({}, 5)
