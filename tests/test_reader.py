"""rvx.BlockReader without torch: it serves exactly RVXShuffle's order with one
read per run of a block, resumes through its state, reads a bounded number of
blocks ahead, and never leaves its background thread behind, also when the
read fails or the consumer stops early."""

import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
from shared import SETTINGS
from hypothesis import given
from hypothesis import strategies as st

from rvx import BlockReader, RVXShuffle, block_size_for


def reader_threads():
    return [t for t in threading.enumerate() if t.name == "rvx-block-reader" and t.is_alive()]


@pytest.fixture(autouse=True)
def no_thread_left_behind():
    yield
    assert not reader_threads(), "a reader thread outlived its iteration"


class Recording:
    """read(start, stop) over rows of `data`, remembering each call."""

    def __init__(self, data):
        self.data, self.calls = data, []

    def __call__(self, start, stop):
        self.calls.append((start, stop))
        return self.data[start:stop].copy()


def rows(n):
    """Record i is the row (i, -i): a wrong record or a wrong order shows."""
    return np.stack([np.arange(n), -np.arange(n)], axis=1)


def sampler_args():
    return st.tuples(st.integers(0, 700), st.integers(1, 80), st.integers(1, 4), st.data(), st.booleans(),
                     st.sampled_from([1, 3, 16]))


def make_sampler(n, block_size, replicas, data, drop_last, window=1, epoch=1):
    rank = data.draw(st.integers(0, replicas - 1))
    sampler = RVXShuffle(n, block_size, 5, num_replicas=replicas, rank=rank, drop_last=drop_last, window=window)
    sampler.set_epoch(epoch)
    return sampler


def listed_reads(sampler):
    """The reads the sampler's windows list: (start, stop) of each block read."""
    return [(int(first), int(first + length)) for window in sampler.windows()
            for first, length in zip(window.firsts, window.lengths)]


@SETTINGS
@given(sampler_args(), st.sampled_from([None, 1, 7, 64]), st.sampled_from([1, 2, 5]))
def test_serves_the_samplers_order_with_one_read_per_listed_block(args, batch_size, max_in_flight):
    sampler = make_sampler(*args)
    n = sampler.dataset_size
    read = Recording(rows(n))
    served = list(BlockReader(sampler, read, batch_size=batch_size, max_in_flight=max_in_flight))
    if batch_size is not None:
        assert all(len(batch) == batch_size for batch in served[:-1])
        assert not served or 0 < len(served[-1]) <= batch_size
        served = list(np.concatenate(served)) if served else []
    expected = list(sampler)
    assert [int(record[0]) for record in served] == expected
    assert all(record[1] == -record[0] for record in served)
    reads = listed_reads(sampler)
    # One read per block a window lists; in that order when one read is in flight at a time.
    assert sorted(read.calls) == sorted(reads)
    if max_in_flight == 1:
        assert read.calls == reads


@pytest.mark.parametrize("records, take, concat", [
    (lambda n: list(range(n)), None, None),
    (lambda n: tuple(range(n)), None, None),
    (lambda n: Column(list(range(n))), None, lambda pieces: [v for p in pieces for v in p.values]),
    (lambda n: np.arange(n), lambda r, offsets: r[offsets[::-1]][::-1], None),
], ids=["list", "tuple", "take-method", "custom-take"])
@pytest.mark.parametrize("batch_size", [None, 10])
def test_records_of_any_kind(records, take, concat, batch_size):
    sampler = RVXShuffle(200, 16, 3)
    data = records(200)

    reader = BlockReader(sampler, lambda start, stop: data[start:stop], batch_size=batch_size, take=take,
                         concat=concat)
    served = list(reader)
    if batch_size is not None:
        served = [v for batch in served for v in (batch.values if isinstance(batch, Column) else batch)]
    assert [int(v) for v in served] == list(sampler)


class Column:
    """A record set with a take() method, as Arrow tables and pandas frames have."""

    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, item):
        return Column(self.values[item]) if isinstance(item, slice) else self.values[item]

    def __iter__(self):
        return iter(self.values)

    def take(self, offsets):
        return Column([self.values[i] for i in offsets.tolist()])


