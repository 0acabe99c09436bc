"""Storages written in Python shared by worker threads, each with its own adapter (load_study over
one object), while the object's methods wait on I/O and so let other threads in: every waiting
trial starts once, and a start the object refuses is passed over."""

import _thread
import collections
import copy
import threading
import time

import pytest

import _kavelin
import kavelin
from kavelin import TrialState
from kavelin.exceptions import UpdateFinishedTrialError

from dict_storage import DictStorage
from python_sampler import FixedSampler

WORKERS = 8


class SlowStorage(DictStorage):
    """Lets the interpreter lock go inside every call, as a storage reached over I/O does."""

    def __getattribute__(self, name):
        attr = super().__getattribute__(name)
        if name.startswith("_") or not callable(attr) or name in ("log", "names", "trials_of"):
            return attr

        def slow(*args, **kwargs):
            time.sleep(0.0002)
            return attr(*args, **kwargs)

        return slow


class Unchecked(SlowStorage):
    """Stores whatever state it is given: a trial finished or running elsewhere included."""

    def set_trial_state_values(self, trial_id, state, values=None):
        trial = self._trial(trial_id)
        time.sleep(0.0002)
        trial.state = state
        trial.values = values


class Refusing(SlowStorage):
    """Refuses, as the README asks, to start a trial that no longer waits."""


OBJECTS = {"unchecked": Unchecked, "refusing": Refusing}
WRAPS = {"ToNativeStorage": lambda ds: ds, "CachedStorage": kavelin.CachedStorage}


