"""Storages written in Python, served to the core through ToNativeStorage."""

import datetime
import threading

import pytest

import kavelin
from dict_storage import DictStorage, Trial
from kavelin import Distribution, StudyDirection, TrialState
from kavelin.exceptions import DuplicatedStudyError, StorageInternalError, StudyNotFoundError

MIN = StudyDirection.MINIMIZE


def message(excinfo):
    return excinfo.value.args[0]


def objective(trial):
    x = trial.suggest_float("x", -2.0, 2.0)
    n = trial.suggest_int("n", 0, 3)
    c = trial.suggest_categorical("c", ["a", None, 1.5])
    trial.set_user_attr("c_was", repr(c))
    return x * x + n


def complete(storage, trial, values, **params):
    """Makes a trial of the Python storage complete behind the adapter's back."""
    for name, (distribution, value) in params.items():
        trial.distributions[name] = distribution
        trial.internal_params[name] = value
    trial.state = TrialState.COMPLETE
    trial.values = values
    trial.datetime_complete = datetime.datetime(2024, 5, 6, 7, 8, 9)


@pytest.fixture
def ds():
    return DictStorage()


# --- the class --------------------------------------------------------------------------------


def test_class_shape(ds):
    cls = kavelin.ToNativeStorage
    assert cls.__module__ == "kavelin"
    assert cls.__text_signature__ == "(storage)"
    methods = [name for name in vars(cls) if not name.startswith("__")]
    assert methods == ["get_trials", "get_n_trials"]
    assert cls.get_trials.__text_signature__ == "($self, study_id, *, states=None)"
    assert cls.get_n_trials.__text_signature__ == "($self, study_id, *, states=None)"
    assert type("Sub", (cls,), {}).__base__ is cls  # open to subclasses; the class stays immutable
    assert isinstance(cls(ds), kavelin.PyObjectStorage)
    with pytest.raises(TypeError):
        cls()


def test_construction_reads_studies_with_their_attributes_and_no_trials(ds):
    study = ds.create_new_study("s", [MIN])
    study.user_attrs["u"] = "1"
    ds.create_new_trial(study.id)
    ds.calls.clear()
    kavelin.ToNativeStorage(ds)
    assert ds.names() == ["get_studies"]
    # A study object built by create_study over the wrapper sees the attributes read then.
    loaded = kavelin.load_study("s", ds)
    assert loaded.user_attrs == {"u": "1"}


@pytest.mark.parametrize(
    "get_studies, expected",
    [
        (lambda: (_ for _ in ()).throw(ValueError("boom")), "ValueError: boom"),
        (lambda: (), "RuntimeError: studies must be a list"),
        (
            lambda: [type("S", (), dict(id=0, name="s", directions=[MIN], user_attrs={},
                                        system_attrs=None))()],
            "RuntimeError: user_attrs and system_attrs must be a dict",
        ),
        (lambda: [object()], "AttributeError: 'object' object has no attribute 'id'"),
    ],
)
def test_construction_failures(ds, get_studies, expected):
    ds.get_studies = get_studies
    for build in (kavelin.ToNativeStorage, lambda s: kavelin.create_study(storage=s)):
        with pytest.raises(StorageInternalError) as excinfo:
            build(ds)
        assert message(excinfo) == "storage internal error: " + expected


def test_an_object_without_the_storage_methods_is_refused_as_the_callers_mistake():
    with pytest.raises(TypeError) as excinfo:
        kavelin.create_study(storage=42)
    assert message(excinfo).startswith(
        "A storage object is expected: a 'int' has no method get_studies (use a storage such as "
    )


# --- end to end ---------------------------------------------------------------------------------


