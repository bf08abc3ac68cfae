"""`RVXShuffle`: the shuffled order of a dataset for a training job, one epoch
at a time, shared out to the job's ranks and DataLoader workers, resumable
mid-epoch on the same or on another number of ranks.

Nothing here holds an order in memory: every index is computed on demand by
the package's compiled module `rvx._engine`, a chunk of positions at a time,
with the GIL released. Which positions a rank serves is decided here; what
an epoch's order holds at a position, and which block serves it, only there.
"""

from __future__ import annotations

import enum
import operator
import sys
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, replace
from itertools import chain
from typing import Any, Final, NamedTuple, Protocol, SupportsIndex

import numpy as np
import numpy.typing as npt

try:
    from . import _engine
except ImportError as _error:  # pragma: no cover - depends on the installation
    raise ImportError(
        f"rvx cannot load its compiled module rvx._engine ({_error}). It is built for CPython 3.10 "
        f"and later and this is {sys.implementation.name} {sys.version.split()[0]}; under CPython 3.10 or "
        "later, install the package's wheel, or build it with 'pip install .' and check that the build succeeded."
    ) from _error

from ._common import UINT64_MAX, ServedCount, boolean, integer, torch_attribute, worker_info
from ._layout import (Layout, Ranges, check_deal, finished, rank_slice, sequence, sequence_slice, spans,
                      worker_slice)

__all__ = ["DEFAULT_BLOCK_SIZE", "DEFAULT_ROUNDS", "DEFAULT_WINDOW", "MAX_ROUNDS", "RVXShuffle", "Window",
           "epoch_seed"]

#: The most Feistel rounds a network may have.
MAX_ROUNDS: Final = 1024
# The defaults, chosen together by the measurements (bench/training.py,
# bench/disk_reads.py, bench/speed.py, bench/quality.py; docs/block-size.md):
# windows of 256 strata keep training on data stored grouped into up to
# about 128 groups within half a point of a full shuffle at every SGD
# learning rate, blocks of 16 read 4 KiB records from a cold disk about 8
# to 11 times as fast as one random read per record, and a window of 4 Ki
# samples (16 MiB of 4 KiB records) keeps the reader's memory small. Any of
# them may change in a minor release, and with it the order of a sampler
# built without that argument: pass block_size, window and rounds to keep
# an order across versions.

#: Samples per block when RVXShuffle is given no block_size. Data stored in
#: random order can take far larger blocks: see block_size_for and
#: plan_reads.
DEFAULT_BLOCK_SIZE: Final = 16
#: Blocks per window when RVXShuffle is given no window: 256 strata, enough
#: for about 64 to 128 groups in the storage order (two to four strata per
#: group).
DEFAULT_WINDOW: Final = 256
#: Feistel rounds of every network when RVXShuffle is given no rounds: what
#: the randomness suite recommends for blocks of 4 to 1024 and for windowed
#: orders of any number of windows (bench/rounds_needed.json, written by
#: bench/quality.py; docs/randomness.md).
DEFAULT_ROUNDS: Final = 15

# Indices come back as int64 arrays.
_MAX_DATASET_SIZE: Final = 2**63
# Positions computed per native call while iterating: large enough that the
# call's cost vanishes, small enough that memory stays a few hundred KiB.
_CHUNK: Final = 8192
# The first chunk of an iteration is small, so that the first index comes
# quickly; each next chunk doubles, up to _CHUNK.
_FIRST_CHUNK: Final = 64
# Positions computed per native call by batches(): a few windows of the
# usual sizes, a few hundred KiB.
_BATCH_SPAN: Final = 1 << 16

IndexArray = npt.NDArray[np.int64]


def _dataset_size(dataset: object) -> int:
    """The number of samples: len() of an object that has one, else the
    integer given as the size."""
    kind = type(dataset)
    if hasattr(kind, "__len__"):
        # Before __index__: a one-element tensor or array converts to an
        # integer too, but it is a dataset of one sample.
        try:
            length = len(dataset)  # type: ignore[arg-type]
        except OverflowError:  # len() stops at sys.maxsize, the largest size there is
            raise ValueError(f"len(dataset) must be at most {_MAX_DATASET_SIZE - 1}") from None
        except TypeError:
            if not hasattr(kind, "__index__"):
                raise
            # A 0-d array or tensor has no length: it is a number.
        else:
            return integer("len(dataset)", length, 0, _MAX_DATASET_SIZE - 1)
    if isinstance(dataset, (bool, np.bool_)):
        raise TypeError("dataset must be a dataset size (int) or an object with len(), not bool")
    if hasattr(kind, "__index__"):
        return integer("dataset", dataset, 0, _MAX_DATASET_SIZE - 1)
    raise TypeError(f"dataset must be a dataset size (int) or an object with len(), not {kind.__name__}")


