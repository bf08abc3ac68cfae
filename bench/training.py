"""What the order of an epoch does to training on data stored grouped by label.

Storage is often grouped (by label, source, date or shard). A block shuffle
reads blocks of consecutive samples, so a batch holds the samples of a few
blocks; on grouped data that is a few labels per batch, and plain SGD follows
each group's gradient in turn. This script trains on data sets stored
sorted by label and compares the test accuracy reached when the epochs come
in these orders:

- full shuffle: torch's `RandomSampler` with a seeded generator;
- sequential: `SequentialSampler`, the storage order;
- `RVXShuffle(n, block_size, seed)` at block sizes 16 to 8192, through its
  `batches(256)` after `set_epoch(epoch)`;
- windowed orders `RVXShuffle(n, block_size, seed, window=w)`, the same way:
  the blocks are split into w contiguous strata and each window serves one
  block of every stratum, shuffled together, so a reader holds w blocks
  (w × block_size samples) at a time. The default pairs are blocks of 16,
  64, 256 and 1024 with windows holding 4 Ki, 16 Ki, 64 Ki and 256 Ki
  samples, each block size with no window (window 1) too, and the library's
  default order.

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
  the MLP reaches 95 %;
- many: many groups, few samples in each. A mixture of 1000 Gaussians in 32
  dimensions, means drawn from N(0, 0.6^2 I), each class of standard
  deviation 1 around its mean; 300 training and 20 test samples per class
  (n = 300,000). A linear model trained on a full shuffle reaches about
  40 % after an epoch at lr 0.5. Below lr 0.2 SGD hardly moves from chance in
  an epoch, so this set is trained at 0.2, 0.5 and 1. A window of w blocks
  holds w / g strata of each of g labels: with fewer strata than labels, a
  window still leaves most labels out, which this set measures;
- many-large (not run by default): the same mixture with 1280 training
  samples per class (n = 1,280,000).

Models: a linear classifier (softmax regression) and an MLP with one hidden
layer of 128 ReLU units. Optimisers: SGD (no momentum) at learning rates
0.01, 0.05 and 0.2 (0.2, 0.5 and 1 on many), and Adam at 0.001, 0.003 and
0.01. Batches of 256 (the last of an epoch shorter), cross-entropy loss, 3
epochs, test accuracy after epoch 1 and epoch 3 of the same run. Each seed s
fixes the model's initialisation (the same for every order) and the
sampler's seed; the tables show the mean ± standard deviation over seeds 0,
1, 2.

Each batch indexes tensors held in memory instead of passing through a DataLoader:
the orders are the samplers' own, the time goes to training.

The window tables give, for each (block, window) pair, the gap to the full
shuffle in points: the full shuffle's accuracy minus the order's, per seed
(both start from the same model), as mean ± sd over seeds. A last table puts
the worst gap over the SGD learning rates (linear model) of every data set
side by side, against the strata each group gets (window / labels), and
names the largest block (with its smallest window) that stays within half
a point of the full shuffle at every SGD learning rate on both gaussian and
digits; a window holding a whole data set is a full shuffle of it, so a pair
whose window holds both whole is not counted.

Needs PyTorch (`make test-torch` installs it into .venv, with scikit-learn
for the digits). Run from the project root:

    nice .venv/bin/python bench/training.py --plot docs/accuracy.png
    .venv/bin/python bench/training.py --quick      # a small check, well under a minute
    # block sizes below 16, for the linear model and SGD only:
    .venv/bin/python bench/training.py --models linear --optimisers SGD --blocks 1 2 4 8 16 32
    # windows: blocks of 64 with windows of 256 and 1024 blocks, blocks of 16 with 4096
    .venv/bin/python bench/training.py --models linear --optimisers SGD --windows 64x256 64x1024 16x4096
    # the data set of 1000 labels, one epoch only (a third of the time)
    .venv/bin/python bench/training.py --datasets many --models linear --optimisers SGD --epochs 1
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

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

from rvxbench.common import (add_results_option, block_window, environment_lines, load_line,  # noqa: E402
                             markdown_table, recorded)

from rvx import DEFAULT_BLOCK_SIZE, DEFAULT_WINDOW, RVXShuffle  # noqa: E402

BATCH = 256
EPOCHS = 3
EVALUATE_AFTER = (1, 3)
BLOCK_SIZES = [2**k for k in range(4, 14)]  # 16 .. 8192
SGD_RATES = (0.01, 0.05, 0.2)
# With 1000 labels SGD learns little in an epoch below 0.2 (about 2 % at 0.05).
MANY_SGD_RATES = (0.2, 0.5, 1.0)
ADAM_RATES = (0.001, 0.003, 0.01)
HIDDEN = 128
DATA_SEED = 20240616
# A block size is within reach of the full shuffle when its mean accuracy is
# at most this many points below the full shuffle's.
TOLERANCE = 1.0
# Windowed orders (block size, blocks per window): blocks of 16 to 1024, each
# with no window and with windows holding 4 Ki to 256 Ki samples.
WINDOW_BLOCKS = (16, 64, 256, 1024)
WINDOW_BUFFERS = (4096, 16384, 65536, 262144)
WINDOWS = [(b, w) for b in WINDOW_BLOCKS for w in (1, *(buffer // b for buffer in WINDOW_BUFFERS))]
QUICK_WINDOWS = [(16, 1), (16, 64), (256, 16), (256, 64)]
# A window is as good as the full shuffle when its mean accuracy is at most
# this many points below the full shuffle's at every SGD learning rate.
WINDOW_TOLERANCE = 0.5
# The data sets the window criterion is judged on.
CRITERION_DATASETS = ("gaussian", "digits")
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
    sgd_rates: Sequence[float] = SGD_RATES

    @property
    def features(self) -> int:
        return self.x_train.shape[1]


def gaussian_mixture(classes: int, per_class: int, test_per_class: int, dims: int = 32, spread: float = 0.5,
                     noise: float = 1.0, name: str = "gaussian", sgd_rates: Sequence[float] = SGD_RATES) -> DataSet:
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
    return DataSet(name, f"Gaussian mixture, {classes} classes × {per_class} training samples, {dims} features, "
                   f"sorted by label (n = {len(y_train):,}; test {len(y_test):,})",
                   x_train, y_train, x_test, y_test, classes, sgd_rates)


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


def block_shuffle(block_size: int, window: int = 1) -> OrderMaker:
    def make(n: int, seed: int, epochs: int) -> list[Batches]:
        sampler = RVXShuffle(n, block_size=block_size, seed=seed, window=window)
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


Pair = tuple[int, int]  # (block size, blocks per window)


def orders(block_sizes: Sequence[int], windows: Sequence[Pair]) -> dict[str, OrderMaker]:
    """Every order to train with; a pair with window 1 that is also among the
    block sizes is trained once."""
    makers: dict[str, OrderMaker] = {FULL: full_shuffle, SEQUENTIAL: sequential}
    makers.update({block_label(b): block_shuffle(b) for b in block_sizes})
    makers.update({order_label(b, w): block_shuffle(b, w) for b, w in windows})
    return makers


def block_label(block_size: int) -> str:
    return f"RVXShuffle block {block_size}"


def window_label(block_size: int, window: int) -> str:
    return f"block {block_size} × window {window}"


def order_label(block_size: int, window: int) -> str:
    """The name of a (block, window) order: a window of one block is the plain block order."""
    return block_label(block_size) if window == 1 else f"RVXShuffle {window_label(block_size, window)}"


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


def run(data: DataSet, makers: dict[str, OrderMaker], settings: Sequence[Setting], seeds: Sequence[int], epochs: int,
        progress: Callable[[str], None]) -> Results:
    results: Results = {}
    n = len(data.y_train)
    for name, make in makers.items():
        started = time.perf_counter()
        for seed in seeds:
            epochs_batches = make(n, seed, epochs)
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
                  rates: dict[str, Sequence[float]], evaluated: Sequence[int]) -> str:
    rows = []
    for model in models:
        for optimiser, lrs in rates.items():
            settings = [Setting(model, optimiser, lr) for lr in lrs]
            for epoch in evaluated:
                largest, passing = largest_within(results, block_sizes, settings, epoch)
                others = [b for b in passing if largest is None or b > largest]
                row: list[object] = [model, optimiser, ", ".join(f"{lr:g}" for lr in lrs), epoch,
                                     "none" if largest is None else largest,
                                     ", ".join(map(str, others)) or "–"]
                default = order_label(DEFAULT_BLOCK_SIZE, DEFAULT_WINDOW)
                row.append(signed(worst_gap(results, default, settings, epoch))
                           if (default, settings[0], epoch) in results else "–")
                row.append(signed(worst_gap(results, SEQUENTIAL, settings, epoch)))
                rows.append(row)
    headers = ["model", "optimiser", "learning rates", "epochs", f"largest block within {TOLERANCE:g} point",
               "larger blocks also within", f"worst gap, default ({short_label(DEFAULT_BLOCK_SIZE, DEFAULT_WINDOW)})",
               "worst gap, sequential"]
    return markdown_table(headers, rows, "llllrlrr")


def short_label(block_size: int, window: int) -> str:
    return f"block {block_size}" if window == 1 else window_label(block_size, window)


def default_mark(block_size: int, window: int) -> str:
    return " (default)" if (block_size, window) == (DEFAULT_BLOCK_SIZE, DEFAULT_WINDOW) else ""


def count_blocks(n: int, block_size: int) -> int:
    return -(-n // block_size)


def windows_per_epoch(data: DataSet, block_size: int, window: int) -> int:
    """The last window takes the blocks left over, so there is always one."""
    return max(1, count_blocks(len(data.y_train), block_size) // window)


def strata_per_group(data: DataSet, block_size: int, window: int) -> float:
    """Strata per label: a window never has more strata than the data set has blocks."""
    return min(window, count_blocks(len(data.y_train), block_size)) / data.classes


def samples(count: int) -> str:
    return f"{count // 1024} Ki" if count >= 1024 and count % 1024 == 0 else f"{count:,}"


def gaps(results: Results, name: str, setting: Setting, epoch: int) -> list[float]:
    """The full shuffle's accuracy minus the order's, seed by seed (both
    start from the same model)."""
    return [f - o for f, o in zip(results[(FULL, setting, epoch)], results[(name, setting, epoch)], strict=True)]


def gap_cell(values: Sequence[float]) -> str:
    mean, sd = mean_sd(values)
    return f"{signed(mean)} ± {sd:.1f}" if len(values) > 1 else signed(mean)


def window_table(data: DataSet, results: Results, windows: Sequence[Pair], labels: dict[str, float], model: str,
                 optimiser: str, rates: Sequence[float], epoch: int) -> str:
    settings = [Setting(model, optimiser, lr) for lr in rates]
    n = len(data.y_train)
    rows = []
    for block, window in windows:
        name = order_label(block, window)
        row: list[object] = [window_label(block, window) + default_mark(block, window), samples(min(n, block * window)),
                             windows_per_epoch(data, block, window), f"{strata_per_group(data, block, window):.3g}",
                             f"{labels[name]:.1f}"]
        row += [gap_cell(gaps(results, name, s, epoch)) for s in settings]
        row.append(signed(worst_gap(results, name, settings, epoch)))
        rows.append(row)
    headers = ["order", "window (samples)", "windows", f"strata per label ({data.classes} labels)", "labels per batch",
               *(f"gap, lr {lr:g}" for lr in rates), "worst gap"]
    return markdown_table(headers, rows)


def within(results: Results, name: str, settings: Sequence[Setting], epoch: int) -> bool:
    return worst_gap(results, name, settings, epoch) <= WINDOW_TOLERANCE


def windows_summary(datasets: Sequence[DataSet], all_results: dict[str, Results], windows: Sequence[Pair],
                    epoch: int) -> tuple[str, Pair | None]:
    """The worst SGD gap (linear model) of each window on each data set, and
    the largest block (then the smallest window) within WINDOW_TOLERANCE on
    every data set of CRITERION_DATASETS (None if none is, or if one of them
    was not run). A window that holds a whole data set serves a full shuffle
    of it: such a gap is marked, and a pair whose window holds each of those
    data sets whole proves nothing and is not counted."""
    judged = [d for d in datasets if d.name in CRITERION_DATASETS]
    complete = len(judged) == len(CRITERION_DATASETS)
    rows, passing = [], []
    for block, window in windows:
        name = order_label(block, window)
        row: list[object] = [window_label(block, window) + default_mark(block, window), samples(block * window)]
        for data in datasets:
            settings = [Setting("linear", "SGD", lr) for lr in data.sgd_rates]
            whole = " (one window)" if windows_per_epoch(data, block, window) == 1 else ""
            row += [f"{strata_per_group(data, block, window):.3g}",
                    signed(worst_gap(all_results[data.name], name, settings, epoch)) + whole]
        informative = any(windows_per_epoch(d, block, window) > 1 for d in judged)
        ok = complete and all(within(all_results[d.name], name, [Setting("linear", "SGD", lr) for lr in d.sgd_rates],
                                     epoch) for d in judged)
        if ok and informative:
            passing.append((block, window))
        row.append("–" if not complete else "one window" if not informative else "yes" if ok else "no")
        rows.append(row)
    headers = ["order", "window (samples)"]
    for data in datasets:
        headers += [f"{data.name}: strata per label ({data.classes} labels)", f"{data.name}: worst gap"]
    headers.append(f"within {WINDOW_TOLERANCE:g} on {' and '.join(CRITERION_DATASETS)}")
    best = min(passing, key=lambda pair: (-pair[0], pair[1]), default=None)
    return markdown_table(headers, rows), best


def plot(path: Path, datasets: Sequence[DataSet], all_results: dict[str, Results], block_sizes: Sequence[int],
         seeds: int, evaluated: Sequence[int]) -> None:
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed, so no picture: pip install 'matplotlib>=3.8' (make demo installs it).")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(evaluated), len(datasets), figsize=(6.2 * len(datasets), 4.4 * len(evaluated)),
                             squeeze=False, layout="constrained")
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for column, data in enumerate(datasets):
        results = all_results[data.name]
        for row, epoch in enumerate(evaluated):
            ax = axes[row][column]
            for lr, colour in zip(data.sgd_rates, colours):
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


def load(name: str, quick: bool) -> DataSet | None:
    if name == "gaussian":
        return (gaussian_mixture(20, 500, 100, spread=2.4, noise=4.0) if quick
                else gaussian_mixture(100, 2000, 200, spread=2.4, noise=4.0))
    if name == "digits":
        return digits()
    # 1000 labels: at a spread of 0.6 a linear model reaches about 40 % after
    # an epoch of a full shuffle at lr 0.5, 44 % when converged.
    per_class = {"many": 300, "many-large": 1280}[name]
    classes = 100 if quick else 1000
    return gaussian_mixture(classes, 100 if quick else per_class, 20, spread=0.6, noise=1.0, name=name,
                            sgd_rates=MANY_SGD_RATES)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_results_option(parser)
    parser.add_argument("--datasets", nargs="+", choices=["gaussian", "digits", "many", "many-large"],
                        default=["gaussian", "digits", "many"])
    parser.add_argument("--seeds", type=int, default=3, help="seeds 0 .. N-1 (default 3)")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (default 1)")
    parser.add_argument("--plot", type=Path, help="draw accuracy against block size (linear, SGD) to this PNG")
    parser.add_argument("--blocks", nargs="*", type=int, metavar="SIZE",
                        help="RVXShuffle block sizes (default: powers of two from 16 to 8192; none without SIZE)")
    parser.add_argument("--windows", nargs="*", type=block_window, metavar="BLOCKxWINDOW",
                        help="windowed orders, e.g. 64x256 for blocks of 64 in windows of 256 blocks (default: "
                             "blocks of 16, 64, 256, 1024 with windows 1 and of 4 Ki to 256 Ki samples); the "
                             "library's default order is always added")
    parser.add_argument("--models", nargs="+", choices=["linear", "mlp"], default=["linear", "mlp"])
    parser.add_argument("--optimisers", nargs="+", choices=["SGD", "Adam"], default=["SGD", "Adam"])
    parser.add_argument("--order-file", action="append", default=[], type=saved_order, metavar="NAME=PATH[,PATH...]",
                        help="one more order, saved: a .npy of indices per epoch (cycled), '{n}' and '{seed}' in "
                        "a path replaced by the data set's size and the seed (bench/peer_orders.py writes them)")
    parser.add_argument("--epochs", type=int, choices=[1, EPOCHS], default=EPOCHS,
                        help=f"epochs to train (default {EPOCHS}); 1 leaves out the tables after {EPOCHS} epochs")
    parser.add_argument("--quick", action="store_true",
                        help="small data, 1 seed, block sizes 16, 256, 4096, four windowed orders, SGD and one "
                             "Adam rate")
    args = parser.parse_args(argv)
    started = time.perf_counter()
    torch.set_num_threads(args.threads)

    block_sizes, windows = BLOCK_SIZES, WINDOWS
    adam_rates: Sequence[float] = ADAM_RATES
    seeds = list(range(args.seeds))
    if args.quick:
        block_sizes, windows, adam_rates, seeds = [16, 256, 4096], QUICK_WINDOWS, ADAM_RATES[1:2], [0]
    block_sizes = sorted(set(args.blocks)) if args.blocks is not None else block_sizes
    windows = args.windows if args.windows is not None else windows
    windows = sorted({*windows, (DEFAULT_BLOCK_SIZE, DEFAULT_WINDOW)})
    models = args.models
    evaluated = [epoch for epoch in EVALUATE_AFTER if epoch <= args.epochs]

    print("\n".join(environment_lines()))
    print(f"torch {torch.__version__} ({torch.get_num_threads()} thread{'s' if torch.get_num_threads() > 1 else ''})")
    print("Command: " + shlex.join([Path(sys.executable).name, *sys.argv]))
    print(load_line("before")[0])

    datasets: list[DataSet] = []
    for name in args.datasets:
        loaded = load(name, args.quick)
        if loaded is None:
            print("scikit-learn is not installed: the digits are left out (make test-torch installs it)")
        else:
            datasets.append(loaded)

    makers = orders(block_sizes, windows)
    makers.update(args.order_file)
    names = [FULL, SEQUENTIAL, *(block_label(b) for b in block_sizes), *(name for name, _ in args.order_file)]
    all_results: dict[str, Results] = {}
    seed_text = f"mean ± sd over seeds {', '.join(map(str, seeds))}" if len(seeds) > 1 else f"seed {seeds[0]}"
    for data in datasets:
        rates = {name: lrs for name, lrs in (("SGD", data.sgd_rates), ("Adam", adam_rates))
                 if name in args.optimisers}
        settings = [Setting(model, optimiser, lr) for model in models for optimiser, lrs in rates.items() for lr in lrs]
        print(f"\n## {data.name}: {data.description}\n")
        print(f"Batches of {BATCH}; the mean number of distinct labels in a batch (epoch 0, seed 0), "
              f"of {data.classes}:\n")
        labels = {name: labels_per_batch(data, make) for name, make in makers.items()}
        print(markdown_table(["order", "labels per batch"], [[name, f"{labels[name]:.1f}"] for name in names]))
        results = run(data, makers, settings, seeds, args.epochs, lambda line: print(line, file=sys.stderr, flush=True))
        all_results[data.name] = results
        for model in models:
            for optimiser, lrs in rates.items():
                for epoch in evaluated:
                    print(f"\n### {data.name}: {model}, {optimiser}, test accuracy (%) after {epoch} "
                          f"epoch{'s' if epoch > 1 else ''} ({seed_text}); worst gap = the full shuffle's mean "
                          f"minus this order's, at the worst learning rate\n")
                    print(accuracy_table(results, names, model, optimiser, lrs, epoch))
        for model in models:
            for optimiser, lrs in rates.items():
                for epoch in evaluated:
                    print(f"\n### {data.name}: windows, {model}, {optimiser}, gap to the full shuffle (points) "
                          f"after {epoch} epoch{'s' if epoch > 1 else ''} ({seed_text}); windows = windows per "
                          f"epoch\n")
                    print(window_table(data, results, windows, labels, model, optimiser, lrs, epoch))
        print(f"\n### {data.name}: summary. Largest block size that stays within {TOLERANCE:g} point of the full "
              f"shuffle's mean accuracy at every learning rate (as does every smaller block size)\n")
        print(summary_table(results, block_sizes, models, rates, evaluated))
        if "linear" not in models or "SGD" not in rates:
            continue
        largest, _ = largest_within(results, block_sizes, [Setting("linear", "SGD", lr) for lr in data.sgd_rates], 1)
        print(f"\n{data.name}: largest block size within {TOLERANCE:g} point of the full shuffle at every SGD "
              f"learning rate ({', '.join(f'{lr:g}' for lr in data.sgd_rates)}), linear model, 1 epoch: "
              f"{'none' if largest is None else largest}")

    if datasets and "linear" in models and "SGD" in args.optimisers:
        for epoch in evaluated:
            table, best = windows_summary(datasets, all_results, windows, epoch)
            print(f"\n### windows: worst gap to the full shuffle (points) over the SGD learning rates, linear "
                  f"model, after {epoch} epoch{'s' if epoch > 1 else ''} ({seed_text}), against the strata each "
                  f"label gets\n")
            print(table)
            if all(name in all_results for name in CRITERION_DATASETS):
                print(f"\nLargest block within {WINDOW_TOLERANCE:g} point of the full shuffle at every SGD learning "
                      f"rate on {' and '.join(CRITERION_DATASETS)}, linear model, {epoch} "
                      f"epoch{'s' if epoch > 1 else ''}: "
                      f"{'none' if best is None else f'{window_label(*best)} ({samples(best[0] * best[1])} samples)'}")

    if args.plot is not None and datasets and "linear" in models and "SGD" in args.optimisers:
        plot(args.plot, datasets, all_results, block_sizes, len(seeds), evaluated)
    print()
    print(load_line("after")[0])
    print(f"Total time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    with recorded("training.py"):
        main()
