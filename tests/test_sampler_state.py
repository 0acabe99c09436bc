"""What a sampler keeps between asks: it belongs to the study (and storage) it was taken from, is
told once, survives the study being deleted, and lets an interrupt through unchanged."""

import sys
import types

import pytest

import kavelin
from dict_storage import DictStorage

numpy = pytest.importorskip("numpy")


class RecordingCMA:
    """A stand-in optimizer: asks for the centre point, records what it is told, and raises an
    armed exception from the named method once."""

    def __init__(self, module, **kwargs):
        self.module = module
        self.population_size = module.population_size
        self.dimension = len(kwargs["mean"])
        module.built.append(self)

    def _trip(self, name):
        error_type = self.module.armed.pop(name, None)
        if error_type is not None:
            error = error_type("tripped " + name)
            self.module.raised.append(error)
            raise error

    def ask(self):
        self._trip("ask")
        return numpy.full(self.dimension, 0.5)

    def tell(self, solutions):
        self._trip("tell")
        self.module.told.append([value for _, value in solutions])


@pytest.fixture
def cma(monkeypatch):
    module = types.ModuleType("cmaes")
    module.population_size = 2
    module.built, module.told, module.raised, module.armed = [], [], [], {}

    def build(**kwargs):
        if "CMA" in module.armed:
            error = module.armed.pop("CMA")("tripped CMA")
            module.raised.append(error)
            raise error
        return RecordingCMA(module, **kwargs)

    module.CMA = build
    monkeypatch.setitem(sys.modules, "cmaes", module)
    return module


def objective(trial):
    return trial.suggest_float("x", -2.0, 2.0) ** 2 + trial.number


def run(study, n, offset=0.0):
    """n trials by ask and tell; the value of each is its number plus x squared plus `offset`."""
    for _ in range(n):
        trial = study.ask()
        study.tell(trial.number, objective(trial) + offset)


def told_values(cma):
    return [value for generation in cma.told for value in generation]


# --- interrupts inside the optimizer ---------------------------------------------------------------

INTERRUPTS = [KeyboardInterrupt, SystemExit]


@pytest.mark.parametrize("error_type", INTERRUPTS)
@pytest.mark.parametrize("method", ["CMA", "ask", "tell"])
def test_interrupt_in_the_optimizer_reaches_the_caller_unchanged(cma, method, error_type):
    study = kavelin.create_study(sampler=kavelin.CmaEsSampler())
    study.optimize(objective, 2 if method != "CMA" else 1)  # built, unless CMA is the one armed
    cma.armed[method] = error_type
    with pytest.raises(error_type) as excinfo:
        study.optimize(objective, 4, catch=(Exception,))
    assert excinfo.value is cma.raised[0]
    assert excinfo.value.args == ("tripped " + method,)
    # Nothing parked stays behind: ordinary errors map as before and the study goes on.
    cma.armed[method] = ValueError
    with pytest.raises(RuntimeError, match=r"SamplerError: ValueError: tripped " + method):
        study.optimize(objective, 4)
    study.optimize(objective, 3)


@pytest.mark.parametrize("error_type", INTERRUPTS)
def test_interrupt_through_a_direct_sample_joint_call(cma, error_type):
    sampler = kavelin.CmaEsSampler()
    storage = kavelin.InMemoryStorage()
    storage.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    storage.create_new_trial(0)
    context = kavelin.SamplerContext(
        study_id=0, trial_number=0, trial_id=0, directions=[kavelin.StudyDirection.MINIMIZE]
    )
    space = {"x": kavelin.Distribution.float(0.0, 1.0)}
    cma.armed["ask"] = error_type
    with pytest.raises(error_type) as excinfo:
        sampler.sample_joint(context, storage, space)
    assert excinfo.value is cma.raised[0]
    assert sampler.sample_joint(context, storage, space) == {"x": 0.5}


# --- studies that go away or share the sampler -------------------------------------------------------


@pytest.mark.parametrize("recreate", ["same name", "another name"])
def test_cmaes_sampler_outlives_its_deleted_study(cma, recreate):
    cma.population_size = 3
    sampler = kavelin.CmaEsSampler()
    storage = kavelin.InMemoryStorage()
    old = kavelin.create_study(sampler=sampler, storage=storage, study_name="s")
    run(old, 3)  # trials 1 and 2 are recorded, the generation is not full
    storage.delete_study(old._study_id)
    name = "s" if recreate == "same name" else "t"
    new = kavelin.create_study(sampler=sampler, storage=storage, study_name=name)
    run(new, 6)
    # Only the new study's trials are told: the old ones are dropped, not failed on.
    assert cma.told
    told = told_values(cma)
    values = {t.value for t in new.trials}
    assert set(told) <= values


def test_one_cmaes_sampler_shared_by_studies_with_the_same_trial_ids(cma):
    # Two in-memory storages give their trials the same ids; each trial is told exactly once.
    sampler = kavelin.CmaEsSampler()
    first = kavelin.create_study(sampler=sampler)
    second = kavelin.create_study(sampler=sampler)
    for _ in range(6):
        run(first, 1)
        run(second, 1, offset=100.0)
    values = [t.value for t in first.trials[1:]] + [t.value for t in second.trials[1:]]
    told = told_values(cma)
    assert len(told) == len(set(told))
    assert set(told) <= set(values)
    assert len(told) >= 8


# --- discards -------------------------------------------------------------------------------------


class RefusingDiscardStorage(DictStorage):
    def __init__(self):
        super().__init__(may_omit_trials=True)
        self.refusals = 1

    def discard_trials(self, trial_ids):
        if self.refusals:
            self.refusals -= 1
            raise ValueError("cannot discard now")
        super().discard_trials(trial_ids)


def test_a_failed_discard_ends_the_generation_all_the_same(cma):
    storage = RefusingDiscardStorage()
    study = kavelin.create_study(sampler=kavelin.CmaEsSampler(), storage=storage)
    run(study, 3)  # trial 0 independent, trials 1 and 2 make the first generation
    trial = None
    with pytest.raises(Exception, match="cannot discard now"):
        trial = study.ask()
    assert trial is None and len(cma.told) == 1
    run(study, 6)
    # Every generation was told once: no generation came back after the failed discard.
    generations = [tuple(g) for g in cma.told]
    assert len(generations) == len(set(generations)) == 3


def test_a_discarding_storage_keeps_the_best_trial(cma):
    del sys.modules["cmaes"]  # the real package: the optimizer moves, so values differ
    pytest.importorskip("cmaes")
    storage = kavelin.InMemoryStorage(apply_discard=True)
    study = kavelin.create_study(sampler=kavelin.CmaEsSampler(seed=3, popsize=4), storage=storage)
    values = []

    def recorded(trial):
        value = (trial.suggest_float("x", -5.0, 5.0) - 1.0) ** 2 + trial.suggest_float(
            "y", -5.0, 5.0
        ) ** 2
        values.append(value)
        return value

    study.optimize(recorded, 40)
    assert study.best_trial.value == min(values)
    # Discarding still happens: most trials are gone.
    assert len(study.trials) < len(values) / 2
