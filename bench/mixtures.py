"""Weighted mixtures of three sources side by side in one run:

- ``rvx.Mixture``: the epoch's indices into the concatenation;
- Hugging Face ``interleave_datasets(probabilities=...)``, with both
  stopping strategies (``first_exhausted``, ``all_exhausted``), each epoch
  re-interleaved with the epoch as seed over sources shuffled the same way
  (``ds.shuffle(seed=epoch)``), as a training loop over several epochs does;
- a materialised blend index array of the same mixture (the rvx order
  written out as an int64 array, one entry per sample and epoch, as the
  blended datasets of pretraining pipelines keep one);
- MosaicML Streaming's ``StreamingDataset`` with one ``Stream`` per source
  (its weight as ``proportion``, ``epoch_size`` the mixture's total,
  ``shuffle=True``, its defaults otherwise) over MDS shards written once by
  ``MDSWriter`` into build/mixtures-bench (a real disk), each sample storing
  its source id and index; iterated in this process as one rank (WORLD_SIZE=1,
  RANK=0, ...), local only, each pass its next epoch. It has no look-up and
  no shards of 10^9 here: its first sample and memory are measured at the
  bench's sizes; its records per second are one epoch's. `make
  .venv/.bench-peers` installs it; without it, its rows say it was not
  measured.

Measured: the proportions in every stretch of ``--window`` samples (the
largest gap, in samples, between a source's count and its share, over
every stretch starting at every position), what each epoch serves of each
source against the weights, how many samples of a downsampled source come a
second time before all of it came once (over ``--epochs`` epochs), the
memory and the time to the first index of an epoch at three sources of
10^9 samples, and records per second from memory. A training check (with
torch) trains a linear model and an MLP on three sources, each stored
grouped by label, on the mixture and on a full shuffle of the same samples.

    .venv/bin/python bench/mixtures.py [--sizes 60000,25000,5000] [--weights 0.5,0.3,0.2] [--epochs 4]
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import sys
import time
import tracemalloc
from pathlib import Path

os.environ.setdefault("HF_DATASETS_OFFLINE", "1")
os.environ.setdefault("HF_HUB_OFFLINE", "1")

sys.path.insert(0, str(Path(__file__).resolve().parent))  # bench/training.py, for the training check
sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

import numpy as np  # noqa: E402

from rvxbench.common import (add_results_option, best_of_interleaved, environment_lines, markdown_table,  # noqa: E402
                             recorded, torch_module)
from rvx import BlockReader, Mixture, MixtureReader, RVXShuffle  # noqa: E402

BATCH = 256
# The MDS shards Streaming reads, written once per set of sizes; a real disk.
MDS_ROOT = Path(__file__).resolve().parents[1] / "build" / "mixtures-bench"
# One process, one rank: what Streaming reads from the environment for its world.
SINGLE_RANK = {"WORLD_SIZE": "1", "RANK": "0", "LOCAL_WORLD_SIZE": "1", "LOCAL_RANK": "0"}
STREAMING_MISSING = "not measured: MosaicML Streaming is not importable (make .venv/.bench-peers installs it)"


def counts_in_stretches(sources: np.ndarray, k: int, window: int) -> np.ndarray:
    """counts[i, j]: samples of source i among positions [j, j + window)."""
    if len(sources) < window:
        return np.zeros((k, 0), dtype=np.int64)
    out = np.empty((k, len(sources) - window + 1), dtype=np.int64)
    for i in range(k):
        cumulative = np.concatenate(([0], np.cumsum(sources == i)))
        out[i] = cumulative[window:] - cumulative[:-window]
    return out


def worst_gap(sources: np.ndarray, shares: np.ndarray, window: int, aligned: bool) -> float:
    """The largest |count - window * share| over sources and stretches of
    `window` (the consecutive stretches from position 0 if `aligned`, else
    the stretches starting at every position)."""
    counts = counts_in_stretches(sources, len(shares), window)
    if aligned:
        counts = counts[:, ::window]
    if not counts.size:
        return float("nan")
    return float(np.abs(counts - window * shares[:, None]).max())


def greedy_blend(weights, total: int) -> np.ndarray:
    """The source of each position as the blended datasets of pretraining
    pipelines choose it: the source furthest behind its share."""
    shares = np.asarray(weights, dtype=np.float64) / sum(weights)
    taken = np.zeros(len(shares))
    out = np.empty(total, dtype=np.int16)
    for j in range(total):
        i = int(np.argmax(shares * (j + 1) - taken))
        out[j] = i
        taken[i] += 1
    return out


def repeats_before_whole(served: list[np.ndarray], size: int) -> int:
    """Samples of one source served a second time before all `size` were
    served once, over the epochs' sequences of its indices."""
    seen = np.zeros(size, dtype=bool)
    unseen, repeats = size, 0
    for indices in served:
        for index in indices.tolist():
            if not unseen:
                return repeats
            if seen[index]:
                repeats += 1
            else:
                seen[index] = True
                unseen -= 1
    return repeats


