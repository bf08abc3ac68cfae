"""IOBlockShuffle: block_size 0 refused (here for everything that builds a
block shuffle), and every epoch a permutation of the dataset (blocks
concatenated in reading order). Arguments outside the mapping: test_indexing."""

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from shared import require_native

require_native()

from _rvx_native import (
    BlockShuffle,
    FeistelPermutation,
    IOBlockShuffle,
    Sampler,
    SplitMix64,
    get_all_shuffled_indices,
    get_shuffled_indices,
)
from shared import MASK, SETTINGS, inverse_of, u64


# (n, b, seed, rounds, block order, intra-block orders, permute of 0..n-1, inverse_permute of 0..n-1 or None)
VECTORS = [
    # The partial last block is read first: later blocks close the gap it leaves.
    (10, 4, 42, 6, [2, 0, 1], [[2, 3, 0, 1], [0, 1, 2, 3], [0, 1]],
     [8, 9, 2, 3, 0, 1, 4, 5, 6, 7], [4, 5, 2, 3, 6, 7, 8, 9, 0, 1]),
    (7, 3, 42, 6, [2, 0, 1], [[2, 1, 0], [0, 1, 2], [0]], [6, 2, 1, 0, 3, 4, 5], None),
    # One round: the partial block is read second.
    (10, 4, 42, 1, [0, 2, 1], [[1, 3, 0, 2], [0, 2, 1, 3], [1, 0]], [1, 3, 0, 2, 9, 8, 4, 6, 5, 7], None),
    # Whole blocks only, or the partial block read last: positions map straight onto blocks.
    (12, 4, 42, 6, [2, 0, 1], [[2, 3, 0, 1], [0, 1, 2, 3], [0, 2, 3, 1]],
     [8, 10, 11, 9, 2, 3, 0, 1, 4, 5, 6, 7], [6, 7, 4, 5, 8, 9, 10, 11, 0, 3, 1, 2]),
    (10, 4, 5, 6, [0, 1, 2], [[0, 2, 1, 3], [3, 0, 1, 2], [1, 0]],
     [0, 2, 1, 3, 7, 4, 5, 6, 9, 8], [0, 2, 1, 3, 5, 6, 7, 4, 9, 8]),
    (5, 8, 42, 6, [0], [[4, 2, 0, 3, 1]], [4, 2, 0, 3, 1], [2, 4, 1, 3, 0]),
    (10, 1, 42, 6, [9, 7, 3, 6, 0, 1, 8, 4, 2, 5], [[0]] * 10, [9, 7, 3, 6, 0, 1, 8, 4, 2, 5], None),
    (10, 4, 42, 0, [0, 1, 2], [[0, 1, 2, 3], [0, 1, 2, 3], [0, 1]], list(range(10)), list(range(10))),
    (1, 4, 42, 6, [0], [[0]], [0], [0]),
    (0, 4, 42, 6, [], [], [], []),
]


@pytest.mark.parametrize("n, b, seed, rounds, order, intra, forward, inverse", VECTORS)
def test_vectors(n, b, seed, rounds, order, intra, forward, inverse):
    shuffle = IOBlockShuffle(n, b, seed, rounds)
    assert shuffle.num_blocks() == len(order)
    assert shuffle.get_block_order() == order
    assert [shuffle.get_block_to_load(q) for q in range(len(order))] == order
    assert [shuffle.get_intra_block_order(k) for k in range(len(order))] == intra
    assert [shuffle.permute(p) for p in range(n)] == forward
    assert [shuffle[p] for p in range(n)] == forward
    assert list(shuffle) == forward
    assert sorted(forward) == list(range(n))  # every epoch is a permutation
    expected_inverse = inverse if inverse is not None else inverse_of(forward)
    assert expected_inverse == inverse_of(forward)
    assert [shuffle.inverse_permute(v) for v in range(n)] == expected_inverse


def test_partial_block_details():
    shuffle = IOBlockShuffle(10, 4, 42)
    assert [shuffle.get_block_size(k) for k in range(5)] == [4, 4, 2, 0, 0]
    assert [shuffle.get_block_start(k) for k in range(5)] == [0, 4, 8, 12, 16]
    assert shuffle.get_intra_block_order(3) == []
    assert shuffle.get_intra_block_order(MASK) == []
    assert [shuffle.get_item_offset(0, p) for p in range(4)] == [2, 3, 0, 1]
    assert [shuffle.get_item_offset(2, p) for p in range(2)] == [0, 1]
    assert shuffle[5] == 1
    assert IOBlockShuffle(7, 3, 42).get_item_offset(2, 0) == 0


def test_block_start_beyond_size_t_is_refused_not_wrapped():
    shuffle = IOBlockShuffle(10, 2, 42)
    assert shuffle.get_block_start(2**63 - 1) == 2**64 - 2
    with pytest.raises(IndexError, match="block id 9223372036854775808"):
        shuffle.get_block_start(2**63)  # 2**64 would wrap round to 0, a start inside the dataset


