"""Study.optimize: the loop, what an objective may return or raise, catch, infeasible values, threads,
and the default sampler learning."""

import fractions
import decimal
import math
import statistics
import threading
import warnings

import pytest

import kavelin
from kavelin import RandomSampler, TrialState
from kavelin.exceptions import TrialPruned
from numpy_cases import numpy_case

NOT_VALUES = "Objective function must return either int, float or tuple[int | float]. error="


def new_study(directions=("minimize",), sampler=None):
    return kavelin.create_study(
        directions=list(directions), sampler=sampler or RandomSampler(seed=3)
    )


def states(study):
    return [t.state for t in study.trials]


def test_signature_and_arguments():
    study = new_study()
    assert study.optimize.__text_signature__ == "($self, objective, n_trials, catch=None)"
    assert study.optimize(lambda t: 1.0, 0) is None
    assert study.trials == []
    study.optimize(objective=lambda t: 1.0, n_trials=2, catch=None)
    assert len(study.trials) == 2
    for bad, error in [(-1, OverflowError), (1.5, TypeError), ("3", TypeError)]:
        with pytest.raises(error) as info:
            study.optimize(lambda t: 1.0, bad)
        assert "while processing 'n_trials'" in info.value.__notes__
    assert len(study.trials) == 2


@pytest.mark.parametrize(
    "result, values",
    [
        (1.5, [1.5]),
        (2, [2.0]),
        (True, [1.0]),
        numpy_case(lambda np: np.float64(0.25), [0.25]),
        # Numbers of other types count by their float value.
        numpy_case(lambda np: np.float32(0.5), [0.5]),
        numpy_case(lambda np: np.int64(3), [3.0]),
        (decimal.Decimal("2.5"), [2.5]),
        (fractions.Fraction(1, 4), [0.25]),
        numpy_case(lambda np: np.array(1.5), [1.5]),
    ],
)
def test_single_results(result, values):
    study = new_study()
    study.optimize(lambda t: result, 1)
    (trial,) = study.trials
    assert trial.state is TrialState.COMPLETE
    assert trial.values == values


class FloatSub(float):
    pass


@pytest.mark.parametrize(
    "result, values",
    [
        ((1, 2.5), [1.0, 2.5]),
        ([FloatSub(-1.0), True], [-1.0, 1.0]),
        ((x for x in (1, 2.5)), [1.0, 2.5]),
        numpy_case(lambda np: np.array([0.5, 3.0]), [0.5, 3.0]),
        ({1: "a", 2: "b"}, [1.0, 2.0]),  # a dict gives its keys
        numpy_case(lambda np: [np.int32(4), decimal.Decimal("0.5")], [4.0, 0.5]),
    ],
)
def test_several_results(result, values):
    study = new_study(["minimize", "maximize"])
    study.optimize(lambda t: result, 1)
    assert study.trials[0].values == values


def test_float_subclass_minus_one():
    study = new_study()
    study.optimize(lambda t: FloatSub(-1.0), 1)
    assert study.trials[0].values == [-1.0]


def failing_iterator():
    yield 1.0
    raise ZeroDivisionError("inside")


@pytest.mark.parametrize(
    "result, error, text",
    [
        (None, RuntimeError, NOT_VALUES + "PyErr { type: <class 'TypeError'>"),
        (object(), RuntimeError, NOT_VALUES + "PyErr { type: <class 'TypeError'>"),
        ("ab", TypeError, None),
        (["1.0"], TypeError, None),
        ([2**64], OverflowError, None),
        (10**400, RuntimeError, "Failed to extract f64: PyErr { type: <class 'OverflowError'>"),
        (failing_iterator(), RuntimeError, NOT_VALUES + "PyErr { type: <class 'ZeroDivisionError'>"),
    ],
)
def test_results_that_are_not_values_fail_the_trial(result, error, text):
    study = new_study()
    with pytest.raises(error) as info:
        study.optimize(lambda t: result, 3)
    if text:
        assert str(info.value).startswith(text)
    assert states(study) == [TrialState.FAIL]


