"""The Study class: construction, properties, text forms, user attributes, ask and tell, trial lists,
best trials, enqueue_trial and add_trial."""

import math
import warnings

import pytest

import kavelin
from kavelin import (
    Distribution,
    InMemoryStorage,
    InMemoryTrialQueue,
    PersistedTrial,
    RandomSampler,
    Study,
    StudyDirection,
    TrialState,
)
from kavelin.exceptions import DuplicatedStudyError  # noqa: F401  (imported to check it exists)
from numpy_cases import numpy_case

MIN = StudyDirection.MINIMIZE
MAX = StudyDirection.MAXIMIZE


def new_study(directions=("minimize",), storage=None):
    return kavelin.create_study(
        storage=storage, directions=list(directions), sampler=RandomSampler(seed=1)
    )


def notes(error):
    return getattr(error, "__notes__", [])


def tell_values(study, *rows):
    """Asks and tells one trial per row of values; returns the trials' numbers."""
    numbers = []
    for values in rows:
        trial = study.ask()
        study.tell(trial.number, values)
        numbers.append(trial.number)
    return numbers


# --- construction, properties, text forms ------------------------------------------------------


def test_class_surface():
    assert Study.__module__ == "kavelin"
    assert Study.__text_signature__ == "(study_id, name, directions, storage, sampler)"
    signatures = {
        "optimize": "($self, objective, n_trials, catch=None)",
        "ask": "($self)",
        "tell": "($self, number, values=None, state=None)",
        "enqueue_trial": "($self, params, user_attrs=None)",
        "add_trial": "($self, trial)",
        "set_user_attr": "($self, key, value)",
        "set_user_attrs": "($self, attrs)",
        "get_user_attr": "($self, key, *, decoder=None, default=None)",
        "get_trials": "($self, *, states=None)",
    }
    for name, signature in signatures.items():
        assert getattr(Study, name).__text_signature__ == signature, name
    with pytest.raises(TypeError):

        class Derived(Study):  # noqa: F841
            pass


def test_constructor_takes_values_as_given():
    storage = InMemoryStorage()
    sampler = RandomSampler()
    study = Study(7, "s", [MIN], storage, sampler)
    assert study._study_id == 7
    assert study.study_name == "s"
    assert study.directions == [MIN]
    assert study.directions[0] is MIN
    assert str(study) == "id=7 name=s directions=[Minimize]"
    assert repr(study) == "Study(id=7 name=s directions=[Minimize])"
    # Nothing was checked against the storage: the study id names no stored study.
    with pytest.raises(KeyError, match="Study not found"):
        study.set_user_attr("k", "v")


def test_constructor_by_keyword_and_text_of_several_directions():
    study = Study(
        study_id=3, name="search", directions=(MIN, MAX), storage=InMemoryStorage(),
        sampler=RandomSampler(),
    )
    assert str(study) == "id=3 name=search directions=[Minimize, Maximize]"
    empty = Study(0, "e", [], InMemoryStorage(), RandomSampler())
    assert str(empty) == "id=0 name=e directions=[]"
    assert empty.directions == []


@pytest.mark.parametrize(
    "args, error, note",
    [
        ((-1, "s", [MIN]), OverflowError, "study_id"),
        ((2**32, "s", [MIN]), OverflowError, "study_id"),
        (("1", "s", [MIN]), TypeError, "study_id"),
        ((1, 5, [MIN]), TypeError, "name"),
        ((1, "s", "minimize"), TypeError, "directions"),
        ((1, "s", ["minimize"]), TypeError, "directions"),
        ((1, "s", 3), TypeError, "directions"),
    ],
)
def test_constructor_argument_errors(args, error, note):
    with pytest.raises(error) as info:
        Study(*args, InMemoryStorage(), RandomSampler())
    assert f"while processing '{note}'" in notes(info.value)