def test_longer_dataset_prefix():
    shuffle = IOBlockShuffle(100, 8, 7)
    assert shuffle.num_blocks() == 13
    assert shuffle.get_block_order() == [4, 9, 1, 7, 0, 11, 8, 5, 6, 10, 2, 12, 3]
    assert [shuffle.permute(p) for p in range(16)] == [
        34, 37, 39, 35, 33, 32, 36, 38, 78, 73, 75, 74, 72, 76, 77, 79]


@pytest.mark.parametrize("n, expected", [(10, 3), (12, 3), (13, 4), (4, 1), (3, 1), (0, 0)])
def test_num_blocks(n, expected):
    assert IOBlockShuffle(n, 4, 42).num_blocks() == expected


@pytest.mark.parametrize(
    "n, b, expected",
    [(10, 4, 0.4), (5, 8, 1.6), (10, 1, 0.1), (1, 4, 4.0), (0, 4, math.inf)],
)
def test_expected_locality_factor(n, b, expected):
    value = IOBlockShuffle(n, b, 42).expected_locality_factor()
    assert isinstance(value, float)
    assert value == expected


def test_block_shuffle_alias_builds_the_same_instance():
    a, b = BlockShuffle(10, 4, 42), IOBlockShuffle(10, 4, 42)
    assert type(a) is IOBlockShuffle
    assert list(a) == list(b)
    assert a.get_block_order() == b.get_block_order()


def test_huge_dataset_round_trip():
    n = 2**40 + 3
    shuffle = IOBlockShuffle(n, 1024, 42)
    for p in (0, 1, 1023, 1024, n // 2, n - 4, n - 1):
        v = shuffle.permute(p)
        assert 0 <= v < n
        assert shuffle.inverse_permute(v) == p


# Everything that builds a block shuffle refuses block_size 0, whatever the
# dataset size, before anything else is checked.
@pytest.mark.parametrize(
    "build",
    [
        lambda n: IOBlockShuffle(n, 0, 42),
        lambda n: IOBlockShuffle(n, 0, 42, 0),
        lambda n: BlockShuffle(n, 0, 42),
        lambda n: Sampler(n, 0),
        lambda n: Sampler(n, block_size=0, seed=1, rounds=0),
        lambda n: get_all_shuffled_indices(42, n, 0),
        lambda n: get_shuffled_indices(42, n, 0, 0, min(n, 1)),
        lambda n: get_shuffled_indices(42, n, 0, 0, 0),
    ],
    ids=["IOBlockShuffle", "IOBlockShuffle-0-rounds", "BlockShuffle", "Sampler", "Sampler-keywords",
         "get_all_shuffled_indices", "get_shuffled_indices", "get_shuffled_indices-count-0"],
)
@pytest.mark.parametrize("n", [0, 1, 10])
def test_block_size_zero_is_refused(build, n):
    with pytest.raises(ValueError, match=r"^block_size must be at least 1$"):
        build(n)


@SETTINGS
@given(n=st.integers(0, 3000), b=st.integers(1, 300), seed=u64, rounds=st.integers(0, 8))
def test_mapping_is_blocks_in_reading_order(n, b, seed, rounds):
    shuffle = IOBlockShuffle(n, b, seed, rounds)
    order = shuffle.get_block_order()
    assert len(order) == shuffle.num_blocks() == -(-n // b)
    expected = [
        shuffle.get_block_start(k) + offset for k in order for offset in shuffle.get_intra_block_order(k)
    ]
    forward = [shuffle.permute(p) for p in range(n)]
    assert forward == expected
    assert sorted(forward) == list(range(n))
    assert [shuffle.inverse_permute(v) for v in forward] == list(range(n))
    assert list(shuffle) == forward


@SETTINGS
@given(n=st.integers(0, 3000), b=st.integers(1, 300), seed=u64, rounds=st.integers(0, 8))
def test_keys_and_geometry(n, b, seed, rounds):
    """The block level is keyed with hash(seed, 0), block k with
    hash(seed, k + 1), each network over its own length."""
    shuffle = IOBlockShuffle(n, b, seed, rounds)
    nb = shuffle.num_blocks()
    block_perm = FeistelPermutation(SplitMix64.hash(seed, 0), nb, rounds)
    assert shuffle.get_block_order() == [block_perm.permute(q) for q in range(nb)]
    for k in {0, nb // 2, nb - 1} if nb else ():
        length = shuffle.get_block_size(k)
        assert length == min(b, n - k * b)
        assert shuffle.get_block_start(k) == k * b
        intra = FeistelPermutation(SplitMix64.hash(seed, k + 1), length, rounds)
        order = shuffle.get_intra_block_order(k)
        assert order == [intra.permute(i) for i in range(length)]
        assert [shuffle.get_item_offset(k, i) for i in range(length)] == order
    assert shuffle.get_block_size(nb) == 0
    assert shuffle.get_intra_block_order(nb) == []
