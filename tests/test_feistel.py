"""FeistelPermutation and SimpleShuffle: the network's bit count comes from the
exact bit length of n - 1. Indices at or above the domain size: test_indexing."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from shared import require_native

require_native()

from _rvx_native import FeistelPermutation, SimpleShuffle, SplitMix64
from shared import MASK, SETTINGS, inverse_of, u64


def ref_permute(seed, n, rounds, index):
    """The forward walk in plain Python, with half_bits from the exact bit length."""
    if n < 2:
        return 0
    half = ((n - 1).bit_length() + 1) // 2
    half_mask = (1 << half) - 1
    keys = [SplitMix64.hash(seed, r) for r in range(rounds)]
    x = index
    while True:
        left, right = x >> half, x & half_mask
        for k in keys:
            left, right = right, (left ^ SplitMix64.hash(k, right)) & half_mask
        x = ((left << half) | right) & MASK
        if x < n:
            return x


# (seed, n, rounds, permute of 0.., inverse_permute of 0.. or None)
VECTORS = [
    (42, 10, 6, [1, 3, 6, 4, 2, 9, 8, 0, 7, 5], [7, 0, 4, 1, 3, 9, 2, 8, 6, 5]),
    (42, 10, 1, [0, 5, 8, 9, 1, 4, 3, 6, 2, 7], None),
    (42, 10, 0, list(range(10)), list(range(10))),
    (0, 2, 1, [1, 0], [1, 0]),
    (0, 3, 6, [0, 1, 2], [0, 1, 2]),
    (7, 5, 6, [4, 1, 3, 0, 2], None),
    (1, 17, 6, [16, 1, 7, 0, 11, 3, 5, 4, 13, 6, 14, 9, 8, 12, 15, 10, 2], None),
    (42, 1000, 6, [714, 24, 922, 205, 646, 738, 787, 494, 243, 278], None),
    (42, 1, 6, [0], [0]),
    (MASK, 1, 0, [0], [0]),
]


@pytest.mark.parametrize("cls", ["FeistelPermutation", "SimpleShuffle"])
@pytest.mark.parametrize("seed, n, rounds, forward, inverse", VECTORS)
def test_vectors(cls, seed, n, rounds, forward, inverse):
    if cls == "FeistelPermutation":
        perm = FeistelPermutation(seed, n, rounds)
    else:
        perm = SimpleShuffle(n, seed, rounds)
    got = [perm.permute(i) for i in range(len(forward))]
    assert got == forward
    assert [perm[i] for i in range(len(forward))] == forward
    if len(forward) == n:  # full table: the inverse can be checked whole
        expected_inverse = inverse if inverse is not None else inverse_of(forward)
        assert expected_inverse == inverse_of(forward)
        assert [perm.inverse_permute(j) for j in range(n)] == expected_inverse
        assert list(perm) == forward  # iteration stops at len()


def test_empty_permutation_iterates_to_nothing():
    assert list(FeistelPermutation(5, 0)) == []
    assert list(SimpleShuffle(0, 5)) == []


@SETTINGS
@given(seed=u64, n=st.integers(0, 3000), rounds=st.integers(0, 8))
def test_bijection_and_inverse(seed, n, rounds):
    perm = FeistelPermutation(seed, n, rounds)
    forward = [perm.permute(i) for i in range(n)]
    assert sorted(forward) == list(range(n))
    assert [perm.inverse_permute(v) for v in forward] == list(range(n))
    if rounds == 0:
        assert forward == list(range(n))
    shuffle = SimpleShuffle(n, seed, rounds)
    assert [shuffle.permute(i) for i in range(n)] == forward
    assert [shuffle.inverse_permute(v) for v in forward] == list(range(n))


@SETTINGS
@given(seed=u64, n=st.integers(0, 2**20), rounds=st.integers(0, 40), data=st.data())
def test_matches_reference_walk(seed, n, rounds, data):
    """Exact values against the plain-Python walk, including round counts past
    any fixed-size cache of round keys."""
    perm = FeistelPermutation(seed, n, rounds)
    for _ in range(5):
        if n == 0:
            break
        i = data.draw(st.integers(0, n - 1))
        assert perm.permute(i) == ref_permute(seed, n, rounds, i)


HUGE = [2**32 - 1, 2**32, 2**32 + 1, 2**40 + 3, 2**49 + 1, 2**50 + 1, 2**62 + 5, 2**64 - 1]


@pytest.mark.parametrize("n", HUGE, ids=hex)
def test_huge_domains_edges(n):
    perm = FeistelPermutation(42, n)
    for i in (0, 1, n // 2, n - 2, n - 1):
        p = perm.permute(i)
        assert 0 <= p < n
        assert p == ref_permute(42, n, 6, i)
        assert perm.inverse_permute(p) == i
        assert perm.permute(perm.inverse_permute(i)) == i


@SETTINGS
@given(n=st.sampled_from(HUGE), seed=u64, rounds=st.integers(1, 8), data=st.data())
def test_huge_domains_round_trip(n, seed, rounds, data):
    perm = FeistelPermutation(seed, n, rounds)
    i = data.draw(st.integers(0, n - 1))
    p = perm.permute(i)
    assert 0 <= p < n
    assert perm.inverse_permute(p) == i
