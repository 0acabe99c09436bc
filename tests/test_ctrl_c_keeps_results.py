"""A computed result survives what happens while it waits to be stored. A warning kavelin shows
during a wait, made an error by the warnings filters, never ends the wait. A first Ctrl-C while a
trial's outcome waits for a busy file (another connection holds the SQLite file, or the journal's
lock stands) lets the outcome be stored, says at once that a second Ctrl-C ends the wait, and is
raised after; a second one ends it and says which trial it leaves RUNNING and how to store it. A
Ctrl-C raised inside a storage object's own method during a tell has the write tried once more, and
one that ends an ask after it started a trial has that trial stored as failed."""

import _thread
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import kavelin
from dict_storage import DictStorage
from python_sampler import FixedSampler
from test_wait_warnings import JournalHeld, SQLiteHeld, interrupt_while_held

# Generous for a loaded machine, far below the waits' own 10 minutes.
PATIENCE = 60.0


HELD = [pytest.param(SQLiteHeld, id="SQLite"), pytest.param(JournalHeld, id="journal")]


def made_study(tmp_path, held):
    path = os.path.join(os.path.realpath(tmp_path), held.file)
    kavelin.create_study(storage=held.storage(path), study_name="s")
    return path


def states_and_values(held, path):
    return [(t.state, t.values) for t in kavelin.load_study("s", held.storage(path)).trials]


# --- a warning made an error -------------------------------------------------------------------


@pytest.mark.parametrize("held", HELD)
@pytest.mark.parametrize("call", ["optimize", "tell"])
def test_a_wait_warning_made_an_error_lets_the_tell_store_its_value(tmp_path, monkeypatch, held,
                                                                    call):
    path = made_study(tmp_path, held)
    study = kavelin.load_study("s", held.storage(path))
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    holder = []

    def objective(trial):
        holder.append(held(path))  # from now on the tell waits

        def let_go_once_reported():
            # After the 5-s warning was made an error and reported, and a second more.
            started = time.monotonic()
            while not reported and time.monotonic() - started < PATIENCE:
                time.sleep(0.05)
            time.sleep(1.0)
            holder.pop().let_go()

        threading.Thread(target=let_go_once_reported, daemon=True).start()
        return 0.25

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if call == "optimize":
            study.optimize(objective, 1)
        else:
            trial = study.ask()
            study.tell(trial.number, objective(trial))
    assert states_and_values(held, path) == [(kavelin.TrialState.COMPLETE, [0.25])]
    assert len(reported) == 1
    assert isinstance(reported[0].exc_value, RuntimeWarning)
    assert str(reported[0].exc_value).startswith("kavelin: still waiting for the ")
    assert "kavelin waited (the wait went on)" in reported[0].err_msg


def test_under_minus_w_error_the_warning_is_printed_and_the_value_stored(tmp_path):
    path = made_study(tmp_path, SQLiteHeld)
    script = textwrap.dedent("""
        import sqlite3, sys, threading, time
        import kavelin
        path = sys.argv[1]
        study = kavelin.load_study("s", kavelin.SQLite3Storage(path))
        def objective(trial):
            holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
            holder.execute("BEGIN EXCLUSIVE")
            def let_go():
                time.sleep(6.5)  # past the 5-s warning
                holder.execute("ROLLBACK")
            threading.Thread(target=let_go).start()
            return 0.25
        study.optimize(objective, 1)
        print([t.state.name for t in study.trials])
    """)
    done = subprocess.run([sys.executable, "-W", "error", "-c", script, path],
                          capture_output=True, text=True, timeout=PATIENCE)
    assert done.stdout == "['COMPLETE']\n", done.stderr
    assert "Exception ignored while kavelin waited (the wait went on)" in done.stderr
    assert "RuntimeWarning: kavelin: still waiting for the SQLite database" in done.stderr


# --- Ctrl-C while a tell waits for a busy file ---------------------------------------------------

