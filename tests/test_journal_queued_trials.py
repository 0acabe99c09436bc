"""Enqueued trials on a journal shared by many workers: each waiting trial is started by exactly one
of them, and a worker that loses the race for one moves on without raising."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import kavelin
from kavelin import StudyDirection, TrialState
from kavelin.exceptions import UpdateFinishedTrialError

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
N_QUEUED = 40

# One worker process: opens the study the way its variant says (which queues the waiting trials
# in this process), waits for the start file so that all begin at once, then optimizes; every run
# of the objective is logged as "<number> <x>".
WORKER = textwrap.dedent("""
    import os, sys, time
    import kavelin
    path, log, start, opening, worker = sys.argv[1:6]
    storage = kavelin.JournalFileStorage(path)
    if opening == "load_study":
        study = kavelin.load_study(study_name="s", storage=storage)
    else:  # the README's worker recipe
        study = kavelin.create_study(study_name="s", storage=storage, load_if_exists=True,
                                     sampler=kavelin.TPESampler(seed=int(worker)))
    print("ready", flush=True)
    while not os.path.exists(start):
        time.sleep(0.001)
    def objective(trial):
        x = trial.suggest_float("x", 0, 1000)
        with open(log, "a") as f:
            f.write(f"{trial.number} {x}\\n")
        return x
    study.optimize(objective, 6)
""")


def enqueue(path):
    study = kavelin.create_study(study_name="s", storage=kavelin.JournalFileStorage(path))
    for i in range(N_QUEUED):
        study.enqueue_trial({"x": float(i)})
    return study


def check_each_queued_trial_ran_once(path, runs):
    numbers = [number for number, _ in runs]
    assert len(numbers) == len(set(numbers)), sorted(n for n in numbers if numbers.count(n) > 1)
    ran = dict(runs)
    for i in range(N_QUEUED):
        assert ran.get(i) == float(i), i
    trials = kavelin.load_study(study_name="s", storage=kavelin.JournalFileStorage(path)).trials
    assert all(t.state == TrialState.COMPLETE for t in trials)
    assert [t.value for t in trials[:N_QUEUED]] == [float(i) for i in range(N_QUEUED)]


@pytest.mark.parametrize("opening", ["load_study", "recipe"])
def test_workers_in_many_processes_start_each_queued_trial_once(tmp_path, opening):
    path, log, start = (str(tmp_path / name) for name in ("journal.log", "runs.log", "start"))
    enqueue(path)
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, path, log, start, opening, str(w)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
               for w in range(10)]
    for worker in workers:
        assert worker.stdout.readline() == "ready\n", worker.stderr.read()
    open(start, "w").close()
    failures = []
    for worker in workers:
        _, err = worker.communicate(timeout=120)
        if worker.returncode != 0:
            failures.append(err.strip().splitlines()[-1])
    assert not failures, failures
    with open(log) as f:
        runs = [(int(n), float(x)) for n, x in (line.split() for line in f)]
    assert len(runs) == 60
    check_each_queued_trial_ran_once(path, runs)


def test_threads_over_separate_storage_objects_start_each_queued_trial_once(tmp_path):
    path = str(tmp_path / "journal.log")
    enqueue(path)
    # Each thread opens its own storage object, so each holds every waiting trial in its queue.
    studies = [kavelin.load_study(study_name="s", storage=kavelin.JournalFileStorage(path))
               for _ in range(4)]
    runs, errors = [], []
    barrier = threading.Barrier(len(studies))

    def objective(trial):
        x = trial.suggest_float("x", 0, 1000)
        runs.append((trial.number, x))
        return x

    def work(study):
        barrier.wait()
        try:
            study.optimize(objective, 15)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(study,)) for study in studies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    assert len(runs) == 60
    check_each_queued_trial_ran_once(path, runs)


def test_a_trial_is_set_running_only_from_waiting(tmp_path):
    path = str(tmp_path / "journal.log")
    a = kavelin.JournalFileStorage(path)
    b = kavelin.JournalFileStorage(path)
    a.create_new_study("s", [StudyDirection.MINIMIZE])
    study = kavelin.load_study(study_name="s", storage=a)
    study.enqueue_trial({"x": 1.0})
    with open(path) as f:
        records = len(f.readlines())
    a.set_trial_state_values(0, TrialState.RUNNING)
    start = a.get_trial(0).datetime_start
    for storage in (a, b):
        with pytest.raises(UpdateFinishedTrialError):
            storage.set_trial_state_values(0, TrialState.RUNNING)
    with open(path) as f:
        assert len(f.readlines()) == records + 1  # the refused ones wrote nothing
    # Back to waiting, it may start again; a finished trial may not.
    b.set_trial_state_values(0, TrialState.WAITING)
    a.set_trial_state_values(0, TrialState.RUNNING)
    assert a.get_trial(0).datetime_start >= start
    a.set_trial_state_values(0, TrialState.COMPLETE, [1.0])
    with pytest.raises(UpdateFinishedTrialError):
        b.set_trial_state_values(0, TrialState.RUNNING)
