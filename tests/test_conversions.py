"""Conversions of Python values read from users and from storages written in Python: category
labels, attribute maps, study objects, trial objects and datetimes."""

import datetime as dt
import enum
import os
import re
import time

import pytest

import _kavelin
from kavelin import Distribution, PersistedStudy, StudyDirection, TrialState

USER, SYSTEM = 0, 1


# --- category labels ----------------------------------------------------------------------------


class Color(enum.IntEnum):
    RED = 7


class Text(str):
    pass


@pytest.mark.parametrize(
    "choice, text",
    [
        (True, "true"),
        (False, "false"),
        (1, "i:1"),
        (-(2**63), "i:-9223372036854775808"),
        (Color.RED, "i:7"),
        (1.0, "f:0x3ff0000000000000"),
        (-0.0, "f:0x8000000000000000"),
        ("a", "s:a"),
        ("", "s:"),
        (Text("t"), "s:t"),
        (None, "None"),
    ],
)
def test_category_labels(choice, text):
    assert _kavelin._category_label_text(choice) == text


@pytest.mark.parametrize(
    "choice, pattern",
    [
        (2**70, r"Failed to extract i64: PyErr \{ type: <class 'OverflowError'>, value: OverflowError\('.*'\), "
                r"traceback: None \}"),
        (2**63, r"Failed to extract i64: PyErr \{ type: <class 'OverflowError'>"),
        ("\udcff", r"Failed to extract String: PyErr \{ type: <class 'UnicodeEncodeError'>"),
        ([1], r"Unsupported type for categorical choice"),
        (b"b", r"Unsupported type for categorical choice"),
        (1j, r"Unsupported type for categorical choice"),
    ],
)
def test_category_label_errors(choice, pattern):
    with pytest.raises(RuntimeError) as info:
        _kavelin._category_label_text(choice)
    assert re.fullmatch(pattern, str(info.value)) or re.match(pattern, str(info.value))


def test_numpy_scalars_as_labels():
    numpy = pytest.importorskip("numpy")
    assert _kavelin._category_label_text(numpy.float64(0.5)) == "f:0x3fe0000000000000"
    with pytest.raises(RuntimeError, match="^Unsupported type for categorical choice$"):
        _kavelin._category_label_text(numpy.int64(1))


def test_study_attrs_from_distributions_via_trial_object():
    d = Distribution.categorical([1, "x"])
    read = _kavelin._read_trial(trial_object(distributions={"p": d}), 0)
    assert read["category_labels"] == {"category_labels:p:0": "i:1", "category_labels:p:1": "s:x"}


# --- attribute maps -----------------------------------------------------------------------------


class Items:
    def __init__(self, result):
        self.result = result

    def items(self):
        return self.result


class MyDict(dict):
    pass


@pytest.mark.parametrize(
    "obj, kind, expected",
    [
        ({"a": "x"}, SYSTEM, {"a": "x"}),
        ({}, USER, {}),
        (MyDict(k="v"), USER, {"k": "v"}),
        (Items([("a", "1"), ("a", "2")]), USER, {"a": "2"}),
        (Items((("b", "1"),)), SYSTEM, {"b": "1"}),
        (Items([]), USER, {}),
    ],
)
def test_attrs_read(obj, kind, expected):
    assert _kavelin._read_attrs(obj, kind) == expected


