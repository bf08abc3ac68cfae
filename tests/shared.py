"""Constants and helpers shared by the Python test suites of `_rvx_native`
and `rvx`: test modules import them with `from shared import ...` (the tests
folder is on sys.path, also for the child processes that run a test file as
a script). A module of its own, not conftest: tests/pytorch has a conftest
of its own, and one pytest run over both folders sees only one module of
that name."""

import platform
import sys

import pytest
from hypothesis import settings
from hypothesis import strategies as st


# The largest seed, and the largest size on 64-bit Linux.
MASK = 2**64 - 1
u64 = st.integers(0, MASK)
SETTINGS = settings(max_examples=150, deadline=None)

# _rvx_native is built for CPython 3.13 alone; under any other Python it is
# not installed, and the tests of its surface skip. Under 3.13 they never
# skip: a missing module there fails them.
NATIVE_PYTHON = sys.version_info[:2] == (3, 13)
NATIVE_ABSENT = (f"_rvx_native is a CPython 3.13 module and is not installed under "
                 f"{platform.python_implementation()} {platform.python_version()}")
needs_native = pytest.mark.skipif(not NATIVE_PYTHON, reason=NATIVE_ABSENT)


def require_native():
    """Skips the calling test module, at its import, where _rvx_native is
    not meant to exist."""
    if not NATIVE_PYTHON:
        pytest.skip(NATIVE_ABSENT, allow_module_level=True)


def inverse_of(values):
    """The inverse of a permutation of range(len(values)), given as a list."""
    inv = [0] * len(values)
    for i, v in enumerate(values):
        inv[v] = i
    return inv
