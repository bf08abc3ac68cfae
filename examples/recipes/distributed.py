"""Distributed training: every rank serves its own contiguous share of the epoch.

    torchrun --standalone --nproc_per_node=2 examples/recipes/distributed.py
    python examples/recipes/distributed.py [--size N] [--world-sizes 1 2 3 8]

Under torchrun, RVXShuffle takes the rank and the world size from the process
group: nothing is exchanged between ranks, each rank computes only its share,
a batch at a time, and the global order is the same whatever the number of
ranks. Shares are padded to equal length by repeating the first samples of
the epoch, as DistributedSampler does (drop_last=True leaves the tail out
instead). Run without torchrun, the script plays every rank of several world
sizes in one process and checks that the shares add up to the global order.
"""

import argparse
import os

import numpy as np

from rvx import RVXShuffle


def train_rank(dataset_size, args, num_replicas=None, rank=None):
    """One rank's loop: the indices it serves, epoch by epoch, as arrays."""
    sampler = RVXShuffle(dataset_size, args.block_size, args.seed, num_replicas=num_replicas, rank=rank,
                         drop_last=args.drop_last)
    served = []
    for epoch in range(args.epochs):
        sampler.set_epoch(epoch)
        batches = list(sampler.batches(args.batch_size))  # ... or DataLoader(dataset, sampler=sampler) ...
        served.append(np.concatenate(batches) if batches else np.empty(0, dtype=np.int64))
        assert len(served[-1]) == len(sampler)
    return served


def global_order(n, block_size, seed, epoch):
    """The epoch's order over all ranks: a sampler's of a job of one rank."""
    sampler = RVXShuffle(n, block_size, seed, num_replicas=1, rank=0)
    sampler.set_epoch(epoch)
    return np.concatenate(list(sampler.batches(65536)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100_003)
    parser.add_argument("--block-size", type=int, default=1024)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--drop-last", action="store_true")
    parser.add_argument("--world-sizes", type=int, nargs="+", default=[1, 2, 3, 8])
    args = parser.parse_args(argv)
    n = args.size

    if "RANK" in os.environ:  # started by torchrun
        import torch.distributed as dist

        dist.init_process_group("gloo")
        served = train_rank(n, args)
        print(f"rank {dist.get_rank()} of {dist.get_world_size()}: {len(served[0]):,} samples per epoch, "
              f"first {served[0][:4].tolist()}")
        dist.destroy_process_group()
        return

    for epoch in range(args.epochs):
        order = global_order(n, args.block_size, args.seed, epoch)
        for world_size in args.world_sizes:
            shares = [train_rank(n, args, world_size, rank)[epoch] for rank in range(world_size)]
            served = np.concatenate(shares)
            # The shares, one after the other, are the global order, padded or cut to equal shares.
            if args.drop_last:
                assert np.array_equal(served, order[: n // world_size * world_size])
            else:
                assert np.array_equal(served, np.resize(order, len(served)))
            assert len({len(share) for share in shares}) == 1
            print(f"epoch {epoch}, {world_size} rank(s): shares of {len(shares[0]):,} samples; "
                  f"together they are the global order (first {served[:4].tolist()})")
    print("same global order for every number of ranks, no communication between them")


if __name__ == "__main__":
    main()
