"""Samplers written in Python driving a study, and the ToPythonStorage view they are given."""

import gc
import threading
import time
import weakref

import pytest

import _kavelin
import kavelin
from dict_storage import DictStorage


class RecordingSampler:
    """Follows the protocol, records every call and draws the low end of each range."""

    support_joint_sampling = True

    def __init__(self, joint=None):
        self.calls = []
        self.joint = joint or (lambda ctx, storage, space: {})

    def before_trial(self, ctx, storage):
        self.calls.append(("before_trial", ctx, storage))

    def sample_independent(self, ctx, storage, name, distribution):
        self.calls.append(("sample_independent", ctx, storage, name, distribution))
        return distribution.to_dict().get("low", 0)

    def sample_joint(self, ctx, storage, search_space):
        self.calls.append(("sample_joint", ctx, storage, search_space))
        return self.joint(ctx, storage, search_space)

    def after_trial(self, ctx, storage, state, values):
        self.calls.append(("after_trial", ctx, storage, state, values))

    def of(self, name):
        return [c for c in self.calls if c[0] == name]


def test_protocol_calls_and_their_arguments():
    sampler = RecordingSampler()
    study = kavelin.create_study(sampler=sampler, direction="maximize")
    assert study.sampler is sampler
    study.optimize(lambda t: t.suggest_float("x", 0.5, 2.0) + t.suggest_int("n", 3, 9), n_trials=2)

    assert [c[0] for c in sampler.calls] == [
        "before_trial", "sample_joint", "sample_independent", "sample_independent", "after_trial",
    ] * 2
    for number in range(2):
        ctx = sampler.of("before_trial")[number][1]
        assert type(ctx) is kavelin.SamplerContext
        assert ctx.study_id == study._study_id
        assert ctx.trial_number == number
        assert ctx.trial_id == study.trials[number]._trial_id
        assert ctx.directions[0] is kavelin.StudyDirection.MAXIMIZE
    # A new context and storage view for every call.
    contexts = [c[1] for c in sampler.calls]
    assert len({id(c) for c in contexts}) == len(contexts)

    _, _, storage, name, distribution = sampler.of("sample_independent")[0]
    assert type(storage).__name__ == "ToPythonStorage"
    assert name == "x"
    assert distribution.to_dict() == {
        "type": "FloatDistribution", "low": 0.5, "high": 2.0, "log": False, "step": None,
    }
    assert sampler.of("sample_independent")[1][4].to_dict()["type"] == "IntDistribution"
    # The joint space of the second trial holds the first trial's parameters.
    assert sampler.of("sample_joint")[0][3] == {}
    assert set(sampler.of("sample_joint")[1][3]) == {"n", "x"}

    _, _, _, state, values = sampler.of("after_trial")[0]
    assert state is kavelin.TrialState.COMPLETE
    assert values == [3.5] and type(values[0]) is float
    assert study.trials[0].params == {"x": 0.5, "n": 3}


@pytest.mark.parametrize(
    "finish, state",
    [
        (lambda study, trial: study.tell(trial.number, state=kavelin.TrialState.PRUNED), "PRUNED"),
        (lambda study, trial: study.tell(trial.number, state=kavelin.TrialState.FAIL), "FAIL"),
    ],
)
def test_after_trial_of_unfinished_states_gets_no_values(finish, state):
    sampler = RecordingSampler()
    study = kavelin.create_study(sampler=sampler)
    finish(study, study.ask())
    (_, _, _, got_state, values), = sampler.of("after_trial")
    assert got_state is getattr(kavelin.TrialState, state)
    assert values is None


def test_storage_view_is_the_live_study_storage():
    seen = {}

    class Sampler(RecordingSampler):
        def sample_independent(self, ctx, storage, name, distribution):
            trial = storage.get_trial(ctx.trial_id)
            n_trials = storage.get_n_trials(ctx.study_id)
            seen[ctx.trial_number] = (trial.state, dict(trial.params), n_trials)
            # Writes go to the study's own storage too.
            storage.set_trial_user_attrs(ctx.trial_id, {"seen_by": "sampler"})
            return 1.0

    storage = kavelin.InMemoryStorage()
    study = kavelin.create_study(sampler=Sampler(), storage=storage)
    study.optimize(lambda t: t.suggest_float("a", 0, 2) + t.suggest_float("b", 0, 2), n_trials=2)
    assert seen[1] == (kavelin.TrialState.RUNNING, {"a": 1.0}, 2)
    assert study.trials[1].user_attrs == {"seen_by": "sampler"}


