"""rvx.BlockReader as a DataLoader's iterable dataset: every rank's share
exactly once per epoch, each worker's contiguous part in the sampler's order,
exact resume through the stateful DataLoader, read failures raised in the
training process, and no reader thread or worker left behind."""

import multiprocessing
import pickle
import threading
import time

import numpy as np
import pytest
import torch
from orders import global_order, padded
from reads import ArrayRead, FailingRead
from torch.utils.data import DataLoader, IterableDataset

from rvx import BlockReader, RVXShuffle

N, BLOCK, SEED, BATCH = 2003, 64, 5, 50


def make_loader(sampler, num_workers, mode, context=None, loader_class=DataLoader, read=None):
    """A loader over a BlockReader: records batched by the DataLoader ("records")
    or batches cut by the reader ("batches")."""
    read = read or ArrayRead(np.arange(sampler.dataset_size))
    if mode == "records":
        reader = BlockReader(sampler, read)
        return loader_class(reader, batch_size=BATCH, num_workers=num_workers, multiprocessing_context=context)
    reader = BlockReader(sampler, read, batch_size=BATCH)
    return loader_class(reader, batch_size=None, num_workers=num_workers, multiprocessing_context=context)


def worker_parts(share, workers, unit):
    """The workers' contiguous parts of a share, each starting a whole number
    of `unit`s (batches, in batch mode) after the share's start."""
    units = -(-len(share) // unit)
    return [share[min(len(share), units * w // workers * unit):min(len(share), units * (w + 1) // workers * unit)]
            for w in range(workers)]


def by_worker(batches, part_lengths):
    """Undoes the DataLoader's round-robin over workers: the records each
    worker served, given how many each had to serve."""
    left = [-(-length // BATCH) for length in part_lengths]
    served = [[] for _ in part_lengths]
    worker = 0
    for batch in batches:
        while left[worker] == 0:
            worker = (worker + 1) % len(left)
        served[worker] += batch.tolist()
        left[worker] -= 1
        worker = (worker + 1) % len(left)
    return served


def test_a_reader_is_an_iterable_dataset():
    reader = BlockReader(RVXShuffle(10, 4, 1), ArrayRead(np.arange(10)))
    assert isinstance(reader, IterableDataset)
    assert isinstance(pickle.loads(pickle.dumps(reader)), IterableDataset)


@pytest.mark.parametrize("replicas, num_workers, context", [
    (1, 0, None), (3, 0, None), (1, 2, "fork"), (3, 2, "fork"), (2, 4, "fork"), (2, 2, "spawn"),
])
@pytest.mark.parametrize("mode", ["records", "batches"])
def test_ranks_and_workers_serve_each_share_once_in_order(replicas, num_workers, context, mode):
    for epoch in range(2):
        order = padded(global_order(N, BLOCK, SEED, epoch), replicas)
        length = len(order) // replicas
        for rank in range(replicas):
            sampler = RVXShuffle(N, BLOCK, SEED, num_replicas=replicas, rank=rank)
            loader = make_loader(sampler, num_workers, mode, context)
            sampler.set_epoch(epoch)
            batches = list(loader)
            share = order[rank * length:(rank + 1) * length]
            parts = worker_parts(share, max(1, num_workers), BATCH if mode == "batches" else 1)
            assert by_worker(batches, [len(part) for part in parts]) == parts


def run(loader, sampler, epochs, stop=None):
    """Batches served per epoch; with stop=(epoch, k), stop after k batches of
    that epoch and return the loader's state too."""
    served = []
    for epoch in epochs:
        sampler.set_epoch(epoch)
        for step, batch in enumerate(loader):
            served.append(batch.tolist())
            if stop == (epoch, step + 1):
                return served, loader.state_dict()
    return served, None


@pytest.mark.parametrize("num_workers", [0, 2])
@pytest.mark.parametrize("mode, stop", [
    ("records", (0, 1)), ("records", (0, 17)), ("records", (1, 2)), ("records", (1, 39)),
    ("batches", (0, 9)), ("batches", (1, 40)),
])
def test_stateful_loader_resumes_exactly(num_workers, mode, stop):
    stateful = pytest.importorskip("torchdata.stateful_dataloader").StatefulDataLoader

    def make():
        sampler = RVXShuffle(N, BLOCK, SEED)
        return make_loader(sampler, num_workers, mode, loader_class=stateful), sampler

    expected, _ = run(*make(), range(2))
    first, state = run(*make(), range(2), stop=stop)
    assert state is not None
    loader, sampler = make()
    loader.load_state_dict(pickle.loads(pickle.dumps(state)))
    rest, _ = run(loader, sampler, range(stop[0], 2))
    assert first + rest == expected


@pytest.mark.parametrize("num_workers", [0, 2])
@pytest.mark.parametrize("short, error, message", [
    (None, OSError, "Input/output error"),
    (7, ValueError, "returned 7 records instead of"),
])
def test_a_failing_read_is_raised_in_the_training_process(num_workers, short, error, message):
    sampler = RVXShuffle(N, BLOCK, SEED)
    block, _ = list(RVXShuffle(N, BLOCK, SEED).blocks())[5]
    read = FailingRead(np.arange(N), block * BLOCK + 3, short)
    loader = make_loader(sampler, num_workers, "records", read=read)
    with pytest.raises(error, match=message) as caught:
        for _ in loader:
            pass
    text = str(caught.value) + " ".join(getattr(caught.value, "__notes__", []))
    assert f"block {block} " in text
    assert not [t for t in threading.enumerate() if t.name == "rvx-block-reader"]


@pytest.mark.parametrize("num_workers", [0, 2])
def test_early_exit_leaves_no_thread_or_worker_behind(num_workers):
    earlier = set(multiprocessing.active_children())
    sampler = RVXShuffle(N, BLOCK, SEED)
    loader = make_loader(sampler, num_workers, "records")
    for step, _ in enumerate(loader):
        if step == 3:
            break
    assert not [t for t in threading.enumerate() if t.name == "rvx-block-reader"]
    deadline = time.monotonic() + 30
    while set(multiprocessing.active_children()) - earlier and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not set(multiprocessing.active_children()) - earlier


# ------------------------------------------------ framework cases made exact or loud

def stateful_loader():
    return pytest.importorskip("torchdata.stateful_dataloader").StatefulDataLoader


@pytest.mark.parametrize("saved, resumed", [(2, 3), (3, 2)])
def test_a_workers_state_is_refused_on_another_number_of_ranks(saved, resumed):
    loader = make_loader(RVXShuffle(N, BLOCK, SEED, num_replicas=saved, rank=0), 2, "records",
                         loader_class=stateful_loader())
    for step, _ in enumerate(loader):
        if step == 4:
            break
    state = loader.state_dict()
    loader = make_loader(RVXShuffle(N, BLOCK, SEED, num_replicas=resumed, rank=0), 2, "records",
                         loader_class=stateful_loader())
    loader.load_state_dict(state)
    with pytest.raises(ValueError, match=f"resumes only on the same ranks.*resume on {saved} ranks"):
        next(iter(loader))


@pytest.mark.parametrize("saved, resumed", [(2, 3), (3, 2)])
def test_a_stateful_loader_without_workers_resumes_on_another_number_of_ranks(saved, resumed):
    # Without workers the reader's state is a sampler state: elastic resume
    # serves what no rank had served, each record once.
    served = []
    for rank in range(saved):
        loader = make_loader(RVXShuffle(N, BLOCK, SEED, num_replicas=saved, rank=rank), 0, "batches",
                             loader_class=stateful_loader())
        for step, batch in enumerate(loader):
            served += batch.tolist()
            if step == 4:
                break
        state = loader.state_dict()  # every rank's is the same: any one resumes the job
    rest = []
    for rank in range(resumed):
        loader = make_loader(RVXShuffle(N, BLOCK, SEED, num_replicas=resumed, rank=rank), 0, "batches",
                             loader_class=stateful_loader())
        loader.load_state_dict(state)
        rest += [i for batch in loader for i in batch.tolist()]
    assert len(set(served)) == len(served) and not set(served) & set(rest)
    assert set(served) | set(rest) == set(range(N))


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_the_readers_own_state_is_refused_while_a_plain_loaders_workers_serve_it(context):
    sampler = RVXShuffle(N, BLOCK, SEED)
    loader = make_loader(sampler, 2, "batches", context)
    reader = loader.dataset
    iterator = iter(loader)
    for _ in range(7):
        next(iterator)
    with pytest.raises(RuntimeError, match="cannot see what they served.*StatefulDataLoader"):
        reader.state_dict()
    del iterator
    reader.set_epoch(1)  # the start of an epoch not yet served is a true state
    expected = RVXShuffle(N, BLOCK, SEED)
    expected.set_epoch(1)
    assert reader.state_dict() == expected.state_dict()


@pytest.mark.parametrize("mode", ["records", "batches"])
def test_persistent_workers_take_up_the_readers_set_epoch(mode):
    sampler = RVXShuffle(N, BLOCK, SEED)
    read = ArrayRead(np.arange(N))
    reader = BlockReader(sampler, read) if mode == "records" else BlockReader(sampler, read, batch_size=BATCH)
    loader = DataLoader(reader, batch_size=BATCH if mode == "records" else None, num_workers=2,
                        persistent_workers=True)
    for epoch in range(3):
        reader.set_epoch(epoch)
        share = global_order(N, BLOCK, SEED, epoch)
        parts = worker_parts(share, 2, BATCH if mode == "batches" else 1)
        assert by_worker(list(loader), [len(part) for part in parts]) == parts


def test_persistent_workers_warn_once_when_the_epoch_never_reaches_them(capfd):
    # sampler.set_epoch changes the copy in this process only: the workers
    # serve epoch 0 again, and say so (on their standard error), once.
    # Spawned, they print their warnings, which pytest records here.
    sampler = RVXShuffle(N, BLOCK, SEED)
    loader = DataLoader(BlockReader(sampler, ArrayRead(np.arange(N)), batch_size=BATCH), batch_size=None,
                        num_workers=2, persistent_workers=True, multiprocessing_context="spawn")
    epochs = []
    for epoch in range(3):
        sampler.set_epoch(epoch)
        epochs.append(torch.cat(list(loader)).tolist())
    assert epochs[0] == epochs[1] == epochs[2]
    del loader
    assert capfd.readouterr().err.count("rvx.BlockReader is serving epoch 0 again") == 1
