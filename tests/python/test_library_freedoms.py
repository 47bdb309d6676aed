"""What the module promises on any implementation of the client-library
interface, where the interface leaves the library room: a library that
keeps part of each buffer for itself and says only "failed", one whose adds
under an existing name append a second field, whichever of the two it then
reads, one that makes a new, empty user-property map or refuses one for a
message that has a map, one whose walk meets a map's fields in reverse.
`make test-strict` runs these against the strict build of our library,
which takes each of those freedoms."""

import msgpack
import orjson
import pytest

import _envelo_testing as native
import envelo

STRING = 10
DOC = {"n": 1, "s": "text", "inner": {"k": [1, 2]}}


class TestBuffersTheModuleSizes:
    """Containers built in buffers the module sizes itself: a refusal is
    retried in larger buffers, never reported as long as a larger one holds
    the fields."""

    @pytest.mark.parametrize(
        "doc",
        [{"k": 1}, {"k": "x" * 40_000}, {"big": {"nested": "y" * 10_000}}, {f"k{i}": i for i in range(2_000)}],
        ids=["10-bytes", "40000-bytes", "nested-10000-byte-string", "2000-fields"],
    )
    @pytest.mark.parametrize("ct", ["bytes/json", "sdt"])
    def test_an_import_of_any_size_reads_back(self, ct, doc):
        m = envelo.Envelo()
        m.from_dict(doc, ct)
        assert m.content_type == ct
        assert native.to_dict(m) == doc

    def test_nested_levels_of_any_size_convert(self):
        doc = {"outer": {"s": "z" * 10_000, "list": ["w" * 5_000, {"deep": "v" * 20_000}]}}
        assert native.to_dict(native.encoded_map_message(native.dict2container(doc))) == doc


WRITES = [
    ("json", lambda m: setattr(m, "json", DOC)),
    ("msgpack", lambda m: setattr(m, "msgpack", DOC)),
    ("bytes/json", lambda m: m.from_dict(DOC, "bytes/json")),
    ("sdt", lambda m: m.from_dict(DOC, "sdt")),
    ("text/plain", lambda m: setattr(m, "content_type", "text/plain")),
]


def describes(m, ct):
    """Whether the message's body is DOC in the layout that ct names."""
    if ct == "json":
        return orjson.loads(m.body) == DOC
    if ct == "msgpack":
        return msgpack.loads(m.body) == DOC
    return native.to_dict(m) == DOC


class TestContentTypeWrites:
    """A content-type write either takes effect, the content type then
    describing the body, or raises ValueError naming the content type and
    changes nothing, or, when the body was written before its content type
    was refused, says that the new body stays."""

    def test_a_reused_message_always_describes_its_body(self):
        m = envelo.Envelo()
        for _ in range(3):
            for ct, write in WRITES:
                before = (m.content_type, m.body)
                try:
                    write(m)
                except ValueError as refused:
                    assert ct in str(refused)
                    if "the new body stays" in str(refused):
                        assert m.content_type == before[0]
                    else:
                        assert (m.content_type, m.body) == before
                else:
                    assert m.content_type == ct
                    if ct != "text/plain":
                        assert describes(m, ct)

    @pytest.mark.parametrize(("ct", "write"), WRITES, ids=[ct for ct, _ in WRITES])
    def test_writing_the_content_type_the_message_has_adds_nothing(self, ct, write):
        m = envelo.Envelo()
        for _ in range(50):
            write(m)
        assert native.user_property_fields(m) == [(b"ct", STRING, ct.encode())]

    def test_updating_a_property_to_the_value_it_has_adds_nothing(self):
        m = envelo.Envelo()
        for _ in range(50):
            m.update_user_properties({"app": "svc", "n": 5})
        assert sorted(native.user_property_fields(m)) == [(b"app", STRING, b"svc"), (b"n", 8, 5)]

    def test_an_update_takes_effect_or_raises_and_changes_nothing(self):
        m = envelo.Envelo()
        m.update_user_properties({"app": "first"})
        try:
            m.update_user_properties({"app": "second"})
        except ValueError as refused:
            assert "app" in str(refused)
            assert m.user_properties == {"app": "first"}
        else:
            assert m.user_properties == {"app": "second"}


