"""The message lock's rules under adversarial use: no Python code under a
message's lock, one message lock a thread, waits that end (Ctrl-C, fork), and
large work that lets other threads run. Each scenario runs in a subprocess
with a time limit, so a deadlock fails instead of hanging the suite."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _envelo_testing as native
import envelo

LIMIT = 60  # seconds any one scenario may take before it counts as hung


def run_script(code, *, timeout=LIMIT):
    """Runs code in a fresh interpreter; returns its standard output. A run
    that does not finish in time fails the test (a deadlock)."""
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the scenario did not finish within {timeout} s (deadlock)")
    assert done.returncode == 0, done.stderr
    return done.stdout


# Two threads (the main one and another), each exporting its own message
# while Python code run on that thread (by the hook) touches the other one.
CROSS_TOUCH = """
import gc, signal, sys, threading, envelo, _envelo_testing as native

def bad(ct, body):
    m = envelo.Envelo(); m.content_type = ct; m.body = body; return m

A, B = bad({ct!r}, {body!r}), bad({ct!r}, {body!r})
{hook}

def work(mine, other):
    install(other)
    for _ in range(3000):
        try:
            native.to_dict(mine)
        except Exception:
            pass

t = threading.Thread(target=work, args=(B, A), daemon=True)
t.start()
work(A, B)
t.join(30)
signal.setitimer(signal.ITIMER_REAL, 0)
print("stuck" if t.is_alive() else "done")
"""

HOOKS = {
    "profile function": """
def install(other):
    sys.setprofile(lambda f, ev, a: other.cos if ev == "call" else None)
""",
    "signal handler and gc callback": """
