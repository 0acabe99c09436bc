"""What the adapters over one storage written in Python settle in a process follows the object: a
study another client deleted leaves nothing behind that decides for the ids the object hands out
again, a write racing a finish through another adapter lands before the finish or not at all, and a
study that finishes a trial holds what the object holds of it."""

import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import kavelin
from kavelin import TrialState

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


class SlowWrites(DiffStorage):
    """Writes of user attributes or parameters stay `delay` seconds inside the object, and it checks
    nothing of them: a write that reaches it after a finish is stored after the finish. It notes
    whether a write to a trial was inside while a finish of it was, or arrived after one."""

    delay = 0.3

    def __init__(self):
        super().__init__()
        self.inside = {}  # trial id -> writes inside
        self.finished = set()
        self.faults = []
        self.entered = threading.Event()

    def _updatable(self, trial_id):
        return self.trials[trial_id]

    def _slow(self, trial_id, write):
        with self._lock:
            self.inside[trial_id] = self.inside.get(trial_id, 0) + 1
            if trial_id in self.finished:
                self.faults.append("a write reached the object after the finish")
        self.entered.set()
        try:
            time.sleep(self.delay)
            write()
        finally:
            with self._lock:
                self.inside[trial_id] -= 1

    def set_trial_user_attrs(self, trial_id, attrs):
        self._slow(trial_id, lambda: super(SlowWrites, self).set_trial_user_attrs(trial_id, attrs))

    def set_trial_param(self, trial_id, name, distribution, value):
        self._slow(trial_id, lambda: super(SlowWrites, self).set_trial_param(
            trial_id, name, distribution, value))

    def set_trial_state_values(self, trial_id, state, values=None):
        if state in (TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL):
            with self._lock:
                if self.inside.get(trial_id):
                    self.faults.append("a finish reached the object while a write was inside")
                self.finished.add(trial_id)
        return super().set_trial_state_values(trial_id, state, values)


WRITES = {
    "user attribute": (lambda trial: trial.set_user_attr("k", "v"),
                       lambda held: held.user_attrs == {"k": "v"}),
    "parameter": (lambda trial: trial.suggest_float("p", 0, 1),
                  lambda held: held.params == {"p": 0.5}),
}


@pytest.mark.parametrize("write, seen", WRITES.values(), ids=WRITES.keys())
@pytest.mark.parametrize("finisher", ADAPTERS.keys())
@pytest.mark.parametrize("writer", ADAPTERS.keys())
def test_a_write_in_flight_lands_before_another_adapters_finish(writer, finisher, write, seen):
    ds = SlowWrites()
    owner = kavelin.create_study(study_name="s", storage=ADAPTERS[writer](ds),
                                 sampler=FixedSampler(0.5))
    other = kavelin.load_study(study_name="s", storage=ADAPTERS[finisher](ds))
    trial = owner.ask()
    number, trial_id = trial.number, trial._trial_id  # the trial object is busy in the thread
    errors = []

    def run():
        try:
            write(trial)
        except Exception as error:  # refused: then it must not have reached the object
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    assert ds.entered.wait(10)
    other.tell(number, 1.0)
    thread.join()
    assert ds.faults == []
    assert errors == []  # it was inside the object already: it lands, the finish comes after
    held = ds.trials[trial_id]
    assert held.state == TrialState.COMPLETE
    # Every study, the finishing one first, holds what the object holds.
    for study in (other, owner, kavelin.load_study(study_name="s", storage=ADAPTERS[writer](ds))):
        assert seen(study.trials[0])
        assert seen(study.best_trial)


