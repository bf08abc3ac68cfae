"""`plan_reads`: a block size and a window for a dataset, from the size of
its records, the memory a reader may hold and the number of groups (labels,
sources, dates) its storage order keeps together."""

from __future__ import annotations

import math
from typing import Any, Final, NamedTuple

import numpy as np

from ._common import integer

__all__ = ["DEFAULT_READ_BYTES", "DEFAULT_READ_MEMORY", "MIN_STRATA_PER_GROUP", "ReadPlan", "STRATA_PER_GROUP",
           "block_size_for", "plan_reads"]

#: The read size `block_size_for` aims at when none is given.
DEFAULT_READ_BYTES: Final = 1 << 20

#: Memory `plan_reads` lets a reader hold when it is given no budget.
DEFAULT_READ_MEMORY: Final = 256 << 20
#: Strata a window takes for each group the storage order keeps together.
#: With fewer than two, stretches of an epoch miss some groups and training
#: loses points against a full shuffle; two keep it within about a point and
#: four within 0.1 (bench/training.py, 1000 labels stored sorted).
STRATA_PER_GROUP: Final = 4
#: The fewest strata per group a plan takes when memory is short: below
#: two, training loses points against a full shuffle.
MIN_STRATA_PER_GROUP: Final = 2
# Strata of a window when the number of groups is not known: enough for the
# hundred or so groups of a typical label-sorted dataset.
_STRATA_UNKNOWN_GROUPS: Final = 256
# And the fewest it takes: two per group for the 64 groups those serve at four.
_LEAST_STRATA_UNKNOWN_GROUPS: Final = 128
# A reader holds the window it serves and the next one, and the last window
# of an epoch can be twice as large as the others.
_WINDOWS_HELD: Final = 3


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


class ReadPlan(NamedTuple):
    """A block size and a window for ``RVXShuffle(..., block_size, window=window)``."""

    block_size: int
    window: int
    #: The most bytes a reader holds with this plan: the window it serves and
    #: the next one, the last window of an epoch counted twice (or, where one
    #: window takes every block, the dataset and its joined copy).
    memory_bytes: int


def plan_reads(records: int | Any, memory_bytes: int = DEFAULT_READ_MEMORY, groups: int | None = None, *,
               read_bytes: int = DEFAULT_READ_BYTES) -> ReadPlan:
    """The block size and window to read a dataset with, holding at most
    `memory_bytes` in memory.

    `records` is the bytes of one record, or the read object itself (any
    of rvx's, or an object with ``record_bytes``, or ``lengths`` of its
    samples in ``dtype`` elements, and optionally ``read_unit`` and
    ``len()``): its mean record size, and its smallest read, the records a
    block must be a multiple of (a Parquet file's row group).

    The window takes ``STRATA_PER_GROUP * groups`` strata (256 when `groups`
    is None), so that every stretch of an epoch sees every group the
    storage order keeps together, in proportion. The block is the one
    ``block_size_for(record_bytes, read_bytes)`` gives (one read of about
    `read_bytes`), rounded to whole read units, and halved (never below one
    read unit) until the windows fit in `memory_bytes`. When even blocks of
    one read unit leave too few strata, the window takes as many as fit down
    to ``MIN_STRATA_PER_GROUP * groups`` (128 when `groups` is None); a
    budget too small for that is refused (ValueError), with the budget that
    would do.

        >>> plan_reads(4096, 256 << 20, groups=100)
        ReadPlan(block_size=32, window=400, memory_bytes=157286400)
    """
    record_bytes, unit, length = _read_shape(records)
    memory_bytes = integer("memory_bytes", memory_bytes, 1)
    if groups is None:
        strata, least = _STRATA_UNKNOWN_GROUPS, _LEAST_STRATA_UNKNOWN_GROUPS
    else:
        groups = integer("groups", groups, 1)
        strata, least = STRATA_PER_GROUP * groups, MIN_STRATA_PER_GROUP * groups
    block = unit * block_size_for(record_bytes * unit, read_bytes)
    if length is not None:
        # Blocks past the dataset's length, or windows past its blocks, hold nothing more.
        while block > unit and block // 2 >= length:
            block //= 2
        strata = min(strata, max(1, -(-length // block)))
        least = min(least, strata)

    def held(window: int, block: int) -> int:
        # A window of every block is the epoch's only one: the reader holds
        # its reads and their joined copy, twice the dataset, no more.
        if length is not None and window * block >= length:
            return 2 * length * record_bytes
        return _WINDOWS_HELD * window * block * record_bytes

    while block > unit and held(strata, block) > memory_bytes:
        block //= 2
    window = min(strata, memory_bytes // (_WINDOWS_HELD * block * record_bytes))
    if held(strata, block) <= memory_bytes:
        window = strata
    if window < least:
        need, full = held(least, block), held(strata, block)
        per = "" if groups is None else f" ({MIN_STRATA_PER_GROUP} per group)"
        raise ValueError(
            f"memory_bytes={memory_bytes} is too small: a sound window takes {least} strata{per} of blocks of "
            f"{block} records{'' if unit == 1 else f' (the smallest read: {unit} records)'} of "
            f"{record_bytes} bytes, and the reader holds {_WINDOWS_HELD} windows: memory_bytes={need} would do "
            f"({full} for the full {strata} strata)")
    return ReadPlan(block, window, held(window, block))


def _read_shape(records: Any) -> tuple[int, int, int | None]:
    """(bytes per record, records per smallest read, records or None) of
    `records`: a record size or a read object."""
    if isinstance(records, (bool, np.bool_)) or hasattr(type(records), "__index__"):
        return integer("record_bytes", records, 1), 1, None
    record_bytes = getattr(records, "record_bytes", None)
    lengths = getattr(records, "lengths", None) if record_bytes is None else None
    if lengths is not None:
        # Samples of varying length (IndexedRecords, FileListRecords): their mean, in bytes.
        sizes = np.asarray(lengths, dtype=np.int64)
        itemsize = np.dtype(getattr(records, "dtype", np.uint8)).itemsize
        record_bytes = max(1, -(-int(sizes.sum()) * itemsize // max(1, len(sizes))))
    if record_bytes is None:
        raise TypeError(f"plan_reads needs a record size or a read object with record_bytes (or lengths), not "
                        f"{type(records).__name__}")
    unit = integer("read_unit", getattr(records, "read_unit", 1), 1)
    length = len(records) if hasattr(records, "__len__") else None
    return integer("record_bytes", record_bytes, 1), unit, length
