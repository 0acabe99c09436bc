"""A class where an object of it belongs (a sampler, storage or trial queue), an object of the
module's classes whose __init__ never ran, and a path given to the wrappers of storages written in
Python, are refused up front with an error that says what is wrong, and nothing is stored."""

import os
import pathlib
import re

import pytest

import kavelin
from kavelin import StudyDirection

from dict_storage import DictStorage
from python_sampler import FixedSampler

MIN = StudyDirection.MINIMIZE


def expected(role, name, call):
    return re.escape(
        f"A {role} object is expected, not the class '{name}': pass an object made by calling it, "
        f"such as {call}"
    )


SAMPLERS = [
    (kavelin.TPESampler, "kavelin.TPESampler", "kavelin.TPESampler()"),
    (kavelin.RandomSampler, "kavelin.RandomSampler", "kavelin.RandomSampler()"),
    (kavelin.NSGAIISampler, "kavelin.NSGAIISampler", "kavelin.NSGAIISampler()"),
    (kavelin.CmaEsSampler, "kavelin.CmaEsSampler", "kavelin.CmaEsSampler()"),
    (FixedSampler, "FixedSampler", "FixedSampler(...)"),
]
STORAGES = [
    (kavelin.InMemoryStorage, "kavelin.InMemoryStorage", "kavelin.InMemoryStorage()"),
    (kavelin.SQLite3Storage, "kavelin.SQLite3Storage", "kavelin.SQLite3Storage(file_path)"),
    (kavelin.JournalFileStorage, "kavelin.JournalFileStorage",
     "kavelin.JournalFileStorage(file_path)"),
    (kavelin.CachedStorage, "kavelin.CachedStorage", "kavelin.CachedStorage(backend)"),
    (kavelin.ToNativeStorage, "kavelin.ToNativeStorage", "kavelin.ToNativeStorage(storage)"),
    (DictStorage, "DictStorage", "DictStorage(...)"),
]
QUEUES = [
    (kavelin.InMemoryTrialQueue, "kavelin.InMemoryTrialQueue", "kavelin.InMemoryTrialQueue()"),
    (kavelin.SQLite3TrialQueue, "kavelin.SQLite3TrialQueue",
     "kavelin.SQLite3TrialQueue(db_path, namespace)"),
    (kavelin.DirectoryTrialQueue, "kavelin.DirectoryTrialQueue",
     "kavelin.DirectoryTrialQueue(base_dir)"),
]

# (where the argument is given, role): each takes the storage holding study "s" and the argument.
# The functions and the constructor that build a study:
ENTRY_POINTS = [
    ("create_study sampler", "sampler",
     lambda st, c: kavelin.create_study(study_name="t", storage=st, sampler=c)),
    ("create_study load_if_exists sampler", "sampler",
     lambda st, c: kavelin.create_study(study_name="s", storage=st, sampler=c, load_if_exists=True)),
    ("load_study sampler", "sampler", lambda st, c: kavelin.load_study("s", st, sampler=c)),
    ("Study sampler", "sampler", lambda st, c: kavelin.Study(0, "s", [MIN], st, c)),
    ("create_study storage", "storage",
     lambda st, c: kavelin.create_study(study_name="t", storage=c)),
    ("load_study storage", "storage", lambda st, c: kavelin.load_study("s", c)),
    ("copy_study from_storage", "storage",
     lambda st, c: kavelin.copy_study(from_study_name="s", from_storage=c, to_storage=st)),
    ("copy_study to_storage", "storage",
     lambda st, c: kavelin.copy_study(from_study_name="s", from_storage=st, to_storage=c,
                                      to_study_name="t")),
    ("Study storage", "storage",
     lambda st, c: kavelin.Study(0, "s", [MIN], c, kavelin.RandomSampler())),
    ("create_study trial_queue", "trial queue",
     lambda st, c: kavelin.create_study(study_name="t", storage=st, trial_queue=c)),
    ("create_study load_if_exists trial_queue", "trial queue",
     lambda st, c: kavelin.create_study(study_name="s", storage=st, trial_queue=c,
                                        load_if_exists=True)),
    ("load_study trial_queue", "trial queue",
     lambda st, c: kavelin.load_study("s", st, trial_queue=c)),
]
# The wrappers of storages written in Python:
WRAPPERS = [
    ("ToNativeStorage", "storage", lambda st, c: kavelin.ToNativeStorage(c)),
    ("CachedStorage", "storage backend", lambda st, c: kavelin.CachedStorage(c)),
]
PLACES = ENTRY_POINTS + WRAPPERS
CLASSES = {"sampler": SAMPLERS, "storage": STORAGES, "storage backend": STORAGES,
           "trial queue": QUEUES}
