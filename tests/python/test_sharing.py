"""One message shared between threads, reused for many writes, or given
values the library refuses."""

import re
import sys
import threading
import time

import msgpack
import orjson
import pytest

import _envelo_testing as native
import envelo
from conftest import received_destination, rewrites_content_type

STRING = 10


def content_type_fields(m):
    """The "ct" lines of the message's user properties, as the dump lists them."""
    dump = str(m)
    properties = dump.split("UserProperties:", 1)[1].split("BinaryAttachment:", 1)[0]
    return re.findall(r'^\s+"ct".*$', properties, flags=re.M)


class TestSharedBetweenThreads:
    JSON_DOCS = [{"kind": "json", "n": 1, "items": list(range(20))}, {"kind": "json", "n": 2, "s": "x" * 300}]
    MSGPACK_DOCS = [{"kind": "msgpack", "f": 1.5, "nested": {"a": [1, 2]}}, {"kind": "msgpack", "b": "y" * 500}]
    IMPORT_DOCS = [{"kind": "bytes/json", "big": "z" * 40_000}, {"kind": "imported", "v": [True, None]}]
    RAW_BODIES = [b"raw body", b"\x00" * 16, b""]
    CONTENT_TYPES = ["json", "msgpack", "bytes/json", "sdt", "", "text/plain", "application/json"]
    DESTINATIONS = [("orders/new", envelo.Topic), ("#LOG/audit", envelo.Queue), ("q/" + "n" * 200, envelo.Queue)]

    @classmethod
    def allowed_bodies(cls):
        bodies = set(cls.RAW_BODIES)
        bodies |= {orjson.dumps(d) for d in cls.JSON_DOCS + cls.IMPORT_DOCS}
        bodies |= {msgpack.dumps(d) for d in cls.MSGPACK_DOCS}
        for d in cls.IMPORT_DOCS:  # the encoded map that a "bytes/json" import leaves
            m = envelo.Envelo()
            native.from_dict(m, d, "bytes/json")
            bodies.add(m.body)
        return bodies

    @rewrites_content_type
    def test_threads_sharing_one_message_see_only_whole_values(self):
        docs = self.JSON_DOCS + self.MSGPACK_DOCS + self.IMPORT_DOCS
        bodies = self.allowed_bodies()
        exports = [*docs, {}] + [{"LOG": b} for b in bodies]
        names = {name for name, _ in self.DESTINATIONS}
        m = envelo.Envelo()
        m.dest = envelo.Destination(*self.DESTINATIONS[0])
        failures = []
        counts = {}
        deadline = time.monotonic() + 2.0

        def run(name, step):
            n = 0
            try:
                while time.monotonic() < deadline:
                    step(n)
                    n += 1
            except BaseException as e:  # noqa: BLE001 - reported below
                failures.append(f"{name}: {e!r}")
            counts[name] = n

        def exporter(n):
            try:
                result = native.to_dict(m)
            except ValueError:  # a decoder refusing a body written in another format
                return
            if result not in exports:
                failures.append(f"to_dict gave {str(result)[:200]}")

        def importer(n):
            native.from_dict(m, self.IMPORT_DOCS[n % 2], "bytes/json" if n % 3 else "json")

        def writer(n):
            match n % 5:
                case 0:
                    m.body = self.RAW_BODIES[n % 3]
                case 1:
                    m.content_type = self.CONTENT_TYPES[n % 7]
                case 2:
                    m.json = self.JSON_DOCS[n % 2]
                case 3:
                    m.msgpack = self.MSGPACK_DOCS[n % 2]
                case 4:
                    m.dest = envelo.Destination(*self.DESTINATIONS[n % 3])

        def reader(n):
            for getter, allowed in (("json", docs), ("msgpack", docs)):
                try:
                    value = getattr(m, getter)
                except ValueError:
                    continue
                if value not in allowed:
                    failures.append(f"{getter} gave {str(value)[:200]}")
            if m.body not in bodies:
                failures.append("body gave bytes never written")
            if m.content_type not in self.CONTENT_TYPES:
                failures.append(f"content_type gave {m.content_type!r}")
            if m.dest.dest not in names:
                failures.append(f"dest gave {m.dest.dest!r}")
            assert isinstance(repr(m), str) and isinstance(str(m), str)
            m.reply2, m.delivery_mode, m.cos, m.elide, m.is_reply, m.is_request, m.is_p2p

        steps = {"export-1": exporter, "export-2": exporter, "import": importer, "write": writer, "read": reader}
        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        try:
            threads = [threading.Thread(target=run, args=item, daemon=True) for item in steps.items()]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=60)
        finally:
            sys.setswitchinterval(old)
        assert not any(t.is_alive() for t in threads), "threads sharing a message deadlocked"
        assert failures == []
        assert all(counts[name] > 0 for name in steps), counts

    def test_waiting_for_a_busy_message_lets_other_threads_run(self):
        fields = [(f"f{i:07d}".encode(), STRING, "v" * 20) for i in range(100_000)]
        m = native.map_message(fields, ct="sdt")
        exported = []
        exporter = threading.Thread(target=lambda: exported.append(native.to_dict(m)))
        exporter.start()
        ticks = 0
        while exporter.is_alive():
            m.cos  # waits for the exporter without blocking this thread's peers
            ticks += 1
        exporter.join()
        assert len(exported[0]) == 100_000 and ticks > 0

    def test_serialiser_may_call_back_into_the_same_message(self):
        m = envelo.Envelo()
        m.cos = 2
        seen = []

        class Reading(dict):
            def items(self):
                seen.append(m.cos)
                return super().items()

        native.from_dict(m, Reading(k=1), "msgpack")
        assert seen == [2] and m.msgpack == {"k": 1}


