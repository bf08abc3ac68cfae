"""`RVXShuffle`: the shuffled order of a dataset for a training job, one epoch
at a time, shared out to the job's ranks and DataLoader workers, resumable
mid-epoch on the same or on another number of ranks.

Nothing here holds an order in memory: every index is computed on demand by
the package's compiled module `rvx._engine`, a chunk of positions at a time,
with the GIL released. Which positions a rank serves is decided here; what
an epoch's order holds at a position, and which block serves it, only there.
"""

from __future__ import annotations

import operator
import sys
from collections.abc import Iterator, Mapping
from itertools import chain
from typing import Any, Final, NamedTuple

import numpy as np
import numpy.typing as npt

try:
    from . import _engine
except ImportError as _error:  # pragma: no cover - depends on the installation
    raise ImportError(
        f"rvx cannot load its compiled module rvx._engine ({_error}). It is built for CPython 3.13 "
        f"only and this is {sys.implementation.name} {sys.version.split()[0]}; under CPython 3.13, install "
        "the package with 'pip install .' and check that the build succeeded."
    ) from _error

from ._layout import Layout, Ranges, remaining, sequence, share_length, total_length, window

__all__ = ["DEFAULT_BLOCK_SIZE", "DEFAULT_ROUNDS", "MAX_ROUNDS", "RVXShuffle", "epoch_seed"]

#: The most Feistel rounds a network may have.
MAX_ROUNDS: Final = 1024
#: Samples per block when RVXShuffle is given no block_size: the largest
#: block with which training on data stored grouped by label stays within a
#: point of a full shuffle (bench/training.py). Data stored in random order
#: can take far larger blocks: see block_size_for.
DEFAULT_BLOCK_SIZE: Final = 4
#: Feistel rounds of every network when RVXShuffle is given no rounds: the
#: randomness suite (bench/quality.py) passes from 13 rounds in blocks of 4;
#: even counts fail its paired-seed test there, so the margin is the next odd
#: count. It passes at every block size from 4 to 1024.
DEFAULT_ROUNDS: Final = 15

_UINT64_MAX: Final = 2**64 - 1
# Indices come back as int64 arrays.
_MAX_DATASET_SIZE: Final = 2**63
# Positions computed per native call while iterating: large enough that the
# call's cost vanishes, small enough that memory stays a few hundred KiB.
_CHUNK: Final = 8192
# The first chunk of an iteration is small, so that the first index comes
# quickly; each next chunk doubles, up to _CHUNK.
_FIRST_CHUNK: Final = 64

IndexArray = npt.NDArray[np.int64]


def _integer(name: str, value: object, minimum: int, maximum: int) -> int:
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    number = operator.index(value)  # type: ignore[arg-type]
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    if number > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {number}")
    return number


def _dataset_size(dataset: object) -> int:
    if isinstance(dataset, bool):
        raise TypeError("dataset must be a dataset size (int) or an object with len(), not bool")
    if hasattr(type(dataset), "__index__"):
        return _integer("dataset", dataset, 0, _MAX_DATASET_SIZE - 1)
    if hasattr(type(dataset), "__len__"):
        return _integer("len(dataset)", len(dataset), 0, _MAX_DATASET_SIZE - 1)  # type: ignore[arg-type]
    raise TypeError(f"dataset must be a dataset size (int) or an object with len(), not {type(dataset).__name__}")


def _torch_attribute(path: str) -> Any:
    """An attribute of torch if torch is already imported (it is never imported here)."""
    torch = sys.modules.get("torch")
    if torch is None:
        return None
    value: Any = torch
    for name in path.split("."):
        value = getattr(value, name, None)
        if value is None:
            return None
    return value


def _process_group() -> tuple[int, int] | None:
    """(world size, rank) of torch.distributed's default process group, if one is set up."""
    dist = _torch_attribute("distributed")
    if dist is None or not dist.is_available() or not dist.is_initialized():
        return None
    return int(dist.get_world_size()), int(dist.get_rank())