def test_empty_text_and_empty_list_give_no_values():
    study = new_study()
    with pytest.warns(UserWarning) as record:
        study.optimize(lambda t: "", 1)
        study.optimize(lambda t: [], 1)
    assert [str(w.message) for w in record] == [
        "The number of the values 0 did not match the number of the objectives 1"
    ] * 2
    assert states(study) == [TrialState.FAIL] * 2


def test_infeasible_values_warn_and_the_loop_goes_on():
    study = new_study()
    results = iter([float("nan"), [1.0, 2.0], 0.5])
    with pytest.warns(UserWarning) as record:
        study.optimize(lambda t: next(results), 3)
    assert [str(w.message) for w in record] == [
        "The value NaN is not acceptable",
        "The number of the values 2 did not match the number of the objectives 1",
    ]
    assert all(w.filename == __file__ for w in record)
    assert states(study) == [TrialState.FAIL, TrialState.FAIL, TrialState.COMPLETE]
    assert study.trials[0].values is None


def test_warning_turned_into_error_leaves_the_trial_running():
    study = new_study()
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="The value NaN is not acceptable"):
            study.optimize(lambda t: float("nan"), 5)
    assert states(study) == [TrialState.RUNNING]


class MyPruned(TrialPruned):
    pass


def test_pruned_trials():
    study = new_study()
    raised = iter([TrialPruned("a"), MyPruned("b"), None])

    def objective(trial):
        error = next(raised)
        if error:
            raise error
        return 1.0

    assert study.optimize(objective, 3) is None
    assert states(study) == [TrialState.PRUNED, TrialState.PRUNED, TrialState.COMPLETE]


def raising(error_type):
    def objective(trial):
        raise error_type("boom")

    return objective


@pytest.mark.parametrize(
    "catch, error_type",
    [
        (ValueError, ValueError),
        ((ValueError,), ValueError),
        ([KeyError, ValueError], ValueError),
        (LookupError, KeyError),  # a base class catches its subclasses
        (BaseException, KeyboardInterrupt),
        (iter([RuntimeError]), RuntimeError),
    ],
)
def test_caught_exceptions_fail_trials_and_the_loop_goes_on(catch, error_type):
    study = new_study()
    assert study.optimize(raising(error_type), 3, catch=catch) is None
    assert states(study) == [TrialState.FAIL] * 3


@pytest.mark.parametrize(
    "catch, error_type",
    [(None, ValueError), ([], ValueError), (KeyError, ValueError), ([], KeyboardInterrupt)],
)
def test_other_exceptions_fail_the_trial_and_end_the_loop(catch, error_type):
    study = new_study()
    objective = raising(error_type)
    with pytest.raises(error_type, match="boom") as info:
        study.optimize(objective, 3, catch=catch)
    assert states(study) == [TrialState.FAIL]
    # The objective's own exception, with its own frame in the traceback.
    assert info.traceback[-1].name == "objective"


def test_not_values_result_can_be_caught():
    study = new_study()
    study.optimize(lambda t: None, 2, catch=RuntimeError)
    assert states(study) == [TrialState.FAIL] * 2


BAD_CATCH = "The catch argument must be an exception class or an iterable of exception classes."


@pytest.mark.parametrize(
    "catch, message",
    [
        (1, "'int' object is not iterable"),
        (int, "'type' object is not iterable"),
        ([int], BAD_CATCH),
        (["ValueError"], BAD_CATCH),
        ("ValueError", BAD_CATCH),
        ([ValueError, 3], BAD_CATCH),
    ],
)
def test_bad_catch_is_refused_before_any_trial(catch, message):
    study = new_study()
    for n_trials in (0, 2):
        with pytest.raises(TypeError) as info:
            study.optimize(lambda t: 1.0, n_trials, catch=catch)
        assert str(info.value) == message
    assert study.trials == []


def test_catch_iteration_error_is_raised():
    def broken():
        yield ValueError
        raise OSError("catch list")

    study = new_study()
    with pytest.raises(OSError, match="catch list"):
        study.optimize(lambda t: 1.0, 1, catch=broken())
    assert study.trials == []


