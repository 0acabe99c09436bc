"""create_study, load_study and copy_study, and how they read their arguments."""

import json

import pytest

import kavelin
from kavelin import (
    InMemoryStorage,
    InMemoryTrialQueue,
    NSGAIISampler,
    RandomSampler,
    StudyDirection,
    TPESampler,
    TrialState,
)
from dict_storage import DictStorage
from kavelin.exceptions import DuplicatedStudyError

MIN = StudyDirection.MINIMIZE
MAX = StudyDirection.MAXIMIZE
INVALID_DIRECTION = "Invalid direction. Please specify either `minimize` or `maximize`"
PARENT = "NSGAIISampler:parent:"


def notes(error):
    return getattr(error, "__notes__", [])


def tell_values(study, *values):
    for value in values:
        study.tell(study.ask().number, value)


def test_signatures():
    assert kavelin.create_study.__text_signature__ == (
        "(*, study_name=None, storage=None, sampler=None, direction=None, directions=None, "
        "load_if_exists=False, trial_queue=None)"
    )
    assert kavelin.load_study.__text_signature__ == (
        "(study_name, storage, *, sampler=None, trial_queue=None)"
    )
    assert kavelin.copy_study.__text_signature__ == (
        "(*, from_study_name, from_storage, to_storage, to_study_name=None)"
    )


# --- create_study --------------------------------------------------------------------------------


def test_create_study_defaults():
    a = kavelin.create_study()
    b = kavelin.create_study()
    for study in (a, b):
        assert study.study_name == "default"
        assert study.directions == [MIN]
        assert type(study.storage) is InMemoryStorage
        assert type(study.sampler) is TPESampler
        assert type(study.trial_queue) is InMemoryTrialQueue
    assert a.storage is not b.storage
    assert a.sampler is not b.sampler
    assert a.trial_queue is not b.trial_queue
    assert a._study_id == b._study_id == 0


def test_create_study_keeps_the_objects_given():
    storage = InMemoryStorage()
    sampler = RandomSampler(seed=0)
    queue = InMemoryTrialQueue()
    study = kavelin.create_study(
        study_name="s", storage=storage, sampler=sampler, trial_queue=queue, direction="maximize"
    )
    assert study.storage is storage and study._storage is storage
    assert study.sampler is sampler
    assert study.trial_queue is queue
    assert study.directions == [MAX]
    # The study's queue is the one given: what it holds is asked first.
    study.enqueue_trial({"x": 0.5})
    assert queue.dequeue() is not None
    assert queue.dequeue() is None


@pytest.mark.parametrize(
    "kwargs, directions",
    [
        ({}, [MIN]),
        ({"direction": "minimize"}, [MIN]),
        ({"direction": MAX}, [MAX]),
        ({"direction": None, "directions": None}, [MIN]),
        ({"directions": ["maximize", MIN, "minimize"]}, [MAX, MIN, MIN]),
        ({"directions": ("maximize",)}, [MAX]),
    ],
)
def test_create_study_directions(kwargs, directions):
    assert kavelin.create_study(**kwargs).directions == directions


@pytest.mark.parametrize(
    "kwargs",
    [
        {"direction": "Maximize"},
        {"direction": "MAXIMIZE"},
        {"direction": "max"},
        {"direction": 1},
        {"direction": ""},
        {"directions": ["minimize", "maximise"]},
        {"directions": [0]},
    ],
)
def test_create_study_refuses_unknown_directions(kwargs):
    with pytest.raises(ValueError) as info:
        kavelin.create_study(**kwargs)
    assert str(info.value) == INVALID_DIRECTION


def test_create_study_needs_an_objective():
    with pytest.raises(ValueError, match="at least one objective"):
        kavelin.create_study(directions=[])
    with pytest.raises(ValueError, match="at least one objective"):
        kavelin.create_study(directions=())


def test_create_study_refuses_both_direction_arguments_before_the_sampler():
    # The sampler (not a sampler at all) is never looked at.
    with pytest.raises(ValueError) as info:
        kavelin.create_study(direction="maximize", directions=["minimize"], sampler=object())
    assert str(info.value) == "Cannot specify both `direction` and `directions`"


