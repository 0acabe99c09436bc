"""The value classes TrialState, StudyDirection, PersistedStudy and Distribution."""

import enum
import math

import pytest

import _kavelin
import kavelin
from kavelin import Distribution, PersistedStudy, StudyDirection, TrialState

STATES = [("RUNNING", 0, False), ("COMPLETE", 1, True), ("PRUNED", 2, True), ("WAITING", 3, False), ("FAIL", 4, True)]


# --- TrialState ---------------------------------------------------------------------------------


@pytest.mark.parametrize("name, value, finished", STATES)
def test_trial_state_members(name, value, finished):
    state = getattr(TrialState, name)
    assert type(state) is TrialState
    assert repr(state) == f"TrialState.{name}"
    assert state.name == name
    assert state.is_finished() is finished
    assert int(state) == value
    assert hash(state) == value
    assert state == value and not (state != value)


def test_trial_state_is_one_object_per_value():
    assert TrialState.COMPLETE is getattr(TrialState, "COMPLETE")
    assert _kavelin.TrialState.FAIL is kavelin.TrialState.FAIL


@pytest.mark.parametrize(
    "other, equal",
    [
        (1, True),
        (True, True),
        (2, False),
        (1.0, False),  # a float is not converted
        ("COMPLETE", False),
        (None, False),
        (2**70, False),
        (enum.IntEnum("E", "A")(1), True),
    ],
)
def test_trial_state_equality(other, equal):
    assert (TrialState.COMPLETE == other) is equal
    assert (TrialState.COMPLETE != other) is (not equal)


def test_trial_state_equality_between_states_and_indexables():
    class Index:
        def __index__(self):
            return 3

    assert TrialState.WAITING == Index()
    assert TrialState.RUNNING != TrialState.COMPLETE
    assert TrialState.RUNNING != 0.0
    assert {3: "x"}[TrialState.WAITING] == "x"
    assert {TrialState.WAITING: "y"}[3] == "y"


