"""BlockReader's transform under DataLoader workers: it runs in the workers,
and the epoch, and the stateful loader's resume, are those of the reader
without it."""

import os

import numpy as np
import pytest
import torch
from reads import ArrayRead
from torch.utils.data import DataLoader

from rvx import BlockReader, RVXShuffle

N, BLOCK, BATCH = 1500, 16, 25


def decode(record):
    """Stands for a JPEG decode: the record and the process that decoded it."""
    return torch.tensor([int(record), os.getpid()])


def decode_batch(batch):
    return torch.stack([torch.as_tensor(batch), torch.full((len(batch),), os.getpid())], dim=1)


@pytest.mark.parametrize("context", ["fork", "spawn"])
@pytest.mark.parametrize("mode", ["records", "batches"])
def test_the_transform_runs_in_the_workers_and_the_epoch_is_exact(context, mode):
    sampler = RVXShuffle(N, BLOCK, 3)
    read = ArrayRead(np.arange(N))
    if mode == "records":
        reader = BlockReader(sampler, read, transform=decode)
        loader = DataLoader(reader, batch_size=BATCH, num_workers=2, multiprocessing_context=context)
    else:
        reader = BlockReader(sampler, read, batch_size=BATCH, transform=decode_batch, transform_batches=True)
        loader = DataLoader(reader, batch_size=None, num_workers=2, multiprocessing_context=context)
    rows = torch.cat(list(loader))
    assert sorted(rows[:, 0].tolist()) == list(range(N))
    pids = set(rows[:, 1].tolist())
    assert len(pids) == 2 and os.getpid() not in pids


def test_a_stateful_loader_resumes_a_transformed_reader_exactly():
    stateful = pytest.importorskip("torchdata.stateful_dataloader")

    def make():
        reader = BlockReader(RVXShuffle(N, BLOCK, 3), ArrayRead(np.arange(N)), batch_size=BATCH,
                             transform=decode_batch, transform_batches=True)
        return stateful.StatefulDataLoader(reader, batch_size=None, num_workers=2)

    loader = make()
    iterator = iter(loader)
    first = [next(iterator) for _ in range(13)]
    state = loader.state_dict()
    del iterator
    resumed = make()
    resumed.load_state_dict(state)
    served = torch.cat(first + list(resumed))[:, 0].tolist()
    assert sorted(served) == list(range(N))
