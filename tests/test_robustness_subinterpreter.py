"""The module keeps its classes, exception classes and registries once per process, so it refuses to
load in a subinterpreter instead of mixing that state with another interpreter's objects."""

import os
import subprocess
import sys
import textwrap

import pytest

_xxsubinterpreters = pytest.importorskip("_xxsubinterpreters")


def test_import_in_a_subinterpreter_fails_cleanly():
    paths = [p for p in sys.path if p]
    script = textwrap.dedent(
        f"""
        import _xxsubinterpreters as interpreters
        import kavelin
        main_study = kavelin.create_study()
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import sys; sys.path[:0] = {paths!r}; import _kavelin")
        except interpreters.RunFailedError as error:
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
    assert refused.endswith(": _kavelin cannot be imported in a subinterpreter")
    assert state == "TrialState.PRUNED"
