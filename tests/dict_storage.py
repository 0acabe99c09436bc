"""A storage written in Python, kept in dicts: the reference object for the adapters through which
kavelin uses storages written in Python (ToNativeStorage, and CachedStorage over a backend).

It keeps the contract the README states for an object shared by several clients: a trial starts
only from WAITING, and every write to a finished trial raises UpdateFinishedTrialError, each tested
and written in one hold of the object's lock; a study or trial it does not hold is reported with
StudyNotFoundError or TrialNotFoundError; and no study or trial id is handed out again, also after
a delete (the next ids only grow).

Every method call is logged in ``calls`` as ``(name, args, kwargs)``.

Safe under threads: each method holds the object's own lock while it reads or changes its dicts, and
calls nothing outside the object meanwhile (a method of a subclass may use another adapter over the
object before or after it calls this class's method, never inside). The lock is re-entrant, so
methods and helpers may call each other.
"""

import datetime
import os
import threading
import weakref

from kavelin import TrialState
from kavelin.exceptions import (
    DuplicatedStudyError,
    StudyNotFoundError,
    TrialNotFoundError,
    UpdateFinishedTrialError,
)

FINISHED = (TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL)


class Study:
    def __init__(self, id, name, directions):
        self.id = id
        self.name = name
        self.directions = list(directions)
        self.user_attrs = {}
        self.system_attrs = {}


class Trial:
    def __init__(self, id, study_id, number):
        self.id = id
        self.study_id = study_id
        self.number = number
        self.state = TrialState.RUNNING
        self.values = None
        self.datetime_start = datetime.datetime(2024, 1, 2, 3, 4, 5)
        self.datetime_complete = None
        self.intermediate_values = {}
        self.internal_params = {}
        self.distributions = {}
        self.user_attrs = {}
        self.system_attrs = {}


# Every object, for the fork handler below.
_objects = weakref.WeakSet()


def _unlock_in_child():
    # A thread of the parent may hold an object's lock at the fork: that thread does not exist in
    # the child, which starts with free locks.
    for storage in list(_objects):
        storage._lock = threading.RLock()


os.register_at_fork(after_in_child=_unlock_in_child)


