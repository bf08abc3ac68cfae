"""BlockReader's choice of threads in flight, against one read in flight.

Two cases, measured in the same run, interleaved over rounds (each figure
the best round, the machine being shared):

- local: a file of 4 KiB records in the page cache, read by FileRecords
  under a DataLoader with 2 workers, in batches of 256, at the sampler's
  defaults: the default max_in_flight (16) against max_in_flight=1. The
  reader must not be slower than one read in flight by more than 5 %.
- latency: the same file with a sleep of 10 or 50 ms per read (a request
  to an object store), in the training process: 16 reads in flight against
  1, the gain that overlapping the requests brings.

    .venv/bin/python bench/threads_in_flight.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from typing import Any

import numpy as np

from rvx import BlockReader, FileRecords, RVXShuffle

RECORD = 4096
BATCH = 256


class Delayed:
    """FileRecords with a fixed delay per read."""

    def __init__(self, read: FileRecords, seconds: float) -> None:
        self.read, self.seconds = read, seconds

    def __call__(self, start: int, stop: int) -> Any:
        time.sleep(self.seconds)
        return self.read(start, stop)


def local(path: str, records: int, in_flight: int, torch: Any) -> float:
    read = FileRecords(path, RECORD)
    reader = BlockReader(RVXShuffle(read, seed=1), read, batch_size=BATCH, max_in_flight=in_flight)
    loader = torch.utils.data.DataLoader(reader, batch_size=None, num_workers=2)
    start = time.perf_counter()
    served = sum(len(batch) for batch in loader)
    assert served == records
    return served / (time.perf_counter() - start)


def latency(path: str, seconds: float, blocks: int, in_flight: int) -> float:
    read = FileRecords(path, RECORD)
    reader = BlockReader(RVXShuffle(read, seed=1), Delayed(read, seconds), batch_size=BATCH,
                         max_in_flight=in_flight)
    served, start = 0, time.perf_counter()
    iterator = iter(reader)
    for batch in iterator:
        served += len(batch)
        if served >= blocks * 16:
            break
    iterator.close()
    return served / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer records and rounds")
    args = parser.parse_args()
    import torch

    records = 20_000 if args.quick else 100_000
    rounds = 2 if args.quick else 4
    blocks = 64 if args.quick else 256
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as tmp:
        path = os.path.join(tmp, "records.bin")
        np.random.default_rng(0).integers(0, 255, (records, RECORD), dtype=np.uint8).tofile(path)
        FileRecords(path, RECORD)(0, records)  # into the page cache
        best: dict[str, float] = {}
        for _ in range(rounds):
            for in_flight in (1, 16):
                key = f"local {in_flight}"
                best[key] = max(best.get(key, 0.0), local(path, records, in_flight, torch))
                for seconds in (0.010, 0.050):
                    key = f"latency {seconds * 1000:.0f} ms {in_flight}"
                    best[key] = max(best.get(key, 0.0), latency(path, seconds, blocks, in_flight))
    print("| case | 1 in flight, records/s | 16 in flight, records/s | 16 ÷ 1 |")
    print("|:--|--:|--:|--:|")
    for case in ("local", "latency 10 ms", "latency 50 ms"):
        one, many = best[f"{case} 1"], best[f"{case} 16"]
        name = {"local": "page cache, 2 DataLoader workers"}.get(case, case + " per read, in process")
        print(f"| {name} | {one:,.0f} | {many:,.0f} | {many / one:.2f} |")


if __name__ == "__main__":
    main()
