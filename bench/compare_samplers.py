"""Samplers side by side: kavelin's TPE against hyperopt's, kavelin's NSGA-II against pymoo's.

Every run here is one study from start to finish with a given seed. The objective is the same Python
function for both libraries and records each value it returns, so quality is read from the very
values a library was given, never from its own bookkeeping.
"""

import math
import multiprocessing
import os

import numpy as np

import compare_problems as problems
from compare_util import fmt_ratio, fmt_time, fmt_value, markdown_table, median, timed

# --- kavelin ---------------------------------------------------------------------------------------


def _kavelin():
    import kavelin

    return kavelin


def kavelin_mixed_run(n_trials, seed):
    """Seconds of `optimize` over the mixed ten-parameter space, with the default TPE sampler."""
    kavelin = _kavelin()
    study = kavelin.create_study(sampler=kavelin.TPESampler(seed=seed))
    count = [0]

    def objective(trial):
        params = {name: trial.suggest_float(name, -5.0, 5.0) for name in problems.MIXED_FLOATS}
        name, low, high = problems.MIXED_LOG
        params[name] = trial.suggest_float(name, low, high, log=True)
        for name in problems.MIXED_INTS:
            params[name] = trial.suggest_int(name, *problems.MIXED_INT_RANGE)
        params["kind"] = trial.suggest_categorical("kind", list(problems.MIXED_CHOICES))
        count[0] += 1
        return problems.mixed_value(params)

    seconds, _ = timed(lambda: study.optimize(objective, n_trials))
    _expect_count("kavelin", count[0], n_trials)
    return seconds


def kavelin_single_run(sampler_name, problem, n_trials, seed):
    """Every value the objective returned, in order, under kavelin's TPE or random sampler."""
    kavelin = _kavelin()
    if sampler_name == "tpe":
        sampler = kavelin.TPESampler(seed=seed)
    else:
        sampler = kavelin.RandomSampler(seed=seed)
    study = kavelin.create_study(sampler=sampler)
    values = []

    def objective(trial):
        x = [trial.suggest_float(f"x{i}", low, high) for i, (low, high) in enumerate(problem.bounds)]
        value = problem.fn(x)
        values.append(value)
        return value

    study.optimize(objective, n_trials)
    return values


def kavelin_nsga2_run(problem, population, generations, seed):
    """(seconds, values) of an NSGA-II study of population * generations trials."""
    kavelin = _kavelin()
    sampler = kavelin.NSGAIISampler(population_size=population, seed=seed)
    study = kavelin.create_study(directions=["minimize"] * problem.n_obj, sampler=sampler)
    values = []
    names = [f"x{i}" for i in range(problem.dim)]

    def objective(trial):
        value = problem.fn([trial.suggest_float(name, 0.0, 1.0) for name in names])
        values.append(value)
        return value

    seconds, _ = timed(lambda: study.optimize(objective, population * generations))
    return seconds, values


# --- hyperopt --------------------------------------------------------------------------------------


def _hyperopt_fmin(fn, space, n_trials, seed):
    from hyperopt import Trials, fmin, tpe

    fmin(fn, space, algo=tpe.suggest, max_evals=n_trials, trials=Trials(),
         rstate=np.random.default_rng(seed), show_progressbar=False)


def hyperopt_mixed_run(n_trials, seed):
    from hyperopt import hp

    space = {name: hp.uniform(name, -5.0, 5.0) for name in problems.MIXED_FLOATS}
    name, low, high = problems.MIXED_LOG
    space[name] = hp.loguniform(name, math.log(low), math.log(high))
    for name in problems.MIXED_INTS:
        space[name] = hp.uniformint(name, *problems.MIXED_INT_RANGE)
    space["kind"] = hp.choice("kind", list(problems.MIXED_CHOICES))
    count = [0]

    def objective(params):
        count[0] += 1
        return problems.mixed_value(params)

    seconds, _ = timed(lambda: _hyperopt_fmin(objective, space, n_trials, seed))
    _expect_count("hyperopt", count[0], n_trials)
    return seconds