def records(sizes) -> list[np.ndarray]:
    """Each source's 64-byte records (16 float32), the same in every part."""
    rng = np.random.default_rng(0)
    return [rng.standard_normal((n, 16), dtype=np.float32) for n in sizes]


# ------------------------------------------------------------------ orders


def rvx_epochs(sizes, weights, epochs, window, seed=1):
    """(source ids, index in source) per epoch."""
    mixture = Mixture(sizes, weights, seed=seed, mixture_window=window, num_replicas=1, rank=0)
    offsets = np.asarray(mixture.offsets[:-1])
    for epoch in range(epochs):
        mixture.set_epoch(epoch)
        indices = np.concatenate(list(mixture.batches(1 << 16)))
        sources = np.searchsorted(offsets, indices, side="right") - 1
        yield sources, indices - offsets[sources]


def blend_epochs(sizes, weights, epochs):
    """A greedy blend index over all the epochs at once, each source read
    through its own shuffled passes in turn."""
    per_epoch = sum(Mixture(sizes, weights).counts)
    sources = greedy_blend(weights, per_epoch * epochs)
    rng = np.random.default_rng(0)
    indices = np.empty(len(sources), dtype=np.int64)
    for i, n in enumerate(sizes):
        mine = np.flatnonzero(sources == i)
        passes = -(-len(mine) // n)
        indices[mine] = np.concatenate([rng.permutation(n) for _ in range(passes)])[:len(mine)]
    for epoch in range(epochs):
        part = slice(epoch * per_epoch, (epoch + 1) * per_epoch)
        yield sources[part].astype(np.int64), indices[part]


def hf_sources(sizes):
    import datasets

    datasets.disable_progress_bars()
    return [datasets.Dataset.from_dict({"source": np.full(n, i, dtype=np.int64), "index": np.arange(n)})
            for i, n in enumerate(sizes)]


def hf_epochs(sources, weights, epochs, strategy):
    import datasets

    total = sum(weights)
    for epoch in range(epochs):
        mixed = datasets.interleave_datasets([ds.shuffle(seed=epoch) for ds in sources],
                                             probabilities=[w / total for w in weights], seed=epoch,
                                             stopping_strategy=strategy).with_format("numpy")
        rows = mixed[:]  # one read of all rows: a column of the mixed dataset is read row by row
        yield np.asarray(rows["source"]), np.asarray(rows["index"])


def streaming_module():
    """MosaicML Streaming when it is importable, None otherwise."""
    try:
        import streaming
    except Exception:  # absent, or a broken install: its rows say it was not measured
        return None
    return streaming


def mds_sources(streaming, sizes) -> list[Path]:
    """One directory of MDS shards per source (MDSWriter at its default shard
    size), each sample its record, its source id and its index in the source;
    written once and reused while the sizes stay the same."""
    home = MDS_ROOT / f"mds-{'-'.join(map(str, sizes))}"
    dirs = [home / f"source{i}" for i in range(len(sizes))]
    if (home / "complete").exists():
        return dirs
    shutil.rmtree(home, ignore_errors=True)  # a write cut short
    columns = {"x": "ndarray:float32:16", "source": "int", "index": "int"}
    for i, (directory, data) in enumerate(zip(dirs, records(sizes))):
        with streaming.MDSWriter(out=str(directory), columns=columns) as writer:
            for k, row in enumerate(data):
                writer.write({"x": row, "source": i, "index": k})
    (home / "complete").touch()
    return dirs


def streaming_dataset(streaming, dirs, weights, epoch_size, sampling="balanced", seed=1):
    """Streaming's weighted mixture of the local shards: one Stream per source
    with its weight as proportion, shuffled, nothing downloaded (no remote)."""
    from streaming.base.util import clean_stale_shared_memory

    for name, value in SINGLE_RANK.items():
        os.environ.setdefault(name, value)
    clean_stale_shared_memory()  # left by an earlier dataset of this process, or a run killed
    total = sum(weights)
    streams = [streaming.Stream(local=str(d), proportion=w / total) for d, w in zip(dirs, weights)]
    return streaming.StreamingDataset(streams=streams, shuffle=True, shuffle_seed=seed, batch_size=BATCH,
                                      epoch_size=epoch_size, sampling_method=sampling)


def streaming_epochs(streaming, dirs, weights, epochs, epoch_size, sampling):
    """(source ids, index in source) per epoch: each pass over the dataset is
    its next epoch."""
    dataset = streaming_dataset(streaming, dirs, weights, epoch_size, sampling)
    try:
        for _ in range(epochs):
            served = [(item["source"], item["index"]) for item in dataset]
            pairs = np.asarray(served, dtype=np.int64).reshape(-1, 2)
            yield pairs[:, 0], pairs[:, 1]
    finally:
        del dataset
        gc.collect()  # its shared memory goes with it, before the next dataset is made


# ------------------------------------------------------------------- parts


def proportions(sizes, weights, epochs, window, hf, mds):
    shares = np.asarray(weights, dtype=np.float64) / sum(weights)
    target = Mixture(sizes, weights).counts
    methods = {"rvx.Mixture": lambda: rvx_epochs(sizes, weights, epochs, window)}
    if hf is not None:
        for strategy in ("first_exhausted", "all_exhausted"):
            methods[f"HF interleave_datasets, {strategy}"] = (
                lambda strategy=strategy: hf_epochs(hf, weights, epochs, strategy))
    # Its default sampling_method (balanced) only: about 2,000 samples/s in one process, fixed would double
    # the part's time.
    streaming_names = ["Streaming StreamingDataset (proportion per Stream, epoch_size)"]
    if mds is not None:
        methods[streaming_names[0]] = lambda: streaming_epochs(*mds, weights, epochs, sum(target), "balanced")
    methods["greedy blend index array (one for all epochs)"] = lambda: blend_epochs(sizes, weights, epochs)
    downsampled = [i for i, (n, c) in enumerate(zip(sizes, target)) if c < n]
    rows = []
    for name, make in methods.items():
        aligned, sliding, lengths, per_source = [], [], [], []
        repeats: dict[int, list[np.ndarray]] = {i: [] for i in downsampled}
        for sources, indices in make():
            aligned.append(worst_gap(sources, shares, window, True))
            sliding.append(worst_gap(sources, shares, window, False))
            lengths.append(len(sources))
            per_source.append(np.bincount(sources, minlength=len(sizes)))
            for i in downsampled:
                repeats[i].append(indices[sources == i])
        first = "/".join(str(int(c)) for c in per_source[0])
        rows.append([name, f"{max(aligned):.2f}", f"{max(sliding):.2f}", f"{min(lengths):,}..{max(lengths):,}",
                     first,
                     ", ".join(f"{repeats_before_whole(repeats[i], sizes[i]):,}" for i in downsampled) or "-"])
        if name == "rvx.Mixture":
            rows.append(["blend index array of the rvx order (written out)", *rows[-1][1:]])
    if mds is None:
        rows += [[name, STREAMING_MISSING, "", "", "", ""] for name in streaming_names]
    print(f"## Proportions and exactness: sources of {', '.join(f'{n:,}' for n in sizes)}, weights "
          f"{', '.join(str(w) for w in weights)}, {epochs} epochs")
    print()
    print(f"The weights ask for {'/'.join(str(c) for c in target)} samples per epoch "
          f"(largest remainder of {sum(target):,}). Gap: the largest |count - {window} x share| over the "
          f"sources, in the consecutive stretches of {window} samples from the epoch's start (rvx's windows at "
          f"mixture_window={window}) and in the stretches of {window} starting at every position. Repeats: "
          f"samples of the downsampled source{'s' if len(downsampled) > 1 else ''} "
          f"({', '.join(str(i) for i in downsampled)}) served again before all were served once.")
    print()
    print(markdown_table(["method", f"gap, windows of {window}", f"gap, any {window}", "samples per epoch",
                          "epoch 0 per source", "repeats before all once"], rows, align="lrrrrr"))
    print()
    if mds is not None:
        print("Streaming: one Stream per source with its weight as proportion, epoch_size the asked total, "
          "shuffle=True (py1e), its defaults otherwise; each pass over the dataset is its next epoch, which "
          "draws the downsampled source's samples afresh (sampling_method=balanced, seeded by the epoch) and "
          "shuffles the epoch again.")
        print()


def streaming_cost(mds, sizes, weights):
    """Peak bytes traced and seconds from making the dataset to its first
    sample, and the epoch's samples, at the bench's sizes: its shards at 10^9
    would have to be written first."""
    epoch_size = sum(Mixture(sizes, weights).counts)
    tracemalloc.start()
    started = time.perf_counter()
    dataset = streaming_dataset(*mds, weights, epoch_size)
    next(iter(dataset))
    seconds = time.perf_counter() - started
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del dataset
    gc.collect()
    return peak, seconds, epoch_size


def scale(weights, hf_rate_bytes, streaming_rate_bytes=None):
    huge = [10**9] * 3

    def first_index():
        mixture = Mixture(huge, weights, num_replicas=1, rank=0)
        mixture.set_epoch(7)
        return mixture, next(iter(mixture))

    tracemalloc.start()
    first_index()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    timings = []
    for _ in range(5):
        started = time.perf_counter()
        mixture, first = first_index()
        timings.append(time.perf_counter() - started)
    first_seconds = min(timings)
    started = time.perf_counter()
    for position in range(0, 3 * 10**9, 3 * 10**7):
        mixture[position]
    lookup = (time.perf_counter() - started) / 100
    # The written-out order: built at one size, per sample.
    small = Mixture([10**6] * 3, weights, num_replicas=1, rank=0)
    started = time.perf_counter()
    np.concatenate(list(small.batches(1 << 16)))
    per_sample = (time.perf_counter() - started) / small.samples
    total = mixture.samples
    rows = [["rvx.Mixture", f"{peak / 1024:,.0f} KiB (measured)", f"{first_seconds * 1e3:.2f} ms (measured, best of 5)",
             f"{lookup * 1e6:.1f} µs"],
            ["blend index array of the same mixture", f"{8 * total / 2**30:,.1f} GiB per epoch (8 B x samples)",
             f"{per_sample * total:,.0f} s (build, at {1 / per_sample / 1e6:,.0f} M/s measured)", "one load"]]
    if hf_rate_bytes is not None:
        memory, seconds = hf_rate_bytes
        rows.append(["HF interleave_datasets (probabilities)", f"{memory * total / 2**30:,.1f} GiB (extrapolated "
                     f"from {memory:.1f} B/sample measured)", f"{seconds * total:,.0f} s (extrapolated)", "-"])
    if streaming_rate_bytes is None:
        rows.append(["Streaming StreamingDataset", STREAMING_MISSING, "", ""])
    else:
        memory, seconds, samples = streaming_rate_bytes
        rows.append([f"Streaming StreamingDataset, at {samples:,} samples (not 10^9: no shards of that size)",
                     f"{memory / 2**20:,.1f} MiB (measured)", f"{seconds:.2f} s (measured; made, first sample)",
                     "- (iterable only)"])
    print("## Three sources of 10^9 samples")
    print()
    print(f"First index of epoch 7 (built, set_epoch, first index): {first}. Memory: the peak traced while "
          f"doing so. Look-up: mixture[i] at 100 positions spread over the epoch.")
    print()
    print(markdown_table(["method", "memory", "time to the first index of an epoch", "look-up"], rows,
                         align="lrrr"))
    print()


def hf_cost(hf, weights):
    """Bytes per sample (peak traced while interleaving) and seconds per
    sample of building the interleave of the sources in `hf`."""
    import datasets

    total = sum(weights)
    tracemalloc.start()
    started = time.perf_counter()
    mixed = datasets.interleave_datasets(hf, probabilities=[w / total for w in weights], seed=0,
                                         stopping_strategy="all_exhausted")
    mixed[0]
    seconds = time.perf_counter() - started
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak / len(mixed), seconds / len(mixed)


def throughput(sizes, weights, repeats, hf, mds):
    data = records(sizes)
    joined = np.concatenate(data)
    mixture = Mixture(sizes, weights, num_replicas=1, rank=0)
    written = np.concatenate(list(mixture.batches(1 << 16)))
    count = mixture.samples

    def indices():
        return sum(len(batch) for batch in mixture.batches(BATCH))

    def gather():
        return sum(len(joined[batch]) for batch in mixture.batches(BATCH))

    def reader():
        reads = [lambda start, stop, d=d: d[start:stop].copy() for d in data]
        return sum(len(records) for records, _ in MixtureReader(mixture, reads, batch_size=BATCH))

    def block_reader():
        sampler = RVXShuffle(len(joined), num_replicas=1, rank=0)
        return sum(len(batch) for batch in BlockReader(sampler, lambda start, stop: joined[start:stop].copy(),
                                                         batch_size=BATCH))

    def blend():
        return sum(len(joined[written[i:i + BATCH]]) for i in range(0, count, BATCH))

    runs = {"rvx.Mixture.batches (indices only)": indices,
            "rvx.Mixture.batches + gather from the concatenation": gather,
            "rvx.MixtureReader, one read per block of each source": reader,
            "rvx.BlockReader over RVXShuffle of the concatenation (no mixture)": block_reader,
            "blend index array + gather": blend}
    if hf is not None:
        import datasets

        total = sum(weights)
        sources = [datasets.Dataset.from_dict({"x": d}).with_format("numpy") for d in data]
        for strategy in ("first_exhausted", "all_exhausted"):
            mixed = datasets.interleave_datasets(sources, probabilities=[w / total for w in weights], seed=0,
                                                 stopping_strategy=strategy).with_format("numpy")

            def hf_slices(mixed=mixed):
                return sum(len(mixed[i:i + BATCH]["x"]) for i in range(0, len(mixed), BATCH))

            runs[f"HF interleave_datasets ({strategy}), slices of {BATCH}"] = hf_slices
    served = {name: run() for name, run in runs.items()}
    best = best_of_interleaved(runs, repeats)
    streaming_name = "Streaming StreamingDataset over MDS shards (page cache), stacked into batches, one epoch"
    if mds is not None:
        # One epoch timed, not the best of several: it serves about 2,000 samples/s in one process here.
        dataset = streaming_dataset(*mds, weights, count)
        batch: list[np.ndarray] = []

        def streaming_batches():
            served = 0
            for item in dataset:
                batch.append(item["x"])
                if len(batch) == BATCH:
                    served += len(np.stack(batch))
                    batch.clear()
            served += len(np.stack(batch)) if batch else 0
            batch.clear()
            return served

        started = time.perf_counter()
        served[streaming_name] = streaming_batches()
        best[streaming_name] = time.perf_counter() - started
        del dataset
        gc.collect()
    print(f"## Records per second from memory: 64-byte records, batches of {BATCH}, best of {repeats}")
    print()
    base = "blend index array + gather"
    rows = [[name, f"{served[name]:,}", f"{served[name] / seconds:,.0f}", f"{best[base] / seconds:.2f}x"]
            for name, seconds in best.items()]
    if mds is None:
        rows.append([streaming_name, STREAMING_MISSING, "", ""])
    print(markdown_table(["method", "records", "records/s", f"vs {base}"], rows, align="lrrr"))
    print()


def training(seeds):
    torch = torch_module()
    if torch is None:
        print("## Training check: skipped (needs torch)")
        return
    import training as bench_training

    data = bench_training.gaussian_mixture(60, 600, 100, name="gaussian")
    labels = data.y_train.numpy()
    # Three sources, each stored sorted by label: classes 0-29, 30-49, 50-59.
    cuts = [int(np.searchsorted(labels, c)) for c in (0, 30, 50, 60)]
    sizes = [cuts[i + 1] - cuts[i] for i in range(3)]
    epochs = bench_training.EPOCHS

    def mixed(n, seed, epochs):
        mixture = Mixture(sizes, seed=seed, num_replicas=1, rank=0)
        out = []
        for epoch in range(epochs):
            mixture.set_epoch(epoch)
            out.append([torch.from_numpy(b) for b in mixture.batches(bench_training.BATCH)])
        return out

    makers = {"rvx.Mixture (no weights: every sample once an epoch)": mixed,
              "full shuffle (RandomSampler)": bench_training.full_shuffle}
    settings = [bench_training.Setting("linear", "SGD", 0.05), bench_training.Setting("mlp", "SGD", 0.05),
                bench_training.Setting("mlp", "Adam", 0.003)]
    results = bench_training.run(data, makers, settings, seeds, epochs, lambda _: None)
    print(f"## Training check: {data.description}, split into three sources by label (sizes "
          f"{', '.join(map(str, sizes))}), {epochs} epochs, seeds {', '.join(map(str, seeds))}")
    print()
    rows = []
    for setting in settings:
        cells = [bench_training.cell(results[(name, setting, epochs)]) for name in makers]
        mix, full = (np.mean(results[(name, setting, epochs)]) for name in makers)
        rows.append([f"{setting.model} {setting.optimiser} lr {setting.lr}", *cells, f"{mix - full:+.2f}"])
    print(markdown_table(["model", *makers, "gap (points)"], rows, align="lrrr"))
    print()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_results_option(parser)
    parser.add_argument("--sizes", default="60000,25000,5000")
    parser.add_argument("--weights", default="0.5,0.3,0.2")
    parser.add_argument("--epochs", type=int, default=4)
    parser.add_argument("--window", type=int, default=4096)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seeds", type=int, default=2)
    parser.add_argument("--no-training", action="store_true")
    args = parser.parse_args()
    sizes = [int(x) for x in args.sizes.split(",")]
    weights = [float(x) for x in args.weights.split(",")]
    try:
        import datasets
    except ImportError:
        datasets = None
    hf = hf_sources(sizes) if datasets is not None else None
    streaming = streaming_module()
    mds = (streaming, mds_sources(streaming, sizes)) if streaming is not None else None
    torch = torch_module()
    if torch is not None:
        torch.set_num_threads(1)

    print("# Weighted mixtures")
    for line in environment_lines():
        print(line)
    if datasets is not None:
        print(f"datasets {datasets.__version__}")
    if streaming is not None:
        print(f"mosaicml-streaming {streaming.__version__}, MDS shards in {MDS_ROOT}")
    print()
    parts = [lambda: proportions(sizes, weights, args.epochs, args.window, hf, mds),
             lambda: scale(weights, hf_cost(hf, weights) if hf is not None else None,
                           streaming_cost(mds, sizes, weights) if mds is not None else None),
             lambda: throughput(sizes, weights, args.repeats, hf, mds)]
    if not args.no_training:
        parts.append(lambda: training(list(range(args.seeds))))
    for part in parts:
        started = time.perf_counter()
        part()
        print(f"({time.perf_counter() - started:.0f} s)", file=sys.stderr)


if __name__ == "__main__":
    with recorded("mixtures.py"):
        main()