def test_trial_state_equality_with_a_failing_index():
    class Broken:
        def __init__(self, error):
            self.error = error

        def __index__(self):
            raise self.error

    # An ordinary error means "not comparable"; only an interrupt leaves the comparison.
    assert (TrialState.RUNNING == Broken(KeyError("boom"))) is False
    with pytest.raises(KeyboardInterrupt):
        TrialState.RUNNING == Broken(KeyboardInterrupt())  # noqa: B015


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_trial_state_has_no_order(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": TrialState.RUNNING, "b": TrialState.COMPLETE})


def test_trial_state_name_is_read_only():
    with pytest.raises(AttributeError):
        TrialState.FAIL.name = "x"


def test_trial_state_from_python_refuses_other_objects():
    # A trial object whose state is not a TrialState.
    obj = trial_object(state=1)
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'TrialState'$"):
        _kavelin._read_trial(obj, 0)


# --- StudyDirection -----------------------------------------------------------------------------


def test_study_direction_members():
    assert repr(StudyDirection.MINIMIZE) == "StudyDirection.MINIMIZE"
    assert repr(StudyDirection.MAXIMIZE) == "StudyDirection.MAXIMIZE"
    assert int(StudyDirection.MINIMIZE) == 0
    assert int(StudyDirection.MAXIMIZE) == 1
    assert list(vars(StudyDirection)).index("MINIMIZE") < list(vars(StudyDirection)).index("MAXIMIZE")


@pytest.mark.parametrize(
    "direction, other, equal",
    [
        ("MINIMIZE", 0, True),
        ("MINIMIZE", 1, False),
        ("MAXIMIZE", True, True),
        ("MAXIMIZE", -1, False),
        ("MINIMIZE", "minimize", False),
        ("MINIMIZE", 0.0, False),
        ("MINIMIZE", None, False),
    ],
)
def test_study_direction_equality(direction, other, equal):
    d = getattr(StudyDirection, direction)
    assert (d == other) is equal
    assert (d != other) is (not equal)


def test_study_direction_is_unhashable_and_unordered():
    with pytest.raises(TypeError):
        hash(StudyDirection.MINIMIZE)
    with pytest.raises(TypeError):
        StudyDirection.MINIMIZE < StudyDirection.MAXIMIZE  # noqa: B015
    assert StudyDirection.MINIMIZE != StudyDirection.MAXIMIZE
    assert StudyDirection.MAXIMIZE == StudyDirection.MAXIMIZE


def test_directions_are_shared_objects():
    a = PersistedStudy(0, "a", [StudyDirection.MINIMIZE])
    b = PersistedStudy(1, "b", (StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE))
    assert a.directions[0] is StudyDirection.MINIMIZE
    assert b.directions[0] is StudyDirection.MINIMIZE
    assert b.directions[1] is StudyDirection.MAXIMIZE


# --- PersistedStudy -----------------------------------------------------------------------------


def test_persisted_study_text_forms():
    s = PersistedStudy(0, "s", [])
    assert str(s) == "id=0 name=s user_attrs={} system_attrs={}"
    assert repr(s) == 'PersistedStudy("id=0 name=s user_attrs={} system_attrs={}")'

    s = PersistedStudy(3, "s", [StudyDirection.MAXIMIZE], user_attrs={"a": "b"})
    assert str(s) == 'id=3 name=s user_attrs={"a": "b"} system_attrs={}'
    assert repr(s) == 'PersistedStudy("id=3 name=s user_attrs={\\"a\\": \\"b\\"} system_attrs={}")'

    s = PersistedStudy(1, "two\nlines", [], system_attrs={"k": 'q"\\'})
    assert str(s) == 'id=1 name=two\nlines user_attrs={} system_attrs={"k": "q\\"\\\\"}'
    assert "two\\nlines" in repr(s)
    assert "\n" not in repr(s)


def test_persisted_study_properties():
    s = PersistedStudy(
        id=4294967295,
        name="n",
        directions=[StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE],
        user_attrs={"u": "1"},
        system_attrs={"s": "2"},
    )
    assert s.id == 4294967295
    assert s.name == "n"
    assert s.directions == [StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE]
    assert s.user_attrs == {"u": "1"}
    assert s.system_attrs == {"s": "2"}


def test_persisted_study_reads_are_copies_and_setters_replace():
    s = PersistedStudy(0, "s", [], user_attrs={"a": "1"})
    attrs = s.user_attrs
    attrs["b"] = "2"
    assert s.user_attrs == {"a": "1"}
    directions = s.directions
    directions.append(StudyDirection.MINIMIZE)
    assert s.directions == []

    s.id = 7
    s.name = "renamed"
    s.directions = (StudyDirection.MAXIMIZE,)
    s.user_attrs = {"x": "y"}
    s.system_attrs = {}
    assert (s.id, s.name, s.directions, s.user_attrs, s.system_attrs) == (
        7, "renamed", [StudyDirection.MAXIMIZE], {"x": "y"}, {})


def test_persisted_study_optional_maps():
    assert PersistedStudy(0, "s", [], None, None).user_attrs == {}
    assert PersistedStudy(0, "s", []).system_attrs == {}


@pytest.mark.parametrize(
    "kwargs, exc, message, note",
    [
        (dict(id=-1), OverflowError, "number too small to fit in target type", "id"),
        (dict(id=4294967296), OverflowError, "number too large to fit in target type", "id"),
        (dict(id=2**64), OverflowError, None, "id"),
        (dict(id="1"), TypeError, None, "id"),
        (dict(id=1.0), TypeError, None, "id"),
        (dict(name=1), TypeError, "'int' object is not an instance of 'str'", "name"),
        (dict(directions="minimize"), TypeError, None, "directions"),
        (dict(directions=["minimize"]), TypeError, "'str' object is not an instance of 'StudyDirection'",
         "directions"),
        (dict(directions=None), TypeError, "'None' is not an instance of 'Sequence'", "directions"),
        (dict(directions={StudyDirection: 1}), TypeError, "'dict' object is not an instance of 'Sequence'",
         "directions"),
        (dict(user_attrs={"a": 1}), TypeError, "'int' object is not an instance of 'str'", "user_attrs"),
        (dict(user_attrs=[("a", "b")]), TypeError, "'list' object is not an instance of 'dict'", "user_attrs"),
        (dict(system_attrs={1: "a"}), TypeError, "'int' object is not an instance of 'str'", "system_attrs"),
    ],
)
def test_persisted_study_constructor_errors(kwargs, exc, message, note):
    args = dict(id=0, name="s", directions=[])
    args.update(kwargs)
    with pytest.raises(exc) as info:
        PersistedStudy(**args)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0, "s"), {}, "PersistedStudy() missing required argument 'directions'"),
        ((0, "s", [], None, None, None), {}, "PersistedStudy() takes at most 5 positional arguments (6 given)"),
        ((0, "s", []), {"other": 1}, "PersistedStudy() got an unexpected keyword argument 'other'"),
    ],
)
def test_persisted_study_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        PersistedStudy(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "prop, value, exc",
    [
        ("id", -1, OverflowError),
        ("id", 2**32, OverflowError),
        ("name", None, TypeError),
        ("directions", ["minimize"], TypeError),
        ("directions", "ab", TypeError),
        ("user_attrs", {"a": 1}, TypeError),
        ("system_attrs", None, TypeError),
    ],
)
def test_persisted_study_setter_errors_keep_the_old_value(prop, value, exc):
    s = PersistedStudy(5, "s", [StudyDirection.MINIMIZE], {"u": "v"}, {"s": "t"})
    before = getattr(s, prop)
    with pytest.raises(exc) as info:
        setattr(s, prop, value)
    assert info.value.__notes__ == [f"while processing '{prop}'"]
    assert getattr(s, prop) == before


