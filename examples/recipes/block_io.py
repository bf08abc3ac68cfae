"""Read a file of fixed-size records block by block, in the shuffled order,
split across DataLoader workers, with rvx.BlockReader.

    python examples/recipes/block_io.py [--size N] [--block-size B] [--workers W] [--batches]

The reader calls `read(start, stop)` once per block (one `pread` of
consecutive records) on a pool of threads, a window ahead of the training
loop, and serves the window's records from memory in the sampler's order. Inside a
DataLoader worker it serves that worker's contiguous part of the rank's
share. Without torch the reader is iterated directly (one process).
"""

import argparse
import os
import tempfile

import numpy as np

from rvx import BlockReader, RVXShuffle, block_size_for

try:
    import torch
    from torch.utils.data import DataLoader
except ImportError:
    torch = None

# One sample on disk: its index and a small payload, 32 bytes.
RECORD = np.dtype([("index", "<u8"), ("payload", "<f4", 6)])


def write_dataset(path, n):
    records = np.zeros(n, dtype=RECORD)
    records["index"] = np.arange(n)
    records["payload"] = np.arange(n, dtype=np.float32)[:, None]
    records.tofile(path)


class FileRecords:
    """read(start, stop): records [start, stop) of the file, with one pread.
    The file is opened in each process that reads (DataLoader workers too)."""

    def __init__(self, path):
        self.path, self.fd, self.pid = path, None, None

    def __getstate__(self):
        return {"path": self.path, "fd": None, "pid": None}

    def __call__(self, start, stop):
        if self.pid != os.getpid():
            self.fd, self.pid = os.open(self.path, os.O_RDONLY), os.getpid()
        data = os.pread(self.fd, (stop - start) * RECORD.itemsize, start * RECORD.itemsize)
        return np.frombuffer(data, dtype=RECORD)["index"].astype(np.int64)  # ... decode the records here ...


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=50_000)
    parser.add_argument("--block-size", type=int, default=block_size_for(RECORD.itemsize))
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--batches", action="store_true", help="the reader cuts the batches itself")
    args = parser.parse_args(argv)
    n, b = args.size, args.block_size

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "samples.bin")
        write_dataset(path, n)
        sampler = RVXShuffle(n, b, args.seed)
        if args.batches:  # batches of 256 cut by the reader: the DataLoader passes them on (batch_size=None)
            reader = BlockReader(sampler, FileRecords(path), batch_size=256)
        else:  # records one at a time, batched by the DataLoader
            reader = BlockReader(sampler, FileRecords(path))
        if torch is not None:
            loader = DataLoader(reader, batch_size=None if args.batches else 256, num_workers=args.workers)
        for epoch in range(args.epochs):
            reader.set_epoch(epoch)  # before iter(loader): each epoch's workers get this copy
            if torch is not None:
                served = torch.cat(list(loader)).tolist()
            else:
                served = np.concatenate(list(reader)).tolist() if args.batches else [int(i) for i in reader]
                reference = RVXShuffle(n, b, args.seed)  # the epoch's order, index by index
                reference.set_epoch(epoch)
                assert served == list(reference), "block reads give exactly the sampler's order"
            assert sorted(served) == list(range(n)), "each sample once per epoch"
            print(f"epoch {epoch}: {len(served):,} samples in reads of up to {b} records, first {served[:4]}")
    workers = f"{args.workers} DataLoader workers" if torch is not None else "one process (torch is not installed)"
    print(f"each block read once, with one pread, by {workers}; each sample served once")


if __name__ == "__main__":
    main()
