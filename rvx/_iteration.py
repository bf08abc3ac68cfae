"""One iteration of a `BlockReader`: the groups of windows it reads, the
threads that read them, what it has handed to its consumer and the memory
it holds. The reader holds only its configuration; each ``iter(reader)``
makes one of these, and the reader's state asks the latest."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, Final

import numpy as np
import numpy.typing as npt

from ._common import ServedCount, add_note
from ._pool import Concurrency, Group, MemoryAccount, Peaks, Pool, result_size
from ._records import ArrowPieces, check_kinds, default_concat, default_join, default_take
from .storage import _Records

if TYPE_CHECKING:
    from .shuffle import RVXShuffle

IndexArray = npt.NDArray[np.int64]

# Windows smaller than this are joined into groups of about this many bytes
# (once the size of a record is known), so that the work per group is spread
# over many blocks; a group is never smaller than one window, nor than two
# rounds of max_in_flight reads (nor MIN_GROUP_BLOCKS), and windows larger
# than this stay alone.
GROUP_BYTES: Final = 1 << 20
# The fewest blocks in a group.
MIN_GROUP_BLOCKS: Final = 32
# Records served per gather in record mode: one gather per chunk, not one
# take per record, without a second copy of a whole group.
SERVE_CHUNK: Final = 1024


class Progress(ServedCount):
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


class Serving:
    """What an iteration does with the records it serves: the reader's
    configuration, shared by its iterations."""

    __slots__ = ("read", "batch_size", "max_in_flight", "take", "concat", "transform", "transform_batches")

    def __init__(self, read: Callable[[int, int], Any], batch_size: int | None, max_in_flight: int,
                 take: Callable[[Any, IndexArray], Any], concat: Callable[[list[Any]], Any] | None,
                 transform: Callable[[Any], Any] | None, transform_batches: bool) -> None:
        self.read, self.batch_size, self.max_in_flight = read, batch_size, max_in_flight
        self.take, self.concat = take, concat
        self.transform, self.transform_batches = transform, transform_batches

    def join(self, pieces: list[Any], group: Group) -> Any:
        if self.concat is not None:
            return self.concat(pieces)
        check_kinds(pieces, group.starts, group.stops)
        # The default take gathers from what the default join gives (which may
        # leave large values where they were read); another take is given
        # the one contiguous join the reader documents.
        return default_join(pieces) if self.take is default_take else default_concat(pieces)

    def join_taken(self, pieces: list[Any]) -> Any:
        """Pieces of one batch, each taken from a group, joined."""
        return self.concat(pieces) if self.concat is not None else default_concat(pieces)


class ReaderIteration:
    """One pass of a reader over its part of the epoch: `run()` is the
    iterator the consumer holds; `progress` counts what it has handed out."""

    __slots__ = ("serving", "part", "skip", "progress", "concurrency", "peaks", "memory", "spare")

    def __init__(self, serving: Serving, part: RVXShuffle, skip: int, progress: Progress, concurrency: Concurrency,
                 peaks: Peaks) -> None:
        self.serving, self.part, self.skip, self.progress = serving, part, skip, progress
        self.concurrency, self.peaks = concurrency, peaks
        self.memory = MemoryAccount(peaks)
        # A served group's buffer, for the group after next (see `_buffer`).
        self.spare: npt.NDArray[Any] | None = None

    def run(self) -> Iterator[Any]:
        serving = self.serving
        pool = Pool(serving.read, self.concurrency, self.memory)
        try:
            parts = self._parts(self._groups(), pool)
            if serving.batch_size is None:
                yield from self._records(parts)
            else:
                yield from self._batches(parts, serving.batch_size)
        finally:
            pool.stop()
            self.spare = None  # the reader keeps its latest iteration, not its buffers

    def _groups(self) -> Iterator[Group]:
        """The part's windows, small ones joined into groups (see
        `_group_records`), the first `skip` records left out."""
        skip = self.skip
        for window in self.part.windows(self._group_records):
            order = window.order
            if skip:
                if skip >= len(order):
                    skip -= len(order)
                    continue
                order, skip = order[skip:], 0
            yield Group(window.blocks, window.firsts.tolist(), (window.firsts + window.lengths).tolist(), order,
                        self._buffer(int(window.lengths.sum())))

    def _buffer(self, records: int) -> npt.NDArray[Any] | None:
        """The array a group of `records` is read into, for fixed-size
        records with the default join; None where each read returns its
        own result. Where nothing served can refer to a group's buffer
        (records and batches gathered by the default take, which copies),
        a served group's buffer is reused: memory already faulted in, which
        fresh memory for every group is not."""
        read = self.serving.read
        if not isinstance(read, _Records) or self.serving.concat is not None:
            return None
        spare, self.spare = self.spare, None
        if spare is not None and len(spare) >= records:
            return spare
        return np.empty((records, *read.shape), dtype=read.dtype)

    def _recycle(self, group: Group) -> None:
        """`group` is served: its buffer may serve the group after next."""
        serving = self.serving
        if group.buffer is not None and serving.take is default_take:
            self.spare = group.buffer

    def _group_records(self) -> int:
        """Records of the next group: two rounds of reads in flight (and at
        least MIN_GROUP_BLOCKS blocks), or about GROUP_BYTES once the size
        of a record is known, whichever is more, and at most the dataset."""
        records = max(2 * self.serving.max_in_flight, MIN_GROUP_BLOCKS) * self.part.block_size
        peaks = self.peaks
        if peaks.sized and peaks.records:
            records = max(records, GROUP_BYTES * peaks.records // max(1, peaks.bytes))
        # Never more than the dataset: a group of huge blocks is the epoch.
        return max(1, min(records, self.part.dataset_size))

    def _parts(self, groups: Iterator[Group], pool: Pool) -> Iterator[tuple[Any, IndexArray]]:
        """(joined records, order) of each group in turn; the next group is
        read while one is served."""
        memory = self.memory
        upcoming = next(groups, None)
        if upcoming is not None:
            pool.post(upcoming)
        while upcoming is not None:
            group = upcoming
            pool.learn(group, group.wait())
            pieces, order, failure = group.pieces, group.order, group.failure
            if failure is not None:
                # What comes before the failing read is served first: the
                # order up to the first record that needs it, or a later read.
                before = sum(stop - start for start, stop in zip(group.starts[:failure[0]],
                                                                  group.stops[:failure[0]]))
                needs = np.flatnonzero(order >= before)
                pieces, order = pieces[:failure[0]], order[:needs[0] if len(needs) else len(order)]
            records = None
            # Records and bytes the join holds in the reads' own buffers (all
            # of them where the join is the buffer read into or the one read's
            # result; ArrowPieces' large columns): counted once, as the reads'
            # until they go and as the join's after.
            shared = shared_records = 0
            try:
                if len(order):
                    if group.buffer is not None or len(pieces) == 1:
                        if group.buffer is not None:
                            assert group.at is not None
                            records = group.buffer[:group.at[len(pieces)]]
                        else:
                            records = pieces[0]
                        size = result_size(records)
                        shared, shared_records = size or 0, len(records)
                    else:
                        records = self.serving.join(pieces, group)
                        size = result_size(records)
                        shared = records.shared_bytes if isinstance(records, ArrowPieces) else 0
                    memory.add(len(records) - shared_records, None if size is None else size - shared)
            finally:
                group.pieces = []
                del pieces
                memory.remove(group.records - shared_records, group.bytes - shared)
            upcoming = next(groups, None) if failure is None else None
            if upcoming is not None:
                pool.post(upcoming)
            if records is not None:
                try:
                    yield records, order
                    if failure is None:
                        self._recycle(group)
                finally:
                    memory.remove(len(records), result_size(records))
                    del records
            if failure is not None:
                index, error = failure
                add_note(error, f"rvx.BlockReader: raised while reading block {int(group.blocks[index])} "
                                f"(records {group.starts[index]} to {group.stops[index]})")
                raise error

    def _records(self, parts: Iterator[tuple[Any, IndexArray]]) -> Iterator[Any]:
        take, transform, progress = self.serving.take, self.serving.transform, self.progress
        for records, order in parts:
            for start in range(0, len(order), SERVE_CHUNK):
                offsets = order[start:start + SERVE_CHUNK]
                chunk = _rows(_taken(take, records, offsets))
                progress.enter(chunk, len(offsets))
                last_chunk = progress.ends_in(len(offsets))
                if transform is None and not last_chunk:
                    yield from chunk
                    continue
                # The count is read off `chunk`: records are drawn from it
                # one at a time, as they go out.
                for _ in range(len(offsets) - 1 if last_chunk else len(offsets)):
                    record = next(chunk)
                    yield record if transform is None else transform(record)
                if last_chunk:  # the pass is whole as its last record goes out
                    last = next(chunk)
                    if transform is not None:
                        last = transform(last)
                    progress.add(0)
                    yield last
            del records, order  # not held while the next group is joined

    def _batches(self, parts: Iterator[tuple[Any, IndexArray]], batch_size: int) -> Iterator[Any]:
        serving, progress = self.serving, self.progress
        take, join = serving.take, serving.join_taken
        finish = self._finisher()
        pieces: list[Any] = []
        wanted = batch_size
        for records, order in parts:
            at, length = 0, len(order)
            if wanted < batch_size:  # the end of a batch begun in an earlier group
                at = min(wanted, length)
                pieces.append(_taken(take, records, order[:at]))
                wanted -= at
                if not wanted:
                    batch = finish(join(pieces))
                    pieces, wanted = [], batch_size
                    progress.add(batch_size)
                    yield batch
            whole = at + (length - at) // batch_size * batch_size
            for start in range(at, whole, batch_size):
                batch = finish(_taken(take, records, order[start:start + batch_size]))
                progress.add(batch_size)
                yield batch
            if whole < length:
                pieces.append(_taken(take, records, order[whole:]))
                wanted = batch_size - (length - whole)
            del records, order  # not held while the next group is joined
        if pieces:
            batch = finish(pieces[0] if len(pieces) == 1 else join(pieces))
            progress.add(batch_size - wanted)
            yield batch

    def _finisher(self) -> Callable[[Any], Any]:
        """What a batch becomes as it is served: itself, the transform's
        result, or the list of the transform of each record."""
        transform = self.serving.transform
        if transform is None:
            return _same
        if self.serving.transform_batches:
            return transform
        return lambda batch: [transform(record) for record in batch]


def _same(batch: Any) -> Any:
    return batch


def _rows(records: Any) -> Iterator[Any]:
    """An iterator over the records of `records`, one per record: rows of
    arrays and tensors, items of lists, rows of Arrow tables as dicts (an
    Arrow table iterates over its columns)."""
    if isinstance(records, (np.ndarray, list, tuple)):
        return iter(records)
    kind = type(records)
    if kind.__module__.split(".")[0] == "pyarrow" and kind.__name__ in ("Table", "RecordBatch"):
        rows: list[Any] = records.to_pylist()
        return iter(rows)
    rows = list(records)
    if len(rows) != len(records):
        raise TypeError(f"iterating a {kind.__name__} of len() {len(records)} gives {len(rows)} items, not its "
                        "records: pass a take= that returns a list of records")
    return iter(rows)


def _taken(take: Callable[[Any, IndexArray], Any], records: Any, offsets: IndexArray) -> Any:
    """take(records, offsets), its length checked: a take that returns the
    wrong number of records would serve a shifted epoch."""
    taken = take(records, offsets)
    try:
        length = len(taken)
    except TypeError:
        raise TypeError(f"take returned a {type(taken).__name__}, which has no len()") from None
    if length != len(offsets):
        raise ValueError(f"take returned {length} records for {len(offsets)} offsets")
    return taken

