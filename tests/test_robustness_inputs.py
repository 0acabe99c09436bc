"""Hostile arguments for every callable of the API: each call returns or raises an ordinary
exception (an Exception, or the KeyboardInterrupt a value's own code raised). A crash, a hang or
the program-error exception fails the sweep."""

import gc
import math
import warnings

import pytest

import kavelin
from kavelin import Distribution, StudyDirection, TrialState


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("float")


class RaisingIter:
    def __iter__(self):
        raise ZeroDivisionError("iter")


class LyingSequence:
    def __len__(self):
        return 10**6

    def __getitem__(self, index):
        raise ZeroDivisionError("getitem")


class BadEqHash:
    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    def __hash__(self):
        raise ZeroDivisionError("hash")


class BadStrRepr:
    def __str__(self):
        raise ZeroDivisionError("str")

    __repr__ = __str__


class StrSub(str):
    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    __hash__ = str.__hash__


class ListSub(list):
    def __iter__(self):
        raise ZeroDivisionError("iter")

    def __len__(self):
        return 10**6


class DictSub(dict):
    def items(self):
        raise ZeroDivisionError("items")


class Interrupting:
    def __index__(self):
        raise KeyboardInterrupt

    __float__ = __index__

    def __iter__(self):
        raise KeyboardInterrupt


class WrongTypes:
    def __float__(self):
        return "x"

    def __index__(self):
        return 1.5


class ClearsDict:
    """Empties the dict it sits in while being converted."""

    def __init__(self, owner):
        self.owner = owner

    def __index__(self):
        self.owner.clear()
        self.owner.update({str(i): i for i in range(50)})
        return 1

    __float__ = __index__


def hostile_values():
    mutated = {"x": 0.5}
    mutated["y"] = ClearsDict(mutated)
    return [
        None, True, 0, -1, 2**32, 2**63, 2**64, -(2**63) - 1, 2**1000,
        math.nan, math.inf, -math.inf, -0.0, 5e-324,
        "", "\ud800", "a\x00b", "x" * 5000, b"bytes",
        [], [None], ["\ud800"], [[1.0]], (), {}, {1: "a"}, {"a": 1}, {"\ud800": "a"}, {"a": "\ud800"},
        {"x": object()}, mutated, set(), object(), object, int, Exception, KeyboardInterrupt,
        RaisingIndex(), RaisingFloat(), RaisingIter(), LyingSequence(), BadEqHash(), BadStrRepr(),
        StrSub("minimize"), ListSub([1]), DictSub(a="b"), Interrupting(), WrongTypes(), iter([1.0]),
        (x for x in [1.0]), lambda *args: 1.0, 1j, range(3), gc,
    ]


@pytest.fixture(scope="module")
def objects():
    study = kavelin.create_study(sampler=kavelin.RandomSampler(seed=0))
    study.optimize(lambda t: t.suggest_float("x", 0, 1) + len(str(t.suggest_categorical("c", ["a", None]))), 2)
    study.set_user_attr("a", "b")
    storage = study.storage
    trial = study.ask()
    trial.suggest_float("x", 0.0, 1.0)
    persisted = study.trials[0]
    context = kavelin.SamplerContext(study_id=0, trial_number=0, trial_id=0,
                                     directions=[StudyDirection.MINIMIZE])
    return {
        "study": study, "storage": storage, "trial": trial, "persisted": persisted, "context": context,
        "view": persisted.user_attrs, "queue": kavelin.InMemoryTrialQueue(),
        "persisted_study": storage.get_study(0), "dist": Distribution.float(0.0, 1.0),
    }


def failing_objective(trial):
    raise ValueError("stop")