CHILD = textwrap.dedent("""
    import signal, sys
    import kavelin
    signal.signal(signal.SIGINT, signal.default_int_handler)
    storage_class, path, call = getattr(kavelin, sys.argv[1]), sys.argv[2], sys.argv[3]
    study = kavelin.load_study("s", storage_class(path))
    def objective(trial):
        print("in objective", flush=True)
        return float(sys.stdin.readline())  # the file is held from now on
    try:
        if call == "optimize":
            study.optimize(objective, 3)
        else:
            trial = study.ask()
            study.tell(trial.number, objective(trial))
    except KeyboardInterrupt as e:
        print("interrupted", *getattr(e, "__notes__", []), sep="\\n", flush=True)
""")


@pytest.mark.parametrize("held", HELD)
@pytest.mark.parametrize("call", ["optimize", "tell"])
@pytest.mark.parametrize("second_interrupt", [False, True], ids=["the holder lets go",
                                                                 "a second Ctrl-C"])
def test_ctrl_c_while_a_tell_waits_stores_the_value_first(tmp_path, held, call, second_interrupt):
    path = made_study(tmp_path, held)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, held.storage.__name__, path, call],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Into the tell's wait.
    notice, out = interrupt_while_held(child, held, path, "0.25\n", 1.5, second_interrupt)
    assert re.search(re.escape(
        "RuntimeWarning: kavelin: Ctrl-C while trial 0's outcome is being stored: kavelin "
        "stores it first, then raises the interrupt; a second Ctrl-C ends the wait and leaves "
        "trial 0 RUNNING."), notice), notice
    if second_interrupt:
        assert out.startswith("interrupted\n"), out
        assert "kavelin: trial 0 is left RUNNING: this interrupt ended the write of its outcome. " \
               "Once no worker runs it, store it by hand with study.tell(0, 0.25)" in out
        assert states_and_values(held, path) == [(kavelin.TrialState.RUNNING, None)]
    else:
        assert out == "interrupted\n"  # and optimize went no further
        assert states_and_values(held, path) == [(kavelin.TrialState.COMPLETE, [0.25])]


