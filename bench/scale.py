#!/usr/bin/env python3
"""How the cost of a trial grows with the study, the processes and the writers.

Each case measures kavelin at a small size (the baseline) and at a large one, or against a plain
baseline doing the same work, and prints both side by side with their ratio and the goal that ratio
should meet. One run on one machine: only the ratios carry meaning.

    python3 bench/scale.py [--quick] [--cases LIST] [--dir DIR] [--out FILE|-] [size options]

Cases:
  trial-cost      ask + suggest + tell per trial at 1,000 and at 50,000 trials: in-memory, SQLite
                  and journal storages (RandomSampler, so the sampler's own cost stays flat)
  orphan          NSGA-II over 8,000 trials, without and with one trial left RUNNING
  sqlite-procs    SQLite trials/s with 1 and with 8 processes, and plain sqlite3 making the same
                  transactions with 8: their ratio, CPU per trial, and the slowest worker's trials
                  over the fastest's; in --dir and again in a folder on disk (--sqlite-disk)
  journal-writers journal appends/s with 2 and with 8 writer processes, median and p99 latency
  queue-drain     directory trial queue: dequeue cost per entry when draining 1,000 and 10,000
  python-storage  a storage written in Python (ToNativeStorage over a dict-backed storage, and
                  CachedStorage over such a backend): cost per trial at 100 and 1,000 trials and
                  the calls into Python per trial
  sqlite-studies  calls about one study (set_user_attr, user_attrs, load_study) on an SQLite file
                  of 200 studies of 100 trials, against a file holding that one study alone

`make bench` runs it after compare.py against the Release build (PYTHONPATH=build/bench:python).
Files go to --dir (default /dev/shm when present: tmpfs, so the disk's speed does not hide the
cost of the code; give a folder on disk to include it). Never part of the tests.
"""

import argparse
import multiprocessing
import os
import queue as queue_module
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")

CASES = ("trial-cost", "orphan", "sqlite-procs", "journal-writers", "queue-drain", "python-storage",
         "sqlite-studies")

FULL = {
    "trial_sizes": (1_000, 50_000),
    "measured_trials": 200,
    "orphan_trials": 8_000,
    "sqlite_trials": 2_000,
    "sqlite_procs": (1, 8),
    "sqlite_disk": os.path.join(HERE, "results"),
    "journal_appends": 500,
    "journal_writers": (2, 8),
    "queue_sizes": (1_000, 10_000),
    "python_sizes": (100, 1_000),
    "python_measured": 50,
    "studies": (200, 100),
}

QUICK = {
    "trial_sizes": (200, 2_000),
    "measured_trials": 50,
    "orphan_trials": 500,
    "sqlite_trials": 200,
    "sqlite_procs": (1, 4),
    "sqlite_disk": os.path.join(HERE, "results"),
    "journal_appends": 100,
    "journal_writers": (2, 4),
    "queue_sizes": (200, 2_000),
    "python_sizes": (50, 200),
    "python_measured": 20,
    "studies": (20, 20),
}


def pair(text):
    a, b = (int(x) for x in text.split(","))
    return (a, b)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="small sizes: a check that every case runs")
    p.add_argument("--cases", default=",".join(CASES), help=f"comma-separated subset of: {', '.join(CASES)}")
    p.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                   help="where the study files go (default /dev/shm when present, else the temp folder)")
    p.add_argument("--out", default=os.path.join(HERE, "results", "scale.md"),
                   help="Markdown file to write as well (default bench/results/scale.md); '-' for none")
    p.add_argument("--trial-sizes", type=pair, help="trial-cost: small,large study sizes")
    p.add_argument("--measured-trials", type=int, help="trial-cost: trials timed at each size")
    p.add_argument("--orphan-trials", type=int, help="orphan: trials of the NSGA-II study")
    p.add_argument("--sqlite-trials", type=int, help="sqlite-procs: trials in all, split over the processes")
    p.add_argument("--sqlite-procs", type=pair, help="sqlite-procs: few,many processes")
    p.add_argument("--sqlite-disk",
                   help="sqlite-procs: a folder on disk to run the case in as well, after --dir "
                        "(default bench/results; '-' for none)")
    p.add_argument("--journal-appends", type=int, help="journal-writers: appends per writer")
    p.add_argument("--journal-writers", type=pair, help="journal-writers: few,many writers")
    p.add_argument("--queue-sizes", type=pair, help="queue-drain: small,large queue sizes")
    p.add_argument("--python-sizes", type=pair, help="python-storage: small,large study sizes")
    p.add_argument("--python-measured", type=int, help="python-storage: trials timed at each size")
    p.add_argument("--studies", type=pair,
                   help="sqlite-studies: studies in the large file, trials per study")
    args = p.parse_args(argv)
    sizes = dict(QUICK if args.quick else FULL)
    for key in sizes:
        value = getattr(args, key)
        if value is not None:
            sizes[key] = value
    unknown = set(args.cases.split(",")) - set(CASES)
    if unknown:
        p.error(f"unknown cases: {', '.join(sorted(unknown))}")
    return args, sizes


