"""TPESampler, NSGAIISampler, RandomSampler and SamplerContext."""

import math

import pytest

import kavelin
from kavelin import (
    Distribution,
    NSGAIISampler,
    RandomSampler,
    SamplerContext,
    StudyDirection,
    TPESampler,
    TrialState,
)

MIN = StudyDirection.MINIMIZE
MAX = StudyDirection.MAXIMIZE
SAMPLERS = [TPESampler, NSGAIISampler, RandomSampler]

METHOD_SIGNATURES = {
    "before_trial": "($self, ctx, storage)",
    "after_trial": "($self, ctx, storage, state, values=None)",
    "sample_joint": "($self, ctx, storage, search_space)",
    "sample_independent": "($self, ctx, storage, name, distribution)",
}


def ctx(study_id=0, trial_number=0, trial_id=0, directions=(MIN,)):
    return SamplerContext(
        study_id=study_id, trial_number=trial_number, trial_id=trial_id, directions=list(directions)
    )


@pytest.fixture
def storage():
    s = kavelin.InMemoryStorage()
    s.create_new_study("s", [MIN])
    s.create_new_trial(0)
    return s


def run_study(sampler, n_trials, directions=(MIN,), joint=False):
    """Runs n_trials trials through the sampler methods as a study's ask and tell would; gives the
    sampled values of x."""
    storage = kavelin.InMemoryStorage()
    study = storage.create_new_study("s", list(directions))
    space = {"x": Distribution.float(-5.0, 5.0), "n": Distribution.int(0, 10)}
    drawn = []
    for _ in range(n_trials):
        trial = storage.create_new_trial(study.id)
        context = ctx(study.id, trial.number, trial._trial_id, directions)
        sampler.before_trial(context, storage)
        params = {}
        if joint and sampler.support_joint_sampling:
            params = sampler.sample_joint(context, storage, space)
        for name, dist in space.items():
            if name not in params:
                params[name] = sampler.sample_independent(context, storage, name, dist)
            storage.set_trial_param(trial._trial_id, name, dist, params[name])
        values = [params["x"] ** 2 + params["n"]] * len(directions)
        sampler.after_trial(context, storage, TrialState.COMPLETE, values)
        storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, values)
        drawn.append((params["x"], params["n"]))
    return drawn


# --- classes ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, signature",
    [
        (TPESampler, "(*, seed=None, n_startup_trials=10, multivariate=None)"),
        (
            NSGAIISampler,
            "(*, seed=None, population_size=50, mutation_prob=None, crossover_prob=0.9, swapping_prob=0.5)",
        ),
        (RandomSampler, "(*, seed=None)"),
        (SamplerContext, "(*, study_id, trial_number, trial_id, directions)"),
    ],
)
def test_class_shape(cls, signature):
    assert cls.__module__ == "kavelin"
    assert cls.__text_signature__ == signature
    assert cls.__doc__ in (None, "")
    if cls is SamplerContext:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    else:
        assert type("Sub", (cls,), {}).__base__ is cls  # open to subclasses
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize("cls", SAMPLERS)
def test_sampler_method_set(cls):
    names = [n for n in vars(cls) if not n.startswith("__")]
    assert names == [*METHOD_SIGNATURES, "support_joint_sampling"]
    for name, signature in METHOD_SIGNATURES.items():
        assert getattr(cls, name).__text_signature__ == signature
        assert getattr(cls, name).__doc__ in (None, "")
    sampler = cls()
    with pytest.raises(AttributeError):
        sampler.support_joint_sampling = False


