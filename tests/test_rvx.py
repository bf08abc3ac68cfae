"""The rvx package: RVXShuffle's global order, rank shares, iteration, resume
(also on another number of ranks), copies and worker parts, without torch.

The reference for every order is the two-level shuffle with the epoch's seed
from rvx.epoch_seed, itself checked against the native Sampler, and
the reference for rank shares is the padding rule of PyTorch's
DistributedSampler, written out here on whole lists."""

import copy
import itertools
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import rvx
from shared import NATIVE_PYTHON, needs_native
from rvx import DEFAULT_ROUNDS as R
from rvx import RVXShuffle, _engine, epoch_seed

if NATIVE_PYTHON:
    from _rvx_native import IOBlockShuffle, Sampler, SplitMix64

SANITIZED = bool(os.environ.get("RVX_SANITIZED_MODULE_DIR"))


def global_order(n, block_size, seed, rounds, epoch, window=rvx.DEFAULT_WINDOW):
    """The epoch's order: the two-level shuffle of the epoch's seed for
    windows of one block, else the windowed order. (Where _rvx_native is
    absent, the engine's windows of one block stand in for the shuffle:
    tests/test_engine.py checks them against it under CPython 3.13.)"""
    if window == 1 and NATIVE_PYTHON:
        return list(IOBlockShuffle(n, block_size, epoch_seed(seed, epoch), rounds))
    return windowed_order(n, block_size, window, seed, rounds, epoch)


def windowed_order(n, block_size, window, seed, rounds, epoch):
    """The epoch's order with windows, from the engine (its own tests check
    it against the core's per-index lookups, both ways, on every path)."""
    return _engine.indices(n, block_size, window, seed, epoch, rounds, 0, n).tolist()


def padded(order, num_replicas, drop_last):
    """The order dealt to the ranks as DistributedSampler deals it: extended by
    its own first positions, or cut, to a multiple of num_replicas."""
    n = len(order)
    if drop_last:
        return order[: n // num_replicas * num_replicas]
    total = -(-n // num_replicas) * num_replicas
    return [order[p % n] for p in range(total)] if n else []


def ranks(n, num_replicas, **kwargs):
    return [RVXShuffle(n, num_replicas=num_replicas, rank=r, **kwargs) for r in range(num_replicas)]


def served_by(sampler, way):
    if way == "iter":
        return list(sampler)
    if way == "batches":
        return [i for batch in sampler.batches(5) for i in batch.tolist()]
    if sampler.window > 1:  # blocks() lists a window's blocks; windows() gives its serving order
        return served_by_windows(sampler)
    start = sampler.block_size
    return [block * start + offset for block, offsets in sampler.blocks() for offset in offsets.tolist()]


WAYS = ["iter", "batches", "blocks"]


# ------------------------------------------------------------------ package


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=120)


def test_import_does_not_import_torch():
    result = run_python("""
        import sys, rvx, rvx.shuffle
        sampler = rvx.RVXShuffle(100)
        list(sampler)
        assert "torch" not in sys.modules, "rvx imported torch"
        assert "_rvx_native" not in sys.modules, "rvx imported _rvx_native"
    """)
    assert result.returncode == 0, result.stderr


def test_import_error_says_why(tmp_path):
    # A compiled module that fails to load, found before the real one.
    (tmp_path / "rvx").mkdir()
    (tmp_path / "rvx" / "_engine.py").write_text("raise ImportError('simulated: undefined symbol')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    result = run_python("import rvx", env=env)
    assert result.returncode != 0
    message = result.stderr.strip().splitlines()[-1]
    assert message.startswith("ImportError: rvx cannot load its compiled module rvx._engine ")
    assert "simulated: undefined symbol" in message and "CPython 3.10 and later" in message and "pip install ." in message


def test_typed_package():
    assert os.path.exists(os.path.join(os.path.dirname(rvx.__file__), "py.typed"))


# ---------------------------------------------------------------- arguments


class Huge:
    """A collection longer than len() can tell."""

    def __len__(self):
        return 2**63


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((-1,), {}, ValueError, "dataset must be at least 0"),
        ((2**63,), {}, ValueError, "dataset must be at most"),
        ((1.5,), {}, TypeError, "dataset must be a dataset size"),
        ((None,), {}, TypeError, "dataset must be a dataset size"),
        ((True,), {}, TypeError, "not bool"),
        ((10, 0), {}, ValueError, "block_size must be at least 1"),
        ((10, -4), {}, ValueError, "block_size must be at least 1"),
        ((10, 4.0), {}, TypeError, "block_size must be an integer"),
        ((10, 4, -1), {}, ValueError, "seed must be at least 0"),
        ((10, 4, 2**64), {}, ValueError, "seed must be at most"),
        ((10, 4, "42"), {}, TypeError, "seed must be an integer, not str"),
        ((10, 4, 42, 1025), {}, ValueError, "rounds must be at most 1024"),
        ((10, 4, 42, -1), {}, ValueError, "rounds must be at least 0"),
        ((10,), {"num_replicas": 0}, ValueError, "num_replicas must be at least 1"),
        ((10,), {"num_replicas": 2, "rank": 2}, ValueError, "rank must be below num_replicas (2), got 2"),
        ((10,), {"num_replicas": 2, "rank": -1}, ValueError, "rank must be at least 0"),
        ((10,), {"rank": 1}, ValueError, "rank must be below num_replicas (1), got 1"),
        ((10,), {"drop_last": 1}, TypeError, "drop_last must be a bool"),
        ((np.float64(10),), {}, TypeError, "dataset must be a dataset size"),
        ((Huge(),), {}, ValueError, "len(dataset) must be at most"),
        ((np.int64(-1),), {}, ValueError, "dataset must be at least 0"),
        ((np.True_,), {}, TypeError, "not bool"),
        ((np.array(1.5),), {}, TypeError, "dataset must be an integer, not numpy.ndarray"),
        ((10, np.True_), {}, TypeError, "block_size must be an integer, not numpy.bool"),
        ((10, 2**1100), {}, ValueError, "block_size must be at most"),
        ((10, 4, -(2**1100)), {}, ValueError, "seed must be at least 0"),
        ((10, 4, np.uint64(2**64 - 1), np.int64(1025)), {}, ValueError, "rounds must be at most 1024"),
        ((10,), {"num_replicas": 2**1100}, ValueError, "num_replicas must be at most"),
        ((10,), {"num_replicas": np.int64(2), "rank": np.int64(2)}, ValueError, "rank must be below num_replicas (2)"),
        ((10,), {"drop_last": np.int64(1)}, TypeError, "drop_last must be a bool, not numpy.int64"),
        ((10,), {"drop_last": None}, TypeError, "drop_last must be a bool, not NoneType"),
    ],
)
def test_bad_arguments_are_named(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        RVXShuffle(*args, **kwargs)
    assert message in str(raised.value)


def test_dataset_by_length_and_by_size():
    assert len(RVXShuffle(range(17))) == len(RVXShuffle(17)) == len(RVXShuffle(np.int64(17))) == 17
    assert list(RVXShuffle(range(17), 4, 9)) == list(RVXShuffle(17, 4, 9))


class OneElement:
    """Like a one-element tensor: it has a length and converts to an integer."""

    def __len__(self):
        return 1

    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "dataset, size",
    [
        (17, 17),
        (np.int64(17), 17),
        (np.uint8(17), 17),
        (np.array(17), 17),  # a 0-d array is a number
        (range(17), 17),
        (np.arange(100), 100),  # an array is its samples, not a size
        (np.array([7]), 1),
        (np.zeros((5, 3)), 5),
        (OneElement(), 1),
        ([], 0),
    ],
)
def test_an_object_with_a_length_is_sized_by_it(dataset, size):
    assert RVXShuffle(dataset).dataset_size == size


