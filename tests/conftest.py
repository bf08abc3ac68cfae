"""Shared fixtures for the Python test suites of `_rvx_native` and `rvx`
(constants and helpers are in shared.py)."""

import faulthandler
import sys

import pytest


@pytest.fixture
def no_hang():
    """Fail loudly instead of hanging: a call that must be refused at once
    (an index outside a mapping) could otherwise walk a cycle forever with
    the GIL held, where no Python-level timeout can interrupt it.  The
    watchdog thread dumps every stack and ends the process after 60 s."""
    faulthandler.dump_traceback_later(60, exit=True, file=sys.stderr)
    yield
    faulthandler.cancel_dump_traceback_later()
