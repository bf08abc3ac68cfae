"""get_shuffled_indices / get_all_shuffled_indices."""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from shared import require_native

require_native()

from _rvx_native import (
    FeistelPermutation,
    IOBlockShuffle,
    Sampler,
    SplitMix64,
    get_all_shuffled_indices,
    get_shuffled_indices,
)
from shared import MASK, SETTINGS, u64


@pytest.mark.parametrize(
    "seed, n, b, prefix",
    [
        (42, 12, 4, [8, 10, 11, 9, 2, 3, 0, 1, 4, 5, 6, 7]),
        (42, 10, 4, [8, 9, 2, 3, 0, 1, 4, 5, 6, 7]),  # a permutation of the dataset
        (42, 5, 8, [4, 2, 0, 3, 1]),
        (42, 10, 1, [9, 7, 3, 6, 0, 1, 8, 4, 2, 5]),
        (7, 100, 8, [34, 37, 39, 35, 33, 32, 36, 38, 78, 73, 75, 74, 72, 76, 77, 79]),
        (42, 1000, 32, [578, 582, 590, 607, 587, 604, 577, 589]),
        (SplitMix64.hash(42, 1), 12, 4, [4, 7, 5, 6, 2, 1, 3, 0, 9, 11, 10, 8]),
        (42, 1, 4, [0]),
        (42, 0, 4, []),
    ],
)
def test_all_shuffled_indices_vectors(seed, n, b, prefix):
    result = get_all_shuffled_indices(seed, n, b)
    assert result.shape == (n,)
    assert result[: len(prefix)].tolist() == prefix
    assert sorted(result.tolist()) == list(range(n))


def test_one_item_blocks_follow_the_block_level_network():
    expected = [FeistelPermutation(SplitMix64.hash(42, 0), 10, 6).permute(i) for i in range(10)]
    assert get_all_shuffled_indices(42, 10, 1).tolist() == expected


@pytest.mark.parametrize(
    "seed, n, b, start, count, expected",
    [
        (42, 12, 4, 5, 4, [3, 0, 1, 4]),
        (42, 10, 4, 8, 2, [6, 7]),
        (42, 10, 4, 0, 0, []),
        (42, 10, 4, 10, 0, []),
        (42, 0, 4, 0, 0, []),
    ],
)
def test_shuffled_indices_vectors(seed, n, b, start, count, expected):
    assert get_shuffled_indices(seed, n, b, start, count).tolist() == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: get_all_shuffled_indices(42, 12, 4),
        lambda: get_all_shuffled_indices(42, 0, 4),
        lambda: get_shuffled_indices(42, 1000, 32, 100, 300),
        lambda: get_shuffled_indices(42, 10, 4, 3, 0),
    ],
    ids=["all", "all-empty", "batch", "batch-empty"],
)
def test_array_properties(call):
    a, b = call(), call()
    for arr in (a, b):
        assert isinstance(arr, np.ndarray)
        assert arr.dtype == np.dtype(np.uintp)
        assert arr.ndim == 1
        assert arr.flags.c_contiguous
        if arr.size:  # NumPy itself gives an empty array the stride 0
            assert arr.strides == (arr.itemsize,)
        assert arr.flags.owndata and arr.base is None
        assert arr.flags.writeable
    assert np.array_equal(a, b)
    if a.size:
        assert not np.shares_memory(a, b)
        a[0] += 1  # writeable, and b is unaffected
        assert not np.array_equal(a, b)


@pytest.mark.parametrize(
    "n, start, count",
    [
        (10, 8, 3),  # inside num_blocks * block_size, but past dataset_size
        (10, 10, 1),
        (10, 11, 0),
        (10, 0, 11),
        (0, 0, 3),
        (0, 1, 0),
        (10, MASK, 2),  # start + count wraps around: must not be taken as small
        (10, 2, MASK),
        (10, 0, 2**62),  # an impossible array: refused by the range check, not by allocation
        (MASK - 1, 1, MASK - 1),
    ],
)
def test_positions_past_the_dataset_raise_index_error(n, start, count):
    with pytest.raises(IndexError, match=r"exceeds|range|dataset_size"):
        get_shuffled_indices(42, n, 4, start, count)


@SETTINGS
@given(n=st.integers(0, 2500), b=st.integers(1, 300), seed=u64, data=st.data())
def test_equals_block_shuffle_and_slices_equal_the_whole(n, b, seed, data):
    whole = get_all_shuffled_indices(seed, n, b)
    shuffle = IOBlockShuffle(n, b, seed, 6)
    assert whole.tolist() == [shuffle.permute(p) for p in range(n)]
    assert np.array_equal(whole, get_shuffled_indices(seed, n, b, 0, n))
    start = data.draw(st.integers(0, n))
    count = data.draw(st.integers(0, n - start))
    assert np.array_equal(get_shuffled_indices(seed, n, b, start, count), whole[start : start + count])


@SETTINGS
@given(n=st.integers(0, 2000), b=st.integers(1, 300), seed=u64, epoch=st.integers(0, 1000))
def test_sampler_epoch_equals_all_shuffled_indices(n, b, seed, epoch):
    sampler = Sampler(n, b, seed)
    sampler.set_epoch(epoch)
    assert list(sampler) == get_all_shuffled_indices(SplitMix64.hash(seed, epoch), n, b).tolist()


def test_huge_dataset_batch():
    n, b = 2**40 + 3, 1024
    shuffle = IOBlockShuffle(n, b, 9)
    for start in (0, n // 2 - 700, n - 2000):
        batch = get_shuffled_indices(9, n, b, start, 2000)
        assert batch.tolist() == [shuffle.permute(start + k) for k in range(2000)]