def test_numpy_integers_and_bools_are_taken_as_python_ones():
    as_numpy = RVXShuffle(np.int64(100), np.int32(8), np.uint64(7), np.int16(9), num_replicas=np.int64(3),
                          rank=np.uint8(2), drop_last=np.bool_(True))
    as_python = RVXShuffle(100, 8, 7, 9, num_replicas=3, rank=2, drop_last=True)
    assert repr(as_numpy) == repr(as_python)
    assert type(as_numpy.drop_last) is bool and type(as_numpy.block_size) is int
    for sampler, epoch in ((as_numpy, np.int64(3)), (as_python, 3)):
        sampler.set_epoch(epoch)
    assert list(as_numpy) == list(as_python)
    assert [b.tolist() for b in as_numpy.batches(np.int64(5))] == [b.tolist() for b in as_python.batches(5)]
    assert list(as_numpy.for_worker(np.int64(1), np.int64(2))) == list(as_python.for_worker(1, 2))
    state = {name: np.bool_(v) if isinstance(v, bool) else np.int64(v) if isinstance(v, int) else v
             for name, v in as_python.state_dict().items()}
    as_numpy.load_state_dict(state | {"num_yielded": np.int64(4)})
    assert as_numpy.state_dict() == as_python.state_dict() | {"num_yielded": 4}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.set_epoch(2**1100), ValueError, "epoch must be at most"),
        (lambda s: s.set_epoch(np.True_), TypeError, "epoch must be an integer"),
        (lambda s: s.batches(2**1100), ValueError, "batch_size must be at most"),
        (lambda s: s.for_worker(0, 2**1100), ValueError, "num_workers must be at most"),
        (lambda s: s.load_state_dict(s.state_dict() | {"epoch": 2**1100}), ValueError, "state epoch must be at most"),
        (lambda s: s.load_state_dict(s.state_dict() | {"drop_last": np.int64(0)}), TypeError,
         "state drop_last must be a bool"),
    ],
)
def test_out_of_range_and_wrong_type_after_construction_are_named(call, error, message):
    sampler = RVXShuffle(100, 8, 1)
    before = sampler.state_dict()
    with pytest.raises(error) as raised:
        call(sampler)
    assert message in str(raised.value)
    assert sampler.state_dict() == before


def test_parameters_are_read_only_properties():
    sampler = RVXShuffle(100, 8, 7, 9, window=5, num_replicas=3, rank=2, drop_last=True)
    assert (sampler.dataset_size, sampler.block_size, sampler.seed, sampler.rounds, sampler.window,
            sampler.num_replicas, sampler.rank, sampler.drop_last, sampler.epoch) == (100, 8, 7, 9, 5, 3, 2, True, 0)
    with pytest.raises(AttributeError):
        sampler.epoch = 3
    assert repr(sampler).startswith(
        "RVXShuffle(100, block_size=8, seed=7, rounds=9, window=5, num_replicas=3, rank=2")


# ------------------------------------------------------------- global order


@needs_native
@settings(max_examples=60, deadline=None)
@given(n=st.integers(0, 300), block_size=st.integers(1, 70), seed=st.integers(0, 2**64 - 1),
       rounds=st.sampled_from([0, 1, 6, 7, 12]), epoch=st.integers(0, 2**64 - 1))
