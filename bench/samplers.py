"""RVXShuffle against PyTorch's samplers, side by side in one run:

- rounds: `list(RVXShuffle(n))` and `RVXShuffle.batches(--batch-size)` at
  n = 10^6 with 6 rounds, 12 rounds and DEFAULT_ROUNDS (and the private
  module's calls for the same batches alone, without the sampler), beside
  `list(DistributedSampler(range(n), 1, 0))` and `numpy.full(n, 0)` (the
  cost of merely writing n int64), all taking turns, best of --repeats;
- the time to the first index of a new epoch on a built sampler,
  `s.set_epoch(e); next(iter(s))`, at n = 10^9 for the same round counts
  (median and best over --first-index-epochs epochs);
- iterating a whole epoch, per index, at n = 10^6, 10^7 and 10^8:
  `torch.utils.data.RandomSampler`, `DistributedSampler(range(n), 1, 0)`
  (shuffled, one rank), the native `_rvx_native.Sampler` iterated by Python's
  sequence protocol, and `rvx.RVXShuffle`;
- memory at the start of an epoch (the peak resident size added by `iter()`
  and the first index, in a fresh process) and the time to that first index,
  at n = 10^8 and 10^9. A sampler that passes --memory-cap (16 GiB) or has
  served nothing after --time-cap (150 s) is stopped and reported as such.

Needs torch for the peers (`make test-torch` installs it into .venv); without
it only the rvx rows are measured.

    .venv/bin/python bench/samplers.py [--quick] [--sizes 1e6 1e7 1e8] [--memory-sizes 1e8 1e9]
        [--rounds 6 12] [--batch-size 256]
"""

from __future__ import annotations

import argparse
import collections
import json
import statistics
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable, Iterable
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

from rvxbench.common import (add_results_option, best_of_interleaved, environment_lines, format_count,  # noqa: E402
                             load_line, markdown_table, parse_count, recorded, torch_module)

import numpy as np  # noqa: E402

import _rvx_native  # noqa: E402
from rvx import DEFAULT_BLOCK_SIZE, DEFAULT_ROUNDS, RVXShuffle  # noqa: E402
from rvx import _engine  # noqa: E402

GiB = 1 << 30

# Each maker builds a sampler over n samples, in epoch 1, from the names
# `n`, `torch` and `RVXShuffle`; the same text runs in the memory probe.
MAKERS = {
    "RVXShuffle": "RVXShuffle(n, seed=42)",
    "_rvx_native.Sampler": "_rvx_native.Sampler(n, rvx.DEFAULT_BLOCK_SIZE, 42, rvx.DEFAULT_ROUNDS)",
    "torch RandomSampler": "torch.utils.data.RandomSampler(range(n), generator=torch.Generator().manual_seed(42))",
    "torch DistributedSampler": "torch.utils.data.DistributedSampler(range(n), num_replicas=1, rank=0, seed=42)",
}
NEEDS_TORCH = {"torch RandomSampler", "torch DistributedSampler"}


def make(name: str, n: int, torch: object) -> Iterable[int]:
    sampler = eval(MAKERS[name], {"n": n, "torch": torch, "RVXShuffle": RVXShuffle, "_rvx_native": _rvx_native,
                                  "rvx": sys.modules["rvx"]})
    if hasattr(sampler, "set_epoch"):
        sampler.set_epoch(1)
    return sampler


def epoch_time(sampler: Iterable[int]) -> float:
    """Seconds to iterate one whole epoch, indices dropped as they come."""
    start = time.perf_counter()
    collections.deque(sampler, maxlen=0)
    return time.perf_counter() - start


def iteration_table(sizes: list[int], names: list[str], repeats: Callable[[int], int], torch: object) -> str:
    rows = []
    for n in sizes:
        best = {name: min(epoch_time(make(name, n, torch)) for _ in range(repeats(n))) for name in names}
        for name in names:
            rows.append([f"{format_count(n)}", name, f"{best[name] / n * 1e9:.1f}",
                         f"{best[name] / best['RVXShuffle']:.2f}×"])
    return markdown_table(["n", "sampler", "ns per index", "time ÷ RVXShuffle"], rows, "llrr")


