"""Content types name a body's layout: the common names exactly, the JSON
and MessagePack ones as media types. The README's table of them is the
module's own (envelo._content_types)."""

from pathlib import Path

import msgpack
import orjson
import pytest

import _envelo_testing as native
import envelo

README = Path(__file__).resolve().parents[2] / "README.md"
DOC = {"id": 42, "items": ["a", "b"], "inner": {"k": 1.5}}


def _readme_rows():
    """The rows of the README's "| Content type |" table, as the module gives them."""
    lines = README.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("| Content type |"))
    rows = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        name, matched, to_dict, from_dict, log_rule, setters = (cell.strip() for cell in line.strip("|").split(" | "))
        rows.append((name, matched, to_dict, from_dict, {"yes": True, "no": False}[log_rule], setters))
    return rows


def test_readme_table_is_the_modules():
    assert _readme_rows() == list(envelo._content_types)


def _named_content_types():
    """The names of the table's rows that show one content type."""
    return [row[0].strip("`") for row in envelo._content_types if row[0].startswith('`"')]


def test_every_named_content_type_is_one_from_dict_writes():
    # The docstrings and from_dict's error name the same table.
    for shown in _named_content_types():
        if "subtype" in shown:
            continue
        assert shown in envelo.Envelo.to_dict.__doc__
        assert shown in envelo.Envelo.from_dict.__doc__
        message = envelo.Envelo()
        message.from_dict({}, shown[1:-1])


def test_body_property_docstrings_name_the_content_type_they_record():
    for prop in ("json", "msgpack"):
        recorded = envelo.Envelo(**{prop: {}}).content_type
        assert f'sets content_type to "{recorded}"' in getattr(envelo.Envelo, prop).__doc__


# (content type, the layout it names: "json", "msgpack", "bytes/json",
# "sdt", "charset" for a charset other than UTF-8, None for none).
CONTENT_TYPES = [
    ("json", "json"),
    ("application/json", "json"),
    ("JSON", "json"),
    ("Application/JSON", "json"),
    ("application/json; charset=utf-8", "json"),
    ("application/json;charset=UTF-8", "json"),
    (' application/json ; charset="utf8" ', "json"),
    ("\tjson; q=1; charset=Utf-8", "json"),
    ("application/cloudevents+json", "json"),
    ("Application/CloudEvents+JSON; charset=utf-8", "json"),
    ("text/x+json", "json"),
    ("msgpack", "msgpack"),
    ("MsgPack", "msgpack"),
    ("application/msgpack", "msgpack"),
    ("application/x-msgpack", "msgpack"),
    ("application/vnd.msgpack", "msgpack"),
    ("APPLICATION/X-MSGPACK; version=5", "msgpack"),
    ("bytes/json", "bytes/json"),
    ("sdt", "sdt"),
    ("", "sdt"),
    ("application/json; charset=latin-1", "charset"),
    ("application/json; charset=utf-16", "charset"),
    ('application/cloudevents+json; charset="ISO-8859-1"', "charset"),
    ("msgpack; charset=ascii", "charset"),
    ("SDT", None),
    (" sdt", None),
    ("Bytes/JSON", None),
    ("bytes/json; charset=utf-8", None),
    ("text/plain", None),
    ("text/plain; charset=latin-1", None),
    ("application/json-seq", None),
    ("application/jsonx", None),
    ("application/ json", None),
    ("application/json/x", None),
    ("application/+json", None),
    ("/x+json", None),
    ("+json", None),
    ("application/x+json/y", None),
    ("application/msgpack+x", None),
    ("json5", None),
]
IDS = [repr(ct) for ct, _ in CONTENT_TYPES]


def _reads_as(message, layout):
    """Whether the body holds DOC in the layout."""
    if layout == "json":
        return orjson.loads(message.body) == DOC
    if layout == "msgpack":
        return msgpack.loads(message.body) == DOC
    return native.to_dict(message) == DOC and message.body != orjson.dumps(DOC)


@pytest.mark.parametrize(("ct", "layout"), CONTENT_TYPES, ids=IDS)
def test_from_dict_writes_the_layout_the_content_type_names(ct, layout):
    m = envelo.Envelo()
    if layout in (None, "charset"):
        with pytest.raises(ValueError, match="charset other than UTF-8" if layout else "cannot encode"):
            m.from_dict(DOC, ct)
        assert (m.content_type, m.body) == ("", b"")
        return
    m.from_dict(DOC, ct)
    assert m.content_type == ct  # recorded exactly as given
    assert _reads_as(m, layout)
    assert m.to_dict() == DOC


@pytest.mark.parametrize(
    ("ct", "layout"), [(ct, layout) for ct, layout in CONTENT_TYPES if layout not in ("bytes/json", "sdt")]
)
def test_to_dict_reads_a_received_body_by_its_http_content_type(ct, layout):
    # A message bridged from HTTP: no "ct" property, the HTTP content type.
    m = envelo.Envelo(body=orjson.dumps(DOC) if layout != "msgpack" else msgpack.dumps(DOC))
    native.set_http_content_type(m, ct)
    assert m.content_type == ct
    if layout == "charset":
        with pytest.raises(ValueError, match="charset other than UTF-8"):
            m.to_dict()
    elif layout is None:
        assert m.to_dict() == {}
    else:
        assert m.to_dict() == DOC


@pytest.mark.parametrize("ct", ["application/json; charset=latin-1", "Application/X-Msgpack"])
def test_a_log_destination_gives_the_raw_body_whatever_the_media_type(ct):
    m = envelo.Envelo(dest=envelo.Destination("#LOG/x"), body=b"\xe9t\xe9", content_type=ct)
    assert m.to_dict() == {"LOG": b"\xe9t\xe9"}


def test_a_long_content_type_is_quoted_cut():
    ct = "application/x-" + "y" * 5000
    with pytest.raises(ValueError) as refused:
        envelo.Envelo().from_dict(DOC, ct)
    assert len(str(refused.value)) < 400 and "(5014 bytes)" in str(refused.value)
