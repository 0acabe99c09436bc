"""Waits on an SQLite file that another program keeps busy: Ctrl-C ends every one of them at once,
with KeyboardInterrupt and nothing half-written; a writer stopped while it holds kavelin's write gate
holds nobody else; and a wait ends only at its deadline, whatever kind of lock blocks it. Each case
runs a worker process of its own (tests/sqlite_waiter.py) on a file of its own, all cases at once."""

import fcntl
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path
from contextlib import closing

import pytest

WAITER = str(Path(__file__).with_name("sqlite_waiter.py"))
# How long a worker is given to end after Ctrl-C or a gate holder's stop: generous for a loaded
# machine, far below any wait that never ends.
PATIENCE = 20.0


def snapshot(path):
    with closing(sqlite3.connect(path)) as conn, conn:
        tables = [r[0] for r in conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        return {t: sorted(conn.execute(f'SELECT * FROM "{t}"').fetchall(), key=repr) for t in tables}


class Holder:
    """Another program's hold on the file: an SQLite lock (`begin`), kavelin's write gate, or both.
    The gate is the first byte of the file beside the database; a lock on it is what a writer stopped
    in the middle of a write keeps."""

    def __init__(self, path, begin=None, gate=False):
        self.conn = None
        self.gate_fd = None
        if gate:
            self.gate_fd = os.open(path + "-lock", os.O_RDWR | os.O_CREAT, 0o644)
            fcntl.lockf(self.gate_fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
        if begin:
            self.conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
            self.conn.execute(begin)
            if begin != "BEGIN":
                return
            self.conn.execute("SELECT count(*) FROM studies").fetchall()

    def release(self):
        if self.conn is not None:
            self.conn.execute("ROLLBACK")
            self.conn.close()
        if self.gate_fd is not None:
            os.close(self.gate_fd)


def start_worker(call, path):
    worker = subprocess.Popen([sys.executable, WAITER, call, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = worker.stdout.readline().strip()
    assert line == "ready", (line, worker.stderr.read() if worker.poll() is not None else "")
    return worker


def finish(worker, timeout):
    """The worker's last line and its standard error, or None for a worker still waiting."""
    try:
        out, err = worker.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        worker.kill()
        worker.communicate()
        return None, ""
    lines = out.strip().splitlines()
    return (lines[-1] if lines else f"exit {worker.returncode}"), err


def run_cases(tmp_path, cases, run_one):
    outcomes = {}

    def run(name):
        try:
            outcomes[name] = run_one(str(tmp_path / f"{len(outcomes)}-{hash(name) & 0xffff}.db"),
                                     *cases[name])
        except Exception as e:  # reported by the test
            outcomes[name] = repr(e)

    threads = [threading.Thread(target=run, args=(name,)) for name in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcomes


INTERRUPT_CASES = {
    (call, hold): (call, hold)
    for hold, calls in {
        # Readers and writers shut out.
        "exclusive": ["optimize", "ask", "tell", "intermediate value", "suggest", "trial attribute",
                      "study attribute", "read trials", "open storage", "open queue", "dequeue"],
        # Writers shut out.
        "write lock": ["optimize", "tell", "trial attribute", "study attribute", "dequeue"],
        # Writers held at the gate first, then at the file.
        "gate and write lock": ["optimize", "tell", "trial attribute", "study attribute"],
    }.items()
    for call in calls
}
HOLDS = {
    "exclusive": dict(begin="BEGIN EXCLUSIVE"),
    "write lock": dict(begin="BEGIN IMMEDIATE"),
    "gate and write lock": dict(begin="BEGIN IMMEDIATE", gate=True),
}


# A tell's first Ctrl-C lets its outcome be stored once the file is free, and says so: the second
# ends the wait.
HELD_FIRST = {"tell"}


def interrupt_one(path, call, hold):
    worker = start_worker(call, path)
    before = snapshot(path)
    holder = Holder(path, **HOLDS[hold])
    try:
        worker.stdin.write("go\n")
        worker.stdin.flush()
        time.sleep(1.5)  # well inside the wait
        worker.send_signal(signal.SIGINT)
        if call in HELD_FIRST:
            guard = threading.Timer(PATIENCE, worker.kill)
            guard.start()
            try:
                while "outcome is being stored" not in (worker.stderr.readline() or "stored"):
                    pass
            finally:
                guard.cancel()
            worker.send_signal(signal.SIGINT)
        sent = time.monotonic()
        last, err = finish(worker, PATIENCE)
        took = time.monotonic() - sent
    finally:
        holder.release()
    return last, took, err, snapshot(path) == before


def test_ctrl_c_ends_every_wait_on_a_busy_file_and_writes_nothing(tmp_path):
    outcomes = run_cases(tmp_path, INTERRUPT_CASES, interrupt_one)
    wrong = {name: o for name, o in outcomes.items()
             if isinstance(o, str) or o[0] != "interrupted" or not o[3]
             or "lost sys.stderr" in o[2] or "Exception ignored" in o[2]}
    assert wrong == {}
    # Heard within a stop check's interval or so, not at a deadline.
    assert max(o[1] for o in outcomes.values()) < PATIENCE


GATE_CASES = {call: (call,) for call in [
    "optimize", "ask", "tell", "intermediate value", "suggest", "trial attribute",
    "study attribute", "open storage", "dequeue"]}


def call_past_a_stopped_gate_holder(path, call):
    worker = start_worker(call, path)
    holder = Holder(path, gate=True)
    try:
        worker.stdin.write("go\n")
        worker.stdin.flush()
        return finish(worker, PATIENCE)[0]
    finally:
        holder.release()


def test_a_writer_stopped_at_the_gate_holds_nobody(tmp_path):
    outcomes = run_cases(tmp_path, GATE_CASES, call_past_a_stopped_gate_holder)
    assert outcomes == {name: "done" for name in GATE_CASES}


# Past the minute that reads used to give up after.
LONG_HOLD = 63.0
LONG_CASES = {
    (call, hold): (call, hold)
    for call in ["tell", "intermediate value", "ask", "suggest", "trial attribute",
                 "study attribute", "read trials", "optimize", "open storage", "open queue",
                 "dequeue"]
    for hold in ["exclusive", "long reader and a writer queued"]
}


def call_under_a_long_hold(path, call, hold):
    worker = start_worker(call, path)
    queued = None
    if hold == "exclusive":
        holder = Holder(path, begin="BEGIN EXCLUSIVE")
    else:
        # A long read, with another program's writer waiting behind it for the commit: the writer's
        # pending lock shuts out new readers too.
        holder = Holder(path, begin="BEGIN")
        queued = sqlite3.connect(path, isolation_level=None, timeout=LONG_HOLD + 30,
                                 check_same_thread=False)
        queued.execute("BEGIN IMMEDIATE")
        queued.execute("INSERT INTO studies (study_name) VALUES ('queued')")
        commit = threading.Thread(target=lambda: queued.execute("COMMIT"))
        commit.start()
    try:
        worker.stdin.write("go\n")
        worker.stdin.flush()
        time.sleep(LONG_HOLD)
    finally:
        holder.release()
        if queued is not None:
            commit.join()
            queued.close()
    return finish(worker, 120)[0]


def test_every_call_waits_out_a_hold_of_over_a_minute(tmp_path):
    outcomes = run_cases(tmp_path, LONG_CASES, call_under_a_long_hold)
    assert outcomes == {name: "done" for name in LONG_CASES}
