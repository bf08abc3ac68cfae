"""`BlockReader`: serve a dataset in `RVXShuffle`'s order, reading it a
window of blocks at a time with many reads in flight.

The user supplies ``read(start, stop)``, which returns the records
``[start, stop)`` of the dataset (a NumPy array read with one ``pread``, a
slice of an Arrow table, a list of parsed records...). The reader walks the
sampler's windows (``sampler.windows()``), calls ``read`` once for each block
a window lists, on a pool of threads with at most ``max_in_flight`` calls at
a time, joins what they return, and serves the joined records in the
window's order: one gather per batch (or per chunk of records), whatever the
block size. Small windows are joined into larger groups first, so that the
work per block is a few array operations, not a Python loop.

While it serves one group it reads the next one: it holds at most two
groups (a group is one window, or several consecutive small ones).

The reader is a PyTorch ``IterableDataset`` without importing torch: once
torch is imported, the class is registered as a virtual subclass of
``torch.utils.data.IterableDataset`` (it is an abstract base class), which is
how a DataLoader tells an iterable dataset from a map-style one.
"""

from __future__ import annotations

import ctypes
import itertools
import math
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, Final, Generic, TypeVar

import numpy as np
import numpy.typing as npt

from ._common import ServedCount, add_note, integer, torch_attribute, worker_info
from .shuffle import RVXShuffle, Window

__all__ = ["BlockReader", "block_size_for"]

IndexArray = npt.NDArray[np.int64]
Records = TypeVar("Records")

#: The read size `block_size_for` aims at when none is given.
DEFAULT_READ_BYTES: Final = 1 << 20
#: Reads a reader keeps in flight when it is given no max_in_flight.
DEFAULT_MAX_IN_FLIGHT: Final = 16

# Windows smaller than this are joined into groups of about this many bytes
# (once the size of a record is known), so that the work per group is spread
# over many blocks; a group is never smaller than one window, nor than two
# rounds of max_in_flight reads (nor _MIN_GROUP_BLOCKS), and windows larger
# than this stay alone.
_GROUP_BYTES: Final = 1 << 20
# Reads faster than this on average run on one thread (see _Pool).
_FAST_READ_SECONDS: Final = 50e-6
# The fewest blocks in a group.
_MIN_GROUP_BLOCKS: Final = 32
# Records served per gather in record mode: one gather per chunk, not one
# take per record, without a second copy of a whole group.
_SERVE_CHUNK: Final = 1024
# Shared counters between a reader and its copies in DataLoader workers:
# the generation and epoch of the parent's latest set_epoch (or
# load_state_dict), the generation in which workers iterated, whether the
# repeated-epoch warning was given, whether the latest generation came from
# a loaded state, then per worker slot the generation (+1) and epoch in
# which that worker served its whole part.
_GENERATION, _EPOCH, _WORKERS_ITERATED, _WARNED, _LOADED = range(5)
_SLOTS: Final = 64
_DONE_GENERATION: Final = 5
_DONE_EPOCH: Final = _DONE_GENERATION + _SLOTS
_SHARED_LENGTH: Final = _DONE_EPOCH + _SLOTS


def block_size_for(record_bytes: int, read_bytes: int = DEFAULT_READ_BYTES, *, maximum: int = 1 << 16) -> int:
    """The block size (records per block) at which one read fetches about
    `read_bytes`: the power of two nearest to ``read_bytes / record_bytes``
    (the upper one once the ratio passes 1.5 times the lower), at least 1 and
    at most `maximum` (rounded down to a power of two).

    A read of a few hundred KiB to a few MiB amortises a seek on disks and the
    request latency of network storage; the larger the record, the fewer
    records a block needs. Slower storage (higher latency per request) wants a
    larger `read_bytes`."""
    record_bytes = integer("record_bytes", record_bytes, 1)
    read_bytes = integer("read_bytes", read_bytes, 1)
    maximum = integer("maximum", maximum, 1)
    ratio = read_bytes / record_bytes
    if ratio <= 1:
        return 1
    low = 1 << (math.floor(math.log2(ratio)))
    size = low * 2 if ratio / low > 1.5 else low
    return min(size, 1 << (maximum.bit_length() - 1))


