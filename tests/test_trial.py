"""Trial: the live trial of an objective, its suggest methods, user attributes and constraints."""

import math
import subprocess
import sys
import textwrap
import threading

import pytest

import kavelin
from kavelin import Trial, TrialState

MIN64, MAX64 = -(2**63), 2**63 - 1


@pytest.fixture
def study():
    return kavelin.create_study()


@pytest.fixture
def trial(study):
    return study.ask()


def stored(study, number=0):
    return study.trials[number]


def stored_high(study, name, number=0):
    return stored(study, number).distributions[name].to_dict()["high"]


# --- class and properties ---------------------------------------------------------------------


def test_class_surface():
    assert Trial.__module__ == "kavelin"
    with pytest.raises(TypeError):
        Trial()
    signatures = {
        "suggest_float": "($self, name, low, high, step=None, log=False)",
        "suggest_int": "($self, name, low, high, step=1, log=False)",
        "suggest_categorical": "($self, name, choices)",
        "set_user_attr": "($self, key, value)",
        "set_user_attrs": "($self, attrs)",
        "set_constraint": "($self, key, value)",
        "set_constraints": "($self, constraints)",
    }
    for name, text in signatures.items():
        assert getattr(Trial, name).__text_signature__ == text


def test_properties(study):
    first, second = study.ask(), study.ask()
    assert isinstance(first, Trial)
    assert (first.number, second.number) == (0, 1)
    assert first.study_id == study._study_id
    assert first._trial_id != second._trial_id
    assert first.storage is study._storage
    assert first.user_attrs == {}
    with pytest.raises(AttributeError):
        first.number = 5


def test_a_trial_outlives_its_study():
    study = kavelin.create_study()
    trial = study.ask()
    storage = study._storage
    del study
    assert 0.0 <= trial.suggest_float("x", 0.0, 1.0) <= 1.0
    assert trial.storage is storage


def test_log_accepts_numpy_booleans(trial):
    numpy = pytest.importorskip("numpy")
    assert 1e-3 <= trial.suggest_float("x", 1e-3, 1.0, log=numpy.bool_(True)) <= 1.0
    assert 1 <= trial.suggest_int("n", 1, 9, log=numpy.bool_(False)) <= 9


# --- suggest_float ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "low, high, step, expected_high",
    [
        (0.0, 1.0, 0.3, 0.8999999999999999),
        (0.0, 1.0, 0.25, 1.0),
        (0.0, 1.0, 0.1, 1.0),  # remainder within the tolerance keeps the high end
        (0.0, 1.0000000000000002, 0.5, 1.0000000000000002),
        (0.0, 1.0, None, 1.0),
    ],
)
def test_float_high_aligned_to_the_grid(study, low, high, step, expected_high):
    trial = study.ask()
    value = trial.suggest_float("x", low, high, step=step)
    assert low <= value <= expected_high
    assert stored_high(study, "x") == expected_high
    assert stored(study).internal_params == {"x": value}


def test_float_values_lie_on_their_grid(study):
    for _ in range(30):
        trial = study.ask()
        x = trial.suggest_float("x", -1.0, 1.0, step=0.25)
        y = trial.suggest_float("y", 1e-3, 1e3, log=True)
        z = trial.suggest_float("z", 5.0, 5.0)
        assert -1.0 <= x <= 1.0 and (x + 1.0) / 0.25 == round((x + 1.0) / 0.25)
        assert 1e-3 <= y <= 1e3
        assert z == 5.0
        study.tell(trial.number, x + y)


def test_float_accepts_ints_and_index_objects(trial):
    class Half:
        def __float__(self):
            return 0.5

    assert trial.suggest_float("a", 0, 1) <= 1.0
    assert trial.suggest_float("b", Half(), Half()) == 0.5


# --- suggest_int ------------------------------------------------------------------------------


def test_int_high_aligned_to_the_grid(study):
    trial = study.ask()
    value = trial.suggest_int("n", 0, 10, step=3)
    assert value in (0, 3, 6, 9) and type(value) is int
    assert stored_high(study, "n") == 9
    assert stored(study).params == {"n": value}


def test_int_full_range_with_a_step_does_not_overflow(study):
    trial = study.ask()
    value = trial.suggest_int("n", MIN64, MAX64, step=2)
    assert MIN64 <= value <= MAX64
    assert stored_high(study, "n") == MAX64 - 1
    trial.suggest_int("m", MIN64, MAX64)
    assert stored_high(study, "m") == MAX64


