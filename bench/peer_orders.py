"""The orders in which a peer loader, LitData's StreamingDataset with its
default shuffle, serves a data set stored in index order: one .npy of int64
indices per epoch, for bench/training.py's --order-file.

For each n, records 0 .. n-1 (RECORD_BYTES each, --record-bytes) are written
once by `litdata.optimize` into a local directory, each item carrying its own
index beside its payload, with LitData's default chunk size
(`litdata.constants._DEFAULT_CHUNK_BYTES`, 64 MiB: what its data processor
takes when no chunk size is given; `optimize` itself asks for one). The
records per chunk that this gives are read back from its index.json and
printed. The directory is then read by `StreamingDataset(dir, shuffle=True,
seed=s)` with every other setting at its default, iterated in this process
(no DataLoader workers, as bench/remote.py reads it), epochs 1, 2, 3
(--epochs; its `set_epoch`, whose epochs count from 1). The indices of the
items it serves, in serving order, are the saved order:
`{out}/litdata-n{n}-seed{s}-epoch{e}.npy`.

What its default shuffle does, as read from its code and observed here
(litdata 0.2.76; a local disk or an object store gets its FullShuffle, a
parallel file system such as NFS or Lustre its WindowShuffle instead):
- the chunks come in a permutation drawn from (seed, epoch);
- within a chunk, the items are cut into runs of 256 consecutive items
  aligned to the chunk's start (its `item_shuffle_window` default), the runs
  come in a random order and the items of each run in a random order; a chunk
  is served to its end before the next one starts, so nothing mixes across
  chunks or across runs.
So it is a two-level block shuffle whose block is 256 items, confined to one
chunk at a time: a batch of 256 served samples comes from one or two runs of
256 consecutive stored items. The script prints, for each order, the distinct
chunks and runs among the first 256 served samples, and their means over all
batches of 256. Observed with 4 KiB records: 16,352 records per chunk, so
13 chunks for n = 200,000 and a single chunk for n = 12,942; in every order
(seeds 0-2, epochs 1-3) the first 256 served samples are one run of one
chunk, and a batch of 256 holds on average 1.01 chunks and 1.0-1.9 runs.

Needs litdata (a benchmark-only peer; not in the project's requirements):

    pip install litdata      # it pulls in torch
    nice python bench/peer_orders.py --sizes 200000 12942 --seeds 0 1 2 --out /tmp/peer-orders
"""

from __future__ import annotations

import argparse
import contextlib
import json
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

RECORD_BYTES = 4096
EPOCHS = 3  # as many as bench/training.py trains
BATCH = 256


def item(index: int, record_bytes: int) -> dict[str, object]:
    """One stored record: its index and a payload that makes it record_bytes long."""
    return {"index": index, "payload": np.full(max(record_bytes - 8, 1), index % 251, dtype=np.uint8)}


def write(n: int, record_bytes: int, chunk_bytes: int, directory: Path) -> list[int]:
    """Records 0 .. n-1 in LitData's format; the records per chunk it chose."""
    import functools

    import litdata

    with contextlib.redirect_stdout(sys.stderr):
        litdata.optimize(fn=functools.partial(item, record_bytes=record_bytes), inputs=list(range(n)),
                         output_dir=str(directory), chunk_bytes=chunk_bytes, num_workers=1, mode="overwrite")
    chunks = json.loads((directory / "index.json").read_text())["chunks"]
    return [int(chunk["chunk_size"]) for chunk in chunks]


def served(directory: Path, seed: int, epoch: int) -> tuple[np.ndarray, str]:
    """The indices StreamingDataset serves in `epoch`, and its shuffler's description."""
    from litdata import StreamingDataset

    dataset = StreamingDataset(str(directory), shuffle=True, seed=seed)
    dataset.set_epoch(epoch)
    order = np.fromiter((int(it["index"]) for it in dataset), dtype=np.int64)
    shuffler = dataset.shuffler
    description = f"{type(shuffler).__name__}, item window {getattr(shuffler, 'item_window', '?')}"
    return order, description


def spread(order: np.ndarray, bounds: np.ndarray) -> str:
    """Distinct chunks, and runs of BATCH stored items aligned to their
    chunk's start, among the first BATCH served samples, and their means over
    all batches of BATCH."""
    starts = np.concatenate([[0], bounds[:-1]])

    def counts(batch: np.ndarray) -> tuple[int, int]:
        chunk = np.searchsorted(bounds, batch, side="right")
        run = (batch - starts[chunk]) // BATCH  # runs are aligned to the chunk's first item
        return len(np.unique(chunk)), len(np.unique(chunk * (1 << 32) + run))

    first = counts(order[:BATCH])
    every = np.array([counts(order[i:i + BATCH]) for i in range(0, len(order), BATCH)])
    return (f"first {BATCH}: {first[0]} chunk(s), {first[1]} run(s) of {BATCH}; per batch of {BATCH}: "
            f"{every[:, 0].mean():.2f} chunks, {every[:, 1].mean():.2f} runs")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", nargs="+", type=int, default=[200_000, 12_942],
                        help="data set sizes n (default: bench/training.py's gaussian and digits)")
    parser.add_argument("--seeds", nargs="+", type=int, default=[0, 1, 2])
    parser.add_argument("--record-bytes", type=int, default=RECORD_BYTES,
                        help=f"bytes per record (default {RECORD_BYTES})")
    parser.add_argument("--epochs", type=int, default=EPOCHS, help=f"epochs 1 .. N (default {EPOCHS})")
    parser.add_argument("--out", type=Path, required=True, help="directory for the .npy orders")
    args = parser.parse_args()
    try:
        import litdata
        from litdata import constants
    except ImportError as error:
        sys.exit(f"litdata cannot be imported ({error}): pip install litdata "
                 "(a benchmark-only peer; it pulls in torch)")
    chunk_bytes = getattr(constants, "_DEFAULT_CHUNK_BYTES", 1 << 26)
    args.out.mkdir(parents=True, exist_ok=True)
    print(f"litdata {litdata.__version__}; records of {args.record_bytes} B; chunk_bytes {chunk_bytes:,} (its default)")
    for n in args.sizes:
        with tempfile.TemporaryDirectory(prefix="rvx-peer-orders-") as root:
            directory = Path(root) / "data"
            began = time.perf_counter()
            per_chunk = write(n, args.record_bytes, chunk_bytes, directory)
            bounds = np.cumsum(per_chunk)
            print(f"\nn = {n:,}: {len(per_chunk)} chunk(s) of {per_chunk[0]:,} records"
                  f"{f' (last {per_chunk[-1]:,})' if len(per_chunk) > 1 else ''}, written in "
                  f"{time.perf_counter() - began:.0f} s", flush=True)
            for seed in args.seeds:
                for epoch in range(1, args.epochs + 1):
                    order, shuffler = served(directory, seed, epoch)
                    if not np.array_equal(np.sort(order), np.arange(n)):
                        raise AssertionError(f"n={n} seed={seed} epoch={epoch}: not a permutation of 0..n-1")
                    path = args.out / f"litdata-n{n}-seed{seed}-epoch{epoch}.npy"
                    np.save(path, order)
                    print(f"  seed {seed}, epoch {epoch} ({shuffler}): {spread(order, bounds)} -> {path}", flush=True)


if __name__ == "__main__":
    main()
