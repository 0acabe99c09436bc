"""Several adapters over one storage written in Python, in one process: a trial written through one
and finished through another is held whole by both, so every adapter refuses what the object's data
rules out, and the study stays readable through all of them."""

import threading
import time

import pytest

import kavelin
from kavelin import Distribution

from dict_storage import DictStorage
from python_sampler import FixedSampler
from test_cached_waiting_trials import DiffStorage

ADAPTERS = {
    "ToNativeStorage": kavelin.ToNativeStorage,
    "CachedStorage": kavelin.CachedStorage,
    "as it is": lambda ds: ds,  # wrapped by create_study and load_study, each its own adapter
}

# (adapter that finishes the trial, adapter through which it was written)
PAIRS = [("ToNativeStorage", "ToNativeStorage"), ("ToNativeStorage", "CachedStorage"),
         ("CachedStorage", "ToNativeStorage"), ("as it is", "as it is"),
         ("as it is", "CachedStorage")]

OBJECTS = {"get_trials": DictStorage, "get_trials_diff": DiffStorage}


class Grab(FixedSampler):
    """Keeps the storage view it is handed, as a sampler written in Python gets it."""

    def before_trial(self, ctx, view):
        self.view = view


def other_int(h0, grab):
    h0.ask().suggest_int("p", 0, 5)


def other_choices(h0, grab):
    h0.ask().suggest_categorical("c", ["x", "y"])


def added_with_other_choices(h0, grab):
    h0.add_trial(kavelin.create_trial(value=1.0, params={"c": "x"},
                                      distributions={"c": Distribution.categorical(["x", "y"])}))


def label_change(h0, grab):
    h0.ask()
    grab.view.set_study_system_attrs(0, {"category_labels:c:1": "s:z"})


def suggest_p(trial):
    trial.suggest_float("p", 0, 1)


def suggest_c(trial):
    trial.suggest_categorical("c", ["a", "b"])


SEQUENCES = {
    "float, then an int": (suggest_p, other_int, RuntimeError, "IncompatibleDistribution"),
    "categorical, then other choices": (
        suggest_c, other_choices, RuntimeError,
        "The choices of the categorical parameter 'c' differ from those the study already holds"),
    "categorical, then a trial added with other choices": (
        suggest_c, added_with_other_choices, ValueError, "Incompatible distribution"),
    "categorical, then a label changed": (
        suggest_c, label_change, RuntimeError,
        "The labels of parameter 'c' are held by trials of the study and cannot change"),
}