@pytest.mark.parametrize("finisher", ADAPTERS.keys())
@pytest.mark.parametrize("writer", ADAPTERS.keys())
def test_a_write_after_another_adapter_began_a_finish_is_refused(writer, finisher):
    """The finish waits for a write inside the object; a write that comes meanwhile is refused
    before the object is called."""
    ds = SlowWrites()
    owner = kavelin.create_study(study_name="s", storage=ADAPTERS[writer](ds))
    other = kavelin.load_study(study_name="s", storage=ADAPTERS[finisher](ds))
    grab = Grab(0.5)  # a third adapter, for the late write
    third = kavelin.load_study(study_name="s", storage=ADAPTERS[writer](ds), sampler=grab)
    third.ask()
    trial = owner.ask()
    number, trial_id = trial.number, trial._trial_id  # the trial object is busy in the thread
    first = threading.Thread(target=trial.set_user_attr, args=("k", "v"))
    first.start()
    assert ds.entered.wait(10)
    tell = threading.Thread(target=other.tell, args=(number, 1.0))
    tell.start()
    time.sleep(0.1)  # the finish waits for the first write
    with pytest.raises((RuntimeError, kavelin.exceptions.UpdateFinishedTrialError)):
        grab.view.set_trial_user_attrs(trial_id, {"late": "v"})
    first.join()
    tell.join()
    assert ds.faults == []
    assert ds.trials[trial_id].user_attrs == {"k": "v"}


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


@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_a_signal_ends_a_finish_waiting_for_a_write(wrap):
    ds = Gated()
    owner = kavelin.create_study(study_name="s", storage=wrap(ds))
    other = kavelin.load_study(study_name="s", storage=wrap(ds))
    trial = owner.ask()
    number, trial_id = trial.number, trial._trial_id
    writer = threading.Thread(target=trial.set_user_attr, args=("k", "v"))
    writer.start()
    assert ds.inside.wait(10)
    previous = signal.signal(signal.SIGALRM, raise_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        with pytest.raises(Alarm):
            other.tell(number, 1.0)
        # Well short of the minute the write stays inside, with room for a busy machine.
        assert time.monotonic() - started < 30
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert ds.trials[trial_id].state == TrialState.RUNNING  # the finish never reached the object
    ds.leave.set()
    writer.join()
    other.tell(number, 1.0)  # nothing of the stopped finish is left behind
    assert (ds.trials[trial_id].state, ds.trials[trial_id].user_attrs) == (
        TrialState.COMPLETE, {"k": "v"})


class FinishesInside(DiffStorage):
    """Its user attribute write finishes the trial through another adapter, on the same thread."""

    other = None

    def set_trial_user_attrs(self, trial_id, attrs):
        if self.other is not None:
            study, self.other = self.other, None
            self.refused = None
            try:
                study.tell(self.trials[trial_id].number, 1.0)
            except RuntimeError as error:
                self.refused = str(error)
        super().set_trial_user_attrs(trial_id, attrs)


@pytest.mark.parametrize("wrap", ADAPTERS.values(), ids=ADAPTERS.keys())
def test_a_finish_inside_a_write_to_the_same_trial_is_refused_at_once(wrap):
    ds = FinishesInside()
    owner = kavelin.create_study(study_name="s", storage=wrap(ds))
    ds.other = kavelin.load_study(study_name="s", storage=wrap(ds))
    trial = owner.ask()
    started = time.monotonic()
    trial.set_user_attr("k", "v")
    assert time.monotonic() - started < 30  # loose: a busy machine slows the calls it makes
    assert "cannot be finished while this thread is writing to it" in ds.refused
    owner.tell(trial.number, 2.0)
    assert ds.trials[trial._trial_id].values == [2.0]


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
    and tell random trials of one another: no write reaches the object after a finish, no write
    taken is lost, and every study reads what the object holds."""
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
    assert (ds.faults, errors) == ([], [])
    for number, trial_id in pool:
        if ds.trials[trial_id].state == TrialState.RUNNING:
            studies[0].tell(number, 1.0)
    for trial_id, keys in taken.items():
        assert keys <= set(ds.trials[trial_id].user_attrs)
    held = [(t.state, t.user_attrs, t.params) for t in
            kavelin.load_study(study_name="s", storage=kavelin.ToNativeStorage(ds)).trials]
    for study in studies:
        assert [(t.state, t.user_attrs, t.params) for t in study.trials] == held
