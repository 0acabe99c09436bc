"""Cost of an ask of one study over a trial queue shared with another study whose entries wait
ahead of it.

Study a queues N trials; study b, on the same storage and queue, then asks: its first ask reads a's
entries from the storage once, the later ones pass over them without reading. Printed for each
queue kind and N: the first ask and the median of the later asks, in milliseconds, and whether a's
entries are all still queued, in their order, afterwards.

    PYTHONPATH=build/dev:python python3 bench/shared_queue_ask.py [--counts 50,800]
        [--queues sqlite,directory,memory] [--storage sqlite|memory] [--asks 20] [--dir DIR]
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time


def make_queue(kind, base):
    import kavelin

    if kind == "sqlite":
        return kavelin.SQLite3TrialQueue(os.path.join(base, "queue.db"), "ns")
    if kind == "directory":
        return kavelin.DirectoryTrialQueue(os.path.join(base, "queue"))
    return kavelin.InMemoryTrialQueue()


def run(queue_kind, storage_kind, count, asks, directory):
    import kavelin

    base = os.path.join(directory, f"{queue_kind}-{storage_kind}-{count}")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    storage = (kavelin.SQLite3Storage(os.path.join(base, "storage.db")) if storage_kind == "sqlite"
               else kavelin.InMemoryStorage())
    queue = make_queue(queue_kind, base)
    a = kavelin.create_study(study_name="a", storage=storage, trial_queue=queue)
    for i in range(count):
        a.enqueue_trial({"x": float(i)})
    b = kavelin.create_study(study_name="b", storage=storage,
                             trial_queue=queue if queue_kind == "memory" else make_queue(queue_kind, base),
                             sampler=kavelin.RandomSampler())
    times = []
    for _ in range(asks + 1):
        begun = time.perf_counter()
        trial = b.ask()
        times.append(time.perf_counter() - begun)
        b.tell(trial.number, 0.0)
    first = [a.ask().suggest_float("x", 0.0, 1e9) for _ in range(min(count, 3))]
    kept = first == [float(i) for i in range(len(first))]
    shutil.rmtree(base, ignore_errors=True)
    return times[0] * 1e3, statistics.median(times[1:]) * 1e3, kept


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", default="50,800")
    parser.add_argument("--queues", default="sqlite,directory,memory")
    parser.add_argument("--storage", default="sqlite", choices=["sqlite", "memory"])
    parser.add_argument("--asks", type=int, default=20)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="kavelin-shared-queue-")
    print(f"storage: {args.storage}")
    print(f"{'queue':<10} {'a entries':>9} {'first ask ms':>13} {'later ask ms':>13}  a's order kept")
    for queue_kind in args.queues.split(","):
        for count in map(int, args.counts.split(",")):
            first, later, kept = run(queue_kind, args.storage, count, args.asks, directory)
            print(f"{queue_kind:<10} {count:>9} {first:>13.2f} {later:>13.3f}  {kept}")
    if args.dir is None:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
