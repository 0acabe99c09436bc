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
from dict_storage import DictStorage
from kavelin import TrialState
from kavelin.exceptions import StorageInternalError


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


# --- samplers, storages and trial queues written in Python ---------------------------------------


class Tripwire:
    """Passes attribute reads through to `target`; a method named in `armed` raises the given
    exception once instead of running. The raised exceptions are kept in `raised`."""

    def __init__(self, target):
        self._target = target
        self.armed = {}
        self.raised = []

    def __getattr__(self, name):
        attr = getattr(self._target, name)
        if name not in self.armed or not callable(attr):
            return attr
        error_type = self.armed.pop(name)

        def tripped(*args, **kwargs):
            error = error_type("tripped " + name)
            self.raised.append(error)
            raise error

        return tripped


class PlainSampler:
    support_joint_sampling = True

    def before_trial(self, ctx, storage):
        pass

    def sample_independent(self, ctx, storage, name, distribution):
        return distribution.to_dict()["low"]

    def sample_joint(self, ctx, storage, search_space):
        return {}

    def after_trial(self, ctx, storage, state, values):
        pass


class ListQueue:
    def __init__(self):
        self.items = []

    def enqueue(self, trial_id):
        self.items.append(trial_id)

    def dequeue(self):
        return self.items.pop(0) if self.items else None


def suggesting(trial):
    return trial.suggest_float("x", 0.0, 1.0)


def sampler_study():
    wire = Tripwire(PlainSampler())
    return kavelin.create_study(sampler=wire), wire


def storage_study(cached):
    wire = Tripwire(DictStorage())
    storage = kavelin.CachedStorage(wire) if cached else wire
    # The default sampler reads the trials before every draw.
    return kavelin.create_study(storage=storage), wire


def queue_study():
    wire = Tripwire(ListQueue())
    return kavelin.create_study(trial_queue=wire, sampler=kavelin.RandomSampler(seed=0)), wire


STORAGE_METHODS = ["create_new_trial", "get_trials", "set_trial_param", "set_trial_state_values"]

# (make the study and its tripwire, method, what an ordinary ValueError there becomes: an exception
# class and the start of its message, or None when the trial fails and `catch` absorbs it).
ADAPTER_CASES = [
    pytest.param(sampler_study, "before_trial", (RuntimeError, "SamplerError: ValueError: tripped"),
                 id="sampler-before_trial"),
    pytest.param(sampler_study, "sample_independent", None, id="sampler-sample_independent"),
    pytest.param(sampler_study, "sample_joint", (RuntimeError, "SamplerError: ValueError: tripped"),
                 id="sampler-sample_joint"),
    pytest.param(sampler_study, "after_trial", (RuntimeError, "Failed to tell: SamplerError"),
                 id="sampler-after_trial"),
    *[
        pytest.param(
            lambda cached=cached: storage_study(cached), method,
            {
                "create_new_trial": (StorageInternalError, "storage internal error: ValueError"),
                "get_trials": (StorageInternalError, "storage internal error: ValueError"),
                "set_trial_param": None,
                "set_trial_state_values": (RuntimeError, "Failed to tell: StorageError: ValueError"),
            }[method],
            id=("cached-" if cached else "storage-") + method,
        )
        for cached in (False, True)
        for method in STORAGE_METHODS
    ],
    pytest.param(queue_study, "dequeue",
                 (RuntimeError, "Unexpected: TrialQueueProtocol.dequeue failed: tripped"),
                 id="queue-dequeue"),
]


def check_usable(study, trials_before):
    # Trials stored waiting by an enqueue cut short run first; new trials make up the rest.
    waiting = sum(t.state == TrialState.WAITING for t in study.trials)
    study.optimize(suggesting, 2)
    states = [t.state for t in study.trials]
    assert len(states) == trials_before + max(0, 2 - waiting)
    assert states.count(TrialState.WAITING) == max(0, waiting - 2)
    assert states[-2:] == [TrialState.COMPLETE] * 2
    # Nothing parked earlier comes up in an unrelated error.
    with pytest.raises(RuntimeError, match="Failed to tell: Trial(NotFound|Discarded)"):
        study.tell(10_000, 1.0)


