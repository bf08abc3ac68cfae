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
            workers = max(1, num_workers)
            parts = [share[length * w // workers:length * (w + 1) // workers] for w in range(workers)]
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
