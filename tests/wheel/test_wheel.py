"""The repaired wheel in dist/, installed into a fresh virtual environment and
used from a folder outside the tree, as a user would (make wheel runs this;
make test does not)."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
import zipfile
from email.parser import Parser
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def run(*args, cwd=None):
    out = subprocess.run([str(a) for a in args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert out.returncode == 0, out.stdout
    return out.stdout


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted((ROOT / "dist").glob("envelo-*.whl"))
    assert len(wheels) == 1, f"expected one envelo wheel in dist/, found {wheels}"
    return wheels[0]


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    """A fresh environment with the wheel and its dependencies installed."""
    env = tmp_path_factory.mktemp("fresh") / "venv"
    run(sys.executable, "-m", "venv", env)
    run(env / "bin" / "python", "-m", "pip", "install", "-q", wheel)
    return env


@pytest.fixture(scope="module")
def elsewhere(tmp_path_factory):
    return tmp_path_factory.mktemp("elsewhere")


def site_packages(venv):
    (path,) = (venv / "lib").glob("python3.*/site-packages")
    return path


def test_wheel_is_manylinux_and_keeps_the_client_library_as_built(wheel):
    # Tagged for glibc 2.17 (manylinux2014), under both of that policy's names.
    assert re.fullmatch(r"envelo-[^-]+-cp313-cp313-manylinux2014_x86_64\.manylinux_2_17_x86_64\.whl", wheel.name)
    names = zipfile.ZipFile(wheel).namelist()
    assert "envelo/.dylibs/libsolclient.so" in names
    # auditwheel grafted nothing: no envelo.libs folder, no renamed copies
    assert not [n for n in names if n.startswith("envelo.libs/")]


def test_client_library_exports_the_interface_only(wheel, tmp_path):
    """The shipped libsolclient.so holds the interface of solclient.h and no
    test hooks (solClientTest_*)."""
    library = tmp_path / "libsolclient.so"
    library.write_bytes(zipfile.ZipFile(wheel).read("envelo/.dylibs/libsolclient.so"))
    symbols = run("nm", "-D", "--defined-only", library)
    # "address type name"; lower-case types are local symbols, which nothing binds to.
    exported = {name for _, kind, name in (line.split(" ", 2) for line in symbols.splitlines()) if kind.isupper()}
    assert "solClient_msg_alloc" in exported
    assert sorted(name for name in exported if not name.startswith("solClient_")) == []


def test_metadata_is_complete(wheel):
    with zipfile.ZipFile(wheel) as zf:
        dist_info = next(n.split("/")[0] for n in zf.namelist() if n.endswith(".dist-info/METADATA"))
        meta = Parser().parsestr(zf.read(f"{dist_info}/METADATA").decode())
        license_text = zf.read(f"{dist_info}/licenses/LICENSE").decode()
    assert meta["Name"] == "envelo"
    assert meta["Version"]
    assert meta["Summary"].startswith("A message object for a messaging client library")
    assert meta["License-Expression"] == "MIT"
    assert meta["Requires-Python"]
    assert "Typing :: Typed" in meta.get_all("Classifier")
    assert "Copyright (c) 2026 the envelo developers" in license_text


def test_imports_from_another_folder(venv, elsewhere):
    code = textwrap.dedent(
        """
        import envelo, pathlib, sys
        assert pathlib.Path(envelo.__file__).is_relative_to(sys.prefix), envelo.__file__
        msg = envelo.Envelo()
        msg.dest = envelo.Destination("orders/new", envelo.Queue)
        msg.json = {"id": 42}
        assert msg.json == {"id": 42} and msg.content_type == "json"
        msg.msgpack = {"id": 43}
        assert msg.msgpack == {"id": 43}
        print("ok", envelo.__file__)
        """
    )
    assert run(venv / "bin" / "python", "-c", code, cwd=elsewhere).startswith("ok ")


def test_quickstart_runs_against_the_installed_wheel(venv, elsewhere):
    out = run(venv / "bin" / "python", ROOT / "examples" / "quickstart.py", cwd=elsewhere)
    assert "== 5. A reply" in out and "Traceback" not in out


def test_module_needs_no_library_outside_the_environment_and_the_system(venv):
    (module,) = site_packages(venv).glob("envelo/__init__.cpython-*.so")
    libraries = run("ldd", module)
    assert "not found" not in libraries
    assert re.search(r"libsolclient\.so => " + re.escape(str(site_packages(venv) / "envelo" / ".dylibs")), libraries)
    assert "libfmt" not in libraries


def test_the_cxx_runtime_is_linked_in_and_hidden(venv):
    """Both shared objects need only glibc's libraries and libgcc_s (the
    system's unwinder) and export no symbol of the C++ runtime."""
    package = site_packages(venv) / "envelo"
    system = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "ld-linux-x86-64.so.2", "libgcc_s.so.1"}
    for shared_object, own in ((next(package.glob("__init__.cpython-*.so")), {"libsolclient.so"}),
                               (package / ".dylibs" / "libsolclient.so", set())):
        needed = set(re.findall(r"\(NEEDED\).*\[(.+)\]", run("readelf", "-d", shared_object)))
        assert needed <= system | own, (shared_object.name, needed - system - own)
        defined = run("nm", "-D", "--defined-only", shared_object)
        assert not re.search(r" [A-Z] (_ZNSt|_ZSt|_ZNKSt|__cxa_|__gxx_|_Unwind_)", defined), shared_object.name