# --- output ----------------------------------------------------------------------------------------


class Report:
    def __init__(self):
        self.lines = []

    def say(self, line=""):
        print(line, flush=True)
        self.lines.append(line)

    def table(self, title, header, rows):
        self.say(f"### {title}")
        self.say()
        self.say("| " + " | ".join(header) + " |")
        self.say("|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|")
        for row in rows:
            self.say("| " + " | ".join(str(c) for c in row) + " |")
        self.say()


def ms(seconds):
    return f"{seconds * 1e3:.3f}"


def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else "n/a"


# --- one trial at a time ---------------------------------------------------------------------------


def one_trial(study):
    """Runs one trial by hand; returns the seconds of (ask, the three suggestions, tell)."""
    t0 = time.perf_counter()
    trial = study.ask()
    t1 = time.perf_counter()
    x = trial.suggest_float("x", -1.0, 1.0)
    n = trial.suggest_int("n", 0, 9)
    c = trial.suggest_categorical("c", ["a", "b"])
    t2 = time.perf_counter()
    study.tell(trial.number, x * x + n + (c == "b"))
    t3 = time.perf_counter()
    return t1 - t0, t2 - t1, t3 - t2


def grow(study, size):
    """Grows the study to `size` trials; returns the seconds it took."""
    start = time.perf_counter()
    for _ in range(size - len(study.trials)):
        one_trial(study)
    return time.perf_counter() - start


def time_trials(study, measured):
    """Times `measured` more trials one by one: the mean seconds of ask, suggest and tell."""
    totals = [0.0, 0.0, 0.0]
    for _ in range(measured):
        for i, part in enumerate(one_trial(study)):
            totals[i] += part
    return [t / measured for t in totals]


def storage_factories(workdir):
    import kavelin

    return [
        ("InMemoryStorage", lambda tag: kavelin.InMemoryStorage()),
        ("SQLite3Storage", lambda tag: kavelin.SQLite3Storage(os.path.join(workdir, f"cost-{tag}.db"))),
        ("JournalFileStorage", lambda tag: kavelin.JournalFileStorage(os.path.join(workdir, f"cost-{tag}.log"))),
    ]


def case_trial_cost(report, sizes, workdir):
    import kavelin

    small, large = sizes["trial_sizes"]
    k = sizes["measured_trials"]
    rows = []
    for name, make in storage_factories(workdir):
        results = {}
        for size in (small, large):
            study = kavelin.create_study(storage=make(size), sampler=kavelin.RandomSampler(seed=0))
            grown = grow(study, size)
            results[size] = time_trials(study, k)
        a_s, s_s, t_s = results[small]
        a_l, s_l, t_l = results[large]
        total_s, total_l = a_s + s_s + t_s, a_l + s_l + t_l
        rows.append([name, f"{ms(a_s)} / {ms(s_s)} / {ms(t_s)}", f"{ms(a_l)} / {ms(s_l)} / {ms(t_l)}",
                     ms(total_s), ms(total_l), ratio(total_l, total_s), f"{grown:.1f}"])
    report.table(
        f"Cost per trial: {large:,} against {small:,} trials (goal: at most 1.5x)",
        ["storage", f"ask / suggest / tell ms at {small:,}", f"at {large:,}", f"trial ms at {small:,}",
         f"at {large:,}", "ratio", f"s to grow to {large:,}"],
        rows)


