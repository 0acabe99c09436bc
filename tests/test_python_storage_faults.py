"""Storages written in Python, through ToNativeStorage and CachedStorage: studies replaced by another
client, trials the object omits, a state stored through a second adapter, what set_trial_param lets
in, and how much of the Python object a trial costs as the study grows."""

import math

import pytest

import kavelin
from kavelin import Distribution, StudyDirection, TrialState
from kavelin.exceptions import StorageInternalError, UpdateFinishedTrialError

from dict_storage import DictStorage, Trial
from python_sampler import FixedSampler

MIN = StudyDirection.MINIMIZE


class ReusingStorage(DictStorage):
    """Hands out the lowest unused study id (and, with `reuse_trial_ids`, trial id) again, as a table
    without a never-reuse rule does."""

    def __init__(self, reuse_trial_ids):
        super().__init__()
        self.reuse_trial_ids = reuse_trial_ids

    def create_new_study(self, name, directions):
        self._next_study_id = max(self.studies, default=-1) + 1
        return super().create_new_study(name, directions)

    def create_new_trial(self, study_id, template=None):
        if self.reuse_trial_ids:
            self._next_trial_id = max(self.trials, default=-1) + 1
        return super().create_new_trial(study_id, template)


def stored_view(storage, load=False):
    """The storage method set over the adapter that create_study makes for `storage` (the object a
    sampler written in Python is handed), and the study."""

    class Grab(FixedSampler):
        def before_trial(self, ctx, view):
            self.view = view

    grab = Grab()
    study = kavelin.create_study(
        study_name="s", storage=storage, sampler=grab, load_if_exists=load
    )
    study.ask()
    return grab.view, study


# --- a study deleted and re-created by another client ----------------------------------------------


@pytest.mark.parametrize(
    "ds, new_name",
    [
        (DictStorage(), "s"),  # a new id for the same name
        (ReusingStorage(reuse_trial_ids=False), "s"),  # same id and name, new trial ids
        (ReusingStorage(reuse_trial_ids=True), "t"),  # same ids, another name
    ],
    ids=["new-id", "same-id-new-trial-ids", "same-ids-other-name"],
)
def test_a_replaced_study_is_dropped_and_its_successor_read(ds, new_name):
    view, _ = stored_view(ds)
    old = ds.trials_of(0)[0]
    view.set_trial_param(old.id, "x", Distribution.float(0, 1), 0.5)
    assert [t.params for t in view.get_trials(0)] == [{"x": 0.5}]

    # Another client deletes the study and makes its successor, which holds one trial.
    ds.delete_study(0)
    new = ds.create_new_study(new_name, [MIN])
    fresh = ds.create_new_trial(new.id)

    studies = view.get_studies()
    assert [(s.id, s.name) for s in studies] == [(new.id, new_name)]
    trials = view.get_trials(new.id)
    assert [(t._trial_id, t.number, t.params) for t in trials] == [(fresh.id, 0, {})]
    assert view.get_trials(new.id)[0]._trial_id == fresh.id  # and stays readable
    if new.id != 0:
        with pytest.raises(KeyError, match="Study not found"):
            view.get_trials(0)
    if fresh.id != old.id:
        # A trial of the old study is refused (by the object, which no longer holds it), never
        # written into the new one.
        with pytest.raises(KeyError, match="Trial not found"):
            view.set_trial_state_values(old.id, TrialState.COMPLETE, [1.0])
        assert fresh.state is TrialState.RUNNING


def test_a_wrapper_reads_a_study_recreated_under_its_name():
    ds = DictStorage()
    ds.create_new_study("s", [MIN])
    ds.create_new_trial(0)
    wrapped = kavelin.ToNativeStorage(ds)
    assert len(wrapped.get_trials(0)) == 1
    ds.delete_study(0)
    ds.create_new_study("s", [MIN])
    assert wrapped.get_trials(1) == []
    assert wrapped.get_n_trials(1) == 0
    with pytest.raises(KeyError, match="Study not found"):
        wrapped.get_trials(0)


class ReplacedStorage(ReusingStorage):
    """Hands a deleted study's id out again; with `with_diff` it answers get_trials_diff."""

    def __init__(self, with_diff, may_omit_trials=False):
        super().__init__(reuse_trial_ids=False)
        self._may_omit_trials = may_omit_trials
        if with_diff:
            self.get_trials_diff = self._get_trials_diff

    def _get_trials_diff(self, study_id, unfinished_numbers, cursor):
        return [
            t for t in self.get_trials(study_id)
            if t.number > cursor or t.number in unfinished_numbers
        ]


