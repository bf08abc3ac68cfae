"""Laws that tie the paths of the system together, checked far from the small
sizes where whole epochs can be listed: datasets of 2^32, 2^40 and up to
2^64 - 1 samples, windows around the point where the short last block is
read, and requests long enough to be split across native threads."""

import numpy as np
from hypothesis import given, settings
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
from shared import MASK, u64

huge_sizes = st.one_of(
    st.integers(2**32 - 5000, 2**32 + 5000),
    st.integers(2**40, 2**41),
    st.integers(2**60, MASK),
)
sizes = st.one_of(st.integers(1, 5000), huge_sizes)
block_sizes = st.one_of(
    st.integers(1, 70),
    st.integers(1000, 5000),
    st.sampled_from([1024, 4096, 65536, 2**20]),
    st.integers(1, MASK),  # mostly a single block, or two, of enormous length
)


def _split(n, b, seed, rounds):
    """First position after the run of the short last block: positions before
    it and after it map onto blocks differently."""
    nb = -(-n // b)
    last = n - (nb - 1) * b
    q = FeistelPermutation(SplitMix64.hash(seed, 0), nb, rounds).inverse_permute(nb - 1) if nb > 1 else 0
    return q * b + last


def _start(data, n, b, seed, rounds, room):
    """A start position near 0, near the end, near the split, or anywhere,
    leaving `room` positions after it where the dataset allows."""
    split = _split(n, b, seed, rounds)
    anchor = data.draw(st.sampled_from([0, n, split, data.draw(st.integers(0, n))]))
    start = data.draw(st.integers(max(0, anchor - room), min(n, anchor + 50)))
    return min(start, max(0, n - 1))


@settings(max_examples=150, deadline=None)
@given(n=sizes, b=block_sizes, seed=u64, data=st.data())
def test_batch_equals_per_index_and_inverts(n, b, seed, data):
    start = _start(data, n, b, seed, 6, room=2000)
    count = data.draw(st.integers(0, min(3000, n - start)))
    shuffle = IOBlockShuffle(n, b, seed, 6)
    batch = get_shuffled_indices(seed, n, b, start, count).tolist()
    assert batch == [shuffle.permute(start + k) for k in range(count)]
    assert [shuffle.inverse_permute(v) for v in batch] == list(range(start, start + count))


@settings(max_examples=150, deadline=None)
@given(n=sizes, b=block_sizes, seed=u64, rounds=st.integers(0, 10), data=st.data())
def test_inverse_permute_is_exact_at_scale(n, b, seed, rounds, data):
    shuffle = IOBlockShuffle(n, b, seed, rounds)
    nb = shuffle.num_blocks()
    # Items of the first, a middle and the short last block, and any item.
    for v in {0, min(n - 1, b), (nb - 1) * b, n - 1, data.draw(st.integers(0, n - 1))}:
        p = shuffle.inverse_permute(v)
        assert 0 <= p < n
        assert shuffle.permute(p) == v
    p = data.draw(st.integers(0, n - 1))
    assert shuffle.inverse_permute(shuffle.permute(p)) == p


@settings(max_examples=60, deadline=None)
@given(
    n=st.one_of(st.integers(0, 300_000), huge_sizes),
    b=st.one_of(st.integers(1, 70), st.integers(1000, 70_000)),
    seed=u64,
    data=st.data(),
)
def test_pieces_of_a_window_equal_the_window(n, b, seed, data):
    """Any window of an epoch, cut anywhere, is the concatenation of its
    pieces, and repeats no index; the whole epoch is the longest window.
    Windows of more than 2^17 positions are split across native threads,
    their pieces mostly not."""
    if n <= 300_000:
        start, count = 0, n
        window = get_all_shuffled_indices(seed, n, b)
    else:
        start = _start(data, n, b, seed, 6, room=200_000)
        count = data.draw(st.integers(0, min(200_000, n - start)))
        window = get_shuffled_indices(seed, n, b, start, count)
    cuts = sorted(data.draw(st.lists(st.integers(0, count), max_size=6)))
    bounds = [0, *cuts, count]
    pieces = [get_shuffled_indices(seed, n, b, start + lo, hi - lo) for lo, hi in zip(bounds, bounds[1:])]
    assert np.array_equal(np.concatenate(pieces), window)
    assert len(np.unique(window)) == count
    if count == n:
        assert np.array_equal(np.sort(window), np.arange(n))


@settings(max_examples=100, deadline=None)
@given(
    n=sizes,
    b=st.one_of(st.integers(1, 70), st.integers(1000, 5000), st.sampled_from([1024, 65536])),
    seed=u64,
    rounds=st.integers(0, 10),
    epochs=st.lists(u64, min_size=1, max_size=4),
    data=st.data(),
)
def test_sampler_after_any_epochs_is_the_block_shuffle_of_the_last(n, b, seed, rounds, epochs, data):
    sampler = Sampler(n, b, seed, rounds)
    for e in epochs:
        sampler.set_epoch(e)
    reference = IOBlockShuffle(n, b, SplitMix64.hash(seed, epochs[-1]), rounds)
    nb = reference.num_blocks()
    assert (sampler.size(), sampler.num_blocks(), sampler.epoch()) == (n, nb, epochs[-1])
    positions = data.draw(st.lists(st.integers(0, n - 1), min_size=1, max_size=20)) + [0, n - 1]
    assert [sampler[p] for p in positions] == [reference.permute(p) for p in positions]
    block_positions = data.draw(st.lists(st.integers(0, nb - 1), min_size=1, max_size=10)) + [nb - 1]
    assert [sampler.get_block_to_load(q) for q in block_positions] == [
        reference.get_block_to_load(q) for q in block_positions
    ]
    for k in {0, nb - 1, block_positions[0]}:
        assert sampler.get_intra_block_order(k) == reference.get_intra_block_order(k)
    if rounds == 6:  # the batch functions' round count
        epoch_seed = SplitMix64.hash(seed, epochs[-1])
        start = positions[0]
        count = min(500, n - start)
        assert get_shuffled_indices(epoch_seed, n, b, start, count).tolist() == [
            sampler[start + k] for k in range(count)
        ]
