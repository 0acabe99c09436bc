"""CachedStorage over a storage backend written in Python."""

import threading

import pytest

import _kavelin
import kavelin
from dict_storage import DictStorage, Trial
from kavelin import Distribution, StudyDirection, TrialState
from kavelin.exceptions import (
    DuplicatedStudyError,
    StorageInternalError,
    StudyNotFoundError,
    TrialNotFoundError,
    UpdateFinishedTrialError,
)

MIN = StudyDirection.MINIMIZE


def message(excinfo):
    return excinfo.value.args[0]


@pytest.fixture
def ds():
    return DictStorage()


@pytest.fixture
def cs(ds):
    return kavelin.CachedStorage(ds)


@pytest.fixture
def study(ds, cs):
    """A study of three trials (ids 0, 1, 2) made through the cache."""
    created = cs.create_new_study("s", [MIN])
    for _ in range(3):
        cs.create_new_trial(created.id)
    return created


# --- the class --------------------------------------------------------------------------------


def test_class_shape(ds):
    cls = kavelin.CachedStorage
    assert cls.__module__ == "kavelin"
    assert cls.__text_signature__ == "(backend)"
    assert [name for name in vars(cls) if not name.startswith("__")] == [
        name for name in vars(kavelin.InMemoryStorage) if not name.startswith("__")
    ]
    assert type("Sub", (cls,), {}).__base__ is cls  # open to subclasses; the class stays immutable
    assert isinstance(cls(ds), kavelin.Storage)
    assert isinstance(cls(backend=42), cls)  # nothing is checked until an operation needs it
    with pytest.raises(TypeError, match="get_studies"):
        cls(ds).get_studies(1)


def test_optimize_end_to_end(ds, cs):
    def objective(trial):
        x = trial.suggest_float("x", -2.0, 2.0)
        c = trial.suggest_categorical("c", [True, "b", 3])
        trial.set_user_attr("u", str(c))
        return x * x

    study = kavelin.create_study(study_name="s", storage=cs)
    assert study.storage is cs
    study.optimize(objective, n_trials=20)
    stored = ds.trials_of(0)
    assert [t.number for t in stored] == list(range(20))
    assert [t.values for t in stored] == [t.values for t in study.trials]
    assert [t.distributions["c"].to_dict()["choices"] for t in stored] == [[True, "b", 3]] * 20
    loaded = kavelin.load_study("s", cs)
    assert [t.params for t in loaded.trials] == [t.params for t in study.trials]
    # Another cache over the same backend reads everything back.
    other = kavelin.load_study("s", kavelin.CachedStorage(ds))
    assert [t.params for t in other.trials] == [t.params for t in study.trials]
    assert [t.user_attrs for t in other.trials] == [t.user_attrs for t in study.trials]
    with pytest.raises(DuplicatedStudyError):
        kavelin.create_study(study_name="s", storage=cs)


def test_copy_study_into_a_python_backend(ds, cs):
    source = kavelin.create_study(study_name="s", sampler=kavelin.RandomSampler(seed=0))
    source.set_user_attr("u", "1")
    source.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=3)
    kavelin.copy_study(from_study_name="s", from_storage=source.storage, to_storage=cs)
    copied = kavelin.load_study("s", cs)
    assert [t.params for t in copied.trials] == [t.params for t in source.trials]
    assert [t.state for t in ds.trials_of(0)] == [TrialState.COMPLETE] * 3
    assert ds.studies[0].user_attrs == {"u": "1"}


