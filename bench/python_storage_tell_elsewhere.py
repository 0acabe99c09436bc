"""Cost of a tell through another adapter over a storage written in Python, as the study grows.

One study asks trials through one adapter and another study over the same object (another adapter
of the same kind) tells them, as a pool of workers sharing a queue of results would. Prints, for each
study size, the wall time per ask-and-tell (best of --rounds) through ToNativeStorage (the object
passed as it is) and CachedStorage, and the ratio of the last size to the first: a cost that does
not grow with the study keeps it near 1. The object (python_storage_scale.py's ListStorage) answers
each call in time independent of the study's size.

    PYTHONPATH=build/bench:python python3 bench/python_storage_tell_elsewhere.py [--sizes 2000,10000]
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import kavelin  # noqa: E402
from python_storage_scale import ListStorage  # noqa: E402


def measure(wrap, size, count, rounds):
    backend = ListStorage(True)
    asker = kavelin.create_study(study_name="s", storage=wrap(backend),
                                 sampler=kavelin.RandomSampler(seed=1))
    asker.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=size)
    teller = kavelin.load_study(study_name="s", storage=wrap(backend))
    teller.trials  # the teller's adapter has read the study once
    best = float("inf")
    for _ in range(rounds):  # the least disturbed round of a shared machine
        start = time.perf_counter()
        for _ in range(count):
            trial = asker.ask()
            teller.tell(trial.number, trial.suggest_float("x", 0, 1))
        best = min(best, (time.perf_counter() - start) / count)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2000,10000")
    parser.add_argument("--measure", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"{'adapter':<16}" + "".join(f"{'n=' + str(s):>14}" for s in sizes) + f"{'ratio':>8}")
    for name, wrap in (("ToNativeStorage", lambda b: b), ("CachedStorage", kavelin.CachedStorage)):
        row = [measure(wrap, size, args.measure, args.rounds) for size in sizes]
        cells = "".join(f"{t * 1000:11.3f} ms" for t in row)
        print(f"{name:<16}{cells}{row[-1] / row[0]:8.2f}", flush=True)


if __name__ == "__main__":
    main()
