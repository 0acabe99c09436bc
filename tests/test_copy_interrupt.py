"""copy_study stopped by an interrupt (Ctrl-C, or any exception a signal handler raises) part-way
into an SQLite or journal target (given as it is, or as a storage written in Python over it,
through ToNativeStorage or not): it ends within about a second whatever holds the target, raising
the handler's own exception, and the half-made copy is removed; where it cannot be (another process
holds the target, a second interrupt ends the removal), the exception's note names the study and
says how far the copy got."""

import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
from contextlib import closing

import pytest

import kavelin
from test_wait_signal_exceptions import PATIENCE, Forwarding, Late, Timeout

# Trials the target holds when the interrupt comes.
STARTED = 10
# How often SIGALRM comes until then.
POLL = 0.02
# The copy must run on well past the interrupt, which it hears within a fifth of a second: the
# source gets as many trials as the target stores in about RUN_FOR, and at least MIN_TRIALS, which
# a journal on a quiet machine takes about a second to store (a probe slowed by a busy machine
# would otherwise give a copy that ends before it first asks for signals).
RUN_FOR = 1.0
MIN_TRIALS = 2000
PROBE = 20
# The remedy names to_storage's own delete_study, or that of the storage object to_storage wraps.
NOTE = re.compile(r"copy_study stopped after copying (\d+) of (\d+) trials: the study 'cp' "
                  r"\(study id (\d+)\) is left incomplete in the target storage; delete it "
                  r"\((to_storage\.)?delete_study\((\d+)\)( on the storage object that "
                  r"to_storage wraps)?\) before copying again")

# Another process's hold on an SQLite file, taken when a line arrives and let go at the next.
HOLDER = """
import sys
from test_sqlite_wait_interrupt import Holder
if not sys.stdin.readline():
    sys.exit()
holder = Holder(sys.argv[1], begin="BEGIN EXCLUSIVE")
print("held", flush=True)
sys.stdin.readline()
holder.release()
"""