@pytest.mark.parametrize("sampler", [lambda: kavelin.RandomSampler(seed=3), lambda: None])
def test_optimize_end_to_end(ds, sampler):
    study = kavelin.create_study(study_name="s", storage=ds, sampler=sampler())
    assert study.storage is ds
    study.optimize(objective, n_trials=25)

    stored = ds.trials_of(0)
    assert [t.number for t in stored] == list(range(25))
    assert all(t.state is TrialState.COMPLETE for t in stored)
    for trial, kept in zip(study.trials, stored):
        assert trial.values == kept.values
        assert trial.params["x"] == kept.internal_params["x"]
        assert kept.user_attrs == {"c_was": repr(trial.params["c"])}
        # The categorical parameter reaches the Python storage with its choices.
        assert kept.distributions["c"].to_dict()["choices"] == ["a", None, 1.5]
        assert kept.internal_params["c"] == ["a", None, 1.5].index(trial.params["c"])
    best = min(stored, key=lambda t: t.values[0])
    assert study.best_trial.number == best.number

    # Loading goes through a new wrapper that reads everything back from the Python storage.
    again = kavelin.load_study("s", ds)
    assert [t.params for t in again.trials] == [t.params for t in study.trials]
    with pytest.raises(DuplicatedStudyError):
        kavelin.create_study(study_name="s", storage=ds)
    assert len(kavelin.create_study(study_name="s", storage=ds, load_if_exists=True).trials) == 25


def three_numbers(trial):
    return trial.suggest_float("x", 0, 1) + trial.suggest_int("n", 0, 5) + trial.suggest_float(
        "y", 1, 2, log=True
    )


def two_numbers_and_a_category(trial):
    c = trial.suggest_categorical("c", ["a", None, 1.5])
    return trial.suggest_float("x", 0, 1) + trial.suggest_int("n", 0, 5) + (c == "a")


@pytest.mark.parametrize("sampler", [lambda: kavelin.RandomSampler(seed=3), lambda: None])
@pytest.mark.parametrize(
    "objective, most_per_trial",
    [(three_numbers, 0), (two_numbers_and_a_category, 2)],
)
def test_suggestions_read_the_study_only_for_category_labels(ds, sampler, objective,
                                                              most_per_trial):
    study = kavelin.create_study(storage=ds, sampler=sampler())
    study.optimize(objective, n_trials=3)
    ds.calls.clear()
    study.optimize(objective, n_trials=5)
    assert ds.names().count("get_study") <= 5 * most_per_trial
    # Categorical values still name their choices, whose labels the Python storage keeps.
    for trial, kept in zip(study.trials, ds.trials_of(0)):
        if "c" in kept.internal_params:
            assert ["a", None, 1.5][int(kept.internal_params["c"])] == trial.params["c"]
    if objective is two_numbers_and_a_category:
        labels = {k: v for k, v in ds.studies[0].system_attrs.items() if k.startswith("category_")}
        assert sorted(labels) == [f"category_labels:c:{i}" for i in range(3)]


def test_enqueued_and_added_trials_go_through_create_new_trial_with_a_template(ds):
    study = kavelin.create_study(storage=ds, sampler=kavelin.RandomSampler(seed=0))
    study.add_trial(kavelin.create_trial(value=2.0, params={"x": 0.5},
                                         distributions={"x": Distribution.float(0, 1)}))
    study.enqueue_trial({"x": 0.25})
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    templates = [c[1][1] for c in ds.calls if c[0] == "create_new_trial" and c[1][1] is not None]
    assert len(templates) == 2
    assert isinstance(templates[0], kavelin.PersistedTrial)
    assert templates[0].values == [2.0] and templates[0].internal_params == {"x": 0.5}
    assert [t.params["x"] for t in study.trials] == [0.5, 0.25]
    assert [t.state for t in ds.trials_of(0)] == [TrialState.COMPLETE] * 2


def test_study_attributes_are_written_to_both_setters(ds):
    study = kavelin.create_study(storage=ds)
    ds.calls.clear()
    study.set_user_attr("k", "v")
    assert ds.calls == [
        ("set_study_system_attrs", (0, {}), {}),
        ("set_study_user_attrs", (0, {"k": "v"}), {}),
    ]
    assert study.user_attrs == {"k": "v"}


def test_threads_sharing_one_python_storage(ds):
    # One trial first, so the choices are stored before the wrappers race to use them.
    kavelin.create_study(study_name="s", storage=ds).optimize(objective, n_trials=1)
    errors = []

    def work():
        try:
            kavelin.load_study("s", ds, sampler=kavelin.RandomSampler(seed=1)).optimize(
                objective, n_trials=15
            )
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    # Each wrapper places trials the others created in between by re-reading the study.
    assert [t.number for t in ds.trials_of(0)] == list(range(61))
    assert all(t.state is TrialState.COMPLETE for t in ds.trials_of(0))


