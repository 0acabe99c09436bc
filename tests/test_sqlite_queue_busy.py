"""The SQLite trial queue waits for a lock that another connection holds past one statement's busy
timeout, as the SQLite storage does, instead of failing after 5 s."""

import sqlite3
import threading
import time

import pytest

import kavelin

HOLD = 6.0  # longer than the 5 s that one statement waits


@pytest.mark.filterwarnings("ignore:kavelin. still waiting for the SQLite database:RuntimeWarning")  # held on purpose
@pytest.mark.parametrize("mode", ["IMMEDIATE", "EXCLUSIVE"])
def test_queue_calls_wait_for_a_long_lock(tmp_path, mode):
    path = str(tmp_path / "queue.db")
    to_dequeue = kavelin.SQLite3TrialQueue(path, "d")
    to_dequeue.enqueue(5)
    to_enqueue = kavelin.SQLite3TrialQueue(path, "e")
    study = kavelin.create_study(trial_queue=kavelin.SQLite3TrialQueue(path, "s"))
    study.enqueue_trial({"x": 7.0})

    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN " + mode)
    release = threading.Timer(HOLD, lambda: holder.execute("COMMIT"))
    results = {}

    def run(name, call):
        begun = time.monotonic()
        try:
            results[name] = (call(), time.monotonic() - begun)
        except Exception as e:  # noqa: BLE001 - reported below
            results[name] = (e, time.monotonic() - begun)

    calls = {
        "open": lambda: type(kavelin.SQLite3TrialQueue(path, "o")).__name__,
        "enqueue": lambda: to_enqueue.enqueue(11),
        "dequeue": to_dequeue.dequeue,
        "ask": lambda: study.ask().suggest_float("x", 0.0, 10.0),
    }
    threads = [threading.Thread(target=run, args=item) for item in calls.items()]
    release.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    release.join()
    holder.close()

    assert {name: r[0] for name, r in results.items()} == {
        "open": "SQLite3TrialQueue", "enqueue": None, "dequeue": 5, "ask": 7.0}
    # The calls that need the lock did wait for it.
    assert results["enqueue"][1] > 5.0 and results["dequeue"][1] > 5.0
    assert to_enqueue.dequeue() == 11
    assert to_dequeue.dequeue() is None
