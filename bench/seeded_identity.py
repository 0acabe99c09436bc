"""Seeded studies run by two builds must give the same trials, bit for bit.

    python bench/seeded_identity.py --against OTHER_PYTHON [--dir DIR]
    python bench/seeded_identity.py --dump

Runs a fixed set of seeded studies (TPE with one and two objectives, with constraints, without joint
sampling; NSGA-II with one and two objectives and constraints), each with enqueued trials waiting
ahead of the sampled ones, more enqueued midway, and trials left running (asked and never told) on
the in-memory, SQLite and journal storages, and records every trial's state, parameters and values
(floats as their exact hexadecimal form). With --against it runs the same studies under another
interpreter (another build of kavelin, imported there without PYTHONPATH, so give a Python whose
environment has that build installed) and compares the two records trial by trial: the exit status
is 1 at the first difference, which is printed. --dump prints this build's record as JSON.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import kavelin

TrialState = kavelin.TrialState


def sampler_of(case):
    kind, seed = case["sampler"], case["seed"]
    if kind == "tpe":
        return kavelin.TPESampler(seed=seed, n_startup_trials=8, multivariate=case.get("multivariate"))
    return kavelin.NSGAIISampler(seed=seed, population_size=case["population"])


def suggest(trial):
    x = trial.suggest_float("x", -3.0, 3.0)
    lr = trial.suggest_float("lr", 1e-4, 1e-1, log=True)
    k = trial.suggest_int("k", 0, 10, step=2)
    c = trial.suggest_categorical("c", ["a", "b", "c"])
    return x, lr, k, c


def make_objective(case):
    n_objectives = case["objectives"]

    def objective(trial):
        x, lr, k, c = suggest(trial)
        if trial.number % 11 == 7:
            raise kavelin.exceptions.TrialPruned()
        score = (x - 1.0) ** 2 + abs(lr - 0.01) * 50 + (k - 4) ** 2 * 0.1 + "abc".index(c) * 0.3
        if case.get("constraints"):
            trial.set_constraint("c0", x - 2.0)
            trial.set_constraint("c1", 0.5 - lr * 10)
        if n_objectives == 1:
            return score
        return score, (x + 1.0) ** 2 + k * 0.2

    return objective


def enqueue(study, first, count):
    for i in range(first, first + count):
        params = {"x": (i % 7) - 3.0, "k": (i * 2) % 12}
        if i % 3:
            params["c"] = "abc"[i % 3]
        study.enqueue_trial(params)


def leave_running(study, count):
    for _ in range(count):
        trial = study.ask()
        trial.suggest_float("x", -3.0, 3.0)  # a worker that dies half-way through its trial


def run_case(case, storage):
    directions = ["minimize"] * case["objectives"]
    study = kavelin.create_study(study_name="s", storage=storage, sampler=sampler_of(case),
                                 directions=directions)
    objective = make_objective(case)
    enqueue(study, 0, 12)
    study.optimize(objective, n_trials=20, catch=(ValueError,))
    leave_running(study, 3)
    enqueue(study, 100, 15)
    study.optimize(objective, n_trials=30, catch=(ValueError,))
    leave_running(study, 2)
    study.optimize(objective, n_trials=case["more"], catch=(ValueError,))
    record = []
    for t in study.trials:
        record.append([t.number, str(t.state),
                       sorted((name, float(value).hex() if isinstance(value, float) else repr(value))
                              for name, value in t.params.items()),
                       [float(v).hex() for v in (t.values or [])]])
    return record


CASES = {
    "tpe": {"sampler": "tpe", "seed": 3, "objectives": 1, "more": 40},
    "tpe independent": {"sampler": "tpe", "seed": 4, "objectives": 1, "multivariate": False, "more": 30},
    "tpe constraints": {"sampler": "tpe", "seed": 5, "objectives": 1, "constraints": True, "more": 30},
    "tpe two objectives": {"sampler": "tpe", "seed": 6, "objectives": 2, "more": 30},
    "tpe two objectives, constraints": {"sampler": "tpe", "seed": 7, "objectives": 2,
                                        "constraints": True, "multivariate": True, "more": 30},
    "nsga2": {"sampler": "nsga2", "seed": 8, "objectives": 1, "population": 6, "more": 60},
    "nsga2 two objectives, constraints": {"sampler": "nsga2", "seed": 9, "objectives": 2,
                                          "population": 8, "constraints": True, "more": 60},
}


def dump(work):
    out = {}
    for name, case in CASES.items():
        for kind in ("memory", "sqlite", "journal"):
            path = os.path.join(work, f"{name}-{kind}".replace(" ", "_").replace(",", ""))
            if kind == "memory":
                storage = kavelin.InMemoryStorage()
            elif kind == "sqlite":
                storage = kavelin.SQLite3Storage(path + ".db")
            else:
                storage = kavelin.JournalFileStorage(path + ".log")
            out[f"{name} / {kind}"] = run_case(case, storage)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="the interpreter of the other build")
    parser.add_argument("--dump", action="store_true", help="print this build's record as JSON")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        mine = json.loads(json.dumps(dump(work)))  # as the other build's record reads back
    if args.dump:
        json.dump(mine, sys.stdout)
        return 0
    if not args.against:
        parser.error("give --against or --dump")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # Run from elsewhere, so that the other interpreter does not import a package from here.
    other = json.loads(subprocess.run([args.against, os.path.abspath(__file__), "--dump"],
                                      env=env, cwd=tempfile.gettempdir(), check=True,
                                      capture_output=True, text=True).stdout)
    trials = 0
    for name in mine:
        a, b = mine[name], other.get(name)
        if a != b:
            for i, (x, y) in enumerate(zip(a, b or [])):
                if x != y:
                    print(f"{name}: trial {i} differs:\n  this build:  {x}\n  the other:   {y}")
                    return 1
            print(f"{name}: {len(a)} trials here, {len(b or [])} in the other build")
            return 1
        trials += len(a)
    print(f"{len(mine)} studies, {trials} trials: identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
