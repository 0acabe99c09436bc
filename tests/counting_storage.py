"""DictStorage counting the trial objects it hands out (get_trials, get_trials_diff, get_trial and
create_new_trial results): what an adapter over a storage written in Python reads from it."""

from dict_storage import DictStorage


class CountingStorage(DictStorage):
    """With `with_diff`, answers get_trials_diff as well; without, every re-read of a study hands
    out all its trials."""

    def __init__(self, with_diff=True):
        super().__init__()
        self.handed = 0
        if with_diff:
            self.get_trials_diff = self._get_trials_diff

    def get_trials(self, study_id):
        trials = super().get_trials(study_id)
        self.handed += len(trials)
        return trials

    def get_trial(self, trial_id):
        self.handed += 1
        return super().get_trial(trial_id)

    def create_new_trial(self, study_id, template=None):
        self.handed += 1
        return super().create_new_trial(study_id, template)

    def _get_trials_diff(self, study_id, unfinished_numbers, cursor):
        self.log("get_trials_diff", study_id, list(unfinished_numbers), cursor)
        asked = set(unfinished_numbers)
        trials = [t for t in self.trials_of(study_id) if t.number > cursor or t.number in asked]
        self.handed += len(trials)
        return trials