@pytest.mark.parametrize("error_type", INTERRUPTS)
@pytest.mark.parametrize(("make_study", "method", "_ordinary"), ADAPTER_CASES)
def test_interrupt_inside_an_adapter_reaches_the_caller_of_optimize(make_study, method, _ordinary,
                                                                   error_type):
    study, wire = make_study()
    study.optimize(suggesting, 1)
    wire.armed[method] = error_type
    with pytest.raises(error_type) as excinfo:
        study.optimize(suggesting, 3, catch=(Exception,))
    # The very exception raised, with the frame that raised it.
    assert wire.raised and excinfo.value is wire.raised[0]
    assert excinfo.value.args == ("tripped " + method,)
    assert "tripped" in [entry.name for entry in excinfo.traceback]
    # The loop stopped at the interrupted trial; it is told no more than an ordinary error leaves it.
    assert len(study.trials) <= 2
    check_usable(study, len(study.trials))


@pytest.mark.parametrize(("make_study", "method", "ordinary"), ADAPTER_CASES)
def test_ordinary_exception_inside_an_adapter_maps_as_before(make_study, method, ordinary):
    study, wire = make_study()
    study.optimize(suggesting, 1)
    wire.armed[method] = ValueError
    if ordinary is None:
        study.optimize(suggesting, 2, catch=(Exception,))
        assert [t.state for t in study.trials] == [TrialState.COMPLETE, TrialState.FAIL,
                                                   TrialState.COMPLETE]
    else:
        error_class, start = ordinary
        with pytest.raises(error_class) as excinfo:
            study.optimize(suggesting, 2, catch=(Exception,))
        assert type(excinfo.value) is error_class
        assert str(excinfo.value).startswith(start), str(excinfo.value)
    check_usable(study, len(study.trials))


@pytest.mark.parametrize("error_type", INTERRUPTS)
def test_interrupt_in_a_python_queues_enqueue_reaches_the_caller(error_type):
    study, wire = queue_study()
    wire.armed["enqueue"] = error_type
    with pytest.raises(error_type) as excinfo:
        study.enqueue_trial({"x": 0.5})
    assert excinfo.value is wire.raised[0]
    wire.armed["enqueue"] = ValueError
    with pytest.raises(RuntimeError, match="TrialQueueProtocol.enqueue failed: tripped enqueue"):
        study.enqueue_trial({"x": 0.5})
    check_usable(study, len(study.trials))


@pytest.mark.parametrize("error_type", INTERRUPTS)
def test_interrupt_in_a_sampler_method_called_directly_reaches_the_caller(error_type):
    # The sampler's own methods, called through a native sampler's binding, take the same path.
    study, wire = sampler_study()
    wire.armed["sample_independent"] = error_type
    with pytest.raises(error_type):
        study.optimize(suggesting, 1)
    trial = study.ask()
    wire.armed["sample_independent"] = error_type
    with pytest.raises(error_type):
        trial.suggest_float("y", 0.0, 1.0)
    # Caught inside the objective by `except Exception`, it still ends the loop.

    def swallowing(trial):
        try:
            return trial.suggest_float("x", 0.0, 1.0)
        except Exception:
            return 0.0

    wire.armed["sample_independent"] = error_type
    with pytest.raises(error_type):
        study.optimize(swallowing, 2, catch=(Exception,))


def test_an_absorbed_interrupt_of_an_optional_lookup_leaves_nothing_behind():
    # may_omit_trials answers nothing when it raises; what it raised must not surface later.
    class Storage(DictStorage):
        def may_omit_trials(self):
            raise KeyboardInterrupt

    study = kavelin.create_study(storage=kavelin.CachedStorage(Storage()))
    study.optimize(suggesting, 2)
    with pytest.raises(RuntimeError, match="Failed to tell: Trial(NotFound|Discarded)"):
        study.tell(10_000, 1.0)
