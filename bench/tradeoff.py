"""Both sides of the choice of a block size and a window, in one run: the
training gap to a full shuffle on data stored sorted by label, and the read
speed from a cold file, for each (block, window).

- Training: bench/training.py's Gaussian mixture (100 labels × 2000 samples,
  stored sorted by label), a linear model, SGD at each of its learning
  rates, one epoch, batches of 256; the gap is the full shuffle's accuracy
  minus the order's, at the worst learning rate, mean over the seeds.
- Reads: bench/disk_reads.py's window reader on a file of 4 KiB records evicted from
  the page cache before each run, no workers; records per second against
  one pread per record in a random order, in the same round.

It prints a table (with the memory two windows take at 4 KiB records) and
draws the picture of docs/windows.png. Needs PyTorch (make test-torch).

    .venv/bin/python bench/tradeoff.py --plot docs/windows.png   # about 15 minutes
    .venv/bin/python bench/tradeoff.py --quick                   # a minute
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root


import disk_reads  # noqa: E402
import training  # noqa: E402
from rvxbench.common import add_results_option, environment_lines, markdown_table, recorded  # noqa: E402

import rvx  # noqa: E402

RECORD = 4096
SHAPES = [(4, 1), (16, 1), (64, 1), (256, 1), (16, 256), (32, 512), (64, 64), (64, 256), (128, 512), (256, 256)]
QUICK_SHAPES = [(4, 1), (64, 1), (64, 256)]


def shape_name(block: int, window: int) -> str:
    default = (block, window) == (rvx.DEFAULT_BLOCK_SIZE, rvx.DEFAULT_WINDOW)
    return f"{block}×{window}" + (" (default)" if default else "")


def training_gaps(shapes: list[tuple[int, int]], seeds: list[int], quick: bool) -> dict[tuple[int, int], float]:
    data = training.load("gaussian", quick)
    assert data is not None
    makers = {training.FULL: training.full_shuffle}
    makers.update({(b, w): training.block_shuffle(b, w) for b, w in shapes})  # type: ignore[misc]
    settings = [training.Setting("linear", "SGD", lr) for lr in data.sgd_rates]
    results = training.run(data, makers, settings, seeds, 1, lambda line: print(line, file=sys.stderr, flush=True))
    full = {s: statistics.mean(results[(training.FULL, s, 1)]) for s in settings}
    return {shape: max(full[s] - statistics.mean(results[(shape, s, 1)]) for s in settings) for shape in shapes}


def read_speeds(shapes: list[tuple[int, int]], file_mib: int, seconds: float, rounds: int,
                directory: Path) -> dict[tuple[int, int], float]:
    count = (file_mib << 20) // RECORD
    path = disk_reads.data_file(directory, RECORD, count * RECORD)
    ratios: dict[tuple[int, int], list[float]] = {shape: [] for shape in shapes}
    for _ in range(rounds):
        disk_reads.evict(path)
        done, elapsed = disk_reads.random_reads(path, RECORD, count, seconds, 0)
        random_rate = done / elapsed
        for block, window in shapes:
            disk_reads.evict(path)
            done, elapsed, _ = disk_reads.windowed(block, window)(path, RECORD, count, seconds, 0)
            ratios[(block, window)].append(done / elapsed / random_rate)
    return {shape: statistics.median(values) for shape, values in ratios.items()}


def plot(path: Path, shapes: list[tuple[int, int]], gaps: dict, speeds: dict) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 4.8))
    for block, window in shapes:
        x, y = speeds[(block, window)], max(gaps[(block, window)], 0.05)
        colour = "tab:blue" if window == 1 else "tab:orange"
        ax.scatter([x], [y], color=colour, s=30, zorder=3)
        ax.annotate(shape_name(block, window), (x, y), textcoords="offset points", xytext=(5, 4), fontsize=8)
    ax.axhline(0.5, color="grey", linestyle=":", linewidth=1)
    ax.axvline(8, color="grey", linestyle=":", linewidth=1)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("cold reads of 4 KiB records, × one random pread per record (no workers)")
    ax.set_ylabel("worst training gap to a full shuffle (points)")
    ax.set_title("Block × window: reads against training on data sorted by label\n"
                 "blue: blocks alone; orange: stratified windows; dotted: 0.5 point and 8×", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"\nWrote {path}")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_results_option(parser)
    parser.add_argument("--quick", action="store_true", help="a smaller data set, a smaller file, three shapes")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--file-mib", type=int, default=1024)
    parser.add_argument("--seconds", type=float, default=2.0, help="time per read run (default 2)")
    parser.add_argument("--rounds", type=int, default=3, help="read rounds, interleaved (default 3)")
    parser.add_argument("--dir", type=Path, default=Path(__file__).resolve().parent.parent / "build" / "io-bench")
    parser.add_argument("--plot", type=Path, help="draw the picture to this PNG")
    args = parser.parse_args(argv)
    shapes = QUICK_SHAPES if args.quick else SHAPES
    if args.quick:
        args.seeds, args.file_mib, args.seconds, args.rounds = 1, 64, 0.3, 1
    args.dir.mkdir(parents=True, exist_ok=True)
    print("\n".join(environment_lines()))
    gaps = training_gaps(shapes, list(range(args.seeds)), args.quick)
    speeds = read_speeds(shapes, args.file_mib, args.seconds, args.rounds, args.dir)
    rows = [[shape_name(b, w), f"{b * w:,}", f"{2 * b * w * RECORD / 2**20:,.1f} MiB", f"{speeds[(b, w)]:.1f}×",
             f"{gaps[(b, w)]:+.1f}"] for b, w in shapes]
    print()
    print(markdown_table(["block × window", "window (records)", "two windows at 4 KiB", "reads × random",
                          "worst training gap (points)"], rows, "lrrrr"))
    if args.plot is not None:
        plot(args.plot, shapes, gaps, speeds)


if __name__ == "__main__":
    with recorded("tradeoff.py"):
        main()
