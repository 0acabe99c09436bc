"""Journal files whose mode keeps this process from reading or writing them: the error names the
file and says what is wrong, and nothing on disk is created or changed. File modes do not stop root,
so when the suite runs as root each case runs in a child without the capabilities that override
them."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import kavelin

CHILD = textwrap.dedent("""
    import json, sys
    import kavelin
    op, path = sys.argv[1], sys.argv[2]
    out = {}
    try:
        storage = kavelin.JournalFileStorage(path)
        out["studies"] = [s.name for s in storage.get_studies()]
        if op == "create study":
            storage.create_new_study("t", [kavelin.StudyDirection.MINIMIZE])
        elif op == "ask":
            kavelin.load_study("s", storage).ask()
    except Exception as e:
        out["error"] = [type(e).__name__, str(e)]
    print(json.dumps(out))
""")


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


@pytest.fixture(scope="module")
def modes_apply(tmp_path_factory):
    """The command prefix under which file modes stop a child."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("run as root, and no setpriv to give up the capabilities that override file modes")
    prefix = [setpriv, "--bounding-set=-dac_override,-dac_read_search"]
    locked = tmp_path_factory.mktemp("probe") / "locked"
    locked.write_bytes(b"")
    locked.chmod(0)
    probe = subprocess.run(prefix + [sys.executable, "-c", f"open({str(locked)!r})"],
                           env=child_env(), capture_output=True, text=True)
    if "PermissionError" not in probe.stderr:
        pytest.skip("file modes do not stop a child here: " + probe.stderr[-300:])
    return prefix


def disk_state(directory):
    """Everything a failed call might create or change: each entry with its mode, size and times,
    and the directory's own times (which a lock link made and removed again moves)."""
    entries = {}
    for name in sorted(os.listdir(directory)):
        st = os.lstat(os.path.join(directory, name))
        entries[name] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    st = os.stat(directory)
    return entries, st.st_mode, st.st_mtime_ns, st.st_ctime_ns


DENIED = "{path}: Permission denied (os error 13)"
OPEN_REFUSED = ("RuntimeError", "Failed to create journal storage: StorageError: " + DENIED)
WRITE_REFUSED = ("StorageInternalError", "storage internal error: Failed to open a file: " + DENIED)
# The source place that a RuntimeError's full text ends with.
LOCATED = r"( \(at [^()]+:\d+\))?"

CASES = {
    # Not even readable: the storage cannot be opened.
    "unreadable journal": (0o000, 0o755, "create study", [], OPEN_REFUSED),
    # Readable, so it opens and reads; its first write is refused.
    "read-only journal, write through the storage": (0o444, 0o755, "create study", ["s"],
                                                     WRITE_REFUSED),
    "read-only journal, write through a study": (0o444, 0o755, "ask", ["s"], WRITE_REFUSED),
    # The lock cannot be made there either: the file is what is named, not the lock.
    "read-only journal in a read-only directory": (0o444, 0o555, "create study", ["s"],
                                                   WRITE_REFUSED),
}


@pytest.mark.parametrize("file_mode, dir_mode, op, studies, error", CASES.values(), ids=CASES.keys())
def test_a_journal_the_process_may_not_use_is_named_and_left_as_it_was(
        modes_apply, tmp_path, file_mode, dir_mode, op, studies, error):
    path = str(tmp_path / "journal.log")
    kavelin.create_study(storage=kavelin.JournalFileStorage(path), study_name="s")
    os.chmod(path, file_mode)
    tmp_path.chmod(dir_mode)
    try:
        before = disk_state(tmp_path)
        done = subprocess.run(modes_apply + [sys.executable, "-c", CHILD, op, path],
                              env=child_env(), capture_output=True, text=True, timeout=120)
        after = disk_state(tmp_path)
    finally:
        tmp_path.chmod(0o700)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out.get("studies", []) == studies
    assert out["error"][0] == error[0]
    assert re.fullmatch(re.escape(error[1].format(path=path)) + LOCATED, out["error"][1]), out["error"]
    assert after == before
