"""Stepped grids, integer ranges near the 64-bit limits and degenerate ranges, as the samplers and
the trial see them."""

import math
from decimal import Decimal

import pytest

import kavelin
from kavelin import Distribution, RandomSampler, SamplerContext, StudyDirection, TPESampler
from test_deleted_study import journal, shared_dict_storage, shared_in_memory, sqlite


def ctx():
    return SamplerContext(study_id=0, trial_number=0, trial_id=0, directions=[StudyDirection.MINIMIZE])


@pytest.fixture
def storage():
    s = kavelin.InMemoryStorage()
    s.create_new_study("s", [StudyDirection.MINIMIZE])
    s.create_new_trial(0)
    return s


def decimal_grid(low, step, n):
    """The floats nearest to the decimal grid points low + k * step, k = 0..n."""
    return [float(Decimal(low) + k * Decimal(step)) for k in range(n + 1)]


# Decimal grids over several magnitudes, negative lows included: (low, step, number of steps).
GRIDS = [
    ("1.1", "0.1", 1),
    ("8.74", "0.01", 3),
    ("880.6", "0.2", 1),
    ("0", "0.1", 10),
    ("0.3", "0.1", 4),
    ("-2.7", "0.3", 6),
    ("-0.05", "0.01", 7),
    ("-4999.9", "0.1", 3),
    ("4321.07", "0.01", 5),
    ("-880.8", "0.2", 2),
    ("12.345", "0.005", 4),
    ("0.0007", "0.0001", 6),
    ("-1e-3", "2.5e-4", 8),
    ("123456.7", "0.3", 3),
    ("1e6", "0.5", 4),
    ("-77.77", "1.11", 5),
    ("2.2", "0.7", 3),
    ("99.99", "0.01", 2),
]


def grid_id(grid):
    return "[{0}..+{2}x{1}]".format(*grid)


def index_on_grid(value, points):
    """The index of the grid point value is (within rounding), or None."""
    for k, p in enumerate(points):
        if math.isclose(value, p, rel_tol=1e-12, abs_tol=1e-12):
            return k
    return None


def check_draws(draws, points):
    high = points[-1]
    seen = set()
    for v in draws:
        assert points[0] <= v <= high, v
        k = index_on_grid(v, points)
        assert k is not None, v
        seen.add(k)
    assert seen == set(range(len(points))), sorted(seen)
    assert high in draws  # the top point comes back as high itself


@pytest.mark.parametrize("grid", GRIDS, ids=grid_id)
def test_decimal_grid_keeps_its_top_point(grid):
    points = decimal_grid(*grid)
    step = float(grid[1])
    d = Distribution.float(points[0], points[-1], step=step)
    assert d.to_dict()["high"] == points[-1]
    # Normalising again changes nothing.
    assert Distribution.float(points[0], d.to_dict()["high"], step=step).to_dict()["high"] == d.to_dict()["high"]


@pytest.mark.parametrize("grid", GRIDS, ids=grid_id)
def test_random_sampler_reaches_every_grid_point(grid, storage):
    points = decimal_grid(*grid)
    d = Distribution.float(points[0], points[-1], step=float(grid[1]))
    sampler = RandomSampler(seed=3)
    check_draws([sampler.sample_independent(ctx(), storage, "x", d) for _ in range(60 * len(points))], points)


@pytest.mark.parametrize("grid", GRIDS, ids=grid_id)
def test_suggest_reaches_every_grid_point(grid):
    points = decimal_grid(*grid)
    step = float(grid[1])
    study = kavelin.create_study(sampler=RandomSampler(seed=5))
    draws = []
    for _ in range(50 * len(points)):
        trial = study.ask()
        draws.append(trial.suggest_float("x", points[0], points[-1], step=step))
        study.tell(trial.number, 0.0)
    check_draws(draws, points)


@pytest.mark.parametrize("grid", GRIDS[:8], ids=grid_id)
def test_tpe_reaches_every_grid_point(grid):
    points = decimal_grid(*grid)
    step = float(grid[1])
    study = kavelin.create_study(sampler=TPESampler(seed=2, n_startup_trials=0))
    draws = []
    for i in range(60 * len(points)):
        trial = study.ask()
        draws.append(trial.suggest_float("x", points[0], points[-1], step=step))
        study.tell(trial.number, float(i % 7))
    check_draws(draws, points)