def epoch_seed(seed: int, epoch: int) -> int:
    """The seed of the two-level shuffle that ``RVXShuffle(n, block_size,
    seed, rounds)`` serves in `epoch`: ``IOBlockShuffle(n, block_size,
    epoch_seed(seed, epoch), rounds)`` is that epoch's global order.

    The base seed is mixed once, ``SplitMix64.hash(seed, 0)``, and each epoch
    mixes in its number, as ``_rvx_native.Sampler`` does after ``set_epoch``:
    the core's ``rvx::epoch_key``."""
    return _engine.epoch_key(seed, epoch)


class _Order:
    """The global order of one epoch, evaluated by runs of positions."""

    __slots__ = ("_shuffle",)

    def __init__(self, size: int, block_size: int, window: int, seed: int, epoch: int, rounds: int) -> None:
        self._shuffle = (size, block_size, window, seed, epoch, rounds)

    def index(self, position: int) -> int:
        """The index served at `position`."""
        return _engine.index(*self._shuffle, position)

    def indices(self, ranges: Ranges) -> IndexArray:
        """The indices served at the positions of `ranges`, in order."""
        if len(ranges) == 1:
            start, stop = ranges[0]
            return _engine.indices(*self._shuffle, start, stop - start)
        parts = [_engine.indices(*self._shuffle, start, stop - start) for start, stop in ranges]
        return np.concatenate(parts) if parts else np.empty(0, dtype=np.int64)

    def windows(self, start: int, stop: int) -> Iterator[Window]:
        """The windows serving positions [start, stop), each cut to them."""
        while start < stop:
            blocks, firsts, lengths, read_bounds, order, order_bounds = _engine.reads(*self._shuffle, start, stop,
                                                                                      _CHUNK)
            reads, served = read_bounds.tolist(), order_bounds.tolist()
            for w in range(len(reads) - 1):
                low, high = reads[w], reads[w + 1]
                yield Window(blocks[low:high], firsts[low:high], lengths[low:high],
                             order[served[w]:served[w + 1]])
            start += len(order)

    def block_runs(self, start: int, stop: int) -> Iterator[tuple[int, IndexArray]]:
        """(block id, item offsets) for the positions [start, stop): each
        window's blocks in reading order, each with the offsets of the
        samples it serves there, in serving order (for windows of one block,
        the runs of the sequence)."""
        for window in self.windows(start, stop):
            if len(window.blocks) == 1:
                yield int(window.blocks[0]), window.order
                continue
            ends = np.cumsum(window.lengths)
            read = np.searchsorted(ends, window.order, side="right")
            offsets = window.order - (ends - window.lengths)[read]
            grouped = np.argsort(read, kind="stable")
            cuts = np.searchsorted(read[grouped], np.arange(1, len(window.blocks)))
            for block, part in zip(window.blocks.tolist(), np.split(offsets[grouped], cuts)):
                if len(part):
                    yield block, part


class Window(NamedTuple):
    """One window of an epoch's order, as far as a share serves it: the
    blocks to read (``blocks[r]``: the samples ``firsts[r]`` to ``firsts[r] +
    lengths[r] - 1``), in reading order, and the order in which the samples
    of those reads, joined, are served: sample ``order[k]`` of the joined
    reads is the k-th one served."""

    blocks: IndexArray
    firsts: IndexArray
    lengths: IndexArray
    order: IndexArray


class _ServedCount:
    """How many values an iteration has handed out, counted without Python
    work per value: values go out through C-level iterators over chunks,
    and the count is read off the chunk being consumed when it is asked for."""

    __slots__ = ("_served", "_chunk", "_chunk_length")

    def __init__(self, start: int) -> None:
        self._served = start  # values handed out before the current chunk
        self._chunk: Iterator[Any] | None = None
        self._chunk_length = 0

    def enter(self, chunk: Iterator[Any], length: int) -> None:
        self._served += self._chunk_length
        self._chunk, self._chunk_length = chunk, length

    def add(self, count: int) -> None:
        self._served += count

    def served(self) -> int:
        if self._chunk is None:
            return self._served
        left: int = operator.length_hint(self._chunk)
        return self._served + self._chunk_length - left


class _Progress(_ServedCount):
    """How far the latest iteration over a sampler has come, and in which
    layout of which epoch."""

    __slots__ = ("epoch", "history", "num_replicas")

    def __init__(self, epoch: int, history: tuple[Layout, ...], num_replicas: int, start: int) -> None:
        super().__init__(start)
        self.epoch, self.history, self.num_replicas = epoch, history, num_replicas


