"""`BlockReader`: serve a dataset in `RVXShuffle`'s order with one read per
block, reading ahead in a background thread.

The user supplies ``read(start, stop)``, which returns the records
``[start, stop)`` of the dataset (a NumPy array read with one ``pread``, a
slice of an Arrow table, a list of parsed records...). The reader walks the
sampler's ``blocks()``, calls ``read`` once for each run of a block, and
serves the run's records from memory in the sampler's order.

The reader is a PyTorch ``IterableDataset`` without importing torch: once
torch is imported, the class is registered as a virtual subclass of
``torch.utils.data.IterableDataset`` (it is an abstract base class), which is
how a DataLoader tells an iterable dataset from a map-style one.
"""

from __future__ import annotations

import math
import queue
import sys
import threading
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, Final, Generic, TypeVar

import numpy as np
import numpy.typing as npt

from ._common import ServedCount, integer, torch_attribute, worker_info
from .shuffle import RVXShuffle

__all__ = ["BlockReader", "block_size_for"]

IndexArray = npt.NDArray[np.int64]
Records = TypeVar("Records")

#: The read size `block_size_for` aims at when none is given.
DEFAULT_READ_BYTES: Final = 1 << 20

# How often a waiting background thread checks whether its consumer is gone.
_POLL_SECONDS: Final = 0.05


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
    if isinstance(first, list):
        return [record for piece in pieces for record in piece]
    torch = torch_attribute()
    if torch is not None and isinstance(first, torch.Tensor):
        return torch.cat(list(pieces))
    raise TypeError(f"BlockReader cannot join batches of {type(first).__name__}; pass concat=")


class _Run:
    """One run of a block, read: its records and the offsets to serve, relative to them."""

    __slots__ = ("block", "start", "records", "offsets")

    def __init__(self, block: int, start: int, records: Any, offsets: IndexArray) -> None:
        self.block, self.start, self.records, self.offsets = block, start, records, offsets


class _Failure:
    __slots__ = ("error",)

    def __init__(self, error: BaseException) -> None:
        self.error = error


_END: Final = object()


class _Progress(ServedCount):
    """Records handed to the consumer by one iteration, and the sampler state
    and worker it started from."""

    __slots__ = ("state", "worker")

    def __init__(self, state: dict[str, Any], worker: tuple[int, int] | None, skip: int) -> None:
        super().__init__(skip)
        self.state, self.worker = state, worker


