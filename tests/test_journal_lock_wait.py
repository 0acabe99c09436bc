"""Waiting for a journal lock that cannot be judged (made on another machine, or held by a writer
that hangs): the wait goes on, but it warns once, naming the lock, and Ctrl-C ends it."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

# A writer's link as a writer on another machine (another boot) makes it.
OTHER_MACHINES_LINK = "kavelin-lock:1:00000000-0000-0000-0000-000000000000:4026531836:1:1"

# The child hears Ctrl-C however the suite was started: one started with SIGINT ignored (under
# nohup, or as a background job of a shell) passes the ignore on to its children.
SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import kavelin
    path = sys.argv[1]
    storage = kavelin.JournalFileStorage(path)
    study = kavelin.create_study(storage=storage, study_name="s")
    os.symlink(sys.argv[2], path + ".lock")
    ticks = [0]
    def tick():
        while True:
            ticks[0] += 1
            time.sleep(0.01)
    threading.Thread(target=tick, daemon=True).start()
    print("waiting", flush=True)
    try:
        CALL
    except KeyboardInterrupt:
        # Other threads ran while this one waited: the interpreter lock was not held.
        print("interrupted", ticks[0] > 100, flush=True)
""")

CALLS = {
    "storage method": "storage.create_new_trial(study._study_id)",
    "optimize": "study.optimize(lambda t: t.suggest_float('x', 0, 1), n_trials=1)",
    "ask": "study.ask()",
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_wait_for_a_lock_that_cannot_be_judged_warns_and_yields_to_ctrl_c(tmp_path, call):
    path = str(tmp_path / "journal.log")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT.replace("CALL", call), path,
                             OTHER_MACHINES_LINK],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    guard = threading.Timer(120, proc.kill)  # against a hang, not a measure of speed
    guard.start()
    try:
        assert proc.stdout.readline() == "waiting\n"
        stderr = []
        for line in proc.stderr:
            stderr.append(line)
            if "RuntimeWarning" in line:
                break
        warning = "".join(stderr)
        assert f"'{path}.lock'" in warning
        assert f"rm '{path}.lock'" in warning
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate()
    finally:
        guard.cancel()
    assert out == "interrupted True\n", err
    assert proc.returncode == 0
    assert "RuntimeWarning" not in err  # once
    # Nothing was written, and the lock that is not ours stays.
    assert os.readlink(path + ".lock") == OTHER_MACHINES_LINK
    with open(path) as f:
        assert len(f.read().splitlines()) == 1  # the study only


# Ctrl-C that lands while the warning is being written: the standard error stream sends itself
# SIGINT as soon as it is handed the warning, so the interrupt is raised inside that write. Without
# `warnings` imported beforehand, that is where it used to be swallowed and the wait went on.
INTERRUPTING_STDERR = textwrap.dedent("""
    import os, signal, sys
    assert "warnings" not in sys.modules, "the case needs warnings not imported yet"
    class InterruptingStderr:
        def write(self, text):
            written = sys.__stderr__.write(text)
            if "RuntimeWarning" in text:
                os.kill(os.getpid(), signal.SIGINT)
                sys.__stderr__.flush()  # the handler runs here, inside this write
            return written
        def flush(self):
            sys.__stderr__.flush()
    sys.stderr = InterruptingStderr()
""")


@pytest.mark.parametrize("call", [CALLS["storage method"], CALLS["optimize"]],
                         ids=["storage method", "optimize"])
def test_ctrl_c_while_the_warning_is_written_ends_the_wait(tmp_path, call):
    path = str(tmp_path / "journal.log")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("PYTHONWARNINGS", None)
    script = INTERRUPTING_STDERR + SCRIPT.replace("CALL", call)
    proc = subprocess.Popen([sys.executable, "-c", script, path, OTHER_MACHINES_LINK],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = proc.communicate(timeout=60)  # the wait warns after 5 s; a lost interrupt hangs
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail("the interrupt was lost: the wait went on\n" + err)
    assert out == "waiting\ninterrupted True\n", err
    assert proc.returncode == 0
    assert f"'{path}.lock'" in err
    assert os.readlink(path + ".lock") == OTHER_MACHINES_LINK
    with open(path) as f:
        assert len(f.read().splitlines()) == 1
