# Type stubs for rvx._engine, the package's private native module. Every call
# computes on IOBlockShuffle(dataset_size, block_size, seed, rounds) with the
# GIL released and raises KeyboardInterrupt promptly on Ctrl-C in the main
# thread. ValueError for an impossible shuffle (block_size 0, rounds over
# 1024, dataset_size over 2**63), IndexError for positions outside it.
from typing import SupportsIndex

import numpy

def indices(
    dataset_size: SupportsIndex,
    block_size: SupportsIndex,
    seed: SupportsIndex,
    rounds: SupportsIndex,
    start: SupportsIndex,
    count: SupportsIndex,
) -> numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]]: ...

# (blocks, bounds, offsets): run r serves the items offsets[bounds[r]:bounds[r + 1]]
# of block blocks[r]. The runs cover positions start .. stop - 1, or end with
# the first run that reaches start + at_least positions (at least one run
# unless start == stop).
def block_runs(
    dataset_size: SupportsIndex,
    block_size: SupportsIndex,
    seed: SupportsIndex,
    rounds: SupportsIndex,
    start: SupportsIndex,
    stop: SupportsIndex,
    at_least: SupportsIndex,
) -> tuple[
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
    numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]],
]: ...
