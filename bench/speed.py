"""Speed of the shuffled-index generators against their peers.

Two parts, both measured in this one process:

1. Whole-epoch arrays: get_all_shuffled_indices at several block sizes against
   numpy.random.default_rng(0).permutation(n) (the usual way to shuffle an
   epoch), torch.randperm(n) when torch is importable, and
   numpy.full(n, 0, dtype=numpy.uintp), which only writes an array of the
   same length and dtype: no generator of this output can beat it by much.
   Filling an array that is already paged in shows how much of that floor
   is the write and how much the page faults of fresh memory.
   Every time is the best of several runs, and the methods take turns inside
   each round of runs so that a burst of load elsewhere hits all of them.

   A sweep over block sizes (64 to 2^20) gives the whole-epoch cost at 6
   rounds (the module's batch function) and at other round counts (the same
   fill through build/bench/librvx_bench_fill.so, `make bench-lib`, loaded
   with ctypes), each as a ratio to numpy.full of the same length; with
   --compare-lib, the same fill from another build (say, of an older
   commit) runs in the same rounds of runs, for before/after figures.

2. Per-index calls: Sampler[i], IOBlockShuffle.permute(i), ... against a
   trivial accessor of the same class, each inside the same Python loop over
   a precomputed list of random positions (see measure_calls); and
   get_shuffled_indices asked for 1 to 65536 positions at a time, the fixed
   cost of a call next to its cost per index; and iteration, list(obj) of a
   whole epoch of each indexable class against list(range(n)), the cheapest
   list of n ints Python builds from an iterator.

3. Windowed orders (rvx.RVXShuffle(window=w)): the whole epoch at several
   (block size, window) pairs (--windows 64x256 ...) through the engine's
   fill (rvx._engine.fill into the floor's own paged-in array, and
   rvx._engine.indices into a new one) and through RVXShuffle.batches, against the
   array-write floor, numpy.copyto of one value into an int64 array of n
   allocated and paged in beforehand (a fresh numpy.full beside it shows the
   page faults of new memory, which every fill returning a new array pays);
   the cost per index, its ratio to the floor and its growth with n (to
   10^9 with --billion: 8 GB arrays, one at a time). Then list(RVXShuffle(n))
   and RVXShuffle.batches(256) against torch's DistributedSampler
   (list(sampler) after set_epoch), per index, when torch is importable.

Both cores are used by large batches, so other work on the machine slows
them more than it slows NumPy; the report starts with how idle the machine
was, and tables worth keeping come from an idle machine.

Run from the project root:
    .venv/bin/python bench/speed.py            # n = 10^5, 10^6, 10^7
    .venv/bin/python bench/speed.py --large    # adds n = 10^8 (800 MB arrays, 3 runs)
    .venv/bin/python bench/speed.py --quick    # n = 10^6, 10^7, 3 runs each
    .venv/bin/python bench/speed.py --no-arrays --no-calls --rounds 12 16 \
        --compare-lib /path/to/old/build/bench/librvx_bench_fill.so   # block sweep only, before/after
    .venv/bin/python bench/speed.py --no-arrays --no-calls --no-sweep --billion   # windowed fills to 10^9

4. Streaming (--no-streaming skips it): at the default block size and
   rounds, window 256 and 1, at 10^6, 10^7 and 10^9 (--stream-sizes): a
   stretch of 2**21 positions from the middle of the epoch through
   iter(RVXShuffle), RVXShuffle.batches(256) and batches(2**16), sampler[i],
   and the engine's kept order (_Order.fill, 256 and 2**16 positions a call,
   the path the sampler's methods serve from), per index against
   numpy.copyto of as many values and list(range); then the whole epoch
   filled into a caller's array against numpy.copyto of n values
   (--whole-max-n caps n: 10^9 takes an 8 GB array). DistributedSampler and
   torch.randperm sit beside them when torch is importable.
"""

from __future__ import annotations

import argparse
import ctypes
import random
import sys
import timeit
from collections.abc import Callable
from functools import partial
from itertools import islice
from pathlib import Path

import numpy as np

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

import _rvx_native as rvx  # noqa: E402
import rvx as package  # noqa: E402
from rvx import _engine  # noqa: E402
from rvx.shuffle import _Order  # noqa: E402
from rvxbench.common import (  # noqa: E402
    block_window,
    add_results_option,
    best_of_interleaved,
    environment_lines,
    format_count,
    load_line,
    markdown_table,
    parse_count,
    recorded,
    time_once,
    torch_module,
)

SEED = 42
TARGET_N = 10**7
DEFAULT_SIZES = [10**5, 10**6, 10**7]
LARGE_SIZE = 10**8
DEFAULT_BLOCKS = [1024, 1000, 65536, 100000, 1]

PERMUTATION = "numpy permutation"
FLOOR = "numpy.full (floor)"
REFILL = "numpy fill, paged in"
TORCH = "torch.randperm"

SWEEP_BLOCKS = [64, 256, 1024, 4096, 16384, 65536, 100000, 2**20]
SWEEP_N = 10**7
FILL_LIB = Path(__file__).resolve().parent.parent / "build" / "bench" / "librvx_bench_fill.so"


