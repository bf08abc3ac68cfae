"""One job of the torchrun tests: every rank serves its share of some epochs
with RVXShuffle (rank and world size from the process group) and the ranks
all_gather what they served; rank 0 writes it all to --out as JSON.

    torchrun --standalone --nproc_per_node=2 dist_job.py --out result.json \
        [--stop K] [--load state.json] [--save state.json]

With --stop K each rank stops after K samples of the first epoch and the
job saves rank 0's state to --save; --load resumes from such a state. With
--reader-workers W the ranks read their shares through rvx.BlockReader in a
DataLoader with W workers instead of iterating the sampler. With --early the
sampler is built before the process group exists, as in a model's __init__.
"""

import argparse
import json
from itertools import islice

import numpy as np
import torch
import torch.distributed as dist

from rvx import BlockReader, RVXShuffle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1001)
    parser.add_argument("--block-size", type=int, default=64)
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--epochs", type=int, nargs="+", default=[0, 1])
    parser.add_argument("--stop", type=int)
    parser.add_argument("--load")
    parser.add_argument("--save")
    parser.add_argument("--reader-workers", type=int)
    parser.add_argument("--out", required=True)
    parser.add_argument("--early", action="store_true")
    args = parser.parse_args()

    if args.early:
        sampler = RVXShuffle(args.size, args.block_size, args.seed)
        assert (sampler.rank, sampler.num_replicas) == (0, 1)
    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    if not args.early:
        sampler = RVXShuffle(args.size, args.block_size, args.seed)
    assert (sampler.rank, sampler.num_replicas) == (rank, world)
    if args.load:
        with open(args.load) as f:
            sampler.load_state_dict(json.load(f))

    if args.reader_workers is not None:
        data = np.arange(args.size)
        reader = BlockReader(sampler, lambda start, stop: data[start:stop].copy())
        loader = torch.utils.data.DataLoader(reader, batch_size=32, num_workers=args.reader_workers)

    result = {"world": world, "epochs": {}}
    for epoch in args.epochs:
        sampler.set_epoch(epoch)
        if args.reader_workers is not None:
            served = torch.cat(list(loader)).tolist()
        else:
            iterator = iter(sampler)
            served = list(islice(iterator, args.stop))
        # Every rank serves the same number of samples, so all_gather needs no padding.
        mine = torch.tensor(served, dtype=torch.int64)
        gathered = [torch.empty_like(mine) for _ in range(world)]
        dist.all_gather(gathered, mine)
        result["epochs"][str(epoch)] = [t.tolist() for t in gathered]
        if args.stop is not None:
            states = [None] * world
            dist.all_gather_object(states, sampler.state_dict())
            assert all(state == states[0] for state in states), "ranks disagree on the state"
            if rank == 0:
                with open(args.save, "w") as f:
                    json.dump(states[0], f)
            break
    if rank == 0:
        with open(args.out, "w") as f:
            json.dump(result, f)
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