@pytest.mark.parametrize("obj", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("pair", PAIRS, ids=["/".join(p) for p in PAIRS])
@pytest.mark.parametrize("sequence", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_a_trial_finished_through_another_adapter_is_held_whole(sequence, pair, obj):
    write, refused, error, message = sequence
    ds = obj()
    grab = Grab(1.0)  # draws 'b' of ["a", "b"]
    h0 = kavelin.create_study(study_name="s", storage=ADAPTERS[pair[0]](ds), sampler=grab)
    h1 = kavelin.load_study(study_name="s", storage=ADAPTERS[pair[1]](ds),
                            sampler=FixedSampler(1.0))
    trial = h1.ask()
    assert [t.state for t in h0.trials] == [kavelin.TrialState.RUNNING]  # h0 holds it running
    write(trial)
    h0.tell(trial.number, 1.0)

    whole = h1.trials[0].params
    assert whole in ({"p": 1.0}, {"c": "b"})
    assert h0.trials[0].params == whole
    assert h0.best_trial.params == whole
    with pytest.raises(error, match=message):
        refused(h0, grab)
    # Readable through every adapter, new ones included, and as the objective saw it.
    for study in (h0, h1, kavelin.load_study(study_name="s", storage=kavelin.ToNativeStorage(ds)),
                  kavelin.load_study(study_name="s", storage=kavelin.CachedStorage(ds))):
        assert study.trials[0].params == whole
        assert all(set(t.params) <= set(whole) for t in study.trials)


@pytest.mark.parametrize("finisher", ["ToNativeStorage", "CachedStorage", "as it is"])
def test_a_value_for_a_trial_another_adapter_finished_is_refused(finisher):
    # The object keeps the contract: it refuses a write to a finished trial, and kavelin says so.
    ds = DictStorage()
    h0 = kavelin.create_study(study_name="s", storage=ADAPTERS[finisher](ds),
                              sampler=FixedSampler(0.5))
    h1 = kavelin.load_study(study_name="s", storage=kavelin.ToNativeStorage(ds),
                            sampler=FixedSampler(0.5))
    first = h1.ask()
    first.suggest_float("p", 0, 1)  # the study holds "p": a later value is checked on the copy
    h1.tell(first.number, 1.0)
    trial = h1.ask()
    h0.tell(trial.number, 2.0)
    with pytest.raises(RuntimeError, match="TrialAlreadyFinished"):
        trial.suggest_float("p", 0, 1)
    assert ds.trials[trial._trial_id].internal_params == {}
    assert [t.state for t in h1.trials] == [kavelin.TrialState.COMPLETE] * 2


# Writes through an adapter that still holds the trial running, after another adapter finished it.
LATE_WRITES = {
    "tell": lambda study, view, trial: study.tell(trial.number, 9.0),
    "user attribute": lambda study, view, trial: trial.set_user_attr("late", "x"),
    "intermediate value": lambda study, view, trial: view.set_trial_intermediate_value(
        trial._trial_id, 1, 0.5),
    "parameter": lambda study, view, trial: trial.suggest_float("p", 0, 1),
}
LATE_PAIRS = [(finisher, writer) for finisher in ("ToNativeStorage", "CachedStorage", "as it is")
              for writer in ("ToNativeStorage", "CachedStorage", "as it is")]


@pytest.mark.parametrize("pair", LATE_PAIRS, ids=["/".join(p) for p in LATE_PAIRS])
@pytest.mark.parametrize("write", LATE_WRITES.values(), ids=LATE_WRITES.keys())
def test_writes_to_a_trial_another_adapter_finished_are_refused(write, pair):
    # The object keeps the contract and refuses them; the writer's copy follows it.
    ds = DictStorage()
    finisher = kavelin.create_study(study_name="s", storage=ADAPTERS[pair[0]](ds))
    grab = Grab(0.5)
    writer = kavelin.load_study(study_name="s", storage=ADAPTERS[pair[1]](ds), sampler=grab)
    trial = writer.ask()
    finisher.tell(trial.number, 2.0)
    with pytest.raises((RuntimeError, ValueError, kavelin.exceptions.UpdateFinishedTrialError)):
        write(writer, grab.view, trial)
    assert writer.trials[0].state == kavelin.TrialState.COMPLETE
    held = ds.trials[trial._trial_id]
    assert (held.state, held.values, held.user_attrs, held.intermediate_values,
            held.internal_params) == (kavelin.TrialState.COMPLETE, [2.0], {}, {}, {})


class Meeting(DiffStorage):
    """create_new_trial of the thread named "first" returns only once another thread has called
    the object too (or after 10 s)."""

    def __init__(self):
        super().__init__()
        self.met = threading.Event()
        self.overlapped = None

    def create_new_trial(self, study_id, template=None):
        if threading.current_thread().name == "first":
            self.overlapped = self.met.wait(10)
        else:
            self.met.set()
        return super().create_new_trial(study_id, template)


@pytest.mark.parametrize("wrap", ["ToNativeStorage", "CachedStorage", "as it is"])
def test_threads_with_adapters_of_their_own_run_beside_each_other(wrap):
    ds = Meeting()
    first = kavelin.create_study(study_name="s", storage=ADAPTERS[wrap](ds))
    second = kavelin.load_study(study_name="s", storage=ADAPTERS[wrap](ds))
    thread = threading.Thread(target=first.ask, name="first", daemon=True)
    thread.start()
    time.sleep(0.2)  # the first ask is inside the object by now
    second.ask()
    thread.join(20)
    assert not thread.is_alive()
    assert ds.overlapped, "the second ask reached the object only once the first had left it"
    assert [t.number for t in second.trials] == [0, 1]


class Counting(DiffStorage):
    """Counts the trial objects it hands out."""

    handed = 0

    def get_trials_diff(self, study_id, unfinished, cursor):
        trials = super().get_trials_diff(study_id, unfinished, cursor)
        self.handed += len(trials)
        return trials

    def get_trials(self, study_id):
        trials = super().get_trials(study_id)
        self.handed += len(trials)
        return trials

    def get_trial(self, trial_id):
        self.handed += 1
        return super().get_trial(trial_id)


def handed_during(ds, work):
    before = ds.handed
    work()
    return ds.handed - before


@pytest.mark.parametrize("wrap", ["ToNativeStorage", "as it is"])
def test_a_tell_through_another_adapter_reads_only_that_trial(wrap):
    ds = Counting()
    grab = Grab(0.5)
    asking = kavelin.create_study(study_name="s", storage=ADAPTERS[wrap](ds), sampler=grab)
    telling = kavelin.load_study(study_name="s", storage=ADAPTERS[wrap](ds))
    asking.optimize(lambda t: t.suggest_float("p", 0, 1), 200)
    reads = []
    for step in range(3):
        trial = asking.ask()
        telling.trials  # the teller holds it running, without what the asker writes next
        trial.suggest_float("p", 0, 1)
        grab.view.set_trial_intermediate_value(trial._trial_id, step, 0.25)
        reads.append(handed_during(ds, lambda: telling.tell(trial.number, 1.0)))
        reads.append(handed_during(ds, lambda: telling.best_trial))
    assert max(reads) <= 5  # a handful, not the study's 200
    # What the asking adapter itself wrote stays with it.
    assert [t.intermediate_values for t in asking.trials[-3:]] == [{0: 0.25}, {1: 0.25}, {2: 0.25}]
    assert asking.trials[-1].params == telling.trials[-1].params


@pytest.mark.parametrize("wrap", ["ToNativeStorage", "as it is"])
@pytest.mark.parametrize("left", ["running", "waiting"])
def test_an_ask_reads_none_of_the_trials_left_running_or_waiting(wrap, left):
    ds = Counting()
    study = kavelin.create_study(storage=ADAPTERS[wrap](ds), sampler=kavelin.RandomSampler(seed=0))
    for _ in range(300):
        if left == "running":
            study.ask()
        else:
            study.enqueue_trial({"p": 0.5})
    objective = lambda t: t.suggest_float("p", 0, 1)  # noqa: E731
    study.optimize(objective, 1)  # the first read takes in the whole study
    per_trial = [handed_during(ds, lambda: study.optimize(objective, 1)) for _ in range(5)]
    assert max(per_trial) <= 5  # a handful, not the 300 left


class FailsOnce(DictStorage):
    """Its first set_trial_param raises, as a store that lost its connection would."""

    failed = False

    def set_trial_param(self, trial_id, name, distribution, value):
        if not self.failed:
            self.failed = True
            raise ConnectionError("lost")
        return super().set_trial_param(trial_id, name, distribution, value)


@pytest.mark.parametrize("wrap", ["ToNativeStorage", "CachedStorage", "as it is"])
def test_a_first_value_the_object_did_not_take_decides_nothing(wrap):
    ds = FailsOnce()
    study = kavelin.create_study(study_name="s", storage=ADAPTERS[wrap](ds))
    other = kavelin.load_study(study_name="s", storage=ADAPTERS[wrap](ds))
    with pytest.raises(RuntimeError, match="ConnectionError"):
        study.ask().suggest_float("p", 0, 1)
    # No trial records "p": it may still be an integer, through any adapter.
    assert other.ask().suggest_int("p", 0, 5) in range(6)
    assert [type(t.params["p"]) for t in study.trials if t.params] == [int]