def test_objective_gets_a_fresh_trial_each_time():
    study = new_study()
    seen = []

    def objective(trial):
        seen.append((type(trial), trial.number, trial.storage is study.storage))
        x = trial.suggest_float("x", -1.0, 1.0)
        n = trial.suggest_int("n", 1, 3)
        c = trial.suggest_categorical("c", ["u", "v"])
        return x * x + n + (c == "v")

    study.optimize(objective, 4)
    assert seen == [(kavelin.Trial, i, True) for i in range(4)]
    for trial in study.trials:
        assert trial.state is TrialState.COMPLETE
        assert set(trial.params) == {"x", "n", "c"}


def test_tell_failure_keeps_the_objective_exception_as_context():
    study = new_study()

    def objective(trial):
        study.tell(trial.number, 1.0)
        raise ValueError("after telling")

    with pytest.raises(RuntimeError) as info:
        study.optimize(objective, 3)
    assert str(info.value).startswith("Failed to tell: TrialAlreadyFinished")
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "after telling"
    assert states(study) == [TrialState.COMPLETE]


def test_tell_failure_after_values_ends_the_loop():
    study = new_study()

    def objective(trial):
        study.tell(trial.number, state=TrialState.PRUNED)
        return 1.0

    with pytest.raises(RuntimeError, match="^Failed to tell: TrialAlreadyFinished"):
        study.optimize(objective, 3)
    assert states(study) == [TrialState.PRUNED]


def test_tell_failure_after_pruning_or_catching():
    study = new_study()

    def objective(trial):
        study.tell(trial.number, 2.0)
        raise TrialPruned()

    with pytest.raises(RuntimeError, match="^Failed to tell: ") as info:
        study.optimize(objective, 3, catch=ValueError)
    assert isinstance(info.value.__context__, TrialPruned)


def test_several_threads_share_one_study():
    study = new_study(sampler=kavelin.TPESampler(seed=1, n_startup_trials=5))
    errors = []

    def objective(trial):
        x = trial.suggest_float("x", -5.0, 5.0)
        c = trial.suggest_categorical("c", ["a", "b", "c"])
        return x * x + (c == "a")

    def run():
        try:
            study.optimize(objective, 25)
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    trials = study.trials
    assert [t.number for t in trials] == list(range(100))
    assert all(t.state is TrialState.COMPLETE for t in trials)


def test_optimize_runs_enqueued_trials_first():
    study = new_study()
    study.enqueue_trial({"x": 0.75})
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), 2)
    assert study.trials[0].params == {"x": 0.75}


def branin(trial):
    x = trial.suggest_float("x", -5.0, 10.0)
    y = trial.suggest_float("y", 0.0, 15.0)
    b = 5.1 / (4 * math.pi**2)
    c = 5 / math.pi
    t = 1 / (8 * math.pi)
    return (y - b * x * x + c * x - 6) ** 2 + 10 * (1 - t) * math.cos(x) + 10


def test_default_sampler_beats_random_search_on_branin():
    def best(sampler):
        study = kavelin.create_study(sampler=sampler)
        study.optimize(branin, 100)
        return study.best_trial.value

    tpe = [best(kavelin.TPESampler(seed=seed)) for seed in range(8)]
    rnd = [best(RandomSampler(seed=seed)) for seed in range(8)]
    assert statistics.median(tpe) < statistics.median(rnd)
    assert min(tpe) > 0.397  # the global minimum is 0.397887...


def test_default_study_learns():
    study = kavelin.create_study()
    study.optimize(branin, 100)
    assert isinstance(study.sampler, kavelin.TPESampler)
    assert study.best_trial.value < 1.5


def test_multi_objective_optimize_gives_a_front():
    study = kavelin.create_study(
        directions=["minimize", "minimize"], sampler=kavelin.NSGAIISampler(seed=2, population_size=8)
    )

    def objective(trial):
        x = trial.suggest_float("x", 0.0, 1.0)
        return x, (1 - x) ** 2

    study.optimize(objective, 40)
    front = study.best_trials
    assert front
    for trial in front:
        for other in study.trials:
            dominates = all(o <= v for o, v in zip(other.values, trial.values)) and (
                other.values != trial.values
            )
            assert not dominates
