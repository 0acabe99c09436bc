"""Threads, each with a study of its own, over one storage written in Python whose methods wait on
I/O (a store across the network, say): how much longer 4 threads take for 4 times the trials of one.

Each method of the storage sleeps --latency milliseconds outside any lock, as a remote store's
client would; the objective is free. With calls that overlap, 4 threads take little more than
one; with calls that run one at a time, 4 times as long. Prints, for ToNativeStorage and
CachedStorage, the wall time of 1 thread and of 4 threads and their ratio (median of --rounds).

    PYTHONPATH=build/bench:python python3 bench/python_storage_threads.py [--latency 2] [--trials 25]
"""

import argparse
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import kavelin  # noqa: E402
from dict_storage import DictStorage  # noqa: E402

PROTOCOL = ["get_studies", "get_study", "create_new_study", "create_new_trial", "set_trial_param",
            "set_trial_state_values", "get_trials", "get_trial", "get_n_trials"]


def slow_storage(latency):
    class Remote(DictStorage):
        pass

    def delayed(name):
        method = getattr(DictStorage, name)

        def call(self, *args, **kwargs):
            time.sleep(latency)
            return method(self, *args, **kwargs)

        return call

    for name in PROTOCOL:
        setattr(Remote, name, delayed(name))
    return Remote()


def run(wrap, threads, trials, latency):
    storage = slow_storage(latency)
    studies = [kavelin.create_study(study_name=f"s{i}", storage=wrap(storage),
                                    sampler=kavelin.RandomSampler(seed=i)) for i in range(threads)]

    def work(study):
        study.optimize(lambda t: t.suggest_float("x", 0, 1), trials)

    workers = [threading.Thread(target=work, args=(study,)) for study in studies]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--latency", type=float, default=2.0, help="milliseconds per call")
    parser.add_argument("--trials", type=int, default=25, help="trials per thread")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    latency = args.latency / 1000
    print(f"{'adapter':<16}{'1 thread s':>12}{'4 threads s':>13}{'ratio':>8}")
    for name, wrap in (("ToNativeStorage", kavelin.ToNativeStorage),
                       ("CachedStorage", kavelin.CachedStorage)):
        one = [run(wrap, 1, args.trials, latency) for _ in range(args.rounds)]
        four = [run(wrap, 4, args.trials, latency) for _ in range(args.rounds)]
        ratios = [f / o for f, o in zip(four, one)]
        print(f"{name:<16}{statistics.median(one):12.3f}{statistics.median(four):13.3f}"
              f"{statistics.median(ratios):8.2f}")


if __name__ == "__main__":
    main()