def rounds_table(n: int, rounds: list[int], batch_size: int, repeats: int, torch: object) -> str:
    """Whole epochs at each round count, by list() and by batches, beside
    DistributedSampler and numpy.full, every method taking turns."""
    def listing(r: int) -> Callable[[], object]:
        sampler = RVXShuffle(n, DEFAULT_BLOCK_SIZE, 42, r)
        sampler.set_epoch(1)
        return lambda: list(sampler)

    def batching(r: int) -> Callable[[], object]:
        sampler = RVXShuffle(n, DEFAULT_BLOCK_SIZE, 42, r)
        sampler.set_epoch(1)
        return lambda: collections.deque(sampler.batches(batch_size), maxlen=0)

    def engine_alone(r: int) -> Callable[[], object]:
        return lambda: [_engine.indices(n, DEFAULT_BLOCK_SIZE, 1, 42, 1, r, start, min(batch_size, n - start))
                        for start in range(0, n, batch_size)]

    fns: dict[str, Callable[[], object]] = {}
    for r in rounds:
        fns[f"list(RVXShuffle), rounds {r}"] = listing(r)
    for r in rounds:
        fns[f"RVXShuffle.batches({batch_size}), rounds {r}"] = batching(r)
    # The same runs of indices without the sampler around them: what the
    # batches cost beyond this is the Python side's.
    for r in rounds:
        fns[f"rvx._engine.indices, {batch_size} at a time, rounds {r}"] = engine_alone(r)
    peer = "list(DistributedSampler(range(n), 1, 0))"
    if torch is not None:
        distributed = torch.utils.data.DistributedSampler(range(n), num_replicas=1, rank=0, seed=42)
        distributed.set_epoch(1)
        fns[peer] = lambda: list(distributed)
    fns["numpy.full(n, 0, int64)"] = lambda: np.full(n, 0, dtype=np.int64)
    best = best_of_interleaved(fns, repeats)
    rows = []
    for name, seconds in best.items():
        versus_peer = f"{seconds / best[peer]:.2f}×" if peer in best else "-"
        way, _, counted = name.partition(", rounds ")
        versus_first = f"{seconds / best[f'{way}, rounds {rounds[0]}']:.2f}×" if counted else "-"
        rows.append([name, f"{seconds / n * 1e9:.1f}", versus_peer, versus_first])
    return markdown_table(["method", "ns per index", "time ÷ DistributedSampler", f"time ÷ rounds {rounds[0]}"],
                          rows, "lrrr")


def first_index_table(n: int, rounds: list[int], epochs: int) -> str:
    """`s.set_epoch(e); next(iter(s))` on built samplers, the round counts taking turns epoch by epoch."""
    samplers = {r: RVXShuffle(n, DEFAULT_BLOCK_SIZE, 42, r) for r in rounds}
    times: dict[int, list[float]] = {r: [] for r in rounds}
    for epoch in range(1, epochs + 1):
        for r, sampler in samplers.items():
            start = time.perf_counter()
            sampler.set_epoch(epoch)
            next(iter(sampler))
            times[r].append(time.perf_counter() - start)
    rows = [[f"RVXShuffle({format_count(n)}), rounds {r}", f"{statistics.median(t) * 1e6:.1f}",
             f"{min(t) * 1e6:.1f}"] for r, t in times.items()]
    return markdown_table(["sampler", "median µs", "best µs"], rows, "lrr")


PROBE = textwrap.dedent("""
    import json, sys, time
    name, n, maker = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    torch = None
    if name.startswith("torch"):
        import torch
    import _rvx_native
    import rvx
    from rvx import RVXShuffle

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    sampler = eval(maker)
    if hasattr(sampler, "set_epoch"):
        sampler.set_epoch(1)
    before = status("VmRSS")
    start = time.perf_counter()
    first = next(iter(sampler))
    elapsed = time.perf_counter() - start
    print(json.dumps({"added": status("VmHWM") - before, "seconds": elapsed}))
""")


