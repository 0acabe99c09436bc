"""Floats as the SQLite storage keeps them. Its FLOAT columns have SQLite's REAL affinity, which
stores a float with no fractional part as an integer: -0.0 goes in as 0 and comes back as 0.0, while
the other storages keep the sign. The file format is shared with other programs, so it stays; the
handle that wrote the value holds what the file gives back, as a handle opened later reads it."""

import math

import pytest

import kavelin


def sign(x):
    return math.copysign(1.0, x)


def signs_of(trial):
    return (None if not trial.values else sign(trial.values[0]),
            {k: sign(v) for k, v in trial.params.items()},
            {k: sign(v) for k, v in trial.intermediate_values.items()})


def signs(study):
    return [signs_of(t) for t in study.trials]


STORAGES = {
    "in memory": (lambda tmp: kavelin.InMemoryStorage(), None, -1.0),
    "journal": (lambda tmp: kavelin.JournalFileStorage(str(tmp / "j.log")),
                lambda tmp: kavelin.JournalFileStorage(str(tmp / "j.log")), -1.0),
    "sqlite": (lambda tmp: kavelin.SQLite3Storage(str(tmp / "s.db")),
               lambda tmp: kavelin.SQLite3Storage(str(tmp / "s.db")), 1.0),
}


@pytest.mark.parametrize("make, reopen, sign_kept", STORAGES.values(), ids=STORAGES.keys())
def test_negative_zero(tmp_path, make, reopen, sign_kept):
    storage = make(tmp_path)
    study = kavelin.create_study(study_name="s", storage=storage)
    # Finished by the study, and by the storage itself; each write read back at once through the
    # handle that made it (a finished trial is not read from the file again).
    told = study.ask()
    stored = study.ask()
    for trial in (told, stored):
        storage.set_trial_param(trial._trial_id, "x", kavelin.Distribution.float(-1.0, 1.0), -0.0)
        assert signs_of(storage.get_trial(trial._trial_id))[1] == {"x": sign_kept}
        storage.set_trial_intermediate_value(trial._trial_id, 0, -0.0)
        assert signs_of(storage.get_trial(trial._trial_id))[2] == {0: sign_kept}
    study.tell(told.number, -0.0)
    storage.set_trial_state_values(stored._trial_id, kavelin.TrialState.COMPLETE, [-0.0])
    assert signs_of(storage.get_trial(stored._trial_id))[0] == sign_kept
    expected = [(sign_kept, {"x": sign_kept}, {0: sign_kept})] * 2
    assert signs(study) == expected
    if reopen is not None:
        assert signs(kavelin.load_study("s", reopen(tmp_path))) == expected
