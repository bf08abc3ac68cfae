"""Hostile integers in every argument of every bound callable.

Each call must return a value of the right type or raise IndexError,
ValueError, TypeError or MemoryError, promptly, and no index it returns may lie
outside its dataset. The expected outcome of every call is worked out in Python
from the sizes alone, so a call that raises the wrong one of the four errors
fails too.

The sweeps run in a child process: a call that hangs holds the GIL, so only a
watchdog thread outside Python (faulthandler) or the parent's timeout can stop
it. The child also caps its memory, so that a request for a huge list or array
fails at once with MemoryError on any machine instead of succeeding on a large
one and filling it.
"""

import collections
import faulthandler
import gc
import itertools
import json
import os
import random
import subprocess
import sys
import time
import tracemalloc

import numpy as np
import pytest

from shared import require_native

require_native()

import _rvx_native
from _rvx_native import (
    FeistelPermutation,
    IOBlockShuffle,
    Sampler,
    SimpleShuffle,
    SplitMix64,
    get_all_shuffled_indices,
    get_shuffled_indices,
)
from shared import MASK

# A few fixed 64-bit values from a seeded generator, beside the edges.
RANDOM = [random.Random(7).getrandbits(64) for _ in range(3)]
HOSTILE = [0, 1, 2, 2**32 - 1, 2**32, 2**32 + 1, 2**63, MASK, *RANDOM]
# Outside the unsigned 64-bit range: conversion refuses them with TypeError.
UNCONVERTIBLE = [-1, 2**64]
ARGS = HOSTILE + UNCONVERTIBLE

# Round counts above MAX_ROUNDS are refused by every constructor with
# ValueError. A large count below it multiplies the cost of every walk, so
# such counts only go where no walk runs: sizes 0 and 1, out-of-range
# arguments (refused before any walk) and accessors. Every call that walks
# uses one of the small counts 0, 1, 2, 6 and 9 (9 passes the round keys held
# per instance).
ROUNDS = ARGS + [6, 9]
WALKABLE_ROUNDS = 16
MAX_ROUNDS = 1024

# The child may allocate at most this much more than it has at start.
MEMORY_CAP = 1 << 30
# A list result this long is built and checked as a permutation; every hostile
# size gives either a list this short or one far above MEMORY_CAP.
SHORT_LIST = 1 << 12
# std::vector's largest size for 8-byte items: longer requests raise ValueError.
VECTOR_MAX = (2**63 - 1) // 8

SANITIZED = bool(os.environ.get("RVX_SANITIZED_MODULE_DIR"))
WATCHDOG_SECONDS = 60 if SANITIZED else 10
CHILD_TIMEOUT = 900 if SANITIZED else 180


