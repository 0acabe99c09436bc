"""The journal file under a running storage: tails left by tools, a changed working directory, and a
file replaced or shortened behind the storage's back."""

import os

import pytest

import kavelin
from kavelin import StudyDirection
from kavelin.exceptions import StorageInternalError

MIN = StudyDirection.MINIMIZE


def study_names(storage):
    return [s.name for s in storage.get_studies()]


def test_a_record_a_tool_left_without_its_line_end_is_kept(tmp_path):
    path = str(tmp_path / "journal.log")
    storage = kavelin.JournalFileStorage(path)
    storage.create_new_study("first", [MIN])
    with open(path, "a") as f:
        f.write('{"op_code":0,"worker_id":"tool","study_name":"by tool","directions":[1]}')
    storage.create_new_study("second", [MIN])
    assert study_names(kavelin.JournalFileStorage(path)) == ["first", "by tool", "second"]
    assert study_names(storage) == ["first", "by tool", "second"]


def test_the_path_is_fixed_when_the_storage_is_made(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    storage = kavelin.JournalFileStorage("journal.log")
    monkeypatch.chdir(tmp_path / "b")
    storage.create_new_study("s", [MIN])
    assert not (tmp_path / "b" / "journal.log").exists()
    assert study_names(kavelin.JournalFileStorage(str(tmp_path / "a" / "journal.log"))) == ["s"]


def replace_with_other_journal(path):
    other = kavelin.JournalFileStorage(path + ".other")
    other.create_new_study("other", [MIN])
    os.replace(path + ".other", path)


def shorten(path):
    with open(path, "r+") as f:
        f.truncate(10)


@pytest.mark.parametrize("change, message", [
    (replace_with_other_journal, "was replaced by another file"),
    (shorten, "is shorter than the part already read"),
], ids=["replaced", "shortened"])
def test_a_journal_changed_under_the_storage_is_an_error(tmp_path, change, message):
    path = str(tmp_path / "journal.log")
    storage = kavelin.JournalFileStorage(path)
    storage.create_new_study("s", [MIN])
    storage.create_new_trial(0)
    change(path)
    after = open(path, "rb").read()
    for call in (lambda: storage.get_trials(0), lambda: storage.create_new_trial(0),
                 lambda: storage.create_new_study("t", [MIN])):
        with pytest.raises(StorageInternalError, match=message):
            call()
    with pytest.raises(RuntimeError):
        storage.get_studies()
    assert open(path, "rb").read() == after