def load_fill(path: Path) -> Callable[[int, int, int, int], np.ndarray]:
    """The batch fill of a build of librvx_bench_fill.so at any round count:
    fill(seed, n, block, rounds) returns the whole epoch as a fresh array,
    allocated the way the module's batch functions allocate theirs."""
    lib = ctypes.CDLL(str(path))
    fn = lib.rvx_bench_fill
    fn.argtypes = [ctypes.c_uint64, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    fn.restype = ctypes.c_int

    def fill(seed: int, n: int, block: int, rounds: int) -> np.ndarray:
        out = np.empty(n, dtype=np.uintp)
        if fn(seed, n, block, rounds, out.ctypes.data) != 0:
            raise ValueError(f"the fill refused n={n} block={block} rounds={rounds}")
        return out

    return fill


def ours(block: int) -> str:
    return f"rvx block {block}"


def array_methods(n: int, blocks: list[int], torch) -> dict[str, Callable[[], object]]:
    methods: dict[str, Callable[[], object]] = {}
    for block in blocks:
        methods[ours(block)] = partial(rvx.get_all_shuffled_indices, SEED, n, block)
    methods[PERMUTATION] = lambda: np.random.default_rng(0).permutation(n)
    if torch is not None:
        methods[TORCH] = lambda: torch.randperm(n)
    methods[FLOOR] = lambda: np.full(n, 0, dtype=np.uintp)
    # Writing an array whose pages are already mapped: the part of the floor
    # that is the write itself, without the page faults of fresh memory.
    reused = np.zeros(n, dtype=np.uintp)
    methods[REFILL] = partial(reused.fill, 0)
    return methods


def spot_check(blocks: list[int], n: int = 10**6 + 123, samples: int = 4096) -> list[str]:
    """A fast kernel that gives wrong indices must not look good here: compare
    sampled positions of each batch array with the per-index path."""
    failures = []
    rng = random.Random(7)
    for block in blocks:
        array = rvx.get_all_shuffled_indices(SEED, n, block)
        shuffle = rvx.IOBlockShuffle(n, block, SEED)
        positions = [rng.randrange(n) for _ in range(samples)] + [0, n - 1]
        bad = [p for p in positions if int(array[p]) != shuffle.permute(p)]
        if bad:
            failures.append(f"block {block}: {len(bad)} of {len(positions)} sampled positions differ (first at {bad[0]})")
    return failures


def run_arrays(sizes: list[int], blocks: list[int], repeats: int, large_repeats: int, torch) -> dict:
    results = {}
    for n in sizes:
        runs = large_repeats if n >= LARGE_SIZE else repeats
        print(f"  n = {format_count(n)}: best of {runs} ...", file=sys.stderr, flush=True)
        results[n] = best_of_interleaved(array_methods(n, blocks, torch), runs)
    return results


def array_table(results: dict) -> str:
    rows = []
    for n, times in results.items():
        base, floor = times[PERMUTATION], times[FLOOR]
        for name, seconds in times.items():
            rows.append(
                [
                    format_count(n),
                    name,
                    f"{seconds / n * 1e9:.2f}",
                    f"{base / seconds:.1f}x",
                    f"{seconds / floor:.1f}x",
                ]
            )
    headers = ["n", "method", "ns/index", "speed-up vs numpy permutation", "time / numpy.full"]
    return markdown_table(headers, rows, "llrrr")


def array_targets(results: dict) -> list[tuple[str, bool]]:
    if TARGET_N not in results:
        return []
    times = results[TARGET_N]
    base, floor = times[PERMUTATION], times[FLOOR]
    lines = []
    for block, needed in ((1024, 20), (1000, 10), (65536, 10), (100000, 5)):
        if ours(block) in times:
            speedup = base / times[ours(block)]
            lines.append((f"block {block}: {speedup:.1f}x numpy permutation (target >= {needed}x)", speedup >= needed))
    if ours(1024) in times:
        ratio = times[ours(1024)] / floor
        lines.append((f"block 1024: {ratio:.1f}x the time of numpy.full (target <= 5x)", ratio <= 5))
    return lines


def sweep_methods(n: int, blocks: list[int], rounds: list[int], fill, before) -> dict[str, Callable[[], object]]:
    methods: dict[str, Callable[[], object]] = {FLOOR: lambda: np.full(n, 0, dtype=np.uintp)}
    for block in blocks:
        methods[f"6 {block}"] = partial(rvx.get_all_shuffled_indices, SEED, n, block)
        for r in rounds:
            methods[f"{r} {block}"] = partial(fill, SEED, n, block, r)
        if before is not None:
            for r in [6, *rounds]:
                methods[f"before {r} {block}"] = partial(before, SEED, n, block, r)
    return methods


def sweep_check(n: int, blocks: list[int], rounds: list[int], fill, before, samples: int = 2048) -> list[str]:
    """Every fill timed in the sweep gives what the per-index path gives."""
    failures = []
    rng = random.Random(5)
    positions = [rng.randrange(n) for _ in range(samples)] + [0, n - 1]
    for block in blocks:
        for r in rounds:
            shuffle = rvx.IOBlockShuffle(n, block, SEED, r)
            expected = [shuffle.permute(p) for p in positions]
            for label, source in (("this build", fill), ("--compare-lib", before)):
                if source is None:
                    continue
                array = source(SEED, n, block, r)
                if [int(array[p]) for p in positions] != expected:
                    failures.append(f"{label}: block {block}, {r} rounds differs from the per-index path")
    return failures


def sweep_table(n: int, blocks: list[int], rounds: list[int], times: dict[str, float], compare: bool) -> str:
    floor = times[FLOOR]
    headers = ["block"]
    for r in [6, *rounds]:
        headers += [f"{r} rounds ns/index", f"{r} rounds / numpy.full"]
    if compare:
        for r in [6, *rounds]:
            headers.append(f"before, {r} rounds / numpy.full")
        for r in rounds:
            headers.append(f"{r} rounds / before at 6")
    rows = []
    for block in blocks:
        row = [block]
        for r in [6, *rounds]:
            t = times[f"{r} {block}"]
            row += [f"{t / n * 1e9:.2f}", f"{t / floor:.2f}x"]
        if compare:
            for r in [6, *rounds]:
                row.append(f"{times[f'before {r} {block}'] / floor:.2f}x")
            for r in rounds:
                row.append(f"{times[f'{r} {block}'] / times[f'before 6 {block}']:.2f}x")
        rows.append(row)
    return markdown_table(headers, rows, "r" * len(headers))


def run_sweep(args) -> bool:
    """Prints the block sweep; false when a fill gave a wrong index."""
    path = Path(args.fill_lib)
    if not path.exists():
        print(f"Block sweep skipped: {path} is missing (build it with `make bench-lib`).")
        print()
        return True
    fill = load_fill(path)
    before = load_fill(Path(args.compare_lib)) if args.compare_lib else None
    n, blocks, rounds = args.sweep_n, args.sweep_blocks, [r for r in args.rounds if r != 6]
    failures = sweep_check(10**6 + 123, blocks, [6, *rounds], fill, before)
    print("Spot check of the sweep's fills against the per-index path:", "OK" if not failures else "MISMATCH")
    for failure in failures:
        print(f"  {failure}")
    print(f"  n = {format_count(n)}: block sweep, best of {args.repeats} ...", file=sys.stderr, flush=True)
    times = best_of_interleaved(sweep_methods(n, blocks, rounds, fill, before), args.repeats)
    print()
    print(f"## Whole epochs by block size and rounds (n = {format_count(n)}, seed {SEED}, "
          f"best of {args.repeats} runs; numpy.full: {times[FLOOR] / n * 1e9:.2f} ns/index)")
    print()
    print("6 rounds: get_all_shuffled_indices; other rounds: the same fill through "
          f"{path.name}" + (f"; before: {args.compare_lib}" if before is not None else "") + ".")
    print()
    print(sweep_table(n, blocks, rounds, times, before is not None))
    print()
    return not failures


def measure_calls(n: int, block: int, repeats: int, passes: int) -> tuple[list[tuple], float, float]:
    """Cost of one per-index call against a trivial accessor of the same class.

    Both statements of a pair run the same loop, `for i in idx: <call>`, over
    the same list of 4096 random positions (Python ints made in advance, so the
    loop allocates nothing): the only difference is the call itself, an
    argument call for the real one, an argument-free one for the accessor.
    Random positions send consecutive calls to different blocks, so nothing
    of a previous call is still warm in the caches. Each statement is timed
    `repeats` times, all statements taking turns, and the best run counts; a
    run is short (one pass, a few milliseconds) and there are many of them,
    because on a busy machine a long run is almost never left alone.
    The loop's own cost (`for i in idx: pass`) is reported too, so the net
    ratio, with that cost taken off both sides, can be read as well.
    """
    rng = random.Random(11)
    idx = [rng.randrange(n) for _ in range(4096)]
    namespace = {
        "idx": idx,
        "s": rvx.Sampler(n, block, SEED),
        "ib": rvx.IOBlockShuffle(n, block, SEED),
        "fp": rvx.FeistelPermutation(SEED, n),
        "ss": rvx.SimpleShuffle(n, SEED),
        "d": {},
    }
    pairs = [
        # (class, real call, trivial call, counts for a target)
        ("Sampler", "s[i]", "s.size()", True),
        ("Sampler", "s.__getitem__(i)", "s.size()", True),
        ("Sampler", "s[i]", "len(s)", False),
        ("IOBlockShuffle", "ib.permute(i)", "ib.dataset_size()", True),
        ("IOBlockShuffle", "ib[i]", "len(ib)", False),
        # One argument and no work to speak of (a multiplication): what the
        # argument alone costs, next to which the arithmetic of permute shows.
        ("IOBlockShuffle", "ib.get_block_start(i)", "ib.dataset_size()", False),
        ("FeistelPermutation", "fp.permute(i)", "fp.size()", False),
        ("SimpleShuffle", "ss.permute(i)", "ss.dataset_size()", False),
    ]
    statements = {"for i in idx: pass", "for i in idx: d.get(i)"}
    for _, real, trivial, _ in pairs:
        statements.update((f"for i in idx: {real}", f"for i in idx: {trivial}"))
    timers = {stmt: timeit.Timer(stmt, globals=namespace) for stmt in sorted(statements)}
    best = {stmt: float("inf") for stmt in timers}
    for _ in range(repeats):
        for stmt, timer in timers.items():
            best[stmt] = min(best[stmt], timer.timeit(passes) / (passes * len(idx)))
    loop = best["for i in idx: pass"]
    rows = []
    for cls, real, trivial, is_target in pairs:
        t_real, t_trivial = best[f"for i in idx: {real}"], best[f"for i in idx: {trivial}"]
        rows.append((cls, real, t_real, trivial, t_trivial, loop, is_target))
    builtin = best["for i in idx: d.get(i)"]
    return rows, loop, builtin


ITERATION_BASE = "list(range(n))"
ITERATION_TARGET = "list(Sampler(n))"


def measure_iteration(n: int, block: int, repeats: int) -> dict[str, float]:
    """Time of list(obj) over a whole epoch: Python's sequence iterator asks
    the object for positions 0, 1, 2, ... until IndexError. Next to it,
    list(range(n)) builds the same number of ints from an iterator and is the
    floor for any per-position source of Python ints. The methods take turns
    inside each round of runs, and the best run counts."""
    methods = {
        ITERATION_BASE: lambda: list(range(n)),
        ITERATION_TARGET: partial(list, rvx.Sampler(n, block, SEED)),
        "list(IOBlockShuffle(n))": partial(list, rvx.IOBlockShuffle(n, block, SEED)),
        "list(SimpleShuffle(n))": partial(list, rvx.SimpleShuffle(n, SEED)),
        "list(FeistelPermutation(n))": partial(list, rvx.FeistelPermutation(SEED, n)),
    }
    return best_of_interleaved(methods, repeats)


def iteration_table(n: int, times: dict[str, float]) -> str:
    base = times[ITERATION_BASE]
    body = [[f"`{name}`", f"{seconds / n * 1e9:.1f}", f"{seconds / base:.2f}x"] for name, seconds in times.items()]
    return markdown_table(["call", "ns/index", "time / list(range(n))"], body, "lrr")


def measure_batches(n: int, block: int, counts: list[int], repeats: int) -> list[tuple[int, float]]:
    """Time of one get_shuffled_indices call for `count` positions at random
    starts, the way a loader asks for one batch at a time: the fixed cost of a
    call next to the cost per index. Each timed run makes 64 calls."""
    rng = random.Random(13)
    timers = {}
    for count in counts:
        starts = [rng.randrange(n - count + 1) for _ in range(64)]
        namespace = {"batch": rvx.get_shuffled_indices, "starts": starts, "seed": SEED, "n": n, "b": block, "c": count}
        timers[count] = timeit.Timer("for i in starts: batch(seed, n, b, i, c)", globals=namespace)
    best = {count: float("inf") for count in counts}
    for _ in range(repeats):
        for count, timer in timers.items():
            best[count] = min(best[count], timer.timeit(1) / 64)
    return [(count, best[count]) for count in counts]


def batch_table(rows) -> str:
    body = [[count, f"{seconds * 1e6:.2f}", f"{seconds / count * 1e9:.1f}"] for count, seconds in rows]
    return markdown_table(["count", "us/call", "ns/index"], body, "rrr")


def call_table(rows) -> str:
    body = []
    for cls, real, t_real, trivial, t_trivial, loop, _ in rows:
        net = (t_real - loop) / max(t_trivial - loop, 1e-12)
        body.append(
            [cls, f"`{real}`", f"{t_real * 1e9:.0f}", f"`{trivial}`", f"{t_trivial * 1e9:.0f}",
             f"{t_real / t_trivial:.2f}x", f"{net:.2f}x"]
        )
    headers = ["class", "call", "ns/iteration", "trivial call", "ns/iteration", "ratio", "net ratio"]
    return markdown_table(headers, body, "llrlrrr")


# -------------------------------------------------------------- windowed orders

# (block size, window) pairs: the default blocks, large plain blocks, and windowed candidates.
WINDOW_PAIRS = [(4, 1), (1024, 1), (64, 256), (64, 64), (16, 1024), (256, 64), (32, 512)]
WINDOW_SIZES = [10**6, 10**7]
BILLION = 10**9
COPYTO = "numpy.copyto, paged in (floor)"
FRESH = "numpy.full, fresh"
LIST_RANGE = "list(range(n))"
DISTRIBUTED = "list(DistributedSampler)"


def pair_name(block: int, window: int) -> str:
    default = (block, window) == (package.DEFAULT_BLOCK_SIZE, package.DEFAULT_WINDOW)
    return f"{block}x{window}" + (" (default)" if default else "")


def drain_batches(sampler, batch: int) -> int:
    """Consumes a whole epoch of sampler.batches(batch), keeping nothing."""
    served = 0
    for indices in sampler.batches(batch):
        served += len(indices)
    return served


def window_check(pairs: list[tuple[int, int]], n: int = 10**6 + 123, samples: int = 2048) -> list[str]:
    """The engine's fill and RVXShuffle.batches give the sampler's per-index
    order, and the fill is a permutation: a fast wrong fill must not look good."""
    failures = []
    rng = random.Random(3)
    positions = [rng.randrange(n) for _ in range(samples)] + [0, n - 1]
    for block, window in pairs:
        sampler = package.RVXShuffle(n, block, SEED, window=window)
        fill = _engine.indices(n, block, window, SEED, 0, sampler.rounds, 0, n)
        batched = np.concatenate(list(sampler.batches(65536)))
        if not np.array_equal(fill, batched) or [int(fill[p]) for p in positions] != [sampler[p] for p in positions]:
            failures.append(f"{pair_name(block, window)}: the fill, the batches and sampler[i] differ")
        elif not np.array_equal(np.sort(fill), np.arange(n)):
            failures.append(f"{pair_name(block, window)}: the fill is not a permutation")
    return failures


def run_window_fills(n: int, pairs: list[tuple[int, int]], repeats: int, batch: int) -> dict[str, float]:
    """Best time of each fill at n, the methods taking turns in each round.
    The floor's array is allocated and paged in before its run and freed
    after it, so that at 10^9 one 8 GB array is alive at a time."""
    rounds = package.DEFAULT_ROUNDS
    methods: dict[str, Callable[[], object]] = {FRESH: lambda: np.full(n, 0, dtype=np.int64)}
    for block, window in pairs:
        methods[f"fill {block}x{window}"] = partial(_engine.indices, n, block, window, SEED, 0, rounds, 0, n)
        methods[f"batches {block}x{window}"] = partial(
            drain_batches, package.RVXShuffle(n, block, SEED, rounds, window=window), batch)
    into = {f"into {block}x{window}": (block, window) for block, window in pairs}
    best = {COPYTO: float("inf"), **{name: float("inf") for name in [*into, *methods]}}
    for _ in range(repeats):
        # The floor and the fills into a caller's array write the same
        # paged-in array: like for like.
        out = np.empty(n, dtype=np.int64)
        out.fill(1)
        best[COPYTO] = min(best[COPYTO], time_once(partial(np.copyto, out, 0)))
        for name, (block, window) in into.items():
            best[name] = min(best[name], time_once(partial(_engine.fill, n, block, window, SEED, 0, rounds, 0, out)))
        del out
        for name, fn in methods.items():
            best[name] = min(best[name], time_once(fn))
    return best


def run_window_lists(n: int, pairs: list[tuple[int, int]], repeats: int, batch: int, torch) -> dict[str, float]:
    """list(...) of a whole epoch, and the epoch through batches of a
    training loop's size (one native call per batch)."""
    methods: dict[str, Callable[[], object]] = {LIST_RANGE: lambda: list(range(n))}
    if torch is not None:
        sampler = torch.utils.data.DistributedSampler(range(n), num_replicas=1, rank=0, shuffle=True, seed=SEED)
        sampler.set_epoch(0)
        methods[DISTRIBUTED] = partial(list, sampler)
    for block, window in pairs:
        methods[f"list {block}x{window}"] = partial(list, package.RVXShuffle(n, block, SEED, window=window))
        methods[f"batches {block}x{window}"] = partial(
            drain_batches, package.RVXShuffle(n, block, SEED, window=window), batch)
    return best_of_interleaved(methods, repeats)


def window_fill_tables(fills: dict[int, dict[str, float]], pairs: list[tuple[int, int]], batch: int) -> str:
    rows = []
    for n, times in fills.items():
        floor = times[COPYTO]
        for name in (COPYTO, FRESH):
            rows.append([format_count(n), name, "", f"{times[name] / n * 1e9:.2f}", f"{times[name] / floor:.2f}x"])
        for block, window in pairs:
            for label, key in (("rvx._engine.fill into the floor's array", "into"),
                               ("rvx._engine.indices (a new array)", "fill"),
                               (f"RVXShuffle.batches({batch})", "batches")):
                t = times[f"{key} {block}x{window}"]
                rows.append([format_count(n), label, pair_name(block, window), f"{t / n * 1e9:.2f}",
                             f"{t / floor:.2f}x"])
    text = markdown_table(["n", "method", "block x window", "ns/index", "time / floor"], rows, "lllrr")
    sizes = list(fills)
    if len(sizes) > 1:
        low, high = sizes[0], sizes[-1]
        headers = ["block x window", *(f"÷ floor at {format_count(n)}" for n in sizes),
                   f"ns/index growth {format_count(low)} → {format_count(high)}",
                   f"÷ floor growth {format_count(low)} → {format_count(high)}"]
        growth = []
        for block, window in pairs:
            key = f"into {block}x{window}"
            ratios = [fills[n][key] / fills[n][COPYTO] for n in sizes]
            per_index = [fills[n][key] / n for n in (low, high)]
            growth.append([pair_name(block, window), *(f"{r:.2f}x" for r in ratios),
                           f"{per_index[1] / per_index[0]:.2f}x", f"{ratios[-1] / ratios[0]:.2f}x"])
        floors = [fills[n][COPYTO] / n for n in (low, high)]
        growth.append([COPYTO, *("1.00x" for _ in sizes), f"{floors[1] / floors[0]:.2f}x", "1.00x"])
        text += ("\n\nrvx._engine.fill into the floor's array against the floor, by n:\n\n"
                 + markdown_table(headers, growth, "l" + "r" * (len(headers) - 1)))
    return text


def window_list_table(lists: dict[int, dict[str, float]], batch: int) -> str:
    rows = []
    for n, times in lists.items():
        peer = times.get(DISTRIBUTED)
        for name, seconds in times.items():
            label = name
            if name.startswith(("list ", "batches ")):
                kind, shape = name.split()
                block, window = (int(x) for x in shape.split("x"))
                label = f"RVXShuffle(n, {block}, window={window})"
                label = f"list({label})" if kind == "list" else f"{label}.batches({batch})"
            rows.append([format_count(n), f"`{label}`", f"{seconds / n * 1e9:.1f}",
                         f"{seconds / peer:.2f}x" if peer else "", f"{seconds / times[LIST_RANGE]:.2f}x"])
    headers = ["n", "call", "ns/index", "time / DistributedSampler", "time / list(range(n))"]
    return markdown_table(headers, rows, "llrrr")


def run_windows(args, torch) -> bool:
    """Prints the windowed fills and lists; false when a fill gave a wrong order."""
    pairs = list(dict.fromkeys(args.windows))
    failures = window_check(pairs)
    print("Check of the windowed fills against RVXShuffle's batches and per-index order:",
          "OK" if not failures else "MISMATCH")
    for failure in failures:
        print(f"  {failure}")
    print()
    sizes = sorted(set(args.window_sizes) | ({BILLION} if args.billion else set()))
    fills = {}
    for n in sizes:
        repeats = args.large_repeats if n >= LARGE_SIZE else args.repeats
        print(f"  n = {format_count(n)}: windowed fills, best of {repeats} ...", file=sys.stderr, flush=True)
        fills[n] = run_window_fills(n, pairs, repeats, args.fill_batch)
    print(f"## Whole epochs of windowed orders (seed {SEED}, {package.DEFAULT_ROUNDS} rounds; best of "
          f"{args.repeats} runs, {args.large_repeats} at n >= 10^8, the methods taking turns)")
    print()
    print("floor: numpy.copyto(out, 0) into an int64 array of n allocated and paged in before the run; "
          "the fills return a new array, so they pay its page faults too (numpy.full, fresh, shows that cost).")
    print()
    print(window_fill_tables(fills, pairs, args.fill_batch))
    print()
    lists = {}
    for n in [n for n in sizes if n <= args.list_max_n]:
        print(f"  n = {format_count(n)}: lists, best of {args.repeats} ...", file=sys.stderr, flush=True)
        lists[n] = run_window_lists(n, pairs, args.repeats, args.small_batch, torch)
    if lists:
        print(f"## list(RVXShuffle(n)) and batches of {args.small_batch} against DistributedSampler "
              f"(num_replicas=1, shuffle=True, set_epoch(0)); best of {args.repeats} runs")
        print()
        if torch is None:
            print("torch is not installed: the DistributedSampler rows are skipped.")
            print()
        print(window_list_table(lists, args.small_batch))
        print()
    return not failures


# ------------------------------------------------------------ streaming

STREAM_SIZES = [10**6, 10**7, 10**9]
# Positions each streaming method serves per run: a stretch from the middle
# of the epoch, so that 10^9 costs seconds, not minutes.
STREAM_POSITIONS = 1 << 21
STREAM_FLOOR = "numpy.copyto, per index"


def stream_methods(n: int, window: int, positions: int, torch) -> dict[str, Callable[[], object]]:
    """Each way of serving `positions` indices from the middle of the epoch
    at the default block size and rounds and `window`, the peers beside."""
    block, rounds = package.DEFAULT_BLOCK_SIZE, package.DEFAULT_ROUNDS
    start = (n - positions) // 2
    sampler = package.RVXShuffle(n, block, SEED, rounds, window=window)
    order = _Order(n, block, window, SEED, 0, rounds)
    floor_out = np.empty(positions, dtype=np.int64)
    floor_out.fill(1)

    def streamed(chunk: int) -> Callable[[], object]:
        out = np.empty(chunk, dtype=np.int64)

        def run() -> None:
            kept = _Order(n, block, window, SEED, 0, rounds)  # one per iteration, as a sampler keeps it
            for first in range(start, start + positions, chunk):
                kept.fill(first, out)
        return run

    def public_batches(size: int) -> Callable[[], object]:
        return lambda: sum(len(b) for b in islice(sampler.batches(size), positions // size))

    methods: dict[str, Callable[[], object]] = {
        STREAM_FLOOR: partial(np.copyto, floor_out, 0),
        "iter(RVXShuffle)": lambda: list(islice(iter(sampler), positions)),
        "RVXShuffle.batches(256)": public_batches(256),
        "RVXShuffle.batches(2**16)": public_batches(1 << 16),
        "_Order.fill, 256 at a time": streamed(256),
        "_Order.fill, 2**16 at a time": streamed(1 << 16),
        "sampler[i]": lambda: [sampler[i] for i in range(start, start + positions // 64)],
        LIST_RANGE: lambda: list(range(positions)),
    }
    del order
    if torch is not None:
        peer = torch.utils.data.DistributedSampler(range(n), num_replicas=1, rank=0, shuffle=True, seed=SEED)
        peer.set_epoch(0)
        if n <= 10**8:
            methods[DISTRIBUTED] = lambda: list(islice(iter(peer), positions))
    return methods


def run_streaming(args, torch) -> None:
    """Streaming through the public API and through _Order (the engine's
    kept Order), against numpy.copyto of as many int64 values, and the whole
    epoch filled into a caller's array against numpy.copyto of n values."""
    rows = []
    whole_rows = []
    for n in sorted(args.stream_sizes):
        positions = min(args.stream_positions, n) // (1 << 16) * (1 << 16)  # whole calls of each size
        for window in (package.DEFAULT_WINDOW, 1):
            print(f"  n = {format_count(n)}, window {window}: streaming ...", file=sys.stderr, flush=True)
            times = best_of_interleaved(stream_methods(n, window, positions, torch), args.repeats)
            floor = times[STREAM_FLOOR] / positions
            for name, seconds in times.items():
                per = seconds / (positions // 64 if name == "sampler[i]" else positions)
                listed = times[LIST_RANGE] / positions
                rows.append([format_count(n), str(window), f"`{name}`", f"{per * 1e9:.2f}", f"{per / floor:.1f}x",
                             f"{per / listed:.2f}x"])
            if n > args.whole_max_n:
                continue
            order = _Order(n, package.DEFAULT_BLOCK_SIZE, window, SEED, 0, package.DEFAULT_ROUNDS)
            out = np.empty(n, dtype=np.int64)
            out.fill(1)
            whole: dict[str, Callable[[], object]] = {COPYTO: partial(np.copyto, out, 0),
                                                      "_Order.fill(0, out), whole epoch": partial(order.fill, 0, out)}
            if torch is not None and window == 1:
                whole[TORCH] = partial(torch.randperm, n)
            best = best_of_interleaved(whole, args.large_repeats if n >= LARGE_SIZE else args.repeats)
            del out
            for name, seconds in best.items():
                whole_rows.append([format_count(n), str(window), f"`{name}`", f"{seconds / n * 1e9:.2f}",
                                   f"{seconds / best[COPYTO]:.2f}x"])
    print(f"## Streaming at the defaults (blocks of {package.DEFAULT_BLOCK_SIZE}, {package.DEFAULT_ROUNDS} rounds), "
          f"window {package.DEFAULT_WINDOW} and 1: {format_count(args.stream_positions)} positions from the middle of "
          f"the epoch per run, best of {args.repeats}")
    print()
    print("The floor is numpy.copyto of as many int64 values into an array paged in before. `_Order.fill` is the "
          "engine's kept order, one per iteration, which the sampler's paths serve from; `sampler[i]` times "
          "1/64 of the positions.")
    if torch is None:
        print("torch is not installed: the DistributedSampler and torch.randperm rows are skipped.")
    print()
    print(markdown_table(["n", "window", "method", "ns/index", "÷ copyto", "÷ list(range)"], rows, "lllrrr"))
    print()
    if whole_rows:
        print("## The whole epoch into a caller's array (`_Order.fill(0, out)`) against numpy.copyto of n values")
        print()
        print(markdown_table(["n", "window", "method", "ns/index", "÷ copyto"], whole_rows, "lllrr"))
        print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    add_results_option(parser)
    parser.add_argument("--sizes", nargs="+", type=parse_count, help="dataset sizes (default 1e5 1e6 1e7)")
    parser.add_argument("--large", action="store_true", help="also measure n = 1e8 (about 0.8 GB per array)")
    parser.add_argument("--blocks", nargs="+", type=int, default=DEFAULT_BLOCKS, help="block sizes of the batch function")
    parser.add_argument("--repeats", type=int, default=5, help="runs per method and size; the best counts (default 5)")
    parser.add_argument("--large-repeats", type=int, default=3, help="runs at n >= 1e8 (default 3)")
    parser.add_argument("--call-repeats", type=int, default=200, help="timed runs per per-index statement (default 200)")
    parser.add_argument("--call-passes", type=int, default=1, help="passes over the 4096 positions per timed run (default 1)")
    parser.add_argument("--call-n", type=parse_count, default=10**7, help="dataset size for the per-index calls (default 1e7)")
    parser.add_argument("--call-block", type=int, default=1024, help="block size for the per-index calls (default 1024)")
    parser.add_argument("--iter-n", type=parse_count, default=10**6, help="dataset size for list(obj) (default 1e6)")
    parser.add_argument("--quick", action="store_true", help="n = 1e6 and 1e7 only, 3 runs, shorter call timings")
    parser.add_argument("--check", action="store_true", help="exit with status 1 when a target is missed")
    parser.add_argument("--no-arrays", action="store_true", help="skip the whole-epoch arrays")
    parser.add_argument("--no-calls", action="store_true", help="skip the per-index calls")
    parser.add_argument("--no-sweep", action="store_true", help="skip the sweep over block sizes and rounds")
    parser.add_argument("--rounds", nargs="+", type=int, default=[12], help="round counts of the sweep besides 6 (default 12)")
    parser.add_argument("--sweep-n", type=parse_count, default=SWEEP_N, help="dataset size of the sweep (default 1e7)")
    parser.add_argument("--sweep-blocks", nargs="+", type=int, default=SWEEP_BLOCKS, help="block sizes of the sweep")
    parser.add_argument("--fill-lib", default=str(FILL_LIB), help="librvx_bench_fill.so of this build")
    parser.add_argument("--compare-lib", help="librvx_bench_fill.so of another build, timed beside this one")
    parser.add_argument("--no-windows", action="store_true", help="skip the windowed orders")
    parser.add_argument("--windows", nargs="+", type=block_window, default=WINDOW_PAIRS, metavar="BLOCKxWINDOW",
                        help="(block size, window) pairs of the windowed fills, e.g. 64x256 "
                             "(default 4x1 1024x1 64x256 64x64 16x1024 256x64 32x512)")
    parser.add_argument("--window-sizes", nargs="+", type=parse_count, default=WINDOW_SIZES,
                        help="dataset sizes of the windowed fills (default 1e6 1e7)")
    parser.add_argument("--billion", action="store_true", help="also fill n = 1e9 (8 GB arrays, one at a time)")
    parser.add_argument("--fill-batch", type=int, default=65536,
                        help="batch size of RVXShuffle.batches in the whole epochs (default 65536)")
    parser.add_argument("--small-batch", type=int, default=256,
                        help="batch size of the RVXShuffle.batches rows beside list(...) (default 256)")
    parser.add_argument("--no-streaming", action="store_true", help="skip the streaming section")
    parser.add_argument("--stream-sizes", nargs="+", type=parse_count, default=STREAM_SIZES,
                        help="dataset sizes of the streaming section (default 1e6 1e7 1e9)")
    parser.add_argument("--stream-positions", type=parse_count, default=STREAM_POSITIONS,
                        help="positions served per streaming run (default 2**21)")
    parser.add_argument("--whole-max-n", type=parse_count, default=10**9,
                        help="largest n of the whole-epoch fill into a caller's array (default 1e9: 8 GB)")
    parser.add_argument("--list-max-n", type=parse_count,
                        help="largest n of the list(...) comparison (default 1e7, quick 1e6)")
    args = parser.parse_args()

    sizes = args.sizes or ([10**6, 10**7] if args.quick else list(DEFAULT_SIZES))
    if args.large and LARGE_SIZE not in sizes:
        sizes.append(LARGE_SIZE)
    if args.list_max_n is None:
        args.list_max_n = 10**6 if args.quick else 10**7
    if args.quick:
        args.repeats = min(args.repeats, 3)
        args.call_repeats = min(args.call_repeats, 40)

    torch = torch_module()
    print("# Speed")
    print()
    for line in environment_lines():
        print(f"- {line}")
    print(f"- torch: {'torch ' + torch.__version__ if torch is not None else 'not installed, its column is skipped'}")
    start_line, idle = load_line("before the run")
    print(f"- {start_line}")
    if idle is not None and idle < 0.9:
        print("- other work is running: large batches use every core, so their times here are pessimistic")
    print()

    missed = False
    wrong = False
    if not args.no_arrays:
        failures = spot_check(args.blocks)
        print("Spot check against the per-index path:", "OK" if not failures else "MISMATCH")
        for failure in failures:
            print(f"  {failure}")
        wrong = bool(failures)
        print()
        results = run_arrays(sorted(sizes), args.blocks, args.repeats, args.large_repeats, torch)
        print(f"## Whole-epoch arrays (seed {SEED}; best of {args.repeats} runs"
              + (f", {args.large_repeats} at n >= 10^8" if any(n >= LARGE_SIZE for n in sizes) else "") + ")")
        print()
        print(array_table(results))
        print()
        targets = array_targets(results)
        if targets:
            print(f"Targets at n = {format_count(TARGET_N)}:")
            for text, ok in targets:
                print(f"- {'PASS' if ok else 'FAIL'}: {text}")
                missed |= not ok
        else:
            print(f"Targets not evaluated: n = {format_count(TARGET_N)} was not measured.")
        print()

    if not args.no_sweep:
        wrong |= not run_sweep(args)

    if not args.no_streaming:
        run_streaming(args, torch)

    if not args.no_windows:
        wrong |= not run_windows(args, torch)

    if not args.no_calls:
        rows, loop, builtin = measure_calls(args.call_n, args.call_block, args.call_repeats, args.call_passes)
        print(f"## Per-index calls (n = {format_count(args.call_n)}, block {args.call_block}, "
              f"4096 random positions, best of {args.call_repeats})")
        print()
        print(call_table(rows))
        print()
        print(f"ns/iteration includes the loop `for i in idx:` itself ({loop * 1e9:.0f} ns); "
              "the net ratio takes it off both sides. For scale, a call of a built-in C method "
              f"in the same loop (`d.get(i)` on a dict) costs {builtin * 1e9:.0f} ns/iteration.")
        print()
        print("Targets (ratio <= 1.5x):")
        for cls, real, t_real, trivial, t_trivial, _, is_target in rows:
            if is_target:
                ratio = t_real / t_trivial
                print(f"- {'PASS' if ratio <= 1.5 else 'FAIL'}: {cls} `{real}` costs {ratio:.2f}x `{trivial}`")
                missed |= ratio > 1.5
        print()
        iteration = measure_iteration(args.iter_n, args.call_block, args.repeats)
        print(f"## Iteration: list(obj) over a whole epoch (n = {format_count(args.iter_n)}, block {args.call_block}, "
              f"best of {args.repeats} runs)")
        print()
        print(iteration_table(args.iter_n, iteration))
        print()
        ratio = iteration[ITERATION_TARGET] / iteration[ITERATION_BASE]
        print("Target (ratio <= 3x):")
        print(f"- {'PASS' if ratio <= 3 else 'FAIL'}: `{ITERATION_TARGET}` takes {ratio:.2f}x `{ITERATION_BASE}`")
        missed |= ratio > 3
        print()
        batches = measure_batches(args.call_n, args.call_block, [1, 16, 256, 4096, 65536], max(3, args.call_repeats // 10))
        print(f"## Batch calls: get_shuffled_indices({SEED}, {format_count(args.call_n)}, {args.call_block}, start, count) "
              f"at random starts (best of {max(3, args.call_repeats // 10)} runs of 64 calls)")
        print()
        print(batch_table(batches))
    print()
    print(load_line("After the run")[0])
    if wrong:
        return 2
    return 1 if missed and args.check else 0


if __name__ == "__main__":
    with recorded("speed.py"):
        status = main()
    sys.exit(status)
