"""rvx.BlockReader: arguments refused when it is made, results of the wrong
kind named, a state consistent from any thread, Ctrl-C against reads that
never answer, transforms where records are served, the choice of threads
in flight, and the joins of Arrow and of types that bring their own."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import rvx.reader
from rvx import BlockReader, RVXShuffle
from rvx._pool import CPU_BOUND, PROBE_SECONDS, RECHECK_GROUPS, STOP_WAIT_SECONDS, Concurrency, GroupReading


def reader_threads():
    return [t for t in threading.enumerate() if t.name == "rvx-block-reader" and t.is_alive()]


@pytest.fixture(autouse=True)
def no_thread_left_behind():
    yield
    deadline = time.monotonic() + 10
    while reader_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not reader_threads(), "a reader thread outlived its iteration"


def arange(start, stop):
    return np.arange(start, stop)


# ------------------------------------------------------------ construction

@pytest.mark.parametrize("kwargs, error, message", [
    ({"take": 5}, TypeError, r"take must be None or callable as take\(records, offsets\), not int"),
    ({"concat": 5}, TypeError, r"concat must be None or callable as concat\(pieces\), not int"),
    ({"transform": "x"}, TypeError, r"transform must be None or callable"),
    ({"transform_batches": 1}, TypeError, "transform_batches must be a bool"),
    ({"transform_batches": True, "transform": abs}, ValueError, "transform_batches=True needs a transform and a "
                                                                "batch_size"),
    ({"transform_batches": True, "batch_size": 4}, ValueError, "needs a transform"),
    ({"max_in_flight": 2**40}, ValueError, "max_in_flight must be at most 4096"),
])
def test_bad_arguments_are_refused_when_the_reader_is_made(kwargs, error, message):
    with pytest.raises(error, match=message):
        BlockReader(RVXShuffle(10, 4, 1), arange, **kwargs)


@pytest.mark.parametrize("block_size, window, max_in_flight", [
    (2**62, 1, 16), (2**63, 2**63, 4096), (1, 2**40, 4096),
])
def test_huge_blocks_windows_and_reads_in_flight_serve_the_epoch(block_size, window, max_in_flight):
    sampler = RVXShuffle(100, block_size, 1, window=window)
    served = [int(v) for v in BlockReader(sampler, arange, max_in_flight=max_in_flight)]
    assert served == list(sampler)


# ------------------------------------------------ results of the wrong kind

def short_take(records, offsets):
    return records[offsets[:-1]]


@pytest.mark.parametrize("batch_size", [None, 7])
def test_a_take_that_returns_too_few_records_is_named(batch_size):
    reader = BlockReader(RVXShuffle(100, 8, 1), arange, take=short_take, batch_size=batch_size)
    with pytest.raises(ValueError, match=r"take returned \d+ records for \d+ offsets"):
        list(reader)


class DictOfColumns:
    """read returning what a Hugging Face dataset's ds[start:stop] returns."""

    def __call__(self, start, stop):
        return {"image": list(range(start, stop)), "label": [0] * (stop - start), "a": [], "b": []}


def test_a_read_returning_a_dict_of_columns_is_told_so():
    with pytest.raises(TypeError, match=r"read\(0, 16\) returned a dict of 4 entries \('image', 'label', 'a', "
                                        r"'b'\) where 16 records were expected"):
        list(BlockReader(RVXShuffle(16, 16, 1), DictOfColumns()))


def test_reads_returning_different_types_are_told_so():
    pa = pytest.importorskip("pyarrow")

    def read(start, stop):
        table = pa.table({"x": np.arange(start, stop)})
        return table.to_batches()[0] if start == 8 else table

    with pytest.raises(TypeError, match=r"read\(8, 12\) returned a pyarrow.RecordBatch where read\(\d+, \d+\) "
                                        r"returned a pyarrow.Table"):
        list(BlockReader(RVXShuffle(16, 4, 1), read, max_in_flight=1))


# ------------------------------------------------------------------ joins

@pytest.mark.parametrize("kind", ["table", "batch"])
@pytest.mark.parametrize("batch_size", [None, 6])
def test_arrow_reads_are_joined_into_one_contiguous_table_per_group(kind, batch_size):
    pa = pytest.importorskip("pyarrow")
    joined = []

    def read(start, stop):
        table = pa.table({"x": np.arange(start, stop), "y": [str(i) for i in range(start, stop)]})
        return table if kind == "table" else table.to_batches()[0]

    def take(records, offsets):
        joined.append(records)
        return records.take(offsets)

    sampler = RVXShuffle(200, 8, 3, window=4)
    served = list(BlockReader(sampler, read, batch_size=batch_size, take=take))
    if batch_size is None:
        ids = [row["x"] for row in served]  # rows as dicts, as a table's to_pylist() gives them
    else:
        ids = [v for part in served for v in part.column("x").to_pylist()]
    assert ids == list(sampler)
    assert all(isinstance(records, pa.Table if kind == "table" else pa.RecordBatch) for records in joined)
    assert all(records.column("x").num_chunks == 1 for records in joined if kind == "table")