def test_int_values_lie_on_their_grid(study):
    for _ in range(30):
        trial = study.ask()
        n = trial.suggest_int("n", -7, 20, step=3)
        m = trial.suggest_int("m", 1, 1000, log=True)
        assert -7 <= n <= 20 and (n + 7) % 3 == 0
        assert 1 <= m <= 1000
        study.tell(trial.number, n + m)


# --- suggest_categorical ----------------------------------------------------------------------


class MyFloat(float):
    pass


def test_categorical_returns_the_callers_own_choice(study):
    choices = [1, 2.5, "a", True, None, MyFloat(0.5)]
    seen = set()
    for _ in range(40):
        trial = study.ask()
        value = trial.suggest_categorical("c", choices)
        assert any(value is choice for choice in choices)
        seen.add(id(value))
        index = stored(study, trial.number).internal_params["c"]
        assert stored(study, trial.number).params["c"] == choices[int(index)]
        study.tell(trial.number, 0.0)
    assert len(seen) > 1


def test_categorical_accepts_any_sequence(trial):
    assert trial.suggest_categorical("t", ("x", "y")) in ("x", "y")
    assert trial.suggest_categorical("r", range(3)) in (0, 1, 2)


def test_categorical_labels_are_stored_on_the_study(study):
    trial = study.ask()
    trial.suggest_categorical("c", [1, 2.5, "a", True, None])
    dist = stored(study).distributions["c"]
    assert dist.to_dict() == {"type": "CategoricalDistribution", "choices": [1, 2.5, "a", True, None]}


def test_categorical_nothing_stored_on_a_bad_choice(study):
    trial = study.ask()
    with pytest.raises(RuntimeError, match="^Unsupported type for categorical choice$"):
        trial.suggest_categorical("c", [1, [2]])
    with pytest.raises(RuntimeError, match=r"^Failed to extract i64: PyErr \{ type: <class 'OverflowError'>"):
        trial.suggest_categorical("c", [2**70])
    assert stored(study).params == {}
    assert stored(study).distributions == {}


def test_categorical_with_other_choices_than_stored(study):
    trial = study.ask()
    trial.suggest_categorical("c", ["a", "b"])
    with pytest.raises(RuntimeError, match="^Failed to suggest categorical: IncompatibleDistribution"):
        study.ask().suggest_categorical("c", ["a", "b", "c"])


