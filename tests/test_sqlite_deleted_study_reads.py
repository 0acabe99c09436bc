"""Reads of a study's trials after another handle deleted the study: every storage reports the study
gone, instead of serving the trials it held."""

import pytest

import kavelin
from test_deleted_study import STORES


@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
def test_reading_the_trials_of_a_study_deleted_by_another_handle_reports_it_gone(tmp_path, store):
    opener, reach = store
    store_of = opener(tmp_path)
    storage = reach(store_of())
    study = kavelin.create_study(storage=storage, study_name="s",
                                 sampler=kavelin.RandomSampler(seed=0))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 3)
    assert len(study.trials) == 3
    other = store_of()
    [held] = other.get_studies()
    other.delete_study(held.id)

    for read in (lambda: study.trials, lambda: study.get_trials(), lambda: study.best_trial):
        with pytest.raises(RuntimeError, match="StudyNotFound"):
            read()
    with pytest.raises(KeyError) as excinfo:
        storage.get_trials(held.id)
    assert excinfo.value.args == ("Study not found",)
