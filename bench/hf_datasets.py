"""Reading a Hugging Face dataset in a shuffled order, one epoch, side by side
in one run (records per second, best of --repeats, the methods taking turns):

- ``ds[batch]`` for each int64 array of ``RVXShuffle.batches(batch_size)``;
- one slice per block through ``RVXShuffle.windows()``, a window's records
  taken from memory;
- ``ds.shuffle(seed)`` (timed too) followed by consecutive slices;
- a ``torch.utils.data.DataLoader`` with a ``RandomSampler`` (one process);
- consecutive slices of block_size rows of the unshuffled dataset: the
  sequential floor, with as many requests as the block reader.

The dataset is written to a temporary folder as Arrow files and memory-mapped
from there, as ``load_from_disk`` does for a real one. Needs ``datasets``
(and torch for the DataLoader row), which ``make test-torch`` installs.

    .venv/bin/python bench/hf_datasets.py [--size 200000] [--batch-size 256] [--block-size 1024] [--repeats 3]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("HF_DATASETS_OFFLINE", "1")
os.environ.setdefault("HF_HUB_OFFLINE", "1")

sys.path.append(str(Path(__file__).resolve().parents[1]))  # rvxbench, at the project's root

import numpy as np  # noqa: E402

from rvxbench.common import (add_results_option, best_of_interleaved, environment_lines, load_line,  # noqa: E402
                             markdown_table, parse_count, recorded, torch_module)
from rvx import RVXShuffle  # noqa: E402


def build(path: Path, size: int) -> object:
    import datasets

    datasets.disable_progress_bars()
    rng = np.random.default_rng(0)
    table = datasets.Dataset.from_dict({
        "id": np.arange(size, dtype=np.int64),
        "label": rng.integers(0, 10, size),
        "features": rng.standard_normal((size, 16), dtype=np.float32),
    })
    table.save_to_disk(str(path))
    return datasets.load_from_disk(str(path)).with_format("numpy")


def methods(ds, size: int, batch_size: int, block_size: int, torch) -> dict:
    def rvx_batches():
        sampler = RVXShuffle(size, block_size, seed=1)
        return sum(len(ds[batch]["id"]) for batch in sampler.batches(batch_size))

    def rvx_blocks():
        sampler = RVXShuffle(size, block_size, seed=1)
        count = 0
        for window in sampler.windows():
            reads = [ds[int(first):int(first + length)] for first, length in zip(window.firsts, window.lengths)]
            count += len({name: np.concatenate([rows[name] for rows in reads])[window.order]
                          for name in reads[0]}["id"])
        return count

    def shuffle_slices():
        shuffled = ds.shuffle(seed=1)
        return sum(len(shuffled[i:i + batch_size]["id"]) for i in range(0, size, batch_size))

    def sequential():
        return sum(len(ds[i:i + block_size]["id"]) for i in range(0, size, block_size))

    runs = {
        "ds[batch] over RVXShuffle.batches": rvx_batches,
        "one slice per block, RVXShuffle.blocks": rvx_blocks,
        "ds.shuffle() + slices": shuffle_slices,
    }
    if torch is not None:
        def random_sampler():
            loader = torch.utils.data.DataLoader(ds, batch_size=batch_size,
                                                 sampler=torch.utils.data.RandomSampler(ds))
            return sum(len(batch["id"]) for batch in loader)

        runs["DataLoader + RandomSampler"] = random_sampler
    runs["sequential slices of a block (floor)"] = sequential
    return runs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_results_option(parser)
    parser.add_argument("--size", type=parse_count, default=200_000)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--block-size", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    import datasets

    torch = torch_module()
    if torch is not None:
        torch.set_num_threads(1)
    before, _ = load_line("before")
    with tempfile.TemporaryDirectory() as folder:
        ds = build(Path(folder) / "table", args.size)
        runs = methods(ds, args.size, args.batch_size, args.block_size, torch)
        for name, run in runs.items():  # every method reads every row once
            assert run() == args.size, name
        best = best_of_interleaved(runs, args.repeats)

    print(f"# Hugging Face datasets: {args.size} rows memory-mapped, batch {args.batch_size}, "
          f"block {args.block_size}, best of {args.repeats}")
    for line in environment_lines():
        print(line)
    print(f"datasets {datasets.__version__}" + (f", torch {torch.__version__}" if torch is not None else ""))
    print(before)
    print(load_line("after")[0])
    print()
    base = "ds.shuffle() + slices"
    loader = "DataLoader + RandomSampler"
    rows = []
    for name, seconds in best.items():
        rate = args.size / seconds
        rows.append([name, f"{rate:,.0f}", f"{best[base] / seconds:.2f}x",
                     f"{best[loader] / seconds:.2f}x" if loader in best else "-"])
    print(markdown_table(["method", "records/s", f"vs {base}", f"vs {loader}"], rows, align="lrrr"))


if __name__ == "__main__":
    with recorded("hf_datasets.py"):
        main()