def _large_table(start, stop, kind):
    """Rows [start, stop) with a column of values of about 5 KiB (some null)
    and small columns, as one table or in two chunks."""
    ids = np.arange(start, stop)
    rng = np.random.default_rng(start)
    blobs = [None if i % 5 == 3 and kind != "no nulls" else bytes([i % 251]) * int(rng.integers(6144, 8192))
             for i in ids]
    pa = pytest.importorskip("pyarrow")
    columns = {"x": ids, "blob": pa.array(blobs, pa.binary()),
               "text": pa.array([str(i) * 3 for i in ids]) if kind != "dictionary"
               else pa.array([str(i % 3) for i in ids]).dictionary_encode(),
               "vector": pa.array([[float(i)] * 2 for i in ids], pa.list_(pa.float32()))}
    if kind == "large list":  # a nested column of large values
        columns["vector"] = pa.array([[float(i)] * 1500 for i in ids], pa.list_(pa.float32()))
    if kind == "large string":
        columns["blob"] = pa.array([str(i % 10) * (5000 + i) for i in ids], pa.large_string())
    table = pa.table(columns)
    if kind == "chunked" and len(table) > 1:
        half = len(table) // 2
        table = pa.concat_tables([table.slice(0, half), table.slice(half)])
    return table


@pytest.mark.parametrize("kind", ["plain", "no nulls", "large string", "chunked", "dictionary", "large list"])
@pytest.mark.parametrize("batch_size", [None, 7])
def test_arrow_reads_of_large_values_serve_what_a_contiguous_join_serves(kind, batch_size):
    # The default take gathers large values from the tables read instead of
    # a contiguous join: the same rows, values, schema and one chunk a column.
    pa = pytest.importorskip("pyarrow")

    def read(start, stop):
        return _large_table(start, stop, kind)

    def contiguous(pieces):
        return pa.concat_tables(pieces).combine_chunks()

    sampler = RVXShuffle(90, 6, 5, window=5)
    ours = BlockReader(sampler, read, batch_size=batch_size, max_in_flight=3)
    theirs = BlockReader(sampler, read, batch_size=batch_size, max_in_flight=3, concat=contiguous)
    served, expected = list(ours), list(theirs)
    if batch_size is None:
        assert served == expected  # rows as dicts
    else:
        assert len(served) == len(expected)
        for got, want in zip(served, expected):
            assert got.schema.equals(want.schema, check_metadata=True) and got.equals(want)
            assert all(column.num_chunks == 1 for column in got.columns)
        ids = [v for part in served for v in part.column("x").to_pylist()]
        assert ids == list(sampler)


def test_arrow_reads_of_large_values_are_held_once():
    # One window of every block: the reads are held, not a copy of them too
    # (the small columns' join aside), and peak_bytes says so.
    pa = pytest.importorskip("pyarrow")

    def read(start, stop):
        return _large_table(start, stop, "plain")

    sampler = RVXShuffle(90, 6, 5, window=15)
    ours = BlockReader(sampler, read, batch_size=7)
    contiguous = BlockReader(sampler, read, batch_size=7, concat=lambda pieces: pa.concat_tables(pieces).combine_chunks())
    list(ours), list(contiguous)
    dataset = read(0, 90).nbytes
    assert dataset <= ours.peak_bytes < 1.05 * dataset
    assert contiguous.peak_bytes > 1.9 * dataset


@pytest.mark.parametrize("kind", ["plain", "no nulls", "large string", "chunked", "large list"])
@pytest.mark.parametrize("offsets", [[8, 0, 4, 3], [2, 3, 4, 5, 6, 0, 1], [5, 6, 7, 8, 4, 4], [], list(range(9))])
def test_arrow_pieces_take_equals_a_take_of_the_contiguous_join(kind, offsets):
    # Runs of consecutive rows, runs across the tables' boundary, repeats.
    pa = pytest.importorskip("pyarrow")
    from rvx._records import ArrowPieces, default_concat, default_join

    tables = [_large_table(0, 4, kind), _large_table(4, 9, kind)]
    joined = default_join(tables)
    assert isinstance(joined, ArrowPieces) and len(joined) == 9
    offsets = np.array(offsets, np.int64)
    got, want = joined.take(offsets), default_concat(tables).take(offsets)
    assert got.schema.equals(want.schema, check_metadata=True) and got.equals(want)
    got.validate(full=True)


