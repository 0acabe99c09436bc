"""Several threads on one study, one trial, or objects whose owner is gone: no crash, no hang, no
lost trial; a conflicting use fails at once with the borrow errors and nothing else."""

import gc
import random
import threading

import pytest

import kavelin
from kavelin import TrialState
from kavelin.exceptions import TrialPruned

BORROW_ERRORS = ("Already borrowed", "Already mutably borrowed")


def run_threads(targets, timeout=60):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    return errors


def tolerate_borrow_errors(action):
    try:
        action()
    except RuntimeError as error:
        if str(error) not in BORROW_ERRORS:
            raise


@pytest.mark.parametrize(
    "make_sampler, directions",
    [
        (lambda: kavelin.TPESampler(seed=1, n_startup_trials=4), ["minimize"]),
        (lambda: kavelin.NSGAIISampler(seed=1, population_size=4), ["minimize", "maximize"]),
        (lambda: kavelin.RandomSampler(seed=1), ["maximize"]),
    ],
    ids=["tpe", "nsgaii", "random"],
)
def test_optimize_ask_tell_readers_and_writers_on_one_study(make_sampler, directions):
    study = kavelin.create_study(sampler=make_sampler(), directions=directions)
    multi = len(directions) > 1
    n_per_thread = 15
    optimizers_running = threading.Event()
    refused_once = threading.Event()
    started = []
    stop = threading.Event()
    rng = random.Random(0)
    refused = []

    def objective(trial):
        x = trial.suggest_float("x", -1.0, 1.0)
        i = trial.suggest_int("i", 0, 8, step=2)
        c = trial.suggest_categorical("c", ["a", None, 1.5])
        trial.set_user_attr("c", repr(c))
        study.set_user_attr("last", str(trial.number))
        if rng.random() < 0.1:
            gc.collect()
        if rng.random() < 0.1:
            raise TrialPruned()
        return (x, i) if multi else x + i

    def optimizer():
        def first_objective(trial):
            if not optimizers_running.is_set():
                started.append(trial.number)
                if len(started) >= 2:
                    optimizers_running.set()
                optimizers_running.wait(30)
                refused_once.wait(30)
            return objective(trial)

        study.optimize(first_objective, n_per_thread)

    def ask_and_tell_loop(outer):
        for _ in range(n_per_thread):
            trial = study.ask()
            try:
                values = objective(trial)
            except TrialPruned:
                study.tell(trial.number, state=TrialState.PRUNED)
            else:
                study.tell(trial.number, values)
        return (0.0, 0.0) if multi else 0.0

    def ask_and_tell():
        # Run inside an objective, so that this thread holds the study like the loops do.
        study.optimize(ask_and_tell_loop, 1)

    def read_once():
        for trial in study.trials[-3:]:
            trial.params, trial.values, trial.user_attrs.to_dict(), repr(trial)
        study.get_trials(states=[TrialState.COMPLETE])
        study.user_attrs, study.get_user_attr("last"), repr(study)
        try:
            study.best_trials if multi else study.best_trial
        except RuntimeError as error:
            if "NoCompletedTrial" not in str(error):
                raise

    def reader():
        optimizers_running.wait(30)
        while not stop.is_set():
            # Once the loops are over, set_user_attrs may hold the study for a moment.
            tolerate_borrow_errors(read_once)

    def attrs_writer():
        optimizers_running.wait(30)
        while not stop.is_set():
            # optimize holds the study for its whole loop: exclusive use is refused, never waited for.
            try:
                study.set_user_attrs({"k": "v"})
            except RuntimeError as error:
                assert str(error) == "Already borrowed"
                refused.append(error)
                refused_once.set()
            gc.collect()

    errors = []
    aux = threading.Thread(target=lambda: errors.extend(run_threads([reader, attrs_writer])))
    aux.start()
    errors += run_threads([optimizer, optimizer, ask_and_tell])
    stop.set()
    aux.join(60)
    assert not aux.is_alive()
    assert errors == []
    trials = study.trials
    assert [t.number for t in trials] == list(range(3 * n_per_thread + 1))
    assert {t.state for t in trials} <= {TrialState.COMPLETE, TrialState.PRUNED}
    assert refused


def test_trial_outlives_its_study_and_storage_object():
    study = kavelin.create_study(sampler=kavelin.RandomSampler(seed=0))
    trials = [study.ask() for _ in range(4)]
    storage = study.storage
    del study
    gc.collect()

    def use(trial):
        def work():
            for k in range(20):
                trial.suggest_float(f"x{k % 3}", 0.0, 1.0)
                trial.set_user_attr("k", str(k))
            gc.collect()

        return work

    assert run_threads([use(t) for t in trials]) == []
    for trial in trials:
        storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, [1.0])
    del storage
    gc.collect()
    # Each trial keeps the storage alive through its own storage object.
    stored = trials[0].storage.get_trials(0)
    assert [t.state for t in stored] == [TrialState.COMPLETE] * 4
    assert set(stored[0].params) == {"x0", "x1", "x2"}


def test_one_trial_used_by_several_threads():
    study = kavelin.create_study(sampler=kavelin.RandomSampler(seed=0))
    trial = study.ask()

    def hammer(k):
        def work():
            for _ in range(200):
                tolerate_borrow_errors(lambda: trial.suggest_float("x", 0.0, 1.0))
                tolerate_borrow_errors(lambda: trial.suggest_categorical("c", ["a", "b"]))
                tolerate_borrow_errors(lambda: trial.set_user_attr(f"t{k}", "v"))
                tolerate_borrow_errors(lambda: trial.number)
                tolerate_borrow_errors(lambda: trial.user_attrs)

        return work

    assert run_threads([hammer(k) for k in range(4)]) == []
    study.tell(trial.number, 1.0)
    (told,) = study.trials
    # The one value drawn first is the value every later suggestion returned.
    assert set(told.params) == {"x", "c"}
    assert told.state == TrialState.COMPLETE
