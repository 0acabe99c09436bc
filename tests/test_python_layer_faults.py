"""Faults of the Python layer found from outside: memory kept by lookups, copies, conversions."""

import os

import pytest

import kavelin


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _stored_trial_study(tmp_path, storage_kind):
    if storage_kind == "sqlite":
        storage = kavelin.SQLite3Storage(str(tmp_path / "s.db"))
    else:
        storage = kavelin.InMemoryStorage()
    study = kavelin.create_study(storage=storage, sampler=kavelin.RandomSampler(seed=0))
    study.set_user_attr("known", "v")
    trial = study.ask()
    trial.set_user_attr("known", "v")
    study.tell(trial.number, 1.0)
    return study


# Each path looks an attribute key up; none may keep the key.
_LOOKUP_PATHS = {
    "view get": lambda study, key: study.trials[0].user_attrs.get(key),
    "view subscript": lambda study, key: key in study.trials[0].user_attrs
    or study.trials[0].user_attrs[key],
    "view contains": lambda study, key: key in study.trials[0].system_attrs,
    "owned view get": lambda study, key: kavelin.create_trial(value=0.0).user_attrs.get(key),
    "trial get_user_attr": lambda study, key: study.trials[0].get_user_attr(key),
    "owned trial get_user_attr": lambda study, key: kavelin.create_trial(value=0.0).get_user_attr(key),
    "study get_user_attr": lambda study, key: study.get_user_attr(key),
}


