"""The randomness tables of bench/quality.py: what the shuffled orders are,
measured against NumPy's Generator.permutation of the same size with the same
number of samples, and the checks that `quality.py --check` runs.

- exact distribution over all n! orders of tiny n (4, 5, 6, 8);
- parity: the share of even orders, at sizes at and near 4^h and for whole
  epochs;
- the two-sample test of arXiv 2106.06161 (bandwidth-optimal GPU shuffling):
  the Mallows kernel exp(-lambda * d / C(n, 2)) with lambda = 5 and d the
  number of discordant pairs, averaged over pairs of orders from seeds
  (2i, 2i+1) and compared with its exact mean under uniform orders; the z score
  is that difference over its standard error;
- the half structure: how often pi(x) XOR pi(y) equals x XOR y for index pairs
  that differ inside one half of the network, and over every pair (the
  differential);
- the rounds each block size needs: every test above that depends on the
  domain of one network, at the length of a full block and of short last
  blocks, for each round count;
- related seeds: what orders of seeds s and s + 1, s XOR 1, s XOR (rounds - 1)
  and s XOR 2^63 share;
- the correlation between the orders of consecutive epochs;
- what more rounds cost.

The Feistel orders come from the vectorised model in _model.py, which is
checked bit for bit against the module (tests/test_quality_model.py, and at
the start of every --check run).
"""

from __future__ import annotations

import inspect
import itertools
import json
import math
import time
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

import numpy as np

import _rvx_native as native

from . import model as _model
from .common import best_of_interleaved, chi2_sf, chi2_statistic, format_p, markdown_table

MASK64 = 2**64 - 1
LAMBDA = 5.0
CHUNK = 2048  # keys per pass of the model: (CHUNK, 4^h) arrays stay small


def random_seeds(count: int, stream: int) -> np.ndarray:
    """`count` random 64-bit seeds, the same ones in every run."""
    return np.random.default_rng([2106, stream]).integers(0, 2**64, size=count, dtype=np.uint64)


def chunks(keys: np.ndarray, size: int = CHUNK) -> Iterator[np.ndarray]:
    for start in range(0, len(keys), size):
        yield keys[start:start + size]


def numpy_orders(n: int, count: int, stream: int) -> np.ndarray:
    """`count` orders of n from one NumPy generator's permutation()."""
    rng = np.random.default_rng([2024, stream])
    out = np.empty((count, n), dtype=np.int64)
    for i in range(count):
        out[i] = rng.permutation(n)
    return out


def numpy_paired_orders(n: int, pairs: int) -> np.ndarray:
    """Orders of NumPy generators seeded 0, 1, 2, ...: the seed pairing of the
    paper, for NumPy."""
    out = np.empty((2 * pairs, n), dtype=np.int64)
    for i in range(2 * pairs):
        out[i] = np.random.default_rng(i).permutation(n)
    return out


def even_walk_limit(n: int, big: int) -> tuple[float, float]:
    """Total variation distance from uniform, and share of even orders, of
    the orders of [0, n) that cycle walking makes from a uniformly random even
    permutation of [0, big). Walking yields the values below n in the order of
    their cycles; building each permutation of big from one order of n, by
    inserting big - n values one at a time (each into a cycle, which flips the
    sign, or as a cycle of its own), gives
    P(order) = 1/n! + sign(order) * (-1)^(big - n) * 2t / n!  with
    t = n (n - 1) / (2 big (big - 1)): the distance is t, the even share
    1/2 + (-1)^(big - n) t."""
    t = n * (n - 1) / (2 * big * (big - 1))
    return t, 0.5 + (-1) ** (big - n) * t


def feistel_limit(n: int) -> tuple[float, float]:
    """The best a Feistel network over [0, 4^h) can do for n: every network of
    two halves of h >= 2 bits is an even permutation of its 4^h values (each
    round XORs one half with a function of the other, a product of an even
    number of swaps), so at best it is uniform over those. With h = 1 (n <= 4)
    rounds reach odd permutations too, and the limit is uniform."""
    h = _model.half_bits(n)
    if h < 2 or n < 2:
        return 0.0, 0.5
    return even_walk_limit(n, 1 << (2 * h))


def z_score(values: np.ndarray, expected: float) -> float:
    values = np.asarray(values, dtype=np.float64)
    return float((values.mean() - expected) / (values.std(ddof=1) / math.sqrt(len(values))))


# --------------------------------------------------------------------------
# Exact distribution over S_n


class OrderCounts:
    """Counts of each of the n! orders, with the statistics read from them."""

    def __init__(self, n: int):
        self.n, self.cells = n, math.factorial(n)
        self.odd = _model.parities_of_all(n).astype(bool)
        self.counts = np.zeros(self.cells, dtype=np.int64)

    def add(self, orders: np.ndarray) -> None:
        self.counts += np.bincount(_model.lehmer_rank(orders), minlength=self.cells)

    def uniform(self) -> tuple[float, int]:
        return chi2_statistic(self.counts, self.counts.sum() / self.cells), self.cells - 1

    def within_parity(self) -> tuple[float, int]:
        """Against uniform inside each parity class, whatever the classes' sizes."""
        total, odd_total = self.counts.sum(), self.counts[self.odd].sum()
        within = np.where(self.odd, odd_total, total - odd_total) / (self.cells / 2)
        return chi2_statistic(self.counts, within), self.cells - 2

    def summary(self) -> dict[str, str]:
        total = self.counts.sum()
        expected = total / self.cells
        chi2 = chi2_statistic(self.counts, expected)
        tv = 0.5 * np.abs(self.counts / total - 1 / self.cells).sum()
        odd_total = self.counts[self.odd].sum()
        # Uniform inside each parity class, whatever the classes' sizes.
        within = np.where(self.odd, odd_total, total - odd_total) / (self.cells / 2)
        within_chi2 = chi2_statistic(self.counts, within)
        return {
            "chi2/df": format_ratio(chi2, self.cells - 1),
            "TV": f"{tv:.3f}",
            "even": f"{1 - odd_total / total:.3f}",
            "within parity": format_ratio(within_chi2, self.cells - 2),
        }


def format_ratio(statistic: float, df: int) -> str:
    return f"{statistic / df:.2f} (p {format_p(chi2_sf(statistic, df))})"


