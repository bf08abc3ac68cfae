"""rvx._engine, the rvx package's private native module: its epoch orders
against the native IOBlockShuffle, windowed orders on every path and both
ways, each window's reads, its errors, and its calls leaving the GIL to
other threads while they compute."""

import sys
import threading
import time

import numpy as np
import pytest
from conftest import NATIVE_PYTHON, needs_native, u64
from hypothesis import given, settings
from hypothesis import strategies as st

from rvx import _engine

if NATIVE_PYTHON:
    from _rvx_native import IOBlockShuffle, SplitMix64

# Round counts on both sides of the networks' cached round keys.
ROUNDS = [0, 1, 6, 8, 9, 12, 24]


def epoch_key(seed, epoch):
    return SplitMix64.hash(SplitMix64.hash(seed, 0), epoch)


@st.composite
def runs(draw, windows=st.just(1)):
    """(n, block size, window, seed, epoch, rounds, start, stop) with 0 <= start <= stop <= n."""
    n = draw(st.integers(0, 400))
    block_size = draw(st.integers(1, 80))
    start = draw(st.integers(0, n))
    stop = draw(st.integers(start, n))
    return (n, block_size, draw(windows), draw(u64), draw(st.integers(0, 2**64 - 1)), draw(st.sampled_from(ROUNDS)),
            start, stop)


@needs_native
@settings(max_examples=150, deadline=None)
@given(runs())
def test_one_block_windows_are_the_block_shuffle_of_the_epoch_key(case):
    n, block_size, window, seed, epoch, rounds, start, stop = case
    shuffle = IOBlockShuffle(n, block_size, epoch_key(seed, epoch), rounds)
    result = _engine.indices(n, block_size, window, seed, epoch, rounds, start, stop - start)
    assert result.dtype == np.int64 and result.ndim == 1
    assert result.tolist() == [shuffle.permute(p) for p in range(start, stop)]
    assert _engine.epoch_key(seed, epoch) == epoch_key(seed, epoch)


@settings(max_examples=100, deadline=None)
@given(runs(windows=st.integers(1, 40)))
def test_every_path_serves_one_permutation_both_ways(case):
    n, block_size, window, seed, epoch, rounds, start, stop = case
    order = (n, block_size, window, seed, epoch, rounds)
    whole = _engine.indices(*order, 0, n).tolist()
    assert sorted(whole) == list(range(n))
    assert _engine.indices(*order, start, stop - start).tolist() == whole[start:stop]
    for position in range(start, stop):
        assert _engine.index(*order, position) == whole[position]
        assert _engine.position(*order, whole[position]) == position


@pytest.mark.parametrize("window", [1, 3])
def test_fill_writes_into_the_callers_array(window):
    order = (1000, 8, window, 5, 2, 15)
    out = np.full(300, -1, dtype=np.int64)
    assert _engine.fill(*order, 600, out) is None
    assert out.tolist() == _engine.indices(*order, 600, 300).tolist()
    view = np.zeros(20, dtype=np.int64)[::2]
    for bad, error in [(view, TypeError), (np.zeros(3, dtype=np.int32), TypeError),
                       (np.zeros((2, 2), dtype=np.int64), TypeError), (np.zeros(401, dtype=np.int64), IndexError)]:
        with pytest.raises(error):
            _engine.fill(*order, 600, bad)
    frozen = np.zeros(3, dtype=np.int64)
    frozen.flags.writeable = False
    with pytest.raises(TypeError, match="writeable"):
        _engine.fill(*order, 0, frozen)


def joined(firsts, lengths):
    return np.concatenate([np.arange(f, f + n) for f, n in zip(firsts.tolist(), lengths.tolist())] or
                          [np.empty(0, np.int64)])


