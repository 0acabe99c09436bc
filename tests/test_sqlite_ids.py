"""SQLite files never hand a deleted study's id, or its trials' ids, to a later study, so a process
still holding the old ids cannot write into the new study: new files number rows with AUTOINCREMENT,
files with the plain keys other tools make keep the ids they retire in a table of their own. Two
storage objects on one file share nothing but the file, as two processes do."""

import re
import sqlite3
from contextlib import closing

import pytest

import kavelin
from kavelin import StudyDirection, TrialState
from sqlite_by_hand import delete_study_by_hand

MIN = StudyDirection.MINIMIZE


def plain_schema_file(tmp_path):
    """A file laid out as other tools write it: the same tables with plain integer keys, without our
    column and indexes. Made from the statements a new file gets, with those parts taken out."""
    model = str(tmp_path / "model.sqlite3")
    kavelin.SQLite3Storage(model)
    with closing(sqlite3.connect(model)) as conn, conn:
        tables = conn.execute(
            "SELECT sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
        ).fetchall()
    path = str(tmp_path / "plain.sqlite3")
    with closing(sqlite3.connect(path)) as conn, conn:
        for (sql,) in tables:
            sql = sql.replace(" AUTOINCREMENT", "")
            sql = re.sub(r"\t--[^\n]*\n", "", sql)
            sql = sql.replace("\tdiscarded_at DATETIME,\n", "")
            assert "AUTOINCREMENT" not in sql and "discarded_at" not in sql
            conn.execute(sql)
        conn.execute("CREATE UNIQUE INDEX ix_studies_study_name ON studies (study_name)")
        conn.execute("CREATE INDEX trials_study_id_key ON trials (study_id)")
        conn.execute("INSERT INTO version_info VALUES (1, 12, '3.0.0')")
    return path


def file_of(layout, tmp_path):
    if layout == "new":
        return str(tmp_path / "db.sqlite3")
    return plain_schema_file(tmp_path)


LAYOUTS = ["new", "plain"]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_tell_of_a_deleted_studys_trial_never_reaches_its_successor(tmp_path, layout):
    path = file_of(layout, tmp_path)
    a, b = kavelin.SQLite3Storage(path), kavelin.SQLite3Storage(path)

    old = kavelin.create_study(storage=b, study_name="S")
    running = old.ask()
    running.suggest_float("x", 0.0, 1.0)

    a.delete_study(old._study_id)
    new = kavelin.create_study(storage=a, study_name="S2")
    own = new.ask()

    # "Failed to tell: TrialNotFound ..." (or the study's absence, when that is seen first).
    with pytest.raises((KeyError, RuntimeError), match="(Trial|Study) ?[Nn]ot ?[Ff]ound"):
        old.tell(running.number, 1.0)
    new.tell(own.number, 2.0)
    [trial] = a.get_trials(new._study_id)
    assert (trial.state, trial.values, trial.params) == (TrialState.COMPLETE, [2.0], {})


@pytest.mark.parametrize("layout", LAYOUTS)
def test_ids_of_a_deleted_study_are_never_given_again(tmp_path, layout):
    path = file_of(layout, tmp_path)
    a, b = kavelin.SQLite3Storage(path), kavelin.SQLite3Storage(path)
    first = a.create_new_study("first", [MIN])
    first_trial = a.create_new_trial(first.id)

    b.delete_study(first.id)
    second = b.create_new_study("second", [MIN])
    second_trial = b.create_new_trial(second.id)

    assert second.id > first.id
    assert second_trial._trial_id > first_trial._trial_id
    assert second_trial.number == 0
    # The old ids name nothing, for either object.
    for storage in (a, b):
        with pytest.raises(KeyError, match="Trial not found"):
            storage.set_trial_state_values(first_trial._trial_id, TrialState.COMPLETE, [1.0])
    assert b.get_trial(second_trial._trial_id).state == TrialState.RUNNING