def table_sn(args) -> str:
    parts = []
    for n in args.sn_sizes:
        modes = {"consecutive": np.arange(args.sn_seeds, dtype=np.uint64), "random": random_seeds(args.sn_seeds, n)}
        counts = {(mode, r): OrderCounts(n) for mode in modes for r in args.sn_rounds}
        for mode, keys in modes.items():
            for chunk in chunks(keys, 1 << 15):
                for r, orders in _model.orders_by_rounds(chunk, n, args.sn_rounds):
                    counts[mode, r].add(orders)
        columns = ["chi2/df", "TV", "even", "within parity"]
        rows = [[r, *(counts[mode, r].summary()[c] for mode in modes for c in columns)] for r in args.sn_rounds]
        null = []
        for stream in (1, 2):
            c = OrderCounts(n)
            c.add(numpy_orders(n, args.sn_seeds, stream))
            null.append(c.summary())
        rows.append(["numpy permutation", *(s[c] for s in null for c in columns)])
        tv, even = feistel_limit(n)
        limit = ["—", f"{tv:.3f}", f"{even:.3f}", "uniform"]
        rows.append(["limit of any round count", *limit, *limit])
        headers = ["rounds", *(f"{mode}: {c}" for mode in modes for c in columns)]
        h = _model.half_bits(n)
        parts.append(
            f"### All {math.factorial(n)} orders of n = {n} (network over 4^{h} = {1 << 2 * h} values), "
            f"{args.sn_seeds} seeds 0 .. {args.sn_seeds - 1} (consecutive) and {args.sn_seeds} random seeds\n\n"
            + markdown_table(headers, rows)
        )
    return "\n\n".join(parts) + "\n\n" + (
        "TV is the total variation distance from the uniform distribution over the n! orders; the NumPy rows show\n"
        "its floor from sampling noise at this sample count (two independent streams). 'even' is the share of even\n"
        "orders, 'within parity' the chi2/df of the orders against uniform inside each parity class. The limit row\n"
        "is a network that is uniform over all even permutations of its 4^h values, after cycle walking."
    )


# --------------------------------------------------------------------------
# Parity