@pytest.mark.parametrize(
    "kwargs, note",
    [
        ({"study_name": 3}, "study_name"),
        ({"directions": "minimize"}, "directions"),
        ({"directions": 5}, "directions"),
        ({"load_if_exists": 1}, "load_if_exists"),
    ],
)
def test_create_study_conversion_errors(kwargs, note):
    with pytest.raises(TypeError) as info:
        kavelin.create_study(**kwargs)
    assert f"while processing '{note}'" in notes(info.value)


@pytest.mark.parametrize(
    "storage, error, match",
    [
        (object(), TypeError, "^A storage object is expected: a 'object' has no method get_studies"),
        # A text is refused at once with the class that opens a database file.
        ("sqlite:///x.db", TypeError, r"kavelin\.SQLite3Storage\(path\)"),
    ],
)
def test_create_study_with_an_object_that_is_no_storage(storage, error, match):
    # Any other object that is not a native storage is taken as a storage written in Python; one
    # without the storage methods is the caller's mistake, refused before its studies are read.
    with pytest.raises(error, match=match):
        kavelin.create_study(storage=storage)


def test_create_study_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        kavelin.create_study("name")
    with pytest.raises(TypeError):
        kavelin.create_study(name="x")


def test_duplicate_name_and_load_if_exists():
    storage = InMemoryStorage()
    first = kavelin.create_study(study_name="s", storage=storage, directions=["maximize", "minimize"])
    kavelin.create_study(study_name="other", storage=storage)
    with pytest.raises(DuplicatedStudyError) as info:
        kavelin.create_study(study_name="s", storage=storage)
    assert str(info.value) == "Duplicate study name"
    again = kavelin.create_study(
        study_name="s", storage=storage, direction="minimize", load_if_exists=True
    )
    assert again._study_id == first._study_id
    assert again.directions == [MAX, MIN]
    assert again.sampler is not first.sampler
    assert len(storage.get_studies()) == 2
    # Both objects work on the one stored study.
    tell_values(first, [1.0, 2.0])
    assert [t.values for t in again.trials] == [[1.0, 2.0]]


def test_load_if_exists_creates_when_absent():
    storage = InMemoryStorage()
    study = kavelin.create_study(study_name="new", storage=storage, load_if_exists=True)
    assert study.study_name == "new"
    assert [s.name for s in storage.get_studies()] == ["new"]


# --- load_study ----------------------------------------------------------------------------------


def test_load_study():
    storage = InMemoryStorage()
    kavelin.create_study(study_name="a", storage=storage)
    created = kavelin.create_study(study_name="b", storage=storage, direction="maximize")
    tell_values(created, 1.0, 3.0)

    loaded = kavelin.load_study("b", storage)
    assert loaded._study_id == created._study_id == 1
    assert loaded.study_name == "b"
    assert loaded.directions == [MAX]
    assert loaded.storage is storage
    assert type(loaded.sampler) is TPESampler
    assert loaded.best_trial.value == 3.0

    sampler = RandomSampler(seed=1)
    queue = InMemoryTrialQueue()
    by_keyword = kavelin.load_study(study_name="b", storage=storage, sampler=sampler, trial_queue=queue)
    assert by_keyword.sampler is sampler and by_keyword.trial_queue is queue
    other = kavelin.load_study("b", storage)
    assert other.sampler is not loaded.sampler
    assert other.trial_queue is not loaded.trial_queue


def test_load_study_errors():
    storage = InMemoryStorage()
    with pytest.raises(RuntimeError) as info:
        kavelin.load_study("nope", storage)
    assert str(info.value) == "Study nope not found"
    with pytest.raises(TypeError) as info:
        kavelin.load_study(b"nope", storage)
    assert "while processing 'study_name'" in notes(info.value)
    with pytest.raises(TypeError):
        kavelin.load_study("nope", storage, RandomSampler())  # sampler is keyword-only
    with pytest.raises(TypeError):
        kavelin.load_study("nope")


# --- copy_study ----------------------------------------------------------------------------------