# --- errors raised by the Python storage ------------------------------------------------------


class DuplicatedStudyErrorOfElsewhere(Exception):
    pass


DuplicatedStudyErrorOfElsewhere.__name__ = "DuplicatedStudyError"


class RenamedDuplicate(DuplicatedStudyError):
    pass


@pytest.mark.parametrize(
    "error, expected",
    [
        (DuplicatedStudyError("s"), DuplicatedStudyError),
        (DuplicatedStudyErrorOfElsewhere("s"), DuplicatedStudyError),
        (RenamedDuplicate("s"), StorageInternalError),
        (StudyNotFoundError("s"), StorageInternalError),
        (KeyError("s"), StorageInternalError),
        # What this module's storages raise, one of them wrapped by the Python storage.
        (KeyError("Study not found"), KeyError),
        (KeyError("Trial not found"), KeyError),
    ],
)
def test_exceptions_are_mapped_by_the_name_of_their_class(ds, error, expected):
    def create_new_study(name, directions):
        raise error

    ds.create_new_study = create_new_study
    with pytest.raises(expected) as excinfo:
        kavelin.create_study(study_name="s", storage=ds)
    if expected is StorageInternalError:
        assert message(excinfo) == (
            f"storage internal error: {type(error).__qualname__}: {error}"
        )


def test_exception_whose_str_fails(ds):
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError

    def create_new_study(name, directions):
        raise Unprintable

    ds.create_new_study = create_new_study
    with pytest.raises(StorageInternalError) as excinfo:
        kavelin.create_study(storage=ds)
    assert message(excinfo).endswith("Unprintable: <exception str() failed>")


def test_a_failing_write_reaches_the_objective_and_nothing_is_half_stored(ds):
    study = kavelin.create_study(storage=ds, sampler=kavelin.RandomSampler(seed=0))

    def set_trial_param(*args):
        raise OSError("disk full")

    ds.set_trial_param = set_trial_param
    with pytest.raises(RuntimeError, match="StorageError: OSError: disk full"):
        study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    (trial,) = ds.trials_of(0)
    assert (trial.state, trial.internal_params) == (TrialState.FAIL, {})
    assert study.trials[0].params == {}


# --- ToNativeStorage.get_trials / get_n_trials, and re-reading ----------------------------------


@pytest.fixture
def wrapped(ds):
    study = ds.create_new_study("s", [MIN])
    for _ in range(3):
        ds.create_new_trial(study.id)
    return kavelin.ToNativeStorage(ds)


def test_get_n_trials_asks_the_python_storage(ds, wrapped):
    ds.calls.clear()
    assert wrapped.get_n_trials(0) == 3
    with pytest.raises(KeyError, match="Study not found"):  # a study the wrapper never saw is
        wrapped.get_n_trials(77)                            # asked for as it is
    assert wrapped.get_n_trials(0, states=[TrialState.RUNNING, TrialState.FAIL]) == 3
    assert wrapped.get_n_trials(0, states=[]) == 0
    assert ds.calls == [
        ("get_n_trials", (0,), {}),
        ("get_n_trials", (77,), {}),
        ("get_studies", (), {}),  # is the study gone, or was it never there
        ("get_n_trials", (0,), {"states": [TrialState.RUNNING, TrialState.FAIL]}),
        ("get_n_trials", (0,), {"states": []}),
    ]


@pytest.mark.parametrize("count", [-1, 2**32, "3"])
def test_get_n_trials_result_out_of_range(ds, wrapped, count):
    ds.get_n_trials = lambda study_id, **kwargs: count
    with pytest.raises(StorageInternalError) as excinfo:
        wrapped.get_n_trials(0)
    assert message(excinfo).startswith(
        "storage internal error: " + ("TypeError" if count == "3" else "OverflowError")
    )


