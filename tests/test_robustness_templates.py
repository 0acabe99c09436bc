"""A trial record copied into a study keeps the meaning of its categorical values: its stored
indices name its own choices, so the target study must hold exactly those choices."""

import pytest

import kavelin
from kavelin import Distribution, StudyDirection, TrialState

CHOICES = ["q", None, 2.5]


def owned_template():
    return kavelin.create_trial(
        value=1.0, params={"c": None, "x": 0.5},
        distributions={"c": Distribution.categorical(CHOICES), "x": Distribution.float(0.0, 1.0)},
    )


def storage_backed_template():
    source = kavelin.create_study(sampler=kavelin.RandomSampler(seed=0))
    source.enqueue_trial({"c": None, "x": 0.5})
    source.optimize(lambda t: t.suggest_float("x", 0.0, 1.0) + (t.suggest_categorical("c", CHOICES) is None), 1)
    (template,) = source.trials
    assert template.params == {"c": None, "x": 0.5}
    return template


TEMPLATES = [pytest.param(owned_template, id="owned"), pytest.param(storage_backed_template, id="storage-backed")]


def target_storage(labels):
    storage = kavelin.InMemoryStorage()
    storage.create_new_study("target", [StudyDirection.MINIMIZE])
    if labels is not None:
        storage.set_category_labels(0, "c", labels)
    return storage


@pytest.mark.parametrize("make_template", TEMPLATES)
@pytest.mark.parametrize(
    "labels", [None, CHOICES, CHOICES + ["extra"]], ids=["no labels", "same labels", "longer list"]
)
def test_template_params_read_back_as_given(make_template, labels):
    storage = target_storage(labels)
    made = storage.create_new_trial(0, make_template())
    assert made.params == {"c": None, "x": 0.5}
    assert storage.get_trial(made._trial_id).params == {"c": None, "x": 0.5}
    assert storage.get_category_labels(0, "c", 3) == CHOICES


@pytest.mark.parametrize("make_template", TEMPLATES)
@pytest.mark.parametrize(
    "labels", [["a", "b", "c"], ["q", None], ["q", None, 3.5]], ids=["other", "shorter", "one differs"]
)
def test_template_with_other_choices_is_refused(make_template, labels):
    storage = target_storage(labels)
    with pytest.raises(ValueError, match="^Cannot overwrite category labels for parameter 'c'$"):
        storage.create_new_trial(0, make_template())
    # Nothing was copied and the study's choices are unchanged.
    assert storage.get_trials(0) == []
    assert storage.get_category_labels(0, "c", len(labels)) == labels


def test_copied_trial_is_usable_by_the_target_study():
    storage = target_storage(None)
    storage.create_new_trial(0, owned_template())
    study = kavelin.load_study("target", storage, sampler=kavelin.TPESampler(seed=0, n_startup_trials=1))
    study.optimize(lambda t: 1.0 + (t.suggest_categorical("c", CHOICES) is None), 3)
    assert [t.state for t in study.trials] == [TrialState.COMPLETE] * 4
    assert study.trials[0].params["c"] is None
    with pytest.raises(RuntimeError, match="IncompatibleDistribution"):
        study.optimize(lambda t: float(t.suggest_categorical("c", ["a", "b", "c"]) == "a"), 1)
