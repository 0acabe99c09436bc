"""A worker that makes one call on an SQLite file when told to, for tests that hold the file busy
from outside: `python sqlite_waiter.py CALL PATH`. It prepares the study, prints "ready", makes the
call once a line arrives on its standard input, then prints "done", "interrupted" (a
KeyboardInterrupt reached it) or "error: ..." and exits 0."""

import signal
import sys

import kavelin


def objective(trial):
    return trial.suggest_float("x", 0.0, 1.0)


def prepare(path):
    storage = kavelin.SQLite3Storage(path)
    study = kavelin.create_study(study_name="a", storage=storage, load_if_exists=True)
    trial = study.ask()
    trial.suggest_float("x", 0.0, 1.0)
    queue = kavelin.SQLite3TrialQueue(path, "ns")
    queue.enqueue(trial._trial_id)
    return storage, study, trial, queue


CALLS = {
    "optimize": lambda path, st, study, trial, queue: study.optimize(objective, 5),
    "ask": lambda path, st, study, trial, queue: study.ask(),
    "tell": lambda path, st, study, trial, queue: study.tell(trial.number, 0.5),
    "intermediate value": lambda path, st, study, trial, queue: st.set_trial_intermediate_value(
        trial._trial_id, 3, 0.5),
    "suggest": lambda path, st, study, trial, queue: trial.suggest_int("n", 0, 9),
    "trial attribute": lambda path, st, study, trial, queue: trial.set_user_attr("k", "v"),
    "study attribute": lambda path, st, study, trial, queue: study.set_user_attr("k", "v"),
    "read trials": lambda path, st, study, trial, queue: st.get_trials(study._study_id),
    "open storage": lambda path, st, study, trial, queue: kavelin.SQLite3Storage(path),
    "open queue": lambda path, st, study, trial, queue: kavelin.SQLite3TrialQueue(path, "other"),
    "dequeue": lambda path, st, study, trial, queue: queue.dequeue(),
}


def main():
    # The test stops the call with Ctrl-C, which must be heard however the suite was started: one
    # started with SIGINT ignored (under nohup, or as a background job of a shell) passes the
    # ignore on to its children.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    call, path = sys.argv[1], sys.argv[2]
    prepared = prepare(path)
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        CALLS[call](path, *prepared)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except Exception as e:  # reported to the test
        print(f"error: {type(e).__name__}: {e}", flush=True)
    else:
        print("done", flush=True)


if __name__ == "__main__":
    main()