def test_constructor_accepts_largest_id():
    assert Study(2**32 - 1, "s", [MIN], InMemoryStorage(), RandomSampler())._study_id == 2**32 - 1


def test_objects_are_kept_and_queues_are_never_shared():
    storage = InMemoryStorage()
    sampler = RandomSampler()
    a = Study(0, "a", [MIN], storage, sampler)
    b = Study(0, "a", [MIN], storage, sampler)
    assert a._storage is storage and a.storage is storage
    assert a.sampler is sampler
    assert a.trial_queue is a.trial_queue
    assert isinstance(a.trial_queue, InMemoryTrialQueue)
    assert a.trial_queue is not b.trial_queue


# --- user attributes -----------------------------------------------------------------------------


def test_user_attrs_round_trip():
    study = new_study()
    assert study.get_user_attr("missing") is None
    assert study.get_user_attr("missing", default="d") == "d"
    assert study.get_user_attr("missing", default=None) is None
    called = []
    assert study.get_user_attr("missing", decoder=lambda v: called.append(v), default=5) == 5
    assert called == []

    study.set_user_attr("n", "11")
    study.set_user_attr("n", "12")
    assert study.get_user_attr("n") == "12"
    assert study.get_user_attr("n", decoder=int) == 12
    assert study.get_user_attr(key="n") == "12"
    study.set_user_attrs({"a": "1", "b": "2"})
    assert study.user_attrs == {"a": "1", "b": "2", "n": "12"}
    with pytest.raises(TypeError):
        study.get_user_attr("n", int)  # decoder is keyword-only


def test_user_attrs_leave_out_system_attributes():
    study = new_study()
    trial = study.ask()
    trial.suggest_categorical("c", ["x", "y"])
    study.set_user_attr("u", "v")
    assert study.user_attrs == {"u": "v"}


def test_decoder_exception_propagates():
    study = new_study()
    study.set_user_attr("n", "not a number")
    with pytest.raises(ValueError):
        study.get_user_attr("n", decoder=int)


class Pairs:
    def __init__(self, result):
        self.result = result

    def items(self):
        return self.result


@pytest.mark.parametrize(
    "attrs, error",
    [
        ({"a": "1", "b": 2}, TypeError),
        ({"a": "1", 3: "x"}, TypeError),
        (Pairs({"a": "1"}.items()), TypeError),  # a view is not a sequence
        (Pairs("ab"), TypeError),
        (None, AttributeError),
    ],
)
def test_set_user_attrs_refuses_bad_input_and_writes_nothing(attrs, error):
    study = new_study()
    with pytest.raises(error):
        study.set_user_attrs(attrs)
    assert study.user_attrs == {}


def test_set_user_attrs_accepts_items_sequence():
    study = new_study()
    study.set_user_attrs(Pairs([("a", "1"), ("a", "2"), ("b", "3")]))
    assert study.user_attrs == {"a": "2", "b": "3"}


def test_user_attr_errors_after_study_deleted():
    storage = InMemoryStorage()
    study = new_study(storage=storage)
    storage.delete_study(study._study_id)
    with pytest.raises(RuntimeError) as info:
        study.user_attrs
    assert str(info.value) == "Failed to get study: StudyNotFound"
    with pytest.raises(KeyError, match="Study not found"):
        study.set_user_attrs({"a": "b"})
    with pytest.raises(KeyError, match="Study not found"):
        study.get_user_attr("a")


def test_set_user_attr_argument_notes():
    study = new_study()
    with pytest.raises(TypeError) as info:
        study.set_user_attr("k", 1)
    assert "while processing 'value'" in notes(info.value)
    with pytest.raises(TypeError) as info:
        study.get_user_attr(1)
    assert "while processing 'key'" in notes(info.value)


def test_set_user_attrs_from_the_study_own_objective_is_refused():
    study = new_study()
    seen = []

    def objective(trial):
        study.set_user_attr("inside", "ok")
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            study.set_user_attrs({"x": "y"})
        seen.append(trial.number)
        return 0.0

    study.optimize(objective, 2)
    assert seen == [0, 1]
    assert study.user_attrs == {"inside": "ok"}
    study.set_user_attrs({"after": "yes"})  # free again once optimize returned