@pytest.mark.parametrize("grid", GRIDS, ids=grid_id)
def test_on_grid_values_pass_everywhere(grid):
    points = decimal_grid(*grid)
    step = float(grid[1])
    d = Distribution.float(points[0], points[-1], step=step)
    study = kavelin.create_study()
    for p in points:
        # A value create_trial accepts, add_trial accepts too.
        study.add_trial(kavelin.create_trial(value=0.0, params={"x": p}, distributions={"x": d}))
        # An enqueued value is the one suggest gives.
        study.enqueue_trial({"x": p})
        trial = study.ask()
        assert trial.suggest_float("x", points[0], points[-1], step=step) == p
        study.tell(trial.number, 0.0)


def test_added_top_point_under_a_narrower_range():
    d = Distribution.float(8.74, 8.76, step=0.01)
    assert d.to_dict()["high"] == 8.76
    trial = kavelin.create_trial(value=1.0, params={"x": 8.76}, distributions={"x": d})
    study = kavelin.create_study()
    study.add_trial(trial)
    assert study.trials[0].params["x"] == 8.76


def test_off_grid_high_is_lowered_to_the_last_point():
    assert Distribution.float(0.0, 1.0, step=0.3).to_dict()["high"] == 0.8999999999999999
    assert Distribution.float(1.0, 1.4, step=0.5).to_dict()["high"] == 1.0
    assert Distribution.float(-1.25, 1.0, step=0.5).to_dict()["high"] == 0.75


@pytest.mark.parametrize("sampler", [RandomSampler, TPESampler])
def test_too_fine_float_step_is_refused_at_suggest(sampler):
    study = kavelin.create_study(sampler=sampler(seed=1))
    trial = study.ask()
    with pytest.raises(ValueError, match="step of 'x'"):
        trial.suggest_float("x", 0.1, 0.3, step=5e-324)
    # A step the grid can honour still works on the same trial.
    assert trial.suggest_float("y", 0.0, 1.0, step=0.25) in (0.0, 0.25, 0.5, 0.75, 1.0)


def test_subnormal_step_on_a_subnormal_range_stays_on_the_grid(storage):
    step = 5e-324
    d = Distribution.float(0.0, 8 * step, step=step)
    sampler = RandomSampler(seed=1)
    draws = {sampler.sample_independent(ctx(), storage, "x", d) for _ in range(200)}
    assert draws == {k * step for k in range(9)}


# Integer ranges near +-2^53, 2^62 and the 64-bit limits: (low, high, step).
BIG_INTS = [
    (2**53 + 1, 2**53 + 1, 1),
    (-(2**53) - 1, -(2**53) - 1, 1),
    (2**62 + 1, 2**62 + 3, 2),
    (2**53 - 1, 2**53 + 7, 3),
    (-(2**53) - 9, -(2**53) + 1, 5),
    (2**62, 2**62 + 1000, 7),
    (2**63 - 3, 2**63 - 1, 1),
    (2**63 - 1000, 2**63 - 1, 333),
    (-(2**63), -(2**63) + 4, 2),
    (-(2**63), 2**63 - 1, 2**62),
    (-(2**63) + 1, 2**63 - 1, 3),
]


@pytest.mark.parametrize("low, high, step", BIG_INTS)
@pytest.mark.parametrize("sampler", [RandomSampler, TPESampler])
def test_big_integers_stay_in_range_and_on_grid(low, high, step, sampler):
    study = kavelin.create_study(sampler=sampler(seed=4, **({"n_startup_trials": 2} if sampler is TPESampler else {})))
    suggested = []
    for i in range(8):
        trial = study.ask()
        n = trial.suggest_int("n", low, high, step=step)
        assert low <= n <= high and (n - low) % step == 0, n
        suggested.append(n)
        study.tell(trial.number, float(i))
    # The stored trials read back the very integers that suggest returned.
    assert [stored.params["n"] for stored in study.trials] == suggested