def _register_with_torch() -> None:
    """Makes `BlockReader` a virtual subclass of torch's IterableDataset, once
    torch.utils.data is imported."""
    iterable = torch_attribute("utils.data.IterableDataset")
    if iterable is not None and hasattr(iterable, "register") and not issubclass(BlockReader, iterable):
        iterable.register(BlockReader)


def _default_take(records: Any, offsets: IndexArray) -> Any:
    """The records at `offsets`, in that order."""
    if isinstance(records, np.ndarray):
        return records[offsets]
    if isinstance(records, (list, tuple)):
        return [records[i] for i in offsets.tolist()]
    torch = torch_attribute()
    if torch is not None and isinstance(records, torch.Tensor):
        return records[torch.from_numpy(offsets)]
    take = getattr(records, "take", None)
    if callable(take):  # Arrow tables and arrays, pandas frames
        return take(offsets)
    raise TypeError(f"BlockReader cannot reorder a {type(records).__name__}; pass take=")


def _default_concat(pieces: Sequence[Any]) -> Any:
    first = pieces[0]
    if isinstance(first, np.ndarray):
        return np.concatenate(pieces)
    joins = getattr(type(first), "concat", None)
    if callable(joins) and callable(getattr(first, "take", None)):  # rvx.Ragged and other batch types
        return joins(list(pieces))
    if isinstance(first, (list, tuple)):
        return [record for piece in pieces for record in piece]
    torch = torch_attribute()
    if torch is not None and isinstance(first, torch.Tensor):
        return torch.cat(list(pieces))
    module = type(first).__module__.split(".")[0]
    library = sys.modules.get(module)
    if module == "pyarrow" and library is not None:
        join = library.concat_tables if isinstance(first, library.Table) else library.concat_arrays
        return join(list(pieces))
    if module == "pandas" and library is not None:
        return library.concat(list(pieces), ignore_index=True)
    raise TypeError(f"BlockReader cannot join records of type {type(first).__name__}; pass concat=")


def _size(records: Any) -> int | None:
    """Bytes held by what `read` returned, if it says (NumPy, torch, Arrow)."""
    nbytes = getattr(records, "nbytes", None)
    return nbytes if isinstance(nbytes, int) else None


class _Memory:
    """Records (and bytes, while every record set reports its size) held by
    a reader's iterations in this process, and the peak of both."""

    __slots__ = ("lock", "records", "bytes", "peak_records", "peak_bytes", "sized")

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.records = self.bytes = self.peak_records = self.peak_bytes = 0
        self.sized = True

    def add(self, records: int, size: int | None) -> None:
        with self.lock:
            self.records += records
            if size is None:
                self.sized = False
            else:
                self.bytes += size
            self.peak_records = max(self.peak_records, self.records)
            self.peak_bytes = max(self.peak_bytes, self.bytes)

    def remove(self, records: int, size: int | None) -> None:
        with self.lock:
            self.records -= records
            self.bytes -= size or 0


