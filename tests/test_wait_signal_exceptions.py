"""An exception that a program's own signal handler raises while a call waits (on an SQLite file
another connection holds, or at a journal lock another writer keeps) reaches the caller as itself,
from every kind of entry point, as it would from `time.sleep`; and nothing is written."""

import os
import signal
import sqlite3
import threading
import time
from contextlib import closing

import pytest

import kavelin
from python_sampler import FixedSampler

# The handler fires once the call is well inside its wait; the waits ask for signals a few times a
# second (the journal lock's about once a second).
DELAY = 0.3
# Bounds a call that failed to end, not a measure of speed.
PATIENCE = 30.0


class Timeout(Exception):
    pass


class Late(BaseException):
    pass


@pytest.fixture
def alarm():
    """Arms SIGALRM to raise Timeout("time is up") once, DELAY after `alarm()`; then a second
    time PATIENCE later, so that a wait that lets the first pass still ends (with `Late`)."""
    fired = []

    def handler(signum, frame):
        fired.append(time.monotonic())
        if len(fired) == 1:
            signal.setitimer(signal.ITIMER_REAL, PATIENCE)
            raise Timeout("time is up")
        raise Late("the first Timeout was lost")

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        yield lambda: signal.setitimer(signal.ITIMER_REAL, DELAY)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


class Forwarding:
    """A storage, sampler or queue written in Python that hands every call to a kavelin object."""

    def __init__(self, target):
        self._target = target

    def __getattr__(self, name):
        return getattr(self._target, name)


class ReadingSampler(FixedSampler):
    """A sampler written in Python that reads the study's storage before each trial."""

    def before_trial(self, ctx, storage):
        storage.get_trials(ctx.study_id)


