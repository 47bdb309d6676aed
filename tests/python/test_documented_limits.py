"""The nesting limits the README states are the ones the code checks by:
each figure is read from the README and compared with the constant."""

import pathlib
import re

import pytest

import _envelo_testing as native
import envelo

README = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")


def stated(pattern):
    """Every figure the README gives in the sentences that match pattern."""
    found = [int(n) for n in re.findall(pattern, README, flags=re.DOTALL)]
    assert found, f"the README states no limit matching {pattern!r}"
    return set(found)


def test_the_body_nesting_limit_is_the_codecs():
    assert stated(r"`maxBodyNesting`\s+\((\d+) levels") == {envelo._MAX_BODY_NESTING}
    assert stated(r"JSON and MessagePack readers nest at most\s+(\d+) levels") == {envelo._MAX_BODY_NESTING}


def test_the_container_nesting_limit_is_our_librarys():
    assert stated(r"container codec nests at most (\d+) levels") == {native.library_max_nesting}


def nested(levels):
    """A dict of the given number of levels, each holding the next."""
    d = inner = {}
    for _ in range(levels - 1):
        inner["a"] = inner = {}
    return d


@pytest.mark.parametrize("prop", ["json", "msgpack"])
def test_the_deepest_document_a_setter_writes_reads_back(prop):
    m = envelo.Envelo()
    for levels in (envelo._MAX_BODY_NESTING, envelo._MAX_BODY_NESTING + 1):
        try:
            setattr(m, prop, nested(levels))
        except envelo.EncodeError:
            continue
        assert getattr(m, prop) == nested(levels)
    m.body = b"kept"
    with pytest.raises(envelo.EncodeError):
        setattr(m, prop, nested(envelo._MAX_BODY_NESTING + 1))
    assert m.body == b"kept"