class _Group:
    """One group of consecutive windows: its reads, what they returned, and
    the order in which the joined records are served."""

    __slots__ = ("blocks", "starts", "stops", "order", "pieces", "claim", "lock", "inside", "succeeded",
                 "records", "bytes", "seconds", "failure", "done")

    def __init__(self, window: Window) -> None:
        self.blocks = window.blocks
        self.starts: list[int] = window.firsts.tolist()
        self.stops: list[int] = (window.firsts + window.lengths).tolist()
        self.order = window.order
        self.pieces: list[Any] = [None] * len(self.starts)
        self.claim = itertools.count().__next__  # the next read to make, for whichever thread asks first
        self.lock = threading.Lock()
        self.inside = 0  # threads reading this group now
        self.succeeded = 0
        self.records, self.bytes = 0, 0  # held in pieces, as told to the reader's memory
        self.seconds = 0.0  # the reading threads' time in this group
        self.failure: tuple[int, BaseException] | None = None
        self.done = threading.Event()

    def read_with(self, read: Callable[[int, int], Any], pool: _Pool) -> None:
        """Makes reads of this group until none is left, one fails or the
        pool stops; the last thread out tells the consumer."""
        with self.lock:
            self.inside += 1
        starts, stops, pieces, count = self.starts, self.stops, self.pieces, len(self.starts)
        records = size = succeeded = 0
        sized = True
        began = time.perf_counter()
        try:
            while not pool.stopped and self.failure is None:
                index = self.claim()
                if index >= count:
                    break
                start, stop = starts[index], stops[index]
                try:
                    result = read(start, stop)
                    try:
                        length = len(result)
                    except TypeError:
                        raise TypeError(f"read({start}, {stop}) returned a {type(result).__name__}, which has no "
                                        "len()") from None
                    if length != stop - start:
                        raise ValueError(f"read({start}, {stop}) returned {length} records instead of "
                                         f"{stop - start}")
                except BaseException as error:
                    with self.lock:
                        if self.failure is None or index < self.failure[0]:
                            self.failure = (index, error)
                    break
                pieces[index] = result
                succeeded += 1
                records += length
                nbytes = _size(result)
                if nbytes is None:
                    sized = False
                else:
                    size += nbytes
        finally:
            pool.memory.add(records, size if sized else None)
            with self.lock:
                self.inside -= 1
                self.succeeded += succeeded
                self.seconds += time.perf_counter() - began
                self.records += records
                self.bytes += size
                if self.succeeded == count or (self.inside == 0 and (self.failure is not None or pool.stopped)):
                    self.done.set()

    def wait(self) -> None:
        # Event.wait is interrupted by Ctrl-C in the main thread.
        self.done.wait()


class _Pool:
    """One iteration's reading threads: each takes the reads of the group
    posted last, one read at a time, until that group is read.

    Reads that take only microseconds (from memory or the page cache) run
    on one thread: more threads would only take turns at the interpreter.
    Slower reads (storage, the network) run up to `limit` at once."""

    __slots__ = ("read", "limit", "memory", "threads", "exited", "wake", "group", "active", "per_read", "stopped")

    def __init__(self, read: Callable[[int, int], Any], limit: int, memory: _Memory) -> None:
        self.read, self.limit, self.memory = read, limit, memory
        self.threads: list[threading.Thread] = []
        self.exited: list[threading.Event] = []  # set by each thread as it ends
        self.wake = threading.Condition()
        self.group: _Group | None = None
        self.active = 0  # threads that take part in the group posted last
        self.per_read: float | None = None  # seconds a read took, on average, in the latest group
        self.stopped = False

    def learn(self, group: _Group) -> None:
        """Takes note of how long the reads of `group`, now read, took."""
        if group.succeeded:
            self.per_read = group.seconds / group.succeeded

    def post(self, group: _Group) -> None:
        """Starts reading `group` (the previous group must be read)."""
        if not group.starts:
            group.done.set()
            return
        fast = self.per_read is not None and self.per_read < _FAST_READ_SECONDS
        active = 1 if fast else min(self.limit, len(group.starts))
        while len(self.threads) < active:
            exited = threading.Event()
            thread = threading.Thread(target=self._work, args=(len(self.threads), exited), name="rvx-block-reader",
                                      daemon=True)
            thread.start()
            self.threads.append(thread)
            self.exited.append(exited)
        with self.wake:
            self.group, self.active = group, active
            self.wake.notify_all()

    def _work(self, index: int, exited: threading.Event) -> None:
        group = None
        try:
            while True:
                with self.wake:
                    while (self.group is group or index >= self.active) and not self.stopped:
                        self.wake.wait()
                    if self.stopped:
                        return
                    group = self.group
                assert group is not None
                group.read_with(self.read, self)
        finally:
            exited.set()

    def stop(self) -> None:
        """Stops the threads and waits for them: at most for the reads in
        progress. A Ctrl-C while waiting is raised once they have ended, so
        that no thread outlives the iteration."""
        with self.wake:
            self.stopped = True
            self.wake.notify_all()
        if sys.is_finalizing():
            return  # daemon threads can no longer run, and are not waited for
        interrupted: BaseException | None = None
        current = threading.current_thread()
        for thread, exited in zip(self.threads, self.exited):
            while thread is not current:
                try:
                    # The thread's own event first: before Python 3.12, a
                    # join that Ctrl-C interrupts leaves the thread marked as
                    # ended while it still runs, and the next join returns
                    # at once.
                    exited.wait()
                    thread.join()
                    break
                except KeyboardInterrupt as error:
                    interrupted = error
        if interrupted is not None:
            raise interrupted


