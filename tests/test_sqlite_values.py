"""Floats as the SQLite storage keeps them. Its FLOAT columns have SQLite's REAL affinity, which
stores a float with no fractional part as an integer: -0.0 goes in as 0 and comes back as 0.0, while
the other storages keep the sign. The file format is shared with other programs, so it stays; the
README says so."""

import math

import pytest

import kavelin


def signs(study):
    return [(None if not t.values else math.copysign(1.0, t.values[0]),
             {k: math.copysign(1.0, v) for k, v in t.params.items()},
             {k: math.copysign(1.0, v) for k, v in t.intermediate_values.items()})
            for t in study.trials]


STORAGES = {
    "in memory": (lambda tmp: kavelin.InMemoryStorage(), None, -1.0),
    "journal": (lambda tmp: kavelin.JournalFileStorage(str(tmp / "j.log")),
                lambda tmp: kavelin.JournalFileStorage(str(tmp / "j.log")), -1.0),
    "sqlite": (lambda tmp: kavelin.SQLite3Storage(str(tmp / "s.db")),
               lambda tmp: kavelin.SQLite3Storage(str(tmp / "s.db")), 1.0),
}


@pytest.mark.parametrize("make, reopen, sign", STORAGES.values(), ids=STORAGES.keys())
def test_negative_zero(tmp_path, make, reopen, sign):
    storage = make(tmp_path)
    study = kavelin.create_study(study_name="s", storage=storage)
    trial = study.ask()
    storage.set_trial_param(trial._trial_id, "x", kavelin.Distribution.float(-1.0, 1.0), -0.0)
    storage.set_trial_intermediate_value(trial._trial_id, 0, -0.0)
    study.tell(trial.number, -0.0)
    expected = [(sign, {"x": sign}, {0: sign})]
    assert signs(study) == expected
    if reopen is not None:
        assert signs(kavelin.load_study("s", reopen(tmp_path))) == expected