@pytest.mark.parametrize(
    "obj, exc, message",
    [
        ({"a": 1}, TypeError, "'int' object is not an instance of 'str'"),
        ({1: "a"}, TypeError, "'int' object is not an instance of 'str'"),
        ([("a", "1")], AttributeError, None),
        (None, AttributeError, None),
        (Items({"a": "1"}.items()), TypeError, "'dict_items' object is not an instance of 'Sequence'"),
        (Items("ab"), TypeError, None),
        (Items([["a", "1"]]), TypeError, "'list' object is not an instance of 'tuple'"),
        (Items([("a", "1", "2")]), TypeError, None),
        (Items([("a", 1)]), TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_attrs_errors(obj, exc, message):
    with pytest.raises(exc) as info:
        _kavelin._read_attrs(obj, USER)
    if message is not None:
        assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


def test_attrs_items_raising_is_raised_unchanged():
    class Bad:
        def items(self):
            raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        _kavelin._read_attrs(Bad(), USER)


# --- study objects ------------------------------------------------------------------------------


def study_object(**overrides):
    fields = dict(id=3, name="s", directions=[StudyDirection.MINIMIZE], user_attrs={}, system_attrs={})
    fields.update(overrides)
    return type("StudyObject", (), fields)()


def test_study_object_read():
    s = _kavelin._read_study(
        study_object(directions=(StudyDirection.MAXIMIZE, StudyDirection.MINIMIZE), user_attrs={"a": "1"},
                     system_attrs={"a": "2"})
    )
    assert isinstance(s, PersistedStudy)
    assert (s.id, s.name, s.directions) == (3, "s", [StudyDirection.MAXIMIZE, StudyDirection.MINIMIZE])
    assert s.user_attrs == {"a": "1"}
    assert s.system_attrs == {"a": "2"}


def test_persisted_study_reads_back_equal():
    original = PersistedStudy(4294967295, "name", [StudyDirection.MAXIMIZE], {"u": "1"}, {"s": "2"})
    again = _kavelin._read_study(original)
    assert str(again) == str(original)
    assert again.directions == original.directions


@pytest.mark.parametrize(
    "overrides, exc, message",
    [
        (dict(id=-1), OverflowError, "number too small to fit in target type"),
        (dict(id=4294967296), OverflowError, "number too large to fit in target type"),
        (dict(id="3"), TypeError, None),
        (dict(name=b"s"), TypeError, "'bytes' object is not an instance of 'str'"),
        (dict(directions=["minimize", "maximize"]), TypeError,
         "'str' object is not an instance of 'StudyDirection'"),
        (dict(directions="min"), TypeError, None),
        (dict(system_attrs=None), RuntimeError, "user_attrs and system_attrs must be a dict"),
        (dict(user_attrs=Items([])), RuntimeError, "user_attrs and system_attrs must be a dict"),
        (dict(user_attrs={"a": 1}), TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_study_object_errors(overrides, exc, message):
    with pytest.raises(exc) as info:
        _kavelin._read_study(study_object(**overrides))
    if message is not None:
        assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


def test_study_object_missing_attribute():
    class NoName:
        id = 1

    with pytest.raises(AttributeError):
        _kavelin._read_study(NoName())


def test_study_object_largest_id():
    assert _kavelin._read_study(study_object(id=4294967295)).id == 4294967295


# --- trial objects ------------------------------------------------------------------------------


def trial_object(base=None, **overrides):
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
    return type("TrialObject", (base or object,), fields)()


def test_trial_object_read():
    start = dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=dt.timezone.utc)
    obj = trial_object(
        id=9,
        number=4,
        state=TrialState.COMPLETE,
        values=(1.0, 2),
        datetime_start=start,
        datetime_complete=None,
        intermediate_values={0: 1.5, 3: 2},
        internal_params={"x": 0.5, "c": 1},
        distributions={"x": Distribution.float(0, 1), "c": Distribution.categorical(["a", "b"])},
        user_attrs={"u": "1"},
        system_attrs=Items([("s", "2")]),
    )
    read = _kavelin._read_trial(obj, 12)
    assert read["trial_id"] == 9
    assert read["study_id"] == 12
    assert read["number"] == 4
    assert read["state"] is TrialState.COMPLETE
    assert read["values"] == [1.0, 2.0]
    assert read["datetime_start"] == "2024-01-02 03:04:05.000006"
    assert read["datetime_complete"] is None
    assert read["intermediate_values"] == {0: 1.5, 3: 2.0}
    assert read["params"] == {"x": 0.5, "c": 1.0}
    assert read["distributions"]["x"].to_dict()["type"] == "FloatDistribution"
    # The record keeps the core distribution only: its choices are dropped.
    assert read["distributions"]["c"].to_dict()["choices"] == [0, 1]
    assert read["user_attrs"] == {"u": "1"}
    assert read["system_attrs"] == {"s": "2"}
    assert read["category_labels"] == {"category_labels:c:0": "s:a", "category_labels:c:1": "s:b"}


def test_trial_object_id_falls_back_to_private_id():
    class WithPrivateId:
        _trial_id = 7
        number = 0
        state = TrialState.RUNNING
        values = None
        internal_params = {}
        distributions = {}
        user_attrs = {}
        system_attrs = {}

    assert _kavelin._read_trial(WithPrivateId(), 0)["trial_id"] == 7


def test_trial_object_bad_id_does_not_fall_back():
    obj = trial_object(id=-1, _trial_id=7)
    with pytest.raises(OverflowError):
        _kavelin._read_trial(obj, 0)


def test_trial_object_without_any_id():
    obj = trial_object()
    del type(obj).id
    with pytest.raises(AttributeError, match="_trial_id"):
        _kavelin._read_trial(obj, 0)


@pytest.mark.parametrize(
    "state, values, expected",
    [
        (TrialState.FAIL, None, []),
        (TrialState.FAIL, [1.0], []),
        (TrialState.PRUNED, [1.0], []),
        (TrialState.WAITING, None, []),
        (TrialState.COMPLETE, [], []),
        (TrialState.COMPLETE, [3.5], [3.5]),
    ],
)
def test_trial_object_state_values(state, values, expected):
    read = _kavelin._read_trial(trial_object(state=state, values=values), 0)
    assert read["state"] is state
    assert read["values"] == expected


def test_trial_object_optional_attributes_missing():
    read = _kavelin._read_trial(trial_object(), 0)
    assert read["datetime_start"] is None
    assert read["datetime_complete"] is None
    assert read["intermediate_values"] == {}


class StartRaises:
    @property
    def datetime_start(self):
        raise ValueError("start broken")


class IntermediateRaises:
    @property
    def intermediate_values(self):
        raise ValueError("values broken")


@pytest.mark.parametrize(
    "overrides, base, exc, message",
    [
        (dict(state=TrialState.COMPLETE, values=None), None, ValueError,
         "values must be specified when state is COMPLETE"),
        (dict(number=-1), None, OverflowError, "number too small to fit in target type"),
        (dict(number=2**32), None, OverflowError, "number too large to fit in target type"),
        (dict(state="RUNNING"), None, TypeError, "'str' object is not an instance of 'TrialState'"),
        (dict(values="1"), None, TypeError, None),
        (dict(values=["a"]), None, TypeError, None),
        (dict(intermediate_values=None), None, TypeError, "'None' is not an instance of 'dict'"),
        (dict(intermediate_values={-1: 1.0}), None, OverflowError, "number too small to fit in target type"),
        (dict(intermediate_values={0: "x"}), None, TypeError, None),
        (dict(internal_params=[("x", 1.0)]), None, RuntimeError, "internal_params must be a dict"),
        (dict(internal_params={"x": "1"}), None, TypeError, None),
        (dict(distributions=[]), None, RuntimeError, "distributions must be a dict"),
        (dict(distributions={"x": {"type": "FloatDistribution"}}), None, TypeError,
         "'dict' object is not an instance of 'Distribution'"),
        (dict(user_attrs={"a": 1}), None, TypeError, "'int' object is not an instance of 'str'"),
        (dict(system_attrs=None), None, AttributeError, None),
        (dict(datetime_start="2024-01-01"), None, AttributeError, None),
        # Reading an optional attribute fails with something other than its absence: raised.
        (dict(), StartRaises, ValueError, "start broken"),
        (dict(), IntermediateRaises, ValueError, "values broken"),
    ],
)
def test_trial_object_errors(overrides, base, exc, message):
    obj = trial_object(base, **overrides)
    with pytest.raises(exc) as info:
        _kavelin._read_trial(obj, 0)
    if message is not None:
        assert str(info.value) == message


def test_trial_object_record_is_not_validated():
    obj = trial_object(internal_params={"x": 5.0, "y": 1.0}, distributions={"x": Distribution.float(0, 1)})
    read = _kavelin._read_trial(obj, 0)
    assert read["params"] == {"x": 5.0, "y": 1.0}


def test_trial_object_categorical_without_choices_adds_no_labels():
    plain = _kavelin._read_trial(trial_object(distributions={"p": Distribution.categorical(["a"])}), 0)
    reread = _kavelin._read_trial(trial_object(distributions={"p": plain["distributions"]["p"]}), 0)
    assert reread["category_labels"] == {}


# --- datetimes ----------------------------------------------------------------------------------


@pytest.fixture
def zone():
    saved = os.environ.get("TZ")

    def set_zone(value):
        os.environ["TZ"] = value
        time.tzset()

    yield set_zone
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


def test_stamp_round_trip_in_utc(zone):
    zone("UTC0")
    value = _kavelin._stamp_to_datetime("2024-01-02 03:04:05.000006")
    assert value == dt.datetime(2024, 1, 2, 3, 4, 5, 6)
    assert value.tzinfo is None
    assert _kavelin._datetime_to_stamp(value) == "2024-01-02 03:04:05.000006"


def test_stamp_read_in_a_zone_east_of_utc(zone):
    zone("KVL-2")
    value = _kavelin._stamp_to_datetime("2024-01-02 03:04:05.000006")
    assert value == dt.datetime(2024, 1, 2, 5, 4, 5, 6)
    assert value.tzinfo is None
    assert _kavelin._datetime_to_stamp(value) == "2024-01-02 03:04:05.000006"


def test_aware_datetime_converts_from_its_zone(zone):
    zone("KVL+5")
    aware = dt.datetime(2024, 6, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    assert _kavelin._datetime_to_stamp(aware) == "2024-06-01 10:00:00.000000"


def test_stamp_keeps_six_fraction_digits(zone):
    zone("UTC0")
    assert _kavelin._datetime_to_stamp(dt.datetime(2024, 1, 1)) == "2024-01-01 00:00:00.000000"


def test_bad_stamp():
    with pytest.raises(ValueError) as info:
        _kavelin._stamp_to_datetime("abc")
    assert str(info.value) == "Failed to parse datetime \"abc\": ValueError: Invalid isoformat string: 'abc'"
    with pytest.raises(ValueError, match=r'^Failed to parse datetime "a\\"b": '):
        _kavelin._stamp_to_datetime('a"b')


@pytest.mark.parametrize("value, exc", [("2024-01-01", AttributeError), (None, AttributeError), (5, AttributeError)])
def test_datetime_to_stamp_errors(value, exc):
    with pytest.raises(exc):
        _kavelin._datetime_to_stamp(value)


def test_datetime_to_stamp_needs_a_str_result():
    class Odd:
        def astimezone(self, tz):
            return self

        def replace(self, tzinfo):
            return self

        def isoformat(self, sep, timespec):
            return 5

    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        _kavelin._datetime_to_stamp(Odd())