def _process_group() -> tuple[int, int] | None:
    """(world size, rank) of torch.distributed's default process group, if one is set up."""
    dist = torch_attribute("distributed")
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
    """The global order of one epoch, built once natively (``_engine.Order``)
    and kept with what its walks keep from call to call, evaluated by runs
    of positions."""

    __slots__ = ("_order",)

    def __init__(self, size: int, block_size: int, window: int, seed: int, epoch: int, rounds: int) -> None:
        self._order = _engine.Order(size, block_size, window, seed, epoch, rounds)

    def __len__(self) -> int:
        return len(self._order)

    def index(self, position: int) -> int:
        """The index served at `position`."""
        return self._order.index(position)

    def position(self, index: int) -> int:
        """The position at which `index` is served."""
        return self._order.position(index)

    def indices(self, ranges: Ranges) -> IndexArray:
        """The indices served at the positions of `ranges`, in order."""
        if len(ranges) == 1:
            start, stop = ranges[0]
            return self._order.indices(start, stop - start)
        out = np.empty(sum(stop - start for start, stop in ranges), dtype=np.int64)
        done = 0
        for start, stop in ranges:
            self._order.fill(start, out[done:done + stop - start])
            done += stop - start
        return out

    def fill(self, start: int, out: IndexArray) -> None:
        """Writes the indices served at positions ``start`` to ``start +
        len(out) - 1`` into `out`, a writeable C-contiguous one-dimensional
        int64 array (a whole epoch at ``start=0`` and ``len(out) == n``)."""
        self._order.fill(start, out)

    def plan(self, start: int, stop: int, at_least: int, joined: bool = True, runs: bool = True) -> _engine.ReadPlan:
        """The reads behind positions [start, stop), window by window up to
        the first window that reaches ``start + at_least`` positions (see
        ``_engine.ReadPlan``): only the blocks that serve one of them, joined
        one after the other (with `joined` false, each window's on their
        own), and with `runs` each block's run of offsets."""
        return self._order.plan(start, stop, at_least, joined, runs)

    def windows(self, start: int, stop: int) -> Iterator[Window]:
        """The windows serving positions [start, stop), each cut to them."""
        while start < stop:
            plan = self._order.plan(start, stop, _CHUNK, False, False)
            blocks, firsts, lengths, order = plan.blocks, plan.firsts, plan.lengths, plan.order
            reads, served = plan.read_bounds.tolist(), plan.order_bounds.tolist()
            for w in range(len(reads) - 1):
                low, high = reads[w], reads[w + 1]
                yield Window(blocks[low:high], firsts[low:high], lengths[low:high], order[served[w]:served[w + 1]])
            start = plan.stop

    def joined_windows(self, start: int, stop: int, at_least: Callable[[], int]) -> Iterator[Window]:
        """The windows serving positions [start, stop), consecutive ones
        joined into one Window of at least ``at_least()`` positions (the last
        may be shorter): their reads one after the other, and the order over
        all of them joined. A start inside a window lists only the blocks
        that the rest of it needs."""
        while start < stop:
            plan = self._order.plan(start, stop, integer("min_samples", at_least(), 1), True, False)
            yield Window(plan.blocks, plan.firsts, plan.lengths, plan.order)
            start = plan.stop

    def block_runs(self, start: int, stop: int) -> Iterator[tuple[int, IndexArray]]:
        """(block id, item offsets) for the positions [start, stop): each
        window's blocks in reading order, each with the offsets of the
        samples it serves there, in serving order (for windows of one block,
        the runs of the sequence)."""
        while start < stop:
            plan = self._order.plan(start, stop, _CHUNK)
            bounds, offsets = plan.run_bounds.tolist(), plan.run_offsets
            for r, block in enumerate(plan.blocks.tolist()):
                yield block, offsets[bounds[r]:bounds[r + 1]]
            start = plan.stop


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