def test_enqueued_big_integer_comes_back_in_range():
    study = kavelin.create_study()
    study.enqueue_trial({"n": 2**53 + 1})
    trial = study.ask()
    assert trial.suggest_int("n", 2**53 + 1, 2**53 + 3, step=2) in (2**53 + 1, 2**53 + 3)


@pytest.mark.parametrize("low, high, step", [(2**60, 2**60 + 10, 2), (2**53, 2**53 + 1, 1), (2**60, 2**60 + 2048, 1)])
@pytest.mark.parametrize("log", [False, True])
def test_tpe_draws_on_int_ranges_collapsing_to_one_float(low, high, step, log):
    study = kavelin.create_study(sampler=TPESampler(seed=1, n_startup_trials=2))
    for i in range(8):
        trial = study.ask()
        n = trial.suggest_int("n", low, high, step=step, log=log)
        assert low <= n <= high and (n - low) % step == 0
        study.tell(trial.number, float(i))


@pytest.mark.parametrize(
    "low, high, step",
    [(1, 10, 2), (1, 100, 3), (2, 50, 5), (1, 2, 1), (3, 3000, 7), (1, 9, 8)],
)
def test_cmaes_on_stepped_log_int_ranges(low, high, step):
    pytest.importorskip("cmaes")
    study = kavelin.create_study(sampler=kavelin.CmaEsSampler(seed=1, popsize=4))

    def objective(trial):
        n = trial.suggest_int("n", low, high, step=step, log=True)
        x = trial.suggest_float("x", -1.0, 1.0)
        return x * x + n

    study.optimize(objective, n_trials=24)
    for t in study.trials:
        assert t.state == kavelin.TrialState.COMPLETE
        n = t.params["n"]
        assert low <= n <= high and (n - low) % step == 0, n


# Stepped ranges for CMA-ES: (kind, low, high, step, log); high lies on the grid.
CMAES_STEPPED = [
    ("float", "1.0", "2.0", "0.25", True),
    ("float", "0.5", "8.0", "0.5", True),
    ("float", "0.01", "1.0", "0.01", True),
    ("float", "1", "901", "100", True),
    ("float", "0.1", "1.2", "0.1", True),
    ("float", "0", "1", "0.1", False),
    ("float", "-2.7", "-0.9", "0.3", False),
    ("int", 1, 100, 3, True),
    ("int", 1, 1000, 1, True),
    ("int", 0, 9, 3, False),
    ("int", -20, 40, 5, False),
]


@pytest.mark.parametrize(
    "case", CMAES_STEPPED, ids=lambda c: "{}[{}..{} step {}{}]".format(*c[:4], " log" * c[4])
)
@pytest.mark.parametrize("direction", ["minimize", "maximize"])
def test_cmaes_stepped_values_stay_on_the_grid_and_reach_the_ends(case, direction):
    # Driving the value down (up) takes the optimizer to the lowest (highest) grid point.
    pytest.importorskip("cmaes")
    kind, low, high, step, log = case
    if kind == "float":
        points = decimal_grid(low, step, round((Decimal(high) - Decimal(low)) / Decimal(step)))
        low, high, step = float(low), float(high), float(step)
        assert points[-1] == high

        def suggest(trial):
            return trial.suggest_float("x", low, high, step=step, log=log)

        def on_grid(v):
            return index_on_grid(v, points) is not None

    else:

        def suggest(trial):
            return trial.suggest_int("x", low, high, step=step, log=log)

        def on_grid(v):
            return (v - low) % step == 0

    study = kavelin.create_study(
        sampler=kavelin.CmaEsSampler(seed=2, popsize=6), direction=direction
    )
    # The continuous second parameter keeps the optimizer moving where every asked point of a
    # generation lands on one grid point (equal values would stall it on that plateau).
    study.optimize(lambda t: suggest(t) + 1e-9 * t.suggest_float("y", -1.0, 1.0) ** 2, 200)
    # Trial 0 is drawn independently; the rest come from the optimizer.
    xs = [t.params["x"] for t in study.trials[1:]]
    assert [x for x in xs if not (low <= x <= high and on_grid(x))] == []
    if direction == "minimize":
        assert min(xs) == low
    else:
        assert max(xs) == high


