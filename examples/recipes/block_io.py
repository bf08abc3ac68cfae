"""Read a file of fixed-size records block by block, in the shuffled block order.

    python examples/recipes/block_io.py [--size N] [--block-size B]

Each block is one seek and one sequential read of block_size records; the
records of the block are then served in its intra-block order from memory.
The samples come out in exactly the order of the Sampler's epoch.
"""

import argparse
import os
import tempfile

import numpy as np

from _rvx_native import IOBlockShuffle, Sampler, SplitMix64

# One sample on disk: its index and a small payload, 32 bytes.
RECORD = np.dtype([("index", "<u8"), ("payload", "<f4", 6)])


def write_dataset(path, n):
    records = np.zeros(n, dtype=RECORD)
    records["index"] = np.arange(n)
    records["payload"] = np.arange(n, dtype=np.float32)[:, None]
    records.tofile(path)


def read_epoch(path, dataset_size, block_size, seed, epoch):
    """Yield the records of one epoch: blocks in reading order, items in their intra-block order."""
    shuffle = IOBlockShuffle(dataset_size, block_size, SplitMix64.hash(seed, epoch))
    with open(path, "rb") as f:
        for block in shuffle.get_block_order():
            f.seek(shuffle.get_block_start(block) * RECORD.itemsize)
            records = np.fromfile(f, dtype=RECORD, count=shuffle.get_block_size(block))  # one sequential read
            for offset in shuffle.get_intra_block_order(block):
                yield records[offset]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=50_000)
    parser.add_argument("--block-size", type=int, default=1024)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--epochs", type=int, default=2)
    args = parser.parse_args(argv)
    n, b = args.size, args.block_size

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "samples.bin")
        write_dataset(path, n)
        sampler = Sampler(n, b, args.seed)
        for epoch in range(args.epochs):
            served = [int(record["index"]) for record in read_epoch(path, n, b, args.seed, epoch)]
            sampler.set_epoch(epoch)
            assert served == list(sampler), "block reads give exactly the sampler's order"
            assert sorted(served) == list(range(n))
            print(f"epoch {epoch}: {sampler.num_blocks()} sequential reads of up to {b} records, "
                  f"{len(served):,} samples, first {served[:4]}")
    print("each block read once, sequentially; each sample served once, in the Sampler's order")


if __name__ == "__main__":
    main()
