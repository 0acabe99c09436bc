"""A wait for an SQLite file that another program holds says so: once, after a few seconds, with
the file, who holds it and how the wait ends (the holder is a real second connection). After a
Ctrl-C whose trial is being recorded as failed, a wait for a busy SQLite file or a journal's lock
says at once what it is for and what a second Ctrl-C does."""

import os
import queue
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import kavelin

# Generous for a loaded machine, far below the wait's own 10 minutes.
PATIENCE = 60.0


def objective(trial):
    return trial.suggest_float("x", 0, 1)


@pytest.fixture
def path(tmp_path):
    # The name SQLite reports for the file: the path with its links resolved.
    path = os.path.join(os.path.realpath(tmp_path), "study.db")
    kavelin.create_study(storage=kavelin.SQLite3Storage(path), study_name="s")
    return path


def hold(path):
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    return holder


def let_go(holder):
    holder.execute("ROLLBACK")
    holder.close()


def waits_for(path):
    return re.escape(f"for the SQLite database '{path}': another connection holds it "
                     "locked (") + r"\d+" + re.escape(
        " s so far). The wait ends by itself once that connection lets it go, or fails after 10 "
        "minutes of waiting; ")


def test_a_long_wait_warns_once_naming_the_file_and_how_it_ends(path):
    study = kavelin.load_study("s", kavelin.SQLite3Storage(path))
    holder = hold(path)
    started = time.monotonic()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        def release_once_warned():
            # The holder keeps the file until the waiter has said so (or for PATIENCE).
            while not caught and time.monotonic() - started < PATIENCE:
                time.sleep(0.05)
            time.sleep(1.5)  # past the warning: it is said once
            let_go(holder)

        releaser = threading.Thread(target=release_once_warned)
        releaser.start()
        try:
            study.optimize(objective, 1)
        finally:
            releaser.join()
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(said) == 1, said
    assert re.fullmatch("kavelin: still waiting " + waits_for(path) + re.escape("Ctrl-C ends it at once."),
                        said[0]), said[0]
    assert [t.state for t in study.trials] == [kavelin.TrialState.COMPLETE]


class SQLiteHeld:
    storage = kavelin.SQLite3Storage
    file = "study.db"

    def __init__(self, path):
        self.holder = hold(path)

    def let_go(self):
        let_go(self.holder)

    @staticmethod
    def waits(path):
        return waits_for(path)


class JournalHeld:
    """A lock link no writer can judge (another machine's): waited for until it is removed."""
    storage = kavelin.JournalFileStorage
    file = "study.log"

    def __init__(self, path):
        self.link = path + ".lock"
        os.symlink(path, self.link)

    def let_go(self):
        os.unlink(self.link)

    @staticmethod
    def waits(path):
        return re.escape(f"for the journal lock '{path}.lock', held by the same writer for ") + \
            r"\d+" + re.escape(" s; ")


CHILD = textwrap.dedent("""
    import signal, sys
    import kavelin
    signal.signal(signal.SIGINT, signal.default_int_handler)
    study = kavelin.load_study("s", kavelin.{storage}(sys.argv[1]))
    def objective(trial):
        print("in objective", flush=True)
        sys.stdin.readline()  # the file is held from now on
        return trial.suggest_float("x", 0, 1)
    try:
        study.optimize(objective, 1)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def lines_of(stream):
    """A queue of the stream's lines, read by a thread of its own."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


def interrupt_while_held(child, held, path, answer, pause, second_interrupt):
    """Holds the file once the child says "in objective", writes `answer` to it, sends Ctrl-C
    `pause` later, and waits for the child's first RuntimeWarning. Then lets the file go, or sends
    a second Ctrl-C, and returns that warning's line and the child's standard output."""
    holder = None
    try:
        assert child.stdout.readline() == "in objective\n"
        holder = held(path)
        child.stdin.write(answer)
        child.stdin.flush()
        time.sleep(pause)
        child.send_signal(signal.SIGINT)
        errors = lines_of(child.stderr)
        notice = None
        deadline = time.monotonic() + PATIENCE
        while notice is None and time.monotonic() < deadline:
            try:
                line = errors.get(timeout=0.1)
            except queue.Empty:
                continue
            assert line is not None, "the child ended without saying why it waits"
            if "RuntimeWarning" in line:
                notice = line
        assert notice is not None
        if second_interrupt:
            child.send_signal(signal.SIGINT)
        else:
            holder.let_go()
            holder = None
        out, _ = child.communicate(timeout=PATIENCE)
        return notice, out
    finally:
        if holder is not None:
            holder.let_go()
        if child.poll() is None:
            child.kill()
            child.communicate()


@pytest.mark.parametrize("held", [SQLiteHeld, JournalHeld], ids=["SQLite", "journal"])
@pytest.mark.parametrize("second_interrupt, state", [
    (False, kavelin.TrialState.FAIL),
    (True, kavelin.TrialState.RUNNING),
], ids=["the holder lets go", "a second Ctrl-C"])
def test_after_a_ctrl_c_the_wait_to_record_the_failure_says_what_a_second_one_does(
    tmp_path, held, second_interrupt, state
):
    path = os.path.join(os.path.realpath(tmp_path), held.file)
    kavelin.create_study(storage=held.storage(path), study_name="s")
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(storage=held.storage.__name__), path],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    # Into the suggest method's wait, most likely (the objective's, in any case).
    notice, out = interrupt_while_held(child, held, path, "\n", 0.5, second_interrupt)
    assert re.search("RuntimeWarning: kavelin: recording trial 0 as failed after "
                     "KeyboardInterrupt waits " + held.waits(path) + re.escape(
                         "a second Ctrl-C ends it and leaves trial 0 RUNNING."), notice), notice
    assert out == "interrupted\n"
    trials = kavelin.load_study("s", held.storage(path)).trials
    assert [t.state for t in trials] == [state]