def test_decoder_may_not_set_user_attrs_exclusively():
    study = new_study()
    study.set_user_attr("k", "v")

    def decoder(value):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            study.set_user_attrs({"a": "b"})
        study.set_user_attr("a", "b")
        return value

    assert study.get_user_attr("k", decoder=decoder) == "v"
    assert study.user_attrs == {"k": "v", "a": "b"}


# --- ask and tell ------------------------------------------------------------------------------------


def test_ask_gives_a_trial_over_the_study_storage():
    study = new_study()
    trial = study.ask()
    assert isinstance(trial, kavelin.Trial)
    assert trial.storage is study.storage
    assert (trial.number, study.ask().number) == (0, 1)
    assert [t.state for t in study.trials] == [TrialState.RUNNING, TrialState.RUNNING]


def test_tell_completes_and_returns_the_trial():
    study = new_study()
    trial = study.ask()
    told = study.tell(trial.number, 2.5)
    assert isinstance(told, PersistedTrial)
    assert told.state is TrialState.COMPLETE
    assert told.values == [2.5]
    assert told.number == trial.number


def test_tell_takes_a_numpy_value():
    np = pytest.importorskip("numpy")
    study = new_study()
    assert study.tell(number=study.ask().number, values=np.float32(0.5)).values == [0.5]


@pytest.mark.parametrize(
    "state, values, expected_state",
    [
        (TrialState.FAIL, [1.0], TrialState.FAIL),
        (TrialState.FAIL, None, TrialState.FAIL),
        (TrialState.PRUNED, [float("nan")], TrialState.PRUNED),
        (TrialState.PRUNED, None, TrialState.PRUNED),
        (TrialState.COMPLETE, 3, TrialState.COMPLETE),
    ],
)
def test_tell_with_state(state, values, expected_state):
    study = new_study()
    told = study.tell(study.ask().number, values, state)
    assert told.state is expected_state
    assert told.values == ([3.0] if expected_state is TrialState.COMPLETE else None)


@pytest.mark.parametrize(
    "values, state, message",
    [
        (None, None, "Either state or values must be specified"),
        (None, TrialState.COMPLETE, "values must be specified when state is COMPLETE"),
        (None, TrialState.RUNNING, "Cannot tell running trials with values"),
        ([1.0], TrialState.RUNNING, "Cannot tell running trials with values"),
        (None, TrialState.WAITING, "Cannot tell waiting trials with values"),
        ([float("nan")], TrialState.COMPLETE, "The value NaN is not acceptable"),
        (
            [1.0, 2.0],
            TrialState.COMPLETE,
            "The number of the values 2 did not match the number of the objectives 1",
        ),
    ],
)
def test_tell_refusals_change_nothing(values, state, message):
    study = new_study()
    number = study.ask().number
    with pytest.raises(ValueError) as info:
        study.tell(number, values, state)
    assert str(info.value) == message
    assert study.trials[0].state is TrialState.RUNNING


@pytest.mark.parametrize(
    "values, message",
    [
        ([float("nan"), 1.0, float("-nan")],
         "The value NaN is not acceptable; The value NaN is not acceptable"),
        ([1.0, 2.0], "The number of the values 2 did not match the number of the objectives 1"),
        ([], "The number of the values 0 did not match the number of the objectives 1"),
    ],
)
def test_tell_infeasible_values_warn_and_fail(values, message):
    study = new_study()
    number = study.ask().number
    with pytest.warns(UserWarning) as record:
        told = study.tell(number, values)
    assert [str(w.message) for w in record] == [message]
    assert record[0].filename == __file__
    assert told.state is TrialState.FAIL
    assert told.values is None


