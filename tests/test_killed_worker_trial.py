"""A worker killed with SIGKILL inside a trial leaves that trial RUNNING; any other process marks it
failed by telling its number, and every handle on the file, an open one included, then reads FAIL."""

import os
import signal
import subprocess
import sys

import pytest

import kavelin
from kavelin import TrialState

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

OPEN = """
import sys, time
import kavelin
KIND, PATH = sys.argv[1], sys.argv[2]
storage = kavelin.SQLite3Storage(PATH) if KIND == "sqlite" else kavelin.JournalFileStorage(PATH)
"""

# Runs trials 0 and 1, then hangs inside trial 2 once its parameter is stored.
WORKER = OPEN + """
study = kavelin.create_study(study_name="s", storage=storage, load_if_exists=True)
def objective(trial):
    x = trial.suggest_float("x", 0.0, 1.0)
    if trial.number == 2:
        print("inside", flush=True)
        time.sleep(120)
    return x
study.optimize(objective, 5)
"""

TELL_FAIL = OPEN + """
study = kavelin.load_study("s", storage)
study.tell(int(sys.argv[3]), state=kavelin.TrialState.FAIL)
"""


def open_storage(kind, path):
    return kavelin.SQLite3Storage(path) if kind == "sqlite" else kavelin.JournalFileStorage(path)


@pytest.mark.parametrize("kind", ["sqlite", "journal"])
def test_trial_of_a_killed_worker_is_told_failed_from_another_process(tmp_path, kind):
    path = str(tmp_path / ("study.db" if kind == "sqlite" else "study.log"))
    worker = subprocess.Popen([sys.executable, "-c", WORKER, kind, path], env=ENV,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert worker.stdout.readline() == "inside\n", worker.stderr.read()
    finally:
        worker.send_signal(signal.SIGKILL)
        worker.communicate(timeout=30)

    watcher = kavelin.load_study("s", open_storage(kind, path))
    assert [t.state for t in watcher.trials] == [TrialState.COMPLETE] * 2 + [TrialState.RUNNING]

    subprocess.run([sys.executable, "-c", TELL_FAIL, kind, path, "2"], env=ENV, check=True,
                   timeout=120)

    fresh = kavelin.load_study("s", open_storage(kind, path))
    for study in (watcher, fresh):
        killed = study.trials[2]
        assert killed.state == TrialState.FAIL and killed.values is None
        assert "x" in killed.params  # what the trial had stored stays
    # The study goes on past it.
    fresh.optimize(lambda trial: trial.suggest_float("x", 0.0, 1.0), 2)
    assert [t.state for t in watcher.trials][2:] == [TrialState.FAIL] + [TrialState.COMPLETE] * 2
