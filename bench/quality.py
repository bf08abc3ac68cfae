"""How random and how local the shuffled orders are, next to NumPy's
permutation of the same size.

An order is the sequence of dataset indices served at positions 0 .. n-1
(what get_all_shuffled_indices returns, or permute(0), permute(1), ... of an
object). Measured here:

- uniformity over many seeds: where a fixed index lands (its position), which
  index a fixed position serves, and where two neighbouring indices x, x+1 land
  together, each as a chi-square over equal buckets of [0, n);
- correlation between consecutive epochs: Spearman's rho between the orders
  of epoch e and e+1 of a sampler (seeds SplitMix64.hash(seed, e)), position
  by position; since an order is a permutation of 0 .. n-1, its ranks are its
  values and rho is the Pearson correlation of the two arrays;
- the distance between neighbours in the order, mean |order[p+1] - order[p]|
  divided by n (1/3 for a uniformly random order), and the share of steps
  that go up (1/2);
- the I/O locality: the number of distinct storage blocks that each batch of
  256 consecutive positions touches;
- the effect of the number of Feistel rounds (0 .. 8) and of the block size;
- the randomness tables of rvxbench/randomness.py: the exact distribution over all
  orders of tiny n, parity, the two-sample test of arXiv 2106.06161, the half
  structure of the network, related seeds, epoch-to-epoch correlation, what
  more rounds cost, and the rounds each block size needs;
- windowed orders (rvxbench/windowed.py): which tests see the stratification of
  windows, against a stratified NumPy reference, and the rounds windowed
  orders need at the shapes of --window-shapes.

--check checks RVXShuffle at its default block size, window and rounds, read
from the rvx package at run time; --block-size, --window and --check-rounds
check others. With a window of more than one block it checks the windowed
order (the two-level checks of blocks do not apply: a windowed order does not
use the blocks' own networks).

Run from the project root:
    .venv/bin/python bench/quality.py
    .venv/bin/python bench/quality.py --quick
    .venv/bin/python bench/quality.py --tables mmd xor
    .venv/bin/python bench/quality.py --check --quick   # exit status 1 when a check fails
    .venv/bin/python bench/quality.py --check --quick --block-size 64 --check-rounds 13
    .venv/bin/python bench/quality.py --tables rounds-needed --needed-sizes 16 64
    .venv/bin/python bench/quality.py --check --quick --block-size 64 --window 256 --check-rounds 12
    .venv/bin/python bench/quality.py --tables stratification windowed-rounds --window-shapes 64x256 16x1024
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Callable
from functools import partial
from pathlib import Path
from typing import Protocol

import numpy as np

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

import _rvx_native as rvx  # noqa: E402
from rvxbench import randomness, windowed  # noqa: E402
from rvxbench.common import (  # noqa: E402
    add_results_option,
    chi2_sf,
    chi2_statistic,
    command_line,
    environment_lines,
    format_count,
    format_p,
    markdown_table,
    parse_count,
    write_section,
)

BATCH = 256
BASE_SEED = 42

Order = Callable[[int], np.ndarray]  # seed -> order of n indices


class Shuffle(Protocol):
    """What the per-index measurements need of an object."""

    def permute(self, index: int, /) -> int: ...
    def inverse_permute(self, index: int, /) -> int: ...


Make = Callable[[int], Shuffle]  # seed -> object


# --------------------------------------------------------------------------
# Orders


def numpy_order(n: int) -> Order:
    return lambda seed: np.random.default_rng(seed).permutation(n)


def batch_order(n: int, block: int) -> Order:
    return lambda seed: rvx.get_all_shuffled_indices(seed, n, block).astype(np.int64)


def object_order(make: Make, n: int) -> Order:
    """Order served by an object's permute(0), permute(1), ... (one call per
    position, for the objects whose rounds can be chosen)."""

    def order(seed: int) -> np.ndarray:
        obj = make(seed)
        return np.fromiter(map(obj.permute, range(n)), dtype=np.int64, count=n)

    return order


def sampler_epoch_seed(seed: int, epoch: int) -> int:
    """The seed of epoch `epoch` of the native ``Sampler(n, block, seed)``:
    SplitMix64.hash(seed, epoch). Not ``rvx.epoch_seed``, RVXShuffle's rule,
    which mixes the base seed once before."""
    return rvx.SplitMix64.hash(seed, epoch)


# --------------------------------------------------------------------------
# Uniformity over many seeds


class Landing:
    """Where fixed indices land and which indices fixed positions serve, over
    many seeds. For each seed a method reports the positions of `items` and
    of `items + 1` and the indices served at `positions`."""

    def __init__(self, n: int, seeds: int, buckets: int, pair_buckets: int):
        self.n, self.seeds, self.buckets, self.pair_buckets = n, seeds, buckets, pair_buckets
        rng = np.random.default_rng(2024)
        # First, middle and next-to-last index (so that x + 1 exists; it sits
        # in the short last block whenever the block size does not divide n),
        # plus random ones.
        extra = rng.choice(np.arange(2, n - 2), size=3, replace=False)
        self.items = np.array(sorted({0, n // 2, n - 2, *extra.tolist()}), dtype=np.int64)
        self.positions = self.items.copy()

    def from_orders(self, order: Order) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        land = np.empty((self.seeds, len(self.items)), dtype=np.int64)
        land_next = np.empty_like(land)
        served = np.empty((self.seeds, len(self.positions)), dtype=np.int64)
        for k in range(self.seeds):
            o = order(k)
            where = np.empty(self.n, dtype=np.int64)
            where[o] = np.arange(self.n)
            land[k], land_next[k], served[k] = where[self.items], where[self.items + 1], o[self.positions]
        return land, land_next, served

    def from_object(self, make: Make) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        land = np.empty((self.seeds, len(self.items)), dtype=np.int64)
        land_next = np.empty_like(land)
        served = np.empty((self.seeds, len(self.positions)), dtype=np.int64)
        items, nexts, positions = self.items.tolist(), (self.items + 1).tolist(), self.positions.tolist()
        for k in range(self.seeds):
            obj = make(k)
            land[k] = [obj.inverse_permute(x) for x in items]
            land_next[k] = [obj.inverse_permute(x) for x in nexts]
            served[k] = [obj.permute(p) for p in positions]
        return land, land_next, served

    def single(self, values: np.ndarray) -> tuple[float, int]:
        """Pooled chi-square of each column of `values` against equal buckets."""
        expected = self.seeds / self.buckets
        total = 0.0
        for column in values.T:
            counts = np.bincount(column * self.buckets // self.n, minlength=self.buckets)
            total += chi2_statistic(counts, expected)
        return total, values.shape[1] * (self.buckets - 1)

    def joint(self, first: np.ndarray, second: np.ndarray) -> tuple[float, int]:
        """Pooled chi-square of the joint bucket of two landing positions."""
        k = self.pair_buckets
        expected = self.seeds / (k * k)
        total = 0.0
        for a, b in zip(first.T, second.T):
            cells = (a * k // self.n) * k + b * k // self.n
            total += chi2_statistic(np.bincount(cells, minlength=k * k), expected)
        return total, first.shape[1] * (k * k - 1)

    def joint_residues(self, first: np.ndarray, second: np.ndarray) -> tuple[float, int]:
        """Pooled chi-square of the joint residues modulo `pair_buckets` of two
        landing positions: the low bits of a position, which coarse buckets
        never look at."""
        k = self.pair_buckets
        expected = self.seeds / (k * k)
        total = 0.0
        for a, b in zip(first.T, second.T):
            cells = (a % k) * k + b % k
            total += chi2_statistic(np.bincount(cells, minlength=k * k), expected)
        return total, first.shape[1] * (k * k - 1)

    def summary(self, land, land_next, served) -> dict[str, tuple[float, int]]:
        return {
            "landing": self.single(land),
            "served": self.single(served),
            "pair": self.joint(land, land_next),
            "pair residues": self.joint_residues(land, land_next),
        }


def format_chi2(value: tuple[float, int]) -> str:
    statistic, df = value
    return f"{statistic / df:.2f} (p {format_p(chi2_sf(statistic, df))})"


# --------------------------------------------------------------------------
# Statistics of single orders


def epoch_correlations(order: Order, seed: int, epochs: int) -> np.ndarray:
    """Spearman's rho between the orders of epochs e and e + 1, e < epochs."""
    rhos = []
    previous = order(sampler_epoch_seed(seed, 0)).astype(np.float64)
    for e in range(1, epochs + 1):
        current = order(sampler_epoch_seed(seed, e)).astype(np.float64)
        rhos.append(np.corrcoef(previous, current)[0, 1])
        previous = current
    return np.array(rhos)


