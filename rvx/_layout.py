"""Which positions of an epoch's global order each rank serves.

An epoch's order has positions 0 .. n-1. A *layout* deals a sequence of those
positions out to the ranks of a job: rank r serves the contiguous slice
[r*L, (r+1)*L) of the sequence, where L is the sequence length divided by the
number of ranks, rounded up (positions past the end repeat the sequence from
its start, so every rank serves L samples) or, with drop_last, rounded down
(the tail is left out).

A fresh epoch deals the whole order, the single range (0, n). When a job
stops mid-epoch and continues with another number of ranks, the positions
that the old layout had not served yet, in their order, become the sequence
that the new layout deals out; a later change of size repeats the step on
what is left. A rank's slice is split further into contiguous parts, one
per DataLoader worker. (A "slice" here is a stretch of positions of the
sequence, not one of the order's windows of blocks.) Everything here is arithmetic on a handful of
ranges: O(ranks) time and memory, whatever n is.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import NamedTuple

# Ranges (start, stop) of global positions. Read one after the other, they
# form the sequence that a layout deals out.
Ranges = list[tuple[int, int]]


class Layout(NamedTuple):
    """One deal of a sequence to the ranks: its size, its rule for the remainder,
    and how many samples every rank had served of it."""

    num_replicas: int
    drop_last: bool
    num_yielded: int = 0


def share_length(total: int, num_replicas: int, drop_last: bool) -> int:
    """Samples each rank serves when a sequence of `total` positions is dealt out."""
    return total // num_replicas if drop_last else -(-total // num_replicas)


def total_length(ranges: Ranges) -> int:
    return sum(stop - start for start, stop in ranges)


def rank_slice(ranges: Ranges, num_replicas: int, rank: int, drop_last: bool) -> tuple[int, int]:
    """The slice [first, last) of the sequence `ranges` that `rank` serves."""
    length = share_length(total_length(ranges), num_replicas, drop_last)
    return rank * length, (rank + 1) * length


def worker_slice(first: int, last: int, worker: int, num_workers: int, unit: int = 1) -> tuple[int, int]:
    """The contiguous part of a rank's slice [first, last) that one of its
    `num_workers` DataLoader workers serves; the parts tile the slice. Every
    part starts `unit` positions apart from `first` times a whole number, so
    batches of `unit` cut the parts into exactly as many batches as the
    whole slice: only the slice's last batch is short."""
    units = -(-(last - first) // unit)
    return (min(last, first + units * worker // num_workers * unit),
            min(last, first + units * (worker + 1) // num_workers * unit))


def finished(dataset_size: int, history: tuple[Layout, ...], layout: Layout) -> bool:
    """Whether the ranks of `layout`, dealt what `history` left of an epoch,
    have served their whole (non-empty) share: such a state is the start of
    the next epoch."""
    length = share_length(total_length(sequence(dataset_size, history)), layout.num_replicas, layout.drop_last)
    return 0 < length <= layout.num_yielded


def check_deal(dataset_size: int, history: tuple[Layout, ...], layout: Layout, where: str) -> None:
    """Refuses a history or layout in which some deal's ranks served more than
    their share; `where` names the layout in the message."""
    ranges = sequence(dataset_size, ())
    for i, earlier in enumerate((*history, layout)):
        length = share_length(total_length(ranges), earlier.num_replicas, earlier.drop_last)
        if earlier.num_yielded > length:
            name = where if i == len(history) else f"{where} resumed_from[{i}]"
            raise ValueError(
                f"{name} num_yielded {earlier.num_yielded} exceeds the {length} samples of a rank's share")
        ranges = remaining(ranges, earlier)


def spans(pieces: Ranges, first_size: int, size: int) -> Iterator[Ranges]:
    """The ranges `pieces`, read one after the other, cut into consecutive
    spans of `size` positions (the first of `first_size`, each next one twice
    as long as the one before until `size`); only the last may be shorter."""
    want = min(first_size, size)
    if len(pieces) == 1:  # a slice that neither wraps nor crosses a resume
        start, stop = pieces[0]
        while start < stop:
            end = min(start + want, stop)
            yield [(start, end)]
            start, want = end, min(2 * want, size)
        return
    index, cursor = 0, pieces[0][0] if pieces else 0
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


def _slice(ranges: Ranges, start: int, stop: int) -> Ranges:
    """Global ranges of sequence positions [start, stop), within the sequence."""
    result: Ranges = []
    offset = 0
    for low, high in ranges:
        if offset >= stop:
            break
        first, last = max(start - offset, 0), min(stop - offset, high - low)
        if first < last:
            result.append((low + first, low + last))
        offset += high - low
    return result


def _wrapped(total: int, start: int, stop: int) -> list[tuple[int, int]]:
    """Sequence positions [start, stop) with every position taken modulo
    `total`, as pieces that stay inside [0, total); padding may wrap round
    several times when there are more ranks than positions."""
    pieces: list[tuple[int, int]] = []
    if total == 0:
        return pieces
    while start < stop:
        base = start - start % total
        end = min(stop, base + total)
        pieces.append((start - base, end - base))
        start = end
    return pieces


def sequence_slice(ranges: Ranges, start: int, stop: int) -> Ranges:
    """Global ranges of sequence positions [start, stop), padding included."""
    total = total_length(ranges)
    result: Ranges = []
    for first, last in _wrapped(total, start, stop):
        result.extend(_slice(ranges, first, last))
    return result


def remaining(ranges: Ranges, layout: Layout) -> Ranges:
    """The positions of the sequence that `layout` has not served, in order,
    when every rank has served `layout.num_yielded` samples of its share.

    Padding counts: a position that some rank served as padding is served."""
    total = total_length(ranges)
    length = share_length(total, layout.num_replicas, layout.drop_last)
    served = sorted(
        piece
        for rank in range(layout.num_replicas)
        for piece in _wrapped(total, rank * length, rank * length + layout.num_yielded)
    )
    result: Ranges = []
    cursor = 0
    for first, last in served:
        if first > cursor:
            result.extend(_slice(ranges, cursor, first))
        cursor = max(cursor, last)
    if cursor < total:
        result.extend(_slice(ranges, cursor, total))
    return result


def sequence(dataset_size: int, history: tuple[Layout, ...]) -> Ranges:
    """The sequence that the current layout deals out after the earlier layouts
    of the epoch in `history` have each served their part."""
    ranges: Ranges = [(0, dataset_size)] if dataset_size else []
    for layout in history:
        ranges = remaining(ranges, layout)
    return ranges
