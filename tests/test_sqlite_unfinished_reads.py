"""A reader that passes over the unfinished trials nobody else changed still sees what another
process does to them at its next read.

An SQLite storage reads again the trials it holds as unfinished (a batch still waiting, trials that
killed workers left running) only once another connection has committed since its last whole read.
Each case below lets another process change one of them between two reads of a study that a
learning sampler has been running, and checks the next read.
"""

import subprocess
import sys
import textwrap

import pytest

import kavelin
from kavelin import TrialState

ENQUEUED = 12
RUN_HERE = 4

# Run in another process against the same file: `t` is the id of the trial numbered `number`.
CHANGES = {
    "starts a waiting trial": "s.set_trial_state_values(t, TrialState.RUNNING)",
    "finishes a waiting trial": textwrap.dedent("""\
        s.set_trial_state_values(t, TrialState.RUNNING)
        s.set_trial_state_values(t, TrialState.COMPLETE, [-7.5])"""),
    "finishes a trial left running": "s.set_trial_state_values(t, TrialState.COMPLETE, [-7.5])",
    "writes to a trial left running": textwrap.dedent("""\
        s.set_trial_user_attrs(t, {"note": "seen"})
        s.set_trial_param(t, "y", Distribution.float(0.0, 1.0), 0.25)"""),
    "discards a waiting trial": "s.discard_trials([t])",
}


def objective(trial):
    return trial.suggest_float("x", 0.0, 1.0)


def change_elsewhere(path, apply_discard, number, code):
    script = textwrap.dedent("""\
        import sys
        from kavelin import Distribution, SQLite3Storage, TrialState
        s = SQLite3Storage(sys.argv[1], apply_discard=sys.argv[2] == "1")
        study = s.get_studies()[0]
        t = s.get_trial_id_from_study_id_trial_number(study.id, int(sys.argv[3]))
        """) + code
    subprocess.run([sys.executable, "-c", script, path, "1" if apply_discard else "0", str(number)],
                   check=True, timeout=60)


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_made_elsewhere_is_seen_at_the_next_read(tmp_path, change):
    apply_discard = change.startswith("discards")
    path = str(tmp_path / "s.db")
    study = kavelin.create_study(study_name="s", storage=kavelin.SQLite3Storage(path, apply_discard=apply_discard),
                                 sampler=kavelin.TPESampler(seed=1, n_startup_trials=2))
    for i in range(ENQUEUED):
        study.enqueue_trial({"x": i / ENQUEUED})
    # A worker on the file that dies in the middle of its trial: the first trial stays RUNNING.
    dying = kavelin.load_study(study_name="s", storage=kavelin.SQLite3Storage(path, apply_discard=apply_discard))
    dying.ask()
    del dying
    study.optimize(objective, n_trials=RUN_HERE)
    study.trials  # a whole read, which the next reads go by while nobody else writes
    study.optimize(objective, n_trials=1)

    left_running, waiting = 0, RUN_HERE + 2
    number = left_running if "left running" in change else waiting
    change_elsewhere(path, apply_discard, number, CHANGES[change])

    trials = {t.number: t for t in study.trials}
    if change.startswith("discards"):
        assert number not in trials
    elif change.startswith("writes"):
        assert trials[number].state == TrialState.RUNNING
        assert trials[number].user_attrs == {"note": "seen"}
        assert trials[number].params == {"y": 0.25}
    else:
        expected = TrialState.RUNNING if change.startswith("starts") else TrialState.COMPLETE
        assert trials[number].state == expected
        assert trials[number].values == (None if expected == TrialState.RUNNING else [-7.5])
    if "waiting" in change:
        # What another process started or took away is never handed out here.
        asked = [study.ask().number for _ in range(ENQUEUED - number)]
        assert asked == [*range(number + 1, ENQUEUED), ENQUEUED]
