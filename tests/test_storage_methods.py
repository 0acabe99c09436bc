"""The storage method set, exercised on InMemoryStorage."""

import math
import threading

import pytest

import kavelin
from kavelin import Distribution, StudyDirection, TrialState
from kavelin.exceptions import DuplicatedStudyError, TrialDiscarded, UpdateFinishedTrialError

MIN = StudyDirection.MINIMIZE
MAX = StudyDirection.MAXIMIZE

METHOD_SIGNATURES = [
    ("create_new_study", "($self, study_name, directions)"),
    ("delete_study", "($self, study_id)"),
    ("create_new_trial", "($self, study_id, template_trial=None)"),
    ("set_trial_param", "($self, trial_id, name, distribution, value)"),
    ("set_category_labels", "($self, study_id, param_name, choices)"),
    ("get_category_labels", "($self, study_id, param_name, cardinality)"),
    ("set_trial_state_values", "($self, trial_id, state, values=None)"),
    ("get_studies", "($self)"),
    ("get_study", "($self, study_id)"),
    ("get_trials", "($self, study_id, *, states=None)"),
    ("get_n_trials", "($self, study_id, *, states=None)"),
    ("get_trial", "($self, trial_id)"),
    ("get_cached_trial", "($self, trial_id)"),
    ("get_trial_number_from_id", "($self, trial_id)"),
    ("get_study_user_attr", "($self, study_id, key)"),
    ("get_study_system_attr", "($self, study_id, key)"),
    ("get_trial_id_from_study_id_trial_number", "($self, study_id, trial_number)"),
    ("set_study_system_attrs", "($self, study_id, attrs)"),
    ("set_study_user_attrs", "($self, study_id, attrs)"),
    ("set_trial_system_attrs", "($self, trial_id, attrs)"),
    ("set_trial_user_attrs", "($self, trial_id, attrs)"),
    ("set_trial_intermediate_value", "($self, trial_id, step, intermediate_value)"),
    ("discard_trials", "($self, trial_ids)"),
    ("may_omit_trials", "($self)"),
]


def message(excinfo):
    return excinfo.value.args[0]


@pytest.fixture
def storage():
    return kavelin.InMemoryStorage()


@pytest.fixture
def study(storage):
    """A study with three trials (ids 0, 1, 2)."""
    s = storage.create_new_study("s", [MIN])
    for _ in range(3):
        storage.create_new_trial(s.id)
    return s


# --- the class ----------------------------------------------------------------------------------


def test_class_shape():
    cls = kavelin.InMemoryStorage
    assert cls.__module__ == "kavelin"
    assert cls.__text_signature__ == "(*, apply_discard=False)"
    assert cls.__doc__ in (None, "")
    methods = [name for name in vars(cls) if not name.startswith("__")]
    assert methods == [name for name, _ in METHOD_SIGNATURES]
    assert type("Sub", (cls,), {}).__base__ is cls  # open to subclasses; the class stays immutable
    assert isinstance(cls(), kavelin.Storage)


@pytest.mark.parametrize("name, signature", METHOD_SIGNATURES)
def test_method_signatures(name, signature):
    method = getattr(kavelin.InMemoryStorage, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ in (None, "")


@pytest.mark.parametrize(
    "kwargs, expected",
    [({}, False), ({"apply_discard": False}, False), ({"apply_discard": True}, True)],
)
def test_constructor_and_may_omit_trials(kwargs, expected):
    assert kavelin.InMemoryStorage(**kwargs).may_omit_trials() is expected


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [((True,), {}, TypeError), ((), {"apply_discard": 1}, TypeError), ((), {"other": 1}, TypeError)],
)
def test_constructor_refuses(args, kwargs, exc):
    with pytest.raises(exc):
        kavelin.InMemoryStorage(*args, **kwargs)


# --- end to end ---------------------------------------------------------------------------------


