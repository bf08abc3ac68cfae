"""Reading records from a cold file: sequential, one read per record in a
random order, RVXShuffle through a map-style DataLoader over a memmap, and
rvx.BlockReader at block sizes from 4 (RVXShuffle's default) to 16384 records,
and windowed orders (RVXShuffle(window=w)) read window by window.

Each record size has its own data file in --dir (default: build/io-bench on
the repository's disk; tmpfs is refused, since it has no storage to measure).
The file is written once and reused. Before every run the file is evicted
from the page cache (posix_fadvise DONTNEED), so each run reads from storage.
Runs are bounded by a time budget (--seconds): a run reads a prefix of its
order and reports records per second.

The disk is shared and noisy, so the measurements are interleaved: every
round measures, per record size, sequential and random reads and every other
method in a shuffled order, and each figure is reported as the median over
rounds beside the ratios to sequential and random reads of the same round.

A windowed order is read the way a window reader reads it: for each window
of ``RVXShuffle.windows()``, one read per listed block, in the order given,
into adjacent slices of one buffer (the join costs no copy), then batches
gathered from the buffer at ``window.order``; the next window is read in a
background thread while this one is served. The window table gives, beside
each rate, the peak bytes of window buffers the reader held (counted by the
reader: a buffer counts from its allocation until its window is served; the
batches in flight to the consumer are not counted).

Torch is optional: without it the DataLoader rows are skipped (the block
reader and the window reader are then iterated directly, in one process).

    .venv/bin/python bench/disk_reads.py [--quick] [--dir DIR] [--plot docs/throughput.png]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import random
import statistics
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, NamedTuple

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

import numpy as np  # noqa: E402
from rvxbench.disk import evict, filesystem_type  # noqa: E402
from rvxbench.common import (add_results_option, block_window, environment_lines, load_line,  # noqa: E402
                             markdown_table, recorded, torch_module)

import rvx  # noqa: E402
from rvx import BlockReader, RVXShuffle  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
MiB = 1 << 20
SEED = 42
BATCH = 256  # records per batch handed to the consumer
SEQUENTIAL_READ = MiB  # bytes per read of the sequential scan
# (block size, window) pairs of the window table: windows of 4 Ki to 64 Ki records.
WINDOWS = [(16, 256), (64, 64), (16, 1024), (32, 512), (64, 256), (128, 128), (256, 64), (128, 512), (256, 256)]
QUICK_WINDOWS = [(16, 256), (64, 64), (256, 16)]


# ------------------------------------------------------------------ storage

def data_file(directory: Path, record: int, size: int) -> Path:
    """A file of `size` bytes of records: each starts with its index (u64),
    the rest is random. Written once, then reused."""
    path = directory / f"records-{record}B-{size // MiB}MiB.bin"
    if path.exists() and path.stat().st_size == size:
        return path
    print(f"writing {path} ({size // MiB} MiB) ...", flush=True)
    rng = np.random.default_rng(SEED)
    per_chunk = max(1, 16 * MiB // record)
    with open(path.with_suffix(".tmp"), "wb") as f:
        for first in range(0, size // record, per_chunk):
            count = min(per_chunk, size // record - first)
            chunk = rng.integers(0, 256, size=(count, record), dtype=np.uint8)
            chunk[:, :8] = np.arange(first, first + count, dtype="<u8").view(np.uint8).reshape(count, 8)
            f.write(chunk.tobytes())
        f.flush()
        os.fsync(f.fileno())
    path.with_suffix(".tmp").rename(path)
    return path


class FileRecords:
    """``read(start, stop)`` for fixed-size records: one pread, records as
    rows of bytes. The file is opened lazily in each process, so the object
    pickles into DataLoader workers."""

    def __init__(self, path: Path, record: int) -> None:
        self.path, self.record = str(path), record
        self._fd: int | None = None
        self._pid = -1

    def __getstate__(self) -> dict[str, Any]:
        return {"path": self.path, "record": self.record, "_fd": None, "_pid": -1}

    def fd(self) -> int:
        if self._pid != os.getpid():
            self._fd, self._pid = os.open(self.path, os.O_RDONLY), os.getpid()
        assert self._fd is not None
        return self._fd

    def __call__(self, start: int, stop: int) -> np.ndarray:
        data = os.pread(self.fd(), (stop - start) * self.record, start * self.record)
        return np.frombuffer(data, dtype=np.uint8).reshape(-1, self.record)

    def close(self) -> None:
        if self._fd is not None and self._pid == os.getpid():
            os.close(self._fd)
        self._fd = None


class MemmapRecords:
    """A map-style dataset: record i copied out of a memmap (the copy is the read)."""

    def __init__(self, path: Path, record: int, count: int) -> None:
        self.path, self.record, self.count = str(path), record, count
        self._data: np.ndarray | None = None

    def __getstate__(self) -> dict[str, Any]:
        return {"path": self.path, "record": self.record, "count": self.count, "_data": None}

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, index: int) -> np.ndarray:
        if self._data is None:
            self._data = np.memmap(self.path, dtype=np.uint8, mode="r", shape=(self.count, self.record))
        return np.array(self._data[index])


# ------------------------------------------------------------------ methods

class Budget:
    def __init__(self, seconds: float) -> None:
        self.start = time.perf_counter()
        self.deadline = self.start + seconds

    def over(self) -> bool:
        return time.perf_counter() >= self.deadline

    def elapsed(self) -> float:
        return time.perf_counter() - self.start


def sequential(path: Path, record: int, count: int, seconds: float, workers: int) -> tuple[int, float]:
    """Reads from the start of the file in 1 MiB reads."""
    fd = os.open(path, os.O_RDONLY)
    budget, done, size = Budget(seconds), 0, count * record
    try:
        while done < size and not budget.over():
            done += len(os.pread(fd, SEQUENTIAL_READ, done))
    finally:
        os.close(fd)
    return done // record, budget.elapsed()


def random_reads(path: Path, record: int, count: int, seconds: float, workers: int) -> tuple[int, float]:
    """One pread per record in a uniformly random order, by max(1, workers)
    threads (a DataLoader's workers with a RandomSampler read concurrently)."""
    order = np.random.default_rng(SEED).permutation(count)
    threads = max(1, workers)
    fd = os.open(path, os.O_RDONLY)
    budget = Budget(seconds)
    counts = [0] * threads

    def run(t: int) -> None:
        for i in order[t::threads].tolist():
            if counts[t] % 64 == 0 and budget.over():
                return
            os.pread(fd, record, i * record)
            counts[t] += 1

    try:
        pool = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
        for thread in pool:
            thread.start()
        for thread in pool:
            thread.join()
    finally:
        os.close(fd)
    return sum(counts), budget.elapsed()


def drain(batches: Iterator[Any], budget: Budget, single: bool = False) -> int:
    """Consumes batches (or single records) until the budget is spent."""
    records = 0
    for batch in batches:
        records += 1 if single else len(batch)
        if budget.over():
            break
    return records


def map_style(block_size: int) -> Callable[..., tuple[int, float]]:
    def run(path: Path, record: int, count: int, seconds: float, workers: int) -> tuple[int, float]:
        torch = torch_module()
        dataset = MemmapRecords(path, record, count)
        sampler = RVXShuffle(count, block_size, SEED, window=1)
        loader = torch.utils.data.DataLoader(dataset, batch_size=BATCH, sampler=sampler, num_workers=workers)
        budget = Budget(seconds)
        iterator = iter(loader)
        records = drain(iterator, budget)
        elapsed = budget.elapsed()
        del iterator, loader, dataset  # workers gone, memmaps closed
        return records, elapsed
    return run


def block_reader(block_size: int, one_by_one: bool = False) -> Callable[..., tuple[int, float]]:
    """BlockReader cutting batches itself (DataLoader batch_size=None), or
    with `one_by_one` yielding records for the DataLoader to batch."""
    def run(path: Path, record: int, count: int, seconds: float, workers: int) -> tuple[int, float]:
        torch = torch_module()
        read = FileRecords(path, record)
        sampler = RVXShuffle(count, block_size, SEED, window=1)  # blocks alone: the block-size sweep
        reader = BlockReader(sampler, read) if one_by_one else BlockReader(sampler, read, batch_size=BATCH)
        budget = Budget(seconds)
        if torch is None:
            iterator: Iterator[Any] = iter(reader)
        else:
            loader = torch.utils.data.DataLoader(reader, batch_size=BATCH if one_by_one else None,
                                                 num_workers=workers)
            iterator = iter(loader)
        records = drain(iterator, budget, single=one_by_one and torch is None)
        elapsed = budget.elapsed()
        del iterator
        read.close()
        return records, elapsed
    return run


class Held:
    """Bytes of window buffers a reader holds, and the most it held at once."""

    def __init__(self) -> None:
        self.now = self.peak = 0
        self._lock = threading.Lock()

    def add(self, size: int) -> None:
        with self._lock:
            self.now += size
            self.peak = max(self.peak, self.now)


class WindowReader:
    """Serves a windowed order from a file of fixed-size records, in batches
    of at most BATCH records, each batch inside one window. Inside a
    DataLoader worker it serves the worker's part (``for_worker``).

    Yields (records, window_done, peak): window_done on a window's last
    batch, peak the most bytes of window buffers held so far. The next
    window is read while this one is served, so two windows are held at
    most (the last window of an epoch can be up to twice as long)."""

    def __init__(self, path: Path, record: int, sampler: RVXShuffle) -> None:
        self.path, self.record, self.sampler = str(path), record, sampler

    def __iter__(self) -> Iterator[tuple[np.ndarray, bool, int]]:
        part = self.sampler.for_worker()
        fd = os.open(self.path, os.O_RDONLY)
        held = Held()
        try:
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                windows = part.windows()
                window = next(windows, None)
                ahead = pool.submit(self._read, fd, window, held) if window is not None else None
                while ahead is not None:
                    joined, order = ahead.result(), window.order
                    window = next(windows, None)
                    ahead = pool.submit(self._read, fd, window, held) if window is not None else None
                    for start in range(0, len(order), BATCH):
                        yield (joined[order[start:start + BATCH]], start + BATCH >= len(order), held.peak)
                    held.add(-joined.nbytes)
                    del joined
        finally:
            os.close(fd)

    def _read(self, fd: int, window: Any, held: Held) -> np.ndarray:
        """The window's blocks, one read each, into adjacent rows of one buffer."""
        record = self.record
        joined = np.empty((int(window.lengths.sum()), record), dtype=np.uint8)
        held.add(joined.nbytes)
        view, row = memoryview(joined).cast("B"), 0
        for first, length in zip(window.firsts.tolist(), window.lengths.tolist()):
            size = length * record
            if os.preadv(fd, [view[row * record:row * record + size]], first * record) != size:
                raise OSError(f"short read of records {first} to {first + length - 1} in {self.path}")
            row += length
        return joined


def windowed(block_size: int, window: int) -> Callable[..., tuple[int, float, int]]:
    """The window reader through a DataLoader (batch_size=None) when torch is
    there, else directly. A run stops at the first window end after the
    budget, so that a window read but barely served does not count."""
    def run(path: Path, record: int, count: int, seconds: float, workers: int) -> tuple[int, float, int]:
        torch = torch_module()
        reader = WindowReader(path, record, RVXShuffle(count, block_size, SEED, window=window))
        budget = Budget(seconds)
        if torch is None:
            iterator: Iterator[Any] = iter(reader)
        else:
            torch.utils.data.IterableDataset.register(WindowReader)
            iterator = iter(torch.utils.data.DataLoader(reader, batch_size=None, num_workers=workers))
        records = peak = 0
        for batch, window_done, held in iterator:
            records += len(batch)
            peak = max(peak, int(held))
            if window_done and budget.over():
                break
        elapsed = budget.elapsed()
        del iterator
        return records, elapsed, peak
    return run


# ------------------------------------------------------------------ driver

class Method(NamedTuple):
    """A way of reading: `run` returns (records, seconds) or (records,
    seconds, peak bytes held); `block` is its records per read (None for
    sequential and random reads), `window` its blocks per window (0 for the
    rows that read no windows)."""

    run: Callable[..., tuple[int, ...]]
    block: int | None = None
    window: int = 0


# Per (record size, workers, method): one (records/s, ×random, ÷sequential, peak bytes) per round.
Results = dict[tuple[int, int, str], list[tuple[float, float, float, int]]]


def window_name(block: int, window: int) -> str:
    return f"windows, block {block} × window {window}"


def measured(method: Method, record: int, count: int, args: argparse.Namespace) -> bool:
    """Whether a method is measured on a file of `count` records: blocks up
    to --max-block-mib, windows up to --max-window-mib and at least four
    windows in the file."""
    if method.block is None:
        return True
    if method.window == 0:
        return method.block * record <= args.max_block_mib * MiB
    records = method.block * method.window
    return records * record <= args.max_window_mib * MiB and 4 * records <= count


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_results_option(parser)
    parser.add_argument("--quick", action="store_true", help="small files, short runs, a few block sizes")
    parser.add_argument("--dir", type=Path, default=ROOT / "build" / "io-bench",
                        help="where the data files live (not tmpfs)")
    parser.add_argument("--file-mib", type=int, help="size of each data file (default 1024, quick 96)")
    parser.add_argument("--records", type=int, nargs="+", default=[256, 4096, 65536], help="record sizes, bytes")
    parser.add_argument("--block-sizes", type=int, nargs="+", help="block reader sizes (default 4 ... 16384)")
    parser.add_argument("--map-block-sizes", type=int, nargs="*", help="RVXShuffle block sizes for the "
                        "map-style DataLoader (default 4 1024)")
    parser.add_argument("--one-by-one-block-sizes", type=int, nargs="*", default=[256],
                        help="block sizes of the BlockReader rows that yield records one at a time")
    parser.add_argument("--windows", type=block_window, nargs="*", metavar="BLOCKxWINDOW",
                        help="windowed orders to read, e.g. 64x256 (default: windows of 4 Ki to 64 Ki records, "
                             "quick: of 4 Ki)")
    parser.add_argument("--workers", type=int, nargs="+", default=[0, 2], help="DataLoader workers")
    parser.add_argument("--seconds", type=float, help="time budget of one run (default 2, quick 0.4)")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 3, quick 1)")
    parser.add_argument("--max-block-mib", type=int, default=64, help="skip blocks larger than this")
    parser.add_argument("--max-window-mib", type=int, default=256, help="skip windows larger than this")
    parser.add_argument("--plot", type=Path, help="draw records/s against block size into this PNG")
    args = parser.parse_args(argv)
    args.file_mib = args.file_mib or (96 if args.quick else 1024)
    args.block_sizes = args.block_sizes or ([4, 64, 1024] if args.quick else [2**k for k in range(2, 15)])
    if args.map_block_sizes is None:
        args.map_block_sizes = [1024] if args.quick else [4, 1024]
    if args.windows is None:
        args.windows = QUICK_WINDOWS if args.quick else WINDOWS
    args.seconds = args.seconds or (0.4 if args.quick else 2.0)
    args.rounds = args.rounds or (1 if args.quick else 3)
    return args