def test_threads_sharing_one_cached_storage(ds, cs):
    kavelin.create_study(study_name="s", storage=cs)
    errors = []

    def work():
        try:
            kavelin.load_study("s", cs, sampler=kavelin.RandomSampler(seed=2)).optimize(
                lambda t: t.suggest_float("x", 0, 1), n_trials=15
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
    assert [t.number for t in ds.trials_of(0)] == list(range(60))
    assert len(cs.get_trials(0, states=[TrialState.COMPLETE])) == 60


# --- may_omit_trials: asked once ----------------------------------------------------------------


def missing(self):
    raise AttributeError("may_omit_trials")


@pytest.mark.parametrize(
    "answer, expected",
    [
        (lambda: True, True),
        (lambda: False, False),
        (lambda: 1, False),
        (lambda: None, False),
        (lambda: (_ for _ in ()).throw(ValueError("no")), False),
        (None, False),  # no such method
    ],
)
def test_may_omit_trials_is_the_backends_first_answer(ds, answer, expected):
    if answer is None:
        ds = type("NoOmit", (DictStorage,), {"may_omit_trials": property(missing)})()
    else:
        ds.may_omit_trials = answer
    cs = kavelin.CachedStorage(ds)
    assert cs.may_omit_trials() is expected
    if answer is not None:
        ds.may_omit_trials = lambda: not expected
        assert cs.may_omit_trials() is expected


def test_discards_are_applied_only_when_the_backend_hides_them():
    for omit in (False, True):
        ds = DictStorage(may_omit_trials=omit)
        cs = kavelin.CachedStorage(ds)
        created = cs.create_new_study("s", [MIN])
        for _ in range(3):
            cs.create_new_trial(created.id)
        cs.discard_trials([1])
        assert ds.discarded == [1]
        assert [t.number for t in cs.get_trials(0)] == ([0, 2] if omit else [0, 1, 2])
        assert "get_discarded_trials_diff" not in ds.names()


# --- calls and their arguments ------------------------------------------------------------------


def test_get_n_trials_passes_states_only_when_asked(ds, cs, study):
    ds.calls.clear()
    assert cs.get_n_trials(0) == 3
    assert cs.get_n_trials(0, states=[TrialState.WAITING, TrialState.RUNNING]) == 3
    assert ds.calls == [
        ("get_n_trials", (0,), {}),
        ("get_n_trials", (0,), {"states": [TrialState.WAITING, TrialState.RUNNING]}),
    ]
    assert ds.calls[1][2]["states"][0] is TrialState.WAITING


@pytest.mark.parametrize(
    "count, expected",
    [
        (-1, "OverflowError: number too small to fit in target type"),
        (2**32, "OverflowError: number too large to fit in target type"),
        (1.0, "TypeError"),
    ],
)
def test_get_n_trials_result_must_be_a_u32(ds, cs, study, count, expected):
    ds.get_n_trials = lambda study_id, **kwargs: count
    with pytest.raises(StorageInternalError) as excinfo:
        cs.get_n_trials(0)
    assert message(excinfo).startswith("storage internal error: " + expected)


def test_attribute_setters(ds, cs, study):
    ds.calls.clear()
    cs.set_study_user_attrs(0, {})
    cs.set_trial_system_attrs(0, {})
    assert not [n for n in ds.names() if n.startswith("set_")]
    ds.calls.clear()
    cs.set_study_system_attrs(0, {"a": "b"})
    assert [c for c in ds.calls if c[0].startswith("set_")] == [
        ("set_study_system_attrs", (0, {"a": "b"}), {})
    ]
    assert cs.get_study_system_attr(0, "a") == "b"


def test_study_attribute_reads(ds, cs, study):
    ds.studies[0].user_attrs["u"] = "1"
    assert cs.get_study_user_attr(0, "u") == "1"  # through get_study
    with pytest.raises(KeyError, match="Attribute not found"):
        cs.get_study_user_attr(0, "missing")
    ds.get_study_system_attr = lambda study_id, key: key.upper()
    assert cs.get_study_system_attr(0, "abc") == "ABC"
    ds.get_study_system_attr = lambda study_id, key: 5
    with pytest.raises(StorageInternalError, match="'int' object is not an instance of 'str'"):
        cs.get_study_system_attr(0, "abc")


def test_a_map_of_both_kinds_calls_the_user_setter_first(ds, cs):
    source = kavelin.create_study(study_name="s")
    source.set_user_attr("u", "1")
    source.storage.set_study_system_attrs(source._study_id, {"sys": "2"})
    kavelin.copy_study(from_study_name="s", from_storage=source.storage, to_storage=cs)
    setters = [c for c in ds.calls if c[0].startswith("set_study")]
    assert setters == [
        ("set_study_user_attrs", (0, {"u": "1"}), {}),
        ("set_study_system_attrs", (0, {"sys": "2"}), {}),
    ]

    # When the user call fails, the system call is not made.
    ds2 = DictStorage()

    def refuse(study_id, attrs):
        raise PermissionError("read-only")

    ds2.set_study_user_attrs = refuse
    with pytest.raises(StorageInternalError, match="PermissionError: read-only"):
        kavelin.copy_study(
            from_study_name="s", from_storage=source.storage, to_storage=kavelin.CachedStorage(ds2)
        )
    assert "set_study_system_attrs" not in ds2.names()


def test_category_labels_are_written_like_any_system_attribute(ds, cs, study):
    ds.calls.clear()
    cs.set_category_labels(0, "p", ["a", 1])
    labels = {"category_labels:p:0": "s:a", "category_labels:p:1": "i:1"}
    assert ("set_study_system_attrs", (0, labels), {}) in ds.calls
    assert ds.studies[0].system_attrs == labels
    # Labels already stored are never written over, though the backend itself would.
    ds.calls.clear()
    with pytest.raises(ValueError, match="Cannot overwrite category labels for parameter 'p'"):
        cs.set_category_labels(0, "p", ["z"])
    assert ds.studies[0].system_attrs == labels
    assert "set_study_system_attrs" not in ds.names()


@pytest.mark.parametrize("batch", [True, False])
def test_intermediate_values(ds, cs, study, batch):
    if batch:
        ds.set_trial_intermediate_values = lambda trial_id, values: ds.log(
            "set_trial_intermediate_values", trial_id, values
        )
    ds.calls.clear()
    cs.set_trial_intermediate_value(1, 4, 0.5)
    writes = [c for c in ds.calls if c[0].startswith("set_trial_intermediate")]
    if batch:
        assert writes == [("set_trial_intermediate_values", (1, {4: 0.5}), {})]
    else:
        assert writes == [("set_trial_intermediate_value", (1, 4, 0.5), {})]


def test_float_parameter_makes_no_label_search(ds, cs, study):
    ds.calls.clear()
    cs.set_trial_param(0, "x", Distribution.float(0, 1), 0.5)
    assert "get_study" not in ds.names() and "get_category_labels" not in ds.names()
    assert ds.trials[0].internal_params == {"x": 0.5}


def categorical_without_choices():
    """A categorical Distribution as the system builds it, without its choices: read from a trial
    object alone, with no study labels to take them from."""
    trial = Trial(0, 0, 0)
    trial.distributions = {"c": Distribution.categorical(["a", "b"])}
    return _kavelin._read_trial(trial, 0)["distributions"]["c"]


@pytest.mark.parametrize(
    "labels_method, stored, sent",
    [
        (None, {"category_labels:c:0": "s:a", "category_labels:c:1": "s:b"}, ["a", "b"]),
        (lambda s, n, k: None, {"category_labels:c:0": "s:a", "category_labels:c:1": "i:2"},
         ["a", 2]),
        (lambda s, n, k: ["p", None], {}, ["p", None]),
        (None, {"category_labels:c:0": "s:a"}, [0, 1]),  # incomplete: sent without choices
    ],
)
def test_categorical_parameter_label_search(ds, cs, study, labels_method, stored, sent):
    if labels_method is not None:
        ds.get_category_labels = labels_method
    ds.studies[0].system_attrs.update(stored)
    # Sent without choices (the method set would store those first): the adapter finds them.
    cs.set_trial_param(0, "c", categorical_without_choices(), 1)
    assert ds.trials[0].distributions["c"].to_dict()["choices"] == sent


def test_categorical_label_search_refuses_a_tuple(ds, cs, study):
    ds.get_category_labels = lambda s, n, k: ("a", "b")
    with pytest.raises(StorageInternalError) as excinfo:
        cs.set_trial_param(0, "c", categorical_without_choices(), 1)
    assert message(excinfo) == (
        "storage internal error: TypeError: 'tuple' object is not an instance of 'list'"
    )
    assert ds.trials[0].internal_params == {}


def test_get_trial_needs_study_id_but_create_new_trial_does_not(ds):
    class Bare:
        def __init__(self, trial):
            for name in ("id", "number", "state", "values", "internal_params", "distributions",
                         "user_attrs", "system_attrs"):
                setattr(self, name, getattr(trial, name))

    ds.create_new_study("s", [MIN])
    original = ds.create_new_trial
    ds.create_new_trial = lambda study_id, template=None: Bare(original(study_id, template))
    ds.get_trial = lambda trial_id: Bare(ds.trials[trial_id])
    cs = kavelin.CachedStorage(ds)
    assert cs.create_new_trial(0).number == 0
    expected = "AttributeError: 'Bare' object has no attribute 'study_id'"
    with pytest.raises(StorageInternalError, match=expected):
        kavelin.CachedStorage(ds).get_trial(0)


def test_get_studies_must_be_a_list(ds, cs, study):
    ds.get_studies = lambda: tuple(ds.studies.values())
    with pytest.raises(RuntimeError) as excinfo:
        cs.get_studies()
    assert str(excinfo.value) == ("Failed to get studies: StorageError: TypeError: "
                                  "'tuple' object is not an instance of 'list'")
    # The message is kept where the error passes through unchanged.
    with pytest.raises(StorageInternalError) as excinfo:
        kavelin.create_study(storage=cs, study_name="s", load_if_exists=True)
    assert message(excinfo) == (
        "storage internal error: TypeError: 'tuple' object is not an instance of 'list'"
    )
    # A call about one study reads that study alone, not the list.
    cs.set_study_user_attrs(0, {"a": "b"})
    assert cs.get_study(0).user_attrs == {"a": "b"}


# --- reading trials back ------------------------------------------------------------------------


def test_finished_trials_are_not_read_again(ds, cs, study):
    cs.set_trial_state_values(0, TrialState.COMPLETE, [1.0])
    assert [t.state for t in cs.get_trials(0)] == [TrialState.COMPLETE] + [TrialState.RUNNING] * 2
    # Behind the cache's back: a finished trial is final, an unfinished one is fetched again.
    ds.trials[0].user_attrs["late"] = "x"
    ds.trials[2].user_attrs["late"] = "y"
    trials = cs.get_trials(0)
    assert [t.user_attrs for t in trials] == [{}, {}, {"late": "y"}]


def test_get_trials_diff_result_is_taken_as_it_comes(ds, cs, study):
    cs.set_trial_state_values(0, TrialState.COMPLETE, [1.0])
    cs.get_trials(0)
    seen = []

    def get_trials_diff(study_id, unfinished, cursor):
        seen.append((study_id, unfinished, cursor))
        return ds.trials_of(study_id)  # everything, finished trials included

    ds.get_trials_diff = get_trials_diff
    ds.trials[0].user_attrs["late"] = "x"
    ds.calls.clear()
    assert cs.get_trials(0)[0].user_attrs == {"late": "x"}
    assert seen == [(0, [1, 2], 0)]
    assert "get_trials" not in ds.names()


# --- errors raised by the backend -------------------------------------------------------------


class StudyNotFoundErrorOfElsewhere(Exception):
    pass


StudyNotFoundErrorOfElsewhere.__name__ = "StudyNotFoundError"


class MissingKey(KeyError):
    pass


@pytest.mark.parametrize(
    "error, expected, text",
    [
        (KeyError("s"), KeyError, "Attribute not found"),
        # What this module's storages raise, one of them serving as the backend.
        (KeyError("Study not found"), KeyError, "Study not found"),
        (KeyError("Trial not found"), KeyError, "Trial not found"),
        (KeyError("Study not found", 0), KeyError, "Attribute not found"),
        (StudyNotFoundError(0), KeyError, "Study not found"),
        (StudyNotFoundErrorOfElsewhere(0), KeyError, "Study not found"),
        (TrialNotFoundError(0), KeyError, "Trial not found"),
        (DuplicatedStudyError("s"), DuplicatedStudyError, "Duplicate study name"),
        (UpdateFinishedTrialError(0), UpdateFinishedTrialError, "Trial already finished"),
        (MissingKey("s"), StorageInternalError, "storage internal error: MissingKey: 's'"),
        (ValueError("v"), StorageInternalError, "storage internal error: ValueError: v"),
    ],
)
def test_exceptions_are_mapped_by_the_name_of_their_class(ds, cs, study, error, expected, text):
    def get_study(study_id):
        raise error

    ds.get_study = get_study
    with pytest.raises(expected) as excinfo:
        cs.get_study(0)
    assert message(excinfo) == text


def test_finished_trials_are_refused_by_the_backend(ds, cs, study):
    cs.set_trial_state_values(1, TrialState.FAIL)
    with pytest.raises(UpdateFinishedTrialError, match="Trial already finished"):
        cs.set_trial_state_values(1, TrialState.COMPLETE, [1.0])
    assert ds.trials[1].state is TrialState.FAIL


# --- trials the backend must not return ---------------------------------------------------------


def trial_of(study_id, trial_id, number):
    return Trial(trial_id, study_id, number)


@pytest.mark.parametrize(
    "number, expected",
    [
        (2**32 - 1, "trial 0 is number 4294967295 of study 0, which has 1 trials"),
        (7, "trial 0 is number 7 of study 0, which has 1 trials"),
    ],
)
def test_a_created_trial_with_a_number_beyond_the_study_is_refused(ds, cs, number, expected):
    cs.create_new_study("s", [MIN])
    original = ds.create_new_trial

    def create_new_trial(study_id, template=None):
        created = original(study_id, template)
        answer = trial_of(study_id, created.id, number)
        return answer

    ds.create_new_trial = create_new_trial
    with pytest.raises(StorageInternalError) as excinfo:
        cs.create_new_trial(0)
    assert message(excinfo) == (
        "storage internal error: RuntimeError: Invalid trial from the storage backend: " + expected
    )
    # Nothing of the refused answer was kept: the trial reads under the number the backend lists.
    assert [(t.number, t._trial_id) for t in cs.get_trials(0)] == [(0, 0)]


def test_trial_lists_with_impossible_numbers_are_refused(ds, cs, study):
    ds.get_trials = lambda study_id: [trial_of(0, 0, 0), trial_of(0, 9, 2**31)]
    expected = "trial 9 is number 2147483648 of study 0, which has 3 trials"
    with pytest.raises(StorageInternalError, match=expected):
        cs.get_trials(0)


def test_a_trial_of_another_study_is_refused(ds, cs, study):
    other = cs.create_new_study("other", [MIN])
    cs.get_trials(0)
    ds.get_trials = lambda study_id: [trial_of(study_id, 0, 0)]  # trial 0 belongs to study 0
    with pytest.raises(StorageInternalError) as excinfo:
        cs.get_trials(other.id)
    assert message(excinfo).endswith(
        "trial 0 is number 0 of study 1, but was reported as number 0 of study 0"
    )


def test_two_trials_under_one_number_are_refused(ds, cs, study):
    ds.get_trials = lambda study_id: [trial_of(0, 0, 0), trial_of(0, 5, 0)]
    with pytest.raises(StorageInternalError, match="trials 0 and 5 are both number 0 of study 0"):
        cs.get_trials(0)
    # The cache was left as it was: the backend mended, everything reads again.
    del ds.get_trials
    assert [t.number for t in cs.get_trials(0)] == [0, 1, 2]


def test_get_trial_answering_another_trial_is_refused(ds, study):
    ds.get_trial = lambda trial_id: ds.trials[0]
    with pytest.raises(StorageInternalError, match=r"get_trial\(2\) returned trial 0"):
        kavelin.CachedStorage(ds).get_trial(2)


def test_gaps_the_backend_accounts_for_are_accepted(ds, cs, study):
    # A backend that hides discarded trials lists numbers with gaps; its count covers them.
    ds.get_trials = lambda study_id: [t for t in ds.trials_of(study_id) if t.number != 1]
    fresh = kavelin.CachedStorage(ds)
    assert [t.number for t in fresh.get_trials(0)] == [0, 2]
