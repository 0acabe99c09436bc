"""The journal file under a running storage: tails left by tools, a changed working directory, and a
file replaced or shortened behind the storage's back."""

import os
import pathlib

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
    after = pathlib.Path(path).read_bytes()
    for call in (lambda: storage.get_trials(0), lambda: storage.create_new_trial(0),
                 lambda: storage.create_new_study("t", [MIN])):
        with pytest.raises(StorageInternalError, match=message):
            call()
    with pytest.raises(RuntimeError):
        storage.get_studies()
    assert pathlib.Path(path).read_bytes() == after


def objective(trial):
    return trial.suggest_float("x", 0, 1)


HUGE_CUT_START = b'{"op_code":5,"worker_id":"w","trial_id":0,"note":"'
HUGE_CUT_LENGTH = len(HUGE_CUT_START) + (64 << 20) + 100


def huge_cut_line():
    # Made when its case runs, not held for the whole session.
    return HUGE_CUT_START + b"a" * (HUGE_CUT_LENGTH - len(HUGE_CUT_START)) + b"\n"


@pytest.mark.parametrize("ending, line_message", [
    (b"\n", "unexpected end of input while parsing a value at line 17 column 1"),
    (b"   \n", "unexpected end of input while parsing a value at line 17 column 4"),
    (b"not json\n", "invalid literal at line 17 column 2"),
    (b'{"op_code":5,"worker_id":"w","trial_id":0,"st\n',
     "unexpected end of input while parsing a string at line 17 column 46"),
    # Judged whole, however long: beyond 64 MiB too.
    (huge_cut_line,
     f"unexpected end of input while parsing a string at line 17 column {HUGE_CUT_LENGTH + 1}"),
    # What a power cut may leave: no line end, so not yet a line; and no record's start to cut.
    (b"\0" * 4096, "an unfinished last line that does not begin as a record does"),
], ids=["blank line", "blanks", "not json", "cut record", "cut record over 64 MiB",
        "unfinished NUL bytes"])
def test_a_line_that_is_no_record_is_never_written_after(tmp_path, ending, line_message):
    # `echo >> study.log`, or two files joined with cat: the line is ignored while it is the last
    # one. A record written after it would put it inside the journal, and every later open would
    # fail; so the write is refused, saying what to do, and every trial stays readable.
    if callable(ending):
        ending = ending()
    path = str(tmp_path / "study.log")
    study = kavelin.create_study(storage=kavelin.JournalFileStorage(path), study_name="j",
                                 sampler=kavelin.RandomSampler(seed=0))
    study.optimize(objective, 5)
    with open(path, "ab") as f:
        f.write(ending)
    before = pathlib.Path(path).read_bytes()
    assert before.count(b"\n") + (not before.endswith(b"\n")) == 17  # the line is the file's 17th

    again = kavelin.load_study(study_name="j", storage=kavelin.JournalFileStorage(path))
    assert len(again.trials) == 5
    with pytest.raises(StorageInternalError) as refused:
        again.optimize(objective, 1)
    assert f"line 17 of the journal file {path} is not a journal record ({line_message}); " \
        "remove or mend that line to write to the journal again" in str(refused.value)
    assert pathlib.Path(path).read_bytes() == before
    assert not os.path.exists(path + ".lock")
    assert len(kavelin.load_study(study_name="j", storage=kavelin.JournalFileStorage(path)).trials) == 5

    # Once the line is taken out, writing goes on.
    with open(path, "wb") as f:
        f.write(before[:-len(ending)])
    again = kavelin.load_study(study_name="j", storage=kavelin.JournalFileStorage(path))
    again.optimize(objective, 1)
    assert len(kavelin.load_study(study_name="j", storage=kavelin.JournalFileStorage(path)).trials) == 6


def test_a_bad_line_inside_the_journal_is_named_by_its_line_in_the_file(tmp_path):
    path = str(tmp_path / "study.log")
    study = kavelin.create_study(storage=kavelin.JournalFileStorage(path), study_name="j")
    study.optimize(objective, 3)
    lines = pathlib.Path(path).read_bytes().split(b"\n")
    lines.insert(8, b'{"op_code":4,"worker_id":"w",bad}')
    with open(path, "wb") as f:
        f.write(b"\n".join(lines))
    with pytest.raises(RuntimeError, match="expected a string key at line 9 column 30"):
        kavelin.JournalFileStorage(path)


def test_a_record_this_version_cannot_apply_names_the_file_and_the_cause(tmp_path):
    # As a later version may write it: every open stops, so the message must say where and why.
    path = str(tmp_path / "study.log")
    kavelin.create_study(storage=kavelin.JournalFileStorage(path), study_name="j")
    with open(path, "a") as f:
        f.write('{"op_code":11,"worker_id":"later"}\n')
    with pytest.raises(RuntimeError) as refused:
        kavelin.JournalFileStorage(path)
    assert (f"line 2 of the journal file {path} holds a record that cannot be applied: its operation "
            "code 11 is unknown to this version, which knows 0 to 10") in str(refused.value)


def test_a_lock_that_cannot_be_made_names_its_path_and_the_reason(tmp_path):
    # A read-only directory refuses nobody when run as root; a lock name one past the longest file
    # name refuses everyone, while the journal's own name is still allowed.
    name = "j" * (os.pathconf(tmp_path, "PC_NAME_MAX") - len(".lock") + 1)
    path = str(tmp_path / name)
    storage = kavelin.JournalFileStorage(path)
    with pytest.raises(StorageInternalError) as refused:
        storage.create_new_study("s", [MIN])
    assert f"Failed to create a symlink filej: {path}.lock: File name too long (os error 36)" \
        in str(refused.value)
    assert storage.get_studies() == []


@pytest.mark.parametrize("name, relative, reason", [
    ("missing/journal.log", False, "No such file or directory (os error 2)"),
    ("missing/journal.log", True, "No such file or directory (os error 2)"),
    ("plain/journal.log", False, "Not a directory (os error 20)"),
], ids=["missing directory", "relative path", "file as directory"])
def test_a_journal_that_cannot_be_created_names_its_path(tmp_path, monkeypatch, name, relative, reason):
    (tmp_path / "plain").write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    path = name if relative else str(tmp_path / name)
    with pytest.raises(RuntimeError) as refused:
        kavelin.JournalFileStorage(path)
    assert str(refused.value).startswith(f"Failed to create journal file: StorageError: {path}: {reason} (at ")
    assert os.listdir(tmp_path) == ["plain"]
