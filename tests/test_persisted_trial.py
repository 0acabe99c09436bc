"""PersistedTrial: construction from Python values, accessors and text forms, owned and
storage-backed."""

import datetime as dt
import math
import os
import time

import pytest

import _kavelin
import kavelin
from kavelin import AttrsDictView, Distribution, PersistedTrial, TrialState
from kavelin.exceptions import StorageInternalError, TrialDiscarded

COMPLETE, RUNNING = TrialState.COMPLETE, TrialState.RUNNING


def make(**kwargs):
    base = dict(trial_id=0, study_id=0, number=0, state=COMPLETE, value=0.0)
    base.update(kwargs)
    return PersistedTrial(**base)


@pytest.fixture
def zone():
    saved = os.environ.get("TZ")

    def set_zone(value):
        os.environ["TZ"] = value
        time.tzset()

    yield set_zone
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


# --- construction -----------------------------------------------------------------------------


def test_class_surface():
    assert PersistedTrial.__module__ == "kavelin"
    assert PersistedTrial.__text_signature__ == (
        "(*, trial_id, study_id, number, state, value=None, values=None, params=None, "
        "distributions=None, user_attrs=None, system_attrs=None, intermediate_values=None, "
        "datetime_start=None, datetime_complete=None)"
    )
    assert PersistedTrial.get_user_attr.__text_signature__ == "($self, key, *, decoder=None, default=None)"
    assert not hasattr(PersistedTrial, "id")
    trial = make()
    with pytest.raises(AttributeError):
        trial.number = 3


def test_state_and_values():
    base = dict(trial_id=0, study_id=0, number=0)
    with pytest.raises(ValueError, match="^value or values must be specified when state is COMPLETE$"):
        PersistedTrial(**base, state=COMPLETE)
    trial = PersistedTrial(**base, state=COMPLETE, value=1.5)
    assert (trial.values, trial.value) == ([1.5], 1.5)
    for state in (COMPLETE, RUNNING):
        with pytest.raises(ValueError, match="^value and values must not be specified at the same time$"):
            PersistedTrial(**base, state=state, value=1.0, values=[1.0])
    running = PersistedTrial(**base, state=RUNNING, value=3.0)
    assert running.values is None and running.value is None and running.state is RUNNING
    multi = PersistedTrial(**base, state=COMPLETE, values=[2.0, 3.0])
    assert multi.value == 2.0
    empty = PersistedTrial(**base, state=COMPLETE, values=[])
    assert empty.values == [] and empty.value is None
    with pytest.raises(StorageInternalError, match=r"^storage internal error: values should not contain NaN\.$"):
        PersistedTrial(**base, state=COMPLETE, values=[math.nan])
    # None for an optional argument means the same as leaving it out.
    nones = PersistedTrial(**base, state=RUNNING, value=None, values=None, params=None, distributions=None,
                           user_attrs=None, system_attrs=None, intermediate_values=None,
                           datetime_start=None, datetime_complete=None)
    assert nones.datetime_start is None and nones.params == {}


def test_ids_and_number():
    trial = make(trial_id=4294967295, study_id=7, number=3)
    assert (trial._trial_id, trial.study_id, trial.number) == (4294967295, 7, 3)


def test_params_validation():
    with pytest.raises(StorageInternalError, match=r"^storage internal error: The number of parameters 1 and distributions 2 don't match\.$"):
        make(params={"x": 0.5}, distributions={"x": Distribution.float(0.0, 1.0), "y": Distribution.float(0.0, 1.0)})
    with pytest.raises(ValueError, match=r"^Failed to convert parameter value: TypeError: 'float' object cannot be interpreted as an integer$"):
        make(params={"n": 2.9}, distributions={"n": Distribution.int(0, 5)})
    assert make(params={"n": True}, distributions={"n": Distribution.int(0, 5)}).internal_params == {"n": 1.0}
    with pytest.raises(ValueError, match="^Failed to convert parameter value: TypeError: must be real number, not str$"):
        make(params={"x": "a"}, distributions={"x": Distribution.float(0.0, 1.0)})
    with pytest.raises(RuntimeError, match="^Unsupported type for categorical choice$"):
        make(params={"c": [1]}, distributions={"c": Distribution.categorical([1])})
    with pytest.raises(TypeError):
        make(params={1: 0.5}, distributions={"x": Distribution.float(0.0, 1.0)})


