"""Several adapters over one storage written in Python, in one process: a trial written through one
and finished through another is held whole by both, so every adapter refuses what the object's data
rules out, and the study stays readable through all of them."""

import pytest

import kavelin
from kavelin import Distribution

from dict_storage import DictStorage
from python_sampler import FixedSampler
from test_cached_waiting_trials import DiffStorage

ADAPTERS = {
    "ToNativeStorage": kavelin.ToNativeStorage,
    "CachedStorage": kavelin.CachedStorage,
    "as it is": lambda ds: ds,  # wrapped by create_study and load_study, each its own adapter
}

# (adapter that finishes the trial, adapter through which it was written)
PAIRS = [("ToNativeStorage", "ToNativeStorage"), ("ToNativeStorage", "CachedStorage"),
         ("CachedStorage", "ToNativeStorage"), ("as it is", "as it is"),
         ("as it is", "CachedStorage")]

OBJECTS = {"get_trials": DictStorage, "get_trials_diff": DiffStorage}


class Grab(FixedSampler):
    """Keeps the storage view it is handed, as a sampler written in Python gets it."""

    def before_trial(self, ctx, view):
        self.view = view


def other_int(h0, grab):
    h0.ask().suggest_int("p", 0, 5)


def other_choices(h0, grab):
    h0.ask().suggest_categorical("c", ["x", "y"])


def added_with_other_choices(h0, grab):
    h0.add_trial(kavelin.create_trial(value=1.0, params={"c": "x"},
                                      distributions={"c": Distribution.categorical(["x", "y"])}))


def label_change(h0, grab):
    h0.ask()
    grab.view.set_study_system_attrs(0, {"category_labels:c:1": "s:z"})


def suggest_p(trial):
    trial.suggest_float("p", 0, 1)


def suggest_c(trial):
    trial.suggest_categorical("c", ["a", "b"])


SEQUENCES = {
    "float, then an int": (suggest_p, other_int, RuntimeError, "IncompatibleDistribution"),
    "categorical, then other choices": (
        suggest_c, other_choices, RuntimeError,
        "The choices of the categorical parameter 'c' differ from those the study already holds"),
    "categorical, then a trial added with other choices": (
        suggest_c, added_with_other_choices, ValueError, "Incompatible distribution"),
    "categorical, then a label changed": (
        suggest_c, label_change, RuntimeError,
        "The labels of parameter 'c' are held by trials of the study and cannot change"),
}


@pytest.mark.parametrize("obj", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("pair", PAIRS, ids=["/".join(p) for p in PAIRS])
@pytest.mark.parametrize("sequence", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_a_trial_finished_through_another_adapter_is_held_whole(sequence, pair, obj):
    write, refused, error, message = sequence
    ds = obj()
    grab = Grab(1.0)  # draws 'b' of ["a", "b"]
    h0 = kavelin.create_study(study_name="s", storage=ADAPTERS[pair[0]](ds), sampler=grab)
    h1 = kavelin.load_study(study_name="s", storage=ADAPTERS[pair[1]](ds),
                            sampler=FixedSampler(1.0))
    trial = h1.ask()
    assert [t.state for t in h0.trials] == [kavelin.TrialState.RUNNING]  # h0 holds it running
    write(trial)
    h0.tell(trial.number, 1.0)

    whole = h1.trials[0].params
    assert whole in ({"p": 1.0}, {"c": "b"})
    assert h0.trials[0].params == whole
    assert h0.best_trial.params == whole
    with pytest.raises(error, match=message):
        refused(h0, grab)
    # Readable through every adapter, new ones included, and as the objective saw it.
    for study in (h0, h1, kavelin.load_study(study_name="s", storage=kavelin.ToNativeStorage(ds)),
                  kavelin.load_study(study_name="s", storage=kavelin.CachedStorage(ds))):
        assert study.trials[0].params == whole
        assert all(set(t.params) <= set(whole) for t in study.trials)


class Permissive(DictStorage):
    """An object that records a parameter on a trial however it stands, as a storage that checks
    nothing would."""

    def _updatable(self, trial_id):
        return self.trials[trial_id]


@pytest.mark.parametrize("finisher", ["ToNativeStorage", "CachedStorage", "as it is"])
def test_a_value_for_a_trial_another_adapter_finished_is_refused_before_the_object(finisher):
    ds = Permissive()
    h0 = kavelin.create_study(study_name="s", storage=ADAPTERS[finisher](ds),
                              sampler=FixedSampler(0.5))
    h1 = kavelin.load_study(study_name="s", storage=kavelin.ToNativeStorage(ds),
                            sampler=FixedSampler(0.5))
    first = h1.ask()
    first.suggest_float("p", 0, 1)  # the study holds "p": a later value is checked on the copy
    h1.tell(first.number, 1.0)
    trial = h1.ask()
    trial.suggest_float("p", 0, 1)
    h0.tell(trial.number, 2.0)
    del ds.calls[:]
    with pytest.raises(RuntimeError, match="TrialAlreadyFinished"):
        trial.suggest_float("p", 0, 1)
    assert [c for c in ds.calls if c[0] == "set_trial_param"] == []
    assert [t.state for t in h1.trials] == [kavelin.TrialState.COMPLETE] * 2
