"""Constant memory: instances over 2^40 samples cost a few hundred bytes each,
and a batch call costs its result and nothing more."""

import gc
import json
import os
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

from shared import require_native

require_native()

from _rvx_native import (
    FeistelPermutation,
    IOBlockShuffle,
    Sampler,
    SimpleShuffle,
    get_all_shuffled_indices,
    get_shuffled_indices,
)

N = 2**40
MiB = 1 << 20
SANITIZED = bool(os.environ.get("RVX_SANITIZED_MODULE_DIR"))
rss_meaningless = pytest.mark.skipif(
    SANITIZED, reason="under ASan the resident size holds shadow memory and the quarantine of freed blocks"
)


def _status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def _sampler(k):
    sampler = Sampler(N + k, (1, 1000, 1024, 65536, 2**20)[k % 5], k)
    sampler.set_epoch(k * 7919)
    return sampler


# Each builder makes the k-th of many instances over about 2^40 samples;
# each is then indexed at the start, the end and in between.
BUILDERS = {
    "Sampler": _sampler,
    "IOBlockShuffle": lambda k: IOBlockShuffle(N + k, (1, 1000, 1024, 65536, 2**20)[k % 5], k),
    "FeistelPermutation": lambda k: FeistelPermutation(k, N + k),
    "SimpleShuffle": lambda k: SimpleShuffle(N + k, k, 9),  # past the held round keys
}


def _build_and_index(builder, k):
    obj = builder(k)
    size = N + k
    for p in (0, k, size // 2 + k, size - 1):
        obj[p]
    if isinstance(obj, (Sampler, IOBlockShuffle)):
        obj.get_block_to_load(k)
    return obj


@rss_meaningless
@pytest.mark.parametrize("name", BUILDERS)
def test_a_thousand_instances_over_2_40_samples_grow_the_process_by_less_than_2_mib(name):
    builder = BUILDERS[name]
    # Warm-up: first calls load code pages and fill the allocators' pools.
    warm = [_build_and_index(builder, k) for k in range(100)]
    del warm
    gc.collect()
    before = _status("VmRSS")
    instances = [_build_and_index(builder, k) for k in range(1000)]
    grown = _status("VmRSS") - before
    assert len(instances) == 1000
    assert grown < 2 * MiB, f"{grown / MiB:.2f} MiB"


BATCHES = {
    "all": lambda: get_all_shuffled_indices(7, 2**22, 1024),
    "all-ragged": lambda: get_all_shuffled_indices(7, 2**22 + 3, 1000),
    "slice-far-in": lambda: get_shuffled_indices(7, N + 5, 4096, 2**39 + 5, 2**22),
}


@pytest.mark.parametrize("name", BATCHES)
def test_batch_traced_peak_is_the_result(name):
    """NumPy reports its allocations to tracemalloc: the only one during the
    call is the result's, so the result is written in place, not copied."""
    call = BATCHES[name]
    call()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        result = call()
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result.nbytes == 8 * len(result)
    assert result.nbytes <= current - base <= peak - base <= result.nbytes + 4096


# Resident-size peak of one batch call, measured in a fresh process: the peak
# is reset (clear_refs 5) after a warm-up, so it covers the call alone, native
# temporaries and worker threads included (which tracemalloc does not see).
_PEAK_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import _rvx_native as m

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field + ":"))

    start, count = int(sys.argv[1]), int(sys.argv[2])
    n = start + count + 12345
    m.get_shuffled_indices(7, n, 1024, start, 1 << 18)  # warm-up, threads included
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmHWM")
    result = m.get_shuffled_indices(7, n, 1024, start, count)
    print(json.dumps({"grown": status("VmHWM") - base, "nbytes": result.nbytes}))
    """
)


@rss_meaningless
@pytest.mark.parametrize("start", [0, 2**40 + 17])
def test_batch_resident_peak_is_the_result_and_no_copy(start):
    if not os.access("/proc/self/clear_refs", os.W_OK):
        pytest.skip("cannot reset the resident-size peak (/proc/self/clear_refs)")
    count = 2**24  # 128 MiB
    proc = subprocess.run(
        [sys.executable, "-c", _PEAK_SCRIPT, str(start), str(count)],
        capture_output=True, text=True, timeout=120, check=True,
    )
    out = json.loads(proc.stdout)
    nbytes = out["nbytes"]
    assert nbytes == 8 * count
    # Every page of the result is written, so it is all resident. The peak
    # also moves with pages that are not the call's: under memory pressure
    # the kernel reclaims file-backed pages (code, mapped libraries) during
    # the call, and pages reclaimed before it fault back in, by a few MiB at
    # most either way. So the bounds leave an eighth of the result each way:
    # a copy of the result, or a temporary of half its size, still exceeds
    # the upper one many times over, and a peak that missed the result
    # falls below the lower one.
    assert nbytes - nbytes // 8 <= out["grown"] <= nbytes + nbytes // 8, out
