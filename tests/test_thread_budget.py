"""Batch calls start no more threads than the process may run at once: a
child pinned to one CPU (as `taskset -c 0` pins it) starts none for a large
call, while the same call with two or more CPUs starts workers. The parent
counts the child's threads in /proc/<pid>/task while the call runs."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from shared import require_native

require_native()

CHILD = """
import json, os, sys, time
import numpy  # starts its own thread pools, which are not the call's
import _rvx_native as m
print(json.dumps({"threads": len(os.listdir("/proc/self/task"))}), flush=True)
start = time.perf_counter()
m.get_all_shuffled_indices(1, 5 * 10**7, 100000)
print(json.dumps({"seconds": time.perf_counter() - start}), flush=True)
"""


def _peak_threads(cpus):
    """Threads of the child before its call, the most seen during it, and
    how many times they were counted."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD],
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: os.sched_setaffinity(0, cpus),
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    try:
        before = json.loads(child.stdout.readline())["threads"]
        os.set_blocking(child.stdout.fileno(), False)
        task_dir = Path(f"/proc/{child.pid}/task")
        peak, samples = before, 0
        while not child.stdout.readline():
            peak = max(peak, len(list(task_dir.iterdir())))
            samples += 1
            time.sleep(0.001)
        assert child.wait(timeout=600) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return before, peak, samples


def _cgroup_allows_two_cpus():
    """False when a cgroup CPU quota at one of the usual places holds this
    process to less than two CPUs (then no worker is expected)."""
    for path, read in [
        ("/sys/fs/cgroup/cpu.max", lambda t: t.split()),
        ("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", lambda t: [t.strip(), Path("/sys/fs/cgroup/cpu/cpu.cfs_period_us").read_text()]),
    ]:
        try:
            quota, period = read(Path(path).read_text())
            if quota not in ("max", "-1") and int(quota) < 2 * int(period):
                return False
        except (OSError, ValueError):
            pass
    return True


def test_one_cpu_starts_no_thread():
    before, peak, samples = _peak_threads({min(os.sched_getaffinity(0))})
    assert samples >= 10, "the call ended before its threads could be counted"
    assert peak == before


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2 or not _cgroup_allows_two_cpus(), reason="fewer than 2 CPUs")
def test_two_cpus_start_workers():
    before, peak, _ = _peak_threads(set(sorted(os.sched_getaffinity(0))[:2]))
    assert peak > before
