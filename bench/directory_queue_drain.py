"""Draining a DirectoryTrialQueue: cost per dequeue by queue length and number of consumers.

For each length, the queue is filled, then drained by one consumer in this process, or by several
consumer processes at once (each with its own queue object over the shared directory). Printed:
the time per entry of the drain, and a check that every entry was handed out exactly once.

    PYTHONPATH=build/dev:python python3 bench/directory_queue_drain.py [--lengths 1000,10000]
        [--consumers 1,4] [--dir DIR]
"""

import argparse
import os
import shutil
import sys
import tempfile

from start_together import run_together, signal_ready


def consumer(base, out):
    import kavelin

    queue = kavelin.DirectoryTrialQueue(base)
    signal_ready()
    got = []
    while (trial_id := queue.dequeue()) is not None:  # None: the queue is empty
        got.append(trial_id)
    with open(out, "w") as f:
        f.write("\n".join(map(str, got)))


def drain(base, consumers):
    outs = [os.path.join(base, f"got-{c}.txt") for c in range(consumers)]
    seconds = run_together([[sys.executable, __file__, "--consumer", base, out] for out in outs])
    got = []
    for out in outs:
        with open(out) as f:
            got += [int(x) for x in f.read().split()]
    return seconds, got


def run(length, consumers, directory):
    import kavelin

    base = os.path.join(directory, f"queue-{length}-{consumers}")
    shutil.rmtree(base, ignore_errors=True)
    queue = kavelin.DirectoryTrialQueue(base)
    for i in range(length):
        queue.enqueue(i)
    seconds, got = drain(base, consumers)
    exactly_once = sorted(got) == list(range(length))
    shutil.rmtree(base, ignore_errors=True)
    return seconds, exactly_once


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--consumer":
        consumer(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lengths", default="1000,10000")
    parser.add_argument("--consumers", default="1,4")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="kavelin-queue-bench-")
    print(f"queues in {directory}")
    print(f"{'entries':>8} {'consumers':>9} {'drain s':>8} {'us/entry':>9} {'exactly once':>12}")
    for consumers in [int(x) for x in args.consumers.split(",")]:
        for length in [int(x) for x in args.lengths.split(",")]:
            seconds, ok = run(length, consumers, directory)
            print(f"{length:>8} {consumers:>9} {seconds:>8.2f} {seconds / length * 1e6:>9.1f} {str(ok):>12}")


if __name__ == "__main__":
    main()
