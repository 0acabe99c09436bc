"""A first study: minimise a small function of a float, an int and a categorical parameter.

This is the study of the README's "A first study" section. Run it with ``make example``, or with
``python examples/quickstart.py`` once kavelin is installed.
"""

import kavelin

def objective(trial):
    x = trial.suggest_float("x", -10.0, 10.0)
    n = trial.suggest_int("n", 1, 5)
    kind = trial.suggest_categorical("kind", ["a", "b"])
    return (x - 2.0) ** 2 + n + (0.5 if kind == "b" else 0.0)

study = kavelin.create_study()          # minimise, in memory, TPE sampler
study.optimize(objective, 100)
print(study.best_trial.params, study.best_trial.value)
