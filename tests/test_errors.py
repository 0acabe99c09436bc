"""Core errors as Python exceptions, the program-error exception, argument errors, and the texts of
calls that report a failure after a phrase of their own."""

import os
import re
import sqlite3
import subprocess
import sys
from contextlib import closing

import pytest

import _kavelin
import kavelin
from kavelin import exceptions

KAVELIN_DIR = os.path.dirname(os.path.dirname(os.path.abspath(exceptions.__file__)))
EXTENSION_DIR = os.path.dirname(os.path.abspath(_kavelin.__file__))

FULL = object()  # the error's full text: "Kind: message (at file:line)"

# code, kind name, class, text for the message "msg" ("full" = the error's full text)
MAPPING = [
    (0, "ObjectiveError", RuntimeError, FULL),
    (1, "SamplerError", RuntimeError, FULL),
    (2, "StorageError", exceptions.StorageInternalError, "storage internal error: msg"),
    (3, "DuplicatedStudy", exceptions.DuplicatedStudyError, "Duplicate study name"),
    (4, "StudyNotFound", KeyError, "Study not found"),
    (5, "TrialNotFound", KeyError, "Trial not found"),
    (6, "TrialDiscarded", exceptions.TrialDiscarded, "Trial discarded"),
    (7, "AttrNotFound", KeyError, "Attribute not found"),
    (8, "TrialQueueEmpty", RuntimeError, FULL),
    (9, "AttrOverwriteNotAllowed", RuntimeError, FULL),
    (10, "InvalidObjectiveValues", ValueError, "msg"),
    (11, "TrialAlreadyFinished", exceptions.UpdateFinishedTrialError, "Trial already finished"),
    (12, "UnsupportedSearchSpace", RuntimeError, FULL),
    (13, "UnsupportedMultiObjective", RuntimeError, "Multi-objective study is not supported"),
    (14, "NoCompletedTrial", RuntimeError, FULL),
    (15, "IncompatibleDistribution", ValueError, "Incompatible distribution for the parameter"),
    (16, "InvalidFixedParam", RuntimeError, FULL),
    (17, "MissingDependency", ImportError, "msg"),
    (18, "Unexpected", RuntimeError, FULL),
    (19, "ImportanceEvaluatorError", ValueError, "msg"),
]

LOCATION = r" \(at kavelin_python/exception\.cpp:\d+\)"


@pytest.mark.parametrize("code, kind, cls, text", MAPPING, ids=[row[1] for row in MAPPING])
def test_every_kind_maps_to_its_exception(code, kind, cls, text):
    with pytest.raises(cls) as info:
        _kavelin._raise_core_error(code, "msg")
    assert type(info.value) is cls
    assert len(info.value.args) == 1
    if text is FULL:
        assert re.fullmatch(kind + ": msg" + LOCATION, info.value.args[0])
    else:
        assert info.value.args[0] == text


@pytest.mark.parametrize(
    "code, message, text",
    [
        (2, "", "storage internal error"),
        (2, "x", "storage internal error: x"),
        (2, " ", "storage internal error:  "),
        (3, "from a Python storage", "Duplicate study name"),
        (13, "anything", "Multi-objective study is not supported"),
        (10, "", ""),
        (17, "No module named 'cmaes'", "No module named 'cmaes'"),
    ],
)
def test_messages(code, message, text):
    with pytest.raises(BaseException) as info:
        _kavelin._raise_core_error(code, message)
    assert info.value.args == (text,)


@pytest.mark.parametrize("code, kind", [(14, "NoCompletedTrial"), (18, "Unexpected"), (0, "ObjectiveError")])
def test_full_text_without_message_has_no_colon(code, kind):
    with pytest.raises(RuntimeError) as info:
        _kavelin._raise_core_error(code, "")
    assert re.fullmatch(kind + LOCATION, str(info.value))


def test_message_with_non_ascii_text():
    with pytest.raises(ValueError, match="^naïve ✓$"):
        _kavelin._raise_core_error(10, "naïve ✓")


def test_program_error_derives_directly_from_base_exception():
    with pytest.raises(BaseException) as info:
        _kavelin._raise_core_error(20, "x")
    cls = type(info.value)
    assert cls.__bases__ == (BaseException,)
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "invalid error kind code 20"
    # The same class every time.
    with pytest.raises(cls):
        _kavelin._raise_core_error(255, "x")