class _Phase(enum.Enum):
    """Where a sampler stands in its epoch, as its next iteration sees it."""

    #: The next iteration serves the rank's whole share of what the earlier
    #: layouts of the epoch (the record's `history`) left of it.
    FRESH = "fresh"
    #: A state was loaded: the next iteration continues the record's
    #: `layout` where its ranks stopped if the job has its number of ranks
    #: (and drop_last), else deals out afresh what none of them had served.
    RESUMING = "resuming"
    #: An iteration has begun, dealt by `layout` from its `num_yielded` on;
    #: `live` is that iteration, which counts what it has handed out. The
    #: next iteration serves the share whole, as in FRESH.
    SERVING = "serving"
    #: The run a loaded state came from (its ranks in `layout`) had finished
    #: this epoch: nothing more is served, and the state is the start of the
    #: next epoch.
    FINISHED = "finished"


@dataclass(frozen=True, slots=True)
class _Resume:
    """Where a sampler stands: its epoch, the phase within it, and what that
    phase needs. Every change of epoch or state makes a new record."""

    epoch: int = 0
    phase: _Phase = _Phase.FRESH
    history: tuple[Layout, ...] = ()
    layout: Layout | None = None  # RESUMING, SERVING, FINISHED
    live: _Iteration | None = None  # SERVING
    # Whether set_epoch was ever called: a loop that sets its epoch before
    # it loads a state says which epoch it is in.
    epoch_set: bool = False

    def at_rest(self) -> _Resume:
        """The record without an iteration under way: what a copy starts from."""
        if self.phase is not _Phase.SERVING:
            return self
        return replace(self, phase=_Phase.FRESH, layout=None, live=None)

    def starts_after(self, epoch: int) -> bool:
        """Whether this is a loaded state that is the start of the epoch after `epoch`."""
        return (self.phase is _Phase.RESUMING and self.layout is not None and not self.layout.num_yielded
                and not self.history and self.epoch == epoch + 1)


class _Plan(NamedTuple):
    """What the next iteration serves under the world as it is now."""

    history: tuple[Layout, ...]  # earlier layouts of the epoch
    ranges: Ranges  # the sequence they left, which `layout` deals out
    layout: Layout  # this job's ranks, with what each has served already
    first: int  # this rank's slice [first, last) of the sequence,
    last: int  # before what was served already


def _world(num_replicas: int | None, rank: int | None) -> tuple[int, int]:
    """(num_replicas, rank): as given, else from the process group as it is now, else (1, 0)."""
    if num_replicas is None or rank is None:
        world, own_rank = _process_group() or (1, 0)
        num_replicas = world if num_replicas is None else num_replicas
        rank = own_rank if rank is None else rank
    if rank >= num_replicas:
        raise ValueError(f"rank must be below num_replicas ({num_replicas}), got {rank}")
    return num_replicas, rank


def _worker_part(worker_id: int | None, num_workers: int | None, batch_size: int) -> tuple[int, int, int]:
    """(worker_id, num_workers, batch_size) of a DataLoader worker's part,
    checked; with neither id nor count, this worker's (or the only one)."""
    if worker_id is None and num_workers is None:
        worker_id, num_workers = worker_info() or (0, 1)
    elif worker_id is None or num_workers is None:
        raise TypeError("for_worker needs both worker_id and num_workers, or neither")
    num_workers = integer("num_workers", num_workers, 1)
    worker_id = integer("worker_id", worker_id)
    batch_size = integer("batch_size", batch_size, 1)
    if worker_id >= num_workers:
        raise ValueError(f"worker_id must be below num_workers ({num_workers}), got {worker_id}")
    return worker_id, num_workers, batch_size


class _Position(Protocol):
    """Where a sampler stands, as far as dealing the epoch out needs it."""

    @property
    def phase(self) -> _Phase: ...
    @property
    def history(self) -> tuple[Layout, ...]: ...
    @property
    def layout(self) -> Layout | None: ...


def _plan(size: int, resume: _Position, num_replicas: int, rank: int, drop_last: bool) -> _Plan:
    """What the next iteration of a sequence of `size` positions serves from
    `resume`, on rank `rank` of `num_replicas` as the world is now."""
    layout = Layout(num_replicas, drop_last)
    if resume.phase is _Phase.FINISHED:
        return _Plan((), [], layout, 0, 0)
    history = resume.history
    if resume.phase is _Phase.RESUMING:
        saved = resume.layout
        assert saved is not None
        if (saved.num_replicas, saved.drop_last) == (num_replicas, drop_last):
            layout = saved
        else:
            # Saved on another number of ranks: what no rank had served
            # is dealt out afresh.
            history = (*history, saved)
    ranges = sequence(size, history)
    return _Plan(history, ranges, layout, *rank_slice(ranges, num_replicas, rank, drop_last))