class _Progress(ServedCount):
    """Records handed to the consumer by one iteration, and the sampler state
    and worker it started from. `whole` is called once the iteration has
    handed out its `total` records (as the last of them goes out)."""

    __slots__ = ("state", "worker", "total", "whole")

    def __init__(self, state: dict[str, Any], worker: tuple[int, int] | None, skip: int, total: int,
                 whole: Callable[[], None]) -> None:
        super().__init__(skip)
        self.state, self.worker, self.total = state, worker, total
        self.whole: Callable[[], None] | None = whole if total > skip else None

    def add(self, count: int) -> None:
        super().add(count)
        if self.whole is not None and self.served() >= self.total:
            self.whole()
            self.whole = None

    def ends_in(self, length: int) -> bool:
        """Whether the chunk of `length` entered last holds the iteration's last record."""
        return self.whole is not None and self._served + length >= self.total


def _shared_counters() -> Any:
    """A small array of counters in shared memory, inherited by DataLoader
    workers (forked, or sent to spawned ones when they start); a private
    array where shared memory is not available."""
    try:
        from multiprocessing.sharedctypes import RawArray
        return RawArray(ctypes.c_uint64, _SHARED_LENGTH)
    except (ImportError, OSError):  # pragma: no cover - a system without shared memory
        return (ctypes.c_uint64 * _SHARED_LENGTH)()


def _spawning() -> bool:
    """Whether this pickling sends the object to a process being started."""
    from multiprocessing.context import get_spawning_popen
    return get_spawning_popen() is not None


