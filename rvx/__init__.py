"""Shuffled dataset orders for training, computed on demand in constant memory.

    from rvx import RVXShuffle

    sampler = RVXShuffle(dataset, block_size=1024, seed=42)
    loader = torch.utils.data.DataLoader(dataset, batch_size=64, sampler=sampler)
    for epoch in range(epochs):
        sampler.set_epoch(epoch)
        for batch in loader: ...

Importing rvx never imports torch; under ``torch.distributed`` the sampler
takes its rank and world size from the process group.
"""

from .reader import BlockReader, block_size_for
from .shuffle import MAX_ROUNDS, RVXShuffle

__all__ = ["MAX_ROUNDS", "BlockReader", "RVXShuffle", "block_size_for"]