def widened(low, ulps):
    high = low
    for _ in range(ulps):
        high = math.nextafter(high, math.inf)
    return high


# Ranges 1 to 8 ulps wide: (label, low). exp(ln x) misses x by ulps for 7, 123.456 and 1e-5.
NARROW_BASES = [
    ("near-7", 7.0),
    ("near-123", 123.456),
    ("near-1e-5", 1e-5),
    ("near-1", 1.0),
    ("below-1", 1.0 - 2.0**-30),
    ("near-1e-300", 1e-300),
    ("near-1e300", 1e300),
    ("subnormal", 5e-324),
    ("subnormal-1e-310", 1e-310),
]
NARROW_WIDTHS = [1, 2, 3, 5, 8]
NARROW_SAMPLERS = {
    "random": lambda: RandomSampler(seed=1),
    "tpe": lambda: TPESampler(seed=1, n_startup_trials=4),
    "nsgaii": lambda: kavelin.NSGAIISampler(seed=1, population_size=4),
    "cmaes": lambda: kavelin.CmaEsSampler(seed=1, popsize=4),
}


@pytest.mark.parametrize("label, low", NARROW_BASES, ids=[b[0] for b in NARROW_BASES])
@pytest.mark.parametrize("name", list(NARROW_SAMPLERS))
def test_narrow_ranges_keep_every_value_inside(name, label, low, storage):
    if name == "cmaes":
        pytest.importorskip("cmaes")
    outside = []
    for ulps in NARROW_WIDTHS:
        high = widened(low, ulps)
        # Direct draws.
        sampler = NARROW_SAMPLERS[name]()
        for log in (True, False):
            d = Distribution.float(low, high, log=log)
            for _ in range(100):
                v = sampler.sample_independent(ctx(), storage, "x", d)
                if not low <= v <= high:
                    outside.append((ulps, log, v))
        # Through a study (the model-based samplers take over after a few trials); every trial it
        # made can be added to another study.
        study = kavelin.create_study(sampler=NARROW_SAMPLERS[name]())
        for i in range(16):
            trial = study.ask()
            for pname, log in (("a", True), ("b", False)):
                v = trial.suggest_float(pname, low, high, log=log)
                if not low <= v <= high:
                    outside.append((ulps, log, v))
            study.tell(trial.number, float((i * 7) % 5))
        other = kavelin.create_study()
        for trial in study.trials:
            other.add_trial(trial)
    assert outside == []



# Integer ranges reaching past +-2^53, whose grids the floats of the bounds miss: (low, high, step).
# Points below 2^53 in magnitude are whole floats, handed out as they are, so they must be grid
# points already.
WIDE_INT_GRIDS = [
    (-(2**55) + 1, 2**55, 5),  # low is no float
    (-(2**55), 2**55, 5),  # low is a float, low + k * step mostly not
    (-(2**54) - 3, 2**53 + 9, 7),
    (-(2**63) + 1, 2**63 - 1, 3),
    (-(2**62) - 1, 2**62 + 1, 2),
]


@pytest.mark.parametrize("low, high, step", WIDE_INT_GRIDS, ids=lambda v: str(v))
@pytest.mark.parametrize("name", list(NARROW_SAMPLERS))
def test_sampled_integers_past_2_53_are_on_the_grid_and_recorded_as_handed(name, low, high, step):
    if name == "cmaes":
        pytest.importorskip("cmaes")
    study = kavelin.create_study(sampler=NARROW_SAMPLERS[name]())
    handed = []

    def objective(trial):
        x = trial.suggest_int("x", low, high, step=step)
        handed.append(x)
        # Drawn towards 0, where the values below 2^53 lie; y keeps CMA-ES off a plateau.
        return abs(x) / 2.0**63 + trial.suggest_float("y", -1.0, 1.0) ** 2

    study.optimize(objective, 40)
    assert [x for x in handed if not (low <= x <= high and (x - low) % step == 0)] == []
    assert [t.params["x"] for t in study.trials] == handed

