"""Reading block runs of a .npy file from a cold page cache: rvx.NpyRecords
(one pread per run) against a NumPy memmap (``memmap[start:stop].copy()``,
the page faults doing the reads), at a few block sizes.

The file (--file-mib of 4 KiB records, in --dir, default build/npy-bench on
the repository's disk) is written once and reused; before every run it is
evicted from the page cache (posix_fadvise DONTNEED). A run reads blocks in
a random order until --reads blocks or --seconds have passed, so that it
touches a small part of the file and readahead cannot turn it into a
sequential scan. Rounds alternate which method goes first; figures are
medians over rounds.

    .venv/bin/python bench/npy_reads.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

import numpy as np  # noqa: E402
from rvxbench.disk import filesystem_type  # noqa: E402
from rvxbench.common import add_results_option, environment_lines, markdown_table, recorded  # noqa: E402

from rvx import NpyRecords  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
RECORD_BYTES = 4096
MiB = 1 << 20


def npy_file(directory: Path, mib: int) -> Path:
    path = directory / f"records-{RECORD_BYTES}B-{mib}MiB.npy"
    count = mib * MiB // RECORD_BYTES
    if path.exists() and len(NpyRecords(path)) == count:
        return path
    print(f"writing {path} ...", flush=True)
    array = np.lib.format.open_memmap(path, mode="w+", dtype=np.uint8, shape=(count, RECORD_BYTES))
    rng = np.random.default_rng(0)
    step = 16 * MiB // RECORD_BYTES
    for first in range(0, count, step):
        array[first:first + step] = rng.integers(0, 256, (min(step, count - first), RECORD_BYTES), dtype=np.uint8)
    array.flush()
    del array
    return path


def evict(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def rate(path: Path, method: str, block: int, reads: int, seconds: float, seed: int) -> float:
    evict(path)
    read: Callable[[int, int], Any]
    if method == "pread":
        read = NpyRecords(path)
        count = len(read)
    else:
        mapped = np.load(path, mmap_mode="r")
        count = len(mapped)

        def read(start: int, stop: int) -> Any:
            return mapped[start:stop].copy()

    order = np.random.default_rng(seed).permutation(count // block)[:reads]
    records, began = 0, time.perf_counter()
    for first in (order * block).tolist():
        records += len(read(first, first + block))
        if time.perf_counter() - began > seconds:
            break
    return records / (time.perf_counter() - began)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--dir", type=Path, default=ROOT / "build" / "npy-bench")
    parser.add_argument("--file-mib", type=int, default=1024)
    parser.add_argument("--blocks", nargs="+", type=int, default=[4, 64, 1024])
    parser.add_argument("--reads", type=int, default=2000, help="blocks read per run at most")
    parser.add_argument("--seconds", type=float, default=3.0, help="time per run at most")
    parser.add_argument("--rounds", type=int, default=3)
    add_results_option(parser)
    args = parser.parse_args()
    if args.quick:
        args.file_mib, args.reads, args.seconds, args.rounds = 64, 200, 0.5, 1
    args.dir.mkdir(parents=True, exist_ok=True)
    if filesystem_type(args.dir) in ("tmpfs", "ramfs"):
        sys.exit(f"{args.dir} is on tmpfs, which has no storage to measure: pass --dir on a disk")
    path = npy_file(args.dir, args.file_mib)
    print("\n".join(environment_lines()))
    print(f"{path} ({filesystem_type(args.dir)}), cold before every run\n")
    results: dict[tuple[str, int], list[float]] = {}
    for round_ in range(args.rounds):
        for block in args.blocks:
            methods = ("pread", "memmap") if round_ % 2 == 0 else ("memmap", "pread")
            for method in methods:
                results.setdefault((method, block), []).append(
                    rate(path, method, block, args.reads, args.seconds, seed=round_ * 1000 + block))
    rows = []
    for block in args.blocks:
        pread, memmap = (statistics.median(results[(m, block)]) for m in ("pread", "memmap"))
        rows.append([block, f"{block * RECORD_BYTES // 1024} KiB", f"{pread:,.0f}", f"{memmap:,.0f}",
                     f"{pread / memmap:.2f}"])
    print(markdown_table(["block", "read", "NpyRecords (pread), records/s", "memmap copy, records/s",
                          "pread ÷ memmap"], rows))


if __name__ == "__main__":
    with recorded("npy_reads.py"):
        main()
