"""Trial objects a storage written in Python hands out per trial while an enqueued batch runs.

Enqueues a batch into a study over tests/counting_storage.py's CountingStorage (with
get_trials_diff, or without it: then every re-read hands out the whole study), runs one trial and
then the next ones of the batch with the given sampler, and prints per adapter kind the trial
objects the object handed out per trial (get_trials, get_trials_diff, get_trial and
create_new_trial results) and its calls per trial. A count, not a time: the same on every machine.

    PYTHONPATH=build/dev:python python3 bench/python_storage_batch_reads.py [--sizes 250,2000]
        [--first 50] [--samplers tpe,random] [--no-diff]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import kavelin  # noqa: E402
from counting_storage import CountingStorage  # noqa: E402

SAMPLERS = {
    "random": lambda: kavelin.RandomSampler(seed=1),
    "tpe": lambda: kavelin.TPESampler(seed=1),
    "nsga2": lambda: kavelin.NSGAIISampler(seed=1),
}

ADAPTERS = {
    "as is": lambda ds: ds,
    "ToNativeStorage": kavelin.ToNativeStorage,
    "CachedStorage": kavelin.CachedStorage,
}


def objective(trial):
    return trial.suggest_float("x", 0.0, 1.0) + trial.suggest_int("k", 0, 9)


def handed_per_trial(wrap, with_diff, size, sampler, first, warmup=1):
    """(trial objects handed out, calls) per trial over `first` trials of a batch of `size` enqueued
    trials, after `warmup` trials."""
    ds = CountingStorage(with_diff)
    study = kavelin.create_study(study_name="s", storage=wrap(ds), sampler=SAMPLERS[sampler]())
    for i in range(size):
        study.enqueue_trial({"x": i / size, "k": i % 10})
    # The first trial reads the study whole once per parameter name (its first value checks what
    # the study records under the name): a cost per study, not per trial.
    study.optimize(objective, n_trials=warmup)
    ds.calls.clear()
    ds.handed = 0
    study.optimize(objective, n_trials=first)
    return ds.handed / first, len(ds.calls) / first


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="250,2000")
    parser.add_argument("--first", type=int, default=50)
    parser.add_argument("--samplers", default="tpe")
    parser.add_argument("--no-diff", action="store_true", help="the object has no get_trials_diff")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    print("| sampler | adapter | object | enqueued | trial objects a trial | calls a trial |")
    print("|---|---|---|---:|---:|---:|")
    for sampler in args.samplers.split(","):
        for name, wrap in ADAPTERS.items():
            for with_diff in ([False] if args.no_diff else [True, False]):
                kind = "get_trials_diff" if with_diff else "get_trials"
                for size in sizes:
                    handed, calls = handed_per_trial(wrap, with_diff, size, sampler, args.first)
                    print(f"| {sampler} | {name} | {kind} | {size:,} | {handed:.1f} | {calls:.1f} |",
                          flush=True)


if __name__ == "__main__":
    main()
