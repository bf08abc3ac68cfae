"""Shuffle a large dataset on demand and compare with a NumPy permutation.

Run with ``make demo`` or ``.venv/bin/python examples/demo.py``.  The demo
shuffles a dataset of 10 million samples in blocks of 1024: it shows which
blocks a loader reads first and which samples it serves in two epochs,
proves that an epoch is a permutation of the dataset, measures time and
memory against ``numpy.random.Generator.permutation`` in the same run, and
draws ``order.png`` (position against sample index) for a small dataset.
"""

import argparse
import gc
import os
import sys
import time
import tracemalloc

import numpy as np

import _rvx_native as rvx
from _rvx_native import IOBlockShuffle, Sampler, SimpleShuffle, SplitMix64

BATCH = 256  # samples per training batch in the locality and streaming figures


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10_000_000, help="samples in the dataset (default 10,000,000)")
    parser.add_argument("--block-size", type=int, default=1024, help="samples per block (default 1024)")
    parser.add_argument("--seed", type=int, default=42, help="base seed (default 42)")
    parser.add_argument("--epochs", type=int, default=2, help="epochs to show (default 2)")
    parser.add_argument("--repeat", type=int, default=3, help="timing runs, best one counts (default 3)")
    parser.add_argument("--plot", default="order.png", help="where to write the picture (default order.png)")
    parser.add_argument("--no-plot", action="store_true", help="skip the picture")
    args = parser.parse_args(argv)
    if args.size < 1 or args.block_size < 1 or args.epochs < 1 or args.repeat < 1:
        parser.error("--size, --block-size, --epochs and --repeat must be at least 1")
    return args


def fmt_list(values, limit):
    shown = ", ".join(f"{int(v):,}" for v in values[:limit])
    return shown + (", ..." if len(values) > limit else "")


def mib(nbytes):
    return f"{nbytes / 2**20:,.1f} MiB" if nbytes >= 2**20 else f"{nbytes / 2**10:,.1f} KiB"