def x_objective(trial):
    return trial.suggest_float("x", 0, 1)


@pytest.mark.parametrize("with_diff", [True, False], ids=["get_trials_diff", "get_trials"])
@pytest.mark.parametrize(
    "successor, may_omit",
    [(0, False), (1, False), (3, False), (5, False), (1, True), (5, True)],
    ids=["empty", "shorter", "as-long", "longer", "shorter-omitting", "longer-omitting"],
)
def test_a_study_replaced_under_its_id_and_name_is_read_again(with_diff, successor, may_omit):
    ds = ReplacedStorage(with_diff, may_omit)
    study = kavelin.create_study(study_name="s", storage=ds, sampler=kavelin.RandomSampler(seed=0))
    study.optimize(x_objective, n_trials=3)
    # Another client deletes the study and makes another one under the same id and name.
    ds.delete_study(0)
    assert ds.create_new_study("s", [MIN]).id == 0
    for i in range(successor):
        t = ds.create_new_trial(0)
        ds.set_trial_state_values(t.id, TrialState.COMPLETE, [10.0 + i])

    def object_trials():
        return [(t.number, t.id) for t in ds.trials_of(0)]

    # A successor that is shorter can show only when the object says it holds fewer trials than
    # were read, which an object that omits trials cannot say: then the next trial created shows it.
    if not (may_omit and successor < 3):
        assert [(t.number, t._trial_id) for t in study.trials] == object_trials()
        if successor:
            assert study.best_trial._trial_id == ds.trials_of(0)[0].id
    study.optimize(x_objective, n_trials=2)
    assert [(t.number, t._trial_id) for t in study.trials] == object_trials()
    assert len(ds.trials_of(0)) == successor + 2
    assert all(t.state is TrialState.COMPLETE for t in ds.trials_of(0))
    assert study.best_trial.value == min(t.values[0] for t in ds.trials_of(0))


# --- a storage that omits discarded trials ---------------------------------------------------------


class OmittingStorage(DictStorage):
    """Leaves discarded trials out of what it lists, and says so."""

    def __init__(self, with_diff):
        super().__init__(may_omit_trials=True)
        if with_diff:
            self.get_trials_diff = self._get_trials_diff

    def get_trials(self, study_id):
        return [t for t in super().get_trials(study_id) if t.id not in self.discarded]

    def _get_trials_diff(self, study_id, unfinished_numbers, cursor):
        return [
            t for t in self.get_trials(study_id)
            if t.number > cursor or t.number in unfinished_numbers
        ]


@pytest.mark.parametrize("with_diff", [False, True], ids=["get_trials", "get_trials_diff"])
def test_trials_omitted_as_discarded_load_as_discarded_slots(with_diff):
    ds = OmittingStorage(with_diff)
    study = kavelin.create_study(study_name="s", storage=ds, sampler=kavelin.RandomSampler(seed=1))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=4)
    ids = [t.id for t in ds.trials_of(0)]
    ds.discard_trials([ids[1], ids[3]])

    loaded = kavelin.load_study(study_name="s", storage=ds)
    assert [t.number for t in loaded.trials] == [0, 2]
    loaded.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=2)
    assert [t.number for t in loaded.trials] == [0, 2, 4, 5]
    assert [t.number for t in ds.get_trials(0)] == [0, 2, 4, 5]
    # The study that made them sees the same after a re-read.
    assert [t.number for t in kavelin.load_study(study_name="s", storage=ds).trials] == [0, 2, 4, 5]


class HighIdStorage(OmittingStorage):
    """Omits discarded trials; its trial ids start where it is told."""

    def __init__(self, with_diff, first_trial_id):
        super().__init__(with_diff)
        self._next_trial_id = first_trial_id


@pytest.mark.parametrize("with_diff", [False, True], ids=["get_trials", "get_trials_diff"])
@pytest.mark.parametrize("first_trial_id", [0, 2**32 - 5], ids=["low-ids", "ids-at-the-top"])
def test_an_omitted_trial_has_no_id_of_its_own(with_diff, first_trial_id):
    ds = HighIdStorage(with_diff, first_trial_id)
    ds.create_new_study("s", [MIN])
    made = [ds.create_new_trial(0).id for _ in range(4)]
    ds.discard_trials([made[1], made[2]])

    assert [t._trial_id for t in kavelin.ToNativeStorage(ds).get_trials(0)] == [made[0], made[3]]
    study = kavelin.load_study(study_name="s", storage=ds)
    assert [(t.number, t._trial_id) for t in study.trials] == [(0, made[0]), (3, made[3])]

    # A write to an omitted trial is refused before anything reaches the object.
    ds.calls.clear()
    for number in (1, 2):
        with pytest.raises(RuntimeError, match="^Failed to tell: TrialDiscarded"):
            study.tell(number, 1.0)
    assert [name for name in ds.names() if name.startswith("set_")] == []

    study.tell(3, 2.0)
    assert ds.trials[made[3]].state is TrialState.COMPLETE
    study.optimize(x_objective, n_trials=1)  # the object's next id is the last one there is
    assert [t.number for t in study.trials] == [0, 3, 4]
    assert [t.id for t in ds.trials_of(0)][-1] == first_trial_id + 4


