"""Test functions of the side-by-side benchmarks, written once and shared by every library.

Each single-objective problem is a box-bounded function to minimise with a known optimum, so that
quality can be reported as regret (best value found minus the optimum), which stays comparable
when the optimum is negative.
"""

import math

# --- single objective -------------------------------------------------------------------------


def branin(x):
    x1, x2 = x
    a, b, c = 1.0, 5.1 / (4.0 * math.pi**2), 5.0 / math.pi
    r, s, t = 6.0, 10.0, 1.0 / (8.0 * math.pi)
    return a * (x2 - b * x1 * x1 + c * x1 - r) ** 2 + s * (1.0 - t) * math.cos(x1) + s


_H6_ALPHA = (1.0, 1.2, 3.0, 3.2)
_H6_A = (
    (10.0, 3.0, 17.0, 3.5, 1.7, 8.0),
    (0.05, 10.0, 17.0, 0.1, 8.0, 14.0),
    (3.0, 3.5, 1.7, 10.0, 17.0, 8.0),
    (17.0, 8.0, 0.05, 10.0, 0.1, 14.0),
)
_H6_P = (
    (0.1312, 0.1696, 0.5569, 0.0124, 0.8283, 0.5886),
    (0.2329, 0.4135, 0.8307, 0.3736, 0.1004, 0.9991),
    (0.2348, 0.1451, 0.3522, 0.2883, 0.3047, 0.6650),
    (0.4047, 0.8828, 0.8732, 0.5743, 0.1091, 0.0381),
)


def hartmann6(x):
    total = 0.0
    for alpha, a_row, p_row in zip(_H6_ALPHA, _H6_A, _H6_P):
        inner = sum(a * (xi - p) ** 2 for a, xi, p in zip(a_row, x, p_row))
        total -= alpha * math.exp(-inner)
    return total


def styblinski_tang(x):
    return 0.5 * sum(v**4 - 16.0 * v * v + 5.0 * v for v in x)


class Problem:
    """A function of `dim` floats, each in [low, high], with its known minimum."""

    def __init__(self, name, fn, bounds, optimum):
        self.name = name
        self.fn = fn
        self.bounds = bounds
        self.optimum = optimum

    @property
    def dim(self):
        return len(self.bounds)


SINGLE_OBJECTIVE = (
    Problem("Branin", branin, [(-5.0, 10.0), (0.0, 15.0)], 0.39788735772973816),
    Problem("Hartmann-6", hartmann6, [(0.0, 1.0)] * 6, -3.3223680114155147),
    Problem("Styblinski-Tang 10-D", styblinski_tang, [(-5.0, 5.0)] * 10, -39.16616570377142 * 10),
)

# --- the mixed search space of the sampling-cost case ---------------------------------------------

# Ten parameters: five uniform floats, one log-scaled float, three ints and a categorical. The
# function is nearly free, so a run's time is the library's own.
MIXED_FLOATS = [f"x{i}" for i in range(5)]
MIXED_LOG = ("lr", 1e-4, 1.0)
MIXED_INTS = [f"n{i}" for i in range(3)]
MIXED_INT_RANGE = (0, 10)
MIXED_CHOICES = ("a", "b", "c", "d")


def mixed_value(params):
    value = sum(params[name] ** 2 for name in MIXED_FLOATS)
    value += params["lr"] + sum(params[name] for name in MIXED_INTS)
    return value + (0.5 if params["kind"] == "b" else 0.0)


# --- multi objective (every objective minimised) ------------------------------------------------


def zdt1(x):
    f1 = x[0]
    g = 1.0 + 9.0 * sum(x[1:]) / (len(x) - 1)
    return (f1, g * (1.0 - math.sqrt(f1 / g)))


def dtlz2_3(x):
    g = sum((v - 0.5) ** 2 for v in x[2:])
    a, b = x[0] * math.pi / 2.0, x[1] * math.pi / 2.0
    scale = 1.0 + g
    return (scale * math.cos(a) * math.cos(b), scale * math.cos(a) * math.sin(b), scale * math.sin(a))


class MultiProblem:
    """`dim` floats in [0, 1], several objectives; hypervolume is measured against `reference`."""

    def __init__(self, name, fn, dim, n_obj, reference):
        self.name = name
        self.fn = fn
        self.dim = dim
        self.n_obj = n_obj
        self.reference = reference


MULTI_OBJECTIVE = (
    MultiProblem("ZDT1 (30 vars)", zdt1, 30, 2, (1.1, 1.1)),
    MultiProblem("DTLZ2 (12 vars, 3 obj)", dtlz2_3, 12, 3, (1.1, 1.1, 1.1)),
)
