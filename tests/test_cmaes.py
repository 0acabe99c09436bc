"""CmaEsSampler: the class, its method set, and the optimizer it drives (a recording stand-in for
the `cmaes` package where the calls matter, the real package where the results do)."""

import math
import os
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import _kavelin
import kavelin
from dict_storage import DictStorage

numpy = pytest.importorskip("numpy")

DOC = (
    "Sampler using CMA-ES (Covariance Matrix Adaptation Evolution Strategy) algorithm.\n"
    "\n"
    "This sampler is backed by Python's `cmaes` package. The optimizer state is held only in\n"
    "memory. Therefore, sampler instances in separate processes optimize independently.\n"
    "\n"
    "Categorical parameters are not supported by CMA-ES. They are excluded from the joint\n"
    "search space and sampled independently.\n"
    "\n"
    "Args:\n"
    "    seed: Random seed for CMA-ES. If `None`, the backend chooses a random seed.\n"
    "    popsize: CMA-ES population size. If `None`, the backend default is used."
)


class FakeCMA:
    """Records how it is built and told; asks for a fixed point."""

    def __init__(self, registry, **kwargs):
        self.kwargs = kwargs
        self.population_size = kwargs.get("population_size", registry.population_size)
        self.point = registry.point
        self.told = []
        self.asks = 0
        registry.built.append(self)

    def ask(self):
        self.asks += 1
        if self.point is not None:
            return numpy.array(self.point)
        return numpy.full(len(self.kwargs["mean"]), 0.5)

    def tell(self, solutions):
        self.told.append(solutions)


@pytest.fixture
def fake_cmaes(monkeypatch):
    module = types.ModuleType("cmaes")
    module.built = []
    module.population_size = 2
    module.point = None
    module.CMA = lambda **kwargs: FakeCMA(module, **kwargs)
    monkeypatch.setitem(sys.modules, "cmaes", module)
    return module


def ctx(directions=(kavelin.StudyDirection.MINIMIZE,), trial_id=0):
    return kavelin.SamplerContext(
        study_id=0, trial_number=0, trial_id=trial_id, directions=list(directions)
    )


X = kavelin.Distribution.float(-2.0, 2.0)
Y = kavelin.Distribution.float(0.0, 1.0)
C = kavelin.Distribution.categorical(["a", "b"])


def test_class_attributes():
    cls = kavelin.CmaEsSampler
    assert cls.__module__ == "kavelin"
    assert cls.__text_signature__ == "(*, seed=None, popsize=None)"
    assert cls.__doc__ == DOC
    assert type("Sub", (cls,), {}).__base__ is cls  # open to subclasses; the class stays immutable
    for name, signature in [
        ("before_trial", "($self, ctx, storage)"),
        ("after_trial", "($self, ctx, storage, state, values=None)"),
        ("sample_joint", "($self, ctx, storage, search_space)"),
        ("sample_independent", "($self, ctx, storage, name, distribution)"),
    ]:
        assert getattr(cls, name).__text_signature__ == signature
    assert cls().support_joint_sampling is True


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        ({"seed": -1}, OverflowError, "seed"),
        ({"seed": 2**64}, OverflowError, "seed"),
        ({"popsize": 1.5}, TypeError, "popsize"),
        ({"popsize": "8"}, TypeError, "popsize"),
        ({"seed": 1.0, "popsize": -1}, TypeError, "seed"),  # seed is converted first
    ],
)
def test_constructor_conversions(kwargs, error, note):
    with pytest.raises(error) as info:
        kavelin.CmaEsSampler(**kwargs)
    assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])


def test_constructor_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        kavelin.CmaEsSampler(1)
    kavelin.CmaEsSampler(seed=2**64 - 1, popsize=4)


