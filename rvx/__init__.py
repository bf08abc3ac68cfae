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

# A source checkout imported as it stands (a script or test run from the
# repository's root) has no compiled module of its own: rvx._engine is then
# looked for in the other rvx directories on sys.path too, the installed
# package's among them. An installed package alone is unaffected.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

from .shuffle import DEFAULT_BLOCK_SIZE, DEFAULT_ROUNDS, MAX_ROUNDS, RVXShuffle, epoch_seed  # noqa: E402

__all__ = ["DEFAULT_BLOCK_SIZE", "DEFAULT_ROUNDS", "MAX_ROUNDS", "RVXShuffle", "epoch_seed"]
