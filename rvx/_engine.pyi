# Type stubs for rvx._engine, the package's private native module. Order is
# the epoch's order WindowShuffle(dataset_size, block_size, window,
# epoch_key(seed, epoch), rounds), built once and kept; the free functions
# build one per call. Every call computes with the GIL released, and raises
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

_Indices = numpy.ndarray[tuple[int], numpy.dtype[numpy.int64]]

# The reads behind positions [start, stop), joined one after the other: read
# r takes the samples [firsts[r], firsts[r] + lengths[r]) of block blocks[r]
# into the joined reads at starts[r]; the sample served at position start +
# k is at order[k] there. Read r serves the samples of its block at offsets
# run_offsets[run_bounds[r]:run_bounds[r + 1]], in serving order. Window w
# of the stretch takes the reads [read_bounds[w], read_bounds[w + 1]) and
# serves positions [order_bounds[w], order_bounds[w + 1]) of it; with
# Order.plan(..., joined=False) each window's reads are joined on their own,
# so its starts and order count from its first read; with runs=False,
# run_bounds and run_offsets are empty.
class ReadPlan:
    @property
    def start(self) -> int: ...
    @property
    def stop(self) -> int: ...
    @property
    def blocks(self) -> _Indices: ...
    @property
    def firsts(self) -> _Indices: ...
    @property
    def lengths(self) -> _Indices: ...
    @property
    def starts(self) -> _Indices: ...
    @property
    def order(self) -> _Indices: ...
    @property
    def run_bounds(self) -> _Indices: ...
    @property
    def run_offsets(self) -> _Indices: ...
    @property
    def read_bounds(self) -> _Indices: ...
    @property
    def order_bounds(self) -> _Indices: ...

class Order:
    def __init__(
        self,
        dataset_size: SupportsIndex,
        block_size: SupportsIndex,
        window: SupportsIndex,
        seed: SupportsIndex,
        epoch: SupportsIndex,
        rounds: SupportsIndex,
    ) -> None: ...
    @property
    def dataset_size(self) -> int: ...
    @property
    def block_size(self) -> int: ...
    @property
    def window(self) -> int: ...
    @property
    def seed(self) -> int: ...
    @property
    def epoch(self) -> int: ...
    @property
    def rounds(self) -> int: ...
    @property
    def num_windows(self) -> int: ...
    def __len__(self) -> int: ...
    def index(self, position: SupportsIndex) -> int: ...
    def position(self, index: SupportsIndex) -> int: ...
    def indices(self, start: SupportsIndex, count: SupportsIndex) -> _Indices: ...
    def fill(self, start: SupportsIndex, out: _Indices) -> None: ...
    # The windows from start's on, up to the first that reaches start +
    # at_least positions (at least one unless start == stop), cut at stop.
    def plan(
        self,
        start: SupportsIndex,
        stop: SupportsIndex,
        at_least: SupportsIndex,
        joined: bool = True,
        runs: bool = True,
    ) -> ReadPlan: ...