def test_method_set_argument_handling():
    sampler = kavelin.CmaEsSampler()
    storage = kavelin.InMemoryStorage()
    assert sampler.before_trial(ctx(), None) is None
    with pytest.raises(TypeError, match="'None' is not an instance of 'SamplerContext'"):
        sampler.before_trial(None, storage)
    with pytest.raises(RuntimeError, match=r"^Invalid storage type\."):
        sampler.after_trial(ctx(), None, kavelin.TrialState.COMPLETE, [1.0])
    with pytest.raises(RuntimeError, match="^values must be specified when state is COMPLETE$"):
        sampler.after_trial(ctx(), storage, kavelin.TrialState.COMPLETE)
    assert sampler.after_trial(ctx(), storage, kavelin.TrialState.FAIL, [1.0]) is None
    with pytest.raises(RuntimeError, match=r"^Invalid storage type\."):
        sampler.sample_joint(ctx(), None, {"c": C})
    with pytest.raises(TypeError):
        sampler.sample_joint(ctx(), storage, [("x", X)])


def test_independent_draws_are_those_of_the_random_sampler():
    storage = kavelin.InMemoryStorage()
    dists = [X, kavelin.Distribution.int(1, 100, log=True), C, kavelin.Distribution.float(3.0, 3.0)]
    for make_cmaes, make_random in [
        (kavelin.CmaEsSampler, kavelin.RandomSampler),
        (lambda: kavelin.CmaEsSampler(seed=7), lambda: kavelin.RandomSampler(seed=7)),
    ]:
        a, b, r = make_cmaes(), make_cmaes(), make_random()
        for d in dists * 2:
            got = a.sample_independent(ctx(), storage, "p", d)
            assert got == b.sample_independent(ctx(), storage, "p", d)
            assert got == r.sample_independent(ctx(), storage, "p", d)
    assert kavelin.CmaEsSampler().sample_independent(ctx(), storage, "p", dists[3]) == 3.0


def test_categorical_only_spaces_never_import_the_packages(monkeypatch):
    monkeypatch.setitem(sys.modules, "cmaes", None)
    monkeypatch.setitem(sys.modules, "numpy", None)
    sampler = kavelin.CmaEsSampler()
    storage = kavelin.InMemoryStorage()
    two = [kavelin.StudyDirection.MINIMIZE, kavelin.StudyDirection.MAXIMIZE]
    assert sampler.sample_joint(ctx(two), storage, {"c": C}) == {}
    assert sampler.sample_joint(ctx(), storage, {}) == {}

    study = kavelin.create_study(sampler=sampler)
    study.optimize(lambda t: float(t.suggest_categorical("c", ["a", "b"]) == "a"), n_trials=5)
    assert len(study.trials) == 5


def test_multi_objective_with_numeric_parameters_is_refused(fake_cmaes):
    sampler = kavelin.CmaEsSampler()
    two = [kavelin.StudyDirection.MINIMIZE, kavelin.StudyDirection.MAXIMIZE]
    with pytest.raises(RuntimeError, match="^Multi-objective study is not supported$"):
        sampler.sample_joint(ctx(two), kavelin.InMemoryStorage(), {"x": X, "c": C})
    assert fake_cmaes.built == []


def test_missing_package_is_an_import_error_and_the_build_is_retried(monkeypatch, fake_cmaes):
    sampler = kavelin.CmaEsSampler()
    storage = kavelin.InMemoryStorage()
    monkeypatch.setitem(sys.modules, "cmaes", None)
    with pytest.raises(ImportError, match=r"^ModuleNotFoundError: .*cmaes"):
        sampler.sample_joint(ctx(), storage, {"x": X})
    monkeypatch.setitem(sys.modules, "cmaes", fake_cmaes)
    assert sampler.sample_joint(ctx(), storage, {"x": X}) == {"x": 0.0}
    assert len(fake_cmaes.built) == 1


def test_study_without_the_package_raises_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "cmaes", None)
    study = kavelin.create_study(sampler=kavelin.CmaEsSampler())
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)  # no joint space yet
    with pytest.raises(ImportError, match="cmaes"):
        study.ask()


