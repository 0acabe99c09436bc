"""Trials enqueued beforehand are run exactly once when many workers load the study at once: every
worker queues the study's waiting trials, and only one of them may start each; the others move on,
and no worker raises."""

import collections
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import kavelin
from kavelin import TrialState

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

N_QUEUED = 40
N_WORKERS = 8
N_EACH = 10  # trials per worker: 80 in all, 40 of them the queued ones


def open_storage(kind, path):
    if kind == "sqlite":
        return kavelin.SQLite3Storage(path)
    return kavelin.JournalFileStorage(path)


def make_study(kind, path):
    study = kavelin.create_study(study_name="s", storage=open_storage(kind, path))
    for i in range(N_QUEUED):
        study.enqueue_trial({"x": float(i)})


def objective_recording(runs):
    def objective(trial):
        x = trial.suggest_float("x", 0.0, 100.0)
        runs.append([trial.number, x])
        return x
    return objective


def check(kind, path, runs):
    numbers = collections.Counter(number for number, _ in runs)
    assert [n for n, c in numbers.items() if c > 1] == []  # nothing ran twice
    assert len(runs) == N_WORKERS * N_EACH
    queued = sorted(x for number, x in runs if number < N_QUEUED)
    assert queued == [float(i) for i in range(N_QUEUED)]  # each queued trial ran, with its x
    trials = kavelin.load_study("s", open_storage(kind, path)).trials
    assert len(trials) == N_WORKERS * N_EACH
    assert all(t.state == TrialState.COMPLETE for t in trials)


WORKER = textwrap.dedent("""
    import json, os, sys, time
    import kavelin
    kind, path, start = sys.argv[1:4]
    storage = kavelin.SQLite3Storage(path) if kind == "sqlite" else kavelin.JournalFileStorage(path)
    study = kavelin.load_study("s", storage, sampler=kavelin.RandomSampler())
    runs = []
    def objective(trial):
        x = trial.suggest_float("x", 0.0, 100.0)
        runs.append([trial.number, x])
        return x
    print("ready", flush=True)
    while not os.path.exists(start):
        time.sleep(0.001)
    study.optimize(objective, n_trials=int(sys.argv[4]))
    print(json.dumps(runs), flush=True)
""")


@pytest.mark.parametrize("kind", ["sqlite", "journal"])
def test_processes_run_each_queued_trial_once(tmp_path, kind):
    path = str(tmp_path / ("db.sqlite3" if kind == "sqlite" else "journal.log"))
    make_study(kind, path)
    start = tmp_path / "start"
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, kind, path, str(start), str(N_EACH)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
               for _ in range(N_WORKERS)]
    try:
        for worker in workers:
            assert worker.stdout.readline().strip() == "ready", worker.stderr.read()
        start.write_text("")
        runs = []
        for worker in workers:
            out, err = worker.communicate(timeout=120)
            assert worker.returncode == 0, err
            runs += json.loads(out.splitlines()[-1])
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
    check(kind, path, runs)


@pytest.mark.parametrize("kind", ["memory", "sqlite", "journal"])
def test_threads_over_separate_storage_objects_run_each_queued_trial_once(tmp_path, kind):
    path = str(tmp_path / ("db.sqlite3" if kind == "sqlite" else "journal.log"))
    if kind == "memory":
        # One storage object: each loaded study still queues the waiting trials on its own.
        shared = kavelin.InMemoryStorage()
        study = kavelin.create_study(study_name="s", storage=shared)
        for i in range(N_QUEUED):
            study.enqueue_trial({"x": float(i)})
        storages = [shared] * N_WORKERS
    else:
        make_study(kind, path)
        storages = [open_storage(kind, path) for _ in range(N_WORKERS)]
    studies = [kavelin.load_study("s", s, sampler=kavelin.RandomSampler()) for s in storages]
    runs, errors = [], []
    barrier = threading.Barrier(N_WORKERS)

    def work(study):
        try:
            barrier.wait()
            study.optimize(objective_recording(runs), n_trials=N_EACH)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(s,)) for s in studies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    if kind == "memory":
        numbers = collections.Counter(number for number, _ in runs)
        assert [n for n, c in numbers.items() if c > 1] == []
        assert sorted(x for n, x in runs if n < N_QUEUED) == [float(i) for i in range(N_QUEUED)]
        assert len(studies[0].trials) == N_WORKERS * N_EACH
        assert all(t.state == TrialState.COMPLETE for t in studies[0].trials)
    else:
        check(kind, path, runs)
