"""Parameter importance: PedAnovaImportanceEvaluator and get_param_importances."""

import inspect
import math
import re
import threading
import time
import warnings
from collections import Counter

import pytest

import _kavelin
import kavelin
from dict_storage import DictStorage
from kavelin import Distribution, InMemoryStorage, PersistedTrial, RandomSampler, TrialState
from kavelin.importance import PedAnovaImportanceEvaluator, get_param_importances

CONDITION = "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must be satisfied"
NO_EFFECT = "If `evaluate_on_local` is False, `region_quantile` has no effect."


def notes(error):
    return getattr(error, "__notes__", [])


def new_study(directions=("minimize",), storage=None):
    return kavelin.create_study(
        storage=storage, directions=list(directions), sampler=RandomSampler(seed=3)
    )


def add(study, values, params, distributions, state=TrialState.COMPLETE):
    study.add_trial(
        kavelin.create_trial(
            state=state,
            values=values if state == TrialState.COMPLETE else None,
            params=params,
            distributions=distributions,
        )
    )


X = Distribution.float(0.0, 1.0)
Y = Distribution.float(0.0, 1.0)
C = Distribution.categorical(["a", "b", "c"])


def relevant_study(n=30, study=None):
    """x decides the objective, y is noise, c matters a little."""
    study = study or new_study()
    for i in range(n):
        x = i / (n - 1)
        y = (i * 0.618034) % 1.0
        c = "abc"[i % 3]
        add(study, [x * x + (0.05 if c == "a" else 0.0)], {"x": x, "y": y, "c": c},
            {"x": X, "y": Y, "c": C})
    return study


# --- surface ---------------------------------------------------------------------------------------


def test_surface():
    assert PedAnovaImportanceEvaluator.__module__ == "kavelin.importance"
    assert get_param_importances.__module__ == "_kavelin"
    assert PedAnovaImportanceEvaluator.__text_signature__ == (
        "(*, target_quantile=0.1, region_quantile=1.0, evaluate_on_local=True)"
    )
    assert PedAnovaImportanceEvaluator.evaluate.__text_signature__ == (
        "($self, study, params=None, *, target=None)"
    )
    assert get_param_importances.__text_signature__ == (
        "(study, *, evaluator=None, params=None, target=None, normalize=True)"
    )
    names = list(_kavelin.__all__)
    i = names.index("get_param_importances")
    assert names[i + 1] == "PedAnovaImportanceEvaluator"
    assert names.index("RandomSampler") < i
    assert kavelin.PedAnovaImportanceEvaluator is PedAnovaImportanceEvaluator
    assert kavelin.importance.__all__ == ["PedAnovaImportanceEvaluator", "get_param_importances"]
    with pytest.raises(TypeError):
        type("Sub", (PedAnovaImportanceEvaluator,), {})
    assert not hasattr(PedAnovaImportanceEvaluator(), "__dict__")


# --- constructor -----------------------------------------------------------------------------------