@pytest.mark.parametrize(
    "kwargs, extra",
    [({}, {}), ({"seed": 3, "popsize": 8}, {"seed": 3, "population_size": 8})],
)
def test_optimizer_is_built_over_the_unit_box(fake_cmaes, kwargs, extra):
    sampler = kavelin.CmaEsSampler(**kwargs)
    params = sampler.sample_joint(ctx(), kavelin.InMemoryStorage(), {"x": X, "y": Y, "c": C})
    assert params == {"x": 0.0, "y": 0.5}
    (cma,) = fake_cmaes.built
    got = cma.kwargs
    assert list(got) == ["mean", "sigma", "bounds", "n_max_resampling", *extra]
    assert type(got["mean"]) is numpy.ndarray and got["mean"].tolist() == [0.5, 0.5]
    assert got["sigma"] == 0.16666666666666666
    assert type(got["bounds"]) is numpy.ndarray
    assert got["bounds"].tolist() == [[0.0, 1.0], [0.0, 1.0]]
    assert got["n_max_resampling"] == 20
    for key, value in extra.items():
        assert got[key] == value and type(got[key]) is int


def _run(study, objective, n):
    """n trials by ask and tell."""
    for _ in range(n):
        trial = study.ask()
        study.tell(trial.number, objective(trial))


def test_generation_is_told_negated_for_maximisation_and_discarded(fake_cmaes):
    fake_cmaes.population_size = 3
    storage = kavelin.InMemoryStorage(apply_discard=True)
    study = kavelin.create_study(
        sampler=kavelin.CmaEsSampler(), storage=storage, direction="maximize"
    )

    def step(value=None, state=None):
        trial = study.ask()
        x = trial.suggest_float("x", -2, 2)
        assert trial.number == 0 or x == 0.0  # the optimizer's centre point
        study.tell(trial.number, value, state=state)

    step(0.0)  # trial 0: no joint space yet, drawn independently and not recorded
    step(1.0)  # trial 1 starts the generation
    step(state=kavelin.TrialState.FAIL)
    step(2.0)
    (cma,) = fake_cmaes.built
    step(3.0)  # its joint sampling saw two complete trials: not enough
    assert cma.told == []
    step(4.0)  # its joint sampling saw three: tell, discard, then start the next generation
    (solutions,) = cma.told
    assert solutions == [([0.5], -1.0), ([0.5], -2.0), ([0.5], -3.0)]
    assert all(type(pair) is tuple and type(pair[0]) is list for pair in solutions)
    # The failed trial is discarded with the told ones, all but the study's best trial (4).
    assert [t.number for t in study.trials] == [0, 4, 5]


def test_changed_space_gives_no_joint_sample(fake_cmaes):
    sampler = kavelin.CmaEsSampler()
    storage = kavelin.InMemoryStorage()
    storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    storage.create_new_trial(0)  # the trial id the contexts name
    assert sampler.sample_joint(ctx(), storage, {"x": X}) == {"x": 0.0}
    for other in [{"x": kavelin.Distribution.float(-2.0, 3.0)}, {"x": X, "y": Y}, {"y": Y}]:
        assert sampler.sample_joint(ctx(), storage, other) == {}
    assert sampler.sample_joint(ctx(), storage, {"x": X, "c": C}) == {"x": 0.0}
    (cma,) = fake_cmaes.built
    assert cma.asks == 2


def test_points_become_internal_values(fake_cmaes):
    fake_cmaes.point = [0.5, 0.999, 0.0]
    space = {
        "lr": kavelin.Distribution.float(1e-4, 1.0, log=True),
        "n": kavelin.Distribution.int(0, 10, step=2),
        "s": kavelin.Distribution.float(0.0, 1.0, step=0.25),
    }
    params = kavelin.CmaEsSampler().sample_joint(ctx(), kavelin.InMemoryStorage(), space)
    assert math.isclose(params["lr"], 0.01)
    assert params["n"] == 10.0 and params["s"] == 0.0