def test_get_trials_reads_the_python_storage_each_time(ds, wrapped):
    trials = wrapped.get_trials(0)
    assert [(t.number, t._trial_id, t.state) for t in trials] == [
        (0, 0, TrialState.RUNNING), (1, 1, TrialState.RUNNING), (2, 2, TrialState.RUNNING)
    ]
    assert all(isinstance(t, kavelin.PersistedTrial) for t in trials)

    float01 = Distribution.float(0, 1)
    complete(ds, ds.trials[1], [1.5], x=(float01, 0.25))
    ds.trials[1].user_attrs["u"] = "1"
    ds.create_new_trial(0)
    trials = wrapped.get_trials(0)
    assert len(trials) == 4
    t1 = trials[1]
    assert (t1.state, t1.values, t1.params, t1.user_attrs) == (
        TrialState.COMPLETE, [1.5], {"x": 0.25}, {"u": "1"}
    )
    assert t1.datetime_complete == datetime.datetime(2024, 5, 6, 7, 8, 9)
    assert [t.number for t in wrapped.get_trials(0, states=[TrialState.COMPLETE])] == [1]
    assert wrapped.get_trials(0, states=[]) == []

    # Once finished in the copy, only the timestamps follow the Python storage.
    ds.trials[1].values = [9.0]
    ds.trials[1].user_attrs["u"] = "2"
    ds.trials[1].datetime_complete = datetime.datetime(2025, 1, 1)
    t1 = wrapped.get_trials(0)[1]
    assert (t1.values, t1.user_attrs) == ([1.5], {"u": "1"})
    assert t1.datetime_complete == datetime.datetime(2025, 1, 1)


STARTED = datetime.datetime(2024, 1, 1)
DONE = datetime.datetime(2024, 5, 6, 7, 8, 9)  # what complete() stamps
LATER = datetime.datetime(2025, 1, 1)


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda t: None, (STARTED, DONE)),
        (lambda t: setattr(t, "datetime_start", STARTED.replace()), (STARTED, DONE)),
        (lambda t: setattr(t, "datetime_complete", LATER), (STARTED, LATER)),
        (lambda t: setattr(t, "datetime_complete", None), (STARTED, None)),
        (lambda t: delattr(t, "datetime_start"), (None, DONE)),
    ],
    ids=["same-objects", "equal-object", "later", "none", "missing"],
)
def test_a_trial_held_finished_follows_the_timestamps_of_each_re_read(ds, wrapped, change, expected):
    complete(ds, ds.trials[1], [1.5])
    ds.trials[1].datetime_start = STARTED
    wrapped.get_trials(0)  # read whole
    wrapped.get_trials(0)  # held finished: its timestamps alone are read
    change(ds.trials[1])
    t1 = wrapped.get_trials(0)[1]
    assert (t1.datetime_start, t1.datetime_complete) == expected
    assert wrapped.get_trials(0)[1].datetime_complete == expected[1]


def test_a_parameter_already_held_keeps_its_value(ds, wrapped):
    float01 = Distribution.float(0, 1)
    ds.trials[0].distributions["x"] = float01
    ds.trials[0].internal_params["x"] = 0.5
    assert wrapped.get_trials(0)[0].params == {"x": 0.5}
    ds.trials[0].internal_params["x"] = 0.75
    ds.trials[0].distributions["y"] = float01
    ds.trials[0].internal_params["y"] = 0.125
    ds.trials[0].intermediate_values[3] = 1.0  # never copied from the Python storage
    trial = wrapped.get_trials(0)[0]
    assert trial.params == {"x": 0.5, "y": 0.125}
    assert trial.intermediate_values == {}


def test_categorical_choices_of_read_trials_become_the_studys_labels(ds, wrapped):
    choices = Distribution.categorical(["p", "q"])
    ds.trials[2].distributions["c"] = choices
    ds.trials[2].internal_params["c"] = 1
    assert wrapped.get_trials(0)[2].params == {"c": "q"}


def test_trials_come_in_any_order(ds, wrapped):
    ds.get_trials = lambda study_id: list(reversed(ds.trials_of(study_id)))
    assert [t.number for t in wrapped.get_trials(0)] == [0, 1, 2]


def fake_trial(trial_id, number):
    return Trial(trial_id, 0, number)


