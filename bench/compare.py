#!/usr/bin/env python3
"""kavelin side by side with the libraries its users would otherwise pick.

Runs every case for kavelin and its peer in one process on one machine, with the same budgets and
seeds, and prints one Markdown table per case (also written to --out). Only the ratios carry
meaning across machines.

    python3 bench/compare.py [--driver PATH] [--out FILE] [--cases LIST] [--quick] [--jobs N]

`make bench` installs the peers, builds the driver and the extension into build/bench and runs this
with PYTHONPATH pointing there. Exit status 1 when a case failed or a result disagreed with a peer.
"""

import argparse
import datetime
import importlib.metadata
import os
import platform
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import compare_geometry  # noqa: E402
import compare_samplers  # noqa: E402

CASES = ("hv", "nds", "tpe-cost", "tpe-quality", "nsga2")

# Budgets of a full run, chosen to stay within 15 minutes on two cores. hyperopt's cost per trial
# grows with the history, so its 3,000-trial run alone takes minutes: fewer seeds there.
FULL = {
    "geometry_seconds": 0.2,
    "tpe_cost": [(200, range(5)), (1000, range(3)), (3000, range(1))],
    "tpe_quality": {"checkpoints": (100, 300), "seeds": range(10)},
    "nsga2": {"population": 50, "generations": 100, "seeds": range(5)},
}

# A smoke run of a minute or so: same code paths, tiny budgets.
QUICK = {
    "geometry_seconds": 0.01,
    "tpe_cost": [(50, range(2)), (100, range(1))],
    "tpe_quality": {"checkpoints": (20, 40), "seeds": range(2)},
    "nsga2": {"population": 10, "generations": 5, "seeds": range(1)},
}


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", default=os.path.join(HERE, "..", "build", "bench", "mo_driver_bench"),
                        help="the mo_driver_bench binary (default: build/bench/mo_driver_bench)")
    parser.add_argument("--out", default=os.path.join(HERE, "results", "latest.md"),
                        help="Markdown file to write (default: bench/results/latest.md); '-' for none")
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"comma-separated subset of: {', '.join(CASES)}")
    parser.add_argument("--quick", action="store_true", help="tiny budgets, to check that every case runs")
    parser.add_argument("--jobs", type=int, default=compare_samplers.default_jobs(),
                        help="processes for the untimed quality runs (default: min(2, cores))")
    args = parser.parse_args(argv)
    args.cases = [case.strip() for case in args.cases.split(",") if case.strip()]
    unknown = [case for case in args.cases if case not in CASES]
    if unknown or not args.cases:
        parser.error(f"unknown case(s) {', '.join(unknown) or '(none given)'}; choose from {', '.join(CASES)}")
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    return args


def _version(distribution):
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def _cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def _kavelin_origin():
    try:
        import _kavelin

        import kavelin
    except ImportError as error:
        return f"not importable ({error})"
    return f"package {os.path.dirname(kavelin.__file__)}, module {_kavelin.__file__}"


def header(args):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    mode = "quick run (tiny budgets: smoke test only)" if args.quick else "full run"
    lines = [
        "# kavelin side by side",
        "",
        f"{mode}, {now}. Machine: {_cpu_model()}, {os.cpu_count()} logical cores, "
        f"{platform.system()} {platform.release()}, Python {platform.python_version()}.",
        "",
        f"Libraries: kavelin ({_kavelin_origin()}); hyperopt {_version('hyperopt')}, "
        f"pymoo {_version('pymoo')}, moocore {_version('moocore')}, numpy {_version('numpy')}.",
        "",
        "Every figure comes from this one run on this one machine: compare the ratios "
        "(kavelin/peer), not the absolute times.",
    ]
    blas = [name for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if name in os.environ]
    if blas:
        lines += ["", f"Note: {', '.join(blas)} set in the environment; numpy-based peers may run slower."]
    return "\n".join(lines) + "\n"


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    settings = QUICK if args.quick else FULL
    started = time.perf_counter()

    def log(message):
        print(f"[{time.perf_counter() - started:7.1f} s] {message}", file=sys.stderr, flush=True)

    sections = [header(args)]
    failures = []

    def write_out():
        if args.out == "-":
            return
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w", encoding="utf-8") as out:
            out.write("\n".join(sections))

    print(sections[0], flush=True)
    for case in CASES:
        if case not in args.cases:
            continue
        log(f"case {case} ...")
        case_started = time.perf_counter()
        try:
            text, ok = run_case(case, settings, args, log)
        except Exception as error:  # one failed case must not hide the others' results
            traceback.print_exc(file=sys.stderr)
            text, ok = f"## {case}\n\n**Failed:** {type(error).__name__}: {error}\n", False
        if not ok:
            failures.append(case)
        text += f"\n_Case time: {time.perf_counter() - case_started:.0f} s._\n"
        sections.append(text)
        print(text, flush=True)
        write_out()

    footer = f"_Total time: {time.perf_counter() - started:.0f} s._\n"
    if failures:
        footer += f"\n**Problems in: {', '.join(failures)}** (see above).\n"
    sections.append(footer)
    print(footer, flush=True)
    write_out()
    if args.out != "-":
        log(f"written to {args.out}")
    return 1 if failures else 0


def run_case(case, settings, args, log):
    """Markdown text of one case and whether it passed its checks."""
    if case == "hv":
        return compare_geometry.hypervolume_case(args.driver, settings["geometry_seconds"])
    if case == "nds":
        return compare_geometry.sorting_case(args.driver, settings["geometry_seconds"])
    if case == "tpe-cost":
        plan = [(n, list(seeds)) for n, seeds in settings["tpe_cost"]]
        return compare_samplers.tpe_cost_case(plan, log), True
    if case == "tpe-quality":
        quality = settings["tpe_quality"]
        return compare_samplers.tpe_quality_case(quality["checkpoints"], list(quality["seeds"]), args.jobs,
                                                 log), True
    if case == "nsga2":
        nsga2 = settings["nsga2"]
        return compare_samplers.nsga2_case(nsga2["population"], nsga2["generations"], list(nsga2["seeds"]),
                                           log), True
    raise ValueError(f"unknown case {case}")


if __name__ == "__main__":
    sys.exit(main())
