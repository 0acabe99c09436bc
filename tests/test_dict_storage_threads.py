"""The reference storage written in Python is safe under threads, and a forked child can use it
whatever a thread of the parent held at the fork."""

import os
import sys
import threading
import time
import warnings

from kavelin import StudyDirection

from dict_storage import DictStorage


def test_reads_beside_writes_never_see_a_dict_change_size():
    ds = DictStorage()
    study_id = ds.create_new_study("s", [StudyDirection.MINIMIZE]).id
    errors = []
    done = threading.Event()

    def write():
        for _ in range(2000):
            ds.create_new_trial(study_id)
        done.set()

    def read():
        try:
            while not done.is_set():
                ds.get_trials(study_id)
                ds.get_n_trials(study_id)
        except RuntimeError as error:  # "dictionary changed size during iteration"
            errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads inside the iterations
    try:
        threads = [threading.Thread(target=write)]
        threads += [threading.Thread(target=read) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
    finally:
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert ds.get_n_trials(study_id) == 2000


def test_a_forked_child_uses_the_object_while_a_parent_thread_holds_its_lock():
    ds = DictStorage()
    ds.create_new_study("s", [StudyDirection.MINIMIZE])
    held, release = threading.Event(), threading.Event()

    def hold():
        with ds._lock:
            held.set()
            release.wait(30)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert held.wait(10)
        with warnings.catch_warnings():
            # Forking while a thread runs is the point here; Python 3.12+ warns of it.
            warnings.filterwarnings("ignore", r"This process .* is multi-threaded, use of fork\(\)",
                                    DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            try:
                os._exit(0 if [s.name for s in ds.get_studies()] == ["s"] else 1)
            finally:
                os._exit(2)
        deadline = time.monotonic() + 10
        done, status = os.waitpid(pid, os.WNOHANG)
        while not done and time.monotonic() < deadline:
            time.sleep(0.01)
            done, status = os.waitpid(pid, os.WNOHANG)
        if not done:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        assert done, "the child waited for a lock that no thread of it holds"
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        release.set()
        holder.join(10)
