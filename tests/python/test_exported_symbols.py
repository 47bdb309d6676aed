"""The module's dynamic symbol table: exactly what cmake/envelo-module.map
lists (its init function: other modules reach the module through its C API,
envelo._C_API, never its symbols); none of its own code or its dependencies'
internals is exported."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

import envelo

EXPORT_LIST = Path(__file__).resolve().parents[2] / "cmake" / "envelo-module.map"


def listed_names():
    """The names of the version script's global section."""
    text = re.sub(r"/\*.*?\*/", "", EXPORT_LIST.read_text(), flags=re.S)
    listed = text.split("global:", 1)[1].split("local:", 1)[0]
    return {entry.strip() for entry in listed.split(";") if entry.strip()}


@pytest.fixture(scope="module")
def exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to read the module's symbols")
    out = subprocess.run(
        [nm, "-D", "--defined-only", "--demangle", envelo.__file__], capture_output=True, text=True, check=True
    ).stdout
    # "address type name"; lower-case types are local symbols, which nothing binds to.
    return {name for _, kind, name in (line.split(" ", 2) for line in out.splitlines()) if kind.isupper()}


def test_exactly_the_listed_symbols_are_exported(exported):
    assert "PyInit_envelo" in listed_names()
    assert exported == listed_names()