def table_parity(args) -> str:
    keys = random_seeds(args.parity_seeds, 3)
    rows = []
    for n in args.parity_sizes:
        share = {}
        for chunk in chunks(keys, max(16, CHUNK * 256 // n)):
            for r, orders in _model.orders_by_rounds(chunk, n, args.parity_rounds):
                share[r] = share.get(r, 0) + int((_model.parity(orders) == 0).sum())
        numpy_even = float((_model.parity(numpy_orders(n, args.parity_seeds, 4)) == 0).mean())
        h = _model.half_bits(n)
        rows.append([n, f"4^{h} = {1 << 2 * h}", *(f"{share[r] / len(keys):.3f}" for r in args.parity_rounds),
                     f"{feistel_limit(n)[1]:.3f}", f"{numpy_even:.3f}"])
    headers = ["n", "network over", *(f"even, {r} rounds" for r in args.parity_rounds), "limit", "numpy permutation"]
    title = (f"### Share of even orders: FeistelPermutation(seed, n, rounds) over {args.parity_seeds} random seeds "
             "(an intra-block order is one of these with n = its block length; a block order, with n = the block count)")

    epoch_rows = []
    for n, block in args.parity_epochs:
        even = [int(_model.parity(native.get_all_shuffled_indices(native.SplitMix64.hash(42, e), n, block)
                                  .astype(np.int64)[None, :])[0] == 0) for e in range(args.parity_epoch_count)]
        numpy_even = [int(_model.parity(np.random.default_rng([7, e]).permutation(n)[None, :])[0] == 0)
                      for e in range(args.parity_epoch_count)]
        epoch_rows.append([f"n = {n}, block {block}", f"{sum(even)} of {len(even)}",
                           f"{sum(numpy_even)} of {len(numpy_even)}"])
    epoch_title = (f"### Even whole epochs: get_all_shuffled_indices(SplitMix64.hash(42, e), n, block), "
                   f"epochs 0 .. {args.parity_epoch_count - 1} (6 rounds)")
    return (title + "\n\n" + markdown_table(headers, rows) + "\n\n" + epoch_title + "\n\n"
            + markdown_table(["epoch", "even", "numpy permutation, even"], epoch_rows))


# --------------------------------------------------------------------------
# The two-sample test with the Mallows kernel


def mallows(first: np.ndarray, second: np.ndarray, n: int) -> np.ndarray:
    return np.exp(-LAMBDA * _model.kendall_distance(first, second) / _model.pairs(n))


def mmd_z(kernel: np.ndarray, n: int) -> float:
    """z of the mean kernel between paired orders against its value for
    uniform orders: the estimate of MMD^2 between the orders' distribution
    and the uniform one, over its standard error."""
    return z_score(kernel, _model.mallows_mean(n, LAMBDA))


def feistel_mmd(n: int, keys: np.ndarray, rounds: list[int]) -> dict[int, float]:
    """z for each round count; orders of keys[2i] and keys[2i+1] are paired."""
    kernel: dict[int, list[np.ndarray]] = {r: [] for r in rounds}
    for chunk in chunks(keys, max(64, CHUNK * 128 // n * 2)):
        for r, orders in _model.orders_by_rounds(chunk, n, rounds):
            kernel[r].append(mallows(orders[0::2], orders[1::2], n))
    return {r: mmd_z(np.concatenate(k), n) for r, k in kernel.items()}


def mmd_samples(args, n: int) -> int:
    """Orders per cell: more for tiny n, where each order is cheap and the
    differences are small."""
    return args.mmd_tiny_samples if n <= 16 else args.mmd_samples


def table_mmd(args) -> str:
    columns = {}
    numpy_row = []
    for n in args.mmd_sizes:
        samples = mmd_samples(args, n)
        columns[n, "paired"] = feistel_mmd(n, np.arange(samples, dtype=np.uint64), args.mmd_rounds)
        columns[n, "random"] = feistel_mmd(n, random_seeds(samples, 5), args.mmd_rounds)
        paired = numpy_paired_orders(n, samples // 2)
        independent = numpy_orders(n, samples, 6)
        numpy_row += [f"{mmd_z(mallows(o[0::2], o[1::2], n), n):+.1f}" for o in (paired, independent)]
    headers = ["rounds", *(f"n = {n}, {mode} seeds" for n in args.mmd_sizes for mode in ("paired", "random"))]
    rows = [[r, *(f"{columns[n, mode][r]:+.1f}" for n in args.mmd_sizes for mode in ("paired", "random"))]
            for r in args.mmd_rounds]
    rows.append(["numpy permutation", *numpy_row])
    counts = ", ".join(f"{mmd_samples(args, n)} at n = {n}" for n in args.mmd_sizes)
    return (
        f"### Two-sample test of arXiv 2106.06161 (z; orders per cell: {counts}; |z| >= 4 fails)\n\n"
        + markdown_table(headers, rows) + "\n\n"
        "Each pair of orders gives the Mallows kernel exp(-5 d / C(n, 2)), d the number of item pairs the two orders\n"
        "put in opposite order; z compares their mean with its exact value for uniform orders. Paired seeds are the\n"
        "paper's: FeistelPermutation seeds 2i and 2i+1 (for NumPy, default_rng(2i) and default_rng(2i+1)); random\n"
        "seeds are independent 64-bit values (for NumPy, one generator)."
    )


# --------------------------------------------------------------------------
# The half structure


class HalfStructure:
    """How often pi(x) XOR pi(y) == x XOR y: for the index pairs that differ
    in one half of the network only, for the pairs (2i, 2i+1), and for every
    pair of indices (the differential of each difference d, pooled over d).

    pi(x) ^ pi(y) == x ^ y exactly when x ^ pi(x) == y ^ pi(y), so the pairs
    are counted as equal keys (x ^ pi(x), the other half of x) in one sort,
    and over every pair as equal values of x ^ pi(x)."""

    def __init__(self, n: int):
        self.n, self.h = n, _model.half_bits(n)
        x = np.arange(n)
        partner = np.array([int(((x ^ d) < n).sum()) for d in range(1 << (2 * self.h))])  # c_d: x < n with x ^ d < n
        within = [d for d in range(1, 1 << (2 * self.h)) if d < (1 << self.h) or d & ((1 << self.h) - 1) == 0]
        # A pair {x, x ^ d} lands on values with the same XOR with probability c_d / (n (n - 1)).
        self.expected = sum(partner[d] ** 2 / 2 for d in within) / (n * (n - 1))
        self.expected_adjacent = (n // 2) * partner[1] / (n * (n - 1))
        self.expected_every = float((partner[1:].astype(np.float64) ** 2).sum() / 2 / (n * (n - 1)))

    def counts(self, orders: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        n, h = self.n, self.h
        x = np.arange(n)
        u = np.asarray(orders, dtype=np.int64) ^ x
        total = np.zeros(len(u), dtype=np.int64)
        for other_half in (x >> h, x & ((1 << h) - 1)):
            total += equal_pairs((u << h) | other_half)
        adjacent = (u[:, 0:n - 1:2] == u[:, 1:n:2]).sum(axis=1)
        return total, adjacent, equal_pairs(u)

    def zs(self, within: np.ndarray, adjacent: np.ndarray, every: np.ndarray) -> tuple[float, float, float]:
        return (z_score(within, self.expected), z_score(adjacent, self.expected_adjacent),
                z_score(every, self.expected_every))

    def resolution(self, within: np.ndarray, adjacent: np.ndarray, every: np.ndarray) -> tuple[float, float, float]:
        """The relative excess of each count that would show at |z| = 4 with
        this many orders."""
        return tuple(4 * float(v.std(ddof=1)) / (e * math.sqrt(len(v)))
                     for v, e in ((within, self.expected), (adjacent, self.expected_adjacent), (every, self.expected_every)))

    def row(self, within: np.ndarray, adjacent: np.ndarray, every: np.ndarray) -> list[str]:
        zs = self.zs(within, adjacent, every)
        excess = (within.mean() / self.expected, adjacent.mean() / self.expected_adjacent,
                  every.mean() / self.expected_every)
        return [cell for e, z in zip(excess, zs) for cell in (f"{e - 1:+.1%}", f"{z:+.1f}")]


def equal_pairs(keys: np.ndarray) -> np.ndarray:
    """Number of pairs of equal values in each row. In a sorted row, a run of
    L equal values holds L - k pairs (i, i + k) of equal values for each k,
    L (L - 1) / 2 in all, so the counts for k = 1, 2, ... add up to the answer
    (runs are short: the loop stops at the longest). Keys below 2^16 sort as
    uint16, which NumPy sorts by radix."""
    keys = np.asarray(keys)
    dtype = np.uint16 if keys.size and int(keys.min()) >= 0 and int(keys.max()) < 1 << 16 else np.int64
    keys = np.sort(keys.astype(dtype), axis=1, kind="stable")
    total = np.zeros(len(keys), dtype=np.int64)
    for k in range(1, keys.shape[1]):
        same = (keys[:, k:] == keys[:, :-k]).sum(axis=1)
        if not same.any():
            break
        total += same
    return total


def feistel_half_structure(n: int, keys: np.ndarray, rounds: list[int]) -> dict[int, list[str]]:
    test = HalfStructure(n)
    parts: dict[int, list[tuple[np.ndarray, ...]]] = {r: [] for r in rounds}
    for chunk in chunks(keys, max(64, CHUNK * 256 // n)):
        for r, orders in _model.orders_by_rounds(chunk, n, rounds):
            parts[r].append(test.counts(orders))
    return {r: test.row(*(np.concatenate(c) for c in zip(*p))) for r, p in parts.items()}


def table_xor(args) -> str:
    out = []
    for n in args.xor_sizes:
        test = HalfStructure(n)
        rows_by_round = feistel_half_structure(n, random_seeds(args.xor_samples, 8), args.xor_rounds)
        rows = [[r, *rows_by_round[r]] for r in args.xor_rounds]
        rows.append(["numpy permutation", *test.row(*test.counts(numpy_orders(n, args.xor_samples, 9)))])
        headers = ["rounds", "one-half pairs: excess", "z", "pairs (2i, 2i+1): excess", "z", "every pair: excess", "z"]
        out.append(
            f"### Half structure, n = {n} (halves of {test.h} bits; {args.xor_samples} random seeds; "
            f"{test.expected:.1f}, {test.expected_adjacent:.2f} and {test.expected_every:.1f} matches per order "
            "expected)\n\n"
            + markdown_table(headers, rows)
        )
    return "\n\n".join(out) + "\n\n" + (
        "Excess is how much more often than for a uniform order pi(x) XOR pi(y) equals x XOR y, over the index pairs\n"
        "x, y that differ in one half of the network only, over the pairs (2i, 2i+1), and over every pair x, y."
    )


# --------------------------------------------------------------------------
# The rounds a block size needs


# A cell fails when its two-sided p is below that of |z| = 4. Over N cells of
# uniform orders, the chance that any fails is at most N * FAIL_P (Bonferroni).
FAIL_P = math.erfc(4 / math.sqrt(2))
TINY_SIZES = (2, 3, 4, 5, 6, 7, 8)


class Cell:
    """One test of one configuration: what it shows and its p value."""

    def __init__(self, name: str, shown: str, p: float):
        self.name, self.shown, self.p = name, shown, p

    @classmethod
    def z(cls, name: str, z: float) -> "Cell":
        return cls(name, f"{z:+.1f}", math.erfc(abs(z) / math.sqrt(2)))

    @classmethod
    def chi2(cls, name: str, statistic: float, df: int) -> "Cell":
        return cls(name, f"{statistic / df:.2f}", chi2_sf(statistic, df))

    @property
    def failed(self) -> bool:
        return self.p < FAIL_P

    def __str__(self) -> str:
        return f"{self.name} {self.shown} (p {format_p(self.p)})"


class Landing:
    """Where the items of a domain of n land, over many orders: the counts of
    (x, pi(x)) in K x K cells, K = min(n, 32), with x and pi(x) cut into K
    ranges (their high bits) or taken modulo K (their low bits).

    The sum of S uniform permutation matrices has covariance S / (n - 1) times
    the doubly centred projection, so Pearson's statistic times (n - 1) / n is
    chi-square with (K - 1)^2 degrees of freedom, for ranges of any sizes."""

    def __init__(self, n: int):
        self.n, self.k = n, min(n, 32)
        x = np.arange(n)
        self.cuts = {"high": x * self.k // n}
        if n > self.k:
            self.cuts["low"] = x % self.k
        self.counts = {name: np.zeros(self.k * self.k, dtype=np.int64) for name in self.cuts}
        self.orders = 0

    def add(self, orders: np.ndarray) -> None:
        self.orders += len(orders)
        for name, cut in self.cuts.items():
            cells = cut[None, :] * self.k + cut[np.asarray(orders, dtype=np.int64)]
            self.counts[name] += np.bincount(cells.reshape(-1), minlength=self.k * self.k)

    def cells(self) -> list[Cell]:
        out = []
        for name, cut in self.cuts.items():
            size = np.bincount(cut, minlength=self.k).astype(np.float64)
            expected = self.orders * np.outer(size, size).reshape(-1) / self.n
            statistic = chi2_statistic(self.counts[name], expected) * (self.n - 1) / self.n
            out.append(Cell.chi2(f"landing, {name} bits", statistic, (self.k - 1) ** 2))
        return out


def block_cells(n: int, samples: int, rounds: list[int], resolution: list[float] | None = None,
                two_sample: bool = True) -> dict[int, list[Cell]]:
    """The tests that an intra-block order of a full block of n items faces,
    for each round count: the two-sample test with paired and with random
    seeds, the half structure and the differential, and where items land.
    The keys of intra-block orders are hashes of the seed and the block, so
    random keys stand for them; paired seeds 2i, 2i+1 are the harder case.
    `resolution` receives the relative excess of each half-structure count
    that shows at |z| = 4, measured at the last round count. Without
    `two_sample` the two-sample test is left out (its cost grows as n^2)."""
    half, landing = HalfStructure(n), {r: Landing(n) for r in rounds}
    counts: dict[int, list[tuple[np.ndarray, ...]]] = {r: [] for r in rounds}
    kernel: dict[tuple[str, int], list[np.ndarray]] = {(mode, r): [] for mode in ("paired", "random") for r in rounds}
    step = max(64, CHUNK * 128 // n * 2)
    for chunk in chunks(random_seeds(samples, 21), step):
        for r, orders in _model.orders_by_rounds(chunk, n, rounds):
            counts[r].append(half.counts(orders))
            landing[r].add(orders)
            if two_sample:
                kernel["random", r].append(mallows(orders[0::2], orders[1::2], n))
    for chunk in chunks(np.arange(samples if two_sample else 0, dtype=np.uint64), step):
        for r, orders in _model.orders_by_rounds(chunk, n, rounds):
            kernel["paired", r].append(mallows(orders[0::2], orders[1::2], n))
    out = {}
    for r in rounds:
        measured = [np.concatenate(c) for c in zip(*counts[r])]
        within, adjacent, every = half.zs(*measured)
        if r == rounds[-1] and resolution is not None:
            resolution.extend(half.resolution(*measured))
        out[r] = [
            *([Cell.z("two-sample, paired seeds", mmd_z(np.concatenate(kernel["paired", r]), n)),
               Cell.z("two-sample, random seeds", mmd_z(np.concatenate(kernel["random", r]), n))] if two_sample else []),
            Cell.z("one-half pairs", within),
            Cell.z("pairs (2i, 2i+1)", adjacent),
            Cell.z("every pair", every),
            *landing[r].cells(),
        ]
    return out


def tiny_sizes(samples: int) -> list[int]:
    """The sizes of TINY_SIZES with at least 5 samples per order, which the
    chi-square of their n! counts needs."""
    return [n for n in TINY_SIZES if samples >= 5 * math.factorial(n)]


def tiny_cells(samples: int, rounds: list[int]) -> dict[int, list[Cell]]:
    """The tests that a short last block of a few items faces: its orders
    against uniform over all n! orders (n <= 4, whose networks reach odd
    orders) or inside each parity class (parity is fixed by the network), and
    the paired two-sample test at n = 5."""
    sizes = tiny_sizes(samples)
    keys = random_seeds(samples, 22)
    out: dict[int, list[Cell]] = {r: [] for r in rounds}
    for n in sizes:
        counts = {r: OrderCounts(n) for r in rounds}
        for chunk in chunks(keys, 1 << 15):
            for r, orders in _model.orders_by_rounds(chunk, n, rounds):
                counts[r].add(orders)
        for r in rounds:
            if _model.half_bits(n) == 1:
                out[r].append(Cell.chi2(f"n = {n}, all orders", *counts[r].uniform()))
            else:
                out[r].append(Cell.chi2(f"n = {n}, within parity", *counts[r].within_parity()))
    if 5 in sizes:
        for r, z in feistel_mmd(5, np.arange(samples, dtype=np.uint64), rounds).items():
            out[r].append(Cell.z("n = 5, two-sample, paired seeds", z))
    return out


def smallest_passing(cells: dict[int, list[Cell]]) -> int | None:
    """The smallest round count from which every count measured passes."""
    passing = None
    for r in sorted(cells, reverse=True):
        if any(c.failed for c in cells[r]):
            break
        passing = r
    return passing


def recommended(rounds: int) -> int:
    """One round of margin, and never a power of two (whose seeds s XOR j,
    j < rounds, share their round keys)."""
    r = rounds + 1
    while r & (r - 1) == 0:
        r += 1
    return r


def recommended_rounds(passing: Sequence[int]) -> int | None:
    """One passing count of margin: the next count above the smallest passing
    one that passes too and is not a power of two. In blocks of 4 items the
    even counts fail (the paired seeds 2i and 2i + 1 have the same round keys
    swapped in pairs) while 13, 15 and 17 pass, so the margin there is 15."""
    if not passing:
        return None
    lowest = min(passing)
    above = [r for r in sorted(passing) if r > lowest and r & (r - 1)]
    return above[0] if above else recommended(lowest)


# The rounds-needed table's verdict per block size, written by
# `bench/quality.py --tables rounds-needed --results` and read from here by
# whatever needs it (the tests, the table in bench/RESULTS.md).
ROUNDS_NEEDED = Path(__file__).resolve().parent.parent / "bench" / "rounds_needed.json"


def load_rounds_needed(path: Path = ROUNDS_NEEDED) -> dict[int, dict]:
    """Block size -> {"passing", "all_pass_from", "recommended", "fails_below", "weakest"}."""
    if not path.exists():
        return {}
    return {int(size): row for size, row in json.loads(path.read_text(encoding="utf-8")).items()}


def save_rounds_needed(rows: dict[int, dict], path: Path = ROUNDS_NEEDED) -> None:
    lines = [f"  {json.dumps(str(size))}: {json.dumps(rows[size], ensure_ascii=False)}" for size in sorted(rows)]
    path.write_text("{\n" + ",\n".join(lines) + "\n}\n", encoding="utf-8")


RECOMMENDED_ROUNDS = {size: row["recommended"] for size, row in load_rounds_needed().items()}


def rounds_needed_summary(verdicts: dict[int, dict]) -> str:
    rows = [[n, spans(row["passing"]), row["all_pass_from"] or "—", row["recommended"] or "—", row["fails_below"],
             row["weakest"]] for n, row in sorted(verdicts.items())]
    return ("### Rounds needed per block size\n\n"
            + markdown_table(["block size", "rounds that pass", "every count passes from", "recommended",
                              "what fails one round below", "weakest test from there"], rows)
            + "\n\nRecommended: the next count that passes above the smallest one that does, never a power of two. "
            f"Block sizes not measured in the last run keep their earlier row (`bench/{ROUNDS_NEEDED.name}`).")


def spans(values: Sequence[int]) -> str:
    """11, 12, 13, 15 -> "11–13, 15"."""
    parts: list[str] = []
    for value in sorted(values):
        if parts and parts[-1].split("–")[-1] == str(value - 1):
            parts[-1] = parts[-1].split("–")[0] + f"–{value}"
        else:
            parts.append(str(value))
    return ", ".join(parts) or "none"


def cells_table(cells: dict[int, list[Cell]]) -> str:
    """Rounds down, tests across; failed cells in bold."""
    names = [c.name for c in next(iter(cells.values()))]
    rows = [[r, *(f"**{c.shown}**" if c.failed else c.shown for c in cells[r])] for r in sorted(cells)]
    return markdown_table(["rounds", *names], rows)


def table_rounds_needed(args) -> str:
    rounds = sorted(set(args.needed_rounds))
    start = time.perf_counter()
    tiny = tiny_cells(args.needed_tiny_samples, rounds) if args.needed_tiny_samples else {r: [] for r in rounds}
    parts = []
    if args.needed_tiny_samples:
        sizes = ", ".join(map(str, tiny_sizes(args.needed_tiny_samples)))
        parts.append(f"### Short last blocks, n = {sizes} ({args.needed_tiny_samples} random seeds; paired seeds "
                     f"0 .. {args.needed_tiny_samples - 1}; chi2/df and z)\n\n" + cells_table(tiny))
    timing = [f"short last blocks {time.perf_counter() - start:.0f} s"]
    measured, total = {}, sum(map(len, tiny.values()))
    for n in args.needed_sizes:
        start = time.perf_counter()
        # About the same resolution in relative excess at every size.
        samples = max(args.needed_min_samples, args.needed_samples * 16 // n)
        resolution: list[float] = []
        cells = block_cells(n, samples, rounds, resolution)
        total += sum(map(len, cells.values()))
        timing.append(f"n = {n} {time.perf_counter() - start:.0f} s")
        parts.append(f"### Full blocks of {n} items ({samples} random keys, paired seeds 0 .. {samples - 1}; z, and "
                     f"chi2/df for landing)\n\n" + cells_table(cells) + "\n\n|z| = 4 is an excess of "
                     + ", ".join(f"{e:.2%}" for e in resolution) + " in the one-half, (2i, 2i+1) and every-pair counts")
        both = {r: cells[r] + tiny[r] for r in rounds}
        first = smallest_passing(both)
        passing = [r for r in rounds if not any(c.failed for c in both[r])]
        lower = [r for r in rounds if first is None or r < first]
        below = [c for c in both[lower[-1]] if c.failed] if lower else []
        worst = min(both[first], key=lambda c: c.p) if first is not None else None
        measured[n] = {"passing": passing, "all_pass_from": first, "recommended": recommended_rounds(passing),
                       "fails_below": "; ".join(map(str, below)) or "—", "weakest": str(worst) if worst else "—"}
    # Block sizes this run did not measure keep the verdict of their last run.
    path = getattr(args, "rounds_needed_path", None)
    verdicts = load_rounds_needed(path or ROUNDS_NEEDED) | measured
    if path is not None:
        save_rounds_needed(verdicts, path)
    head = (rounds_needed_summary(verdicts) + "\n\n"
            f"A cell fails at p < {FAIL_P:.1e} (|z| >= 4). {total} cells in this run: under uniform orders the chance "
            f"that any of them fails is at most {min(1.0, total * FAIL_P):.1%} (Bonferroni). Each block size also "
            "faces the short last blocks. Parity is left out: no round count changes it.\n"
            f"(times: {', '.join(timing)})")
    return head + "\n\n" + "\n\n".join(parts)


# --------------------------------------------------------------------------
# Related seeds


# (name, s -> s', rounds); None is the rounds of the configuration under test,
# 6 in the tables.
RELATIONS: list[tuple[str, Callable[[int], int], int | None]] = [
    ("s + 1", lambda s: (s + 1) & MASK64, None),
    ("s XOR 1", lambda s: s ^ 1, None),
    ("s XOR 3, 4 rounds", lambda s: s ^ 3, 4),
    ("s XOR 7, 8 rounds", lambda s: s ^ 7, 8),
    ("s XOR 15, 16 rounds", lambda s: s ^ 15, 16),
    ("s XOR 2^63", lambda s: s ^ (1 << 63), None),
]


def shared(first: list[bytes], second: list[bytes]) -> float:
    """Share of the orders of `first` that also occur in `second` (0 for none:
    a block size beyond the dataset leaves no full block)."""
    pool = set(second)
    return sum(order in pool for order in first) / len(first) if first else 0.0


def kendall_tau(first: np.ndarray, second: np.ndarray) -> np.ndarray:
    return 1 - 2 * _model.kendall_distance(first, second) / _model.pairs(first.shape[1])


class RelatedSeeds:
    """What the orders of seed s and of a related seed s' have in common, over
    many random s: shared epoch orders among the first `epochs` epochs, shared
    intra-block orders of full blocks, and for whole orders the positions that
    serve the same index and Kendall's tau."""

    def __init__(self, n: int, block: int, epochs: int, prefix: int = 256):
        self.n, self.block, self.epochs, self.prefix = n, block, epochs, prefix
        self.full_blocks = n // block
        self._null: tuple[float, float, float] | None = None

    def epoch_prefixes(self, sampler) -> list[bytes]:
        """Each epoch order, by its first `prefix` positions (two different
        epoch orders agreeing on all of them has probability below 10^-600)."""
        out = []
        for e in range(self.epochs):
            sampler.set_epoch(e)
            out.append(sampler.head(self.prefix).tobytes())
        return out

    def intra_orders(self, shuffle: native.IOBlockShuffle) -> list[bytes]:
        return [np.array(shuffle.get_intra_block_order(b), dtype=np.int64).tobytes() for b in range(self.full_blocks)]

    def null(self) -> tuple[float, float, float]:
        """Mean and spread of the equal positions, and spread of tau, between
        two independent NumPy two-level shuffles of the same blocks. Items of
        a block travel together, so both spread far more than between two
        uniform orders of n items."""
        if self._null is None:
            rng = np.random.default_rng(13)
            orders = np.array([two_level_numpy(self.n, self.block, rng) for _ in range(400)])
            same = (orders[0::2] == orders[1::2]).sum(axis=1)
            tau = kendall_tau(orders[0::2], orders[1::2])
            self._null = float(same.mean()), float(same.std(ddof=1)), float(np.sqrt(np.mean(tau**2)))
        return self._null

    def whole(self, first: np.ndarray, second: np.ndarray) -> tuple[float, float, float]:
        """Equal positions per order, their z against the null, and the pooled
        z of Kendall's tau (the sum over seeds of tau / its null spread, over
        the square root of the number of seeds)."""
        same_mean, same_sd, tau_sd = self.null()
        same = (first == second).sum(axis=1)
        tau = kendall_tau(first, second) / tau_sd
        k = len(first)
        return float(same.mean()), float((same.mean() - same_mean) / (same_sd / math.sqrt(k))), float(tau.sum() / math.sqrt(k))


class NativeSampler:
    def __init__(self, n, block, seed, rounds):
        self.sampler = native.Sampler(n, block, seed, rounds)

    def set_epoch(self, e):
        self.sampler.set_epoch(e)

    def head(self, count):
        return np.fromiter(map(self.sampler.__getitem__, range(count)), dtype=np.int64, count=count)


class FacadeSampler:
    """RVXShuffle through its public interface, one replica."""

    def __init__(self, n, block, seed, rounds):
        from rvx import RVXShuffle

        self.n, self.shuffle = n, RVXShuffle(n, block, seed, rounds, num_replicas=1, rank=0)

    def set_epoch(self, e):
        self.shuffle.set_epoch(e)

    def head(self, count):
        return np.fromiter(itertools.islice(iter(self.shuffle), count), dtype=np.int64, count=count)

    def order(self):
        return np.concatenate(list(self.shuffle.batches(self.n))).astype(np.int64)


def facade_block_shuffle(n: int, block: int, seed: int, rounds: int, epoch: int = 0) -> native.IOBlockShuffle:
    """The IOBlockShuffle that RVXShuffle(n, block, seed, rounds) serves in an
    epoch."""
    from rvx import epoch_seed

    return native.IOBlockShuffle(n, block, epoch_seed(seed, epoch), rounds)


def related_native(study: RelatedSeeds, simple_n: int, seeds: np.ndarray, relation) -> list[str]:
    _, related, rounds = relation
    epochs = intra = 0.0
    firsts, seconds = [], []
    for s in map(int, seeds):
        t = related(s)
        epochs += shared(study.epoch_prefixes(NativeSampler(study.n, study.block, s, rounds)),
                         study.epoch_prefixes(NativeSampler(study.n, study.block, t, rounds)))
        intra += shared(study.intra_orders(native.IOBlockShuffle(study.n, study.block, s, rounds)),
                        study.intra_orders(native.IOBlockShuffle(study.n, study.block, t, rounds)))
        firsts.append(s)
        seconds.append(t)
    first = _model.permute(np.array(firsts, dtype=np.uint64), simple_n, rounds)
    second = _model.permute(np.array(seconds, dtype=np.uint64), simple_n, rounds)
    # One network over n items: equal positions are Poisson with mean 1, and
    # tau has the spread sqrt(2 (2n + 5) / (9 n (n - 1))).
    same = float((first == second).sum(axis=1).mean())
    tau_sd = math.sqrt(2 * (2 * simple_n + 5) / (9 * simple_n * (simple_n - 1)))
    tau = float((kendall_tau(first, second) / tau_sd).sum() / math.sqrt(len(first)))
    h = _model.half_bits(simple_n)
    swap = ((np.arange(simple_n) & ((1 << h) - 1)) << h) | (np.arange(simple_n) >> h)
    reversed_ = np.all(second == swap[_model.inverse(first)[:, swap]], axis=1).mean() if simple_n == 1 << 2 * h else 0.0
    k = len(seeds)
    return [f"{epochs / k:.1%}", f"{intra / k:.1%}", f"{same:.2f}", f"{tau:+.1f}", f"{reversed_:.0%}"]


def related_facade(study: RelatedSeeds, seeds: np.ndarray, relation) -> tuple[list[str], dict[str, float]]:
    _, related, rounds = relation
    epochs = intra = 0.0
    firsts, seconds = [], []
    for s in map(int, seeds):
        t = related(s)
        a, b = FacadeSampler(study.n, study.block, s, rounds), FacadeSampler(study.n, study.block, t, rounds)
        epochs += shared(study.epoch_prefixes(a), study.epoch_prefixes(b))
        intra += shared(study.intra_orders(facade_block_shuffle(study.n, study.block, s, rounds)),
                        study.intra_orders(facade_block_shuffle(study.n, study.block, t, rounds)))
        a.set_epoch(0)
        b.set_epoch(0)
        firsts.append(a.order())
        seconds.append(b.order())
    same, same_z, tau = study.whole(np.array(firsts), np.array(seconds))
    k = len(seeds)
    figures = {"epochs": epochs / k, "intra": intra / k, "same": same, "same z": same_z, "tau": tau}
    return [f"{epochs / k:.1%}", f"{intra / k:.1%}", f"{same:.2f}", f"{tau:+.1f}"], figures


def related_verdict(figures: dict[str, float], chance: float = 0.0, count: int = 1) -> list[str]:
    """Reasons why a related-seed measurement of RVXShuffle shows sharing.

    `chance` is the share of intra-block orders that two unrelated seeds share
    over `count` blocks: 0 for blocks of more than a few items, nearly 1 for
    blocks of 4, whose 24 orders all occur in any dataset of many blocks."""
    problems = []
    if figures["epochs"] > 0:
        problems.append(f"shares {figures['epochs']:.1%} of its epoch orders")
    allowed = chance + 4 * math.sqrt(chance * (1 - chance) / count) if chance > 0 else 0.0
    if figures["intra"] > allowed:
        problems.append(f"shares {figures['intra']:.1%} of its intra-block orders (unrelated seeds: {chance:.1%})")
    if figures["same z"] >= 4:
        problems.append(f"has {figures['same']:.2f} equal positions per order (z {figures['same z']:.1f})")
    if abs(figures["tau"]) >= 4:
        problems.append(f"has Kendall tau z {figures['tau']:+.1f}")
    return problems


def table_related(args) -> str:
    study = RelatedSeeds(args.related_n, args.related_block, args.related_epochs)
    seeds = random_seeds(args.related_seeds, 10)
    # The control: every s paired with an unrelated random seed.
    unrelated = dict(zip(map(int, seeds), map(int, random_seeds(args.related_seeds, 11))))
    rows, facade_rows = [], []
    for name, related, rounds in [*RELATIONS, ("independent s'", unrelated.__getitem__, None)]:
        relation = (name, related, 6 if rounds is None else rounds)
        rows.append([relation[0], *related_native(study, args.related_simple_n, seeds, relation)])
        facade_rows.append([relation[0], *related_facade(study, seeds, relation)[0]])
    title = (
        f"### Related seeds, native classes ({args.related_seeds} random s; Sampler and IOBlockShuffle with "
        f"n = {study.n}, blocks of {study.block}; SimpleShuffle with n = {args.related_simple_n}; 6 rounds unless stated)"
    )
    headers = ["s'", f"Sampler: epoch orders shared (first {study.epochs})", f"IOBlockShuffle: {study.full_blocks} full blocks' orders shared",
               "SimpleShuffle: equal positions per order", "Kendall tau z", "s' order = half-swapped inverse"]
    facade_title = (f"### Related seeds, RVXShuffle(n = {study.n}, block_size = {study.block}, seed, rounds) "
                    f"({args.related_seeds} random s; 6 rounds unless stated)")
    facade_headers = ["s'", f"epoch orders shared (first {study.epochs})", "full blocks' orders shared (epoch 0)",
                      "equal positions per order (epoch 0)", "Kendall tau z (epoch 0)"]
    return (
        title + "\n\n" + markdown_table(headers, rows) + "\n\n" + facade_title + "\n\n"
        + markdown_table(facade_headers, facade_rows) + "\n\n"
        "Epoch orders are compared on their first 256 positions, intra-block orders whole. Equal positions per order\n"
        "is about 1 for independent orders; the Kendall tau z is the sum over seeds of tau in units of its spread\n"
        "between independent orders, over the square root of the number of seeds (about N(0, 1) for independent\n"
        "orders; for RVXShuffle the spread is that of NumPy's two-level shuffle of the same blocks). The last native column is\n"
        "the share of seeds whose SimpleShuffle order of s' is the order of s inverted and conjugated by the half\n"
        "swap (checked where n = 4^h, which needs no cycle walking)."
    )


# --------------------------------------------------------------------------
# Epoch to epoch


def two_level_numpy(n: int, block: int, rng: np.random.Generator) -> np.ndarray:
    """A uniformly random order of the blocks, each block's items in a
    uniformly random order: the null for a block shuffle."""
    blocks = -(-n // block)
    out = []
    for b in rng.permutation(blocks):
        start = b * block
        out.append(start + rng.permutation(min(block, n - start)))
    return np.concatenate(out)


def rhos(orders: Iterator[np.ndarray], pairs: int) -> np.ndarray:
    previous = next(orders).astype(np.float64)
    out = []
    for _ in range(pairs):
        current = next(orders).astype(np.float64)
        out.append(np.corrcoef(previous, current)[0, 1])
        previous = current
    return np.array(out)


def epoch_orders(n: int, block: int, pairs: int, rounds: int = 6) -> dict[str, np.ndarray]:
    """rho between consecutive epochs, for the default Sampler (6 rounds),
    RVXShuffle with `rounds`, and NumPy's two-level shuffle (the null; four
    times as many pairs)."""

    def sampler():
        for e in itertools.count():
            yield native.get_all_shuffled_indices(native.SplitMix64.hash(42, e), n, block)

    def facade():
        from rvx import RVXShuffle

        shuffle = RVXShuffle(n, block, 42, rounds, num_replicas=1, rank=0)
        for e in itertools.count():
            shuffle.set_epoch(e)
            yield np.concatenate(list(shuffle.batches(n)))

    def null():
        rng = np.random.default_rng(12)
        while True:
            yield two_level_numpy(n, block, rng)

    return {"Sampler(n, block, 42)": rhos(sampler(), pairs), "RVXShuffle(n, block, 42)": rhos(facade(), pairs),
            "numpy two-level shuffle": rhos(null(), 4 * pairs)}


def epoch_verdicts(measured: dict[str, np.ndarray]) -> dict[str, tuple[float, float, float]]:
    """(rms x sqrt(blocks), z of the mean, p of the spread) per order,
    against the spread of the NumPy two-level null."""
    null_var = float(np.mean(measured["numpy two-level shuffle"] ** 2))
    out = {}
    for name, r in measured.items():
        z = float(r.mean() / math.sqrt(null_var / len(r)))
        spread = float((r**2).sum() / null_var)
        out[name] = (math.sqrt(np.mean(r**2)), z, chi2_sf(spread, len(r)))
    return out


def table_epochs(args) -> str:
    n, block = args.epoch_n, args.epoch_block
    blocks = -(-n // block)
    measured = epoch_orders(n, block, args.epoch_pairs)
    rows = [[name, len(measured[name]), f"{measured[name].mean():+.1e}", f"{rms * math.sqrt(blocks - 1):.2f}",
             f"{z:+.1f}", format_p(p)] for name, (rms, z, p) in epoch_verdicts(measured).items()]
    headers = ["order", "epoch pairs", "mean rho", "rms rho x sqrt(blocks - 1)", "z of mean vs null", "p of spread vs null"]
    return (f"### Consecutive epochs, n = {n}, blocks of {block} ({blocks} blocks; Spearman's rho between "
            "epochs e and e + 1)\n\n" + markdown_table(headers, rows) + "\n\n"
            "The null is NumPy's two-level shuffle (a random order of the blocks, each block's items in a random order),\n"
            "the best a block shuffle can do; z and p compare the mean and the spread of rho with it.")


# --------------------------------------------------------------------------
# What rounds cost


def table_speed(args) -> str:
    from rvx import RVXShuffle

    n, block = args.speed_n, args.speed_block
    positions = range(0, n, max(1, n // args.speed_positions))
    fns: dict[str, Callable[[], object]] = {}
    for r in args.speed_rounds:
        shuffle = native.IOBlockShuffle(n, block, 42, r)
        facade = RVXShuffle(n, block, 42, r, num_replicas=1, rank=0)
        fns[f"facade {r}"] = lambda f=facade: [len(b) for b in f.batches(8192)]
        fns[f"intra {r}"] = lambda s=shuffle: [s.get_intra_block_order(b) for b in range(s.num_blocks())]
        fns[f"permute {r}"] = lambda s=shuffle: list(map(s.permute, positions))
    fns["batch"] = lambda: native.get_all_shuffled_indices(42, n, block)
    best = best_of_interleaved(fns, args.speed_repeats)
    rows = []
    for r in args.speed_rounds:
        cells = []
        for kind, per in (("facade", n), ("intra", n), ("permute", len(positions))):
            cells += [f"{best[f'{kind} {r}'] / per * 1e9:.1f}", f"{best[f'{kind} {r}'] / best[f'{kind} 6']:.2f}x"]
        rows.append([r, *cells])
    headers = ["rounds", "RVXShuffle.batches(8192)", "vs 6", "IOBlockShuffle.get_intra_block_order, per item", "vs 6",
               "IOBlockShuffle.permute(i), one call per index", "vs 6"]
    return (
        f"### What rounds cost, n = {n}, blocks of {block}, ns per index (best of {args.speed_repeats}, interleaved)\n\n"
        + markdown_table(headers, rows)
        + f"\n\nRVXShuffle uses the batch kernels at 6 rounds and whole blocks' intra-block orders otherwise. For scale:\n"
        f"get_all_shuffled_indices (6 rounds, vectorised, all cores) takes {best['batch'] / n * 1e9:.2f} ns per index here."
    )


# --------------------------------------------------------------------------
# --check


def model_matches_module() -> list[str]:
    problems = []
    for n, seed, rounds in [(5, 7, 6), (10, 42, 6), (100, 2**64 - 1, 12), (1000, 123, 9), (1025, 0, 16)]:
        want = [native.FeistelPermutation(seed, n, rounds).permute(i) for i in range(n)]
        if _model.permute([seed], n, rounds)[0].tolist() != want:
            problems.append(f"the model differs from FeistelPermutation({seed}, {n}, {rounds})")
    return problems


def default_configuration() -> tuple[int, int]:
    """RVXShuffle's default block size and rounds: the package's named
    constants where it has them, else the defaults of its signature."""
    import rvx

    parameters = inspect.signature(rvx.RVXShuffle.__init__).parameters
    block = getattr(rvx, "DEFAULT_BLOCK_SIZE", parameters["block_size"].default)
    rounds = getattr(rvx, "DEFAULT_ROUNDS", parameters["rounds"].default)
    return int(block), int(rounds)


def default_window() -> int:
    """RVXShuffle's default window (1, the two-level order, where the
    package predates windows)."""
    import rvx

    return int(getattr(rvx, "DEFAULT_WINDOW", 1))


def run_check(args) -> int:
    """Checks RVXShuffle at its default block size, window and rounds, or at
    those of args.block_size, args.window and args.check_rounds when given.
    A window of several blocks is checked as a windowed order (rvxbench/windowed.py).
    Prints one line per check; returns the number that failed."""
    failed = 0

    def report(name: str, problems: list[str], detail: str) -> None:
        nonlocal failed
        failed += bool(problems)
        print(f"{'FAIL' if problems else 'ok  '}  {name}: {detail}" + "".join(f"\n      {p}" for p in problems), flush=True)

    def report_cells(name: str, cells: list[Cell]) -> None:
        problems = [f"{c.name} fails: p {format_p(c.p)} < {FAIL_P:.1e}" for c in cells if c.failed]
        report(name, problems, ", ".join(map(str, cells)))

    start = time.perf_counter()
    default_block, default_rounds = default_configuration()
    block = default_block if args.block_size is None else args.block_size
    rounds = default_rounds if args.check_rounds is None else args.check_rounds
    given = getattr(args, "window", None)
    window = default_window() if given is None else given
    samples = args.check_samples
    print(f"RVXShuffle with block_size {block} ({'default' if args.block_size is None else 'given'})"
          + (f", window {window} ({'default' if given is None else 'given'})" if window > 1 else "")
          + f" and rounds {rounds} ({'default' if args.check_rounds is None else 'given'}); {samples} orders per test")
    report("model", model_matches_module(), "the vectorised model equals FeistelPermutation")
    if window > 1:
        from . import windowed

        windowed.run_window_check(args, block, window, rounds, report)
        print(f"{failed} check(s) failed ({time.perf_counter() - start:.1f} s)")
        return failed

    cells = block_cells(block, samples, [rounds])[rounds]
    groups = {"two-sample test": cells[:2], "half structure and differential": cells[2:5], "where items land": cells[5:]}
    for name, group in groups.items():
        report_cells(f"full blocks of {block}, {name}", group)
    tiny = tiny_sizes(samples)
    report_cells(f"short last blocks of {tiny[0]} .. {tiny[-1]} items", tiny_cells(samples, [rounds])[rounds])

    study = RelatedSeeds(args.related_n, block, args.related_epochs)
    seeds = random_seeds(args.related_seeds, 10)
    unrelated = dict(zip(map(int, seeds), map(int, random_seeds(args.related_seeds, 11))))
    control = {}
    for relation_rounds in {rounds, *(r for _, _, r in RELATIONS if r is not None)}:
        control[relation_rounds] = related_facade(study, seeds, ("s'", unrelated.__getitem__, relation_rounds))[1]
    for name, related, relation_rounds in RELATIONS:
        relation = (name, related, rounds if relation_rounds is None else relation_rounds)
        figures = related_facade(study, seeds, relation)[1]
        chance = control[relation[2]]["intra"]
        label = f"RVXShuffle, seeds s and {name}" + (f", {rounds} rounds" if relation_rounds is None else "")
        report(label, related_verdict(figures, chance, len(seeds) * study.full_blocks),
               f"epochs shared {figures['epochs']:.0%}, block orders shared {figures['intra']:.0%}, "
               f"equal positions {figures['same']:.2f} per order, tau z {figures['tau']:+.1f}")

    verdicts = epoch_verdicts(epoch_orders(args.epoch_n, block, args.epoch_pairs, rounds))
    for name, label in (("Sampler(n, block, 42)", "Sampler, 6 rounds"),
                        ("RVXShuffle(n, block, 42)", f"RVXShuffle, {rounds} rounds")):
        _, z, p = verdicts[name]
        problems = [f"mean rho z {z:+.1f}"] if abs(z) >= 4 else []
        problems += [f"spread of rho beyond the null: p {format_p(p)}"] if p < 1e-4 else []
        report(f"consecutive epochs, {label}, n = {args.epoch_n}, blocks of {block}", problems,
               f"mean rho z {z:+.1f}, spread p {format_p(p)} against NumPy's two-level shuffle")
    print(f"{failed} check(s) failed ({time.perf_counter() - start:.1f} s)")
    return failed