def test_to_python_storage_class():
    views = []

    class Sampler(RecordingSampler):
        def before_trial(self, ctx, storage):
            views.append(storage)

    kavelin.create_study(sampler=Sampler()).ask()
    cls = type(views[0])
    assert cls.__name__ == "ToPythonStorage" and cls.__module__ == "kavelin"
    assert cls.__doc__ == "" and cls.__text_signature__ == "()"
    assert not hasattr(_kavelin, "ToPythonStorage")
    assert "ToPythonStorage" not in _kavelin.__all__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})

    # Called from Python: each call is a new, empty in-memory storage.
    a, b = cls(), cls()
    a.create_new_study("s", [kavelin.StudyDirection.MINIMIZE])
    assert len(a.get_studies()) == 1 and b.get_studies() == []
    assert a.may_omit_trials() is False
    with pytest.raises(TypeError):
        cls(1)

    # The native sampler methods refuse it, as they refuse any storage they cannot share.
    ctx = kavelin.SamplerContext(study_id=0, trial_number=0, trial_id=0, directions=[])
    with pytest.raises(RuntimeError, match=r"^Invalid storage type\."):
        kavelin.TPESampler().before_trial(ctx, a)


def _study_over(sampler):
    # The Study constructor takes any object as its sampler; create_study refuses one without the
    # sampler methods.
    storage = kavelin.InMemoryStorage()
    stored = kavelin.create_study(storage=storage, sampler=kavelin.RandomSampler())
    return kavelin.Study(stored._study_id, stored.study_name, stored.directions, storage, sampler)


def test_any_object_is_accepted_and_fails_when_first_called():
    with pytest.raises(TypeError, match="sampler object is expected"):
        kavelin.create_study(sampler=3)
    study = _study_over(3)
    assert study.sampler == 3
    message = r"SamplerError: AttributeError: 'int' object has no attribute 'before_trial'"
    with pytest.raises(RuntimeError, match=message):
        study.ask()


def test_sampler_without_joint_sampling_or_hooks():
    class OnlyIndependent:
        def sample_independent(self, ctx, storage, name, distribution):
            return 0.25

    study = _study_over(OnlyIndependent())
    with pytest.raises(RuntimeError, match=r"^SamplerError: AttributeError: .*before_trial"):
        study.ask()

    class NoHooks(OnlyIndependent):
        def before_trial(self, ctx, storage):
            pass

    # Without support_joint_sampling the study never looks for sample_joint.
    study = _study_over(NoHooks())
    trial = study.ask()
    assert trial.suggest_float("x", 0, 1) == 0.25
    message = r"^Failed to tell: SamplerError: AttributeError: .*after_trial"
    with pytest.raises(RuntimeError, match=message):
        study.tell(trial.number, 1.0)
    # The state was stored all the same.
    assert study.trials[0].state is kavelin.TrialState.COMPLETE


def _raise(self):
    raise ValueError("no")


@pytest.mark.parametrize(
    "attribute, expected",
    [
        (True, True),
        (False, False),
        (1, False),
        (None, False),
        ("yes", False),
        ("numpy", True),
        (property(lambda self: True), True),
        (property(_raise), False),
        (lambda self: True, False),  # a method is read, not called
    ],
)
def test_support_joint_sampling_must_be_a_bool_attribute(attribute, expected):
    if attribute == "numpy":
        attribute = pytest.importorskip("numpy").bool_(True)
    cls = type("Sampler", (RecordingSampler,), {"support_joint_sampling": attribute})
    sampler = cls()
    kavelin.create_study(sampler=sampler).ask()
    assert bool(sampler.of("sample_joint")) is expected


def test_categorical_distributions_carry_their_stored_labels():
    sampler = RecordingSampler()
    # Kept by a storage written in Python, whose labels the test can damage where they are stored.
    backend = DictStorage()
    study = kavelin.create_study(sampler=sampler, storage=backend)
    objective = lambda t: float(t.suggest_categorical("c", ["a", "b", "c"]) == "b")  # noqa: E731
    study.optimize(objective, n_trials=2)
    # The first trial stored the labels; the second sees them in both calls.
    assert sampler.of("sample_independent")[-1][4].to_dict()["choices"] == ["a", "b", "c"]
    assert sampler.of("sample_joint")[-1][3]["c"].to_dict()["choices"] == ["a", "b", "c"]

    # An unreadable label leaves the distribution without labels: its choices are the indices.
    backend.studies[study._study_id].system_attrs["category_labels:c:2"] = "bogus"
    study.ask()
    assert sampler.of("sample_joint")[-1][3]["c"].to_dict()["choices"] == [0, 1, 2]