@pytest.mark.parametrize("storage_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("path", sorted(_LOOKUP_PATHS))
def test_unknown_attribute_keys_are_not_kept(tmp_path, storage_kind, path):
    study = _stored_trial_study(tmp_path, storage_kind)
    lookup = _LOOKUP_PATHS[path]
    # Keys of this test only: a key another test interned would hide the fault.
    padding = f"{path}-{storage_kind}-".ljust(1000, "k")

    def run(start, count):
        for i in range(start, start + count):
            try:
                lookup(study, f"{i:09d}{padding}")
            except KeyError:
                pass

    run(0, 1000)  # warm the allocator up
    before = _rss_bytes()
    run(1000, 20000)
    grown = _rss_bytes() - before
    # 20,000 kept keys of 1,000 bytes would be about 20 MiB.
    assert grown < 4 * 1024 * 1024, f"{path}: {grown / 2**20:.1f} MiB kept"
    # Known keys are still found on every path.
    assert study.get_user_attr("known") == "v"
    assert study.trials[0].user_attrs["known"] == "v"
    assert study.trials[0].get_user_attr("known") == "v"


# --- a Study object must agree with its stored study ---------------------------------------------

MIN, MAX = kavelin.StudyDirection.MINIMIZE, kavelin.StudyDirection.MAXIMIZE


@pytest.mark.parametrize(
    "stored, given",
    [([MIN], [MIN, MAX]), ([MIN], []), ([MIN, MAX], [MAX]), ([MIN, MAX], [MIN, MAX, MIN])],
)
def test_study_object_with_other_direction_count_is_refused(stored, given):
    storage = kavelin.InMemoryStorage()
    created = kavelin.create_study(storage=storage, study_name="s", directions=stored)
    with pytest.raises(ValueError, match=rf"{len(stored)} directions.* {len(given)} directions"):
        kavelin.Study(created._study_id, "s", given, storage, kavelin.RandomSampler())
    # The stored study stays readable and unchanged.
    assert created.best_trials == []
    # The same count is accepted (the order of directions is the caller's), and so is an id
    # that names no stored study.
    same = kavelin.Study(created._study_id, "s", [MAX] * len(stored), storage, kavelin.RandomSampler())
    assert same.directions == [MAX] * len(stored)
    assert kavelin.Study(99, "x", given, storage, kavelin.RandomSampler()).directions == given


# --- first-contact mistakes give clear errors ----------------------------------------------------


@pytest.mark.parametrize("path", ["study.db", b"study.db", __import__("pathlib").Path("study.db")])
def test_a_path_given_as_storage_names_the_storage_class(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    calls = [
        lambda: kavelin.create_study(storage=path),
        lambda: kavelin.load_study("s", path),
        lambda: kavelin.copy_study(from_study_name="s", from_storage=path,
                                   to_storage=kavelin.InMemoryStorage()),
        lambda: kavelin.Study(0, "s", [MIN], path, kavelin.RandomSampler()),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=r"storage object is expected.*kavelin\.SQLite3Storage\(path\)"):
            call()
    assert os.listdir(tmp_path) == []


class _HalfSampler:
    def before_trial(self, ctx, storage):
        pass


@pytest.mark.parametrize("sampler", ["tpe", 1, object(), _HalfSampler()])
def test_an_object_without_sampler_methods_is_refused_before_anything_is_stored(sampler):
    storage = kavelin.InMemoryStorage()
    with pytest.raises(TypeError, match="sampler object is expected"):
        kavelin.create_study(storage=storage, study_name="s", sampler=sampler)
    with pytest.raises(RuntimeError, match="Study s not found"):
        kavelin.load_study("s", storage)


def test_an_objective_returning_none_says_so():
    study = kavelin.create_study(sampler=kavelin.RandomSampler(seed=0))
    with pytest.raises(RuntimeError) as raised:
        study.optimize(lambda t: None, 1)
    assert str(raised.value).startswith(
        "Objective function must return either int, float or tuple[int | float]. error=")
    assert raised.value.__notes__ == [
        "The objective returned None where a number or a list of numbers was expected."]
    assert study.trials[0].state == kavelin.TrialState.FAIL


def test_load_if_exists_none_counts_as_not_given():
    storage = kavelin.InMemoryStorage()
    kavelin.create_study(storage=storage, study_name="s", load_if_exists=None)
    with pytest.raises(kavelin.exceptions.DuplicatedStudyError):
        kavelin.create_study(storage=storage, study_name="s", load_if_exists=None)


def test_a_to_native_storage_is_used_as_it_is(tmp_path):
    import sys
    sys.path.insert(0, os.path.dirname(__file__))
    from dict_storage import DictStorage

    backend = DictStorage()
    wrapped = kavelin.ToNativeStorage(backend)
    study = kavelin.create_study(storage=wrapped, study_name="s",
                                 sampler=kavelin.RandomSampler(seed=0))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 2)
    assert study._storage is wrapped
    assert len(kavelin.load_study("s", wrapped).trials) == 2
    target = kavelin.InMemoryStorage()
    kavelin.copy_study(from_study_name="s", from_storage=wrapped, to_storage=target)
    assert len(kavelin.load_study("s", target).trials) == 2


# --- comparisons, notes and text forms -----------------------------------------------------------


class _BadIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize("value", [kavelin.TrialState.COMPLETE, kavelin.StudyDirection.MINIMIZE])
@pytest.mark.parametrize("error", [ValueError("no"), RuntimeError("no"), ZeroDivisionError()])
def test_equality_with_an_object_whose_index_fails_is_not_implemented(value, error):
    odd = _BadIndex(error)
    assert (value == odd) is False
    assert (value != odd) is True
    assert value not in [odd, "x"]


@pytest.mark.parametrize("value", [kavelin.TrialState.COMPLETE, kavelin.StudyDirection.MINIMIZE])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_equality_lets_an_interrupt_through(value, error):
    with pytest.raises(error):
        value == _BadIndex(error())  # noqa: B015


def test_enqueue_trial_own_sentence_carries_no_note():
    study = kavelin.create_study()
    with pytest.raises(TypeError, match="^Unsupported type for CategoryLabel: list$") as raised:
        study.enqueue_trial({"x": [1]})
    assert getattr(raised.value, "__notes__", []) == []
    # A conversion that fails still names the argument.
    with pytest.raises(TypeError) as raised:
        study.enqueue_trial({1: 2})
    assert raised.value.__notes__ == ["while processing 'params'"]


@pytest.mark.parametrize("char", ["\u200b", "\u2028", "\ufeff", "\u00a0", "\ue000", "\U000e0041"])
def test_text_forms_escape_characters_that_do_not_print(char):
    escaped = "\\u{%x}" % ord(char)
    name = f"a{char}b"
    study = kavelin.PersistedStudy(0, "s", [], user_attrs={name: "v"})
    assert char not in repr(study) and escaped in repr(study)
    trial = kavelin.create_trial(
        params={"p": name}, distributions={"p": kavelin.Distribution.categorical([name])}, value=1.0)
    assert char not in repr(trial) and escaped in repr(trial)


# --- datetimes in the repeated hour --------------------------------------------------------------

_FOLD_SCRIPT = r"""
import datetime, time
time.tzset()
import kavelin, _kavelin
rows = []
# Stamps around the autumn change (01:00 UTC) and the spring change, every quarter hour.
for base in ("2024-10-26 23:00:00", "2024-03-31 00:00:00"):
    start = datetime.datetime.fromisoformat(base)
    for quarter in range(16):
        stamp = (start + datetime.timedelta(minutes=15 * quarter)).isoformat(" ", "microseconds")
        local = _kavelin._stamp_to_datetime(stamp)
        rows.append((stamp, _kavelin._datetime_to_stamp(local)))
# Naive local times in the repeated hour, in both folds, through a stored trial.
for fold in (0, 1):
    given = datetime.datetime(2024, 10, 27, 2, 30, fold=fold)
    trial = kavelin.PersistedTrial(trial_id=0, study_id=0, number=0,
                                   state=kavelin.TrialState.COMPLETE, value=1.0,
                                   datetime_start=given, datetime_complete=given)
    study = kavelin.create_study()
    study.add_trial(trial)
    read = study.trials[0].datetime_start
    rows.append((fold, read.fold))
    rows.append((_kavelin._datetime_to_stamp(given), _kavelin._datetime_to_stamp(read)))
print(repr(rows))
"""


def test_datetimes_in_the_repeated_hour_round_trip_exactly():
    import ast
    import subprocess
    import sys

    env = dict(os.environ, TZ="CET-1CEST,M3.5.0,M10.5.0/3")
    out = subprocess.run([sys.executable, "-c", _FOLD_SCRIPT], env=env, check=True,
                         capture_output=True, text=True).stdout
    rows = ast.literal_eval(out)
    assert rows and all(a == b for a, b in rows), [r for r in rows if r[0] != r[1]]


# --- categorical values read from storages written in Python -------------------------------------


def _trial_object(value, choices=("a", "b")):
    fields = dict(id=1, number=0, state=kavelin.TrialState.COMPLETE, values=[1.0],
                  internal_params={"c": value, "x": 7.0},
                  distributions={"c": kavelin.Distribution.categorical(list(choices)),
                                 "x": kavelin.Distribution.float(0, 1)},
                  user_attrs={}, system_attrs={})
    return type("TrialObject", (), fields)()


@pytest.mark.parametrize("value", [2.0, 3.0, -1.0, 0.5, float("nan"), float("inf"), 1e300])
def test_a_categorical_value_naming_no_choice_is_refused_when_read(value):
    import _kavelin

    with pytest.raises(ValueError, match="'c' is not the index of one of its 2 categorical choices"):
        _kavelin._read_trial(_trial_object(value), 0)


@pytest.mark.parametrize("value", [0.0, 1.0, -0.0])
def test_a_categorical_value_naming_a_choice_is_read(value):
    import _kavelin

    # A float outside its range is still taken as the storage gives it.
    assert _kavelin._read_trial(_trial_object(value), 0)["params"] == {"c": value, "x": 7.0}


def test_importance_target_path_reports_the_storage_error_text():
    storage = kavelin.InMemoryStorage()
    study = kavelin.Study(5, "absent", [MIN], storage, kavelin.RandomSampler())
    from kavelin.importance import get_param_importances

    with pytest.raises(RuntimeError, match=r"^Failed to get trials: StudyNotFound \(at .+:\d+\)$"):
        get_param_importances(study, target=lambda t: 0.0)


# --- copies and loads run the trials that wait ---------------------------------------------------


def _study_with_waiting_and_running(storage):
    study = kavelin.create_study(study_name="src", storage=storage,
                                 sampler=kavelin.RandomSampler(seed=3))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 2)
    study.enqueue_trial({"x": 0.25})
    running = study.ask()  # runs the enqueued trial in the source
    running.suggest_float("x", 0, 1)
    study.enqueue_trial({"x": 0.75})  # waits
    return study


