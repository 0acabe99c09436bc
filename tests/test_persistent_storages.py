"""JournalFileStorage and SQLite3Storage: construction, what they create on disk, their errors, and
the storage method set over files that outlive the objects."""

import os
import pathlib
import re
import sqlite3
import threading
from contextlib import closing

import pytest

import kavelin
from kavelin import Distribution, StudyDirection, TrialState
from kavelin.exceptions import DuplicatedStudyError

MIN = StudyDirection.MINIMIZE
MAX = StudyDirection.MAXIMIZE

METHODS = [
    "create_new_study", "delete_study", "create_new_trial", "set_trial_param",
    "set_category_labels", "get_category_labels", "set_trial_state_values", "get_studies",
    "get_study", "get_trials", "get_n_trials", "get_trial", "get_cached_trial",
    "get_trial_number_from_id", "get_study_user_attr", "get_study_system_attr",
    "get_trial_id_from_study_id_trial_number", "set_study_system_attrs", "set_study_user_attrs",
    "set_trial_system_attrs", "set_trial_user_attrs", "set_trial_intermediate_value",
    "discard_trials", "may_omit_trials",
]

# The full text of a core error: "Kind: message (at file:line)".
LOCATED = r" \(at [\w/.]+:\d+\)$"


def message(excinfo):
    return excinfo.value.args[0]


@pytest.fixture(params=["journal", "sqlite"])
def kind(request):
    return request.param


@pytest.fixture
def path(tmp_path, kind):
    return str(tmp_path / ("journal.log" if kind == "journal" else "db.sqlite3"))


def open_storage(kind, path, **kwargs):
    cls = kavelin.JournalFileStorage if kind == "journal" else kavelin.SQLite3Storage
    return cls(path, **kwargs)


def schema(path):
    with closing(sqlite3.connect(path)) as conn, conn:
        return sorted(conn.execute("SELECT type, name, sql FROM sqlite_master").fetchall(),
                      key=lambda row: (row[0], row[1]))


# --- the classes --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, signature",
    [
        (kavelin.JournalFileStorage, "(file_path, *, apply_discard=False)"),
        (kavelin.SQLite3Storage, "(file_path, *, create_database=True, apply_discard=False)"),
    ],
)
def test_class_shape(cls, signature, tmp_path):
    assert cls.__module__ == "kavelin"
    assert cls.__text_signature__ == signature
    assert cls.__doc__ in (None, "")
    assert [name for name in vars(cls) if not name.startswith("__")] == METHODS
    for name in METHODS:
        assert getattr(cls, name).__text_signature__ == \
            getattr(kavelin.InMemoryStorage, name).__text_signature__
    assert type("Sub", (cls,), {}).__base__ is cls  # open to subclasses; the class stays immutable
    assert isinstance(cls(str(tmp_path / "f")), kavelin.Storage)


@pytest.mark.parametrize(
    "args, kwargs, note",
    [
        ((pathlib.Path("x"),), {}, "file_path"),
        ((b"x",), {}, "file_path"),
        (("x",), {"apply_discard": 1}, "apply_discard"),
        (("x",), {"apply_discard": None}, "apply_discard"),
        (("x", False), {}, None),  # the flags are keyword-only
        ((), {}, None),
        (("x",), {"other": True}, None),
    ],
)
def test_constructor_argument_errors(kind, tmp_path, monkeypatch, args, kwargs, note):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as excinfo:
        open_storage(kind, *args, **kwargs)
    if note is not None:
        assert excinfo.value.__notes__ == [f"while processing '{note}'"]
    assert os.listdir(tmp_path) == []


def test_sqlite_create_database_flag_is_a_bool(tmp_path):
    with pytest.raises(TypeError) as excinfo:
        kavelin.SQLite3Storage(str(tmp_path / "db"), create_database=1)
    assert excinfo.value.__notes__ == ["while processing 'create_database'"]


def test_numpy_bool_is_accepted(tmp_path):
    numpy = pytest.importorskip("numpy")
    storage = kavelin.JournalFileStorage(str(tmp_path / "j"), apply_discard=numpy.bool_(True))
    s = storage.create_new_study("s", [MIN])
    storage.create_new_trial(s.id)
    storage.discard_trials([0])
    assert storage.get_trials(s.id) == []


# --- JournalFileStorage on disk -----------------------------------------------------------------


def test_journal_creates_missing_file_with_umask_mode(tmp_path):
    path = tmp_path / "journal.log"
    old = os.umask(0o027)
    try:
        storage = kavelin.JournalFileStorage(str(path))
    finally:
        os.umask(old)
    assert path.read_bytes() == b""
    assert path.stat().st_mode & 0o777 == 0o640
    assert storage.get_studies() == []
    # No lock file is left behind; the lock exists only while an append runs.
    storage.create_new_study("s", [MIN])
    assert sorted(os.listdir(tmp_path)) == ["journal.log"]