def test_categorical_choices_round_trip():
    choices = ["a", 1, 2.0, True, None]
    dist = {"c": Distribution.categorical(choices)}
    trial = make(params={"c": True}, distributions=dist)
    assert trial.internal_params == {"c": 3.0}
    assert trial.params["c"] is True
    with pytest.raises(ValueError, match="^parameter value is not contained in the categorical distribution$"):
        make(params={"c": 1.0}, distributions={"c": Distribution.categorical([1])})
    for value in choices:
        got = make(params={"c": value}, distributions=dist).params["c"]
        assert got == value and type(got) is type(value)
    # Float labels read back exactly, -0.0 and tiny values included.
    floats = [0.1, -0.0, 5e-324, 1e300]
    dist = {"f": Distribution.categorical(floats)}
    for index, value in enumerate(floats):
        trial = make(params={"f": value}, distributions=dist)
        assert trial.internal_params == {"f": float(index)}
        assert math.copysign(1.0, trial.params["f"]) == math.copysign(1.0, value)
        assert trial.params["f"] == value


@pytest.mark.parametrize(
    "kwargs, exc, note",
    [
        ({"trial_id": -1}, OverflowError, "trial_id"),
        ({"study_id": 2**32}, OverflowError, "study_id"),
        ({"number": "0"}, TypeError, "number"),
        ({"state": 1}, TypeError, "state"),
        ({"value": "x"}, TypeError, "value"),
        ({"values": "12", "value": None}, TypeError, "values"),
        ({"params": [("x", 1.0)]}, TypeError, "params"),
        ({"distributions": {"x": "float"}}, TypeError, "distributions"),
        ({"user_attrs": {"a": 1}}, TypeError, "user_attrs"),
        ({"system_attrs": ["a"]}, TypeError, "system_attrs"),
        ({"intermediate_values": {-1: 0.5}}, OverflowError, "intermediate_values"),
        ({"intermediate_values": {0: "a"}}, TypeError, "intermediate_values"),
    ],
)
def test_argument_errors_carry_the_note(kwargs, exc, note):
    with pytest.raises(exc) as info:
        make(**kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_binding_errors():
    with pytest.raises(TypeError):
        PersistedTrial(trial_id=0, study_id=0, number=0)  # state missing
    with pytest.raises(TypeError):
        PersistedTrial(0, 0, 0, COMPLETE, value=1.0)  # keyword-only
    with pytest.raises(TypeError):
        make(bogus=1)


def test_datetimes(zone):
    zone("KVL-5")  # five hours east of UTC
    trial = make(datetime_start=dt.datetime(2024, 1, 1, 12, 0), datetime_complete=dt.datetime(2024, 1, 1, 12, 0, 0, 5))
    assert trial.datetime_start == dt.datetime(2024, 1, 1, 12, 0)
    assert trial.datetime_start.tzinfo is None
    assert trial.datetime_complete == dt.datetime(2024, 1, 1, 12, 0, 0, 5)
    zone("UTC0")  # the stored stamp is UTC
    assert trial.datetime_start == dt.datetime(2024, 1, 1, 7, 0)
    aware = make(datetime_start=dt.datetime(2024, 1, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))))
    assert aware.datetime_start == dt.datetime(2024, 1, 1, 10, 0)
    with pytest.raises(AttributeError):
        make(datetime_start="2024-01-01")


# --- accessors --------------------------------------------------------------------------------