def case_orphan(report, sizes, workdir):
    import kavelin

    n = sizes["orphan_trials"]

    def objective(trial):
        x = trial.suggest_float("x", 0.0, 1.0)
        y = trial.suggest_float("y", 0.0, 1.0)
        return x, (1.0 - x) * (1.0 + y)

    seconds = {}
    for orphan in (False, True):
        study = kavelin.create_study(directions=["minimize", "minimize"],
                                     sampler=kavelin.NSGAIISampler(seed=0))
        if orphan:
            study.ask()  # asked and never told, as when the caller died
        start = time.perf_counter()
        study.optimize(objective, n)
        seconds[orphan] = time.perf_counter() - start
    report.table(
        f"NSGA-II, {n:,} trials: one trial left RUNNING (goal: costs nothing)",
        ["case", "seconds", "ms per trial", "ratio"],
        [["no orphan", f"{seconds[False]:.2f}", ms(seconds[False] / n), "1.00x"],
         ["one orphan RUNNING trial", f"{seconds[True]:.2f}", ms(seconds[True] / n),
          ratio(seconds[True], seconds[False])]])


# --- several processes -----------------------------------------------------------------------------


def _wait_until(at):
    delay = at - time.time()
    if delay > 0:
        time.sleep(delay)


def _cpu_seconds():
    import resource

    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def _sqlite_worker(path, worker, n_trials, start_at, out):
    """Puts (error, the time each trial's objective ran, CPU seconds from the start)."""
    stamps = []

    def objective(trial):
        stamps.append(time.time())
        return trial.suggest_float("x", -1.0, 1.0) ** 2

    error = None
    cpu = 0.0
    try:
        import kavelin

        storage = kavelin.SQLite3Storage(path)
        study = kavelin.load_study("scale", storage, sampler=kavelin.RandomSampler(seed=worker))
        _wait_until(start_at)
        cpu = _cpu_seconds()
        study.optimize(objective, n_trials)
    except Exception as exc:  # a busy database that stopped the worker is part of the result
        error = f"{type(exc).__name__}: {exc}"
    out.put((worker, time.time(), (error, stamps, _cpu_seconds() - cpu)))


def _plain_sqlite_worker(path, worker, n_trials, start_at, out):
    import sqlite3

    sys.path.insert(0, HERE)
    from sqlite_contention import plain_trial

    error = None
    stamps = []
    cpu = 0.0
    try:
        con = sqlite3.connect(path, timeout=5.0, isolation_level=None)
        study_id = con.execute("SELECT study_id FROM studies WHERE study_name = 'scale'").fetchone()[0]
        cursor = -1
        _wait_until(start_at)
        cpu = _cpu_seconds()
        for i in range(n_trials):
            stamps.append(time.time())
            cursor = plain_trial(con, study_id, i * 1e-3, cursor)
    except sqlite3.Error as exc:
        error = f"{type(exc).__name__}: {exc}"
    out.put((worker, time.time(), (error, stamps, _cpu_seconds() - cpu)))


def run_processes(target, procs, args_of, spread=False):
    """Starts `procs` processes that begin work at one moment and each put (worker, end time,
    result) on the queue they are given; returns (wall seconds from the start, [results]), and with
    `spread` also the seconds of the fastest and of the slowest worker and the start (time.time())."""
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    start_at = time.time() + 1.0 + 0.2 * procs  # time for every process to start and open its file
    workers = [ctx.Process(target=target, args=args_of(w) + (start_at, out)) for w in range(procs)]
    for w in workers:
        w.start()
    results = []
    for w in workers:
        try:
            results.append(out.get(timeout=3600))
        except queue_module.Empty:
            break
    for w in workers:
        w.join(timeout=60)
        if w.is_alive():
            w.kill()
    if len(results) < procs:
        raise RuntimeError(f"{procs - len(results)} worker process(es) died without a result")
    wall = max(r[1] for r in results) - start_at
    if spread:
        return wall, [r[2] for r in results], min(r[1] for r in results) - start_at, wall, start_at
    return wall, [r[2] for r in results]


