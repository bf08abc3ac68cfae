"""Ctrl-C reaches a long batch call: SIGINT makes it raise KeyboardInterrupt
long before it could have finished, on one thread or several, and the
half-written array is freed. The same holds for rvx's private module, whose
calls compute with the GIL released.

Each case runs in a child process, which the parent interrupts. The child
first times the same call at 1/64 of its size, so "long before it could have
finished" is judged against this machine's own speed, with a wide margin
(half the whole call's time, for an answer that takes milliseconds)."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from shared import needs_native

CHILD = """
import json, os, sys, time, tracemalloc
import numpy

kind, n, one_cpu = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
if one_cpu:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
if kind != "engine":
    import _rvx_native as m
if kind == "all":
    call = lambda count: m.get_all_shuffled_indices(1, count, 100000)
elif kind == "run":  # a run far into a huge dataset
    call = lambda count: m.get_shuffled_indices(1, 2**40, 65536, 2**39, count)
else:  # the same through rvx._engine, at 12 rounds
    from rvx import _engine
    call = lambda count: _engine.indices(2**40, 65536, 1, 1, 0, 12, 2**39, count)
start = time.perf_counter()
call(n // 64)
expected = (time.perf_counter() - start) * 64
tracemalloc.start()  # NumPy reports its array buffers to tracemalloc
print(json.dumps({"expected": expected}), flush=True)
start = time.perf_counter()
try:
    call(n)
    ended = "returned"
except KeyboardInterrupt:
    ended = "KeyboardInterrupt"
after = time.perf_counter() - start
print(json.dumps({"ended": ended, "after": after, "traced": tracemalloc.get_traced_memory()[0]}), flush=True)
"""

N = 3 * 10**8  # 2.4 GB of indices if it ran to the end; a fraction is touched before the signal
DELAY = 0.3  # seconds from the start of the call to SIGINT, at most


@pytest.mark.parametrize("one_cpu", [False, True], ids=["threads", "one-cpu"])
@pytest.mark.parametrize("kind", [pytest.param("all", marks=needs_native), pytest.param("run", marks=needs_native),
                                  "engine"])
def test_sigint_interrupts_a_long_batch_call(kind, one_cpu):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind, str(N), "1" if one_cpu else "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        expected = json.loads(child.stdout.readline())["expected"]
        # Early in the call, however fast the kernels on this machine are.
        time.sleep(min(DELAY, expected / 8))
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-2000:]
    report = json.loads(out)
    assert report["ended"] == "KeyboardInterrupt", report
    assert report["after"] < expected / 2, (report, expected)
    # The array of up to 2.4 GB is gone with the exception.
    assert report["traced"] < 1 << 20, report
