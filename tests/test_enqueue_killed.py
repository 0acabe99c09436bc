"""A process killed while it enqueues trials loses none of them: enqueue stores the waiting trial
before it queues the id, and a trial stored but never queued is still started by a later worker of
the study that uses the same persistent queue, exactly once."""

import inspect
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

import kavelin
from kavelin import TrialState
from dict_storage import DictStorage

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

STORAGES = ["sqlite", "journal"]
QUEUES = ["sqlite", "directory"]


def open_storage(kind, path):
    if kind == "sqlite":
        return kavelin.SQLite3Storage(path)
    return kavelin.JournalFileStorage(path)


def open_queue(kind, path):
    if kind == "sqlite":
        return kavelin.SQLite3TrialQueue(path, "ns")
    return kavelin.DirectoryTrialQueue(path)


# Enqueues trials x = first, first + 1, ... until it is killed, saying after each that it is done.
# With "blocking", the queue's enqueue says it was reached and then waits to be killed, so the kill
# falls between storing the waiting trial and queuing its id.
ENQUEUER = "\n".join(["import kavelin", inspect.getsource(open_storage),
                      inspect.getsource(open_queue), textwrap.dedent("""
    import sys, time
    storage_kind, storage_path, queue_kind, queue_path, first, blocking = sys.argv[1:7]

    class BlockingQueue:
        def __init__(self, inner):
            self.inner = inner

        def enqueue(self, trial_id):
            print("enqueuing", flush=True)
            time.sleep(600)
            self.inner.enqueue(trial_id)

        def dequeue(self):
            return self.inner.dequeue()

    queue = open_queue(queue_kind, queue_path)
    if blocking == "1":
        queue = BlockingQueue(queue)
    study = kavelin.create_study(study_name="s", storage=open_storage(storage_kind, storage_path),
                                 trial_queue=queue, load_if_exists=True)
    print("ready", flush=True)
    i = int(first)
    while True:
        study.enqueue_trial({"x": float(i)})
        print("enqueued", flush=True)
        i += 1
""")])


def paths(tmp_path, storage_kind, queue_kind):
    storage_path = str(tmp_path / ("storage.db" if storage_kind == "sqlite" else "journal.log"))
    queue_path = str(tmp_path / ("queue.db" if queue_kind == "sqlite" else "queue"))
    return storage_path, queue_path