def test_get_user_attr():
    trial = make(user_attrs={"n": "7", "j": "[1, 2]"}, system_attrs={"n": "system"})
    assert trial.get_user_attr("n") == "7"
    assert trial.get_user_attr("n", decoder=int) == 7
    assert trial.get_user_attr(key="j") == "[1, 2]"
    assert trial.get_user_attr("missing") is None
    assert trial.get_user_attr("missing", default=None) is None
    assert trial.get_user_attr("missing", default=5) == 5
    assert trial.get_user_attr("missing", decoder=int, default=5) == 5
    with pytest.raises(ValueError):
        trial.get_user_attr("j", decoder=int)
    with pytest.raises(TypeError) as info:
        trial.get_user_attr(5)
    assert info.value.__notes__ == ["while processing 'key'"]
    with pytest.raises(TypeError):
        trial.get_user_attr("n", int)  # decoder is keyword-only
    with pytest.raises(TypeError):
        trial.get_user_attr()


def test_attribute_views_and_constraints():
    trial = make(user_attrs={"a": "x"}, system_attrs={"constraints:c0": "1.5", "constraints:c1": "-2", "s": "y"})
    assert isinstance(trial.user_attrs, AttrsDictView)
    assert trial.user_attrs == {"a": "x"}
    assert trial.system_attrs == {"constraints:c0": "1.5", "constraints:c1": "-2", "s": "y"}
    assert trial.constraints == {"c0": 1.5, "c1": -2.0}
    bad = make(system_attrs={"constraints:c": "abc"})
    with pytest.raises(RuntimeError, match="^Unexpected: Failed to parse constraint as f64"):
        bad.constraints


def test_intermediate_values_and_internal_params():
    trial = make(
        params={"x": 0.25, "n": 3},
        distributions={"x": Distribution.float(0.0, 1.0), "n": Distribution.int(0, 5)},
        intermediate_values={2: 0.5, 0: 1.5},
    )
    assert trial.intermediate_values == {0: 1.5, 2: 0.5}
    assert trial.internal_params == {"x": 0.25, "n": 3.0}
    assert trial.params == {"x": 0.25, "n": 3}
    assert type(trial.params["n"]) is int
    dists = trial.distributions
    assert set(dists) == {"x", "n"}
    assert dists["n"].to_dict() == {"type": "IntDistribution", "low": 0, "high": 5, "log": False, "step": 1}


# --- text forms ----------------------------------------------------------------------------------


def test_text_forms_of_an_empty_running_trial():
    trial = PersistedTrial(trial_id=0, study_id=0, number=0, state=RUNNING)
    text = "number=0 state=RUNNING values=None params={} distributions={} user_attrs={} system_attrs={}"
    assert str(trial) == text
    assert repr(trial) == f"PersistedTrial({text})"


@pytest.mark.parametrize(
    "values, text",
    [([1e-5], "Some([1e-5])"), ([2.0], "Some([2.0])"), ([1.0, 2.5], "Some([1.0, 2.5])"), ([], "Some([])"),
     ([1.5e16, -0.0, math.inf], "Some([1.5e16, -0.0, inf])")],
)
def test_values_text(values, text):
    assert str(make(value=None, values=values)).startswith(f"number=0 state=COMPLETE values={text} ")


def test_full_text_form():
    trial = make(
        number=4,
        values=[0.5],
        value=None,
        params={"c": "re\"d", "n": 9, "x": 0.25},
        distributions={
            "c": Distribution.categorical(["re\"d", 1, 2.5, False, None]),
            "n": Distribution.int(1, 9),
            "x": Distribution.float(0.0, 1.0, step=0.25),
        },
        user_attrs={"a": "it's"},
        system_attrs={"s": "v"},
    )
    assert str(trial) == (
        "number=4 state=COMPLETE values=Some([0.5]) "
        "params={'c': 're\"d', 'n': 9, 'x': 0.25} "
        'distributions={"c": PyDistribution { distribution: Categorical { cardinality: 5 }, '
        'category_labels: Some([String("re\\"d"), Int(1), Float(2.5), Bool(false), None]) }, '
        '"n": PyDistribution { distribution: Int { low: 1, high: 9, step: 1, log: false }, category_labels: None }, '
        '"x": PyDistribution { distribution: Float { low: 0.0, high: 1.0, step: Some(0.25), log: false }, '
        "category_labels: None }} "
        "user_attrs={'a': 'it's'} system_attrs={'s': 'v'}"
    )
    assert repr(trial) == f"PersistedTrial({trial})"


