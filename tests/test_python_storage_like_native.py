"""Storages written in Python, used as they are, through ToNativeStorage or under CachedStorage,
refuse what the native storages refuse, before anything reaches the object, and stay usable; every
error of the object reaches the caller; and their messages are the native ones."""

import pytest

import kavelin
from kavelin import Distribution, TrialState
from kavelin.exceptions import UpdateFinishedTrialError

from dict_storage import DictStorage
from python_sampler import FixedSampler

STORAGES = {
    "InMemoryStorage": lambda ds: kavelin.InMemoryStorage(),
    "plain object": lambda ds: ds,
    "ToNativeStorage": kavelin.ToNativeStorage,
    "CachedStorage": kavelin.CachedStorage,
}


@pytest.fixture(params=STORAGES.values(), ids=STORAGES.keys())
def storage_of(request):
    """Makes the storage under test over a DictStorage: (storage, the object or None)."""

    def make():
        ds = DictStorage()
        storage = request.param(ds)
        return storage, (None if isinstance(storage, kavelin.InMemoryStorage) else ds)

    return make


def waiting_x():
    return kavelin.create_trial(state=TrialState.WAITING, params={"x": 3},
                                distributions={"x": Distribution.int(0, 10)})


# --- a refused suggestion -----------------------------------------------------------------------


@pytest.mark.parametrize("waiting", [False, True], ids=["running", "added-waiting"])
def test_a_refused_suggestion_leaves_the_study_usable(storage_of, waiting):
    storage, ds = storage_of()
    study = kavelin.create_study(study_name="s", storage=storage,
                                 sampler=kavelin.RandomSampler(seed=0))
    a, b = study.ask(), study.ask()
    if waiting:
        study.add_trial(waiting_x())  # number 2: holds x as an int, and waits
    else:
        a.suggest_int("x", 0, 10)
    with pytest.raises(RuntimeError, match="IncompatibleDistribution"):
        b.suggest_float("x", 0.0, 1.0)
    if ds is not None:
        assert "x" not in ds.trials_of(0)[b.number].internal_params
    assert study.trials[b.number].params == {}
    study.tell(a.number, 1.0)
    study.tell(b.number, 2.0)
    started = study.ask()  # the waiting trial, if any, else a new one
    assert started.number == 2
    assert [t.state for t in study.trials] == [TrialState.COMPLETE] * 2 + [TrialState.RUNNING]


# --- labels that stored values index ------------------------------------------------------------


class Grab(FixedSampler):
    """Keeps the storage view it is handed, as a sampler written in Python gets it."""

    def before_trial(self, ctx, view):
        self.view = view


def test_labels_a_stored_value_indexes_cannot_change_through_the_view(storage_of):
    storage, ds = storage_of()
    grab = Grab(1.0)
    study = kavelin.create_study(study_name="s", storage=storage, sampler=grab)
    trial = study.ask()
    trial.suggest_categorical("c", ["a", "b"])
    study.tell(trial.number, state=TrialState.FAIL)
    study.ask()
    with pytest.raises(RuntimeError, match="The labels of parameter 'c' are held by trials of the "
                                           "study and cannot change"):
        grab.view.set_study_system_attrs(0, {"category_labels:c:1": "s:z"})
    assert study.trials[0].params == {"c": "b"}
    if ds is not None:
        assert ds.studies[0].system_attrs["category_labels:c:1"] == "s:b"
    # The same text again, and labels of a parameter no value indexes, are written.
    grab.view.set_study_system_attrs(0, {"category_labels:c:1": "s:b", "category_labels:d:0": "s:q"})
    assert grab.view.get_study(0).system_attrs["category_labels:d:0"] == "s:q"


def test_added_trial_does_not_overwrite_a_partial_label_list(storage_of):
    storage, ds = storage_of()
    grab = Grab()
    study = kavelin.create_study(study_name="s", storage=storage, sampler=grab)
    study.ask()
    # Index 1 alone: no list, but a label that new labels must not overwrite.
    grab.view.set_study_system_attrs(0, {"category_labels:c:1": "s:z"})
    with pytest.raises(ValueError):
        study.add_trial(kavelin.create_trial(value=1.0, params={"c": "a"},
                                             distributions={"c": Distribution.categorical(["a", "b"])}))
    labels = {k: v for k, v in grab.view.get_study(0).system_attrs.items()
              if k.startswith("category_labels:")}
    assert labels == {"category_labels:c:1": "s:z"}
    assert [t.state for t in study.trials] == [TrialState.RUNNING]


# --- errors of the object ------------------------------------------------------------------------


class FailingOnce(DictStorage):
    """Its method `failing` raises once, when armed."""

    def __init__(self, failing):
        super().__init__()
        self.failing = failing
        self.armed = False

    def __getattribute__(self, name):
        attr = super().__getattribute__(name)
        if name != super().__getattribute__("failing") or not super().__getattribute__("armed"):
            return attr

        def fail(*args, **kwargs):
            self.armed = False
            raise OSError("the store is unreachable")

        return fail


def objective(trial):
    trial.set_user_attr("u", "v")
    x = trial.suggest_float("x", -5, 5)
    trial.suggest_categorical("c", ["a", "b"])
    return x


@pytest.mark.parametrize("fresh", [True, False], ids=["first-trial", "later-trial"])
@pytest.mark.parametrize("failing", ["get_trials", "get_study", "get_studies", "may_omit_trials"])
@pytest.mark.parametrize("wrap", [lambda ds: ds, kavelin.CachedStorage],
                         ids=["ToNativeStorage", "CachedStorage"])