@pytest.mark.parametrize("size, records, message", [
    (4, lambda start, stop: range(start, stop), "pass take="),  # one read: nothing to join
    (10, lambda start, stop: range(start, stop), "pass concat="),
    (10, lambda start, stop: iter(range(start, stop)), "has no len"),
])
def test_a_record_set_it_cannot_use_is_refused(size, records, message):
    with pytest.raises(TypeError, match=message):
        list(BlockReader(RVXShuffle(size, 4, 1), records))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"batch_size": 0}, ValueError, "batch_size must be at least 1"),
    ({"batch_size": 2.0}, TypeError, "batch_size must be an integer"),
    ({"batch_size": 2**1100}, ValueError, "batch_size must be at most"),
    ({"batch_size": np.True_}, TypeError, "batch_size must be an integer"),
    ({"max_in_flight": 0}, ValueError, "max_in_flight must be at least 1"),
    ({"max_in_flight": True}, TypeError, "max_in_flight must be an integer"),
    ({"max_in_flight": -(2**1100)}, ValueError, "max_in_flight must be at least 1"),
])
def test_arguments_are_checked(kwargs, error, message):
    with pytest.raises(error, match=message):
        BlockReader(RVXShuffle(10, 4, 1), Recording(rows(10)), **kwargs)


def test_numpy_integers_are_taken_as_python_ones():
    reader = BlockReader(RVXShuffle(10, 4, 1), Recording(rows(10)), batch_size=np.int64(3),
                         max_in_flight=np.uint8(2))
    assert (type(reader.batch_size), type(reader.max_in_flight)) == (int, int)
    assert [len(batch) for batch in reader] == [3, 3, 3, 1]


def test_sampler_and_read_are_checked():
    with pytest.raises(TypeError, match="RVXShuffle"):
        BlockReader(range(10), Recording(rows(10)))
    with pytest.raises(TypeError, match="callable"):
        BlockReader(RVXShuffle(10, 4, 1), rows(10))


# ------------------------------------------------------------------ resume

@pytest.mark.parametrize("batch_size", [None, 32])
@pytest.mark.parametrize("stop", [0, 1, 63, 64, 500, 999, 1000])
def test_state_resumes_exactly_and_equals_the_samplers_state(stop, batch_size):
    n, block_size, seed, epoch = 1000, 64, 9, 2

    def make():
        sampler = RVXShuffle(n, block_size, seed)
        sampler.set_epoch(epoch)
        return sampler, BlockReader(sampler, Recording(np.arange(n)), batch_size=batch_size)

    sampler, reader = make()
    expected = list(reader)
    sampler, reader = make()
    iterator, first = iter(reader), []
    while len(first) < stop:
        item = next(iterator)
        first += [item] if batch_size is None else list(item)
    state = json.loads(json.dumps(reader.state_dict()))
    del iterator
    plain = RVXShuffle(n, block_size, seed)
    plain.set_epoch(epoch)
    plain_iterator = iter(plain)
    for _ in range(len(first)):
        next(plain_iterator)
    assert state == plain.state_dict()  # the reader's state is the sampler's, at what the consumer got

    sampler, reader = make()
    reader.load_state_dict(state)
    rest = list(reader)
    rest = rest if batch_size is None else [v for batch in rest for v in batch]
    first = first if batch_size is None else [int(v) for v in first]
    if len(first) == n:
        # The whole epoch: the state is the next epoch's start, and the epoch
        # the loop had set serves nothing more.
        assert (state["epoch"], state["num_yielded"], rest) == (epoch + 1, 0, [])
        reader.set_epoch(epoch + 1)
        plain.set_epoch(epoch + 1)
        nxt = list(reader)
        assert [int(v) for v in (nxt if batch_size is None else np.concatenate(nxt))] == list(plain)
    assert first + [int(v) for v in rest] == [int(v) for v in (expected if batch_size is None
                                                               else np.concatenate(expected))]


@pytest.mark.filterwarnings("ignore:rvx.BlockReader is serving epoch 0 again")
def test_a_second_pass_over_an_epoch_counts_from_its_start_as_the_samplers_does():
    # Once a pass has served the whole share, the epoch's next pass (no
    # set_epoch in between) serves it again; a state taken 10 records in
    # is 10 into that epoch, not the start of the next one.
    reader = BlockReader(RVXShuffle(100, 8, 1), Recording(np.arange(100)))
    plain = RVXShuffle(100, 8, 1)
    for source in (reader, plain):
        assert len(list(source)) == 100
        assert source.state_dict()["epoch"] == 1
        iterator = iter(source)
        for _ in range(10):
            next(iterator)
        assert (source.state_dict()["epoch"], source.state_dict()["num_yielded"]) == (0, 10)
        del iterator