def _share(results, fastest_end):
    """The slowest worker's trials over the fastest worker's, counted while every worker still ran
    (until the first one finished): 1.0 when each gets its share of the file."""
    counts = [sum(1 for t in stamps if t <= fastest_end) for _, stamps, _ in results]
    return min(counts) / max(counts) if counts and max(counts) > 0 else 0.0


def _sqlite_procs_on(report, sizes, workdir, where):
    import sqlite3

    import kavelin

    total = sizes["sqlite_trials"]
    few, many = sizes["sqlite_procs"]
    rows = []
    rates = {}
    shares = {}

    def row(label, done, wall, results, fastest, slowest, left_running):
        errors = [e for e, _, _ in results if e]
        cpu = sum(c for _, _, c in results)
        return [label, f"{done:,}", f"{wall:.2f}", f"{done / wall:,.0f}",
                f"{cpu / done * 1e3:.2f}" if done else "n/a",
                f"{fastest:.2f} / {slowest:.2f}", left_running,
                f"{len(errors)}" + (f" ({errors[0][:60]})" if errors else "")]

    def run(worker, procs, name):
        path = os.path.join(workdir, f"procs-{name}-{procs}.db")
        if os.path.exists(path):
            os.remove(path)
        kavelin.create_study(study_name="scale", storage=kavelin.SQLite3Storage(path))
        wall, results, fastest, slowest, start_at = run_processes(
            worker, procs, lambda w: (path, w, total // procs), spread=True)
        share = _share(results, start_at + fastest)
        return path, wall, results, fastest, slowest, share

    for procs in (few, many):
        path, wall, results, fastest, slowest, share = run(_sqlite_worker, procs, "kavelin")
        states = [t.state for t in kavelin.load_study("scale", kavelin.SQLite3Storage(path)).trials]
        done = states.count(kavelin.TrialState.COMPLETE)
        rates[procs] = done / wall
        shares[procs] = share
        rows.append(row(f"kavelin, {procs} process(es)", done, wall, results, fastest, slowest,
                        f"{states.count(kavelin.TrialState.RUNNING)}") + [f"{share:.2f}"])
    path, wall, results, fastest, slowest, share = run(_plain_sqlite_worker, many, "plain")
    con = sqlite3.connect(path)
    done = con.execute("SELECT COUNT(*) FROM trials WHERE state = 'COMPLETE'").fetchone()[0]
    con.close()
    plain = done / wall
    rows.append(row(f"plain sqlite3, {many} processes", done, wall, results, fastest, slowest, "")
                + [f"{share:.2f}"])
    report.table(
        f"SQLite on {where}, {total:,} trials over {few} and {many} processes (goal: {many} >= half of "
        f"plain sqlite3 with {many}; the slowest of {many} workers makes >= 0.4 of the fastest's trials)",
        ["run", "trials complete", "seconds", "trials/s", "CPU ms a trial (all workers)",
         "fastest / slowest worker s", "left RUNNING", "workers stopped by an error",
         "slowest / fastest worker's trials"],
        rows)
    report.say(f"{where}: ratio {many} / {few} processes: {ratio(rates[many], rates[few])}; "
               f"kavelin / plain sqlite3 with {many}: {ratio(rates[many], plain)} (goal >= 0.50x); "
               f"slowest / fastest of {many} kavelin workers' trials: {shares[many]:.2f} (goal >= 0.40)")
    report.say()


def case_sqlite_procs(report, sizes, workdir):
    _sqlite_procs_on(report, sizes, workdir, f"{os.path.dirname(workdir) or workdir}")
    disk = sizes.get("sqlite_disk")
    if disk and disk != "-":
        os.makedirs(disk, exist_ok=True)
        ondisk = tempfile.mkdtemp(prefix="kavelin-scale-", dir=disk)
        try:
            _sqlite_procs_on(report, sizes, ondisk, disk)
        finally:
            shutil.rmtree(ondisk, ignore_errors=True)


def _journal_writer(path, worker, appends, start_at, out):
    latencies = []
    error = None
    try:
        import kavelin

        storage = kavelin.JournalFileStorage(path)
        study = kavelin.load_study("scale", storage)
        trial_id = storage.create_new_trial(study._study_id)._trial_id
        _wait_until(start_at)
        for i in range(appends):
            t0 = time.perf_counter()
            storage.set_trial_user_attrs(trial_id, {"step": str(i)})
            latencies.append(time.perf_counter() - t0)
    except Exception as exc:
        error = f"{type(exc).__name__}: {exc}"
    out.put((worker, time.time(), (error, latencies)))


def case_journal_writers(report, sizes, workdir):
    import kavelin

    appends = sizes["journal_appends"]
    rows = []
    rates = {}
    spread = {}
    for writers in sizes["journal_writers"]:
        path = os.path.join(workdir, f"writers-{writers}.log")
        kavelin.create_study(study_name="scale", storage=kavelin.JournalFileStorage(path))
        wall, results = run_processes(_journal_writer, writers, lambda w: (path, w, appends))
        latencies = sorted(l for _, lats in results for l in lats)
        errors = [e for e, _ in results if e]
        if not latencies:
            raise RuntimeError(errors[0] if errors else "no append was made")
        median = statistics.median(latencies)
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        rates[writers] = len(latencies) / wall
        spread[writers] = p99 / median
        rows.append([f"{writers} writers", f"{len(latencies):,}", f"{rates[writers]:,.0f}", ms(median), ms(p99),
                     ms(latencies[-1]), f"{p99 / median:.1f}", str(len(errors))])
    few, many = sizes["journal_writers"]
    report.table(
        f"Journal appends, {appends} per writer (goal: {many} writers at least as fast as {few}; p99 within 10x the median)",
        ["run", "appends", "appends/s", "median ms", "p99 ms", "max ms", "p99/median", "errors"], rows)
    report.say(f"ratio {many} / {few} writers: {ratio(rates[many], rates[few])}")
    report.say()


def case_queue_drain(report, sizes, workdir):
    import kavelin

    rows = []
    per = {}
    for size in sizes["queue_sizes"]:
        base = os.path.join(workdir, f"queue-{size}")
        shutil.rmtree(base, ignore_errors=True)
        queue = kavelin.DirectoryTrialQueue(base)
        start = time.perf_counter()
        for i in range(size):
            queue.enqueue(i)
        enq = time.perf_counter() - start
        start = time.perf_counter()
        got = 0
        while queue.dequeue() is not None:
            got += 1
        drain = time.perf_counter() - start
        assert got == size, (got, size)
        per[size] = drain / size
        rows.append([f"{size:,}", ms(enq / size), f"{drain:.2f}", ms(drain / size)])
    small, large = sizes["queue_sizes"]
    report.table(
        f"Directory queue drain: {large:,} against {small:,} entries (goal: same cost per entry)",
        ["entries", "enqueue ms/entry", "drain seconds", "dequeue ms/entry"], rows)
    report.say(f"ratio per entry {large:,} / {small:,}: {ratio(per[large], per[small])}")
    report.say()


def case_python_storage(report, sizes, workdir):
    import kavelin

    sys.path.insert(0, HERE)
    # A storage object whose every call answers in time independent of the study's size (get_trials,
    # which hands over the whole list, aside): any growth left comes from the adapters.
    from python_storage_scale import ListStorage

    small, large = sizes["python_sizes"]
    k = sizes["python_measured"]
    rows = []
    # create_study wraps a storage written in Python in a ToNativeStorage of its own.
    for label, with_diff, wrap in (
            ("storage object with get_trials_diff (ToNativeStorage)", True, lambda backend: backend),
            ("CachedStorage(storage object with get_trials_diff)", True, kavelin.CachedStorage),
            ("storage object with get_trials only (ToNativeStorage)", False, lambda backend: backend)):
        costs = {}
        calls = {}
        for size in (small, large):
            backend = ListStorage(with_diff=with_diff)
            study = kavelin.create_study(storage=wrap(backend), sampler=kavelin.RandomSampler(seed=0))
            grow(study, size)
            before = backend.calls.copy()
            a, s, t = time_trials(study, k)
            made = backend.calls - before
            costs[size] = a + s + t
            calls[size] = (sum(made.values()) / k, (made["get_trials"] + made["get_trials_diff"]) / k)
        rows.append([label, ms(costs[small]), ms(costs[large]), ratio(costs[large], costs[small]),
                     f"{calls[small][0]:.1f} / {calls[large][0]:.1f}", f"{calls[small][1]:.1f} / {calls[large][1]:.1f}"])
    report.table(
        f"Storage written in Python: {large:,} against {small:,} trials (goal: at most 2x; calls per trial flat)",
        ["storage", f"trial ms at {small:,}", f"at {large:,}", "ratio", "Python calls per trial (small / large)",
         "get_trials(_diff) calls per trial (small / large)"], rows)
    report.say("(an object with get_trials only hands over its whole study on every read, so its own "
               "cost grows with the study)")
    report.say()


def _fill_study(study, trials):
    def objective(trial):
        x = trial.suggest_float("x", -1.0, 1.0)
        c = trial.suggest_categorical("c", ["a", "b", "c"])
        return x * x + (c == "b")

    study.optimize(objective, trials)


def _median_call_seconds(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def case_sqlite_studies(report, sizes, workdir):
    import kavelin

    many, trials = sizes["studies"]
    files = {}
    for label, count in (("1 study", 1), (f"{many} studies", many)):
        path = os.path.join(workdir, f"studies-{count}.db")
        storage = kavelin.SQLite3Storage(path)
        # The study measured sits in the middle of the file, among the others' rows.
        target = count // 2
        for i in range(count):
            study = kavelin.create_study(study_name=f"s{i}", storage=storage,
                                         sampler=kavelin.RandomSampler(seed=i))
            _fill_study(study, trials)
        study = kavelin.load_study(f"s{target}", storage)
        counter = iter(range(10**9))
        files[label] = {
            "Study.set_user_attr": lambda study=study: study.set_user_attr("k", str(next(counter))),
            "Study.user_attrs": lambda study=study: study.user_attrs,
            "load_study": lambda storage=storage, name=f"s{target}": kavelin.load_study(name, storage),
        }
    # The two files take turns, so that a change in the machine's load falls on both.
    seconds = {label: {name: [] for name in calls} for label, calls in files.items()}
    for _ in range(7):
        for label, calls in files.items():
            for name, call in calls.items():
                call()  # warm: statements prepared, documents parsed
                seconds[label][name].append(_median_call_seconds(call, 15))
    few_label, many_label = "1 study", f"{many} studies"
    rows = []
    for name in files[few_label]:
        few = statistics.median(seconds[few_label][name])
        lots = statistics.median(seconds[many_label][name])
        rows.append([name, ms(few), ms(lots), ratio(lots, few)])
    report.table(
        f"SQLite calls about one study of {trials} trials: a file of {many} such studies against a file "
        f"of that study alone (goal: at most 1.5x)",
        ["call", f"ms, {few_label}", f"ms, {many_label}", "ratio"], rows)


RUNNERS = {
    "trial-cost": case_trial_cost,
    "orphan": case_orphan,
    "sqlite-procs": case_sqlite_procs,
    "journal-writers": case_journal_writers,
    "queue-drain": case_queue_drain,
    "python-storage": case_python_storage,
    "sqlite-studies": case_sqlite_studies,
}


def main(argv=None):
    args, sizes = parse_args(sys.argv[1:] if argv is None else argv)
    import kavelin

    report = Report()
    report.say(f"## Scale{' (quick: a check that the cases run, not a measurement)' if args.quick else ''}")
    report.say()
    report.say(f"kavelin from {os.path.dirname(kavelin.__file__)}; files in {args.dir or tempfile.gettempdir()}; "
               f"{os.cpu_count()} cores; {time.strftime('%Y-%m-%d %H:%M:%S')}")
    report.say()
    failed = []
    workdir = tempfile.mkdtemp(prefix="kavelin-scale-", dir=args.dir)
    try:
        for case in args.cases.split(","):
            start = time.perf_counter()
            try:
                RUNNERS[case](report, sizes, workdir)
            except Exception as exc:  # one broken case does not hide the others
                failed.append(case)
                report.say(f"{case}: FAILED: {type(exc).__name__}: {exc}")
                report.say()
            print(f"({case}: {time.perf_counter() - start:.1f} s)", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if args.out != "-":
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            f.write("\n".join(report.lines) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
