"""Cost per trial of a storage written in Python as its study grows.

Runs the same objective against a study of a given size through ToNativeStorage (a storage object
passed to create_study) and through CachedStorage over the same kind of object, and prints, for each
study size, the wall time per trial and the number of calls into the Python storage per trial. The
storage kept here answers each call in time independent of the study's size (one list per study,
an incremental get_trials_diff), so any growth comes from the adapters.

    PYTHONPATH=build/dev:python python3 bench/python_storage_scale.py [--sizes 100,1000] [--measure 100]
"""

import argparse
import collections
import datetime
import time

import kavelin
from kavelin import TrialState
from kavelin.exceptions import DuplicatedStudyError, StudyNotFoundError, TrialNotFoundError

FINISHED = (TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL)


class Study:
    def __init__(self, id, name, directions):
        self.id, self.name, self.directions = id, name, list(directions)
        self.user_attrs, self.system_attrs = {}, {}


class Trial:
    def __init__(self, id, study_id, number):
        self.id, self.study_id, self.number = id, study_id, number
        self.state, self.values = TrialState.RUNNING, None
        self.datetime_start, self.datetime_complete = datetime.datetime.now(), None
        self.intermediate_values, self.internal_params, self.distributions = {}, {}, {}
        self.user_attrs, self.system_attrs = {}, {}


class ListStorage:
    """Every call is O(1) in the size of the study (get_trials, which returns the whole list, aside)."""

    def __new__(cls, with_diff=True):
        return super().__new__(cls if with_diff else WholeListStorage)

    def __init__(self, with_diff=True):
        self.studies, self.trials, self.by_study = {}, {}, {}
        self.calls = collections.Counter()

    def __getattribute__(self, name):
        if not name.startswith("_") and name not in ("studies", "trials", "by_study", "calls"):
            object.__getattribute__(self, "calls")[name] += 1
        return object.__getattribute__(self, name)

    def _trial(self, trial_id):
        if trial_id not in self.trials:
            raise TrialNotFoundError(trial_id)
        return self.trials[trial_id]

    def get_studies(self):
        return list(self.studies.values())

    def get_study(self, study_id):
        if study_id not in self.studies:
            raise StudyNotFoundError(study_id)
        return self.studies[study_id]

    def create_new_study(self, name, directions):
        if any(s.name == name for s in self.studies.values()):
            raise DuplicatedStudyError(name)
        study = Study(len(self.studies), name, directions)
        self.studies[study.id] = study
        self.by_study[study.id] = []
        return study

    def delete_study(self, study_id):
        del self.studies[study_id]

    def create_new_trial(self, study_id, template=None):
        trials = self.by_study[study_id]
        trial = Trial(len(self.trials), study_id, len(trials))
        if template is not None:
            for name in ("state", "values", "datetime_start", "datetime_complete"):
                setattr(trial, name, getattr(template, name))
            for name in ("intermediate_values", "internal_params", "distributions",
                         "user_attrs", "system_attrs"):
                setattr(trial, name, dict(getattr(template, name)))
        self.trials[trial.id] = trial
        trials.append(trial)
        return trial

    def set_trial_param(self, trial_id, name, distribution, value):
        trial = self._trial(trial_id)
        trial.internal_params[name] = value
        trial.distributions[name] = distribution

    def set_trial_state_values(self, trial_id, state, values=None):
        trial = self._trial(trial_id)
        trial.state, trial.values = state, values
        if state in FINISHED:
            trial.datetime_complete = datetime.datetime.now()

    def set_trial_intermediate_value(self, trial_id, step, value):
        self._trial(trial_id).intermediate_values[step] = value

    def set_study_user_attrs(self, study_id, attrs):
        self.studies[study_id].user_attrs.update(attrs)

    def set_study_system_attrs(self, study_id, attrs):
        self.studies[study_id].system_attrs.update(attrs)

    def set_trial_user_attrs(self, trial_id, attrs):
        self._trial(trial_id).user_attrs.update(attrs)

    def set_trial_system_attrs(self, trial_id, attrs):
        self._trial(trial_id).system_attrs.update(attrs)

    def get_trials(self, study_id):
        return list(self.by_study[study_id])

    def get_trials_diff(self, study_id, unfinished_numbers, cursor):
        trials = self.by_study[study_id]
        return [trials[n] for n in unfinished_numbers if n <= cursor] + trials[cursor + 1:]

    def get_trial(self, trial_id):
        return self._trial(trial_id)

    def get_trial_number_from_id(self, trial_id):
        return self._trial(trial_id).number

    def get_n_trials(self, study_id, states=None):
        trials = self.by_study[study_id]
        if states is None:
            return len(trials)
        return sum(1 for t in trials if t.state in states)

    def discard_trials(self, trial_ids):
        pass

    def may_omit_trials(self):
        return False


class WholeListStorage(ListStorage):
    """Without get_trials_diff: every re-read gets the whole study through get_trials."""

    def __getattribute__(self, name):
        if name == "get_trials_diff":
            raise AttributeError(name)
        return super().__getattribute__(name)


def objective(trial):
    x = trial.suggest_float("x", -5, 5)
    y = trial.suggest_int("y", 0, 10)
    c = trial.suggest_categorical("c", ["a", "b"])
    return x * x + y + (c == "a")


def measure(wrap, size, count, sampler, with_diff, rounds=3):
    backend = ListStorage(with_diff)
    study = kavelin.create_study(storage=wrap(backend), sampler=sampler())
    study.optimize(objective, n_trials=size)
    best = float("inf")
    for _ in range(rounds):  # the least disturbed round of a shared machine
        backend.calls.clear()
        start = time.perf_counter()
        study.optimize(objective, n_trials=count)
        best = min(best, (time.perf_counter() - start) / count)
    return best, sum(backend.calls.values()) / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100,1000")
    parser.add_argument("--measure", type=int, default=100)
    parser.add_argument("--no-diff", action="store_true",
                        help="a storage object without get_trials_diff (re-reads get whole studies)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    # The in-memory storage is the baseline: what the sampler itself costs at each size.
    adapters = [("InMemoryStorage", lambda b: kavelin.InMemoryStorage()),
                ("ToNativeStorage", lambda b: b), ("CachedStorage", kavelin.CachedStorage)]
    samplers = [("random", lambda: kavelin.RandomSampler(seed=1)),
                ("tpe", lambda: kavelin.TPESampler(seed=1))]
    print(f"{'adapter':<16}{'sampler':<8}" + "".join(f"{'n=' + str(s):>22}" for s in sizes)
          + f"{'ratio':>8}")
    for adapter, wrap in adapters:
        for name, sampler in samplers:
            row = [measure(wrap, size, args.measure, sampler, not args.no_diff) for size in sizes]
            cells = "".join(f"{t * 1000:10.3f} ms {calls:6.1f} calls" for t, calls in row)
            print(f"{adapter:<16}{name:<8}{cells}{row[-1][0] / row[0][0]:8.2f}")


if __name__ == "__main__":
    main()
