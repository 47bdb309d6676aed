"""envelo as one package folder: the extension module is the package itself,
and its client library, the C API's headers and CMake package and the stubs
lie inside it, so that nothing of envelo shares a name at the top level of
site-packages with another wheel's files, and uninstalling removes it all."""

import pickle
import sys
from pathlib import Path

import pytest

import envelo
from native_build import built_wheel, clean_env, run

PACKAGE = Path(envelo.__file__).parent

# A Destination pickled with protocols 2 and 4 by the module as it was when it
# lay at the top level of site-packages (envelo.cpython-313-*.so): pickles
# name the module "envelo", which must keep finding the same classes.
BEFORE_PROTOCOL_2 = (
    b"\x80\x02cenvelo\nDestination\nq\x00)\x81q\x01X\n\x00\x00\x00orders/newq\x02cenvelo\nDestinationType\nq"
    b"\x03K\x01\x85q\x04Rq\x05\x86q\x06b."
)
BEFORE_PROTOCOL_4 = (
    b"\x80\x04\x95I\x00\x00\x00\x00\x00\x00\x00\x8c\x06envelo\x94\x8c\x0bDestination\x94\x93\x94)\x81\x94\x8c\n"
    b"orders/new\x94h\x00\x8c\x0fDestinationType\x94\x93\x94K\x01\x85\x94R\x94\x86\x94b."
)


def test_the_module_is_the_package_itself():
    assert PACKAGE.name == "envelo"
    assert Path(envelo.__file__).name.startswith("__init__.cpython-313-"), envelo.__file__
    assert envelo.__name__ == "envelo" and envelo.__package__ == "envelo"
    assert envelo.__spec__.submodule_search_locations == [str(PACKAGE)]
    for cls in (envelo.Envelo, envelo.Destination, envelo.DestinationType, envelo.DeliveryMode):
        assert cls.__module__ == "envelo", cls


@pytest.mark.parametrize("data, protocol", [(BEFORE_PROTOCOL_2, 2), (BEFORE_PROTOCOL_4, 4)], ids=["2", "4"])
def test_pickles_made_before_load_and_are_made_alike(data, protocol):
    dest = pickle.loads(data)
    assert type(dest) is envelo.Destination
    assert dest == envelo.Destination("orders/new", envelo.Queue)
    assert pickle.dumps(dest, protocol=protocol) == data


def test_the_package_holds_the_library_the_c_api_package_and_the_stubs():
    assert (PACKAGE / ".dylibs" / "libsolclient.so").is_file()
    assert envelo.get_include() == str(PACKAGE / "include")
    assert envelo.get_cmake_dir() == str(PACKAGE / "cmake")
    assert sorted(p.name for p in (PACKAGE / "include" / "envelo").iterdir()) == ["capi.h", "capi.hpp", "solclient.h"]
    assert sorted(p.name for p in (PACKAGE / "cmake").iterdir()) == ["envelo-config-version.cmake",
                                                                     "envelo-config.cmake"]
    assert (PACKAGE / "__init__.pyi").is_file() and (PACKAGE / "py.typed").is_file()


def test_installed_it_is_one_folder_and_uninstalled_it_leaves_nothing(tmp_path):
    """The wheel in a fresh environment: at the top level of site-packages,
    envelo adds its package folder and its metadata only; pip uninstall
    takes away every file and folder that the installation added."""
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv)
    python = venv / "bin" / "python"
    (site,) = venv.glob("lib/python3.*/site-packages")
    run(python, "-m", "pip", "--version", env=clean_env())  # pip's own caches, made before the count
    before = set(site.rglob("*"))

    run(python, "-m", "pip", "install", "-q", "--no-deps", built_wheel(), env=clean_env())
    # The companion _envelo_testing lies beside it in make install's wheel
    # only (a release wheel leaves it out).
    added = sorted(p.name for p in site.iterdir() if p not in before and not p.name.startswith("_envelo_testing."))
    assert added == ["envelo", f"envelo-{envelo.__version__}.dist-info"]

    run(python, "-m", "pip", "uninstall", "-q", "-y", "envelo", env=clean_env())
    assert sorted(str(p.relative_to(site)) for p in set(site.rglob("*")) - before) == []