def hyperopt_single_run(problem, n_trials, seed):
    from hyperopt import hp

    space = {f"x{i}": hp.uniform(f"x{i}", low, high) for i, (low, high) in enumerate(problem.bounds)}
    values = []

    def objective(params):
        value = problem.fn([params[f"x{i}"] for i in range(problem.dim)])
        values.append(value)
        return value

    _hyperopt_fmin(objective, space, n_trials, seed)
    return values


# --- pymoo -----------------------------------------------------------------------------------------


def pymoo_nsga2_run(problem, population, generations, seed):
    from pymoo.algorithms.moo.nsga2 import NSGA2
    from pymoo.core.problem import ElementwiseProblem
    from pymoo.optimize import minimize

    values = []

    class Wrapped(ElementwiseProblem):
        def __init__(self):
            super().__init__(n_var=problem.dim, n_obj=problem.n_obj, xl=0.0, xu=1.0)

        def _evaluate(self, x, out, *args, **kwargs):
            value = problem.fn(x.tolist())
            values.append(value)
            out["F"] = value

    def run():
        minimize(Wrapped(), NSGA2(pop_size=population), ("n_gen", generations), seed=seed, verbose=False)

    seconds, _ = timed(run)
    return seconds, values


# --- helpers ---------------------------------------------------------------------------------------


def _expect_count(library, got, expected):
    if got != expected:
        raise RuntimeError(f"{library} ran {got} trials, expected {expected}")


def _hypervolume(values, reference):
    import moocore

    points = np.asarray(values, dtype=float)
    inside = points[np.all(points < np.asarray(reference), axis=1)]
    if len(inside) == 0:
        return 0.0
    return float(moocore.hypervolume(inside, ref=np.asarray(reference)))


def _quality_task(task):
    library, problem_index, seed, n_trials = task
    problem = problems.SINGLE_OBJECTIVE[problem_index]
    if library == "hyperopt":
        values = hyperopt_single_run(problem, n_trials, seed)
    else:
        values = kavelin_single_run("tpe" if library == "kavelin" else "random", problem, n_trials, seed)
    if len(values) != n_trials:
        raise RuntimeError(f"{library} ran {len(values)} trials on {problem.name}, expected {n_trials}")
    return task, values


# --- cases -----------------------------------------------------------------------------------------


def tpe_cost_case(plan, log):
    """plan: list of (n_trials, seeds)."""
    rows = []
    for n_trials, seeds in plan:
        k_times, h_times = [], []
        for seed in seeds:
            k_times.append(kavelin_mixed_run(n_trials, seed))
            log(f"tpe cost: kavelin {n_trials} trials seed {seed}: {k_times[-1]:.2f} s")
            h_times.append(hyperopt_mixed_run(n_trials, seed))
            log(f"tpe cost: hyperopt {n_trials} trials seed {seed}: {h_times[-1]:.2f} s")
        k, h = median(k_times), median(h_times)
        rows.append([
            n_trials, len(seeds), fmt_time(k), fmt_time(h), fmt_ratio(k, h),
            fmt_time(k / n_trials), fmt_time(h / n_trials),
        ])
    table = markdown_table(
        ["trials:", "seeds:", "kavelin total:", "hyperopt total:", "kavelin/hyperopt:",
         "kavelin per trial:", "hyperopt per trial:"],
        rows,
    )
    return (
        "## TPE sampling cost\n\n"
        "Whole run of a study over ten parameters (five uniform floats, one log-scaled float, three "
        "ints in [0, 10], one categorical of four choices) with a nearly free objective: kavelin's "
        "`study.optimize` with `TPESampler(seed=...)` against hyperopt's `fmin` with `tpe.suggest`, "
        "both at their defaults otherwise. Times are medians over the seeds. Fewer seeds at the larger "
        "trial counts (see the table) keep the whole suite within 15 minutes: hyperopt's cost per "
        "trial grows with the history. Ratio below 1: kavelin is faster.\n\n" + table + "\n"
    )


