"""A write whose commit another connection's long read keeps refusing is tried again whole, and what
it finally stores is what it stores on a file nobody else reads. One statement waits 5 s for a lock,
so each case's reader holds on for 6 s; the cases run at once, each on a file of its own."""

import sqlite3
import threading
import time
from contextlib import closing

import pytest

import kavelin
from kavelin import Distribution, create_trial

HOLD = 6.0
DIRECTIONS = ["minimize", "maximize"]


def dump(path):
    """Every table's rows, stamps shown only as present or absent (a retried write takes its own)."""
    queries = [
        "SELECT * FROM studies",
        "SELECT * FROM study_directions",
        "SELECT trial_id, number, study_id, state, datetime_start IS NULL, "
        "datetime_complete IS NULL, discarded_at IS NULL FROM trials",
        "SELECT * FROM study_user_attributes",
        "SELECT * FROM study_system_attributes",
        "SELECT * FROM trial_user_attributes",
        "SELECT * FROM trial_system_attributes",
        "SELECT * FROM trial_params",
        "SELECT * FROM trial_intermediate_values",
        "SELECT * FROM trial_values",
    ]
    with closing(sqlite3.connect(path)) as conn, conn:
        return {q: conn.execute(q + " ORDER BY 1").fetchall() for q in queries}


def prepared(path):
    """A study of two objectives with a running trial holding a parameter, and an enqueued trial."""
    storage = kavelin.SQLite3Storage(path)
    study = kavelin.create_study(study_name="s", storage=storage, directions=DIRECTIONS)
    running = storage.create_new_trial(study._study_id)
    storage.set_trial_param(running._trial_id, "x", Distribution.float(0.0, 1.0), 0.25)
    study.enqueue_trial({"x": 0.5})
    return storage, study, running


WRITES = {
    "create study": lambda st, study, t: kavelin.create_study(
        study_name="mine", storage=st, directions=DIRECTIONS),
    "delete study": lambda st, study, t: st.delete_study(study._study_id),
    "new trial": lambda st, study, t: st.create_new_trial(study._study_id),
    "trial from a record": lambda st, study, t: study.add_trial(create_trial(
        values=[1.0, 2.0], params={"x": 0.5}, distributions={"x": Distribution.float(0.0, 1.0)},
        user_attrs={"a": "b"}, system_attrs={"s": "1"}, intermediate_values={0: 1.0, 3: 2.5})),
    "parameter": lambda st, study, t: st.set_trial_param(
        t._trial_id, "y", Distribution.categorical(["p", "q"]), 1),
    "category labels": lambda st, study, t: st.set_category_labels(study._study_id, "z", ["p", "q"]),
    "tell": lambda st, study, t: study.tell(t.number, [1.0, 2.0]),
    "fail": lambda st, study, t: study.tell(t.number, state=kavelin.TrialState.FAIL),
    "start the enqueued trial": lambda st, study, t: study.ask(),
    "intermediate value": lambda st, study, t: st.set_trial_intermediate_value(t._trial_id, 3, 0.5),
    "study attribute": lambda st, study, t: study.set_user_attr("k", "v"),
    "trial attributes": lambda st, study, t: (st.set_trial_user_attrs(t._trial_id, {"k": "v"}),
                                              st.set_trial_system_attrs(t._trial_id, {"s": "2"})),
    "discard": lambda st, study, t: st.discard_trials([t._trial_id]),
}


def write_under_a_long_reader(path, write):
    storage, study, trial = prepared(path)
    reader = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM studies").fetchall()
    release = threading.Timer(HOLD, lambda: reader.execute("COMMIT"))
    release.start()
    started = time.monotonic()
    try:
        write(storage, study, trial)
        return time.monotonic() - started, None
    except Exception as e:  # reported by the test
        return time.monotonic() - started, e
    finally:
        release.join()
        reader.close()


@pytest.mark.filterwarnings("ignore:kavelin. still waiting for the SQLite database:RuntimeWarning")  # held on purpose
def test_every_write_retried_under_a_long_reader_stores_what_it_stores_at_once(tmp_path):
    expected = {}
    for name, write in WRITES.items():
        path = str(tmp_path / f"{name}-quiet.db")
        write(*prepared(path))
        expected[name] = dump(path)

    outcomes = {}
    def run(name):
        outcomes[name] = write_under_a_long_reader(str(tmp_path / f"{name}-busy.db"), WRITES[name])
    threads = [threading.Thread(target=run, args=(name,)) for name in WRITES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    for name in WRITES:
        elapsed, error = outcomes[name]
        assert error is None, (name, error)
        # It met the reader past one statement's wait, and was tried again.
        assert elapsed > 5.0, name
        assert dump(str(tmp_path / f"{name}-busy.db")) == expected[name], name

    # The study made under the reader is found by name from elsewhere, with its directions.
    other = kavelin.load_study(study_name="mine",
                               storage=kavelin.SQLite3Storage(str(tmp_path / "create study-busy.db")))
    assert other.directions == [kavelin.StudyDirection.MINIMIZE, kavelin.StudyDirection.MAXIMIZE]