# (callable picked from the objects, valid arguments: positional tuple, keyword dict)
CALLS = {
    "create_study": (lambda o: kavelin.create_study, (), {"study_name": "s", "direction": "minimize"}),
    "load_study": (lambda o: kavelin.load_study, ("default", None), {}),
    "copy_study": (lambda o: kavelin.copy_study, (),
                   {"from_study_name": "default", "from_storage": None, "to_storage": None,
                    "to_study_name": "copy"}),
    "create_trial": (lambda o: kavelin.create_trial, (),
                     {"value": 1.0, "params": {"x": 0.5}, "distributions": {"x": Distribution.float(0.0, 1.0)},
                      "user_attrs": {"a": "b"}, "intermediate_values": {1: 0.5}}),
    "Study": (lambda o: kavelin.Study, (0, "default", [StudyDirection.MINIMIZE], None, kavelin.RandomSampler()), {}),
    "PersistedTrial": (lambda o: kavelin.PersistedTrial, (),
                       {"trial_id": 0, "study_id": 0, "number": 0, "state": TrialState.COMPLETE, "values": [1.0]}),
    "PersistedStudy": (lambda o: kavelin.PersistedStudy, (0, "s", [StudyDirection.MINIMIZE], {"a": "b"}), {}),
    "Distribution.float": (lambda o: Distribution.float, (0.0, 1.0), {"log": False, "step": None}),
    "Distribution.int": (lambda o: Distribution.int, (0, 5), {"log": False, "step": 1}),
    "Distribution.categorical": (lambda o: Distribution.categorical, (["a", 1],), {}),
    "SamplerContext": (lambda o: kavelin.SamplerContext, (),
                       {"study_id": 0, "trial_number": 0, "trial_id": 0, "directions": [StudyDirection.MINIMIZE]}),
    "TPESampler": (lambda o: kavelin.TPESampler, (), {"seed": 1, "n_startup_trials": 2, "multivariate": True}),
    "NSGAIISampler": (lambda o: kavelin.NSGAIISampler, (),
                      {"seed": 1, "population_size": 4, "mutation_prob": 0.1, "crossover_prob": 0.9,
                       "swapping_prob": 0.5}),
    "RandomSampler": (lambda o: kavelin.RandomSampler, (), {"seed": 1}),
    "InMemoryStorage": (lambda o: kavelin.InMemoryStorage, (), {"apply_discard": True}),
    "study.optimize": (lambda o: o["study"].optimize, (failing_objective, 1), {"catch": None}),
    "study.tell": (lambda o: o["study"].tell, (99, 1.0), {"state": None}),
    "study.enqueue_trial": (lambda o: o["study"].enqueue_trial, ({"x": 0.5},), {"user_attrs": {"a": "b"}}),
    "study.add_trial": (lambda o: o["study"].add_trial, (None,), {}),
    "study.set_user_attr": (lambda o: o["study"].set_user_attr, ("k", "v"), {}),
    "study.set_user_attrs": (lambda o: o["study"].set_user_attrs, ({"k": "v"},), {}),
    "study.get_user_attr": (lambda o: o["study"].get_user_attr, ("a",), {"decoder": str, "default": 1}),
    "study.get_trials": (lambda o: o["study"].get_trials, (), {"states": [TrialState.COMPLETE]}),
    "trial.suggest_float": (lambda o: o["trial"].suggest_float, ("y", 0.0, 1.0), {"step": None, "log": False}),
    "trial.suggest_int": (lambda o: o["trial"].suggest_int, ("i", 0, 3), {"step": 1, "log": False}),
    "trial.suggest_categorical": (lambda o: o["trial"].suggest_categorical, ("c", ["a", None]), {}),
    "trial.set_user_attr": (lambda o: o["trial"].set_user_attr, ("k", "v"), {}),
    "trial.set_user_attrs": (lambda o: o["trial"].set_user_attrs, ({"k": "v"},), {}),
    "trial.set_constraint": (lambda o: o["trial"].set_constraint, ("g", 1.0), {}),
    "trial.set_constraints": (lambda o: o["trial"].set_constraints, ({"g": 1.0},), {}),
    "persisted.get_user_attr": (lambda o: o["persisted"].get_user_attr, ("a",), {"decoder": str, "default": 1}),
    "view.get": (lambda o: o["view"].get, ("a", 1), {}),
    "view.__getitem__": (lambda o: o["view"].__getitem__, ("a",), {}),
    "view.__contains__": (lambda o: o["view"].__contains__, ("a",), {}),
    "view.__eq__": (lambda o: o["view"].__eq__, ({},), {}),
    "queue.enqueue": (lambda o: o["queue"].enqueue, (1,), {}),
    "state.__eq__": (lambda o: TrialState.COMPLETE.__eq__, (1,), {}),
    "direction.__eq__": (lambda o: StudyDirection.MINIMIZE.__eq__, (0,), {}),
    "storage.create_new_study": (lambda o: o["storage"].create_new_study, ("n", [StudyDirection.MINIMIZE]), {}),
    "storage.create_new_trial": (lambda o: o["storage"].create_new_trial, (0, None), {}),
    "storage.set_trial_param": (lambda o: o["storage"].set_trial_param, (3, "z", Distribution.float(0.0, 1.0), 0.5), {}),
    "storage.set_category_labels": (lambda o: o["storage"].set_category_labels, (0, "c", ["a", None]), {}),
    "storage.get_category_labels": (lambda o: o["storage"].get_category_labels, (0, "c", 2), {}),
    "storage.set_trial_state_values": (lambda o: o["storage"].set_trial_state_values, (0, TrialState.FAIL, None), {}),
    "storage.get_trials": (lambda o: o["storage"].get_trials, (0,), {"states": None}),
    "storage.get_n_trials": (lambda o: o["storage"].get_n_trials, (0,), {"states": None}),
    "storage.get_trial": (lambda o: o["storage"].get_trial, (0,), {}),
    "storage.get_study_user_attr": (lambda o: o["storage"].get_study_user_attr, (0, "a"), {}),
    "storage.set_study_user_attrs": (lambda o: o["storage"].set_study_user_attrs, (0, {"a": "c"}), {}),
    "storage.set_trial_system_attrs": (lambda o: o["storage"].set_trial_system_attrs, (3, {"a": "c"}), {}),
    "storage.set_trial_intermediate_value": (lambda o: o["storage"].set_trial_intermediate_value, (3, 1, 0.5), {}),
    "storage.discard_trials": (lambda o: o["storage"].discard_trials, ([],), {}),
    "sampler.sample_independent": (lambda o: kavelin.RandomSampler(seed=0).sample_independent,
                                   (None, None, "x", Distribution.float(0.0, 1.0)), {}),
    "sampler.sample_joint": (lambda o: kavelin.TPESampler(seed=0).sample_joint,
                             (None, None, {"x": Distribution.float(0.0, 1.0)}), {}),
    "sampler.after_trial": (lambda o: kavelin.NSGAIISampler(seed=0).after_trial,
                            (None, None, TrialState.COMPLETE, [1.0]), {}),
    "sampler.before_trial": (lambda o: kavelin.NSGAIISampler(seed=0).before_trial, (None, None), {}),
    "persisted_study.name=": (lambda o: lambda value: setattr(o["persisted_study"], "name", value), ("n",), {}),
}

