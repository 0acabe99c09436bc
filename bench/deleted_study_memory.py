"""Memory over one long-lived adapter to a storage written in Python while studies come and go:
each cycle creates a study, runs --trials trials in it and deletes it. Four cases: ToNativeStorage
and CachedStorage deleting their own studies, and the same adapters while another client deletes
the studies (the adapter lists the studies each cycle, as a dashboard would). The object numbers
ids as a table's rowid does, so the ids of a deleted study come back.

Prints, per case, the resident set size after a warm-up of --warmup cycles and its growth over
--cycles more cycles. A flat line grows by a few MB at most.

    PYTHONPATH=build/bench:python python3 bench/deleted_study_memory.py [--cycles 500] [--trials 100]
"""

import argparse
import gc
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import kavelin  # noqa: E402
from dict_storage import DictStorage  # noqa: E402



def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Reusing(DictStorage):
    """Ids one above the highest present: a deleted study's ids are handed out again."""

    @property
    def _next_study_id(self):
        return max(self.studies, default=-1) + 1

    @_next_study_id.setter
    def _next_study_id(self, _):
        pass

    @property
    def _next_trial_id(self):
        return max(self.trials, default=-1) + 1

    @_next_trial_id.setter
    def _next_trial_id(self, _):
        pass


def cycle(ds, storage, trials, own):
    study = kavelin.create_study(study_name="s", storage=storage)
    for _ in range(trials):
        trial = study.ask()
        study.tell(trial.number, trial.suggest_float("x", 0, 1))
    if own:
        kavelin.delete_study(study_name="s", storage=storage)
    else:
        ds.delete_study(study._study_id)  # another client
        storage.get_all_studies()


def run(wrap, own, args):
    ds = Reusing()
    storage = wrap(ds)
    for _ in range(args.warmup):
        cycle(ds, storage, args.trials, own)
    gc.collect()
    before = rss_mb()
    for _ in range(args.cycles):
        cycle(ds, storage, args.trials, own)
    gc.collect()
    return before, rss_mb() - before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--trials", type=int, default=100)
    args = parser.parse_args()
    cases = [("ToNativeStorage", kavelin.ToNativeStorage), ("CachedStorage", kavelin.CachedStorage)]
    for own in (True, False):
        for name, wrap in cases:
            before, grown = run(wrap, own, args)
            who = "its own deletes" if own else "deleted elsewhere"
            print(f"{name:16} {who:18} rss {before:7.1f} MB  grew {grown:+7.1f} MB "
                  f"over {args.cycles} cycles", flush=True)


if __name__ == "__main__":
    main()