class BlockReader(Generic[Records]):
    """A dataset served in `sampler`'s order, read a window of blocks at a
    time, with many reads in flight.

    Args:
        sampler: the rank's `RVXShuffle` (any ``block_size`` and
            ``window``); call this reader's ``set_epoch`` before each epoch.
        read: ``read(start, stop)`` returns the records ``[start, stop)`` of
            the dataset, ``stop - start`` of them (``len()`` is checked). It
            is called from a pool of threads, up to `max_in_flight` calls at
            once, so it must be thread-safe, and it should do the I/O itself:
            return a NumPy array read with ``pread`` or copied from a memmap
            (``memmap[start:stop].copy()``), not a lazy view. Under
            DataLoader workers started with spawn it must be picklable: a
            module-level function or an object of a module-level class, not
            a lambda.
        batch_size: None (default) to yield records one at a time, for a
            DataLoader that batches them (``batch_size=B``); an int to yield
            batches of that many records (the last of an epoch, or of a
            worker's part, may be shorter), for ``DataLoader(reader,
            batch_size=None)``: one gather per batch.
        max_in_flight: the most ``read`` calls running at once (at least 1;
            ``DEFAULT_MAX_IN_FLIGHT`` by default). What is served, and the
            state, do not depend on it.
        take: ``take(records, offsets)`` returns the records at the int64
            `offsets` of what ``read`` returned (joined), in that order. By
            default: fancy indexing for NumPy arrays and torch tensors, a
            list for lists and tuples, else the object's ``take`` method
            (Arrow, pandas).
        concat: joins a list of what ``read`` (or `take`) returned into one.
            By default: NumPy arrays, lists, tuples, torch tensors, Arrow
            tables and arrays, pandas frames.

    Memory: the reader holds the group of windows it serves and the next
    one, which its threads read meanwhile. A group is one window of the
    sampler, or consecutive windows joined up to a few MiB (and at least
    two rounds of `max_in_flight` reads); `peak_records` and `peak_bytes`
    report what it held at most.

    Iterating serves this rank's share from the sampler's resume point on;
    inside a DataLoader worker it serves that worker's contiguous part of the
    share (``sampler.for_worker()``), so the workers together serve the share
    once. Checkpoint with this reader's `state_dict`, not the sampler's: the
    sampler runs ahead of the consumer by the groups read ahead.
    """

    __slots__ = ("_sampler", "_read", "_batch_size", "_max_in_flight", "_take", "_concat", "_pending",
                 "_progress", "_memory", "_shared", "_generation", "_passed", "_warned", "__weakref__")

    def __init__(
        self,
        sampler: RVXShuffle,
        read: Callable[[int, int], Records],
        *,
        batch_size: int | None = None,
        max_in_flight: int = DEFAULT_MAX_IN_FLIGHT,
        take: Callable[[Records, IndexArray], Any] | None = None,
        concat: Callable[[list[Any]], Any] | None = None,
    ) -> None:
        if not isinstance(sampler, RVXShuffle):
            raise TypeError(f"sampler must be an RVXShuffle, not {type(sampler).__name__}")
        if not callable(read):
            raise TypeError("read must be callable as read(start, stop)")
        self._sampler = sampler
        self._read = read
        self._batch_size = None if batch_size is None else integer("batch_size", batch_size, 1)
        self._max_in_flight = integer("max_in_flight", max_in_flight, 1)
        self._take: Callable[[Any, IndexArray], Any] = take if take is not None else _default_take
        self._concat: Callable[[list[Any]], Any] = concat if concat is not None else _default_concat
        # A worker's position loaded from a state: (worker, records served).
        self._pending: tuple[tuple[int, int], int] | None = None
        self._progress: _Progress | None = None
        self._memory = _Memory()
        self._shared = _shared_counters()
        # The generation of set_epoch / load_state_dict calls this object
        # has seen; a worker's copy compares it with the parent's.
        self._generation = 0
        # (generation, epoch) of the latest whole pass outside workers.
        self._passed: tuple[int, int] | None = None
        self._warned = False
        _register_with_torch()

    @property
    def sampler(self) -> RVXShuffle:
        return self._sampler

    @property
    def batch_size(self) -> int | None:
        return self._batch_size

    @property
    def max_in_flight(self) -> int:
        return self._max_in_flight

    @property
    def peak_records(self) -> int:
        """The most records this reader has held at once in this process
        (reads and their joined copy), over all its iterations."""
        return self._memory.peak_records

    @property
    def peak_bytes(self) -> int | None:
        """The most bytes this reader has held at once in this process, or
        None if ``read`` returned objects without ``nbytes`` (lists)."""
        return self._memory.peak_bytes if self._memory.sized else None

    def set_epoch(self, epoch: int) -> None:
        """The sampler's ``set_epoch``: select the epoch the next iteration
        serves. Persistent DataLoader workers take it up too."""
        self._sampler.set_epoch(epoch)
        self._publish(loaded=False)

    def _publish(self, loaded: bool) -> None:
        """Tells workers' copies that the epoch (or the state) changed here."""
        if worker_info() is not None:
            return
        self._generation += 1
        shared = self._shared
        shared[_GENERATION], shared[_EPOCH], shared[_LOADED] = self._generation, self._sampler.epoch, int(loaded)

    def __repr__(self) -> str:
        return (f"BlockReader({self._sampler!r}, batch_size={self._batch_size}, "
                f"max_in_flight={self._max_in_flight})")

    def __len__(self) -> int:
        """Records (or batches, in batch mode) this rank, or this worker, serves in the epoch."""
        worker = worker_info()
        records = len(self._part(worker))
        if worker is not None and self._pending is not None and self._pending[0] == worker:
            records -= self._pending[1]
        if self._batch_size is None:
            return records
        return -(-records // self._batch_size)

    def _part(self, worker: tuple[int, int] | None) -> RVXShuffle:
        """What this rank or this DataLoader worker serves. In batch mode the
        workers' parts hold whole batches but the last, so that the loader
        yields exactly len(loader) batches."""
        if worker is None:
            return self._sampler
        return self._sampler.for_worker(*worker, batch_size=self._batch_size or 1)

    def __getitem__(self, index: object) -> Any:
        raise TypeError(
            "a BlockReader is an iterable dataset and has no item access. A DataLoader indexes it when torch "
            "was imported only after the reader was made: import torch first (or make the reader again).")

    # ------------------------------------------------------------- iteration

    def __iter__(self) -> Iterator[Any]:
        """This rank's (or this DataLoader worker's) records in the sampler's order."""
        _register_with_torch()
        worker = worker_info()
        if worker is not None:
            self._follow_parent()
        skip = 0
        if self._pending is not None:
            expected, served = self._pending
            if worker != expected:
                raise ValueError(f"the loaded state is worker {expected[0]} of {expected[1]}'s, "
                                 f"but this iteration is {_describe(worker)}")
            skip, self._pending = served, None
        # Where the sampler's next iteration starts is where this one starts.
        # Outside workers the rank's sampler serves the share from its resume
        # point and consumes it, as a plain iteration does.
        state = self._sampler.start_state()
        self._check_repeat(worker, state)
        part = self._part(worker)
        # What this iteration hands out, counted as `progress` counts it.
        total = len(part) - (state["num_yielded"] if worker is None else 0)
        key = (self._generation, state["epoch"])
        progress = _Progress(state, worker, skip, total, lambda: self._passed_whole(key, worker))
        self._progress = progress
        return self._serve(self._groups(part, skip), progress)

    def _follow_parent(self) -> None:
        """In a worker: take up an epoch the parent set after this copy was
        made (a persistent worker's copy lives across epochs), and record
        that workers iterate, for the parent's state_dict."""
        shared = self._shared
        generation = int(shared[_GENERATION])
        if generation != self._generation:
            if shared[_LOADED]:
                raise RuntimeError(
                    "a state was loaded into the BlockReader after its persistent DataLoader workers started, "
                    "and they cannot take it: load the state before the loader's first iteration (a "
                    "StatefulDataLoader's load_state_dict does), or use persistent_workers=False")
            self._sampler.set_epoch(int(shared[_EPOCH]))
            self._generation = generation
        shared[_WORKERS_ITERATED] = generation + 1

    def _check_repeat(self, worker: tuple[int, int] | None, state: Mapping[str, Any]) -> None:
        """Warns once when this iteration serves again an epoch (or a
        worker's part of it) that was already served whole with no
        set_epoch since: the loop, or the framework, never sets the epoch."""
        epoch = state["epoch"]
        if worker is None:
            repeated = self._passed == (self._generation, epoch) and not state["num_yielded"]
            if not repeated or self._warned:
                return
            self._warned = True
        else:
            shared, slot = self._shared, worker[0] % _SLOTS
            repeated = shared[_DONE_GENERATION + slot] == self._generation + 1 and shared[_DONE_EPOCH + slot] == epoch
            if not repeated or shared[_WARNED]:
                return
            shared[_WARNED] = 1
        warnings.warn(
            f"rvx.BlockReader is serving epoch {epoch} again, after a whole pass over it, with no set_epoch "
            "since: every epoch repeats the same order. Call reader.set_epoch(epoch) before each epoch (in "
            "Lightning: in the LightningModule's on_train_epoch_start, "
            "self.trainer.train_dataloader.dataset.set_epoch(self.current_epoch)); with persistent DataLoader "
            "workers call the reader's set_epoch, not the sampler's. To serve the same order again on purpose, "
            "call set_epoch with the same epoch before the pass.", RuntimeWarning, stacklevel=3)

    def _passed_whole(self, key: tuple[int, int], worker: tuple[int, int] | None) -> None:
        if worker is None:
            self._passed = key
        else:
            slot = worker[0] % _SLOTS
            self._shared[_DONE_GENERATION + slot], self._shared[_DONE_EPOCH + slot] = key[0] + 1, key[1]

    def _groups(self, part: RVXShuffle, skip: int) -> Iterator[_Group]:
        """The part's windows, small ones joined into groups (see
        `_group_records`), the first `skip` records left out."""
        for window in part.windows(self._group_records):
            if skip:
                if skip >= len(window.order):
                    skip -= len(window.order)
                    continue
                window, skip = window._replace(order=window.order[skip:]), 0
            yield _Group(window)

    def _group_records(self) -> int:
        """Records of the next group: two rounds of reads in flight (and at
        least _MIN_GROUP_BLOCKS blocks), or about _GROUP_BYTES once the size
        of a record is known, whichever is more."""
        records = max(2 * self._max_in_flight, _MIN_GROUP_BLOCKS) * self._sampler.block_size
        memory = self._memory
        if memory.sized and memory.peak_records:
            records = max(records, _GROUP_BYTES * memory.peak_records // max(1, memory.peak_bytes))
        return records

    def _serve(self, groups: Iterator[_Group], progress: _Progress) -> Iterator[Any]:
        pool = _Pool(self._read, self._max_in_flight, self._memory)
        try:
            parts = self._parts(groups, pool)
            if self._batch_size is None:
                yield from self._records(parts, progress)
            else:
                yield from self._batches(parts, progress, self._batch_size)
        finally:
            pool.stop()

    def _parts(self, groups: Iterator[_Group], pool: _Pool) -> Iterator[tuple[Any, IndexArray]]:
        """(joined records, order) of each group in turn; the next group is
        read while one is served."""
        memory = self._memory
        upcoming = next(groups, None)
        if upcoming is not None:
            pool.post(upcoming)
        while upcoming is not None:
            group = upcoming
            group.wait()
            pool.learn(group)
            pieces, order, failure = group.pieces, group.order, group.failure
            if failure is not None:
                # What comes before the failing read is served first: the
                # order up to the first record that needs it, or a later read.
                before = sum(stop - start for start, stop in zip(group.starts[:failure[0]],
                                                                  group.stops[:failure[0]]))
                needs = np.flatnonzero(order >= before)
                pieces, order = pieces[:failure[0]], order[:needs[0] if len(needs) else len(order)]
            records = None
            if len(order):
                records = pieces[0] if len(pieces) == 1 else self._concat(pieces)
                memory.add(len(records), _size(records))
            group.pieces = []
            del pieces
            memory.remove(group.records, group.bytes)
            upcoming = next(groups, None) if failure is None else None
            if upcoming is not None:
                pool.post(upcoming)
            if records is not None:
                try:
                    yield records, order
                finally:
                    memory.remove(len(records), _size(records))
                    del records
            if failure is not None:
                index, error = failure
                add_note(error, f"rvx.BlockReader: raised while reading block {int(group.blocks[index])} "
                                f"(records {group.starts[index]} to {group.stops[index]})")
                raise error

    def _records(self, parts: Iterator[tuple[Any, IndexArray]], progress: _Progress) -> Iterator[Any]:
        take = self._take
        for records, order in parts:
            for start in range(0, len(order), _SERVE_CHUNK):
                offsets = order[start:start + _SERVE_CHUNK]
                chunk = iter(take(records, offsets))
                progress.enter(chunk, len(offsets))
                if not progress.ends_in(len(offsets)):
                    yield from chunk
                    continue
                # The last record: the pass is whole as it goes out.
                yield from itertools.islice(chunk, len(offsets) - 1)
                last = next(chunk)
                progress.add(0)
                yield last
            del records, order  # not held while the next group is joined

    def _batches(self, parts: Iterator[tuple[Any, IndexArray]], progress: _Progress,
                 batch_size: int) -> Iterator[Any]:
        take, concat = self._take, self._concat
        pieces: list[Any] = []
        wanted = batch_size
        for records, order in parts:
            at, length = 0, len(order)
            if wanted < batch_size:  # the end of a batch begun in an earlier group
                at = min(wanted, length)
                pieces.append(take(records, order[:at]))
                wanted -= at
                if not wanted:
                    progress.add(batch_size)
                    yield concat(pieces)
                    pieces, wanted = [], batch_size
            whole = at + (length - at) // batch_size * batch_size
            for start in range(at, whole, batch_size):
                batch = take(records, order[start:start + batch_size])
                progress.add(batch_size)
                yield batch
            if whole < length:
                pieces.append(take(records, order[whole:]))
                wanted = batch_size - (length - whole)
            del records, order  # not held while the next group is joined
        if pieces:
            progress.add(batch_size - wanted)
            yield pieces[0] if len(pieces) == 1 else concat(pieces)

    # ---------------------------------------------------------------- resume

    def state_dict(self) -> dict[str, Any]:
        """Where the latest iteration's consumer stands.

        Outside DataLoader workers this is a sampler state (``num_yielded``
        counts the records handed out), which also loads into an
        `RVXShuffle` or into readers on another number of ranks. Inside a
        worker it is ``{"sampler": ..., "worker": [id, num_workers],
        "served": records}``: the worker's part is resumed by the same worker
        of a loader with as many workers on as many ranks (as torchdata's
        StatefulDataLoader does).

        Raises RuntimeError in the training process when DataLoader workers
        iterate copies of this reader: what they served is not seen here.
        Checkpoint the loader instead (torchdata's StatefulDataLoader)."""
        progress = self._progress
        if (worker_info() is None and progress is None
                and self._shared[_WORKERS_ITERATED] == self._generation + 1):
            raise RuntimeError(
                "this BlockReader is iterated by DataLoader workers, which serve copies of it: the reader in "
                "the training process cannot see what they served, and its state would replay the epoch on "
                "resume. Checkpoint the loader instead: torchdata's StatefulDataLoader(reader, ...) "
                "with loader.state_dict() and loader.load_state_dict(state), or use num_workers=0.")
        if progress is not None and progress.state["epoch"] != self._sampler.epoch:
            # The sampler moved on to another epoch since: its next iteration
            # is what a checkpoint resumes.
            progress = self._progress = None
        worker: tuple[int, int] | None
        served: int
        if progress is None:
            if self._pending is None:
                return self._sampler.state_dict()
            state = self._sampler.start_state()
            worker, served = self._pending
        else:
            state, worker, served = dict(progress.state), progress.worker, progress.served()
        if worker is None or worker[1] == 1:
            return self._sampler.advanced_state(state, served)
        return {"sampler": state, "worker": list(worker), "served": served}

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Continue after the last record the saved state had served: the next
        iteration serves the rest of the saved epoch.

        A worker's state (``"worker"`` in it) loads only on as many ranks as
        it was saved on: its workers' parts are not where a different number
        of ranks would deal them (ValueError)."""
        if not isinstance(state, Mapping):
            raise TypeError(f"state must be a mapping, not {type(state).__name__}")
        if "worker" not in state:
            self._sampler.load_state_dict(state)
            self._pending, self._progress = None, None
            self._publish(loaded=True)
            return
        pair: Any = state["worker"]
        if not isinstance(pair, (list, tuple)) or len(pair) != 2:
            raise ValueError(f"state worker must be [id, num_workers], got {pair!r}")
        worker = integer("state worker id", pair[0]), integer("state worker num_workers", pair[1], 1)
        if worker[0] >= worker[1]:
            raise ValueError(f"state worker id must be below num_workers ({worker[1]}), got {worker[0]}")
        served = integer("state served", state.get("served"))
        inner = state.get("sampler")
        if not isinstance(inner, Mapping):
            raise TypeError("state sampler must be a mapping")
        saved = (inner.get("num_replicas"), inner.get("drop_last"))
        if saved != (self._sampler.num_replicas, self._sampler.drop_last):
            raise ValueError(
                f"this state is DataLoader worker {worker[0]} of {worker[1]}'s, saved with num_replicas "
                f"{saved[0]} and drop_last {saved[1]}, and a worker's state resumes only on the same ranks "
                f"(this sampler has num_replicas {self._sampler.num_replicas} and drop_last "
                f"{self._sampler.drop_last}): resume on {saved[0]} ranks, or start the next epoch afresh with "
                "set_epoch and no state. Elastic resume needs a state saved without workers (num_workers=0).")
        self._sampler.load_state_dict(inner)
        self._pending, self._progress = (worker, served), None
        self._publish(loaded=True)

    # ------------------------------------------------------------------ pickle

    def __getstate__(self) -> dict[str, Any]:
        # A copy (a DataLoader worker's) iterates afresh; the original's
        # iteration under way stays with the original. The shared counters
        # go only to a process being started (a spawned DataLoader worker).
        skipped = ("_progress", "__weakref__", "_memory") + (() if _spawning() else ("_shared",))
        return {name: getattr(self, name) for name in self.__slots__ if name not in skipped}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._progress = None
        self._memory = _Memory()
        if "_shared" not in state:
            self._shared = _shared_counters()
            self._shared[_GENERATION] = self._generation
        _register_with_torch()


def _describe(worker: tuple[int, int] | None) -> str:
    return "outside DataLoader workers" if worker is None else f"worker {worker[0]} of {worker[1]}"
