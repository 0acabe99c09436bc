"""SQLite3TrialQueue and DirectoryTrialQueue, and trial queues written in Python."""

import os
import sqlite3
import threading
from contextlib import closing

import pytest

import kavelin
from kavelin.exceptions import StorageInternalError

TABLE_SQL = (
    "CREATE TABLE trial_queue (\n"
    "                rowid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                namespace TEXT NOT NULL,\n"
    "                trial_id INTEGER NOT NULL,\n"
    "                enqueued_at INTEGER NOT NULL,\n"
    "                sequence INTEGER NOT NULL\n"
    "            )"
)
INDEX_SQL = (
    "CREATE INDEX idx_trial_queue_namespace_order \n"
    "                ON trial_queue(namespace, enqueued_at, sequence)"
)


def message(excinfo):
    return excinfo.value.args[0]


def sqlite_master(path):
    with closing(sqlite3.connect(path)) as conn, conn:
        return sorted(conn.execute("SELECT type, name, sql FROM sqlite_master").fetchall(),
                      key=lambda row: (row[0], row[1]))


@pytest.fixture(params=["sqlite", "directory"])
def make_queue(request, tmp_path):
    """Makes a persistent queue; every call of one test opens the same one."""
    if request.param == "sqlite":
        return lambda: kavelin.SQLite3TrialQueue(str(tmp_path / "q.db"), "ns")
    return lambda: kavelin.DirectoryTrialQueue(str(tmp_path / "queue"))


# --- the classes --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, signature",
    [(kavelin.SQLite3TrialQueue, "(db_path, namespace)"),
     (kavelin.DirectoryTrialQueue, "(base_dir)")],
)
def test_class_shape(cls, signature):
    assert cls.__module__ == "kavelin"
    assert cls.__text_signature__ == signature
    assert cls.__doc__ in (None, "")
    assert [n for n in vars(cls) if not n.startswith("__")] == ["enqueue", "dequeue"]
    assert cls.enqueue.__text_signature__ == "($self, trial_id)"
    assert cls.dequeue.__text_signature__ == "($self)"
    assert type("Sub", (cls,), {}).__base__ is cls  # open to subclasses; the class stays immutable


@pytest.mark.parametrize(
    "build, note",
    [
        (lambda d: kavelin.SQLite3TrialQueue(3, "ns"), "db_path"),
        (lambda d: kavelin.SQLite3TrialQueue(str(d / "q.db"), None), "namespace"),
        (lambda d: kavelin.SQLite3TrialQueue(str(d / "q.db")), None),
        (lambda d: kavelin.DirectoryTrialQueue(d), "base_dir"),
        (lambda d: kavelin.DirectoryTrialQueue(), None),
        (lambda d: kavelin.DirectoryTrialQueue(str(d), "x"), None),
    ],
)
def test_constructor_argument_errors(tmp_path, build, note):
    with pytest.raises(TypeError) as excinfo:
        build(tmp_path)
    if note is not None:
        assert excinfo.value.__notes__ == [f"while processing '{note}'"]
    assert os.listdir(tmp_path) == []


# --- both queues --------------------------------------------------------------------------------


def test_first_in_first_out_and_persistent(make_queue):
    queue = make_queue()
    assert queue.dequeue() is None
    for trial_id in (5, 3, 4294967295, 0, 5):
        assert queue.enqueue(trial_id) is None
    assert queue.dequeue() == 5
    del queue
    # Entries outlive the object: a new one on the same place takes them in order.
    queue = make_queue()
    assert [queue.dequeue() for _ in range(5)] == [3, 4294967295, 0, 5, None]


@pytest.mark.parametrize(
    "value, exc", [(-1, OverflowError), (4294967296, OverflowError), ("1", TypeError),
                   (1.0, TypeError)],
)
def test_enqueue_refuses(make_queue, value, exc):
    queue = make_queue()
    with pytest.raises(exc):
        queue.enqueue(value)
    assert queue.dequeue() is None


