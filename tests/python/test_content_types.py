"""The README's table of content types is the module's own (envelo._content_types)."""

from pathlib import Path

import envelo

README = Path(__file__).resolve().parents[2] / "README.md"


def _readme_rows():
    """The rows of the README's "| Content type |" table, as the module gives them."""
    lines = README.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("| Content type |"))
    rows = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        name, to_dict, from_dict, log_rule = (cell.strip() for cell in line.strip("|").split(" | "))
        name = None if name == "any other" else name.strip("`")[1:-1]
        rows.append((name, to_dict, from_dict, {"yes": True, "no": False}[log_rule]))
    return rows


def test_readme_table_is_the_modules():
    assert _readme_rows() == list(envelo._content_types)


def test_every_named_content_type_is_one_from_dict_writes():
    # The docstrings and from_dict's error name the same table.
    for name, _, _, _ in envelo._content_types[:-1]:
        shown = f'"{name}"'
        assert shown in envelo.Envelo.to_dict.__doc__
        assert shown in envelo.Envelo.from_dict.__doc__


def test_body_property_docstrings_name_the_content_type_they_record():
    for prop in ("json", "msgpack"):
        recorded = envelo.Envelo(**{prop: {}}).content_type
        assert f'sets content_type to "{recorded}"' in getattr(envelo.Envelo, prop).__doc__