def test_a_failing_read_reaches_the_caller(wrap, failing, fresh):
    ds = FailingOnce(failing)
    study = kavelin.create_study(storage=wrap(ds), sampler=kavelin.RandomSampler(seed=0))
    if not fresh:
        study.optimize(objective, 1)
    ds.armed = True
    try:
        study.optimize(objective, 3)
    except Exception as error:  # noqa: BLE001 - what reached the caller is the test
        # Some messages name the error's kind alone.
        assert "OSError: the store is unreachable" in str(error) or "StorageError" in str(error)
    else:
        assert ds.armed, f"{failing} failed and optimize went on"  # else nothing asked it
    ds.armed = False
    # Nothing was decided on the failed read: the study reads as before and goes on.
    before = len(study.trials)
    study.optimize(objective, 1)
    assert len(study.trials) == before + 1
    assert study.trials[-1].state is TrialState.COMPLETE


class UnreadableId:
    """A trial object whose id cannot be read at the moment, though it has a `_trial_id` too."""

    def __init__(self, trial):
        self._trial = trial
        self._trial_id = trial.id

    @property
    def id(self):
        raise OSError("the store is unreachable")

    def __getattr__(self, name):
        return getattr(self._trial, name)


class UnreadableIds(DictStorage):
    def get_trials(self, study_id):
        return [UnreadableId(t) for t in super().get_trials(study_id)]


@pytest.mark.parametrize("wrap", [kavelin.ToNativeStorage, kavelin.CachedStorage])
def test_an_attribute_that_fails_to_read_is_not_taken_as_missing(wrap):
    ds = UnreadableIds()
    study_id = ds.create_new_study("s", [kavelin.StudyDirection.MINIMIZE]).id
    ds.create_new_trial(study_id)
    with pytest.raises(kavelin.exceptions.StorageInternalError,
                       match="OSError: the store is unreachable"):
        wrap(ds).get_trials(study_id)


class OmitsButFailsToSay(DictStorage):
    """Leaves discarded trials out; its first answer to may_omit_trials fails."""

    def __init__(self):
        super().__init__(may_omit_trials=True)
        self.armed = True

    def get_trials(self, study_id):
        return [t for t in super().get_trials(study_id) if t.id not in self.discarded]

    def may_omit_trials(self):
        if self.armed:
            self.armed = False
            raise OSError("the store is unreachable")
        return super().may_omit_trials()


def test_a_gap_is_not_judged_on_a_failed_read():
    ds = OmitsButFailsToSay()
    study_id = ds.create_new_study("s", [kavelin.StudyDirection.MINIMIZE]).id
    made = [ds.create_new_trial(study_id).id for _ in range(3)]
    ds.discard_trials([made[1]])
    storage = kavelin.ToNativeStorage(ds)
    with pytest.raises(kavelin.exceptions.StorageInternalError,
                       match="OSError: the store is unreachable"):
        storage.get_trials(study_id)
    assert [t.number for t in storage.get_trials(study_id)] == [0, 2]


STATE_SETTERS = {
    "ToNativeStorage": lambda ds: stored_view(ds),
    "CachedStorage": lambda ds: stored_view(kavelin.CachedStorage(ds)),
}


def stored_view(storage):
    """The storage method set over the study's storage, as a sampler written in Python gets it."""
    grab = Grab()
    study = kavelin.create_study(storage=storage, sampler=grab)
    trial = study.ask()
    return grab.view, trial._trial_id


@pytest.mark.parametrize("view_of", STATE_SETTERS.values(), ids=STATE_SETTERS.keys())
@pytest.mark.parametrize(
    "raised, expected, text",
    [
        (UpdateFinishedTrialError, UpdateFinishedTrialError, "Trial already finished"),
        (kavelin.exceptions.TrialNotFoundError, KeyError, "'Trial not found'"),
        (kavelin.exceptions.TrialDiscarded, kavelin.exceptions.TrialDiscarded, "Trial discarded"),
    ],
)
def test_the_objects_trial_errors_keep_their_kind(view_of, raised, expected, text):
    ds = DictStorage()
    view, trial_id = view_of(ds)

    def refuse(*args):
        raise raised("no")

    ds.set_trial_state_values = refuse
    with pytest.raises(expected) as excinfo:
        view.set_trial_state_values(trial_id, TrialState.COMPLETE, [1.0])
    assert str(excinfo.value) == text


# --- messages ------------------------------------------------------------------------------------


def test_a_suggestion_on_a_finished_trial_says_so(storage_of):
    storage, _ = storage_of()
    study = kavelin.create_study(storage=storage)
    trial = study.ask()
    study.tell(trial.number, 1.0)
    for suggest in (lambda: trial.suggest_categorical("c", ["a", "b"]),
                    lambda: trial.suggest_float("x", 0, 1)):
        with pytest.raises(RuntimeError, match=r"^Failed to suggest \w+: TrialAlreadyFinished"):
            suggest()


class NeverInitialised(kavelin.InMemoryStorage):
    def __init__(self):
        pass  # forgets super().__init__()


@pytest.mark.parametrize("make", [kavelin.CachedStorage, kavelin.ToNativeStorage,
                                  lambda x: x.get_studies(), lambda x: x.get_trials(0)],
                         ids=["CachedStorage", "ToNativeStorage", "get_studies", "get_trials"])
def test_an_object_never_initialised_is_refused_at_once(make):
    with pytest.raises(RuntimeError, match="^Unexpected: this object was never initialised"):
        make(NeverInitialised())
