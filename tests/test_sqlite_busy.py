"""Workers on one SQLite file lose no result and stop no optimization when another connection keeps
the file busy for longer than one statement waits."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import time

import kavelin
from kavelin import TrialState

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

# Each worker runs its trials; worker 0 holds its first objective until the file is locked, so
# that its result is written while the lock is held.
WORKER = textwrap.dedent("""
    import json, os, sys, time
    import kavelin
    path, flag, worker, n_trials = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    study = kavelin.load_study("busy", kavelin.SQLite3Storage(path),
                               sampler=kavelin.RandomSampler())
    values = []
    def objective(trial):
        value = worker * 1000 + len(values)
        if worker == 0 and not values:
            print("inside", flush=True)
            while not os.path.exists(flag):
                time.sleep(0.005)
        values.append(value)
        return value
    print("ready", flush=True)
    study.optimize(objective, n_trials=n_trials)
    print(json.dumps(values), flush=True)
""")


def test_results_survive_a_lock_held_past_the_busy_timeout(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    flag = tmp_path / "locked"
    kavelin.create_study(storage=kavelin.SQLite3Storage(path), study_name="busy")
    workers, n_trials = 4, 10
    processes = [
        subprocess.Popen([sys.executable, "-c", WORKER, path, str(flag), str(w), str(n_trials)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        for w in range(workers)
    ]
    try:
        for process in processes:
            assert process.stdout.readline().strip() == "ready", process.stderr.read()
        assert processes[0].stdout.readline().strip() == "inside", processes[0].stderr.read()

        # Another connection takes the write lock and keeps it past the 5 s that one statement
        # waits: worker 0 meets the busy file in its tell, the others in whatever they do then.
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        flag.write_text("")
        time.sleep(6.5)
        holder.execute("COMMIT")
        holder.close()

        reported = []
        for process in processes:
            # Read through the file object: the lines read above may have buffered the rest.
            out = process.stdout.read()
            assert process.wait(timeout=120) == 0, process.stderr.read()
            reported += json.loads(out.splitlines()[-1])
    finally:
        for process in processes:
            process.kill()  # nothing for one already reaped
            process.communicate(timeout=30)  # reaps it and closes its pipes

    trials = kavelin.load_study("busy", kavelin.SQLite3Storage(path)).trials
    assert [t.number for t in trials] == list(range(workers * n_trials))
    assert all(t.state == TrialState.COMPLETE for t in trials)
    # Every value an objective returned is stored once, and nothing else is.
    assert sorted(t.value for t in trials) == sorted(reported)
    assert len(set(reported)) == workers * n_trials