def test_end_to_end(storage):
    created = storage.create_new_study("s", [MIN, MAX])
    assert isinstance(created, kavelin.PersistedStudy)
    assert (created.id, created.name, created.directions) == (0, "s", [MIN, MAX])
    assert created.directions[1] is MAX

    t0 = storage.create_new_trial(created.id)
    t1 = storage.create_new_trial(created.id)
    assert isinstance(t0, kavelin.PersistedTrial)
    assert (t0.number, t1.number, t0.state) == (0, 1, TrialState.RUNNING)
    assert storage.get_trial_number_from_id(1) == 1
    assert storage.get_trial_id_from_study_id_trial_number(created.id, 1) == 1

    storage.set_trial_param(0, "x", Distribution.float(0.0, 1.0), 0.25)
    storage.set_trial_param(0, "n", Distribution.int(1, 9), 4)
    storage.set_trial_param(0, "c", Distribution.categorical(["a", 1, None]), 2)
    storage.set_trial_user_attrs(0, {"u": "1"})
    storage.set_trial_system_attrs(0, {"sys": "2"})
    storage.set_trial_intermediate_value(0, 3, 0.5)
    storage.set_trial_intermediate_value(0, 3, 0.75)  # the step is replaced
    storage.set_trial_intermediate_value(0, 1, 1.5)
    storage.set_trial_state_values(0, TrialState.COMPLETE, [1.0, 2.0])
    storage.set_trial_state_values(1, TrialState.FAIL)
    storage.set_study_user_attrs(created.id, {"k": "v"})
    storage.set_study_system_attrs(created.id, {"ks": "vs"})

    trial = storage.get_trial(0)
    assert trial.state is TrialState.COMPLETE
    assert trial.values == [1.0, 2.0]
    assert trial.params == {"x": 0.25, "n": 4, "c": None}
    assert trial.internal_params == {"x": 0.25, "n": 4.0, "c": 2.0}
    assert trial.intermediate_values == {1: 1.5, 3: 0.75}
    assert dict(trial.user_attrs) == {"u": "1"}
    assert dict(trial.system_attrs) == {"sys": "2"}
    assert trial.datetime_complete is not None

    study = storage.get_study(created.id)
    assert study.user_attrs == {"k": "v"}
    assert study.system_attrs["ks"] == "vs"
    assert storage.get_study_user_attr(created.id, "k") == "v"
    assert storage.get_study_system_attr(created.id, "ks") == "vs"
    assert storage.get_study_system_attr(created.id, "category_labels:c:0") == "s:a"
    assert [s.name for s in storage.get_studies()] == ["s"]

    assert [t.number for t in storage.get_trials(created.id)] == [0, 1]
    assert storage.get_n_trials(created.id) == 2
    assert storage.get_n_trials(created.id, states=[TrialState.COMPLETE]) == 1

    storage.delete_study(created.id)
    assert storage.get_studies() == []
    with pytest.raises(KeyError):
        storage.get_trial(0)


def test_attrs_replace_and_accept_items_objects(storage, study):
    class Items:
        def items(self):
            return [("a", "2"), ("b", "3")]

    storage.set_study_user_attrs(study.id, {"a": "1"})
    storage.set_study_user_attrs(study.id, Items())
    assert storage.get_study(study.id).user_attrs == {"a": "2", "b": "3"}
    storage.set_trial_user_attrs(0, {"x": "1"})
    storage.set_trial_user_attrs(0, {"x": "2", "y": "3"})
    assert dict(storage.get_trial(0).user_attrs) == {"x": "2", "y": "3"}


# --- trial lists and trial objects --------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, numbers",
    [
        ({}, [0, 1, 2]),
        ({"states": None}, [0, 1, 2]),
        ({"states": []}, []),
        ({"states": [TrialState.COMPLETE]}, [1]),
        ({"states": (TrialState.RUNNING, TrialState.RUNNING)}, [0, 2]),
        ({"states": [TrialState.FAIL, TrialState.PRUNED]}, []),
    ],
)
def test_get_trials_filters_by_state(storage, study, kwargs, numbers):
    storage.set_trial_state_values(1, TrialState.COMPLETE, [0.0])
    assert [t.number for t in storage.get_trials(study.id, **kwargs)] == numbers
    assert storage.get_n_trials(study.id, **kwargs) == len(numbers)