def test_stubs_and_the_c_api_package_are_installed_in_the_package(venv, elsewhere):
    package = site_packages(venv) / "envelo"
    assert (package / "__init__.pyi").is_file() and (package / "py.typed").is_file()
    found = run(venv / "bin" / "python", "-c", "import envelo; print(envelo.get_include()); print(envelo.get_cmake_dir())",
                cwd=elsewhere).split()
    assert found == [str(package / "include"), str(package / "cmake")]
    assert sorted(p.name for p in (package / "include" / "envelo").iterdir()) == [
        "capi.h", "capi.hpp", "solclient.h"
    ]
    assert (package / "cmake" / "envelo-config.cmake").is_file()


def test_envelo_is_one_folder_in_site_packages(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    assert sorted({n.split("/")[0] for n in names if not n.split("/")[0].endswith(".dist-info")}) == ["envelo"]


def test_nothing_of_the_module_s_classes_ships(wheel, venv):
    names = zipfile.ZipFile(wheel).namelist()
    assert sorted(n for n in names if n.endswith((".h", ".hpp"))) == [
        f"envelo/include/envelo/{name}" for name in ("capi.h", "capi.hpp", "solclient.h")
    ]
    assert not [n for n in names if n.endswith(".a")]
    assert not (venv / "include" / "envelo").exists() and not (venv / "lib" / "envelo").exists()


def test_native_example_builds_against_the_installed_wheel(venv, elsewhere):
    # No pybind11: the C API needs Python's headers, cmake and a compiler only.
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "-q", "cmake", "ninja")
    build, installed = elsewhere / "native", elsewhere / "native-installed"
    run(venv / "bin" / "cmake", "-S", ROOT / "examples" / "native", "-B", build, "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={venv / 'bin' / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={python}")
    run(venv / "bin" / "cmake", "--build", build, "-j", "2")
    run(venv / "bin" / "cmake", "--install", build, "--prefix", installed)
    code = textwrap.dedent(
        """
        import sys
        assert "envelo" not in sys.modules
        import envelo_native_example as native, envelo
        received = []
        native.receive(received.append, 3)
        assert [m.to_dict() for m in received] == [{"seq": 0}, {"seq": 1}, {"seq": 2}]
        msg = native.make_message({"id": 1}, "json")
        assert type(msg) is envelo.Envelo and msg.json == {"id": 1}
        assert native.export_message(msg) == {"id": 1}
        print("ok")
        """
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(installed)
    out = subprocess.run([str(python), "-c", code], cwd=elsewhere, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stdout


def test_auditwheel_finds_nothing_to_graft(wheel):
    auditwheel = shutil.which("auditwheel", path=str(Path(sys.executable).parent))
    shown = " ".join(run(auditwheel, "show", wheel).split())
    assert 'consistent with the following platform tag: "manylinux_2_17_x86_64"' in shown
