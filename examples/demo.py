"""What a user of rvx gets, shown and measured in one run of under a minute.

Run with ``make demo`` or ``.venv/bin/python examples/demo.py``. With the
package's defaults (``rvx.DEFAULT_BLOCK_SIZE``, ``rvx.DEFAULT_WINDOW``, ``rvx.DEFAULT_ROUNDS``), the
demo

1. serves a few indices of ``RVXShuffle``, runs two epochs in a plain loop
   (no DataLoader) and resumes an interrupted epoch from its state dict;
2. proves that an epoch serves every index exactly once, and measures the
   memory of a whole epoch streamed in batches against the dataset's size;
3. writes a file of fixed-size records to disk, drops it from the page
   cache, and reads it cold with ``BlockReader`` against random reads of
   single records of the same file, in the same run;
4. shows in a few lines how the native module reproduces an epoch;
5. draws ``order.png``: position against sample index (docs/order.png is a copy).
"""

import argparse
import itertools
import os
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np

import _rvx_native
import rvx
from rvx import BlockReader, RVXShuffle

BATCH = 256  # samples per training batch


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10_000_000, help="samples in the dataset (default 10,000,000)")
    parser.add_argument("--seed", type=int, default=42, help="base seed (default 42)")
    parser.add_argument("--record-bytes", type=int, default=4096, help="bytes per record of the file (default 4096)")
    parser.add_argument("--file-mib", type=int, default=256, help="size of the file read cold (default 256 MiB)")
    parser.add_argument("--seconds", type=float, default=3.0, help="time budget of each cold read (default 3 s)")
    parser.add_argument("--dir", type=Path, help="where to write the file: a disk, not tmpfs "
                                                 "(default: the temporary directory, or the current one if that is tmpfs)")
    parser.add_argument("--plot", default="order.png", help="where to write the picture (default order.png)")
    parser.add_argument("--no-plot", action="store_true", help="skip the picture")
    args = parser.parse_args(argv)
    if args.size < 1 or args.record_bytes < 8 or args.file_mib < 1 or args.seconds <= 0:
        parser.error("--size and --file-mib must be at least 1, --record-bytes at least 8, --seconds positive")
    return args


def mib(nbytes):
    return f"{nbytes / 2**20:,.1f} MiB" if nbytes >= 2**20 else f"{nbytes / 2**10:,.1f} KiB"


def traced_peak(fn):
    """Peak of the Python-visible allocations (NumPy arrays included) made by fn."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


# --------------------------------------------------------------------------
# 1. RVXShuffle at its defaults


def show_sampler(args):
    n, seed = args.size, args.seed
    sampler = RVXShuffle(n, seed=seed)
    print(f"\n1. RVXShuffle({n:,}, seed={seed}): block_size {sampler.block_size} (rvx.DEFAULT_BLOCK_SIZE), "
          f"window {sampler.window} (rvx.DEFAULT_WINDOW), rounds {sampler.rounds} (rvx.DEFAULT_ROUNDS)")
    for epoch in range(2):
        sampler.set_epoch(epoch)
        print(f"   epoch {epoch}, first indices: {list(itertools.islice(sampler, 8))}")

    # A training loop without a DataLoader: batches of indices, one per step.
    start = time.perf_counter()
    steps = 0
    for epoch in range(2):
        sampler.set_epoch(epoch)
        for batch in sampler.batches(BATCH):
            steps += 1  # ... read the samples `batch` and take a training step ...
    elapsed = time.perf_counter() - start
    print(f"   two epochs in batches of {BATCH}: {steps:,} steps, {elapsed:.2f} s "
          f"({elapsed / (2 * n) * 1e9:.1f} ns per index)")

    # Resume: stop epoch 1 part-way, keep the state dict, go on in a new sampler.
    small = 100_000
    stop = small // 3
    reference = RVXShuffle(small, seed=seed)
    reference.set_epoch(1)
    whole = list(reference)
    interrupted = RVXShuffle(small, seed=seed)
    interrupted.set_epoch(1)
    head = list(itertools.islice(iter(interrupted), stop))
    state = interrupted.state_dict()
    resumed = RVXShuffle(small, seed=seed)
    resumed.load_state_dict(state)
    tail = list(resumed)
    assert head + tail == whole, "a resumed epoch goes on exactly where it stopped"
    print(f"   resume: epoch 1 of {small:,} stopped after {stop:,} indices, state_dict() = {state}")
    print(f"   a new RVXShuffle given load_state_dict(state) serves the other {len(tail):,}: "
          "together exactly the uninterrupted epoch")


# --------------------------------------------------------------------------
# 2. Every index once, in constant memory


def show_permutation_and_memory(args):
    n, seed = args.size, args.seed
    sampler = RVXShuffle(n, seed=seed)
    # n positions, and every index 0 .. n-1 among them: each exactly once.
    seen = np.zeros(n, dtype=bool)
    served = 0
    for batch in sampler.batches(65536):
        seen[batch] = True
        served += len(batch)
    assert served == n and seen.all(), "an epoch must serve every index exactly once"
    print(f"\n2. Permutation: epoch 0 has {served:,} positions and serves every index 0 .. {n - 1:,}: "
          "each exactly once")

    def stream():
        for _ in sampler.batches(BATCH):
            pass

    peak = traced_peak(stream)
    print(f"   memory: streaming the whole epoch in batches of {BATCH} peaks at {mib(peak)} (tracemalloc),")
    print(f"   against {mib(8 * n)} for an array of the epoch's indices; the sampler holds a few integers")
    huge = 2**40
    big = RVXShuffle(huge, seed=seed)
    big.set_epoch(7)
    start = time.perf_counter()
    first = list(itertools.islice(big, 4))
    print(f"   RVXShuffle(2**40) in epoch 7 serves {first} ... after {(time.perf_counter() - start) * 1e3:.1f} ms; "
          f"a permutation array would need {huge * 8 / 2**40:.0f} TiB")


# --------------------------------------------------------------------------
# 3. BlockReader on a cold file, against random reads of single records


def filesystem_type(path):
    """The type of the file system holding `path`, from /proc/mounts."""
    path = Path(path).resolve()
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                point, fstype = line.split()[1].replace("\\040", " "), line.split()[2]
                if (path == Path(point) or str(path).startswith(point.rstrip("/") + "/")) and len(point) > len(best):
                    best, kind = point, fstype
    except OSError:
        pass
    return kind


def data_directory(args):
    """A directory on a real disk: reads from tmpfs would say nothing about storage."""
    memory = ("tmpfs", "ramfs")
    if args.dir is not None:
        if filesystem_type(args.dir) in memory:
            sys.exit(f"--dir {args.dir} is on {filesystem_type(args.dir)}, in memory: choose a directory on a disk")
        return args.dir
    for candidate in (Path(tempfile.gettempdir()), Path.cwd()):
        if filesystem_type(candidate) not in memory:
            return candidate
    sys.exit("the temporary and current directories are both in memory (tmpfs): pass --dir on a disk")


def evict(path):
    """Drops the file from the page cache, so the next read comes from storage."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


