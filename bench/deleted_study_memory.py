"""Memory over one long-lived adapter to a storage written in Python while studies come and go:
each cycle creates a study, runs --trials trials in it and deletes it. Four cases: ToNativeStorage
and CachedStorage deleting their own studies, and the same adapters while another client deletes
the studies (the adapter lists the studies each cycle, as a dashboard would). ToNativeStorage
deletes a study of its own when a copy into it stops half-way, so its cycle is such a copy (the
object refuses the study's last trial). The object numbers ids upwards, so none comes back.

Prints, per case (each in a process of its own with --case), the resident set size after a warm-up of --warmup cycles and its growth over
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


class Refusing(DictStorage):
    """Refuses to create the trial numbered `refuse_at`."""

    refuse_at = None

    def log(self, name, *args, **kwargs):
        pass  # the object keeps no call log: what grows is the adapter's

    def create_new_trial(self, study_id, template=None):
        if len(self.trials_of(study_id)) == self.refuse_at:
            raise RuntimeError("full")
        return super().create_new_trial(study_id, template)


def source_study(trials):
    source = kavelin.InMemoryStorage()
    study = kavelin.create_study(study_name="src", storage=source)
    for _ in range(trials):
        trial = study.ask()
        study.tell(trial.number, trial.suggest_float("x", 0, 1))
    return source


def own_cycle(kind, ds, storage, source, trials, k):
    if kind == "ToNativeStorage":
        try:
            kavelin.copy_study(from_study_name="src", from_storage=source, to_storage=storage,
                               to_study_name=f"s{k}")
        except Exception:
            pass
        assert not ds.studies
        return
    study = kavelin.create_study(study_name=f"s{k}", storage=storage)
    for _ in range(trials):
        trial = study.ask()
        study.tell(trial.number, trial.suggest_float("x", 0, 1))
    storage.delete_study(study._study_id)


def elsewhere_cycle(kind, ds, storage, source, trials, k):
    study = kavelin.create_study(study_name=f"s{k}", storage=storage)
    for _ in range(trials):
        trial = study.ask()
        study.tell(trial.number, trial.suggest_float("x", 0, 1))
    ds.delete_study(study._study_id)  # another client
    if kind == "ToNativeStorage":
        kavelin.load_study(study_name="kept", storage=storage)  # reads the study list
    else:
        storage.get_studies()


def run(kind, wrap, cycle, args):
    ds = Refusing()
    if kind == "ToNativeStorage" and cycle is own_cycle:
        ds.refuse_at = args.trials - 1
    storage = wrap(ds)
    source = source_study(args.trials)
    if cycle is elsewhere_cycle:
        kavelin.create_study(study_name="kept", storage=storage)
    for k in range(args.warmup):
        cycle(kind, ds, storage, source, args.trials, k)
    gc.collect()
    before = rss_mb()
    for k in range(args.warmup, args.warmup + args.cycles):
        cycle(kind, ds, storage, source, args.trials, k)
    gc.collect()
    return before, rss_mb() - before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--case", type=int, choices=range(4),
                        help="run only this case (0-3, in the printed order) in this process")
    args = parser.parse_args()
    cases = [("ToNativeStorage", kavelin.ToNativeStorage), ("CachedStorage", kavelin.CachedStorage)]
    runs = [(who, cycle, kind, wrap)
            for who, cycle in (("its own deletes", own_cycle), ("deleted elsewhere", elsewhere_cycle))
            for kind, wrap in cases]
    for index, (who, cycle, kind, wrap) in enumerate(runs):
        if args.case is None or args.case == index:
            before, grown = run(kind, wrap, cycle, args)
            print(f"{kind:16} {who:18} rss {before:7.1f} MB  grew {grown:+7.1f} MB "
                  f"over {args.cycles} cycles", flush=True)


if __name__ == "__main__":
    main()
