"""Builds native consumers of envelo's C API with CMake, as their authors
would: configured against an envelo package (envelo_DIR), built, installed
elsewhere; and makes fresh environments to install the package into."""

import importlib.metadata
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOLS = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])


def run(*args, cwd=None, env=None, timeout=600):
    """Runs a command; fails the test with its output unless it succeeds."""
    done = subprocess.run([str(a) for a in args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=timeout)
    assert done.returncode == 0, f"{' '.join(map(str, args))}\n{done.stdout}"
    return done.stdout


def tool(name):
    found = shutil.which(name, path=TOOLS)
    if found is None:
        pytest.fail(f"{name} is needed to build the native consumers")
    return found


def build(source, build_dir, *, python=sys.executable, defines=()):
    """Configures and builds the CMake project in source with python's
    interpreter; -D definitions as given (envelo_DIR among them, or the
    project asks python where envelo is)."""
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}"] if shutil.which("ninja", path=TOOLS) else []
    # Without this process's module path: python finds its own envelo.
    run(tool("cmake"), "-S", source, "-B", build_dir, *generator, "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={python}", *(f"-D{d}" for d in defines), env=clean_env())
    run(tool("cmake"), "--build", build_dir, "-j", "2", env=clean_env())
    return Path(build_dir)


def install(build_dir, prefix):
    """Installs a built project under prefix, away from its build tree."""
    run(tool("cmake"), "--install", build_dir, "--prefix", prefix)
    return Path(prefix)


def built_wheel():
    """The wheel of the envelo under test: the one make install built and
    installed into .venv, or the one make test-wheel installed
    (ENVELO_WHEELHOUSE names its folder)."""
    wheelhouse = Path(os.environ.get("ENVELO_WHEELHOUSE", ROOT / "build" / "wheelhouse"))
    wheels = sorted(wheelhouse.glob("envelo-*.whl"))
    if len(wheels) != 1:
        pytest.fail(f"expected the one wheel of the envelo under test in {wheelhouse}, found {wheels}")
    return wheels[0]


def fresh_environment(path):
    """A new virtual environment holding envelo's wheel and its run-time
    dependencies (the versions of this one) and nothing else; its python."""
    run(sys.executable, "-m", "venv", path)
    python = Path(path) / "bin" / "python"
    dependencies = [f"{name}=={importlib.metadata.version(name)}" for name in ("orjson", "msgpack")]
    run(python, "-m", "pip", "install", "-q", "--no-deps", built_wheel(), *dependencies, env=clean_env())
    return python


def clean_env(**extra):
    """This process's environment without its module path (make sanitize sets
    one to the module under test), plus extra."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update({k: str(v) for k, v in extra.items()})
    return env