def test_constructor_defaults_give_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        PedAnovaImportanceEvaluator()
        PedAnovaImportanceEvaluator(evaluate_on_local=False)
        PedAnovaImportanceEvaluator(target_quantile=0.5, region_quantile=1)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"target_quantile": 0.0},
        {"target_quantile": 0.5, "region_quantile": 0.5},
        {"region_quantile": 1.5},
        {"target_quantile": math.nan},
        {"region_quantile": math.nan},
        {"target_quantile": 1},
        {"target_quantile": -0.1},
        {"target_quantile": 0.6, "region_quantile": 0.5},
        {"target_quantile": 0.5, "region_quantile": 0.5, "evaluate_on_local": False},
    ],
)
def test_constructor_refuses_quantiles(kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # never warns before refusing
        with pytest.raises(ValueError) as info:
            PedAnovaImportanceEvaluator(**kwargs)
    assert str(info.value) == CONDITION


@pytest.mark.parametrize(
    "args, kwargs, note",
    [
        ((0.1,), {}, None),
        ((), {"evaluate_on_local": 1}, "evaluate_on_local"),
        ((), {"target_quantile": None}, "target_quantile"),
        ((), {"region_quantile": "1"}, "region_quantile"),
        ((), {"quantile": 0.1}, None),
    ],
)
def test_constructor_argument_errors(args, kwargs, note):
    with pytest.raises(TypeError) as info:
        PedAnovaImportanceEvaluator(*args, **kwargs)
    if note:
        assert notes(info.value) == [f"while processing '{note}'"]


def test_constructor_conversion_error_comes_before_the_check():
    with pytest.raises(TypeError):
        PedAnovaImportanceEvaluator(target_quantile=0.0, evaluate_on_local="yes")


def test_constructor_warns_when_region_quantile_has_no_effect():
    with pytest.warns(UserWarning, match=NO_EFFECT) as record:
        PedAnovaImportanceEvaluator(region_quantile=0.5, evaluate_on_local=False)
    assert len(record) == 1
    assert str(record[0].message) == NO_EFFECT
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=NO_EFFECT):
            PedAnovaImportanceEvaluator(region_quantile=0.5, evaluate_on_local=False)


def test_numpy_bool_is_accepted():
    np = pytest.importorskip("numpy")
    PedAnovaImportanceEvaluator(evaluate_on_local=np.bool_(True))


# --- evaluation ------------------------------------------------------------------------------------


def test_normalised_and_raw_importances():
    study = relevant_study()
    normalised = get_param_importances(study)
    raw = PedAnovaImportanceEvaluator().evaluate(study)
    assert set(normalised) == set(raw) == {"x", "y", "c"}
    assert all(type(v) is float for v in normalised.values())
    assert math.isclose(sum(normalised.values()), 1.0, rel_tol=1e-12)
    assert get_param_importances(study, normalize=False) == raw
    total = sum(raw[k] for k in sorted(raw))
    for name in raw:
        assert normalised[name] == raw[name] / total
    assert normalised["x"] > normalised["c"] > 0.0
    assert normalised["x"] > normalised["y"]
    # An evaluator of the defaults gives the same as none.
    assert get_param_importances(study, evaluator=PedAnovaImportanceEvaluator()) == normalised
    # The study is read only.
    assert len(study.trials) == 30


@pytest.mark.parametrize("direction", ["minimize", "maximize"])
@pytest.mark.parametrize(
    "make_sampler", [RandomSampler, kavelin.TPESampler], ids=["random", "tpe"]
)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_dominant_parameter_of_an_optimised_study_ranks_first(make_sampler, seed, direction):
    study = kavelin.create_study(sampler=make_sampler(seed=seed), direction=direction)
    sign = 1.0 if direction == "minimize" else -1.0

    def objective(trial):
        x = trial.suggest_float("x", -3, 3)
        n = trial.suggest_int("n", 0, 10)
        c = trial.suggest_categorical("c", ["a", "b", "c"])
        lr = trial.suggest_float("lr", 1e-3, 1.0, log=True)
        return sign * (5 * x * x + 0.1 * n + (0.2 if c == "a" else 0.0) + 0.05 * lr)

    study.optimize(objective, n_trials=150)
    importances = get_param_importances(study)
    assert set(importances) == {"x", "n", "c", "lr"}
    assert max(importances, key=importances.get) == "x"
    assert importances["x"] > 0.5
    # The dict lists the most important parameter first.
    assert list(importances.values()) == sorted(importances.values(), reverse=True)
    # A target that depends on lr alone ranks lr first instead.
    by_lr = get_param_importances(study, target=lambda t: t.params["lr"])
    assert max(by_lr, key=by_lr.get) == "lr"