def test_enqueue_takes_bool_as_int(make_queue):
    queue = make_queue()
    queue.enqueue(True)
    assert queue.dequeue() == 1


def test_threads_of_one_process_take_each_entry_once(make_queue):
    queue = make_queue()
    for trial_id in range(40):
        queue.enqueue(trial_id)
    taken, lock = [], threading.Lock()

    def consume(q):
        got = []
        while (value := q.dequeue()) is not None:
            got.append(value)
        with lock:
            taken.extend(got)

    # Two threads on one object, two more on separate objects over the same queue.
    others = [make_queue(), make_queue()]
    threads = [threading.Thread(target=consume, args=(q,)) for q in [queue, queue, *others]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(taken) == list(range(40))


def test_study_takes_queued_trials_from_a_persistent_queue(make_queue, tmp_path):
    storage = kavelin.SQLite3Storage(str(tmp_path / "storage.db"))
    queue = make_queue()
    study = kavelin.create_study(storage=storage, study_name="s", trial_queue=queue)
    assert study.trial_queue is queue
    study.enqueue_trial({"x": 0.5})
    study.enqueue_trial({"x": 0.25})
    # Another process would load the study with the same queue and take the waiting trials.
    loaded = kavelin.load_study("s", kavelin.SQLite3Storage(str(tmp_path / "storage.db")),
                                trial_queue=make_queue())
    first = loaded.ask()
    assert first.suggest_float("x", 0.0, 1.0) == 0.5
    second = loaded.ask()
    assert second.suggest_float("x", 0.0, 1.0) == 0.25
    assert queue.dequeue() is None


# --- SQLite3TrialQueue ---------------------------------------------------------------------------


def test_sqlite_table_and_namespaces(tmp_path):
    path = str(tmp_path / "q.db")
    a = kavelin.SQLite3TrialQueue(path, "a")
    b = kavelin.SQLite3TrialQueue(path, "b")
    empty = kavelin.SQLite3TrialQueue(path, "")
    assert sqlite_master(path) == [
        ("index", "idx_trial_queue_namespace_order", INDEX_SQL),
        ("table", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"),
        ("table", "trial_queue", TABLE_SQL),
    ]
    a.enqueue(1)
    b.enqueue(2)
    empty.enqueue(3)
    assert (b.dequeue(), b.dequeue(), a.dequeue(), empty.dequeue(), a.dequeue()) == \
        (2, None, 1, 3, None)
    before = sqlite_master(path)
    kavelin.SQLite3TrialQueue(path, "a")
    assert sqlite_master(path) == before


def test_sqlite_queue_shares_a_file_with_a_storage(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    storage = kavelin.SQLite3Storage(path)
    study = kavelin.create_study(storage=storage, study_name="s",
                                 trial_queue=kavelin.SQLite3TrialQueue(path, "s"))
    study.enqueue_trial({"x": 1.0})
    assert kavelin.SQLite3TrialQueue(path, "s").dequeue() == \
        storage.get_trials(study._study_id)[0]._trial_id
    # The storage works on as before.
    assert kavelin.SQLite3Storage(path).get_n_trials(study._study_id) == 1


def test_sqlite_uri_path(tmp_path):
    path = tmp_path / "uri.db"
    queue = kavelin.SQLite3TrialQueue(f"file:{path}?cache=private", "ns")
    queue.enqueue(9)
    assert kavelin.SQLite3TrialQueue(str(path), "ns").dequeue() == 9


@pytest.mark.parametrize(
    "name, inner",
    [
        ("missing/q.db", "Failed to open SQLite database: unable to open database file"),
        ("q\0.db", "Failed to open SQLite database: nul byte found in provided data at position: "),
    ],
)
def test_sqlite_constructor_failures(tmp_path, name, inner):
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.SQLite3TrialQueue(str(tmp_path / name), "ns")
    assert message(excinfo).startswith("Failed to create SQLite3TrialQueue: " + inner)
    assert "StorageError" not in message(excinfo) and "(at " not in message(excinfo)
    assert os.listdir(tmp_path) == []


def test_sqlite_nul_position(tmp_path):
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.SQLite3TrialQueue("ab\0c", "ns")
    assert message(excinfo).endswith("nul byte found in provided data at position: 2")


def test_sqlite_table_script_failure(tmp_path):
    path = tmp_path / "q.db"
    path.write_bytes(b"not a database" * 512)
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.SQLite3TrialQueue(str(path), "ns")
    assert message(excinfo).startswith(
        "Failed to create SQLite3TrialQueue: Failed to create trial_queue table: ")


def test_sqlite_operation_errors_become_storage_errors(tmp_path):
    path = str(tmp_path / "q.db")
    queue = kavelin.SQLite3TrialQueue(path, "ns")
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("DROP TABLE trial_queue")
    with pytest.raises(StorageInternalError, match="storage internal error: Failed to "):
        queue.enqueue(1)
    with pytest.raises(StorageInternalError, match="storage internal error: Failed to "):
        queue.dequeue()


# --- DirectoryTrialQueue -------------------------------------------------------------------------


def test_directory_layout(tmp_path):
    base = tmp_path / "a" / "b" / "c"
    old = os.umask(0o022)
    try:
        queue = kavelin.DirectoryTrialQueue(str(base))
    finally:
        os.umask(old)
    assert sorted(os.listdir(base)) == ["pending", "processing"]
    assert (base / "pending").stat().st_mode & 0o777 == 0o755
    queue.enqueue(7)
    [entry] = os.listdir(base / "pending")
    assert len(entry) == 60 and entry.endswith("_0000000007")
    assert queue.dequeue() == 7
    assert os.listdir(base / "pending") == []
    assert os.listdir(base / "processing") == [entry]
    # An existing layout is kept as it is.
    kavelin.DirectoryTrialQueue(str(base))
    assert os.listdir(base / "processing") == [entry]


def test_directory_empty_base_is_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    queue = kavelin.DirectoryTrialQueue("")
    assert sorted(os.listdir(tmp_path)) == ["pending", "processing"]
    queue.enqueue(1)
    assert len(os.listdir(tmp_path / "pending")) == 1


@pytest.mark.parametrize(
    "prepare, inner",
    [
        (lambda d: (d / "base").write_text(""), "Failed to create pending directory: "),
        (lambda d: ((d / "base").mkdir(), (d / "base" / "processing").write_text("")),
         "Failed to create processing directory: "),
    ],
)
def test_directory_constructor_failures(tmp_path, prepare, inner):
    prepare(tmp_path)
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.DirectoryTrialQueue(str(tmp_path / "base"))
    assert message(excinfo).startswith("Failed to create DirectoryTrialQueue: " + inner)
    assert message(excinfo).endswith("(os error 20)")  # not a directory


def test_directory_path_with_nul_creates_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as excinfo:
        kavelin.DirectoryTrialQueue("q\0rest")
    assert message(excinfo) == ("Failed to create DirectoryTrialQueue: Failed to create pending "
                                "directory: file name contained an unexpected NUL byte")
    assert os.listdir(tmp_path) == []


def test_directory_operation_errors(tmp_path):
    base = tmp_path / "queue"
    queue = kavelin.DirectoryTrialQueue(str(base))
    os.rmdir(base / "processing")
    queue.enqueue(1)
    with pytest.raises(StorageInternalError, match="Failed to move trial file"):
        queue.dequeue()
    os.rename(base / "pending", base / "gone")
    with pytest.raises(StorageInternalError, match="Failed to create trial file"):
        queue.enqueue(2)
    with pytest.raises(StorageInternalError, match="Failed to read pending directory"):
        queue.dequeue()


# --- trial queues written in Python -------------------------------------------------------------


class ListQueue:
    def __init__(self):
        self.items = []
        self.calls = []

    def enqueue(self, trial_id):
        self.calls.append(("enqueue", trial_id, type(trial_id)))
        self.items.append(trial_id)
        return "ignored"

    def dequeue(self):
        self.calls.append(("dequeue",))
        return self.items.pop(0) if self.items else None


def test_python_queue_serves_the_study():
    queue = ListQueue()
    study = kavelin.create_study(trial_queue=queue)
    assert study.trial_queue is queue
    study.enqueue_trial({"x": 0.5})
    assert queue.items == [0] and queue.calls == [("enqueue", 0, int)]
    trial = study.ask()
    assert trial.suggest_float("x", 0.0, 1.0) == 0.5
    assert queue.items == []
    # An empty queue (None) makes ask create a new trial.
    assert study.ask().number == 1
    assert queue.calls[1:] == [("dequeue",), ("dequeue",)]
    # load_study wraps it the same way.
    loaded = kavelin.load_study(study.study_name, study.storage, trial_queue=queue)
    assert loaded.trial_queue is queue


def test_python_queue_in_optimize():
    queue = ListQueue()
    study = kavelin.create_study(trial_queue=queue)
    for x in (0.1, 0.2):
        study.enqueue_trial({"x": x})
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), 3)
    assert [t.params["x"] for t in study.trials][:2] == [0.1, 0.2]
    assert queue.items == []


class Returns:
    def __init__(self, value):
        self.value = value

    def enqueue(self, trial_id):
        pass

    def dequeue(self):
        return self.value


class Index:
    def __index__(self):
        return 0


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no")


class Raises:
    def __init__(self, exc):
        self.exc = exc

    def enqueue(self, trial_id):
        raise self.exc

    def dequeue(self):
        raise self.exc


@pytest.mark.parametrize(
    "queue, text",
    [
        (Returns(-1), "TrialQueueProtocol.dequeue failed: number too small to fit in target type"),
        (Returns(2**32),
         "TrialQueueProtocol.dequeue failed: number too large to fit in target type"),
        (Returns("0"),
         "TrialQueueProtocol.dequeue failed: 'str' object cannot be interpreted as an integer"),
        (Raises(KeyError("k")), "TrialQueueProtocol.dequeue failed: 'k'"),
        (Raises(Unprintable()),
         "TrialQueueProtocol.dequeue failed: <unprintable Unprintable object>"),
    ],
)
def test_python_queue_dequeue_failures_fail_ask(queue, text):
    study = kavelin.create_study(trial_queue=queue)
    with pytest.raises(RuntimeError) as excinfo:
        study.ask()
    assert message(excinfo).startswith("Unexpected: " + text + " (at ")
    # No trial was created.
    assert study.trials == []


@pytest.mark.parametrize("value, number", [(True, 1), (Index(), 0)])
def test_python_queue_dequeue_accepts_index_objects(value, number):
    study = kavelin.create_study(study_name="s")
    study.enqueue_trial({"x": 0.0})
    study.enqueue_trial({"x": 1.0})
    loaded = kavelin.load_study("s", study.storage, trial_queue=Returns(value))
    trial = loaded.ask()
    assert trial.number == number
    assert trial.suggest_float("x", 0.0, 1.0) == float(number)


def test_python_queue_enqueue_failure_reaches_enqueue_trial():
    study = kavelin.create_study(trial_queue=Raises(ValueError("full")))
    with pytest.raises(RuntimeError) as excinfo:
        study.enqueue_trial({"x": 1.0})
    assert "TrialQueueProtocol.enqueue failed: full" in message(excinfo)
    assert "ValueError" not in message(excinfo)


def test_python_queue_called_from_other_threads():
    queue = ListQueue()
    study = kavelin.create_study(trial_queue=queue)
    for x in range(20):
        study.enqueue_trial({"x": float(x)})
    values, lock = [], threading.Lock()

    def work():
        for _ in range(5):
            trial = study.ask()
            value = trial.suggest_float("x", 0.0, 100.0)
            study.tell(trial.number, value)
            with lock:
                values.append(value)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(values) == [float(x) for x in range(20)]


def test_python_queue_is_released_with_the_study():
    import gc
    import weakref

    queue = ListQueue()
    ref = weakref.ref(queue)
    study = kavelin.create_study(trial_queue=queue)
    del queue, study
    gc.collect()
    assert ref() is None