def _num_blocks(n, b):
    return -(-n // b)


def _block_length(n, b, block_id):
    return min(b, n - block_id * b) if block_id < _num_blocks(n, b) else 0


def _inside(value, bound):
    return 0 <= value < bound


def _is_u64(value):
    return type(value) is int and 0 <= value <= MASK


def _below(bound):
    return lambda value: type(value) is int and 0 <= value < bound


def _equal(expected):
    return lambda value: type(value) is int and value == expected


def _is_permutation(length):
    return lambda value: type(value) is list and sorted(value) == list(range(length))


class Sweep:
    """Calls with an expected outcome and tallies what happened."""

    def __init__(self):
        # Uncapped, some of these calls fill tens of GiB before they fail.
        assert _MEMORY_CAPPED, "the sweeps run only in a child with capped memory"
        self.outcomes = collections.Counter()
        self.failures = []
        self.label = ""
        self.rng = random.Random(5)
        self.armed = -1e9

    def object(self, label):
        """Starts the calls on one object: records it, so that a hang can be
        traced (the watchdog's traceback gives the line), and re-arms the
        watchdog, at most once a second since each arming starts a thread:
        every object gets at least WATCHDOG_SECONDS - 1 s."""
        self.label = label
        os.write(2, (label + "\n").encode())
        now = time.monotonic()
        if now - self.armed > 1:
            faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
            self.armed = now

    def __call__(self, fn, *args, ok=None, raises=None):
        """fn(*args) must raise `raises`, or return a value accepted by `ok`.
        Any argument outside the 64-bit range must give TypeError first."""
        if -1 in args or 2**64 in args:
            raises = TypeError
        try:
            result = fn(*args)
        except (IndexError, ValueError, TypeError, MemoryError) as exc:
            kind = next(k for k in (IndexError, ValueError, TypeError, MemoryError) if isinstance(exc, k))
            self.outcomes[kind.__name__] += 1
            if raises is None or kind is not raises:
                self._fail(fn, args, f"raised {type(exc).__name__}: {exc}")
            return None
        except Exception as exc:  # noqa: BLE001 - any other type is the fault
            self._fail(fn, args, f"raised {type(exc).__name__}: {exc}")
            return None
        self.outcomes["returned"] += 1
        if raises is not None:
            self._fail(fn, args, f"returned {result!r:.80}, expected {raises.__name__}")
        elif ok is not None and not ok(result):
            self._fail(fn, args, f"returned {result!r:.80}")
        return result

    def list_call(self, fn, *args, length, many_rounds=False):
        """A call that builds a list of `length` entries (walking each one)."""
        if length > VECTOR_MAX:
            return self(fn, *args, raises=ValueError)
        if length > SHORT_LIST:
            assert length * 8 > MEMORY_CAP, f"sweep design: a list of {length} fits in the cap"
            if SANITIZED:
                # ASan's operator new aborts the process instead of throwing
                # std::bad_alloc, whatever allocator_may_return_null says.
                return None
            return self(fn, *args, raises=MemoryError)
        if many_rounds and length >= 2:
            return None
        return self(fn, *args, ok=_is_permutation(length))

    def _fail(self, fn, args, what):
        name = getattr(fn, "__qualname__", repr(fn))
        self.failures.append(f"{self.label}: {name}{tuple(args)} {what}")


# ------------------------------------------------------------------ the sweeps


def _sweep_split_mix64(call):
    call.object("SplitMix64")
    for seed in ARGS:
        gen = call(SplitMix64, seed, ok=lambda g: isinstance(g, SplitMix64))
        if gen is not None:
            first = call(gen.next, ok=_equal(SplitMix64.hash(seed, 0)))
            call(gen.next, ok=lambda v, first=first: _is_u64(v) and v != first)
    for key, data in itertools.product(ARGS, ARGS):
        for fn in (SplitMix64.hash, SplitMix64.derive_key):
            call(fn, key, data, ok=_is_u64)


def _sweep_permutation(call, cls, make):
    """FeistelPermutation(seed, n, rounds) and SimpleShuffle(n, seed, rounds)."""
    rng = random.Random(1)
    for n, rounds in itertools.product(ARGS, ROUNDS):
        seed = rng.choice(ARGS)
        call.object(f"{cls.__name__} seed={seed} n={n} rounds={rounds}")
        obj = call(make, seed, n, rounds, ok=lambda o: type(o) is cls,
                   raises=ValueError if rounds > MAX_ROUNDS else None)
        if obj is None:
            continue
        many_rounds = rounds > WALKABLE_ROUNDS and n >= 2
        for method in (obj.permute, obj.inverse_permute, obj.__getitem__):
            for index in ARGS:
                if many_rounds and _inside(index, n):
                    continue
                call(method, index, ok=_below(n), raises=IndexError if index >= n else None)
        size = obj.size if cls is FeistelPermutation else obj.dataset_size
        call(size, ok=_equal(n))
        call(obj.__len__, ok=_equal(n))
        call(obj.key if cls is FeistelPermutation else obj.seed, ok=_equal(seed))


def _sweep_feistel(call):
    _sweep_permutation(call, FeistelPermutation, lambda s, n, r: FeistelPermutation(s, n, r))


def _sweep_simple_shuffle(call):
    _sweep_permutation(call, SimpleShuffle, lambda s, n, r: SimpleShuffle(n, s, r))


def _construction_walks(n, b, rounds):
    """The block level is walked at construction once there are two blocks."""
    if any(a in UNCONVERTIBLE for a in (n, b, rounds)):
        return False  # refused by conversion before anything is built
    return b > 0 and WALKABLE_ROUNDS < rounds <= MAX_ROUNDS and _num_blocks(n, b) >= 2


def _block_shuffle_calls(call, obj, n, b, rounds):
    """Every method of an IOBlockShuffle (or a Sampler's epoch, through the
    same names) with hostile arguments; `obj` was built from (n, b, rounds)."""
    nb = _num_blocks(n, b)
    many_rounds = rounds > WALKABLE_ROUNDS
    for q in ARGS:
        if not (many_rounds and nb >= 2 and _inside(q, nb)):
            call(obj.get_block_to_load, q, ok=_below(nb), raises=IndexError if q >= nb else None)
    for k in ARGS:
        if k in UNCONVERTIBLE:
            call(obj.get_intra_block_order, k)
        else:
            call.list_call(obj.get_intra_block_order, k, length=_block_length(n, b, k), many_rounds=many_rounds)
    indexers = [obj.__getitem__]
    if isinstance(obj, IOBlockShuffle):
        indexers += [obj.permute, obj.inverse_permute]
    for method in indexers:
        for index in ARGS:
            if not (many_rounds and n >= 2 and _inside(index, n)):
                call(method, index, ok=_below(n), raises=IndexError if index >= n else None)
    call(obj.__len__, ok=_equal(n))
    call(obj.num_blocks, ok=_equal(nb))
    call(obj.block_size, ok=_equal(b))
    if not isinstance(obj, IOBlockShuffle):
        return
    call.list_call(obj.get_block_order, length=nb, many_rounds=many_rounds)
    for k in ARGS:
        length = _block_length(n, b, k) if k not in UNCONVERTIBLE else 0
        call(obj.get_block_size, k, ok=_equal(length))
        # Past the last block the start is still id * block_size; a start
        # beyond size_t is refused instead of wrapping back into the dataset.
        if k in UNCONVERTIBLE:
            call(obj.get_block_start, k)
        elif k * b < 2**64:
            call(obj.get_block_start, k, ok=_equal(k * b))
        else:
            call(obj.get_block_start, k, raises=IndexError)
        # Each block id with a few offsets: over the whole sweep every pair
        # of hostile values comes up many times.
        for offset in call.rng.sample(ARGS, 4):
            if k in UNCONVERTIBLE or offset in UNCONVERTIBLE:
                call(obj.get_item_offset, k, offset)
            elif k >= nb or offset >= length:
                call(obj.get_item_offset, k, offset, raises=IndexError)
            elif not (many_rounds and length >= 2):
                call(obj.get_item_offset, k, offset, ok=_below(length))
    call(obj.dataset_size, ok=_equal(n))
    # A division of the two sizes as doubles (not Python's exact int division).
    factor = float(b) / float(n) if n else float("inf")
    call(obj.expected_locality_factor, ok=lambda v: type(v) is float and v == factor)


def _sweep_block_shuffle(call):
    rng = random.Random(2)
    for n, b, rounds in itertools.product(ARGS, ARGS, ROUNDS):
        seed = rng.choice(ARGS)
        call.object(f"IOBlockShuffle({n}, {b}, {seed}, {rounds})")
        if _construction_walks(n, b, rounds):
            continue
        obj = call(IOBlockShuffle, n, b, seed, rounds, ok=lambda o: type(o) is IOBlockShuffle,
                   raises=ValueError if b == 0 or rounds > MAX_ROUNDS else None)
        if obj is not None:
            call(obj.seed, ok=_equal(seed))
            _block_shuffle_calls(call, obj, n, b, rounds)


def _sweep_sampler(call):
    rng = random.Random(3)
    for n, b, rounds in itertools.product(ARGS, ARGS, ROUNDS):
        seed = rng.choice(ARGS)
        call.object(f"Sampler({n}, {b}, {seed}, {rounds})")
        if _construction_walks(n, b, rounds):
            continue
        sampler = call(Sampler, n, b, seed, rounds, ok=lambda o: type(o) is Sampler,
                       raises=ValueError if b == 0 or rounds > MAX_ROUNDS else None)
        if sampler is None:
            continue
        epoch = 0
        for e in rng.sample(ARGS, 4):
            call(sampler.set_epoch, e, ok=lambda v: v is None)
            if e not in UNCONVERTIBLE:
                epoch = e
            call(sampler.epoch, ok=_equal(epoch))  # a refused epoch keeps the one before
        call(sampler.seed, ok=_equal(seed))
        call(sampler.size, ok=_equal(n))
        _block_shuffle_calls(call, sampler, n, b, rounds)
        # The epoch serves exactly what the block shuffle with its seed serves.
        reference = IOBlockShuffle(n, b, SplitMix64.hash(seed, epoch), rounds)
        for p in HOSTILE:
            if p < n and (rounds <= WALKABLE_ROUNDS or n < 2):
                call(sampler.__getitem__, p, ok=_equal(reference.permute(p)))


def _sweep_batch(call):
    rng = random.Random(4)
    rss_before = _rss()
    for n, b, start, count in itertools.product(ARGS, ARGS, ARGS, ARGS):
        seed = rng.choice(ARGS)
        args = (seed, n, b, start, count)
        call.object(f"get_shuffled_indices{args}")
        if any(a in UNCONVERTIBLE for a in args):
            call(get_shuffled_indices, *args)  # TypeError
        elif b == 0:
            call(get_shuffled_indices, *args, raises=ValueError)
        elif count > n or start > n - count:
            call(get_shuffled_indices, *args, raises=IndexError)
        elif count * 8 > MEMORY_CAP:
            call(get_shuffled_indices, *args, raises=MemoryError)
        else:
            shuffle = IOBlockShuffle(n, b, seed, 6)
            expected = [shuffle.permute(start + k) for k in range(count)]
            call(get_shuffled_indices, *args, ok=lambda a, e=expected: _is_index_array(a, n) and a.tolist() == e)
    for n, b in itertools.product(ARGS, ARGS):
        seed = rng.choice(ARGS)
        call.object(f"get_all_shuffled_indices({seed}, {n}, {b})")
        if any(a in UNCONVERTIBLE for a in (seed, n, b)):
            call(get_all_shuffled_indices, seed, n, b)  # TypeError
        elif b == 0:
            call(get_all_shuffled_indices, seed, n, b, raises=ValueError)
        elif n * 8 > MEMORY_CAP:
            call(get_all_shuffled_indices, seed, n, b, raises=MemoryError)
        else:
            call(get_all_shuffled_indices, seed, n, b,
                 ok=lambda a, n=n: _is_index_array(a, n) and sorted(a.tolist()) == list(range(n)))
    # Thousands of refused requests, tens of GiB each, leave nothing behind.
    if not SANITIZED:
        call.object("memory after the batch sweep")
        grown = _rss() - rss_before
        if grown > 4 << 20:
            call.failures.append(f"the batch sweep grew the process by {grown} bytes")


def _is_index_array(a, n):
    return (
        type(a) is np.ndarray and a.dtype == np.uintp and a.ndim == 1
        and (a.size == 0 or int(a.max()) < n)
    )


SWEEPS = {
    "split_mix64": _sweep_split_mix64,
    "feistel": _sweep_feistel,
    "simple_shuffle": _sweep_simple_shuffle,
    "block_shuffle": _sweep_block_shuffle,
    "sampler": _sweep_sampler,
    "batch": _sweep_batch,
}


def _rss():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


_MEMORY_CAPPED = False


def _cap_memory():
    """Lets this process map at most MEMORY_CAP more than it has now. Under
    ASan (which reserves terabytes of address space) the same cap is set on
    each allocation through ASAN_OPTIONS by the parent instead."""
    global _MEMORY_CAPPED
    _MEMORY_CAPPED = True
    if SANITIZED:
        return
    import resource

    with open("/proc/self/status") as status:
        vm_size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size + MEMORY_CAP, hard))


