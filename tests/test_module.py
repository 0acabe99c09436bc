"""Module start-up: registration order, module names, signatures, imports under -W error."""

import importlib
import os
import subprocess
import sys
import types

import pytest

import _kavelin
import kavelin

# The names the module adds, in the order it adds them.
SPECIFIED_ORDER = [
    "AttrsDictView",
    "Trial",
    "PersistedTrial",
    "TrialState",
    "create_trial",
    "create_study",
    "load_study",
    "copy_study",
    "Study",
    "StudyDirection",
    "PersistedStudy",
    "Distribution",
    "InMemoryStorage",
    "CachedStorage",
    "JournalFileStorage",
    "SQLite3Storage",
    "ToNativeStorage",
    "TPESampler",
    "NSGAIISampler",
    "SamplerContext",
    "CmaEsSampler",
    "RandomSampler",
    "get_param_importances",
    "PedAnovaImportanceEvaluator",
    "DirectoryTrialQueue",
    "InMemoryTrialQueue",
    "SQLite3TrialQueue",
]

FUNCTIONS = {"create_trial", "create_study", "load_study", "copy_study", "get_param_importances"}

KAVELIN_DIR = os.path.dirname(os.path.dirname(os.path.abspath(kavelin.__file__)))
EXTENSION_DIR = os.path.dirname(os.path.abspath(_kavelin.__file__))


def run_python(code, *flags, pythonpath=None, env=None):
    child_env = dict(os.environ if env is None else env)
    child_env["PYTHONPATH"] = os.pathsep.join(pythonpath or [EXTENSION_DIR, KAVELIN_DIR])
    return subprocess.run(
        [sys.executable, *flags, "-c", code],
        capture_output=True,
        text=True,
        env=child_env,
        timeout=120,
    )


def test_all_lists_registered_names_in_specified_order():
    names = list(_kavelin.__all__)
    assert len(names) == len(set(names))
    assert set(names) <= set(SPECIFIED_ORDER)
    assert names == [n for n in SPECIFIED_ORDER if n in names]
    for name in ["TrialState", "StudyDirection", "PersistedStudy", "Distribution"]:
        assert name in names
    for name in names:
        assert hasattr(_kavelin, name)


def test_module_definition():
    assert _kavelin.__name__ == "_kavelin"
    assert _kavelin.__doc__ == "A Python module implemented in C++."
    assert not hasattr(_kavelin, "ToPythonStorage")


def test_classes_report_their_module():
    for name in _kavelin.__all__:
        obj = getattr(_kavelin, name)
        if name in FUNCTIONS:
            assert isinstance(obj, types.BuiltinFunctionType)
            assert obj.__module__ == "_kavelin"
            continue
        assert isinstance(obj, type)
        expected = {"AttrsDictView": "builtins", "PedAnovaImportanceEvaluator": "kavelin.importance"}
        assert obj.__module__ == expected.get(name, "kavelin"), name
        assert obj.__name__ == name


@pytest.mark.parametrize(
    "callable_, signature",
    [
        (lambda: kavelin.TrialState.is_finished, "($self)"),
        (lambda: kavelin.Distribution.float, "($cls, low, high, log=False, step=None)"),
        (lambda: kavelin.Distribution.int, "($cls, low, high, log=False, step=1)"),
        (lambda: kavelin.Distribution.categorical, "($cls, choices)"),
        (lambda: kavelin.Distribution.to_dict, "($self)"),
        (lambda: kavelin.PersistedStudy, "(id, name, directions, user_attrs=None, system_attrs=None)"),
    ],
)
def test_text_signatures(callable_, signature):
    obj = callable_()
    assert obj.__text_signature__ == signature
    if not isinstance(obj, type):
        assert type(obj).__name__ in {"method_descriptor", "builtin_function_or_method", "classmethod_descriptor"}


def test_docstrings_hold_only_the_signature():
    # The interpreter splits the signature off; nothing else is left.
    assert kavelin.PersistedStudy.__doc__ in (None, "")
    assert kavelin.TrialState.is_finished.__doc__ in (None, "")
    assert kavelin.StudyDirection.__doc__ is None
    assert kavelin.StudyDirection.__text_signature__ is None


def test_classes_cannot_be_subclassed_or_changed():
    for cls in (kavelin.TrialState, kavelin.StudyDirection, kavelin.PersistedStudy, kavelin.Distribution):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(TypeError):
            cls.extra = 1
    with pytest.raises(TypeError):
        kavelin.TrialState.COMPLETE = kavelin.TrialState.FAIL


@pytest.mark.parametrize("cls", ["TrialState", "StudyDirection", "Distribution"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        getattr(kavelin, cls)()


def test_package_reexports_module():
    for name in _kavelin.__all__:
        assert getattr(kavelin, name) is getattr(_kavelin, name)
    assert kavelin.exceptions.KavelinError.__bases__ == (Exception,)
    assert isinstance(kavelin.Storage, type)
    assert isinstance(kavelin.PyObjectStorage, type)
    # Imports while its classes may still be absent.
    importance = importlib.import_module("kavelin.importance")
    assert set(importance.__all__) <= {"PedAnovaImportanceEvaluator", "get_param_importances"}


def test_reimport_gives_new_module_with_same_types():
    saved = sys.modules.pop("_kavelin")
    try:
        again = importlib.import_module("_kavelin")
        assert again is not saved
        assert again.__all__ == saved.__all__
        for name in saved.__all__:
            if name not in FUNCTIONS:
                assert getattr(again, name) is getattr(saved, name)
        assert again.TrialState.COMPLETE is saved.TrialState.COMPLETE
    finally:
        sys.modules["_kavelin"] = saved


def test_imports_cleanly_with_warnings_as_errors():
    result = run_python(
        "import _kavelin, kavelin, kavelin.importance, kavelin.exceptions; print(len(_kavelin.__all__))",
        "-W",
        "error",
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_module_imports_without_the_exceptions_module(tmp_path):
    # A package named kavelin without an exceptions module: the import of _kavelin still works, and
    # the failure shows only when an exception class is needed.
    (tmp_path / "kavelin").mkdir()
    (tmp_path / "kavelin" / "__init__.py").write_text("")
    code = (
        "import _kavelin\n"
        "try:\n"
        "    _kavelin._raise_core_error(3, '')\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
        "    print('cause:', type(e.__cause__).__name__)\n"
        "print('alive')\n"
    )
    result = run_python(code, pythonpath=[str(tmp_path), EXTENSION_DIR])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == (
        "ImportError: failed to import exception kavelin.exceptions.DuplicatedStudyError: "
        "ModuleNotFoundError: No module named 'kavelin.exceptions'"
    )
    assert lines[1] == "cause: ModuleNotFoundError"
    assert lines[2] == "alive"
