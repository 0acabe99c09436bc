"""Cost per trial of a learning sampler while trials left running by killed workers pile up.

    python bench/running_orphans.py [--orphans 0,100,300] [--trials 100] [--repeat 3]
        [--samplers tpe,nsga2] [--storages sqlite,journal,memory] [--dir DIR]

A worker killed in the middle of its trial leaves the trial RUNNING for good. For each count R, a
fresh study gets 30 complete trials, then R trials that other workers started and never finished
(asked through another storage object on the same file, as another process would, and abandoned),
and then `optimize` runs --trials more trials with the sampler; the CPU time of that call over the
trials run is reported, median of the repeats, with the ratio to the first count. A cost per trial
that does not grow with the trials left running keeps the ratio near 1. (In memory the abandoned
trials are asked through the same storage: there is no other process.)

The files go to --dir (default: /dev/shm when present, else the system's temporary directory).
"""

import argparse
import os
import tempfile

import kavelin
from enqueued_batch import cpu_ms_per_trial, print_ratios, remove_files

SAMPLERS = {
    "tpe": lambda: kavelin.TPESampler(seed=1),
    "nsga2": lambda: kavelin.NSGAIISampler(seed=1, population_size=20),
    "random": lambda: kavelin.RandomSampler(seed=1),
}


def objective(trial):
    x = trial.suggest_float("x", -5.0, 5.0)
    y = trial.suggest_float("y", -5.0, 5.0)
    k = trial.suggest_int("k", 0, 9)
    return (x - 1.0) ** 2 + (y + 2.0) ** 2 + k


def open_storage(kind, path):
    if kind == "sqlite":
        return kavelin.SQLite3Storage(path + ".db")
    if kind == "journal":
        return kavelin.JournalFileStorage(path + ".log")
    return kavelin.InMemoryStorage()


def run(kind, path, sampler, orphans, trials):
    storage = open_storage(kind, path)
    study = kavelin.create_study(study_name="s", storage=storage, sampler=SAMPLERS[sampler]())
    study.optimize(objective, n_trials=30)
    # The workers that die: their own storage objects, their trials never told.
    other = storage if kind == "memory" else open_storage(kind, path)
    dying = kavelin.load_study(study_name="s", storage=other, sampler=kavelin.RandomSampler(seed=2))
    for _ in range(orphans):
        trial = dying.ask()
        trial.suggest_float("x", -5.0, 5.0)
    del dying, other
    cost = cpu_ms_per_trial(study, objective, trials)
    running = len(study.get_trials(states=[kavelin.TrialState.RUNNING]))
    if running != orphans:
        raise SystemExit(f"{orphans} left running: {running} running at the end")
    return cost


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orphans", default="0,100,300", help="trials left running (default 0,100,300)")
    parser.add_argument("--trials", type=int, default=100, help="trials timed (default 100)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per count (default 3)")
    parser.add_argument("--samplers", default="tpe,nsga2", help="tpe, nsga2, random (default tpe,nsga2)")
    parser.add_argument("--storages", default="sqlite,journal,memory",
                        help="sqlite, journal, memory (default all three)")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    counts = [int(s) for s in args.orphans.split(",")]
    cases = [(s, k) for s in args.samplers.split(",") for k in args.storages.split(",")]
    for sampler, kind in cases:
        if sampler not in SAMPLERS or kind not in ("sqlite", "journal", "memory"):
            parser.error(f"unknown sampler or storage: {sampler}, {kind}")
    runs = {(case, n): [] for case in cases for n in counts}
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        for i in range(args.repeat):
            for n in counts:
                for case in cases:
                    path = os.path.join(work, f"o{n}-{i}-{case[0]}-{case[1]}")
                    runs[(case, n)].append(run(case[1], path, case[0], n, args.trials))
                    remove_files(path)
    print_ratios("left running", cases, counts, runs)


if __name__ == "__main__":
    main()
