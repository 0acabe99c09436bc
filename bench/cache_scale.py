"""Cost of one trial on an SQLite storage as the study grows, in microseconds per trial.

    python bench/cache_scale.py [--sizes 1000,50000] [--trials 300] [--repeat 3] [--dir DIR]

For each size a study of that many finished trials (one float parameter and one value each) is laid
into a fresh SQLite file: one trial through kavelin, copied by SQL to the wanted count, so that
building a large study takes a second. Then a new storage object opens the file, loads the study,
runs a few trials to read the existing ones into its cache, and the time of the next `--trials`
trials (ask, one float and one categorical suggestion, tell; random sampler) is measured. The
median of the repeats is reported with the ratio to the smallest size: a flat cost per trial keeps
the ratio near 1.

The files go to --dir (default: /dev/shm when present, else the system's temporary directory).
"""

import argparse
import os
import sqlite3
import statistics
import tempfile
import time

import kavelin


def objective(trial):
    x = trial.suggest_float("x", 0.0, 1.0)
    trial.suggest_categorical("c", ["a", "b", "c"])
    return x


def build(path, size):
    study = kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(path))
    study.optimize(objective, 1)
    db = sqlite3.connect(path)
    (template, study_id) = db.execute("SELECT trial_id, study_id FROM trials").fetchone()
    db.execute(
        "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < ?) "
        "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) "
        "SELECT n, study_id, state, datetime_start, datetime_complete FROM trials, seq "
        "WHERE trial_id = ?",
        (size - 1, template),
    )
    for table, columns in [
        ("trial_params", "param_name, param_value, distribution_json"),
        ("trial_values", "objective, value, value_type"),
    ]:
        db.execute(
            f"INSERT INTO {table} (trial_id, {columns}) SELECT t.trial_id, {columns} "
            f"FROM trials AS t, {table} AS r WHERE r.trial_id = ? AND t.trial_id != ? "
            "AND t.study_id = ?",
            (template, template, study_id),
        )
    db.commit()
    db.close()


def measure(path, n_trials):
    storage = kavelin.SQLite3Storage(path)
    study = kavelin.load_study("s", storage, sampler=kavelin.RandomSampler(seed=1))
    study.optimize(objective, 5)  # reads the existing trials once
    start = time.perf_counter()
    study.optimize(objective, n_trials)
    return (time.perf_counter() - start) / n_trials * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,50000", help="study sizes (default 1000,50000)")
    parser.add_argument("--trials", type=int, default=300, help="trials timed per run (default 300)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per size (default 3)")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    print("| trials in study | median us/trial | min | max | ratio to first |")
    print("|---:|---:|---:|---:|---:|")
    first = None
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        for size in sizes:
            runs = []
            for i in range(args.repeat):
                path = os.path.join(work, f"s{size}-{i}.db")
                build(path, size)
                runs.append(measure(path, args.trials))
                os.remove(path)
            median = statistics.median(runs)
            first = first or median
            print(f"| {size:,} | {median:,.0f} | {min(runs):,.0f} | {max(runs):,.0f} | "
                  f"{median / first:.2f} |", flush=True)


if __name__ == "__main__":
    main()