class FileRecords:
    """read(start, stop): records [start, stop) of the file, with one pread."""

    def __init__(self, fd, record_bytes):
        self.fd, self.record_bytes = fd, record_bytes

    def __call__(self, start, stop):
        data = os.pread(self.fd, (stop - start) * self.record_bytes, start * self.record_bytes)
        records = np.frombuffer(data, dtype=np.uint8).reshape(stop - start, self.record_bytes)
        return records[:, :8].copy().view("<u8")[:, 0]  # each record starts with its index


def read_with_block_reader(path, count, record_bytes, block_size, window, seed, seconds):
    fd = os.open(path, os.O_RDONLY)
    try:
        sampler = RVXShuffle(count, block_size, seed, window=window)
        reader = BlockReader(sampler, FileRecords(fd, record_bytes), batch_size=BATCH)
        done, start = 0, time.perf_counter()
        batches = iter(reader)
        for batch in batches:
            done += len(batch)
            if time.perf_counter() - start > seconds:
                break
        batches.close()
        return done, time.perf_counter() - start
    finally:
        os.close(fd)


def read_at_random(path, count, record_bytes, seed, seconds):
    """One pread per record, at uniformly random records (each at most once)."""
    order = np.random.default_rng(seed).permutation(count)
    fd = os.open(path, os.O_RDONLY)
    try:
        done, start = 0, time.perf_counter()
        for index in order.tolist():
            os.pread(fd, record_bytes, index * record_bytes)
            done += 1
            if done % 64 == 0 and time.perf_counter() - start > seconds:
                break
        return done, time.perf_counter() - start
    finally:
        os.close(fd)


