"""Storages written in Python shared by worker threads, each with its own adapter (load_study over
one object), while the object's methods wait on I/O and so let other threads in: every waiting
trial starts once, and a start the object refuses is passed over."""

import collections
import threading
import time

import pytest

import kavelin
from kavelin import TrialState
from kavelin.exceptions import UpdateFinishedTrialError

from dict_storage import DictStorage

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