class TestReusedMessage:
    @pytest.mark.own_library("our library replaces a field when an add names one its user-property map holds")
    def test_content_type_writes_replace_the_one_field(self):
        m = envelo.Envelo()
        types = ["json", "msgpack", "bytes/json"]
        for i in range(100_000):
            m.content_type = types[i % 3]
        m.json = {"a": 1}
        m.msgpack = {"a": 1}
        assert content_type_fields(m) == ['  "ct" STRING "msgpack"']
        assert m.content_type == "msgpack"

    @rewrites_content_type
    @pytest.mark.parametrize("body", [b"not a map", b"", b"\x00" * 8])
    def test_to_dict_never_returns_a_replaced_map_body(self, body):
        m = envelo.Envelo()
        native.from_dict(m, {"user": "ada"}, "bytes/json")
        assert native.to_dict(m) == {"user": "ada"}
        m.body = body
        for ct in ["bytes/json", "sdt"]:
            m.content_type = ct
            with pytest.raises(ValueError, match="could not open the body as a structured-data map"):
                native.to_dict(m)


class TestRefusedValues:
    @pytest.mark.parametrize(
        ("prop", "value", "text"),
        [
            ("cos", 0, "cos must be 1 to 3, not 0"),
            ("cos", 4, "cos must be 1 to 3, not 4"),
            ("cos", 4294967295, "cos must be 1 to 3, not 4294967295"),
            ("dest", received_destination("x", 9), "dest Destination('x', 9) refused"),
            ("reply2", envelo.Destination("y" * 251), "reply2 Destination('yyy"),
        ],
    )
    def test_refused_header_raises_and_keeps_the_old_value(self, prop, value, text):
        m = envelo.Envelo()
        m.cos = 2
        m.delivery_mode = envelo.Persistent
        m.dest = envelo.Destination("kept/dest")
        m.reply2 = envelo.Destination("kept/reply")
        before = str(m)
        with pytest.raises(ValueError, match=re.escape(text)):
            setattr(m, prop, value)
        assert str(m) == before

    @pytest.mark.parametrize(
        ("prop", "value"),
        [
            ("dest", envelo.Destination("a\0b")),
            ("reply2", envelo.Destination("\0")),
            ("content_type", "js\0on"),
            ("content_type", b"json\0"),
        ],
    )
    def test_nul_in_a_name_raises(self, prop, value):
        m = envelo.Envelo()
        before = str(m)
        with pytest.raises(ValueError, match="embedded null character"):
            setattr(m, prop, value)
        assert str(m) == before

    def test_nul_in_an_imported_content_type_raises(self):
        m = envelo.Envelo()
        with pytest.raises(ValueError, match="embedded null character"):
            native.from_dict(m, {}, "json\0")
        assert m.content_type == ""

    @pytest.mark.parametrize(("prop", "value"), [("cos", -1), ("cos", 4294967296), ("cos", 1.0), ("cos", "1")])
    def test_what_pybind11_refuses_stays_type_error(self, prop, value):
        with pytest.raises(TypeError):
            setattr(envelo.Envelo(), prop, value)