# --- refused arguments ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda t: t.suggest_float("x", "a", 1.0), TypeError, "low"),
        (lambda t: t.suggest_float("x", 0.0, None), TypeError, "high"),
        (lambda t: t.suggest_float("x", 0.0, 1.0, step="s"), TypeError, "step"),
        (lambda t: t.suggest_float("x", 0.0, 1.0, log=None), TypeError, "log"),
        (lambda t: t.suggest_float("x", 0.0, 1.0, log=1), TypeError, "log"),
        (lambda t: t.suggest_float(1, 0.0, 1.0), TypeError, "name"),
        (lambda t: t.suggest_float("\ud800", 0.0, 1.0), UnicodeEncodeError, "name"),
        (lambda t: t.suggest_int("n", 0.5, 3), TypeError, "low"),
        (lambda t: t.suggest_int("n", 0, 2**63), OverflowError, "high"),
        (lambda t: t.suggest_int("n", 0, 3, step=None), TypeError, "step"),
        (lambda t: t.suggest_int("n", 0, 3, log="yes"), TypeError, "log"),
        (lambda t: t.suggest_categorical("c", "abc"), TypeError, "choices"),
        (lambda t: t.suggest_categorical("c", {"a": 1}), TypeError, "choices"),
        (lambda t: t.suggest_categorical("c", 3), TypeError, "choices"),
        (lambda t: t.set_user_attr("a", 1), TypeError, "value"),
        (lambda t: t.set_user_attr(None, "a"), TypeError, "key"),
        (lambda t: t.set_constraint("c", "x"), TypeError, "value"),
    ],
)
def test_conversion_errors_carry_the_note(study, call, exc, note):
    trial = study.ask()
    with pytest.raises(exc) as info:
        call(trial)
    assert info.value.__notes__ == [f"while processing '{note}'"]
    assert stored(study).params == {} and stored(study).user_attrs == {}


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda t: t.suggest_float("x", math.nan, 1.0), "The bounds of 'x' must not be NaN (low=NaN, high=1.0)."),
        (lambda t: t.suggest_float("x", 0.0, math.nan), "The bounds of 'x' must not be NaN (low=0.0, high=NaN)."),
        (lambda t: t.suggest_float("x", 0.0, 1.0, step=0.0), "The step of 'x' must be positive, got 0.0."),
        (lambda t: t.suggest_float("x", 0.0, 1.0, step=-0.5), "The step of 'x' must be positive, got -0.5."),
        (lambda t: t.suggest_float("x", 0.0, 1.0, step=math.nan), "The step of 'x' must be positive, got NaN."),
        (lambda t: t.suggest_float("x", 1.0, 0.0), "The range of 'x' is empty: low 1.0 is greater than high 0.0."),
        (lambda t: t.suggest_float("x", 1.0, 0.0, step=0.5), "The range of 'x' is empty: low 1.0 is greater than high 0.0."),
        (lambda t: t.suggest_float("x", 0.0, 1.0, log=True), "The log-scaled range of 'x' needs low above 0, got 0.0."),
        (lambda t: t.suggest_int("n", 0, 10, step=0), "The step of 'n' must be positive, got 0."),
        (lambda t: t.suggest_int("n", 0, 10, step=-2), "The step of 'n' must be positive, got -2."),
        (lambda t: t.suggest_int("n", MIN64, MAX64, step=0), "The step of 'n' must be positive, got 0."),
        (lambda t: t.suggest_int("n", 3, 2), "The range of 'n' is empty: low 3 is greater than high 2."),
        (lambda t: t.suggest_int("n", MAX64, MIN64, step=2), f"The range of 'n' is empty: low {MAX64} is greater than high {MIN64}."),
        (lambda t: t.suggest_int("n", 0, 10, log=True), "The log-scaled range of 'n' needs low above 0, got 0."),
        (lambda t: t.suggest_categorical("c", []), "The choices of 'c' must not be empty."),
        (lambda t: t.suggest_categorical("c", ()), "The choices of 'c' must not be empty."),
    ],
)
def test_invalid_distributions_are_refused(study, call, text):
    trial = study.ask()
    with pytest.raises(ValueError) as info:
        call(trial)
    assert str(info.value) == text
    assert stored(study).params == {} and stored(study).distributions == {}
    # The trial stays usable.
    assert 0.0 <= trial.suggest_float("ok", 0.0, 1.0) <= 1.0


def test_binding_errors(trial):
    with pytest.raises(TypeError):
        trial.suggest_float("x", 0.0)
    with pytest.raises(TypeError):
        trial.suggest_int("n", 0, 1, 1, False, 5)
    with pytest.raises(TypeError):
        trial.suggest_categorical(name="c")
    with pytest.raises(TypeError):
        trial.set_user_attr("a")


def test_core_errors_are_wrapped(study):
    trial = study.ask()
    trial.suggest_float("x", 0.0, 1.0)
    with pytest.raises(RuntimeError, match="^Failed to suggest int: IncompatibleDistribution"):
        trial.suggest_int("x", 0, 1)
    study.tell(trial.number, 1.0)
    with pytest.raises(RuntimeError, match="^Failed to suggest float: TrialAlreadyFinished"):
        trial.suggest_float("y", 0.0, 1.0)


# --- user attributes and constraints ----------------------------------------------------------


def test_set_user_attr(study):
    trial = study.ask()
    trial.set_user_attr("a", "1")
    trial.set_user_attr(key="a", value="2")
    assert trial.set_user_attrs({"b": "[1, 2]", "c": "x"}) is None
    assert trial.user_attrs == {"a": "2", "b": "[1, 2]", "c": "x"}
    assert stored(study).user_attrs == {"a": "2", "b": "[1, 2]", "c": "x"}


@pytest.mark.parametrize("attrs", [[("a", "1")], {"a": 1}, {1: "a"}, None])
def test_set_user_attrs_conversion_errors_have_no_note(trial, attrs):
    with pytest.raises(TypeError) as info:
        trial.set_user_attrs(attrs)
    assert not hasattr(info.value, "__notes__")
    assert trial.user_attrs == {}


def test_user_attrs_of_a_finished_trial(study):
    trial = study.ask()
    trial.set_user_attr("a", "1")
    study.tell(trial.number, 1.0)
    with pytest.raises(RuntimeError, match="^Failed to set user attr: TrialAlreadyFinished$"):
        trial.set_user_attr("a", "2")
    with pytest.raises(RuntimeError, match="^Failed to set user attrs: TrialAlreadyFinished$"):
        trial.set_user_attrs({"b": "2"})
    assert trial.user_attrs == {"a": "1"}
    with pytest.raises(RuntimeError, match="^Failed to set constraints: TrialAlreadyFinished"):
        trial.set_constraint("c", 1.0)