def test_a_workers_state_with_numpy_integers_loads_as_ints():
    sampler = RVXShuffle(100, 8, 1)
    reader = BlockReader(sampler, Recording(np.arange(100)))
    reader.load_state_dict({"sampler": sampler.state_dict(), "worker": [np.int64(1), np.uint8(2)],
                            "served": np.int64(10)})
    state = reader.state_dict()
    assert (state["worker"], state["served"]) == ([1, 2], 10)
    assert json.loads(json.dumps(state)) == state


@pytest.mark.parametrize("worker, served, error, message", [
    ([2, 2], 10, ValueError, "state worker id must be below num_workers (2), got 2"),
    ([0, 0], 10, ValueError, "state worker num_workers must be at least 1"),
    ([0, 2, 1], 10, ValueError, "state worker must be [id, num_workers]"),
    ([True, 2], 10, TypeError, "state worker id must be an integer, not bool"),
    ([0, 2], -1, ValueError, "state served must be at least 0"),
    ([0, 2], 2**1100, ValueError, "state served must be at most"),
    ([0, 2], None, TypeError, "state served must be an integer"),
])
def test_a_bad_workers_state_is_refused_and_changes_nothing(worker, served, error, message):
    sampler = RVXShuffle(100, 8, 1)
    reader = BlockReader(sampler, Recording(np.arange(100)))
    before = reader.state_dict()
    with pytest.raises(error) as raised:
        reader.load_state_dict({"sampler": sampler.state_dict() | {"num_yielded": 5}, "worker": worker,
                                "served": served})
    assert message in str(raised.value)
    assert reader.state_dict() == before


def test_state_of_a_reader_loads_on_another_number_of_ranks():
    n, block_size = 999, 32
    old = [BlockReader(RVXShuffle(n, block_size, 4, num_replicas=2, rank=r), Recording(np.arange(n)))
           for r in range(2)]
    served = []
    for reader in old:
        iterator = iter(reader)
        served += [int(next(iterator)) for _ in range(200)]
        del iterator
    state = old[0].state_dict()
    rest = []
    for rank in range(3):
        reader = BlockReader(RVXShuffle(n, block_size, 4, num_replicas=3, rank=rank), Recording(np.arange(n)))
        reader.load_state_dict(state)
        rest += [int(v) for v in reader]
    assert not set(served) & set(rest) and set(served) | set(rest) == set(range(n))


def test_a_workers_state_is_refused_outside_that_worker():
    sampler = RVXShuffle(100, 8, 1)
    reader = BlockReader(sampler, Recording(np.arange(100)))
    reader.load_state_dict({"sampler": sampler.state_dict(), "worker": [1, 2], "served": 10})
    assert reader.state_dict()["worker"] == [1, 2]
    with pytest.raises(ValueError, match="worker 1 of 2"):
        iter(reader)
    with pytest.raises(ValueError):
        reader.load_state_dict({"sampler": sampler.state_dict(), "worker": [2, 2], "served": 10})


def test_set_epoch_reaches_the_sampler_and_the_new_epoch_is_whole():
    sampler = RVXShuffle(300, 16, 2)
    reader = BlockReader(sampler, Recording(np.arange(300)))
    iterator = iter(reader)
    next(iterator)
    del iterator
    reader.set_epoch(1)
    expected = RVXShuffle(300, 16, 2)
    expected.set_epoch(1)
    assert reader.state_dict() == expected.state_dict()  # nothing of epoch 1 served yet
    assert sampler.epoch == 1 and [int(v) for v in reader] == list(expected)


def test_the_state_follows_an_epoch_set_on_the_sampler_itself():
    sampler = RVXShuffle(300, 16, 2)
    reader = BlockReader(sampler, Recording(np.arange(300)))
    iterator = iter(reader)
    next(iterator)
    sampler.set_epoch(4)
    expected = RVXShuffle(300, 16, 2)
    expected.set_epoch(4)
    assert reader.state_dict() == expected.state_dict()
    iterator.close()


# ------------------------------------------------------- errors and threads