def _child_main(name):
    if SANITIZED:
        assert os.path.dirname(_rvx_native.__file__) == os.environ["RVX_SANITIZED_MODULE_DIR"]
    _cap_memory()
    call = Sweep()
    SWEEPS[name](call)
    faulthandler.cancel_dump_traceback_later()
    print(json.dumps({"outcomes": call.outcomes, "failures": call.failures[:50],
                      "failure_count": len(call.failures)}))


# ------------------------------------------------------------------ the tests


@pytest.fixture(scope="module")
def sweeps(tmp_path_factory):
    """Starts every sweep at once, each in its own child process, and yields
    name -> (process, output file, progress file)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if SANITIZED:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [
            env.get("ASAN_OPTIONS"), "allocator_may_return_null=1", f"max_allocation_size_mb={MEMORY_CAP >> 20}"]))
    folder = tmp_path_factory.mktemp("sweeps")
    children = {}
    for name in SWEEPS:
        out, progress = folder / f"{name}.json", folder / f"{name}.log"
        with open(out, "w") as out_file, open(progress, "w") as progress_file:
            proc = subprocess.Popen([sys.executable, __file__, name], stdout=out_file, stderr=progress_file, env=env)
        children[name] = (proc, out, progress)
    deadline = time.monotonic() + CHILD_TIMEOUT
    yield {name: (proc, out, progress, deadline) for name, (proc, out, progress) in children.items()}
    for proc, *_ in children.values():
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("name", SWEEPS)
def test_hostile_arguments(sweeps, name):
    proc, out, progress, deadline = sweeps[name]
    try:
        proc.wait(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail(f"the {name} sweep did not finish in {CHILD_TIMEOUT} s; last objects:\n"
                    f"{progress.read_text()[-2000:]}")
    assert proc.returncode == 0, (
        f"the {name} sweep died with status {proc.returncode} (watchdog after {WATCHDOG_SECONDS} s on one "
        f"object, or a crash):\n{progress.read_text()[-4000:]}"
    )
    report = json.loads(out.read_text())
    assert report["failure_count"] == 0, "\n".join(report["failures"])


def _refused(call):
    """Runs a call that must raise MemoryError, keeping no reference to the
    exception (its traceback would hold frames alive)."""
    try:
        call()
    except MemoryError:
        return True
    return False


@pytest.mark.parametrize(
    "call",
    [
        # Arrays no address space can hold: NumPy's allocation fails.
        lambda: get_shuffled_indices(1, MASK, 1024, 0, 2**45),
        lambda: get_shuffled_indices(1, MASK, 1024, 2**63, 2**59),
        lambda: get_all_shuffled_indices(1, 2**45, 4096),
        # More bytes than an array may have: refused before NumPy is asked.
        lambda: get_shuffled_indices(1, MASK, 1, 5, 2**61),
        lambda: get_all_shuffled_indices(1, MASK, 1),
    ],
    ids=["count-2^45", "count-2^59", "all-2^45", "count-2^61", "all-2^64-1"],
)
def test_array_too_large_for_memory_raises_memory_error_and_keeps_nothing(call):
    assert _refused(call)  # warm-up: the first exception of a kind creates lasting objects
    gc.collect()
    rss_before = _rss()
    tracemalloc.start()
    try:
        traced_before = tracemalloc.get_traced_memory()[0]
        assert all(_refused(call) for _ in range(20))
        gc.collect()
        traced_after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert traced_after - traced_before < 4096
    if not SANITIZED:  # ASan's quarantine holds freed memory back
        assert _rss() - rss_before < 1 << 20


# One block of `length` items whose order is asked for with only `headroom`
# bytes of address space left: the native list fits, the Python one may not.
_LIST_UNDER_A_CAP = """
import resource, sys
import _rvx_native as m
length, headroom = int(sys.argv[1]), int(sys.argv[2])
shuffle = m.IOBlockShuffle(length, length, 1)
with open("/proc/self/status") as status:
    vm_size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm_size + headroom, resource.RLIM_INFINITY))
try:
    shuffle.get_intra_block_order(0)
except Exception as exc:
    print(type(exc).__name__, exc)
else:
    print("returned")
"""


@pytest.mark.skipif(SANITIZED, reason="ASan reserves terabytes of address space: no address-space cap applies")
@pytest.mark.parametrize("room", [1.5, 2.5], ids=["no-room-for-the-list", "no-room-for-the-ints"])
def test_a_list_result_too_large_for_python_raises_memory_error(room):
    length = 2**22  # 32 MiB as native indices, as much again as list slots, 4 times that as ints
    proc = subprocess.run(
        [sys.executable, "-c", _LIST_UNDER_A_CAP, str(length), str(int(room * 8 * length))],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split()[0] == "MemoryError", proc.stdout


@pytest.mark.skipif(not SANITIZED, reason="only a sanitizer run names the sanitized module")
def test_the_sanitized_module_is_the_one_imported():
    assert os.path.dirname(_rvx_native.__file__) == os.environ["RVX_SANITIZED_MODULE_DIR"]


if __name__ == "__main__":
    _child_main(sys.argv[1])