def main(argv: list[str] | None = None) -> None:
    args = parse_args(argv)
    kind = filesystem_type(args.dir)
    if kind in ("tmpfs", "ramfs"):
        sys.exit(f"{args.dir} is on {kind}, which has no storage to measure: pass --dir on a disk")
    args.dir.mkdir(parents=True, exist_ok=True)
    stat = os.statvfs(args.dir)
    needed = len(args.records) * args.file_mib * MiB
    existing = sum(p.stat().st_size for p in args.dir.glob("records-*.bin"))
    if stat.f_bavail * stat.f_frsize + existing < 2 * needed:
        sys.exit(f"{args.dir} has too little free space for {needed // MiB} MiB of data files")

    torch = torch_module()
    workers = args.workers if torch is not None else [0]
    print(*environment_lines(), sep="\n")
    print(f"Files in {args.dir.resolve()} ({kind}), {args.file_mib} MiB per record size; "
          f"{args.rounds} round(s) of {args.seconds:g} s runs; the file evicted before every run")
    if torch is None:
        print("torch is not installed: the DataLoader rows are skipped and the readers are iterated "
              "directly, in one process")
    else:
        print(f"torch {torch.__version__}; DataLoader workers {workers}, start method "
              f"{torch.multiprocessing.get_start_method()}")
    print(load_line("before")[0], flush=True)

    files = {r: data_file(args.dir, r, args.file_mib * MiB // r * r) for r in args.records}
    methods: dict[str, Method] = {"sequential": Method(sequential), "random": Method(random_reads)}
    if torch is not None:
        for b in args.map_block_sizes:
            methods[f"map-style DataLoader, RVXShuffle block {b}"] = Method(map_style(b), b)
    for b in args.block_sizes:
        methods[f"BlockReader, block {b}"] = Method(block_reader(b), b)
    for b in args.one_by_one_block_sizes:
        methods[f"BlockReader record by record, block {b}"] = Method(block_reader(b, one_by_one=True), b)
    for b, w in args.windows:
        methods[window_name(b, w)] = Method(windowed(b, w), b, w)

    results: Results = {}
    shuffle = random.Random(SEED)
    started = time.perf_counter()
    for round_ in range(args.rounds):
        for record, path in files.items():
            count = path.stat().st_size // record
            for w in workers:
                names = [n for n, m in methods.items() if measured(m, record, count, args)]
                rest = names[2:]
                shuffle.shuffle(rest)
                runs: dict[str, tuple[float, int]] = {}
                for name in ["sequential", "random", *rest]:
                    evict(path)
                    done, seconds, *peak = methods[name].run(path, record, count, args.seconds, w)
                    runs[name] = (done / seconds, peak[0] if peak else 0)
                for name, (rate, peak) in runs.items():
                    results.setdefault((record, w, name), []).append(
                        (rate, rate / runs["random"][0], rate / runs["sequential"][0], peak))
            print(f"round {round_ + 1}/{args.rounds}, {record} B records done "
                  f"({time.perf_counter() - started:.0f} s)", flush=True)
    print(load_line("after")[0])
    report(args, files, workers, methods, results)
    window_report(args, files, workers, methods, results)
    if args.plot:
        plot(args, workers, methods, results)


def where(w: int) -> str:
    return f"{w} DataLoader workers" if torch_module() is not None else "one process, no DataLoader"


def report(args: argparse.Namespace, files: dict[int, Path], workers: list[int], methods: dict[str, Method],
           results: Results) -> None:
    for record in files:
        for w in workers:
            rows = []
            for name, method in methods.items():
                runs = results.get((record, w, name))
                if not runs or method.window:
                    continue
                rate = statistics.median(r[0] for r in runs)
                rows.append([name, f"{rate:,.0f}", f"{rate * record / 1e6:,.1f}",
                             f"{statistics.median(r[1] for r in runs):,.1f}×",
                             f"{statistics.median(r[2] for r in runs):.2f}"])
            print(f"\n{record:,} B records, {where(w)} (random reads by {max(1, w)} thread(s)); median of "
                  f"{args.rounds} round(s)")
            print(markdown_table(["method", "records/s", "MB/s", "× random", "÷ sequential"], rows))


def window_report(args: argparse.Namespace, files: dict[int, Path], workers: list[int],
                  methods: dict[str, Method], results: Results) -> None:
    """The windowed rows beside sequential, random and blocks of 4 alone."""
    default = "BlockReader, block 4"
    for record in files:
        for w in workers:
            rows = []
            for name, method in methods.items():
                runs = results.get((record, w, name))
                if not runs or not (method.window or method.block is None or name == default):
                    continue
                rate = statistics.median(r[0] for r in runs)
                times_random = statistics.median(r[1] for r in runs)
                if method.window:
                    window_bytes = method.block * method.window * record
                    peak = max(r[3] for r in runs)
                    shape = [method.block, method.window, f"{method.block * method.window:,}",
                             f"{window_bytes / MiB:,.1f}", f"{peak / MiB:,.1f}", f"{peak / window_bytes:.2f}"]
                else:
                    shape = [method.block or "", 1 if method.block else "", "", "", "", ""]
                rows.append([name, *shape, f"{rate:,.0f}", f"{rate * record / 1e6:,.1f}", f"{times_random:,.1f}×",
                             f"{statistics.median(r[2] for r in runs):.2f}",
                             f"{min(r[1] for r in runs):,.1f}–{max(r[1] for r in runs):,.1f}×"])
            print(f"\nWindows: {record:,} B records, {where(w)}; median of {args.rounds} round(s), "
                  f"ratios to the random and sequential reads of the same round")
            print(markdown_table(["method", "block", "window", "records/window", "MiB/window", "peak MiB held",
                                  "peak ÷ window", "records/s", "MB/s", "× random", "÷ sequential",
                                  "× random, range"], rows))
    print("\npeak MiB held: the most bytes of window buffers one reader (one worker) held at once, counted by "
          "the reader from the allocation of a window's buffer until its last batch is served; the reader reads "
          "the next window while serving one, so it holds two windows at most (the last window of an epoch can be "
          "up to twice as long). The batches in flight to the consumer are not counted.")


def plot(args: argparse.Namespace, workers: list[int], methods: dict[str, Method], results: Results) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("the plot needs matplotlib: pip install 'matplotlib>=3.8'")
        return
    records = args.records
    fig, axes = plt.subplots(1, len(records), figsize=(5 * len(records), 4.2), squeeze=False)
    for ax, record in zip(axes[0], records):
        for w, color in zip(workers, ("tab:blue", "tab:orange", "tab:green")):
            points = [(b, statistics.median(r[0] for r in results[(record, w, n)]))
                      for n, (_, b, _) in methods.items()
                      if n.startswith("BlockReader, ") and (record, w, n) in results]
            if points:
                ax.plot(*zip(*points), "o-", color=color, label=f"BlockReader, {w} workers")
            for name, style in (("sequential", "--"), ("random", ":")):
                rate = statistics.median(r[0] for r in results[(record, w, name)])
                ax.axhline(rate, linestyle=style, color=color, alpha=0.7,
                           label=f"{name}{'' if name == 'sequential' else f', {max(1, w)} thread(s)'}")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("block size (records per read)")
        ax.set_ylabel("records / s")
        ax.set_title(f"{record:,} B records, cold file")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    args.plot.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.plot, dpi=110)
    print(f"\nplot: {args.plot}")


if __name__ == "__main__":
    with recorded("disk_reads.py"):
        main()
