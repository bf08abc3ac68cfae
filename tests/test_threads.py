"""Python threads sharing one instance (reads only), or calling the batch
functions at the same time, get exactly what one thread gets alone."""

import sys
import threading

import numpy as np
import pytest

from shared import require_native

require_native()

from _rvx_native import IOBlockShuffle, Sampler, get_all_shuffled_indices, get_shuffled_indices

THREADS = 8


@pytest.fixture
def frequent_switches():
    """Makes the interpreter hand the GIL over as often as it can, so the
    threads' calls interleave as finely as possible."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def _run_together(work, count=THREADS):
    """Runs work(i) for i < count in threads released together; returns the
    results by i and re-raises the first failure."""
    barrier = threading.Barrier(count)
    results, errors = [None] * count, []

    def run(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as exc:  # noqa: BLE001 - reported to the test below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if errors:
        raise errors[0]
    return results


def _reads(obj, i):
    """Thread i's reads: a different stretch of positions and blocks per
    thread, the stretches overlapping, plus the whole block order."""
    n = len(obj)
    nb = obj.num_blocks()
    positions = [(i * 997 + k * 131) % n for k in range(2000)] + [n - 1 - k for k in range(100)]
    out = {
        "served": [obj[p] for p in positions],
        "blocks": [obj.get_block_to_load((i * 31 + k) % nb) for k in range(300)],
        "intra": [obj.get_intra_block_order((i * 7 + k) % nb) for k in range(5)],
    }
    if isinstance(obj, IOBlockShuffle):
        out["inverse"] = [obj.inverse_permute(v) for v in out["served"]]
        if nb <= 10_000:
            out["order"] = obj.get_block_order()
        out["offsets"] = [obj.get_item_offset(k % nb, k % obj.get_block_size(k % nb)) for k in range(i, i + 500)]
    return out


SHARED = {
    "Sampler": lambda: Sampler(100_003, 64, 42),
    "Sampler-huge-epoch-7": lambda: _with_epoch(Sampler(2**40 + 7, 1000, 5, 9), 7),
    "IOBlockShuffle": lambda: IOBlockShuffle(100_003, 64, 42),
    "IOBlockShuffle-huge": lambda: IOBlockShuffle(2**40 + 7, 1000, 5),
}


def _with_epoch(sampler, epoch):
    sampler.set_epoch(epoch)
    return sampler


@pytest.mark.usefixtures("frequent_switches")
@pytest.mark.parametrize("name", SHARED)
def test_threads_sharing_one_instance_read_what_one_thread_reads(name):
    obj = SHARED[name]()
    alone = [_reads(obj, i) for i in range(THREADS)]
    together = _run_together(lambda i: _reads(obj, i))
    assert together == alone


# (seed, dataset_size, block_size, start, count): small runs, runs long
# enough to be split across native worker threads, and runs far into huge
# datasets.
BATCHES = [
    (42, 10, 4, 0, 10),
    (7, 100_003, 1000, 0, 100_003),
    (7, 1_000_003, 1024, 12_345, 400_000),
    (9, 1_000_000, 4097, 0, 1_000_000),
    (1, 2**40 + 3, 65536, 2**39 - 1000, 300_000),
    (2**64 - 1, 2**64 - 1, 1 << 20, 2**63, 5000),
]


@pytest.mark.usefixtures("frequent_switches")
def test_threads_calling_the_batch_functions_get_what_one_thread_gets():
    def work(i):
        # Every thread runs every request, each from a different one.
        order = BATCHES[i % len(BATCHES):] + BATCHES[: i % len(BATCHES)]
        arrays = {args: get_shuffled_indices(*args) for args in order}
        arrays["all"] = get_all_shuffled_indices(3 + i % 2, 200_000, 512)
        return arrays

    alone = {args: get_shuffled_indices(*args) for args in BATCHES}
    whole = {seed: get_all_shuffled_indices(seed, 200_000, 512) for seed in (3, 4)}
    for i, arrays in enumerate(_run_together(work)):
        for args in BATCHES:
            assert np.array_equal(arrays[args], alone[args]), args
        assert np.array_equal(arrays["all"], whole[3 + i % 2])
