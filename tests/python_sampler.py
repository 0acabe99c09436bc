"""A sampler written in Python that draws every parameter at one value: the smallest object that
follows the sampler protocol, for tests that need one."""


class FixedSampler:
    support_joint_sampling = False

    def __init__(self, value=0.5):
        self.value = value

    def before_trial(self, ctx, storage):
        pass

    def sample_independent(self, ctx, storage, name, distribution):
        return self.value

    def sample_joint(self, ctx, storage, search_space):
        return {}

    def after_trial(self, ctx, storage, state, values):
        pass