class DictStorage:
    def __init__(self, may_omit_trials=False):
        self.studies = {}
        self.trials = {}
        self.discarded = []
        self.calls = []
        self._may_omit_trials = may_omit_trials
        self._next_study_id = 0
        self._next_trial_id = 0
        self._lock = threading.RLock()
        _objects.add(self)

    # --- helpers ---

    def log(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def names(self):
        return [name for name, _, _ in self.calls]

    def _study(self, study_id):
        if study_id not in self.studies:
            raise StudyNotFoundError(study_id)
        return self.studies[study_id]

    def _trial(self, trial_id):
        if trial_id not in self.trials:
            raise TrialNotFoundError(trial_id)
        return self.trials[trial_id]

    def _updatable(self, trial_id):
        trial = self._trial(trial_id)
        if trial.state in FINISHED:
            raise UpdateFinishedTrialError(trial_id)
        return trial

    def trials_of(self, study_id):
        with self._lock:
            return sorted(
                (t for t in self.trials.values() if t.study_id == study_id), key=lambda t: t.number
            )

    # --- the storage protocol ---

    def get_studies(self):
        self.log("get_studies")
        with self._lock:
            return list(self.studies.values())

    def get_study(self, study_id):
        self.log("get_study", study_id)
        with self._lock:
            return self._study(study_id)

    def create_new_study(self, name, directions):
        self.log("create_new_study", name, directions)
        with self._lock:
            if any(s.name == name for s in self.studies.values()):
                raise DuplicatedStudyError(name)
            study = Study(self._next_study_id, name, directions)
            self._next_study_id += 1
            self.studies[study.id] = study
            return study

    def delete_study(self, study_id):
        self.log("delete_study", study_id)
        with self._lock:
            self._study(study_id)
            del self.studies[study_id]
            for trial in self.trials_of(study_id):
                del self.trials[trial.id]

    def create_new_trial(self, study_id, template=None):
        self.log("create_new_trial", study_id, template)
        with self._lock:
            self._study(study_id)
            trial = Trial(self._next_trial_id, study_id, len(self.trials_of(study_id)))
            self._next_trial_id += 1
            if template is not None:
                trial.state = template.state
                trial.values = template.values
                trial.datetime_start = template.datetime_start
                trial.datetime_complete = template.datetime_complete
                trial.intermediate_values = dict(template.intermediate_values)
                trial.internal_params = dict(template.internal_params)
                trial.distributions = dict(template.distributions)
                trial.user_attrs = dict(template.user_attrs)
                trial.system_attrs = dict(template.system_attrs)
            self.trials[trial.id] = trial
            return trial

    def set_trial_param(self, trial_id, name, distribution, value):
        self.log("set_trial_param", trial_id, name, distribution, value)
        with self._lock:
            trial = self._updatable(trial_id)
            trial.internal_params[name] = value
            trial.distributions[name] = distribution

    def set_trial_state_values(self, trial_id, state, values=None):
        self.log("set_trial_state_values", trial_id, state, values)
        # The test and the write in one hold of the lock: of several clients starting one waiting
        # trial, exactly one succeeds.
        with self._lock:
            trial = self._updatable(trial_id)
            if state == TrialState.RUNNING and trial.state != TrialState.WAITING:
                raise UpdateFinishedTrialError(f"trial {trial_id} is not waiting")
            trial.state = state
            trial.values = values
            if state in FINISHED:
                trial.datetime_complete = datetime.datetime(2024, 1, 2, 3, 4, 6)

    def set_trial_intermediate_value(self, trial_id, step, value):
        self.log("set_trial_intermediate_value", trial_id, step, value)
        with self._lock:
            self._updatable(trial_id).intermediate_values[step] = value

    def set_study_user_attrs(self, study_id, attrs):
        self.log("set_study_user_attrs", study_id, dict(attrs))
        with self._lock:
            self._study(study_id).user_attrs.update(attrs)

    def set_study_system_attrs(self, study_id, attrs):
        self.log("set_study_system_attrs", study_id, dict(attrs))
        with self._lock:
            self._study(study_id).system_attrs.update(attrs)

    def set_trial_user_attrs(self, trial_id, attrs):
        self.log("set_trial_user_attrs", trial_id, dict(attrs))
        with self._lock:
            self._updatable(trial_id).user_attrs.update(attrs)

    def set_trial_system_attrs(self, trial_id, attrs):
        self.log("set_trial_system_attrs", trial_id, dict(attrs))
        with self._lock:
            self._updatable(trial_id).system_attrs.update(attrs)

    def get_trials(self, study_id):
        self.log("get_trials", study_id)
        with self._lock:
            self._study(study_id)
            return self.trials_of(study_id)

    def get_trial(self, trial_id):
        self.log("get_trial", trial_id)
        with self._lock:
            return self._trial(trial_id)

    def get_trial_number_from_id(self, trial_id):
        self.log("get_trial_number_from_id", trial_id)
        with self._lock:
            return self._trial(trial_id).number

    def get_n_trials(self, study_id, **kwargs):
        self.log("get_n_trials", study_id, **kwargs)
        states = kwargs.get("states")
        with self._lock:
            self._study(study_id)
            trials = self.trials_of(study_id)
            if states is None:
                return len(trials)
            return sum(1 for t in trials if t.state in states)

    def discard_trials(self, trial_ids):
        self.log("discard_trials", list(trial_ids))
        with self._lock:
            for trial_id in trial_ids:
                self._trial(trial_id)
            self.discarded.extend(trial_ids)

    def may_omit_trials(self):
        self.log("may_omit_trials")
        return self._may_omit_trials