USER_PROPERTY_WRITES = [("update", lambda m: m.update_user_properties({"late": "x", "n": 7})), *WRITES]


class TestUserPropertyMap:
    """Every write goes to the user-property map the message has: none drops
    or refuses the properties written before it, and an update reads back
    as the library's lookup by name answers."""

    @pytest.mark.parametrize(("label", "write"), USER_PROPERTY_WRITES,
                             ids=[label for label, _ in USER_PROPERTY_WRITES])
    def test_a_write_keeps_the_properties_the_message_has(self, label, write):
        m = envelo.Envelo()
        m.update_user_properties({"app": "svc", "seq": 1})
        write(m)
        properties = m.user_properties
        assert properties["app"] == "svc" and properties["seq"] == 1

    def test_an_update_of_a_name_it_has_reads_back_or_raises(self):
        m = envelo.Envelo()
        m.update_user_properties({"app": "first", "other": "kept"})
        for value in ["second", "third"]:
            before = m.user_properties
            try:
                m.update_user_properties({"app": value})
            except ValueError as refused:
                assert "app" in str(refused) and m.user_properties == before
            else:
                assert m.user_properties == {"app": value, "other": "kept"}


STARTS = {
    "fresh": lambda: envelo.Envelo(),
    "json": lambda: envelo.Envelo(json=DOC),
    "sdt": lambda: native.map_message([(b"a", 8, 1)], ct="sdt"),
    "raw": lambda: envelo.Envelo(body=b"not json"),
}

SWEPT_WRITES = WRITES + [
    ("body", lambda m: setattr(m, "body", b"new")),
    ("json", lambda m: m.from_dict(DOC, "json")),
    ("", lambda m: m.from_dict(DOC, "")),
]


class TestAFailureAtAnyLibraryCall:
    """A write whose n-th library call fails, for every n it makes: it
    takes effect, or raises and leaves the message as it was (or says
    what stays)."""

    # A library that keeps the first of two fields under one name cannot
    # have the previous content type put back: the error then says so.
    def test_every_write_path_takes_effect_or_changes_nothing(self):
        for start_name, start in STARTS.items():
            for ct, write in SWEPT_WRITES:
                m = start()
                before = (m.content_type, m.body)
                try:
                    write(m)
                except ValueError as refused:
                    # Refused without a failure injected (a second content
                    # type where the library answers the first): as it was.
                    assert "stays" in str(refused) or (m.content_type, m.body) == before, (start_name, ct, refused)
                    continue
                for n in range(1, 1000):
                    m = start()
                    before = (m.content_type, m.body)
                    native.fail_call(n)
                    try:
                        write(m)
                    except (ValueError, RuntimeError) as failed:
                        native.fail_call(0)
                        assert "injected failure" in str(failed), (start_name, ct, n, failed)
                        if "stays" not in str(failed):
                            assert (m.content_type, m.body) == before, (start_name, ct, n, failed)
                    else:
                        reached = native.calls_to_failure() == 0
                        native.fail_call(0)
                        if not reached:
                            break  # the write made fewer than n calls: every one was tried
                else:
                    pytest.fail(f"{start_name} {ct}: more than 1000 library calls")


def user_properties_message():
    m = envelo.Envelo(json=DOC, correlation_id="id-1", cos=2, dest=envelo.Destination("t/1"))
    m.update_user_properties({"app": "svc", "n": 1})
    return m


def map_body_message(ct):
    m = envelo.Envelo()
    m.from_dict(DOC, ct)
    return m


READ_STARTS = {
    "json": user_properties_message,
    "msgpack": lambda: envelo.Envelo(msgpack=DOC),
    "sdt": lambda: map_body_message("sdt"),
    "bytes/json": lambda: map_body_message("bytes/json"),
}