CASES = [
    pytest.param(place, role, cls, name, call, id=f"{label}-{name}")
    for label, role, place in PLACES
    for cls, name, call in CLASSES[role]
]


def stored_study(tmp_path):
    """A database file holding study "s" with one waiting trial, its storage and the study."""
    path = str(tmp_path / "s.db")
    storage = kavelin.SQLite3Storage(path)
    study = kavelin.create_study(study_name="s", storage=storage)
    study.enqueue_trial({"x": 0.5})
    return path, storage, study


def check_nothing_stored(tmp_path, path, study):
    # The file holds study "s" with its one waiting trial, and nothing else.
    again = kavelin.SQLite3Storage(path)
    assert [s.name for s in again.get_studies()] == ["s"]
    assert [t.state for t in again.get_trials(study._study_id)] == [kavelin.TrialState.WAITING]
    # No other file was made (the empty "-lock" file beside the database orders its writers).
    assert sorted(os.listdir(tmp_path)) == ["s.db", "s.db-lock"]


@pytest.mark.parametrize("place, role, cls, name, call", CASES)
def test_a_class_given_for_an_object_is_refused_before_anything_is_stored(
    tmp_path, monkeypatch, place, role, cls, name, call
):
    monkeypatch.chdir(tmp_path)
    path, storage, study = stored_study(tmp_path)
    with pytest.raises(TypeError, match="^" + expected(role, name, call) + "$"):
        place(storage, cls)
    check_nothing_stored(tmp_path, path, study)


def never_initialised(cls):
    """An object of a subclass of cls whose __init__ does not call super().__init__()."""

    def __init__(self, *args, **kwargs):
        pass

    return type("Forgetful" + cls.__name__, (cls,), {"__init__": __init__})()


def storage_refusal():
    """What the study functions raise for a storage whose __init__ never ran."""
    with pytest.raises(RuntimeError) as refused:
        kavelin.create_study(storage=never_initialised(kavelin.InMemoryStorage))
    return str(refused.value)


# Every entry point, with each of the module's own classes of its role.
UNINITIALISED_CASES = [
    pytest.param(place, cls, id=f"{label}-{name}")
    for label, role, place in ENTRY_POINTS
    for cls, name, _ in CLASSES[role]
    if name.startswith("kavelin.")
]


@pytest.mark.parametrize("place, cls", UNINITIALISED_CASES)
def test_an_object_whose_init_never_ran_is_refused_before_anything_is_stored(
    tmp_path, monkeypatch, place, cls
):
    monkeypatch.chdir(tmp_path)
    refusal = storage_refusal()
    assert "this object was never initialised: its __init__ did not run" in refusal
    path, storage, study = stored_study(tmp_path)
    with pytest.raises(RuntimeError) as refused:
        place(storage, never_initialised(cls))
    assert str(refused.value) == refusal
    check_nothing_stored(tmp_path, path, study)


@pytest.mark.parametrize("path", ["study.db", b"study.db", pathlib.Path("study.db")],
                         ids=["str", "bytes", "Path"])
@pytest.mark.parametrize(
    "wrapper, role",
    [(kavelin.ToNativeStorage, "storage"), (kavelin.CachedStorage, "storage backend")],
    ids=["ToNativeStorage", "CachedStorage"],
)
def test_a_path_given_to_a_wrapper_names_the_storage_class(tmp_path, monkeypatch, wrapper, role,
                                                          path):
    monkeypatch.chdir(tmp_path)
    message = (
        f"A {role} object is expected, not a '{type(path).__name__}': to keep the study in a "
        "database file, pass kavelin.SQLite3Storage(path)"
    )
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        wrapper(path)
    assert os.listdir(tmp_path) == []


def test_objects_of_those_classes_are_still_accepted():
    for storage in (kavelin.InMemoryStorage(), kavelin.CachedStorage(DictStorage()), DictStorage(),
                    kavelin.ToNativeStorage(DictStorage())):
        study = kavelin.create_study(storage=storage, sampler=FixedSampler(),
                                     trial_queue=kavelin.InMemoryTrialQueue())
        study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
        assert [t.value for t in study.trials] == [0.5]