def test_a_categorical_draw_sees_the_callers_choices_before_the_study_stores_them():
    sampler = RecordingSampler()
    study = kavelin.create_study(sampler=sampler)
    # Labels no trial holds (left by an older version) are not what the value will index.
    study.storage.set_study_system_attrs(study._study_id, {"category_labels:c:0": "s:x", "category_labels:c:1": "s:y"})
    trial = study.ask()
    assert trial.suggest_categorical("c", ["a", "b"]) == "a"
    assert sampler.of("sample_independent")[-1][4].to_dict()["choices"] == ["a", "b"]
    assert study.storage.get_category_labels(study._study_id, "c", 2) == ["a", "b"]


@pytest.mark.parametrize(
    "returned, outcome",
    [
        (3, 3.0),
        (True, 1.0),
        ("3", "SamplerError: TypeError: "),
        (None, "SamplerError: TypeError: "),
    ],
)
def test_sample_independent_result_conversion(returned, outcome):
    class Sampler(RecordingSampler):
        def sample_independent(self, ctx, storage, name, distribution):
            return returned

    trial = kavelin.create_study(sampler=Sampler()).ask()
    if isinstance(outcome, float):
        value = trial.suggest_float("x", 0, 5)
        assert value == outcome and type(value) is float
    else:
        with pytest.raises(RuntimeError, match=outcome):
            trial.suggest_float("x", 0, 5)


class _DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "joint, outcome",
    [
        (lambda space: _DictSubclass({k: 1 for k in space}), {"x": 1.0, "n": 1}),
        # Names outside the search space are dropped.
        (lambda space: {"x": 2, "elsewhere": 7.0}, {"x": 2.0, "n": 0}),
        (
            lambda space: [("x", 1.0)],
            "SamplerError: TypeError: 'list' object is not an instance of 'dict'",
        ),
        (lambda space: {1: 1.0}, "SamplerError: TypeError: "),
        (lambda space: {"x": "1"}, "SamplerError: TypeError: "),
    ],
)
def test_sample_joint_result_conversion(joint, outcome):
    sampler = RecordingSampler(joint=lambda ctx, storage, space: joint(space) if space else {})
    study = kavelin.create_study(sampler=sampler)
    objective = lambda t: t.suggest_float("x", 0, 5) + t.suggest_int("n", 0, 5)
    study.optimize(objective, n_trials=1)
    if isinstance(outcome, dict):
        study.optimize(objective, n_trials=1)
        params = study.trials[1].params
        assert params == outcome and type(params["x"]) is float
    else:
        with pytest.raises(RuntimeError, match=outcome):
            study.ask()


def test_exception_whose_str_fails():
    class Unprintable(Exception):
        def __str__(self):
            raise ValueError("nope")

    class Sampler(RecordingSampler):
        def before_trial(self, ctx, storage):
            raise Unprintable()

    message = r"SamplerError: .*Unprintable: <exception str\(\) failed>"
    with pytest.raises(RuntimeError, match=message):
        kavelin.create_study(sampler=Sampler()).ask()


