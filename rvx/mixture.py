"""`Mixture`: a weighted mixture of several datasets as one sampler, with
every window of an epoch in proportion, in memory constant in the sources'
lengths, resumable mid-epoch on the same or another number of ranks.

An epoch serves `samples` positions. Source i gets c_i of them (largest
remainder of its weight's share), and its samples run through an endless
stream: pass p of the stream is the source's own windowed order at epoch p
(`source_order(i)`), and epoch e serves the stream's positions
[e * c_i, (e + 1) * c_i). So a downsampled source serves the next part of
its passes every epoch, and an upsampled one whole passes, then a part of
the next; nothing of what came before needs remembering.

The epoch's positions are cut into windows of `mixture_window` samples
(the last one shorter if they do not divide the epoch). Window m takes
d_i(m) samples of each source, the next ones of its stream, joins them in
source order and serves them shuffled by a keyed permutation of the
window. The d_i(m) come from one assignment of the "quota line" [0,
samples), where source i owns [C_i, C_i + c_i) (C_i the sum of the counts
before it), to the windows: every window owns the points of an arithmetic
progression of real step samples / len(window) spread over the whole line,
so the points of any source's stretch in it number floor or ceil of
len(window) * c_i / samples: within one sample of the proportion. The F
full windows own the residues modulo F of the Beatty sequence floor(s *
samples / (F * mixture_window)), window m the residue m * step (step near
F / golden ratio, so that any run of windows holds each source within a
few samples too), and the last window the sequence's complement. A
window's counts are O(1) each and every source's count in all the windows
before it O(log F) (a floor sum): any position is located in O(sources *
log windows).
"""

from __future__ import annotations

import math
import operator
from bisect import bisect_right
from collections import deque
from collections.abc import Callable, Generator, Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, replace
from fractions import Fraction
from itertools import chain
from numbers import Rational, Real
from typing import Any, Final, NamedTuple, SupportsIndex

import numpy as np
import numpy.typing as npt

# .shuffle first: it loads the compiled module, or says why it cannot.
from .shuffle import (  # isort: skip
    DEFAULT_BLOCK_SIZE, DEFAULT_ROUNDS, DEFAULT_WINDOW, MAX_ROUNDS, RVXShuffle, _field, _layout, _Phase, _Plan, _plan,
    _process_group, _worker_part, _world,
)
from . import _engine  # isort: skip
from ._common import UINT64_MAX, ServedCount, boolean, integer, register_iterable, worker_info
from ._layout import Layout, Ranges, check_deal, finished, sequence_slice, worker_slice
from ._workers import WorkerChannel, spawning, worker_state

__all__ = ["DEFAULT_MIXTURE_WINDOW", "Mixture", "MixtureReader", "MixtureWindow"]

#: Samples per window of the mixture when none is given: as many as one
#: window of a source at the default block size and window.
DEFAULT_MIXTURE_WINDOW: Final = DEFAULT_BLOCK_SIZE * DEFAULT_WINDOW

IndexArray = npt.NDArray[np.int64]

_MAX_SIZE: Final = 2**63
# Positions served per batches() step: a few windows, a few hundred KiB.
_BATCH_SPAN: Final = 1 << 16
# An iteration computes each source's stream this many of its runs ahead,
# within [_STREAM_MIN, _STREAM_MAX] positions: a few hundred KiB in all.
_STREAM_AHEAD: Final = 16
_STREAM_MIN: Final = 1024
_STREAM_MAX: Final = 1 << 16


def _source_size(source: object, i: int) -> int:
    """The number of samples of source `i`: len() of an object that has one,
    else the integer given."""
    kind = type(source)
    if isinstance(source, (bool, np.bool_)):
        raise TypeError(f"datasets[{i}] must be a size (int) or an object with len(), not bool")
    if hasattr(kind, "__len__"):
        try:
            return integer(f"len(datasets[{i}])", len(source), 0, _MAX_SIZE - 1)  # type: ignore[arg-type]
        except TypeError:
            if not hasattr(kind, "__index__"):
                raise
    if hasattr(kind, "__index__"):
        return integer(f"datasets[{i}]", source, 0, _MAX_SIZE - 1)
    raise TypeError(f"datasets[{i}] must be a size (int) or an object with len(), not {kind.__name__}")


def _weight(value: object, i: int) -> Fraction:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (Real, np.integer, np.floating)):
        raise TypeError(f"weights[{i}] must be a real number, not {type(value).__name__}")
    if isinstance(value, (Rational, np.integer)):
        weight = Fraction(int(value) if isinstance(value, np.integer) else value)
    else:
        number = float(value)
        if not np.isfinite(number):
            raise ValueError(f"weights[{i}] must be finite, got {number}")
        weight = Fraction(number)
    if weight < 0:
        raise ValueError(f"weights[{i}] must be at least 0, got {value}")
    return weight


def _plain(value: object) -> int | float:
    """A weight as a state records it: an int if it is one, else a float."""
    if isinstance(value, (int, np.integer)):
        return int(value)
    return float(value)  # type: ignore[arg-type]


def _largest_remainder(total: int, weights: Sequence[Fraction]) -> list[int]:
    """`total` shared out in proportion to `weights`: each share rounded
    down, and the samples left over given one each to the largest
    remainders (the earlier source first among equal ones). The shares add
    up to `total` and each is within one of its exact quota."""
    whole = sum(weights)
    quotas = [total * w / whole for w in weights]
    counts = [int(q) for q in quotas]  # quotas are never negative: int() rounds down
    left = total - sum(counts)
    by_remainder = sorted(range(len(weights)), key=lambda i: (-(quotas[i] - counts[i]), i))
    for i in by_remainder[:left]:
        counts[i] += 1
    return counts