def test_plain_layout_file_keeps_opening_and_working(tmp_path):
    path = plain_schema_file(tmp_path)
    with closing(sqlite3.connect(path)) as conn, conn:
        before = conn.execute("SELECT name, sql FROM sqlite_master WHERE name IN "
                              "('studies', 'trials')").fetchall()
    storage = kavelin.SQLite3Storage(path)
    study = kavelin.create_study(storage=storage, study_name="s")
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), n_trials=3)
    storage.delete_study(study._study_id)
    again = kavelin.create_study(storage=kavelin.SQLite3Storage(path), study_name="s")
    again.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), n_trials=2)
    assert [(t.number, t.state) for t in again.trials] == \
        [(0, TrialState.COMPLETE), (1, TrialState.COMPLETE)]
    with closing(sqlite3.connect(path)) as conn, conn:
        # The tables keep their layout (only our column is added) and the version row stays.
        after = dict(conn.execute("SELECT name, sql FROM sqlite_master WHERE name IN "
                                  "('studies', 'trials')").fetchall())
        assert conn.execute("SELECT * FROM version_info").fetchall() == [(1, 12, "3.0.0")]
    assert after["studies"] == dict(before)["studies"]
    assert "AUTOINCREMENT" not in after["trials"]


def test_new_file_keeps_the_version_row_and_table_names(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    kavelin.SQLite3Storage(path)
    with closing(sqlite3.connect(path)) as conn, conn:
        assert conn.execute("SELECT * FROM version_info").fetchall() == [(1, 12, "4.6.0.dev")]
        # A reader that knows only the plain layout still reads and writes it with plain SQL.
        conn.execute("INSERT INTO studies (study_name) VALUES ('by hand')")
        conn.execute("INSERT INTO trials (number, study_id, state) VALUES (0, 1, 'RUNNING')")
    storage = kavelin.SQLite3Storage(path)
    [study] = storage.get_studies()
    assert (study.id, study.name) == (1, "by hand")
    assert storage.create_new_trial(study.id).number == 1


@pytest.mark.parametrize("write", ["state", "param", "intermediate", "attrs"])
def test_a_write_to_a_deleted_studys_trial_never_reaches_the_trial_that_took_its_ids(tmp_path, write):
    # A study deleted by another tool on a plain-layout file: the successor's trial takes the very
    # study id, trial id and number; only its start tells it apart, and the write must not land on it.
    path = plain_schema_file(tmp_path)
    a, b = kavelin.SQLite3Storage(path), kavelin.SQLite3Storage(path)
    first = b.create_new_study("first", [MIN])
    old_trial = b.create_new_trial(first.id)

    delete_study_by_hand(path, first.id)
    second = a.create_new_study("second", [MIN])
    new_trial = a.create_new_trial(second.id)
    assert (second.id, new_trial._trial_id, new_trial.number) == (first.id, old_trial._trial_id, 0)

    attempt = {
        "state": lambda: b.set_trial_state_values(old_trial._trial_id, TrialState.COMPLETE, [1.0]),
        "param": lambda: b.set_trial_param(old_trial._trial_id, "x", kavelin.Distribution.float(0.0, 1.0), 0.5),
        "intermediate": lambda: b.set_trial_intermediate_value(old_trial._trial_id, 0, 1.0),
        "attrs": lambda: b.set_trial_user_attrs(old_trial._trial_id, {"k": "v"}),
    }[write]
    with pytest.raises(KeyError, match="Trial not found"):
        attempt()
    trial = a.get_trial(new_trial._trial_id)
    assert (trial.state, trial.params, trial.intermediate_values, trial.user_attrs) == (
        TrialState.RUNNING, {}, {}, {})


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_study_deleted_by_another_object_takes_no_more_trials(tmp_path, layout):
    path = file_of(layout, tmp_path)
    a, b = kavelin.SQLite3Storage(path), kavelin.SQLite3Storage(path)
    old = kavelin.create_study(storage=b, study_name="S")
    old.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), n_trials=3)

    a.delete_study(old._study_id)
    new = kavelin.create_study(storage=a, study_name="S2")
    new.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), n_trials=1)

    # The process that held the deleted study neither asks in its name nor in its successor's.
    with pytest.raises(KeyError, match="Study not found"):
        old.ask()
    assert [t.number for t in kavelin.load_study("S2", kavelin.SQLite3Storage(path)).trials] == [0]