# --- constructors -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, kwargs, exc, note",
    [
        (TPESampler, {"seed": -1}, OverflowError, "seed"),
        (TPESampler, {"seed": 2**64}, OverflowError, "seed"),
        (TPESampler, {"seed": 1.0}, TypeError, "seed"),
        (TPESampler, {"n_startup_trials": -1}, OverflowError, "n_startup_trials"),
        (TPESampler, {"n_startup_trials": None}, TypeError, "n_startup_trials"),
        (TPESampler, {"multivariate": 1}, TypeError, "multivariate"),
        (NSGAIISampler, {"seed": -1}, OverflowError, "seed"),
        (NSGAIISampler, {"population_size": None}, TypeError, "population_size"),
        (NSGAIISampler, {"population_size": -2}, OverflowError, "population_size"),
        (NSGAIISampler, {"mutation_prob": "0.1"}, TypeError, "mutation_prob"),
        (NSGAIISampler, {"crossover_prob": None}, TypeError, "crossover_prob"),
        (NSGAIISampler, {"swapping_prob": None}, TypeError, "swapping_prob"),
        (RandomSampler, {"seed": -1}, OverflowError, "seed"),
        (RandomSampler, {"seed": 2**64}, OverflowError, "seed"),
        (RandomSampler, {"seed": "1"}, TypeError, "seed"),
    ],
)
def test_constructor_conversion_errors(cls, kwargs, exc, note):
    with pytest.raises(exc) as excinfo:
        cls(**kwargs)
    assert excinfo.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "cls, args, kwargs",
    [
        (TPESampler, (1,), {}),
        (NSGAIISampler, (1,), {}),
        (RandomSampler, (1,), {}),
        (RandomSampler, (), {"sead": 1}),
        (SamplerContext, (0, 0, 0, []), {}),
        (SamplerContext, (), {"study_id": 0, "trial_number": 0, "trial_id": 0}),
    ],
)
def test_constructor_binding_errors(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"population_size": 0}, "population_size"),
        ({"population_size": 1}, "population_size"),
        ({"crossover_prob": 1.5}, "crossover_prob"),
        ({"crossover_prob": -0.1}, "crossover_prob"),
        ({"crossover_prob": math.nan}, "crossover_prob"),
        ({"swapping_prob": 2}, "swapping_prob"),
        ({"mutation_prob": -1e-9}, "mutation_prob"),
        ({"mutation_prob": math.nan}, "mutation_prob"),
        ({"mutation_prob": math.inf}, "mutation_prob"),
    ],
)
def test_nsgaii_refuses_bad_configuration(kwargs, text):
    with pytest.raises(ValueError) as excinfo:
        NSGAIISampler(**kwargs)
    assert text in str(excinfo.value)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"population_size": 2},
        {"crossover_prob": 1},  # an int is taken as 1.0
        {"crossover_prob": 0.0, "swapping_prob": 1.0, "mutation_prob": 0.0},
        {"mutation_prob": 1.0, "seed": 2**64 - 1},
    ],
)
def test_nsgaii_accepts_edge_configuration(kwargs):
    NSGAIISampler(**kwargs)


def test_tpe_accepts_any_startup_count():
    TPESampler(n_startup_trials=0)
    TPESampler(n_startup_trials=2**64 - 1, seed=0)


@pytest.mark.parametrize(
    "sampler, expected",
    [
        (TPESampler(), True),
        (TPESampler(multivariate=None), True),
        (TPESampler(multivariate=True), True),
        (TPESampler(multivariate=False), False),
        (NSGAIISampler(), True),
        (RandomSampler(), False),
    ],
)
def test_support_joint_sampling(sampler, expected):
    assert sampler.support_joint_sampling is expected


def test_multivariate_accepts_numpy_bool():
    numpy = pytest.importorskip("numpy")
    assert TPESampler(multivariate=numpy.bool_(False)).support_joint_sampling is False


# --- reproducibility ----------------------------------------------------------------------------


def independent_draws(sampler, count=5):
    storage = kavelin.InMemoryStorage()
    storage.create_new_study("s", [MIN])
    storage.create_new_trial(0)
    dist = Distribution.float(0.0, 1.0)
    return [sampler.sample_independent(ctx(), storage, "x", dist) for _ in range(count)]


