"""Waiting trials that another handle changes while a study holds them: a waiting trial stored
elsewhere is started by the very next ask, and one discarded elsewhere after it was listed is passed
over, whether ask finds it in the storage or in a queue. A failure to start a waiting trial names
that trial."""

import pytest

import kavelin
from dict_storage import DictStorage
from test_deleted_study import STORES, shared_dict_storage
from test_python_object_cycles import Queue as ListQueue


class NoQueue:
    """A queue that holds nothing: ask finds waiting trials in the storage only."""

    def enqueue(self, trial_id):
        pass

    def dequeue(self):
        return None


class DiffStorage(DictStorage):
    """A storage written in Python that hands out only what may have changed."""

    def get_trials_diff(self, study_id, unfinished, cursor):
        self.log("get_trials_diff", study_id, list(unfinished), cursor)
        return [t for t in self.trials_of(study_id) if t.number in unfinished or t.number > cursor]


def shared_diff_storage(tmp_path):
    ds = DiffStorage()
    return lambda: ds


# Every storage and adapter, and storages written in Python given as they are.
NEXT_ASK = {
    **STORES,
    "Python storage as it is": (shared_dict_storage, lambda s: s),
    "Python storage with get_trials_diff as it is": (shared_diff_storage, lambda s: s),
}


@pytest.mark.parametrize("store", NEXT_ASK.values(), ids=NEXT_ASK.keys())
def test_a_trial_enqueued_by_another_handle_runs_at_the_next_ask(tmp_path, store):
    opener, reach = store
    store_of = opener(tmp_path)
    study = kavelin.create_study(storage=reach(store_of()), study_name="s",
                                 sampler=kavelin.RandomSampler(seed=0))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 2)
    kavelin.load_study("s", reach(store_of())).enqueue_trial({"x": 0.25})

    trial = study.ask()
    assert trial.suggest_float("x", 0, 1) == 0.25
    assert trial.number == 2


def objective(trial):
    return trial.suggest_float("x", 0, 1)


@pytest.mark.parametrize("storage_class", [DictStorage, DiffStorage])
def test_looking_for_waiting_trials_reads_only_what_changed(storage_class):
    ds = storage_class()
    study = kavelin.create_study(storage=ds, sampler=kavelin.RandomSampler(seed=0))
    study.optimize(objective, 50)
    kavelin.load_study(study.study_name, ds).enqueue_trial({"x": 0.25})
    for expected in (0.25, None):  # the one enqueued elsewhere, then a new trial
        ds.calls.clear()
        trial = study.ask()
        reads = [args for name, args, _ in ds.calls if name in ("get_trials", "get_trials_diff")]
        if storage_class is DiffStorage:
            # Only the trials after those held, and the last one held.
            assert all(len(unfinished) <= 1 for _, unfinished, _ in reads)
        elif expected is None:
            assert reads == []  # nothing waits: the whole study is not read
        if expected is not None:
            assert trial.suggest_float("x", 0, 1) == expected
        study.tell(trial.number, 0.0)
    assert trial.number == 51


@pytest.mark.parametrize("raised, expected", [
    (OSError("disk on fire"), kavelin.exceptions.StorageInternalError),
    (KeyboardInterrupt(), KeyboardInterrupt),
], ids=["OSError", "KeyboardInterrupt"])
@pytest.mark.parametrize("storage_class, method", [(DictStorage, "get_n_trials"),
                                                   (DiffStorage, "get_trials_diff")])
def test_a_failed_look_for_waiting_trials_fails_the_ask(storage_class, method, raised, expected):
    ds = storage_class()
    study = kavelin.create_study(storage=ds, sampler=kavelin.RandomSampler(seed=0))
    study.optimize(objective, 3)

    def fails(*args, **kwargs):
        raise raised

    setattr(ds, method, fails)
    with pytest.raises(expected) as excinfo:
        study.ask()
    assert str(raised) in str(excinfo.value)
    assert len(ds.trials) == 3  # nothing was made on a look that failed


def discarding_journal(path):
    return lambda: kavelin.JournalFileStorage(str(path / "journal.log"), apply_discard=True)


def discarding_sqlite(path):
    return lambda: kavelin.SQLite3Storage(str(path / "db.sqlite3"), apply_discard=True)


class InPython:
    """A storage written in Python over a kavelin storage: its errors (TrialDiscarded among them)
    reach the adapter as Python exceptions."""

    def __init__(self, inner):
        self.inner = inner

    def __getattr__(self, name):
        return getattr(self.inner, name)


