"""What the order of an epoch does to training on data stored grouped by label.

Storage is often grouped (by label, source, date or shard). A block shuffle
reads blocks of consecutive samples, so a batch holds the samples of a few
blocks; on grouped data that is a few labels per batch, and plain SGD follows
each group's gradient in turn. This script trains on two data sets stored
sorted by label and compares the test accuracy reached when the epochs come
in these orders:

- full shuffle: torch's `RandomSampler` with a seeded generator;
- sequential: `SequentialSampler`, the storage order;
- `RVXShuffle(n, block_size, seed)` at block sizes 16 to 8192, through its
  `batches(256)` after `set_epoch(epoch)`.

The data sets, each stored sorted by label:

- gaussian: a mixture of 100 Gaussians in 32 dimensions, means drawn once
  (fixed seed) from N(0, 2.4^2 I), each class spread around its mean with
  standard deviation 4; 2000 training samples per class (n = 200,000) and
  200 test samples per class from the same mixture. The classes overlap: a
  linear model trained on a full shuffle stops near 70 %;
- digits: scikit-learn's 8x8 handwritten digits (1797 images, shipped with
  the package). 20 % of each class is held out for testing. At 1438 training
  images every block of 2048 or more would hold the whole set, so its inner
  shuffle would be a full shuffle, and an epoch would be 6 batches of 256.
  Each image is therefore stored 9 times, moved by at most one pixel in each
  direction (the 8 neighbouring shifts and itself): 12,942 training samples,
  about 1,300 per label, so every block size up to 8192 splits the set into
  two or more blocks. Within a label the copies are stored shift by shift.
  The test set is the held-out images under the same 9 shifts; pixels are
  standardised with the training set's mean and deviation. Shifts are hard
  for a linear model: fitted to convergence it reaches about 67 % here, while
  the MLP reaches 95 %.

Models: a linear classifier (softmax regression) and an MLP with one hidden
layer of 128 ReLU units. Optimisers: SGD (no momentum) at learning rates
0.01, 0.05 and 0.2, and Adam at 0.001, 0.003 and 0.01. Batches of 256 (the
last of an epoch shorter), cross-entropy loss, 3 epochs, test accuracy after
epoch 1 and epoch 3 of the same run. Each seed s fixes the model's
initialisation (the same for every order) and the sampler's seed; the tables
show the mean ± standard deviation over seeds 0, 1, 2.

Each batch indexes tensors held in memory instead of passing through a DataLoader:
the orders are the samplers' own, the time goes to training.

Needs PyTorch (`make test-torch` installs it into .venv, with scikit-learn
for the digits). Run from the project root:

    nice .venv/bin/python bench/training.py --plot docs/accuracy.png
    .venv/bin/python bench/training.py --quick      # a small check, well under a minute
    # block sizes below 16, for the linear model and SGD only:
    .venv/bin/python bench/training.py --models linear --optimisers SGD --blocks 1 2 4 8 16 32
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import shlex
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

try:
    import torch
except ImportError as _error:
    raise ImportError(
        f"bench/training.py trains models with PyTorch, which cannot be imported here ({_error}); "
        "`make test-torch` installs it into .venv"
    ) from _error

from torch.utils.data import RandomSampler, SequentialSampler  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import add_results_option, environment_lines, load_line, markdown_table, recorded  # noqa: E402

from rvx import RVXShuffle  # noqa: E402

BATCH = 256
EPOCHS = 3
EVALUATE_AFTER = (1, 3)
BLOCK_SIZES = [2**k for k in range(4, 14)]  # 16 .. 8192
SGD_RATES = (0.01, 0.05, 0.2)
ADAM_RATES = (0.001, 0.003, 0.01)
HIDDEN = 128
DATA_SEED = 20240616
# A block size is within reach of the full shuffle when its mean accuracy is
# at most this many points below the full shuffle's.
TOLERANCE = 1.0
# The library's default block size, for the summary's gap column.
DEFAULT_BLOCK = 1024
FULL, SEQUENTIAL = "full shuffle (RandomSampler)", "sequential (SequentialSampler)"


# --------------------------------------------------------------------------
# Data sets, stored sorted by label


@dataclass
class DataSet:
    name: str
    description: str
    x_train: torch.Tensor  # float32, rows in storage order (sorted by label)
    y_train: torch.Tensor  # int64
    x_test: torch.Tensor
    y_test: torch.Tensor
    classes: int

    @property
    def features(self) -> int:
        return self.x_train.shape[1]


def gaussian_mixture(classes: int, per_class: int, test_per_class: int, dims: int = 32, spread: float = 0.5,
                     noise: float = 1.0) -> DataSet:
    """Gaussians of standard deviation `noise` around means drawn from
    N(0, spread^2 I): the classes overlap, so a linear model stays well short
    of 100 %."""
    rng = np.random.default_rng(DATA_SEED)
    means = rng.normal(0.0, spread, size=(classes, dims))

    def draw(count: int) -> tuple[torch.Tensor, torch.Tensor]:
        labels = np.repeat(np.arange(classes), count)  # sorted by label
        points = means[labels] + rng.normal(0.0, noise, size=(labels.size, dims))
        return torch.from_numpy(points.astype(np.float32)), torch.from_numpy(labels)

    x_train, y_train = draw(per_class)
    x_test, y_test = draw(test_per_class)
    return DataSet("gaussian", f"Gaussian mixture, {classes} classes × {per_class} training samples, {dims} features, "
                   f"sorted by label (n = {len(y_train):,}; test {len(y_test):,})",
                   x_train, y_train, x_test, y_test, classes)


SHIFTS = [(dy, dx) for dy in (0, -1, 1) for dx in (0, -1, 1)]  # (0, 0) first


def shifted(images: np.ndarray, dy: int, dx: int) -> np.ndarray:
    """8x8 images moved by (dy, dx) pixels, zeros coming in at the edge."""
    padded = np.pad(images, ((0, 0), (1, 1), (1, 1)))
    return padded[:, 1 - dy:9 - dy, 1 - dx:9 - dx]


def digits(test_share: float = 0.2) -> DataSet | None:
    """scikit-learn's digits, 9 shifted copies of each image, sorted by
    label (None without scikit-learn)."""
    if importlib.util.find_spec("sklearn") is None:
        return None
    from sklearn.datasets import load_digits

    images, labels = load_digits(return_X_y=True)
    images = images.reshape(-1, 8, 8) / 16.0
    rng = np.random.default_rng(DATA_SEED)
    test = np.zeros(len(labels), dtype=bool)
    for label in np.unique(labels):
        members = rng.permutation(np.flatnonzero(labels == label))
        test[members[:round(test_share * members.size)]] = True

    def copies(mask: np.ndarray) -> tuple[torch.Tensor, torch.Tensor]:
        kept, kept_labels = images[mask], labels[mask]
        x = np.concatenate([shifted(kept, dy, dx) for dy, dx in SHIFTS]).reshape(-1, 64)
        y = np.tile(kept_labels, len(SHIFTS))
        shift = np.repeat(np.arange(len(SHIFTS)), len(kept_labels))
        order = np.lexsort((shift, y))  # by label, then shift by shift (stable: image order)
        return torch.from_numpy(x[order].astype(np.float32)), torch.from_numpy(y[order].astype(np.int64))

    x_train, y_train = copies(~test)
    x_test, y_test = copies(test)
    # Pixels standardised with the training set's statistics (a pixel that is
    # blank throughout keeps its scale).
    mean, sd = x_train.mean(0), x_train.std(0)
    sd[sd == 0] = 1
    x_train, x_test = (x_train - mean) / sd, (x_test - mean) / sd
    return DataSet("digits", f"scikit-learn digits, {int((~test).sum())} training images × {len(SHIFTS)} one-pixel "
                   f"shifts, 64 features, sorted by label (n = {len(y_train):,}; test {int(test.sum())} held-out "
                   f"images × {len(SHIFTS)} = {len(y_test):,})", x_train, y_train, x_test, y_test, 10)


# --------------------------------------------------------------------------
# Orders: each maker gives the batches of epochs 0 .. epochs-1 for a seed


Batches = list[torch.Tensor]
OrderMaker = Callable[[int, int, int], list[Batches]]  # (n, seed, epochs) -> batches per epoch


def torch_sampler_batches(sampler: Iterator[int] | RandomSampler | SequentialSampler) -> Batches:
    return list(torch.tensor(list(sampler), dtype=torch.int64).split(BATCH))


def full_shuffle(n: int, seed: int, epochs: int) -> list[Batches]:
    # Each pass over a RandomSampler draws the next permutation from its generator.
    sampler = RandomSampler(range(n), generator=torch.Generator().manual_seed(seed))
    return [torch_sampler_batches(sampler) for _ in range(epochs)]


def sequential(n: int, seed: int, epochs: int) -> list[Batches]:
    return [torch_sampler_batches(SequentialSampler(range(n))) for _ in range(epochs)]


def block_shuffle(block_size: int) -> OrderMaker:
    def make(n: int, seed: int, epochs: int) -> list[Batches]:
        sampler = RVXShuffle(n, block_size=block_size, seed=seed)
        epochs_batches = []
        for epoch in range(epochs):
            sampler.set_epoch(epoch)
            epochs_batches.append([torch.from_numpy(batch) for batch in sampler.batches(BATCH)])
        return epochs_batches

    return make


def saved_order(spec: str) -> tuple[str, OrderMaker]:
    """NAME=PATH[,PATH...] -> (NAME, a maker serving saved orders): one .npy
    of indices per epoch, cycled when there are fewer files than epochs.
    "{n}" and "{seed}" in a path stand for the data set's size and the seed,
    so one option serves every data set and seed."""
    name, sep, paths = spec.partition("=")
    if not sep or not name or not paths:
        raise argparse.ArgumentTypeError(f"--order-file wants NAME=PATH[,PATH...], got {spec!r}")

    def make(n: int, seed: int, epochs: int) -> list[Batches]:
        files = [p.replace("{n}", str(n)).replace("{seed}", str(seed)) for p in paths.split(",")]
        loaded = [np.load(f) for f in files]
        for f, order in zip(files, loaded):
            if not np.array_equal(np.sort(order), np.arange(n)):
                raise ValueError(f"--order-file {name}: {f} is not an order of 0..{n - 1}")
        return [list(torch.from_numpy(loaded[e % len(loaded)].astype(np.int64)).split(BATCH)) for e in range(epochs)]

    return name, make


def orders(block_sizes: Sequence[int]) -> dict[str, OrderMaker]:
    makers: dict[str, OrderMaker] = {FULL: full_shuffle, SEQUENTIAL: sequential}
    makers.update({block_label(b): block_shuffle(b) for b in block_sizes})
    return makers


def block_label(block_size: int) -> str:
    return f"RVXShuffle block {block_size}"


# --------------------------------------------------------------------------
# Training


@dataclass(frozen=True)
class Setting:
    model: str  # "linear" or "mlp"
    optimiser: str  # "SGD" or "Adam"
    lr: float


def make_model(kind: str, features: int, classes: int) -> torch.nn.Module:
    if kind == "linear":
        return torch.nn.Linear(features, classes)
    return torch.nn.Sequential(torch.nn.Linear(features, HIDDEN), torch.nn.ReLU(), torch.nn.Linear(HIDDEN, classes))


def accuracy(model: torch.nn.Module, data: DataSet) -> float:
    with torch.no_grad():
        return float((model(data.x_test).argmax(1) == data.y_test).float().mean()) * 100


def train(data: DataSet, setting: Setting, seed: int, epochs_batches: list[Batches]) -> dict[int, float]:
    """Test accuracy (percent) after each epoch of EVALUATE_AFTER."""
    torch.manual_seed(seed)
    model = make_model(setting.model, data.features, data.classes)
    params = list(model.parameters())
    optimiser: torch.optim.Optimizer
    if setting.optimiser == "SGD":
        optimiser = torch.optim.SGD(params, lr=setting.lr)
    else:
        optimiser = torch.optim.Adam(params, lr=setting.lr)
    loss_fn = torch.nn.functional.cross_entropy
    results = {}
    for epoch, batches in enumerate(epochs_batches, start=1):
        for index in batches:
            optimiser.zero_grad(set_to_none=True)
            loss_fn(model(data.x_train[index]), data.y_train[index]).backward()
            optimiser.step()
        if epoch in EVALUATE_AFTER:
            results[epoch] = accuracy(model, data)
    return results


Results = dict[tuple[str, Setting, int], list[float]]  # (order, setting, epoch) -> accuracy per seed


def run(data: DataSet, makers: dict[str, OrderMaker], settings: Sequence[Setting], seeds: Sequence[int],
        progress: Callable[[str], None]) -> Results:
    results: Results = {}
    n = len(data.y_train)
    for name, make in makers.items():
        started = time.perf_counter()
        for seed in seeds:
            epochs_batches = make(n, seed, EPOCHS)
            for setting in settings:
                for epoch, value in train(data, setting, seed, epochs_batches).items():
                    results.setdefault((name, setting, epoch), []).append(value)
        progress(f"{data.name}: {name} done in {time.perf_counter() - started:.1f} s")
    return results


def labels_per_batch(data: DataSet, make: OrderMaker) -> float:
    """Mean number of distinct labels in a batch of epoch 0 (seed 0)."""
    batches = make(len(data.y_train), 0, 1)[0]
    return float(np.mean([len(torch.unique(data.y_train[index])) for index in batches]))


# --------------------------------------------------------------------------
# Report


def mean_sd(values: Sequence[float]) -> tuple[float, float]:
    mean = sum(values) / len(values)
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1)) if len(values) > 1 else 0.0
    return mean, sd


def signed(gap: float) -> str:
    """A gap in points with its sign, a gap that rounds to zero as +0.0."""
    return f"{round(gap, 1) + 0.0:+.1f}"


def cell(values: Sequence[float]) -> str:
    mean, sd = mean_sd(values)
    return f"{mean:.1f} ± {sd:.1f}" if len(values) > 1 else f"{mean:.1f}"


def accuracy_table(results: Results, names: Sequence[str], model: str, optimiser: str, rates: Sequence[float],
                   epoch: int) -> str:
    settings = [Setting(model, optimiser, lr) for lr in rates]
    full = {s: mean_sd(results[(FULL, s, epoch)])[0] for s in settings}
    rows = []
    for name in names:
        row: list[object] = [name]
        gaps = []
        for s in settings:
            values = results[(name, s, epoch)]
            row.append(cell(values))
            gaps.append(full[s] - mean_sd(values)[0])
        row.append("" if name == FULL else signed(max(gaps)))
        rows.append(row)
    headers = ["order", *(f"lr {lr:g}" for lr in rates), "worst gap"]
    return markdown_table(headers, rows)


def largest_within(results: Results, block_sizes: Sequence[int], settings: Sequence[Setting],
                   epoch: int) -> tuple[int | None, list[int]]:
    """The largest block size such that it and every smaller one stay within
    TOLERANCE of the full shuffle at every setting, and every block size that
    does so on its own."""
    def close(block: int) -> bool:
        return all(mean_sd(results[(FULL, s, epoch)])[0] - mean_sd(results[(block_label(block), s, epoch)])[0]
                   <= TOLERANCE for s in settings)

    passing = [b for b in block_sizes if close(b)]
    largest = None
    for b in sorted(block_sizes):
        if b not in passing:
            break
        largest = b
    return largest, passing


def worst_gap(results: Results, name: str, settings: Sequence[Setting], epoch: int) -> float:
    return max(mean_sd(results[(FULL, s, epoch)])[0] - mean_sd(results[(name, s, epoch)])[0] for s in settings)


def summary_table(results: Results, block_sizes: Sequence[int], models: Sequence[str],
                  rates: dict[str, Sequence[float]]) -> str:
    rows = []
    for model in models:
        for optimiser, lrs in rates.items():
            settings = [Setting(model, optimiser, lr) for lr in lrs]
            for epoch in EVALUATE_AFTER:
                largest, passing = largest_within(results, block_sizes, settings, epoch)
                others = [b for b in passing if largest is None or b > largest]
                row: list[object] = [model, optimiser, ", ".join(f"{lr:g}" for lr in lrs), epoch,
                                     "none" if largest is None else largest,
                                     ", ".join(map(str, others)) or "–"]
                default = block_label(DEFAULT_BLOCK)
                row.append(signed(worst_gap(results, default, settings, epoch))
                           if (default, settings[0], epoch) in results else "–")
                row.append(signed(worst_gap(results, SEQUENTIAL, settings, epoch)))
                rows.append(row)
    headers = ["model", "optimiser", "learning rates", "epochs", f"largest block within {TOLERANCE:g} point",
               "larger blocks also within", f"worst gap, block {DEFAULT_BLOCK}", "worst gap, sequential"]
    return markdown_table(headers, rows, "llllrlrr")


def plot(path: Path, datasets: Sequence[DataSet], all_results: dict[str, Results], block_sizes: Sequence[int],
         seeds: int) -> None:
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed, so no picture: pip install 'matplotlib>=3.8' (make demo installs it).")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(EVALUATE_AFTER), len(datasets), figsize=(6.2 * len(datasets), 4.4 * len(EVALUATE_AFTER)),
                             squeeze=False, layout="constrained")
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for column, data in enumerate(datasets):
        results = all_results[data.name]
        for row, epoch in enumerate(EVALUATE_AFTER):
            ax = axes[row][column]
            for lr, colour in zip(SGD_RATES, colours):
                s = Setting("linear", "SGD", lr)
                stats = [mean_sd(results[(block_label(b), s, epoch)]) for b in block_sizes]
                ax.errorbar(block_sizes, [m for m, _ in stats], yerr=[sd for _, sd in stats], color=colour,
                            marker="o", markersize=4, capsize=2, label=f"RVXShuffle, lr {lr:g}")
                full = mean_sd(results[(FULL, s, epoch)])[0]
                ax.axhline(full, color=colour, linestyle="--", linewidth=1)
                ax.axhspan(full - TOLERANCE, full + TOLERANCE, color=colour, alpha=0.08, linewidth=0)
                ax.axhline(mean_sd(results[(SEQUENTIAL, s, epoch)])[0], color=colour, linestyle=":", linewidth=1.2)
            ax.plot([], [], color="grey", linestyle="--", label="full shuffle (band: ±1 point)")
            ax.plot([], [], color="grey", linestyle=":", label="sequential")
            ax.set_xscale("log", base=2)
            ax.set_xticks(block_sizes, [str(b) for b in block_sizes], fontsize=8)
            ax.set_xlabel("block size (samples)")
            ax.set_ylabel("test accuracy (%)")
            spread = f"mean ± sd of {seeds} seeds" if seeds > 1 else "1 seed"
            ax.set_title(f"{data.name}: linear, SGD, {epoch} epoch{'s' if epoch > 1 else ''} ({spread})", fontsize=10)
            ax.grid(True, alpha=0.3)
            ax.legend(fontsize=7, loc="lower left")
    fig.suptitle("Training on data stored sorted by label: test accuracy against RVXShuffle's block size")
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"\nPicture: {path}")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_results_option(parser)
    parser.add_argument("--datasets", nargs="+", choices=["gaussian", "digits"], default=["gaussian", "digits"])
    parser.add_argument("--seeds", type=int, default=3, help="seeds 0 .. N-1 (default 3)")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (default 1)")
    parser.add_argument("--plot", type=Path, help="draw accuracy against block size (linear, SGD) to this PNG")
    parser.add_argument("--blocks", nargs="+", type=int, metavar="SIZE",
                        help="RVXShuffle block sizes (default: powers of two from 16 to 8192)")
    parser.add_argument("--models", nargs="+", choices=["linear", "mlp"], default=["linear", "mlp"])
    parser.add_argument("--optimisers", nargs="+", choices=["SGD", "Adam"], default=["SGD", "Adam"])
    parser.add_argument("--order-file", action="append", default=[], type=saved_order, metavar="NAME=PATH[,PATH...]",
                        help="one more order, saved: a .npy of indices per epoch (cycled), '{n}' and '{seed}' in "
                        "a path replaced by the data set's size and the seed (bench/peer_orders.py writes them)")
    parser.add_argument("--quick", action="store_true",
                        help="small data, 1 seed, block sizes 16, 256, 4096, SGD and one Adam rate")
    args = parser.parse_args(argv)
    started = time.perf_counter()
    torch.set_num_threads(args.threads)

    block_sizes = BLOCK_SIZES
    all_rates: dict[str, Sequence[float]] = {"SGD": SGD_RATES, "Adam": ADAM_RATES}
    seeds = list(range(args.seeds))
    if args.quick:
        block_sizes, all_rates["Adam"], seeds = [16, 256, 4096], ADAM_RATES[1:2], [0]
    block_sizes = sorted(set(args.blocks)) if args.blocks else block_sizes
    rates = {name: lrs for name, lrs in all_rates.items() if name in args.optimisers}
    models = args.models

    print("\n".join(environment_lines()))
    print(f"torch {torch.__version__} ({torch.get_num_threads()} thread{'s' if torch.get_num_threads() > 1 else ''})")
    print("Command: " + shlex.join([Path(sys.executable).name, *sys.argv]))
    print(load_line("before")[0])

    datasets: list[DataSet] = []
    for name in args.datasets:
        if name == "gaussian":
            datasets.append(gaussian_mixture(20, 500, 100, spread=2.4, noise=4.0) if args.quick
                            else gaussian_mixture(100, 2000, 200, spread=2.4, noise=4.0))
        else:
            loaded = digits()
            if loaded is None:
                print("scikit-learn is not installed: the digits are left out (make test-torch installs it)")
            else:
                datasets.append(loaded)

    settings = [Setting(model, optimiser, lr) for model in models for optimiser, lrs in rates.items() for lr in lrs]
    makers = orders(block_sizes)
    makers.update(args.order_file)
    names = list(makers)
    all_results: dict[str, Results] = {}
    for data in datasets:
        print(f"\n## {data.name}: {data.description}\n")
        print(f"Batches of {BATCH}; the mean number of distinct labels in a batch (epoch 0, seed 0), "
              f"of {data.classes}:\n")
        rows = [[name, f"{labels_per_batch(data, make):.1f}"] for name, make in makers.items()]
        print(markdown_table(["order", "labels per batch"], rows))
        results = run(data, makers, settings, seeds, lambda line: print(line, file=sys.stderr, flush=True))
        all_results[data.name] = results
        seed_text = f"mean ± sd over seeds {', '.join(map(str, seeds))}" if len(seeds) > 1 else f"seed {seeds[0]}"
        for model in models:
            for optimiser, lrs in rates.items():
                for epoch in EVALUATE_AFTER:
                    print(f"\n### {data.name}: {model}, {optimiser}, test accuracy (%) after {epoch} "
                          f"epoch{'s' if epoch > 1 else ''} ({seed_text}); worst gap = the full shuffle's mean "
                          f"minus this order's, at the worst learning rate\n")
                    print(accuracy_table(results, names, model, optimiser, lrs, epoch))
        print(f"\n### {data.name}: summary. Largest block size that stays within {TOLERANCE:g} point of the full "
              f"shuffle's mean accuracy at every learning rate (as does every smaller block size)\n")
        print(summary_table(results, block_sizes, models, rates))
        if "linear" not in models or "SGD" not in rates:
            continue
        largest, _ = largest_within(results, block_sizes, [Setting("linear", "SGD", lr) for lr in SGD_RATES], 1)
        print(f"\n{data.name}: largest block size within {TOLERANCE:g} point of the full shuffle at every SGD "
              f"learning rate ({', '.join(f'{lr:g}' for lr in SGD_RATES)}), linear model, 1 epoch: "
              f"{'none' if largest is None else largest}")

    if args.plot is not None and datasets and "linear" in models and "SGD" in rates:
        plot(args.plot, datasets, all_results, block_sizes, len(seeds))
    print()
    print(load_line("after")[0])
    print(f"Total time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    with recorded("training.py"):
        main()
