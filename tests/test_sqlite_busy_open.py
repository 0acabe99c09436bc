"""Opening an SQLite file that another connection keeps locked past one statement's 5 s wait: the
storage waits for the lock, as every other call does, instead of failing. The cases run at once,
each on a file of its own."""

import sqlite3
import threading
import time
from contextlib import closing

import pytest

import kavelin

HOLD = 6.0

# (how the other connection locks the file, the storage's arguments)
CASES = {
    # Readers are shut out: the schema cannot even be looked at.
    "exclusive, create": ("BEGIN EXCLUSIVE", {}),
    "exclusive, no create": ("BEGIN EXCLUSIVE", {"create_database": False}),
    "exclusive, apply discard": ("BEGIN EXCLUSIVE", {"apply_discard": True}),
    # Writers are shut out: the schema upgrade cannot start.
    "write lock, upgrade": ("BEGIN IMMEDIATE", {}),
}
# Files whose schema lacks what kavelin adds to it: opening them with create_database writes.
NEEDS_UPGRADE = {"write lock, upgrade"}


def open_under_a_lock(path, begin, kwargs):
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute(begin)
    holder.execute("INSERT INTO studies (study_name) VALUES ('by the holder')")
    release = threading.Timer(HOLD, lambda: holder.execute("COMMIT"))
    release.start()
    started = time.monotonic()
    try:
        storage = kavelin.SQLite3Storage(path, **kwargs)
        return time.monotonic() - started, storage, None
    except Exception as e:  # reported by the test
        return time.monotonic() - started, None, e
    finally:
        release.join()
        holder.close()


@pytest.mark.filterwarnings("ignore:kavelin. still waiting for the SQLite database:RuntimeWarning")  # held on purpose
def test_opening_waits_for_a_lock_held_past_the_busy_timeout(tmp_path):
    outcomes = {}
    def run(name):
        path = str(tmp_path / f"{name}.db")
        kavelin.SQLite3Storage(path)
        if name in NEEDS_UPGRADE:
            with closing(sqlite3.connect(path)) as conn, conn:
                conn.execute("DROP INDEX trials_study_id_discarded_at_key")
        outcomes[name] = open_under_a_lock(path, *CASES[name])
    threads = [threading.Thread(target=run, args=(name,)) for name in CASES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert {name: str(error) for name, (_, _, error) in outcomes.items() if error} == {}
    for name in CASES:
        elapsed, storage, _ = outcomes[name]
        assert elapsed > 5.0, name
        # It works, and sees what the holder committed.
        assert [s.name for s in storage.get_studies()] == ["by the holder"], name
        study = kavelin.create_study(storage=storage, study_name="after")
        study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), n_trials=2)
        assert len(study.trials) == 2, name


def test_opening_a_current_file_waits_for_no_writer(tmp_path):
    # Its schema is only read: another program's write transaction (or a kavelin writer's) does not
    # hold it up.
    path = str(tmp_path / "current.db")
    kavelin.SQLite3Storage(path)
    elapsed, storage, error = open_under_a_lock(path, "BEGIN IMMEDIATE", {})
    assert error is None
    assert elapsed < HOLD
    assert [s.name for s in storage.get_studies()] == ["by the holder"]
