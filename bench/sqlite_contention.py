"""Throughput of many processes optimizing one study in one SQLite file.

Prints trials per second for kavelin with 1 and with N processes, next to a plain-sqlite3 baseline
(Python's sqlite3 module) that makes the same writes and commits per trial: create the trial row
under the write lock, store one parameter, store the value and the state together, and read the
study's new trials. Each configuration runs in a fresh file; workers start together. The last column
is the slowest worker's time over the fastest's (1.0 when every worker gets its share of the file).

    PYTHONPATH=build/dev:python python3 bench/sqlite_contention.py [--trials 300] [--workers 8]
        [--dir /dev/shm] [--repeat 3] [--only kavelin|sqlite3]
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

def plain_trial(conn, study_id, x, cursor):
    """The writes, commits and read of one trial in kavelin's own tables, made with Python's sqlite3
    module: create the trial under the write lock, store one parameter, store the value and the
    state together, then read the study's new trials. Returns the new read cursor."""
    import datetime

    now = lambda: datetime.datetime.now().isoformat(" ")
    conn.execute("BEGIN IMMEDIATE")
    number = conn.execute("SELECT COALESCE(MAX(number) + 1, 0) FROM trials WHERE study_id = ?",
                          (study_id,)).fetchone()[0]
    trial_id = conn.execute(
        "INSERT INTO trials (number, study_id, state, datetime_start) VALUES (?, ?, 'RUNNING', ?)",
        (number, study_id, now())).lastrowid
    conn.execute("COMMIT")
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) "
                 "VALUES (?, 'x', ?, ?)", (trial_id, x, '{"name":"FloatDistribution"}'))
    conn.execute("COMMIT")
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("INSERT INTO trial_values (trial_id, objective, value, value_type) "
                 "VALUES (?, 0, ?, 'FINITE')", (trial_id, x * x))
    conn.execute("UPDATE trials SET state = 'COMPLETE', datetime_complete = ? WHERE trial_id = ?",
                 (now(), trial_id))
    conn.execute("COMMIT")
    rows = conn.execute("SELECT trial_id, number FROM trials WHERE study_id = ? AND number > ?",
                        (study_id, cursor)).fetchall()
    return max([cursor] + [r[1] for r in rows])


WORKER = r"""
import os, sys, time
kind, path, start, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if kind == "kavelin":
    import kavelin
    study = kavelin.load_study("bench", kavelin.SQLite3Storage(path),
                               sampler=kavelin.RandomSampler(seed=os.getpid()))
else:
    import random, sqlite3
    from sqlite_contention import plain_trial
    conn = sqlite3.connect(path, isolation_level=None, timeout=5.0)
    study_id = conn.execute("SELECT study_id FROM studies WHERE study_name = 'bench'").fetchone()[0]
    rng = random.Random(os.getpid())
print("ready", flush=True)
while not os.path.exists(start):
    time.sleep(0.0005)
began = time.perf_counter()
if kind == "kavelin":
    study.optimize(lambda t: t.suggest_float("x", -10.0, 10.0) ** 2, n_trials=n)
else:
    cursor = -1
    for _ in range(n):
        cursor = plain_trial(conn, study_id, rng.uniform(-10.0, 10.0), cursor)
print("done", time.perf_counter() - began, flush=True)
"""


def run(kind, workers, trials_total, directory):
    import kavelin

    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        path = os.path.join(tmp, "db.sqlite3")
        kavelin.create_study(storage=kavelin.SQLite3Storage(path), study_name="bench")
        start = os.path.join(tmp, "start")
        each = trials_total // workers
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        procs = [subprocess.Popen([sys.executable, "-c", WORKER, kind, path, start, str(each)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                 for _ in range(workers)]
        for p in procs:
            line = p.stdout.readline().strip()
            if line != "ready":
                raise SystemExit(f"worker failed to start: {p.stderr.read()}")
        cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        began = time.perf_counter()
        open(start, "w").close()
        failed = 0
        seconds = []
        for p in procs:
            out = p.stdout.read()
            if p.wait() != 0 or "done" not in out:
                failed += 1
                sys.stderr.write(p.stderr.read()[-2000:])
            else:
                seconds.append(float(out.split()[-1]))
        elapsed = time.perf_counter() - began
        cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (cpu_after.ru_utime + cpu_after.ru_stime) - (cpu_before.ru_utime + cpu_before.ru_stime)
        with __import__("sqlite3").connect(path) as conn:
            complete = conn.execute("SELECT count(*) FROM trials WHERE state = 'COMPLETE'").fetchone()[0]
        # Busy workers: CPU seconds per wall second (it includes the workers' start-up). Spread: the
        # slowest worker's time over the fastest's.
        spread = max(seconds) / min(seconds) if seconds and min(seconds) > 0 else float("nan")
        return complete / elapsed, failed, complete, each * workers, cpu / elapsed, spread


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=400, help="trials per configuration")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["kavelin", "sqlite3"],
                        help="run one side only (the other's figures are left out)")
    args = parser.parse_args()

    print(f"SQLite contention: {args.trials} trials per run, file in {args.dir or tempfile.gettempdir()}, "
          f"median of {args.repeat} runs")
    print(f"{'configuration':<28}{'trials/s':>10}{'complete':>10}{'failed workers':>16}"
          f"{'busy CPUs':>11}{'slowest/fastest':>17}")
    for kind, workers in [("kavelin", 1), ("kavelin", args.workers), ("sqlite3", 1),
                          ("sqlite3", args.workers)]:
        if args.only and kind != args.only:
            continue
        results = [run(kind, workers, args.trials, args.dir) for _ in range(args.repeat)]
        rate = statistics.median(r[0] for r in results)
        failed = sum(r[1] for r in results)
        complete = f"{min(r[2] for r in results)}/{results[0][3]}"
        label = f"{kind}, {workers} process{'es' if workers > 1 else ''}"
        busy = statistics.median(r[4] for r in results)
        spread = statistics.median(r[5] for r in results)
        print(f"{label:<28}{rate:>10.0f}{complete:>10}{failed:>16}{busy:>11.1f}{spread:>17.2f}",
              flush=True)


if __name__ == "__main__":
    main()