def install(other):
    gc.callbacks.append(lambda phase, info: other.cos)
    gc.set_threshold(10)
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGALRM, lambda *a: other.cos)
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
""",
}


class TestNoPythonCodeUnderTheLock:
    @pytest.mark.parametrize("hook", HOOKS.values(), ids=HOOKS.keys())
    # Decoder errors, the dict() reshaping, msgpack's ExtType and Timestamp.
    @pytest.mark.parametrize(("ct", "body"), [("json", b"x"), ("msgpack", b"\xc1"), ("json", b"[[1, 2]]"),
                                              ("msgpack", b"\xd4\x05\x00"), ("msgpack", b"\xd6\xff\0\0\0\0")])
    def test_two_threads_touching_each_others_message_finish(self, hook, ct, body):
        code = CROSS_TOUCH.format(ct=ct, body=body, hook=textwrap.dedent(hook))
        assert run_script(code).strip() == "done"

    def test_an_import_hook_during_the_first_export_may_touch_the_message(self):
        # The decoders are imported while the message is not held.
        out = run_script("""
            import sys, envelo, _envelo_testing as native
            m = envelo.Envelo()
            m.body = b'{"a": 1}'
            m.content_type = "json"
            m.cos = 3
            seen = []

            class Probe:
                def find_spec(self, name, path=None, target=None):
                    if name == "orjson":
                        seen.append(m.cos)
                    return None

            sys.meta_path.insert(0, Probe())
            print(native.to_dict(m), seen)
        """)
        assert out.strip() == "{'a': 1} [3]"


class TestOneMessageLockAThread:
    def test_a_second_message_is_refused_instead_of_waited_for(self):
        a, b = envelo.Envelo(), envelo.Envelo()
        with pytest.raises(RuntimeError, match="already holds another message"):
            native.hold_both(a, b)
        # Both are free again.
        a.cos, b.cos = 2, 3
        assert (a.cos, b.cos) == (2, 3)

    def test_the_same_message_again_is_a_re_entry(self):
        m = envelo.Envelo()
        with pytest.raises(RuntimeError, match="in use by this thread"):
            native.hold_both(m, m)
        assert m.cos == 1


class TestFirstUse:
    def test_an_audit_hook_that_writes_during_the_first_import_finishes(self):
        out = run_script("""
            import sys, envelo
            inner = envelo.Envelo()
            entered = []

            def hook(event, args):
                if event == "import" and args[0] == "orjson" and not entered:
                    entered.append(1)
                    inner.json = {"inner": 1}

            sys.addaudithook(hook)
            m = envelo.Envelo()
            m.json = {"outer": 2}
            print(m.json, inner.json)
        """, timeout=30)
        assert out.strip() == "{'outer': 2} {'inner': 1}"

    @pytest.mark.parametrize("body, ct, other", [
        (b'{"a": 1}', "json", "msgpack"),
        (b"\x81\xa1a\x01", "msgpack", "orjson"),
    ])
    def test_an_export_imports_only_the_codec_its_body_needs(self, body, ct, other):
        # An audit hook that exports while the other codec is half imported
        # must not meet it.
        out = run_script(f"""
            import sys, envelo
            m = envelo.Envelo()
            m.body, m.content_type = {body!r}, {ct!r}
            print(m.to_dict(), {other!r} in sys.modules)
        """, timeout=30)
        assert out.strip() == "{'a': 1} False"


class TestWaitsThatEnd:
    def test_ctrl_c_ends_a_main_thread_wait(self):
        script = textwrap.dedent("""
            import signal, threading, time, envelo, _envelo_testing as native
            signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
            m = envelo.Envelo()
            held = bytearray(1)
            threading.Thread(target=native.hold_for, args=(m, 10, held), daemon=True).start()
            while not held[0]:
                time.sleep(0.01)
            print("waiting", flush=True)
            try:
                m.cos
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """)
        with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True) as proc:
            try:
                assert proc.stdout.readline().strip() == "waiting"
                time.sleep(0.3)
                sent = time.monotonic()
                proc.send_signal(signal.SIGINT)
                line = proc.stdout.readline().strip()
                elapsed = time.monotonic() - sent
                assert line == "interrupted"
                assert elapsed < 2, f"KeyboardInterrupt came {elapsed:.1f} s after SIGINT"
            finally:
                proc.kill()

    def test_a_signal_taken_by_another_thread_still_ends_the_wait(self):
        # The kernel may hand a process's SIGINT to any thread; one taken by
        # another thread (as one that comes just before the wait starts) does
        # not wake the wait itself.
        out = run_script("""
            import signal, threading, time, envelo, _envelo_testing as native
            signal.signal(signal.SIGINT, signal.default_int_handler)
            m = envelo.Envelo()
            held = bytearray(1)
            holder = threading.Thread(target=native.hold_for, args=(m, 10, held), daemon=True)
            holder.start()
            while not held[0]:
                time.sleep(0.01)
            threading.Timer(0.3, signal.pthread_kill, (holder.ident, signal.SIGINT)).start()
            start = time.monotonic()
            try:
                m.cos
                print("acquired")
            except KeyboardInterrupt:
                print(f"interrupted {time.monotonic() - start < 2}")
        """, timeout=30)
        assert out.strip() == "interrupted True"

    def test_a_fork_child_refuses_a_message_another_thread_held(self):
        out = run_script("""
            import os, threading, time, warnings, envelo, _envelo_testing as native
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
            held, free = envelo.Envelo(), envelo.Envelo()
            free.cos = 2
            threading.Thread(target=native.hold_for, args=(held, 3), daemon=True).start()
            time.sleep(0.3)
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    held.cos
                    result = "no error"
                except RuntimeError as e:
                    result = "RuntimeError: " + str(e)
                free.cos = 3
                os.write(w, f"{result}|{free.cos}|{held!r}".encode())
                os._exit(0)
            os.close(w)
            print(os.read(r, 4096).decode())
            os.waitpid(pid, 0)
            print(held.cos)  # the parent's holder lets go in time
        """, timeout=30)
        child, parent = out.strip().splitlines()
        error, cos, shown = child.split("|")
        assert error.startswith("RuntimeError: envelo.Envelo: the message was in use by another thread when")
        assert cos == "3"
        # repr never raises (logging and tracebacks show messages): it says why.
        assert shown.startswith("<envelo.Envelo unusable: the message was in use by another thread when")
        assert parent == "1"

    def test_a_lock_the_forking_thread_holds_stays_its_own_in_the_child(self):
        # Native code may fork while it holds a message: the child can let it go.
        out = run_script("""
            import os, envelo, _envelo_testing as native
            m = envelo.Envelo()
            pid = os.fork()
            if pid == 0:
                native.hold_for(m, 0)
                m.cos = 3
                os._exit(0 if m.cos == 3 else 1)
            print(os.waitpid(pid, 0)[1])
        """, timeout=30)
        assert out.strip() == "0"


class TestLargeWorkLetsOthersRun:
    def test_a_counter_thread_advances_while_a_huge_map_is_exported(self):
        out = run_script("""
            import threading, time, envelo, _envelo_testing as native
            m = native.encoded_map_message(native.dict2container({f"k{i}": i for i in range(10**6)}))
            stamps, stop = [], False

            def count():
                while not stop:
                    stamps.append(time.perf_counter())

            t = threading.Thread(target=count, daemon=True)
            t.start()
            time.sleep(0.05)
            start = time.perf_counter()
            d = native.to_dict(m)
            end = time.perf_counter()
            stop = True
            t.join()
            margin = 0.02  # a thread switch just before or after the call
            inside = sum(start + margin < s < end - margin for s in stamps)
            print(len(d), inside, round(end - start, 3))
        """)
        size, inside, seconds = out.split()
        assert size == str(10**6)
        assert int(inside) > 0, f"no counting during a {seconds} s export"


class TestHandOver:
    def test_a_waiting_thread_gets_the_message_within_a_few_of_the_holders_turns(self):
        # The holder takes the message again the moment it lets it go, 40
        # times, 10 ms each: a waiter that must first be woken would lose
        # every release.
        out = run_script("""
            import threading, time, envelo, _envelo_testing as native
            m = envelo.Envelo()
            taken = bytearray(1)
            t = threading.Thread(target=native.hold_for, args=(m, 0.01, taken, 40))
            t.start()
            while not taken[0]:
                time.sleep(0.001)
            before = taken[0]
            m.cos
            after = taken[0]
            t.join()
            print(after - before)
        """, timeout=30)
        assert int(out) <= 3, f"the holder took the message back {out.strip()} times while a thread waited"