def test_tell_warning_turned_into_error_tells_nothing():
    study = new_study()
    number = study.ask().number
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="The value NaN is not acceptable"):
            study.tell(number, float("nan"))
    assert study.trials[0].state is TrialState.RUNNING


def test_tell_core_failures():
    study = new_study()
    with pytest.raises(RuntimeError) as info:
        study.tell(5, 1.0)
    assert str(info.value).startswith("Failed to tell: TrialNotFound")
    number = study.ask().number
    study.tell(number, 1.0)
    with pytest.raises(RuntimeError) as info:
        study.tell(number, 1.0)
    assert str(info.value).startswith("Failed to tell: TrialAlreadyFinished")


@pytest.mark.parametrize(
    "args, error, note",
    [
        ((-1, 1.0), OverflowError, "number"),
        ((2**32, 1.0), OverflowError, "number"),
        ((0, 1.0, "COMPLETE"), TypeError, "state"),
        ((0, None), ValueError, None),
        ((0, object()), RuntimeError, "values"),
    ],
)
def test_tell_argument_errors(args, error, note):
    study = new_study()
    study.ask()
    with pytest.raises(error) as info:
        study.tell(*args)
    if note:
        assert f"while processing '{note}'" in notes(info.value)


def test_told_object_keeps_its_state():
    study = new_study()
    number = study.ask().number
    running = study.trials[0]
    study.tell(number, 1.0)
    assert running.state is TrialState.RUNNING
    assert study.trials[0].state is TrialState.COMPLETE


# --- trial lists ---------------------------------------------------------------------------------


def test_trials_omit_discarded_trials():
    storage = InMemoryStorage(apply_discard=True)
    study = new_study(storage=storage)
    tell_values(study, 0.0, 1.0, 2.0, 3.0)
    storage.discard_trials([study.trials[1]._trial_id])
    assert [t.number for t in study.trials] == [0, 2, 3]
    assert [t.values for t in study.get_trials()] == [[0.0], [2.0], [3.0]]


def test_get_trials_filters_by_state():
    study = new_study()
    tell_values(study, 1.0)
    study.tell(study.ask().number, state=TrialState.PRUNED)
    study.tell(study.ask().number, state=TrialState.FAIL)
    tell_values(study, 2.0)
    study.ask()
    C, P, F, R = TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL, TrialState.RUNNING
    cases = [
        ([], []),
        ([C], [0, 3]),
        ((C, P), [0, 1, 3]),
        ([P, C, C], [0, 1, 3]),
        ([R, F], [2, 4]),
        ([TrialState.WAITING], []),
    ]
    for states, numbers in cases:
        assert [t.number for t in study.get_trials(states=states)] == numbers, states
    assert [t.number for t in study.get_trials(states=None)] == [0, 1, 2, 3, 4]
    with pytest.raises(TypeError) as info:
        study.get_trials(states="COMPLETE")
    assert "while processing 'states'" in notes(info.value)
    with pytest.raises(TypeError):
        study.get_trials([C])  # keyword-only


def test_trial_lists_hold_storage_backed_objects():
    study = new_study()
    trial = study.ask()
    listed = study.trials[0]
    trial.set_user_attr("later", "seen")
    assert listed.user_attrs == {"later": "seen"}


# --- best trials -----------------------------------------------------------------------------------


def test_best_trial():
    study = new_study()
    with pytest.raises(RuntimeError) as info:
        study.best_trial
    assert str(info.value) == "Failed to get the best trial: NoCompletedTrial"
    tell_values(study, 3.0, 1.0, 2.0, 1.0)
    best = study.best_trial
    assert (best.number, best.value) == (1, 1.0)

    maximized = new_study(["maximize"])
    tell_values(maximized, 3.0, 5.0, 4.0)
    assert maximized.best_trial.number == 1