class Failing:
    def __init__(self, data, fail_at, result=None):
        self.data, self.fail_at, self.result = data, fail_at, result

    def __call__(self, start, stop):
        if start <= self.fail_at < stop:
            if self.result is None:
                raise OSError(5, "Input/output error")
            return self.data[start:stop][: self.result]
        return self.data[start:stop]


@pytest.mark.parametrize("batch_size", [None, 16])
@pytest.mark.parametrize("result, error, message", [
    (None, OSError, "Input/output error"),
    (3, ValueError, "returned 3 records instead of"),
])
def test_a_failing_read_surfaces_at_its_block_naming_it(result, error, message, batch_size):
    n, block_size = 640, 64
    sampler = RVXShuffle(n, block_size, 1, window=1)  # the blocks' runs in serving order
    blocks = list(RVXShuffle(n, block_size, 1, window=1).blocks())
    bad_block = blocks[4][0]
    reader = BlockReader(sampler, Failing(np.arange(n), bad_block * block_size, result), batch_size=batch_size)
    served = []
    with pytest.raises(error, match=message) as caught:
        for item in reader:
            served += [item] if batch_size is None else list(item)
    first = bad_block * block_size
    assert (f"block {bad_block} (records {first} to {first + block_size})"
            in " ".join(getattr(caught.value, "__notes__", [])))
    before = [int(block * block_size + o) for block, offsets in blocks[:4] for o in offsets]
    assert [int(v) for v in served] == before[: len(served)] and len(served) >= len(before) - (batch_size or 0)


@pytest.mark.parametrize("window", [1, 4])
@pytest.mark.parametrize("max_in_flight", [1, 3, 16])
def test_what_comes_before_a_failing_read_does_not_depend_on_concurrency(window, max_in_flight):
    # Blocks 9 and 14 both fail; whichever fails first in time, the records
    # served are the order up to the first one that needs a block from the
    # earlier failing read on, and its error is the one raised.
    n, block_size = 4000, 8
    order = list(RVXShuffle(n, block_size, 6, window=window))

    def read(start, stop):
        time.sleep(0.001 * (start % 3))
        if start // block_size in (9, 14):
            raise OSError(5, f"bad block {start // block_size}")
        return np.arange(start, stop)

    def serve(limit):
        sampler = RVXShuffle(n, block_size, 6, window=window)
        served = []
        with pytest.raises(OSError) as caught:
            for batch in BlockReader(sampler, read, batch_size=10, max_in_flight=limit):
                served += batch.tolist()
        return served, str(caught.value)

    served, message = serve(max_in_flight)
    assert (served, message) == serve(1)
    cut = min(order.index(i) for i in range(n) if i // block_size in (9, 14))
    failed = order[cut] // block_size
    assert message == f"[Errno 5] bad block {failed}"
    assert served == order[:len(served)] and len(served) <= cut
    if window == 1:
        assert len(served) == cut // 10 * 10  # all the whole batches before the failing block


@pytest.mark.parametrize("stop_how", ["break", "drop", "close", "exhaust"])
def test_no_thread_is_left_behind(stop_how):
    reader = BlockReader(RVXShuffle(5000, 32, 1), Recording(np.arange(5000)), max_in_flight=2)
    iterator = iter(reader)
    if stop_how == "exhaust":
        for _ in iterator:
            pass
    else:
        for _ in range(40):
            next(iterator)
        assert reader_threads()
        if stop_how == "close":
            iterator.close()
        elif stop_how == "drop":
            del iterator
        else:
            for _ in iterator:
                break
            del iterator
    assert not reader_threads()


def test_holds_the_window_it_serves_and_the_next_one():
    # Windows of 40 blocks (over 32, and over two rounds of 3 reads) of
    # 5_000 int64 records (1.5 MiB) are not joined.
    n, block_size, window = 600_000, 5_000, 40
    read = Recording(np.arange(n))
    reader = BlockReader(RVXShuffle(n, block_size, 1, window=window), read, max_in_flight=3)
    iterator = iter(reader)
    next(iterator)  # the consumer serves the first window and stops there
    deadline = time.monotonic() + 10
    while len(read.calls) < 2 * window and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    assert len(read.calls) == 2 * window  # this window and the next, nothing more
    for _ in range(window * block_size - 1):
        next(iterator)  # the rest of the first window: still nothing new is read
    time.sleep(0.1)
    assert len(read.calls) == 2 * window
    next(iterator)  # into the second window: the third is read
    deadline = time.monotonic() + 10
    while len(read.calls) < 3 * window and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(read.calls) == 3 * window
    iterator.close()
    record = np.arange(1).nbytes
    assert reader.peak_records <= 3 * window * block_size  # two windows, and one joined while read
    assert reader.peak_bytes == reader.peak_records * record


def test_small_windows_are_joined_and_peak_memory_is_reported():
    # Records of 16 bytes in blocks of 4, one block per window: windows are
    # joined into groups of about 1 MiB (65_536 records), and two are held.
    n = 1_000_000
    reader = BlockReader(RVXShuffle(n, 4, 1), Recording(rows(n)), batch_size=256)
    assert (reader.peak_records, reader.peak_bytes) == (0, 0)
    assert sum(len(batch) for batch in reader) == n
    assert 65_536 < reader.peak_records <= 2 * (65_536 + 2 * 16 * 4)
    assert reader.peak_bytes == reader.peak_records * rows(1).nbytes
    lists = BlockReader(RVXShuffle(1000, 4, 1), lambda start, stop: list(range(start, stop)))
    assert len(list(lists)) == 1000 and lists.peak_bytes is None and lists.peak_records > 0


def test_a_group_of_one_read_is_counted_once():
    # The read's result is the group's records: no join holds a second copy.
    reader = BlockReader(RVXShuffle(5000, 5000, 1), Recording(rows(5000)), batch_size=100)
    assert sum(len(batch) for batch in reader) == 5000
    assert (reader.peak_records, reader.peak_bytes) == (5000, rows(5000).nbytes)


class InFlight:
    """A slow read that counts the calls running at once."""

    def __init__(self, data, seconds):
        self.data, self.seconds = data, seconds
        self.lock, self.now, self.most = threading.Lock(), 0, 0

    def __call__(self, start, stop):
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)
        # Deterministic, uneven delays: later reads often finish first.
        time.sleep(self.seconds * ((start * 7919) % 5) / 4)
        with self.lock:
            self.now -= 1
        return self.data[start:stop].copy()