@pytest.mark.parametrize(
    "listed",
    [
        [(0, 0), (2, 2)],  # a gap
        [(0, 0), (5, 0)],  # one number, two trials
        [(0, 0), (0, 1)],  # one trial, two numbers
    ],
)
def test_inconsistent_trial_lists_fail_cleanly(ds, listed):
    ds.create_new_study("s", [MIN])
    ds.get_trials = lambda study_id: [fake_trial(i, n) for i, n in listed]
    wrapped = kavelin.ToNativeStorage(ds)
    with pytest.raises(StorageInternalError) as excinfo:
        wrapped.get_trials(0)
    # It says what the object reported against itself.
    assert message(excinfo).startswith("storage internal error: The storage object reported trial")
    # What was applied before the inconsistency stays.
    ds.get_trials = lambda study_id: [fake_trial(0, 0)]
    assert [t._trial_id for t in wrapped.get_trials(0)] == [0]


@pytest.mark.parametrize(
    "result, expected",
    [
        ((), "RuntimeError: trials must be a list"),
        ([object()], "AttributeError: 'object' object has no attribute '_trial_id'"),
    ],
)
def test_unreadable_trial_lists(ds, wrapped, result, expected):
    ds.get_trials = lambda study_id: result
    with pytest.raises(StorageInternalError) as excinfo:
        wrapped.get_trials(0)
    assert message(excinfo) == "storage internal error: " + expected


def test_unknown_study(ds, wrapped):
    with pytest.raises(KeyError, match="Study not found"):
        wrapped.get_trials(5)
    ds.create_new_study("later", [MIN])
    assert wrapped.get_trials(1) == []  # re-reads the studies for an id it does not know


def test_a_wrapper_given_to_create_study_is_used_as_it_is(ds, wrapped):
    # A ToNativeStorage already adapts the storage written in Python: wrapping it again would look
    # for storage methods on the wrapper.
    study = kavelin.create_study(storage=wrapped, study_name="through-wrapper")
    assert study._storage is wrapped
    assert "through-wrapper" in [s.name for s in ds.get_studies()]


# --- a sampler written in Python reading the Python storage --------------------------------------


def test_python_sampler_sees_the_python_storage_live(ds):
    seen = []
    refusals = []

    class Sampler:
        support_joint_sampling = False

        def before_trial(self, ctx, storage):
            trials = storage.get_trials(ctx.study_id)
            seen.append((ctx.trial_number, [t.number for t in trials], storage.may_omit_trials()))
            storage.set_trial_intermediate_value(ctx.trial_id, 0, 0.5)
            if ctx.trial_number == 0:
                # Labels live in the wrapper's copy only (the Python storage has no such method).
                storage.set_category_labels(ctx.study_id, "p", ["a"])
                storage.set_category_labels(ctx.study_id, "p", ["a"])
                with pytest.raises(ValueError, match="Cannot overwrite category labels"):
                    storage.set_category_labels(ctx.study_id, "p", ["b"])
                # A trial the copy does not hold yet: stored, read back finished as asked: done.
                other = ds.create_new_study("other", [MIN])
                extra = ds.create_new_trial(other.id)
                try:
                    storage.set_trial_state_values(extra.id, TrialState.COMPLETE, [1.0])
                except Exception as e:  # noqa: BLE001
                    refusals.append(e)

        def sample_independent(self, ctx, storage, name, distribution):
            return 0.5

        def sample_joint(self, ctx, storage, search_space):
            return {}

        def after_trial(self, ctx, storage, state, values):
            pass

    ds.may_omit_trials = lambda: 1  # not a bool: no
    study = kavelin.create_study(storage=ds, sampler=Sampler())
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=3)
    assert seen == [(0, [0], False), (1, [0, 1], False), (2, [0, 1, 2], False)]
    assert [t.intermediate_values for t in ds.trials_of(0)] == [{0: 0.5}] * 3
    assert [t.intermediate_values for t in study.trials] == [{0: 0.5}] * 3
    assert refusals == []
    assert ds.trials_of(1)[0].state is TrialState.COMPLETE


def test_native_samplers_accept_the_wrapper_as_a_storage(ds, wrapped):
    ctx = kavelin.SamplerContext(study_id=0, trial_number=3, trial_id=3, directions=[MIN])
    value = kavelin.RandomSampler(seed=0).sample_independent(
        ctx, wrapped, "x", Distribution.float(0.0, 1.0)
    )
    assert 0.0 <= value < 1.0
    # The Python storage itself must be wrapped first.
    with pytest.raises(RuntimeError, match="Invalid storage type"):
        kavelin.RandomSampler(seed=0).sample_independent(ctx, ds, "x", Distribution.float(0, 1))