def enqueue_until_killed(storage_kind, storage_path, queue_kind, queue_path, first, blocking,
                         enqueued_before_kill, pause):
    """Runs an enqueuing child and kills it with SIGKILL: after that many enqueued trials and the
    pause (seconds), or, blocking, once its queue's enqueue was reached."""
    child = subprocess.Popen(
        [sys.executable, "-c", ENQUEUER, storage_kind, storage_path, queue_kind, queue_path,
         str(first), "1" if blocking else "0"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        if blocking:
            assert child.stdout.readline().strip() == "enqueuing", child.stderr.read()
        else:
            for _ in range(enqueued_before_kill):
                assert child.stdout.readline().strip() == "enqueued", child.stderr.read()
            if pause:
                # Left to run on its own for a moment: the kill lands at any step of an enqueue.
                try:
                    child.wait(timeout=pause)
                except subprocess.TimeoutExpired:
                    pass
    finally:
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=30)  # reaps it and closes its pipes


def run_every_waiting_trial(storage_kind, storage_path, queue_kind, queue_path):
    """A later worker with the same queue asks for as many trials as wait: it must run each of them,
    with its fixed value, and create none."""
    storage = open_storage(storage_kind, storage_path)
    study = kavelin.load_study("s", storage, trial_queue=open_queue(queue_kind, queue_path),
                               sampler=kavelin.RandomSampler(seed=0))
    stored = study.trials
    waiting = [t for t in stored if t.state == TrialState.WAITING]
    assert waiting  # every enqueue the kills cut short left its trial waiting, queued or not
    ran = []

    def objective(trial):
        ran.append(trial.number)
        return trial.suggest_float("x", 0.0, 1000.0)

    study.optimize(objective, n_trials=len(waiting))
    trials = kavelin.load_study("s", open_storage(storage_kind, storage_path)).trials
    assert sorted(ran) == [t.number for t in waiting]
    assert len(trials) == len(stored)
    for trial in trials:
        assert trial.state == TrialState.COMPLETE, trial.number
        assert trial.params["x"] == fixed_float(trial.system_attrs["fixed_params:x"])


def fixed_float(text):
    """The float a stored label "f:0x<bits>" holds."""
    assert text.startswith("f:0x")
    return struct.unpack(">d", bytes.fromhex(text[4:]))[0]


@pytest.mark.parametrize("queue_kind", QUEUES)
@pytest.mark.parametrize("storage_kind", STORAGES)
def test_kill_between_storing_and_queuing_loses_no_trial(tmp_path, storage_kind, queue_kind):
    storage_path, queue_path = paths(tmp_path, storage_kind, queue_kind)
    # A trial queued as usual, then one whose queuing the kill cuts off.
    enqueue_until_killed(storage_kind, storage_path, queue_kind, queue_path, 0, False, 1, 0)
    enqueue_until_killed(storage_kind, storage_path, queue_kind, queue_path, 100, True, 0, 0)
    run_every_waiting_trial(storage_kind, storage_path, queue_kind, queue_path)


@pytest.mark.parametrize("queue_kind", QUEUES)
@pytest.mark.parametrize("storage_kind", STORAGES)
def test_kills_at_random_moments_lose_no_trial(tmp_path, storage_kind, queue_kind):
    storage_path, queue_path = paths(tmp_path, storage_kind, queue_kind)
    rng = random.Random(f"{storage_kind}-{queue_kind}")
    for run in range(8):
        enqueue_until_killed(storage_kind, storage_path, queue_kind, queue_path, 100 * run, False,
                             rng.randrange(0, 4), rng.uniform(0.0, 0.02))
    run_every_waiting_trial(storage_kind, storage_path, queue_kind, queue_path)


class FailingQueue:
    """A queue written in Python whose enqueue fails while `failing` is set."""

    def __init__(self):
        self.ids = []
        self.failing = False

    def enqueue(self, trial_id):
        if self.failing:
            raise OSError("queue unreachable")
        self.ids.append(trial_id)

    def dequeue(self):
        return self.ids.pop(0) if self.ids else None


STORAGE_MAKERS = {
    "in-memory": lambda tmp_path: kavelin.InMemoryStorage(),
    "python": lambda tmp_path: DictStorage(),
    "python-cached": lambda tmp_path: kavelin.CachedStorage(DictStorage()),
    "sqlite": lambda tmp_path: kavelin.SQLite3Storage(str(tmp_path / "storage.db")),
    "journal": lambda tmp_path: kavelin.JournalFileStorage(str(tmp_path / "journal.log")),
}


@pytest.mark.parametrize("storage_kind", list(STORAGE_MAKERS))
def test_a_trial_stored_but_not_queued_runs_in_every_storage(tmp_path, storage_kind):
    queue = FailingQueue()
    study = kavelin.create_study(storage=STORAGE_MAKERS[storage_kind](tmp_path), trial_queue=queue,
                                 sampler=kavelin.RandomSampler(seed=0))
    study.enqueue_trial({"x": 0.25})  # queued
    queue.failing = True
    with pytest.raises(RuntimeError, match="queue unreachable"):
        study.enqueue_trial({"x": 0.75})  # stored waiting, not queued
    queue.failing = False
    assert [t.state for t in study.trials] == [TrialState.WAITING] * 2
    # The queued trial first, then the one only the storage holds, then new trials.
    runs = []
    for _ in range(3):
        trial = study.ask()
        runs.append((trial.number, trial.suggest_float("x", 0.0, 1.0)))
        study.tell(trial.number, 0.0)
    assert runs[:2] == [(0, 0.25), (1, 0.75)]
    assert runs[2][0] == 2
    assert [t.state for t in study.trials] == [TrialState.COMPLETE] * 3



class QueueThatFailsPuttingBack(FailingQueue):
    """Fails every enqueue after `put_back` more, while `put_back` is set."""

    put_back = None

    def enqueue(self, trial_id):
        if self.put_back is not None:
            if self.put_back == 0:
                raise OSError("queue unreachable")
            self.put_back -= 1
        self.ids.append(trial_id)


def test_entries_a_shared_queue_loses_in_its_refill_still_run(tmp_path):
    # A queue written in Python and shared by two studies is taken out and refilled when another
    # study's id is at its front; an enqueue that fails in the refill loses the entries not yet put
    # back. Their trials still wait in the storage, and each study's later asks run them.
    storage = kavelin.SQLite3Storage(str(tmp_path / "storage.db"))
    queue = QueueThatFailsPuttingBack()
    studies = {name: kavelin.create_study(study_name=name, storage=storage, trial_queue=queue,
                                          sampler=kavelin.RandomSampler(seed=0))
               for name in ("a", "b")}
    enqueued = {"a": [0.1, 0.2, 0.3], "b": [0.5, 0.6, 0.7]}
    for i in range(3):
        studies["b"].enqueue_trial({"x": enqueued["b"][i]})
        studies["a"].enqueue_trial({"x": enqueued["a"][i]})
    ran = {"a": [], "b": []}

    def run_one(name):
        trial = studies[name].ask()
        ran[name].append(trial.suggest_float("x", 0.0, 1.0))
        studies[name].tell(trial.number, 0.0)

    run_one("a")  # learns the id at the front is b's
    queue.put_back = 1
    with pytest.raises(RuntimeError, match="queue unreachable"):
        run_one("a")  # b's id at the front again: the queue is taken out, and half put back
    queue.put_back = None
    lost = 6 - 1 - len(queue.ids)
    assert lost > 0
    for _ in range(4):
        for name in studies:
            run_one(name)
    for name, study in studies.items():
        assert sorted(x for x in ran[name] if x in enqueued[name]) == enqueued[name], name
        assert TrialState.WAITING not in [t.state for t in study.trials], name