@pytest.mark.parametrize("max_in_flight", [1, 4, 16])
@pytest.mark.parametrize("window, batch_size", [(1, None), (5, 32)])
def test_reads_in_flight_are_bounded_and_served_in_order(max_in_flight, window, batch_size):
    n, block_size = 3000, 16
    sampler = RVXShuffle(n, block_size, 2, window=window)
    read = InFlight(np.arange(n), 0.004)
    reader = BlockReader(sampler, read, batch_size=batch_size, max_in_flight=max_in_flight)
    served = list(reader)
    if batch_size is not None:
        served = np.concatenate(served)
    assert [int(v) for v in served] == list(sampler)
    assert read.most == max_in_flight


@pytest.mark.parametrize("max_in_flight", [1, 3, 16])
@pytest.mark.parametrize("window", [1, 4])
def test_state_is_the_same_at_every_concurrency(max_in_flight, window):
    def make():
        sampler = RVXShuffle(5000, 8, 3, window=window)
        return BlockReader(sampler, Recording(np.arange(5000)), batch_size=10, max_in_flight=max_in_flight)

    reader = make()
    iterator = iter(reader)
    first = [next(iterator) for _ in range(123)]
    state = reader.state_dict()
    iterator.close()
    resumed = make()
    resumed.load_state_dict(state)
    assert state["num_yielded"] == 1230
    assert [int(v) for v in np.concatenate(first + list(resumed))] == list(RVXShuffle(5000, 8, 3, window=window))


def test_ctrl_c_stops_the_reader():
    first_read = threading.Event()

    def slow(start, stop):
        first_read.set()
        time.sleep(0.05)
        return np.arange(start, stop)

    reader = BlockReader(RVXShuffle(100_000, 8, 1), slow)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        timer.start()
        for _ in reader:
            pass
    timer.join()
    assert first_read.is_set()


def test_a_second_ctrl_c_while_a_long_read_ends_leaves_no_thread_behind():
    # The first Ctrl-C stops the loop while reads block; the second comes
    # while the reader waits for them to end: it still waits, then raises.
    started, finished = threading.Event(), []

    def long_read(start, stop):
        started.set()
        time.sleep(1.0)
        finished.append(start)
        return np.arange(start, stop)

    reader = BlockReader(RVXShuffle(10_000, 8, 1), long_read, max_in_flight=4)
    first = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    second = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        first.start()
        second.start()
        for _ in reader:
            pass
    first.join()
    second.join()
    assert started.is_set() and len(finished) == 4  # the reads under way ended, and no other began