def show_cold_reads(args):
    record = args.record_bytes
    count = args.file_mib * 2**20 // record
    directory = data_directory(args)
    with tempfile.TemporaryDirectory(prefix="rvx-demo-", dir=directory) as tmp:
        path = os.path.join(tmp, "records.bin")
        with open(path, "wb") as f:  # each record: its index, then filler
            for first in range(0, count, 4096):
                chunk = np.zeros((min(4096, count - first), record), dtype=np.uint8)
                chunk[:, :8] = np.arange(first, first + len(chunk), dtype="<u8").view(np.uint8).reshape(-1, 8)
                f.write(chunk.tobytes())
        print(f"\n3. Cold reads: {count:,} records of {record:,} B ({args.file_mib} MiB) in {tmp} "
              f"({filesystem_type(tmp)}), dropped from the page cache before each run; {args.seconds:g} s each")
        evict(path)
        done, elapsed = read_at_random(path, count, record, args.seed, args.seconds)
        random_rate = done / elapsed
        rows = [("random single-record reads (one pread each)", done, random_rate)]
        shapes = {
            f"blocks of {rvx.DEFAULT_BLOCK_SIZE} × window {rvx.DEFAULT_WINDOW} (the defaults)":
                (rvx.DEFAULT_BLOCK_SIZE, rvx.DEFAULT_WINDOW),
            "blocks of 4, no window": (4, 1),
            f"blocks of {rvx.block_size_for(record)} (block_size_for({record})), no window":
                (rvx.block_size_for(record), 1),
        }
        for label, (block, window) in shapes.items():
            evict(path)
            done, elapsed = read_with_block_reader(path, count, record, block, window, args.seed, args.seconds)
            rows.append((f"BlockReader, {label}", done, done / elapsed))
        print(f"   {'method':<58} {'records':>9} {'records/s':>11} {'× random':>9}")
        for name, done, rate in rows:
            print(f"   {name:<58} {done:>9,} {rate:>11,.0f} {rate / random_rate:>8.1f}×")
    print("   Blocks of consecutive records turn random reads into short sequential ones; the default windows")
    print("   (one block of each of 256 strata, shuffled together) keep training on data stored grouped by label")
    print("   as good as a full shuffle; block_size_for(bytes) alone reads about 1 MiB at a time for data stored")
    print("   in random order (docs/block-size.md).")


# --------------------------------------------------------------------------
# 4. The native module, briefly


def show_native(args):
    n, seed, e = min(args.size, 10**6), args.seed, 1
    sampler = RVXShuffle(n, seed=seed, window=1)
    sampler.set_epoch(e)
    order = np.concatenate(list(sampler.batches(65536)))
    native = _rvx_native.IOBlockShuffle(n, sampler.block_size, rvx.epoch_seed(seed, e), sampler.rounds)
    positions = np.random.default_rng(0).integers(0, n, 1000).tolist()
    assert all(native.permute(p) == order[p] for p in positions)
    print(f"\n4. Native module: _rvx_native.IOBlockShuffle(n, block_size, rvx.epoch_seed(seed, {e}), rounds) is "
          f"epoch {e} of RVXShuffle(n, block_size, seed, rounds, window=1) (checked at 1,000 positions).")
    b = sampler.block_size
    six = RVXShuffle(n, b, seed, rounds=6, window=1)
    six.set_epoch(e)
    batch = _rvx_native.get_all_shuffled_indices(rvx.epoch_seed(seed, e), n, b)
    assert np.array_equal(batch, np.concatenate(list(six.batches(65536))))
    print(f"   get_all_shuffled_indices(rvx.epoch_seed(seed, {e}), n, {b}) is that epoch only for "
          f"RVXShuffle(n, {b}, seed, rounds=6, window=1): the batch functions always run 6 rounds")


# --------------------------------------------------------------------------
# 5. The picture


def plot(path, seed):
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed, so no picture: pip install 'matplotlib>=3.8' "
              "(make demo installs it).")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n, b = 4096, 256
    positions = np.arange(n)
    simple = np.array([_rvx_native.SimpleShuffle(n, seed).permute(int(p)) for p in positions])
    blocked = np.array(list(_rvx_native.Sampler(n, b, seed)))  # epoch 0

    fig, axes = plt.subplots(1, 2, figsize=(12, 5.6), sharey=True, layout="constrained")
    panels = [
        (axes[0], simple, f"SimpleShuffle({n}, seed={seed})\nneighbouring positions read anywhere"),
        (axes[1], blocked, f"Sampler({n}, {b}, seed={seed}), epoch 0\n"
                           f"each run of {b} positions stays inside one block"),
    ]
    for ax, order, title in panels:
        for edge in range(0, n + 1, b):
            ax.axhline(edge, color="0.88", linewidth=0.6, zorder=0)
        ax.scatter(positions, order, s=1.5, linewidths=0, color="tab:blue")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("position in the shuffled order")
        ax.set_xlim(0, n)
        ax.set_ylim(0, n)
    axes[0].set_ylabel(f"sample index served (grey lines: blocks of {b})")
    fig.suptitle(f"Order of {n} samples: whole-dataset shuffle against block shuffle", fontsize=12)
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"\n5. Wrote {path}: position against sample index, SimpleShuffle beside the block shuffle.")


def main(argv=None):
    args = parse_args(argv)
    print(f"rvx with _rvx_native {_rvx_native.__version__}, NumPy {np.__version__}, Python {sys.version.split()[0]}")
    show_sampler(args)
    show_permutation_and_memory(args)
    show_cold_reads(args)
    show_native(args)
    if not args.no_plot:
        plot(args.plot, args.seed)


if __name__ == "__main__":
    main()