DISCARDING = {
    "journal": (discarding_journal, lambda s: s),
    "sqlite": (discarding_sqlite, lambda s: s),
    "journal behind CachedStorage": (discarding_journal, kavelin.CachedStorage),
    "sqlite behind CachedStorage": (discarding_sqlite, kavelin.CachedStorage),
    "journal in Python behind CachedStorage":
        (discarding_journal, lambda s: kavelin.CachedStorage(InPython(s))),
    "journal in Python as it is": (discarding_journal, InPython),
}


@pytest.mark.parametrize("queue", [NoQueue, ListQueue], ids=["storage", "queue"])
@pytest.mark.parametrize("store", DISCARDING.values(), ids=DISCARDING.keys())
def test_a_waiting_trial_discarded_by_another_handle_is_passed_over(tmp_path, store, queue):
    opener, reach = store
    store_of = opener(tmp_path)
    study = kavelin.create_study(study_name="s", storage=reach(store_of()), trial_queue=queue())
    study.enqueue_trial({"x": 1.0})
    study.enqueue_trial({"x": 2.0})
    assert [t.number for t in study.trials] == [0, 1]  # both held as waiting
    other = store_of()
    [held] = other.get_studies()
    other.discard_trials([other.get_trial_id_from_study_id_trial_number(held.id, 0)])

    trial = study.ask()
    assert trial.number == 1
    assert trial.suggest_float("x", 0, 3) == 2.0
    study.tell(trial.number, 0.0)
    assert study.ask().number == 2


class FailingReads:
    """A storage written in Python that fails every read of one trial."""

    def __init__(self, inner, bad_trial_id):
        self.inner = inner
        self.bad = bad_trial_id

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def get_trial(self, trial_id):
        if trial_id == self.bad:
            raise OSError("disk on fire")
        return self.inner.get_trial(trial_id)

    def set_trial_state_values(self, trial_id, *args, **kwargs):
        if trial_id == self.bad:
            raise OSError("disk on fire")
        return self.inner.set_trial_state_values(trial_id, *args, **kwargs)


def test_a_failure_to_start_a_waiting_trial_names_it(tmp_path):
    inner = kavelin.JournalFileStorage(str(tmp_path / "journal.log"))
    study = kavelin.create_study(study_name="s", storage=inner)
    study.enqueue_trial({"x": 1.0})
    bad = inner.get_trial_id_from_study_id_trial_number(study._study_id, 0)
    failing = kavelin.load_study("s", kavelin.CachedStorage(FailingReads(inner, bad)),
                                 trial_queue=NoQueue())
    for _ in range(2):  # the same at every ask while the trial waits
        with pytest.raises(kavelin.exceptions.StorageInternalError) as excinfo:
            failing.ask()
        text = str(excinfo.value)
        assert f"Failed to start waiting trial 0 (trial id {bad})" in text
        assert "disk on fire" in text


class DiscardsAsItStarts(InPython):
    """Another handle discards the victim just before this one's write that starts it: every read
    before showed it waiting, and the write raises TrialDiscarded."""

    def __init__(self, inner, other):
        super().__init__(inner)
        self.other = other
        self.victim = None

    def set_trial_state_values(self, trial_id, *args):
        if trial_id == self.victim:
            self.other.discard_trials([trial_id])
            self.victim = None
        return self.inner.set_trial_state_values(trial_id, *args)


@pytest.mark.parametrize("queue", [NoQueue, ListQueue], ids=["storage", "queue"])
@pytest.mark.parametrize("wrap", [kavelin.CachedStorage, lambda s: s],
                         ids=["behind CachedStorage", "as it is"])
def test_a_waiting_trial_discarded_as_it_starts_is_passed_over(tmp_path, wrap, queue):
    path = str(tmp_path / "journal.log")
    store = DiscardsAsItStarts(kavelin.JournalFileStorage(path, apply_discard=True),
                               kavelin.JournalFileStorage(path, apply_discard=True))
    study = kavelin.create_study(study_name="s", storage=wrap(store), trial_queue=queue())
    study.enqueue_trial({"x": 1.0})
    study.enqueue_trial({"x": 2.0})
    assert [t.number for t in study.trials] == [0, 1]
    store.victim = store.get_trial_id_from_study_id_trial_number(study._study_id, 0)

    trial = study.ask()
    assert store.victim is None  # the discard did happen under the start
    assert trial.number == 1
    assert trial.suggest_float("x", 0, 3) == 2.0