def test_optimizer_errors_are_runtime_errors(fake_cmaes):
    def refuse(**kwargs):
        raise ValueError("population too small")

    fake_cmaes.CMA = refuse
    message = r"^SamplerError: ValueError: population too small \(at "
    with pytest.raises(RuntimeError, match=message):
        kavelin.CmaEsSampler().sample_joint(ctx(), kavelin.InMemoryStorage(), {"x": X})
    fake_cmaes.point = ["not a number"]
    fake_cmaes.CMA = lambda **kwargs: FakeCMA(fake_cmaes, **kwargs)
    with pytest.raises(RuntimeError, match=r"^SamplerError: "):
        kavelin.CmaEsSampler().sample_joint(ctx(), kavelin.InMemoryStorage(), {"x": X})


def test_shared_sampler_looks_recorded_trials_up_in_their_own_storage(fake_cmaes):
    fake_cmaes.population_size = 4
    sampler = kavelin.CmaEsSampler()
    objective = lambda t: t.suggest_float("x", -2, 2)
    first = kavelin.create_study(sampler=sampler)
    _run(first, objective, 3)  # trials 1 and 2 (ids 1, 2) are recorded
    # The same storage: one generation across both studies.
    shared = kavelin.create_study(sampler=sampler, storage=first.storage, study_name="other")
    _run(shared, objective, 2)
    # Another storage that has no trial with id 2: each recorded trial is read where it was
    # sampled, so the generation is complete and told.
    elsewhere = kavelin.create_study(sampler=sampler)
    _run(elsewhere, objective, 2)  # its trial 1 (id 1) completes the generation's fourth member
    elsewhere.ask()
    (cma,) = fake_cmaes.built
    assert len(cma.told) == 1 and len(cma.told[0]) == 4


def test_real_package_minimises_a_quadratic():
    pytest.importorskip("cmaes")
    study = kavelin.create_study(sampler=kavelin.CmaEsSampler(seed=1, popsize=6))

    def objective(trial):
        x = trial.suggest_float("x", -5, 5)
        y = trial.suggest_float("y", 1e-3, 10, log=True)
        n = trial.suggest_int("n", -4, 4, step=2)
        return (x - 1.5) ** 2 + (math.log(y) - 1.0) ** 2 + abs(n)

    study.optimize(objective, n_trials=150)
    best = study.best_trial
    assert best.value < 0.05
    for trial in study.trials:
        assert -5 <= trial.params["x"] <= 5 and 1e-3 <= trial.params["y"] <= 10
        assert trial.params["n"] in (-4, -2, 0, 2, 4)


def test_real_package_beats_random_search_on_a_5d_sphere():
    pytest.importorskip("cmaes")

    def sphere(trial):
        return sum((trial.suggest_float(f"x{i}", -5, 5) - 1.0) ** 2 for i in range(5))

    def median_best(make_sampler):
        best = []
        for seed in range(3):
            study = kavelin.create_study(sampler=make_sampler(seed))
            study.optimize(sphere, n_trials=200)
            best.append(study.best_trial.value)
        return sorted(best)[1]

    cma = median_best(lambda seed: kavelin.CmaEsSampler(seed=seed))
    random = median_best(lambda seed: kavelin.RandomSampler(seed=seed))
    # Random search stays around 5 at this budget; CMA-ES closes in on the optimum.
    assert cma < 0.1
    assert cma < random / 100


def test_real_package_with_a_seed_is_reproducible():
    pytest.importorskip("cmaes")

    def run():
        study = kavelin.create_study(sampler=kavelin.CmaEsSampler(seed=11))
        study.optimize(lambda t: (t.suggest_float("x", -1, 1) - 0.3) ** 2, n_trials=30)
        return [t.params["x"] for t in study.trials]

    assert run() == run()