@pytest.mark.parametrize("load", ["load_study", "create_study"])
def test_copy_runs_waiting_trials_and_does_not_keep_running_ones(load):
    source_storage = kavelin.InMemoryStorage()
    _study_with_waiting_and_running(source_storage)
    target = kavelin.InMemoryStorage()
    kavelin.copy_study(from_study_name="src", from_storage=source_storage, to_storage=target)

    if load == "load_study":
        copy = kavelin.load_study("src", target, sampler=kavelin.RandomSampler(seed=1))
    else:
        copy = kavelin.create_study(study_name="src", storage=target, load_if_exists=True,
                                    sampler=kavelin.RandomSampler(seed=1))
    states = [t.state for t in copy.trials]
    S = kavelin.TrialState
    assert states == [S.COMPLETE, S.COMPLETE, S.FAIL, S.WAITING]
    failed = copy.trials[2]
    assert failed.params == {"x": 0.25} and failed.datetime_complete is not None

    trial = copy.ask()
    assert trial.number == 3 and trial.suggest_float("x", 0, 1) == 0.75
    copy.tell(trial.number, 1.0)
    assert copy.ask().number == 4  # nothing else waits


def test_a_waiting_trial_runs_once_when_its_study_is_loaded_twice():
    storage = kavelin.InMemoryStorage()
    study = kavelin.create_study(study_name="s", storage=storage)
    study.enqueue_trial({"x": 0.5})
    first = kavelin.load_study("s", storage)
    second = kavelin.load_study("s", storage)
    # The study's own queue, and both loaded ones, hold the waiting trial; it starts once.
    numbers = [first.ask().number, second.ask().number, study.ask().number]
    assert sorted(numbers) == [0, 1, 2] and numbers[0] == 0


def test_a_queue_given_to_load_study_is_left_as_it_is():
    storage = kavelin.InMemoryStorage()
    kavelin.create_study(study_name="s", storage=storage).enqueue_trial({"x": 0.5})
    queue = kavelin.InMemoryTrialQueue()
    loaded = kavelin.load_study("s", storage, trial_queue=queue)
    assert queue.dequeue() is None  # nothing was put into it
    # The waiting trial runs all the same: the storage, not the queue, says that it waits.
    trial = loaded.ask()
    assert trial.number == 0 and trial.suggest_float("x", 0, 1) == 0.5
    assert loaded.ask().number == 1