# Arguments that stand for objects of the fixture (the tables cannot name them directly).
PLACEHOLDERS = {"load_study": {1: "storage"}, "copy_study": {"from_storage": "storage", "to_storage": "storage"},
                "Study": {3: "storage"}, "study.add_trial": {0: "persisted"}}
SAMPLER_PLACEHOLDERS = {0: "context", 1: "storage"}


# What the sweep's tell warns of, from the hostile values standing for its value.
TELL_WARNINGS = {"study.tell": {
    "The value NaN is not acceptable",
    "The number of the values 0 did not match the number of the objectives 1",
    "The number of the values 3 did not match the number of the objectives 1",
    "The number of the values 5 did not match the number of the objectives 1",
}}


def resolve(name, objects, args, kwargs):
    args, kwargs = list(args), dict(kwargs)
    places = PLACEHOLDERS.get(name, SAMPLER_PLACEHOLDERS if name.startswith("sampler.") else {})
    for where, key in places.items():
        if isinstance(where, int):
            args[where] = objects[key]
        else:
            kwargs[where] = objects[key]
    return args, kwargs


def call_survives(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except (Exception, KeyboardInterrupt):
        pass


@pytest.mark.parametrize("name", sorted(CALLS))
def test_each_argument_replaced_by_hostile_values(name, objects):
    make, args, kwargs = CALLS[name]
    function = make(objects)
    args, kwargs = resolve(name, objects, args, kwargs)
    # What earlier tests left for the collector warns (if at all) before the recording starts.
    gc.collect()
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        call_survives(function, args, kwargs)  # the valid call itself
        for value in hostile_values():
            for i in range(len(args)):
                call_survives(function, args[:i] + [value] + args[i + 1:], kwargs)
            for key in kwargs:
                call_survives(function, args, {**kwargs, key: value})
            # Extra, missing and mixed-up arguments.
            call_survives(function, args + [value], kwargs)
            call_survives(function, args[:-1], {**kwargs, "unexpected": value})
        gc.collect()
    # Only tell warns: a value it cannot record fails the trial with a warning instead of raising.
    given = {(w.category, str(w.message)) for w in warned}
    assert given == {(UserWarning, text) for text in TELL_WARNINGS.get(name, ())}


@pytest.mark.parametrize(
    "call",
    [
        lambda o: Distribution.categorical(range(10**18)),
        lambda o: o["trial"].suggest_categorical("huge", range(10**18)),
        lambda o: o["storage"].set_category_labels(0, "huge", range(10**18)),
        lambda o: kavelin.create_study(directions=range(10**18)),
    ],
)
def test_sequences_too_long_to_copy_fail_at_once(call, objects):
    with pytest.raises((MemoryError, OverflowError)):
        call(objects)


def test_objects_stay_usable_after_the_sweep(objects):
    study = objects["study"]
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), 2)
    assert all(t.state.is_finished() or t.state in (TrialState.RUNNING, TrialState.WAITING) for t in study.trials)
    assert objects["storage"].get_study(0).name == "default"
