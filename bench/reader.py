"""rvx.BlockReader's own cost and its reads in flight.

In memory: records of 16 float32 (64 bytes) in a NumPy array, served in
batches of 256 by BlockReader (``read`` slices the array; the reader joins
and gathers) at RVXShuffle's default shape and at blocks of 4 and 256 (one
block per window) and a windowed shape, beside PyTorch's
``DataLoader(TensorDataset, sampler=RandomSampler, batch_size=256)``,
measured in the same run. The runs are interleaved over rounds and each
figure is the best round (the machine is shared). "µs per block" is the
reader's whole time divided by the reads it made (the read included), and
"CPU µs per block" the process's CPU time (all threads) divided by them:
on a busy machine the wall time also counts the waits for a core.

Latency-bound: a file of records read with one pread per block plus
``time.sleep(0.020)`` per call (a request to an object store or a network
file system), at 1, 4, 16 and 64 reads in flight.

    .venv/bin/python bench/reader.py [--quick] [--size N] [--results]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

import numpy as np  # noqa: E402
from rvxbench.common import (add_results_option, environment_lines, format_count, load_line, markdown_table,  # noqa: E402
                             parse_count, recorded, torch_module)

import rvx  # noqa: E402
from rvx import BlockReader, RVXShuffle  # noqa: E402

BATCH = 256
FEATURES = 16
SEED = 42
LATENCY = 0.020
IN_FLIGHT = (1, 4, 16, 64)


class ArrayRecords:
    """read(start, stop) over an array in memory: the rows, as a view (the
    reader's join is the copy)."""

    def __init__(self, data: np.ndarray) -> None:
        self.data = data

    def __call__(self, start: int, stop: int) -> np.ndarray:
        return self.data[start:stop]


class SlowFileRecords:
    """read(start, stop) of fixed-size records from a file: one pread, then
    a wait standing for the latency of a remote request."""

    def __init__(self, path: str, record: int, latency: float) -> None:
        self.fd, self.record, self.latency = os.open(path, os.O_RDONLY), record, latency
        self.calls = 0

    def __call__(self, start: int, stop: int) -> np.ndarray:
        data = os.pread(self.fd, (stop - start) * self.record, start * self.record)
        time.sleep(self.latency)
        self.calls += 1
        return np.frombuffer(data, dtype=np.float32).reshape(stop - start, -1)


def reader_run(data: np.ndarray, block_size: int, window: int, limit: int) -> Callable[[], dict[str, Any]]:
    def run() -> dict[str, Any]:
        read = ArrayRecords(data)
        calls = [0]

        def counted(start: int, stop: int) -> np.ndarray:
            calls[0] += 1
            return read(start, stop)

        reader = BlockReader(RVXShuffle(len(data), block_size, SEED, window=window), counted, batch_size=BATCH)
        served = 0
        started, cpu = time.perf_counter(), time.process_time()
        iterator = iter(reader)
        for batch in iterator:
            served += len(batch)
            if served >= limit:
                break
        seconds, cpu = time.perf_counter() - started, time.process_time() - cpu
        iterator.close()
        return {"records": served, "seconds": seconds, "cpu": cpu, "reads": calls[0],
                "peak_records": reader.peak_records, "peak_bytes": reader.peak_bytes}
    return run


def dataloader_run(torch: Any, data: np.ndarray, limit: int) -> Callable[[], dict[str, Any]]:
    def run() -> dict[str, Any]:
        dataset = torch.utils.data.TensorDataset(torch.from_numpy(data))
        loader = torch.utils.data.DataLoader(dataset, batch_size=BATCH,
                                             sampler=torch.utils.data.RandomSampler(dataset))
        served = 0
        started = time.perf_counter()
        for (batch,) in loader:
            served += len(batch)
            if served >= limit:
                break
        return {"records": served, "seconds": time.perf_counter() - started}
    return run


def in_memory(args: argparse.Namespace, torch: Any) -> None:
    rng = np.random.default_rng(SEED)
    data = rng.standard_normal((args.size, FEATURES), dtype=np.float32)
    default = (rvx.DEFAULT_BLOCK_SIZE, rvx.DEFAULT_WINDOW)
    shapes = list(dict.fromkeys([default, (4, 1), (256, 1), (64, 256)]))
    runs: dict[str, Callable[[], dict[str, Any]]] = {}
    if torch is not None:
        runs["DataLoader(TensorDataset, RandomSampler)"] = dataloader_run(torch, data, args.dataloader_records)
    names = {}
    for block, window in shapes:
        name = f"BlockReader, block {block} × window {window}" + (" (rvx default)" if (block, window) == default
                                                                   else "")
        names[name] = (block, window)
        runs[name] = reader_run(data, block, window, args.size)
    best: dict[str, dict[str, Any]] = {}
    for _ in range(args.rounds):
        for name, run in runs.items():
            result = run()
            rate = result["records"] / result["seconds"]
            if name not in best or rate > best[name]["rate"]:
                best[name] = result | {"rate": rate}
    baseline = best.get("DataLoader(TensorDataset, RandomSampler)", {}).get("rate")
    rows = []
    for name, result in best.items():
        reads = result.get("reads")
        rows.append([
            name, f"{result['rate'] / 1e6:.2f}",
            f"{result['rate'] / baseline:.1f}×" if baseline else "",
            f"{result['seconds'] / reads * 1e6:.2f}" if reads else "",
            f"{result['cpu'] / reads * 1e6:.2f}" if reads else "",
            f"{result['peak_records']:,} ({result['peak_bytes'] / 2**20:.1f} MiB)" if reads else "",
        ])
    print(f"\n### In memory: {format_count(args.size)} records of {FEATURES * 4} bytes, batches of {BATCH}, "
          f"best of {args.rounds} rounds\n")
    print(markdown_table(["method", "M records/s", "× DataLoader", "µs per block", "CPU µs per block",
                        "peak held (records)"], rows))
    print("\nThe DataLoader rows stop after "
          f"{format_count(args.dataloader_records)} records; the readers serve the whole epoch. A window of "
          "64 × 256 holds 16,384 records (1 MiB here).")


def in_flight(args: argparse.Namespace) -> None:
    record = FEATURES * 4
    block_size = 256
    count = block_size * args.latency_blocks * 2
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "records.bin")
        np.random.default_rng(SEED).standard_normal((count, FEATURES), dtype=np.float32).tofile(path)
        rows, first = [], None
        for limit in IN_FLIGHT:
            read = SlowFileRecords(path, record, LATENCY)
            reader = BlockReader(RVXShuffle(count, block_size, SEED), read, batch_size=BATCH, max_in_flight=limit)
            served, wanted = 0, block_size * args.latency_blocks
            started = time.perf_counter()
            iterator = iter(reader)
            for batch in iterator:
                served += len(batch)
                if served >= wanted:
                    break
            seconds = time.perf_counter() - started
            iterator.close()
            os.close(read.fd)
            rate = served / seconds
            first = first or rate
            rows.append([limit, f"{rate / 1e3:.1f}", f"{served / block_size / seconds:.1f}", f"{rate / first:.1f}×",
                         f"{reader.peak_records:,}"])
    print(f"\n### Latency-bound reads: pread + {LATENCY * 1e3:.0f} ms per call, blocks of {block_size} records "
          f"of {record} bytes, {args.latency_blocks} blocks served\n")
    print(markdown_table(["max_in_flight", "k records/s", "blocks/s", "× 1 in flight", "peak held (records)"],
                         rows))


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one round: a smoke run")
    parser.add_argument("--size", type=parse_count, help="records in memory (default 10**7, --quick 10**5)")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 3, --quick 1)")
    add_results_option(parser)
    args = parser.parse_args(argv)
    args.size = args.size or (10**5 if args.quick else 10**7)
    args.rounds = args.rounds or (1 if args.quick else 3)
    args.dataloader_records = min(args.size, 10**5 if args.quick else 10**6)
    args.latency_blocks = 64 if args.quick else 256
    return args


def main(argv: list[str] | None = None) -> None:
    args = parse_args(argv)
    torch = torch_module()
    print(*environment_lines(), sep="\n")
    print(f"torch {torch.__version__}" if torch is not None else "torch is not installed: no DataLoader row")
    print(f"rvx defaults: block_size {rvx.DEFAULT_BLOCK_SIZE}, window {rvx.DEFAULT_WINDOW}; "
          f"max_in_flight {rvx.reader.DEFAULT_MAX_IN_FLIGHT}")
    print(load_line("before")[0], flush=True)
    if torch is not None:
        torch.set_num_threads(1)
    in_memory(args, torch)
    in_flight(args)
    print("\n" + load_line("after")[0])


if __name__ == "__main__":
    with recorded("reader.py"):
        main()