def neighbour_stats(o: np.ndarray) -> tuple[float, float]:
    steps = np.diff(o)
    return float(np.abs(steps).mean() / len(o)), float((steps > 0).mean())


def blocks_per_batch(o: np.ndarray, storage_block: int) -> float:
    """Mean number of distinct storage blocks read by a batch of BATCH
    consecutive positions (the last, shorter batch left out)."""
    usable = len(o) // BATCH * BATCH
    blocks = np.sort((o[:usable] // storage_block).reshape(-1, BATCH), axis=1)
    return float(1 + (np.diff(blocks, axis=1) != 0).sum(axis=1).mean())


def rho_rms(rhos: np.ndarray, units: int) -> str:
    """Root mean square of rho in units of 1/sqrt(units - 1), the spread of
    rho between two independent uniform orders of `units` things."""
    return f"{math.sqrt(np.mean(rhos**2) * (units - 1)):.1f}"


# --------------------------------------------------------------------------
# Tables


def table_uniformity(args) -> str:
    n = args.uniform_n
    landing = Landing(n, args.seeds, args.buckets, args.pair_buckets)
    methods = [
        ("numpy permutation", partial(landing.from_orders, numpy_order(n))),
        ("SimpleShuffle / FeistelPermutation", partial(landing.from_object, partial(rvx.SimpleShuffle, n))),
    ]
    for block in args.uniform_blocks:
        methods.append((f"get_all_shuffled_indices, block {block}", partial(landing.from_orders, batch_order(n, block))))
    rows = []
    for name, run in methods:
        result = landing.summary(*run())
        rows.append([name, *(format_chi2(result[key]) for key in ("landing", "served", "pair", "pair residues"))])
    headers = ["method", "index lands at", "position serves", "x, x+1 land at", f"x, x+1 land at (mod {args.pair_buckets})"]
    title = (
        f"### Uniformity over {args.seeds} seeds (n = {format_count(n)}; {len(landing.items)} fixed indices "
        f"and positions, {args.buckets} buckets; pairs in {args.pair_buckets}x{args.pair_buckets} cells; chi2/df)"
    )
    return title + "\n\n" + markdown_table(headers, rows)


def table_orders(args) -> str:
    n, storage = args.n, args.storage_block
    methods = [("numpy permutation", numpy_order(n), n), ("block 1 (one network over n)", batch_order(n, 1), n)]
    methods += [(f"block {b}", batch_order(n, b), -(-n // b)) for b in args.order_blocks]
    rows = []
    for name, order, units in methods:
        rhos = epoch_correlations(order, BASE_SEED, args.epochs)
        o = order(sampler_epoch_seed(BASE_SEED, 0))
        distance, up = neighbour_stats(o)
        rows.append([name, f"{rhos.mean():+.1e}", rho_rms(rhos, n), rho_rms(rhos, units), f"{distance:.4f}", f"{up:.3f}",
                     f"{blocks_per_batch(o, storage):.2f}"])
    headers = [
        "order",
        "epoch rho: mean",
        "rms x sqrt(n)",
        "rms x sqrt(blocks)",
        "neighbour distance / n",
        "up steps",
        f"blocks of {storage} per batch of {BATCH}",
    ]
    title = (
        f"### Orders of n = {format_count(n)} ({args.epochs} pairs of consecutive epochs of seed {BASE_SEED}; "
        "block shuffles from get_all_shuffled_indices)"
    )
    return title + "\n\n" + markdown_table(headers, rows)


def table_rounds_feistel(args) -> str:
    n = args.rounds_n
    landing = Landing(n, args.seeds, args.buckets, args.pair_buckets)
    rows = []
    for rounds in args.rounds:
        make = partial(rvx.FeistelPermutation, domain_size=n, rounds=rounds)
        result = landing.summary(*landing.from_object(make))
        order = object_order(make, n)
        rhos = epoch_correlations(order, BASE_SEED, args.round_epochs)
        distance, up = neighbour_stats(order(sampler_epoch_seed(BASE_SEED, 0)))
        rows.append(
            [rounds, *(format_chi2(result[key]) for key in ("landing", "served", "pair", "pair residues")),
             rho_rms(rhos, n), f"{distance:.4f}", f"{up:.3f}"]
        )
    headers = ["rounds", "index lands at", "position serves", "x, x+1 land at", f"x, x+1 land at (mod {args.pair_buckets})",
               "epoch rho rms x sqrt(n)", "neighbour distance / n", "up steps"]
    title = (
        f"### Rounds: FeistelPermutation(seed, n, rounds), n = {format_count(n)} "
        f"(chi2/df over {args.seeds} seeds; {args.round_epochs} epoch pairs)"
    )
    return title + "\n\n" + markdown_table(headers, rows)


def table_rounds_blocks(args) -> str:
    n, block = args.rounds_n, args.rounds_block
    landing = Landing(n, args.seeds, args.buckets, args.pair_buckets)
    rows = []
    for rounds in args.rounds:
        make = partial(rvx.IOBlockShuffle, n, block, rounds=rounds)
        result = landing.summary(*landing.from_object(make))
        order = object_order(make, n)
        rhos = epoch_correlations(order, BASE_SEED, args.round_epochs)
        o = order(sampler_epoch_seed(BASE_SEED, 0))
        distance, up = neighbour_stats(o)
        block_order = np.array(make(sampler_epoch_seed(BASE_SEED, 0)).get_block_order())
        rows.append(
            [rounds, *(format_chi2(result[key]) for key in ("landing", "served", "pair residues")),
             rho_rms(rhos, -(-n // block)), f"{distance:.4f}", f"{up:.3f}", f"{(np.diff(block_order) > 0).mean():.2f}",
             f"{blocks_per_batch(o, block):.2f}"]
        )
    headers = ["rounds", "index lands at", "position serves", f"x, x+1 land at (mod {args.pair_buckets})",
               "epoch rho rms x sqrt(blocks)", "neighbour distance / n", "up steps", "block order up steps",
               f"blocks per batch of {BATCH}"]
    title = (
        f"### Rounds: IOBlockShuffle(n, {block}, seed, rounds), n = {format_count(n)}, "
        f"{-(-n // block)} blocks (chi2/df over {args.seeds} seeds; {args.round_epochs} epoch pairs)"
    )
    return title + "\n\n" + markdown_table(headers, rows)


def table_block_sizes(args) -> str:
    n = args.n
    landing = Landing(n, args.seeds, args.buckets, args.pair_buckets)
    numpy_first = numpy_order(n)(sampler_epoch_seed(BASE_SEED, 0))
    rows = []
    for block in args.block_sizes:
        result = landing.summary(*landing.from_object(partial(rvx.IOBlockShuffle, n, block)))
        order = batch_order(n, block)
        rhos = epoch_correlations(order, BASE_SEED, args.epochs)
        o = order(sampler_epoch_seed(BASE_SEED, 0))
        distance, up = neighbour_stats(o)
        # Reading the dataset in storage order is as local as an order can be.
        ideal = blocks_per_batch(np.arange(n), block)
        rows.append(
            [block, -(-n // block), format_chi2(result["landing"]), format_chi2(result["pair"]), rho_rms(rhos, n),
             rho_rms(rhos, -(-n // block)),
             f"{distance:.4f}", f"{blocks_per_batch(o, block):.2f}", f"{ideal:.2f}", f"{blocks_per_batch(numpy_first, block):.1f}"]
        )
    headers = ["block", "blocks", "index lands at", "x, x+1 land at", "epoch rho rms x sqrt(n)", "x sqrt(blocks)", "neighbour distance / n",
               f"blocks per batch of {BATCH}", "same, unshuffled", "numpy permutation, same blocks"]
    title = (
        f"### Block size, n = {format_count(n)}, 6 rounds (chi2/df over {args.seeds} seeds, "
        f"per-index IOBlockShuffle; order statistics from get_all_shuffled_indices, {args.epochs} epoch pairs)"
    )
    return title + "\n\n" + markdown_table(headers, rows)


TABLES = {
    "uniformity": table_uniformity,
    "orders": table_orders,
    "rounds-feistel": table_rounds_feistel,
    "rounds-blocks": table_rounds_blocks,
    "block-sizes": table_block_sizes,
    "sn": randomness.table_sn,
    "parity": randomness.table_parity,
    "mmd": randomness.table_mmd,
    "xor": randomness.table_xor,
    "related": randomness.table_related,
    "epochs": randomness.table_epochs,
    "speed": randomness.table_speed,
    "rounds-needed": randomness.table_rounds_needed,
    "stratification": windowed.table_stratification,
    "windowed-rounds": windowed.table_windowed_rounds,
}


def size_and_block(text: str) -> tuple[int, int]:
    n, block = text.split(":")
    return parse_count(n), parse_count(block)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=int, default=2000, help="seeds of the uniformity tests (default 2000)")
    parser.add_argument("--buckets", type=int, default=20, help="buckets of a landing position (default 20)")
    parser.add_argument("--pair-buckets", type=int, default=8, help="buckets per axis of a joint landing (default 8)")
    parser.add_argument("--uniform-n", type=parse_count, default=10**5, help="dataset size of the uniformity table (default 1e5)")
    parser.add_argument("--uniform-blocks", nargs="+", type=int, default=[1024, 1000], help="block sizes in the uniformity table")
    parser.add_argument("-n", "--n", type=parse_count, default=10**6, help="dataset size of the order and block tables (default 1e6)")
    parser.add_argument("--order-blocks", nargs="+", type=int, default=[1024, 65536], help="block sizes in the order table")
    parser.add_argument("--storage-block", type=int, default=1024, help="storage block for the locality column of the order table")
    parser.add_argument("--epochs", type=int, default=16, help="pairs of consecutive epochs (default 16)")
    parser.add_argument("--rounds", nargs="+", type=int, default=list(range(9)), help="rounds to compare (default 0..8)")
    parser.add_argument("--rounds-n", type=parse_count, default=10**5, help="dataset size of the rounds tables (default 1e5)")
    parser.add_argument("--rounds-block", type=int, default=1024, help="block size of the rounds table (default 1024)")
    parser.add_argument("--round-epochs", type=int, default=4, help="epoch pairs per row of the rounds tables (default 4)")
    parser.add_argument("--block-sizes", nargs="+", type=int, default=[1, 64, 256, 1024, 4096, 65536], help="block sizes to compare")
    counts = partial(parser.add_argument, type=parse_count)
    counts("--sn-seeds", default=10**6, help="seeds per row of the tables over all n! orders (default 1e6)")
    parser.add_argument("--sn-sizes", nargs="+", type=int, default=[4, 5, 6, 8], help="n of those tables")
    parser.add_argument("--sn-rounds", nargs="+", type=int, default=list(range(2, 17)), help="their rounds (default 2..16)")
    counts("--parity-seeds", default=2000, help="seeds per size of the parity table (default 2000)")
    parser.add_argument("--parity-sizes", nargs="+", type=parse_count,
                        default=[15, 16, 17, 63, 64, 65, 255, 256, 257, 977, 1000, 1023, 1024, 1025], help="n of the parity table")
    parser.add_argument("--parity-rounds", nargs="+", type=int, default=[6, 12, 24], help="rounds of the parity table")
    parser.add_argument("--parity-epochs", nargs="+", type=size_and_block, default=[(2**20, 1024), (10**6, 1024)],
                        help="whole epochs whose parity is counted, as n:block")
    parser.add_argument("--parity-epoch-count", type=int, default=16, help="epochs per whole-epoch parity row (default 16)")
    counts("--mmd-samples", default=10**5, help="orders per cell of the two-sample test (default 1e5)")
    counts("--mmd-tiny-samples", default=10**6, help="the same for n <= 16 (default 1e6)")
    parser.add_argument("--mmd-sizes", nargs="+", type=int, default=[5, 100, 1000], help="n of the two-sample test")
    parser.add_argument("--mmd-rounds", nargs="+", type=int, default=[*range(2, 13), 14, 16, 24], help="its rounds")
    counts("--xor-samples", default=10**5, help="orders per row of the half-structure test (default 1e5)")
    parser.add_argument("--xor-sizes", nargs="+", type=int, default=[16, 100, 1000], help="n of the half-structure test")
    parser.add_argument("--xor-rounds", nargs="+", type=int, default=[*range(2, 17), 24], help="its rounds")
    parser.add_argument("--needed-sizes", nargs="*", type=parse_count, default=[16, 32, 64, 128, 256, 1024],
                        help="block sizes of the rounds-needed table")
    parser.add_argument("--needed-rounds", nargs="+", type=int, default=[6, *range(9, 18)],
                        help="its rounds (default 6, 9..17)")
    counts("--needed-samples", default=4 * 10**6,
           help="keys at block size 16 (default 4e6); a block of n items gets 16/n as many, at least --needed-min-samples")
    counts("--needed-min-samples", default=10**5, help="keys at least (default 1e5)")
    counts("--needed-tiny-samples", default=10**6, help="seeds of its short last blocks (default 1e6)")
    counts("--related-seeds", default=100, help="random seeds s of the related-seed tables (default 100)")
    counts("--related-n", default=10**4, help="dataset size of the related-seed tables (default 1e4)")
    counts("--related-block", default=256, help="their block size (default 256)")
    parser.add_argument("--related-epochs", type=int, default=64, help="epochs compared per seed (default 64)")
    counts("--related-simple-n", default=4096, help="SimpleShuffle size of the related-seed table (default 4096 = 4^6)")
    counts("--epoch-n", default=10**6, help="dataset size of the epoch-to-epoch table (default 1e6)")
    counts("--epoch-block", default=1024, help="its block size (default 1024)")
    parser.add_argument("--epoch-pairs", type=int, default=64, help="pairs of consecutive epochs (default 64)")
    counts("--speed-n", default=10**6, help="dataset size of the cost table (default 1e6)")
    counts("--speed-positions", default=10**5, help="positions timed per-index (default 1e5)")
    parser.add_argument("--speed-rounds", nargs="+", type=int, default=[6, 8, 11, 12, 16, 24], help="rounds of the cost table")
    counts("--speed-block", default=1024, help="block size of the cost table (default 1024)")
    parser.add_argument("--speed-repeats", type=int, default=5, help="best of this many runs (default 5)")
    parser.add_argument("--tables", nargs="+", choices=list(TABLES), default=list(TABLES), help="tables to print (default all)")
    parser.add_argument("--quick", action="store_true", help="fewer seeds and smaller sizes")
    parser.add_argument("--check", action="store_true",
                        help="instead of tables, check RVXShuffle at its default block size, window and rounds (read "
                             "from rvx): its full and short blocks' orders, related seeds and epoch correlation, or with a "
                             "window of several blocks the windowed order; exit status 1 when a check fails")
    parser.add_argument("--block-size", type=parse_count, help="block size that --check checks (default: RVXShuffle's)")
    parser.add_argument("--window", type=parse_count, help="window (blocks) that --check checks (default: RVXShuffle's)")
    parser.add_argument("--check-rounds", type=int, help="rounds that --check checks (default: RVXShuffle's)")
    counts("--check-samples", default=10**5, help="orders per statistical check (default 1e5; 2e4 with --quick)")
    parser.add_argument("--window-shapes", nargs="+", type=windowed.parse_shape, default=[(64, 256), (16, 1024), (256, 64)],
                        help="block x window shapes of the windowed tables (default 64x256 16x1024 256x64)")
    counts("--window-n", default=250_000, help="dataset size of the windowed tables and checks (default 250000)")
    counts("--window-samples", default=150, help="orders per whole-order windowed test (default 150)")
    counts("--window-network-samples", default=400,
           help="keys per network test at a window's length (default 400; more for short strata)")
    counts("--window-key-samples", default=20, help="epoch keys whose networks are compared with each other (default 20)")
    counts("--window-mallows-limit", default=4096, help="longest network that faces the two-sample test (default 4096)")
    parser.add_argument("--window-rounds", type=int, help="rounds of the stratification table (default: RVXShuffle's)")
    parser.add_argument("--window-needed-rounds", nargs="+", type=int, default=[6, 8, 10, 11, 12, 13, 15],
                        help="rounds of the windowed rounds-needed table (default 6 8 10 .. 13 15)")
    add_results_option(parser)
    args = parser.parse_args()
    if args.window_rounds is None:
        args.window_rounds = randomness.default_configuration()[1]
    if args.results is not None:
        # The rounds-needed verdicts live beside the results they belong to.
        args.rounds_needed_path = args.results.parent / randomness.ROUNDS_NEEDED.name
    if args.quick:
        args.seeds = min(args.seeds, 400)
        args.buckets = min(args.buckets, 10)
        args.pair_buckets = min(args.pair_buckets, 4)
        args.uniform_n = min(args.uniform_n, 2 * 10**4)
        args.n = min(args.n, 2 * 10**5)
        args.rounds_n = min(args.rounds_n, 2 * 10**4)
        args.epochs = min(args.epochs, 4)
        args.round_epochs = min(args.round_epochs, 2)
        args.sn_seeds = min(args.sn_seeds, 10**5)
        args.parity_seeds = min(args.parity_seeds, 500)
        args.parity_epoch_count = min(args.parity_epoch_count, 4)
        args.mmd_samples = min(args.mmd_samples, 10**4)
        args.mmd_tiny_samples = min(args.mmd_tiny_samples, 10**5)
        args.xor_samples = min(args.xor_samples, 10**4)
        args.needed_samples = min(args.needed_samples, 10**5)
        args.needed_min_samples = min(args.needed_min_samples, 2 * 10**4)
        args.needed_tiny_samples = min(args.needed_tiny_samples, 10**5)
        args.related_seeds = min(args.related_seeds, 8)
        args.related_epochs = min(args.related_epochs, 16)
        args.epoch_n = min(args.epoch_n, 10**5)
        args.epoch_pairs = min(args.epoch_pairs, 32)
        args.speed_n = min(args.speed_n, 10**5)
        args.speed_positions = min(args.speed_positions, 10**4)
        args.speed_repeats = min(args.speed_repeats, 3)
        args.check_samples = min(args.check_samples, 2 * 10**4)
        args.window_n = min(args.window_n, 10**5)
        args.window_samples = min(args.window_samples, 100)
        args.window_key_samples = min(args.window_key_samples, 10)
    if args.check:
        return 1 if randomness.run_check(args) else 0

    print("# Quality")
    print()
    for line in environment_lines():
        print(f"- {line}")
    print()
    print("chi2/df is near 1 for a uniform distribution (p is its upper tail); "
          "'epoch rho rms x sqrt(n)' is near 1 for independent uniform orders of n items, "
          "'x sqrt(blocks)' for independent uniform orders of the blocks.")
    print()
    for name in args.tables:
        start = time.perf_counter()
        text = TABLES[name](args)
        print(text)
        print()
        if args.results is not None:
            write_section(args.results, f"quality.py {name}", command_line(), text)
        print(f"  ({name}: {time.perf_counter() - start:.1f} s)", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
