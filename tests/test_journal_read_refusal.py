"""A file that is no journal, or a journal with a line inside it that is no record, is refused when
opened with the words a refused write uses: which line of which file, why, and what to do; the file
is left as it was."""

import os
import pathlib
import re

import pytest

import kavelin


def sqlite_file(path):
    kavelin.create_study(storage=kavelin.SQLite3Storage(path), study_name="s")
    return 1, "expected a value at line 1 column 1"  # "SQLite format 3..."


def bad_middle_line(path):
    study = kavelin.create_study(storage=kavelin.JournalFileStorage(path), study_name="s",
                                 sampler=kavelin.RandomSampler(seed=0))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 2)
    lines = pathlib.Path(path).read_bytes().splitlines(keepends=True)
    pathlib.Path(path).write_bytes(b"".join(lines[:2] + [b"not json\n"] + lines[2:]))
    return 3, "invalid literal at line 3 column 2"


@pytest.mark.parametrize("make", [sqlite_file, bad_middle_line])
def test_a_line_that_is_no_record_is_named_when_the_journal_is_opened(tmp_path, make):
    path = str(tmp_path / "study.log")
    line, reason = make(path)
    before = pathlib.Path(path).read_bytes()
    entries = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError) as refused:
        kavelin.JournalFileStorage(path)
    message = str(refused.value)
    assert message.startswith(
        f"Failed to create journal storage: StorageError: line {line} of the journal file {path} "
        "is not a journal record ("), message
    assert re.search(r"\); remove or mend that line to read the journal \(at [^)]*\)$", message), \
        message
    assert f"({reason})" in message
    assert pathlib.Path(path).read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == entries
