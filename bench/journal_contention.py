"""Many processes appending to one journal file: throughput and append latency by writer count.

Each writer process opens its own JournalFileStorage on a shared journal, makes one trial, and then
sets a user attribute on it again and again (one append and one replay each), timing every call.
All writers start together and run for the same wall time. Printed per writer count: appends per
second over all writers, the median, 99th percentile and largest latency of one call, and p99 over
the median.

    PYTHONPATH=build/dev:python python3 bench/journal_contention.py [--writers 1,2,4,8]
        [--seconds 3] [--dir DIR]

--dir chooses where the journal lives (default: a new temporary directory); the file system
matters, as every append syncs the file.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

from start_together import run_together, signal_ready


def worker(path, seconds, out):
    import kavelin

    storage = kavelin.JournalFileStorage(path)
    study_id = storage.get_studies()[0].id
    trial_id = storage.create_new_trial(study_id)._trial_id
    signal_ready()
    latencies = []
    end = time.perf_counter() + seconds
    i = 0
    while time.perf_counter() < end:
        start = time.perf_counter_ns()
        storage.set_trial_user_attrs(trial_id, {"k": str(i)})
        latencies.append(time.perf_counter_ns() - start)
        i += 1
    with open(out, "w") as f:
        f.write("\n".join(map(str, latencies)))


def run(n, seconds, directory):
    import kavelin

    path = os.path.join(directory, f"journal-{n}.log")
    for stale in (path, path + ".lock"):
        if os.path.lexists(stale):
            os.unlink(stale)
    kavelin.JournalFileStorage(path).create_new_study("bench", [kavelin.StudyDirection.MINIMIZE])
    outs = [os.path.join(directory, f"lat-{n}-{w}.txt") for w in range(n)]
    run_together([[sys.executable, __file__, "--worker", path, str(seconds), out] for out in outs])
    latencies = []
    for out in outs:
        with open(out) as f:
            latencies += [int(x) for x in f.read().split()]
        os.unlink(out)
    latencies.sort()
    ms = [x / 1e6 for x in latencies]
    median = statistics.median(ms)
    p99 = ms[min(len(ms) - 1, int(0.99 * len(ms)))]
    return len(ms) / seconds, median, p99, ms[-1]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], float(sys.argv[3]), sys.argv[4])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--writers", default="1,2,4,8")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="kavelin-journal-bench-")
    print(f"journal in {directory}, {args.seconds:g} s per writer count")
    print(f"{'writers':>7} {'appends/s':>10} {'median ms':>10} {'p99 ms':>8} {'max ms':>8} {'p99/median':>10}")
    for n in [int(x) for x in args.writers.split(",")]:
        rate, median, p99, largest = run(n, args.seconds, directory)
        print(f"{n:>7} {rate:>10.0f} {median:>10.3f} {p99:>8.3f} {largest:>8.1f} {p99 / median:>10.1f}")


if __name__ == "__main__":
    main()
