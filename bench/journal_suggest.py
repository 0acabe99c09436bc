"""Worker processes running one study on a shared journal file, every trial suggesting a float and a
categorical parameter: the whole run's time covers the appends, the check of the file's last line
before each append, and the categorical writes decided under the journal's lock.

    python3 bench/journal_suggest.py [--workers 4] [--trials 100] [--floats-only] [--dir DIR]

Meant to be timed from outside, as a whole process, against another build of the module.
"""

import argparse
import multiprocessing
import os
import tempfile


def objective(trial):
    x = trial.suggest_float("x", -1.0, 1.0)
    kind = trial.suggest_categorical("kind", ["a", "b", "c"])
    return x * x + (0.5 if kind == "b" else 0.0)


def float_objective(trial):
    return trial.suggest_float("x", -1.0, 1.0) ** 2 + trial.suggest_float("y", -1.0, 1.0) ** 2


def worker(path, seed, trials, floats_only):
    import kavelin

    study = kavelin.load_study(study_name="bench", storage=kavelin.JournalFileStorage(path),
                               sampler=kavelin.RandomSampler(seed=seed))
    study.optimize(float_objective if floats_only else objective, trials)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--floats-only", action="store_true",
                        help="two float parameters instead of a float and a categorical one")
    args = parser.parse_args()
    import kavelin

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "bench.log")
        kavelin.create_study(study_name="bench", storage=kavelin.JournalFileStorage(path))
        processes = [multiprocessing.Process(target=worker, args=(path, seed, args.trials, args.floats_only))
                     for seed in range(args.workers)]
        for p in processes:
            p.start()
        for p in processes:
            p.join()
            assert p.exitcode == 0
        study = kavelin.load_study(study_name="bench", storage=kavelin.JournalFileStorage(path))
        assert len(study.trials) == args.workers * args.trials


if __name__ == "__main__":
    main()
