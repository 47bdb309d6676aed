"""A program that ends while daemon or native threads are still inside
envelo exits cleanly, as it does when such threads wait on a threading.Lock:
at exit CPython ends every other thread that takes the interpreter lock back,
wherever it is."""

import subprocess
import sys
import textwrap

import pytest

RUNS = 10
LIMIT = 60  # seconds the runs may take together before they count as hung

# A message whose map body is over 1 MiB: exporting it gives up the
# interpreter lock, and threads reading a header meanwhile wait for the
# message's lock without it.
SETUP = """
    import threading, time
    import envelo
    import _envelo_testing as native

    BIG = {"blob": "x" * (1 << 20), "n": 1}
    m = envelo.Envelo()
    m.from_dict(BIG, "sdt")

    def forever(step):
        def loop():
            while True:
                step()
        threading.Thread(target=loop, daemon=True).start()
"""

SCENARIOS = {
    "waiting-readers": """
        forever(m.to_dict)
        for _ in range(8):
            forever(lambda: m.cos)
    """,
    "exporter-and-importer": """
        forever(m.to_dict)
        other = envelo.Envelo()
        forever(lambda: other.from_dict(BIG, "sdt"))
    """,
    "native-thread": """
        native.from_dict_in_native_thread(envelo.Envelo(), BIG, "bytes/json")
        native.from_dict_in_native_thread(m, BIG, "bytes/json")
        forever(lambda: m.cos)
    """,
    "native-callback": """
        j = envelo.Envelo()
        j.json = {"k": list(range(1000))}
        native.call_in_native_thread(lambda: j.json)
        native.call_in_native_thread(m.to_dict)
        forever(lambda: m.cos)
    """,
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_the_process_exits_cleanly_while_threads_use_messages(scenario):
    code = textwrap.dedent(SETUP) + textwrap.dedent(SCENARIOS[scenario]) + "time.sleep(0.5)\n"
    runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True) for _ in range(RUNS)]
    try:
        outcomes = [(run.wait(timeout=LIMIT), run.stderr.read()) for run in runs]
    except subprocess.TimeoutExpired:
        pytest.fail(f"a run did not end within {LIMIT} s (hung at exit)")
    finally:
        for run in runs:
            run.kill()
            run.stderr.close()
    failed = [(code, err[-400:]) for code, err in outcomes if code != 0]
    assert not failed, f"{len(failed)} of {RUNS} runs failed at exit: {failed[0]}"