def test_discard_leaves_gaps_when_applied():
    storage = kavelin.InMemoryStorage(apply_discard=True)
    study = storage.create_new_study("s", [MIN])
    for _ in range(3):
        storage.create_new_trial(study.id)
    assert storage.discard_trials([1]) is None
    assert [t.number for t in storage.get_trials(study.id)] == [0, 2]
    assert storage.get_n_trials(study.id) == 3  # still counted by the state it had
    with pytest.raises(TrialDiscarded) as excinfo:
        storage.get_trial(1)
    assert message(excinfo) == "Trial discarded"
    with pytest.raises(KeyError):
        storage.discard_trials([99])


def test_discard_does_nothing_without_apply_discard(storage, study):
    assert storage.discard_trials([0, 1]) is None
    assert [t.number for t in storage.get_trials(study.id)] == [0, 1, 2]


def test_listed_trial_keeps_its_state_and_reads_the_rest_live(storage, study):
    listed = storage.get_trials(study.id)[0]
    cached = storage.get_cached_trial(0)
    storage.set_trial_param(0, "x", Distribution.float(0.0, 1.0), 0.5)
    storage.set_trial_state_values(0, TrialState.COMPLETE, [3.0])
    for view in (listed, cached):
        assert view.state is TrialState.RUNNING
        assert view.params == {"x": 0.5}
        assert view.values == [3.0]
    assert storage.get_trials(study.id)[0].state is TrialState.COMPLETE
    assert storage.get_trial(0).state is TrialState.COMPLETE


def test_storage_backed_trial_keeps_storage_alive():
    storage = kavelin.InMemoryStorage()
    storage.create_new_study("s", [MIN])
    trial = storage.create_new_trial(0)
    storage.set_trial_user_attrs(0, {"k": "v"})
    del storage
    assert dict(trial.user_attrs) == {"k": "v"}


def test_owned_trial_is_a_snapshot(storage, study):
    storage.set_trial_param(0, "c", Distribution.categorical([True, 2.5]), 1)
    owned = storage.get_trial(0)
    storage.set_trial_state_values(0, TrialState.COMPLETE, [1.0])
    assert owned.state is TrialState.RUNNING
    assert owned.values is None
    assert owned.params == {"c": 2.5}


@pytest.mark.parametrize("source", ["owned", "listed", "other_storage"])
def test_create_new_trial_from_template(storage, study, source):
    if source == "other_storage":
        other = kavelin.InMemoryStorage()
        other.create_new_study("o", [MIN])
        for _ in range(5):
            other.create_new_trial(0)
        template_storage, template_id = other, 4
    else:
        template_storage, template_id = storage, 1
    template_storage.set_trial_param(template_id, "x", Distribution.float(0.0, 2.0), 1.5)
    template_storage.set_trial_user_attrs(template_id, {"a": "b"})
    template_storage.set_trial_intermediate_value(template_id, 2, 0.1)
    template_storage.set_trial_state_values(template_id, TrialState.COMPLETE, [7.0])
    if source == "owned":
        template = template_storage.get_trial(template_id)
    else:
        template = [t for t in template_storage.get_trials(0) if t.number == template_id][0]

    made = storage.create_new_trial(study.id, template)
    assert (made.number, made.state) == (3, TrialState.COMPLETE)
    copy = storage.get_trial_id_from_study_id_trial_number(study.id, 3)
    record = storage.get_trial(copy)
    assert record.values == [7.0]
    assert record.params == {"x": 1.5}
    assert dict(record.user_attrs) == {"a": "b"}
    assert record.intermediate_values == {2: 0.1}


def test_create_new_trial_template_none_and_bad_template(storage, study):
    assert storage.create_new_trial(study.id, None).number == 3
    assert storage.create_new_trial(study.id, template_trial=None).number == 4
    with pytest.raises(TypeError) as excinfo:
        storage.create_new_trial(study.id, "trial")
    assert "'str' object is not an instance of 'PersistedTrial'" in str(excinfo.value)
    assert excinfo.value.__notes__ == ["while processing 'template_trial'"]


def test_template_from_discarded_trial_is_refused():
    source = kavelin.InMemoryStorage(apply_discard=True)
    source.create_new_study("s", [MIN])
    template = source.create_new_trial(0)
    source.discard_trials([0])
    with pytest.raises(TrialDiscarded):
        source.create_new_trial(0, template)


# --- category labels ------------------------------------------------------------------------------