class SQLiteTarget:
    open = kavelin.SQLite3Storage

    def __init__(self, tmp_path):
        self.path = str(tmp_path / "db.sqlite3")
        self.storage = self.open(self.path)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.holder = subprocess.Popen([sys.executable, "-c", HOLDER, self.path], env=env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def to_storage(self):
        """What a copy is given as its target."""
        return self.storage

    def trials_stored(self):
        with closing(sqlite3.connect(self.path, timeout=PATIENCE)) as conn:
            return conn.execute("SELECT count(*) FROM trials").fetchone()[0]

    def hold(self):
        self.holder.stdin.write("hold\n")
        self.holder.stdin.flush()
        assert self.holder.stdout.readline() == "held\n"

    def release(self):
        if self.holder.poll() is None:
            self.holder.communicate("", timeout=PATIENCE)


class SQLiteObjectTarget(SQLiteTarget):
    """The SQLite file behind a storage written in Python. A handler runs mostly inside the
    object's own Python code, where what it raises reaches the caller as the object's failure,
    unless it is a KeyboardInterrupt: so a free target is tried with Ctrl-C alone."""

    @staticmethod
    def open(path):
        return Forwarding(kavelin.SQLite3Storage(path))


class SQLiteToNativeTarget(SQLiteObjectTarget):
    """That object given to each copy as a new ToNativeStorage(obj), which nothing else holds.
    ToNativeStorage has no delete_study: a study left behind is deleted through the object."""

    def to_storage(self):
        return kavelin.ToNativeStorage(self.storage)


class JournalTarget:
    open = kavelin.JournalFileStorage

    def __init__(self, tmp_path):
        self.path = str(tmp_path / "journal.log")
        self.storage = self.open(self.path)

    def to_storage(self):
        return self.storage

    def trials_stored(self):
        with open(self.path, "rb") as f:
            return max(f.read().count(b"\n") - 1, 0)  # whole lines, after the study's

    def hold(self):
        # A lock no writer can judge: waited for until it goes.
        os.symlink(self.path, self.path + ".lock")

    def release(self):
        if os.path.lexists(self.path + ".lock"):
            os.unlink(self.path + ".lock")


@pytest.fixture
def target(request, tmp_path):
    made = request.param(tmp_path)
    yield made
    made.release()


@pytest.fixture
def source(target, tmp_path):
    """An in-memory study "src", its number of trials, and how long a copy of PROBE of them into
    a target of the same kind took: a measure of how busy the machine is."""
    def objective(trial):
        return trial.suggest_float("x", 0, 1) + trial.suggest_int("n", 0, 9)

    storage = kavelin.InMemoryStorage()
    study = kavelin.create_study(study_name="src", storage=storage,
                                 sampler=kavelin.RandomSampler(seed=0))
    study.optimize(objective, PROBE)
    probe = type(target).open(str(tmp_path / "probe"))
    started = time.monotonic()
    kavelin.copy_study(from_study_name="src", from_storage=storage, to_storage=probe)
    probe_took = time.monotonic() - started
    trials = max(MIN_TRIALS, round(RUN_FOR * PROBE / probe_took))
    study.optimize(objective, trials - PROBE)
    return storage, trials, probe_took


def copy(source, target):
    kavelin.copy_study(from_study_name="src", from_storage=source[0],
                       to_storage=target.to_storage(), to_study_name="cp")


@pytest.fixture
def interrupts(target):
    """Runs the given steps in the main thread, one per SIGALRM, from the first signal that finds
    STARTED trials in the target. Signals come every POLL until then: a native copy runs no Python
    code, so the handler runs where the copy asks for signals (and the copy stands still there).
    Once the steps are used up, a signal raises Late, one PATIENCE after the last step, so that a
    wait that lets the steps' exceptions pass still ends. Gives the list of the times the steps
    ran."""
    steps = []
    begun = []

    def handler(signum, frame):
        if not steps:
            raise Late("a wait outlasted its interrupt")
        if not begun and target.trials_stored() < STARTED:
            signal.setitimer(signal.ITIMER_REAL, POLL)
            return
        begun.append(time.monotonic())
        step = steps.pop(0)
        signal.setitimer(signal.ITIMER_REAL, PATIENCE if not steps else 0)
        step()

    def start(*given):
        steps.extend(given)
        signal.setitimer(signal.ITIMER_REAL, POLL)
        return begun

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        yield start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def interrupt():
    raise Timeout("time is up")


def ctrl_c():
    raise KeyboardInterrupt


def hold(target, then):
    """Another process takes the target, and SIGALRM comes again a moment later; then `then`."""
    def step():
        target.hold()
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        then()
    return step


def taken_then(target, then):
    """Another process takes the target, then `then`, with no further interrupt until Late."""
    def step():
        target.hold()
        then()
    return step


# How long after its last interrupt a copy may take to end: about a second, with room for a loaded
# machine, where the few writes that ending takes (the one interrupted, the removal) are slower too:
# ENDS_WITHIN and PROBE_RUNS times the probe copy, measured in the same test.
ENDS_WITHIN = 5.0
PROBE_RUNS = 10


CASES = {
    # Nothing holds the target: the copy stops between two writes and removes what it made.
    "target free": (lambda target: [interrupt], Timeout, False),
    "target free, Ctrl-C": (lambda target: [ctrl_c], KeyboardInterrupt, False),
    # Another process holds the target when the interrupt comes: the write waiting for it stops,
    # and so would the removal, until the holder lets go.
    "target held": (lambda target: [hold(target, lambda: None), interrupt], Timeout, True),
    "target held, Ctrl-C": (lambda target: [hold(target, lambda: None), ctrl_c],
                            KeyboardInterrupt, True),
    # The target is taken while the copy removes its study; a second interrupt ends that wait.
    "removal interrupted": (lambda target: [hold(target, interrupt), interrupt], Timeout, True),
    # The target is taken just as the copy stops between two writes: the removal gives up after
    # about a second rather than wait for the holder.
    "target taken as the copy stops": (lambda target: [taken_then(target, interrupt)], Timeout,
                                       True),
}


TARGETS = {"sqlite": SQLiteTarget, "journal": JournalTarget}
PAIRS = [(kind, name) for kind in TARGETS for name in CASES] + [
    (kind, name)
    for kind in ("sqlite through an object", "sqlite through ToNativeStorage")
    for name in ("target free, Ctrl-C", "target held", "target held, Ctrl-C")]
TARGETS["sqlite through an object"] = SQLiteObjectTarget
TARGETS["sqlite through ToNativeStorage"] = SQLiteToNativeTarget


def remedy(target, note):
    """The delete_study the note names, on the object it names it on."""
    own, wrapped = NOTE.fullmatch(note).group(4, 6)
    assert bool(own) != bool(wrapped), note
    if own:
        return target.to_storage().delete_study
    assert isinstance(target, SQLiteToNativeTarget), note
    return target.storage.delete_study


@pytest.mark.parametrize("target, case", [(TARGETS[kind], CASES[name]) for kind, name in PAIRS],
                         ids=[f"{kind}-{name}" for kind, name in PAIRS], indirect=["target"])
def test_an_interrupted_copy_ends_and_removes_or_names_what_it_left(source, target, interrupts,
                                                                    case):
    steps, raised, left = case
    stepped = interrupts(*steps(target))
    try:
        # The hold lasts until the call returns: a call that waits for it ends only with Late.
        with pytest.raises(BaseException) as info:
            copy(source, target)
        took = time.monotonic() - stepped[-1]
    finally:
        # Late bounds the interrupted copy alone, not the copies below, which a busy disk slows.
        signal.setitimer(signal.ITIMER_REAL, 0)
        target.release()
    assert took < ENDS_WITHIN + PROBE_RUNS * source[2], (took, source[2])
    error = info.value
    assert type(error) is raised, error
    notes = getattr(error, "__notes__", [])
    studies = target.storage.get_studies()
    if not left:
        assert notes == []
        assert studies == []
    else:
        assert len(notes) == 1 and NOTE.fullmatch(notes[0]), notes
        copied, total, study_id, to_delete = map(int, NOTE.fullmatch(notes[0]).group(1, 2, 3, 5))
        assert total == source[1] and study_id == to_delete
        assert STARTED <= copied < total
        assert [(s.name, s.id) for s in studies] == [("cp", study_id)]
        assert len(target.storage.get_trials(study_id)) == copied
        with pytest.raises(kavelin.exceptions.DuplicatedStudyError):
            copy(source, target)
        remedy(target, notes[0])(to_delete)
    # Copying again makes a whole copy.
    copy(source, target)
    [study] = target.storage.get_studies()
    assert len(target.storage.get_trials(study.id)) == source[1]
