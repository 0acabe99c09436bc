"""The choices of a categorical parameter, once stored for a study, are the only ones it takes:
every storage refuses other choices the same way, changes nothing, and keeps reading."""

import pytest

import kavelin
from dict_storage import DictStorage
from kavelin import Distribution


def memory(tmp_path):
    storage = kavelin.InMemoryStorage()
    return storage, lambda: storage


def journal(tmp_path):
    path = str(tmp_path / "journal.log")
    return kavelin.JournalFileStorage(path), lambda: kavelin.JournalFileStorage(path)


def sqlite(tmp_path):
    path = str(tmp_path / "study.db")
    return kavelin.SQLite3Storage(path), lambda: kavelin.SQLite3Storage(path)


def cached_python_backend(tmp_path):
    backend = DictStorage()
    return kavelin.CachedStorage(backend), lambda: kavelin.CachedStorage(backend)


# Each gives the storage a study is made in and a maker of another object over the same store.
STORES = [memory, journal, sqlite, cached_python_backend]
CHOICES = ["sgd", "adam"]
OTHER_CHOICES = [["sgd"], ["sgd", "adam", "rmsprop"], ["adam", "sgd"], ["x", "y"]]


def first_study(storage):
    study = kavelin.create_study(study_name="s", storage=storage)
    study.optimize(lambda trial: float(CHOICES.index(trial.suggest_categorical("opt", CHOICES))), 3)
    return study


def params(storage):
    return [t.params for t in kavelin.load_study("s", storage).trials]


@pytest.mark.parametrize("store", STORES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("other", OTHER_CHOICES, ids=repr)
@pytest.mark.parametrize("reader", ["same object", "another object", "another object, read first"])
def test_other_choices_are_refused_by_suggest(tmp_path, store, other, reader):
    storage, another = store(tmp_path)
    study = first_study(storage)
    before = params(another())
    user = storage if reader == "same object" else another()
    if reader.endswith("read first"):
        # Reading one label must not leave the others out of what later checks see.
        assert user.get_category_labels(study._study_id, "opt", 1) == ["sgd"]
    loaded = kavelin.load_study("s", user)
    trial = loaded.ask()
    with pytest.raises(RuntimeError, match="Failed to suggest categorical: IncompatibleDistribution"):
        trial.suggest_categorical("opt", other)
    assert trial.suggest_categorical("opt", CHOICES) in CHOICES
    assert user.get_category_labels(study._study_id, "opt", 2) == CHOICES
    assert user.get_category_labels(study._study_id, "opt", 3) is None
    assert params(user)[:3] == before
    assert params(another())[:3] == before


@pytest.mark.parametrize("store", STORES, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "write",
    [
        lambda s, study_id, trial_id: s.set_category_labels(study_id, "opt", ["yy", "zz"]),
        lambda s, study_id, trial_id: s.set_trial_param(
            trial_id, "opt", Distribution.categorical(["yy", "zz"]), 1
        ),
    ],
    ids=["set_category_labels", "set_trial_param"],
)
def test_other_labels_are_never_written_over_the_stored_ones(tmp_path, store, write):
    storage, another = store(tmp_path)
    study = first_study(storage)
    before = params(another())
    trial = kavelin.load_study("s", storage).ask()
    with pytest.raises(ValueError, match="Cannot overwrite category labels for parameter 'opt'"):
        write(storage, study._study_id, trial._trial_id)
    assert params(another())[:3] == before
    assert params(storage)[:3] == before
    assert another().get_category_labels(study._study_id, "opt", 2) == CHOICES
    assert storage.get_trial(trial._trial_id).params == {}