def test_journal_leaves_existing_file_alone(tmp_path):
    path = tmp_path / "journal.log"
    path.write_bytes(b"")
    os.chmod(path, 0o600)
    before = path.stat()
    kavelin.JournalFileStorage(str(path))
    after = path.stat()
    assert (after.st_mtime_ns, after.st_size, after.st_mode) == \
        (before.st_mtime_ns, before.st_size, before.st_mode)


def test_journal_relative_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    kavelin.JournalFileStorage("rel.log").create_new_study("s", [MIN])
    assert (tmp_path / "rel.log").stat().st_size > 0


@pytest.mark.parametrize(
    "name, inner",
    [
        ("missing/journal.log", "{path}: No such file or directory (os error 2)"),
        ("journal\0.log", "file name contained an unexpected NUL byte"),
    ],
)
def test_journal_file_cannot_be_created(tmp_path, name, inner):
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.JournalFileStorage(str(tmp_path / name))
    inner = inner.format(path=tmp_path / name)
    expected = re.escape(f"Failed to create journal file: StorageError: {inner}") + LOCATED
    assert re.fullmatch(expected, message(excinfo))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("content", [None, b"garbage\n{}\n"])
def test_journal_that_cannot_be_replayed(tmp_path, content):
    path = tmp_path / "journal"
    if content is None:
        path.mkdir()  # its status can be read, so it is not created; the replay refuses it
    else:
        path.write_bytes(content)
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.JournalFileStorage(str(path))
    assert message(excinfo).startswith("Failed to create journal storage: StorageError: ")
    assert re.search(LOCATED, message(excinfo))


def test_two_journal_objects_on_one_file_see_each_other(tmp_path):
    path = str(tmp_path / "journal.log")
    first = kavelin.JournalFileStorage(path)
    second = kavelin.JournalFileStorage(path)
    s = first.create_new_study("s", [MIN])
    assert [x.name for x in second.get_studies()] == ["s"]
    numbers = []
    for storage in (first, second, first, second):
        numbers.append(storage.create_new_trial(s.id).number)
    assert numbers == [0, 1, 2, 3]
    assert [t.number for t in first.get_trials(s.id)] == [0, 1, 2, 3]
    with pytest.raises(DuplicatedStudyError):
        second.create_new_study("s", [MAX])


def test_journal_apply_discard_is_per_object(tmp_path):
    path = str(tmp_path / "journal.log")
    applying = kavelin.JournalFileStorage(path, apply_discard=True)
    plain = kavelin.JournalFileStorage(path)
    s = applying.create_new_study("s", [MIN])
    for _ in range(3):
        applying.create_new_trial(s.id)
    plain.discard_trials([1])  # recorded by either; applied only by the object that applies it
    assert [t.number for t in applying.get_trials(s.id)] == [0, 2]
    assert [t.number for t in plain.get_trials(s.id)] == [0, 1, 2]
    assert applying.may_omit_trials() is True
    assert plain.may_omit_trials() is False
    # A new object replays the record the same way.
    assert [t.number for t in kavelin.JournalFileStorage(path, apply_discard=True)
            .get_trials(s.id)] == [0, 2]


# --- SQLite3Storage on disk ---------------------------------------------------------------------


