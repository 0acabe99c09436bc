"""Test cases built with numpy: collected everywhere, skipped where numpy is not installed."""

import pytest

try:
    import numpy
except ImportError:
    numpy = None


def numpy_case(make, *rest):
    """A pytest.param whose first value is make(numpy), followed by `rest`; skipped without numpy."""
    if numpy is None:
        return pytest.param(None, *rest, marks=pytest.mark.skip(reason="numpy is not installed"))
    return pytest.param(make(numpy), *rest)
