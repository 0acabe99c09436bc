"""The choices of a categorical parameter, once stored for a study, are the only ones it takes:
every storage refuses other choices the same way, changes nothing, and keeps reading."""

import pytest

import kavelin
from dict_storage import DictStorage
from kavelin import Distribution
from kavelin.exceptions import UpdateFinishedTrialError
from python_sampler import FixedSampler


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


# --- refused writes store no labels; labels no trial holds refuse nothing --------------------------

PERSISTENT = [memory, journal, sqlite]


def label_attrs(storage, study_id):
    return {k: v for k, v in storage.get_study(study_id).system_attrs.items() if k.startswith("category_labels:")}


def add_trial_with_wrong_value_count(storage):
    study = kavelin.create_study(study_name="s", storage=storage)
    with pytest.raises(ValueError):
        study.add_trial(
            kavelin.create_trial(
                values=[1.0, 2.0], params={"z": "a"}, distributions={"z": Distribution.categorical(["a", "b"])}
            )
        )
    return study


def add_trial_with_another_kind(storage):
    study = kavelin.create_study(study_name="s", storage=storage)
    study.add_trial(kavelin.create_trial(value=1.0, params={"y": 1}, distributions={"y": Distribution.int(0, 9)}))
    with pytest.raises(ValueError, match="^Incompatible distribution for the parameter"):
        study.add_trial(
            kavelin.create_trial(
                value=1.0,
                params={"z": "a", "y": 0.5},
                distributions={"z": Distribution.categorical(["a", "b"]), "y": Distribution.float(0.0, 1.0)},
            )
        )
    return study


def suggest_on_a_finished_trial(storage):
    study = kavelin.create_study(study_name="s", storage=storage)
    trial = study.ask()
    study.tell(trial.number, 1.0)
    with pytest.raises(RuntimeError, match="^Failed to suggest categorical: TrialAlreadyFinished"):
        trial.suggest_categorical("z", ["a", "b"])
    return study


def suggest_with_an_index_naming_no_choice(storage):
    study = kavelin.create_study(study_name="s", storage=storage, sampler=FixedSampler(5))
    with pytest.raises(RuntimeError, match="^Failed to suggest categorical: Unexpected: "):
        study.ask().suggest_categorical("z", ["a", "b"])
    return study


@pytest.mark.parametrize("store", PERSISTENT, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "refused",
    [
        add_trial_with_wrong_value_count,
        add_trial_with_another_kind,
        suggest_on_a_finished_trial,
        suggest_with_an_index_naming_no_choice,
    ],
    ids=lambda f: f.__name__,
)
def test_a_refused_write_leaves_no_labels_behind(tmp_path, store, refused):
    storage, another = store(tmp_path)
    study = refused(storage)
    assert label_attrs(storage, study._study_id) == {}
    assert label_attrs(another(), study._study_id) == {}
    # Other choices for the parameter are a new parameter's choices, in this process and another.
    for user in (storage, another()):
        trial = kavelin.load_study("s", user).ask()
        assert trial.suggest_categorical("z", ["p", "q"]) in ["p", "q"]
    assert another().get_category_labels(study._study_id, "z", 2) == ["p", "q"]


@pytest.mark.parametrize("store", STORES, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "stale",
    [
        {"category_labels:z:0": "s:a", "category_labels:z:1": "s:b"},
        {"category_labels:z:0": "s:a", "category_labels:z:1": "s:b", "category_labels:z:2": "s:c"},
        {"category_labels:z:0": "s:a"},
        {"category_labels:z:0": "s:a", "category_labels:z:1": "unreadable"},
    ],
    ids=["two", "longer", "shorter", "damaged"],
)
def test_labels_no_trial_holds_give_way_to_new_choices(tmp_path, store, stale):
    """Labels left by an older version or a crash, with no trial holding the parameter."""
    storage, another = store(tmp_path)
    study = kavelin.create_study(study_name="s", storage=storage)
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), 2)
    storage.set_study_system_attrs(study._study_id, stale)
    study.optimize(lambda t: float(["p", "q"].index(t.suggest_categorical("z", ["p", "q"]))), 3)
    reader = another()
    assert reader.get_category_labels(study._study_id, "z", 2) == ["p", "q"]
    assert [t.params.get("z") in ("p", "q") for t in kavelin.load_study("s", reader).trials] == [False] * 2 + [True] * 3
    # From now on trials hold z: other choices are refused and nothing changes.
    trial = kavelin.load_study("s", reader).ask()
    with pytest.raises(RuntimeError, match="Failed to suggest categorical: IncompatibleDistribution"):
        trial.suggest_categorical("z", ["a", "b"])
    assert another().get_category_labels(study._study_id, "z", 2) == ["p", "q"]


# Direct calls of the storage method set: each is refused after the labels could have been written.
Z = Distribution.categorical(["a", "b"])


def z_template():
    return kavelin.create_trial(value=1.0, params={"z": "b"}, distributions={"z": Z})


def study_with_z_as_float(storage):
    study = storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    storage.set_trial_param(storage.create_new_trial(study.id)._trial_id, "z", Distribution.float(0.0, 1.0), 0.5)
    return study.id


def set_param_on_a_finished_trial(storage):
    study = storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    trial = storage.create_new_trial(study.id)
    storage.set_trial_state_values(trial._trial_id, kavelin.TrialState.COMPLETE, [1.0])
    with pytest.raises(UpdateFinishedTrialError):
        storage.set_trial_param(trial._trial_id, "z", Z, 1)
    return study.id