def test_settings_change_the_result():
    study = relevant_study()
    local = PedAnovaImportanceEvaluator(target_quantile=0.2).evaluate(study)
    with pytest.warns(UserWarning):
        uniform = PedAnovaImportanceEvaluator(
            target_quantile=0.2, region_quantile=0.5, evaluate_on_local=False
        )
    global_ = get_param_importances(study, evaluator=uniform, normalize=False)
    assert local != global_
    assert global_["x"] > global_["y"]


def test_equal_scores_share_equally():
    study = new_study()
    for i in range(6):
        add(study, [1.0], {"x": i / 6, "y": (i * 0.3) % 1.0}, {"x": X, "y": Y})
    assert PedAnovaImportanceEvaluator().evaluate(study) == {"x": 0.0, "y": 0.0}
    assert get_param_importances(study) == {"x": 0.5, "y": 0.5}


def test_without_completed_trials():
    study = new_study()
    assert get_param_importances(study) == {}
    add(study, None, {"x": 0.5}, {"x": X}, state=TrialState.PRUNED)
    assert get_param_importances(study) == {}
    with pytest.raises(ValueError) as info:
        get_param_importances(study, params=["x", 'q"', "x"])
    assert str(info.value) == (
        "Study must contain at least one completed trial for each specified parameter. "
        'Missing parameters: ["x", "q\\"", "x"].'
    )


def add_raw(storage, study, values, params, distributions):
    """A COMPLETE trial stored through the storage method set, which takes any values (NaN too)."""
    trial = storage.create_new_trial(study._study_id)
    for name, value in params.items():
        storage.set_trial_param(trial._trial_id, name, distributions[name], value)
    storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, values)


def test_one_usable_trial_scores_zero():
    storage = InMemoryStorage()
    study = new_study(storage=storage)
    add(study, [1.0], {"x": 0.5, "y": 0.2}, {"x": X, "y": Y})
    add_raw(storage, study, [math.nan], {"x": 0.1}, {"x": X})
    add_raw(storage, study, [], {"x": 0.2}, {"x": X})  # no values: cannot be scored
    assert PedAnovaImportanceEvaluator().evaluate(study) == {"x": 0.0, "y": 0.0}
    assert get_param_importances(study) == {"x": 0.5, "y": 0.5}


def test_params_selection():
    study = relevant_study()
    raw = PedAnovaImportanceEvaluator().evaluate(study)
    assert PedAnovaImportanceEvaluator().evaluate(study, ["y", "y"]) == {"y": raw["y"]}
    assert PedAnovaImportanceEvaluator().evaluate(study, params=("c",)) == {"c": raw["c"]}
    assert get_param_importances(study, params=["y", "x"]).keys() == {"x", "y"}
    with pytest.raises(TypeError) as info:
        get_param_importances(study, params="x")
    assert notes(info.value) == ["while processing 'params'"]
    with pytest.raises(TypeError):
        PedAnovaImportanceEvaluator().evaluate(study, ["x", 1])
    with pytest.raises(ValueError, match=r'Missing parameters: \["z"\]\.'):
        get_param_importances(study, params=["x", "z"])


def test_argument_errors():
    study = relevant_study(5)
    with pytest.raises(TypeError) as info:
        get_param_importances(study, evaluator=object())
    assert "'object' object is not an instance of 'PedAnovaImportanceEvaluator'" in str(info.value)
    assert notes(info.value) == ["while processing 'evaluator'"]
    with pytest.raises(TypeError) as info:
        get_param_importances(None)
    assert str(info.value) == "'None' is not an instance of 'Study'"
    assert notes(info.value) == ["while processing 'study'"]
    with pytest.raises(TypeError) as info:
        PedAnovaImportanceEvaluator().evaluate(study=1)
    assert notes(info.value) == ["while processing 'study'"]
    with pytest.raises(TypeError) as info:
        get_param_importances(study, normalize=1)
    assert notes(info.value) == ["while processing 'normalize'"]
    with pytest.raises(TypeError):
        get_param_importances(study, None)  # evaluator is keyword-only
    with pytest.raises(TypeError):
        PedAnovaImportanceEvaluator().evaluate(study, None, None)  # so is target
    with pytest.raises(TypeError):
        get_param_importances()


