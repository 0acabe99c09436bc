"""The choices of a categorical parameter, once stored for a study, are the only ones it takes:
every storage refuses other choices the same way, changes nothing, and keeps reading."""

import struct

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


HELD_LABEL_REFUSED = (
    "^AttrOverwriteNotAllowed: The labels of parameter 'opt' are held by trials of the study and cannot "
    "change: key=category_labels:opt:0 "
)


@pytest.mark.parametrize("store", STORES, ids=lambda f: f.__name__)
def test_no_storage_changes_labels_that_a_stored_value_indexes(tmp_path, store):
    storage, another = store(tmp_path)
    study = first_study(storage)
    before = params(another())
    other = another()
    with pytest.raises(RuntimeError, match=HELD_LABEL_REFUSED):
        other.set_study_system_attrs(study._study_id, {"category_labels:opt:0": "s:rmsprop", "late": "x"})
    assert "late" not in another().get_study(study._study_id).system_attrs
    # The same texts, labels of a name no value indexes, and other attributes are written.
    other.set_study_system_attrs(
        study._study_id,
        {"category_labels:opt:1": "s:adam", "category_labels:free:0": "s:x", "note": "kept"},
    )
    assert params(another()) == before
    assert another().get_category_labels(study._study_id, "opt", 2) == CHOICES
    assert another().get_study(study._study_id).system_attrs["note"] == "kept"
    assert another().get_category_labels(study._study_id, "free", 1) == ["x"]


def test_a_storage_written_in_python_has_the_last_word_on_its_labels():
    """The adapter's local copy follows labels the object holds, even ones values index."""
    backend = DictStorage()
    study = first_study(backend)
    relabelled = ["rmsprop", "nadam"]
    backend.studies[study._study_id].system_attrs.update(
        {"category_labels:opt:0": "s:rmsprop", "category_labels:opt:1": "s:nadam"}
    )
    trial = study.ask()
    assert trial.suggest_categorical("opt", relabelled) in relabelled
    held = backend.trials_of(study._study_id)
    assert [t.params["opt"] for t in study.trials] == [relabelled[int(t.internal_params["opt"])] for t in held]


# --- choices are compared as their labels are stored -------------------------------------------

NAN = float("nan")


def python_object(tmp_path):
    backend = DictStorage()
    return backend, lambda: backend


def stored_form(value):
    """What a label keeps of a value: its type and, for a float, every bit (sign of zero, NaN)."""
    return (type(value).__name__, struct.pack("<d", value) if isinstance(value, float) else value)


# The second list names other stored labels than the first, though some compare equal by value.
RELABELLINGS = [
    ([0.0, -0.0], [-0.0, 0.0]),
    ([-0.0, 1.0], [0.0, 1.0]),
    ([NAN, 1.0], [-NAN, 1.0]),
    ([0, 1], [0.0, 1.0]),
    ([False, True], [0, 1]),
    ([0.0, 1.0], [False, True]),
]


@pytest.mark.parametrize("store", STORES + [python_object], ids=lambda f: f.__name__)
@pytest.mark.parametrize("first, second", RELABELLINGS, ids=repr)
def test_choices_that_differ_only_as_stored_are_other_choices(tmp_path, store, first, second):
    storage, another = store(tmp_path)
    study = kavelin.create_study(study_name="s", storage=storage)
    drawn = []
    study.optimize(lambda t: drawn.append(t.suggest_categorical("z", first)) or 0.0, 4)
    trial = kavelin.load_study("s", another()).ask()
    with pytest.raises(RuntimeError, match="Failed to suggest categorical: IncompatibleDistribution"):
        trial.suggest_categorical("z", second)
    for reader in (storage, another()):
        read = [t.params["z"] for t in kavelin.load_study("s", reader).trials if "z" in t.params]
        assert [stored_form(v) for v in read] == [stored_form(v) for v in drawn]


@pytest.mark.parametrize("store", STORES + [python_object], ids=lambda f: f.__name__)
@pytest.mark.parametrize("choices", [[0.0, -0.0], [-0.0, NAN], [-NAN, 0.0]], ids=repr)
def test_choices_stored_alike_are_taken_again_and_read_back_as_drawn(tmp_path, store, choices):
    storage, another = store(tmp_path)
    study = kavelin.create_study(study_name="s", storage=storage)
    drawn = []
    for user in (storage, another()):
        # A copy of each float: an equal list of other objects.
        again = [struct.unpack("<d", struct.pack("<d", c))[0] for c in choices]
        kavelin.load_study("s", user).optimize(lambda t: drawn.append(t.suggest_categorical("z", again)) or 0.0, 3)
    read = [t.params["z"] for t in kavelin.load_study("s", another()).trials]
    assert [stored_form(v) for v in read] == [stored_form(v) for v in drawn]


@pytest.mark.parametrize("store", STORES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("first, second", RELABELLINGS, ids=repr)
@pytest.mark.parametrize("method", ["set_category_labels", "set_trial_param"])
def test_storage_methods_refuse_labels_that_differ_only_as_stored(tmp_path, store, first, second, method):
    storage, another = store(tmp_path)
    study = storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    storage.set_category_labels(study.id, "z", first)
    trial_id = storage.create_new_trial(study.id)._trial_id
    with pytest.raises(ValueError, match="^Cannot overwrite category labels for parameter 'z'$"):
        if method == "set_category_labels":
            storage.set_category_labels(study.id, "z", second)
        else:
            storage.set_trial_param(trial_id, "z", Distribution.categorical(second), 0)
    stored = another().get_category_labels(study.id, "z", 2)
    assert [stored_form(v) for v in stored] == [stored_form(v) for v in first]
    assert another().get_trial(trial_id).params == {}


@pytest.mark.parametrize("store", STORES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("choices", [[0.0, -0.0], [NAN, 1.0], [-NAN, -0.0]], ids=repr)
def test_storage_methods_take_labels_stored_alike_again(tmp_path, store, choices):
    storage, another = store(tmp_path)
    study = storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    storage.set_category_labels(study.id, "z", choices)
    for index, user in enumerate((storage, another())):
        again = [struct.unpack("<d", struct.pack("<d", c))[0] for c in choices]
        user.set_category_labels(study.id, "z", again)
        trial_id = user.create_new_trial(study.id)._trial_id
        user.set_trial_param(trial_id, "z", Distribution.categorical(again), index)
    read = [t.params["z"] for t in another().get_trials(study.id)]
    assert [stored_form(v) for v in read] == [stored_form(v) for v in choices]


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
        trial.set_user_attr("refused", str(error))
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
        return
    # Which worker's labels stick depends on the timing; whoever stored them last had its value
    # accepted, and from the first value on no other list is taken.
    assert complete
    failed = [t for t in trials if t.state is kavelin.TrialState.FAIL]
    assert len(complete) + len(failed) == 24
    # Both storages decide in one unit whether a value's labels are still its own (the journal under
    # its lock, SQLite in one write transaction): a refused suggestion stores nothing and says so
    # in the documented words.
    assert [t.params for t in failed] == [{} for _ in failed]
    for t in failed:
        assert "differ from those the study already holds" in t.user_attrs["refused"], t.user_attrs