@pytest.mark.parametrize("queued", [16, 32])
@pytest.mark.parametrize("make_object", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
def test_each_waiting_trial_runs_once_among_workers(wrap, make_object, queued):
    ds = make_object()
    first = kavelin.create_study(study_name="s", storage=wrap(ds))
    for i in range(queued):
        first.enqueue_trial({"x": float(i)})
    ran = collections.Counter()
    errors = []
    start = threading.Barrier(WORKERS)
    per_worker = queued // WORKERS + 2

    def objective(trial):
        ran[trial.number] += 1
        return trial.suggest_float("x", 0, 100)

    def work(seed):
        try:
            study = kavelin.load_study("s", wrap(ds), sampler=kavelin.RandomSampler(seed=seed))
            start.wait(timeout=30)
            study.optimize(objective, n_trials=per_worker)
        except BaseException as error:  # noqa: BLE001 - the test reports whatever escaped
            errors.append(error)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(WORKERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)

    assert errors == []
    assert [number for number, times in ran.items() if times > 1] == []
    states = [t.state for t in ds.trials_of(0)]
    assert states.count(TrialState.WAITING) == 0
    assert states.count(TrialState.COMPLETE) == len(states) == WORKERS * per_worker


# --- another adapter over the object, while one is inside it -----------------------------------


class Blocking(DictStorage):
    """Its next call of the method `armed` names waits until released (the interpreter lock let
    go)."""

    def __init__(self):
        super().__init__()
        self.armed = None
        self.entered = threading.Event()
        self.release = threading.Event()

    def _wait_if_armed(self, name):
        if self.armed == name:
            self.armed = None
            self.entered.set()
            self.release.wait(timeout=60)

    def get_trial(self, trial_id):
        self._wait_if_armed("get_trial")
        return super().get_trial(trial_id)

    def get_trials(self, study_id):
        self._wait_if_armed("get_trials")
        return super().get_trials(study_id)


class Grab(FixedSampler):
    """Keeps the storage view it is handed, as a sampler written in Python gets it."""

    def before_trial(self, ctx, view):
        self.view = view


def view_over_own_adapter(ds):
    grab = Grab()
    kavelin.create_study(study_name="v", storage=ds, sampler=grab, load_if_exists=True).ask()
    return grab.view


# Each adapter, and the read it makes of the trial it starts.
VIEWS = {
    "ToNativeStorage": (view_over_own_adapter, "get_trials"),
    "CachedStorage": (kavelin.CachedStorage, "get_trial"),
}


@pytest.mark.parametrize("view_of, read", VIEWS.values(), ids=VIEWS.keys())
def test_another_adapter_goes_on_while_one_starts_a_trial_inside_the_object(view_of, read):
    ds = Blocking()
    first, second = view_of(ds), view_of(ds)
    study_id = ds.create_new_study("s", [kavelin.StudyDirection.MINIMIZE]).id
    waiting = ds.create_new_trial(study_id)
    ds.set_trial_state_values(waiting.id, TrialState.WAITING)
    running = ds.create_new_trial(study_id)
    first.get_trials(study_id), second.get_trials(study_id)
    # The first adapter starts the waiting trial and is held inside the object.
    ds.armed = read
    starter = threading.Thread(
        target=first.set_trial_state_values, args=(waiting.id, TrialState.RUNNING))
    starter.start()
    safety = threading.Timer(30, ds.release.set)  # the test ends even if something waits
    safety.start()
    try:
        assert ds.entered.wait(timeout=30)
        # The second adapter waits for nothing the first holds: its write goes through at once,
        # and a start of the trial the first is starting is refused without reaching the object.
        second.set_trial_state_values(running.id, TrialState.COMPLETE, [1.0])
        assert running.state is TrialState.COMPLETE
        del ds.calls[:]
        with pytest.raises(kavelin.exceptions.UpdateFinishedTrialError):
            second.set_trial_state_values(waiting.id, TrialState.RUNNING)
        assert [name for name in ds.names() if name.startswith("set_")] == []
        assert not ds.release.is_set()  # all of it while the first was still inside
    finally:
        ds.release.set()
        starter.join(timeout=30)
        safety.cancel()
    assert waiting.state is TrialState.RUNNING


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
def test_two_workers_cannot_record_one_name_as_two_kinds(wrap):
    # Each study has its own adapter over the object; the object checks nothing itself.
    ds = SlowStorage()
    kavelin.create_study(study_name="s", storage=wrap(ds))
    studies = [kavelin.load_study("s", wrap(ds)) for _ in range(2)]
    kinds = [lambda t, n: t.suggest_float(n, 0.0, 1.0), lambda t, n: t.suggest_int(n, 0, 10)]
    for round_ in range(10):
        name = f"p{round_}"
        trials = [study.ask() for study in studies]
        start = threading.Barrier(2)
        refused = []

        def suggest(i):
            start.wait(timeout=30)
            try:
                kinds[i](trials[i], name)
            except RuntimeError as error:
                refused.append(str(error))

        threads = [threading.Thread(target=suggest, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert len(refused) == 1 and "IncompatibleDistribution" in refused[0]
        held = {t.distributions[name].to_dict()["type"]
                for t in ds.trials_of(0) if name in t.distributions}
        assert len(held) == 1
        for study, trial in zip(studies, trials):
            study.tell(trial.number, 1.0)
    assert all(t.state is TrialState.COMPLETE for t in studies[0].trials)


# --- a first value written between another adapter's read of the study and its write ----------


class PausedRead(Blocking):
    """Its `countdown`-th call of get_trials from now, once it has read the trials, waits until
    released, then hands them over as they were read (a copy, as a read over I/O does)."""

    def __init__(self):
        super().__init__()
        self.countdown = None

    def get_trials(self, study_id):
        trials = super().get_trials(study_id)
        if self.countdown is None:
            return trials
        self.countdown -= 1
        if self.countdown > 0:
            return trials
        self.countdown = None
        read = []
        for trial in trials:  # what a read over I/O hands over: a copy
            held = copy.copy(trial)
            held.distributions = dict(trial.distributions)
            held.internal_params = dict(trial.internal_params)
            read.append(held)
        self.entered.set()
        self.release.wait(timeout=60)
        return read


def suggest_float(trial, name, high=1.0):
    return trial.suggest_float(name, 0.0, high)


# Two first values of one name, and the refusal of the second where a native storage refuses it.
FIRST_VALUES = {
    "float-int": (suggest_float, lambda t, n: t.suggest_int(n, 0, 10), "IncompatibleDistribution"),
    "other-choices": (lambda t, n: t.suggest_categorical(n, ["a", "b"]),
                      lambda t, n: t.suggest_categorical(n, ["c", "d"]),
                      "differ from those the study already holds"),
    "fitting": (suggest_float, lambda t, n: suggest_float(t, n, 10.0), None),
    "same-choices": (lambda t, n: t.suggest_categorical(n, ["a", "b"]),
                     lambda t, n: t.suggest_categorical(n, ["a", "b"]), None),
}


@pytest.mark.parametrize("first, second, refusal", FIRST_VALUES.values(), ids=FIRST_VALUES.keys())
@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
def test_a_first_value_written_while_another_adapter_reads_the_study_is_not_missed(
        wrap, first, second, refusal):
    ds = PausedRead()
    kavelin.create_study(study_name="s", storage=wrap(ds))
    one, other = (kavelin.load_study("s", wrap(ds)) for _ in range(2))
    mine, theirs = one.ask(), other.ask()
    # The reads such a first value makes before its write, the last being the study read again
    # for the name.
    del ds.calls[:]
    second(theirs, "probe")
    names = ds.names()
    assert "set_trial_param" in names
    ds.countdown = names[:names.index("set_trial_param")].count("get_trials")
    assert ds.countdown > 0
    refused = []

    def suggest_second():
        try:
            second(theirs, "p")
        except RuntimeError as error:
            refused.append(str(error))

    late = threading.Thread(target=suggest_second)
    late.start()
    safety = threading.Timer(30, ds.release.set)  # the test ends even if something waits
    safety.start()
    try:
        # The other adapter has read the study, the name unrecorded; this one then writes the
        # name's first value whole, waiting for nothing, before the other goes on.
        assert ds.entered.wait(timeout=30)
        first(mine, "p")
        assert not ds.release.is_set()
    finally:
        ds.release.set()
        late.join(timeout=30)
        safety.cancel()
    assert not late.is_alive()
    holding = [t.number for t in ds.trials_of(0) if "p" in t.distributions]
    if refusal is None:
        assert refused == []
        assert holding == [mine.number, theirs.number]
    else:
        assert len(refused) == 1 and refusal in refused[0]
        assert holding == [mine.number]
    assert _kavelin._python_storage_claims_held() == 0
