"""Several processes on one SQLite or journal storage, and on one SQLite or directory queue."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
from contextlib import closing

import pytest

import kavelin
from kavelin import TrialState

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

# Opens the storage or queue named by KIND and PATH; waits for the start file so that every worker
# begins at once.
PRELUDE = """
import json, os, sys, time
import kavelin
KIND, PATH, START = sys.argv[1], sys.argv[2], sys.argv[3]

def open_storage():
    if KIND == "sqlite":
        return kavelin.SQLite3Storage(PATH)
    return kavelin.JournalFileStorage(PATH)

def open_queue():
    if KIND == "sqlite":
        return kavelin.SQLite3TrialQueue(PATH, "ns")
    return kavelin.DirectoryTrialQueue(PATH)

def wait_for_start():
    print("ready", flush=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(START):
        if time.monotonic() > deadline:
            sys.exit("no start")
        time.sleep(0.002)
"""


# What the running test spawned, killed and reaped when it ends, however it ends.
_spawned = []


@pytest.fixture(autouse=True)
def _reap_spawned():
    yield
    while _spawned:
        process = _spawned.pop()
        process.kill()  # nothing for one already reaped
        process.communicate(timeout=30)  # reaps it and closes its pipes


def spawn(body, kind, path, start, *extra):
    script = PRELUDE + textwrap.dedent(body)
    argv = [sys.executable, "-c", script, kind, path, str(start), *map(str, extra)]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=ENV)
    _spawned.append(process)
    return process


def start_together(processes, start):
    for process in processes:
        assert process.stdout.readline().strip() == "ready", process.stderr.read()
    start.write_text("")


def finish(process, timeout=60):
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0, err
    return out


def storage_path(tmp_path, kind):
    return str(tmp_path / ("db.sqlite3" if kind == "sqlite" else "journal.log"))


def open_storage(kind, path):
    if kind == "sqlite":
        return kavelin.SQLite3Storage(path)
    return kavelin.JournalFileStorage(path)


OPTIMIZE = """
wait_for_start()
study = kavelin.create_study(storage=open_storage(), study_name="shared", load_if_exists=True,
                             sampler=kavelin.RandomSampler())
mine = []
def objective(trial):
    mine.append(trial.number)
    x = trial.suggest_float("x", -10.0, 10.0)
    return x * x
study.optimize(objective, int(sys.argv[4]))
print(json.dumps(mine))
"""


@pytest.mark.parametrize("kind", ["sqlite", "journal"])
def test_processes_optimize_one_study(tmp_path, kind):
    path = storage_path(tmp_path, kind)
    kavelin.create_study(storage=open_storage(kind, path), study_name="shared")
    start = tmp_path / "start"
    workers, per_worker = 3, 10
    processes = [spawn(OPTIMIZE, kind, path, start, per_worker) for _ in range(workers)]
    start_together(processes, start)
    ran = [json.loads(finish(p).splitlines()[-1]) for p in processes]

    total = workers * per_worker
    # Every trial was run by exactly one process, under a number no other process got.
    assert sorted(n for numbers in ran for n in numbers) == list(range(total))
    storage = open_storage(kind, path)
    study_id = storage.get_studies()[0].id
    trials = storage.get_trials(study_id)
    assert [t.number for t in trials] == list(range(total))
    assert len({t._trial_id for t in trials}) == total
    for trial in trials:
        assert trial.state == TrialState.COMPLETE
        assert trial.values == [trial.params["x"] ** 2]

    # A new process loading the study sees every trial.
    reader = spawn("""
        study = kavelin.load_study("shared", open_storage())
        print(json.dumps([[t.number, t.state.name] for t in study.trials]))
    """, kind, path, start)
    assert json.loads(finish(reader)) == [[n, "COMPLETE"] for n in range(total)]


ASK_OR_DELETE = """
from kavelin.exceptions import DuplicatedStudyError
ROLE, WRAP, ROUNDS, STOP = sys.argv[4], sys.argv[5], int(sys.argv[6]), sys.argv[7]
storage = open_storage()
if ROLE == "ask":
    storage = {"": lambda s: s, "cached": kavelin.CachedStorage,
               "native": kavelin.ToNativeStorage}[WRAP](storage)
seen = {}

def note(error=None):
    if error is None:
        kind = "ok"
    elif isinstance(error, KeyError) and error.args == ("Study not found",):
        kind = "study gone"
    elif isinstance(error, RuntimeError) and error.args == ("Study s not found",):
        kind = "study gone"  # the name was taken, and its study deleted before it was read
    elif isinstance(error, DuplicatedStudyError):
        kind = "name taken"
    else:
        kind = f"{type(error).__name__}: {error}"
    seen[kind] = seen.get(kind, 0) + 1

wait_for_start()
if ROLE == "ask":
    for _ in range(ROUNDS):
        try:
            study = kavelin.create_study(storage=storage, study_name="s", load_if_exists=True)
            for _ in range(3):
                study.ask()
            note()
        except Exception as error:
            note(error)
else:
    deadline = time.monotonic() + 120
    while not os.path.exists(STOP) and time.monotonic() < deadline:
        for study in storage.get_studies():
            try:
                storage.delete_study(study.id)
                note()
            except Exception as error:
                note(error)
print(json.dumps(seen))
"""


# Half the processes create (or load) a study and ask in it, the other half delete it: the askers
# are told that the study is gone or its name taken, never that the storage failed.
@pytest.mark.parametrize("kind, wrap", [("journal", ""), ("sqlite", ""), ("journal", "cached"),
                                        ("journal", "native")])
def test_asking_while_other_processes_delete_the_study(tmp_path, kind, wrap):
    path = storage_path(tmp_path, kind)
    open_storage(kind, path)
    start, stop = tmp_path / "start", tmp_path / "stop"
    askers = [spawn(ASK_OR_DELETE, kind, path, start, "ask", wrap, 30, stop) for _ in range(3)]
    deleters = [spawn(ASK_OR_DELETE, kind, path, start, "delete", wrap, 0, stop) for _ in range(3)]
    try:
        start_together(askers + deleters, start)
        asked = [json.loads(finish(p, timeout=120)) for p in askers]
        stop.write_text("")
        deleted = [json.loads(finish(p, timeout=120)) for p in deleters]
    finally:
        stop.write_text("")
        for process in askers + deleters:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
    for seen in asked + deleted:
        assert set(seen) <= {"ok", "study gone", "name taken"}, seen
    assert sum(seen.get("ok", 0) + seen.get("study gone", 0) for seen in asked) == 3 * 30
    # Every process's records apply: the store opens and reads.
    open_storage(kind, path).get_studies()


DRAIN = """
queue = open_queue()
wait_for_start()
taken = []
while (value := queue.dequeue()) is not None:
    taken.append(value)
print(json.dumps(taken))
"""


@pytest.mark.parametrize("kind", ["sqlite", "directory"])
def test_processes_never_share_a_queue_entry(tmp_path, kind):
    path = str(tmp_path / ("q.db" if kind == "sqlite" else "queue"))
    queue = kavelin.SQLite3TrialQueue(path, "ns") if kind == "sqlite" else \
        kavelin.DirectoryTrialQueue(path)
    entries = list(range(45))
    for trial_id in entries:
        queue.enqueue(trial_id)
    start = tmp_path / "start"
    processes = [spawn(DRAIN, kind, path, start) for _ in range(3)]
    start_together(processes, start)
    taken = [json.loads(finish(p)) for p in processes]
    everything = [i for part in taken for i in part]
    assert sorted(everything) == entries  # none lost, none handed out twice
    for part in taken:
        assert part == sorted(part)  # each process sees queue order
    assert queue.dequeue() is None


ENDLESS = """
study = kavelin.create_study(storage=open_storage(), study_name="shared", load_if_exists=True,
                             sampler=kavelin.RandomSampler())
wait_for_start()
HANG_AT = int(sys.argv[4])
def objective(trial):
    x = trial.suggest_float("x", -10.0, 10.0)
    print(trial.number, flush=True)
    if trial.number == HANG_AT:
        time.sleep(60)
    return x * x
study.optimize(objective, 10**6)
"""


def kill_after(process, lines):
    for _ in range(lines):
        if not process.stdout.readline():
            pytest.fail(process.stderr.read())
    process.send_signal(signal.SIGKILL)
    process.wait(timeout=10)


def check_storage_still_works(kind, path, killed_trials, kills=1):
    storage = open_storage(kind, path)
    study = kavelin.load_study("shared", storage, sampler=kavelin.RandomSampler())
    before = study.trials
    numbers = [t.number for t in before]
    assert numbers == list(range(len(numbers))) and len(numbers) >= killed_trials
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), 3)
    after = kavelin.load_study("shared", open_storage(kind, path)).trials
    assert [t.number for t in after] == list(range(len(numbers) + 3))
    assert all(t.state == TrialState.COMPLETE for t in after[len(numbers):])
    # A killed process's unfinished trial stays as it was left.
    assert sum(t.state == TrialState.RUNNING for t in after) <= kills
    return after


@pytest.mark.parametrize("kind", ["sqlite", "journal"])
def test_process_killed_inside_a_trial(tmp_path, kind):
    path = storage_path(tmp_path, kind)
    start = tmp_path / "start"
    process = spawn(ENDLESS, kind, path, start, 4)
    start_together([process], start)
    kill_after(process, 5)  # trial 4 has its parameter stored and is running
    after = check_storage_still_works(kind, path, 5)
    assert after[4].state == TrialState.RUNNING and "x" in after[4].params


def test_sqlite_process_killed_at_any_moment(tmp_path):
    path = storage_path(tmp_path, "sqlite")
    start = tmp_path / "start"
    # Several kills at varying points of the write path: the database stays consistent.
    for round_number, lines in enumerate((3, 7, 12)):
        process = spawn(ENDLESS, "sqlite", path, start, -1)
        start_together([process], start)
        for _ in range(lines):
            assert process.stdout.readline()
        time.sleep(0.001 * round_number)
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=10)
        start.unlink()
        with closing(sqlite3.connect(path)) as conn, conn:
            assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    check_storage_still_works("sqlite", path, 3 + 7 + 12, kills=3)


def test_killed_consumer_loses_no_pending_sqlite_entry(tmp_path):
    path = str(tmp_path / "q.db")
    queue = kavelin.SQLite3TrialQueue(path, "ns")
    for trial_id in range(60):
        queue.enqueue(trial_id)
    start = tmp_path / "start"
    process = spawn("""
        queue = open_queue()
        wait_for_start()
        while (value := queue.dequeue()) is not None:
            print(value, flush=True)
    """, "sqlite", path, start)
    start_together([process], start)
    for _ in range(10):
        assert process.stdout.readline()
    process.send_signal(signal.SIGKILL)
    out, _ = process.communicate(timeout=10)
    printed = [int(line) for line in out.split()]
    rest = []
    while (value := queue.dequeue()) is not None:
        rest.append(value)
    # Entries the killed process printed are gone; at most one it took was never printed.
    handed_out = 10 + len(printed)
    assert rest == list(range(60))[60 - len(rest):]
    assert 60 - len(rest) - handed_out in (0, 1)
