"""Native code built outside the tree against the package installed in this
environment: examples/native, a second extension module that makes messages
with PyEnvelo and hands them to Python as envelo.Envelo."""

import importlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import envelo

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "native"
TOOLS = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])


def configure(build, *defines):
    """Configures examples/native in build against sys.prefix; returns the
    finished process, its output merged into stdout."""
    cmake = shutil.which("cmake", path=TOOLS)
    if cmake is None:
        pytest.fail("cmake is needed to build the native example")
    generator = ["-G", "Ninja"] if shutil.which("ninja", path=TOOLS) else []
    return subprocess.run(
        [cmake, "-S", str(EXAMPLE), "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}", f"-DCMAKE_PREFIX_PATH={sys.prefix}", *defines],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    build = tmp_path_factory.mktemp("native")
    configured = configure(build)
    assert configured.returncode == 0, configured.stdout
    built = subprocess.run(
        [shutil.which("cmake", path=TOOLS), "--build", str(build), "-j", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )
    assert built.returncode == 0, built.stdout
    sys.path.insert(0, str(build))
    try:
        yield importlib.import_module("envelo_native_example")
    finally:
        sys.path.remove(str(build))


@pytest.mark.parametrize("content_type", ["json", "msgpack"])
def test_native_messages_are_envelo_messages(native, content_type):
    body = {"id": 42, "items": ["a", "b"], "nested": {"ok": True}}
    msg = native.make_message(body, content_type, topic="orders/new")
    assert type(msg) is envelo.Envelo
    assert (msg.dest.dest, msg.dest.dest_type) == ("orders/new", envelo.Topic)
    assert msg.content_type == content_type
    assert getattr(msg, content_type) == body
    assert native.export_message(msg) == body


def test_native_code_reads_messages_made_in_python(native):
    msg = envelo.Envelo()
    msg.msgpack = {"id": 7}
    assert native.export_message(msg) == {"id": 7}


def test_native_code_refuses_other_objects(native):
    with pytest.raises(TypeError):
        native.export_message(object())


def test_package_config_requires_the_pybind11_envelo_was_built_with(tmp_path):
    fake = tmp_path / "pybind11-other"
    fake.mkdir()
    (fake / "pybind11Config.cmake").write_text("set(pybind11_FOUND TRUE)\n")
    (fake / "pybind11ConfigVersion.cmake").write_text(
        'set(PACKAGE_VERSION "3.0.99")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n'
    )
    configured = configure(tmp_path / "build", f"-Dpybind11_DIR={fake}")
    assert configured.returncode != 0
    said = " ".join(configured.stdout.split())
    assert "envelo was built with pybind11 " in said
    assert "but this build uses pybind11 3.0.99" in said