@pytest.mark.parametrize("cls", SAMPLERS)
def test_unseeded_samplers_repeat_one_sequence(cls):
    unseeded = independent_draws(cls())
    assert independent_draws(cls(seed=None)) == unseeded
    assert independent_draws(cls(seed=0)) != unseeded
    assert independent_draws(cls(seed=0)) == independent_draws(cls(seed=0))
    assert independent_draws(cls(seed=1)) != independent_draws(cls(seed=0))
    assert all(0.0 <= x < 1.0 for x in unseeded)


@pytest.mark.parametrize(
    "make, joint",
    [
        (lambda: TPESampler(seed=3, n_startup_trials=5), False),
        (lambda: TPESampler(seed=3, n_startup_trials=5, multivariate=True), True),
        (lambda: NSGAIISampler(seed=3, population_size=4), True),
        (lambda: RandomSampler(seed=3), False),
    ],
)
def test_seeded_studies_are_reproducible(make, joint):
    first = run_study(make(), 16, joint=joint)
    assert run_study(make(), 16, joint=joint) == first
    for x, n in first:
        assert -5.0 <= x <= 5.0 and 0 <= n <= 10 and n == int(n)


def test_tpe_sample_joint_after_startup():
    sampler = TPESampler(seed=1, n_startup_trials=3, multivariate=True)
    storage = kavelin.InMemoryStorage()
    storage.create_new_study("s", [MIN])
    space = {"x": Distribution.float(0.0, 1.0), "c": Distribution.categorical(["a", "b", "c"])}
    joint_results = []
    for number in range(6):
        trial = storage.create_new_trial(0)
        context = ctx(0, number, trial._trial_id)
        sampler.before_trial(context, storage)
        params = sampler.sample_joint(context, storage, space)
        joint_results.append(params)
        for name, dist in space.items():
            value = params.get(name)
            if value is None:
                value = sampler.sample_independent(context, storage, name, dist)
            storage.set_trial_param(trial._trial_id, name, dist, value)
        sampler.after_trial(context, storage, TrialState.COMPLETE, [float(number)])
        storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, [float(number)])
    assert joint_results[:3] == [{}, {}, {}]
    for params in joint_results[3:]:
        assert set(params) == {"x", "c"}
        assert all(type(v) is float for v in params.values())
        assert 0.0 <= params["x"] <= 1.0 and params["c"] in (0.0, 1.0, 2.0)


def test_nsgaii_sample_joint_records_generation(storage):
    sampler = NSGAIISampler(seed=0)
    assert sampler.sample_joint(ctx(0, 0, 0), storage, {"x": Distribution.float(0, 1)}) == {}
    assert dict(storage.get_trial(0).system_attrs) == {"generation": "0"}


def test_nsgaii_multi_objective_generations():
    drawn = run_study(NSGAIISampler(seed=5, population_size=3), 12, directions=(MIN, MAX), joint=True)
    assert len(drawn) == 12


# --- method arguments ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dist, expected",
    [
        (Distribution.float(2.5, 2.5), 2.5),
        (Distribution.int(7, 7), 7.0),
        (Distribution.categorical(["only"]), 0.0),
    ],
)
@pytest.mark.parametrize("cls", SAMPLERS)
def test_single_valued_distribution(storage, cls, dist, expected):
    value = cls(seed=1).sample_independent(ctx(), storage, "p", dist)
    assert value == expected and type(value) is float


@pytest.mark.parametrize("cls", SAMPLERS)
def test_categorical_gives_choice_index(storage, cls):
    sampler = cls(seed=1)
    for _ in range(10):
        value = sampler.sample_independent(ctx(), storage, "c", Distribution.categorical(["a", "b", "c"]))
        assert value in (0.0, 1.0, 2.0)


