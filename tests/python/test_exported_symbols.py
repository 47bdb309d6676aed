"""The module's dynamic symbol table: its init function and the native
interface, none of its dependencies' internals."""

import re
import shutil
import subprocess

import pytest

import envelo

# The native interface: PyEnvelo, the core's Envelo and Destination, and the
# container conversions of map2dict.hpp.
INTERFACE = re.compile(
    r"PyInit_envelo$"
    r"|(PyEnvelo|Envelo|Destination|FieldMap)::"
    r"|([sg]etMetaContentType|get_(json|msgpack)_(loads|dumps)f|sol2map|map2dict|field2dict|stream2dict"
    r"|field2list|stream2list|dict2container|value2container|list2container|subdict2container"
    r"|getBytesString)\("
)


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


def test_only_the_interface_is_exported(exported):
    assert sorted(name for name in exported if not INTERFACE.match(name)) == []


@pytest.mark.parametrize(
    "symbol",
    [
        "PyInit_envelo",
        "Envelo::Envelo()",
        "Destination::to_solClient_destination_t() const",
        "sol2map(FieldMap&, void*)",
        "map2dict(pybind11::dict&, char const*, FieldMap const&)",
        "dict2container(void*, pybind11::dict)",
    ],
)
def test_the_interface_is_exported(exported, symbol):
    assert symbol in exported
