"""`plan_reads`: a block size and a window for a dataset, from the size of
its records, the memory a reader may hold and the number of groups (labels,
sources, dates) its storage order keeps together."""

from __future__ import annotations

import math
from typing import Final, NamedTuple

from ._common import integer

__all__ = ["DEFAULT_READ_BYTES", "DEFAULT_READ_MEMORY", "ReadPlan", "STRATA_PER_GROUP", "block_size_for",
           "plan_reads"]

#: The read size `block_size_for` aims at when none is given.
DEFAULT_READ_BYTES: Final = 1 << 20

#: Memory `plan_reads` lets a reader hold when it is given no budget.
DEFAULT_READ_MEMORY: Final = 256 << 20
#: Strata a window takes for each group the storage order keeps together.
#: With fewer than two, stretches of an epoch miss some groups and training
#: loses points against a full shuffle; two keep it within about a point and
#: four within 0.1 (bench/training.py, 1000 labels stored sorted).
STRATA_PER_GROUP: Final = 4
# Strata of a window when the number of groups is not known: enough for the
# hundred or so groups of a typical label-sorted dataset.
_STRATA_UNKNOWN_GROUPS: Final = 256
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
    #: the next one, the last window of an epoch counted twice.
    memory_bytes: int


def plan_reads(record_bytes: int, memory_bytes: int = DEFAULT_READ_MEMORY, groups: int | None = None, *,
               read_bytes: int = DEFAULT_READ_BYTES) -> ReadPlan:
    """The block size and window to read a dataset of `record_bytes` records
    with, holding at most `memory_bytes` in memory.

    The window takes ``STRATA_PER_GROUP * groups`` strata (256 when `groups`
    is None), so that every stretch of an epoch sees every group the
    storage order keeps together, in proportion. The block is the one
    ``block_size_for(record_bytes, read_bytes)`` gives (one read of about
    `read_bytes`), halved until the windows fit in `memory_bytes`. When even
    blocks of one record leave too few strata, the window takes as many as
    fit: training on data grouped that finely then loses accuracy against a
    full shuffle, and a larger budget is the fix.

        >>> plan_reads(4096, 256 << 20, groups=100)
        ReadPlan(block_size=32, window=400, memory_bytes=157286400)
    """
    record_bytes = integer("record_bytes", record_bytes, 1)
    memory_bytes = integer("memory_bytes", memory_bytes, 1)
    strata = _STRATA_UNKNOWN_GROUPS if groups is None else STRATA_PER_GROUP * integer("groups", groups, 1)
    block = block_size_for(record_bytes, read_bytes)
    while block > 1 and _WINDOWS_HELD * strata * block * record_bytes > memory_bytes:
        block //= 2
    window = max(1, min(strata, memory_bytes // (_WINDOWS_HELD * block * record_bytes)))
    return ReadPlan(block, window, _WINDOWS_HELD * window * block * record_bytes)
