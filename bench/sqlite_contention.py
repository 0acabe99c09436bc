"""Throughput of many processes optimizing one study in one SQLite file.

Prints trials per second for kavelin with 1 and with N processes, next to a plain-sqlite3 baseline
(Python's sqlite3 module) that makes the same writes and commits per trial: create the trial row
under the write lock, store one parameter, store the value and the state together, and read the
study's new trials. Each configuration runs in a fresh file; workers start together. Besides the
rate: the CPU time a trial cost, summed over the workers, and the slowest worker's time over the
fastest's (1.0 when every worker gets its share of the file).

    PYTHONPATH=build/dev:python python3 bench/sqlite_contention.py [--trials 300] [--workers 8]
        [--dir /dev/shm] [--repeat 3] [--only kavelin|sqlite3] [--case rate|hold|kept-gate]

--case hold: the workers start while another connection holds "BEGIN EXCLUSIVE" for --hold seconds;
prints the CPUs the waiting workers keep busy during the hold (near 0 when they sleep).
--case kept-gate: trials per second while another process keeps kavelin's write gate (a lock on the
first byte of the file beside the database, as a worker stopped in the middle of a write keeps it),
next to the same run without it.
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


HOLD_GATE = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1] + "-lock", os.O_RDWR | os.O_CREAT, 0o644)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)
print("held", flush=True)
time.sleep(3600)
"""


def cpu_seconds(pids):
    """CPU seconds the processes have run so far (from /proc/PID/schedstat, in nanoseconds)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def run(kind, workers, trials_total, directory, hold=None, kept_gate=False):
    """One run in a fresh file. With `hold`, another connection holds "BEGIN EXCLUSIVE" for that many
    seconds as the workers start; with `kept_gate`, another process keeps the write gate all along."""
    import kavelin
    import sqlite3

    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        path = os.path.join(tmp, "db.sqlite3")
        kavelin.create_study(storage=kavelin.SQLite3Storage(path), study_name="bench")
        start = os.path.join(tmp, "start")
        each = trials_total // workers
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        keeper = None
        if kept_gate:
            keeper = subprocess.Popen([sys.executable, "-c", HOLD_GATE, path], stdout=subprocess.PIPE,
                                      text=True)
            if keeper.stdout.readline().strip() != "held":
                raise SystemExit("the gate could not be taken")
        procs = [subprocess.Popen([sys.executable, "-c", WORKER, kind, path, start, str(each)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                 for _ in range(workers)]
        for p in procs:
            line = p.stdout.readline().strip()
            if line != "ready":
                raise SystemExit(f"worker failed to start: {p.stderr.read()}")
        holder = None
        if hold:
            holder = sqlite3.connect(path, isolation_level=None)
            holder.execute("BEGIN EXCLUSIVE")
        cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        began = time.perf_counter()
        open(start, "w").close()
        hold_busy = float("nan")
        if holder is not None:
            time.sleep(0.5)  # every worker is waiting by now
            pids = [p.pid for p in procs]
            before = cpu_seconds(pids)
            time.sleep(hold)
            hold_busy = (cpu_seconds(pids) - before) / hold
            holder.execute("COMMIT")
            holder.close()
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
        if keeper is not None:
            keeper.kill()
            keeper.wait()
        cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (cpu_after.ru_utime + cpu_after.ru_stime) - (cpu_before.ru_utime + cpu_before.ru_stime)
        with sqlite3.connect(path) as conn:
            complete = conn.execute("SELECT count(*) FROM trials WHERE state = 'COMPLETE'").fetchone()[0]
        # Busy workers: CPU seconds per wall second (it includes the workers' start-up). Spread: the
        # slowest worker's time over the fastest's.
        spread = max(seconds) / min(seconds) if seconds and min(seconds) > 0 else float("nan")
        return (complete / elapsed, failed, complete, each * workers, cpu / elapsed, spread,
                cpu / complete if complete else float("nan"), hold_busy)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=400, help="trials per configuration")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["kavelin", "sqlite3"],
                        help="run one side only (the other's figures are left out)")
    parser.add_argument("--case", choices=["rate", "hold", "kept-gate"], default="rate")
    parser.add_argument("--hold", type=float, default=3.0,
                        help="--case hold: seconds of the exclusive hold (below the plain workers' 5 s)")
    args = parser.parse_args()

    print(f"SQLite contention ({args.case}): {args.trials} trials per run, file in "
          f"{args.dir or tempfile.gettempdir()}, median of {args.repeat} runs")
    print(f"{'configuration':<36}{'trials/s':>10}{'complete':>10}{'failed workers':>16}"
          f"{'busy CPUs':>11}{'CPU ms/trial':>14}{'slowest/fastest':>17}"
          + (f"{'CPUs in hold':>14}" if args.case == "hold" else ""))
    if args.case == "rate":
        runs = [("kavelin", 1, {}), ("kavelin", args.workers, {}), ("sqlite3", 1, {}),
                ("sqlite3", args.workers, {})]
    elif args.case == "hold":
        runs = [("kavelin", args.workers, {"hold": args.hold}), ("sqlite3", args.workers, {"hold": args.hold})]
    else:
        runs = [("kavelin", args.workers, {}), ("kavelin", args.workers, {"kept_gate": True})]
    for kind, workers, extra in runs:
        if args.only and kind != args.only:
            continue
        results = [run(kind, workers, args.trials, args.dir, **extra) for _ in range(args.repeat)]
        rate = statistics.median(r[0] for r in results)
        failed = sum(r[1] for r in results)
        complete = f"{min(r[2] for r in results)}/{results[0][3]}"
        label = f"{kind}, {workers} process{'es' if workers > 1 else ''}"
        if extra.get("kept_gate"):
            label += ", gate kept elsewhere"
        busy = statistics.median(r[4] for r in results)
        spread = statistics.median(r[5] for r in results)
        per_trial = statistics.median(r[6] for r in results) * 1e3
        line = f"{label:<36}{rate:>10.0f}{complete:>10}{failed:>16}{busy:>11.1f}{per_trial:>14.2f}{spread:>17.2f}"
        if args.case == "hold":
            line += f"{statistics.median(r[7] for r in results):>14.3f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