def test_arrow_reads_that_slice_much_larger_tables_are_joined():
    # Gathering from a block read as a slice of a large row group would keep
    # the whole group alive; such reads are copied into the join instead.
    pa = pytest.importorskip("pyarrow")
    from rvx._records import ArrowPieces, default_join

    whole = _large_table(0, 40, "no nulls")
    joined = default_join([whole.slice(0, 4), whole.slice(20, 4)])
    assert isinstance(joined, pa.Table) and joined.column("blob").num_chunks == 1
    assert isinstance(default_join([whole.slice(0, 20), whole.slice(20, 15)]), ArrowPieces)


def test_arrow_pieces_take_refuses_offsets_outside_its_rows():
    pa = pytest.importorskip("pyarrow")
    from rvx._records import default_join

    joined = default_join([_large_table(0, 4, "plain"), _large_table(4, 9, "plain")])
    for offsets in ([9], [-1], [0, 12]):
        with pytest.raises(IndexError, match=r"offsets must lie in \[0, 9\)"):
            joined.take(np.array(offsets, np.int64))
    # Small values are joined as before, into one contiguous table.
    small = default_join([pa.table({"x": [1, 2]}), pa.table({"x": [3]})])
    assert isinstance(small, pa.Table) and small.column("x").num_chunks == 1


class Ragged:
    """A record type that brings its own join and gather: flat values and offsets."""

    joins = 0

    def __init__(self, flat, bounds):
        self.flat, self.bounds = flat, bounds

    def __len__(self):
        return len(self.bounds) - 1

    def __getitem__(self, i):
        return self.flat[self.bounds[i]:self.bounds[i + 1]]

    def __iter__(self):
        return (self[i] for i in range(len(self)))

    @classmethod
    def concat(cls, pieces):
        cls.joins += 1
        flat = np.concatenate([p.flat for p in pieces])
        lengths = np.concatenate([np.diff(p.bounds) for p in pieces])
        return cls(flat, np.concatenate(([0], np.cumsum(lengths))))

    def take(self, offsets):
        parts = [self[int(i)] for i in offsets]
        lengths = [len(p) for p in parts]
        return Ragged(np.concatenate(parts) if parts else self.flat[:0], np.concatenate(([0], np.cumsum(lengths))))


def ragged(start, stop):
    """Record i is i repeated i % 3 + 1 times."""
    parts = [np.full(i % 3 + 1, i) for i in range(start, stop)]
    return Ragged(np.concatenate(parts), np.concatenate(([0], np.cumsum([len(p) for p in parts]))))


@pytest.mark.parametrize("batch_size", [None, 5])
def test_a_type_with_its_own_concat_and_take_is_joined_and_gathered_by_them(batch_size):
    sampler = RVXShuffle(120, 8, 2, window=3)
    Ragged.joins = 0
    served = list(BlockReader(sampler, ragged, batch_size=batch_size))
    records = served if batch_size is None else [record for batch in served for record in batch]
    assert [int(r[0]) for r in records] == list(sampler)
    assert all(len(r) == r[0] % 3 + 1 for r in records)
    assert Ragged.joins >= 1
    if batch_size is not None:
        assert all(isinstance(batch, Ragged) for batch in served)


# -------------------------------------------------------------- transform

def tagged(record):
    return ("decoded", int(record))


@pytest.mark.parametrize("batch_size, transform_batches", [(None, False), (7, False), (7, True)])
def test_a_transform_changes_what_is_served_and_nothing_else(batch_size, transform_batches):
    def make(transform=None):
        sampler = RVXShuffle(300, 8, 4, window=4)
        return BlockReader(sampler, arange, batch_size=batch_size, transform=transform,
                           transform_batches=transform_batches and transform is not None)

    batch_transform = (lambda batch: ("batch", batch.tolist())) if transform_batches else None
    plain, transformed = make(), make(batch_transform or tagged)
    expected = list(RVXShuffle(300, 8, 4, window=4))
    first, second = iter(plain), iter(transformed)
    head = [next(second) for _ in range(11)]
    [next(first) for _ in range(11)]
    assert transformed.state_dict() == plain.state_dict()
    resumed = make(batch_transform or tagged)
    resumed.load_state_dict(transformed.state_dict())
    served = head + list(resumed)
    if batch_size is None:
        assert served == [("decoded", i) for i in expected]
    elif transform_batches:
        assert [v for tag, values in served for v in values] == expected and {t for t, _ in served} == {"batch"}
    else:
        assert all(isinstance(batch, list) for batch in served)
        assert [v for batch in served for v in batch] == [("decoded", i) for i in expected]
    first.close()
    second.close()


