"""The stubs shipped in the package (envelo/__init__.pyi, with py.typed):
checked against the built module with mypy.stubtest, and with mypy over
files of correct and of wrong uses."""

import ast
import filecmp
import inspect
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import envelo

ROOT = Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"
STUBS = ROOT / "src" / "envelo" / "__init__.pyi"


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
    installed = Path(sysconfig.get_paths()["platlib"]) / "envelo" / "__init__.pyi"
    assert installed.is_file(), f"{installed} is missing: install the package (make install)"
    assert filecmp.cmp(installed, STUBS, shallow=False), (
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


def _stub_envelo():
    """The stub's Envelo: (its __init__'s keywords, its properties in order,
    the names of those with a setter)."""
    tree = ast.parse(STUBS.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Envelo")
    keywords, properties, writable = [], [], set()
    for node in cls.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        if node.name == "__init__":
            keywords = [a.arg for a in node.args.kwonlyargs]
        for decorator in node.decorator_list:
            if isinstance(decorator, ast.Name) and decorator.id == "property":
                properties.append(node.name)
            elif isinstance(decorator, ast.Attribute) and decorator.attr == "setter":
                writable.add(node.name)
    return keywords, properties, writable


def _settable(name):
    """Whether the property takes a write: a read-only one refuses even a
    value of no type it takes with AttributeError, a writable one with the
    TypeError of its setter."""
    try:
        setattr(envelo.Envelo(), name, object())
    except AttributeError:
        return False
    except TypeError:
        return True
    raise AssertionError(f"{name} took an object()")


def _module_properties():
    """The module's header properties in the order it registers them (its
    property table's), each with whether it has a setter."""
    members = vars(envelo.Envelo).items()
    return [(name, _settable(name)) for name, value in members if inspect.isgetsetdescriptor(value)]


def test_stub_properties_are_the_modules_in_its_order():
    _, properties, writable = _stub_envelo()
    module = _module_properties()
    assert properties == [name for name, _ in module]
    assert writable == {name for name, settable in module if settable}


def test_import_leaves_inspect_for_the_first_signature_asked_for(python_stdout):
    # inspect costs several times the rest of an import of envelo.
    out = python_stdout("""
        import sys, envelo
        print("inspect" in sys.modules)
        signature = envelo.Envelo.__signature__
        print("inspect" in sys.modules, signature is envelo.Envelo().__signature__, signature.parameters["cos"].kind)
    """)
    assert out.split("\n")[:2] == ["False", "True True KEYWORD_ONLY"]


def test_stub_keywords_are_the_writable_properties_in_the_order_they_apply():
    keywords, _, _ = _stub_envelo()
    in_table_order = [name for name, settable in _module_properties() if settable]
    assert keywords == in_table_order
    signature = inspect.signature(envelo.Envelo)
    assert list(signature.parameters) == keywords
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.KEYWORD_ONLY}
    # The constructor's docstring names the same order: "in the order dest,
    # reply2, ..., body/json/msgpack (at most one), content_type, with ...".
    doc = envelo.Envelo.__init__.__doc__
    named = doc.split("in the order ", 1)[1].split(", with ", 1)[0]
    documented = [n for part in named.replace(" (at most one)", "").split(", ") for n in part.split("/")]
    assert documented == keywords