def test_global_order_is_the_native_sampler_with_the_mixed_seed(n, block_size, seed, rounds, epoch):
    sampler = RVXShuffle(n, block_size, seed, rounds, window=1)
    sampler.set_epoch(epoch)
    native = Sampler(n, block_size, SplitMix64.hash(seed, 0), rounds)
    native.set_epoch(epoch)
    expected = [native[p] for p in range(n)]
    assert global_order(n, block_size, seed, rounds, epoch, window=1) == expected
    for way in WAYS:
        assert served_by(sampler, way) == expected, way
    assert all(type(i) is int for i in sampler)


@pytest.mark.parametrize("rounds", [6, 12])
def test_large_dataset_spans_many_chunks(rounds):
    n, block_size = 100_003, 1000
    sampler = RVXShuffle(n, block_size, 5, rounds, window=1)
    sampler.set_epoch(2)
    served = np.fromiter(sampler, dtype=np.int64, count=n)
    assert served.tolist() == global_order(n, block_size, 5, rounds, 2, window=1)
    sampler.set_epoch(3)
    sampler.set_epoch(2)
    assert np.array_equal(served, np.concatenate(list(sampler.batches(4096))))
    # Runs of a block are never split where one native call's work ends.
    pairs = list(sampler.blocks())
    assert [block for block, _ in pairs] == list(dict.fromkeys(served // block_size))
    assert np.array_equal(served, np.concatenate([block * block_size + offsets for block, offsets in pairs]))


def test_batches_shape_and_type():
    batches = list(RVXShuffle(10, 4, 1).batches(4))
    assert [len(b) for b in batches] == [4, 4, 2]
    assert all(b.dtype == np.int64 and b.ndim == 1 for b in batches)
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        RVXShuffle(10).batches(0)


@pytest.mark.parametrize("rounds", [6, 5])
def test_blocks_load_each_block_once_per_epoch(rounds):
    n, block_size = 1000, 64
    sampler = RVXShuffle(n, block_size, 3, rounds)
    pairs = list(sampler.blocks())
    assert sorted(block for block, _ in pairs) == list(range(-(-n // block_size)))
    for block, offsets in pairs:
        length = min(block_size, n - block * block_size)
        assert sorted(offsets.tolist()) == list(range(length))


# ---------------------------------------------------------------- close seeds


@needs_native
def test_close_seeds_give_unrelated_orders():
    n, block_size, epochs = 4096, 256, 64
    orders = {}
    for seed in (42, 43):
        sampler = RVXShuffle(n, block_size, seed)
        for epoch in range(epochs):
            sampler.set_epoch(epoch)
            orders[seed, epoch] = tuple(sampler)
    shared_epochs = {orders[42, e] for e in range(epochs)} & {orders[43, e] for e in range(epochs)}
    assert not shared_epochs

    def intra_block_orders(seed):
        result = set()
        for epoch in range(epochs):
            shuffle = IOBlockShuffle(n, block_size, epoch_seed(seed, epoch))
            result.update(tuple(shuffle.get_intra_block_order(b)) for b in range(shuffle.num_blocks()))
        return result

    assert not intra_block_orders(42) & intra_block_orders(43)
    # Positions that serve the same index: about one per epoch by chance.
    identical = sum(a == b for e in range(epochs) for a, b in zip(orders[42, e], orders[43, e]))
    assert identical < 3 * epochs


@needs_native
def test_native_classes_share_orders_between_close_seeds():
    # What the mixing removes: seed 43 in epoch 0 is seed 42 in epoch 1.
    a, b = Sampler(4096, 256, 42), Sampler(4096, 256, 43)
    a.set_epoch(1)
    assert [a[p] for p in range(4096)] == [b[p] for p in range(4096)]


# -------------------------------------------------------------- rank shares


@pytest.mark.parametrize("n", [0, 1, 5, 97, 1000])
@pytest.mark.parametrize("num_replicas", [1, 2, 3, 7])
@pytest.mark.parametrize("drop_last", [False, True])
def test_ranks_serve_contiguous_shares_of_the_padded_order(n, num_replicas, drop_last):
    expected = padded(global_order(n, 16, 42, R, 1), num_replicas, drop_last)
    length = len(expected) // num_replicas
    shares = []
    for sampler in ranks(n, num_replicas, block_size=16, drop_last=drop_last):
        sampler.set_epoch(1)
        assert len(sampler) == length
        shares.append(list(sampler))
    assert [i for share in shares for i in share] == expected


# ---------------------------------------------------------------- iteration


@pytest.mark.parametrize("way", WAYS)
def test_iteration_keeps_the_epoch_it_started_with(way):
    n = 10_000
    sampler = RVXShuffle(n, 128, 1, window=1)  # blocks() in serving order
    if way == "iter":
        iterator = iter(sampler)
        first = [next(iterator) for _ in range(n // 2)]
    elif way == "batches":
        iterator = sampler.batches(1000)
        first = [i for _ in range(5) for i in next(iterator).tolist()]
    else:
        iterator = sampler.blocks()
        first = [b * 128 + o for _ in range(39) for b, offsets in [next(iterator)] for o in offsets.tolist()]
    sampler.set_epoch(1)
    rest = [i for item in iterator for i in served_by_item(item, way)]
    assert first + rest == global_order(n, 128, 1, R, 0, window=1)
    assert list(sampler) == global_order(n, 128, 1, R, 1, window=1)


def served_by_item(item, way):
    if way == "iter":
        return [item]
    if way == "batches":
        return item.tolist()
    block, offsets = item
    return [block * 128 + o for o in offsets.tolist()]


def test_memory_of_an_epoch_at_a_billion_samples_is_one_chunk():
    if SANITIZED:
        pytest.skip("under ASan the resident size holds shadow memory")
    result = run_python("""
        import resource
        from rvx import RVXShuffle
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        sampler = RVXShuffle(10**9, 1024, 7, num_replicas=4, rank=3)
        sampler.set_epoch(5)
        iterator = iter(sampler)
        first = [next(iterator) for _ in range(100_000)]
        batch = next(sampler.batches(65536))
        block, offsets = next(sampler.blocks())
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) * 1024 < 16 << 20


# ------------------------------------------------------------------- resume


def state_fields_are_plain(state):
    def plain(value):
        if isinstance(value, dict):
            return all(isinstance(k, str) and plain(v) for k, v in value.items())
        if isinstance(value, list):
            return all(plain(v) for v in value)
        return type(value) in (int, bool)

    return plain(state)


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("stop", [0, 1, 777, 8191, 8192, 8193, 12_000, 20_000])
def test_resume_continues_after_the_last_sample_served(way, stop):
    n = 20_000
    kwargs = dict(block_size=256, seed=9, num_replicas=1, rank=0)
    sampler = RVXShuffle(n, **kwargs)
    sampler.set_epoch(3)
    iterator = iter(sampler)
    served = [next(iterator) for _ in range(stop)]
    state = sampler.state_dict()
    assert state_fields_are_plain(state)
    # A whole share served is the start of the next epoch.
    expected = (4, 0) if stop == n else (3, stop)
    assert (state["epoch"], state["num_yielded"], state["seed"], state["dataset_size"]) == (*expected, 9, n)

    resumed = RVXShuffle(n, **kwargs)
    resumed.load_state_dict(pickle.loads(pickle.dumps(state)))
    assert resumed.state_dict() == state
    resumed.set_epoch(state["epoch"])  # a resumed loop sets the epoch it resumes: the state stays pending
    if stop < n:
        assert served + served_by(resumed, way) == global_order(n, 256, 9, R, 3)
        assert served_by(resumed, way) == global_order(n, 256, 9, R, 3)  # the next pass is whole again
        resumed.set_epoch(4)
    assert served_by(resumed, way) == global_order(n, 256, 9, R, 4)


@pytest.mark.parametrize("late", [False, True])
def test_a_state_taken_at_an_epochs_end_resumes_in_the_next_epoch(late):
    # A loop that resumes with the epoch it had finished gets nothing more of
    # it; a framework that makes its iterator before set_epoch gets the next.
    sampler = RVXShuffle(600, 16, 4)
    sampler.set_epoch(3)
    list(sampler)
    state = sampler.state_dict()
    assert (state["epoch"], state["num_yielded"]) == (4, 0)
    resumed = RVXShuffle(600, 16, 4)
    resumed.load_state_dict(state)
    if late:
        iterator = iter(resumed)
        assert next(iterator) == global_order(600, 16, 4, R, 4)[0]
        resumed.set_epoch(4)
        assert [global_order(600, 16, 4, R, 4)[0], *iterator] == global_order(600, 16, 4, R, 4)
    else:
        resumed.set_epoch(3)
        assert list(resumed) == [] and resumed.state_dict() == state
        resumed.set_epoch(4)
        assert list(resumed) == global_order(600, 16, 4, R, 4)
        # A stateful DataLoader loads the state when its iterator is made,
        # after the loop has set the epoch it had finished.
        loop = RVXShuffle(600, 16, 4)
        loop.set_epoch(3)
        loop.load_state_dict(state)
        assert list(loop) == list(loop) == []
        loop.set_epoch(4)
        assert list(loop) == global_order(600, 16, 4, R, 4)


@pytest.mark.parametrize("way", WAYS)
def test_an_iteration_takes_its_epoch_and_resume_point_at_its_first_value(way):
    # Frameworks make a loader's iterator, then call set_epoch; a DataLoader
    # may make an iterator it never advances. Neither may take the resume point.
    sampler = RVXShuffle(5000, 64, 2, window=1)  # blocks() in serving order
    sampler.load_state_dict(sampler.state_dict() | {"num_yielded": 1000})
    make = {"iter": iter, "batches": lambda s: s.batches(7), "blocks": RVXShuffle.blocks}[way]
    unused = make(sampler)
    assert served_by(sampler, way) == global_order(5000, 64, 2, R, 0, window=1)[1000:]
    del unused
    late = make(sampler)
    sampler.set_epoch(1)
    served = [i for item in late for i in (served_by_item(item, way) if way != "blocks" else
                                           [item[0] * 64 + o for o in item[1].tolist()])]
    assert served == global_order(5000, 64, 2, R, 1, window=1)


def test_state_counts_batches_and_blocks_handed_out():
    sampler = RVXShuffle(1000, 100, 1)
    batches = sampler.batches(64)
    next(batches), next(batches)
    assert sampler.state_dict()["num_yielded"] == 128
    blocks = sampler.blocks()
    next(blocks)
    assert sampler.state_dict()["num_yielded"] == 100
    sampler.set_epoch(1)
    assert sampler.state_dict()["num_yielded"] == 0


@pytest.mark.parametrize("loaded", [None, {"num_replicas": 2, "num_yielded": 20},
                                    {"num_replicas": 1, "num_yielded": 30}, {"num_replicas": 3, "num_yielded": 10}])
@pytest.mark.parametrize("count", [0, 1, 17, "all"])
def test_start_state_advanced_by_what_was_served_is_the_state(loaded, count):
    # A consumer that runs ahead of its own (BlockReader) reports
    # advanced_state(start_state(), served): the sampler's own state after
    # it has served as many.
    sampler = RVXShuffle(100, 8, 1, num_replicas=2, rank=1)
    sampler.set_epoch(4)
    if loaded is not None:
        sampler.load_state_dict(sampler.state_dict() | loaded)
    start = sampler.start_state()
    iterator = iter(sampler)
    count = len(sampler) - start["num_yielded"] if count == "all" else count
    for _ in range(count):
        next(iterator)
    assert sampler.advanced_state(start, count) == sampler.state_dict()
    # Once a pass has begun, the next one serves the share of its layout whole.
    assert sampler.start_state() == (start | {"num_yielded": 0} if count else start)


def test_loading_a_state_for_another_epoch_then_moving_on():
    sampler = RVXShuffle(100, 8, 1)
    state = sampler.state_dict() | {"epoch": 5, "num_yielded": 40}
    sampler.load_state_dict(state)
    assert sampler.epoch == 5
    sampler.set_epoch(6)  # another epoch: the loaded position no longer applies
    assert list(sampler) == global_order(100, 8, 1, R, 6)


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"dataset_size": 101}, ValueError, "state dataset_size 101 does not match this sampler's dataset_size 100"),
        ({"block_size": 16}, ValueError, "state block_size 16 does not match"),
        ({"seed": 2}, ValueError, "state seed 2 does not match"),
        ({"rounds": 7}, ValueError, "state rounds 7 does not match"),
        ({"window": 2}, ValueError, f"state window 2 does not match this sampler's window {rvx.DEFAULT_WINDOW}"),
        ({"window": 0}, ValueError, "state window 0 does not match"),
        ({"num_yielded": 101}, ValueError, "state num_yielded 101 exceeds the 100 samples of a rank's share"),
        ({"num_yielded": -1}, ValueError, "state num_yielded must be at least 0"),
        ({"num_yielded": "3"}, TypeError, "state num_yielded must be an integer"),
        ({"epoch": None}, TypeError, "state epoch must be an integer"),
        ({"num_replicas": 0}, ValueError, "state num_replicas must be at least 1"),
        ({"drop_last": "no"}, TypeError, "state drop_last must be a bool"),
        ({"resumed_from": 3}, TypeError, "state resumed_from must be a list"),
        ({"resumed_from": [{"num_replicas": 2, "drop_last": False, "num_yielded": 51}]}, ValueError,
         "state resumed_from[0] num_yielded 51 exceeds the 50 samples"),
    ],
)
def test_state_that_does_not_fit_is_refused_and_changes_nothing(change, error, message):
    sampler = RVXShuffle(100, 8, 1)
    sampler.set_epoch(2)
    before = sampler.state_dict()
    with pytest.raises(error) as raised:
        sampler.load_state_dict(before | change)
    assert message in str(raised.value)
    assert sampler.state_dict() == before and list(sampler) == global_order(100, 8, 1, R, 2)


@pytest.mark.parametrize("missing", ["seed", "epoch", "num_yielded", "num_replicas", "drop_last"])
def test_state_missing_a_field_is_refused(missing):
    sampler = RVXShuffle(100)
    state = sampler.state_dict()
    del state[missing]
    with pytest.raises((ValueError, TypeError), match=missing):
        sampler.load_state_dict(state)


# ----------------------------------------------------------- elastic resume


def elastic_check(n, layouts, final_replicas, final_drop_last, seed=5, epoch=2, window=1):
    """Runs an epoch over successive jobs: each of `layouts` (num_replicas,
    drop_last, samples per rank) serves its part and saves rank 0's state;
    then a job of `final_replicas` ranks finishes the epoch. Returns the
    positions of the global order served by each job."""
    order = windowed_order(n, 8, window, seed, R, epoch)
    position = {index: p for p, index in enumerate(order)}
    state, jobs = None, []
    for num_replicas, drop_last, count in layouts:
        served, states = [], []
        if state is not None and state["epoch"] != epoch:
            return jobs, None  # every rank had served its whole share: the state is the next epoch's start
        for sampler in ranks(n, num_replicas, block_size=8, seed=seed, drop_last=drop_last, window=window):
            if state is not None:
                sampler.load_state_dict(state)
            sampler.set_epoch(epoch)
            iterator = iter(sampler)
            served += [position[next(iterator)] for _ in range(min(count, len(sampler) - sampler.state_dict()["num_yielded"]))]
            states.append(sampler.state_dict())
        # Every rank's state is the same apart from nothing: any one is enough.
        assert all(s == states[0] for s in states)
        state = states[0]
        jobs.append(served)
    if state["epoch"] != epoch:
        return jobs, None
    final = []
    for sampler in ranks(n, final_replicas, block_size=8, seed=seed, drop_last=final_drop_last, window=window):
        sampler.load_state_dict(state)
        sampler.set_epoch(epoch)
        final.append([position[i] for i in sampler])
    return jobs, final


@settings(max_examples=150, deadline=None)
@given(
    n=st.integers(0, 120),
    layouts=st.lists(st.tuples(st.integers(1, 9), st.booleans(), st.integers(0, 40)), min_size=1, max_size=3),
    final_replicas=st.integers(1, 9),
    final_drop_last=st.booleans(),
)
def test_elastic_resume_serves_the_rest_exactly_once(n, layouts, final_replicas, final_drop_last):
    # Each job runs on another layout than the one before (the same layout
    # continues each rank's own share: test_resume_on_the_same_ranks).
    shapes = [(replicas, drop_last) for replicas, drop_last, _ in layouts] + [(final_replicas, final_drop_last)]
    assume(all(a != b for a, b in zip(shapes, shapes[1:])))
    jobs, final = elastic_check(n, layouts, final_replicas, final_drop_last)
    served_before = {p for job in jobs for p in job}
    if final is None:
        # Every rank served its whole share of the last layout: the epoch is
        # over (under drop_last, without its dropped tail) and the state is
        # the next epoch's start.
        return
    after = [p for share in final for p in share]
    rest = sorted(set(range(n)) - served_before)
    # Nothing served before is served again.
    assert not served_before & set(after)
    # The rest, in order, dealt out like a fresh epoch: padding or dropping
    # touches only the rest.
    assert after == padded(rest, final_replicas, final_drop_last)
    assert len({len(share) for share in final}) <= 1


@pytest.mark.parametrize("n, num_replicas, drop_last, stop", [(3, 2, False, 1), (1001, 4, False, 100),
                                                             (1001, 4, True, 250), (10, 3, False, 4)])
def test_resume_on_the_same_ranks(n, num_replicas, drop_last, stop):
    expected = padded(global_order(n, 8, 5, R, 0), num_replicas, drop_last)
    length = len(expected) // num_replicas
    for rank, sampler in enumerate(ranks(n, num_replicas, block_size=8, seed=5, drop_last=drop_last)):
        iterator = iter(sampler)
        first = [next(iterator) for _ in range(stop)]
        resumed = RVXShuffle(n, 8, 5, num_replicas=num_replicas, rank=rank, drop_last=drop_last)
        resumed.load_state_dict(sampler.state_dict())
        if stop < length:
            assert first + list(resumed) == expected[rank * length:(rank + 1) * length]
        else:  # a whole share served: the state is the next epoch's start
            assert first == expected[rank * length:(rank + 1) * length] and resumed.epoch == 1
            assert list(resumed) == padded(global_order(n, 8, 5, R, 1), num_replicas, drop_last)[
                rank * length:(rank + 1) * length]


@pytest.mark.parametrize("window", [1, 3, 40])
def test_elastic_resume_mid_epoch_two_ranks_to_three(window):
    n = 1001
    jobs, final = elastic_check(n, [(2, False, 300)], 3, False, window=window)
    assert len(jobs[0]) == 600
    # The rest is the positions 300..500 and 801..1000 (401 samples), dealt
    # out in order to three shares of 134: the last one is padded with 300.
    assert sorted(jobs[0] + [p for share in final for p in share]) == sorted([*range(n), 300])
    assert final[0][:2] == [300, 301] and final[1][0] == 434 and final[2][-2:] == [1000, 300]


# ------------------------------------------------------------------ windows


def served_by_windows(sampler, min_samples=None):
    """What a reader serves from windows(): each window's reads joined, then
    gathered at its order."""
    served = []
    for part in sampler.windows(min_samples):
        reads = [np.arange(first, first + length) for first, length in zip(part.firsts, part.lengths)]
        served += np.concatenate(reads)[part.order].tolist()
    return served


@pytest.mark.parametrize("window", [1, 2, 7, 10_000])
@pytest.mark.parametrize("num_replicas, drop_last", [(1, False), (3, False), (3, True)])
@pytest.mark.parametrize("way", [*WAYS, "windows", "joined", "joined-growing"])
def test_windowed_shares_resume_and_read_window_by_window(window, num_replicas, drop_last, way):
    n, block_size = 1003, 8
    expected = padded(windowed_order(n, block_size, window, 4, R, 1), num_replicas, drop_last)
    for rank, sampler in enumerate(ranks(n, num_replicas, block_size=block_size, seed=4, window=window,
                                         drop_last=drop_last)):
        sampler.set_epoch(1)
        length = len(sampler)
        share = expected[rank * length:(rank + 1) * length]
        first = list(itertools.islice(iter(sampler), 100))
        resumed = RVXShuffle(n, block_size, 4, window=window, num_replicas=num_replicas, rank=rank,
                             drop_last=drop_last)
        resumed.load_state_dict(pickle.loads(pickle.dumps(sampler.state_dict())))
        if way.startswith("joined"):
            # Consecutive windows joined into at least 50 samples, or a
            # number that grows from one window to the next.
            sizes = itertools.count(1, 37)
            rest = served_by_windows(resumed, 50 if way == "joined" else lambda: next(sizes))
        elif way == "windows":
            rest = served_by_windows(resumed)
        else:
            rest = served_by(resumed, way)
        if way == "blocks" and window > 1:
            # A window's samples are interleaved: blocks() lists each of its
            # blocks once, with what that block serves there.
            assert sorted(first + rest) == sorted(share)
        else:
            assert first + rest == share


@pytest.mark.parametrize("window", [1, 3])
def test_joined_windows_are_whole_windows_of_at_least_the_size_asked(window):
    sampler = RVXShuffle(1000, 4, 3, window=window)
    single = list(sampler.windows())
    joined = list(sampler.windows(min_samples=np.int64(100)))
    assert all(len(part.order) >= 100 for part in joined[:-1])
    # Each joined window lists the reads of whole windows, one after the other.
    assert np.concatenate([part.blocks for part in joined]).tolist() == [b for part in single
                                                                          for b in part.blocks.tolist()]
    for bad, error in ((0, ValueError), (True, TypeError), (2.5, TypeError)):
        with pytest.raises(error, match="min_samples"):
            sampler.windows(bad)
    with pytest.raises(ValueError, match="min_samples must be at least 1"):
        next(sampler.windows(lambda: 0))


@pytest.mark.parametrize("window", [2, 5])
def test_blocks_of_a_window_are_read_once_each(window):
    sampler = RVXShuffle(500, 4, 3, window=window)
    per_window = [part.blocks.tolist() for part in sampler.windows()]
    assert all(len(set(blocks)) == len(blocks) for blocks in per_window)
    assert sorted(b for blocks in per_window for b in blocks) == list(range(125))
    assert [block for block, _ in sampler.blocks()] == [b for blocks in per_window for b in blocks]


@pytest.mark.parametrize("window", [1, 3])
@pytest.mark.parametrize("kwargs", [{}, {"num_replicas": 3, "rank": 2}, {"num_replicas": 2, "rank": 1,
                                                                        "drop_last": True}])
def test_sampler_item_is_the_position_in_the_share(window, kwargs):
    sampler = RVXShuffle(203, 4, 9, window=window, **kwargs)
    sampler.set_epoch(5)
    share = list(sampler)
    assert [sampler[i] for i in range(len(share))] == share
    assert [sampler[-i] for i in range(1, len(share) + 1)] == share[::-1]
    assert sampler[np.int64(3)] == share[3]
    parts = [sampler.for_worker(w, 3) for w in range(3)]
    assert [part[i] for part in parts for i in range(len(part))] == share
    for bad in (len(share), -len(share) - 1, 2**70):
        with pytest.raises(IndexError, match=f"sampler index {bad} out of range for a share of {len(share)}"):
            sampler[bad]
    for bad in ("1", 1.0, slice(0, 2)):
        with pytest.raises(TypeError, match="sampler indices must be integers"):
            sampler[bad]  # type: ignore[index]


def test_a_state_from_before_windows_loads_as_one_block_windows():
    old = RVXShuffle(100, 4, 3, window=1).state_dict()
    del old["window"]
    RVXShuffle(100, 4, 3, window=1).load_state_dict(old)
    with pytest.raises(ValueError, match="state window 1 does not match this sampler's window 2"):
        RVXShuffle(100, 4, 3, window=2).load_state_dict(old)


# ------------------------------------------------------- copies and workers


DUPLICATES = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": lambda s: pickle.loads(pickle.dumps(s))}


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
@pytest.mark.parametrize("drawn", [0, 1234, 2500])
def test_a_copy_serves_what_the_next_iteration_would(duplicate, drawn):
    # DataLoader workers receive copies: one made after the main process has
    # iterated the sampler (partly or wholly) must still serve the epoch.
    sampler = RVXShuffle(5000, 64, 3, num_replicas=2, rank=1)
    sampler.set_epoch(4)
    share = global_order(5000, 64, 3, R, 4)[2500:]
    iterator = iter(sampler)
    first = [next(iterator) for _ in range(drawn)]
    state = sampler.state_dict()
    twin = duplicate(sampler)
    assert list(twin) == share
    twin.set_epoch(9)
    assert sampler.epoch == 4 and sampler.state_dict() == state
    assert first + list(iterator) == share


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
def test_a_copy_of_a_resumed_sampler_serves_the_rest(duplicate):
    sampler = RVXShuffle(5000, 64, 3, num_replicas=2, rank=1)
    sampler.set_epoch(4)
    sampler.load_state_dict(sampler.state_dict() | {"num_yielded": 700})
    assert list(duplicate(sampler)) == global_order(5000, 64, 3, R, 4)[3200:]


def test_set_epoch_with_the_current_epoch_keeps_the_running_iteration():
    # A framework creates the loader's iterator, then calls set_epoch with
    # the epoch the sampler is in: progress must survive for a checkpoint.
    sampler = RVXShuffle(1000, 16, 5)
    iterator = iter(sampler)
    first = [next(iterator) for _ in range(100)]
    sampler.set_epoch(0)
    assert sampler.state_dict()["num_yielded"] == 100
    resumed = RVXShuffle(1000, 16, 5)
    resumed.load_state_dict(sampler.state_dict())
    resumed.set_epoch(0)
    assert first + list(resumed) == list(sampler)
    sampler.set_epoch(1)
    assert sampler.state_dict()["num_yielded"] == 0


@pytest.mark.parametrize("num_workers", [1, 2, 3, 8])
@pytest.mark.parametrize("start", [0, 333])
@pytest.mark.parametrize("batch_size", [1, 32, 100])
def test_worker_parts_split_the_share_once(num_workers, start, batch_size):
    sampler = RVXShuffle(1000, 32, 8, num_replicas=3, rank=1)
    sampler.set_epoch(2)
    if start:
        sampler.load_state_dict(sampler.state_dict() | {"num_yielded": start})
    parts = [sampler.for_worker(w, num_workers, batch_size=batch_size) for w in range(num_workers)]
    assert sum(len(part) for part in parts) == 334 - start
    # Whole batches in every part but the last: as many batches as the share's.
    assert sum(-(-len(part) // batch_size) for part in parts) == -(-(334 - start) // batch_size)
    share = global_order(1000, 32, 8, R, 2)[334:668]
    assert [i for part in parts for i in part] == share[start:]
    assert [i for part in parts for i in served_by(part, "blocks")] == share[start:]
    assert list(sampler) == share[start:]  # the parts leave the sampler as it was


def test_worker_part_outside_a_worker_is_the_whole_share():
    sampler = RVXShuffle(100, 8, 1)
    assert list(sampler.for_worker()) == list(sampler)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1, None), TypeError, "both worker_id and num_workers"),
        ((2, 2), ValueError, "worker_id must be below num_workers (2), got 2"),
        ((0, 0), ValueError, "num_workers must be at least 1"),
    ],
)
def test_worker_part_arguments(args, error, message):
    with pytest.raises(error) as raised:
        RVXShuffle(100).for_worker(*args)
    assert message in str(raised.value)


def test_worker_part_has_no_state_and_cannot_split_again():
    part = RVXShuffle(100).for_worker(0, 2)
    with pytest.raises(TypeError, match="take state_dict"):
        part.state_dict()
    with pytest.raises(TypeError, match="load the state"):
        part.load_state_dict({})
    with pytest.raises(ValueError, match="already a worker's part"):
        part.for_worker(0, 2)


# ------------------------------------------------ rank and world size by default
# The sampler asks rvx.shuffle._process_group for torch.distributed's world
# size and rank; these tests set its answer as an initialised process group
# would give it. Real process groups: tests/pytorch/test_torchrun.py.


@pytest.fixture
def group(monkeypatch):
    """group.now = (world size, rank) of the process group, None before it exists."""
    class Group:
        now = None

    monkeypatch.setattr(rvx.shuffle, "_process_group", lambda: Group.now)
    return Group


@pytest.mark.parametrize("way", WAYS)
def test_sampler_built_before_the_process_group_serves_its_rank_share(group, way):
    n, world = 1001, 3
    shares = []
    for rank in range(world):
        group.now = None
        sampler = RVXShuffle(n, 16, 7)  # as in a model's __init__, before init_process_group
        assert (sampler.num_replicas, sampler.rank) == (1, 0)
        group.now = (world, rank)
        assert (sampler.num_replicas, sampler.rank, len(sampler)) == (world, rank, 334)
        shares.append(served_by(sampler, way))
        assert sampler.state_dict()["num_replicas"] == world
    assert [i for share in shares for i in share] == padded(global_order(n, 16, 7, R, 0), world, False)


def test_ranks_given_explicitly_are_kept(group):
    sampler = RVXShuffle(100, 16, 7, num_replicas=1, rank=0)
    group.now = (2, 1)
    assert list(sampler) == global_order(100, 16, 7, R, 0)
    group.now = (4, 3)
    assert RVXShuffle(100, 16, 7, num_replicas=8).rank == 3
    assert RVXShuffle(100, 16, 7, rank=1).num_replicas == 4
    group.now = None
    with pytest.raises(ValueError, match=r"rank must be below num_replicas \(1\), got 2"):
        RVXShuffle(100, rank=2)


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
def test_a_copy_keeps_the_ranks_of_the_group_it_was_made_in(group, duplicate):
    group.now = None
    sampler = RVXShuffle(1000, 16, 7)
    early = duplicate(sampler)  # made before the group: reads it later, like the original
    group.now = (2, 1)
    worker_part = sampler.for_worker(0, 1)
    late = duplicate(sampler)
    share = global_order(1000, 16, 7, R, 0)[500:]
    group.now = None  # a worker process started without the process group
    assert list(late) == list(worker_part) == share
    assert list(early) == global_order(1000, 16, 7, R, 0)
    group.now = (2, 1)
    assert list(early) == share


@pytest.mark.parametrize("saved_world", [2, 3])
def test_state_loaded_before_the_process_group_resumes_under_it(group, saved_world):
    """A state saved by 2 ranks continues where each stopped; one saved by 3
    ranks is dealt out afresh to 2, serving the rest once."""
    n, stop = 1001, 100
    states, served = [], []
    for rank in range(saved_world):
        sampler = RVXShuffle(n, 16, 7, num_replicas=saved_world, rank=rank)
        iterator = iter(sampler)
        served += [next(iterator) for _ in range(stop)]
        states.append(sampler.state_dict())
    rest = []
    for rank in range(2):
        group.now = None
        resumed = RVXShuffle(n, 16, 7)
        resumed.load_state_dict(states[rank])
        group.now = (2, rank)
        explicit = RVXShuffle(n, 16, 7, num_replicas=2, rank=rank)
        explicit.load_state_dict(states[rank])
        assert resumed.state_dict() == explicit.state_dict()
        share = list(resumed)
        assert share == list(explicit)
        rest += share
    if saved_world == 2:
        assert served[:stop] + rest[:len(rest) // 2] + served[stop:] + rest[len(rest) // 2:] == \
            padded(global_order(n, 16, 7, R, 0), 2, False)
    else:
        assert not set(served) & set(rest) and set(served) | set(rest) == set(range(n))


@given(st.integers(1, 5000), st.integers(1, 64), st.integers(1, 8), st.lists(st.integers(0, 3), min_size=1, max_size=6))
@settings(max_examples=30, deadline=None)
def test_a_sampler_moved_between_epochs_serves_each_as_a_fresh_one(size, block_size, window, epochs):
    # The sampler keeps one order per epoch; moving on, back, or through a
    # copy must never serve another epoch's.
    moving = RVXShuffle(size, block_size, seed=9, window=window)
    for epoch in epochs:
        moving.set_epoch(epoch)
        fresh = RVXShuffle(size, block_size, seed=9, window=window)
        fresh.set_epoch(epoch)
        positions = range(0, size, max(1, size // 7))
        assert [moving[p] for p in positions] == [fresh[p] for p in positions]
        assert list(copy.copy(moving)) == list(pickle.loads(pickle.dumps(moving))) == list(fresh)