def set_param_held_as_another_kind(storage):
    study_id = study_with_z_as_float(storage)
    with pytest.raises(ValueError):
        storage.set_trial_param(storage.create_new_trial(study_id)._trial_id, "z", Z, 1)
    return study_id


def set_param_on_an_unknown_trial(storage):
    study = storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    with pytest.raises(KeyError):
        storage.set_trial_param(7, "z", Z, 1)
    return study.id


def template_held_as_another_kind(storage):
    study_id = study_with_z_as_float(storage)
    with pytest.raises(ValueError):
        storage.create_new_trial(study_id, z_template())
    assert storage.get_n_trials(study_id) == 1
    return study_id


def template_into_an_unknown_study(storage):
    study = storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    with pytest.raises(KeyError):
        storage.create_new_trial(study.id + 1, z_template())
    return study.id


@pytest.mark.parametrize("store", PERSISTENT, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "refused",
    [
        set_param_on_a_finished_trial,
        set_param_held_as_another_kind,
        set_param_on_an_unknown_trial,
        template_held_as_another_kind,
        template_into_an_unknown_study,
    ],
    ids=lambda f: f.__name__,
)
def test_a_refused_direct_storage_call_stores_no_labels(tmp_path, store, refused):
    storage, another = store(tmp_path)
    study_id = refused(storage)
    assert label_attrs(storage, study_id) == {}
    assert label_attrs(another(), study_id) == {}


@pytest.mark.parametrize("store", [journal, sqlite], ids=lambda f: f.__name__)
def test_a_shared_storage_never_changes_labels_that_a_stored_value_indexes(tmp_path, store):
    storage, another = store(tmp_path)
    study = first_study(storage)
    before = params(another())
    other = another()
    with pytest.raises(RuntimeError, match="^AttrOverwriteNotAllowed: The labels of parameter 'opt' are held"):
        other.set_study_system_attrs(study._study_id, {"category_labels:opt:0": "s:rmsprop"})
    # The same texts, labels of a name no value indexes, and other attributes are written.
    other.set_study_system_attrs(
        study._study_id,
        {"category_labels:opt:1": "s:adam", "category_labels:free:0": "s:x", "note": "kept"},
    )
    assert params(another()) == before
    assert another().get_category_labels(study._study_id, "opt", 2) == CHOICES
    assert another().get_study(study._study_id).system_attrs["note"] == "kept"
    assert another().get_category_labels(study._study_id, "free", 1) == ["x"]


WORKER = """
import os, sys, time
import kavelin
kind, path, start, choices = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(",")
storage = kavelin.SQLite3Storage(path) if kind == "sqlite" else kavelin.JournalFileStorage(path)
study = kavelin.load_study(study_name="s", storage=storage)
print("ready", flush=True)
while not os.path.exists(start):
    time.sleep(0.001)
for _ in range(4):
    trial = study.ask()
    try:
        got = trial.suggest_categorical("z", choices)
    except RuntimeError as error:
        assert "IncompatibleDistribution" in str(error), error
        study.tell(trial.number, state=kavelin.TrialState.FAIL)
        continue
    trial.set_user_attr("got", got)
    study.tell(trial.number, 0.0)
"""


@pytest.mark.parametrize("kind", ["sqlite", "journal"])
@pytest.mark.parametrize(
    "stale",
    [{}, {"category_labels:z:0": "s:a", "category_labels:z:1": "s:b"}],
    ids=["new parameter", "labels no trial holds"],
)
@pytest.mark.parametrize("same_choices", [True, False], ids=["same choices", "each its own choices"])
def test_workers_starting_together_store_values_that_read_back_as_drawn(tmp_path, kind, stale, same_choices):
    """Six processes suggest one parameter at once, on a new study or over labels left behind: one
    list of choices is stored, and every finished trial's value reads back as the choice drawn."""
    import os
    import subprocess
    import sys

    path = str(tmp_path / ("db.sqlite3" if kind == "sqlite" else "journal.log"))
    storage = kavelin.SQLite3Storage(path) if kind == "sqlite" else kavelin.JournalFileStorage(path)
    study = kavelin.create_study(study_name="s", storage=storage)
    if stale:
        storage.set_study_system_attrs(study._study_id, stale)
    start = tmp_path / "start"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    lists = [["p", "q", "r"] if same_choices else [f"w{i}-0", f"w{i}-1"] for i in range(6)]
    workers = [
        subprocess.Popen([sys.executable, "-c", WORKER, kind, path, str(start), ",".join(choices)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        for choices in lists
    ]
    for worker in workers:
        assert worker.stdout.readline().strip() == "ready", worker.stderr.read()
    start.write_text("")
    for worker in workers:
        out, err = worker.communicate(timeout=120)
        assert worker.returncode == 0, err
    reader = kavelin.SQLite3Storage(path) if kind == "sqlite" else kavelin.JournalFileStorage(path)
    trials = kavelin.load_study("s", reader).trials
    complete = [t for t in trials if t.state is kavelin.TrialState.COMPLETE]
    assert [t.params["z"] for t in complete] == [t.user_attrs["got"] for t in complete]
    stored = [choices for choices in lists if reader.get_category_labels(study._study_id, "z", len(choices)) == choices]
    assert stored and all(t.params["z"] in stored[0] for t in complete)
    if same_choices:
        assert len(complete) == 24
    else:
        assert len(complete) >= 4