class BlockReader(Generic[Records]):
    """A dataset served in `sampler`'s order, one ``read`` per run of a block.

    Args:
        sampler: the rank's `RVXShuffle`; call its ``set_epoch`` (or this
            reader's) before each epoch.
        read: ``read(start, stop)`` returns the records ``[start, stop)`` of
            the dataset, ``stop - start`` of them (``len()`` is checked). It
            runs in a background thread, one call at a time, and should do
            the I/O itself: return a NumPy array read with ``pread`` or copied
            from a memmap (``memmap[start:stop].copy()``), not a lazy view.
        batch_size: None (default) to yield records one at a time, for a
            DataLoader that batches them (``batch_size=B``); an int to yield
            batches of that many records (the last of an epoch, or of a
            worker's part, may be shorter), for ``DataLoader(reader,
            batch_size=None)``: one gather per batch instead of one Python
            object per record.
        read_ahead: blocks the background thread may read ahead of the block
            the consumer is serving (at least 1). Memory held is up to
            ``read_ahead + 1`` blocks.
        take: ``take(records, offsets)`` returns the records at the int64
            `offsets` of what ``read`` returned, in that order. By default:
            fancy indexing for NumPy arrays and torch tensors, a list for
            lists and tuples, else the object's ``take`` method (Arrow,
            pandas).
        concat: joins a list of `take` results into one batch (batch mode
            only). By default: NumPy arrays, lists and torch tensors.

    Iterating serves this rank's share from the sampler's resume point on;
    inside a DataLoader worker it serves that worker's contiguous part of the
    share (``sampler.for_worker()``), so the workers together serve the share
    once. Checkpoint with this reader's `state_dict`, not the sampler's: the
    sampler runs ahead of the consumer by the blocks read ahead.
    """

    __slots__ = ("_sampler", "_read", "_batch_size", "_read_ahead", "_take", "_concat", "_pending", "_progress",
                 "__weakref__")

    def __init__(
        self,
        sampler: RVXShuffle,
        read: Callable[[int, int], Records],
        *,
        batch_size: int | None = None,
        read_ahead: int = 4,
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
        self._read_ahead = integer("read_ahead", read_ahead, 1)
        self._take: Callable[[Any, IndexArray], Any] = take if take is not None else _default_take
        self._concat: Callable[[list[Any]], Any] = concat if concat is not None else _default_concat
        # A worker's position loaded from a state: (worker, records served).
        self._pending: tuple[tuple[int, int], int] | None = None
        self._progress: _Progress | None = None
        _register_with_torch()

    @property
    def sampler(self) -> RVXShuffle:
        return self._sampler

    @property
    def batch_size(self) -> int | None:
        return self._batch_size

    @property
    def read_ahead(self) -> int:
        return self._read_ahead

    def set_epoch(self, epoch: int) -> None:
        """The sampler's ``set_epoch``: select the epoch the next iteration serves."""
        self._sampler.set_epoch(epoch)

    def __repr__(self) -> str:
        return f"BlockReader({self._sampler!r}, batch_size={self._batch_size}, read_ahead={self._read_ahead})"

    def __len__(self) -> int:
        """Records (or batches, in batch mode) this rank, or this worker, serves in the epoch."""
        worker = worker_info()
        records = len(self._sampler.for_worker(*worker) if worker is not None else self._sampler)
        if worker is not None and self._pending is not None and self._pending[0] == worker:
            records -= self._pending[1]
        if self._batch_size is None:
            return records
        return -(-records // self._batch_size)

    def __getitem__(self, index: object) -> Any:
        raise TypeError(
            "a BlockReader is an iterable dataset and has no item access. A DataLoader indexes it when torch "
            "was imported only after the reader was made: import torch first (or make the reader again).")

    # ------------------------------------------------------------- iteration

    def __iter__(self) -> Iterator[Any]:
        """This rank's (or this DataLoader worker's) records in the sampler's order."""
        _register_with_torch()
        worker = worker_info()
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
        blocks = (self._sampler if worker is None else self._sampler.for_worker(*worker)).blocks()
        progress = _Progress(state, worker, skip)
        self._progress = progress
        return self._serve(blocks, self._sampler.block_size, skip, progress)

    def _serve(self, blocks: Iterator[tuple[int, IndexArray]], block_size: int, skip: int,
               progress: _Progress) -> Iterator[Any]:
        runs = _skipped(blocks, skip)
        slots = threading.Semaphore(self._read_ahead + 1)
        results: queue.SimpleQueue[_Run | _Failure | object] = queue.SimpleQueue()
        stop = threading.Event()
        thread = threading.Thread(target=_produce, args=(runs, block_size, self._read, slots, results, stop),
                                  name="rvx-block-reader", daemon=True)
        thread.start()
        try:
            if self._batch_size is None:
                yield from self._records(results, slots, progress)
            else:
                yield from self._batches(results, slots, progress, self._batch_size)
        finally:
            stop.set()
            # At interpreter exit (a generator still open is closed then)
            # the daemon thread can no longer run, so it is not waited for.
            if not sys.is_finalizing():
                thread.join()

    def _runs(self, results: queue.SimpleQueue[_Run | _Failure | object],
              slots: threading.Semaphore) -> Iterator[_Run]:
        """The runs in order as the thread reads them; a slot is given back as
        the consumer moves past a run."""
        while True:
            item = results.get()
            if item is _END:
                return
            if isinstance(item, _Failure):
                raise item.error
            assert isinstance(item, _Run)
            yield item
            slots.release()

    def _records(self, results: queue.SimpleQueue[_Run | _Failure | object], slots: threading.Semaphore,
                 progress: _Progress) -> Iterator[Any]:
        for run in self._runs(results, slots):
            piece = self._take(run.records, run.offsets)
            records = iter(piece)
            progress.enter(records, len(run.offsets))
            yield from records

    def _batches(self, results: queue.SimpleQueue[_Run | _Failure | object], slots: threading.Semaphore,
                 progress: _Progress, batch_size: int) -> Iterator[Any]:
        pieces: list[Any] = []
        wanted = batch_size
        for run in self._runs(results, slots):
            offsets = run.offsets
            while len(offsets):
                used = min(wanted, len(offsets))
                pieces.append(self._take(run.records, offsets[:used]))
                offsets, wanted = offsets[used:], wanted - used
                if wanted == 0:
                    batch = pieces[0] if len(pieces) == 1 else self._concat(pieces)
                    pieces, wanted = [], batch_size
                    progress.add(batch_size)
                    yield batch
        if pieces:
            progress.add(batch_size - wanted)
            yield pieces[0] if len(pieces) == 1 else self._concat(pieces)

    # ---------------------------------------------------------------- resume

    def state_dict(self) -> dict[str, Any]:
        """Where the latest iteration's consumer stands.

        Outside DataLoader workers this is a sampler state (``num_yielded``
        counts the records handed out), which also loads into an
        `RVXShuffle` or into readers on another number of ranks. Inside a
        worker it is ``{"sampler": ..., "worker": [id, num_workers],
        "served": records}``: the worker's part is resumed by the same worker
        of a loader with as many workers (as torchdata's StatefulDataLoader
        does)."""
        progress = self._progress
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
        iteration serves the rest of the saved epoch."""
        if not isinstance(state, Mapping):
            raise TypeError(f"state must be a mapping, not {type(state).__name__}")
        if "worker" not in state:
            self._sampler.load_state_dict(state)
            self._pending, self._progress = None, None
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
        self._sampler.load_state_dict(inner)
        self._pending, self._progress = (worker, served), None

    # ------------------------------------------------------------------ pickle

    def __getstate__(self) -> dict[str, Any]:
        # A copy (a DataLoader worker's) iterates afresh; the original's
        # iteration under way stays with the original.
        return {name: getattr(self, name) for name in self.__slots__ if name not in ("_progress", "__weakref__")}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._progress = None
        _register_with_torch()


def _describe(worker: tuple[int, int] | None) -> str:
    return "outside DataLoader workers" if worker is None else f"worker {worker[0]} of {worker[1]}"


def _skipped(blocks: Iterator[tuple[int, IndexArray]], skip: int) -> Iterator[tuple[int, IndexArray]]:
    """The runs after the first `skip` records, computed without reading them."""
    for block, offsets in blocks:
        if skip >= len(offsets):
            skip -= len(offsets)
            continue
        yield block, offsets[skip:]
        skip = 0


def _produce(runs: Iterator[tuple[int, IndexArray]], block_size: int, read: Callable[[int, int], Any],
             slots: threading.Semaphore, results: queue.SimpleQueue[_Run | _Failure | object],
             stop: threading.Event) -> None:
    """The background thread: reads the runs in order, at most as many ahead
    as there are slots, until the runs end or the consumer stops it."""
    block, first, last = -1, 0, 0
    try:
        for block, offsets in runs:
            while not slots.acquire(timeout=_POLL_SECONDS):
                if stop.is_set():
                    return
            if stop.is_set():
                return
            low = int(offsets.min())
            first = block * block_size + low
            last = block * block_size + int(offsets.max()) + 1
            records = read(first, last)
            try:
                length = len(records)
            except TypeError:
                raise TypeError(f"read({first}, {last}) returned a {type(records).__name__}, which has no len()")
            if length != last - first:
                raise ValueError(f"read({first}, {last}) for block {block} returned {length} records instead of "
                                 f"{last - first}")
            results.put(_Run(block, first, records, offsets - low))
            block = -1
        results.put(_END)
    except BaseException as error:
        where = f"block {block} (records {first} to {last})" if block >= 0 else "the sampler's blocks"
        error.add_note(f"rvx.BlockReader: raised while reading {where}")
        results.put(_Failure(error))