def test_a_gap_without_may_omit_trials_stays_an_error():
    ds = DictStorage()
    ds.create_new_study("s", [MIN])
    ds.get_trials = lambda study_id: [Trial(0, 0, 0), Trial(2, 0, 2)]
    with pytest.raises(StorageInternalError):
        kavelin.ToNativeStorage(ds).get_trials(0)


# --- what a re-read asks get_trials_diff for -------------------------------------------------------


class DiffAskedStorage(ReusingStorage):
    """Omits discarded trials, hands a deleted study's id out again, and logs what each
    get_trials_diff is asked for."""

    def __init__(self):
        super().__init__(reuse_trial_ids=False)
        self._may_omit_trials = True

    def get_trials(self, study_id):
        return [t for t in super().get_trials(study_id) if t.id not in self.discarded]

    def get_trials_diff(self, study_id, unfinished_numbers, cursor):
        self.log("get_trials_diff", study_id, list(unfinished_numbers), cursor)
        return [
            t for t in self.get_trials(study_id)
            if t.number > cursor or t.number in unfinished_numbers
        ]


def finish(*numbers):
    def act(ds):
        for n in numbers:
            ds.set_trial_state_values(ds.trials_of(0)[n].id, TrialState.COMPLETE, [1.0])
    return act


def make(count, discard=()):
    def act(ds):
        for _ in range(count):
            ds.create_new_trial(0)
        ds.discard_trials([ds.trials_of(0)[n].id for n in discard])
    return act


def replace(count):
    def act(ds):
        ds.delete_study(0)
        assert ds.create_new_study("s", [MIN]).id == 0
        make(count)(ds)
    return act


def test_each_re_read_asks_for_the_trials_held_unfinished_and_those_after_the_last():
    ds = DiffAskedStorage()
    ds.create_new_study("s", [MIN])
    wrapped = kavelin.ToNativeStorage(ds)
    make(3)(ds)
    # (what the object does before the re-read, the (listed numbers, cursor) asked for). Listed
    # are the numbers held unfinished and the last one held, finished or not: under another id it
    # shows a study replaced under the same id and name.
    steps = [
        (lambda ds: None, [([], -1)]),
        (finish(1), [([0, 1, 2], 2)]),
        (make(1), [([0, 2], 2)]),
        (make(2, discard=[4]), [([0, 2, 3], 3)]),  # 4 is omitted: a discarded slot, never asked for
        (finish(0, 5), [([0, 2, 3, 5], 5)]),
        (lambda ds: None, [([2, 3, 5], 5)]),
        # Another client replaces the study: its numbers now belong to other trial ids, and the
        # successor is read from the start, with nothing of its predecessor asked for again.
        (replace(7), [([2, 3, 5], 5), ([], -1)]),
        (finish(6), [(list(range(7)), 6)]),
        (lambda ds: None, [(list(range(7)), 6)]),
    ]
    for act, asked in steps:
        act(ds)
        ds.calls.clear()
        wrapped.get_trials(0)
        assert [(args[1], args[2]) for name, args, _ in ds.calls if name == "get_trials_diff"] == asked
    assert [t.number for t in wrapped.get_trials(0)] == list(range(7))


# --- a state stored through a second adapter -------------------------------------------------------


@pytest.mark.parametrize(
    "finished_elsewhere, refused",
    [(None, False), ([1.0], False), ([2.0], True)],
    ids=["running", "finished-equal", "finished-other"],
)
def test_a_state_the_copy_does_not_hold_yet(finished_elsewhere, refused):
    ds = DictStorage()
    view, _ = stored_view(ds)
    extra = ds.create_new_trial(0)  # a trial this adapter has not read
    if finished_elsewhere is not None:
        ds.set_trial_state_values(extra.id, TrialState.COMPLETE, finished_elsewhere)
    if refused:
        # The object's refusal keeps its kind.
        with pytest.raises(UpdateFinishedTrialError, match="^Trial already finished$"):
            view.set_trial_state_values(extra.id, TrialState.COMPLETE, [1.0])
    elif finished_elsewhere is None:
        view.set_trial_state_values(extra.id, TrialState.COMPLETE, [1.0])
    else:
        # The object accepts a repeated identical finish; the adapter must then agree.
        ds.set_trial_state_values = lambda trial_id, state, values=None: None
        view.set_trial_state_values(extra.id, TrialState.COMPLETE, [1.0])
    assert extra.state is TrialState.COMPLETE
    assert view.get_trial(extra.id).values == (finished_elsewhere or [1.0])


