"""Two studies sharing one persistent trial queue: a study passes over the other's queued trials
without taking them out, so a worker killed at any moment loses nothing and the other study keeps
its order."""

import collections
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

N_OURS = 300  # study a's queued trials
B_EVERY = 60  # one of study b's queued trials after this many of a's


def open_queue(kind, path):
    if kind == "sqlite":
        return kavelin.SQLite3TrialQueue(path, "ns")
    return kavelin.DirectoryTrialQueue(path)


def queued_ids(kind, path):
    """The ids waiting in the queue, in queue order, read without going through kavelin."""
    if kind == "sqlite":
        with closing(sqlite3.connect(path)) as conn, conn:
            rows = conn.execute("SELECT trial_id FROM trial_queue WHERE namespace = 'ns' "
                                "ORDER BY enqueued_at, sequence, rowid").fetchall()
        return [row[0] for row in rows]
    names = sorted(os.listdir(os.path.join(path, "pending")))
    return [int(name.split("_")[2]) for name in names]


def queue_path(tmp_path, kind):
    return str(tmp_path / ("queue.db" if kind == "sqlite" else "queue"))


# Study b's worker: asks and tells as fast as it can until it is killed, telling after each trial.
B_WORKER = textwrap.dedent("""
    import sys
    import kavelin
    kind, storage_path, queue_path = sys.argv[1:4]
    queue = (kavelin.SQLite3TrialQueue(queue_path, "ns") if kind == "sqlite"
             else kavelin.DirectoryTrialQueue(queue_path))
    study = kavelin.load_study("b", kavelin.SQLite3Storage(storage_path), trial_queue=queue,
                               sampler=kavelin.RandomSampler())
    print("ready", flush=True)
    while True:
        trial = study.ask()
        study.tell(trial.number, trial.suggest_float("y", 0.0, 1.0))
        print("told", flush=True)
""")

# When a b worker is killed: after so many of its trials, then after a pause (seconds). The first
# ask of a worker reads a's entries from the storage; later ones pass over them at once.
KILLS = [(0, 0.0), (0, 0.005), (0, 0.02), (1, 0.0), (1, 0.002), (2, 0.01), (6, 0.0), (8, 0.003)]


@pytest.mark.parametrize("kind", ["sqlite", "directory"])
def test_killed_worker_of_another_study_loses_nothing(tmp_path, kind):
    storage_path = str(tmp_path / "storage.db")
    qpath = queue_path(tmp_path, kind)
    storage = kavelin.SQLite3Storage(storage_path)
    a = kavelin.create_study(study_name="a", storage=storage, trial_queue=open_queue(kind, qpath))
    b = kavelin.create_study(study_name="b", storage=storage, trial_queue=open_queue(kind, qpath))
    for i in range(N_OURS):
        a.enqueue_trial({"x": float(i)})
        if i % B_EVERY == B_EVERY - 1:
            b.enqueue_trial({"y": 0.5})
    a_ids = [t._trial_id for t in a.trials]
    assert [i for i in queued_ids(kind, qpath) if i in set(a_ids)] == a_ids

    # A b worker is killed at several moments of its asks; each time, every one of a's entries is
    # still queued in its order, and every b trial still waiting is still queued.
    for told, delay in KILLS:
        worker = subprocess.Popen([sys.executable, "-c", B_WORKER, kind, storage_path, qpath],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=ENV)
        try:
            assert worker.stdout.readline().strip() == "ready", worker.stderr.read()
            for _ in range(told):
                assert worker.stdout.readline().strip() == "told", worker.stderr.read()
            time.sleep(delay)
        finally:
            worker.send_signal(signal.SIGKILL)
            worker.communicate(timeout=30)  # reaps it and closes its pipes
        queued = queued_ids(kind, qpath)
        assert [i for i in queued if i in set(a_ids)] == a_ids, (told, delay)
        waiting_b = [t._trial_id for t in kavelin.load_study("b", storage).trials
                     if t.state == TrialState.WAITING]
        assert set(waiting_b) <= set(queued), (told, delay)

    b_trials = kavelin.load_study("b", storage).trials
    assert sum(t.state == TrialState.COMPLETE for t in b_trials) >= sum(t for t, _ in KILLS)
    # a resumes its own trials in the order they were enqueued.
    for i in range(3):
        trial = a.ask()
        assert trial.suggest_float("x", 0.0, 1000.0) == float(i)
        a.tell(trial.number, 0.0)
    assert all(t.state == TrialState.WAITING for t in a.trials[3:])
    if kind == "directory":
        # Only the three entries a took were claimed; b's passes over a's left nothing behind.
        taken = {int(n.split("_")[2]) for n in os.listdir(os.path.join(qpath, "processing"))}
        b_ids = {t._trial_id for t in b_trials}
        assert taken - b_ids == set(a_ids[:3])


class PythonQueue:
    """A queue written in Python: it can only hand out its front."""

    def __init__(self):
        self.ids = collections.deque()

    def enqueue(self, trial_id):
        self.ids.append(trial_id)

    def dequeue(self):
        return self.ids.popleft() if self.ids else None


@pytest.mark.parametrize("kind", ["memory", "python", "sqlite", "directory"])
def test_each_study_keeps_its_order_and_nothing_is_moved(tmp_path, kind):
    storage = kavelin.InMemoryStorage()
    if kind in ("memory", "python"):
        shared = kavelin.InMemoryTrialQueue() if kind == "memory" else PythonQueue()
        make = lambda: shared  # noqa: E731
    else:
        qpath = queue_path(tmp_path, kind)
        make = lambda: open_queue(kind, qpath)  # noqa: E731
    a = kavelin.create_study(study_name="a", storage=storage, trial_queue=make())
    b = kavelin.create_study(study_name="b", storage=storage, trial_queue=make())
    for i in range(50):
        a.enqueue_trial({"x": float(i)})
    b.enqueue_trial({"y": 1.0})
    a.enqueue_trial({"x": 50.0})
    b.enqueue_trial({"y": 2.0})

    got = []
    for _ in range(4):  # two queued trials, then new ones
        trial = b.ask()
        got.append(trial.suggest_float("y", 0.0, 5.0))
        b.tell(trial.number, 0.0)
    assert got[:2] == [1.0, 2.0]
    assert [t.state for t in b.trials] == [TrialState.COMPLETE] * 4
    if kind == "directory":
        taken = os.listdir(os.path.join(qpath, "processing"))
        assert len(taken) == 2  # b's own two entries, nothing of a's
    if kind == "python":
        assert list(shared.ids) == [t._trial_id for t in a.trials]  # all of a's, in order
    got = []
    for _ in range(51):
        trial = a.ask()
        got.append(trial.suggest_float("x", 0.0, 100.0))
        a.tell(trial.number, 0.0)
    assert got == [float(i) for i in range(51)]
    assert len(a.trials) == 51