class _Share:
    """What one iteration serves: the epoch's order and the global ranges of
    positions of this rank's (or worker's) window, read one after the other."""

    __slots__ = ("order", "pieces", "progress")

    def __init__(self, order: _Order, pieces: Ranges, progress: _Progress) -> None:
        self.order, self.pieces, self.progress = order, pieces, progress

    def spans(self, first_size: int, size: int) -> Iterator[Ranges]:
        """The pieces cut into consecutive spans of `size` positions (the
        first of `first_size`, each next one twice as long as the one before
        until `size`); only the last span may be shorter."""
        want = min(first_size, size)
        if len(self.pieces) == 1:  # a window that neither wraps nor crosses a resume
            start, stop = self.pieces[0]
            while start < stop:
                end = min(start + want, stop)
                yield [(start, end)]
                start, want = end, min(2 * want, size)
            return
        pieces, index, cursor = self.pieces, 0, self.pieces[0][0] if self.pieces else 0
        while index < len(pieces):
            span: Ranges = []
            needed = want
            while needed and index < len(pieces):
                stop = min(pieces[index][1], cursor + needed)
                span.append((cursor, stop))
                needed -= stop - cursor
                cursor = stop
                if cursor == pieces[index][1]:
                    index += 1
                    cursor = pieces[index][0] if index < len(pieces) else 0
            yield span
            want = min(2 * want, size)