def test_set_category_labels_same_twice_then_different(storage, study):
    assert storage.set_category_labels(study.id, "c", ["a", 1, 2.5, True, None]) is None
    assert storage.set_category_labels(study.id, "c", ("a", 1, 2.5, True, None)) is None
    assert storage.get_category_labels(study.id, "c", 5) == ["a", 1, 2.5, True, None]
    with pytest.raises(ValueError) as excinfo:
        storage.set_category_labels(study.id, "c", ["a", 1, 2.5, True, "other"])
    assert message(excinfo) == "Cannot overwrite category labels for parameter 'c'"
    # A longer list whose extra labels are not stored cannot be confirmed.
    with pytest.raises(ValueError):
        storage.set_category_labels(study.id, "c", ["a", 1, 2.5, True, None, "more"])
    assert storage.get_category_labels(study.id, "c", 5) == ["a", 1, 2.5, True, None]


def test_category_label_values_keep_their_type(storage, study):
    storage.set_category_labels(study.id, "c", [1, 1.0, True, "1"])
    values = storage.get_category_labels(study.id, "c", 4)
    assert [type(v) for v in values] == [int, float, bool, str]


@pytest.mark.parametrize(
    "cardinality, expected",
    [(0, []), (1, ["a"]), (2, ["a", "b"]), (3, None)],
)
def test_get_category_labels(storage, study, cardinality, expected):
    storage.set_category_labels(study.id, "c", ["a", "b"])
    assert storage.get_category_labels(study.id, "c", cardinality) == expected
    assert storage.get_category_labels(study.id, "unknown", 1) is None


def test_set_category_labels_refuses_bad_choices(storage, study):
    with pytest.raises(RuntimeError) as excinfo:
        storage.set_category_labels(study.id, "c", ["a", object()])
    assert message(excinfo) == "Unsupported type for categorical choice"
    with pytest.raises(TypeError) as excinfo:
        storage.set_category_labels(study.id, "c", "ab")
    assert excinfo.value.__notes__ == ["while processing 'choices'"]
    assert storage.get_category_labels(study.id, "c", 1) is None
    with pytest.raises(KeyError) as excinfo:
        storage.set_category_labels(99, "c", ["a"])
    assert message(excinfo) == "Study not found"


def test_set_trial_param_with_conflicting_choices_stores_nothing(storage, study):
    storage.set_trial_param(0, "c", Distribution.categorical(["a", "b"]), 0)
    with pytest.raises(ValueError) as excinfo:
        storage.set_trial_param(1, "c", Distribution.categorical(["b", "a"]), 0)
    assert message(excinfo) == "Cannot overwrite category labels for parameter 'c'"
    assert storage.get_trial(1).params == {}
    storage.set_trial_param(1, "c", Distribution.categorical(["a", "b"]), 1)
    assert storage.get_trial(1).params == {"c": "b"}


def test_set_trial_param_errors(storage, study):
    storage.set_trial_param(0, "x", Distribution.float(0.0, 1.0), 0.5)
    with pytest.raises(ValueError) as excinfo:
        storage.set_trial_param(1, "x", Distribution.int(0, 1), 1)
    assert message(excinfo) == "Incompatible distribution for the parameter"
    storage.set_trial_state_values(2, TrialState.PRUNED)
    with pytest.raises(UpdateFinishedTrialError) as excinfo:
        storage.set_trial_param(2, "y", Distribution.float(0.0, 1.0), 0.5)
    assert message(excinfo) == "Trial already finished"
    with pytest.raises(KeyError) as excinfo:
        storage.set_trial_param(99, "c", Distribution.categorical(["a"]), 0)
    assert message(excinfo) == "Trial not found"


# --- states and values ----------------------------------------------------------------------------


def test_complete_without_values_stores_nothing(storage, study):
    with pytest.raises(ValueError) as excinfo:
        storage.set_trial_state_values(0, TrialState.COMPLETE)
    assert message(excinfo) == "values must be specified when state is COMPLETE"
    with pytest.raises(ValueError):
        storage.set_trial_state_values(0, TrialState.COMPLETE, None)
    assert storage.get_trial(0).state is TrialState.RUNNING


