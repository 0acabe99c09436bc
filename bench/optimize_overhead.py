"""Whole-loop overhead of Study.optimize, in microseconds per trial.

The objective only suggests ten floats and returns a constant, so the time measured is the loop itself:
ask, the ten suggestions (sampler and storage), the objective call and tell.

    python bench/optimize_overhead.py [--repeat N]

Cases: RandomSampler for 10,000 trials, and the default TPE sampler for 1,000 trials, each on a fresh
in-memory study. The median of the repeats is reported, with the fastest and slowest run.
"""

import argparse
import statistics
import time

import kavelin

NAMES = [f"x{i}" for i in range(10)]


def objective(trial):
    for name in NAMES:
        trial.suggest_float(name, -5.0, 5.0)
    return 0.0


def run(make_sampler, n_trials):
    sampler = make_sampler()
    study = kavelin.create_study(sampler=sampler) if sampler is not None else kavelin.create_study()
    start = time.perf_counter()
    study.optimize(objective, n_trials)
    elapsed = time.perf_counter() - start
    assert len(study.trials) == n_trials
    return elapsed / n_trials * 1e6


CASES = [
    ("RandomSampler, 10 floats", lambda: kavelin.RandomSampler(seed=0), 10_000),
    ("default TPE sampler, 10 floats", lambda: None, 1_000),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per case (default 5)")
    args = parser.parse_args()

    print("| case | trials | median us/trial | min | max |")
    print("|---|---:|---:|---:|---:|")
    for label, make_sampler, n_trials in CASES:
        times = [run(make_sampler, n_trials) for _ in range(args.repeat)]
        print(
            f"| {label} | {n_trials:,} | {statistics.median(times):.1f} | {min(times):.1f} "
            f"| {max(times):.1f} |"
        )


if __name__ == "__main__":
    main()
