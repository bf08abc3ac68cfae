"""How a long batch call behaves towards the rest of the process and the machine.

1. Ctrl-C: a child process starts a long get_all_shuffled_indices call; the
   parent sends it SIGINT after a short delay and measures how long the child
   takes to report the KeyboardInterrupt. Each run is a fresh process.
2. Threads: a child process pinned to a set of CPUs (as `taskset -c` would pin
   it) runs a large batch call while the parent counts the entries of
   /proc/<pid>/task, the child's threads, every millisecond. The peak over
   the call against the count just before it is the number of threads the call
   started.

Run from the project root:
    .venv/bin/python bench/responsiveness.py
    .venv/bin/python bench/responsiveness.py --size 6e8 --runs 5
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

from rvxbench.common import (add_results_option, environment_lines, format_count, load_line,  # noqa: E402
                             markdown_table, parse_count, recorded)

# Prints "go" right before the call, then one JSON line on how it ended.
CHILD = """
import json, os, sys, time
import numpy  # loads its own thread pools first, so they are not counted as the call's
import _rvx_native
n, block = int(sys.argv[1]), int(sys.argv[2])
print(json.dumps({"go": True, "threads": len(os.listdir("/proc/self/task"))}), flush=True)
start = time.perf_counter()
try:
    _rvx_native.get_all_shuffled_indices(1, n, block)
    ended = "returned"
except KeyboardInterrupt:
    ended = "KeyboardInterrupt"
print(json.dumps({"ended": ended, "seconds": time.perf_counter() - start}), flush=True)
"""


def start_child(n: int, block: int, cpus: set[int] | None = None) -> tuple[subprocess.Popen, dict]:
    preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None else None
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(n), str(block)],
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=preexec,
    )
    assert child.stdout is not None
    ready = json.loads(child.stdout.readline())
    return child, ready


def interrupt_latency(n: int, block: int, delay: float) -> tuple[float, dict]:
    """Seconds from SIGINT to the child's report, and the report."""
    child, _ = start_child(n, block)
    time.sleep(delay)
    sent = time.perf_counter()
    child.send_signal(signal.SIGINT)
    assert child.stdout is not None
    report = json.loads(child.stdout.readline())
    latency = time.perf_counter() - sent
    child.wait()
    return latency, report


def thread_peak(n: int, block: int, cpus: set[int]) -> tuple[int, int, float]:
    """Threads before the call, the peak during it, and the call's wall time."""
    child, ready = start_child(n, block, cpus)
    assert child.stdout is not None
    task_dir = f"/proc/{child.pid}/task"
    peak = ready["threads"]
    os.set_blocking(child.stdout.fileno(), False)
    line = ""
    while not line:
        try:
            peak = max(peak, len(os.listdir(task_dir)))
        except FileNotFoundError:
            pass
        line = child.stdout.readline()
        time.sleep(0.001)
    child.wait()
    return ready["threads"], peak, json.loads(line)["seconds"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_results_option(parser)
    parser.add_argument("--size", type=parse_count, default=6 * 10**8, help="dataset size of the interrupted call")
    parser.add_argument("--block", type=parse_count, default=100000)
    parser.add_argument("--delay", type=float, default=0.5, help="seconds between the call's start and SIGINT")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--thread-size", type=parse_count, default=10**8, help="dataset size of the thread count")
    args = parser.parse_args()

    for line in environment_lines():
        print(f"- {line}")
    print(f"- {load_line('before the run')[0]}")
    print()

    print(f"### Ctrl-C: get_all_shuffled_indices(1, {format_count(args.size)}, {args.block}), "
          f"SIGINT {args.delay} s after the call starts ({args.runs} runs)")
    print()
    latencies, ends = [], set()
    for _ in range(args.runs):
        latency, report = interrupt_latency(args.size, args.block, args.delay)
        latencies.append(latency)
        ends.add(report["ended"])
    print(markdown_table(
        ["ended with", "SIGINT to report, median (s)", "max (s)"],
        [[", ".join(sorted(ends)), f"{statistics.median(latencies):.3f}", f"{max(latencies):.3f}"]],
    ))
    print()

    available = sorted(os.sched_getaffinity(0))
    pinnings = {f"CPU {available[0]} (taskset -c {available[0]})": {available[0]}}
    if len(available) > 1:
        pinnings[f"all {len(available)} CPUs"] = set(available)
    print(f"### Threads: get_all_shuffled_indices(1, {format_count(args.thread_size)}, {args.block})")
    print()
    rows = []
    for label, cpus in pinnings.items():
        before, peak, seconds = thread_peak(args.thread_size, args.block, cpus)
        rows.append([label, before, peak, peak - before, f"{seconds:.2f}"])
    print(markdown_table(["affinity", "threads before", "peak during the call", "started", "wall time (s)"],
                         rows, align="lrrrr"))
    print()
    print(f"- {load_line('after the run')[0]}")


if __name__ == "__main__":
    with recorded("responsiveness.py"):
        main()
