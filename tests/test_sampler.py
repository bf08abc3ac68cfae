"""Sampler: every epoch a permutation, derived from the base seed and the epoch."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from shared import require_native

require_native()

from _rvx_native import IOBlockShuffle, Sampler, SplitMix64
from shared import MASK, SETTINGS, u64

# (constructor args, epoch, blocks loaded, positions 0..n-1)
VECTORS = [
    ((12, 4, 42, 6), 0, [2, 0, 1], [8, 11, 9, 10, 3, 0, 1, 2, 6, 5, 4, 7]),
    ((12, 4, 42, 6), 1, [1, 0, 2], [4, 7, 5, 6, 2, 1, 3, 0, 9, 11, 10, 8]),
    ((12, 4, 42, 6), 2, [1, 2, 0], [4, 7, 5, 6, 11, 8, 10, 9, 3, 2, 1, 0]),
    # A partial last block, read first in epoch 0.
    ((10, 4, 42, 6), 0, [2, 0, 1], [8, 9, 3, 0, 1, 2, 6, 5, 4, 7]),
    ((10, 4, 42, 6), 1, [1, 0, 2], [4, 7, 5, 6, 2, 1, 3, 0, 9, 8]),
    ((10,), 0, [0], [8, 9, 6, 0, 3, 1, 5, 4, 7, 2]),
    ((10, 1, 42, 6), 0, [2, 7, 1, 6, 4, 9, 5, 0, 8, 3], [2, 7, 1, 6, 4, 9, 5, 0, 8, 3]),
    ((10, 4, 42, 0), 0, [0, 1, 2], list(range(10))),
    ((10, 4, 42, 0), 5, [0, 1, 2], list(range(10))),
    ((1,), 0, [0], [0]),
    ((0,), 0, [], []),
]


@pytest.mark.parametrize("args, epoch, blocks, positions", VECTORS)
def test_vectors(args, epoch, blocks, positions):
    sampler = Sampler(*args)
    if epoch:
        sampler.set_epoch(epoch)
    assert sampler.epoch() == epoch
    assert sampler.num_blocks() == len(blocks)
    assert [sampler.get_block_to_load(q) for q in range(len(blocks))] == blocks
    assert [sampler[p] for p in range(len(positions))] == positions
    assert list(sampler) == positions
    assert len(sampler) == sampler.size() == args[0]


@pytest.mark.parametrize(
    "args, epoch, intra",
    [
        ((12, 4, 42, 6), 0, [[3, 0, 1, 2], [2, 1, 0, 3], [0, 3, 1, 2], []]),
        ((10, 4, 42, 6), 0, [[3, 0, 1, 2], [2, 1, 0, 3], [0, 1], []]),
        ((10, 4, 42, 6), 1, [None, None, [1, 0], []]),
        ((0,), 0, [[], []]),
    ],
)
def test_intra_block_orders(args, epoch, intra):
    sampler = Sampler(*args)
    sampler.set_epoch(epoch)
    for block_id, expected in enumerate(intra):
        if expected is not None:
            assert sampler.get_intra_block_order(block_id) == expected
    assert sampler.get_intra_block_order(MASK) == []


def test_epochs_are_reproducible_in_any_order():
    sampler = Sampler(12, 4, 42, 6)
    epoch0 = list(sampler)
    for e in (3, 1, 2, 1, 0):
        sampler.set_epoch(e)
        assert sampler.epoch() == e
        assert sampler.seed() == 42
        assert list(sampler) == list(IOBlockShuffle(12, 4, SplitMix64.hash(42, e)))
    assert list(sampler) == epoch0


def test_rejected_set_epoch_keeps_the_epoch():
    sampler = Sampler(12, 4, 42, 6)
    sampler.set_epoch(1)
    before = list(sampler)
    for bad in (-1, 2**64, 1.0, None):
        with pytest.raises(TypeError):
            sampler.set_epoch(bad)
    assert sampler.epoch() == 1
    assert list(sampler) == before


@SETTINGS
@given(
    n=st.integers(0, 2000), b=st.integers(1, 300), seed=u64, rounds=st.integers(0, 8),
    epoch=st.integers(0, 2**64 - 1),
)
def test_epoch_equals_block_shuffle_with_epoch_seed(n, b, seed, rounds, epoch):
    sampler = Sampler(n, b, seed, rounds)
    sampler.set_epoch(epoch)
    reference = IOBlockShuffle(n, b, SplitMix64.hash(seed, epoch), rounds)
    served = list(sampler)
    assert len(served) == len(sampler) == n
    assert served == [reference.permute(p) for p in range(n)]
    assert sorted(served) == list(range(n))
    nb = reference.num_blocks()
    assert sampler.num_blocks() == nb
    assert [sampler.get_block_to_load(q) for q in range(nb)] == reference.get_block_order()
    for k in {0, nb - 1} if nb else ():
        assert sampler.get_intra_block_order(k) == reference.get_intra_block_order(k)