# (the store, opened anew for each handle; how the study reaches it)
GRID_STORES = {
    "memory": (shared_in_memory, lambda s: s),
    "sqlite": (sqlite, lambda s: s),
    "journal": (journal, lambda s: s),
    "Python storage through ToNativeStorage": (shared_dict_storage, kavelin.ToNativeStorage),
    "Python storage behind CachedStorage": (shared_dict_storage, kavelin.CachedStorage),
}

SAMPLED = object()

# (id, value enqueued or SAMPLED, suggest arguments, value the objective must get or None when only
# the agreement with the records is checked)
HANDED_OUT = [
    ("int off the step-32 grid", 100, ("int", 32, 512, 32), 100),
    ("int off the step-2 grid", 3, ("int", 0, 10, 2), 3),
    ("float truncated off the grid", 2.9, ("int", 1, 9, 4), 2),
    ("negative float truncated off the grid", -2.9, ("int", -9, 9, 4), -2),
    ("int on the grid", 7, ("int", -9, 9, 4), 7),
    ("float off its grid", 0.35, ("float", 0.0, 1.0, 0.1), 0.35),
    ("int at the 64-bit top", 2**63 - 1, ("int", -(2**63), 2**63 - 1, 1), 2**63 - 1),
    ("int at the 64-bit bottom", -(2**63), ("int", -(2**63), 2**63 - 1, 2**62), -(2**63)),
    ("float past the 64-bit top saturates", 1e19, ("int", -(2**63), 2**63 - 1, 1), 2**63 - 1),
    ("int near the top, step 3", 2**63 - 2, ("int", -(2**63) + 1, 2**63 - 1, 3), None),
    ("int past 2^53 rounded off the grid", 2**60 + 1, ("int", 2**60, 2**60 + 64, 2), None),
    ("int past 2^53 rounded below low", 2**60 + 10, ("int", 2**60 + 10, 2**60 + 20, 1), None),
    ("int past 2^53 off the grid", 2**53 + 2, ("int", 0, 2**62, 32), None),
    ("sampled over the 64-bit range", SAMPLED, ("int", -(2**63), 2**63 - 1, 1), None),
    ("sampled over the 64-bit range, step 2^62", SAMPLED, ("int", -(2**63), 2**63 - 1, 2**62), None),
    ("sampled near the top, step 333", SAMPLED, ("int", 2**63 - 1000, 2**63 - 1, 333), None),
    ("sampled near the bottom, step 2", SAMPLED, ("int", -(2**63), -(2**63) + 4, 2), None),
    ("sampled on a small grid", SAMPLED, ("int", 0, 10, 3), None),
]


@pytest.mark.parametrize("store", GRID_STORES.values(), ids=GRID_STORES.keys())
@pytest.mark.parametrize("value, args, expected", [c[1:] for c in HANDED_OUT], ids=[c[0] for c in HANDED_OUT])
def test_objective_gets_the_value_the_study_records(tmp_path, store, value, args, expected):
    opener, reach = store
    open_store = opener(tmp_path)
    study = kavelin.create_study(storage=reach(open_store()), study_name="s", sampler=RandomSampler(seed=0))
    kind, low, high, step = args
    handed = []
    for _ in range(1 if value is not SAMPLED else 6):
        if value is not SAMPLED:
            study.enqueue_trial({"x": value})
        trial = study.ask()
        if kind == "int":
            x = trial.suggest_int("x", low, high, step=step)
            assert type(x) is int and low <= x <= high, x
            # An enqueued value inside the range is used as given, on the grid or not.
            assert value is not SAMPLED or (x - low) % step == 0, x
        else:
            x = trial.suggest_float("x", low, high, step=step)
        handed.append(x)
        study.tell(trial.number, 0.0)
    if expected is not None:
        assert handed == [expected]
    assert [t.params["x"] for t in study.trials] == handed
    reopened = kavelin.load_study(study_name="s", storage=reach(open_store()))
    assert [t.params["x"] for t in reopened.trials] == handed