def test_non_finite_values_are_left_out():
    base = relevant_study(20)
    storage = InMemoryStorage()
    with_bad = relevant_study(20, study=new_study(storage=storage))
    bad = ({"x": 1.0, "y": 0.0, "c": 0}, {"x": X, "y": Y, "c": C})
    add_raw(storage, with_bad, [math.nan], *bad)
    add_raw(storage, with_bad, [], *bad)
    add(with_bad, [-math.inf], {"x": 1.0, "y": 0.0, "c": "a"}, {"x": X, "y": Y, "c": C})
    assert get_param_importances(with_bad, normalize=False) == get_param_importances(
        base, normalize=False
    )
    # A target that scores them makes them count.
    scored = get_param_importances(
        with_bad, normalize=False, target=lambda t: t.values[0] if t.values else -1.0
    )
    assert scored != get_param_importances(base, normalize=False)


def test_changed_ranges_and_sparse_parameters():
    study = new_study()
    for i in range(12):
        low = 0.0 if i < 8 else -1.0
        params = {"x": i / 12, "w": float(i % 4)}
        dists = {"x": Distribution.float(low, 1.0), "w": Distribution.float(0.0, 3.0, step=1.0)}
        if i == 5:
            params["once"] = 0.5
            dists["once"] = X
        add(study, [float(i)], params, dists)
    raw = PedAnovaImportanceEvaluator(target_quantile=0.25).evaluate(study)
    assert set(raw) == {"x", "w", "once"}
    assert raw["x"] > 0.0 and raw["w"] > 0.0
    assert raw["once"] == 0.0


def test_odd_stored_distributions_are_evaluated():
    # Records may hold distributions that no suggestion would make; they still get a grid.
    study = new_study()
    dists = {
        "zero_step": Distribution.int(0, 10, step=0),
        "back_step": Distribution.int(0, 10, step=-3),
        "wide": Distribution.int(-(2**63), 2**63 - 1),
        "fine": Distribution.float(0.0, 1e300, step=1e-300),
    }
    for i in range(10):
        add(study, [float(i)], {"zero_step": i, "back_step": i, "wide": i * 10**17, "fine": i * 1e299},
            dists)
    raw = PedAnovaImportanceEvaluator(target_quantile=0.3).evaluate(study)
    assert raw.keys() == dists.keys()
    assert all(math.isfinite(v) and v >= 0.0 for v in raw.values())


def test_multi_objective_studies():
    study = new_study(directions=("minimize", "maximize"))
    for i in range(20):
        x = i / 19
        y = (i * 0.7548776) % 1.0
        add(study, [x, x + 0.2 * y], {"x": x, "y": y}, {"x": X, "y": Y})
    raw = PedAnovaImportanceEvaluator(target_quantile=0.3).evaluate(study)
    assert raw.keys() == {"x", "y"}
    assert all(math.isfinite(v) and v >= 0.0 for v in raw.values())
    by_first = get_param_importances(study, target=lambda t: t.values[0])
    assert math.isclose(sum(by_first.values()), 1.0)


def test_study_not_in_its_storage():
    storage = InMemoryStorage()
    study = relevant_study(5, study=new_study(storage=storage))
    storage.delete_study(study._study_id)
    with pytest.raises(KeyError, match="Study not found"):
        get_param_importances(study)
    with pytest.raises(RuntimeError) as info:
        get_param_importances(study, target=lambda t: 0.0)
    # The error's own text, place included, not its kind alone.
    assert re.fullmatch(r"Failed to get trials: StudyNotFound \(at .+:\d+\)", str(info.value))


# --- target callables ------------------------------------------------------------------------------


