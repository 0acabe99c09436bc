"""The storage, sampler and trial-queue classes can be subclassed from Python, and a subclass object
works wherever an object of the class does: the study uses the native object behind it."""

import gc
import weakref

import pytest

import kavelin
from dict_storage import DictStorage


def objective(trial):
    x = trial.suggest_float("x", -1.0, 1.0)
    return x * x


# (class name, how to construct it given the class and a temporary directory)
STORAGES = [
    ("InMemoryStorage", lambda cls, tmp: cls()),
    ("CachedStorage", lambda cls, tmp: cls(DictStorage())),
    ("SQLite3Storage", lambda cls, tmp: cls(str(tmp / "s.db"))),
    ("JournalFileStorage", lambda cls, tmp: cls(str(tmp / "s.log"))),
]
SAMPLERS = [
    ("TPESampler", lambda cls, tmp: cls(seed=1)),
    ("NSGAIISampler", lambda cls, tmp: cls(seed=1)),
    ("RandomSampler", lambda cls, tmp: cls(seed=1)),
    ("CmaEsSampler", lambda cls, tmp: cls(seed=1)),
]
QUEUES = [
    ("InMemoryTrialQueue", lambda cls, tmp: cls()),
    ("SQLite3TrialQueue", lambda cls, tmp: cls(str(tmp / "q.db"), "ns")),
    ("DirectoryTrialQueue", lambda cls, tmp: cls(str(tmp / "q"))),
]


def subclass_of(name):
    if name == "CmaEsSampler":
        pytest.importorskip("cmaes")
    base = getattr(kavelin, name)
    # A subclass with its own attribute and method, as users write them.
    return type("My" + name, (base,), {"tag": "mine", "describe": lambda self: self.tag})


def subclass_object(name, make, tmp):
    """An object of a new subclass of the named class, checked to behave as a subclass object."""
    cls = subclass_of(name)
    obj = make(cls, tmp)
    check_subclass_object(cls, obj)
    return obj


def check_subclass_object(cls, obj):
    assert type(obj) is cls
    assert isinstance(obj, cls.__mro__[1])
    obj.extra = 7  # instances of a subclass carry a __dict__
    assert obj.describe() == "mine" and obj.extra == 7


@pytest.mark.parametrize("name, make", STORAGES, ids=[s[0] for s in STORAGES])
def test_storage_subclass_backs_a_study(tmp_path, name, make):
    storage = subclass_object(name, make, tmp_path)
    study = kavelin.create_study(study_name="sub", storage=storage, sampler=kavelin.RandomSampler(seed=0))
    assert study.storage is storage
    study.optimize(objective, 5)
    assert len(study.trials) == 5
    again = kavelin.load_study("sub", storage)
    assert len(again.trials) == 5
    # The storage method set works on the subclass object itself.
    assert storage.get_n_trials(study._study_id) == 5


@pytest.mark.parametrize("name, make", SAMPLERS, ids=[s[0] for s in SAMPLERS])
def test_sampler_subclass_drives_a_study(tmp_path, name, make):
    sampler = subclass_object(name, make, tmp_path)
    study = kavelin.create_study(sampler=sampler)
    assert study.sampler is sampler
    study.optimize(objective, 12)
    assert len(study.trials) == 12
    assert all(-1.0 <= t.params["x"] <= 1.0 for t in study.trials)


@pytest.mark.parametrize("name, make", QUEUES, ids=[q[0] for q in QUEUES])
def test_queue_subclass_feeds_a_study(tmp_path, name, make):
    queue = subclass_object(name, make, tmp_path)
    study = kavelin.create_study(trial_queue=queue)
    assert study.trial_queue is queue
    study.enqueue_trial({"x": 0.25})
    study.optimize(objective, 1)
    assert study.trials[0].params == {"x": 0.25}
    assert queue.dequeue() is None


def sampler_outcome(storage):
    """What the native sampler methods make of a storage: drawn values, or the error's text."""
    study = storage.create_new_study("m", [kavelin.StudyDirection.MINIMIZE])
    trial = storage.create_new_trial(study.id)
    ctx = kavelin.SamplerContext(study_id=study.id, trial_number=trial.number, trial_id=trial._trial_id,
                                 directions=[kavelin.StudyDirection.MINIMIZE])
    sampler = kavelin.TPESampler(seed=3)
    try:
        sampler.before_trial(ctx, storage)
        return sampler.sample_independent(ctx, storage, "x", kavelin.Distribution.float(0.0, 1.0))
    except RuntimeError as exc:
        return str(exc)


@pytest.mark.parametrize("name, make", STORAGES, ids=[s[0] for s in STORAGES])
def test_native_sampler_methods_treat_a_storage_subclass_as_its_class(tmp_path, name, make):
    (tmp_path / "base").mkdir()
    (tmp_path / "sub").mkdir()
    base = sampler_outcome(make(getattr(kavelin, name), tmp_path / "base"))
    assert sampler_outcome(make(subclass_of(name), tmp_path / "sub")) == base


def test_to_native_storage_subclass_reads_its_python_storage():
    backend = DictStorage()
    study = kavelin.create_study(study_name="s", storage=backend)
    study.optimize(objective, 2)
    cls = subclass_of("ToNativeStorage")
    wrapped = cls(backend)
    check_subclass_object(cls, wrapped)
    assert wrapped.get_n_trials(0) == 2
    assert [t.number for t in wrapped.get_trials(0)] == [0, 1]


def test_python_overrides_are_not_called_by_the_core():
    calls = []

    class Sampler(kavelin.TPESampler):
        def sample_independent(self, *args):
            calls.append("sample_independent")
            return 0.0

    class Storage(kavelin.InMemoryStorage):
        def create_new_trial(self, *args, **kwargs):
            calls.append("create_new_trial")
            return super().create_new_trial(*args, **kwargs)

    study = kavelin.create_study(storage=Storage(), sampler=Sampler(seed=0))
    study.optimize(objective, 3)
    assert calls == []
    assert len({t.params["x"] for t in study.trials}) == 3


def test_subclass_objects_are_freed(tmp_path):
    for name, make in STORAGES + SAMPLERS + QUEUES + [("ToNativeStorage", lambda cls, tmp: cls(DictStorage()))]:
        (tmp_path / name).mkdir()
        obj = make(subclass_of(name), tmp_path / name)
        obj.me = obj  # a cycle through the instance dict
        ref = weakref.ref(obj)
        del obj
        gc.collect()
        assert ref() is None, name
