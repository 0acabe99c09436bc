"""The reference storage written in Python keeps what the README asks of such an object: every
method that names a study or a trial it does not hold says so, leaving what it holds as it was, and
no id is handed out a second time, also after a delete."""

import pytest

from kavelin import Distribution, StudyDirection, TrialState
from kavelin.exceptions import StudyNotFoundError, TrialNotFoundError

from dict_storage import DictStorage

STUDY_CALLS = [
    ("get_study", ()),
    ("delete_study", ()),
    ("create_new_trial", ()),
    ("set_study_user_attrs", ({"k": "v"},)),
    ("set_study_system_attrs", ({"k": "v"},)),
    ("get_trials", ()),
    ("get_n_trials", ()),
    ("get_n_trials", (), {"states": [TrialState.RUNNING]}),
]

TRIAL_CALLS = [
    ("set_trial_param", ("x", Distribution.float(0.0, 1.0), 0.5)),
    ("set_trial_state_values", (TrialState.COMPLETE, [1.0])),
    ("set_trial_state_values", (TrialState.RUNNING, None)),
    ("set_trial_intermediate_value", (0, 1.0)),
    ("set_trial_user_attrs", ({"k": "v"},)),
    ("set_trial_system_attrs", ({"k": "v"},)),
    ("get_trial", ()),
    ("get_trial_number_from_id", ()),
]


def call_id(case):
    name, args, *kwargs = case
    return name + ("(states)" if kwargs else "")


@pytest.fixture(params=["never held", "deleted"])
def missing(request):
    """An object, and a study id and a trial id it does not hold: ids it never handed out, or
    those of a study it deleted (with its trial), while another study and trial stay."""
    ds = DictStorage()
    if request.param == "deleted":
        gone = ds.create_new_study("gone", [StudyDirection.MINIMIZE]).id
        gone_trial = ds.create_new_trial(gone).id
    kept = ds.create_new_study("kept", [StudyDirection.MINIMIZE]).id
    ds.create_new_trial(kept)
    if request.param == "deleted":
        ds.delete_study(gone)
        return ds, gone, gone_trial
    return ds, 99, 99


def held(ds):
    return (
        {sid: (s.name, dict(s.user_attrs), dict(s.system_attrs)) for sid, s in ds.studies.items()},
        {tid: (t.study_id, t.number, t.state, dict(t.user_attrs)) for tid, t in ds.trials.items()},
    )


@pytest.mark.parametrize("case", STUDY_CALLS, ids=call_id)
def test_a_missing_study_is_reported_by_every_method_that_names_one(missing, case):
    ds, study_id, _ = missing
    name, args, *kwargs = case
    before = held(ds)
    with pytest.raises(StudyNotFoundError):
        getattr(ds, name)(study_id, *args, **(kwargs[0] if kwargs else {}))
    assert held(ds) == before


@pytest.mark.parametrize("case", TRIAL_CALLS, ids=call_id)
def test_a_missing_trial_is_reported_by_every_method_that_names_one(missing, case):
    ds, _, trial_id = missing
    name, args = case
    before = held(ds)
    with pytest.raises(TrialNotFoundError):
        getattr(ds, name)(trial_id, *args)
    assert held(ds) == before


def test_discarding_a_missing_trial_is_refused_whole(missing):
    ds, _, trial_id = missing
    held_id = next(iter(ds.trials))
    with pytest.raises(TrialNotFoundError):
        ds.discard_trials([held_id, trial_id])
    assert ds.discarded == []


def test_no_id_is_handed_out_again_after_a_delete():
    ds = DictStorage()
    study_ids, trial_ids = set(), set()
    for _ in range(3):
        study = ds.create_new_study("s", [StudyDirection.MINIMIZE])
        trials = [ds.create_new_trial(study.id) for _ in range(2)]
        assert study.id not in study_ids and not trial_ids & {t.id for t in trials}
        study_ids.add(study.id)
        trial_ids |= {t.id for t in trials}
        ds.delete_study(study.id)
