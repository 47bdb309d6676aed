"""The stubs shipped as envelo-stubs: checked against the built module with
mypy.stubtest, and with mypy over files of correct and of wrong uses."""

import filecmp
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs a mypy tool in a fresh folder (no project config applies) with a
    cache shared by this module's tests; returns (exit code, output)."""
    cache = tmp_path_factory.mktemp("mypy-cache")
    workdir = tmp_path_factory.mktemp("mypy-run")
    env = dict(os.environ, MYPY_CACHE_DIR=str(cache))

    def run(*args):
        out = subprocess.run(
            [sys.executable, "-m", *args], cwd=workdir, env=env, capture_output=True, text=True
        )
        return out.returncode, out.stdout + out.stderr

    return run


def test_installed_stubs_are_the_tree_stubs():
    installed = Path(sysconfig.get_paths()["platlib"]) / "envelo-stubs" / "__init__.pyi"
    assert installed.is_file(), f"{installed} is missing: install the package (make install)"
    assert filecmp.cmp(installed, ROOT / "envelo-stubs" / "__init__.pyi", shallow=False), (
        "the installed stubs are not the tree's: reinstall (make install)"
    )


def test_stubs_match_the_module(mypy):
    code, output = mypy("mypy.stubtest", "envelo", "--allowlist", str(TYPING / "stubtest-allowlist.txt"))
    assert code == 0, output


@pytest.mark.parametrize(
    "uses, flags",
    [
        ("uses_correct.py", ["--strict"]),
        # Each line there carries `# type: ignore[code]`: a line mypy does not
        # flag with that code is reported, as an unused ignore or as its error.
        ("uses_wrong.py", ["--warn-unused-ignores"]),
    ],
)
def test_mypy_judges_uses(mypy, uses, flags):
    code, output = mypy("mypy", *flags, "--show-error-codes", "--no-error-summary", str(TYPING / uses))
    assert code == 0, output