def test_best_trial_of_several_objectives_is_refused():
    study = new_study(["minimize", "maximize"])
    tell_values(study, [1.0, 2.0])
    with pytest.raises(RuntimeError) as info:
        study.best_trial
    assert str(info.value) == "Failed to get the best trial: UnsupportedMultiObjective"


def test_best_trials_is_the_pareto_front():
    study = new_study(["minimize", "maximize"])
    assert study.best_trials == []
    tell_values(study, [1.0, 1.0], [2.0, 2.0], [2.0, 0.0], [0.5, 0.5], [2.0, 2.0])
    study.tell(study.ask().number, state=TrialState.FAIL)
    assert [t.number for t in study.best_trials] == [0, 1, 3, 4]
    assert all(t.state is TrialState.COMPLETE for t in study.best_trials)


# --- enqueue_trial -----------------------------------------------------------------------------------


class Index:
    def __index__(self):
        return 7


class Real:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize(
    "value, text",
    [
        (True, "true"),
        (False, "false"),
        numpy_case(lambda np: np.bool_(True), "true"),
        (3, "i:3"),
        (-(2**63), "i:-9223372036854775808"),
        numpy_case(lambda np: np.int64(4), "i:4"),
        (Index(), "i:7"),
        (2.5, "f:0x4004000000000000"),
        numpy_case(lambda np: np.float32(0.5), "f:0x3fe0000000000000"),
        (2**64, "f:0x43f0000000000000"),
        (Real(), "f:0x3fd0000000000000"),
        ("a", "s:a"),
        ("", "s:"),
        (None, "None"),
    ],
)
def test_enqueue_trial_labels(value, text):
    study = new_study()
    study.enqueue_trial({"p": value})
    waiting = study.trials[0]
    assert waiting.state is TrialState.WAITING
    assert waiting.system_attrs["fixed_params:p"] == text


@pytest.mark.parametrize("value, name", [([1], "list"), ({}, "dict"), (object(), "object")])
def test_enqueue_trial_refuses_other_values(value, name):
    study = new_study()
    with pytest.raises(TypeError) as info:
        study.enqueue_trial({"p": value})
    assert str(info.value) == f"Unsupported type for CategoryLabel: {name}"
    assert study.trials == []


@pytest.mark.parametrize(
    "params, user_attrs, message",
    [
        ([("p", 1)], None, "'list' object is not an instance of 'dict'"),
        (None, None, "'None' is not an instance of 'dict'"),
        ({"p": 1}, [("a", "b")], "'list' object is not an instance of 'dict'"),
        ({1: 1}, None, None),
        ({"p": 1}, {"a": 1}, None),
    ],
)
def test_enqueue_trial_argument_errors(params, user_attrs, message):
    study = new_study()
    with pytest.raises(TypeError) as info:
        study.enqueue_trial(params, user_attrs)
    if message:
        assert str(info.value) == message
    assert study.trials == []


def test_enqueued_trial_is_asked_first_with_its_values():
    study = new_study()
    study.enqueue_trial({"x": 1.5, "n": 3, "c": "b"}, user_attrs={"origin": "hand"})
    trial = study.ask()
    assert trial.suggest_float("x", 0.0, 2.0) == 1.5
    assert trial.suggest_int("n", 0, 10) == 3
    assert trial.suggest_categorical("c", ["a", "b"]) == "b"
    done = study.tell(trial.number, 0.0)
    assert done.params == {"x": 1.5, "n": 3, "c": "b"}
    assert done.user_attrs == {"origin": "hand"}
    assert study.ask().number == 1


def test_enqueue_trial_refuses_a_dict_changed_while_converting():
    params = {}

    class Growing:
        def __index__(self):
            params["extra"] = 1
            return 1

    params["p"] = Growing()
    study = new_study()
    with pytest.raises(RuntimeError, match="changed size"):
        study.enqueue_trial(params)
    assert study.trials == []


# --- add_trial -----------------------------------------------------------------------------------