# --- storage-backed objects -------------------------------------------------------------------


@pytest.fixture
def storage():
    return kavelin.InMemoryStorage(apply_discard=True)


@pytest.fixture
def study(storage):
    return kavelin.create_study(storage=storage)


def test_kept_state_beside_live_values(study):
    trial = study.ask()
    x = trial.suggest_float("x", 0.0, 1.0)
    before = study.trials[0]
    assert before.state is RUNNING and before.values is None and before.value is None
    assert before.datetime_complete is None and before.datetime_start is not None
    told = study.tell(trial.number, 2.5)
    assert told.state is COMPLETE and told.values == [2.5]
    # The kept state does not follow the trial; everything else is read live.
    assert before.state is RUNNING
    assert before.values == [2.5] and before.value == 2.5
    assert before.datetime_complete is not None
    assert before.params == {"x": x} and before.internal_params == {"x": x}
    assert str(before).startswith("number=0 state=RUNNING values=Some([2.5]) ")


def test_multi_objective_value_is_the_first():
    study = kavelin.create_study(directions=[kavelin.StudyDirection.MINIMIZE, kavelin.StudyDirection.MAXIMIZE])
    trial = study.ask()
    record = study.tell(trial.number, [3.0, 4.0])
    assert record.values == [3.0, 4.0] and record.value == 3.0


def test_live_categorical_choices(study):
    trial = study.ask()
    choice = trial.suggest_categorical("c", ["red", 2, None])
    record = study.trials[0]
    assert record.params == {"c": choice}
    assert record.distributions["c"].to_dict()["choices"] == ["red", 2, None]
    assert '"c": PyDistribution { distribution: Categorical { cardinality: 3 }, category_labels: Some([String("red"), Int(2), None]) }' in str(record)


@pytest.mark.parametrize("internal", [3.0, -1.0, -0.5, 2**70])
def test_categorical_index_outside_the_choices(tmp_path, internal):
    path = str(tmp_path / "journal.log")
    storage = kavelin.JournalFileStorage(path)
    study = kavelin.create_study(study_name="s", storage=storage)
    trial = study.ask()
    storage.set_trial_param(trial._trial_id, "c", Distribution.categorical(["a", "b", "c"]), 0.0)
    # set_trial_param refuses such an index, but a file written elsewhere may hold any: the record
    # shows it, params refuse it.
    with open(path) as f:
        line = f.read().splitlines()[-1]
    assert '"param_value_internal":0.0' in line
    with open(path, "a") as f:
        f.write(line.replace("0.0", repr(float(internal))) + "\n")
    study = kavelin.load_study(study_name="s", storage=kavelin.JournalFileStorage(path))
    record = study.trials[0]
    assert record.internal_params == {"c": float(internal)}
    for read in (lambda: record.params, lambda: str(record), lambda: repr(record)):
        with pytest.raises(ValueError, match="^Internal representation of categorical value is out of range$"):
            read()


def test_categorical_index_in_range(storage, study):
    trial = study.ask()
    storage.set_trial_param(trial._trial_id, "c", Distribution.categorical(["a", "b", "c"]), 2.0)
    assert study.trials[0].params == {"c": "c"}
    storage.set_trial_param(trial._trial_id, "c", Distribution.categorical(["a", "b", "c"]), -0.0)
    assert study.trials[0].params == {"c": "a"}


