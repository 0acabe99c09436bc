"""A batch of enqueued trials (a grid search, a warm start) run by `optimize`: each ask reads the
waiting trial it starts, not every trial still waiting behind it, so the cost of a trial does not
grow with the batch; and what another handle does to a waiting trial meanwhile (starts, finishes,
discards it, or writes to it) is still seen at the next read and never run over."""

import pytest

import kavelin
from kavelin import TrialState
from dict_storage import DictStorage


class CountingDiffStorage(DictStorage):
    """A storage written in Python behind a CachedStorage, counting the trial records it hands out."""

    def __init__(self):
        super().__init__()
        self.trials_read = 0

    def get_trials_diff(self, study_id, unfinished, cursor):
        found = [t for t in self.trials_of(study_id) if t.number in unfinished or t.number > cursor]
        self.trials_read += len(found)
        return found

    def get_trial(self, trial_id):
        self.trials_read += 1
        return super().get_trial(trial_id)


def objective(trial):
    return trial.suggest_float("x", 0.0, 1.0) + trial.suggest_int("k", 0, 9)


@pytest.mark.parametrize("n", [16, 128])
def test_running_an_enqueued_batch_reads_a_few_records_a_trial(n):
    backend = CountingDiffStorage()
    study = kavelin.create_study(storage=kavelin.CachedStorage(backend),
                                 sampler=kavelin.RandomSampler(seed=0))
    for i in range(n):
        study.enqueue_trial({"x": i / n, "k": i % 10})
    backend.trials_read = 0
    study.optimize(objective, n_trials=n)
    # A few records a trial, however many wait behind it; read again at every ask, the trials still
    # waiting would add about n / 2 a trial.
    assert backend.trials_read <= 16 * n
    trials = study.trials
    assert [t.state for t in trials] == [TrialState.COMPLETE] * n
    assert [t.params for t in trials] == [{"x": i / n, "k": i % 10} for i in range(n)]


def start(storage, trial_id):
    storage.set_trial_state_values(trial_id, TrialState.RUNNING)


def finish(storage, trial_id):
    start(storage, trial_id)
    storage.set_trial_state_values(trial_id, TrialState.COMPLETE, [7.0])


def discard(storage, trial_id):
    storage.discard_trials([trial_id])


def write_attr(storage, trial_id):
    storage.set_trial_user_attrs(trial_id, {"note": "from elsewhere"})


# What another handle does to waiting trial 1, and what this handle sees of it afterwards: its
# state (None: hidden as discarded) and whether this handle's `optimize` still runs it.
CHANGES = {
    "started": (start, TrialState.RUNNING, False),
    "finished": (finish, TrialState.COMPLETE, False),
    "discarded": (discard, None, False),
    "written to": (write_attr, TrialState.WAITING, True),
}


@pytest.mark.parametrize("apply_discard", [False, True], ids=["shown", "hidden"])
@pytest.mark.parametrize("change, seen, runs_here", CHANGES.values(), ids=CHANGES.keys())
def test_a_waiting_trial_changed_elsewhere_is_seen_at_the_next_read(tmp_path, change, seen,
                                                                    runs_here, apply_discard):
    path = str(tmp_path / "db.sqlite3")
    study = kavelin.create_study(study_name="s",
                                 storage=kavelin.SQLite3Storage(path, apply_discard=apply_discard),
                                 sampler=kavelin.RandomSampler(seed=0))
    for i in range(4):
        study.enqueue_trial({"x": i / 4, "k": i})
    assert [t.state for t in study.trials] == [TrialState.WAITING] * 4  # all held as waiting
    study.optimize(objective, n_trials=1)  # runs trial 0

    other = kavelin.SQLite3Storage(path, apply_discard=apply_discard)
    [held] = other.get_studies()
    trial_id = other.get_trial_id_from_study_id_trial_number(held.id, 1)
    change(other, trial_id)

    if seen is None and not apply_discard:
        seen = TrialState.WAITING  # a discarded trial is shown as it was
        runs_here = True
    states = {t.number: t.state for t in study.trials}
    assert states.get(1) == seen
    if change is write_attr:
        assert study.trials[1].user_attrs == {"note": "from elsewhere"}

    ran = []
    study.optimize(lambda t: ran.append(t.number) or objective(t), n_trials=3 if runs_here else 2)
    assert ran == ([1, 2, 3] if runs_here else [2, 3])
    states = {t.number: t.state for t in study.trials}
    assert states.get(1) == (TrialState.COMPLETE if runs_here else seen)
    assert [states[n] for n in (0, 2, 3)] == [TrialState.COMPLETE] * 3
