"""Hypervolume and non-dominated sorting: kavelin (through the C++ driver) against moocore and pymoo.

Both are internal to kavelin's samplers, so kavelin is timed in-process by `mo_driver_bench`, which
receives exactly the point sets handed to the peers, in the shortest round-trip text form of each
double. The peers are timed from Python, as their users call them.
"""

import subprocess

import numpy as np

from compare_util import fmt_ratio, fmt_time, fmt_value, markdown_table, time_calls

HV_DIMS = (2, 3, 4, 5)
HV_SIZES = (100, 1000)
NDS_DIMS = (2, 3)
NDS_SIZES = (1000, 10000)
HV_TOLERANCE = 1e-9  # relative


class DriverError(RuntimeError):
    pass


def sphere_front(n, d, rng):
    """n points on the positive part of the unit sphere: none dominates another."""
    x = np.abs(rng.standard_normal((n, d)))
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def _rows_text(points):
    return "\n".join(" ".join(repr(float(v)) for v in row) for row in points)


def run_driver(driver, jobs_text, n_jobs, timeout):
    """Feeds the jobs to the driver and returns its answer lines, split into fields."""
    try:
        proc = subprocess.run(
            [driver], input=jobs_text, capture_output=True, text=True, timeout=timeout, check=False
        )
    except FileNotFoundError:
        raise DriverError(f"driver not found: {driver} (build it with `make bench`)") from None
    except subprocess.TimeoutExpired:
        raise DriverError(f"driver did not finish within {timeout} s") from None
    if proc.returncode != 0:
        raise DriverError(f"driver failed (status {proc.returncode}): {proc.stderr.strip()}")
    lines = [line.split() for line in proc.stdout.splitlines() if line.strip()]
    if len(lines) != n_jobs:
        raise DriverError(f"driver answered {len(lines)} jobs, expected {n_jobs}")
    return lines


def hypervolume_case(driver, min_seconds, seed=20240601):
    """Returns (markdown, ok): ok is False when a value disagrees beyond the tolerance."""
    import moocore
    from pymoo.indicators.hv import HV

    rng = np.random.default_rng(seed)
    sets = []
    jobs = []
    for d in HV_DIMS:
        for n in HV_SIZES:
            points = sphere_front(n, d, rng)
            reference = np.full(d, 1.1)
            sets.append((d, n, points, reference))
            jobs.append(f"hv {d} {n} {min_seconds!r}\n{_rows_text([reference])}\n{_rows_text(points)}\n")
    answers = run_driver(driver, "".join(jobs), len(jobs), timeout=600)

    rows = []
    ok = True
    for (d, n, points, reference), answer in zip(sets, answers):
        if answer[0] != "hv" or len(answer) != 4:
            raise DriverError(f"unexpected driver answer: {' '.join(answer[:6])}")
        k_value, k_time = float(answer[1]), float(answer[2])
        indicator = HV(ref_point=reference)
        m_value = float(moocore.hypervolume(points, ref=reference))
        p_value = float(indicator(points))
        m_time, _ = time_calls(lambda: moocore.hypervolume(points, ref=reference), min_seconds)
        p_time, _ = time_calls(lambda: indicator(points), min_seconds)
        m_diff = abs(k_value - m_value) / abs(m_value)
        p_diff = abs(k_value - p_value) / abs(p_value)
        agree = m_diff <= HV_TOLERANCE and p_diff <= HV_TOLERANCE
        ok &= agree
        rows.append([
            d, n, fmt_value(k_value, 12), f"{m_diff:.1e}", f"{p_diff:.1e}", "yes" if agree else "**NO**",
            fmt_time(k_time), fmt_time(m_time), fmt_time(p_time),
            fmt_ratio(k_time, m_time), fmt_ratio(k_time, p_time),
        ])
    table = markdown_table(
        ["d:", "n:", "kavelin value:", "rel. diff moocore:", "rel. diff pymoo:", "agree (1e-9)",
         "kavelin:", "moocore:", "pymoo HV:", "kavelin/moocore:", "kavelin/pymoo:"],
        rows,
    )
    text = (
        "## Hypervolume of random fronts\n\n"
        "n points drawn uniformly on the positive unit sphere in d objectives (no point dominates "
        "another), reference point 1.1 in every objective. Times are the median per call "
        f"(repeated for at least {min_seconds:g} s); kavelin is timed in C++ by `mo_driver_bench`, the "
        "peers from Python. Ratio below 1: kavelin is faster.\n\n" + table + "\n"
    )
    return text, ok


def _ranks_from_fronts(fronts, n):
    ranks = np.full(n, -1, dtype=np.int64)
    for rank, front in enumerate(fronts):
        ranks[np.asarray(list(front), dtype=np.int64)] = rank
    return ranks


def sorting_case(driver, min_seconds, seed=20240602):
    """Returns (markdown, ok): ok is False when the ranks differ from pymoo's."""
    from pymoo.functions import load_function
    from pymoo.util.nds.non_dominated_sorting import NonDominatedSorting

    ens = load_function("efficient_non_dominated_sort")
    rng = np.random.default_rng(seed)
    sets = []
    jobs = []
    for m in NDS_DIMS:
        for n in NDS_SIZES:
            points = rng.random((n, m))
            sets.append((m, n, points))
            jobs.append(f"nds {m} {n} {min_seconds!r}\n{_rows_text(points)}\n")
    answers = run_driver(driver, "".join(jobs), len(jobs), timeout=600)

    rows = []
    ok = True
    for (m, n, points), answer in zip(sets, answers):
        if answer[0] != "nds" or len(answer) != 4 + n:
            raise DriverError(f"unexpected driver answer: {' '.join(answer[:6])}")
        fronts, k_time = int(answer[1]), float(answer[2])
        k_ranks = np.array([int(v) for v in answer[4:]], dtype=np.int64)
        sorter = NonDominatedSorting()
        _, p_ranks = sorter.do(points, return_rank=True)
        e_ranks = _ranks_from_fronts(ens(points), n)
        agree = bool(np.array_equal(k_ranks, p_ranks) and np.array_equal(k_ranks, e_ranks))
        ok &= agree
        p_time, _ = time_calls(lambda: sorter.do(points, return_rank=True), min_seconds)
        e_time, _ = time_calls(lambda: ens(points), min_seconds)
        rows.append([
            m, n, fronts, "yes" if agree else "**NO**",
            fmt_time(k_time), fmt_time(p_time), fmt_time(e_time),
            fmt_ratio(k_time, p_time), fmt_ratio(k_time, e_time),
        ])
    table = markdown_table(
        ["objectives:", "n:", "fronts:", "same ranks", "kavelin:", "pymoo default:", "pymoo ENS:",
         "kavelin/default:", "kavelin/ENS:"],
        rows,
    )
    text = (
        "## Non-dominated sorting\n\n"
        "n points drawn uniformly in the unit cube; every point is ranked (full sort). pymoo default: "
        "`NonDominatedSorting().do(F, return_rank=True)`; pymoo ENS: its compiled "
        "`efficient_non_dominated_sort`. Times are the median per call (repeated for at least "
        f"{min_seconds:g} s); kavelin is timed in C++ by `mo_driver_bench`, the peers from Python. "
        "Ratio below 1: kavelin is faster.\n\n" + table + "\n"
    )
    return text, ok
