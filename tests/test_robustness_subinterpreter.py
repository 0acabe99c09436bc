"""The module keeps its classes, exception classes and registries once per process, so it refuses to
load in a subinterpreter instead of mixing that state with another interpreter's objects."""

import os
import subprocess
import sys
import textwrap

import pytest

import importlib.util

# The interpreters module is "_xxsubinterpreters" up to 3.12 and "_interpreters" from 3.13 on.
_MODULE = next((name for name in ("_xxsubinterpreters", "_interpreters")
                if importlib.util.find_spec(name) is not None), None)
if _MODULE is None:
    pytest.skip("no interpreters module in this Python", allow_module_level=True)


def test_import_in_a_subinterpreter_fails_cleanly():
    paths = [p for p in sys.path if p]
    script = textwrap.dedent(
        f"""
        import {_MODULE} as interpreters
        import kavelin
        main_study = kavelin.create_study()
        interpreter = interpreters.create()
        try:
            # 3.13 returns the failure; earlier versions raise it.
            failure = interpreters.run_string(
                interpreter, "import sys; sys.path[:0] = {paths!r}; import _kavelin")
            if failure is not None:
                print("refused:", failure.formatted)
        except getattr(interpreters, "RunFailedError", ()) as error:
            print("refused:", error)
        finally:
            interpreters.destroy(interpreter)
        # The main interpreter's module is untouched.
        main_study.optimize(lambda t: (_ for _ in ()).throw(kavelin.exceptions.TrialPruned()), 1)
        print(main_study.trials[0].state)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)), timeout=60)
    assert done.returncode == 0, done.stderr
    refused, state = done.stdout.splitlines()
    assert refused.startswith("refused: ") and "ImportError" in refused
    # Refused by the module itself, or before that by the interpreter (3.12 on, for interpreters
    # with their own lock: "module _kavelin does not support loading in subinterpreters").
    assert refused.endswith((": _kavelin cannot be imported in a subinterpreter",
                             ": module _kavelin does not support loading in subinterpreters"))
    assert state == "TrialState.PRUNED"