def tpe_quality_case(checkpoints, seeds, jobs, log):
    n_trials = max(checkpoints)
    libraries = ("kavelin", "hyperopt", "random")
    tasks = [
        (library, index, seed, n_trials)
        for index in range(len(problems.SINGLE_OBJECTIVE))
        for library in libraries
        for seed in seeds
    ]
    results = {}
    if jobs > 1:
        with multiprocessing.get_context("fork").Pool(jobs) as pool:
            for task, values in pool.imap_unordered(_quality_task, tasks):
                results[task[:3]] = values
    else:
        for task in tasks:
            results[task[:3]] = _quality_task(task)[1]
    log(f"tpe quality: {len(tasks)} runs of {n_trials} trials done")

    rows = []
    for index, problem in enumerate(problems.SINGLE_OBJECTIVE):
        for checkpoint in checkpoints:
            regret = {}
            for library in libraries:
                regret[library] = [
                    min(results[(library, index, seed)][:checkpoint]) - problem.optimum for seed in seeds
                ]
            wins = sum(k < h for k, h in zip(regret["kavelin"], regret["hyperopt"]))
            k, h, r = (median(regret[library]) for library in libraries)
            rows.append([
                problem.name, checkpoint, len(seeds), fmt_value(k, 4), fmt_value(h, 4), fmt_value(r, 4),
                fmt_ratio(k, h), fmt_ratio(k, r), f"{wins}/{len(seeds)}",
            ])
    table = markdown_table(
        ["function", "trials:", "seeds:", "kavelin TPE:", "hyperopt TPE:", "random search:",
         "kavelin/hyperopt:", "kavelin/random:", "kavelin ahead of hyperopt"],
        rows,
    )
    return (
        "## TPE quality\n\n"
        "Median regret (best value found minus the known minimum) over the seeds, after the given "
        "number of trials; random search is kavelin's `RandomSampler`. Both TPE samplers run at "
        "their defaults. Ratio below 1: kavelin's best value is closer to the minimum. The last "
        "column counts the seeds on which kavelin's regret is the smaller.\n\n" + table + "\n"
    )


def nsga2_case(population, generations, seeds, log):
    rows = []
    for problem in problems.MULTI_OBJECTIVE:
        hv = {"kavelin": [], "pymoo": []}
        per_trial = {"kavelin": [], "pymoo": []}
        for seed in seeds:
            for library, run in (("kavelin", kavelin_nsga2_run), ("pymoo", pymoo_nsga2_run)):
                seconds, values = run(problem, population, generations, seed)
                _expect_count(library, len(values), population * generations)
                hv[library].append(_hypervolume(values, problem.reference))
                per_trial[library].append(seconds / len(values))
                log(f"nsga2: {library} {problem.name} seed {seed}: {seconds:.2f} s, "
                    f"hypervolume {hv[library][-1]:.4f}")
        k_hv, p_hv = median(hv["kavelin"]), median(hv["pymoo"])
        k_t, p_t = median(per_trial["kavelin"]), median(per_trial["pymoo"])
        rows.append([
            problem.name, population, population * generations, len(seeds),
            fmt_value(k_hv, 5), fmt_value(p_hv, 5), fmt_ratio(k_hv, p_hv),
            fmt_time(k_t), fmt_time(p_t), fmt_ratio(k_t, p_t),
        ])
    table = markdown_table(
        ["problem", "population:", "trials:", "seeds:", "kavelin HV:", "pymoo HV:", "HV kavelin/pymoo:",
         "kavelin per trial:", "pymoo per trial:", "time kavelin/pymoo:"],
        rows,
    )
    return (
        "## Multi-objective: NSGA-II\n\n"
        "kavelin's `NSGAIISampler(population_size=..., seed=...)` against pymoo's `NSGA2(pop_size=...)`, "
        "each with its own default operators, for the same number of evaluations. Both call the same "
        "Python objective once per point (pymoo through an `ElementwiseProblem`). HV is the "
        "hypervolume (moocore) of every point evaluated, against the reference point 1.1 in every "
        "objective; medians over the seeds. HV ratio above 1: kavelin's front is better; time "
        "ratio below 1: kavelin is faster per trial (objective included).\n\n" + table + "\n"
    )


def default_jobs():
    return max(1, min(2, os.cpu_count() or 1))