def snapshot(path):
    with closing(sqlite3.connect(path)) as conn, conn:
        tables = [r[0] for r in conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        return {t: sorted(conn.execute(f'SELECT * FROM "{t}"').fetchall(), key=repr)
                for t in tables}


def sqlite_setting(path):
    storage = kavelin.SQLite3Storage(path)
    study = kavelin.create_study(study_name="a", storage=storage)
    trial = study.ask()
    trial.suggest_float("x", 0.0, 1.0)
    queue = kavelin.SQLite3TrialQueue(path, "ns")
    return dict(path=path, storage=storage, study=study, trial=trial, queue=queue)


def objective(trial):
    return trial.suggest_float("x", 0.0, 1.0)


SQLITE_CALLS = {
    # study methods
    "ask": lambda s: s["study"].ask(),
    "tell": lambda s: s["study"].tell(s["trial"].number, 0.5),
    "trials": lambda s: s["study"].trials,
    "best trial": lambda s: s["study"].best_trial,
    "enqueue_trial": lambda s: s["study"].enqueue_trial({"x": 0.5}),
    "study set_user_attr": lambda s: s["study"].set_user_attr("k", "v"),
    "study user_attrs": lambda s: s["study"].user_attrs,
    "optimize": lambda s: s["study"].optimize(objective, 3),
    # trial methods
    "suggest": lambda s: s["trial"].suggest_int("n", 0, 9),
    "trial set_user_attr": lambda s: s["trial"].set_user_attr("k", "v"),
    # storage methods called directly
    "get_trials": lambda s: s["storage"].get_trials(s["study"]._study_id),
    "create_new_trial": lambda s: s["storage"].create_new_trial(s["study"]._study_id),
    "set_trial_intermediate_value": lambda s: s["storage"].set_trial_intermediate_value(
        s["trial"]._trial_id, 3, 0.5),
    # trial-queue calls
    "enqueue": lambda s: s["queue"].enqueue(s["trial"]._trial_id),
    "dequeue": lambda s: s["queue"].dequeue(),
    "open queue": lambda s: kavelin.SQLite3TrialQueue(s["path"], "other"),
    # module functions and opening
    "create_study": lambda s: kavelin.create_study(study_name="b", storage=s["storage"]),
    "load_study": lambda s: kavelin.load_study("a", s["storage"]),
    "copy_study": lambda s: kavelin.copy_study(
        from_study_name="a", from_storage=s["storage"], to_storage=kavelin.InMemoryStorage()),
    "open storage": lambda s: kavelin.SQLite3Storage(s["path"]),
    "open storage without creating": lambda s: kavelin.SQLite3Storage(
        s["path"], create_database=False),
    # through code written in Python that lets the exception pass
    "storage written in Python": lambda s: kavelin.create_study(
        study_name="a", storage=Forwarding(s["storage"]), load_if_exists=True).trials,
    "sampler written in Python": lambda s: kavelin.load_study(
        "a", s["storage"], sampler=ReadingSampler()).optimize(objective, 1),
    "queue written in Python": lambda s: kavelin.load_study(
        "a", s["storage"], trial_queue=Forwarding(s["queue"])).ask(),
}


def expect_timeout(call):
    started = time.monotonic()
    with pytest.raises(Timeout) as info:
        call()
    assert info.value.args == ("time is up",)
    # Raised by the handler itself, not rebuilt from a text.
    frames = []
    tb = info.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames[-1] == "handler"
    assert time.monotonic() - started < PATIENCE


@pytest.mark.parametrize("call", SQLITE_CALLS.values(), ids=SQLITE_CALLS.keys())
def test_a_handlers_exception_ends_a_wait_on_a_busy_sqlite_file_as_itself(tmp_path, alarm, call):
    setting = sqlite_setting(str(tmp_path / "db.sqlite3"))
    before = snapshot(setting["path"])
    holder = sqlite3.connect(setting["path"], isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        alarm()
        expect_timeout(lambda: call(setting))
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert snapshot(setting["path"]) == before
    # The storage goes on working.
    setting["study"].optimize(objective, 1)


JOURNAL_CALLS = {
    "create_new_trial": lambda st, study: st.create_new_trial(study._study_id),
    "tell": lambda st, study: study.tell(study.ask().number, 0.5),
    "optimize": lambda st, study: study.optimize(objective, 1),
    "create_study": lambda st, study: kavelin.create_study(study_name="b", storage=st),
    "storage written in Python": lambda st, study: kavelin.create_study(
        study_name="c", storage=Forwarding(st)),
}


@pytest.mark.parametrize("call", JOURNAL_CALLS.values(), ids=JOURNAL_CALLS.keys())
def test_a_handlers_exception_ends_a_wait_for_the_journal_lock_as_itself(tmp_path, alarm, call):
    path = str(tmp_path / "journal.log")
    storage = kavelin.JournalFileStorage(path)
    study = kavelin.create_study(study_name="a", storage=storage)
    with open(path) as f:
        before = f.read()
    os.symlink(path, path + ".lock")
    try:
        alarm()
        expect_timeout(lambda: call(storage, study))
        with open(path) as f:
            assert f.read() == before
        # The lock that is not ours stays.
        assert os.readlink(path + ".lock") == path
    finally:
        os.unlink(path + ".lock")
    study.optimize(objective, 1)


def test_only_the_call_that_waited_passes_the_handlers_exception_through(tmp_path, alarm):
    # The same exception object raised again later by a storage written in Python is that
    # storage's failure, reported as any other.
    setting = sqlite_setting(str(tmp_path / "db.sqlite3"))
    holder = sqlite3.connect(setting["path"], isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        alarm()
        with pytest.raises(Timeout) as info:
            setting["study"].trials
    finally:
        holder.execute("ROLLBACK")
        holder.close()

    class Raising(Forwarding):
        def get_trials(self, *args, **kwargs):
            raise info.value

    with pytest.raises(kavelin.exceptions.StorageInternalError, match="Timeout: time is up"):
        kavelin.load_study("a", Raising(setting["storage"]))


def test_a_wait_in_another_thread_goes_on_while_the_main_thread_gets_the_exception(tmp_path,
                                                                                     alarm):
    # Python runs signal handlers in the main thread only.
    setting = sqlite_setting(str(tmp_path / "db.sqlite3"))
    holder = sqlite3.connect(setting["path"], isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    outcome = []

    def read():
        try:
            outcome.append(len(setting["storage"].get_trials(setting["study"]._study_id)))
        except BaseException as e:  # reported by the test
            outcome.append(e)

    worker = threading.Thread(target=read)
    worker.start()
    try:
        alarm()
        with pytest.raises(Timeout):
            time.sleep(PATIENCE)
        time.sleep(0.5)
        assert worker.is_alive() and outcome == []
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    worker.join(PATIENCE)
    assert outcome == [1]


def test_a_wait_ended_inside_the_objective_fails_the_trial_once_the_file_is_free(tmp_path, alarm):
    # The handler's exception is the objective's: optimize records the trial as failed (waiting for
    # the file again) and raises it.
    setting = sqlite_setting(str(tmp_path / "db.sqlite3"))
    holder = sqlite3.connect(setting["path"], isolation_level=None, check_same_thread=False)
    release = threading.Timer(DELAY + 1.0, lambda: holder.execute("ROLLBACK"))

    def objective(trial):
        holder.execute("BEGIN EXCLUSIVE")
        alarm()
        release.start()
        return trial.suggest_float("y", 0.0, 1.0)

    try:
        expect_timeout(lambda: setting["study"].optimize(objective, 3))
    finally:
        release.join()
        holder.close()
    stored = kavelin.load_study("a", kavelin.SQLite3Storage(setting["path"]))
    states = [t.state for t in stored.trials]
    assert states == [kavelin.TrialState.RUNNING, kavelin.TrialState.FAIL]