def test_target_is_called_once_per_complete_trial_in_order():
    study = new_study()
    for i in range(8):
        state = TrialState.PRUNED if i in (2, 5) else TrialState.COMPLETE
        add(study, [float(i)], {"x": i / 8}, {"x": X}, state=state)
    seen = []

    def target(trial):
        assert isinstance(trial, PersistedTrial)
        assert trial.state == TrialState.COMPLETE
        assert trial.params["x"] == trial.number / 8  # the trial reads its storage
        seen.append(trial.number)
        return -trial.values[0]

    get_param_importances(study, target=target)
    assert seen == [0, 1, 3, 4, 6, 7]
    seen.clear()
    PedAnovaImportanceEvaluator().evaluate(study, target=target)
    assert seen == [0, 1, 3, 4, 6, 7]


def test_target_is_not_called_without_complete_trials():
    study = new_study()
    add(study, None, {"x": 0.5}, {"x": X}, state=TrialState.FAIL)
    assert get_param_importances(study, target=lambda t: pytest.fail("called")) == {}


def test_target_decides_instead_of_the_objective():
    study = relevant_study()
    agree = get_param_importances(study, target=lambda t: t.values[0])
    assert agree == get_param_importances(study)
    reverse = get_param_importances(study, target=lambda t: -t.values[0], normalize=False)
    assert reverse != PedAnovaImportanceEvaluator().evaluate(study)
    # Any object with a float conversion will do.
    assert get_param_importances(study, target=lambda t: t.number % 2 == 0) is not None


def test_target_errors_propagate():
    study = relevant_study(5)

    class Boom(Exception):
        pass

    def boom(trial):
        raise Boom("no")

    with pytest.raises(Boom):
        get_param_importances(study, target=boom)
    with pytest.raises(TypeError):
        get_param_importances(study, target=lambda t: "1.0")
    with pytest.raises(TypeError):
        get_param_importances(study, target=1.5)  # not callable


def test_nan_targets_leave_trials_out():
    full = relevant_study(20)

    def first_ten(trial):
        return trial.values[0] if trial.number < 10 else math.nan

    raw = PedAnovaImportanceEvaluator().evaluate(full, target=first_ten)
    again = new_study()
    for trial in full.trials[:10]:
        add(again, trial.values, trial.params, trial.distributions)
    assert raw == PedAnovaImportanceEvaluator().evaluate(again)
    # No usable trial: no parameter is known.
    assert get_param_importances(full, target=lambda t: math.nan) == {}
    with pytest.raises(ValueError, match="Missing parameters"):
        get_param_importances(full, params=["x"], target=lambda t: math.inf)


def test_target_may_evaluate_importance_itself():
    study = relevant_study(8)
    inner = []

    def target(trial):
        if not inner:
            inner.append(get_param_importances(study))
        return trial.values[0]

    get_param_importances(study, target=target)
    assert inner and math.isclose(sum(inner[0].values()), 1.0)


def test_evaluation_leaves_the_study_free_for_other_threads():
    # The evaluation runs without the interpreter lock; meanwhile another thread may write the
    # study's attributes (a method that uses the study object exclusively) and must not be refused.
    outcome = []

    class SlowStorage(DictStorage):
        study = None

        def get_trials(self, study_id):
            if self.study is not None:
                study, self.study = self.study, None

                def write():
                    try:
                        study.set_user_attrs({"written": "during evaluation"})
                        outcome.append("ok")
                    except Exception as error:  # noqa: BLE001 - collected for the assertion
                        outcome.append(repr(error))

                writer = threading.Thread(target=write)
                writer.start()
                time.sleep(0.05)  # the writer reaches the study and waits for the storage lock
                self.writer = writer
            return super().get_trials(study_id)

    storage = SlowStorage()
    study = relevant_study(10, study=new_study(storage=storage))
    storage.study = study
    importances = get_param_importances(study)
    storage.writer.join(30)
    assert outcome == ["ok"]
    assert study.user_attrs == {"written": "during evaluation"}
    assert importances.keys() == {"x", "y", "c"}


