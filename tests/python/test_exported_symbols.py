"""The module's dynamic symbol table: its init function alone. Other modules
reach the module through its C API (envelo._C_API), never its symbols; none
of its own code or its dependencies' internals is exported."""

import shutil
import subprocess

import pytest

import envelo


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


def test_only_the_init_function_is_exported(exported):
    assert exported == {"PyInit_envelo"}
