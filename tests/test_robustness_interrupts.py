"""Exceptions that do not derive from Exception (KeyboardInterrupt, SystemExit) raised by user code
that kavelin calls: they reach the caller unchanged, never wrapped into an error that `catch` or an
ordinary `except Exception` would absorb."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

import kavelin
from kavelin import TrialState


def new_study():
    return kavelin.create_study(sampler=kavelin.RandomSampler(seed=0))


def interrupting_generator(error_type):
    def values():
        yield 1.0
        raise error_type()

    return values()


class InterruptingFloat:
    def __init__(self, error_type):
        self.error_type = error_type

    def __float__(self):
        raise self.error_type()


class InterruptingIter:
    def __init__(self, error_type):
        self.error_type = error_type

    def __iter__(self):
        raise self.error_type()


class InterruptingIndex:
    def __init__(self, error_type):
        self.error_type = error_type

    def __index__(self):
        raise self.error_type()


class InterruptingFloatOnly:
    """No __index__: the label conversion goes on to float()."""

    def __init__(self, error_type):
        self.error_type = error_type

    def __float__(self):
        raise self.error_type()


RESULTS = [
    pytest.param(interrupting_generator, id="generator"),
    pytest.param(InterruptingFloat, id="__float__"),
    pytest.param(InterruptingIter, id="__iter__"),
    pytest.param(lambda error_type: [1.0, InterruptingFloat(error_type)], id="item __float__"),
]
INTERRUPTS = [KeyboardInterrupt, SystemExit]


@pytest.mark.parametrize("error_type", INTERRUPTS)
@pytest.mark.parametrize("make_result", RESULTS)
def test_interrupt_while_reading_the_objectives_result_ends_optimize(make_result, error_type):
    study = new_study()
    # Even a catch-all list must not absorb it: the trial is told FAIL and the loop ends.
    with pytest.raises(error_type):
        study.optimize(lambda trial: make_result(error_type), 3, catch=(Exception,))
    assert [t.state for t in study.trials] == [TrialState.FAIL]


@pytest.mark.parametrize("error_type", INTERRUPTS)
@pytest.mark.parametrize("make_result", RESULTS)
def test_interrupt_while_reading_told_values_leaves_the_trial_running(make_result, error_type):
    study = new_study()
    trial = study.ask()
    with pytest.raises(error_type):
        study.tell(trial.number, make_result(error_type))
    assert [t.state for t in study.trials] == [TrialState.RUNNING]


@pytest.mark.parametrize("error_type", INTERRUPTS)
@pytest.mark.parametrize("make_value", [InterruptingIndex, InterruptingFloatOnly])
def test_interrupt_while_converting_an_enqueued_value_is_raised(make_value, error_type):
    study = new_study()
    with pytest.raises(error_type):
        study.enqueue_trial({"x": make_value(error_type)})
    assert study.trials == []


def test_ordinary_conversion_errors_are_still_wrapped_and_caught():
    study = new_study()
    study.optimize(lambda trial: InterruptingFloat(ValueError), 2, catch=RuntimeError)
    assert [t.state for t in study.trials] == [TrialState.FAIL] * 2
    # A failed integer attempt still falls back to float() for enqueued values.

    class BadIndexGoodFloat(InterruptingIndex):
        def __float__(self):
            return 0.25

    study.enqueue_trial({"x": BadIndexGoodFloat(ValueError), "y": 2**70})
    seen = []
    study.optimize(lambda t: seen.append((t.suggest_float("x", 0, 1), t.suggest_float("y", 0, 2.0**71))) or 1.0, 1)
    assert seen == [(0.25, 2.0**70)]


@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_objective_raising_base_exceptions_fails_the_trial_and_reraises(error_type):
    study = new_study()

    def objective(trial):
        trial.suggest_float("x", 0.0, 1.0)
        raise error_type("stop")

    with pytest.raises(error_type, match="stop"):
        study.optimize(objective, 3, catch=Exception)
    assert [t.state for t in study.trials] == [TrialState.FAIL]
    # The study stays usable afterwards.
    study.optimize(lambda trial: trial.suggest_float("x", 0.0, 1.0), 1)
    assert [t.state for t in study.trials] == [TrialState.FAIL, TrialState.COMPLETE]


def test_ctrl_c_interrupts_a_long_result_iterator_written_in_c():
    # range's iterator runs no Python code, so only the loop's own signal check can notice Ctrl-C.
    study = new_study()

    def on_alarm(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            study.optimize(lambda trial: iter(range(50_000_000)), 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert [t.state for t in study.trials] == [TrialState.FAIL]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's operator new aborts instead of throwing")
def test_running_out_of_memory_on_an_endless_result_fails_the_trial():
    script = textwrap.dedent(
        """
        import itertools, resource
        import kavelin
        study = kavelin.create_study()
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 200 * 2**20, resource.RLIM_INFINITY))
        try:
            study.optimize(lambda trial: itertools.count(), 1)
        except MemoryError:
            print([t.state.name for t in study.trials])
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['FAIL']"


def test_interrupt_in_a_parameter_value_reaches_the_caller():
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kavelin.create_trial(
            value=1.0,
            params={"x": Interrupting()},
            distributions={"x": kavelin.Distribution.float(0.0, 1.0)},
        )