class _Iteration:
    """One iteration of a sampler: the epoch's order, the global ranges of
    positions of this rank's (or worker's) slice, read one after the other,
    the layout it deals, and the count of what it has handed out. The
    sampler's state asks the live iteration."""

    __slots__ = ("order", "pieces", "layout", "served")

    def __init__(self, order: _Order, pieces: Ranges, layout: Layout) -> None:
        self.order, self.pieces, self.layout = order, pieces, layout
        self.served = ServedCount(layout.num_yielded)

    def current_layout(self) -> Layout:
        """The layout with what this iteration has handed out so far."""
        return self.layout._replace(num_yielded=self.served.served())


class RVXShuffle:
    """A shuffled order of a dataset for training: a new order every epoch,
    shared out to the ranks of a distributed job, resumable mid-epoch.

    Use it where PyTorch takes a sampler: ``DataLoader(dataset,
    sampler=RVXShuffle(dataset), ...)``, and call ``set_epoch(epoch)`` before
    each epoch. Iterating yields this rank's share of the epoch as Python ints.

    Args:
        dataset: any object with ``len()`` (a dataset, a NumPy array, a
            tensor), sized by it; else the dataset size as an integer
            (a Python or NumPy int).
        block_size: samples per block (``DEFAULT_BLOCK_SIZE`` by default).
            Blocks of consecutive samples are read in a shuffled order and
            the samples of each block are shuffled again, so storage is read
            block by block.
        seed: any integer in [0, 2**64). It is mixed once before use, so
            close seeds (42 and 43) give unrelated orders.
        rounds: Feistel rounds of every network, 0 to 1024
            (``DEFAULT_ROUNDS`` by default).
        window: blocks per window (``DEFAULT_WINDOW`` by default). The
            blocks are split into `window` contiguous strata; each window
            takes one block of every stratum (in each stratum's own
            shuffled order) and serves their samples shuffled together, so
            every stretch of the epoch is an even sample of the whole
            dataset, while storage is still read a block at a time. A
            reader holds a window in memory: ``window * block_size``
            samples (the last window up to twice that). 1 gives the
            two-level order: blocks in a shuffled order, each shuffled.
        num_replicas: ranks of the job; by default the world size of
            ``torch.distributed`` if a process group is initialised, else 1.
        rank: this process's rank; by default taken the same way, else 0.
        drop_last: leave out the tail of the epoch that does not divide evenly
            among the ranks, instead of padding the last shares with the first
            samples of the epoch.

    Integer arguments take Python or NumPy integers (never bools), and
    drop_last a Python or NumPy bool; a number out of range raises
    ValueError naming the argument.

    The default rank and world size are read when an iteration starts (and by
    ``len()``, ``state_dict()`` and ``load_state_dict()``), not only when the
    sampler is built, so a sampler built before ``init_process_group`` (in a
    model's ``__init__``, say) still serves only its rank's share. A copy or
    pickle taken while a process group exists carries the rank and world size
    read then, so a DataLoader worker started without the process group
    serves the same share.

    With ``window=1`` the epoch's global order is ``IOBlockShuffle(n,
    block_size, epoch_seed(seed, epoch), rounds)``: what
    ``_rvx_native.Sampler(n, block_size, SplitMix64.hash(seed, 0), rounds)``
    serves after ``set_epoch(epoch)``; with larger windows it is the core's
    ``rvx::WindowShuffle`` with that key. Rank r serves its positions
    [r*L, (r+1)*L), where L = ``len(sampler)``.

    For explicit ``(n, block_size, seed, rounds, window, epoch)`` that order
    is the same in every release. The defaults of `block_size`, `rounds`
    and `window` may change in a minor release, and with them the order of
    a sampler built without those arguments: pass them to keep an order
    across versions.
    ``state_dict()`` records them, and ``load_state_dict()`` refuses a state
    whose values differ.
    """

    __slots__ = ("_size", "_block_size", "_seed", "_rounds", "_window", "_num_replicas", "_rank", "_drop_last",
                 "_worker", "_resume", "_kept")

    def __init__(
        self,
        dataset: object,
        block_size: int = DEFAULT_BLOCK_SIZE,
        seed: int = 42,
        rounds: int = DEFAULT_ROUNDS,
        *,
        window: int = DEFAULT_WINDOW,
        num_replicas: int | None = None,
        rank: int | None = None,
        drop_last: bool = False,
    ) -> None:
        self._size = _dataset_size(dataset)
        self._block_size = integer("block_size", block_size, 1)
        self._seed = integer("seed", seed)
        self._rounds = integer("rounds", rounds, 0, MAX_ROUNDS)
        self._window = integer("window", window, 1)
        # None: read from the process group whenever it is needed.
        self._num_replicas = None if num_replicas is None else integer("num_replicas", num_replicas, 1)
        self._rank = None if rank is None else integer("rank", rank)
        self._world()  # refuses a rank outside the world as it stands now
        self._drop_last = boolean("drop_last", drop_last)
        # (worker id, number of workers) when this object is one DataLoader
        # worker's part of the rank's share.
        # (worker id, number of workers, batch size the parts are cut for).
        self._worker: tuple[int, int, int] | None = None
        self._resume = _Resume()
        self._kept: tuple[int, _Order] | None = None

    def _world(self) -> tuple[int, int]:
        return _world(self._num_replicas, self._rank)

    def _parameters(self) -> dict[str, Any]:
        """The fields of a state that must match the sampler that loads it."""
        return {"dataset_size": self._size, "block_size": self._block_size, "window": self._window,
                "seed": self._seed, "rounds": self._rounds}

    def _order(self) -> _Order:
        """The global order of the current epoch, built once per epoch and
        kept: the native order holds its tables between calls, so a lookup
        or a stream of batches pays for them once, not per call."""
        epoch, kept = self._resume.epoch, self._kept
        if kept is None or kept[0] != epoch:
            kept = self._kept = (epoch, _Order(self._size, self._block_size, self._window, self._seed, epoch,
                                               self._rounds))
        return kept[1]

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
    def window(self) -> int:
        return self._window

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
        return self._resume.epoch

    def __repr__(self) -> str:
        num_replicas, rank = self._world()
        worker = "" if self._worker is None else f", worker={self._worker[0]} of {self._worker[1]}"
        return (f"RVXShuffle({self._size}, block_size={self._block_size}, seed={self._seed}, rounds={self._rounds}, "
                f"window={self._window}, num_replicas={num_replicas}, rank={rank}, drop_last={self._drop_last}, "
                f"epoch={self._resume.epoch}{worker})")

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
        epoch = integer("epoch", epoch)
        resume = self._resume
        if epoch == resume.epoch:
            self._resume = replace(resume, epoch_set=True)
        elif resume.starts_after(epoch):
            # A state taken once the previous epoch was over is the start of
            # this one; a loop resuming from it may first set the epoch it
            # had finished, which then serves nothing.
            self._resume = replace(resume, epoch=epoch, phase=_Phase.FINISHED, epoch_set=True)
        else:
            self._resume = _Resume(epoch, epoch_set=True)

    def _plan(self, resume: _Resume) -> _Plan:
        return _plan(self._size, resume, *self._world(), self._drop_last)

    def _share(self) -> tuple[_Plan, int, int]:
        """The plan of the next iteration and this rank's (or this worker's)
        positions [first, last) of its sequence, as len() counts them."""
        plan = self._plan(self._resume)
        first, last = plan.first, plan.last
        if self._worker is not None:
            first, last = worker_slice(first + plan.layout.num_yielded, last, *self._worker)
        return plan, first, last

    def __len__(self) -> int:
        """Samples this rank (or this worker) serves in the epoch."""
        _, first, last = self._share()
        return last - first

    def __getitem__(self, position: SupportsIndex) -> int:
        """The index at `position` of the share that ``len()`` counts: this
        rank's share of the epoch the next iteration serves (a worker's part
        from the resume point on). Without a resume point, ``sampler[i] ==
        list(sampler)[i]``. Negative positions count from the end, as in a
        sequence; others outside the share raise IndexError. O(1): nothing
        before the position is computed."""
        if isinstance(position, slice) or not hasattr(type(position), "__index__"):
            raise TypeError(f"sampler indices must be integers, not {type(position).__name__}")
        given = operator.index(position)
        plan, first, last = self._share()
        length = last - first
        at = given + length if given < 0 else given
        if not 0 <= at < length:
            raise IndexError(f"sampler index {given} out of range for a share of {length}")
        ((global_position, _),) = sequence_slice(plan.ranges, first + at, first + at + 1)
        return self._order().index(global_position)

    def _begin(self) -> _Iteration:
        """Fixes what an iteration serves when it yields its first value, so
        that later calls (set_epoch, load_state_dict) affect only later
        iterations. Not when the iterator is made: frameworks make a loader's
        iterator before they call set_epoch, and a DataLoader may make one it
        never advances."""
        resume = self._resume
        plan = self._plan(resume)
        first, last = plan.first + plan.layout.num_yielded, plan.last
        if self._worker is not None and resume.phase is not _Phase.FINISHED:
            # A worker's part is fixed when it is made: every pass serves it.
            first, last = worker_slice(first, last, *self._worker)
        iteration = _Iteration(self._order(), sequence_slice(plan.ranges, first, last), plan.layout)
        if resume.phase is not _Phase.FINISHED and self._worker is None:
            # One assignment: a state asked for from another thread sees the
            # record before this iteration or the one with it, never a mix.
            self._resume = replace(resume, phase=_Phase.SERVING, history=plan.history, layout=plan.layout,
                                   live=iteration)
        return iteration

    # ------------------------------------------------------------- iteration

    def __iter__(self) -> Iterator[int]:
        """This rank's share of the epoch, from the resume point on, as ints."""
        return chain.from_iterable(self._chunks())

    def _chunks(self) -> Iterator[Iterator[int]]:
        iteration = self._begin()
        for span in spans(iteration.pieces, _FIRST_CHUNK, _CHUNK):
            values = iteration.order.indices(span).tolist()
            chunk = iter(values)
            iteration.served.enter(chunk, len(values))
            yield chunk

    def fill(self, out: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """Writes this rank's share of the epoch, from the resume point on,
        into `out` and returns it: what ``np.concatenate(list(
        sampler.batches(b)))`` gives, without a batch in between. `out` is a
        writable one-dimensional int64 (or uint64) NumPy array of exactly
        the length the next iteration serves: ``len(sampler)`` less what a
        loaded state had served. The fill counts as an iteration that
        served the whole share (``state_dict()`` is then the start of the
        next epoch); nothing is written if `out` is refused."""
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out must be a NumPy array, not {type(out).__name__}")
        if out.dtype not in (np.dtype(np.int64), np.dtype(np.uint64)):
            raise TypeError(f"out must be an array of int64 or uint64, not {out.dtype}")
        if out.ndim != 1 or not out.flags.writeable:
            raise ValueError(f"out must be a writable one-dimensional array, got {out.ndim} dimensions"
                             + ("" if out.flags.writeable else ", read-only"))
        length = self._next_length()
        if len(out) != length:
            raise ValueError(f"out must hold the {length} indices the next iteration serves, got {len(out)}")
        iteration = self._begin()
        at = 0
        if out.flags.c_contiguous:
            # Straight into the caller's array, a piece of the share per call.
            target = out.view(np.int64)
            for start, stop in iteration.pieces:
                iteration.order.fill(start, target[at:at + stop - start])
                at += stop - start
        else:
            for span in spans(iteration.pieces, _BATCH_SPAN, _BATCH_SPAN):
                values = iteration.order.indices(span)
                out[at:at + len(values)] = values
                at += len(values)
        iteration.served.add(at)
        return out

    def _next_length(self) -> int:
        """Indices the next iteration serves: the share from the resume point on."""
        plan, first, last = self._share()
        if self._worker is None:
            first += plan.layout.num_yielded
        return max(0, last - first)

    def batches(self, batch_size: int) -> Iterator[IndexArray]:
        """This rank's share of the epoch as int64 arrays of `batch_size`
        indices (the last one may be shorter), from the resume point on."""
        batch_size = integer("batch_size", batch_size, 1)
        return self._batches(batch_size)

    def _batches(self, batch_size: int) -> Iterator[IndexArray]:
        iteration = self._begin()
        # Positions are computed _BATCH_SPAN at a time at least (a call costs
        # at least a window's set-up, whatever it is asked for) and cut into
        # batches; a batch that straddles two spans joins their pieces.
        size = max(batch_size, _BATCH_SPAN)
        left = np.empty(0, dtype=np.int64)
        for span in spans(iteration.pieces, min(size, max(batch_size, _FIRST_CHUNK)), size):
            values = iteration.order.indices(span)
            if len(left):
                values = np.concatenate((left, values))
            whole = len(values) - len(values) % batch_size
            for first in range(0, whole, batch_size):
                iteration.served.add(batch_size)
                yield values[first:first + batch_size]
            left = values[whole:]
        if len(left):
            iteration.served.add(len(left))
            yield left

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
        iteration = self._begin()
        for start, stop in iteration.pieces:
            for block, offsets in iteration.order.block_runs(start, stop):
                iteration.served.add(len(offsets))
                yield block, offsets

    def windows(self, min_samples: int | Callable[[], int] | None = None) -> Iterator[Window]:
        """This rank's share of the epoch window by window, from the resume
        point on: for each window, the blocks to read and the order in which
        their samples are served (a `Window`).

        With `min_samples`, consecutive windows are joined into one `Window`
        of at least that many samples (only the last of the share, or of a
        piece of it cut by padding or a resume, may hold fewer): its blocks
        are the windows' reads one after the other, and its order serves
        them all. A reader of small windows (blocks of a few samples, one
        block per window) then works on a few large arrays instead of one
        small window at a time. `min_samples` may be a callable returning
        the number, asked before each joined window is computed, for a
        reader that sizes them from what it has read so far.

        A reader reads ``window.blocks`` (the samples ``firsts[r]`` to
        ``firsts[r] + lengths[r] - 1`` of each, in block order, so a window
        sweeps storage once), joins what it read, and serves the joined
        samples at ``window.order``: one gather per window. A window holds
        ``window * block_size`` samples (the last window up to twice that);
        only a share's first and last window (and a window repeated by
        padding) can be partial, and then only the blocks they need are
        listed. With a window of one block, a window is a run of the
        two-level order, as ``blocks()`` yields it."""
        if min_samples is None or callable(min_samples):
            return self._windows(min_samples)
        fixed = integer("min_samples", min_samples, 1)
        return self._windows(lambda: fixed)

    def _windows(self, min_samples: Callable[[], int] | None) -> Iterator[Window]:
        iteration = self._begin()
        for start, stop in iteration.pieces:
            parts = (iteration.order.windows(start, stop) if min_samples is None
                     else iteration.order.joined_windows(start, stop, min_samples))
            for part in parts:
                iteration.served.add(len(part.order))
                yield part

    # --------------------------------------------------------------- workers

    def for_worker(self, worker_id: int | None = None, num_workers: int | None = None, *,
                   batch_size: int = 1) -> RVXShuffle:
        """The part of this rank's share that one DataLoader worker serves.

        Called without arguments inside a worker of a DataLoader over an
        IterableDataset, it takes the worker from
        ``torch.utils.data.get_worker_info()``; outside a worker it returns
        the whole share. The workers' parts are contiguous pieces of the
        share, so blocks stay together, and together they serve the share,
        from the resume point on, exactly once. The part iterates like the
        sampler (``iter``, ``batches``, ``blocks``) in the epoch the sampler
        was in; checkpoint the rank's sampler, not a worker's part.

        With `batch_size`, every part starts a whole number of batches after
        the share's (or its resume point's) start, so that the workers'
        batches of that size are exactly as many as the share's, with only
        the last one short: a loop that stops after ``len(loader)`` batches
        (as Lightning does) then misses nothing."""
        if self._worker is not None:
            raise ValueError("this is already a worker's part; split the rank's sampler instead")
        part = self.__copy__()
        part._worker = _worker_part(worker_id, num_workers, batch_size)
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
        return self.advanced_state(self._state(self._resume), 0)

    def start_state(self) -> dict[str, Any]:
        """The state the next iteration starts from: `state_dict()` as it
        will be when that iteration has begun, before it has served anything,
        except that a share already served whole stays in its epoch here
        (`advanced_state` turns it into the next epoch's start). A consumer
        that counts what it hands out of that iteration (a reader that runs
        ahead of it) takes its state as ``advanced_state(start, count)``."""
        return self._state(self._resume.at_rest())

    @staticmethod
    def advanced_state(state: Mapping[str, Any], count: int) -> dict[str, Any]:
        """`state`, a state of this sampler, with `count` more samples of the
        rank's share served. As in `state_dict`, a state whose rank has
        served its whole share of the epoch is the start of the next epoch:
        a run resumed from it goes on there even where the framework makes
        the loader's iterator (and a DataLoader with workers draws indices
        from it) before it calls ``set_epoch``."""
        history = tuple(Layout(**layout) for layout in state["resumed_from"])
        layout = Layout(state["num_replicas"], state["drop_last"], state["num_yielded"] + count)
        if finished(state["dataset_size"], history, layout) and state["epoch"] < UINT64_MAX:
            return {**state, "epoch": state["epoch"] + 1, "num_yielded": 0, "resumed_from": []}
        return {**state, "num_yielded": layout.num_yielded}

    def _state(self, resume: _Resume) -> dict[str, Any]:
        """The state of `resume`, a share served whole still in its epoch."""
        if self._worker is not None:
            raise TypeError("a worker's part has no state of its own; take state_dict() from the rank's sampler")
        epoch, history = resume.epoch, resume.history
        if resume.phase is _Phase.FINISHED:
            assert resume.layout is not None
            epoch, history, layout = epoch + 1, (), Layout(resume.layout.num_replicas, self._drop_last)
        elif resume.phase is _Phase.SERVING:
            assert resume.live is not None
            layout = resume.live.current_layout()
        else:
            history, _, layout, _, _ = self._plan(resume)
        return self._parameters() | {
            "num_replicas": layout.num_replicas,
            "drop_last": self._drop_last,
            "epoch": epoch,
            "num_yielded": layout.num_yielded,
            "resumed_from": [earlier._asdict() for earlier in history],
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
        for name, own in self._parameters().items():
            # States saved before windows existed were all of one-block windows.
            value = 1 if name == "window" and name not in state else _field(state, name)
            if value != own:
                raise ValueError(f"state {name} {value} does not match this sampler's {name} {own}")
        epoch = _field(state, "epoch")
        earlier = state.get("resumed_from", [])
        if not isinstance(earlier, (list, tuple)):
            raise TypeError(f"state resumed_from must be a list, not {type(earlier).__name__}")
        history = tuple(_layout(entry, f"state resumed_from[{i}]") for i, entry in enumerate(earlier))
        saved = _layout(state, "state")
        check_deal(self._size, history, saved, "state")
        current = self._resume
        loaded = _Resume(epoch, _Phase.RESUMING, history, saved, epoch_set=current.epoch_set)
        if current.epoch_set and loaded.starts_after(current.epoch):
            # Loaded in a loop that has already set the epoch the saved run
            # had finished (a stateful DataLoader loads the state when its
            # iterator is made): that epoch serves nothing more.
            loaded = replace(loaded, epoch=current.epoch, phase=_Phase.FINISHED)
        self._resume = loaded

    # ------------------------------------------------------- copy and pickle

    def __getstate__(self) -> dict[str, Any]:
        # A copy serves what the original's next iteration would serve (the
        # epoch from its resume point, or whole), never the remainder of an
        # iteration under way: DataLoader workers receive such copies.
        # A default rank and world size are written down if a process group
        # exists now: a worker process started without it serves the same share.
        # The kept order is native and rebuilt where it is needed.
        state = {name: getattr(self, name) for name in self.__slots__ if name != "_kept"}
        state["_resume"] = self._resume.at_rest()
        if (self._num_replicas is None or self._rank is None) and _process_group() is not None:
            state["_num_replicas"], state["_rank"] = self._world()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._kept = None

    def __copy__(self) -> RVXShuffle:
        copy = RVXShuffle.__new__(RVXShuffle)
        copy.__setstate__(self.__getstate__())
        return copy

    def __deepcopy__(self, memo: dict[int, Any]) -> RVXShuffle:
        return self.__copy__()  # every field is immutable


def _field(state: Mapping[str, Any], name: str, where: str = "state", minimum: int = 0) -> int:
    if name not in state:
        raise ValueError(f"{where} has no field {name!r}")
    return integer(f"{where} {name}", state[name], minimum)


def _layout(entry: object, where: str) -> Layout:
    if not isinstance(entry, Mapping):
        raise TypeError(f"{where} must be a mapping, not {type(entry).__name__}")
    drop_last = boolean(f"{where} drop_last", entry.get("drop_last"))
    return Layout(_field(entry, "num_replicas", where, minimum=1), drop_last, _field(entry, "num_yielded", where))
