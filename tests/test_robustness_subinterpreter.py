"""The module keeps its classes, exception classes and registries once per process, so it refuses to
load in a subinterpreter instead of mixing that state with another interpreter's objects; and once a
subinterpreter has existed, the main interpreter's calls into Python code still work."""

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


def test_python_sampler_after_a_subinterpreter_existed():
    # Once a subinterpreter has existed, the interpreter's own "does this thread hold the lock"
    # check answers yes everywhere; the adapter must not release a lock it does not hold.
    script = textwrap.dedent(
        """
        import threading
        import INTERPRETERS as interpreters
        import kavelin

        interpreters.destroy(interpreters.create())

        class Sampler:
            support_joint_sampling = True
            def before_trial(self, ctx, storage):
                storage.get_trial(ctx.trial_id)
            def sample_joint(self, ctx, storage, search_space):
                return {}
            def sample_independent(self, ctx, storage, name, distribution):
                return 0.5
            def after_trial(self, ctx, storage, state, values):
                pass

        study = kavelin.create_study(sampler=Sampler())
        objective = lambda t: t.suggest_float("x", 0, 1)
        threads = [threading.Thread(target=study.optimize, args=(objective, 5)) for _ in range(3)]
        for thread in threads:
            thread.start()
        study.optimize(objective, 5)
        for thread in threads:
            thread.join()
        print(len(study.trials))
        """
    ).replace("INTERPRETERS", _MODULE)
    path = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=path), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "20"


@pytest.mark.parametrize("adapters", ["one", "two"])
def test_a_thread_waiting_for_a_busy_storage_object_after_a_subinterpreter_existed(adapters):
    # A thread waits for the adapter another thread is inside (a slow read of the object): the
    # wait gives up the interpreter lock only when the thread holds it, which the interpreter's own
    # check cannot tell once a subinterpreter has existed.
    script = textwrap.dedent(
        """
        import sys, threading, time
        import INTERPRETERS as interpreters
        import kavelin
        from dict_storage import DictStorage

        interpreters.destroy(interpreters.create())

        class Slow(DictStorage):
            def get_trials(self, study_id):
                if threading.current_thread().name == "slow":
                    inside.set()
                    time.sleep(0.5)
                return super().get_trials(study_id)

        inside = threading.Event()
        ds = Slow()
        first = kavelin.create_study(study_name="s", storage=kavelin.ToNativeStorage(ds))
        first.tell(first.ask().number, 1.0)
        second = first if sys.argv[1] == "one" else kavelin.load_study(
            study_name="s", storage=kavelin.ToNativeStorage(ds))
        slow = threading.Thread(target=lambda: first.trials, name="slow")
        slow.start()
        inside.wait(10)
        print(len(second.trials), [t.state.name for t in second.trials])
        slow.join()
        """
    ).replace("INTERPRETERS", _MODULE)
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join([here] + [p for p in sys.path if p])
    done = subprocess.run([sys.executable, "-c", script, adapters], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=path), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1 ['COMPLETE']"
