"""envelo in sub-interpreters: refused, isolated or sharing the interpreter
lock, while the main interpreter keeps working."""

import subprocess
import sys
import textwrap

import pytest

LIMIT = 60  # seconds before the scenario counts as hung


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_a_sub_interpreter_gets_import_error_and_the_main_one_works(config):
    code = textwrap.dedent(f"""
        import _interpreters
        import envelo
        interp = _interpreters.create({config!r})
        failed = _interpreters.run_string(interp, "import envelo")
        _interpreters.destroy(interp)
        assert failed is not None and failed.type.__name__ == "ImportError", failed
        print(failed.msg)
        assert envelo.Envelo(json={{"a": 1}}).to_dict() == {{"a": 1}}
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    assert "interpreter" in done.stdout
