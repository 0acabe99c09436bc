"""create_trial: trial records built from Python values, without a storage."""

import datetime as dt
import math

import pytest

import kavelin
from kavelin import Distribution, PersistedTrial, TrialState, create_trial
from kavelin.exceptions import StorageInternalError


def test_signature_and_defaults():
    assert create_trial.__text_signature__ == (
        "(*, state=..., value=None, values=None, params=None, distributions=None, "
        "user_attrs=None, system_attrs=None, intermediate_values=None)"
    )
    with pytest.raises(ValueError, match="^value or values must be specified when state is COMPLETE$"):
        create_trial()


def test_complete_record():
    before = dt.datetime.now()
    trial = create_trial(value=1.0)
    after = dt.datetime.now()
    assert isinstance(trial, PersistedTrial)
    assert (trial._trial_id, trial.study_id, trial.number) == (0, 0, 0)
    assert trial.state is TrialState.COMPLETE
    assert trial.values == [1.0] and trial.value == 1.0
    assert trial.params == {} and trial.distributions == {} and trial.intermediate_values == {}
    assert trial.datetime_start == trial.datetime_complete
    # Stamps carry microseconds; the local clock read around the call brackets them.
    assert before - dt.timedelta(seconds=1) <= trial.datetime_start <= after + dt.timedelta(seconds=1)


@pytest.mark.parametrize(
    "state, start, complete",
    [
        (TrialState.WAITING, False, False),
        (TrialState.RUNNING, True, False),
        (TrialState.PRUNED, True, True),
        (TrialState.FAIL, True, True),
    ],
)
def test_stamps_and_dropped_values_by_state(state, start, complete):
    trial = create_trial(state=state, value=1.0)
    assert trial.state is state
    assert trial.values is None and trial.value is None
    assert (trial.datetime_start is not None) == start
    assert (trial.datetime_complete is not None) == complete


def test_values_rules():
    assert create_trial(values=[1.0, 2.0]).values == [1.0, 2.0]
    empty = create_trial(values=[])
    assert empty.values == [] and empty.value is None
    for state in (TrialState.COMPLETE, TrialState.FAIL, TrialState.WAITING):
        with pytest.raises(ValueError, match="^value and values must not be specified at the same time$"):
            create_trial(state=state, value=1.0, values=[1.0])
    with pytest.raises(StorageInternalError, match=r"^storage internal error: values should not contain NaN\.$"):
        create_trial(values=[1.0, math.nan])
    assert create_trial(state=TrialState.FAIL, values=[math.nan]).values is None


def test_params_and_distributions():
    floats = {"x": Distribution.float(0.0, 1.0)}
    assert create_trial(value=0.0, params={"x": 0.5}, distributions=floats).params == {"x": 0.5}
    with pytest.raises(
        StorageInternalError,
        match=r"^storage internal error: The value 2 of parameter 'x' isn't contained in the distribution "
        r"Float \{ low: 0\.0, high: 1\.0, step: None, log: false \}\.$",
    ):
        create_trial(value=0.0, params={"x": 2.0}, distributions=floats)
    two = {"x": Distribution.float(0.0, 1.0), "y": Distribution.int(0, 3)}
    with pytest.raises(
        StorageInternalError,
        match=r"^storage internal error: The number of parameters 1 and distributions 2 don't match\.$",
    ):
        create_trial(value=0.0, params={"x": 0.5}, distributions=two)
    with pytest.raises(ValueError, match="^Parameter 'z' is not found in distributions.$"):
        create_trial(value=0.0, params={"z": 1})


def test_categorical_params():
    dist = {"c": Distribution.categorical([1.0, 2.0])}
    with pytest.raises(ValueError, match="^parameter value is not contained in the categorical distribution$"):
        create_trial(value=0.0, params={"c": 1}, distributions=dist)
    trial = create_trial(value=0.0, params={"c": 2.0}, distributions=dist)
    assert trial.internal_params == {"c": 1.0}
    assert trial.params == {"c": 2.0}
    assert trial.distributions["c"].to_dict()["choices"] == [1.0, 2.0]


@pytest.mark.parametrize(
    "kwargs, exc, text, note",
    [
        ({"value": "a"}, TypeError, None, "value"),
        ({"values": "ab"}, TypeError, None, "values"),
        ({"values": [1.0, "a"]}, TypeError, None, "values"),
        ({"state": None}, TypeError, "'None' is not an instance of 'TrialState'", "state"),
        ({"state": 1}, TypeError, "'int' object is not an instance of 'TrialState'", "state"),
        ({"params": [("x", 1)]}, TypeError, "'list' object is not an instance of 'dict'", "params"),
        ({"distributions": {"x": 1}}, TypeError, "'int' object is not an instance of 'Distribution'", "distributions"),
        ({"user_attrs": {"a": 1}}, TypeError, None, "user_attrs"),
        ({"system_attrs": {1: "a"}}, TypeError, None, "system_attrs"),
        ({"intermediate_values": {-1: 1.0}}, OverflowError, None, "intermediate_values"),
        ({"intermediate_values": {2**32: 1.0}}, OverflowError, None, "intermediate_values"),
    ],
)
def test_argument_conversion_errors(kwargs, exc, text, note):
    kwargs.setdefault("value", 1.0)
    with pytest.raises(exc) as info:
        create_trial(**kwargs)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_binding_errors():
    with pytest.raises(TypeError):
        create_trial(TrialState.COMPLETE)
    with pytest.raises(TypeError):
        create_trial(value=1.0, bogus=1)


def test_attributes_and_intermediate_values_are_not_checked_against_state():
    trial = create_trial(
        state=TrialState.WAITING,
        user_attrs={"u": "1"},
        system_attrs={"s": "2", "constraints:c": "0.5"},
        intermediate_values={3: 0.25, 1: 0.5},
    )
    assert trial.state is TrialState.WAITING
    assert trial.user_attrs == {"u": "1"}
    assert trial.system_attrs == {"s": "2", "constraints:c": "0.5"}
    assert trial.intermediate_values == {1: 0.5, 3: 0.25}
    assert trial.constraints == {"c": 0.5}


def test_module_exports_it():
    assert "create_trial" in kavelin.__all__
    assert type(create_trial).__name__ == "builtin_function_or_method"
