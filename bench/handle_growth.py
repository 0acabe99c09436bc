"""Cost of a trial as other handles write to the same SQLite study, early and late in the run.

    python bench/handle_growth.py [--cases 1,2,4,8,handles] [--trials 50000] [--window N]
                                  [--dir DIR] [--out FILE|-]

Each case grows one study from nothing to --trials trials with RandomSampler (which reads no trial
list, so the sampler's own cost does not grow) and times every trial: ask, one float suggestion,
tell. A number N runs N worker processes, each with its own SQLite3Storage on the file;
`handles` runs two storage objects on the file in one process, taking turns (a.ask, b.ask, tell,
tell). The cost of a trial is a worker's wall time between two of its own trials (for `handles`,
half a pair); the case reports the mean over the trials numbered below --window (early) and over
the last --window trials (late), the median over the workers that ran trials in both, and
late / early. A cost that does not follow what other handles wrote keeps the ratio near 1; the
one-process case is the baseline. The two windows must not overlap: --window is 1,000 by default,
or half of --trials when that is less, and a --window above half of --trials is refused.

The file goes to --dir (default: /dev/shm when present, else the system's temporary directory);
pass a folder on disk to include SQLite's commits to disk.
"""

import argparse
import math
import multiprocessing
import os
import statistics
import sys
import tempfile
import time

import kavelin


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="1,2,4,8,handles",
                        help="comma-separated: numbers of worker processes, and `handles` "
                             "(default: %(default)s)")
    parser.add_argument("--trials", type=int, default=50000,
                        help="trials a case grows the study to, at least 4 (default: %(default)s)")
    parser.add_argument("--window", type=int, default=None,
                        help="trials in each of the early and the late window, at least 2 and at "
                             "most half of --trials (default: 1000, or half of --trials when that "
                             "is less)")
    default_dir = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    parser.add_argument("--dir", default=default_dir)
    parser.add_argument("--out", default="-")
    args = parser.parse_args(argv)
    for case in args.cases.split(","):
        if case != "handles" and not (case.isdigit() and int(case) > 0):
            parser.error(f"--cases: {case!r} is neither a number of processes nor `handles`")
    if args.trials < 4:
        parser.error(f"--trials {args.trials}: at least 4 are needed for two windows of 2 trials")
    half = args.trials // 2
    if args.window is None:
        args.window = min(1000, half)
    elif args.window < 2:
        parser.error(f"--window {args.window}: at least 2 (a cost is the time between two trials)")
    elif args.window > half:
        parser.error(f"--window {args.window}: at most {half}, half of --trials {args.trials}, so "
                     "that the early and the late trials are different ones")
    return args


def one_trial(study):
    trial = study.ask()
    trial.suggest_float("x", 0.0, 1.0)
    study.tell(trial.number, 0.5)
    return trial.number


def worker(path, seed, total, out):
    # The storage and sampler are made here, in the worker, as a user's worker would.
    study = kavelin.load_study("s", kavelin.SQLite3Storage(path),
                               sampler=kavelin.RandomSampler(seed=seed))
    stamps = []
    while True:
        number = one_trial(study)
        stamps.append((number, time.perf_counter()))
        if number >= total - 1:
            break
    out.put(stamps)


def window_costs(stamps, total, window):
    """Mean ms between a worker's consecutive trials, for the early and the late numbers."""
    early, late = [], []
    for (_, before), (number, after) in zip(stamps, stamps[1:]):
        if number < window:
            early.append(after - before)
        elif number >= total - window:
            late.append(after - before)
    mean = lambda xs: 1000.0 * statistics.fmean(xs) if xs else float("nan")
    return mean(early), mean(late)


def run_processes(path, workers, total, window):
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    procs = [ctx.Process(target=worker, args=(path, seed, total, out)) for seed in range(workers)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    return [window_costs(stamps, total, window) for stamps in results]


def run_handles(path, total, window):
    a = kavelin.load_study("s", kavelin.SQLite3Storage(path), sampler=kavelin.RandomSampler(seed=1))
    b = kavelin.load_study("s", kavelin.SQLite3Storage(path), sampler=kavelin.RandomSampler(seed=2))
    stamps = []
    while True:
        ta, tb = a.ask(), b.ask()
        ta.suggest_float("x", 0.0, 1.0)
        tb.suggest_float("x", 0.0, 1.0)
        a.tell(ta.number, 0.5)
        b.tell(tb.number, 0.5)
        stamps.append((tb.number, time.perf_counter()))
        if tb.number >= total - 1:
            break
    early, late = window_costs(stamps, total, window)
    return [(early / 2, late / 2)]  # a pair is two trials


def main():
    args = parse_args()
    rows = []
    for case in args.cases.split(","):
        with tempfile.TemporaryDirectory(dir=args.dir) as folder:
            path = os.path.join(folder, "study.db")
            kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(path))
            started = time.perf_counter()
            if case == "handles":
                costs = run_handles(path, args.trials, args.window)
            else:
                costs = run_processes(path, int(case), args.trials, args.window)
            seconds = time.perf_counter() - started
        label = "two handles, one process" if case == "handles" else f"{case} process(es)"
        costs = [c for c in costs if not math.isnan(c[0]) and not math.isnan(c[1])]
        if not costs:
            sys.exit(f"{label}: no worker ran trials in both windows; give more --trials "
                     "or a larger --window")
        early = statistics.median(c[0] for c in costs)
        late = statistics.median(c[1] for c in costs)
        rows.append((label, early, late, late / early, seconds))
        print(f"{label}: early {early:.3f} ms, late {late:.3f} ms, ratio {late / early:.2f}, "
              f"{seconds:.0f} s", file=sys.stderr, flush=True)
    lines = [
        f"SQLite file in {args.dir}; {args.trials} trials a case; cost = a worker's ms per own trial, "
        f"mean over trials numbered < {args.window} (early) and the last {args.window} (late), "
        "median over workers with trials in both; goal: late / early at most 1.3",
        "",
        "| case | early ms | late ms | late / early | run s |",
        "|---|---|---|---|---|",
    ]
    for label, early, late, ratio, seconds in rows:
        lines.append(f"| {label} | {early:.3f} | {late:.3f} | {ratio:.2f} | {seconds:.0f} |")
    text = "\n".join(lines) + "\n"
    if args.out == "-":
        sys.stdout.write(text)
    else:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