@pytest.mark.parametrize(
    "state, values, stored_values",
    [
        (TrialState.FAIL, [1.0, 2.0], None),
        (TrialState.PRUNED, None, None),
        (TrialState.WAITING, [3.0], None),
        (TrialState.RUNNING, None, None),
        (TrialState.COMPLETE, [], []),
        (TrialState.COMPLETE, [1, 2, 3], [1.0, 2.0, 3.0]),  # count not compared with directions
        (TrialState.COMPLETE, (math.inf,), [math.inf]),
    ],
)
def test_set_trial_state_values(storage, study, state, values, stored_values):
    if state is TrialState.RUNNING:
        storage.set_trial_state_values(0, TrialState.WAITING)  # only a waiting trial is started
    storage.set_trial_state_values(0, state, values)
    trial = storage.get_trial(0)
    assert trial.state is state
    assert trial.values == stored_values


def test_only_a_waiting_trial_is_set_running(storage, study):
    # Of several workers holding one queued trial, only the first may start it.
    with pytest.raises(UpdateFinishedTrialError):
        storage.set_trial_state_values(0, TrialState.RUNNING)
    storage.set_trial_state_values(0, TrialState.WAITING)
    storage.set_trial_state_values(0, TrialState.RUNNING)
    with pytest.raises(UpdateFinishedTrialError):
        storage.set_trial_state_values(0, TrialState.RUNNING)
    assert storage.get_trial(0).state is TrialState.RUNNING


def test_finished_trial_cannot_change(storage, study):
    storage.set_trial_state_values(0, TrialState.COMPLETE, [1.0])
    for call in (
        lambda: storage.set_trial_state_values(0, TrialState.FAIL),
        lambda: storage.set_trial_user_attrs(0, {"a": "b"}),
        lambda: storage.set_trial_intermediate_value(0, 0, 1.0),
    ):
        with pytest.raises(UpdateFinishedTrialError):
            call()


