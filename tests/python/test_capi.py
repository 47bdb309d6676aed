"""envelo's C API (include/envelo/capi.h), function by function, through a
consumer written in C (tests/capi) and built against the package of the
module under test: the import-time version check, ownership, the message's
lock, and the exception each misuse gets."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import orjson
import pytest

import _envelo_testing as native
import envelo
from native_build import ROOT, build, clean_env

PROBE = ROOT / "tests" / "capi"
LIMIT = 60  # seconds a thread scenario may take before it counts as hung
ABI, API = 1, 2  # the versions this module serves


def build_probe(directory, *c_defines, links_solclient=False):
    flags = " ".join(f"-D{d}" for d in c_defines)
    # Linked to the library, it is used as installed: without the build
    # tree's run path, which CMake gives a build tree alone.
    return build(PROBE, directory, defines=[f"envelo_DIR={envelo.get_cmake_dir()}", f"CMAKE_C_FLAGS={flags}",
                                            f"PROBE_LINKS_SOLCLIENT={'ON' if links_solclient else 'OFF'}",
                                            f"CMAKE_SKIP_BUILD_RPATH={'ON' if links_solclient else 'OFF'}"])


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    built = build_probe(tmp_path_factory.mktemp("probe"))
    sys.path.insert(0, str(built))
    try:
        import envelo_capi_probe

        yield envelo_capi_probe
    finally:
        sys.path.remove(str(built))


def import_in_fresh_process(directory, first=""):
    """Imports the probe built in directory in a new interpreter, after the
    module first if given; the error line it ends with, or "ok"."""
    code = (f"import {first}; " if first else "") + "import envelo_capi_probe; print('ok')"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=LIMIT,
                          env=clean_env(PYTHONPATH=os.pathsep.join([str(directory), *sys.path])))
    return done.stdout.strip() if done.returncode == 0 else done.stderr.strip().splitlines()[-1]


class TestImport:
    def test_the_capsule_carries_the_table(self):
        assert type(envelo._C_API).__name__ == "PyCapsule"
        assert "envelo._C_API" in repr(envelo._C_API)

    def test_a_matching_consumer_imports_and_sees_the_version(self, probe):
        assert probe.version() == envelo.__version__

    @pytest.mark.parametrize(
        ("define", "built_for", "installed", "fix"),
        [
            (f"ENVELO_CAPI_ABI_VERSION={ABI + 1}", f"ABI version {ABI + 1}", f"has ABI version {ABI}",
             "rebuild the consumer"),
            (f"ENVELO_CAPI_ABI_VERSION={ABI - 1}", f"ABI version {ABI - 1}", f"has ABI version {ABI}",
             "rebuild the consumer"),
            (f"ENVELO_CAPI_API_VERSION={API + 1}", f"API version {API + 1} or later", f"API version {API}:",
             "upgrade envelo"),
        ],
        ids=["newer ABI", "older ABI", "newer API"],
    )
    def test_a_consumer_built_for_another_version_fails_to_import(self, tmp_path, define, built_for, installed,
                                                                  fix):
        error = import_in_fresh_process(build_probe(tmp_path, define))
        assert error.startswith("ImportError: this module was built for envelo's C API"), error
        assert built_for in error and installed in error and fix in error
        assert f"the installed envelo {envelo.__version__}" in error

    def test_a_consumer_of_api_version_1_imports_once_envelo_has_loaded_the_library(self, tmp_path):
        # Built for version 1, it calls the client library directly and links
        # it by name alone: it loads once envelo has loaded the library.
        built = build_probe(tmp_path, "ENVELO_CAPI_API_VERSION=1", links_solclient=True)
        assert import_in_fresh_process(built, first="envelo") == "ok"
        error = import_in_fresh_process(built)
        assert error.startswith("ImportError: libsolclient.so: cannot open shared object file"), error

    def test_a_consumer_needs_no_library_and_no_run_path(self, probe):
        dynamic = subprocess.run(["readelf", "-d", probe.__file__], capture_output=True, text=True,
                                 check=True).stdout
        assert "libsolclient" not in dynamic
        assert "RUNPATH" not in dynamic and "RPATH" not in dynamic


class TestCxx:
    def test_one_table_pointer_in_every_file_without_a_macro(self, tmp_path):
        # Two files at -O0: each inline wrapper of capi.hpp is kept once, for
        # both; the pointer it reads must be the one envelo_import() set.
        built = build_probe(tmp_path)
        code = textwrap.dedent("""
            import envelo, envelo_capi_cxx_probe as p
            m = envelo.Envelo(json={"a": 1})
            assert p.to_dict_here(m) == p.to_dict_there(m) == {"a": 1}
            print("ok")
        """)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=LIMIT,
                              env=clean_env(PYTHONPATH=os.pathsep.join([str(built), *sys.path])))
        assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


class TestOwnership:
    def test_an_adopted_handle_is_the_message_s(self, probe):
        m = probe.adopt_new("orders/adopted")
        assert type(m) is envelo.Envelo
        assert m.dest == envelo.Destination("orders/adopted")
        m.json = {"id": 1}
        assert probe.handle_topic(m) == "orders/adopted" and m.json == {"id": 1}

    def test_a_borrowed_handle_is_the_message_s_own(self, probe):
        m = envelo.Envelo(dest=envelo.Destination("orders/made"))
        assert probe.handle(m) == probe.handle(m) != 0
        assert probe.handle_topic(m) == "orders/made"

    def test_a_handle_a_live_message_owns_is_refused(self, probe):
        # Two owners would each free it: the second would then read a
        # message the allocator gave to another.
        adopted = probe.adopt_new("orders/adopted")
        made = envelo.Envelo(dest=envelo.Destination("orders/made"))
        for owner, topic in [(adopted, "orders/adopted"), (made, "orders/made")]:
            with pytest.raises(ValueError, match="owned by a live envelo.Envelo already"):
                probe.adopt_handle(probe.handle(owner))
            assert owner.dest == envelo.Destination(topic)

    def test_a_null_handle_is_refused(self, probe):
        with pytest.raises(ValueError, match="a null message handle cannot be adopted"):
            probe.adopt_null()


# Each function that takes a message, called with something else; None
# stands for NULL.
TAKES_A_MESSAGE = {
    "handle": lambda p, o: p.handle(o),
    "to_dict": lambda p, o: p.to_dict(o),
    "from_dict": lambda p, o: p.from_dict(o, {}, "json"),
    "lock": lambda p, o: p.lock(o),
    "unlock": lambda p, o: p.unlock(o),
}


class TestErrors:
    @pytest.mark.parametrize("call", TAKES_A_MESSAGE.values(), ids=TAKES_A_MESSAGE.keys())
    @pytest.mark.parametrize(("other", "named"), [(object(), "object"), ({}, "dict"), (None, "NULL")])
    def test_another_object_is_a_type_error(self, probe, call, other, named):
        with pytest.raises(TypeError, match=rf"^envelo_\w+\(\) takes an envelo.Envelo, not {named}$"):
            call(probe, other)

    @pytest.mark.parametrize(
        ("d", "content_type", "error", "text"),
        [
            ([1], "json", TypeError, "dict must be a dict"),
            (None, "json", TypeError, "takes a dict, not NULL"),
            ({"a": 1}, None, TypeError, "takes a content type, not NULL"),
            ({"a": 1}, "text/plain", envelo.EncodeError, "cannot encode the content type 'text/plain'"),
            ({"a": None}, "sdt", envelo.EncodeError, "cannot hold"),
            ({"a": 2**64}, "sdt", envelo.EncodeError, r"signed 64-bit range \(at \['a'\]\)"),
            ({"a": 2**64}, "json", envelo.EncodeError, "Integer exceeds 64-bit range"),
        ],
    )
    def test_from_dict_refuses_what_the_method_refuses(self, probe, d, content_type, error, text):
        m = envelo.Envelo(json={"kept": 1})
        with pytest.raises(error, match=text):
            probe.from_dict(m, d, content_type)
        assert m.json == {"kept": 1} and m.content_type == "json"

    def test_an_allocation_failure_is_refused_with_its_text_and_says_what_stays(self, probe):
        m = probe.adopt_new("orders/full")
        before = probe.handle(m)
        native.fail_next_alloc()  # the user-property map that records the content type
        with pytest.raises(ValueError, match="refused by the client library: .*out of memory allocating.*new body stays"):
            probe.from_dict(m, {"a": 1}, "json")
        assert (m.content_type, m.body) == ("", b'{"a":1}')  # the body, written first, stays
        # The handle is still the message's, and works.
        assert probe.handle(m) == before
        probe.from_dict(m, {"a": 1}, "json")
        assert m.to_dict() == {"a": 1}


class TestBodies:
    @pytest.mark.parametrize("content_type", ["json", "application/json", "msgpack", "bytes/json", "sdt", ""])
    def test_from_dict_and_to_dict_are_the_methods(self, probe, content_type):
        d = {"id": 42, "items": ["a", "b"], "nested": {"ok": 1}}
        through_capi, through_method = envelo.Envelo(), envelo.Envelo()
        probe.from_dict(through_capi, d, content_type)
        through_method.from_dict(d, content_type)
        assert through_capi.body == through_method.body
        assert through_capi.content_type == through_method.content_type == content_type
        assert probe.to_dict(through_capi) == through_method.to_dict() == d

    def test_to_dict_raises_what_the_method_raises(self, probe):
        m = envelo.Envelo(body=b"not json", content_type="json")
        with pytest.raises(envelo.DecodeError) as by_capi:
            probe.to_dict(m)
        assert isinstance(by_capi.value.__cause__, orjson.JSONDecodeError)
        with pytest.raises(envelo.DecodeError) as by_method:
            m.to_dict()
        assert type(by_capi.value) is type(by_method.value) and str(by_capi.value) == str(by_method.value)


class TestTheMessageLock:
    def test_the_lock_is_the_one_the_properties_take(self, probe):
        m = envelo.Envelo()
        probe.lock(m)
        try:
            with pytest.raises(RuntimeError, match="in use by this thread"):
                m.cos
        finally:
            probe.unlock(m)
        assert m.cos == 1

    def test_a_python_thread_waits_for_native_code_without_the_interpreter_lock(self, probe):
        m = envelo.Envelo()
        probe.lock(m)
        reader = threading.Thread(target=lambda: setattr(m, "cos", 3), daemon=True)
        reader.start()
        time.sleep(0.2)  # this thread runs meanwhile: the reader waits without the interpreter lock
        assert reader.is_alive()
        probe.unlock(m)
        reader.join(LIMIT)
        assert not reader.is_alive() and m.cos == 3

    @pytest.mark.parametrize(
        ("second", "text"),
        [("same", "in use by this thread"), ("other", "already holds another message")],
    )
    def test_a_second_lock_is_refused_instead_of_waited_for(self, probe, second, text):
        m, other = envelo.Envelo(), envelo.Envelo()
        probe.lock(m)
        try:
            with pytest.raises(RuntimeError, match=text):
                probe.lock(m if second == "same" else other)
        finally:
            probe.unlock(m)
        other.cos = m.cos = 2  # both free

    def test_a_release_by_a_thread_that_does_not_hold_it_is_refused(self, probe):
        m = envelo.Envelo()
        with pytest.raises(RuntimeError, match="this thread does not hold the message's lock"):
            probe.unlock(m)  # nobody holds it
        locked, done = threading.Event(), threading.Event()

        def holder():
            probe.lock(m)
            locked.set()
            done.wait(LIMIT)
            probe.unlock(m)

        t = threading.Thread(target=holder, daemon=True)
        t.start()
        try:
            assert locked.wait(LIMIT)
            with pytest.raises(RuntimeError, match="this thread does not hold the message's lock"):
                probe.unlock(m)  # another thread holds it
        finally:
            done.set()
            t.join(LIMIT)
        assert not t.is_alive() and m.cos == 1

    def test_the_lock_keeps_the_message_alive_until_it_is_let_go(self, probe):
        m = envelo.Envelo()
        before = sys.getrefcount(m)
        probe.lock(m)
        assert sys.getrefcount(m) == before + 1
        probe.unlock(m)
        assert sys.getrefcount(m) == before

    def test_ctrl_c_ends_a_main_thread_wait(self, probe):
        script = textwrap.dedent("""
            import signal, threading, time, envelo, envelo_capi_probe as probe
            signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
            m = envelo.Envelo()
            held = threading.Event()

            def hold():
                probe.lock(m)
                held.set()
                time.sleep(10)
                probe.unlock(m)

            threading.Thread(target=hold, daemon=True).start()
            held.wait()
            print("waiting", flush=True)
            try:
                probe.lock(m)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """)
        path = os.pathsep.join([str(Path(probe.__file__).parent), *sys.path])
        with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                              env=clean_env(PYTHONPATH=path)) as proc:
            try:
                assert proc.stdout.readline().strip() == "waiting"
                time.sleep(0.3)
                sent = time.monotonic()
                proc.send_signal(signal.SIGINT)
                assert proc.stdout.readline().strip() == "interrupted"
                assert time.monotonic() - sent < 2
            finally:
                proc.kill()


class TestBodyViews:
    def test_from_dict_is_refused_while_the_body_is_exported(self, probe):
        m = envelo.Envelo(json={"kept": 1})
        with memoryview(m):
            with pytest.raises(BufferError, match="exported"):
                probe.from_dict(m, {"a": 1}, "json")
            assert m.json == {"kept": 1}
            assert probe.to_dict(m) == {"kept": 1}  # reads stay allowed
        probe.from_dict(m, {"a": 1}, "json")
        assert m.json == {"a": 1}
