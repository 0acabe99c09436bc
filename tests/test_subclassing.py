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


# (class name, the arguments its constructor takes given a temporary directory, one use of an object)
def _use_storage(obj):
    return obj.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])


def _use_sampler(obj):
    kavelin.create_study(sampler=obj).optimize(objective, 1)


def _use_queue(obj):
    obj.enqueue(0)


def _python_storage_with_a_study():
    storage = DictStorage()
    storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    return storage


CONSTRUCTIONS = [
    ("InMemoryStorage", lambda tmp: ((), {"apply_discard": True}), _use_storage),
    ("CachedStorage", lambda tmp: ((DictStorage(),), {}), _use_storage),
    ("SQLite3Storage", lambda tmp: ((str(tmp / "s.db"),), {}), _use_storage),
    ("JournalFileStorage", lambda tmp: ((str(tmp / "s.log"),), {}), _use_storage),
    ("ToNativeStorage", lambda tmp: ((_python_storage_with_a_study(),), {}),
     lambda obj: obj.get_n_trials(0)),
    ("TPESampler", lambda tmp: ((), {"seed": 1, "n_startup_trials": 2}), _use_sampler),
    ("NSGAIISampler", lambda tmp: ((), {"seed": 1}), _use_sampler),
    ("RandomSampler", lambda tmp: ((), {"seed": 1}), _use_sampler),
    ("CmaEsSampler", lambda tmp: ((), {"seed": 1}), _use_sampler),
    ("InMemoryTrialQueue", lambda tmp: ((), {}), _use_queue),
    ("SQLite3TrialQueue", lambda tmp: ((str(tmp / "q.db"), "ns"), {}), _use_queue),
    ("DirectoryTrialQueue", lambda tmp: ((str(tmp / "q"),), {}), _use_queue),
]


@pytest.mark.parametrize("name, arguments, use", CONSTRUCTIONS, ids=[c[0] for c in CONSTRUCTIONS])
def test_a_subclass_init_forwards_to_the_class_and_adds_options_of_its_own(tmp_path, name, arguments, use):
    base = subclass_of(name).__mro__[1]
    args, kwargs = arguments(tmp_path)

    class Forwarding(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)

    class WithOptions(base):
        def __init__(self, *args, verbose=False, label="none", **kwargs):
            self.verbose = verbose
            super().__init__(*args, **kwargs)
            self.label = label

    forwarding = Forwarding(*args, **kwargs)
    assert type(forwarding) is Forwarding
    use(forwarding)
    args, kwargs = arguments(tmp_path / "other")
    (tmp_path / "other").mkdir()
    with_options = WithOptions(*args, verbose=True, label="mine", **kwargs)
    assert (with_options.verbose, with_options.label) == (True, "mine")
    use(with_options)
    # The class's own argument checks still apply through super().__init__.
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        WithOptions(*args, nope=1, **kwargs)


@pytest.mark.parametrize("name, arguments, use", CONSTRUCTIONS, ids=[c[0] for c in CONSTRUCTIONS])
def test_an_object_whose_init_never_ran_refuses_every_use(tmp_path, name, arguments, use):
    base = subclass_of(name).__mro__[1]

    class Forgetful(base):
        def __init__(self, *args, **kwargs):
            pass  # never calls super().__init__

    args, kwargs = arguments(tmp_path)
    for obj in (Forgetful(*args, **kwargs), base.__new__(base)):
        with pytest.raises(RuntimeError, match="never initialised"):
            use(obj)


@pytest.mark.parametrize("name, arguments, use", CONSTRUCTIONS, ids=[c[0] for c in CONSTRUCTIONS])
def test_init_runs_once(tmp_path, name, arguments, use):
    base = subclass_of(name).__mro__[1]

    class Twice(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            super().__init__(*args, **kwargs)

    args, kwargs = arguments(tmp_path)
    with pytest.raises(RuntimeError, match=rf"^{name}\.__init__\(\) was already called on this object$"):
        Twice(*args, **kwargs)
    (tmp_path / "again").mkdir()
    args, kwargs = arguments(tmp_path / "again")
    obj = base(*args, **kwargs)
    with pytest.raises(RuntimeError, match="already called"):
        obj.__init__(*args, **kwargs)
    use(obj)  # still the object the first call made