@pytest.mark.parametrize("cls", SAMPLERS)
def test_undrawable_distribution_is_a_native_error(storage, cls):
    sampler = cls(seed=1)
    with pytest.raises(RuntimeError) as excinfo:
        sampler.sample_independent(ctx(), storage, "x", Distribution.float(1.0, 0.0))
    assert str(excinfo.value).startswith("Failed to sample independent: SamplerError: ")
    # The sampler stays usable.
    assert 0.0 <= sampler.sample_independent(ctx(), storage, "x", Distribution.float(0.0, 1.0)) < 1.0


@pytest.mark.parametrize("cls", SAMPLERS)
@pytest.mark.parametrize(
    "call, exc, text, note",
    [
        (lambda s, st: s.before_trial(None, st), TypeError, "'None' is not an instance of 'SamplerContext'", "ctx"),
        (lambda s, st: s.before_trial(1, st), TypeError, "'int' object is not an instance of 'SamplerContext'", "ctx"),
        (lambda s, st: s.after_trial(ctx(), st, 1), TypeError, None, "state"),
        (lambda s, st: s.after_trial(ctx(), st, TrialState.COMPLETE, "1"), TypeError, None, "values"),
        (lambda s, st: s.after_trial(ctx(), st, TrialState.COMPLETE, [None]), TypeError, None, "values"),
        (lambda s, st: s.sample_joint(ctx(), st, [("x", Distribution.float(0, 1))]), TypeError, None, "search_space"),
        (lambda s, st: s.sample_joint(ctx(), st, {1: Distribution.float(0, 1)}), TypeError, None, "search_space"),
        (lambda s, st: s.sample_joint(ctx(), st, {"x": 1.0}), TypeError, None, "search_space"),
        (lambda s, st: s.sample_independent(ctx(), st, 1, Distribution.float(0, 1)), TypeError, None, "name"),
        (lambda s, st: s.sample_independent(ctx(), st, "x", {"low": 0}), TypeError, None, "distribution"),
        # ctx is converted before the storage, the name and distribution before the storage.
        (lambda s, st: s.sample_independent(None, None, "x", Distribution.float(0, 1)), TypeError, None, "ctx"),
        (lambda s, st: s.sample_independent(ctx(), None, 1, Distribution.float(0, 1)), TypeError, None, "name"),
        (lambda s, st: s.after_trial(None, None, TrialState.COMPLETE), TypeError, None, "ctx"),
    ],
)
def test_method_argument_errors(storage, cls, call, exc, text, note):
    with pytest.raises(exc) as excinfo:
        call(cls(), storage)
    if text is not None:
        assert excinfo.value.args[0] == text
    assert excinfo.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("cls", SAMPLERS)
@pytest.mark.parametrize(
    "call",
    [
        lambda s, st: s.before_trial(ctx()),
        lambda s, st: s.after_trial(ctx(), st),
        lambda s, st: s.sample_joint(ctx(), st, {}, 1),
        lambda s, st: s.sample_independent(ctx=ctx(), storage=st, name="x"),
        lambda s, st: s.before_trial(ctx(), st, extra=1),
    ],
)
def test_method_binding_errors(storage, cls, call):
    with pytest.raises(TypeError):
        call(cls(), storage)


def test_storage_kinds():
    class NotAStorage:
        pass

    storage = kavelin.InMemoryStorage()
    storage.create_new_study("s", [MIN])
    storage.create_new_trial(0)
    dist = Distribution.float(0, 1)
    # Samplers that convert the storage refuse anything but a native storage.
    for bad in (None, NotAStorage(), "storage", 0):
        for call in (
            lambda: TPESampler().before_trial(ctx(), bad),
            lambda: TPESampler().sample_independent(ctx(), bad, "x", dist),
            lambda: NSGAIISampler().sample_joint(ctx(), bad, {}),
            lambda: NSGAIISampler().after_trial(ctx(), bad, TrialState.FAIL),
            lambda: RandomSampler().sample_independent(ctx(), bad, "x", dist),
        ):
            with pytest.raises(RuntimeError) as excinfo:
                call()
            assert str(excinfo.value).startswith("Invalid storage type. ")
            assert "kavelin.Storage" in str(excinfo.value)
            assert "kavelin.PyObjectStorage" in str(excinfo.value)
        # Methods that ignore the storage accept anything.
        assert NSGAIISampler().before_trial(ctx(), bad) is None
        assert RandomSampler().before_trial(ctx(), bad) is None
        assert RandomSampler().after_trial(ctx(), bad, TrialState.COMPLETE) is None
        assert RandomSampler().sample_joint(ctx(), bad, {"x": dist}) == {}
    assert TPESampler().before_trial(ctx(), storage) is None


