"""Storages written in Python, through ToNativeStorage and CachedStorage: a trial becomes RUNNING
only from WAITING, so a queued trial that two studies (two adapters over one object) both hold runs
once."""

import threading

import pytest

import kavelin
from kavelin import StudyDirection, TrialState
from kavelin.exceptions import UpdateFinishedTrialError

from dict_storage import DictStorage
from python_sampler import FixedSampler

MIN = StudyDirection.MINIMIZE


class DiffStorage(DictStorage):
    """Answers get_trials_diff as well."""

    def get_trials_diff(self, study_id, unfinished_numbers, cursor):
        return [
            t for t in self.get_trials(study_id)
            if t.number > cursor or t.number in unfinished_numbers
        ]


def method_set_over_adapter(ds):
    """The storage method set over the adapter that create_study makes for `ds` (the object a
    sampler written in Python is handed)."""

    class Grab(FixedSampler):
        def before_trial(self, ctx, view):
            self.view = view

    grab = Grab()
    study = kavelin.create_study(study_name="grab", storage=ds, sampler=grab)
    study.ask()
    return grab.view


ADAPTERS = {
    "ToNativeStorage": method_set_over_adapter,
    "CachedStorage": kavelin.CachedStorage,
}
OBJECTS = {"get_trials": DictStorage, "get_trials_diff": DiffStorage}


@pytest.mark.parametrize("make_object", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("adapter", ADAPTERS.values(), ids=ADAPTERS.keys())
@pytest.mark.parametrize(
    "now, values",
    [(TrialState.RUNNING, None), (TrialState.COMPLETE, [1.0]), (TrialState.FAIL, None)],
    ids=["running", "complete", "fail"],
)
def test_running_is_refused_over_a_trial_no_longer_waiting(adapter, make_object, now, values):
    ds = make_object()
    view = adapter(ds)
    study_id = ds.create_new_study("s", [MIN]).id
    waiting = ds.create_new_trial(study_id)
    ds.set_trial_state_values(waiting.id, TrialState.WAITING)
    # The adapter reads the trial waiting, then another client moves it on.
    assert view.get_trial(waiting.id).state is TrialState.WAITING
    ds.set_trial_state_values(waiting.id, now, values)
    ds.calls.clear()
    with pytest.raises(UpdateFinishedTrialError, match="^Trial already finished$"):
        view.set_trial_state_values(waiting.id, TrialState.RUNNING)
    assert "set_trial_state_values" not in ds.names()
    assert waiting.state is now
    # A waiting trial still starts, and other states keep their rules.
    other = ds.create_new_trial(study_id)
    ds.set_trial_state_values(other.id, TrialState.WAITING)
    view.set_trial_state_values(other.id, TrialState.RUNNING)
    assert other.state is TrialState.RUNNING
    view.set_trial_state_values(other.id, TrialState.COMPLETE, [2.0])
    assert view.get_trial(other.id).state is TrialState.COMPLETE


WRAPS = {"ToNativeStorage": lambda ds: ds, "CachedStorage": kavelin.CachedStorage}


@pytest.mark.parametrize("make_object", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
def test_each_queued_trial_runs_once_when_two_studies_share_the_object(wrap, make_object):
    queued = 40
    ds = make_object()
    first = kavelin.create_study(study_name="s", storage=wrap(ds))
    for i in range(queued):
        first.enqueue_trial({"x": float(i)})
    studies = [kavelin.load_study("s", wrap(ds), sampler=kavelin.RandomSampler(seed=seed))
               for seed in (1, 2)]
    ran = []
    errors = []
    start = threading.Barrier(len(studies))

    def objective(trial):
        x = trial.suggest_float("x", 0, 100)
        ran.append(x)
        return x

    def work(study):
        start.wait()
        try:
            study.optimize(objective, n_trials=queued // 2 + 5)
        except BaseException as error:  # noqa: BLE001 - the test reports whatever escaped
            errors.append(error)

    threads = [threading.Thread(target=work, args=(study,)) for study in studies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert errors == []
    queued_values = [float(i) for i in range(queued)]
    assert sorted(x for x in ran if x in queued_values) == queued_values  # each exactly once
    states = [t.state for t in ds.trials_of(0)]
    assert TrialState.RUNNING not in states and TrialState.WAITING not in states
    assert len(ran) == len(states) == 2 * (queued // 2 + 5)
