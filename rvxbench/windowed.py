"""The randomness suite at windowed orders (RVXShuffle(..., window=w)).

A windowed order is stratified on purpose: the blocks are split into `w`
contiguous strata, each stratum's blocks are put in order by a network of its
own, window j reads the j-th block of every stratum, and one network shuffles
the window's samples. So every window holds exactly one block of each
stratum: the order is *more even* than a uniform permutation, and the tests
that look at how evenly the indices spread along the order see it. Those
tests are not loosened here; each is run three times over:

- on NumPy's uniform permutation (what the suite's plain tests assume);
- on the stratified reference drawn with NumPy (`reference_orders`): the
  same layout, with a uniformly random order of each stratum's blocks and a
  uniform shuffle inside each window, the best a windowed order can be;
- on the engine's windowed orders.

A test *sees stratification* when the reference differs from the uniform
permutation: that difference is the layout's and expected. What must hold is
that the engine's orders are indistinguishable from the reference in every
test, and that the networks the order is built from (each window's, each
stratum's) pass the per-network tests of rvxbench.randomness at their lengths.

The engine's windowed order is rebuilt from the vectorised network model
(`model_order`), which is compared with `rvx._engine.indices` bit for bit: it
documents the keys (stratum s: hash(hash(K, 0), 2s); window j: hash(hash(K,
0), 2j + 1); K the epoch key) and lets the network tests run on exactly the
keys the engine uses.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable

import numpy as np

from . import model as _model
from . import randomness as _randomness
from .common import chi2_sf, markdown_table
from .randomness import FAIL_P, MASK64, Cell, random_seeds


def engine():
    from rvx import _engine

    return _engine


# --------------------------------------------------------------------------
# The layout


class Layout:
    """Strata and windows of a windowed order of n samples in blocks of
    `block`, `window` blocks per window (the core's WindowShuffle)."""

    def __init__(self, n: int, block: int, window: int):
        self.n, self.block = n, block
        self.num_blocks = -(-n // block)
        self.strata = min(window, self.num_blocks)
        if self.strata < 2:
            raise ValueError(f"a window of {window} blocks over {self.num_blocks} blocks is the two-level order")
        self.windows = self.num_blocks // self.strata
        self.longer = self.num_blocks % self.strata
        # Even parts of the blocks: the longer strata spread over the dataset.
        edges = np.arange(self.strata + 1) * self.num_blocks // self.strata
        self.stratum_start = edges[:-1]
        self.stratum_length = np.diff(edges)
        self.longer_strata = np.flatnonzero(self.stratum_length > self.windows)
        self.block_length = np.full(self.num_blocks, block)
        self.block_length[-1] = n - (self.num_blocks - 1) * block
        self.full = self.strata * block  # samples of a window of whole blocks

    def __str__(self) -> str:
        return f"n = {self.n}, blocks of {self.block}, window of {self.strata}"

    def describe(self) -> str:
        lengths = sorted(set(self.stratum_length.tolist()))
        return (f"{self.num_blocks} blocks, {self.strata} strata of {' or '.join(map(str, lengths))} blocks, "
                f"{self.windows} windows of {self.full} samples (the last one {self.last_window_length()})")

    def last_window_length(self) -> int:
        return self.full + self.longer * self.block - (self.block - int(self.block_length[-1]))

    def window_blocks(self, sigma: list[np.ndarray]) -> list[np.ndarray]:
        """The blocks of each window in slot order, from each stratum's order
        of its blocks (sigma[s][j]: the block of stratum s that window j reads)."""
        first = np.array([sig[:self.windows] for sig in sigma]) + self.stratum_start[:, None]
        out = [first[:, j] for j in range(self.windows)]
        extra = [self.stratum_start[s] + sigma[s][self.windows] for s in self.longer_strata]
        out[-1] = np.concatenate([out[-1], np.array(extra, dtype=np.int64)])
        return out

    def samples(self, blocks: np.ndarray) -> np.ndarray:
        """The samples of `blocks`, joined in that order."""
        lengths = self.block_length[blocks]
        ends = np.cumsum(lengths)
        return np.repeat(blocks * self.block, lengths) + np.arange(int(ends[-1])) - np.repeat(ends - lengths, lengths)

    def windows_of(self, blocks: list[np.ndarray]) -> np.ndarray:
        """Window number of every position, from each window's blocks."""
        return np.repeat(np.arange(len(blocks)), [int(self.block_length[b].sum()) for b in blocks])


def reference_orders(layout: Layout, count: int, stream: int) -> np.ndarray:
    """`count` stratified orders drawn with NumPy: each stratum's blocks in a
    uniformly random order (so each window takes a uniformly random block of
    each stratum, without repeats), each window's samples uniformly shuffled."""
    rng = np.random.default_rng([2107, stream])
    out = np.empty((count, layout.n), dtype=np.int64)
    for i in range(count):
        keys = rng.random((layout.strata, layout.windows + 1))
        keys[layout.stratum_length == layout.windows, layout.windows] = np.inf  # shorter strata: their last key stays last
        sigma = np.argsort(keys, axis=1)
        blocks = layout.window_blocks(list(sigma))
        samples = layout.samples(np.concatenate(blocks))
        out[i] = samples[np.argsort(layout.windows_of(blocks) + rng.random(layout.n), kind="stable")]
    return out


def uniform_orders(n: int, count: int, stream: int) -> np.ndarray:
    rng = np.random.default_rng([2108, stream])
    return np.array([rng.permutation(n) for _ in range(count)], dtype=np.int64)


def engine_orders(layout: Layout, seeds, rounds: int, epoch: int = 0, epochs=None) -> np.ndarray:
    """Orders of rvx._engine.indices for each seed (epoch `epoch`, or epochs[i]
    for seeds[i])."""
    indices = engine().indices
    seeds = [int(s) for s in seeds]
    epochs = [epoch] * len(seeds) if epochs is None else list(epochs)
    return np.array([indices(layout.n, layout.block, layout.strata, s, e, rounds, 0, layout.n)
                     for s, e in zip(seeds, epochs)], dtype=np.int64)


# --------------------------------------------------------------------------
# The model of the engine's windowed order


def network_keys(epoch_key: int, count: int, odd: int) -> np.ndarray:
    """Keys of the strata's (odd = 0) or windows' (odd = 1) networks:
    hash(hash(K, 0), 2i + odd) for i < count."""
    order_key = _model.hash64(np.uint64(epoch_key), 0)
    return _model.hash64(order_key, 2 * np.arange(count, dtype=np.uint64) + np.uint64(odd))


def stratum_orders(layout: Layout, epoch_key: int, rounds: int) -> list[np.ndarray]:
    keys = network_keys(epoch_key, layout.strata, 0)
    out: list[np.ndarray] = [np.empty(0)] * layout.strata
    for length in set(layout.stratum_length.tolist()):
        which = np.flatnonzero(layout.stratum_length == length)
        for s, order in zip(which, _model.permute(keys[which], length, rounds)):
            out[s] = np.asarray(order, dtype=np.int64)
    return out


def model_order(layout: Layout, epoch_key: int, rounds: int) -> np.ndarray:
    """The epoch's windowed order, built from the model's networks as the core
    builds it: window j serves its joined samples in the order of its own
    network over the window's length."""
    sigma = stratum_orders(layout, epoch_key, rounds)
    blocks = layout.window_blocks(sigma)
    window_keys = network_keys(epoch_key, layout.windows, 1)
    parts = []
    for j, b in enumerate(blocks):
        samples = layout.samples(b)
        parts.append(samples[_model.permute(window_keys[j:j + 1], len(samples), rounds)[0]])
    return np.concatenate(parts)


def model_matches_engine() -> list[str]:
    """The model's windowed orders equal the engine's (short last blocks,
    longer strata, a window beyond the block count)."""
    problems = []
    for n, block, window, seed, epoch, rounds in [(1000, 8, 16, 42, 0, 6), (10**4 + 3, 16, 64, 7, 3, 12),
                                                   (5000, 64, 7, 2**64 - 1, 1, 15), (333, 4, 200, 1, 0, 9)]:
        layout = Layout(n, block, window)
        want = engine_orders(layout, [seed], rounds, epoch)[0]
        if not np.array_equal(model_order(layout, engine().epoch_key(seed, epoch), rounds), want):
            problems.append(f"the model differs from the engine at n = {n}, blocks of {block}, window {window}")
    return problems


# --------------------------------------------------------------------------
# Whole-order statistics


K = 8  # cells per axis of the landing tables


def _cut(values: np.ndarray, n: int, k: int = K) -> np.ndarray:
    return values * k // n


def features(orders: np.ndarray, layout: Layout) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """Per order, for each test: (a feature vector whose mean a uniform order
    fixes, a scalar of its spread inside the order). Positions and indices
    are cut into K ranges (their high bits) or taken modulo K (low bits)."""
    n = layout.n
    out: dict[str, tuple[list, list]] = {}

    def add(name, vector, spread):
        out.setdefault(name, ([], []))
        out[name][0].append(np.atleast_1d(np.asarray(vector, dtype=np.float64)))
        out[name][1].append(np.nan if spread is None else float(spread))

    position = np.arange(n)
    expected_cell = n / (K * K)
    hi_pos, lo_pos = _cut(position, n), position % K
    centred = position - (n - 1) / 2
    scale = math.sqrt(float((centred**2).sum()))
    fine = 2 * n // layout.strata  # two strata wide
    for o in orders:
        high = np.bincount(_cut(o, n) * K + hi_pos, minlength=K * K)
        add("index range vs position range", high, ((high - expected_cell) ** 2 / expected_cell).sum())
        low = np.bincount((o % K) * K + lo_pos, minlength=K * K)
        add("index mod 8 vs position mod 8", low, ((low - expected_cell) ** 2 / expected_cell).sum())
        rho = float(((o - (n - 1) / 2) * centred).sum()) / scale**2
        add("index vs position, rho", rho, rho * rho * (n - 1))
        step = np.abs(np.diff(o))
        add("|step|, 16 ranges of [0, n)", np.bincount(step * 16 // n, minlength=16), step.mean() / n)
        near = step[step < fine]
        add(f"|step| < {fine} (two strata), 16 ranges", np.bincount(near * 16 // fine, minlength=16), len(near))
        add("up steps", (o[1:] > o[:-1]).mean(), None)
        where = np.empty(n, dtype=np.int64)
        where[o] = position
        gap = np.abs(where[1:] - where[:-1])  # where x and x + 1 land, apart
        add("x, x+1 land apart, 16 ranges of [0, n)", np.bincount(gap * 16 // n, minlength=16), gap.mean() / n)
    return {name: (np.array(v), np.array(s)) for name, (v, s) in out.items()}


def fixed_points(orders: np.ndarray, n: int) -> np.ndarray:
    """Per order, the range (of K) of the index served at 6 fixed positions
    and of the position of 6 fixed indices, one-hot."""
    picks = np.unique(np.array([0, 1, n // 3, n // 2, n - 2, n - 1]))
    served = _cut(orders[:, picks], n)
    where = np.argsort(orders, axis=1)[:, picks]
    landed = _cut(where, n)
    hot = np.zeros((len(orders), 2 * len(picks) * K))
    rows = np.arange(len(orders))[:, None]
    hot[rows, np.arange(len(picks)) * K + served] = 1
    hot[rows, (len(picks) + np.arange(len(picks))) * K + landed] = 1
    return hot


def hotelling(a: np.ndarray, b: np.ndarray) -> Cell:
    """Two-sample Hotelling T^2 of the mean feature vectors (rows are
    samples), on the directions where the features vary; its F transform as
    chi-square with the rank's degrees of freedom. A direction constant in
    both samples but with different constants fails outright."""
    a, b = np.atleast_2d(a.T).T, np.atleast_2d(b.T).T
    na, nb = len(a), len(b)
    diff = a.mean(axis=0) - b.mean(axis=0)
    pooled = ((na - 1) * np.cov(a, rowvar=False, ddof=1).reshape(a.shape[1], -1)
              + (nb - 1) * np.cov(b, rowvar=False, ddof=1).reshape(a.shape[1], -1)) / (na + nb - 2)
    values, vectors = np.linalg.eigh(np.atleast_2d(pooled))
    keep = values > values.max() * 1e-10 if values.max() > 0 else np.zeros(len(values), bool)
    projected = vectors.T @ diff
    if np.any(np.abs(projected[~keep]) > 1e-9 * (1 + np.abs(diff).max())):
        return Cell("means", "differ (constant)", 0.0)
    p = int(keep.sum())
    if p == 0:
        return Cell("means", "equal (constant)", 1.0)
    t2 = float((projected[keep] ** 2 / values[keep]).sum()) * na * nb / (na + nb)
    m = na + nb
    statistic = t2 * (m - p - 1) / (m - 2)
    return Cell("means", f"{statistic / p:.2f}", chi2_sf(statistic, p))


def welch(a: np.ndarray, b: np.ndarray, name: str = "spread") -> Cell:
    """z of the difference of two means over its standard error."""
    se = math.sqrt(a.var(ddof=1) / len(a) + b.var(ddof=1) / len(b))
    if se == 0:
        return Cell(name, "+0.0" if a.mean() == b.mean() else "differs", 1.0 if a.mean() == b.mean() else 0.0)
    return Cell.z(name, float((a.mean() - b.mean()) / se))


def compare(x: dict, y: dict, x_fixed: np.ndarray, y_fixed: np.ndarray) -> dict[str, list[Cell]]:
    """Per test, the means and the spread of x's orders against y's."""
    out = {name: [hotelling(x[name][0], y[name][0]),
                  *([] if np.isnan(x[name][1]).any() else [welch(x[name][1], y[name][1])])] for name in x}
    out["fixed positions serve, fixed indices land"] = [hotelling(x_fixed, y_fixed)]
    return out


def order_cells(layout: Layout, samples: int, rounds: list[int]) -> tuple[dict, dict[int, dict]]:
    """For each test: (reference vs uniform, uniform vs uniform, engine at
    each round count vs reference). Random seeds, epoch 0."""
    uniform = uniform_orders(layout.n, 2 * samples, 1)
    reference = reference_orders(layout, samples, 2)
    fu, fr = features(uniform, layout), features(reference, layout)
    half = {name: (v[:samples], s[:samples]) for name, (v, s) in fu.items()}
    other = {name: (v[samples:], s[samples:]) for name, (v, s) in fu.items()}
    xu, xr = fixed_points(uniform, layout.n), fixed_points(reference, layout.n)
    baseline = {"reference vs uniform": compare(fr, half, xr, xu[:samples]),
                "uniform vs uniform": compare(other, half, xu[samples:], xu[:samples])}
    seeds = random_seeds(samples, 30)
    by_round = {}
    for r in rounds:
        orders = engine_orders(layout, seeds, r)
        by_round[r] = compare(features(orders, layout), fr, fixed_points(orders, layout.n), xr)
    return baseline, by_round


# --------------------------------------------------------------------------
# Related seeds, epochs and the networks' keys


def pair_statistics(first: np.ndarray, second: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per pair of orders: positions serving the same index, and Pearson's
    rho of the two orders (their Spearman rho: both are permutations)."""
    same = (first == second).sum(axis=1).astype(np.float64)
    a = first - first.mean(axis=1, keepdims=True)
    b = second - second.mean(axis=1, keepdims=True)
    rho = (a * b).sum(axis=1) / np.sqrt((a * a).sum(axis=1) * (b * b).sum(axis=1))
    return same, rho


RELATED: list[tuple[str, Callable[[int], int], int]] = [
    ("seed s + 1", lambda s: (s + 1) & MASK64, 0),
    ("seed s XOR 1", lambda s: s ^ 1, 0),
    ("seed s XOR 2^63", lambda s: s ^ (1 << 63), 0),
    ("epoch e + 1 of seed s", lambda s: s, 1),
]


def relation_cells(layout: Layout, samples: int, rounds: int, null: tuple[np.ndarray, np.ndarray]) -> dict[str, list[Cell]]:
    """Orders of seed s (epoch 0) against those of a related seed or of the
    next epoch: equal positions and rho, each against two independent
    stratified reference orders (`null`)."""
    seeds = random_seeds(samples, 31)
    first = engine_orders(layout, seeds, rounds)
    out = {}
    for name, related, epoch in RELATED:
        second = engine_orders(layout, [related(int(s)) for s in seeds], rounds, epoch)
        same, rho = pair_statistics(first, second)
        out[name] = [Cell("whole order identical", f"{int((same == layout.n).sum())}",
                          1.0 if not (same == layout.n).any() else 0.0),
                     welch(same, null[0], "equal positions"), welch(rho, null[1], "rho"),
                     welch(rho * rho, null[1] ** 2, "rho^2")]
    return out


def network_relation_cells(layout: Layout, keys: int, rounds: int) -> dict[str, list[Cell]]:
    """The networks of one epoch against each other: window j's against
    window j + 1's and against window j's of the next epoch (same length),
    stratum s's against stratum s + 1's of the same length. Between
    independent uniform orders of m items the equal positions average 1 and
    rho has variance 1 / (m - 1)."""
    out: dict[str, list[Cell]] = {}
    epoch_key = engine().epoch_key
    pairs: dict[str, list[tuple[np.ndarray, np.ndarray]]] = {}
    # Windows 0 .. windows - 2 have the full length (but the one holding the
    # short last block): their networks are compared at that length.
    full = layout.windows - 1
    for seed in map(int, random_seeds(keys, 32)):
        key = epoch_key(seed, 0)
        this = _model.permute(network_keys(key, full, 1), layout.full, rounds)
        other = _model.permute(network_keys(epoch_key(seed, 1), full, 1), layout.full, rounds)
        if full >= 2:
            pairs.setdefault(f"window j vs window j + 1 ({layout.full} samples)", []).append((this[:-1], this[1:]))
        if full >= 1:
            pairs.setdefault("window j in epochs 0 and 1", []).append((this, other))
        sigma = stratum_orders(layout, key, rounds)
        for length in sorted(set(layout.stratum_length.tolist())):
            group = np.array([sig for size, sig in zip(layout.stratum_length, sigma) if size == length])
            if len(group) >= 2 and length >= 2:
                pairs.setdefault(f"stratum s vs stratum s + 1 ({length} blocks)", []).append((group[:-1], group[1:]))
    for name, chunks in pairs.items():
        first = np.concatenate([a for a, _ in chunks])
        second = np.concatenate([b for _, b in chunks])
        m = first.shape[1]
        same, rho = pair_statistics(first, second)
        identical = int((same == m).sum())
        # Uniform pairs: equal positions have mean 1 and variance 1 (m >= 2);
        # rho^2 (m - 1) has mean 1.
        out[name] = [Cell("identical", str(identical), 1.0 if identical <= expected_identical(m, len(same)) else 0.0),
                     Cell.z("equal positions", float((same.mean() - 1) / math.sqrt(1 / len(same)))),
                     Cell.chi2("rho^2 (m - 1)", float((rho * rho).sum() * (m - 1)), len(rho))]
    return out


def expected_identical(m: int, pairs: int) -> float:
    """How many of `pairs` independent orders of m items may be identical by
    chance: 4 standard deviations above the expectation pairs / m!."""
    chance = pairs / math.factorial(m) if m < 20 else 0.0
    return chance + 4 * math.sqrt(chance)


def network_cells(layout: Layout, samples: int, rounds: list[int], mallows_limit: int) -> dict[str, dict[int, list[Cell]]]:
    """The per-network tests of rvxbench.randomness at the lengths a windowed order
    uses: a full window, the last window, and the strata. Random keys stand
    for the hashed keys (the model shows they are what the engine uses). The
    two-sample test is run up to `mallows_limit` items (its cost grows as the
    square of the length)."""
    lengths = {f"windows of {layout.full}": layout.full, f"last window, {layout.last_window_length()}":
               layout.last_window_length()}
    for length in sorted(set(layout.stratum_length.tolist())):
        lengths[f"strata of {length} blocks"] = int(length)
    out = {}
    for name, length in lengths.items():
        if length < 2:
            continue
        # Short networks are cheap: about the same resolution at every length.
        count = samples * max(1, min(16, 1024 // length))
        if length <= max(_randomness.TINY_SIZES):
            # Enough seeds for the chi-square over all length! orders.
            tiny = _randomness.tiny_cells(max(count, 10 * math.factorial(length)), rounds)
            out[name] = {r: [c for c in cells if c.name.startswith(f"n = {length},")] for r, cells in tiny.items()}
            continue
        out[name] = _randomness.block_cells(length, count, rounds, two_sample=length <= mallows_limit)
    return out


# --------------------------------------------------------------------------
# Tables


def parse_shape(text: str) -> tuple[int, int]:
    """"64x256" -> (block 64, window 256)."""
    block, window = text.lower().split("x")
    return int(block), int(window)


def verdict(cells: list[Cell]) -> str:
    return ", ".join(("**" + str(c) + "**") if c.failed else str(c) for c in cells)


def table_stratification(args) -> str:
    """Which tests see stratification: the reference against uniform
    permutations, and the engine at the configured rounds against the
    reference."""
    rounds = args.window_rounds
    parts = []
    for block, window in args.window_shapes:
        layout = Layout(args.window_n, block, window)
        start = time.perf_counter()
        baseline, by_round = order_cells(layout, args.window_samples, [rounds])
        rows = []
        for name in baseline["reference vs uniform"]:
            seen = any(c.failed for c in baseline["reference vs uniform"][name])
            rows.append([name, verdict(baseline["uniform vs uniform"][name]), verdict(baseline["reference vs uniform"][name]),
                         "yes" if seen else "no", verdict(by_round[rounds][name])])
        headers = ["test", "NumPy permutation vs another", "stratified reference vs NumPy permutation",
                   "sees stratification", f"engine, {rounds} rounds, vs reference"]
        parts.append(f"### Stratification, {layout} ({layout.describe()}; {args.window_samples} orders each; "
                     f"{time.perf_counter() - start:.0f} s)\n\n" + markdown_table(headers, rows))
    return "\n\n".join(parts) + "\n\n" + STRATIFICATION_NOTE


STRATIFICATION_NOTE = (
    "'means' is a two-sample Hotelling T^2 of the tests' mean cell counts (shown as chi2/df), 'spread' a Welch z\n"
    "of a per-order spread (the chi-square of an order's own cells, rho^2 (n - 1), the mean step or the count\n"
    "of near steps). The stratified reference is NumPy's: a uniformly random order of each stratum's blocks and\n"
    "a uniform shuffle inside each window. A cell fails at p < 6.3e-05 (|z| >= 4), in bold.")


def windowed_rounds_cells(args, layout: Layout, rounds: list[int]) -> dict[int, dict[str, list[Cell]]]:
    """Every test a windowed order must pass at each round count: the
    whole-order tests against the stratified reference, related seeds and
    epochs, the networks' keys against each other, and the per-network tests
    at the window's and strata's lengths."""
    out: dict[int, dict[str, list[Cell]]] = {r: {} for r in rounds}
    samples = args.window_samples
    _, by_round = order_cells(layout, samples, rounds)
    reference = reference_orders(layout, 2 * samples, 3)
    null = pair_statistics(reference[0::2], reference[1::2])
    networks = network_cells(layout, args.window_network_samples, rounds, args.window_mallows_limit)
    for r in rounds:
        out[r].update({f"order: {name}": cells for name, cells in by_round[r].items()})
        out[r].update({f"related: {name}": cells for name, cells in relation_cells(layout, samples, r, null).items()})
        out[r].update({f"keys: {name}": cells for name, cells in
                       network_relation_cells(layout, args.window_key_samples, r).items()})
        out[r].update({f"network: {name}": cells[r] for name, cells in networks.items()})
    return out


def table_windowed_rounds(args) -> str:
    rounds = sorted(set(args.window_needed_rounds))
    parts, summary = [], []
    for block, window in args.window_shapes:
        layout = Layout(args.window_n, block, window)
        start = time.perf_counter()
        cells = windowed_rounds_cells(args, layout, rounds)
        flat = {r: [Cell(f"{group}: {c.name}", c.shown, c.p) for group, cs in cells[r].items() for c in cs] for r in rounds}
        first = _randomness.smallest_passing(flat)
        passing = [r for r in rounds if not any(c.failed for c in flat[r])]
        lower = [r for r in rounds if first is None or r < first]
        below = [c for c in flat[lower[-1]] if c.failed] if lower else []
        summary.append([f"{block} x {window}", _randomness.spans(passing), first or "—",
                        _randomness.recommended_rounds(passing) or "—", "; ".join(map(str, below[:4])) or "—"])
        rows = [[r, sum(c.failed for c in flat[r]), len(flat[r]),
                 "; ".join(str(c) for c in flat[r] if c.failed) or "—"] for r in rounds]
        parts.append(f"### {layout} ({layout.describe()}; {time.perf_counter() - start:.0f} s)\n\n"
                     + markdown_table(["rounds", "failed", "cells", "failed cells"], rows))
    head = (f"### Rounds needed by windowed orders, n = {args.window_n} ({args.window_samples} orders per whole-order "
            f"test, {args.window_network_samples} keys per network test)\n\n"
            + markdown_table(["block x window", "rounds that pass", "every count passes from", "recommended",
                              "what fails one round below"], summary)
            + "\n\nWhole-order tests compare the engine with the stratified reference (never with a uniform "
            "permutation: see the stratification table); network tests are the per-block tests at the window's and the "
            f"strata's lengths. A cell fails at p < {FAIL_P:.1e}.")
    return head + "\n\n" + "\n\n".join(parts)


def run_window_check(args, block: int, window: int, rounds: int, report: Callable[[str, list[str], str], None]) -> None:
    """The windowed part of --check: the model equals the engine, the
    engine's orders match the stratified reference in every whole-order test,
    related seeds and epochs share nothing beyond it, the networks' keys are
    unrelated, and the networks pass at the window's and strata's lengths."""
    layout = Layout(args.window_n, block, window)
    print(f"windowed orders: {layout} ({layout.describe()})")
    report("windowed model", model_matches_engine(), "the model's windowed orders equal rvx._engine.indices")
    cells = windowed_rounds_cells(args, layout, [rounds])[rounds]
    groups: dict[str, list[Cell]] = {}
    for name, cs in cells.items():
        kind = name.split(":")[0]
        groups.setdefault(kind, []).extend(Cell(f"{name.split(': ', 1)[1]}, {c.name}", c.shown, c.p) for c in cs)
    labels = {"order": "whole orders vs the stratified reference", "related": "related seeds and epochs vs the reference",
              "keys": "window and stratum networks vs each other", "network": "networks at the window's and strata's lengths"}
    for kind, group in groups.items():
        failed = [f"{c} fails" for c in group if c.failed]
        weakest = min(group, key=lambda c: c.p)
        report(f"{labels[kind]}, {rounds} rounds", failed, f"{len(group)} cells, weakest {weakest}")
