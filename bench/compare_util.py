"""Timing, statistics and Markdown helpers shared by the comparison cases."""

import gc
import statistics
import time

# A single call that is very fast still stops after this many repetitions (the driver uses the same).
MAX_CALLS = 1_000_000


def time_calls(call, min_seconds):
    """Median seconds per call and the number of timed calls.

    One untimed warm-up call, then timed calls until they add up to `min_seconds` (at least one):
    the same rule as the C++ driver, so both sides of a ratio are measured alike.
    """
    call()
    times = []
    total = 0.0
    while True:
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        total += elapsed
        if total >= min_seconds or len(times) >= MAX_CALLS:
            break
    return statistics.median(times), len(times)


def timed(call):
    """Seconds taken by one call (after a collection, so garbage from earlier runs is not billed)."""
    gc.collect()
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt_time(seconds):
    if seconds != seconds:
        return "—"
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.0f} ns"


def fmt_ratio(numerator, denominator):
    if not (denominator > 0.0) or numerator != numerator:
        return "—"
    return f"{numerator / denominator:.3g}"


def fmt_value(value, digits=6):
    if value != value:
        return "—"
    return f"{value:.{digits}g}"


def markdown_table(header, rows):
    """A Markdown table; numeric-looking columns are right-aligned by the caller's choice of header
    suffix: a header ending in ":" is right-aligned (the colon is dropped)."""
    names = []
    aligns = []
    for name in header:
        if name.endswith(":"):
            names.append(name[:-1])
            aligns.append("---:")
        else:
            names.append(name)
            aligns.append("---")
    lines = ["| " + " | ".join(names) + " |", "| " + " | ".join(aligns) + " |"]
    for row in rows:
        lines.append("| " + " | ".join(str(cell) for cell in row) + " |")
    return "\n".join(lines)