@pytest.mark.parametrize(
    "make_storage",
    [
        lambda: kavelin.InMemoryStorage(apply_discard=True),
        lambda: DictStorage(may_omit_trials=True),
    ],
    ids=["memory", "python"],
)
def test_parallel_workers_on_a_discarding_storage_all_finish(make_storage):
    # A generation is often told while other workers still run trials of it; those must survive.
    # With a storage written in Python, the joint sampling holds its state lock while the storage
    # takes the interpreter lock: no thread may wait for that state lock while holding it.
    pytest.importorskip("cmaes")
    storage = make_storage()
    study = kavelin.create_study(sampler=kavelin.CmaEsSampler(seed=0, popsize=4), storage=storage)
    errors = []

    def objective(trial):
        x = trial.suggest_float("x", -3, 3)
        time.sleep(0.001)  # other workers ask and tell meanwhile
        return (x - 1) ** 2

    def work():
        try:
            study.optimize(objective, n_trials=40)
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(error)

    threads = [threading.Thread(target=work, daemon=True) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads), "optimize hangs"
    assert errors == []
    assert storage.get_n_trials(study._study_id) == 160
    assert storage.get_n_trials(study._study_id, states=[kavelin.TrialState.COMPLETE]) == 160


@pytest.mark.parametrize(
    "kind, apply_in_writer",
    [("journal", True), ("journal", False), ("sqlite", True), ("sqlite", False), ("memory", True)],
)
def test_real_package_never_discards_the_best_trial(tmp_path, kind, apply_in_writer):
    # The best trial comes in the first generation; every later one is worse. A journal applies
    # discards only from its first applied discard on, and a writer that does not apply them still
    # records them for readers that do: the best must survive in every view.
    pytest.importorskip("cmaes")
    path = str(tmp_path / ("study.log" if kind == "journal" else "study.db"))
    open_storage = {
        "journal": lambda apply: kavelin.JournalFileStorage(path, apply_discard=apply),
        "sqlite": lambda apply: kavelin.SQLite3Storage(path, apply_discard=apply),
        "memory": lambda apply: kavelin.InMemoryStorage(apply_discard=apply),
    }[kind]
    writer = open_storage(apply_in_writer)
    study = kavelin.create_study(
        sampler=kavelin.CmaEsSampler(seed=3, popsize=4), storage=writer, study_name="s"
    )
    values = []

    def objective(trial):
        x = trial.suggest_float("x", -5.0, 5.0)
        value = (x - 1.0) ** 2 / 100.0 + abs(trial.number - 2) * 10.0
        values.append(value)
        return value

    study.optimize(objective, 40)
    views = [study]
    if kind != "memory":
        views.append(kavelin.load_study(study_name="s", storage=open_storage(True)))
    for view in views:
        assert view.best_trial.value == min(values)
    # Discarding still happens for a reader that applies it.
    assert len(views[-1].trials) < len(values) / 2


@pytest.mark.parametrize("missing", [["numpy"], ["cmaes"], ["numpy", "cmaes"]])
def test_missing_package_says_what_to_install(missing):
    # A fresh interpreter where the import fails as it does where the package is not installed.
    script = textwrap.dedent(
        f"""
        import sys
        for name in {missing!r}:
            sys.modules[name] = None
        import kavelin
        study = kavelin.create_study(sampler=kavelin.CmaEsSampler())
        study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), n_trials=1)
        try:
            study.ask()
        except ImportError as error:
            print(type(error).__name__, str(error))
        """
    )
    # The child imports the same kavelin and extension as this process.
    paths = [os.path.dirname(os.path.dirname(os.path.abspath(kavelin.__file__)))]
    paths.append(os.path.dirname(os.path.abspath(_kavelin.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60,
        check=True,
    ).stdout.strip()
    first = missing[0]
    assert out.startswith(f"ImportError ModuleNotFoundError: import of {first} halted"), out
    assert out.endswith(
        "CmaEsSampler needs the packages numpy and cmaes: install them with "
        "`pip install numpy cmaes`"
    ), out