@pytest.mark.parametrize("cls", [TPESampler, NSGAIISampler])
def test_after_trial_state_values(storage, cls):
    sampler = cls()
    with pytest.raises(RuntimeError) as excinfo:
        sampler.after_trial(ctx(), storage, TrialState.COMPLETE)
    assert excinfo.value.args[0] == "values must be specified when state is COMPLETE"
    with pytest.raises(RuntimeError):
        sampler.after_trial(ctx(), storage, TrialState.COMPLETE, None)
    assert sampler.after_trial(ctx(), storage, TrialState.COMPLETE, []) is None
    assert sampler.after_trial(ctx(), storage, TrialState.FAIL, [1.0, 2.0]) is None
    assert sampler.after_trial(ctx(), storage, TrialState.PRUNED) is None
    # The missing-values test comes after the storage conversion.
    with pytest.raises(RuntimeError) as excinfo:
        sampler.after_trial(ctx(), None, TrialState.COMPLETE)
    assert str(excinfo.value).startswith("Invalid storage type.")


def test_random_after_trial_does_not_test_values(storage):
    assert RandomSampler().after_trial(ctx(), storage, TrialState.COMPLETE) is None


def test_native_errors_are_runtime_errors():
    storage = kavelin.InMemoryStorage()
    sampler = TPESampler(n_startup_trials=0)
    # No such study in the storage.
    with pytest.raises(RuntimeError) as excinfo:
        sampler.before_trial(ctx(study_id=7), storage)
    assert str(excinfo.value).startswith("Failed to call before_trial: StudyNotFound")
    with pytest.raises(RuntimeError) as excinfo:
        NSGAIISampler().sample_joint(ctx(study_id=7), storage, {"x": Distribution.float(0, 1)})
    assert str(excinfo.value).startswith("Failed to sample joint: StudyNotFound")


def test_each_object_has_its_own_generator():
    # Two objects are two samplers; draws on one do not move the other.
    a, b = RandomSampler(seed=9), RandomSampler(seed=9)
    first_a = independent_draws(a, 3)
    assert independent_draws(b, 3) == first_a
    assert independent_draws(a, 3) != first_a


# --- SamplerContext -----------------------------------------------------------------------------


def test_context_properties():
    context = SamplerContext(study_id=1, trial_number=2, trial_id=3, directions=(MIN, MAX))
    assert (context.study_id, context.trial_number, context.trial_id) == (1, 2, 3)
    first, second = context.directions, context.directions
    assert first == [MIN, MAX] and first is not second
    assert first[0] is StudyDirection.MINIMIZE and first[1] is StudyDirection.MAXIMIZE
    for name in ("study_id", "trial_number", "trial_id", "directions"):
        with pytest.raises(AttributeError):
            setattr(context, name, 0)
    assert SamplerContext(study_id=4294967295, trial_number=0, trial_id=0, directions=[]).directions == []