def test_calls_into_one_sampler_object_are_serialised():
    class Slow(RecordingSampler):
        support_joint_sampling = False

        def __init__(self):
            super().__init__()
            self.active = 0
            self.most = 0

        def sample_independent(self, ctx, storage, name, distribution):
            self.active += 1
            self.most = max(self.most, self.active)
            time.sleep(0.002)  # lets the other threads run meanwhile
            self.active -= 1
            return 0.5

    sampler = Slow()
    study = kavelin.create_study(sampler=sampler)
    threads = [
        threading.Thread(target=study.optimize, args=(lambda t: t.suggest_float("x", 0, 1),),
                         kwargs={"n_trials": 20})
        for _ in range(4)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert sampler.most == 1
    assert len(study.trials) == 80


class StorageReadingSampler:
    """Reads and writes the study through the view it is given in every call, as a real model-based
    sampler would, and proposes the best point seen so far for the joint space."""

    support_joint_sampling = True

    def __init__(self):
        self.lock = threading.Lock()
        self.active = 0
        self.most = 0
        self.after = []

    def _enter(self):
        with self.lock:
            self.active += 1
            self.most = max(self.most, self.active)

    def _leave(self):
        with self.lock:
            self.active -= 1

    def before_trial(self, ctx, storage):
        self._enter()
        try:
            assert storage.get_trial(ctx.trial_id).state is kavelin.TrialState.RUNNING
            storage.set_trial_system_attrs(ctx.trial_id, {"sampler": "seen"})
        finally:
            self._leave()

    def sample_joint(self, ctx, storage, search_space):
        self._enter()
        try:
            done = storage.get_trials(ctx.study_id, states=[kavelin.TrialState.COMPLETE])
            if not done or "x" not in search_space:
                return {}
            best = min(done, key=lambda t: t.values[0])
            return {"x": best.params["x"] * 0.5}
        finally:
            self._leave()

    def sample_independent(self, ctx, storage, name, distribution):
        self._enter()
        try:
            n = storage.get_n_trials(ctx.study_id)
            bounds = distribution.to_dict()
            return bounds["low"] + (bounds["high"] - bounds["low"]) * ((n * 0.618034) % 1.0)
        finally:
            self._leave()

    def after_trial(self, ctx, storage, state, values):
        self._enter()
        try:
            self.after.append((ctx.trial_number, state, values))
        finally:
            self._leave()


@pytest.mark.parametrize("storage_kind", ["memory", "journal", "sqlite", "python"])
def test_python_sampler_drives_optimize_from_several_threads(tmp_path, storage_kind):
    # Every sampler call takes the study's storage lock through its view while other threads ask,
    # suggest and tell; with a storage written in Python every storage call needs the interpreter
    # lock too. Nothing may wait for a lock while holding the interpreter lock.
    storage = {
        "memory": lambda: kavelin.InMemoryStorage(),
        "journal": lambda: kavelin.JournalFileStorage(str(tmp_path / "journal.log")),
        "sqlite": lambda: kavelin.SQLite3Storage(str(tmp_path / "db.sqlite3")),
        "python": DictStorage,
    }[storage_kind]()
    sampler = StorageReadingSampler()
    study = kavelin.create_study(sampler=sampler, storage=storage)
    errors = []

    def objective(trial):
        trial.set_user_attr("worker", threading.current_thread().name)
        return trial.suggest_float("x", -1, 1) ** 2 + trial.suggest_int("n", 0, 3)

    def work():
        try:
            study.optimize(objective, n_trials=8)
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(error)

    threads = [threading.Thread(target=work, daemon=True) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads), "optimize hangs"
    assert errors == []
    trials = study.trials
    assert len(trials) == 32
    assert all(t.state is kavelin.TrialState.COMPLETE for t in trials)
    assert all(t.system_attrs["sampler"] == "seen" for t in trials)
    assert sorted(number for number, _, _ in sampler.after) == list(range(32))
    assert all(state is kavelin.TrialState.COMPLETE and len(values) == 1
               for _, state, values in sampler.after)
    assert sampler.most == 1


def test_a_sampler_that_samples_itself_again_fails_instead_of_hanging():
    outcome = []

    class Reentrant(RecordingSampler):
        support_joint_sampling = False
        study = None

        def sample_independent(self, ctx, storage, name, distribution):
            try:
                self.study.ask()  # the same study: the same adapter, whose lock this call holds
            except RuntimeError as error:
                outcome.append(str(error))
            return 0.5

    sampler = Reentrant()
    sampler.study = kavelin.create_study(sampler=sampler)
    worker = threading.Thread(
        target=lambda: sampler.study.ask().suggest_float("x", 0, 1), daemon=True
    )
    worker.start()
    worker.join(30)
    assert not worker.is_alive()
    assert len(outcome) == 1
    assert outcome[0].startswith("SamplerError: The sampler written in Python was called again")
    sampler.study = None  # breaks the reference cycle


def test_the_study_releases_the_sampler_object():
    sampler = RecordingSampler()
    ref = weakref.ref(sampler)
    study = kavelin.create_study(sampler=sampler)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=2)
    del sampler, study
    gc.collect()
    assert ref() is None