@pytest.mark.parametrize(
    "args, kwargs, exc, message, note",
    [
        ((), {}, TypeError, "_raise_core_error() missing required argument 'code'", None),
        ((1,), {}, TypeError, "_raise_core_error() missing required argument 'message'", None),
        ((1, "m", 3), {}, TypeError, "_raise_core_error() takes at most 2 positional arguments (3 given)", None),
        ((1, "m"), {"extra": 1}, TypeError, "_raise_core_error() got an unexpected keyword argument 'extra'", None),
        ((1,), {"code": 1}, TypeError, "_raise_core_error() got multiple values for argument 'code'", None),
        (("1", "m"), {}, TypeError, "'str' object cannot be interpreted as an integer", "code"),
        ((-1, "m"), {}, OverflowError, None, "code"),
        ((1.0, "m"), {}, TypeError, None, "code"),
        ((1, 2), {}, TypeError, "'int' object is not an instance of 'str'", "message"),
        ((1, None), {}, TypeError, "'None' is not an instance of 'str'", "message"),
        ((1, "\ud800"), {}, UnicodeEncodeError, None, "message"),
    ],
)
def test_argument_errors(args, kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        _kavelin._raise_core_error(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])


def test_keyword_arguments_bind():
    with pytest.raises(KeyError):
        _kavelin._raise_core_error(message="m", code=4)


def run(code, pythonpath):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(pythonpath))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_classes_are_fetched_once_and_kept():
    # After the first fetch, replacing the attribute in kavelin.exceptions changes nothing.
    code = (
        "import _kavelin\n"
        "import kavelin.exceptions as e\n"
        "first = e.DuplicatedStudyError\n"
        "try:\n"
        "    _kavelin._raise_core_error(3, '')\n"
        "except first:\n"
        "    print('first')\n"
        "e.DuplicatedStudyError = type('Other', (Exception,), {})\n"
        "try:\n"
        "    _kavelin._raise_core_error(3, '')\n"
        "except first:\n"
        "    print('first again')\n"
    )
    assert run(code, [EXTENSION_DIR, KAVELIN_DIR]) == ["first", "first again"]


@pytest.mark.parametrize(
    "module_text, expected",
    [
        # The name is missing.
        ("", "ImportError: failed to import exception kavelin.exceptions.StorageInternalError: "
             "AttributeError: module 'kavelin.exceptions' has no attribute 'StorageInternalError'"),
        # Not a class.
        ("StorageInternalError = 3\n", "ImportError: failed to import exception kavelin.exceptions."
                                        "StorageInternalError: TypeError: 'int' object is not an instance of 'type'"),
        # A class, but not an exception class.
        ("StorageInternalError = int\n", "TypeError: exceptions must derive from BaseException"),
        # Importing the module raises.
        ("raise RuntimeError('broken')\n", "ImportError: failed to import exception kavelin.exceptions."
                                            "StorageInternalError: RuntimeError: broken"),
    ],
)
def test_unusable_exceptions_module_raises_instead_of_stopping(tmp_path, module_text, expected):
    package = tmp_path / "kavelin"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "exceptions.py").write_text(module_text)
    code = (
        "import _kavelin\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        _kavelin._raise_core_error(2, 'x')\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__ + ': ' + str(e))\n"
        "print('alive')\n"
    )
    assert run(code, [str(tmp_path), EXTENSION_DIR]) == [expected, expected, "alive"]


def test_exceptions_module_layout():
    names = [
        "TrialPruned",
        "DuplicatedStudyError",
        "TrialDiscarded",
        "UpdateFinishedTrialError",
        "StorageInternalError",
        "StudyNotFoundError",
        "TrialNotFoundError",
    ]
    for name in names:
        cls = getattr(exceptions, name)
        assert issubclass(cls, exceptions.KavelinError)
        assert cls.__name__ == name
    assert issubclass(exceptions.KavelinError, Exception)


def test_first_fetch_from_many_threads_gives_one_class(tmp_path):
    # The import is slow and lets other threads run: they wait for it without holding the
    # interpreter lock, then all raise the one class it made.
    package = tmp_path / "kavelin"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "exceptions.py").write_text(
        "import time\n"
        "time.sleep(0.3)\n"
        "class DuplicatedStudyError(Exception):\n"
        "    pass\n"
    )
    code = (
        "import threading, _kavelin\n"
        "barrier = threading.Barrier(8)\n"
        "seen = []\n"
        "def work():\n"
        "    barrier.wait()\n"
        "    try:\n"
        "        _kavelin._raise_core_error(3, '')\n"
        "    except Exception as e:\n"
        "        seen.append(type(e))\n"
        "threads = [threading.Thread(target=work) for _ in range(8)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "print(len(seen), len(set(seen)), seen[0].__name__)\n"
    )
    assert run(code, [str(tmp_path), EXTENSION_DIR]) == ["8 1 DuplicatedStudyError"]


# --- calls that name the error's kind after a phrase of their own --------------------------------


