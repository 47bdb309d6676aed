"""The nesting limits the README states are the ones the code checks by:
each figure is read from the README and compared with the constant."""

import pathlib
import re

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
