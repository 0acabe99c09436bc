"""A journal writer in another time namespace (`unshare -T`, some sandboxes, checkpoint-and-restore
tools) sees the boot clock shifted, and so its own start time: a live one must still hold the lock
against writers outside it, and one that died must still let them through."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kavelin

UNSHARE = ["unshare", "-T", "--boottime", "1000"]


def time_namespace_refused():
    if shutil.which("unshare") is None:
        return "no unshare command"
    probe = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"unshare -T --boottime 1000 refused: {probe.stderr.strip()}"
    return None


REFUSED = time_namespace_refused()
pytestmark = pytest.mark.skipif(REFUSED is not None, reason=str(REFUSED))

# Appends to its trial until its standard input has something to read, then prints how many
# appends it made.
WRITER = textwrap.dedent("""
    import select, sys
    import kavelin
    storage = kavelin.JournalFileStorage(sys.argv[1])
    trial_id = storage.create_new_trial(storage.get_studies()[0].id)._trial_id
    print(trial_id, flush=True)
    i = 0
    while not select.select([sys.stdin], [], [], 0)[0]:
        storage.set_trial_user_attrs(trial_id, {"k": str(i)})
        i += 1
    print(i, flush=True)
""")

# One write from outside the writer's time namespace. It hears Ctrl-C however the suite was started:
# one started with SIGINT ignored passes the ignore on to its children.
OTHER = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import kavelin
    storage = kavelin.JournalFileStorage(sys.argv[1])
    try:
        storage.create_new_trial(storage.get_studies()[0].id)
        print("done", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


@pytest.fixture
def journal(tmp_path):
    path = str(tmp_path / "journal.log")
    kavelin.JournalFileStorage(path).create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    return path


@pytest.fixture
def shifted_writer(journal):
    """A writer appending without pause in a time namespace whose boot clock runs 1000 s ahead."""
    proc = subprocess.Popen(UNSHARE + [sys.executable, "-c", WRITER, journal], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
    try:
        proc.trial_id = int(proc.stdout.readline())
        yield proc
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGCONT)
            proc.kill()
        proc.communicate()


def stop_while_holding(proc, lock):
    """Stops `proc`, the only writer, at a moment it holds the lock; the lock's target."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if not os.path.lexists(lock):
            continue
        os.kill(proc.pid, signal.SIGSTOP)
        _, status = os.waitpid(proc.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), status
        try:
            return os.readlink(lock)
        except FileNotFoundError:
            os.kill(proc.pid, signal.SIGCONT)  # released in between: try again
    pytest.fail("the writer was never caught holding the lock")


def start_other(journal):
    return subprocess.Popen([sys.executable, "-c", OTHER, journal], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env())


def test_a_live_holder_in_another_time_namespace_is_waited_for(journal, shifted_writer):
    lock = journal + ".lock"
    holder = stop_while_holding(shifted_writer, lock)
    # What the writer would leave if it were killed inside its release: it lives, so it stays.
    leftover = lock + ".1-ThreadId(1).rename"
    os.symlink(holder, leftover)

    other = start_other(journal)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            other.wait(3)  # the writer holds the lock all this time
        assert os.readlink(lock) == holder
        assert os.path.lexists(leftover)
    finally:
        os.kill(shifted_writer.pid, signal.SIGCONT)
        out, err = other.communicate(timeout=60)
    assert out == "done\n", err

    out, err = shifted_writer.communicate("stop\n", timeout=60)
    assert shifted_writer.returncode == 0, err
    appends = int(out)
    # Every record whole: the journal opens and both writers' work is there.
    storage = kavelin.JournalFileStorage(journal)
    study_id = storage.get_studies()[0].id
    trials = storage.get_trials(study_id)
    assert len(trials) == 2
    mine = storage.get_trial(shifted_writer.trial_id)
    assert mine.user_attrs["k"] == str(appends - 1)
    assert os.path.lexists(leftover)
    # Its writer is gone now: the next writer clears it away.
    storage.set_trial_user_attrs(shifted_writer.trial_id, {"k": "last"})
    assert not os.path.lexists(leftover)
    assert not os.path.lexists(lock)


def test_a_wait_for_a_holder_in_another_time_namespace_warns_and_yields_to_ctrl_c(
        journal, shifted_writer):
    lock = journal + ".lock"
    holder = stop_while_holding(shifted_writer, lock)
    other = start_other(journal)
    guard = threading.Timer(120, other.kill)  # against a hang, not a measure of speed
    guard.start()
    try:
        warning = ""
        for line in other.stderr:
            warning += line
            if "RuntimeWarning" in line:
                break
        assert f"rm '{lock}'" in warning
        assert os.readlink(lock) == holder
        other.send_signal(signal.SIGINT)
    finally:
        os.kill(shifted_writer.pid, signal.SIGCONT)
        out, err = other.communicate()
        guard.cancel()
    assert out == "interrupted\n", warning + err

    out, err = shifted_writer.communicate("stop\n", timeout=60)
    assert shifted_writer.returncode == 0, err
    storage = kavelin.JournalFileStorage(journal)
    assert len(storage.get_trials(storage.get_studies()[0].id)) == 1  # the interrupted call wrote nothing


@pytest.mark.parametrize("reaped", [True, False], ids=["reaped", "unreaped"])
def test_a_holder_killed_in_another_time_namespace_is_broken_once_gone(
        journal, shifted_writer, reaped):
    lock = journal + ".lock"
    holder = stop_while_holding(shifted_writer, lock)
    os.kill(shifted_writer.pid, signal.SIGKILL)
    if reaped:
        shifted_writer.wait()
    else:
        os.waitid(os.P_PID, shifted_writer.pid, os.WEXITED | os.WNOWAIT)  # left a zombie
    assert os.readlink(lock) == holder

    other = start_other(journal)
    out, err = other.communicate(timeout=60)
    assert out == "done\n", err
    assert "still waiting" not in err  # broken at once, not after a warning
    assert not os.path.lexists(lock)
    storage = kavelin.JournalFileStorage(journal)
    assert len(storage.get_trials(storage.get_studies()[0].id)) == 2
