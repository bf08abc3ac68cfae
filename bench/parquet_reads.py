"""Parquet read in a shuffled order from a cold page cache, side by side in
one run: `BlockReader` over `ParquetRecords` at `plan_reads`' plan against
pyarrow reading the row groups in random order (the fast peer, which mixes
nothing inside a row group), for each row-group size.

The data: `--samples` rows stored grouped by label (`--labels` labels, the
rows of a label one after another), a payload of 2-8 KiB random bytes each,
in `--files` files, written once under build/parquet-bench (a real disk,
not tmpfs). Before every run each file is dropped from the page cache
(posix_fadvise DONTNEED); the methods take turns, `--repeats` times.

Reported per row-group size: rows/s (best of the repeats) of both and their
ratio (where BlockReader's own join of Arrow tables leaves a chunked table,
the reader is given one that combines the chunks); the distinct labels per batch of 256 (a full shuffle's expected count
beside them); the memory the plan states and the reader's peak. One process,
no DataLoader workers, for both.

    .venv/bin/python bench/parquet_reads.py [--samples 50000] [--files 10] [--row-groups 500,10000]
        [--labels 100] [--memory 1G] [--repeats 3]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

import numpy as np  # noqa: E402

from rvxbench.common import environment_lines, markdown_table, parse_count  # noqa: E402

import rvx  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent / "build" / "parquet-bench"
BATCH = 256


def _join(pieces: list[object]) -> object:
    """Tables joined into one chunk, from which a take is fast."""
    import pyarrow as pa

    return pa.concat_tables(pieces).combine_chunks()


def _reader_joins_once() -> bool:
    """Whether BlockReader's own join of Arrow tables leaves one chunk."""
    import pyarrow as pa

    table = pa.table({"x": [1, 2]})
    joined = rvx._records.default_concat([table, table])
    return bool(joined.column(0).num_chunks == 1)


def write(samples: int, files: int, row_group: int, labels: int) -> list[Path]:
    """The files for one row-group size, written once."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    directory = ROOT / f"n{samples}-f{files}-l{labels}-rg{row_group}"
    paths = [directory / f"part-{number:02d}.parquet" for number in range(files)]
    if all(path.exists() for path in paths):
        return paths
    directory.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    bounds = np.linspace(0, samples, files + 1).astype(np.int64)
    for number, path in enumerate(paths):
        ids = np.arange(bounds[number], bounds[number + 1])
        sizes = rng.integers(2048, 8192, len(ids))
        payload = pa.array([rng.bytes(int(size)) for size in sizes], type=pa.binary())
        table = pa.table({"id": ids, "label": ids * labels // samples, "payload": payload})
        pq.write_table(table, path.with_suffix(".tmp"), row_group_size=row_group)
        path.with_suffix(".tmp").rename(path)
    return paths


def evict(paths: list[Path]) -> None:
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def distinct(labels: np.ndarray) -> int:
    return len(np.unique(labels))


def peer(paths: list[Path], seed: int) -> tuple[int, float, list[int]]:
    """pyarrow: every row group once, in random order, batches of 256 of each."""
    import pyarrow.parquet as pq

    began = time.perf_counter()
    files = [pq.ParquetFile(path) for path in paths]
    groups = [(number, group) for number, file in enumerate(files) for group in range(file.num_row_groups)]
    order = np.random.default_rng(seed).permutation(len(groups))
    rows, counts = 0, []
    for index in order.tolist():
        number, group = groups[index]
        table = files[number].read_row_group(group)
        for batch in table.to_batches(BATCH):
            labels = batch.column(1).to_numpy()
            counts.append(distinct(labels))
            rows += len(labels)
    return rows, time.perf_counter() - began, counts


def ours(paths: list[Path], seed: int, labels: int, memory: int) -> tuple[int, float, list[int], int | None]:
    """BlockReader over ParquetRecords at plan_reads' plan."""
    began = time.perf_counter()
    records = rvx.ParquetRecords([str(path) for path in paths])
    plan = rvx.plan_reads(records, memory, groups=labels)
    sampler = rvx.RVXShuffle(len(records), plan.block_size, seed=seed, window=plan.window)
    reader = rvx.BlockReader(sampler, records, batch_size=BATCH, concat=None if _reader_joins_once() else _join)
    rows, counts = 0, []
    for batch in reader:
        column = batch.column("label").to_numpy()
        counts.append(distinct(column))
        rows += len(column)
    return rows, time.perf_counter() - began, counts, reader.peak_bytes


def full_shuffle(samples: int, labels: int) -> float:
    """Distinct labels expected in a batch of a full shuffle."""
    per = samples / labels
    # Drawing BATCH of `samples` without replacement: a label is missed with
    # probability C(samples - per, BATCH) / C(samples, BATCH).
    missed = np.prod([(samples - per - k) / (samples - k) for k in range(BATCH)])
    return float(labels * (1 - missed))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=parse_count, default=50_000)
    parser.add_argument("--files", type=int, default=10)
    parser.add_argument("--labels", type=int, default=100)
    parser.add_argument("--row-groups", default="500,10000")
    parser.add_argument("--memory", default="1G", help="the budget given to plan_reads (K, M, G suffixes)")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    memory = int(float(args.memory[:-1]) * units[args.memory[-1]]) if args.memory[-1] in units \
        else parse_count(args.memory)
    rows_out = []
    reference = full_shuffle(args.samples, args.labels)
    for row_group in [parse_count(size) for size in args.row_groups.split(",")]:
        paths = write(args.samples, args.files, row_group, args.labels)
        records = rvx.ParquetRecords([str(path) for path in paths])
        plan = rvx.plan_reads(records, memory, groups=args.labels)
        best = {"pyarrow": 0.0, "rvx": 0.0}
        labels = {"pyarrow": 0.0, "rvx": 0.0}
        peak: int | None = 0
        for repeat in range(args.repeats):
            for name in ("pyarrow", "rvx") if repeat % 2 == 0 else ("rvx", "pyarrow"):
                evict(paths)
                if name == "pyarrow":
                    count, seconds, counts = peer(paths, repeat)
                else:
                    count, seconds, counts, peak = ours(paths, repeat, args.labels, memory)
                assert count == args.samples, (name, count)
                best[name] = max(best[name], count / seconds)
                labels[name] = float(np.mean(counts))
        rows_out.append([f"{records.read_unit:,}", f"{plan.block_size} x {plan.window}", f"{best['pyarrow']:,.0f}",
                         f"{best['rvx']:,.0f}", f"{best['rvx'] / best['pyarrow']:.2f}x",
                         f"{labels['pyarrow']:.1f}", f"{labels['rvx']:.1f}", f"{plan.memory_bytes / 2**20:,.0f}",
                         "-" if peak is None else f"{peak / 2**20:,.0f}"])
    size = sum(path.stat().st_size for path in paths) / 2**20
    print(f"{args.samples:,} rows grouped by {args.labels} labels in {args.files} files ({size:,.0f} MiB), "
          f"page cache dropped before each run, best of {args.repeats}; batches of {BATCH} "
          f"(a full shuffle: {reference:.1f} distinct labels); plan_reads budget {memory / 2**20:,.0f} MiB")
    print(markdown_table(["row group", "plan (block x window)", "pyarrow rows/s", "rvx rows/s", "rvx / pyarrow",
                          "labels/batch pyarrow", "labels/batch rvx", "plan memory MiB", "reader peak MiB"],
                         rows_out))
    for line in environment_lines():
        print(line)


if __name__ == "__main__":
    main()
