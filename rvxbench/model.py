"""A NumPy model of the module's Feistel network, vectorised over many keys,
and the permutation statistics the quality suite builds on it.

The model computes the same orders as `_rvx_native.FeistelPermutation`
(tests/test_quality_model.py compares them bit for bit), but for thousands of
keys in one pass: the statistics over millions of seeds need that speed, and
the round counts that the batch functions do not offer need a path other than
one Python call per index.

All 64-bit arithmetic wraps as in the core: NumPy's uint64 array operations
wrap silently.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Iterable, Iterator

import numpy as np

GOLDEN_GAMMA = np.uint64(0x9E3779B97F4A7C15)
_MUL1 = np.uint64(0xBF58476D1CE4E5B9)
_MUL2 = np.uint64(0x94D049BB133111EB)


def mix64(z: np.ndarray) -> np.ndarray:
    z = np.asarray(z, dtype=np.uint64)
    with np.errstate(over="ignore"):
        z = (z ^ (z >> np.uint64(30))) * _MUL1
        z = (z ^ (z >> np.uint64(27))) * _MUL2
    return z ^ (z >> np.uint64(31))


def hash64(key, data) -> np.ndarray:
    """SplitMix64.hash, elementwise over broadcast arrays."""
    with np.errstate(over="ignore"):
        return mix64((np.asarray(key, dtype=np.uint64) ^ np.asarray(data, dtype=np.uint64)) + GOLDEN_GAMMA)


def half_bits(n: int) -> int:
    """Width of each half of the network over a domain of n: the smallest h
    with 4^h >= n, at least 1."""
    return max(1, ((n - 1).bit_length() + 1) // 2) if n > 1 else 1


def _index_dtype(bits: int):
    return np.uint16 if bits <= 16 else np.uint32 if bits <= 32 else np.uint64


def round_table(keys: np.ndarray, h: int, r: int) -> np.ndarray:
    """Round r's function of every key on every half value: a (keys, 2^h)
    table of hash(hash(key, r), half), cut to h bits."""
    round_keys = hash64(keys, r)
    f = hash64(round_keys[:, None], np.arange(1 << h, dtype=np.uint64)[None, :])
    return (f & np.uint64((1 << h) - 1)).astype(_index_dtype(h))


def _encrypt(tables: list[np.ndarray], h: int, x: np.ndarray, rows: np.ndarray) -> np.ndarray:
    mask = (1 << h) - 1
    left, right = x >> h, x & mask
    for table in tables:
        left, right = right, left ^ table[rows, right]
    return (left << h) | right


def permute(keys, n: int, rounds: int, xs=None) -> np.ndarray:
    """FeistelPermutation(key, n, rounds).permute(x) for every key (rows) and
    every x of `xs` (columns; all of 0 .. n-1 by default), with cycle walking."""
    keys = np.atleast_1d(np.asarray(keys, dtype=np.uint64))
    xs = np.arange(n) if xs is None else np.asarray(xs)
    if n < 2:
        return np.zeros((len(keys), len(xs)), dtype=np.int64)
    h = half_bits(n)
    tables = [round_table(keys, h, r) for r in range(rounds)]
    rows = np.broadcast_to(np.arange(len(keys))[:, None], (len(keys), len(xs)))
    y = _encrypt(tables, h, np.broadcast_to(xs.astype(np.int64), rows.shape), rows)
    outside = np.flatnonzero(y >= n)
    while outside.size:
        flat = y.reshape(-1)
        flat[outside] = _encrypt(tables, h, flat[outside], rows.reshape(-1)[outside])
        outside = outside[flat[outside] >= n]
    return y


def orders_by_rounds(keys, n: int, counts: Iterable[int]) -> Iterator[tuple[int, np.ndarray]]:
    """(r, orders) for each round count r of `counts` in increasing order,
    where orders[k] is FeistelPermutation(keys[k], n, r)'s permute over 0 .. n-1.

    A network of r + 1 rounds is the r-round network followed by one more
    round, so every count comes from one pass: the network is run on its whole
    range of 4^h values once, and each requested count is fitted to [0, n) by
    cycle walking on that table. Memory grows with len(keys) * 4^h, so callers
    pass keys in chunks."""
    keys = np.atleast_1d(np.asarray(keys, dtype=np.uint64))
    h = half_bits(n)
    size = 1 << (2 * h)
    dtype = _index_dtype(2 * h)
    x = np.arange(size, dtype=dtype)
    left = np.broadcast_to(x >> h, (len(keys), size)).copy()
    right = np.broadcast_to(x & ((1 << h) - 1), (len(keys), size)).copy()
    # Row k of a (keys, 2^h) table starts at k * 2^h of the flattened table.
    row_start = (np.arange(len(keys), dtype=np.int64) << h)[:, None]
    done = 0
    for r in sorted(set(counts)):
        for round_ in range(done, r):
            f = round_table(keys, h, round_).reshape(-1).take(row_start + right)
            left, right = right, left ^ f.astype(dtype)
        done = r
        yield r, (_walk((left << h) | right, n) if n > 1 else np.zeros((len(keys), n), dtype=dtype))


def _walk(network: np.ndarray, n: int) -> np.ndarray:
    """Cycle walking on a table of the network: each x < n is sent through it
    until it lands below n."""
    flat = network.reshape(-1)
    row_start = (np.arange(len(network), dtype=np.int64) * network.shape[1])[:, None]
    y = network[:, :n].copy()
    outside = np.flatnonzero(y >= n)
    while outside.size:
        y_flat = y.reshape(-1)
        y_flat[outside] = flat.take(row_start.reshape(-1)[outside // n] + y_flat[outside])
        outside = outside[y_flat[outside] >= n]
    return y


def _by_rows(rows: int):
    """Runs a row-wise statistic on slices of `rows` rows: the arrays of one
    slice stay in cache, which makes the many passes over them several times
    faster than passes over one large array."""

    def wrap(fn):
        def run(perms, *args):
            perms = np.asarray(perms)
            parts = [fn(perms[i:i + rows], *args) for i in range(0, len(perms), rows)]
            return np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)

        run.__doc__, run.__name__ = fn.__doc__, fn.__name__
        return run

    return wrap


# --------------------------------------------------------------------------
# Permutation statistics, each over the rows of a (count, n) array


def lehmer_rank(perms: np.ndarray) -> np.ndarray:
    """Index of each row among the n! permutations in lexicographic order
    (the order of itertools.permutations)."""
    perms = np.asarray(perms, dtype=np.int64)
    n = perms.shape[1]
    rank = np.zeros(len(perms), dtype=np.int64)
    for i in range(n):
        smaller_after = (perms[:, i + 1:] < perms[:, i:i + 1]).sum(axis=1)
        rank = rank * (n - i) + smaller_after
    return rank


def parities_of_all(n: int) -> np.ndarray:
    """Parity (1 = odd) of the n! permutations in lexicographic order."""
    return parity(np.array(list(itertools.permutations(range(n))), dtype=np.int64).reshape(-1, n))


@_by_rows(256)
def parity(perms: np.ndarray) -> np.ndarray:
    """1 for odd rows, 0 for even ones: n minus the number of cycles, mod 2.
    Each element is labelled with the least element of its cycle by pointer
    doubling, so the cost is n log n per row without a Python loop over n."""
    step = np.ascontiguousarray(perms, dtype=np.int64)
    count, n = step.shape
    if n < 2:
        return np.zeros(count, dtype=np.int64)
    row_start = (np.arange(count, dtype=np.int64) * n)[:, None]
    step = step + row_start  # flat indices
    label = np.broadcast_to(np.arange(n), step.shape).copy()
    for _ in range((n - 1).bit_length()):
        label = np.minimum(label, label.reshape(-1).take(step))
        step = step.reshape(-1).take(step)
    cycles = (label == np.arange(n)).sum(axis=1)
    return (n - cycles) % 2


_BYTE_POPCOUNT = np.array([bin(b).count("1") for b in range(256)], dtype=np.uint8)


def _popcount(words: np.ndarray) -> np.ndarray:
    if hasattr(np, "bitwise_count"):  # NumPy 2
        return np.bitwise_count(words)
    return _BYTE_POPCOUNT[words.view(np.uint8)].reshape(words.shape + (8,)).sum(axis=-1)


def inversions(perms: np.ndarray) -> np.ndarray:
    """Number of pairs i < j with row[i] > row[j], for rows that are
    permutations of 0 .. n-1.

    Each row keeps the set of values seen so far as a bitset of n bits; at
    position j the inversions it closes are the seen values above row[j],
    counted by a population count of (seen AND greater[row[j]]). That is n
    steps of a few operations on (rows, n / 64) words, all rows at once."""
    z = np.ascontiguousarray(perms, dtype=np.int64)
    count, n = z.shape
    total = np.zeros(count, dtype=np.int64)
    if n < 2:
        return total
    words = (n + 63) // 64
    value = np.arange(n)[:, None]
    word = np.arange(words)[None, :]
    bit = (value & 63).astype(np.uint64)
    all_ones = np.uint64(2**64 - 1)
    # greater[v]: the values v + 1 .. n - 1 (bits past n are never set in `seen`).
    above_in_word = ~((np.uint64(2) << bit) - np.uint64(1))  # wraps to 0 for bit 63
    greater = np.where(word > value // 64, all_ones, np.where(word == value // 64, above_in_word, np.uint64(0)))
    seen = np.zeros((count, words), dtype=np.uint64)
    flat_seen = seen.reshape(-1)
    row_start = np.arange(count) * words
    one = np.uint64(1)
    for j in range(n):
        v = z[:, j]
        total += _popcount(seen & greater[v]).sum(axis=1, dtype=np.int64)
        flat_seen[row_start + (v >> 6)] |= one << (v & 63).astype(np.uint64)
    return total


def inverse(perms: np.ndarray) -> np.ndarray:
    perms = np.asarray(perms, dtype=np.int64)
    inv = np.empty_like(perms)
    np.put_along_axis(inv, perms, np.broadcast_to(np.arange(perms.shape[1]), perms.shape), axis=1)
    return inv


def kendall_distance(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Discordant pairs between the rows of a and b: the pairs of items that
    the two orders put in opposite order."""
    return inversions(np.take_along_axis(inverse(b), np.asarray(a, dtype=np.int64), axis=1))


def pairs(n: int) -> int:
    return n * (n - 1) // 2


def mallows_mean(n: int, lam: float) -> float:
    """E exp(-lam * d / C(n, 2)) for the Kendall distance d between two
    independent uniform permutations of n: the generating function of the
    inversion count, prod_j (1 - q^j) / (j (1 - q)) at q = exp(-lam / C(n, 2))."""
    norm = pairs(n)
    q = lam / norm
    log_mean = sum(math.log(-math.expm1(-q * j)) - math.log(j) - math.log(-math.expm1(-q)) for j in range(1, n + 1))
    return math.exp(log_mean)