def best_time(fn, repeat):
    """Best wall time of `repeat` calls, and the last result."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def traced_peak(fn):
    """Peak of the Python-visible allocations (NumPy arrays included) made by fn."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def distinct_blocks_per_batch(order, block_size, batches):
    """Mean number of distinct blocks touched by each of the first batches."""
    usable = min(len(order) // BATCH, batches) * BATCH
    if usable == 0:
        return float("nan")
    rows = np.sort(order[:usable].reshape(-1, BATCH) // block_size, axis=1)
    return float(np.mean(1 + np.count_nonzero(np.diff(rows, axis=1), axis=1)))


def show_epochs(args):
    n, b, seed = args.size, args.block_size, args.seed
    sampler = Sampler(n, b, seed)
    orders = []
    for epoch in range(args.epochs):
        sampler.set_epoch(epoch)
        epoch_seed = SplitMix64.hash(seed, epoch)
        order = rvx.get_all_shuffled_indices(epoch_seed, n, b)
        orders.append(order)

        blocks = [sampler.get_block_to_load(q) for q in range(min(8, sampler.num_blocks()))]
        assert blocks == IOBlockShuffle(n, b, epoch_seed).get_block_order()[: len(blocks)]
        first = blocks[0]
        start = first * b
        stop = start + IOBlockShuffle(n, b, epoch_seed).get_block_size(first) - 1
        print(f"\nEpoch {epoch}: epoch seed SplitMix64.hash({seed}, {epoch}) = {epoch_seed:#018x}")
        print(f"  first blocks to read : {fmt_list(blocks, 8)}  (of {sampler.num_blocks():,})")
        print(f"  first indices served : {fmt_list(order, 8)}")
        print(f"  block {first:,} holds samples {start:,}..{stop:,}: it is read first, in one sequential read,")
        print("  and its samples are served first, in its own shuffled order")

        # The array is the sampler's epoch: compare the head and random positions.
        rng = np.random.default_rng(epoch)
        positions = np.unique(np.concatenate([np.arange(min(n, 1000)), rng.integers(0, n, 1000)]))
        assert all(sampler[int(p)] == int(order[p]) for p in positions)
        print(f"  Sampler(n, {b}, {seed}) after set_epoch({epoch}) serves the same indices "
              f"(checked at {len(positions):,} positions)")

        counts = np.bincount(order, minlength=n)
        is_permutation = len(order) == n and counts.min() == 1 and counts.max() == 1
        assert is_permutation, "an epoch must be a permutation of the dataset"
        print(f"  permutation: np.bincount(order) is 1 for every sample 0..{n - 1:,}: "
              f"each sample is served exactly once")

    if len(orders) >= 2:
        same = np.count_nonzero(orders[0] == orders[1])
        print(f"\nEpochs 0 and 1 serve the same sample at {same:,} of {n:,} positions "
              f"({same / n:.4%}): a fresh order every epoch.")
    return orders[0]


def compare_with_numpy(args, order):
    n, b = args.size, args.block_size
    seed = SplitMix64.hash(args.seed, 0)  # epoch 0, as shown above
    rng = np.random.default_rng(args.seed)
    ours_t, _ = best_time(lambda: rvx.get_all_shuffled_indices(seed, n, b), args.repeat)
    numpy_t, _ = best_time(lambda: rng.permutation(n), args.repeat)

    ours_peak = traced_peak(lambda: rvx.get_all_shuffled_indices(seed, n, b))
    numpy_peak = traced_peak(lambda: rng.permutation(n))

    def stream_epoch():
        for start in range(0, n, BATCH):
            rvx.get_shuffled_indices(seed, n, b, start, min(BATCH, n - start))

    stream_t, _ = best_time(stream_epoch, 1)
    stream_peak = traced_peak(stream_epoch)

    sampler = Sampler(n, b, args.seed)
    lookups = min(n, 100_000)

    def look_up():
        for i in range(lookups):
            sampler[i]

    lookup_t, _ = best_time(look_up, 1)
    lookup_peak = traced_peak(look_up)

    print(f"\nOne whole epoch of {n:,} indices, measured in this run "
          f"(whole arrays: best of {args.repeat} runs; the others: one run):")
    print(f"  {'method':<52} {'time':>10} {'ns/index':>9} {'peak memory':>13}")
    rows = [
        ("get_all_shuffled_indices (whole array)", ours_t, n, ours_peak),
        ("numpy Generator.permutation (whole array)", numpy_t, n, numpy_peak),
        (f"get_shuffled_indices, {BATCH} at a time (whole epoch)", stream_t, n, stream_peak),
        (f"Sampler[i] in a Python loop ({lookups:,} lookups)", lookup_t, lookups, lookup_peak),
    ]
    for name, seconds, count, peak in rows:
        print(f"  {name:<52} {seconds:>8.3f} s {seconds / count * 1e9:>9.1f} {mib(peak):>13}")
    ratio = numpy_t / ours_t
    verdict = f"{ratio:.1f}x faster than" if ratio >= 1 else f"{1 / ratio:.1f}x slower than"
    print(f"  -> the whole array is {verdict} NumPy's permutation at this size.")
    print("  Peak memory is what tracemalloc sees (NumPy arrays included). A whole-epoch array costs the")
    print("  same 8 bytes per sample either way; the difference is that NumPy must build and keep that")
    print("  array for the epoch, while here any batch or single position is computed on demand from")
    print("  (seed, epoch, position): streaming needs one batch, a lookup needs no array at all.")

    rvx_locality = distinct_blocks_per_batch(order, b, 1000)
    numpy_locality = distinct_blocks_per_batch(rng.permutation(n), b, 1000)
    print(f"\nI/O locality: a batch of {BATCH} samples touches {rvx_locality:.2f} blocks of {b} on average here,")
    print(f"  {numpy_locality:.1f} with NumPy's permutation (first 1,000 batches).")

    huge = 2**40
    big = Sampler(huge, b, args.seed)
    big.set_epoch(7)
    print("\nConstant memory: a Sampler holds a few integers whatever the dataset size.")
    print(f"  Sampler(2**40) in epoch 7 serves {big[huge - 1]:,} at its last position, at once;")
    print(f"  a NumPy permutation of 2**40 samples would need {huge * 8 / 2**40:.0f} TiB.")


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
    simple = np.array([SimpleShuffle(n, seed).permute(int(p)) for p in positions])
    blocked = np.array(list(IOBlockShuffle(n, b, SplitMix64.hash(seed, 0))))

    fig, axes = plt.subplots(1, 2, figsize=(12, 5.6), sharey=True, layout="constrained")
    panels = [
        (axes[0], simple, f"SimpleShuffle({n}, seed={seed})\nneighbouring positions read anywhere"),
        (axes[1], blocked, f"IOBlockShuffle({n}, {b}, SplitMix64.hash({seed}, 0)) = Sampler epoch 0\n"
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
    print(f"\nWrote {path}: position against sample index, SimpleShuffle beside the block shuffle.")


def main(argv=None):
    args = parse_args(argv)
    n, b = args.size, args.block_size
    sampler = Sampler(n, b, args.seed)
    print(f"_rvx_native {rvx.__version__}, NumPy {np.__version__}, Python {sys.version.split()[0]}")
    last = n - (sampler.num_blocks() - 1) * b
    print(f"Dataset of {n:,} samples in blocks of {b:,}: {sampler.num_blocks():,} blocks"
          + (f" (the last one holds {last:,})" if last != b else "") + f", base seed {args.seed}")
    order = show_epochs(args)
    compare_with_numpy(args, order)
    if not args.no_plot:
        plot(args.plot, args.seed)


if __name__ == "__main__":
    main()