class RVXShuffle:
    """A shuffled order of a dataset for training: a new order every epoch,
    shared out to the ranks of a distributed job, resumable mid-epoch.

    Use it where PyTorch takes a sampler: ``DataLoader(dataset,
    sampler=RVXShuffle(dataset), ...)``, and call ``set_epoch(epoch)`` before
    each epoch. Iterating yields this rank's share of the epoch as Python ints.

    Args:
        dataset: the dataset size, or any object with ``len()``.
        block_size: samples per block (``DEFAULT_BLOCK_SIZE`` by default).
            Blocks of consecutive samples are read in a shuffled order and
            the samples of each block are shuffled again, so storage is read
            block by block.
        seed: any integer in [0, 2**64). It is mixed once before use, so
            close seeds (42 and 43) give unrelated orders.
        rounds: Feistel rounds of every network, 0 to 1024
            (``DEFAULT_ROUNDS`` by default).
        num_replicas: ranks of the job; by default the world size of
            ``torch.distributed`` if a process group is initialised, else 1.
        rank: this process's rank; by default taken the same way, else 0.
        drop_last: leave out the tail of the epoch that does not divide evenly
            among the ranks, instead of padding the last shares with the first
            samples of the epoch.

    The default rank and world size are read when an iteration starts (and by
    ``len()``, ``state_dict()`` and ``load_state_dict()``), not only when the
    sampler is built, so a sampler built before ``init_process_group`` (in a
    model's ``__init__``, say) still serves only its rank's share. A copy or
    pickle taken while a process group exists carries the rank and world size
    read then, so a DataLoader worker started without the process group
    serves the same share.

    The epoch's global order is ``IOBlockShuffle(n, block_size,
    epoch_seed(seed, epoch), rounds)``: what ``_rvx_native.Sampler(n,
    block_size, SplitMix64.hash(seed, 0), rounds)`` serves after
    ``set_epoch(epoch)``. Rank r serves its positions [r*L, (r+1)*L), where
    L = ``len(sampler)``.
    """

    __slots__ = ("_size", "_block_size", "_seed", "_rounds", "_num_replicas", "_rank", "_drop_last", "_epoch",
                 "_history", "_pending", "_over", "_epoch_set", "_worker", "_progress")

    def __init__(
        self,
        dataset: object,
        block_size: int = DEFAULT_BLOCK_SIZE,
        seed: int = 42,
        rounds: int = DEFAULT_ROUNDS,
        *,
        num_replicas: int | None = None,
        rank: int | None = None,
        drop_last: bool = False,
    ) -> None:
        self._size = _dataset_size(dataset)
        self._block_size = _integer("block_size", block_size, 1, _UINT64_MAX)
        self._seed = _integer("seed", seed, 0, _UINT64_MAX)
        self._rounds = _integer("rounds", rounds, 0, MAX_ROUNDS)
        # None: read from the process group whenever it is needed.
        self._num_replicas = None if num_replicas is None else _integer("num_replicas", num_replicas, 1,
                                                                       _UINT64_MAX)
        self._rank = None if rank is None else _integer("rank", rank, 0, _UINT64_MAX)
        self._world()  # refuses a rank outside the world as it stands now
        if not isinstance(drop_last, bool):
            raise TypeError(f"drop_last must be a bool, not {type(drop_last).__name__}")
        self._drop_last = drop_last
        self._epoch = 0
        # Earlier layouts of this epoch (after a resume on another number of
        # ranks), and the layout of a loaded state with what its ranks had
        # served: whether the next iteration continues it or deals out the
        # rest afresh depends on the world that iteration meets.
        self._history: tuple[Layout, ...] = ()
        self._pending: Layout | None = None
        # The current epoch was finished by the run a loaded state came from.
        self._over = False
        # Whether set_epoch was ever called: a loop that sets its epoch before
        # it loads a state says which epoch it is in.
        self._epoch_set = False
        # (worker id, number of workers) when this object is one DataLoader
        # worker's part of the rank's share.
        self._worker: tuple[int, int] | None = None
        self._progress: _Progress | None = None

    def _world(self) -> tuple[int, int]:
        """(num_replicas, rank): as given, else from the process group as it is now, else (1, 0)."""
        num_replicas, rank = self._num_replicas, self._rank
        if num_replicas is None or rank is None:
            world, own_rank = _process_group() or (1, 0)
            num_replicas = world if num_replicas is None else num_replicas
            rank = own_rank if rank is None else rank
        if rank >= num_replicas:
            raise ValueError(f"rank must be below num_replicas ({num_replicas}), got {rank}")
        return num_replicas, rank

    # ------------------------------------------------------------ parameters

    @property
    def dataset_size(self) -> int:
        return self._size

    @property
    def block_size(self) -> int:
        return self._block_size

    @property
    def seed(self) -> int:
        return self._seed

    @property
    def rounds(self) -> int:
        return self._rounds

    @property
    def num_replicas(self) -> int:
        return self._world()[0]

    @property
    def rank(self) -> int:
        return self._world()[1]

    @property
    def drop_last(self) -> bool:
        return self._drop_last

    @property
    def epoch(self) -> int:
        return self._epoch

    def __repr__(self) -> str:
        num_replicas, rank = self._world()
        worker = "" if self._worker is None else f", worker={self._worker[0]} of {self._worker[1]}"
        return (f"RVXShuffle({self._size}, block_size={self._block_size}, seed={self._seed}, rounds={self._rounds}, "
                f"num_replicas={num_replicas}, rank={rank}, drop_last={self._drop_last}, "
                f"epoch={self._epoch}{worker})")

    # ---------------------------------------------------------------- epochs

    def set_epoch(self, epoch: int) -> None:
        """Select the epoch that the next iteration serves.

        An iteration takes its epoch when it yields its first sample; one
        already under way keeps its own. Selecting the epoch the sampler is
        already in changes nothing: an iteration under way keeps counting
        (frameworks create the loader's iterator before they call
        ``set_epoch``), and a state loaded for this epoch stays pending, so a
        resumed loop may call ``set_epoch`` with the epoch it resumes. A state
        taken once an epoch was over is the start of the next one; a loop
        that resumes from it by setting the epoch it had finished gets
        nothing more of that epoch."""
        epoch = _integer("epoch", epoch, 0, _UINT64_MAX)
        self._epoch_set = True
        if epoch == self._epoch:
            return
        if self._starts_next(epoch):
            # A state taken once the previous epoch was over is the start of
            # this one; a loop resuming from it may first set the epoch it
            # had finished, which then serves nothing.
            self._epoch, self._over, self._progress = epoch, True, None
            return
        self._epoch, self._history, self._pending, self._over, self._progress = epoch, (), None, False, None

    def _plan(self) -> tuple[tuple[Layout, ...], int, Ranges, int, int, int]:
        """The layout that the next iteration serves under the world as it is
        now: (history, start, sequence, num_replicas, first, last), with this
        rank's window [first, last) of the sequence, before the start."""
        num_replicas, rank = self._world()
        if self._over:
            return (), 0, [], num_replicas, 0, 0
        history, start, pending = self._history, 0, self._pending
        if pending is not None:
            if pending.num_replicas == num_replicas and pending.drop_last == self._drop_last:
                start = pending.num_yielded
            else:
                # Saved on another number of ranks: what no rank had served
                # is dealt out afresh.
                history = (*history, pending)
        ranges = sequence(self._size, history)
        length = share_length(total_length(ranges), num_replicas, self._drop_last)
        return history, start, ranges, num_replicas, rank * length, (rank + 1) * length

    def __len__(self) -> int:
        """Samples this rank (or this worker) serves in the epoch."""
        _, start, _, _, first, last = self._plan()
        if self._worker is None:
            return last - first
        first, last = self._worker_window(first + start, last)
        return last - first

    def _worker_window(self, first: int, last: int) -> tuple[int, int]:
        assert self._worker is not None
        worker, workers = self._worker
        return first + (last - first) * worker // workers, first + (last - first) * (worker + 1) // workers

    def _begin(self) -> _Share:
        """Fixes what an iteration serves when it yields its first value, so
        that later calls (set_epoch, load_state_dict) affect only later
        iterations. Not when the iterator is made: frameworks make a loader's
        iterator before they call set_epoch, and a DataLoader may make one it
        never advances."""
        history, start, ranges, num_replicas, first, last = self._plan()
        progress = _Progress(self._epoch, history, num_replicas, start)
        first += start
        if self._over:
            pass  # nothing to serve, and the loaded state stays for the next epoch
        elif self._worker is None:
            self._history, self._pending, self._progress = history, None, progress
        else:
            # A worker's part is fixed when it is made: every pass serves it.
            first, last = self._worker_window(first, last)
        order = _Order(self._size, self._block_size, 1, self._seed, self._epoch, self._rounds)
        return _Share(order, window(ranges, first, last), progress)

    # ------------------------------------------------------------- iteration

    def __iter__(self) -> Iterator[int]:
        """This rank's share of the epoch, from the resume point on, as ints."""
        return chain.from_iterable(self._chunks())

    def _chunks(self) -> Iterator[Iterator[int]]:
        share = self._begin()
        for span in share.spans(_FIRST_CHUNK, _CHUNK):
            values = share.order.indices(span).tolist()
            chunk = iter(values)
            share.progress.enter(chunk, len(values))
            yield chunk

    def batches(self, batch_size: int) -> Iterator[IndexArray]:
        """This rank's share of the epoch as int64 arrays of `batch_size`
        indices (the last one may be shorter), from the resume point on."""
        batch_size = _integer("batch_size", batch_size, 1, _UINT64_MAX)
        return self._batches(batch_size)

    def _batches(self, batch_size: int) -> Iterator[IndexArray]:
        share = self._begin()
        for span in share.spans(batch_size, batch_size):
            batch = share.order.indices(span)
            share.progress.add(len(batch))
            yield batch

    def blocks(self) -> Iterator[tuple[int, IndexArray]]:
        """This rank's share of the epoch block by block: pairs of a block id
        and the item offsets served from it, in serving order (int64 array).

        Consecutive samples of the share that come from one block form one
        pair, so a reader loads the block (``block_id * block_size`` onwards,
        ``block_size`` samples or fewer for the last) once and serves
        ``block_start + offsets`` from memory. Only a share's first and last
        block (and a block repeated by padding) can be partial."""
        return self._blocks()

    def _blocks(self) -> Iterator[tuple[int, IndexArray]]:
        share = self._begin()
        for start, stop in share.pieces:
            for block, offsets in share.order.block_runs(start, stop):
                share.progress.add(len(offsets))
                yield block, offsets

    # --------------------------------------------------------------- workers

    def for_worker(self, worker_id: int | None = None, num_workers: int | None = None) -> RVXShuffle:
        """The part of this rank's share that one DataLoader worker serves.

        Called without arguments inside a worker of a DataLoader over an
        IterableDataset, it takes the worker from
        ``torch.utils.data.get_worker_info()``; outside a worker it returns
        the whole share. The workers' parts are contiguous pieces of the
        share, so blocks stay together, and together they serve the share,
        from the resume point on, exactly once. The part iterates like the
        sampler (``iter``, ``batches``, ``blocks``) in the epoch the sampler
        was in; checkpoint the rank's sampler, not a worker's part."""
        if self._worker is not None:
            raise ValueError("this is already a worker's part; split the rank's sampler instead")
        if worker_id is None and num_workers is None:
            get_worker_info = _torch_attribute("utils.data.get_worker_info")
            info = get_worker_info() if get_worker_info is not None else None
            worker_id, num_workers = (int(info.id), int(info.num_workers)) if info is not None else (0, 1)
        elif worker_id is None or num_workers is None:
            raise TypeError("for_worker needs both worker_id and num_workers, or neither")
        num_workers = _integer("num_workers", num_workers, 1, _UINT64_MAX)
        worker_id = _integer("worker_id", worker_id, 0, _UINT64_MAX)
        if worker_id >= num_workers:
            raise ValueError(f"worker_id must be below num_workers ({num_workers}), got {worker_id}")
        part = self.__copy__()
        part._worker = (worker_id, num_workers)
        return part

    # ---------------------------------------------------------------- resume

    def state_dict(self) -> dict[str, Any]:
        """Where this rank stands in the epoch, as plain ints and bools.

        ``num_yielded`` counts the samples of this rank's share handed out by
        the latest iteration of the current epoch (or pending from a loaded
        state). ``resumed_from`` lists the earlier layouts of the epoch when
        it was resumed on another number of ranks. Once the latest iteration
        has handed out the whole share, the state is the start of the next
        epoch: a run resumed from it goes on there, even where the framework
        makes the loader's iterator before it calls ``set_epoch``.

        It counts what the sampler has handed to its consumer, not what
        training has seen. A DataLoader with workers asks its sampler for
        ``prefetch_factor * num_workers`` batches ahead of the batch the
        training loop holds, so a state taken from the sampler in the loop
        is that far ahead, and a job resumed from it skips those samples.
        Whenever workers prefetch, checkpoint through torchdata's
        ``StatefulDataLoader`` (its ``state_dict()`` holds the sampler's,
        and a run resumed from it continues after the last batch the loop
        received); with ``num_workers=0`` the sampler's own state is exact."""
        return next_epoch_if_finished(self._state())

    def _state(self) -> dict[str, Any]:
        if self._worker is not None:
            raise TypeError("a worker's part has no state of its own; take state_dict() from the rank's sampler")
        progress = self._progress
        history: tuple[Layout, ...]
        if self._over:
            assert self._pending is not None
            epoch, history, num_replicas, served = self._epoch + 1, (), self._pending.num_replicas, 0
        elif progress is None:
            history, served, _, num_replicas, _, _ = self._plan()
            epoch = self._epoch
        else:
            epoch, history, num_replicas, served = (progress.epoch, progress.history, progress.num_replicas,
                                                    progress.served())
        return {
            "dataset_size": self._size,
            "block_size": self._block_size,
            "seed": self._seed,
            "rounds": self._rounds,
            "num_replicas": num_replicas,
            "drop_last": self._drop_last,
            "epoch": epoch,
            "num_yielded": served,
            "resumed_from": [layout._asdict() for layout in history],
        }

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Continue exactly after the last sample the saved state had served.

        The next iteration serves the rest of the saved epoch; the epoch after
        it is whole again. When the state was saved with another
        ``num_replicas`` (or ``drop_last``), the samples of the epoch that no
        rank had served yet are dealt out afresh to this job's ranks, each
        served exactly once over all ranks (assuming, as in data-parallel
        training, that every rank had served the same number). Nothing changes
        if the state is refused."""
        if self._worker is not None:
            raise TypeError("a worker's part has no state of its own; load the state into the rank's sampler")
        if not isinstance(state, Mapping):
            raise TypeError(f"state must be a mapping, not {type(state).__name__}")
        fields = {"dataset_size": self._size, "block_size": self._block_size, "seed": self._seed,
                  "rounds": self._rounds}
        for name, own in fields.items():
            value = _field(state, name)
            if value != own:
                raise ValueError(f"state {name} {value} does not match this sampler's {name} {own}")
        epoch = _field(state, "epoch")
        earlier = state.get("resumed_from", [])
        if not isinstance(earlier, (list, tuple)):
            raise TypeError(f"state resumed_from must be a list, not {type(earlier).__name__}")
        history = tuple(_layout(entry, f"state resumed_from[{i}]") for i, entry in enumerate(earlier))
        saved = _layout(state, "state")
        ranges = sequence(self._size, ())
        for i, layout in enumerate(history):
            _deal(ranges, layout, f"state resumed_from[{i}]")
            ranges = remaining(ranges, layout)
        _deal(ranges, saved, "state")
        before = self._epoch
        self._epoch, self._history, self._pending, self._over, self._progress = epoch, history, saved, False, None
        if self._epoch_set and before + 1 == epoch and self._starts_next(before):
            # Loaded in a loop that has already set the epoch the saved run
            # had finished (a stateful DataLoader loads the state when its
            # iterator is made): that epoch serves nothing more.
            self._epoch, self._over = epoch - 1, True

    def _starts_next(self, epoch: int) -> bool:
        """Whether the pending state is the start of the epoch after `epoch`."""
        pending = self._pending
        return (pending is not None and not pending.num_yielded and not self._history
                and epoch + 1 == self._epoch)

    # ------------------------------------------------------- copy and pickle

    def __getstate__(self) -> dict[str, Any]:
        # A copy serves what the original's next iteration would serve (the
        # epoch from its resume point, or whole), never the remainder of an
        # iteration under way: DataLoader workers receive such copies.
        # A default rank and world size are written down if a process group
        # exists now: a worker process started without it serves the same share.
        state = {name: getattr(self, name) for name in self.__slots__ if name != "_progress"}
        if (self._num_replicas is None or self._rank is None) and _process_group() is not None:
            state["_num_replicas"], state["_rank"] = self._world()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._progress = None

    def __copy__(self) -> RVXShuffle:
        copy = RVXShuffle.__new__(RVXShuffle)
        copy.__setstate__(self.__getstate__())
        return copy

    def __deepcopy__(self, memo: dict[int, Any]) -> RVXShuffle:
        return self.__copy__()  # every field is immutable


def next_epoch_if_finished(state: dict[str, Any]) -> dict[str, Any]:
    """A sampler state whose rank has served its whole share of the epoch, as
    the start of the next epoch; any other state as it is. A run resumed from
    it goes on in the next epoch even where the framework makes the loader's
    iterator (and a DataLoader with workers draws indices from it) before it
    calls ``set_epoch``."""
    history = tuple(Layout(**layout) for layout in state["resumed_from"])
    length = share_length(total_length(sequence(state["dataset_size"], history)), state["num_replicas"],
                          state["drop_last"])
    if 0 < length <= state["num_yielded"] and state["epoch"] < _UINT64_MAX:
        return state | {"epoch": state["epoch"] + 1, "num_yielded": 0, "resumed_from": []}
    return state


def _field(state: Mapping[str, Any], name: str, where: str = "state", minimum: int = 0) -> int:
    if name not in state:
        raise ValueError(f"{where} has no field {name!r}")
    return _integer(f"{where} {name}", state[name], minimum, _UINT64_MAX)


def _layout(entry: object, where: str) -> Layout:
    if not isinstance(entry, Mapping):
        raise TypeError(f"{where} must be a mapping, not {type(entry).__name__}")
    drop_last = entry.get("drop_last")
    if not isinstance(drop_last, bool):
        raise TypeError(f"{where} drop_last must be a bool, not {type(drop_last).__name__}")
    return Layout(_field(entry, "num_replicas", where, minimum=1), drop_last, _field(entry, "num_yielded", where))


def _deal(ranges: Ranges, layout: Layout, where: str) -> None:
    """Refuses a layout whose ranks served more than their share of `ranges`."""
    length = share_length(total_length(ranges), layout.num_replicas, layout.drop_last)
    if layout.num_yielded > length:
        raise ValueError(f"{where} num_yielded {layout.num_yielded} exceeds the {length} samples of a rank's share")