# ------------------------------------------------------------------ state

@pytest.fixture
def frequent_switches():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


@pytest.mark.usefixtures("frequent_switches")
@pytest.mark.parametrize("worker", [None, (1, 2)], ids=["rank", "worker"])
def test_a_state_taken_from_another_thread_never_goes_back(worker, monkeypatch):
    monkeypatch.setattr(rvx.reader, "worker_info", lambda: worker)
    sampler = RVXShuffle(2000, 4, 1, window=2)
    first = BlockReader(sampler, arange, batch_size=5)
    iterator = iter(first)
    for _ in range(7):
        next(iterator)
    saved = first.state_dict()
    iterator.close()
    count = (lambda state: state["served"]) if worker else (lambda state: state["num_yielded"])
    assert count(saved) == 35
    for _ in range(20):
        reader = BlockReader(RVXShuffle(2000, 4, 1, window=2), arange, batch_size=5)
        reader.load_state_dict(saved)
        seen, stop = [], threading.Event()

        def checkpoint():
            while not stop.is_set():
                seen.append(count(reader.state_dict()))

        thread = threading.Thread(target=checkpoint)
        thread.start()
        try:
            iterator = iter(reader)
            for _ in range(3):
                next(iterator)
            time.sleep(0.002)
        finally:
            stop.set()
            thread.join()
        iterator.close()
        assert seen and min(seen) == 35 and seen == sorted(seen), seen[:50]
        assert count(reader.state_dict()) == 50


# ---------------------------------------------------------------- Ctrl-C

class Stalled:
    """A read that never answers, until released (or cancelled, if `cancellable`)."""

    def __init__(self):
        self.release, self.started = threading.Event(), threading.Event()

    def __call__(self, start, stop):
        self.started.set()
        if not self.release.wait(60):
            raise TimeoutError("never released")
        raise ConnectionError("cancelled")


class CancellableStalled(Stalled):
    """A read whose cancel() ends the calls in progress; reset() undoes it."""

    def __init__(self):
        super().__init__()
        self.cancelled = self.resets = 0

    def cancel(self):
        self.cancelled += 1
        self.release.set()

    def reset(self):
        self.resets += 1


@pytest.mark.parametrize("read_kind", [Stalled, CancellableStalled])
@pytest.mark.parametrize("max_in_flight", [1, 16])
def test_ctrl_c_against_reads_that_never_answer_ends_the_loop_at_once(read_kind, max_in_flight):
    read = read_kind()
    reader = BlockReader(RVXShuffle(10_000, 8, 1), read, max_in_flight=max_in_flight)
    sent = []

    def interrupt():
        read.started.wait(10)
        time.sleep(PROBE_SECONDS * 3)  # the other threads have joined the stalled one
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    with pytest.raises(KeyboardInterrupt):
        timer.start()
        for _ in reader:
            pass
    ended = time.monotonic()
    timer.join()
    assert ended - sent[0] < STOP_WAIT_SECONDS + 1
    if read_kind is CancellableStalled:
        assert read.cancelled == read.resets == 1 and not reader_threads()  # cancelled, not waited for
        assert ended - sent[0] < 1
    read.release.set()  # the stalled reads end; their threads then stop (checked by the fixture)


# -------------------------------------------------------- threads in flight

def reading(first=False, threads=1, reads=100, records=1000, wall=0.1, waited=0.0, cpu=0.0, busy=0.1):
    return GroupReading(first, threads, reads, records, wall, waited, cpu, busy)


IO = {"cpu": 0.001}  # a thread that waited (for storage, or for the interpreter)
SLOW = {"cpu": 0.001, "reads": 5}  # reads of 20 ms: storage that waits
CPU = {"cpu": CPU_BOUND * 0.1 + 0.01}  # a thread kept busy
WAITED = {"waited": 0.05}
SOLO_WAIT = {"waited": 0.05}  # per record: 5e-5
NO_GAIN = {"threads": 16, "waited": 0.049}  # more than GAIN times the wait with one thread
GAINED = {"threads": 16, "waited": 0.01}