def test_through_a_second_study_on_the_same_object():
    ds = DictStorage()
    first = kavelin.create_study(study_name="s", storage=ds)
    view, second = stored_view(ds, load=True)
    trial = first.ask()
    view.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, [3.0])
    assert [(t.number, t.values) for t in second.trials] == [(0, None), (1, [3.0])]


# --- set_trial_param and categorical values --------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [kavelin.InMemoryStorage, lambda: kavelin.CachedStorage(DictStorage())],
    ids=["memory", "cached-python"],
)
@pytest.mark.parametrize("value", [2.0, 7.0, -1.0, 0.5, math.nan, math.inf])
def test_set_trial_param_refuses_a_value_that_is_no_choice(make, value):
    storage = make()
    study = storage.create_new_study("s", [MIN])
    trial = storage.create_new_trial(study.id)
    choices = Distribution.categorical(["a", "b"])
    with pytest.raises(ValueError, match="parameter 'c' is not the index of one of its 2"):
        storage.set_trial_param(trial._trial_id, "c", choices, value)
    assert storage.get_trial(trial._trial_id).params == {}
    storage.set_trial_param(trial._trial_id, "c", choices, 1.0)
    assert storage.get_trial(trial._trial_id).params == {"c": "b"}


# --- cost per trial as the study grows -------------------------------------------------------------


class CountingStorage(DictStorage):
    """Counts the calls made on it, the trial objects it hands out and the trial objects read whole
    (their parameters looked at)."""

    def __init__(self, with_diff):
        super().__init__()
        self.handed = 0
        self.read_whole = 0
        if with_diff:
            self.get_trials_diff = self._get_trials_diff

    def create_new_trial(self, study_id, template=None):
        trial = super().create_new_trial(study_id, template)
        trial.__class__ = self._counted_trial_class()
        return trial

    def _counted_trial_class(self):
        storage = self

        class CountedTrial(Trial):
            def __getattribute__(self, name):
                if name == "internal_params":
                    storage.read_whole += 1
                return object.__getattribute__(self, name)

        self._counted_trial_class = lambda: CountedTrial
        return CountedTrial

    def get_trials(self, study_id):
        trials = super().get_trials(study_id)
        self.handed += len(trials)
        return trials

    def _get_trials_diff(self, study_id, unfinished_numbers, cursor):
        self.log("get_trials_diff", study_id, list(unfinished_numbers), cursor)
        trials = [
            t for t in self.trials_of(study_id) if t.number > cursor or t.number in unfinished_numbers
        ]
        self.handed += len(trials)
        return trials


def objective(trial):
    return trial.suggest_float("x", 0, 1) + trial.suggest_int("y", 0, 3)


def python_work_per_trial(wrap, with_diff, size, measured=10):
    ds = CountingStorage(with_diff)
    study = kavelin.create_study(storage=wrap(ds), sampler=kavelin.TPESampler(seed=1))
    study.optimize(objective, n_trials=size)
    ds.calls.clear()
    ds.handed = ds.read_whole = 0
    study.optimize(objective, n_trials=measured)
    return len(ds.calls) / measured, ds.handed / measured, ds.read_whole / measured


@pytest.mark.parametrize("with_diff", [True, False], ids=["get_trials_diff", "get_trials"])
@pytest.mark.parametrize(
    "wrap", [lambda ds: ds, kavelin.CachedStorage], ids=["ToNativeStorage", "CachedStorage"]
)
def test_python_work_per_trial_does_not_grow_with_the_study(wrap, with_diff):
    small_calls, small_handed, small_whole = python_work_per_trial(wrap, with_diff, 20)
    large_calls, large_handed, large_whole = python_work_per_trial(wrap, with_diff, 300)
    assert large_calls == small_calls
    # Trials held finished are not read whole again.
    assert large_whole <= small_whole + 1
    if with_diff:
        # What each re-read hands over is what changed, not the whole study.
        assert large_handed <= small_handed + 1
