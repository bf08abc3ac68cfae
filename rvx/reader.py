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

import threading
import warnings
from collections.abc import Callable, Iterator, Mapping
from typing import Any, Final, Generic, TypeVar

import numpy as np
import numpy.typing as npt

from ._common import boolean, integer, register_iterable, worker_info
from ._iteration import Progress, ReaderIteration, Serving
from ._pool import Concurrency, Peaks
from ._records import default_concat, default_take
from ._workers import WorkerChannel, spawning, worker_state
from .shuffle import RVXShuffle
from .sizing import block_size_for

__all__ = ["BlockReader", "block_size_for"]

IndexArray = npt.NDArray[np.int64]
Records = TypeVar("Records")

#: Reads a reader keeps in flight when it is given no max_in_flight.
DEFAULT_MAX_IN_FLIGHT: Final = 16
#: The same for a read object that says it is ``remote``: each request
#: waits tens of milliseconds, and only more of them at once make up for it.
REMOTE_MAX_IN_FLIGHT: Final = 64
#: The most reads a reader may keep in flight (each is a thread).
MAX_IN_FLIGHT: Final = 4096


def _register_with_torch() -> None:
    register_iterable(BlockReader)


def _callable(name: str, value: Any, usage: str) -> Any:
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be None or callable as {usage}, not {type(value).__name__}")
    return value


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
        max_in_flight: the most ``read`` calls running at once (at least 1).
            By default 16, or 64 when ``read.remote`` is True (rvx's ready
            reads of URLs): a read over the network mostly waits. What is
            served, and the state, do not depend on it.
        take: ``take(records, offsets)`` returns the records at the int64
            `offsets` of what ``read`` returned (joined), in that order. By
            default: fancy indexing for NumPy arrays and torch tensors, a
            list for lists and tuples, else the object's ``take`` method
            (Arrow, pandas).
        concat: joins a list of what ``read`` (or `take`) returned into one.
            By default: NumPy arrays, lists, tuples, torch tensors, Arrow
            tables (into one contiguous table: ``concat_tables`` then
            ``combine_chunks``; with the default `take`, columns of large
            values are gathered from the tables read instead of copied
            into it), record batches and arrays, pandas frames,
            and any type with a ``concat`` classmethod or staticmethod
            (taking a sequence of its objects) beside a ``take`` method,
            which then also serves as the default `take`.
        transform: ``transform(record)`` applied to each record as it is
            served (in batch mode, a batch is then the list of the
            transformed records), in the process that serves: under
            DataLoader workers, in the workers. What is served, in which
            order, and the state do not change.
        transform_batches: apply `transform` to each batch instead (batch
            mode only): ``transform(batch)`` is served.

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

    __slots__ = ("_sampler", "_serving", "_pending", "_live", "_lock", "_peaks", "_concurrency", "_channel",
                 "_generation", "_passed", "_warned", "__weakref__")

    def __init__(
        self,
        sampler: RVXShuffle,
        read: Callable[[int, int], Records],
        *,
        batch_size: int | None = None,
        max_in_flight: int | None = None,
        take: Callable[[Records, IndexArray], Any] | None = None,
        concat: Callable[[list[Any]], Any] | None = None,
        transform: Callable[[Any], Any] | None = None,
        transform_batches: bool = False,
    ) -> None:
        if not isinstance(sampler, RVXShuffle):
            from .mixture import Mixture

            hint = ("; a Mixture is read with MixtureReader(mixture, reads), one read per source"
                    if isinstance(sampler, Mixture) else "")
            raise TypeError(f"sampler must be an RVXShuffle, not {type(sampler).__name__}{hint}")
        if not callable(read):
            raise TypeError("read must be callable as read(start, stop)")
        batch_size = None if batch_size is None else integer("batch_size", batch_size, 1)
        max_in_flight = default_in_flight(read) if max_in_flight is None else \
            integer("max_in_flight", max_in_flight, 1, MAX_IN_FLIGHT)
        _callable("take", take, "take(records, offsets)")
        _callable("concat", concat, "concat(pieces)")
        _callable("transform", transform, "transform(record)")
        transform_batches = boolean("transform_batches", transform_batches)
        if transform_batches and (transform is None or batch_size is None):
            raise ValueError("transform_batches=True needs a transform and a batch_size: without batch_size "
                             "the reader serves records one at a time")
        self._sampler = sampler
        self._serving = Serving(read, batch_size, max_in_flight, take if take is not None else default_take,
                                concat, transform, transform_batches)
        # A worker's position loaded from a state: (worker, records served).
        self._pending: tuple[tuple[int, int], int] | None = None
        # The latest iteration, whose progress the state reports.
        self._live: ReaderIteration | None = None
        # Makes an iteration's start (taking up the loaded position) and
        # the state asked for from another thread see each other whole.
        self._lock = threading.Lock()
        self._peaks = Peaks()
        self._concurrency = Concurrency(max_in_flight)
        self._channel = WorkerChannel()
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
        return self._serving.batch_size

    @property
    def max_in_flight(self) -> int:
        return self._serving.max_in_flight

    @property
    def peak_records(self) -> int:
        """The most records this reader has held at once in this process
        (reads and their joined copy, where joining copies), over all its
        iterations."""
        return self._peaks.records

    @property
    def peak_bytes(self) -> int | None:
        """The most bytes this reader has held at once in this process, or
        None if ``read`` returned objects without ``nbytes`` (lists)."""
        return self._peaks.bytes if self._peaks.sized else None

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
        self._channel.publish(self._generation, self._sampler.epoch, loaded)

    def __repr__(self) -> str:
        return (f"BlockReader({self._sampler!r}, batch_size={self.batch_size}, "
                f"max_in_flight={self.max_in_flight})")

    def __len__(self) -> int:
        """Records (or batches, in batch mode) this rank, or this worker, serves in the epoch."""
        worker = worker_info()
        records = len(self._part(worker))
        pending = self._pending
        if worker is not None and pending is not None and pending[0] == worker:
            records -= pending[1]
        batch_size = self.batch_size
        if batch_size is None:
            return records
        return -(-records // batch_size)

    def _part(self, worker: tuple[int, int] | None) -> RVXShuffle:
        """What this rank or this DataLoader worker serves. In batch mode the
        workers' parts hold whole batches but the last, so that the loader
        yields exactly len(loader) batches."""
        if worker is None:
            return self._sampler
        return self._sampler.for_worker(*worker, batch_size=self.batch_size or 1)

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
            self._generation = self._channel.follow(self._generation, self._sampler.set_epoch, "BlockReader")
        with self._lock:
            pending = self._pending
            skip = 0
            if pending is not None:
                expected, served = pending
                if worker != expected:
                    raise ValueError(f"the loaded state is worker {expected[0]} of {expected[1]}'s, "
                                     f"but this iteration is {_describe(worker)}")
                skip = served
            # Where the sampler's next iteration starts is where this one
            # starts. Outside workers the rank's sampler serves the share
            # from its resume point and consumes it, as a plain iteration does.
            state = self._sampler.start_state()
            self._check_repeat(worker, state)
            part = self._part(worker)
            # What this iteration hands out, counted as its progress counts it.
            total = len(part) - (state["num_yielded"] if worker is None else 0)
            key = (self._generation, state["epoch"])
            progress = Progress(state, worker, skip, total, lambda: self._passed_whole(key, worker))
            iteration = ReaderIteration(self._serving, part, skip, progress, self._concurrency, self._peaks)
            # The loaded position is now this iteration's: both change at once.
            self._live, self._pending = iteration, None
        return iteration.run()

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
        elif (worker[0] != 0 or not self._channel.passed_whole(worker[0], self._generation, epoch)
              or not self._channel.first_warning()):
            return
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
            self._channel.record_whole_pass(worker[0], *key)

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

        It may be asked for from another thread while an iteration runs (a
        checkpointing thread): it is then where the consumer stands at that
        moment.

        Raises RuntimeError in the training process when DataLoader workers
        iterate copies of this reader: what they served is not seen here.
        Checkpoint the loader instead (torchdata's StatefulDataLoader)."""
        with self._lock:
            live, pending = self._live, self._pending
            if live is not None and live.progress.state["epoch"] != self._sampler.epoch:
                # The sampler moved on to another epoch since: its next
                # iteration is what a checkpoint resumes.
                live = self._live = None
            if worker_info() is None and live is None:
                self._channel.refuse_state(self._generation, "BlockReader")
            worker: tuple[int, int] | None
            served: int
            if live is None:
                if pending is None:
                    return self._sampler.state_dict()
                state = self._sampler.start_state()
                worker, served = pending
            else:
                progress = live.progress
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
            with self._lock:
                self._sampler.load_state_dict(state)
                self._pending, self._live = None, None
            self._publish(loaded=True)
            return
        worker, served, inner = worker_state(state, "sampler")
        saved = (inner.get("num_replicas"), inner.get("drop_last"))
        if saved != (self._sampler.num_replicas, self._sampler.drop_last):
            raise ValueError(
                f"this state is DataLoader worker {worker[0]} of {worker[1]}'s, saved with num_replicas "
                f"{saved[0]} and drop_last {saved[1]}, and a worker's state resumes only on the same ranks "
                f"(this sampler has num_replicas {self._sampler.num_replicas} and drop_last "
                f"{self._sampler.drop_last}): resume on {saved[0]} ranks, or start the next epoch afresh with "
                "set_epoch and no state. Elastic resume needs a state saved without workers (num_workers=0).")
        with self._lock:
            self._sampler.load_state_dict(inner)
            self._pending, self._live = (worker, served), None
        self._publish(loaded=True)

    # ------------------------------------------------------------------ pickle

    def __getstate__(self) -> dict[str, Any]:
        # A copy (a DataLoader worker's) iterates afresh; the original's
        # iteration under way stays with the original, and so do what this
        # process held and learnt of its storage. The shared counters go
        # only to a process being started (a spawned DataLoader worker).
        skipped = ("_live", "__weakref__", "_lock", "_peaks", "_concurrency") + (() if spawning() else ("_channel",))
        return {name: getattr(self, name) for name in self.__slots__ if name not in skipped}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._live = None
        self._lock = threading.Lock()
        self._peaks = Peaks()
        self._concurrency = Concurrency(self._serving.max_in_flight)
        if "_channel" not in state:
            self._channel = WorkerChannel(self._generation)
        _register_with_torch()


def default_in_flight(read: object) -> int:
    """The reads kept in flight when none are asked for: `REMOTE_MAX_IN_FLIGHT`
    for a read object whose ``remote`` attribute is True (rvx's ready reads
    of URLs say so), else `DEFAULT_MAX_IN_FLIGHT`."""
    return REMOTE_MAX_IN_FLIGHT if getattr(read, "remote", False) is True else DEFAULT_MAX_IN_FLIGHT


def _describe(worker: tuple[int, int] | None) -> str:
    return "outside DataLoader workers" if worker is None else f"worker {worker[0]} of {worker[1]}"