def probe(name: str, n: int, memory_cap: int, time_cap: float) -> str:
    """Peak memory added by starting an epoch, in a fresh process watched from
    here and stopped at the caps."""
    child = subprocess.Popen([sys.executable, "-c", PROBE, name, str(n), MAKERS[name]], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    start = time.monotonic()
    peak = 0
    while child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/status") as status:
                rss = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            rss = 0
        peak = max(peak, rss)
        waited = time.monotonic() - start
        if rss > memory_cap or waited > time_cap:
            child.kill()
            child.wait()
            reason = f"over {memory_cap / GiB:.0f} GiB" if rss > memory_cap else f"no index after {time_cap:.0f} s"
            return f"stopped: {reason} (resident {peak / GiB:.1f} GiB after {waited:.0f} s)"
        time.sleep(0.05)
    out, err = child.communicate()
    if child.returncode != 0:
        return f"failed: {err.strip().splitlines()[-1] if err.strip() else child.returncode}"
    result = json.loads(out)
    added = result["added"]
    size = f"{added / GiB:.2f} GiB" if added >= GiB else f"{added / (1 << 20):.1f} MiB"
    return f"{size}, first index after {result['seconds'] * 1e3:.1f} ms"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_results_option(parser)
    parser.add_argument("--sizes", nargs="+", type=parse_count, default=[10**6, 10**7, 10**8])
    parser.add_argument("--memory-sizes", nargs="+", type=parse_count, default=[10**8, 10**9])
    parser.add_argument("--memory-cap", type=float, default=16, help="GiB (default 16)")
    parser.add_argument("--time-cap", type=float, default=150, help="seconds (default 150)")
    parser.add_argument("--rounds", nargs="+", type=int, default=[6, 12],
                        help="round counts of the rounds table, DEFAULT_ROUNDS added (default 6 12)")
    parser.add_argument("--rounds-size", type=parse_count, default=10**6)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--repeats", type=int, help="turns of the rounds table (default 5, 3 with --quick)")
    parser.add_argument("--first-index-size", type=parse_count, default=10**9)
    parser.add_argument("--first-index-epochs", type=int, default=200)
    parser.add_argument("--quick", action="store_true", help="n = 10^6 only, no memory probes at 10^9")
    args = parser.parse_args(argv)
    if args.quick:
        args.sizes, args.memory_sizes = [10**6], [10**7]
    if args.repeats is None:
        args.repeats = 3 if args.quick else 5
    rounds = list(dict.fromkeys([*args.rounds, DEFAULT_ROUNDS]))

    torch = torch_module()
    names = [name for name in MAKERS if torch is not None or name not in NEEDS_TORCH]
    print("\n".join(environment_lines()))
    if torch is None:
        print("torch is not installed: PyTorch's samplers are left out (make test-torch installs it)")
    else:
        print(f"torch {torch.__version__}")
    print(load_line("before")[0])
    print()
    print(f"Round counts at n = {format_count(args.rounds_size)} (DEFAULT_ROUNDS = {DEFAULT_ROUNDS}, "
          f"DEFAULT_BLOCK_SIZE = {DEFAULT_BLOCK_SIZE}), best of {args.repeats}, the methods taking turns:")
    print()
    print(rounds_table(args.rounds_size, rounds, args.batch_size, args.repeats, torch))
    print()
    print(f"Time to the first index of a new epoch on a built sampler, s.set_epoch(e); next(iter(s)), "
          f"over {args.first_index_epochs} epochs:")
    print()
    print(first_index_table(args.first_index_size, rounds, args.first_index_epochs))
    print()
    print("Iterating one epoch (best of 3 at n <= 10^7, one run above), indices dropped as they come:")
    print()
    print(iteration_table(args.sizes, names, lambda n: 3 if n <= 10**7 else 1, torch))
    print()
    print(f"Starting an epoch: peak memory added by iter() and the first index, in a fresh process "
          f"(stopped past {args.memory_cap:.0f} GiB or {args.time_cap:.0f} s):")
    print()
    memory_cap = int(args.memory_cap * GiB)
    rows = [[format_count(n), name, probe(name, n, memory_cap, args.time_cap)]
            for n in args.memory_sizes for name in names]
    print(markdown_table(["n", "sampler", "start of an epoch"], rows, "lll"))
    print()
    print(load_line("after")[0])


if __name__ == "__main__":
    with recorded("samplers.py"):
        main()