def test_persisted_study_properties_cannot_be_deleted():
    s = PersistedStudy(0, "s", [])
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del s.name


def test_persisted_study_setter_while_borrowed():
    # Converting the assigned directions reads a sequence; a sequence that reads the object back
    # during the conversion runs before exclusive use is taken, so it sees the old value.
    s = PersistedStudy(0, "s", [])
    seen = []

    class Directions:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            seen.append(s.name)
            return StudyDirection.MAXIMIZE

    s.directions = Directions()
    assert seen == ["s"]
    assert s.directions == [StudyDirection.MAXIMIZE]


# --- Distribution -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "low, high, step, expected_high",
    [
        (0, 1, 0.3, 0.8999999999999999),
        (0, 1, 0.1, 1.0),
        (0, 1, 0.25, 1.0),
        (1, 2.05, 0.1, 2.0),
        (2, 1, 0.5, 1.0),
        (0, 1.0000000000000002, 0.5, 1.0000000000000002),
        (0, 1, -0.5, 1.0),
        (0, 1, 0.0, 1.0),
        (0, 1, None, 1.0),
    ],
)
def test_float_distribution_snaps_high(low, high, step, expected_high):
    d = Distribution.float(low, high, step=step).to_dict()
    assert d["high"] == expected_high
    assert d["step"] == (None if step is None else float(step))


def test_float_distribution_with_nan_step_is_accepted():
    d = Distribution.float(0.0, 1.0, step=float("nan")).to_dict()
    assert math.isnan(d["step"])


def test_float_distribution_to_dict():
    d = Distribution.float(0.0, 1.0).to_dict()
    assert d == {"type": "FloatDistribution", "low": 0.0, "high": 1.0, "log": False, "step": None}
    assert list(d) == ["type", "low", "high", "log", "step"]
    assert Distribution.float(1, 10, True).to_dict()["log"] is True


@pytest.mark.parametrize(
    "low, high, step, expected_high",
    [
        (0, 10, 3, 9),
        (0, 10, 1, 10),
        (5, 3, 1, 3),
        (0, 10, 0, 10),
        (0, 10, -2, 10),
        (-(2**63), 2**63 - 1, 2, 2**63 - 2),
        (-(2**63), 2**63 - 1, 2**63 - 1, 2**63 - 2),
    ],
)
def test_int_distribution_snaps_high(low, high, step, expected_high):
    d = Distribution.int(low, high, step=step).to_dict()
    assert d == {"type": "IntDistribution", "low": low, "high": expected_high, "log": False, "step": step}
    assert list(d) == ["type", "low", "high", "log", "step"]


def test_int_distribution_default_step():
    assert Distribution.int(0, 10).to_dict()["step"] == 1


