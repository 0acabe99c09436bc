"""The write gate beside an SQLite file (`study.db-lock`) when another process keeps it while the
database itself is free, as a worker stopped with Ctrl-Z between two steps of a write does: a
process waits out that hold once, and its later writes go on without waiting for it again."""

import subprocess
import sys
import textwrap
import time

import pytest

import kavelin

HOLD_GATE = textwrap.dedent("""
    import fcntl, os, sys, time
    fd = os.open(sys.argv[1] + "-lock", os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)
    print("held", flush=True)
    time.sleep(600)
""")

# The gate's patience: how long a hold lasts before a writer passes it by.
PATIENCE = 1.0


@pytest.fixture
def held_gate(tmp_path):
    path = str(tmp_path / "study.db")
    kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(path))
    holder = subprocess.Popen([sys.executable, "-c", HOLD_GATE, path], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        yield path
    finally:
        holder.kill()
        holder.communicate(timeout=30)  # reaps it and closes its pipe


def objective(trial):
    return trial.suggest_float("x", 0.0, 1.0)


def test_a_kept_gate_is_waited_out_once_per_process(held_gate, tmp_path):
    # Three write transactions a trial, three trials: with a wait for each, well over 9 s. What the
    # trials take without a held gate, measured here, is allowed on top: a busy machine slows them.
    free = kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(
        str(tmp_path / "free.db")))
    started = time.monotonic()
    free.optimize(objective, 3)
    unhindered = time.monotonic() - started
    study = kavelin.load_study("s", kavelin.SQLite3Storage(held_gate))
    started = time.monotonic()
    study.optimize(objective, 3)
    first = time.monotonic() - started
    # Another storage object of the same process on the same file knows the hold as well.
    again = kavelin.load_study("s", kavelin.SQLite3Storage(held_gate))
    started = time.monotonic()
    again.optimize(objective, 3)
    second = time.monotonic() - started
    assert len(again.trials) == 6
    assert all(t.state == kavelin.TrialState.COMPLETE for t in again.trials)
    assert first < 4 * PATIENCE + 2 * unhindered, (first, unhindered)
    assert second < 2 * PATIENCE + 2 * unhindered, (second, unhindered)


class Timeout(Exception):
    pass


def test_an_interrupt_ends_a_wait_at_the_kept_gate(held_gate):
    # The first write of a fresh process waits at the kept gate; a signal handler's exception ends
    # that wait before the patience does, reaches the caller as itself, and nothing is written.
    import signal

    def on_alarm(signum, frame):
        raise Timeout("time is up")

    study = kavelin.load_study("s", kavelin.SQLite3Storage(held_gate))
    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        started = time.monotonic()
        with pytest.raises(Timeout):
            study.ask()
        waited = time.monotonic() - started
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert waited < PATIENCE, waited
    assert kavelin.load_study("s", kavelin.SQLite3Storage(held_gate)).trials == []
