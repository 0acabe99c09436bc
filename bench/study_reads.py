#!/usr/bin/env python3
"""What reading a study back costs: best_trials, study.trials, and a Python storage's study reads.

    PYTHONPATH=build/py:python python3 bench/study_reads.py [--repeat 15] [--quick]
    python3 bench/study_reads.py --against old=OLD_BUILD:OLD_TREE/python \\
        --against new=build/py:python [--rounds 7]

Cases:
  best_trials, 1 objective, 20,000 trials    in memory, uniform values (seed 1)
  best_trials, 1 objective, 20,000 ties      in memory, values drawn from 10 levels: a front of ~2,000
  study.trials, 1,000 trials, in memory
  study.trials, 1,000 trials, journal file
  suggest through ToNativeStorage            a float, an int and a categorical per trial, default
                                             sampler, over the storage object of
                                             python_storage_scale.py: time per trial, and the calls
                                             of the object's get_study (all calls in brackets)

Alone, it prints the median of the repeats of each case (the suggest case: the fastest of three
runs). With --against NAME=PYTHONPATH (given two or more times) it runs itself once per build and
round, in a new process with that PYTHONPATH, alternating the order of the builds from round to
round, and prints for each case the median over the rounds per build and each build's ratio to the
first one. Never part of the tests.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

CASES = [
    "best_trials, 1 objective, 20,000 trials",
    "best_trials, 1 objective, 20,000 ties",
    "study.trials, 1,000 trials, in memory",
    "study.trials, 1,000 trials, journal",
    "suggest through ToNativeStorage",
]


def median_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def filled_study(kavelin, values, storage=None):
    study = kavelin.create_study(storage=storage) if storage is not None else kavelin.create_study()
    for value in values:
        study.add_trial(kavelin.create_trial(value=value))
    return study


def suggest_objective(trial):
    x = trial.suggest_float("x", -5, 5)
    n = trial.suggest_int("n", 0, 10)
    c = trial.suggest_categorical("c", ["a", "b", "c"])
    return x * x + n + (c == "a")


def run_cases(repeat, quick):
    """{case: [milliseconds, extra text]} measured in this process."""
    import kavelin
    from python_storage_scale import ListStorage

    rng = random.Random(1)
    n_best = 2_000 if quick else 20_000
    n_list = 200 if quick else 1_000
    out = {}

    study = filled_study(kavelin, [rng.random() for _ in range(n_best)])
    front = study.best_trials
    out[CASES[0]] = [median_ms(lambda: study.best_trials, repeat), f"front {len(front)}"]
    study = filled_study(kavelin, [float(rng.randrange(10)) for _ in range(n_best)])
    front = study.best_trials
    out[CASES[1]] = [median_ms(lambda: study.best_trials, repeat), f"front {len(front)}"]

    study = filled_study(kavelin, [rng.random() for _ in range(n_list)])
    out[CASES[2]] = [median_ms(lambda: study.trials, repeat * 10), ""]
    with tempfile.TemporaryDirectory() as tmp:
        storage = kavelin.JournalFileStorage(os.path.join(tmp, "journal.log"))
        study = filled_study(kavelin, [rng.random() for _ in range(n_list)], storage)
        out[CASES[3]] = [median_ms(lambda: study.trials, repeat * 10), ""]
        del study, storage

    backend = ListStorage()
    study = kavelin.create_study(storage=backend)
    study.optimize(suggest_objective, n_trials=20)
    count = 20 if quick else 100
    best = float("inf")
    for _ in range(3):
        backend.calls.clear()
        start = time.perf_counter()
        study.optimize(suggest_objective, n_trials=count)
        best = min(best, (time.perf_counter() - start) / count)
    studies = backend.calls["get_study"] / count
    calls = sum(backend.calls.values()) / count
    out[CASES[4]] = [best * 1e3, f"get_study {studies:.1f} ({calls:.1f}) per trial"]
    return out


def print_alone(results):
    print("| case | ms | |")
    print("|---|---:|---|")
    for case in CASES:
        ms, extra = results[case]
        print(f"| {case} | {ms:.3f} | {extra} |")


def run_against(builds, rounds, repeat, quick):
    script = os.path.abspath(__file__)
    per_build = {name: {case: [] for case in CASES} for name, _ in builds}
    extras = {name: {} for name, _ in builds}
    for r in range(rounds):
        order = builds if r % 2 == 0 else list(reversed(builds))
        for name, path in order:
            env = dict(os.environ, PYTHONPATH=path)
            args = [sys.executable, script, "--child", "--repeat", str(repeat)]
            if quick:
                args.append("--quick")
            done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=600)
            if done.returncode != 0:
                sys.exit(f"{name}: {done.stderr.strip()}")
            for case, (ms, extra) in json.loads(done.stdout).items():
                per_build[name][case].append(ms)
                extras[name][case] = extra
    first = builds[0][0]
    header = ["case"] + [f"{name} ms" for name, _ in builds] + [
        f"{name}/{first}" for name, _ in builds[1:]]
    print("| " + " | ".join(header) + " | |")
    print("|" + "---|" * (len(header) + 1))
    for case in CASES:
        medians = {name: statistics.median(per_build[name][case]) for name, _ in builds}
        cells = [f"{medians[name]:.3f}" for name, _ in builds]
        cells += [f"{medians[name] / medians[first]:.3g}" for name, _ in builds[1:]]
        notes = "; ".join(f"{name}: {extras[name][case]}" for name, _ in builds if extras[name][case])
        print(f"| {case} | " + " | ".join(cells) + f" | {notes} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", action="append", default=[], metavar="NAME=PYTHONPATH")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="small sizes: a check that it runs")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        json.dump(run_cases(args.repeat, args.quick), sys.stdout)
        return
    if args.against:
        builds = [tuple(spec.split("=", 1)) for spec in args.against]
        run_against(builds, 2 if args.quick else args.rounds, args.repeat, args.quick)
        return
    print_alone(run_cases(args.repeat, args.quick))


if __name__ == "__main__":
    main()
