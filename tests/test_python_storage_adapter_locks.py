"""The locks of adapters over one storage object written in Python: adapters whose calls meet
through the object's own methods, a thread's wait for a busy adapter stopped by a signal, and a
forked child while other threads of the parent held or awaited an adapter."""

import _thread
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

import kavelin
from kavelin import TrialState

from dict_storage import DictStorage

WRAPS = {"ToNativeStorage": kavelin.ToNativeStorage, "CachedStorage": kavelin.CachedStorage}
HERE = os.path.dirname(os.path.abspath(__file__))


def start(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def reap(pid, seconds):
    """The exit status of a forked child, which is killed (and counted hung, status None) when it
    has not ended within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


class Hooked(DictStorage):
    """Runs `hook` (once) inside the next call of `method` made in the given thread."""

    def arm(self, method, hook):
        self._armed = (method, hook, threading.get_ident())

    def _fire(self, name):
        armed = getattr(self, "_armed", None)
        if armed and armed[0] == name and armed[2] == threading.get_ident():
            self._armed = None
            armed[1]()

    def get_trials(self, study_id):
        self._fire("get_trials")
        return super().get_trials(study_id)

    def set_trial_state_values(self, trial_id, state, values=None):
        if state == TrialState.RUNNING:
            self._fire("start")
        return super().set_trial_state_values(trial_id, state, values)


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
def test_object_reading_through_another_adapter_while_its_tell_waits(wrap):
    # One ask starts a waiting trial; the object's method, meanwhile, reads the study through a
    # second adapter whose tell runs in another thread. Nothing waits for anything the other holds.
    ds = Hooked()
    first = kavelin.create_study(study_name="s", storage=wrap(ds))
    second = kavelin.load_study(study_name="s", storage=wrap(ds))
    running = second.ask()
    first.enqueue_trial({"x": 1.0})
    telling = threading.Event()
    seen = {}

    def tell():
        telling.set()
        second.tell(running.number, 1.0)

    def read_other():
        start(tell)
        telling.wait(10)
        time.sleep(0.3)  # the tell is under way by now, or done
        seen["states"] = [t.state for t in second.trials]

    asked = {}

    def ask():
        ds.arm("start", read_other)
        asked["trial"] = first.ask()

    asker = start(ask)
    asker.join(20)
    assert not asker.is_alive(), "the ask and the waiting tell wait for each other"
    assert seen["states"][0] in (TrialState.RUNNING, TrialState.COMPLETE)
    assert seen["states"][1] == TrialState.WAITING  # its start is not written yet
    assert asked["trial"].number == 1
    deadline = time.monotonic() + 10
    while ds.trials[running._trial_id].state != TrialState.COMPLETE and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [t.state for t in first.trials] == [TrialState.COMPLETE, TrialState.RUNNING]


USES = {
    "study": lambda study, storage: study.trials,
    "storage": lambda study, storage: storage.get_trials(study._study_id),
}


@pytest.mark.parametrize("wrap", WRAPS.keys())
@pytest.mark.parametrize("use", USES.values(), ids=USES.keys())
def test_object_using_the_adapter_that_calls_it_fails_at_once(wrap, use):
    ds = Hooked()
    storage = WRAPS[wrap](ds)
    study = kavelin.create_study(study_name="s", storage=storage)
    trial = study.ask()
    caught = []

    def use_own_adapter():
        try:
            use(study, storage)
        except BaseException as error:  # noqa: BLE001
            caught.append(error)

    def tell():
        ds.arm("get_trials", use_own_adapter)
        study.trials  # a re-read of the whole study runs the object's get_trials
        study.tell(trial.number, 1.0)

    teller = start(tell)
    teller.join(20)
    assert not teller.is_alive(), "the object's call waits for the adapter that is calling it"
    assert len(caught) == 1
    assert isinstance(caught[0], RuntimeError)
    assert str(caught[0]).startswith("Failed to acquire the storage guard: ")
    assert "the storage that is calling it" in str(caught[0])
    assert ds.trials[trial._trial_id].state == TrialState.COMPLETE


ENTRY_POINTS = {
    "ask": lambda study, trial: study.ask(),
    "tell": lambda study, trial: study.tell(trial.number, 1.0),
    "optimize": lambda study, trial: study.optimize(lambda t: 1.0, 1),
    "enqueue_trial": lambda study, trial: study.enqueue_trial({"x": 1.0}),
    "best_trial": lambda study, trial: study.best_trial,
}


@pytest.mark.parametrize("wrap", WRAPS.keys())
@pytest.mark.parametrize("use", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_each_entry_point_says_why_the_adapter_that_is_calling_refused(wrap, use):
    ds = Hooked()
    study = kavelin.create_study(study_name="s", storage=WRAPS[wrap](ds))
    study.tell(study.ask().number, 0.0)
    trial = study.ask()
    caught = []

    def use_own_study():
        try:
            use(study, trial)
        except BaseException as error:  # noqa: BLE001
            caught.append(error)

    ds.arm("get_trials", use_own_study)
    study.trials  # a re-read of the whole study runs the object's get_trials
    assert len(caught) == 1
    assert "the storage that is calling it" in str(caught[0])
    assert "poisoned" not in str(caught[0])
    study.tell(trial.number, 1.0)  # nothing was poisoned
    assert [t.state for t in study.trials] == [TrialState.COMPLETE] * 2


class Alarm(Exception):
    pass


def raise_alarm(signum, frame):
    raise Alarm()


def ctrl_c_twice(said):
    # A tell's first Ctrl-C lets its outcome be stored first, and says so: the second ends the wait.
    time.sleep(0.3)
    _thread.interrupt_main()
    deadline = time.monotonic() + 10
    while not said and time.monotonic() < deadline:
        time.sleep(0.01)
    _thread.interrupt_main()


INTERRUPTS = {
    "alarm": (Alarm, lambda said: signal.setitimer(signal.ITIMER_REAL, 0.3)),
    "ctrl-c": (KeyboardInterrupt, lambda said: start(ctrl_c_twice, said)),
}


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
@pytest.mark.parametrize("raised, interrupt", INTERRUPTS.values(), ids=INTERRUPTS.keys())
def test_signal_ends_a_wait_behind_another_threads_call(wrap, raised, interrupt):
    ds = Hooked()
    study = kavelin.create_study(study_name="s", storage=wrap(ds))
    trial = study.ask()
    inside, leave, left = threading.Event(), threading.Event(), threading.Event()

    def slow():
        inside.set()
        leave.wait(8)
        left.set()

    def read():
        ds.arm("get_trials", slow)
        study.trials

    reader = start(read)
    assert inside.wait(10)
    previous = signal.signal(signal.SIGALRM, raise_alarm)
    # Ctrl-C is heard however the suite was started (one started with SIGINT ignored, under nohup
    # or as a background job of a shell, would make interrupt_main do nothing).
    previous_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            interrupt(said)
            with pytest.raises(raised):
                study.tell(trial.number, 1.0)
        ended_first = not left.is_set()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        signal.signal(signal.SIGINT, previous_int)
        leave.set()
    reader.join(10)
    assert ended_first, "the signal was heard only once the other thread's call had returned"
    assert ds.trials[trial._trial_id].state == TrialState.RUNNING
    study.tell(trial.number, 1.0)
    assert ds.trials[trial._trial_id].state == TrialState.COMPLETE


# Run in a process of its own: it forks while other threads are inside and waiting for adapters.
FORK = """
import os, sys, threading, time
import kavelin
from test_python_storage_adapter_locks import Hooked, WRAPS, reap, start

wrap = WRAPS[sys.argv[1]]
ds = Hooked()
busy = kavelin.create_study(study_name="s", storage=wrap(ds))
idle = kavelin.load_study(study_name="s", storage=wrap(ds))
waiting = kavelin.load_study(study_name="s", storage=wrap(ds))
inside, leave = threading.Event(), threading.Event()

def hold():
    ds.arm("get_trials", lambda: (inside.set(), leave.wait(30)))
    busy.trials

holder = start(hold)
assert inside.wait(10)
waiter = start(lambda: busy.trials)  # waits for the holder of the same adapter
time.sleep(0.3)  # the waiter waits for the holder by now
pid = os.fork()
if pid == 0:
    try:
        fresh = kavelin.create_study(study_name="child", storage=wrap(ds))
        fresh.tell(fresh.ask().number, 1.0)
        for study in (idle, waiting):
            study.tell(study.ask().number, 2.0)
        try:
            busy.trials
        except RuntimeError:
            print("busy adapter refused")
        try:
            busy.ask()
        except RuntimeError as error:
            if "in use by another thread when the process forked" in str(error):
                print("ask says why")
        print("child done", flush=True)
        os._exit(0)
    except BaseException:
        import traceback
        traceback.print_exc()
        os._exit(1)
status = reap(pid, 20)
if status is None:
    print("child hung")
    status = 1
leave.set()
holder.join(10)
waiter.join(10)
sys.exit(1 if status else 0)
"""


@pytest.mark.parametrize("wrap", WRAPS.keys())
def test_forked_child_uses_the_object_at_once(wrap):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    run = subprocess.run([sys.executable, "-c", FORK, wrap], capture_output=True, text=True,
                         timeout=60, env=env, cwd=HERE)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines() == ["busy adapter refused", "ask says why", "child done"]


# Run in a process of its own: forks again and again while other threads make claims on the object
# (starts, finishes, distributions) through adapters of their own.
FORK_WHILE_CLAIMING = """
import os, sys, threading, time
import kavelin
from test_python_storage_adapter_locks import WRAPS, reap
from dict_storage import DictStorage

wrap = WRAPS[sys.argv[1]]
ds = DictStorage()
kavelin.create_study(study_name="s", storage=wrap(ds))
stop = threading.Event()

def work(seed):
    study = kavelin.load_study(study_name="s", storage=wrap(ds),
                               sampler=kavelin.RandomSampler(seed=seed))
    while not stop.is_set():
        study.enqueue_trial({"x": 0.5})
        study.optimize(lambda t: t.suggest_float("x", 0, 1), 2)

workers = [threading.Thread(target=work, args=(seed,), daemon=True) for seed in range(3)]
for worker in workers:
    worker.start()
time.sleep(0.2)
hung = 0
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        study = kavelin.load_study(study_name="s", storage=wrap(ds),
                                   sampler=kavelin.RandomSampler(seed=9))
        study.optimize(lambda t: t.suggest_float("x", 0, 1), 2)
        os._exit(0)
    status = reap(pid, 10)
    if status is None:
        hung += 1
    elif status:
        print("child failed or hung", status)
stop.set()
for worker in workers:
    worker.join(10)
print("hung", hung)
"""


@pytest.mark.parametrize("wrap", WRAPS.keys())
def test_forks_while_other_threads_claim_never_hang_a_child(wrap):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                          FORK_WHILE_CLAIMING, wrap], capture_output=True, text=True, timeout=300,
                         env=env, cwd=HERE)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines() == ["hung 0"]
