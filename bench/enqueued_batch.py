"""Cost of running a batch of enqueued trials on an SQLite storage, in milliseconds per trial.

    python bench/enqueued_batch.py [--sizes 250,2000] [--repeat 3] [--dir DIR] [--apply-discard]
        [--memory] [--python]

For each size N a fresh SQLite file gets a study with N trials enqueued (two parameters each, as a
grid search or a warm start lays them down), and `optimize` then runs exactly those N trials
(RandomSampler; the objective suggests the two enqueued parameters). The time of that `optimize`
call over N is reported, median of the repeats, with the ratio to the first size: a cost per trial
that does not grow with the waiting trials keeps the ratio near 1. The sizes take turns within each
repeat. `--apply-discard` adds the same runs on SQLite storages opened with `apply_discard=True`
(discarded trials hidden), `--memory` on the in-memory storage for comparison, `--python` on a
CachedStorage over a storage written in Python whose every call costs the same however large the
study (python_storage_scale.py's ListStorage), so what grows there is the cache's own work.

The files go to --dir (default: /dev/shm when present, else the system's temporary directory).
"""

import argparse
import os
import statistics
import tempfile
import time

import kavelin
from python_storage_scale import ListStorage


def objective(trial):
    x = trial.suggest_float("x", 0.0, 1.0)
    k = trial.suggest_int("k", 0, 9)
    return x + k


def run(storage, size):
    study = kavelin.create_study(study_name="s", storage=storage,
                                 sampler=kavelin.RandomSampler(seed=1))
    for i in range(size):
        study.enqueue_trial({"x": i / size, "k": i % 10})
    start = time.perf_counter()
    study.optimize(objective, n_trials=size)
    elapsed = time.perf_counter() - start
    done = sum(1 for t in study.trials if t.state == kavelin.TrialState.COMPLETE)
    if done != size:
        raise SystemExit(f"{size} enqueued: {done} trials complete")
    return elapsed / size * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="250,2000", help="enqueued trials (default 250,2000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per size (default 3)")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--apply-discard", action="store_true",
                        help="also run on SQLite with discarded trials hidden")
    parser.add_argument("--memory", action="store_true", help="also run on the in-memory storage")
    parser.add_argument("--python", action="store_true",
                        help="also run on a CachedStorage over a storage written in Python")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    kinds = (["sqlite"] + (["sqlite, apply_discard"] if args.apply_discard else [])
             + (["memory"] if args.memory else []) + (["cached python"] if args.python else []))
    runs = {(kind, size): [] for kind in kinds for size in sizes}
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        for i in range(args.repeat):
            for size in sizes:
                for kind in kinds:
                    if kind == "memory":
                        runs[(kind, size)].append(run(kavelin.InMemoryStorage(), size))
                        continue
                    if kind == "cached python":
                        runs[(kind, size)].append(run(kavelin.CachedStorage(ListStorage()), size))
                        continue
                    path = os.path.join(work, f"b{size}-{i}.db")
                    storage = kavelin.SQLite3Storage(path, apply_discard=kind != "sqlite")
                    runs[(kind, size)].append(run(storage, size))
                    os.remove(path)

    print("| storage | enqueued | median ms/trial | min | max | ratio to first |")
    print("|---|---:|---:|---:|---:|---:|")
    for kind in kinds:
        first = None
        for size in sizes:
            r = runs[(kind, size)]
            median = statistics.median(r)
            first = first or median
            print(f"| {kind} | {size:,} | {median:.3f} | {min(r):.3f} | {max(r):.3f} | "
                  f"{median / first:.2f} |", flush=True)


if __name__ == "__main__":
    main()
