"""AttrsDictView: the read-only mapping of a trial's user or system attributes."""

import pytest

import kavelin
from kavelin import AttrsDictView, TrialState, create_trial


def view(user=None, system=None, kind="user"):
    trial = create_trial(value=0.0, user_attrs=user, system_attrs=system)
    return trial.user_attrs if kind == "user" else trial.system_attrs


def test_class_surface():
    assert AttrsDictView.__module__ == "builtins"
    assert AttrsDictView.__name__ == "AttrsDictView"
    assert "AttrsDictView" in kavelin.__all__
    assert AttrsDictView.get.__text_signature__ == "($self, key, default=None)"
    for name in ("keys", "values", "items", "to_dict"):
        assert getattr(AttrsDictView, name).__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        AttrsDictView()


def test_empty_view():
    v = view()
    assert len(v) == 0
    assert v.keys() == [] and v.values() == [] and v.items() == []
    assert v.to_dict() == {}
    assert str(v) == "{}" and repr(v) == "{}"
    assert list(v) == []
    assert v == {}


def test_entries_and_text_form():
    v = view({"b": "y", "a": "x", "q": "it's"}, {"a": "system"})
    assert len(v) == 3
    assert v.keys() == ["a", "b", "q"]
    assert v.values() == ["x", "y", "it's"]
    assert v.items() == [("a", "x"), ("b", "y"), ("q", "it's")]
    assert list(v) == v.keys()
    assert v.to_dict() == {"a": "x", "b": "y", "q": "it's"}
    # Written without escapes, in the same order as every other listing.
    assert str(v) == "{'a': 'x', 'b': 'y', 'q': 'it's'}"
    assert repr(v) == str(v)


def test_values_are_the_stored_texts():
    v = view({"j": "[1, 2]"})
    assert v["j"] == "[1, 2]" and v.get("j") == "[1, 2]"
    assert v.values() == ["[1, 2]"] and v.to_dict() == {"j": "[1, 2]"}


def test_lookups():
    v = view({"a": "x"})
    assert v["a"] == "x"
    assert v.get("a") == "x" and v.get(key="a") == "x"
    assert v.get("k") is None
    assert v.get("k", 5) == 5 and v.get("k", default=5) == 5
    assert v.get("k", None) is None
    assert "a" in v and "k" not in v
    with pytest.raises(KeyError) as info:
        v["k"]
    assert info.value.args == ("k",)


@pytest.mark.parametrize("call", [lambda v: v[5], lambda v: 5 in v, lambda v: v.get(5), lambda v: v.get(None)])
def test_keys_must_be_str(call):
    with pytest.raises(TypeError) as info:
        call(view({"a": "x"}))
    assert info.value.__notes__ == ["while processing 'key'"]


def test_binding_errors():
    v = view({"a": "x"})
    with pytest.raises(TypeError):
        v.get()
    with pytest.raises(TypeError):
        v.get("a", 1, 2)
    with pytest.raises(TypeError):
        v.keys(1)


def test_kinds_are_kept_apart():
    trial = create_trial(value=0.0, user_attrs={"a": "x"}, system_attrs={"s": "y"})
    assert trial.user_attrs.to_dict() == {"a": "x"}
    assert trial.system_attrs.to_dict() == {"s": "y"}
    assert "s" not in trial.user_attrs and "a" not in trial.system_attrs


def test_equality_and_ordering():
    trial = create_trial(value=0.0, user_attrs={"a": "x"})
    user = trial.user_attrs
    assert user == {"a": "x"}
    assert user == view({"a": "x"})
    assert user != trial.system_attrs
    assert user != {}
    assert not (user != {"a": "x"})
    # Another kind with the same entries is equal: only names and values count.
    assert view({"a": "x"}) == view(system={"a": "x"}, kind="system")
    assert user != [("a", "x")]
    for op in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b):
        with pytest.raises(TypeError):
            op(user, view({"a": "x"}))
    with pytest.raises(TypeError):
        hash(user)
    assert AttrsDictView.__hash__ is None


def test_owned_view_is_a_snapshot():
    trial = create_trial(state=TrialState.RUNNING, user_attrs={"a": "x"})
    v = trial.user_attrs
    assert v is not trial.user_attrs
    assert v == trial.user_attrs


def test_storage_backed_view_sees_later_writes():
    storage = kavelin.InMemoryStorage()
    study = kavelin.create_study(storage=storage)
    trial = study.ask()
    live = study.trials[0].user_attrs
    owned = storage.get_trial(trial._trial_id).user_attrs
    assert live == {} and owned == {}
    trial.set_user_attr("a", "x")
    trial.set_user_attrs({"b": "[1, 2]"})
    assert live == {"a": "x", "b": "[1, 2]"}
    assert live["b"] == "[1, 2]" and live.get("a") == "x" and "a" in live and len(live) == 2
    assert live.items() == [("a", "x"), ("b", "[1, 2]")]
    assert str(live) == "{'a': 'x', 'b': '[1, 2]'}"
    assert owned == {}
    assert study.trials[0].system_attrs == {}
    # A view equals another view with the same entries whatever their sources.
    assert live == storage.get_trial(trial._trial_id).user_attrs


def test_storage_backed_view_of_a_discarded_trial():
    storage = kavelin.InMemoryStorage(apply_discard=True)
    study = kavelin.create_study(storage=storage)
    trial = study.ask()
    view = study.trials[0].system_attrs
    study.tell(trial.number, 1.0)
    storage.discard_trials([trial._trial_id])
    for read in (len, list, str, repr, lambda v: v.keys(), lambda v: v.values(), lambda v: v.items(),
                 lambda v: v.to_dict(), lambda v: v.get("a"), lambda v: v["a"], lambda v: "a" in v,
                 lambda v: v == {}):
        with pytest.raises(kavelin.exceptions.TrialDiscarded, match="^Trial discarded$"):
            read(view)