READS = {
    "to_dict": lambda m: m.to_dict(),
    "content_type": lambda m: m.content_type,
    "body": lambda m: m.body,
    "dest": lambda m: m.dest,
    "reply2": lambda m: m.reply2,
    "cos": lambda m: m.cos,
    "delivery_mode": lambda m: m.delivery_mode,
    "correlation_id": lambda m: m.correlation_id,
    "user_properties": lambda m: m.user_properties,
    "is_request": lambda m: m.is_request,
}


class TestAFailureAtAnyLibraryCallOfARead:
    """A read whose n-th library call fails, for every n it makes: it
    answers what the message holds, or raises with the library's text;
    a failure is never read as an empty value."""

    def test_every_read_answers_right_or_raises(self):
        for start_name, start in READ_STARTS.items():
            m = start()
            for read_name, read in READS.items():
                expected = read(m)
                for n in range(1, 1000):
                    native.fail_call(n)
                    try:
                        got = read(m)
                    except (ValueError, RuntimeError, MemoryError) as failed:
                        native.fail_call(0)
                        assert "injected failure" in str(failed), (start_name, read_name, n, failed)
                    else:
                        reached = native.calls_to_failure() == 0
                        native.fail_call(0)
                        assert got == expected, (start_name, read_name, n)
                        if not reached:
                            break
                else:
                    pytest.fail(f"{start_name} {read_name}: more than 1000 library calls")


class TestLibraryText:
    """The library's text is promised only NUL-terminated: errors and the
    dump show what is not UTF-8 escaped, never a decode error in place of
    the library's word (`make test-strict` runs a library that reports and
    dumps in Latin-1)."""

    def test_a_refusal_carries_the_library_s_text(self):
        m = envelo.Envelo()
        with pytest.raises(ValueError, match="refused by the client library: .*longer than 250 bytes"):
            m.dest = envelo.Destination("\u00e9" * 200)
        assert m.dest == envelo.Destination("", envelo.Null)

    def test_the_dump_shows_every_byte(self):
        m = envelo.Envelo(dest=envelo.Destination("caf\u00e9"))
        text = str(m)
        assert "caf\u00e9" in text or "caf\\xe9" in text


BODY_WRITES = {
    "json": lambda m: setattr(m, "json", DOC),
    "msgpack": lambda m: setattr(m, "msgpack", DOC),
    "from_dict json": lambda m: m.from_dict(DOC, "application/json"),
    "from_dict bytes/json": lambda m: m.from_dict(DOC, "bytes/json"),
    "from_dict sdt": lambda m: m.from_dict(DOC, "sdt"),
}


class TestTheContentTypeAfterTheBody:
    """The content type is written after the body: a refused body changes
    nothing at all, so a message without "ct" keeps reading its HTTP
    content type; a content-type write that fails after the body leaves the
    new body, the content type put back ("" for a message that had none),
    and says so."""

    @pytest.mark.parametrize("write", BODY_WRITES.values(), ids=BODY_WRITES.keys())
    def test_a_failure_at_any_call_leaves_the_http_content_type_or_says_what_stays(self, write):
        failed_before_body = failed_after_body = False
        for n in range(1, 1000):
            m = envelo.Envelo(body=b"received")
            native.set_http_content_type(m, "text/plain")
            native.fail_call(n)
            try:
                write(m)
            except ValueError as failed:
                native.fail_call(0)
                assert "injected failure" in str(failed), (n, failed)
                if "the new body stays" in str(failed):
                    failed_after_body = True
                    # A library that answers the first of two fields cannot
                    # take the previous value back, and the error says so.
                    put_back = "the new one stays" not in str(failed)
                    assert m.body != b"received", (n, failed)
                    assert (m.content_type in ("", "text/plain")) == put_back, (n, failed)
                else:
                    failed_before_body = True
                    assert (m.content_type, m.body) == ("text/plain", b"received"), (n, failed)
                    assert native.user_property_fields(m) == [], (n, failed)
            else:
                reached = native.calls_to_failure() == 0
                native.fail_call(0)
                if not reached:
                    break
        else:
            pytest.fail("more than 1000 library calls")
        assert failed_before_body and failed_after_body
