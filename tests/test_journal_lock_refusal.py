"""What stands at a journal's lock path that no writer made (a directory that holds files, a link
in no writer's form) would never be let go: a write refuses it at once, with a command that works on
it as written and keeps what may be someone's."""

import os
import re
import signal
import subprocess

import pytest

import kavelin
from kavelin.exceptions import StorageInternalError

MIN = kavelin.StudyDirection.MINIMIZE


def directory_holding_a_file(tmp_path, lock):
    os.mkdir(lock)
    (tmp_path / "study.log.lock" / "notes").write_text("mine")
    return "a directory that is not empty", lock + ".moved/notes"


def link_to_a_directory(tmp_path, lock):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "notes").write_text("mine")
    os.symlink(tmp_path / "data", lock)
    return f"a symbolic link to '{tmp_path / 'data'}'", str(tmp_path / "data" / "notes")


def link_to_some_text(tmp_path, lock):
    os.symlink("held by me", lock)
    return "a symbolic link to 'held by me'", None


class WaitedTooLong(Exception):
    pass


@pytest.fixture
def no_endless_wait():
    """Ends a wait that would go on for ever (the lock's wait yields to a signal's exception)."""
    def handler(signum, frame):
        raise WaitedTooLong()
    previous = signal.signal(signal.SIGALRM, handler)
    signal.alarm(30)  # against a hang: a refusal waits for nothing
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("make", [directory_holding_a_file, link_to_a_directory, link_to_some_text],
                         ids=lambda make: make.__name__)
def test_what_no_writer_made_is_refused_at_once_with_advice_that_works(tmp_path, no_endless_wait,
                                                                        make):
    path = str(tmp_path / "study.log")
    storage = kavelin.JournalFileStorage(path)
    storage.create_new_study("s", [MIN])
    lock = path + ".lock"
    what, kept = make(tmp_path, lock)
    with pytest.raises(StorageInternalError) as refused:
        storage.create_new_study("t", [MIN])
    message = str(refused.value)
    assert f"The journal lock '{lock}' is {what}, not the link writers make, so no writer can take " \
        "the lock." in message
    assert "rmdir" not in message
    assert os.path.lexists(lock)  # not kavelin's to remove
    # The command in the advice, run as written, clears the way and keeps what was someone's.
    command = re.search(r"\(((?:mv|rm) '[^']*'(?: '[^']*')?)[;)]", message).group(1)
    subprocess.run(command, shell=True, check=True)
    if kept:
        with open(kept) as f:
            assert f.read() == "mine"
    storage.create_new_study("t", [MIN])
    assert [s.name for s in kavelin.JournalFileStorage(path).get_studies()] == ["s", "t"]