@settings(max_examples=150, deadline=None)
@given(runs(windows=st.sampled_from([1, 1, 2, 3, 8, 1000])), st.integers(0, 500))
def test_reads_serve_each_window_from_its_blocks_read_once(case, at_least):
    n, block_size, window, seed, epoch, rounds, start, stop = case
    order = (n, block_size, window, seed, epoch, rounds)
    blocks, firsts, lengths, read_bounds, served, bounds = _engine.reads(*order, start, stop, at_least)
    assert all(a.dtype == np.int64 for a in (blocks, firsts, lengths, read_bounds, served, bounds))
    covered = int(bounds[-1])
    assert covered == len(served) <= stop - start
    # Each window reads whole blocks, each once, in block order, and serves
    # its positions from them.
    expected = _engine.indices(*order, start, covered)
    for w in range(len(read_bounds) - 1):
        reads = slice(read_bounds[w], read_bounds[w + 1])
        assert np.all(np.diff(blocks[reads]) > 0)
        assert firsts[reads].tolist() == (blocks[reads] * block_size).tolist()
        assert lengths[reads].tolist() == [min(block_size, n - f) for f in firsts[reads].tolist()]
        records = joined(firsts[reads], lengths[reads])
        positions = slice(bounds[w], bounds[w + 1])
        assert records[served[positions]].tolist() == expected[positions].tolist()
        # Only blocks that serve something are read.
        assert set((records[served[positions]] // block_size).tolist()) == set(blocks[reads].tolist())
    # The stretch ends with the first window that reaches at_least positions.
    assert covered == stop - start or bounds[-2] < max(at_least, 1) <= covered


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _engine.indices(10, 0, 1, 1, 0, 6, 0, 1), ValueError, "block_size must be at least 1"),
        (lambda: _engine.indices(10, 4, 0, 1, 0, 6, 0, 1), ValueError, "window must be at least 1"),
        (lambda: _engine.indices(10, 4, 1, 1, 0, 1025, 0, 1), ValueError, "rounds must be at most 1024"),
        (lambda: _engine.indices(2**63 + 1, 4, 1, 1, 0, 6, 0, 1), ValueError,
         "dataset_size must be at most 2\\*\\*63"),
        (lambda: _engine.indices(10, 4, 1, 1, 0, 6, 8, 3), IndexError, "exceeds dataset_size 10"),
        (lambda: _engine.indices(10, 4, 1, 1, 0, 6, 0, 11), IndexError, "exceeds dataset_size 10"),
        (lambda: _engine.indices(10, 4, 1, 1, 0, 6, 2**64 - 1, 2), IndexError, "exceeds dataset_size 10"),
        (lambda: _engine.index(10, 4, 2, 1, 0, 6, 10), IndexError, "position 10 is out of range"),
        (lambda: _engine.position(10, 4, 2, 1, 0, 6, 10), IndexError, "index 10 is out of range"),
        (lambda: _engine.reads(10, 4, 1, 1, 0, 6, 5, 4, 1), IndexError, "not a range of a dataset of size 10"),
        (lambda: _engine.reads(10, 4, 3, 1, 0, 6, 0, 11, 1), IndexError, "not a range of a dataset of size 10"),
        (lambda: _engine.reads(10, 0, 1, 1, 0, 6, 0, 1, 1), ValueError, "block_size must be at least 1"),
        (lambda: _engine.indices(10, 4, 1, -1, 0, 6, 0, 1), TypeError, "incompatible function arguments"),
    ],
)
def test_arguments_outside_the_order_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_largest_dataset_serves_int64_indices():
    n = 2**63
    for window in (1, 3):
        result = _engine.indices(n, 2**20, window, 3, 0, 6, n - 5, 5)
        assert result.tolist() == [_engine.index(n, 2**20, window, 3, 0, 6, p) for p in range(n - 5, n)]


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
            _engine.indices(10**12, 4096, 1, 7, 0, 12, 10**11, 2 * 10**6)
            calling.clear()
            if ticks >= 1000:
                break
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert ticks >= 1000
