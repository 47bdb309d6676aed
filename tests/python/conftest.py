"""Fixtures shared by the Python tests."""

import os
import subprocess
import sys
import textwrap

import pytest

import _envelo_testing as native
import envelo


def pytest_runtest_setup(item):
    """Skips a test of our client library's own choices (marked own_library
    with the reason) when the library loaded is its strict build; one marked
    duplicates="first" only when that build reads the first of two fields
    under one name (SOLCLIENT_STRICT_DUPLICATES, which the library reads)."""
    marker = item.get_closest_marker("own_library")
    if marker is None or not native.strict_library():
        return
    duplicates = marker.kwargs.get("duplicates")
    if duplicates is None or os.environ.get("SOLCLIENT_STRICT_DUPLICATES", "last") == duplicates:
        pytest.skip(f"own library: {marker.args[0]}")


# Tests that write a second content type on one message: a library whose adds
# append a field, and whose reads give the first one, refuses that write.
rewrites_content_type = pytest.mark.own_library(
    "writes a second content type on one message: our library replaces the field, another may keep the first",
    duplicates="first",
)


def received_destination(name, code):
    """A Destination with a type code that has no DestinationType member, as
    a received message may carry: made through its pickle state."""
    d = envelo.Destination.__new__(envelo.Destination)
    d.__setstate__((name, code))
    return d


@pytest.fixture
def python_stdout():
    """Runs code in a fresh interpreter (same environment, plus `path` first on
    the module path) and returns what it wrote to standard output."""

    def run(code, *, path=None):
        env = None
        if path is not None:
            env = dict(os.environ)
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(path), env.get("PYTHONPATH")]))
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True, env=env
        ).stdout

    return run