@pytest.mark.parametrize("readings, plan", [
    ([], (1, 16)),  # nothing known: one thread, the others after PROBE_SECONDS
    ([dict(first=True, **IO)], (16, 0)),  # reads of 1 ms that wait: storage
    ([dict(first=True, **IO, busy=0.05)], (1, 0)),  # reads of 0.5 ms: not slow enough to tell
    ([dict(first=True, **IO, busy=0.05), dict(**IO, **WAITED)], (16, 0)),  # but the consumer waits for them
    ([dict(first=True, **CPU)], (1, 0)),  # reads from memory: one thread
    ([dict(first=True, threads=16)], (16, 0)),  # the others joined: storage that waits
    ([dict(first=True, **CPU), dict(**IO)], (1, 0)),  # the consumer did not wait: one thread is enough
    ([dict(first=True, **CPU), dict(**CPU, **WAITED)], (1, 0)),  # it waited, but for a busy thread
    # It waited, for a thread that was waiting too: for the interpreter the
    # consumer holds, as reads found busy alone are taken to do while fast ...
    ([dict(first=True, **CPU), dict(**IO, **WAITED)], (1, 0)),
    ([dict(first=True, **CPU), dict(**SLOW, **WAITED)], (16, 0)),  # ... or for storage, once they are slow
    ([dict(first=True, **IO), dict(**IO, **WAITED)], (16, 0)),  # reads found waiting alone
    ([dict(first=True, **CPU), dict(**SLOW, **SOLO_WAIT), dict(**GAINED)], (16, 0)),
    ([dict(first=True, **CPU), dict(**SLOW, **SOLO_WAIT), dict(**NO_GAIN)], (1, 0)),
    ([dict(first=True, **CPU), dict(**SLOW, **SOLO_WAIT), dict(**NO_GAIN)]  # no gain: one thread a while,
     + [dict(**SLOW, **WAITED)] * RECHECK_GROUPS, (1, 0)),  # however long the consumer waits
    ([dict(first=True, **CPU), dict(**SLOW, **SOLO_WAIT), dict(**NO_GAIN)]
     + [dict(**SLOW, **WAITED)] * (RECHECK_GROUPS + 1), (16, 0)),  # then many are tried again
    ([dict(first=True, **IO)] + [dict(**GAINED)] * RECHECK_GROUPS, (1, 16)),  # many a while: one is tried
    ([dict(first=True, **IO)] + [dict(**GAINED)] * RECHECK_GROUPS + [dict(threads=16)], (16, 0)),  # joined
    ([dict(first=True, **IO)] + [dict(**GAINED)] * RECHECK_GROUPS + [dict(**IO)], (1, 0)),  # one was enough
])
def test_the_threads_in_flight_follow_what_more_threads_gain(readings, plan):
    concurrency = Concurrency(16)
    for fields in readings:
        concurrency.group_read(reading(**fields))
    assert concurrency.plan(100) == plan
    assert concurrency.plan(3)[0] in (1, 3)  # never more threads than reads


def test_one_read_in_flight_is_one_thread_whatever_is_seen():
    concurrency = Concurrency(1)
    for fields in [dict(first=True, **IO), dict(**SLOW, **WAITED), dict(threads=1)]:
        concurrency.group_read(reading(**fields))
        assert concurrency.plan(100) == (1, 0)


RSS_OVER_EPOCHS = """
import sys
import numpy as np
import rvx

def rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

data = np.arange(20_000 * 16, dtype=np.int64).reshape(20_000, 16)
data.tofile(sys.argv[1])
read = rvx.FileRecords(sys.argv[1], dtype=np.int64, shape=(16,))
reader = rvx.BlockReader(rvx.RVXShuffle(read, seed=1), read)  # record mode, 16 reads in flight at most
for epoch in range(200):
    if epoch == 10:
        settled = rss()
    reader.set_epoch(epoch)
    for record in reader:
        pass
print(rss() - settled)
"""


@pytest.mark.skipif(bool(os.environ.get("RVX_SANITIZED_MODULE_DIR")),
                    reason="under ASan the resident size holds the quarantine of freed blocks")
def test_the_resident_size_stays_flat_over_200_epochs(tmp_path):
    # Reading threads started anew for every epoch each took a fresh
    # allocator arena, and the process grew by megabytes over epochs.
    grown = subprocess.run([sys.executable, "-c", RSS_OVER_EPOCHS, str(tmp_path / "r.bin")], check=True,
                           capture_output=True, text=True, timeout=300).stdout
    assert int(grown) < 2 << 20, f"grew {int(grown) / 2**20:.2f} MiB from epoch 10 to 200"