def test_sqlite_creates_schema_once(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    storage = kavelin.SQLite3Storage(path)
    tables = {name for kind, name, _ in schema(path) if kind == "table"}
    assert {"studies", "trials", "version_info", "trial_values", "trial_params"} <= tables
    with closing(sqlite3.connect(path)) as conn, conn:
        columns = [row[1] for row in conn.execute("PRAGMA table_info(trials)")]
    assert "discarded_at" in columns
    assert storage.may_omit_trials() is False
    before = schema(path)
    kavelin.SQLite3Storage(path)
    assert schema(path) == before


def test_sqlite_without_create_database_refuses_a_new_file(tmp_path):
    # Refused at once (tests/test_sqlite_open.py has the cases), and no file is made.
    path = str(tmp_path / "db.sqlite3")
    with pytest.raises(RuntimeError, match="there is no database file"):
        kavelin.SQLite3Storage(path, create_database=False)
    assert os.listdir(tmp_path) == []


def test_sqlite_apply_discard_needs_the_column(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    kavelin.SQLite3Storage(path)
    with closing(sqlite3.connect(path)) as conn, conn:  # the schema as other tools write it
        conn.execute("DROP INDEX trials_study_id_discarded_at_key")
        conn.execute("ALTER TABLE trials DROP COLUMN discarded_at")
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.SQLite3Storage(path, create_database=False, apply_discard=True)
    assert re.fullmatch(
        re.escape("StorageError: apply_discard requires the Kavelin-specific `discarded_at` column "
                  "on the trials table. Open the database with create_database enabled to add it.")
        + LOCATED, message(excinfo))
    # With the schema step the column is added and the object is built.
    storage = kavelin.SQLite3Storage(path, apply_discard=True)
    assert storage.may_omit_trials() is True
    # Once the column exists, the flag needs no schema step.
    again = kavelin.SQLite3Storage(path, create_database=False, apply_discard=True)
    s = again.create_new_study("s", [MIN])
    ids = [again.create_new_trial(s.id)._trial_id for _ in range(3)]
    again.discard_trials([ids[1]])
    assert [t.number for t in again.get_trials(s.id)] == [0, 2]
    assert [t.number for t in kavelin.SQLite3Storage(path).get_trials(s.id)] == [0, 1, 2]


def test_sqlite_open_failures(tmp_path):
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.SQLite3Storage(str(tmp_path / "missing" / "db.sqlite3"))
    assert message(excinfo).startswith("Failed to open the SQLite3 file: StorageError: "
                                       f"Failed to open {tmp_path}/missing/db.sqlite3: ")
    assert not (tmp_path / "missing").exists()

    with pytest.raises(RuntimeError) as excinfo:
        kavelin.SQLite3Storage(str(tmp_path / "nul\0.db"))
    assert message(excinfo).startswith(
        "Failed to open the SQLite3 file: StorageError: Failed to open ")
    assert os.listdir(tmp_path) == []

    not_a_database = tmp_path / "text.db"
    not_a_database.write_bytes(b"x" * 4096)
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.SQLite3Storage(str(not_a_database))
    assert message(excinfo).startswith(
        "Failed to open the SQLite3 file: StorageError: Failed to inspect trials schema: ")
    assert not_a_database.read_bytes() == b"x" * 4096


def test_sqlite_schema_step_failure_changes_nothing(tmp_path):
    path = tmp_path / "db.sqlite3"
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("CREATE TABLE other (x)")
    before = schema(str(path))
    # A URI file name opened read-only: the path reaches SQLite as a URI.
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.SQLite3Storage(f"file:{path}?mode=ro")
    assert message(excinfo).startswith("Failed to create the database: StorageError: ")
    assert re.search(LOCATED, message(excinfo))
    assert schema(str(path)) == before
    # Without the schema step the file is looked at through the URI too, and refused unchanged.
    with pytest.raises(RuntimeError, match="it holds no kavelin database"):
        kavelin.SQLite3Storage(f"file:{path}?mode=ro", create_database=False)
    assert schema(str(path)) == before


def test_sqlite_objects_on_one_file_share_only_the_file(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    first = kavelin.SQLite3Storage(path)
    second = kavelin.SQLite3Storage(path)
    s = first.create_new_study("s", [MIN])
    assert second.create_new_trial(s.id).number == 0
    assert first.create_new_trial(s.id).number == 1
    first.set_trial_state_values(1, TrialState.COMPLETE, [2.0])
    assert second.get_trial(1).values == [2.0]
    assert second.get_n_trials(s.id, states=[TrialState.COMPLETE]) == 1


# --- the storage method set over files ----------------------------------------------------------


def test_method_set_round_trip_through_the_file(kind, path):
    storage = open_storage(kind, path)
    s = storage.create_new_study("s", [MIN, MAX])
    storage.set_study_user_attrs(s.id, {"u": "1"})
    storage.set_study_system_attrs(s.id, {"k": "v"})
    t0 = storage.create_new_trial(s.id)
    t1 = storage.create_new_trial(s.id)
    storage.set_trial_param(t0._trial_id, "x", Distribution.float(0.0, 1.0), 0.25)
    storage.set_trial_param(t0._trial_id, "n", Distribution.int(1, 9, step=2), 5)
    choices = Distribution.categorical(["a", 1, None, True, 2.5])
    storage.set_trial_param(t0._trial_id, "c", choices, 2)
    storage.set_trial_user_attrs(t0._trial_id, {"tu": "x"})
    storage.set_trial_system_attrs(t0._trial_id, {"ts": "y"})
    storage.set_trial_intermediate_value(t0._trial_id, 3, 0.5)
    storage.set_trial_state_values(t0._trial_id, TrialState.COMPLETE, [1.5, -2.0])
    storage.set_trial_state_values(t1._trial_id, TrialState.PRUNED)
    del storage

    reopened = open_storage(kind, path)
    [study] = reopened.get_studies()
    assert (study.id, study.name, study.directions) == (s.id, "s", [MIN, MAX])
    assert study.user_attrs == {"u": "1"}
    assert reopened.get_study_system_attr(s.id, "k") == "v"
    assert reopened.get_category_labels(s.id, "c", 5) == ["a", 1, None, True, 2.5]
    trial = reopened.get_trial(t0._trial_id)
    assert trial.state == TrialState.COMPLETE and trial.values == [1.5, -2.0]
    assert trial.params == {"x": 0.25, "n": 5, "c": None}
    assert trial.intermediate_values == {3: 0.5}
    assert trial.user_attrs == {"tu": "x"} and trial.system_attrs["ts"] == "y"
    assert trial.datetime_start is not None and trial.datetime_complete is not None
    assert [(t.number, t.state) for t in reopened.get_trials(s.id)] == \
        [(0, TrialState.COMPLETE), (1, TrialState.PRUNED)]
    assert reopened.get_n_trials(s.id, states=[TrialState.PRUNED]) == 1
    assert reopened.get_trial_id_from_study_id_trial_number(s.id, 1) == t1._trial_id
    assert reopened.get_trial_number_from_id(t1._trial_id) == 1
    with pytest.raises(ValueError, match="Cannot overwrite category labels for parameter 'c'"):
        reopened.set_category_labels(s.id, "c", ["b"])
    reopened.delete_study(s.id)
    assert open_storage(kind, path).get_studies() == []


def test_errors_reach_python_as_for_every_storage(kind, path):
    storage = open_storage(kind, path)
    s = storage.create_new_study("s", [MIN])
    t = storage.create_new_trial(s.id)
    storage.set_trial_state_values(t._trial_id, TrialState.COMPLETE, [1.0])
    with pytest.raises(KeyError, match="Trial not found"):
        storage.get_trial(99)
    with pytest.raises(KeyError, match="Study not found"):
        storage.get_study(99)
    with pytest.raises(KeyError, match="Attribute not found"):
        storage.get_study_user_attr(s.id, "missing")
    with pytest.raises(DuplicatedStudyError):
        storage.create_new_study("s", [MIN])
    with pytest.raises(kavelin.exceptions.UpdateFinishedTrialError):
        storage.set_trial_param(t._trial_id, "x", Distribution.float(0, 1), 0.5)
    with pytest.raises(ValueError, match="values must be specified"):
        storage.set_trial_state_values(t._trial_id, TrialState.COMPLETE)
    with pytest.raises(OverflowError):
        storage.get_trial(-1)


def test_template_trial_copied_between_persistent_storages(tmp_path):
    journal = kavelin.JournalFileStorage(str(tmp_path / "j.log"))
    db = kavelin.SQLite3Storage(str(tmp_path / "db.sqlite3"))
    src = journal.create_new_study("s", [MIN])
    t = journal.create_new_trial(src.id)
    journal.set_trial_param(t._trial_id, "x", Distribution.float(0.0, 1.0), 0.75)
    journal.set_trial_state_values(t._trial_id, TrialState.COMPLETE, [3.0])
    dst = db.create_new_study("d", [MIN])
    copy = db.create_new_trial(dst.id, template_trial=journal.get_trials(src.id)[0])
    assert copy.state == TrialState.COMPLETE
    assert db.get_trial(copy._trial_id).params == {"x": 0.75}
    assert db.get_trial(copy._trial_id).values == [3.0]


def test_studies_over_persistent_storages(kind, path):
    storage = open_storage(kind, path)
    study = kavelin.create_study(storage=storage, study_name="opt",
                                 sampler=kavelin.RandomSampler(seed=1))
    assert study.storage is storage
    study.optimize(lambda t: (t.suggest_float("x", -1, 1) ** 2), 6)
    loaded = kavelin.load_study("opt", open_storage(kind, path))
    assert [t.number for t in loaded.trials] == list(range(6))
    assert loaded.best_trial.value == study.best_trial.value
    copied_to = kavelin.InMemoryStorage()
    kavelin.copy_study(from_study_name="opt", from_storage=open_storage(kind, path),
                       to_storage=copied_to)
    assert len(copied_to.get_trials(0)) == 6


def test_threads_share_one_persistent_storage(kind, path):
    storage = open_storage(kind, path)
    s = storage.create_new_study("s", [MIN])
    errors = []

    def work():
        try:
            for _ in range(10):
                t = storage.create_new_trial(s.id)
                storage.set_trial_state_values(t._trial_id, TrialState.COMPLETE, [float(t.number)])
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    trials = open_storage(kind, path).get_trials(s.id)
    assert [t.number for t in trials] == list(range(40))
    assert len({t._trial_id for t in trials}) == 40