@pytest.mark.parametrize("internal, expected", [(2.9, 2), (-2.9, -2)])
def test_int_values_truncate(storage, study, internal, expected):
    trial = study.ask()
    storage.set_trial_param(trial._trial_id, "n", Distribution.int(-5, 5), internal)
    assert study.trials[0].params == {"n": expected}


def test_categorical_without_labels(storage, study):
    # Labels that cannot be read (labels a value indexes never change, so they were so before the
    # value was stored): the parameter shows its stored index.
    storage.set_study_system_attrs(study._study_id, {"category_labels:c:0": "s:a", "category_labels:c:1": "unreadable"})
    trial = study.ask()
    # A categorical distribution without its choices, as read from a trial object alone.
    source = type("TrialObject", (), dict(id=0, number=0, state=RUNNING, values=None, internal_params={},
                                          distributions={"c": Distribution.categorical(["a", "b"])},
                                          user_attrs={}, system_attrs={}))()
    index = 1
    storage.set_trial_param(trial._trial_id, "c", _kavelin._read_trial(source, 0)["distributions"]["c"], index)
    record = study.trials[0]
    assert record.params == {"c": index} and type(record.params["c"]) is int
    assert record.distributions["c"].to_dict() == {"type": "CategoricalDistribution", "choices": [0, 1]}
    assert (
        '"c": PyDistribution { distribution: Categorical { cardinality: 2 }, category_labels: None }'
        in str(record)
    )
    with pytest.raises(ValueError, match="^categorical distributions must include choices$"):
        make(params={"c": 1}, distributions={"c": record.distributions["c"]})


def test_get_user_attr_and_views_are_live(study):
    trial = study.ask()
    record = study.trials[0]
    user, system = record.user_attrs, record.system_attrs
    assert record.get_user_attr("a") is None and user == {}
    trial.set_user_attr("a", "7")
    trial.set_constraint("c", 0.5)
    assert record.get_user_attr("a") == "7"
    assert record.get_user_attr("a", decoder=int) == 7
    assert user == {"a": "7"} and user["a"] == "7" and "a" in user and len(user) == 1
    assert system == {"constraints:c": "0.5"}
    assert record.constraints == {"c": 0.5}
    assert str(record).endswith("user_attrs={'a': '7'} system_attrs={'constraints:c': '0.5'}")


def test_discarded_trial(storage, study):
    trial = study.ask()
    trial.suggest_float("x", 0.0, 1.0)
    record = study.trials[0]
    user, system = record.user_attrs, record.system_attrs
    study.tell(trial.number, 1.0)
    storage.discard_trials([trial._trial_id])
    live = [
        lambda: record.values, lambda: record.value, lambda: record.params, lambda: record.distributions,
        lambda: record.internal_params, lambda: record.intermediate_values, lambda: record.datetime_start,
        lambda: record.datetime_complete, lambda: record.constraints, lambda: record.get_user_attr("a"),
        lambda: str(record), lambda: repr(record),
        lambda: user.keys(), lambda: len(system), lambda: user["a"], lambda: "a" in user, lambda: user.get("a"),
        lambda: str(user), lambda: user == {}, lambda: list(user), lambda: user.to_dict(),
    ]
    for read in live:
        with pytest.raises(TrialDiscarded, match="^Trial discarded$"):
            read()
    assert (record._trial_id, record.study_id, record.number, record.state) == (
        trial._trial_id, study._study_id, 0, RUNNING)
    assert isinstance(record.user_attrs, AttrsDictView) and isinstance(record.system_attrs, AttrsDictView)


def test_trial_copied_into_another_study(storage, study):
    trial = study.ask()
    x = trial.suggest_float("x", 0.0, 1.0)
    trial.set_user_attr("a", "1")
    study.tell(trial.number, 1.0)
    other = kavelin.create_study()
    other.add_trial(study.trials[0])
    copy = other.trials[0]
    assert copy.params == {"x": x}
    assert copy.user_attrs == {"a": "1"} and copy.values == [1.0]