def _floor_sum(n: int, m: int, a: int, b: int) -> int:
    """The sum of floor((a * i + b) / m) for i in [0, n), for a, b >= 0 and
    m >= 1, in O(log m) steps (the Euclidean-like reduction)."""
    total = 0
    while True:
        if a >= m:
            total += n * (n - 1) // 2 * (a // m)
            a %= m
        if b >= m:
            total += n * (b // m)
            b %= m
        top = a * n + b
        if top < m:
            return total
        n, b = divmod(top, m)
        m, a = a, m


def _spreading_step(count: int) -> int:
    """A step prime to `count` whose multiples modulo `count` spread evenly:
    near count / golden ratio, the one whose fraction step / count has the
    smallest partial quotients (the discrepancy of the multiples grows with
    their sum), among the candidates around it."""
    if count < 3:
        return count - 1 if count else 0
    centre = round(count * 0.6180339887498949)

    def spread(step: int) -> tuple[int, int]:
        a, b, total = count, step, 0
        while b:
            total += a // b
            a, b = b, a % b
        return total, abs(step - centre)

    candidates = [g for g in range(max(1, centre - 64), min(count, centre + 65)) if math.gcd(g, count) == 1]
    return min(candidates, key=spread)


class _Windows:
    """The epoch's windows and every source's count in each: closed forms on
    the quota line (see the module's notes). The windows are `full` of
    `span` samples (all of them if the epoch is shorter than one), then, if
    the epoch does not divide into them, one of the `rest`.

    Full window m owns the points of the full windows' sequence whose
    number is `residue(m)` modulo `full`. A source's stretch of the line
    gives one sample more to the windows of a run of residues; the
    residues m * step (mod full), step near full / golden ratio and prime
    to it, spread any run of residues evenly over the epoch's windows, so
    that a source with fewer samples than windows is served across the
    whole epoch, not in one part of it."""

    __slots__ = ("size", "count", "span", "full", "rest", "full_points", "step", "bounds")

    def __init__(self, size: int, counts: Sequence[int], span: int) -> None:
        self.size = size
        self.span = min(span, size)
        self.full, self.rest = divmod(size, self.span) if size else (0, 0)
        self.count = self.full + (self.rest > 0)
        self.full_points = self.full * self.span  # N_A
        self.step = _spreading_step(self.full)
        self.bounds = [0]  # C_i: where each source's stretch of the quota line starts
        for c in counts:
            self.bounds.append(self.bounds[-1] + c)

    def of(self, position: int) -> int:
        """The window that serves `position`."""
        return min(position // self.span, self.full) if self.span else 0

    def start(self, m: int) -> int:
        return m * self.span

    def length(self, m: int) -> int:
        return self.span if m < self.full else self.rest

    def _full_below(self, point: int) -> int:
        """Points of the full windows' sequence below `point`: ceil(point * N_A / size)."""
        return -(-point * self.full_points // self.size)

    def below(self, m: int) -> list[int]:
        """U_i: the points of window m below each C_i (i = 0 .. sources):
        the window's samples of source i are its slots [U_i, U_{i+1})."""
        if m < self.full:
            residue = m * self.step % self.full
            return [-((residue - self._full_below(point)) // self.full) for point in self.bounds]
        # The last window owns the complement of that sequence.
        return [point - self._full_below(point) for point in self.bounds]

    def before(self, m: int, bounds: Sequence[int] | None = None) -> list[int]:
        """The points below each C_i (or each of `bounds`) in all windows
        before m: source i's samples served before window m are
        before[i + 1] - before[i]."""
        windows, full = min(m, self.full), self.full
        points_of = self.bounds if bounds is None else bounds
        if not full:
            return [0] * len(points_of)
        # Each earlier window has points // full of them, and one more if
        # its residue is below b = points % full: the sum over r = w * step
        # of floor(r / full) - floor((r - b) / full).
        whole = _floor_sum(windows, full, self.step, 0) + windows
        result = []
        for point in points_of:
            points = self._full_below(point)
            extra = whole - _floor_sum(windows, full, self.step, full - points % full)
            result.append(points // full * windows + extra)
        return result


class MixtureWindow(NamedTuple):
    """One window of a mixture's epoch, as far as a share serves it.

    ``runs[i] = (start, count)``: the window takes the stream positions
    [start, start + count) of source i (position s of the stream is the
    sample at offset ``s % n_i`` of pass ``s // n_i``); joined in source
    order, those samples are the window's slots, and the share serves slot
    ``order[k]`` k-th, from source ``sources[k]``."""

    runs: tuple[tuple[int, int], ...]
    order: IndexArray
    sources: IndexArray


@dataclass(frozen=True, slots=True)
class _Resume:
    epoch: int = 0
    phase: _Phase = _Phase.FRESH
    history: tuple[Layout, ...] = ()
    layout: Layout | None = None
    served: ServedCount | None = None
    epoch_set: bool = False

    def at_rest(self) -> _Resume:
        if self.phase is not _Phase.SERVING:
            return self
        return replace(self, phase=_Phase.FRESH, layout=None, served=None)

    def starts_after(self, epoch: int) -> bool:
        return (self.phase is _Phase.RESUMING and self.layout is not None and not self.layout.num_yielded
                and not self.history and self.epoch == epoch + 1)


def _per_source(name: str, value: object, sources: int, minimum: int, maximum: int = UINT64_MAX) -> tuple[int, ...]:
    """An int for every source, from one int or a sequence of one per source."""
    if isinstance(value, Sequence) and not isinstance(value, (str, bytes)):
        if len(value) != sources:
            raise ValueError(f"{name} must have one value per source ({sources}), got {len(value)}")
        return tuple(integer(f"{name}[{i}]", v, minimum, maximum) for i, v in enumerate(value))
    one = integer(name, value, minimum, maximum)
    return (one,) * sources


def _power_of_4(length: int) -> int:
    """The smallest power of 4 (at least 4) not below `length`."""
    return 1 << max(2, ((length - 1).bit_length() + 1) // 2 * 2)


class _Streams:
    """Each source's stream computed ahead of an iteration's windows, a
    stretch of up to `_STREAM_AHEAD` windows' worth of it at a time: the
    core computes a source window's order once, not once per run of it."""

    __slots__ = ("_mixture", "_starts", "_values", "_ahead")

    def __init__(self, mixture: Mixture) -> None:
        self._mixture = mixture
        self._starts = [0] * len(mixture.sizes)
        self._values = [np.empty(0, dtype=np.int64) for _ in mixture.sizes]
        # The first window computes only what it serves, so that the first
        # index comes quickly; each refill after it looks twice as far ahead.
        self._ahead = [1] * len(mixture.sizes)

    def take(self, source: int, start: int, out: IndexArray) -> None:
        """Fills `out` with the source's stream from position `start`."""
        count = len(out)
        held, first = self._values[source], self._starts[source]
        if not first <= start or start + count > first + len(held):
            ahead = self._ahead[source]
            self._ahead[source] = min(2 * ahead, _STREAM_AHEAD)
            stretch = count if ahead == 1 else min(max(count * ahead, _STREAM_MIN), max(count, _STREAM_MAX))
            held = np.empty(stretch, dtype=np.int64)
            self._mixture._stream(source, start, held)
            self._values[source], self._starts[source] = held, first = held, start
        out[:] = held[start - first:start - first + count]


class Mixture:
    """A weighted mixture of datasets for training: a sampler over their
    concatenation (numbered as ``torch.utils.data.ConcatDataset`` numbers
    it), a new mixture every epoch, shared out to ranks, resumable mid-epoch.

    ``DataLoader(ConcatDataset(datasets), sampler=Mixture(datasets, weights))``;
    call ``set_epoch(epoch)`` before each epoch.

    Args:
        datasets: the sources, each an object with ``len()`` or a size.
        weights: one non-negative number per source (not all 0); by default
            the sources' lengths. Source i serves its share of `samples`
            rounded by largest remainder, so the counts add up exactly.
        samples: samples per epoch, by default the sum of the lengths.
        seed: any integer in [0, 2**64).
        block_size, window, rounds: each source's own windowed order, as in
            ``RVXShuffle`` (one value, or one per source for block_size and
            window).
        mixture_window: samples per window of the mixture (every window of
            the epoch is this long but the last, which is shorter): every
            window holds each source within one sample of its proportion.
        num_replicas, rank, drop_last: as in ``RVXShuffle``.
    """

    __slots__ = ("_sizes", "_weights", "_counts", "_samples", "_seed", "_block_sizes", "_windows_per_source",
                 "_rounds", "_span", "_offsets", "_layout", "_source_seeds", "_mix_seed", "_num_replicas",
                 "_rank", "_drop_last", "_worker", "_resume")

    def __init__(
        self,
        datasets: Sequence[object],
        weights: Sequence[object] | None = None,
        *,
        samples: int | None = None,
        seed: int = 42,
        block_size: int | Sequence[int] = DEFAULT_BLOCK_SIZE,
        window: int | Sequence[int] = DEFAULT_WINDOW,
        rounds: int = DEFAULT_ROUNDS,
        mixture_window: int = DEFAULT_MIXTURE_WINDOW,
        num_replicas: int | None = None,
        rank: int | None = None,
        drop_last: bool = False,
    ) -> None:
        if isinstance(datasets, (str, bytes)) or not hasattr(datasets, "__len__"):
            raise TypeError(f"datasets must be a sequence of sources, not {type(datasets).__name__}")
        sizes = tuple(_source_size(source, i) for i, source in enumerate(datasets))
        if not sizes:
            raise ValueError("datasets must hold at least one source")
        if weights is None:
            fractions = [Fraction(n) for n in sizes]
            self._weights: tuple[int | float, ...] | None = None
        else:
            if len(weights) != len(sizes):
                raise ValueError(f"weights must have one value per source ({len(sizes)}), got {len(weights)}")
            fractions = [_weight(w, i) for i, w in enumerate(weights)]
            self._weights = tuple(_plain(w) for w in weights)
        total = sum(sizes)
        if total >= _MAX_SIZE:  # the concatenation's indices are int64
            raise ValueError(f"the sources' lengths must add up to at most {_MAX_SIZE - 1}, got {total}")
        self._samples = total if samples is None else integer("samples", samples, 0, _MAX_SIZE - 1)
        if self._samples and not any(fractions):
            raise ValueError("weights must not all be 0" if weights is not None else
                             "the sources are all empty, so an epoch of samples > 0 has nothing to serve")
        self._counts = tuple(_largest_remainder(self._samples, fractions)) if self._samples else (0,) * len(sizes)
        for i, (n, c) in enumerate(zip(sizes, self._counts)):
            if c and not n:
                raise ValueError(f"datasets[{i}] is empty but its weight gives it {c} samples an epoch")
        self._sizes = sizes
        self._seed = integer("seed", seed)
        self._block_sizes = _per_source("block_size", block_size, len(sizes), 1)
        self._windows_per_source = _per_source("window", window, len(sizes), 1)
        self._rounds = integer("rounds", rounds, 0, MAX_ROUNDS)
        self._span = integer("mixture_window", mixture_window, 1)
        self._offsets = tuple(sum(sizes[:i]) for i in range(len(sizes) + 1))
        self._layout = _Windows(self._samples, self._counts, self._span)
        # Each source's order and the interleave have keys of their own.
        self._source_seeds = tuple(_engine.epoch_key(self._seed, i + 1) for i in range(len(sizes)))
        self._mix_seed = _engine.epoch_key(self._seed, 0)
        self._num_replicas = None if num_replicas is None else integer("num_replicas", num_replicas, 1)
        self._rank = None if rank is None else integer("rank", rank)
        self._world()
        self._drop_last = boolean("drop_last", drop_last)
        self._worker: tuple[int, int, int] | None = None
        self._resume = _Resume()

    # ------------------------------------------------------------ parameters

    @property
    def sizes(self) -> tuple[int, ...]:
        """The sources' lengths."""
        return self._sizes

    @property
    def counts(self) -> tuple[int, ...]:
        """Samples each source serves per epoch; they add up to `samples`."""
        return self._counts

    @property
    def samples(self) -> int:
        return self._samples

    @property
    def offsets(self) -> tuple[int, ...]:
        """Where each source starts in the concatenation (and, last, its length)."""
        return self._offsets

    @property
    def epoch(self) -> int:
        return self._resume.epoch

    @property
    def num_replicas(self) -> int:
        return self._world()[0]

    @property
    def rank(self) -> int:
        return self._world()[1]

    @property
    def drop_last(self) -> bool:
        return self._drop_last

    def __repr__(self) -> str:
        num_replicas, rank = self._world()
        return (f"Mixture(sizes={list(self._sizes)}, counts={list(self._counts)}, seed={self._seed}, "
                f"num_replicas={num_replicas}, rank={rank}, drop_last={self._drop_last}, epoch={self.epoch})")

    def source_order(self, source: int) -> RVXShuffle:
        """Source `source`'s own order: pass p of its stream is this
        sampler's order at epoch p (one rank)."""
        i = integer("source", source, 0, len(self._sizes) - 1)
        return RVXShuffle(self._sizes[i], self._block_sizes[i], self._source_seeds[i], self._rounds,
                          window=self._windows_per_source[i], num_replicas=1, rank=0)

    def locate(self, index: SupportsIndex) -> tuple[int, int]:
        """(source, index within it) of an index into the concatenation."""
        at = operator.index(index)
        if not 0 <= at < self._offsets[-1]:
            raise IndexError(f"index {at} out of range for the {self._offsets[-1]} samples of the sources")
        source = bisect_right(self._offsets, at) - 1
        return source, at - self._offsets[source]

    def _world(self) -> tuple[int, int]:
        return _world(self._num_replicas, self._rank)

    def _parameters(self) -> dict[str, Any]:
        """The fields of a state that must match the mixture that loads it."""
        return {"sizes": list(self._sizes), "weights": None if self._weights is None else list(self._weights),
                "samples": self._samples, "seed": self._seed, "block_size": list(self._block_sizes),
                "window": list(self._windows_per_source), "rounds": self._rounds,
                "mixture_window": self._span}

    # ----------------------------------------------------- the epoch's order

    def _window_key(self, epoch: int) -> int:
        return _engine.epoch_key(self._mix_seed, epoch)

    def _stream(self, source: int, start: int, out: IndexArray) -> None:
        """Fills `out` with source `source`'s stream from position `start`,
        as indices into the concatenation."""
        n = self._sizes[source]
        args = (n, self._block_sizes[source], self._windows_per_source[source], self._source_seeds[source])
        done, total = 0, len(out)
        while done < total:
            passes, offset = divmod(start + done, n)
            take = min(total - done, n - offset)
            _engine.fill(*args, passes & UINT64_MAX, self._rounds, offset, out[done:done + take])
            done += take
        out += self._offsets[source]

    def _runs(self, epoch: int, m: int) -> tuple[list[int], list[tuple[int, int]]]:
        """Window m's slot bounds U and each source's (stream start, count)."""
        below, before = self._layout.below(m), self._layout.before(m)
        # Source i's stream starts the epoch at epoch * c_i, and windows
        # before m took before[i + 1] - before[i] of it.
        runs = [(epoch * c + before[i + 1] - before[i], below[i + 1] - below[i]) for i, c in enumerate(self._counts)]
        return below, runs

    def _crosses(self, source: int, run: tuple[int, int]) -> bool:
        """Whether a source's run in a window holds the end of one of its
        passes (the window then serves the run in the order of its stream)."""
        start, count = run
        return count > 0 and start % self._sizes[source] + count > self._sizes[source]

    def _permutation(self, epoch: int, m: int, first: int, last: int) -> IndexArray:
        """Window m's keyed permutation of its slots at positions [first,
        last): a Feistel network over the next power of 4, walked along its
        cycle until it lands inside the window (the network over a power of
        4 is the core's fast case)."""
        length = self._layout.length(m)
        domain = _power_of_4(length)
        key = self._window_key(epoch)
        if domain == length:
            return _engine.indices(length, length, 1, key, m, self._rounds, first, last - first)
        network = _engine.indices(domain, domain, 1, key, m, self._rounds, 0, domain)
        slots = network[first:last]
        outside = np.flatnonzero(slots >= length)
        while len(outside):
            slots[outside] = network[slots[outside]]
            outside = outside[slots[outside] >= length]
        return slots

    def _slot(self, epoch: int, m: int, position: int) -> int:
        """One value of `_permutation`."""
        length = self._layout.length(m)
        domain = _power_of_4(length)
        key = self._window_key(epoch)
        slot = _engine.index(domain, domain, 1, key, m, self._rounds, position)
        while slot >= length:
            slot = _engine.index(domain, domain, 1, key, m, self._rounds, slot)
        return slot

    def _slots(self, epoch: int, m: int, below: list[int], runs: list[tuple[int, int]], first: int,
               last: int) -> IndexArray:
        """The slots window m serves at its positions [first, last): its
        keyed permutation, except that a source whose run ends a pass takes
        its slots in the order of its run, so that no pass starts before
        the previous one is served whole."""
        crossing = [i for i, run in enumerate(runs) if self._crosses(i, run)]
        if not crossing:
            return self._permutation(epoch, m, first, last)
        slots = self._permutation(epoch, m, 0, self._layout.length(m))
        for i in crossing:
            mine = np.flatnonzero((slots >= below[i]) & (slots < below[i + 1]))
            slots[mine] = np.arange(below[i], below[i + 1])
        return slots[first:last]

    def _window_values(self, epoch: int, m: int, first: int, last: int, streams: _Streams) -> IndexArray:
        """The indices window m serves at its positions [first, last): the
        sources' runs joined in source order, taken at the window's slots."""
        below, runs = self._runs(epoch, m)
        pool = np.empty(self._layout.length(m), dtype=np.int64)
        for i, (start, count) in enumerate(runs):
            if count:
                streams.take(i, start, pool[below[i]:below[i] + count])
        return pool[self._slots(epoch, m, below, runs, first, last)]

    def _values(self, epoch: int, start: int, stop: int, streams: _Streams) -> Iterator[IndexArray]:
        """The indices at the epoch's positions [start, stop), window by window."""
        layout = self._layout
        while start < stop:
            m = layout.of(start)
            base = layout.start(m)
            end = min(stop, base + layout.length(m))
            yield self._window_values(epoch, m, start - base, end - base, streams)
            start = end

    def _index(self, epoch: int, position: int) -> int:
        """The index at one position of the epoch: O(sources * log windows), or O(window)
        in the window where its source's pass ends."""
        layout = self._layout
        m = layout.of(position)
        t = position - layout.start(m)
        slot = self._slot(epoch, m, t)
        below = layout.below(m)
        i = bisect_right(below, slot) - 1
        low, high = layout.before(m, layout.bounds[i:i + 2])
        run = (epoch * self._counts[i] + high - low, below[i + 1] - below[i])
        if self._crosses(i, run):
            _, runs = self._runs(epoch, m)
            slot = int(self._slots(epoch, m, below, runs, t, t + 1)[0])
        n = self._sizes[i]
        passes, offset = divmod(run[0] + slot - below[i], n)
        return self._offsets[i] + _engine.index(n, self._block_sizes[i], self._windows_per_source[i],
                                                self._source_seeds[i], passes & UINT64_MAX, self._rounds, offset)

    # ---------------------------------------------------------------- epochs

    def set_epoch(self, epoch: int) -> None:
        """Select the epoch the next iteration serves, as RVXShuffle.set_epoch."""
        epoch = integer("epoch", epoch)
        resume = self._resume
        if epoch == resume.epoch:
            self._resume = replace(resume, epoch_set=True)
        elif resume.starts_after(epoch):
            self._resume = replace(resume, epoch=epoch, phase=_Phase.FINISHED, epoch_set=True)
        else:
            self._resume = _Resume(epoch, epoch_set=True)

    def _plan(self, resume: _Resume) -> _Plan:
        return _plan(self._samples, resume, *self._world(), self._drop_last)

    def _share(self) -> tuple[_Plan, int, int]:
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
        """The index at `position` of the share that ``len()`` counts, in
        O(sources * log windows); negative positions count from the end."""
        if isinstance(position, slice) or not hasattr(type(position), "__index__"):
            raise TypeError(f"sampler indices must be integers, not {type(position).__name__}")
        given = operator.index(position)
        plan, first, last = self._share()
        length = last - first
        at = given + length if given < 0 else given
        if not 0 <= at < length:
            raise IndexError(f"sampler index {given} out of range for a share of {length}")
        ((global_position, _),) = sequence_slice(plan.ranges, first + at, first + at + 1)
        return self._index(self._resume.epoch, global_position)

    def _begin(self) -> tuple[int, Ranges, ServedCount]:
        """The epoch, the global ranges an iteration serves and its count,
        fixed when it yields its first value (as RVXShuffle's)."""
        resume = self._resume
        plan = self._plan(resume)
        served = ServedCount(plan.layout.num_yielded)
        first, last = plan.first + plan.layout.num_yielded, plan.last
        if resume.phase is _Phase.FINISHED:
            pass
        elif self._worker is None:
            self._resume = replace(resume, phase=_Phase.SERVING, history=plan.history, layout=plan.layout,
                                   served=served)
        else:
            first, last = worker_slice(first, last, *self._worker)
        return resume.epoch, sequence_slice(plan.ranges, first, last), served

    # ------------------------------------------------------------- iteration

    def __iter__(self) -> Iterator[int]:
        """This rank's share of the epoch, from the resume point on, as ints."""
        return chain.from_iterable(self._chunks())

    def _chunks(self) -> Iterator[Iterator[int]]:
        epoch, pieces, served = self._begin()
        streams = _Streams(self)
        for start, stop in pieces:
            for values in self._values(epoch, start, stop, streams):
                chunk = iter(values.tolist())
                served.enter(chunk, len(values))
                yield chunk

    def batches(self, batch_size: int) -> Iterator[IndexArray]:
        """This rank's share as int64 arrays of `batch_size` indices (the
        last may be shorter), from the resume point on."""
        batch_size = integer("batch_size", batch_size, 1)
        return self._batches(batch_size)

    def _batches(self, batch_size: int) -> Iterator[IndexArray]:
        epoch, pieces, served = self._begin()
        size = max(batch_size, _BATCH_SPAN)
        parts: list[IndexArray] = []
        held = 0
        streams = _Streams(self)
        for start, stop in pieces:
            for values in self._values(epoch, start, stop, streams):
                parts.append(values)
                held += len(values)
                if held < size:
                    continue
                joined = np.concatenate(parts)
                whole = held - held % batch_size
                for first in range(0, whole, batch_size):
                    served.add(batch_size)
                    yield joined[first:first + batch_size]
                parts, held = [joined[whole:]], held - whole
        if held:
            joined = np.concatenate(parts)
            for first in range(0, held, batch_size):
                batch = joined[first:first + batch_size]
                served.add(len(batch))
                yield batch

    def windows(self) -> Iterator[MixtureWindow]:
        """This rank's share window by window, from the resume point on: for
        each window, the run of every source's stream it takes and the order
        of the slots served (a `MixtureWindow`), for a reader that reads
        each source's runs in its own order and serves them mixed."""
        return self._mixture_windows()

    def _mixture_windows(self) -> Iterator[MixtureWindow]:
        epoch, pieces, served = self._begin()
        layout = self._layout
        for start, stop in pieces:
            while start < stop:
                m = layout.of(start)
                base = layout.start(m)
                end = min(stop, base + layout.length(m))
                below, runs = self._runs(epoch, m)
                order = self._slots(epoch, m, below, runs, start - base, end - base)
                sources = np.searchsorted(np.asarray(below[1:], dtype=np.int64), order, side="right")
                served.add(len(order))
                yield MixtureWindow(tuple(runs), order, sources.astype(np.int64))
                start = end

    # --------------------------------------------------------------- workers

    def for_worker(self, worker_id: int | None = None, num_workers: int | None = None, *,
                   batch_size: int = 1) -> Mixture:
        """The part of this rank's share one DataLoader worker serves, as
        RVXShuffle.for_worker."""
        if self._worker is not None:
            raise ValueError("this is already a worker's part; split the rank's sampler instead")
        part = self.__copy__()
        part._worker = _worker_part(worker_id, num_workers, batch_size)
        return part

    # ---------------------------------------------------------------- resume

    def state_dict(self) -> dict[str, Any]:
        """Where this rank stands in the epoch, as plain ints, floats, bools
        and lists: the sources' sizes and weights and the order's
        parameters, which `load_state_dict` checks, and the position, as in
        RVXShuffle.state_dict."""
        return self.advanced_state(self._state(self._resume), 0)

    def start_state(self) -> dict[str, Any]:
        """The state the next iteration starts from (see RVXShuffle.start_state)."""
        return self._state(self._resume.at_rest())

    @staticmethod
    def advanced_state(state: Mapping[str, Any], count: int) -> dict[str, Any]:
        """`state` with `count` more samples of the rank's share served; a
        share served whole is the start of the next epoch."""
        history = tuple(Layout(**layout) for layout in state["resumed_from"])
        layout = Layout(state["num_replicas"], state["drop_last"], state["num_yielded"] + count)
        if finished(state["samples"], history, layout) and state["epoch"] < UINT64_MAX:
            return {**state, "epoch": state["epoch"] + 1, "num_yielded": 0, "resumed_from": []}
        return {**state, "num_yielded": layout.num_yielded}

    def _state(self, resume: _Resume) -> dict[str, Any]:
        if self._worker is not None:
            raise TypeError("a worker's part has no state of its own; take state_dict() from the rank's sampler")
        epoch, history = resume.epoch, resume.history
        if resume.phase is _Phase.FINISHED:
            assert resume.layout is not None
            epoch, history, layout = epoch + 1, (), Layout(resume.layout.num_replicas, self._drop_last)
        elif resume.phase is _Phase.SERVING:
            assert resume.layout is not None and resume.served is not None
            layout = resume.layout._replace(num_yielded=resume.served.served())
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
        """Continue exactly after the last sample the saved state had served,
        as RVXShuffle.load_state_dict (another number of ranks deals out
        afresh what none had served). A state of other sources, weights or
        order parameters is refused, naming the field; nothing changes then."""
        if self._worker is not None:
            raise TypeError("a worker's part has no state of its own; load the state into the rank's sampler")
        if not isinstance(state, Mapping):
            raise TypeError(f"state must be a mapping, not {type(state).__name__}")
        for name, own in self._parameters().items():
            if name not in state:
                raise ValueError(f"state has no field {name!r}")
            value = state[name]
            if isinstance(value, tuple):
                value = list(value)
            if value != own:
                raise ValueError(f"state {name} {value} does not match this mixture's {name} {own}")
        epoch = _field(state, "epoch")
        earlier = state.get("resumed_from", [])
        if not isinstance(earlier, (list, tuple)):
            raise TypeError(f"state resumed_from must be a list, not {type(earlier).__name__}")
        history = tuple(_layout(entry, f"state resumed_from[{i}]") for i, entry in enumerate(earlier))
        saved = _layout(state, "state")
        check_deal(self._samples, history, saved, "state")
        current = self._resume
        loaded = _Resume(epoch, _Phase.RESUMING, history, saved, epoch_set=current.epoch_set)
        if current.epoch_set and loaded.starts_after(current.epoch):
            loaded = replace(loaded, epoch=current.epoch, phase=_Phase.FINISHED)
        self._resume = loaded

    # ------------------------------------------------------- copy and pickle

    def __getstate__(self) -> dict[str, Any]:
        # As RVXShuffle: a copy serves what the next iteration would, and
        # carries the process group's rank and world size if one exists.
        state = {name: getattr(self, name) for name in self.__slots__}
        state["_resume"] = self._resume.at_rest()
        if (self._num_replicas is None or self._rank is None) and _process_group() is not None:
            state["_num_replicas"], state["_rank"] = self._world()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)

    def __copy__(self) -> Mixture:
        copy = Mixture.__new__(Mixture)
        copy.__setstate__(self.__getstate__())
        return copy

    def __deepcopy__(self, memo: dict[int, Any]) -> Mixture:
        return self.__copy__()


class _SourceWindow:
    """One window of a source's order being read: the stream positions
    [start, stop) it serves, its block reads (in flight or done) and the
    order of their joined records."""

    __slots__ = ("start", "stop", "reads", "order", "records")

    def __init__(self, start: int, stop: int, reads: list[Future[Any]], order: IndexArray) -> None:
        self.start, self.stop, self.reads, self.order = start, stop, reads, order
        self.records: Any = None


class _SourceStream:
    """Reads one source's stream window by window, a window ahead of what
    is taken, each window's blocks one read each."""

    __slots__ = ("_mixture", "_source", "_read", "_pool", "_tasks", "_concat", "_take", "_windows", "_horizon",
                 "_cursor")

    def __init__(self, mixture: Mixture, source: int, read: Callable[[int, int], Any], pool: ThreadPoolExecutor,
                 tasks: int, concat: Callable[[Sequence[Any]], Any], take: Callable[[Any, IndexArray], Any]) -> None:
        self._mixture, self._source, self._read, self._pool, self._tasks = mixture, source, read, pool, tasks
        self._concat, self._take = concat, take
        self._windows: deque[_SourceWindow] = deque()
        self._horizon = self._cursor = -1

    def _read_blocks(self, blocks: list[tuple[int, int]]) -> list[Any]:
        pieces = []
        for first, length in blocks:
            records = self._read(first, first + length)
            if len(records) != length:
                raise ValueError(f"read({first}, {first + length}) returned {len(records)} records, not {length}")
            pieces.append(records)
        return pieces

    def _restart(self, start: int) -> None:
        for held in self._windows:
            for future in held.reads:
                future.cancel()
        self._windows.clear()
        self._horizon = self._cursor = start

    def _schedule(self) -> None:
        """Posts the reads of the stream's next window."""
        mixture, i = self._mixture, self._source
        n = mixture._sizes[i]
        passes, offset = divmod(self._horizon, n)
        plan = _engine.Order(n, mixture._block_sizes[i], mixture._windows_per_source[i], mixture._source_seeds[i],
                             passes & UINT64_MAX, mixture._rounds).plan(offset, n, 1, False, False)
        firsts, lengths, read_bounds, order_bounds = plan.firsts, plan.lengths, plan.read_bounds, plan.order_bounds
        low, high = int(read_bounds[0]), int(read_bounds[1])
        served = plan.order[int(order_bounds[0]):int(order_bounds[1])]
        # The window's blocks go out in up to max_in_flight tasks of
        # consecutive blocks, each read on its own: many reads in flight
        # without a task per block of a few records.
        blocks = list(zip(firsts[low:high].tolist(), lengths[low:high].tolist()))
        per_task = -(-len(blocks) // self._tasks)
        reads = [self._pool.submit(self._read_blocks, blocks[k:k + per_task])
                 for k in range(0, len(blocks), per_task)]
        self._windows.append(_SourceWindow(self._horizon, self._horizon + len(served), reads, served))
        self._horizon += len(served)

    def take(self, start: int, count: int) -> list[Any]:
        """The records at stream positions [start, start + count), as pieces."""
        if start != self._cursor:
            self._restart(start)
        pieces = []
        while count:
            while len(self._windows) < 2:  # the window being served and the next one
                self._schedule()
            front = self._windows[0]
            if front.records is None:
                front.records = self._concat([piece for future in front.reads for piece in future.result()])
                front.reads = []
            low = self._cursor - front.start
            high = min(front.stop - front.start, low + count)
            pieces.append(self._take(front.records, front.order[low:high]))
            count -= high - low
            self._cursor += high - low
            if self._cursor == front.stop:
                self._windows.popleft()
        return pieces

    def close(self) -> None:
        self._restart(-1)


class MixtureReader:
    """Reads a `Mixture` from one read per source and serves the records in
    the mixture's order, with the source of each.

    ``reads[i](start, stop)`` returns records `start` to `stop - 1` of
    source i (as for `BlockReader`). Each source is read in its own
    windowed order, one read per block a source window lists, the next
    window's reads in flight while the current one is served; the reads of
    all sources share one pool of `max_in_flight` threads. Iterating yields
    ``(record, source)`` pairs, or with `batch_size` ``(records, sources)``
    with `sources` an int64 array. It holds two windows of every source
    (the one served from and the next) besides the mixture window served.

    ``transform(record)`` is applied to each record as it is served (in
    batch mode `records` is then the list of the transformed records; with
    `transform_batches`, ``transform(records)`` is served instead), in the
    process that serves: under DataLoader workers, in the workers. What is
    served, in which order, and the state do not change.

    It is an iterable dataset for PyTorch's DataLoader: inside a DataLoader
    worker it serves that worker's contiguous part of the rank's share
    (``mixture.for_worker()``), so the workers together serve the share
    once. Under workers started with spawn the reads must be picklable.

    `state_dict()` is the mixture's state after the records served so far,
    and `load_state_dict` loads one into the mixture; the next iteration
    resumes there. Inside a worker the state is ``{"mixture": ..., "worker":
    [id, num_workers], "served": records}``, which the same worker of a
    loader with as many workers resumes (as torchdata's StatefulDataLoader
    does); the reader in the training process then has no state of its own
    and says so."""

    __slots__ = ("_mixture", "_reads", "_batch_size", "_max_in_flight", "_take", "_concat", "_transform",
                 "_transform_batches", "_progress", "_pending", "_channel", "_generation")

    def __init__(self, mixture: Mixture, reads: Sequence[Callable[[int, int], Any]], *,
                 batch_size: int | None = None, max_in_flight: int | None = None,
                 take: Callable[[Any, IndexArray], Any] | None = None,
                 concat: Callable[[Sequence[Any]], Any] | None = None,
                 transform: Callable[[Any], Any] | None = None, transform_batches: bool = False) -> None:
        from ._records import default_concat, default_take
        from .reader import MAX_IN_FLIGHT, default_in_flight
        if not isinstance(mixture, Mixture):
            raise TypeError(f"mixture must be a Mixture, not {type(mixture).__name__}")
        if mixture._worker is not None:
            raise ValueError("mixture is a worker's part: give the rank's mixture, which each worker splits")
        if len(reads) != len(mixture.sizes):
            raise ValueError(f"reads must have one read per source ({len(mixture.sizes)}), got {len(reads)}")
        for i, read in enumerate(reads):
            if not callable(read):
                raise TypeError(f"reads[{i}] must be callable, not {type(read).__name__}")
        self._mixture, self._reads = mixture, tuple(reads)
        self._batch_size = None if batch_size is None else integer("batch_size", batch_size, 1)
        self._max_in_flight = max(map(default_in_flight, self._reads)) if max_in_flight is None else \
            integer("max_in_flight", max_in_flight, 1, MAX_IN_FLIGHT)
        for name, value in (("take", take), ("concat", concat), ("transform", transform)):
            if value is not None and not callable(value):
                raise TypeError(f"{name} must be None or callable, not {type(value).__name__}")
        transform_batches = boolean("transform_batches", transform_batches)
        if transform_batches and (transform is None or self._batch_size is None):
            raise ValueError("transform_batches=True needs a transform and a batch_size: without batch_size "
                             "the reader serves records one at a time")
        self._take = take or default_take
        self._concat = concat or default_concat
        self._transform, self._transform_batches = transform, transform_batches
        # The latest iteration's start: (state, worker, records skipped, count).
        self._progress: tuple[dict[str, Any], tuple[int, int] | None, int, ServedCount] | None = None
        # A worker's position loaded from a state: (worker, records served).
        self._pending: tuple[tuple[int, int], int] | None = None
        self._channel = WorkerChannel()
        # The set_epoch / load_state_dict calls this object has seen; a
        # persistent worker's copy compares it with the parent's.
        self._generation = 0
        register_iterable(MixtureReader)

    @property
    def mixture(self) -> Mixture:
        return self._mixture

    @property
    def batch_size(self) -> int | None:
        return self._batch_size

    def set_epoch(self, epoch: int) -> None:
        """The mixture's ``set_epoch``; persistent DataLoader workers take it up too."""
        self._mixture.set_epoch(epoch)
        self._publish(loaded=False)

    def _publish(self, loaded: bool) -> None:
        if worker_info() is None:
            self._generation += 1
            self._channel.publish(self._generation, self._mixture.epoch, loaded)

    def _part(self, worker: tuple[int, int] | None) -> Mixture:
        """What this rank or this DataLoader worker serves; in batch mode the
        workers' parts hold whole batches but the last."""
        if worker is None:
            return self._mixture
        return self._mixture.for_worker(*worker, batch_size=self._batch_size or 1)

    def __len__(self) -> int:
        """Records (or, with batch_size, batches) this rank, or this worker,
        serves in the epoch."""
        worker = worker_info()
        length = len(self._part(worker))
        pending = self._pending
        if worker is not None and pending is not None and pending[0] == worker:
            length -= pending[1]
        return length if self._batch_size is None else -(-length // self._batch_size)

    def __getitem__(self, index: object) -> Any:
        raise TypeError(
            "a MixtureReader is an iterable dataset and has no item access. A DataLoader indexes it when torch "
            "was imported only after the reader was made: import torch first (or make the reader again).")

    def __iter__(self) -> Iterator[Any]:
        register_iterable(MixtureReader)
        worker = worker_info()
        if worker is not None:
            self._generation = self._channel.follow(self._generation, self._mixture.set_epoch, "MixtureReader")
        skip = 0
        if self._pending is not None:
            expected, skip = self._pending
            if worker != expected:
                where = "outside DataLoader workers" if worker is None else f"worker {worker[0]} of {worker[1]}"
                raise ValueError(f"the loaded state is worker {expected[0]} of {expected[1]}'s, "
                                 f"but this iteration is {where}")
        start = self._mixture.start_state()
        served = ServedCount(0)
        self._progress, self._pending = (start, worker, skip, served), None
        return self._serve(self._part(worker), skip, served)

    def _mixed(self, part: Mixture, skip: int, pool: ThreadPoolExecutor) -> Generator[tuple[Any, IndexArray]]:
        """(records, sources) of each mixture window of `part`, in serving
        order, after the first `skip` records. A window skipped whole costs
        no read: the source streams start where the first one served does."""
        streams = [_SourceStream(self._mixture, i, read, pool, self._max_in_flight, self._concat, self._take)
                   for i, read in enumerate(self._reads)]
        try:
            for window in part.windows():
                order, sources = window.order, window.sources
                if skip:
                    if skip >= len(order):
                        skip -= len(order)
                        continue
                    order, sources, skip = order[skip:], sources[skip:], 0
                pieces = [piece for i, (start, count) in enumerate(window.runs) if count
                          for piece in streams[i].take(start, count)]
                yield self._take(self._concat(pieces), order), sources
        finally:
            for stream in streams:
                stream.close()

    def _serve(self, part: Mixture, skip: int, served: ServedCount) -> Iterator[Any]:
        with ThreadPoolExecutor(self._max_in_flight, thread_name_prefix="rvx-mixture") as pool:
            windows = self._mixed(part, skip, pool)
            try:
                transform = self._transform
                if self._batch_size is None:
                    for records, sources in windows:
                        for k, source in enumerate(sources.tolist()):
                            served.add(1)
                            yield (records[k] if transform is None else transform(records[k])), source
                elif transform is None:
                    yield from self._batches(windows, served, self._batch_size)
                elif self._transform_batches:
                    for records, sources in self._batches(windows, served, self._batch_size):
                        yield transform(records), sources
                else:
                    for records, sources in self._batches(windows, served, self._batch_size):
                        yield [transform(record) for record in records], sources
            finally:
                windows.close()

    def _batches(self, windows: Iterator[tuple[Any, IndexArray]], served: ServedCount,
                 batch_size: int) -> Iterator[tuple[Any, IndexArray]]:
        # A batch that straddles two mixture windows joins the first's tail
        # to the second.
        left: tuple[Any, IndexArray] | None = None
        for records, sources in windows:
            if left is not None:
                records, sources = self._concat([left[0], records]), np.concatenate((left[1], sources))
            count = len(sources)
            whole = count - count % batch_size
            for first in range(0, whole, batch_size):
                served.add(batch_size)
                yield self._take(records, np.arange(first, first + batch_size)), sources[first:first + batch_size]
            left = (self._take(records, np.arange(whole, count)), sources[whole:]) if whole < count else None
        if left is not None:
            served.add(len(left[1]))
            yield left

    def state_dict(self) -> dict[str, Any]:
        """The mixture's state after the records this reader has served (in
        a DataLoader worker: that worker's, as the class says).

        Raises RuntimeError in the training process when DataLoader workers
        iterate copies of this reader: what they served is not seen here.
        Checkpoint the loader instead (torchdata's StatefulDataLoader)."""
        progress, pending = self._progress, self._pending
        if progress is not None and progress[0]["epoch"] != self._mixture.epoch:
            progress = self._progress = None  # the mixture moved on to another epoch since
        if worker_info() is None and progress is None:
            self._channel.refuse_state(self._generation, "MixtureReader")
        worker: tuple[int, int] | None
        if progress is None:
            if pending is None:
                return self._mixture.state_dict()
            state, worker, served = self._mixture.start_state(), pending[0], pending[1]
        else:
            state, worker, skip, count = progress
            served = skip + count.served()
        if worker is None or worker[1] == 1:
            return Mixture.advanced_state(state, served)
        return {"mixture": state, "worker": list(worker), "served": served}

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Continue after the last record the saved state had served. A
        worker's state loads only on as many ranks as it was saved on."""
        if not isinstance(state, Mapping):
            raise TypeError(f"state must be a mapping, not {type(state).__name__}")
        if "worker" not in state:
            self._mixture.load_state_dict(state)
            self._progress = self._pending = None
            self._publish(loaded=True)
            return
        worker, served, inner = worker_state(state, "mixture")
        if inner.get("num_replicas") != self._mixture.num_replicas:
            raise ValueError(
                f"this state is DataLoader worker {worker[0]} of {worker[1]}'s, saved on "
                f"{inner.get('num_replicas')} ranks, and a worker's state resumes only on as many ranks (this "
                f"mixture has num_replicas {self._mixture.num_replicas})")
        self._mixture.load_state_dict(inner)
        self._progress, self._pending = None, (worker, served)
        self._publish(loaded=True)

    def __getstate__(self) -> dict[str, Any]:
        # A copy (a DataLoader worker's) iterates afresh. The shared counters
        # go only to a process being started (a spawned DataLoader worker).
        skipped = ("_progress",) + (() if spawning() else ("_channel",))
        return {name: getattr(self, name) for name in self.__slots__ if name not in skipped}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._progress = None
        if "_channel" not in state:
            self._channel = WorkerChannel(self._generation)
        register_iterable(MixtureReader)
