"""A first study: minimise a small function of a float, an int and a categorical parameter.

Run with ``make example`` (or ``python examples/quickstart.py`` once kavelin is installed).
"""

import kavelin


def objective(trial):
    x = trial.suggest_float("x", -10.0, 10.0)
    n = trial.suggest_int("n", 1, 5)
    kind = trial.suggest_categorical("kind", ["linear", "square", "cube"])
    penalty = {"linear": 1.0, "square": 0.0, "cube": 2.0}[kind]
    return (x - 2.0) ** 2 + (n - 3) ** 2 + penalty


def main():
    study = kavelin.create_study(study_name="quickstart")  # minimise, in memory, TPE sampler
    study.optimize(objective, 100)

    best = study.best_trial
    print(f"trials run:  {len(study.trials)}")
    print(f"best trial:  #{best.number}")
    print(f"best value:  {best.value:.6f}")
    print(f"best params: {best.params}")


if __name__ == "__main__":
    main()