def make_source(storage=None):
    storage = storage or InMemoryStorage(apply_discard=True)
    study = kavelin.create_study(
        study_name="src", storage=storage, directions=["minimize", "maximize"],
        sampler=RandomSampler(seed=4),
    )
    for i in range(3):
        trial = study.ask()
        trial.suggest_float("x", 0.0, 1.0)
        trial.suggest_categorical("c", ["p", "q", None])
        trial.set_user_attr("i", str(i))
        study.tell(trial.number, [float(i), float(-i)])
    study.tell(study.ask().number, state=TrialState.PRUNED)
    study.set_user_attr("owner", "me")
    return storage, study


def snapshot(trial):
    return (
        trial.state, trial.values, trial.params,
        {name: repr(d) for name, d in trial.distributions.items()}, trial.user_attrs,
        trial.system_attrs, trial.intermediate_values, trial.datetime_start,
        trial.datetime_complete,
    )


def test_copy_study_to_another_storage():
    storage, source = make_source()
    target = InMemoryStorage()
    kavelin.create_study(study_name="first", storage=target).optimize(lambda t: 1.0, 2)

    assert kavelin.copy_study(from_study_name="src", from_storage=storage, to_storage=target) is None
    copy = kavelin.load_study("src", target)
    assert copy._study_id == 1
    assert copy.directions == source.directions
    assert copy.user_attrs == {"owner": "me"}
    assert [snapshot(t) for t in copy.trials] == [snapshot(t) for t in source.trials]
    assert [t._trial_id for t in copy.trials] == [2, 3, 4, 5]
    # The source is untouched.
    assert len(source.trials) == 4


def test_copy_study_into_the_same_storage():
    storage, source = make_source()
    with pytest.raises(DuplicatedStudyError):
        kavelin.copy_study(from_study_name="src", from_storage=storage, to_storage=storage)
    assert len(storage.get_studies()) == 1
    kavelin.copy_study(
        from_study_name="src", from_storage=storage, to_storage=storage, to_study_name="dst"
    )
    copy = kavelin.load_study("dst", storage)
    assert [snapshot(t) for t in copy.trials] == [snapshot(t) for t in source.trials]


def test_copy_study_closes_the_gaps_of_discarded_trials():
    storage = InMemoryStorage(apply_discard=True)
    source = kavelin.create_study(study_name="src", storage=storage)
    tell_values(source, 0.0, 1.0, 2.0, 3.0, 4.0)
    storage.discard_trials([source.trials[2]._trial_id])
    target = InMemoryStorage()
    kavelin.copy_study(from_study_name="src", from_storage=storage, to_storage=target)
    copy = kavelin.load_study("src", target)
    assert [(t.number, t.value) for t in copy.trials] == [(0, 0.0), (1, 1.0), (2, 3.0), (3, 4.0)]


def test_copy_study_errors():
    storage, _ = make_source()
    with pytest.raises(RuntimeError) as info:
        kavelin.copy_study(from_study_name="none", from_storage=storage, to_storage=InMemoryStorage())
    assert str(info.value) == "Study none not found"
    with pytest.raises(TypeError):
        kavelin.copy_study(from_study_name="src", from_storage=storage)
    with pytest.raises(TypeError):
        kavelin.copy_study("src", storage, InMemoryStorage())
    with pytest.raises(TypeError) as info:
        kavelin.copy_study(
            from_study_name="src", from_storage=storage, to_storage=InMemoryStorage(), to_study_name=1
        )
    assert "while processing 'to_study_name'" in notes(info.value)


def parent_numbers(storage, study):
    """Generation -> the numbers of the trials its parent list names."""
    number_of = {t._trial_id: t.number for t in study.trials}
    attrs = storage.get_study(study._study_id).system_attrs
    return {
        key: [number_of[i] for i in json.loads(value)]
        for key, value in attrs.items()
        if key.startswith(PARENT)
    }


