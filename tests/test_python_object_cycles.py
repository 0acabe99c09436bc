"""Reference cycles through storages, samplers and trial queues written in Python are collected."""

import gc
import weakref

import pytest

import kavelin

from dict_storage import DictStorage
from python_sampler import FixedSampler as Sampler


class Queue:
    def __init__(self):
        self.ids = []

    def enqueue(self, trial_id):
        self.ids.append(trial_id)

    def dequeue(self):
        return self.ids.pop(0) if self.ids else None


def objective(trial):
    return trial.suggest_float("x", 0, 1)


def sampler_to_study():
    sampler = Sampler()
    sampler.study = kavelin.create_study(sampler=sampler)
    sampler.study.optimize(objective, n_trials=2)
    return sampler


def queue_to_study():
    queue = Queue()
    queue.study = kavelin.create_study(trial_queue=queue)
    queue.study.enqueue_trial({"x": 0.25})
    queue.study.optimize(objective, n_trials=2)
    return queue


def storage_to_study():
    storage = DictStorage()
    storage.study = kavelin.create_study(storage=storage, sampler=kavelin.RandomSampler(seed=1))
    storage.study.optimize(objective, n_trials=2)
    return storage


def sampler_to_trials(count):
    def build():
        sampler = Sampler()
        study = kavelin.create_study(sampler=sampler)
        sampler.kept = [study.ask() for _ in range(count)]
        return sampler

    return build


def storage_to_wrapper():
    storage = DictStorage()
    storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    storage.wrapper = kavelin.ToNativeStorage(storage)
    assert storage.wrapper.get_trials(0) == []
    return storage


def backend_to_cached_storage():
    backend = DictStorage()
    backend.cached = kavelin.CachedStorage(backend)
    backend.cached.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    return backend


def collected(build):
    ref = weakref.ref(build())
    gc.collect()
    return ref() is None


@pytest.mark.parametrize(
    "build",
    [
        sampler_to_study,
        queue_to_study,
        storage_to_study,
        sampler_to_trials(1),
        storage_to_wrapper,
        backend_to_cached_storage,
    ],
    ids=["sampler-study", "queue-study", "storage-study", "sampler-trial", "storage-wrapper",
         "backend-cached"],
)
def test_a_cycle_through_an_object_written_in_python_is_collected(build):
    assert collected(build)


# Cycles whose native handle has several holders: each builder returns the Python object that closes
# the cycle and one holder of the shared handle that the cycle also reaches.
def sampler_keeps_two_trials():
    sampler = Sampler()
    study = kavelin.create_study(sampler=sampler)
    sampler.kept = [study.ask(), study.ask()]
    return sampler, sampler.kept[1]


def sampler_keeps_the_study_and_a_trial():
    sampler = Sampler()
    study = kavelin.create_study(sampler=sampler)
    sampler.kept = [study, study.ask()]
    return sampler, sampler.kept[1]


def backend_keeps_a_study_over_a_cached_storage():
    backend = DictStorage()
    backend.study = kavelin.create_study(storage=kavelin.CachedStorage(backend))
    backend.study.optimize(objective, n_trials=2)
    return backend, backend.study


def storage_keeps_a_study_over_its_wrapper():
    storage = DictStorage()
    storage.study = kavelin.create_study(storage=kavelin.ToNativeStorage(storage))
    storage.study.optimize(objective, n_trials=2)
    return storage, storage.study


def storage_keeps_the_study_trials():
    storage = DictStorage()
    study = kavelin.create_study(storage=storage, sampler=kavelin.RandomSampler(seed=1))
    study.optimize(objective, n_trials=2)
    storage.kept = study.trials
    return storage, storage.kept[0]


def storage_keeps_a_trials_attribute_views():
    storage = DictStorage()
    study = kavelin.create_study(storage=storage, sampler=kavelin.RandomSampler(seed=1))
    study.optimize(lambda t: t.set_user_attr("a", "b") or objective(t), n_trials=2)
    trial = study.trials[0]
    storage.kept = [trial.user_attrs, trial.system_attrs]
    return storage, storage.kept[0]


def queue_keeps_the_study_and_a_trial():
    queue = Queue()
    study = kavelin.create_study(trial_queue=queue)
    queue.kept = [study, study.ask()]
    return queue, study  # a Trial holds no queue handle


SHARED = [
    sampler_keeps_two_trials,
    sampler_keeps_the_study_and_a_trial,
    backend_keeps_a_study_over_a_cached_storage,
    storage_keeps_a_study_over_its_wrapper,
    storage_keeps_the_study_trials,
    storage_keeps_a_trials_attribute_views,
    queue_keeps_the_study_and_a_trial,
]


@pytest.mark.parametrize("build", SHARED, ids=[f.__name__ for f in SHARED])
def test_a_cycle_whose_handle_has_several_holders_is_collected(build):
    for _ in range(20):
        closing, _holder = build()
        ref = weakref.ref(closing)
        del closing, _holder
        gc.collect()
        assert ref() is None


@pytest.mark.parametrize("build", SHARED, ids=[f.__name__ for f in SHARED])
def test_a_holder_still_reachable_keeps_the_cycle_whole(build):
    closing, holder = build()
    ref = weakref.ref(closing)
    attrs = sorted(vars(closing))
    del closing
    for _ in range(3):
        gc.collect()
    # The holder reaches the object through the shared handle: nothing of it may be cleared.
    assert ref() is not None and sorted(vars(ref())) == attrs
    if isinstance(holder, kavelin.Trial):
        assert 0 <= holder.suggest_float("y", 0, 1) <= 1  # calls into the kept sampler or storage
    elif isinstance(holder, kavelin.Study):
        holder.optimize(objective, n_trials=1)
    elif isinstance(holder, kavelin.PersistedTrial):
        assert holder.params is not None
    else:
        assert dict(holder) == {"a": "b"}  # reads the trial from the kept storage
    del holder
    gc.collect()
    assert ref() is None


def test_a_shared_handle_keeps_the_object_until_the_sharer_goes():
    storage = storage_to_wrapper()
    storage.create_new_trial(0)
    ref = weakref.ref(storage)
    trials = storage.wrapper.get_trials(0)  # records that share the wrapper's storage handle
    del storage
    gc.collect()
    # The records still reach the Python storage through the shared handle: it must stay whole.
    assert ref() is not None and ref().studies
    assert trials[0].state == kavelin.TrialState.RUNNING
    assert [t.number for t in ref().wrapper.get_trials(0)] == [0]
    del trials
    gc.collect()
    assert ref() is None
