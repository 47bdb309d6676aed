"""examples/native, a consumer of envelo's C API, as a user would have it: the
wheel installed into a fresh environment (no pybind11, no build tree), the
example built against that installation, installed away from its build
tree, and imported by a process that has not imported envelo yet."""

import re
import subprocess
import textwrap

import pytest

from native_build import ROOT, build, clean_env, fresh_environment, install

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


def test_the_example_links_the_client_library_and_nothing_of_envelo(installed):
    python, prefix = installed
    (module,) = prefix.glob("envelo_native_example.*.so")
    dynamic = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
    assert "[libsolclient.so]" in dynamic
    assert "envelo.cpython" not in dynamic
    # Its run path leads to the installed module's client library, not to a build tree.
    (site,) = python.parent.parent.glob("lib/python3.*/site-packages")
    (runpath,) = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
    assert runpath.split(":") == [str(site / ".dylibs")]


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