def broken_study(tmp_path, table):
    """A study whose file loses one of its tables while another process adds a trial to it."""
    path = str(tmp_path / "db.sqlite3")
    study = kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(path))
    other = kavelin.load_study("s", kavelin.SQLite3Storage(path))
    other.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), 1)
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("PRAGMA foreign_keys = OFF")
        conn.execute(f'DROP TABLE "{table}"')
    return study


READS = {
    "trials": ("trial_values", lambda s: s.trials, "Failed to get trials"),
    "get_trials": ("trial_values", lambda s: s.get_trials(), "Failed to get trials"),
    "best_trials": ("trial_values", lambda s: s.best_trials, "Failed to get the pareto front"),
    "best_trial": ("trial_values", lambda s: s.best_trial, "Failed to get the best trial"),
    "user_attrs": ("study_user_attributes", lambda s: s.user_attrs, "Failed to get study"),
}


@pytest.mark.parametrize("table, read, phrase", READS.values(), ids=READS.keys())
def test_a_failed_read_names_its_cause(tmp_path, table, read, phrase):
    study = broken_study(tmp_path, table)
    with pytest.raises(RuntimeError) as info:
        read(study)
    assert str(info.value) == (f"{phrase}: StorageError: Database query failed: "
                               f"no such table: {table}")


def test_a_failed_attribute_write_names_its_cause(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    study = kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(path))
    trial = study.ask()
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("PRAGMA foreign_keys = OFF")
        conn.execute('DROP TABLE "trial_user_attributes"')
    with pytest.raises(RuntimeError) as info:
        trial.set_user_attr("k", "v")
    assert str(info.value).startswith("Failed to set user attr: StorageError: ")
    assert "no such table: trial_user_attributes" in str(info.value)


def test_a_domain_error_keeps_its_kind_alone(tmp_path):
    # Kinds that always read the same say nothing more, whatever message a storage put on them.
    study = kavelin.create_study()
    with pytest.raises(RuntimeError) as info:
        study.best_trial
    assert str(info.value) == "Failed to get the best trial: NoCompletedTrial"
    trial = study.ask()
    study.tell(trial.number, 1.0)
    with pytest.raises(RuntimeError) as info:
        trial.set_user_attr("k", "v")
    assert str(info.value) == "Failed to set user attr: TrialAlreadyFinished"


# --- listing the studies --------------------------------------------------------------------------


class Studies:
    """A storage written in Python over an in-memory one whose get_studies raises, once armed."""

    def __init__(self):
        self.inner = kavelin.InMemoryStorage()
        self.inner.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
        self.raises = None

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def get_studies(self):
        if self.raises is not None:
            raise self.raises
        return self.inner.get_studies()


def sqlite_without_studies(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    storage = kavelin.SQLite3Storage(path)
    storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("PRAGMA foreign_keys = OFF")
        conn.execute('DROP TABLE "studies"')
    return storage


def python_storage_raising(error, wrap):
    def make(tmp_path):
        obj = Studies()
        storage = wrap(obj)
        obj.raises = error
        return storage
    return make


LISTINGS = {
    "load_study": (lambda storage: kavelin.load_study("s", storage), "Failed to get the studies"),
    "get_studies": (lambda storage: storage.get_studies(), "Failed to get studies"),
}

FAILED_LISTS = {
    "sqlite": (sqlite_without_studies,
               "StorageError: Database query failed: no such table: studies"),
    "Python storage": (python_storage_raising(OSError("disk on fire"), kavelin.CachedStorage),
                       "StorageError: OSError: disk on fire"),
    # A kind with a text of its own says nothing more.
    "Python storage, KeyError": (python_storage_raising(KeyError("gone"), kavelin.CachedStorage),
                                 "AttrNotFound"),
}


@pytest.mark.parametrize("make, cause", FAILED_LISTS.values(), ids=FAILED_LISTS.keys())
@pytest.mark.parametrize("call, phrase", LISTINGS.values(), ids=LISTINGS.keys())
def test_a_failed_list_of_studies_names_its_cause(tmp_path, make, cause, call, phrase):
    with pytest.raises(RuntimeError) as info:
        call(make(tmp_path))
    assert type(info.value) is RuntimeError
    assert str(info.value) == f"{phrase}: {cause}"


def test_load_study_names_the_cause_through_a_python_storage_as_it_is():
    obj = Studies()
    storage = kavelin.ToNativeStorage(obj)  # its studies read once
    obj.raises = OSError("disk on fire")
    with pytest.raises(RuntimeError) as info:
        kavelin.load_study("s", storage)
    assert str(info.value) == "Failed to get the studies: StorageError: OSError: disk on fire"
