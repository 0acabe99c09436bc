"""What the adapters over one storage written in Python settle in a process follows the object: a
study another client deleted leaves nothing behind that decides for the ids the object hands out
again, a finish waits for no write through another adapter (the object stores the write before the
finish or refuses it), and a study that finishes a trial holds what the object holds of it."""

import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import kavelin
from kavelin import TrialState, _kavelin

from dict_storage import DictStorage
from python_sampler import FixedSampler
from test_python_storage_adapter_locks import Alarm, raise_alarm
from test_python_storage_adapters import Grab
from test_cached_waiting_trials import DiffStorage

HERE = os.path.dirname(os.path.abspath(__file__))
ADAPTERS = {
    "ToNativeStorage": kavelin.ToNativeStorage,
    "CachedStorage": kavelin.CachedStorage,
    "as it is": lambda ds: ds,  # wrapped by create_study and load_study, each its own adapter
}
OBJECTS = {"get_trials": DictStorage, "get_trials_diff": DiffStorage}


def reusing_ids(base):
    """`base` numbering studies and trials one above the highest present, as a table's rowid does:
    a deleted study's ids are handed out again."""

    class Reusing(base):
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

    return Reusing


def replace_study(ds, name="a"):
    """Another client deletes study `name` and creates study "b", which gets its id."""
    old = next(s.id for s in ds.studies.values() if s.name == name)
    ds.delete_study(old)
    new = ds.create_new_study("b", [kavelin.StudyDirection.MINIMIZE]).id
    assert new == old
    return new


def settled_in_a(study):
    """Study a, through an adapter of this process: a trial finished, one with 'x' as a float."""
    trial = study.ask()
    trial.suggest_float("x", 0, 1)
    study.tell(trial.number, 1.0)


def waiting_trial(ds, study_id):
    template = kavelin.create_trial(state=TrialState.WAITING)
    return ds.create_new_trial(study_id, template).id


