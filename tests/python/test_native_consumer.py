"""examples/native, a consumer of envelo's C API, as a user would have it: the
wheel installed into a fresh environment (no pybind11, no build tree), the
example built against that installation, installed away from its build
tree, and imported by a process that has not imported envelo yet."""

import importlib.metadata
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from native_build import ROOT, build, built_wheel, clean_env, fresh_environment, install, run

EXAMPLE = ROOT / "examples" / "native"
LIMIT = 120  # seconds a scenario may take before it counts as hung


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(python of the fresh environment, folder the example is installed in)."""
    base = tmp_path_factory.mktemp("consumer")
    python = fresh_environment(base / "venv")
    built = build(EXAMPLE, base / "build", python=python)  # the example asks python for envelo_DIR
    return python, install(built, base / "installed")


def run_installed(installed, code):
    """Runs code with the fresh environment's python, from a folder outside
    the tree, the installed example on its module path; its output."""
    python, prefix = installed
    try:
        done = subprocess.run([str(python), "-c", textwrap.dedent(code)], cwd=prefix.parent, capture_output=True,
                              text=True, timeout=LIMIT, env=clean_env(PYTHONPATH=prefix))
    except subprocess.TimeoutExpired:
        pytest.fail(f"the scenario did not finish within {LIMIT} s (deadlock)")
    assert done.returncode == 0, done.stderr
    return done.stdout


def links_nothing(module):
    """Whether a built module needs neither the client library nor envelo,
    and carries no run path but the interpreter's own (setuptools adds the
    folder of a shared libpython)."""
    dynamic = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
    assert not [n for n in needed if "solclient" in n or "envelo" in n], needed
    paths = [p for found in re.findall(r"Library r(?:un)?path: \[(.*)\]", dynamic) for p in found.split(":")]
    assert all(Path(p).is_relative_to(sys.base_prefix) for p in paths), paths
    return True


def test_the_example_links_nothing_and_carries_no_run_path(installed):
    python, prefix = installed
    (module,) = prefix.glob("envelo_native_example.*.so")
    assert links_nothing(module)


def test_it_loads_before_envelo_and_hands_received_messages_to_python(installed):
    out = run_installed(installed, """
        import sys
        assert "envelo" not in sys.modules
        import envelo_native_example as native
        import envelo

        received = []
        assert native.receive(received.append, 5, topic="orders/in") == 5
        assert all(type(m) is envelo.Envelo for m in received)
        assert [(m.dest.dest, m.content_type, m.to_dict()) for m in received] == [
            ("orders/in", "json", {"seq": n}) for n in range(5)
        ]
        print("received", len(received))
    """)
    assert out == "received 5\n"


def test_an_exception_of_the_python_side_ends_the_receive_loop(installed):
    out = run_installed(installed, """
        import envelo_native_example as native
        seen = []

        def deliver(m):
            seen.append(m.to_dict()["seq"])
            if len(seen) == 2:
                raise LookupError("enough")

        try:
            native.receive(deliver, 10)
        except LookupError as e:
            print(e, seen)
    """)
    assert out == "enough [0, 1]\n"


@pytest.mark.parametrize("content_type", ["json", "msgpack", "bytes/json", "sdt"])
def test_messages_filled_with_from_dict_read_back(installed, content_type):
    out = run_installed(installed, f"""
        import envelo, envelo_native_example as native
        body = {{"id": 42, "items": ["a", "b"], "nested": {{"ok": 1}}}}
        m = native.make_message(body, {content_type!r}, topic="orders/new")
        assert type(m) is envelo.Envelo and m.dest == envelo.Destination("orders/new")
        assert m.content_type == {content_type!r}
        assert native.export_message(m) == m.to_dict() == body
        try:
            native.export_message(object())
        except TypeError as e:
            print(e)
    """)
    assert out == "envelo_to_dict() takes an envelo.Envelo, not object\n"


def test_python_threads_read_whole_headers_while_native_code_stamps_them(installed):
    # Each round sets three headers a moment apart under the message's lock;
    # repr() reads destination and content type under the lock too, so each
    # reading shows one round's pair.
    out = run_installed(installed, """
        import re, threading, envelo_native_example as native
        import envelo
        m = envelo.Envelo(dest=envelo.Destination("stamp/0"), content_type="stamp-0", correlation_id="stamp-0")
        stop = threading.Event()
        readings, torn = [0, 0], []

        def read(k):
            while not stop.is_set():
                dest, ct = re.search(r"dest=Topic:'stamp/(\\d+)' content_type='stamp-(\\d+)'", repr(m)).groups()
                if dest != ct or not m.correlation_id.startswith("stamp-"):
                    torn.append((dest, ct))
                readings[k] += 1

        readers = [threading.Thread(target=read, args=(k,)) for k in range(2)]
        for t in readers:
            t.start()
        native.stamp(m, 300)
        stop.set()
        for t in readers:
            t.join()
        assert torn == [], torn[:5]
        assert min(readings) > 0, readings
        print(repr(m), m.correlation_id)
    """)
    assert out == "<envelo.Envelo dest=Topic:'stamp/300' content_type='stamp-300' body=0 B> stamp-300\n"


@pytest.fixture(scope="module")
def pip_installed(tmp_path_factory):
    """(python of a fresh environment, the consumer module) for
    tests/pip_consumer installed by pip with build isolation: built against
    an envelo that pip deletes once the build is done."""
    base = tmp_path_factory.mktemp("pip-consumer")
    python = fresh_environment(base / "venv")
    # The isolated build environment takes envelo and what it needs from here.
    wheels = base / "wheels"
    dependencies = [f"{name}=={importlib.metadata.version(name)}" for name in ("orjson", "msgpack")]
    run(python, "-m", "pip", "download", "-q", "-d", wheels, "setuptools>=61", *dependencies, env=clean_env())
    shutil.copy(built_wheel(), wheels)
    source = shutil.copytree(ROOT / "tests" / "pip_consumer", base / "source")
    run(python, "-m", "pip", "install", "-q", "--no-index", "--find-links", wheels, source, env=clean_env())
    (site,) = python.parent.parent.glob("lib/python3.*/site-packages")
    (module,) = site.glob("envelo_pip_consumer.*.so")
    return python, module


def test_a_consumer_built_by_pip_loads_before_envelo(pip_installed):
    python, module = pip_installed
    assert links_nothing(module)
    code = textwrap.dedent("""
        import sys
        import envelo_pip_consumer as consumer
        m = consumer.message("abc")
        assert m.correlation_id == "abc" and type(m).__module__ == "envelo"
        print("ok")
    """)
    done = subprocess.run([str(python), "-c", code], capture_output=True, text=True, timeout=LIMIT,
                          cwd=module.parent.parent, env=clean_env())
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
