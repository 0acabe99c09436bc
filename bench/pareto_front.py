#!/usr/bin/env python3
"""What `Study.best_trials` costs on large fronts, against an independent non-dominated filter.

    python3 bench/pareto_front.py [--sizes 2000,10000,20000] [--repeat 5] [--quick]

Cases (in-memory storage, trials added as finished records):
  2 objectives, every trial on the front     x = i / n, y = 1 - x
  2 objectives, random                       uniform values, seed 1
  3 objectives, random                       uniform values, seed 1
  3 objectives, every trial on the front     points on the plane x + y + z = 1

For each it prints the median time of `study.best_trials` (the whole call: the front and the Python
objects of its trials), the median time of `study.trials` (building the objects of every trial,
a floor for a front that holds every trial), the median time of a numpy filter over the same values
(sort-based for two objectives, pairwise sweeps over the survivors otherwise), the ratio
best_trials / filter, and whether the two agree on the front. It also times the front while another
thread writes to the same storage: the writes' longest wait shows how long the scan held the lock.
Needs numpy. Never part of the tests.
"""

import argparse
import statistics
import threading
import time

import numpy as np

import kavelin


def filter_front(values):
    """Indices (ascending) of the rows that no other row dominates; every objective minimised.

    Equal rows do not dominate each other; -0.0 equals 0.0."""
    n, m = values.shape
    if n == 0:
        return np.arange(0)
    if m == 2:
        # In lexicographic order, row i is dominated exactly when some lexicographically smaller
        # row has a second value no larger than row i's.
        order = np.lexsort((values[:, 1], values[:, 0]))
        x = values[order, 0]
        y = values[order, 1]
        new_group = np.ones(n, dtype=bool)
        new_group[1:] = (x[1:] != x[:-1]) | (y[1:] != y[:-1])
        running = np.minimum.accumulate(y)
        before = np.empty(n)
        before[0] = np.inf
        before[1:] = running[:-1]
        group_start = np.maximum.accumulate(np.where(new_group, np.arange(n), 0))
        dominated = (group_start > 0) & (before[group_start] <= y)
        return np.sort(order[~dominated])
    # In lexicographic order the first row left is on the front; it removes what it dominates.
    order = np.lexsort(values.T[::-1])
    rest = values[order]
    front = []
    while len(rest):
        row = rest[0]
        front.append(order[0])
        dominated = np.all(row <= rest, axis=1) & np.any(row < rest, axis=1)
        dominated[0] = True
        rest = rest[~dominated]
        order = order[~dominated]
    return np.sort(np.array(front, dtype=np.int64))


def make_values(case, n, rng):
    if case == "2 obj, all on front":
        x = np.arange(n) / n
        return np.stack([x, 1.0 - x], axis=1)
    if case == "2 obj, random":
        return rng.random((n, 2))
    if case == "3 obj, random":
        return rng.random((n, 3))
    if case == "3 obj, all on front":
        a = rng.random((n, 3))
        return a / a.sum(axis=1, keepdims=True)
    raise ValueError(case)


def build_study(values):
    study = kavelin.create_study(directions=["minimize"] * values.shape[1])
    for row in values.tolist():
        study.add_trial(kavelin.create_trial(values=row))
    return study


def median_time(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def longest_write_wait(study, repeat):
    """The longest set_user_attr call of a thread writing while best_trials runs."""
    stop = threading.Event()
    waits = []

    def writer():
        i = 0
        while not stop.is_set():
            start = time.perf_counter()
            study.set_user_attr("k", str(i))
            waits.append(time.perf_counter() - start)
            i += 1

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(repeat):
            study.best_trials
    finally:
        stop.set()
        thread.join()
    return max(waits) if waits else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2000,10000,20000")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="tiny sizes: a check that it runs")
    parser.add_argument(
        "--cases",
        default="2 obj, all on front;2 obj, random;3 obj, random;3 obj, all on front",
        help="';'-separated",
    )
    args = parser.parse_args()
    sizes = [200, 500] if args.quick else [int(s) for s in args.sizes.split(",")]
    repeat = 2 if args.quick else args.repeat
    rng = np.random.default_rng(1)

    header = ("case", "trials", "front", "best_trials ms", "trials ms", "filter ms",
              "best/filter", "same", "write wait ms")
    print(" | ".join(header))
    print(" | ".join("---" for _ in header))
    for case in args.cases.split(";"):
        for n in sizes:
            values = make_values(case, n, rng)
            study = build_study(values)
            t_best, front = median_time(lambda: study.best_trials, repeat)
            t_trials, _ = median_time(lambda: study.trials, repeat)
            t_filter, expected = median_time(lambda: filter_front(values), repeat)
            same = [t.number for t in front] == expected.tolist()
            wait = longest_write_wait(study, repeat)
            print(
                f"{case} | {n:,} | {len(front):,} | {t_best * 1e3:.2f} | {t_trials * 1e3:.2f} | "
                f"{t_filter * 1e3:.2f} | {t_best / t_filter:.1f} | {same} | {wait * 1e3:.2f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
