"""Cost of running a batch of enqueued trials, in milliseconds per trial.

    python bench/enqueued_batch.py [--sizes 250,2000] [--repeat 3] [--dir DIR] [--apply-discard]
        [--memory] [--journal] [--python] [--samplers random,tpe,nsga2] [--first N]

For each size N a fresh SQLite file gets a study with N trials enqueued (two parameters each, as a
grid search or a warm start lays them down), and `optimize` then runs exactly those N trials (or
the first --first of them; the objective suggests the two enqueued parameters). The time of that
`optimize` call over the trials run is reported, median of the repeats, with the ratio to the first
size: a cost per trial that does not grow with the waiting trials keeps the ratio near 1. The sizes
take turns within each repeat. `--apply-discard` adds the same runs on SQLite storages opened with
`apply_discard=True` (discarded trials hidden), `--memory` on the in-memory storage, `--journal` on
a journal file, `--python` on a CachedStorage over a storage written in Python whose every call
costs the same however large the study (python_storage_scale.py's ListStorage), so what grows there
is the cache's own work.

`--samplers` names the samplers to run with (default: random): `random` (RandomSampler), `tpe`
(TPESampler, the default sampler) and `nsga2` (NSGAIISampler). A sampler that learns costs more per
trial as finished trials pile up, whatever waits behind them; `--first 200` times only the first 200
trials of every batch, so that the sizes compare the cost of what waits and nothing else.

The files go to --dir (default: /dev/shm when present, else the system's temporary directory).
"""

import argparse
import os
import statistics
import tempfile
import time

import kavelin
from python_storage_scale import ListStorage

SAMPLERS = {
    "random": lambda: kavelin.RandomSampler(seed=1),
    "tpe": lambda: kavelin.TPESampler(seed=1),
    "nsga2": lambda: kavelin.NSGAIISampler(seed=1),
}


def objective(trial):
    x = trial.suggest_float("x", 0.0, 1.0)
    k = trial.suggest_int("k", 0, 9)
    return x + k


def run(storage, size, sampler, first):
    study = kavelin.create_study(study_name="s", storage=storage, sampler=SAMPLERS[sampler]())
    for i in range(size):
        study.enqueue_trial({"x": i / size, "k": i % 10})
    n = min(size, first) if first else size
    cost = cpu_ms_per_trial(study, objective, n)
    done = sum(1 for t in study.trials if t.state == kavelin.TrialState.COMPLETE)
    if done != n:
        raise SystemExit(f"{size} enqueued: {done} trials complete, {n} expected")
    return cost


def cpu_ms_per_trial(study, objective, n):
    """The process's CPU time of `study.optimize(objective, n_trials=n)`, in ms per trial."""
    start = time.process_time()
    study.optimize(objective, n_trials=n)
    return (time.process_time() - start) / n * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="250,2000", help="enqueued trials (default 250,2000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per size (default 3)")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--apply-discard", action="store_true",
                        help="also run on SQLite with discarded trials hidden")
    parser.add_argument("--memory", action="store_true", help="also run on the in-memory storage")
    parser.add_argument("--journal", action="store_true", help="also run on a journal file")
    parser.add_argument("--python", action="store_true",
                        help="also run on a CachedStorage over a storage written in Python")
    parser.add_argument("--no-sqlite", action="store_true", help="leave the SQLite runs out")
    parser.add_argument("--samplers", default="random",
                        help="comma-separated: random, tpe, nsga2 (default random)")
    parser.add_argument("--first", type=int, default=0,
                        help="time only the first N trials of each batch (default: all)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    samplers = args.samplers.split(",")
    for name in samplers:
        if name not in SAMPLERS:
            parser.error(f"unknown sampler {name!r}")

    kinds = ((["sqlite"] if not args.no_sqlite else [])
             + (["sqlite, apply_discard"] if args.apply_discard else [])
             + (["memory"] if args.memory else []) + (["journal"] if args.journal else [])
             + (["cached python"] if args.python else []))
    cases = [(sampler, kind) for sampler in samplers for kind in kinds]
    runs = {(case, size): [] for case in cases for size in sizes}
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        for i in range(args.repeat):
            for size in sizes:
                for case in cases:
                    sampler, kind = case
                    path = os.path.join(work, f"b{size}-{i}")
                    if kind == "memory":
                        storage = kavelin.InMemoryStorage()
                    elif kind == "cached python":
                        storage = kavelin.CachedStorage(ListStorage())
                    elif kind == "journal":
                        storage = kavelin.JournalFileStorage(path + ".log")
                    else:
                        storage = kavelin.SQLite3Storage(path + ".db",
                                                         apply_discard=kind != "sqlite")
                    runs[(case, size)].append(run(storage, size, sampler, args.first))
                    del storage
                    remove_files(path)
    print_ratios("enqueued", cases, sizes, runs)


def remove_files(path):
    for suffix in (".db", ".log"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def print_ratios(column, cases, keys, runs):
    """A row per (sampler, storage) case and key: the median of its runs, the fastest, the
    slowest and the median's ratio to the case's first key's."""
    print(f"| sampler | storage | {column} | median ms/trial | min | max | ratio to first |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for case in cases:
        first = None
        for key in keys:
            r = runs[(case, key)]
            median = statistics.median(r)
            first = first or median
            print(f"| {case[0]} | {case[1]} | {key:,} | {median:.3f} | {min(r):.3f} | "
                  f"{max(r):.3f} | {median / first:.2f} |", flush=True)


if __name__ == "__main__":
    main()