def test_an_unfinished_iterator_collected_in_a_cycle_stops_its_threads():
    reader = BlockReader(RVXShuffle(100_000, 8, 1), Recording(np.arange(100_000)), batch_size=64)
    iterator = iter(reader)
    next(iterator)
    assert reader_threads()
    cycle = [iterator]
    cycle.append(cycle)
    del iterator, cycle
    gc.collect()
    assert not reader_threads()


def test_an_epoch_served_again_without_set_epoch_warns_once():
    reader = BlockReader(RVXShuffle(100, 8, 1), Recording(np.arange(100)))
    first = list(reader)
    with pytest.warns(RuntimeWarning, match=r"serving epoch 0 again.*set_epoch\(epoch\) before each epoch"):
        again = list(reader)
    assert again == first
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        list(reader)  # once
        reader = BlockReader(RVXShuffle(100, 8, 1), Recording(np.arange(100)))
        for epoch in (0, 1, 1):  # set_epoch before each pass, even the same epoch: no warning
            reader.set_epoch(epoch)
            list(reader)
        reader.set_epoch(2)
        iterator = iter(reader)  # a partial pass, then a whole one: nothing was served whole twice
        next(iterator)
        iterator.close()
        list(reader)


# ------------------------------------------------------------- block size

@pytest.mark.parametrize("record_bytes, read_bytes, expected", [
    (4096, 1 << 20, 256),
    (1024, 1 << 20, 1024),
    (256, 1 << 20, 4096),
    (65536, 1 << 20, 16),
    (3000, 1 << 20, 256),  # 349.5 records: the nearer power of two
    (5000, 1 << 20, 256),  # 209.7
    (1 << 21, 1 << 20, 1),
    (1, 1 << 20, 1 << 16),  # capped at `maximum`
])
def test_block_size_for(record_bytes, read_bytes, expected):
    assert block_size_for(record_bytes, read_bytes) == expected


@SETTINGS
@given(st.integers(1, 1 << 30), st.integers(1, 1 << 30), st.integers(1, 1 << 20))
def test_block_size_for_is_a_power_of_two_within_a_factor_of_the_target(record_bytes, read_bytes, maximum):
    size = block_size_for(record_bytes, read_bytes, maximum=maximum)
    assert size & (size - 1) == 0 and 1 <= size <= maximum
    if 1 < size < maximum // 2:
        assert read_bytes / 1.5 <= size * record_bytes <= read_bytes * 1.5
    assert block_size_for(record_bytes, 2 * read_bytes, maximum=maximum) >= size


def test_block_size_for_takes_numpy_integers():
    assert block_size_for(np.int64(4096)) == block_size_for(4096) == 256
    assert block_size_for(np.uint32(8), np.int64(1 << 20), maximum=np.int16(1000)) == 512


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "record_bytes must be at least 1"),
    ((4096, 0), {}, ValueError, "read_bytes must be at least 1"),
    ((True,), {}, TypeError, "record_bytes must be an integer, not bool"),
    ((np.True_,), {}, TypeError, "record_bytes must be an integer, not numpy.bool"),
    ((4096.0,), {}, TypeError, "record_bytes must be an integer, not float"),
    ((1, 2**1100), {}, ValueError, "read_bytes must be at most"),
    ((2**1100,), {}, ValueError, "record_bytes must be at most"),
    ((1,), {"maximum": np.int64(0)}, ValueError, "maximum must be at least 1"),
])
def test_block_size_for_refuses_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        block_size_for(*args, **kwargs)


def test_an_iteration_still_open_at_exit_does_not_hold_up_the_interpreter(tmp_path):
    script = tmp_path / "open_at_exit.py"
    script.write_text(
        "import numpy as np\n"
        "from rvx import BlockReader, RVXShuffle\n"
        "iterator = iter(BlockReader(RVXShuffle(10_000, 10, 1), lambda start, stop: np.arange(start, stop)))\n"
        "next(iterator)\n"
        "cycle = [iterator]\n"
        "cycle.append(cycle)  # closed only when the interpreter finalizes\n"
        "print('done')\n")
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout == "done\n", result.stderr
