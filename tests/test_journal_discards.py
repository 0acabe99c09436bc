"""A journal shared by storages that apply discards and storages that do not: it always reopens, and
every reader sees the same live trials with the same parameters."""

import json

import pytest

import kavelin
from kavelin import Distribution, StudyDirection, TrialState
from kavelin.exceptions import TrialDiscarded

MIN = StudyDirection.MINIMIZE


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "journal.log")


def live_params(storage, study_id=0):
    return {t.number: t.params for t in storage.get_trials(study_id)}


# Records that other writers append for a trial that an apply_discard storage discarded. None of them
# may make the journal unopenable for a later apply_discard storage.
LATE_WRITES = {
    "user attrs": lambda s, t: s.set_trial_user_attrs(t, {"note": "late"}),
    "system attrs": lambda s, t: s.set_trial_system_attrs(t, {"note": "late"}),
    "param": lambda s, t: s.set_trial_param(t, "x", Distribution.float(0.0, 1.0), 0.5),
    "intermediate value": lambda s, t: s.set_trial_intermediate_value(t, 1, 0.5),
    "state": lambda s, t: s.set_trial_state_values(t, TrialState.COMPLETE, [1.0]),
}


@pytest.mark.parametrize("late_write", LATE_WRITES.values(), ids=LATE_WRITES.keys())
def test_another_writers_record_for_a_discarded_trial_is_passed_over(path, late_write):
    a = kavelin.JournalFileStorage(path, apply_discard=True)
    b = kavelin.JournalFileStorage(path)
    a.create_new_study("s", [MIN])
    a.create_new_trial(0)
    a.create_new_trial(0)
    a.discard_trials([0])
    late_write(b, 0)  # b does not apply discards: trial 0 is still there for it
    assert [t.number for t in a.get_trials(0)] == [1]  # a passes the record over
    reopened = kavelin.JournalFileStorage(path, apply_discard=True)
    assert [t.number for t in reopened.get_trials(0)] == [1]
    assert reopened.get_n_trials(0) == 2
    # The writer that discarded is still told when it writes to the discarded trial itself.
    with pytest.raises(TrialDiscarded):
        a.set_trial_user_attrs(0, {"mine": "1"})


@pytest.mark.parametrize("writer_discards", [True, False], ids=["discarding writer", "plain writer"])
def test_parameters_of_live_trials_read_alike_whatever_apply_discard_is(path, writer_discards):
    a = kavelin.JournalFileStorage(path, apply_discard=True)
    writer = kavelin.JournalFileStorage(path, apply_discard=writer_discards)
    a.create_new_study("s", [MIN])
    a.create_new_trial(0)
    a.set_trial_param(0, "x", Distribution.float(0.0, 1.0), 0.5)
    a.discard_trials([0])
    # With trial 0 gone, x may take another kind of distribution, whoever writes it ...
    for number, value in ((1, 3), (2, 4)):
        writer.create_new_trial(0)
        writer.set_trial_param(number, "x", Distribution.int(1, 5), value)
    # ... and among the live trials the first kind stays the rule.
    writer.create_new_trial(0)
    with pytest.raises(ValueError):
        writer.set_trial_param(3, "x", Distribution.float(0.0, 1.0), 0.5)

    live = {1: {"x": 3}, 2: {"x": 4}, 3: {}}
    readers = [a, writer, kavelin.JournalFileStorage(path, apply_discard=True),
               kavelin.JournalFileStorage(path)]
    for storage in readers:
        # A plain reader also keeps the discarded trial, as it was.
        expected = live if storage.may_omit_trials() else live | {0: {"x": 0.5}}
        assert live_params(storage) == expected


# A writer checks its trials, another process deletes their study, and only then is the first one's
# record appended. Such records are written here as that writer's process would append them.
LATE_AFTER_DELETION = {
    "discard": {"op_code": 10, "trial_ids": [0]},
    "discard over two studies": {"op_code": 10, "trial_ids": [2, 0]},
    "param": {"op_code": 5, "trial_id": 0, "param_name": "x", "param_value_internal": 0.5,
              "distribution": '{"name":"FloatDistribution","attributes":{"log":false,"step":null,'
                              '"low":0.0,"high":1.0}}'},
    "state": {"op_code": 6, "trial_id": 0, "state": 1, "values": [1.0]},
    "intermediate value": {"op_code": 7, "trial_id": 0, "step": 1, "intermediate_value": 0.5},
    "trial attrs": {"op_code": 9, "trial_id": 0, "system_attr": {"kavelin": None},
                    "system_attr_str": {"k": "v"}},
    "new trial": {"op_code": 4, "study_id": 0},
    "study attrs": {"op_code": 2, "study_id": 0, "user_attr": {"kavelin": None},
                    "user_attr_str": {"k": "v"}},
}


@pytest.mark.parametrize("late", LATE_AFTER_DELETION.values(), ids=LATE_AFTER_DELETION.keys())
def test_a_record_that_comes_after_its_studys_deletion_never_makes_the_journal_unopenable(path, late):
    deleting = kavelin.JournalFileStorage(path)
    discarding = kavelin.JournalFileStorage(path, apply_discard=True)
    deleting.create_new_study("s", [MIN])
    deleting.create_new_study("other", [MIN])
    for study_id in (0, 0, 1):
        deleting.create_new_trial(study_id)
    deleting.delete_study(0)
    with open(path, "a") as f:
        f.write(json.dumps(dict(late, worker_id="1-2-ThreadId(3)"), separators=(",", ":")) + "\n")
    for apply_discard in (True, False):
        reader = kavelin.JournalFileStorage(path, apply_discard=apply_discard)
        assert [s.name for s in reader.get_studies()] == ["other"]
        assert [t.number for t in reader.get_trials(1)] == [0]  # nothing discarded there either
    # The storages that were open all along read on.
    for storage in (deleting, discarding):
        assert [t.number for t in storage.get_trials(1)] == [0]
    assert discarding.may_omit_trials() is False