# --- errors ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.get_study(99), KeyError, "Study not found"),
        (lambda s: s.delete_study(99), KeyError, "Study not found"),
        (lambda s: s.create_new_trial(99), KeyError, "Study not found"),
        (lambda s: s.get_trials(99), KeyError, "Study not found"),
        (lambda s: s.get_n_trials(99), KeyError, "Study not found"),
        (lambda s: s.get_trial(99), KeyError, "Trial not found"),
        (lambda s: s.get_cached_trial(99), KeyError, "Trial not found"),
        (lambda s: s.get_trial_number_from_id(99), KeyError, "Trial not found"),
        (lambda s: s.get_trial_id_from_study_id_trial_number(0, 99), KeyError, "Trial not found"),
        (lambda s: s.get_study_user_attr(0, "missing"), KeyError, "Attribute not found"),
        (lambda s: s.get_study_system_attr(0, "missing"), KeyError, "Attribute not found"),
        (lambda s: s.get_study_user_attr(99, "missing"), KeyError, "Study not found"),
        (lambda s: s.set_study_user_attrs(99, {}), KeyError, "Study not found"),
        (lambda s: s.set_trial_user_attrs(99, {}), KeyError, "Trial not found"),
        (lambda s: s.set_trial_state_values(99, TrialState.FAIL), KeyError, "Trial not found"),
        (lambda s: s.set_trial_intermediate_value(99, 0, 1.0), KeyError, "Trial not found"),
        (lambda s: s.get_category_labels(99, "c", 1), KeyError, "Study not found"),
        (lambda s: s.create_new_study("s", [MIN]), DuplicatedStudyError, "Duplicate study name"),
    ],
)
def test_storage_errors(storage, study, call, exc, text):
    with pytest.raises(exc) as excinfo:
        call(storage)
    assert message(excinfo) == text


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda s: s.get_study(-1), OverflowError, "study_id"),
        (lambda s: s.get_study(2**32), OverflowError, "study_id"),
        (lambda s: s.get_study("0"), TypeError, "study_id"),
        (lambda s: s.get_study(1.0), TypeError, "study_id"),
        (lambda s: s.get_trial(-1), OverflowError, "trial_id"),
        (lambda s: s.set_trial_intermediate_value(0, 2**32, 1.0), OverflowError, "step"),
        (lambda s: s.set_trial_intermediate_value(0, 0, "x"), TypeError, "intermediate_value"),
        (lambda s: s.get_trial_id_from_study_id_trial_number(0, -1), OverflowError, "trial_number"),
        (lambda s: s.get_category_labels(0, "c", -1), OverflowError, "cardinality"),
        (lambda s: s.get_category_labels(0, "c", 2**64), OverflowError, "cardinality"),
        (lambda s: s.get_category_labels(0, 1, 1), TypeError, "param_name"),
        (lambda s: s.create_new_study("t", "minimize"), TypeError, "directions"),
        (lambda s: s.create_new_study("t", ["minimize"]), TypeError, "directions"),
        (lambda s: s.create_new_study(None, [MIN]), TypeError, "study_name"),
        (lambda s: s.set_trial_param(0, "x", {"low": 0}, 0.5), TypeError, "distribution"),
        (lambda s: s.set_trial_param(0, "x", Distribution.float(0, 1), None), TypeError, "value"),
        (lambda s: s.set_trial_state_values(0, 1), TypeError, "state"),
        (lambda s: s.set_trial_state_values(0, TrialState.COMPLETE, "1"), TypeError, "values"),
        (lambda s: s.set_trial_state_values(0, TrialState.COMPLETE, ["a"]), TypeError, "values"),
        (lambda s: s.get_trials(0, states="COMPLETE"), TypeError, "states"),
        (lambda s: s.get_trials(0, states=[1]), TypeError, "states"),
        (lambda s: s.get_n_trials(0, states=[None]), TypeError, "states"),
        (lambda s: s.discard_trials("0"), TypeError, "trial_ids"),
        (lambda s: s.discard_trials([0, -1]), OverflowError, "trial_ids"),
    ],
)
def test_argument_conversion_errors(storage, study, call, exc, note):
    with pytest.raises(exc) as excinfo:
        call(storage)
    assert excinfo.value.__notes__ == [f"while processing '{note}'"]
    # Nothing was written before the refusal.
    assert storage.get_trial(0).params == {}
    assert [s.name for s in storage.get_studies()] == ["s"]


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.get_study(),
        lambda s: s.get_study(0, 1),
        lambda s: s.get_study(study=0),
        lambda s: s.get_trials(0, [TrialState.COMPLETE]),  # states is keyword-only
        lambda s: s.get_studies(0),
        lambda s: s.may_omit_trials(True),
        lambda s: s.set_trial_state_values(trial_id=0),
    ],
)
def test_binding_errors(storage, study, call):
    with pytest.raises(TypeError):
        call(storage)


@pytest.mark.parametrize(
    "attrs, exc",
    [({"a": 1}, TypeError), ({1: "a"}, TypeError), ("ab", AttributeError), (None, AttributeError)],
)
def test_attribute_setters_refuse_bad_attrs(storage, study, attrs, exc):
    for call in (
        lambda: storage.set_study_user_attrs(study.id, attrs),
        lambda: storage.set_trial_system_attrs(0, attrs),
    ):
        with pytest.raises(exc):
            call()
    assert storage.get_study(study.id).user_attrs == {}


def test_keyword_arguments(storage):
    s = storage.create_new_study(study_name="k", directions=(MAX,))
    t = storage.create_new_trial(study_id=s.id)
    storage.set_trial_param(trial_id=0, name="x", distribution=Distribution.float(0, 1), value=0.5)
    storage.set_trial_state_values(trial_id=0, state=TrialState.COMPLETE, values=[1.0])
    assert storage.get_trials(study_id=s.id, states=[TrialState.COMPLETE])[0].number == t.number


# --- threads --------------------------------------------------------------------------------------


def test_threads_share_one_storage():
    storage = kavelin.InMemoryStorage()
    study = storage.create_new_study("s", [MIN])
    errors = []

    def work():
        try:
            for _ in range(50):
                trial = storage.create_new_trial(study.id)
                storage.set_trial_param(trial._trial_id, "c", Distribution.categorical(["a", "b"]), 1)
                storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, [1.0])
                storage.get_trials(study.id)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert storage.get_n_trials(study.id, states=[TrialState.COMPLETE]) == 200
    assert sorted(t.number for t in storage.get_trials(study.id)) == list(range(200))