def test_add_trial_from_create_trial():
    study = new_study()
    added = kavelin.create_trial(
        value=0.5,
        params={"x": 0.25, "n": 2},
        distributions={"x": Distribution.float(0.0, 1.0), "n": Distribution.int(0, 4)},
        user_attrs={"k": "v"},
    )
    study.add_trial(added)
    study.add_trial(trial=added)
    trials = study.trials
    assert [t.number for t in trials] == [0, 1]
    assert trials[0].params == {"x": 0.25, "n": 2}
    assert trials[0].value == 0.5
    assert trials[0].user_attrs == {"k": "v"}
    assert study.best_trial.number == 0


def test_add_trial_keeps_the_choices_of_categorical_parameters():
    study = new_study()
    study.add_trial(
        kavelin.create_trial(
            value=1.0,
            params={"c": "b"},
            distributions={"c": Distribution.categorical(["a", "b", None])},
        )
    )
    assert study.trials[0].params == {"c": "b"}
    # Later trials draw from the same choices.
    trial = study.ask()
    assert trial.suggest_categorical("c", ["a", "b", None]) in ["a", "b", None]
    # A trial over other choices for the same name would change what stored indices mean.
    with pytest.raises(ValueError, match="Incompatible distribution for the parameter"):
        study.add_trial(
            kavelin.create_trial(
                value=1.0,
                params={"c": "b"},
                distributions={"c": Distribution.categorical(["b", "a", None])},
            )
        )
    assert len(study.trials) == 2


def test_add_trial_copies_a_trial_of_another_storage():
    source = new_study()
    trial = source.ask()
    trial.suggest_float("x", 0.0, 1.0)
    choice = trial.suggest_categorical("c", [1, 2.5, "z"])
    trial.set_user_attr("from", "source")
    source.tell(trial.number, 4.0)

    target = new_study()
    tell_values(target, 9.0)
    target.add_trial(source.trials[0])
    copied = target.trials[1]
    original = source.trials[0]
    assert copied.number == 1
    assert copied.params == original.params
    assert copied.params["c"] == choice
    assert copied.values == [4.0]
    assert copied.user_attrs == {"from": "source"}
    assert target.best_trial.number == 1


def test_add_trial_refusals():
    study = new_study()
    with pytest.raises(ValueError) as info:
        study.add_trial(kavelin.create_trial(values=[1.0, 2.0]))
    assert str(info.value) == (
        "The added trial has 2 values, which is different from the number of objectives 1 in "
        "the study."
    )
    with pytest.raises(TypeError) as info:
        study.add_trial(None)
    assert str(info.value) == "'None' is not an instance of 'PersistedTrial'"
    with pytest.raises(TypeError) as info:
        study.add_trial({"value": 1.0})
    assert str(info.value) == "'dict' object is not an instance of 'PersistedTrial'"
    assert "while processing 'trial'" in notes(info.value)
    assert study.trials == []


def test_add_trial_of_a_discarded_trial():
    storage = InMemoryStorage(apply_discard=True)
    source = new_study(storage=storage)
    tell_values(source, 1.0)
    kept = source.trials[0]
    storage.discard_trials([kept._trial_id])
    with pytest.raises(kavelin.exceptions.TrialDiscarded):
        new_study().add_trial(kept)


def test_failed_values_are_not_nan_trials():
    study = new_study()
    tell_values(study, 1.0)
    with pytest.warns(UserWarning):
        tell_values(study, math.nan)
    assert study.best_trial.number == 0


def test_shared_use_during_set_user_attrs_is_refused():
    study = new_study()
    seen = []

    class Spy:
        def items(self):
            for read in (repr, lambda s: s.user_attrs, lambda s: s.get_user_attr("a")):
                with pytest.raises(RuntimeError) as info:
                    read(study)
                seen.append(str(info.value))
            return [("a", "b")]

    study.set_user_attrs(Spy())
    assert seen == ["Already mutably borrowed"] * 3
    assert study.user_attrs == {"a": "b"}
