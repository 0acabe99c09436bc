"""Opening an SQLite file with create_database=False: only a file that already holds kavelin's
tables opens, anything else is refused at once with a clear error and nothing created beside it;
with create_database (the default) every such file gets the schema, as before."""

import os
import re
import sqlite3
from contextlib import closing

import pytest

import kavelin

ADVICE = "Open it with create_database enabled to"


def make_file(tmp_path, kind):
    path = tmp_path / "db.sqlite3"
    if kind == "empty file":
        path.write_bytes(b"")
    elif kind == "another program's tables":
        with closing(sqlite3.connect(path)) as conn, conn:
            conn.execute("CREATE TABLE measurements (x REAL)")
    elif kind == "part of the tables":
        with closing(sqlite3.connect(path)) as conn, conn:
            conn.execute("CREATE TABLE studies (study_id INTEGER PRIMARY KEY, study_name TEXT)")
    elif kind == "not a database":
        path.write_text("plain text, not a database\n" * 50)
    return str(path)


REFUSED = {
    "missing file": "there is no database file. " + ADVICE + " create one.",
    "missing directory": "there is no database file. " + ADVICE + " create one.",
    "empty file": "it holds no kavelin database. " + ADVICE + " create one.",
    "another program's tables": "it holds no kavelin database. " + ADVICE + " create one.",
    "part of the tables": "its kavelin database lacks the tables study_directions, trials, "
                          "trial_heartbeats, study_user_attributes, study_system_attributes, "
                          "trial_user_attributes, trial_system_attributes, trial_params, "
                          "trial_intermediate_values, trial_values. " + ADVICE + " add them.",
    "not a database": "file is not a database",
}


@pytest.mark.parametrize("apply_discard", [False, True])
@pytest.mark.parametrize("kind", REFUSED, ids=REFUSED.keys())
def test_opening_without_creating_refuses_a_file_without_the_schema(tmp_path, kind, apply_discard):
    if kind == "missing directory":
        path = str(tmp_path / "nowhere" / "db.sqlite3")
    else:
        path = make_file(tmp_path, kind)
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)
              if (tmp_path / name).is_file()}
    with pytest.raises(RuntimeError) as info:
        kavelin.SQLite3Storage(path, create_database=False, apply_discard=apply_discard)
    assert re.fullmatch(
        re.escape(f"Failed to open the SQLite3 file: StorageError: Failed to open {path}: "
                  + REFUSED[kind]) + r" \(at kavelin_storage/sqlite3_schema\.cpp:\d+\)",
        str(info.value)), str(info.value)
    # Nothing made, nothing changed.
    after = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)
             if (tmp_path / name).is_file()}
    assert after == before


def test_a_uri_path_is_looked_up_without_creating_it(tmp_path):
    path = tmp_path / "db.sqlite3"
    with pytest.raises(RuntimeError, match="there is no database file"):
        kavelin.SQLite3Storage(f"file:{path}?cache=private", create_database=False)
    assert os.listdir(tmp_path) == []
    kavelin.SQLite3Storage(str(path))
    kavelin.SQLite3Storage(f"file:{path}?cache=private", create_database=False)


def plain_version_12(path):
    """The schema as another tool writes it: every table, no discarded_at, no added indexes."""
    kavelin.SQLite3Storage(path)
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("DROP INDEX trials_study_id_discarded_at_key")
        conn.execute("DROP INDEX trials_study_id_number_key")
        conn.execute("ALTER TABLE trials DROP COLUMN discarded_at")


def test_opening_without_creating_takes_a_file_with_the_schema_as_it_is(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    plain_version_12(path)
    before = (tmp_path / "db.sqlite3").read_bytes()
    storage = kavelin.SQLite3Storage(path, create_database=False)
    assert storage.get_studies() == []
    assert (tmp_path / "db.sqlite3").read_bytes() == before
    # It still lacks what apply_discard needs, and says so.
    with pytest.raises(RuntimeError, match="apply_discard requires"):
        kavelin.SQLite3Storage(path, create_database=False, apply_discard=True)
    # A file kavelin made opens with everything.
    fresh = str(tmp_path / "fresh.db")
    kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(fresh))
    storage = kavelin.SQLite3Storage(fresh, create_database=False, apply_discard=True)
    assert [s.name for s in storage.get_studies()] == ["s"]


def test_opening_with_create_database_makes_the_schema_as_before(tmp_path):
    for kind in ["missing file", "empty file", "another program's tables"]:
        sub = tmp_path / kind.replace(" ", "_").replace("'", "")
        sub.mkdir()
        path = str(sub / "db.sqlite3") if kind == "missing file" else make_file(sub, kind)
        storage = kavelin.SQLite3Storage(path)
        study = kavelin.create_study(study_name="s", storage=storage)
        study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), 2)
        assert len(kavelin.SQLite3Storage(path, create_database=False).get_trials(
            study._study_id)) == 2
