"""A study deleted and another created in its place under the same id, seen by a second storage object
that held the first one.

SQLite files laid out with plain integer row ids hand the id of a study another tool deleted, and the
ids of its trials, to the next rows created; such files keep opening, so a storage object must notice
that what it holds under an id is no longer the study stored there.
"""

import sqlite3

import pytest

import kavelin
from dict_storage import DictStorage
from kavelin import TrialState
from sqlite_by_hand import delete_study_by_hand


def plain_id_file(tmp_path):
    """An SQLite file with the storage's tables, whose row ids are reused after a deletion."""
    template = tmp_path / "template.db"
    kavelin.SQLite3Storage(str(template))
    source = sqlite3.connect(template)
    statements = [
        sql
        for (sql,) in source.execute(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
            "ORDER BY rowid"
        )
    ]
    tables = [name for (name,) in source.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    rows = {
        table: source.execute(f'SELECT * FROM "{table}"').fetchall()
        for table in tables
        if not table.startswith("sqlite_")
    }
    source.close()
    path = tmp_path / "plain.db"
    target = sqlite3.connect(path)
    for sql in statements:
        target.execute(sql.replace("AUTOINCREMENT", ""))
    for table, content in rows.items():
        for row in content:
            marks = ", ".join("?" * len(row))
            target.execute(f'INSERT INTO "{table}" VALUES ({marks})', row)
    target.commit()
    target.close()
    return str(path)


def two_storages(tmp_path):
    path = plain_id_file(tmp_path)
    return path, kavelin.SQLite3Storage(path), kavelin.SQLite3Storage(path)


class IdReusingBackend(DictStorage):
    """A storage written in Python that gives out the lowest free ids above those in use."""

    def create_new_study(self, name, directions):
        self._next_study_id = max(self.studies, default=-1) + 1
        return super().create_new_study(name, directions)

    def create_new_trial(self, study_id, template_trial=None):
        self._next_trial_id = max(self.trials, default=-1) + 1
        return super().create_new_trial(study_id, template_trial)


# Each store gives two storage objects, a maker of fresh ones, and a deletion that frees the ids.
def sqlite_file(tmp_path):
    path, a, b = two_storages(tmp_path)
    return a, b, lambda: kavelin.SQLite3Storage(path), lambda study_id: delete_study_by_hand(
        path, study_id)


def python_backend(tmp_path):
    backend = IdReusingBackend()
    a = kavelin.CachedStorage(backend)
    return a, kavelin.CachedStorage(backend), lambda: kavelin.CachedStorage(backend), a.delete_study


def objective_over(choices):
    def objective(trial):
        x = trial.suggest_float("x", 0.0, 1.0)
        trial.suggest_categorical("opt", choices)
        return x

    return objective


def view(trials):
    return [(t.number, t.state, t.values, t.params) for t in trials]


@pytest.mark.parametrize("store", [sqlite_file, python_backend], ids=lambda f: f.__name__)
@pytest.mark.parametrize("old_trials, new_trials", [(3, 2), (3, 5), (1, 1)])
def test_a_replaced_study_is_read_afresh(tmp_path, store, old_trials, new_trials):
    a, b, fresh, delete = store(tmp_path)
    old = kavelin.create_study(study_name="s1", storage=a)
    old.optimize(objective_over(["sgd", "adam"]), n_trials=old_trials)
    seen_by_b = kavelin.load_study("s1", b)
    assert len(seen_by_b.trials) == old_trials
    seen_by_b.optimize(objective_over(["sgd", "adam"]), n_trials=1)  # b holds the labels too

    delete(old._study_id)
    new = kavelin.create_study(study_name="s2", storage=a)
    assert new._study_id == old._study_id  # the file hands the id out again
    new.optimize(objective_over(["x", "y", "z"]), n_trials=new_trials)

    loaded = kavelin.load_study("s2", b)
    assert view(loaded.trials) == view(new.trials)
    # The new study's choices are not checked against the old study's labels.
    loaded.optimize(objective_over(["x", "y", "z"]), n_trials=2)
    assert view(kavelin.load_study("s2", fresh()).trials) == view(loaded.trials)
    assert len(loaded.trials) == new_trials + 2
    assert {t.params["opt"] for t in loaded.trials} <= {"x", "y", "z"}


def test_an_enqueued_trial_under_a_reused_trial_id_runs(tmp_path):
    path, a, b = two_storages(tmp_path)
    queue = kavelin.SQLite3TrialQueue(str(tmp_path / "queue.db"), "ns")
    old = kavelin.create_study(study_name="s1", storage=b)
    old.optimize(objective_over(["sgd", "adam"]), n_trials=3)
    old_ids = [t._trial_id for t in old.trials]

    delete_study_by_hand(path, old._study_id)
    new = kavelin.create_study(study_name="s2", storage=a, trial_queue=queue)
    new.enqueue_trial({"x": 0.25, "opt": "y"})
    waiting = a.get_trials(new._study_id)
    assert [t.state for t in waiting] == [TrialState.WAITING]
    assert waiting[0]._trial_id in old_ids  # the file hands the trial id out again

    loaded = kavelin.load_study("s2", b, trial_queue=queue)
    loaded.optimize(objective_over(["x", "y", "z"]), n_trials=1)
    done = kavelin.SQLite3Storage(path).get_trials(new._study_id)
    assert [(t.state, t.params) for t in done] == [(TrialState.COMPLETE, {"x": 0.25, "opt": "y"})]
    assert b.get_trial(waiting[0]._trial_id).state == TrialState.COMPLETE


def test_a_study_made_again_under_its_name_and_id_is_read_afresh_once_a_trial_is_made(tmp_path):
    # Nothing read by name tells the two studies apart; the first trial created is numbered below
    # the trials held, which does.
    path, a, b = two_storages(tmp_path)
    old = kavelin.create_study(study_name="s", storage=b)
    old.optimize(objective_over(["sgd", "adam"]), n_trials=3)
    delete_study_by_hand(path, old._study_id)
    new = kavelin.create_study(study_name="s", storage=a)
    assert new._study_id == old._study_id
    new.optimize(objective_over(["x", "y", "z"]), n_trials=1)

    loaded = kavelin.load_study("s", b)
    loaded.optimize(objective_over(["x", "y", "z"]), n_trials=2)
    assert view(loaded.trials) == view(kavelin.load_study("s", kavelin.SQLite3Storage(path)).trials)
    assert len(loaded.trials) == 3


@pytest.mark.parametrize("obj", ["get_trials", "get_trials_diff"])
@pytest.mark.parametrize("wrap", [kavelin.ToNativeStorage, kavelin.CachedStorage],
                         ids=["ToNativeStorage", "CachedStorage"])
def test_a_trial_id_handed_to_another_study_leaves_the_surviving_study_usable(wrap, obj):
    """One adapter serves studies "a" and "b"; another client deletes "b", and the object gives b's
    trial id to a new trial of "a"."""
    from test_python_storage_follows_object import OBJECTS, reusing_ids

    ds = reusing_ids(OBJECTS[obj])()
    storage = wrap(ds)
    a = kavelin.create_study(study_name="a", storage=storage)
    b = kavelin.create_study(study_name="b", storage=storage)
    for study in (a, b):
        trial = study.ask()
        study.tell(trial.number, 1.0)
    gone = b.trials[0]._trial_id
    ds.delete_study(b._study_id)
    assert ds.create_new_trial(a._study_id).id == gone  # another client, in "a"
    assert [(t._trial_id, t.number) for t in a.trials] == [(0, 0), (gone, 1)]
    trial = a.ask()
    a.tell(trial.number, 2.0)
    a.tell(1, 3.0)
    again = kavelin.load_study(study_name="a", storage=storage)
    assert [(t.number, t.state, t.values) for t in again.trials] == [
        (0, TrialState.COMPLETE, [1.0]), (1, TrialState.COMPLETE, [3.0]),
        (2, TrialState.COMPLETE, [2.0])]
