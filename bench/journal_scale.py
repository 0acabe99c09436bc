"""Cost of one trial of a journal-stored study as the study grows.

One process runs ask, two suggestions and tell in a loop on a JournalFileStorage with the random
sampler, and times each part over a window of trials at each size; printed per size: milliseconds
per trial for ask, suggest (both calls) and tell, their sum, and the sum over that of the first size.

    PYTHONPATH=build/dev:python python3 bench/journal_scale.py [--sizes 1000,10000,50000]
        [--window 500] [--dir DIR]

--dir chooses where the journal lives (default: /dev/shm when it exists, so that the sync of every
append, a constant cost per trial, does not hide the part that grows).
"""

import argparse
import os
import tempfile
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,50000")
    parser.add_argument("--window", type=int, default=500)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()

    import kavelin

    directory = tempfile.mkdtemp(prefix="kavelin-journal-scale-", dir=args.dir)
    path = os.path.join(directory, "journal.log")
    study = kavelin.create_study(storage=kavelin.JournalFileStorage(path),
                                 sampler=kavelin.RandomSampler(seed=0))
    sizes = [int(x) for x in args.sizes.split(",")]
    print(f"journal {path}, window of {args.window} trials")
    print(f"{'trials':>7} {'ask ms':>8} {'suggest ms':>10} {'tell ms':>8} {'trial ms':>9} {'ratio':>6}")
    first = None
    done = 0
    for size in sizes:
        totals = [0.0, 0.0, 0.0]
        while done < size + args.window:
            timed = done >= size
            t0 = time.perf_counter()
            trial = study.ask()
            t1 = time.perf_counter()
            x = trial.suggest_float("x", -1.0, 1.0)
            n = trial.suggest_int("n", 0, 10)
            t2 = time.perf_counter()
            study.tell(trial.number, x * x + n)
            t3 = time.perf_counter()
            if timed:
                totals[0] += t1 - t0
                totals[1] += t2 - t1
                totals[2] += t3 - t2
            done += 1
        ask, suggest, tell = (t / args.window * 1e3 for t in totals)
        per_trial = ask + suggest + tell
        first = first or per_trial
        print(f"{size:>7} {ask:>8.3f} {suggest:>10.3f} {tell:>8.3f} {per_trial:>9.3f} {per_trial / first:>6.2f}")


if __name__ == "__main__":
    main()
