"""A file that is no journal, or a journal with a line inside it that is no record, is refused when
opened. A damaged journal's bad line is named with the words a refused write uses: which line of
which file, why, and what to do. A file whose first line is no record is no journal at all (an
SQLite database opened by mistake, say): it is named for what it looks like, with no advice to edit
it. Either way the file is left as it was."""

import gzip
import os
import pathlib
import re

import pytest

import kavelin
from kavelin.exceptions import StorageInternalError


def bad_middle_line(path):
    study = kavelin.create_study(storage=kavelin.JournalFileStorage(path), study_name="s",
                                 sampler=kavelin.RandomSampler(seed=0))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 2)
    lines = pathlib.Path(path).read_bytes().splitlines(keepends=True)
    pathlib.Path(path).write_bytes(b"".join(lines[:2] + [b"not json\n"] + lines[2:]))
    return 3, "invalid literal at line 3 column 2"


def on_disk(directory):
    """Every entry of the directory with its bytes and modification time."""
    return {entry.name: (entry.stat(follow_symlinks=False).st_mtime_ns,
                         pathlib.Path(entry.path).read_bytes() if entry.is_file() else None)
            for entry in os.scandir(directory)}


def test_a_line_that_is_no_record_is_named_when_the_journal_is_opened(tmp_path):
    path = str(tmp_path / "study.log")
    line, reason = bad_middle_line(path)
    before = on_disk(tmp_path)
    with pytest.raises(RuntimeError) as refused:
        kavelin.JournalFileStorage(path)
    message = str(refused.value)
    assert message.startswith(
        f"Failed to create journal storage: StorageError: line {line} of the journal file {path} "
        "is not a journal record ("), message
    assert re.search(r"\); remove or mend that line to read the journal \(at [^)]*\)$", message), \
        message
    assert f"({reason})" in message
    assert on_disk(tmp_path) == before


def sqlite_database(path):
    kavelin.create_study(storage=kavelin.SQLite3Storage(path), study_name="s")
    return "it is an SQLite database (open it with SQLite3Storage)"


def compressed_journal(path):
    journal = path + ".plain"
    kavelin.create_study(storage=kavelin.JournalFileStorage(journal), study_name="s")
    with open(journal, "rb") as plain, gzip.open(path, "wb") as packed:
        packed.write(plain.read())
    os.remove(journal)
    return "its first line holds binary data, which no journal record does"


def blank_line_before_the_records(path):
    kavelin.create_study(storage=kavelin.JournalFileStorage(path), study_name="s")
    pathlib.Path(path).write_bytes(b"\n" + pathlib.Path(path).read_bytes())
    return "its first line is blank, where a journal begins with a record"


def notes(path):
    pathlib.Path(path).write_text("# notes\nrun 1: lr=0.1\n")
    return "its first line is not a journal record (expected a value at line 1 column 1)"


def one_word(path):
    pathlib.Path(path).write_text("notes")  # no line end: no writer could be appending it
    return "its first line is not a journal record (invalid literal at line 1 column 2)"


NOT_JOURNALS = [sqlite_database, compressed_journal, blank_line_before_the_records, notes, one_word]


@pytest.mark.parametrize("make", NOT_JOURNALS, ids=lambda make: make.__name__)
def test_a_file_that_is_no_journal_is_named_for_what_it_is_and_left_alone(tmp_path, make):
    path = str(tmp_path / "study.db")
    what = make(path)
    before = on_disk(tmp_path)
    with pytest.raises(RuntimeError) as refused:
        kavelin.JournalFileStorage(path)
    message = str(refused.value)
    assert re.fullmatch(
        re.escape(f"Failed to create journal storage: StorageError: {path} is not a journal file: "
                  f"{what}; the file was left as it is") + r" \(at [^)]*\)", message), message
    # Same bytes, same time, no lock or other file made beside it.
    assert on_disk(tmp_path) == before


def test_a_file_that_became_no_journal_under_an_open_storage_is_refused_by_reads_and_writes(tmp_path):
    # Opened while empty, then made an SQLite database in place: a write would otherwise be told
    # to mend its last line.
    path = str(tmp_path / "study.db")
    journal = kavelin.JournalFileStorage(path)
    sqlite_database(path)
    before = on_disk(tmp_path)
    refusal = (f"{path} is not a journal file: it is an SQLite database (open it with SQLite3Storage);"
               " the file was left as it is")
    with pytest.raises(StorageInternalError) as refused:
        journal.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    assert f"Failed to write logs: {refusal}" in str(refused.value)
    with pytest.raises(RuntimeError, match=re.escape(refusal)):
        journal.get_studies()
    assert on_disk(tmp_path) == before
    assert [s.name for s in kavelin.SQLite3Storage(path).get_studies()] == ["s"]
