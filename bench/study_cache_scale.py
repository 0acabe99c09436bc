"""Cost per trial as a study grows, on the in-memory storage.

    PYTHONPATH=build/dev:python python3 bench/study_cache_scale.py [--quick]

Two tables, ratios only carry meaning:

1. A joint sampler (NSGA-II, population 50, two floats) over a whole study, with and without one
   trial left RUNNING at its start (an ask whose caller went away). The joint search space is kept
   incrementally, so the orphan should cost nothing.
2. ask + two suggest_float + tell with the random sampler, timed over the last trials of a study
   filled to 1,000, 10,000 and 50,000 trials. Nothing a trial does should grow with the study: the
   last column is the cost relative to the 1,000-trial study. Process CPU time is reported, since
   wall time on a shared machine mostly measures the neighbours.
"""

import argparse
import statistics
import time

import kavelin


def one_trial(study):
    trial = study.ask()
    x = trial.suggest_float("x", 0.0, 1.0)
    y = trial.suggest_float("y", 0.0, 1.0)
    study.tell(trial.number, (x - 0.3) ** 2 + y)


def joint_sampler_run(n_trials, orphan):
    study = kavelin.create_study(sampler=kavelin.NSGAIISampler(seed=0, population_size=50))
    if orphan:
        study.ask()  # never told
    start = time.process_time()
    for _ in range(n_trials):
        one_trial(study)
    return time.process_time() - start


def per_trial_cost(size, window, repeat):
    study = kavelin.create_study(sampler=kavelin.RandomSampler(seed=0))
    for _ in range(size - window * repeat):
        one_trial(study)
    costs = []
    for _ in range(repeat):
        start = time.process_time()
        for _ in range(window):
            one_trial(study)
        costs.append((time.process_time() - start) / window * 1e6)
    assert len(study.trials) == size
    return statistics.median(costs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a check, not a measure")
    args = parser.parse_args()

    joint_trials = 1_000 if args.quick else 8_000
    print("| NSGA-II, in memory | trials | CPU seconds |")
    print("|---|---:|---:|")
    for orphan in (False, True):
        seconds = joint_sampler_run(joint_trials, orphan)
        label = "one trial left RUNNING" if orphan else "no orphan"
        print(f"| {label} | {joint_trials:,} | {seconds:.2f} |")

    sizes = (1_000, 5_000) if args.quick else (1_000, 10_000, 50_000)
    window, repeat = 200, 5
    print()
    print("| random sampler, in memory | study size | CPU us/trial (ask+suggest+tell) | vs 1,000 |")
    print("|---|---:|---:|---:|")
    base = None
    for size in sizes:
        cost = per_trial_cost(size, window, repeat)
        base = base or cost
        print(f"| median of {repeat} windows of {window} | {size:,} | {cost:.1f} | {cost / base:.2f}x |")


if __name__ == "__main__":
    main()
