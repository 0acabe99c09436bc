"""The default sampler over a storage written in Python, running an enqueued batch: what it reads
from the object per trial does not grow with the trials still waiting, and what other clients
finish meanwhile is still learnt from."""

import pytest

import kavelin
from counting_storage import CountingStorage
from dict_storage import DictStorage

ADAPTERS = {
    "as is": lambda ds: ds,
    "ToNativeStorage": kavelin.ToNativeStorage,
    "CachedStorage": kavelin.CachedStorage,
}

OBJECTS = {"get_trials": DictStorage, "get_trials_diff": CountingStorage}


def objective(trial):
    return trial.suggest_float("x", 0.0, 1.0) + trial.suggest_int("k", 0, 9)


def handed_per_trial(wrap, enqueued, measured=8):
    ds = CountingStorage(with_diff=True)
    study = kavelin.create_study(study_name="s", storage=wrap(ds),
                                 sampler=kavelin.TPESampler(seed=1))
    for i in range(enqueued):
        study.enqueue_trial({"x": i / enqueued, "k": i % 10})
    # The first value of each name checks what the study records under it: once per study.
    study.optimize(objective, n_trials=1)
    ds.handed = 0
    study.optimize(objective, n_trials=measured)
    return ds.handed / measured


@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_trials_read_per_trial_do_not_grow_with_the_batch(wrap):
    small = handed_per_trial(wrap, 20)
    large = handed_per_trial(wrap, 400)
    # Each trial reads what changed (its own trial, the ones it finished), not the waiting ones.
    assert large <= small + 1
    assert large < 20


def tpe():
    return kavelin.TPESampler(seed=3, n_startup_trials=4)


def record(study):
    return [(t.number, t.state, t.params, t.values) for t in study.trials]


def two_clients(first_storage, second_storage):
    """One client runs two trials; another starts twelve (more than an adapter reads again at every
    look), which the first sees running as it runs a third, and finishes them; then the first runs
    three more, drawn by a sampler that has to learn from those twelve."""
    first = kavelin.create_study(study_name="s", storage=first_storage, sampler=tpe())
    first.optimize(objective, n_trials=2)
    second = kavelin.load_study(study_name="s", storage=second_storage, sampler=tpe())
    started = [second.ask() for _ in range(12)]
    first.optimize(objective, n_trials=1)
    for trial in started:
        second.tell(trial.number, objective(trial))
    for _ in range(3):  # ask and tell alone: no read of the whole study in between
        trial = first.ask()
        first.tell(trial.number, objective(trial))
    return record(first)


@pytest.mark.parametrize("make_object", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("other", ADAPTERS.values(), ids=[f"other {k}" for k in ADAPTERS])
@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_trials_another_client_finishes_are_learnt_from(wrap, other, make_object):
    # The first client's sampler learns as it does when both clients share one storage.
    ds = make_object()
    shared = kavelin.InMemoryStorage()
    assert two_clients(wrap(ds), other(ds)) == two_clients(shared, shared)
