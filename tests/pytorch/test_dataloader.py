"""RVXShuffle as a DataLoader's sampler, and split across the workers of an
iterable dataset (rvx.BlockReader): every index exactly once per epoch, in
the sampler's order."""

import numpy as np
import pytest
import torch
from orders import global_order
from reads import ArrayRead
from torch.utils.data import DataLoader, TensorDataset

from rvx import BlockReader, RVXShuffle

N, BLOCK, SEED, EPOCHS = 3001, 128, 7, 3


@pytest.mark.parametrize("num_workers, context", [(0, None), (2, "fork"), (2, "spawn")])
def test_map_style_loader_serves_each_index_once_per_epoch(num_workers, context):
    dataset = TensorDataset(torch.arange(N))
    sampler = RVXShuffle(dataset, BLOCK, SEED)
    loader = DataLoader(dataset, batch_size=64, sampler=sampler, num_workers=num_workers,
                        multiprocessing_context=context)
    assert len(loader) == -(-N // 64)
    for epoch in range(EPOCHS):
        sampler.set_epoch(epoch)
        served = torch.cat([batch for (batch,) in loader]).tolist()
        assert served == global_order(N, BLOCK, SEED, epoch)


@pytest.mark.parametrize("num_workers, context", [(0, None), (2, "fork"), (2, "spawn")])
def test_iterable_dataset_splits_the_epoch_across_workers(num_workers, context):
    sampler = RVXShuffle(N, BLOCK, SEED)
    loader = DataLoader(BlockReader(sampler, ArrayRead(np.arange(N))), batch_size=50, num_workers=num_workers,
                        multiprocessing_context=context)
    for epoch in range(EPOCHS):
        sampler.set_epoch(epoch)  # the workers are made for each epoch and take this copy
        served = torch.cat(list(loader)).tolist()
        assert sorted(served) == list(range(N))
        if num_workers == 0:
            assert served == global_order(N, BLOCK, SEED, epoch)