@pytest.mark.parametrize("obj", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_ids_another_client_hands_out_again_start_afresh(wrap, obj):
    ds = reusing_ids(obj)()
    a = kavelin.create_study(study_name="a", storage=wrap(ds))  # stays: its adapter lives on
    settled_in_a(a)
    study_id = replace_study(ds)

    # A waiting trial under the finished trial's id runs at the next ask.
    waiting = waiting_trial(ds, study_id)
    assert waiting == 0
    b = kavelin.load_study(study_name="b", storage=wrap(ds), sampler=FixedSampler(0.5))
    trial = b.ask()
    assert trial._trial_id == waiting
    # A name a's trials held as a float decides nothing in b.
    assert trial.suggest_int("x", 0, 3) in range(4)
    b.tell(trial.number, 2.0)
    assert ds.trials[waiting].state == TrialState.COMPLETE

    # A running trial created elsewhere under a reused id is told like any other.
    ds.delete_study(study_id)
    study_id = ds.create_new_study("c", [kavelin.StudyDirection.MINIMIZE]).id
    running = ds.create_new_trial(study_id).id
    assert running == 0
    c = kavelin.load_study(study_name="c", storage=wrap(ds))
    c.tell(0, 3.0)
    assert ds.trials[running].values == [3.0]
    assert a.study_name == "a"


class HeldWrites(DiffStorage):
    """Writes of user attributes or parameters stay inside the object (for as long as `_hold`
    takes) before they are stored. It keeps the contract: the store tests the trial in the same
    step, so a write that reaches it after a finish is refused."""

    def _hold(self):
        raise NotImplementedError

    def set_trial_user_attrs(self, trial_id, attrs):
        self._hold()
        super().set_trial_user_attrs(trial_id, attrs)

    def set_trial_param(self, trial_id, name, distribution, value):
        self._hold()
        super().set_trial_param(trial_id, name, distribution, value)


class SlowWrites(HeldWrites):
    """Writes stay `delay` seconds inside the object."""

    delay = 0.3

    def __init__(self):
        super().__init__()
        self.entered = threading.Event()

    def _hold(self):
        self.entered.set()
        time.sleep(self.delay)


class GatedWrites(HeldWrites):
    """Writes wait inside the object until `leave` is set."""

    def __init__(self):
        super().__init__()
        self.inside, self.leave = threading.Event(), threading.Event()

    def _hold(self):
        self.inside.set()
        assert self.leave.wait(60)


class GatedFinish(DiffStorage):
    """A finish waits inside the object until `leave` is set."""

    def __init__(self):
        super().__init__()
        self.inside, self.leave = threading.Event(), threading.Event()

    def set_trial_state_values(self, trial_id, state, values=None):
        if state in (TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL):
            self.inside.set()
            assert self.leave.wait(60)
        return super().set_trial_state_values(trial_id, state, values)


WRITES = {
    "user attribute": (lambda trial: trial.set_user_attr("k", "v"),
                       lambda held: held.user_attrs == {"k": "v"}),
    "parameter": (lambda trial: trial.suggest_float("p", 0, 1),
                  lambda held: held.params == {"p": 0.5}),
}


def in_thread(target, *args):
    """Runs `target` in a daemon thread; the errors it raised, and the thread."""
    errors = []

    def run():
        try:
            target(*args)
        except Exception as error:
            errors.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return errors, thread


@pytest.mark.parametrize("write, seen", WRITES.values(), ids=WRITES.keys())
@pytest.mark.parametrize("finisher", ADAPTERS.keys())
@pytest.mark.parametrize("writer", ADAPTERS.keys())
def test_a_finish_does_not_wait_for_a_write_in_flight_through_another_adapter(
        writer, finisher, write, seen):
    """The finish goes on while the write is inside the object, which then refuses the write."""
    ds = GatedWrites()
    owner = kavelin.create_study(study_name="s", storage=ADAPTERS[writer](ds),
                                 sampler=FixedSampler(0.5))
    other = kavelin.load_study(study_name="s", storage=ADAPTERS[finisher](ds))
    trial = owner.ask()
    number, trial_id = trial.number, trial._trial_id  # the trial object is busy in the thread
    write_errors, writing = in_thread(write, trial)
    try:
        assert ds.inside.wait(10)
        tell_errors, telling = in_thread(other.tell, number, 1.0)
        telling.join(20)
        told_while_inside = not telling.is_alive()
    finally:
        ds.leave.set()
    writing.join(20)
    telling.join(20)
    assert told_while_inside
    assert tell_errors == []
    assert len(write_errors) == 1 and "inished" in str(write_errors[0])
    held = ds.trials[trial_id]
    assert (held.state, held.user_attrs, held.internal_params) == (TrialState.COMPLETE, {}, {})
    for study in (other, owner, kavelin.load_study(study_name="s", storage=ADAPTERS[writer](ds))):
        assert study.trials[0].state == TrialState.COMPLETE
        assert not seen(study.trials[0])


@pytest.mark.parametrize("finisher", ADAPTERS.keys())
@pytest.mark.parametrize("writer", ADAPTERS.keys())
def test_a_write_while_another_adapter_finishes_the_trial_is_refused_before_the_object(
        writer, finisher):
    ds = GatedFinish()
    owner = kavelin.create_study(study_name="s", storage=ADAPTERS[finisher](ds))
    grab = Grab(0.5)  # another adapter, for the write
    late = kavelin.load_study(study_name="s", storage=ADAPTERS[writer](ds), sampler=grab)
    late.ask()
    trial = owner.ask()
    tell_errors, telling = in_thread(owner.tell, trial.number, 1.0)
    try:
        assert ds.inside.wait(10)
        ds.calls.clear()
        with pytest.raises((RuntimeError, kavelin.exceptions.UpdateFinishedTrialError)):
            grab.view.set_trial_user_attrs(trial._trial_id, {"late": "v"})
        assert "set_trial_user_attrs" not in ds.names()
    finally:
        ds.leave.set()
    telling.join(20)
    assert tell_errors == []
    assert (ds.trials[trial._trial_id].state, ds.trials[trial._trial_id].user_attrs) == (
        TrialState.COMPLETE, {})


@pytest.mark.parametrize("obj", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_the_finishing_study_holds_what_another_client_wrote(wrap, obj):
    ds = obj()
    study = kavelin.create_study(study_name="s", storage=wrap(ds), sampler=FixedSampler(0.5))
    trial = study.ask()
    trial.suggest_float("p", 0, 1)
    ds.set_trial_user_attrs(trial._trial_id, {"elsewhere": "v"})  # another client
    told = study.tell(trial.number, 1.0)
    assert told.user_attrs == {"elsewhere": "v"}
    assert study.trials[0].user_attrs == {"elsewhere": "v"}
    assert study.best_trial.user_attrs == {"elsewhere": "v"}
    assert study.trials[0].params == {"p": 0.5}


@pytest.mark.parametrize("second", ADAPTERS.keys())
@pytest.mark.parametrize("first", ADAPTERS.keys())
def test_a_categorical_name_gets_one_choice_list_while_its_first_value_is_in_flight(first, second):
    ds = SlowWrites()
    one = kavelin.create_study(study_name="s", storage=ADAPTERS[first](ds),
                               sampler=FixedSampler(0.0))
    two = kavelin.load_study(study_name="s", storage=ADAPTERS[second](ds),
                             sampler=FixedSampler(0.0))
    trial = one.ask()
    other = two.ask()
    thread = threading.Thread(target=trial.suggest_categorical, args=("p", ["a", "b"]))
    thread.start()
    assert ds.entered.wait(10)
    with pytest.raises((RuntimeError, ValueError), match="choices|[Ii]ncompatible|labels"):
        other.suggest_categorical("p", ["b", "a"])
    thread.join()
    held = {tuple(t.distributions["p"].to_dict()["choices"]) for t in ds.trials.values()
            if "p" in t.distributions}
    assert held == {("a", "b")}
    for study in (one, two, kavelin.load_study(study_name="s", storage=kavelin.ToNativeStorage(ds))):
        assert study.trials[0].params == {"p": "a"}


class Inconsistent(DictStorage):
    """Reports what it holds against itself, as an object whose calls overlap inside may."""

    fault = None

    def get_trials(self, study_id):
        trials = super().get_trials(study_id)
        if len(trials) < 2:
            return trials
        first, second = trials[0], trials[1]
        if self.fault == "gap":
            second.number = 5
        elif self.fault == "one id twice":
            second.id = first.id
        elif self.fault == "no value":
            first.internal_params = {}
        return trials


@pytest.mark.parametrize("fault, message", [
    ("gap", r"trial 1 as number 5 of study 0, but no trial numbered 1 was reported before it"),
    ("one id twice", r"trial 0 as number 1 of study 0, but that id belongs to another trial"),
    ("no value", r"trial 0 as number 0 of study 0, with a distribution but no value for 'x'"),
])
def test_an_object_that_contradicts_itself_is_named_in_the_error(fault, message):
    ds = Inconsistent()
    writer = kavelin.create_study(study_name="s", storage=ds)
    for _ in range(2):
        trial = writer.ask()
        trial.suggest_float("x", 0, 1)
        writer.tell(trial.number, 1.0)
    ds.fault = fault
    with pytest.raises(kavelin.exceptions.StorageInternalError,
                       match="The storage object reported " + message):
        kavelin.load_study(study_name="s", storage=ds).trials


class Gated(DiffStorage):
    """A user attribute write stays inside the object until `leave` is set."""

    def __init__(self):
        super().__init__()
        self.inside, self.leave = threading.Event(), threading.Event()

    def set_trial_user_attrs(self, trial_id, attrs):
        self.inside.set()
        assert self.leave.wait(60)
        super().set_trial_user_attrs(trial_id, attrs)


class ReadsThroughAnother(DiffStorage):
    """Its user attribute write reads the study through another adapter (the study `reader`)
    while it is inside, as the docs allow, and stays `hold` seconds in all."""

    reader = None
    hold = 0.3

    def __init__(self):
        super().__init__()
        self.inside = threading.Event()

    def set_trial_user_attrs(self, trial_id, attrs):
        self.inside.set()
        time.sleep(self.hold / 2)
        self.reader.trials
        time.sleep(self.hold / 2)
        super().set_trial_user_attrs(trial_id, attrs)


@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_a_finish_through_the_adapter_a_write_reads_through_ends_promptly(wrap):
    ds = ReadsThroughAnother()
    owner = kavelin.create_study(study_name="s", storage=wrap(ds))
    ds.reader = other = kavelin.load_study(study_name="s", storage=wrap(ds))
    trial = owner.ask()
    number, trial_id = trial.number, trial._trial_id
    write_errors, writing = in_thread(trial.set_user_attr, "k", "v")
    assert ds.inside.wait(10)
    tell_errors, telling = in_thread(other.tell, number, 1.0)
    telling.join(30)
    writing.join(30)
    assert not telling.is_alive() and not writing.is_alive()
    assert tell_errors == []
    held = ds.trials[trial_id]
    assert held.state == TrialState.COMPLETE
    # The write is in the trial, or was refused by the object.
    assert (held.user_attrs, len(write_errors)) in (({"k": "v"}, 0), ({}, 1))
    assert other.trials[0].user_attrs == held.user_attrs


@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_calls_on_one_adapter_do_not_wait_for_a_write_through_another(wrap):
    """A write stays inside the object through adapter A; a tell of its trial and then an ask, both
    through adapter B, end while it is there."""
    ds = GatedWrites()
    owner = kavelin.create_study(study_name="s", storage=wrap(ds))
    other = kavelin.load_study(study_name="s", storage=wrap(ds))
    trial = owner.ask()
    number = trial.number  # the trial object is busy in the thread
    write_errors, writing = in_thread(trial.set_user_attr, "k", "v")
    try:
        assert ds.inside.wait(10)
        errors, calling = in_thread(lambda: (other.tell(number, 1.0), other.ask()))
        calling.join(20)
        ended_while_inside = not calling.is_alive()
    finally:
        ds.leave.set()
    for thread in (writing, calling):
        thread.join(20)
    assert ended_while_inside
    assert (errors, len(write_errors)) == ([], 1)  # the object refused the write
    assert [t.state for t in ds.trials.values()] == [TrialState.COMPLETE, TrialState.RUNNING]


class FinishesInside(DiffStorage):
    """Its user attribute write finishes the trial through another adapter, on the same thread."""

    other = None

    def set_trial_user_attrs(self, trial_id, attrs):
        if self.other is not None:
            study, self.other = self.other, None
            study.tell(self.trials[trial_id].number, 1.0)
        super().set_trial_user_attrs(trial_id, attrs)


@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_a_finish_inside_a_write_to_the_same_trial_goes_on_and_the_write_is_refused(wrap):
    ds = FinishesInside()
    owner = kavelin.create_study(study_name="s", storage=wrap(ds))
    ds.other = kavelin.load_study(study_name="s", storage=wrap(ds))
    trial = owner.ask()
    with pytest.raises((RuntimeError, kavelin.exceptions.UpdateFinishedTrialError),
                       match="inished"):
        trial.set_user_attr("k", "v")
    held = ds.trials[trial._trial_id]
    assert (held.state, held.values, held.user_attrs) == (TrialState.COMPLETE, [1.0], {})
    with pytest.raises((RuntimeError, kavelin.exceptions.UpdateFinishedTrialError)):
        owner.tell(trial.number, 2.0)
    assert held.values == [1.0]


# Run in a process of its own: forks while another thread's write to the trial is inside the object.
FORK_WHILE_WRITING = """
import os, sys, threading
import kavelin
from test_python_storage_follows_object import ADAPTERS, Gated
from test_python_storage_adapter_locks import reap

wrap = ADAPTERS[sys.argv[1]]
ds = Gated()
owner = kavelin.create_study(study_name="s", storage=wrap(ds))
other = kavelin.load_study(study_name="s", storage=wrap(ds))
trial = owner.ask()
number, trial_id = trial.number, trial._trial_id
writer = threading.Thread(target=trial.set_user_attr, args=("k", "v"), daemon=True)
writer.start()
assert ds.inside.wait(10)
pid = os.fork()
if pid == 0:
    # The writing thread is not in the child: its write is nothing to wait for.
    other.tell(number, 1.0)
    print("told", ds.trials[trial_id].state, flush=True)
    os._exit(0)
status = reap(pid, 30)
ds.leave.set()
writer.join(10)
print("child hung" if status is None else "child exit %d" % os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("wrap", ADAPTERS.keys())
def test_a_forked_child_finishes_a_trial_the_parent_was_writing_to(wrap):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                          FORK_WHILE_WRITING, wrap], capture_output=True, text=True, timeout=90,
                         env=env, cwd=HERE)
    assert run.stdout.splitlines() == ["told TrialState.COMPLETE", "child exit 0"], run.stderr


@pytest.mark.parametrize("seed", range(3))
def test_writes_and_finishes_racing_through_many_adapters_keep_every_view_whole(seed):
    """Eight threads, each with a study over its own adapter of a random kind, write attributes to
    and tell random trials of one another, over an object that keeps the contract: no write taken
    is lost, every study reads what the object holds, and once no call is in flight the claims
    that ordered the adapters hold nothing."""
    rng = random.Random(seed)
    ds = SlowWrites()
    ds.delay = 0.002
    grabs = [Grab(0.5) for _ in range(8)]
    studies = [kavelin.create_study(study_name="s", storage=ds, sampler=grabs[0])]
    studies += [kavelin.load_study(study_name="s", storage=ADAPTERS[rng.choice(list(ADAPTERS))](ds),
                                   sampler=grab) for grab in grabs[1:]]
    pool, lock, errors, taken = [], threading.Lock(), [], {}

    def ask(study):
        trial = study.ask()
        trial.suggest_float("x", 0, 1)
        with lock:
            pool.append((trial.number, trial._trial_id))

    def work(k):
        draw = random.Random(seed * 100 + k)
        ask(studies[k])
        for j in range(25):
            p = draw.random()
            if p < 0.3:
                ask(studies[k])
                continue
            with lock:
                number, trial_id = draw.choice(pool)
            try:
                if p < 0.75:
                    grabs[k].view.set_trial_user_attrs(trial_id, {f"k{k}_{j}": "v"})
                    with lock:
                        taken.setdefault(trial_id, set()).add(f"k{k}_{j}")
                else:
                    studies[k].tell(number, 1.0)
            except (RuntimeError, kavelin.exceptions.UpdateFinishedTrialError) as error:
                if "inished" not in str(error):
                    errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    for number, trial_id in pool:
        if ds.trials[trial_id].state == TrialState.RUNNING:
            studies[0].tell(number, 1.0)
    for trial_id, keys in taken.items():
        assert keys <= set(ds.trials[trial_id].user_attrs)
    held = [(t.state, t.user_attrs, t.params) for t in
            kavelin.load_study(study_name="s", storage=kavelin.ToNativeStorage(ds)).trials]
    for study in studies:
        assert [(t.state, t.user_attrs, t.params) for t in study.trials] == held
    assert _kavelin._python_storage_claims_held() == 0


@pytest.mark.parametrize("obj", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_a_trial_another_adapter_held_finished_decides_nothing_for_its_reused_id(wrap, obj):
    """Another client deletes study "a" and creates "a" again: ids and number 0 come back. An
    adapter that still holds the old trial 0 finished and reads again leaves the new trial 0 to
    the one that runs it."""
    ds = reusing_ids(obj)()
    old = kavelin.create_study(study_name="a", storage=wrap(ds))
    settled_in_a(old)
    ds.delete_study(0)
    assert ds.create_new_study("a", [kavelin.StudyDirection.MINIMIZE]).id == 0
    new = kavelin.load_study(study_name="a", storage=wrap(ds), sampler=FixedSampler(0.5))
    trial = new.ask()
    assert (trial._trial_id, trial.number) == (0, 0)
    old.trials  # reads the new trial 0 through the adapter that finished the old one
    trial.suggest_float("x", 0, 1)
    new.tell(trial.number, 2.0)
    assert (ds.trials[0].state, ds.trials[0].values) == (TrialState.COMPLETE, [2.0])


@pytest.mark.parametrize("obj", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("wrap", [kavelin.ToNativeStorage, lambda ds: ds],
                         ids=["ToNativeStorage", "as it is"])
def test_the_finishing_study_keeps_intermediate_values_out_of_its_copy(wrap, obj):
    """Intermediate values another client stored are not copied (a fresh view shows none either),
    and a parameter another client stored as another kind does not undo the finish the object
    took."""
    ds = obj()
    study = kavelin.create_study(study_name="s", storage=wrap(ds), sampler=FixedSampler(0.5))
    first = study.ask()
    first.suggest_float("p", 0, 1)
    ds.set_trial_intermediate_value(first._trial_id, 3, 1.5)  # another client
    study.tell(first.number, 1.0)
    fresh = kavelin.load_study(study_name="s", storage=wrap(ds))
    assert study.trials[0].intermediate_values == fresh.trials[0].intermediate_values == {}

    second = study.ask()
    ds.set_trial_param(second._trial_id, "p", kavelin.Distribution.categorical(["a", "b"]), 0)
    told = study.tell(second.number, 2.0)
    assert (told.state, told.values) == (TrialState.COMPLETE, [2.0])
    assert ds.trials[second._trial_id].state == TrialState.COMPLETE
    assert study.trials[1].state == TrialState.COMPLETE
