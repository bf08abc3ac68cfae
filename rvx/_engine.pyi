# Type stubs for rvx._engine, the package's private native module. Every call
# computes on the epoch's order WindowShuffle(dataset_size, block_size,
# window, epoch_key(seed, epoch), rounds) with the GIL released, and raises
# KeyboardInterrupt promptly on Ctrl-C in the main thread. ValueError for an
# impossible order (block_size or window 0, rounds over 1024, dataset_size
# over 2**63), IndexError for positions or indices outside it.
from typing import SupportsIndex

import numpy

def epoch_key(seed: SupportsIndex, epoch: SupportsIndex) -> int: ...
def indices(
    dataset_size: SupportsIndex,
    block_size: SupportsIndex,
    window: SupportsIndex,
    seed: SupportsIndex,
    epoch: SupportsIndex,
    rounds: SupportsIndex,
    start: SupportsIndex,
    count: SupportsIndex,
) -> numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]]: ...
def fill(
    dataset_size: SupportsIndex,
    block_size: SupportsIndex,
    window: SupportsIndex,
    seed: SupportsIndex,
    epoch: SupportsIndex,
    rounds: SupportsIndex,
    start: SupportsIndex,
    out: numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
) -> None: ...
def index(
    dataset_size: SupportsIndex,
    block_size: SupportsIndex,
    window: SupportsIndex,
    seed: SupportsIndex,
    epoch: SupportsIndex,
    rounds: SupportsIndex,
    position: SupportsIndex,
) -> int: ...
def position(
    dataset_size: SupportsIndex,
    block_size: SupportsIndex,
    window: SupportsIndex,
    seed: SupportsIndex,
    epoch: SupportsIndex,
    rounds: SupportsIndex,
    index: SupportsIndex,
) -> int: ...

# (blocks, firsts, lengths, read_bounds, order, order_bounds): window w reads
# the samples [firsts[r], firsts[r] + lengths[r]) of block blocks[r] for r in
# [read_bounds[w], read_bounds[w + 1]); joined in that order, they serve the
# positions [order_bounds[w], order_bounds[w + 1]) of the stretch as
# order[order_bounds[w]:order_bounds[w + 1]]. The stretch covers positions
# start .. stop - 1, or ends with the first window that reaches start +
# at_least positions (at least one window unless start == stop).
def reads(
    dataset_size: SupportsIndex,
    block_size: SupportsIndex,
    window: SupportsIndex,
    seed: SupportsIndex,
    epoch: SupportsIndex,
    rounds: SupportsIndex,
    start: SupportsIndex,
    stop: SupportsIndex,
    at_least: SupportsIndex,
) -> tuple[
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
]: ...
