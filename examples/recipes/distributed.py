"""Distributed training: each rank takes its own contiguous part of the epoch.

    python examples/recipes/distributed.py [--size N] [--world-sizes 1 2 3 8]

Every rank computes its part of the global order from (seed, epoch, position)
with ``get_shuffled_indices``: no communication, memory of one batch per rank,
and the same global order whatever the number of ranks. Under torchrun a rank
would use ``RankBatches(n, batch_size, rank=int(os.environ["RANK"]),
world_size=int(os.environ["WORLD_SIZE"]))`` as a DataLoader ``batch_sampler``;
here every rank of several world sizes runs in one process and the script
checks that their parts add up to the global order.
"""

import argparse

import numpy as np

from _rvx_native import SplitMix64, get_all_shuffled_indices, get_shuffled_indices


class RankBatches:
    """One rank's share of every epoch, in batches of indices.

    The epoch's positions are cut into world_size contiguous parts and rank r
    reads part r. With equal_shares (the default) every rank gets
    dataset_size // world_size positions, so all ranks run the same number of
    steps; the last dataset_size % world_size positions of the epoch (fewer
    than world_size samples, different ones each epoch) are skipped. Without
    it the parts differ by at most one sample and cover the whole epoch.
    Usable as a torch DataLoader batch_sampler (it has __iter__ and __len__).
    """

    def __init__(self, dataset_size, batch_size, rank, world_size, block_size=1024, seed=42, equal_shares=True):
        if not 0 <= rank < world_size:
            raise ValueError(f"rank {rank} is not in [0, {world_size})")
        self.dataset_size, self.batch_size, self.block_size, self.seed = dataset_size, batch_size, block_size, seed
        if equal_shares:
            share = dataset_size // world_size
            self.start, self.stop = rank * share, (rank + 1) * share
        else:
            self.start = rank * dataset_size // world_size
            self.stop = (rank + 1) * dataset_size // world_size
        self.epoch = 0

    def set_epoch(self, epoch):
        self.epoch = epoch

    def __len__(self):
        return -(-(self.stop - self.start) // self.batch_size)

    def __iter__(self):
        epoch_seed = SplitMix64.hash(self.seed, self.epoch)  # the Sampler's seed for this epoch
        for start in range(self.start, self.stop, self.batch_size):
            count = min(self.batch_size, self.stop - start)
            yield get_shuffled_indices(epoch_seed, self.dataset_size, self.block_size, start, count).tolist()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100_003)
    parser.add_argument("--block-size", type=int, default=1024)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--world-sizes", type=int, nargs="+", default=[1, 2, 3, 8])
    args = parser.parse_args(argv)
    n = args.size

    for epoch in range(args.epochs):
        global_order = get_all_shuffled_indices(SplitMix64.hash(args.seed, epoch), n, args.block_size)
        for world_size in args.world_sizes:
            for equal_shares in (False, True):
                parts = []
                for rank in range(world_size):
                    batches = RankBatches(n, args.batch_size, rank, world_size, args.block_size, args.seed,
                                          equal_shares)
                    batches.set_epoch(epoch)
                    part = [i for batch in batches for i in batch]
                    assert len(list(batches)) == len(batches)
                    parts.append(part)
                served = np.array([i for part in parts for i in part], dtype=np.uintp)
                # The ranks' parts, one after the other, are the global order of the epoch.
                assert np.array_equal(served, global_order[: len(served)])
                if equal_shares:
                    assert len({len(part) for part in parts}) == 1 and len(served) > n - world_size
                else:
                    assert len(served) == n
            print(f"epoch {epoch}, {world_size} rank(s): parts of {len(parts[0]):,} samples; "
                  f"together they are the global order (first {served[:4].tolist()})")
    print("same global order for every number of ranks, no sample served twice")


if __name__ == "__main__":
    main()