def test_concurrent_evaluations():
    study = relevant_study(40)
    expected = get_param_importances(study)
    results = []
    threads = [
        threading.Thread(target=lambda: results.append(get_param_importances(study)))
        for _ in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


# --- the computation, written out ------------------------------------------------------------------


def _phi(z):
    return 0.5 * math.erfc(-z / math.sqrt(2.0))


def _grid_mass(counts, cells):
    """Cell probabilities of the Scott-rule estimator over an integer grid 0..cells-1: one
    truncated normal kernel per occupied cell weighted by its count, and a prior kernel of weight 1
    centred on the grid with scale cells; each kernel's mass is collected per cell (the end cells
    from the bound to the half-way point)."""
    obs = sorted(c for c in counts if counts[c] > 0)
    w = [float(counts[c]) for c in obs]
    total = sum(w)
    mean = sum(o * k for o, k in zip(obs, w)) / total
    ss = sum((o - mean) ** 2 * k for o, k in zip(obs, w))
    prefix, run = [], 0.0
    for k in w:
        run += k
        prefix.append(run)
    q1, q3 = math.floor(0.25 * total), math.floor(3.0 * total * 0.25)
    t = next(i for i, p in enumerate(prefix) if p >= q1)
    u = min(next((i for i, p in enumerate(prefix) if p > q3), len(prefix)), len(obs) - 1)
    sd = math.sqrt(ss / max(total - 1.0, 1.0))
    s = min(sd, (obs[u] - obs[t]) / 1.34)
    sigma = max(total**-0.2 * 1.059 * s, 0.3048780487804878)
    kernels = [(o, sigma, k / (total + 1)) for o, k in zip(obs, w)]
    kernels.append(((cells - 1) / 2, float(cells), 1 / (total + 1)))
    top = cells - 1
    mass = []
    for j in range(cells):
        lo, hi = max(j - 0.5, 0), min(j + 0.5, top)
        p = 0.0
        for mu, sc, wt in kernels:
            z = _phi((top - mu) / sc) - _phi((0 - mu) / sc)
            p += wt * (_phi((hi - mu) / sc) - _phi((lo - mu) / sc)) / z
        mass.append(p)
    return mass


def _reference(target_cells, region_cells, cells, local):
    pt = _grid_mass(Counter(target_cells), cells)
    pr = _grid_mass(Counter(region_cells), cells)
    d = 0.0
    for i in range(cells):
        b = pr[i] + 1e-12 if local else 1.0 / cells
        q = (pt[i] + 1e-12) / b - 1.0
        d += q * q * b
    f = len(target_cells) / len(region_cells)
    return d * f * f  # one group holding every region trial: a = 1, w = 1


@pytest.mark.parametrize(
    "tq, rq, local", [(0.25, 1.0, True), (0.25, 0.75, True), (0.2, 1.0, False), (0.1, 0.5, False)]
)
def test_integer_grid_matches_the_written_out_divergence(tq, rq, local):
    xs = [3, 7, 1, 9, 4, 4, 0, 8, 2, 6, 5, 3, 7, 7, 1, 0, 9, 2, 5, 6]
    study = new_study()
    dist = Distribution.int(0, 9)
    for i, x in enumerate(xs):
        add(study, [abs(x - 4) + 0.001 * i], {"x": x}, {"x": dist})
    order = sorted(range(len(xs)), key=lambda i: abs(xs[i] - 4) + 0.001 * i)
    t, r = math.ceil(tq * len(xs)), math.ceil(rq * len(xs))
    expected = _reference([xs[i] for i in order[:t]], [xs[i] for i in order[:r]], 10, local)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        evaluator = PedAnovaImportanceEvaluator(
            target_quantile=tq, region_quantile=rq, evaluate_on_local=local
        )
    got = evaluator.evaluate(study)["x"]
    assert math.isclose(got, expected, rel_tol=1e-6)


def test_inspect_signature():
    sig = inspect.signature(get_param_importances)
    assert list(sig.parameters) == ["study", "evaluator", "params", "target", "normalize"]