def test_constraints(study, capfd):
    trial = study.ask()
    assert trial.set_constraint("c0", 1.0) is None
    assert stored(study).system_attrs.get("constraints:c0") == "1"
    assert capfd.readouterr().err == ""
    assert trial.set_constraint("c0", 2.0) is None
    assert capfd.readouterr().err == "Warning: The constraint 'c0' is already set. No constraint was updated.\n"
    assert stored(study).system_attrs["constraints:c0"] == "1"
    trial.set_constraints({"c1": -0.5, "c0": 3.0})
    assert "constraints:c1" not in stored(study).system_attrs
    trial.set_constraints({"c2": -0.5, "c3": 2.5})
    assert stored(study).constraints == {"c0": 1.0, "c2": -0.5, "c3": 2.5}


def test_constraint_errors(study):
    trial = study.ask()
    with pytest.raises(RuntimeError) as info:
        trial.set_constraint("c0", math.nan)
    assert str(info.value).startswith(
        "Failed to set constraints: Unexpected: The constraint value of 'c0' should not be NaN. (at "
    )
    with pytest.raises(TypeError) as info:
        trial.set_constraints({"c": "x"})
    assert not hasattr(info.value, "__notes__")
    with pytest.raises(TypeError):
        trial.set_constraints([("c", 1.0)])
    assert stored(study).constraints == {}


# --- concurrency ------------------------------------------------------------------------------


class BlockingSampler:
    """Draws the low end of every range, after waiting for the test's signal."""

    support_joint_sampling = False

    def __init__(self):
        self.entered = threading.Event()
        self.proceed = threading.Event()

    def before_trial(self, context, storage):
        pass

    def sample_independent(self, context, storage, name, distribution):
        self.entered.set()
        assert self.proceed.wait(30)
        return distribution.to_dict().get("low", 0)

    def sample_joint(self, context, storage, search_space):
        return {}

    def after_trial(self, context, storage, state, values):
        pass


def study_with_python_sampler(sampler):
    return kavelin.create_study(sampler=sampler)


def test_a_trial_in_use_refuses_other_calls():
    sampler = BlockingSampler()
    study = study_with_python_sampler(sampler)
    trial = study.ask()
    results = []
    worker = threading.Thread(target=lambda: results.append(trial.suggest_float("x", 0.25, 1.0)))
    worker.start()
    try:
        assert sampler.entered.wait(30)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            trial.number
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            trial.suggest_int("n", 0, 3)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            trial.set_user_attr("a", "b")
    finally:
        sampler.proceed.set()
        worker.join(30)
    assert results == [0.25]
    assert trial.number == 0  # free again


def test_suggest_releases_the_interpreter_lock():
    study_with_python_sampler(BlockingSampler())
    # Two trials share one sampler written in Python. The first blocks inside the sampler while
    # holding the sampler's object lock; the second then waits for that lock. If the second waited
    # with the interpreter lock held, the main thread could never release the first: a deadlock.
    # Run in a child process so that a regression fails instead of hanging the test run.
    script = textwrap.dedent(
        """
        import threading, kavelin

        class Sampler:
            support_joint_sampling = False
            def __init__(self):
                self.entered = threading.Event()
                self.proceed = threading.Event()
            def before_trial(self, context, storage):
                pass
            def sample_independent(self, context, storage, name, distribution):
                if name == "first":
                    self.entered.set()
                    assert self.proceed.wait(60)
                return 0.5
            def sample_joint(self, context, storage, search_space):
                return {}
            def after_trial(self, context, storage, state, values):
                pass

        sampler = Sampler()
        study = kavelin.create_study(sampler=sampler)
        a, b = study.ask(), study.ask()
        out = []
        first = threading.Thread(target=lambda: out.append(a.suggest_float("first", 0.0, 1.0)))
        first.start()
        assert sampler.entered.wait(60)
        second = threading.Thread(target=lambda: out.append(b.suggest_float("second", 0.0, 1.0)))
        second.start()
        second.join(0.5)        # give it time to block on the sampler's lock
        sampler.proceed.set()   # needs the interpreter lock
        first.join(60)
        second.join(60)
        print(sorted(out))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[0.5, 0.5]"
