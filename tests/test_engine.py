"""rvx._engine, the rvx package's private native module: its runs of indices
and block runs against the native IOBlockShuffle, its errors, and its calls
leaving the GIL to other threads while they compute."""

import sys
import threading
import time

import numpy as np
import pytest
from conftest import u64
from hypothesis import given, settings
from hypothesis import strategies as st

from _rvx_native import IOBlockShuffle
from rvx import _engine

# Round counts on both sides of the networks' cached round keys.
ROUNDS = [0, 1, 6, 8, 9, 12, 24]


@st.composite
def runs(draw):
    """(n, block size, seed, rounds, start, stop) with 0 <= start <= stop <= n."""
    n = draw(st.integers(0, 400))
    block_size = draw(st.integers(1, 80))
    start = draw(st.integers(0, n))
    stop = draw(st.integers(start, n))
    return n, block_size, draw(u64), draw(st.sampled_from(ROUNDS)), start, stop


@settings(max_examples=150, deadline=None)
@given(runs())
def test_indices_are_the_block_shuffle_at_each_position(case):
    n, block_size, seed, rounds, start, stop = case
    shuffle = IOBlockShuffle(n, block_size, seed, rounds)
    result = _engine.indices(n, block_size, seed, rounds, start, stop - start)
    assert result.dtype == np.int64 and result.ndim == 1
    assert result.tolist() == [shuffle.permute(p) for p in range(start, stop)]


@settings(max_examples=150, deadline=None)
@given(runs(), st.integers(0, 500))
def test_block_runs_cut_the_positions_into_whole_runs_of_one_block(case, at_least):
    n, block_size, seed, rounds, start, stop = case
    blocks, bounds, offsets = _engine.block_runs(n, block_size, seed, rounds, start, stop, at_least)
    assert blocks.dtype == bounds.dtype == offsets.dtype == np.int64
    covered = int(bounds[-1])
    assert bounds[0] == 0 and len(bounds) == len(blocks) + 1 and len(offsets) == covered
    assert np.all(np.diff(bounds) > 0)
    # The runs serve what the positions serve, each from its block.
    served = np.concatenate([block * block_size + offsets[first:last]
                             for block, first, last in zip(blocks, bounds, bounds[1:])] or [offsets])
    assert served.tolist() == _engine.indices(n, block_size, seed, rounds, start, covered).tolist()
    assert all(0 <= o < block_size for o in offsets.tolist())
    # Maximal: the next position is served by another block, unless a run is cut at stop.
    assert all(a != b for a, b in zip(blocks, blocks[1:]))
    if start + covered < stop:
        assert IOBlockShuffle(n, block_size, seed, rounds).permute(start + covered) // block_size != blocks[-1]
    # The runs stop at the first one that reaches at_least positions (one run
    # at least), or at stop.
    assert covered == stop - start or bounds[-2] < max(at_least, 1) <= covered
    assert covered <= stop - start


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _engine.indices(10, 0, 1, 6, 0, 1), ValueError, "block_size must be at least 1"),
        (lambda: _engine.indices(10, 4, 1, 1025, 0, 1), ValueError, "rounds must be at most 1024"),
        (lambda: _engine.indices(2**63 + 1, 4, 1, 6, 0, 1), ValueError, "dataset_size must be at most 2\\*\\*63"),
        (lambda: _engine.indices(10, 4, 1, 6, 8, 3), IndexError, "exceeds dataset_size 10"),
        (lambda: _engine.indices(10, 4, 1, 6, 0, 11), IndexError, "exceeds dataset_size 10"),
        (lambda: _engine.indices(10, 4, 1, 6, 2**64 - 1, 2), IndexError, "exceeds dataset_size 10"),
        (lambda: _engine.block_runs(10, 4, 1, 6, 5, 4, 1), IndexError, "not a range of a dataset of size 10"),
        (lambda: _engine.block_runs(10, 4, 1, 6, 0, 11, 1), IndexError, "not a range of a dataset of size 10"),
        (lambda: _engine.block_runs(10, 0, 1, 6, 0, 1, 1), ValueError, "block_size must be at least 1"),
        (lambda: _engine.indices(10, 4, -1, 6, 0, 1), TypeError, "incompatible function arguments"),
    ],
)
def test_arguments_outside_the_shuffle_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_largest_dataset_serves_int64_indices():
    n = 2**63
    result = _engine.indices(n, 2**20, 3, 6, n - 5, 5)
    shuffle = IOBlockShuffle(n, 2**20, 3, 6)
    assert result.tolist() == [shuffle.permute(p) for p in range(n - 5, n)]


def test_other_threads_run_while_a_call_computes():
    """A thread that runs Python code (so it needs the GIL) keeps counting
    while the main thread is inside the module.

    With a switch interval far longer than the test, the main thread never
    gives the GIL up on request, only by releasing it: a call that held it
    would leave the ticker no moment to count while `calling` is set."""
    calling, done = threading.Event(), threading.Event()
    ticks = 0

    def ticker():
        nonlocal ticks
        while not done.is_set():
            if calling.is_set():
                ticks += 1
            time.sleep(0)  # lets the main thread have the GIL back

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        for _ in range(100):
            calling.set()
            _engine.indices(10**12, 4096, 7, 12, 10**11, 2 * 10**6)
            calling.clear()
            if ticks >= 1000:
                break
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert ticks >= 1000