def test_copy_study_rewrites_nsga2_parent_lists():
    source_storage = InMemoryStorage()
    source = kavelin.create_study(
        study_name="mo", storage=source_storage, directions=["minimize", "minimize"],
        sampler=NSGAIISampler(seed=5, population_size=4),
    )

    def objective(trial):
        x = trial.suggest_float("x", 0.0, 1.0)
        return x, (1.0 - x) ** 2

    source.optimize(objective, 20)
    expected = parent_numbers(source_storage, source)
    assert len(expected) >= 3

    target = InMemoryStorage()
    kavelin.create_study(study_name="pad", storage=target).optimize(lambda t: 0.0, 7)
    kavelin.copy_study(from_study_name="mo", from_storage=source_storage, to_storage=target)
    copy = kavelin.load_study("mo", target, sampler=NSGAIISampler(seed=5, population_size=4))
    # Every list names the copies of the trials the source list named.
    assert parent_numbers(target, copy) == expected
    copy.optimize(objective, 8)
    assert all(t.state is TrialState.COMPLETE for t in copy.trials)


def test_copy_study_parent_list_naming_an_uncopied_trial_is_dropped():
    storage = InMemoryStorage(apply_discard=True)
    source = kavelin.create_study(study_name="mo", storage=storage)
    tell_values(source, 0.0, 1.0, 2.0)
    ids = [t._trial_id for t in source.trials]
    storage.set_study_system_attrs(
        source._study_id,
        {
            PARENT + "1": json.dumps([ids[2], ids[0]]),
            PARENT + "2": json.dumps([ids[0], 99]),
            PARENT + "3": json.dumps([ids[1]]),
            PARENT + "4": "not a list",
            "other": json.dumps([ids[0]]),
        },
    )
    storage.discard_trials([ids[1]])
    target = InMemoryStorage()
    kavelin.create_study(study_name="pad", storage=target).optimize(lambda t: 0.0, 5)
    kavelin.copy_study(from_study_name="mo", from_storage=storage, to_storage=target)
    copy = kavelin.load_study("mo", target)
    new_ids = [t._trial_id for t in copy.trials]
    assert new_ids == [5, 6]
    attrs = target.get_study(copy._study_id).system_attrs
    assert attrs == {
        PARENT + "1": json.dumps([6, 5]).replace(" ", ""),
        PARENT + "4": "not a list",
        "other": json.dumps([ids[0]]),
    }


class FailingOnTrial(DictStorage):
    """A storage written in Python that refuses the second trial given to it."""

    def create_new_trial(self, study_id, template=None):
        if len(self.trials_of(study_id)) == 1:
            raise RuntimeError("no room for another trial")
        return super().create_new_trial(study_id, template)


class FailingOnAttrs(DictStorage):
    def set_study_system_attrs(self, study_id, attrs):
        raise RuntimeError("no room for attributes")


def nan_into_sqlite(tmp_path):
    return kavelin.SQLite3Storage(str(tmp_path / "db.sqlite3")), "with a NaN objective value"


def python_storage_refusing_a_trial(tmp_path):
    return FailingOnTrial(), "no room for another trial"


def python_storage_refusing_attributes(tmp_path):
    return FailingOnAttrs(), "no room for attributes"


@pytest.mark.parametrize("source_kind", ["memory", "journal"])
@pytest.mark.parametrize(
    "target",
    [nan_into_sqlite, python_storage_refusing_a_trial, python_storage_refusing_attributes],
    ids=lambda f: f.__name__,
)
def test_a_copy_the_target_refuses_half_way_leaves_no_study(tmp_path, source_kind, target):
    source_storage = (InMemoryStorage() if source_kind == "memory"
                      else kavelin.JournalFileStorage(str(tmp_path / "journal.log")))
    source = kavelin.create_study(study_name="src", storage=source_storage,
                                  sampler=RandomSampler(seed=0))
    source.optimize(lambda t: t.suggest_float("x", 0, 1), 2)
    source_storage.set_study_system_attrs(source._study_id, {"note": "kept"})
    # The storages store a NaN value given to them directly; SQLite cannot.
    trial = source_storage.create_new_trial(source._study_id)
    source_storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, [float("nan")])
    target_storage, message = target(tmp_path)
    kavelin.create_study(study_name="other", storage=target_storage)

    with pytest.raises(Exception, match=message):
        kavelin.copy_study(from_study_name="src", from_storage=source_storage,
                           to_storage=target_storage)
    assert [s.name for s in target_storage.get_studies()] == ["other"]
    assert len(source.trials) == 3