def test_categorical_distribution():
    d = Distribution.categorical([True, 1, 1.0, "a", None]).to_dict()
    assert d == {"type": "CategoricalDistribution", "choices": [True, 1, 1.0, "a", None]}
    assert [type(c) for c in d["choices"]] == [bool, int, float, str, type(None)]
    assert Distribution.categorical([]).to_dict()["choices"] == []
    assert Distribution.categorical(("x", "y")).to_dict()["choices"] == ["x", "y"]
    assert Distribution.categorical(["a", "a"]).to_dict()["choices"] == ["a", "a"]


def test_categorical_choices_are_new_plain_objects():
    class MyFloat(float):
        pass

    class MyStr(str):
        pass

    choices = Distribution.categorical([MyFloat(2.5), MyStr("s")]).to_dict()["choices"]
    assert [type(c) for c in choices] == [float, str]
    assert choices == [2.5, "s"]


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: Distribution.float("a", 1), TypeError, None, "low"),
        (lambda: Distribution.float(0, None), TypeError, None, "high"),
        (lambda: Distribution.float(0, 1, 1), TypeError, "'int' object is not an instance of 'bool'", "log"),
        (lambda: Distribution.float(0, 1, None), TypeError, "'None' is not an instance of 'bool'", "log"),
        (lambda: Distribution.float(0, 1, step="x"), TypeError, None, "step"),
        (lambda: Distribution.int(0.0, 1), TypeError, "'float' object cannot be interpreted as an integer", "low"),
        (lambda: Distribution.int(0, 2**63), OverflowError, None, "high"),
        (lambda: Distribution.int(0, 1, step=1.0), TypeError, None, "step"),
        (lambda: Distribution.int(0, 1, step=None), TypeError, None, "step"),
        (lambda: Distribution.categorical("ab"), TypeError, None, "choices"),
        (lambda: Distribution.categorical(5), TypeError, "'int' object is not an instance of 'Sequence'", "choices"),
        (lambda: Distribution.categorical({"a": 1}.items()), TypeError,
         "'dict_items' object is not an instance of 'Sequence'", "choices"),
    ],
)
def test_distribution_argument_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "choice, message",
    [
        ([1], "Unsupported type for categorical choice"),
        (b"x", "Unsupported type for categorical choice"),
        (2**70, "Failed to extract i64: PyErr { type: <class 'OverflowError'>, value: OverflowError("),
        ("\ud800", "Failed to extract String: PyErr { type: <class 'UnicodeEncodeError'>"),
    ],
)
def test_categorical_choice_errors(choice, message):
    with pytest.raises(RuntimeError) as info:
        Distribution.categorical(["ok", choice])
    assert str(info.value).startswith(message)
    assert not hasattr(info.value, "__notes__")


def test_distribution_text_forms():
    d = Distribution.int(0, 10)
    text = "{'type': 'IntDistribution', 'low': 0, 'high': 10, 'log': False, 'step': 1}"
    assert str(d) == text
    assert repr(d) == f'Distribution("{text}")'
    c = Distribution.categorical(['q"', "\\"])
    assert repr(c) == 'Distribution("{\'type\': \'CategoricalDistribution\', \'choices\': [\'q\\"\', \'\\\\\\\\\']}")'


def test_distribution_argument_binding():
    assert Distribution.float(low=0, high=2, step=1, log=False).to_dict()["step"] == 1.0
    with pytest.raises(TypeError, match=r"^float\(\) missing required argument 'high'$"):
        Distribution.float(0)
    with pytest.raises(TypeError, match=r"^int\(\) got an unexpected keyword argument 'lo'$"):
        Distribution.int(lo=0, high=1)
    with pytest.raises(TypeError, match=r"to_dict\(\) takes no arguments \(1 given\)$"):
        Distribution.int(0, 1).to_dict(1)


def test_numpy_bool_is_accepted_as_log():
    numpy = pytest.importorskip("numpy")
    assert Distribution.float(1.0, 2.0, numpy.bool_(True)).to_dict()["log"] is True


# --- helpers shared with the trial-object tests -------------------------------------------------


def trial_object(**overrides):
    fields = dict(
        id=1,
        number=0,
        state=TrialState.RUNNING,
        values=None,
        internal_params={},
        distributions={},
        user_attrs={},
        system_attrs={},
    )
    fields.update(overrides)
    return type("TrialObject", (), fields)()
