"""Processes that each load a study on one SQLite file queue the same enqueued trials; each such trial
is started by exactly one of them, and the others move on without raising."""

import json
import os
import subprocess
import sys
import textwrap

import kavelin
from kavelin import TrialState

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

WORKER = textwrap.dedent("""
    import json, os, sys, time
    import kavelin
    path, start, n_trials = sys.argv[1], sys.argv[2], int(sys.argv[3])
    study = kavelin.load_study(study_name="s", storage=kavelin.SQLite3Storage(path),
                               sampler=kavelin.RandomSampler())
    print("ready", flush=True)
    while not os.path.exists(start):
        time.sleep(0.001)
    ran = []
    def objective(trial):
        x = trial.suggest_float("x", 0.0, 100.0)
        ran.append(trial.number)
        time.sleep(0.002)
        return x
    study.optimize(objective, n_trials=n_trials)
    print(json.dumps(ran), flush=True)
""")


def test_each_enqueued_trial_runs_once_across_processes(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    start = tmp_path / "start"
    study = kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(path))
    n_enqueued, workers, n_trials = 40, 8, 8
    for i in range(n_enqueued):
        study.enqueue_trial({"x": float(i)})

    processes = [
        subprocess.Popen([sys.executable, "-c", WORKER, path, str(start), str(n_trials)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        for _ in range(workers)
    ]
    ran = []
    try:
        for process in processes:
            assert process.stdout.readline().strip() == "ready", process.stderr.read()
        start.write_text("")
        for process in processes:
            out, err = process.communicate(timeout=120)
            assert process.returncode == 0, err
            ran += json.loads(out.splitlines()[-1])
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()

    # No trial ran twice, and every worker ran all its trials.
    assert sorted(ran) == sorted(set(ran))
    assert len(ran) == workers * n_trials
    trials = kavelin.load_study(study_name="s", storage=kavelin.SQLite3Storage(path)).trials
    assert [t.number for t in trials] == list(range(workers * n_trials))
    assert all(t.state == TrialState.COMPLETE for t in trials)
    # Each enqueued trial ran with its own fixed value.
    assert [t.params["x"] for t in trials[:n_enqueued]] == [float(i) for i in range(n_enqueued)]