@pytest.mark.parametrize("held", HELD)
def test_the_long_wait_warning_of_a_tell_says_what_ctrl_c_does(tmp_path, held):
    path = made_study(tmp_path, held)
    study = kavelin.load_study("s", held.storage(path))
    trial = study.ask()
    holder = held(path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        def let_go_once_warned():
            started = time.monotonic()
            while not caught and time.monotonic() - started < PATIENCE:
                time.sleep(0.05)
            holder.let_go()

        releaser = threading.Thread(target=let_go_once_warned)
        releaser.start()
        try:
            study.tell(trial.number, 0.25)
        finally:
            releaser.join()
    said = [str(w.message) for w in caught]
    assert len(said) == 1, said
    assert "; Ctrl-C lets trial 0's outcome be stored first, and a second Ctrl-C ends it." in said[0]


# --- Ctrl-C inside a storage object's method -----------------------------------------------------


class InterruptedStorage(DictStorage):
    """Ctrl-C reaches the process inside set_trial_state_values, before or after the object
    stores the outcome, as many times as `interrupts` says."""

    def __init__(self, when):
        super().__init__()
        self.when = when
        self.interrupts = 0

    def set_trial_state_values(self, trial_id, state, values=None):
        if self.interrupts and self.when == "before storing":
            self.interrupts -= 1
            signal.raise_signal(signal.SIGINT)
        super().set_trial_state_values(trial_id, state, values)
        if self.interrupts and self.when == "after storing" and state != kavelin.TrialState.RUNNING:
            self.interrupts -= 1
            signal.raise_signal(signal.SIGINT)


@pytest.fixture
def ctrl_c_raises():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


ADAPTERS = {
    "ToNativeStorage": kavelin.ToNativeStorage,
    "CachedStorage": kavelin.CachedStorage,
    "as it is": lambda storage: storage,
}


def tell_by_hand(study, value):
    trial = study.ask()
    study.tell(trial.number, value)


def optimize_once(study, value):
    study.optimize(lambda trial: value, 3)


@pytest.mark.parametrize("adapter", ADAPTERS.values(), ids=ADAPTERS.keys())
@pytest.mark.parametrize("call", [tell_by_hand, optimize_once], ids=["tell", "optimize"])
@pytest.mark.parametrize("when, interrupts, state", [
    ("before storing", 1, kavelin.TrialState.COMPLETE),
    # The object stored it: the second write, refused as finished with that outcome, succeeds.
    ("after storing", 1, kavelin.TrialState.COMPLETE),
    ("before storing", 2, kavelin.TrialState.RUNNING),
], ids=["before storing", "after storing", "twice"])
def test_ctrl_c_inside_the_objects_tell_has_it_tried_once_more(ctrl_c_raises, adapter, call, when,
                                                               interrupts, state):
    backend = InterruptedStorage(when)
    study = kavelin.create_study(storage=adapter(backend), study_name="s")
    backend.interrupts = interrupts
    with pytest.raises(KeyboardInterrupt) as info, warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        call(study, 0.25)
    assert backend.interrupts == 0
    assert [(t.state, t.values) for t in study.trials] == [
        (state, [0.25] if state == kavelin.TrialState.COMPLETE else None)]
    notes = "".join(getattr(info.value, "__notes__", []))
    assert ("kavelin: trial 0 is left RUNNING" in notes) == (state == kavelin.TrialState.RUNNING)
    assert [str(w.message) for w in said] == [
        "kavelin: Ctrl-C while trial 0's outcome is being stored: kavelin stores it first, then "
        "raises the interrupt; a second Ctrl-C ends the wait and leaves trial 0 RUNNING."]


# --- Ctrl-C that ends an ask after it started a trial -------------------------------------------


class InterruptingSampler(FixedSampler):
    """Ctrl-C reaches the process as the ask prepares the trial it started."""

    def before_trial(self, ctx, storage):
        signal.raise_signal(signal.SIGINT)


def ask_by_hand(study):
    study.ask()


def optimize_to_the_interrupt(study):
    study.optimize(lambda trial: 0.25, 3)


ASKS = [pytest.param(optimize_to_the_interrupt, id="optimize"), pytest.param(ask_by_hand, id="ask")]


@pytest.mark.parametrize("held", HELD)
@pytest.mark.parametrize("call", ASKS)
def test_ctrl_c_that_ends_an_ask_stores_its_trial_as_failed(ctrl_c_raises, tmp_path, held, call):
    path = made_study(tmp_path, held)
    study = kavelin.load_study("s", held.storage(path), sampler=InterruptingSampler())
    with pytest.raises(KeyboardInterrupt) as info:
        call(study)
    assert states_and_values(held, path) == [(kavelin.TrialState.FAIL, None)]
    assert info.value.__notes__ == [
        "kavelin: trial 0, which the interrupted ask had started, is stored as failed."]


class HoldingSampler(FixedSampler):
    """Another connection takes the SQLite file as the ask prepares the trial it started; Ctrl-C
    comes while the ask waits to read the study for its draw, and the file is let go a second
    later."""
    support_joint_sampling = True

    def __init__(self, path):
        super().__init__()
        self.path = path

    def before_trial(self, ctx, storage):
        holder = SQLiteHeld(self.path)

        def later():
            time.sleep(1.0)
            _thread.interrupt_main()
            time.sleep(1.5)
            holder.let_go()

        threading.Thread(target=later, daemon=True).start()


@pytest.mark.parametrize("call", ASKS)
def test_ctrl_c_while_an_ask_that_started_its_trial_waits_stores_that_trial_as_failed(
        ctrl_c_raises, tmp_path, call):
    path = made_study(tmp_path, SQLiteHeld)
    study = kavelin.load_study("s", kavelin.SQLite3Storage(path), sampler=HoldingSampler(path))
    with pytest.raises(KeyboardInterrupt) as info, warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        call(study)
    assert states_and_values(SQLiteHeld, path) == [(kavelin.TrialState.FAIL, None)]
    assert info.value.__notes__ == [
        "kavelin: trial 0, which the interrupted ask had started, is stored as failed."]
    # The record waited for the file, and said so.
    assert any(str(w.message).startswith("kavelin: recording trial 0 as failed after "
                                         "KeyboardInterrupt waits for the SQLite database")
               for w in said), [str(w.message) for w in said]
