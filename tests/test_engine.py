"""rvx._engine, the rvx package's private native module: its epoch orders
against the native IOBlockShuffle, windowed orders on every path and both
ways, each window's reads, its errors, and its calls leaving the GIL to
other threads while they compute."""

import sys
import threading
import time

import numpy as np
import pytest
from shared import NATIVE_PYTHON, needs_native, u64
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
def test_a_plan_serves_its_positions_from_its_blocks_read_once(case, at_least):
    n, block_size, window, seed, epoch, rounds, start, stop = case
    order = _engine.Order(n, block_size, window, seed, epoch, rounds)
    plan = order.plan(start, stop, at_least)
    arrays = (plan.blocks, plan.firsts, plan.lengths, plan.starts, plan.order, plan.run_bounds, plan.run_offsets)
    assert all(a.dtype == np.int64 and a.ndim == 1 for a in arrays)
    assert plan.start == start <= plan.stop <= stop and len(plan.order) == plan.stop - start
    covered = plan.stop - start
    expected = order.indices(start, plan.stop - start)
    # Whole blocks, each once, in the joined reads one after the other; the
    # order's places there hold the samples served, and only the blocks
    # that serve one are read (a start inside a window reads what is left).
    assert len(set(plan.blocks.tolist())) == len(plan.blocks)
    assert plan.firsts.tolist() == (plan.blocks * block_size).tolist()
    assert plan.lengths.tolist() == [min(block_size, n - f) for f in plan.firsts.tolist()]
    assert plan.starts.tolist() == np.concatenate(([0], np.cumsum(plan.lengths)[:-1])).tolist()[:len(plan.blocks)]
    records = joined(plan.firsts, plan.lengths)
    assert records[plan.order].tolist() == expected.tolist()
    assert set((expected // block_size).tolist()) == set(plan.blocks.tolist())
    # Each read's run: the offsets in its block of what it serves, in serving order.
    read = np.searchsorted(plan.starts, plan.order, side="right") - 1
    assert plan.run_bounds.tolist() == np.concatenate(([0], np.cumsum(np.bincount(read, minlength=len(plan.blocks))))).tolist()
    for r in range(len(plan.blocks)):
        run = plan.run_offsets[plan.run_bounds[r]:plan.run_bounds[r + 1]]
        assert (plan.firsts[r] + run).tolist() == expected[read == r].tolist()
    # Window by window: each reads its blocks in block order; joined apart,
    # its starts and places count from its own first read.
    apart = order.plan(start, stop, at_least, joined=False, runs=False)
    for name in ("blocks", "firsts", "lengths", "read_bounds", "order_bounds"):
        assert getattr(apart, name).tolist() == getattr(plan, name).tolist()
    assert len(apart.run_bounds) == len(apart.run_offsets) == 0
    assert plan.order_bounds[0] == 0 and plan.order_bounds[-1] == covered
    for w in range(len(plan.read_bounds) - 1):
        low, high = plan.read_bounds[w], plan.read_bounds[w + 1]
        served = slice(plan.order_bounds[w], plan.order_bounds[w + 1])
        assert low < high and np.all(np.diff(plan.blocks[low:high]) > 0)
        assert (apart.starts[low:high] + plan.starts[low]).tolist() == plan.starts[low:high].tolist()
        assert (apart.order[served] + plan.starts[low]).tolist() == plan.order[served].tolist()
    # The stretch is whole windows from start's on, the last the first to reach at_least positions.
    if covered < stop - start:
        assert covered >= max(at_least, 1)
        assert order.plan(plan.stop - 1, n, 1).stop == plan.stop  # a window's end


@settings(max_examples=60, deadline=None)
@given(runs(windows=st.sampled_from([1, 2, 3, 8, 64])), st.lists(st.integers(0, 700), min_size=1, max_size=12))
def test_a_kept_order_streams_what_one_call_gives(case, steps):
    """Calls on one Order, in a stream of any lengths and with jumps back
    and forth, give what a whole-epoch call gives: what a walk keeps between
    calls never leaks into a later one."""
    n, block_size, window, seed, epoch, rounds, start, _ = case
    order = _engine.Order(n, block_size, window, seed, epoch, rounds)
    whole = _engine.indices(n, block_size, window, seed, epoch, rounds, 0, n)
    position = start
    for step in steps:
        count = min(step, n - position)
        out = np.empty(count, dtype=np.int64)
        order.fill(position, out)
        assert out.tolist() == whole[position:position + count].tolist()
        position = (position + count) % (n + 1) if step % 3 else step % (n + 1)


def test_an_order_shared_by_threads_serves_each_its_own_positions():
    order = _engine.Order(10**6, 16, 256, 3, 1, 15)
    whole = order.indices(0, 10**6)
    failures = []

    def stream(offset):
        out = np.empty(1000, dtype=np.int64)
        for start in range(offset, 10**6 - 1000, 50_021):
            order.fill(start, out)
            if not np.array_equal(out, whole[start:start + 1000]):
                failures.append(start)

    threads = [threading.Thread(target=stream, args=(k * 7919,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_an_order_describes_itself():
    order = _engine.Order(1000, 16, 300, 5, 2, 9)
    assert (len(order), order.dataset_size, order.block_size, order.seed, order.epoch, order.rounds) == (
        1000, 1000, 16, 5, 2, 9)
    assert order.window == 63 and order.num_windows == 1  # at most the number of blocks
    assert [order.index(p) for p in range(5)] == [_engine.index(1000, 16, 300, 5, 2, 9, p) for p in range(5)]
    assert order.position(order.index(7)) == 7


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
        (lambda: _engine.Order(10, 4, 1, 1, 0, 6).plan(5, 4, 1), IndexError, "not a range of a dataset of size 10"),
        (lambda: _engine.Order(10, 4, 3, 1, 0, 6).plan(0, 11, 1), IndexError, "not a range of a dataset of size 10"),
        (lambda: _engine.Order(10, 0, 1, 1, 0, 6), ValueError, "block_size must be at least 1"),
        (lambda: _engine.Order(10, 4, 1, 1, 0, 6).indices(8, 3), IndexError, "exceeds dataset_size 10"),
        (lambda: _engine.Order(10, 4, 2, 1, 0, 6).index(10), IndexError, "position 10 is out of range"),
        (lambda: _engine.Order(10, 4, 2, 1, 0, 6).fill(0, np.zeros(3, dtype=np.int32)), TypeError, "incompatible"),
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