@pytest.mark.parametrize(
    "kwargs, exc, text, note",
    [
        ({"study_id": -1}, OverflowError, "number too small to fit in target type", "study_id"),
        ({"study_id": 2**32}, OverflowError, "number too large to fit in target type", "study_id"),
        ({"trial_number": 2**32}, OverflowError, "number too large to fit in target type", "trial_number"),
        ({"trial_id": "1"}, TypeError, None, "trial_id"),
        ({"directions": "minimize"}, TypeError, None, "directions"),
        ({"directions": ["minimize"]}, TypeError, None, "directions"),
        ({"directions": None}, TypeError, None, "directions"),
    ],
)
def test_context_refuses(kwargs, exc, text, note):
    args = {"study_id": 0, "trial_number": 0, "trial_id": 0, "directions": [MIN]}
    args.update(kwargs)
    with pytest.raises(exc) as excinfo:
        SamplerContext(**args)
    if text is not None:
        assert excinfo.value.args[0] == text
    assert excinfo.value.__notes__ == [f"while processing '{note}'"]


# --- through a study ----------------------------------------------------------------------------


def quadratic(trial):
    return (trial.suggest_float("x", -5.0, 5.0) - 1.0) ** 2 + trial.suggest_int("n", 0, 3)


@pytest.mark.parametrize(
    "make",
    [
        lambda: TPESampler(seed=7, n_startup_trials=4),
        lambda: TPESampler(seed=7, n_startup_trials=4, multivariate=True),
        lambda: NSGAIISampler(seed=7, population_size=4),
        lambda: RandomSampler(seed=7),
    ],
)
def test_seeded_study_is_reproducible(make):
    def run():
        storage = kavelin.InMemoryStorage()
        sampler = make()
        study = kavelin.create_study(storage=storage, sampler=sampler)
        assert study.sampler is sampler and study.storage is storage
        study.optimize(quadratic, 20)
        # The study wrote into the very storage the object holds.
        return [dict(t.params) for t in storage.get_trials(0)]

    first = run()
    assert len(first) == 20
    assert run() == first


def test_study_and_object_share_one_sampler():
    # Draws made through the object move the generator the study uses.
    plain = kavelin.create_study(sampler=RandomSampler(seed=4))
    plain.optimize(quadratic, 1)
    moved_sampler = RandomSampler(seed=4)
    storage = kavelin.InMemoryStorage()
    storage.create_new_study("other", [MIN])
    storage.create_new_trial(0)
    moved_sampler.sample_independent(ctx(), storage, "x", Distribution.float(0.0, 1.0))
    moved = kavelin.create_study(sampler=moved_sampler)
    moved.optimize(quadratic, 1)
    assert plain.trials[0].params != moved.trials[0].params


def test_default_sampler_is_an_unseeded_tpe_sampler():
    study = kavelin.create_study()
    assert type(study.sampler) is TPESampler
    assert study.sampler.support_joint_sampling is True
    study.optimize(quadratic, 3)
    again = kavelin.create_study(sampler=TPESampler())
    again.optimize(quadratic, 3)
    assert [t.params for t in study.trials] == [t.params for t in again.trials]


def test_what_kavelin_storage_says_samplers_accept_is_what_they_accept(tmp_path):
    """The docstring of kavelin.Storage and the sampler's refusal name the same storages."""
    doc = " ".join(kavelin.Storage.__doc__.split())
    made = {
        "InMemoryStorage": lambda: kavelin.InMemoryStorage(),
        "CachedStorage": lambda: kavelin.CachedStorage(kavelin.InMemoryStorage()),
        "JournalFileStorage": lambda: kavelin.JournalFileStorage(str(tmp_path / "j.log")),
        "SQLite3Storage": lambda: kavelin.SQLite3Storage(str(tmp_path / "s.db")),
    }
    refused = []
    for name, make in made.items():
        storage = make()
        assert isinstance(storage, kavelin.Storage) and name in doc
        try:
            RandomSampler().sample_independent(ctx(), storage, "x", Distribution.float(0, 1))
        except RuntimeError as exc:
            refused.append(name)
            message = str(exc)
    assert refused == ["SQLite3Storage"]
    # The message says which of kavelin.Storage's classes a sampler takes, and so does the docstring.
    assert "other than SQLite3Storage" in message and "kavelin.Storage" in message
    assert "samplers" in doc and "except SQLite3Storage" in doc
