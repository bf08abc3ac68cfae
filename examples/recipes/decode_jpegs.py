"""Decode JPEGs from tar shards into tensors inside DataLoader workers.

    python examples/recipes/decode_jpegs.py [--size N] [--workers W]

Writes N small JPEGs of varying size (a label each, stored grouped by label,
as a folder per class would be) into WebDataset-style tar shards with
`rvx.write_tar_shards`, then trains nothing but reads one epoch the way a
training loop would: `rvx.TarRecords` reads the shards in place, a
`BlockReader` serves them in `RVXShuffle`'s order, and its `transform`
decodes each batch with Pillow into a ``(batch, 3, 32, 32)`` float tensor.
Under ``DataLoader(reader, batch_size=None, num_workers=W)`` the decoding
runs in the W workers, each serving its own part of the epoch.

It checks that the epoch holds every image exactly once, with its label,
and that each batch mixes many labels although the shards hold them sorted.
Needs torch and Pillow (``pip install torch pillow``).
"""

import argparse
import io
import tempfile
from pathlib import Path

import numpy as np
import torch
from PIL import Image
from torch.utils.data import DataLoader

import rvx

SIDE = 32


def jpeg(index, label, rng):
    """A JPEG of a random size whose red channel tells the label and green the index's low byte."""
    height, width = (int(v) for v in rng.integers(24, 96, size=2))
    pixels = np.zeros((height, width, 3), np.uint8)
    pixels[..., 0], pixels[..., 1] = label * 10, index % 256
    pixels[..., 2] = rng.integers(0, 256, size=(height, width))
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, format="JPEG", quality=90)
    return out.getvalue()


def decode(batch):
    """A batch of tar samples (dicts of field to bytes) as an image tensor, labels and keys."""
    images = [Image.open(io.BytesIO(sample["jpg"])).convert("RGB").resize((SIDE, SIDE)) for sample in batch]
    pixels = torch.from_numpy(np.stack([np.asarray(image) for image in images])).permute(0, 3, 1, 2)
    labels = torch.tensor([int(sample["cls"]) for sample in batch])
    return pixels.float() / 255, labels, [sample["__key__"] for sample in batch]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=4000, help="images (default 4000)")
    parser.add_argument("--labels", type=int, default=10)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--batch-size", type=int, default=64)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    labels = np.repeat(np.arange(args.labels), -(-args.size // args.labels))[:args.size]  # sorted, as stored
    with tempfile.TemporaryDirectory() as tmp:
        samples = ({"__key__": f"{i:06d}", "jpg": jpeg(i, int(label), rng), "cls": str(label)}
                   for i, label in enumerate(labels))
        shards = rvx.write_tar_shards(samples, Path(tmp) / "train-%04d.tar", shard_samples=1000)
        read = rvx.TarRecords(shards)
        plan = rvx.plan_reads(read, groups=args.labels)
        sampler = rvx.RVXShuffle(read, block_size=plan.block_size, window=plan.window, seed=7)
        reader = rvx.BlockReader(sampler, read, batch_size=args.batch_size, transform=decode, transform_batches=True)
        loader = DataLoader(reader, batch_size=None, num_workers=args.workers,
                            multiprocessing_context="spawn" if args.workers else None)

        keys, mixed = [], []
        for pixels, batch_labels, batch_keys in loader:
            assert pixels.shape[1:] == (3, SIDE, SIDE) and pixels.dtype == torch.float32
            # The red channel still tells each image's label after decoding.
            assert torch.all((pixels[:, 0].mean(dim=(1, 2)) * 255 / 10).round().long() == batch_labels)
            keys += batch_keys
            if len(batch_labels) == args.batch_size:
                mixed.append(len(set(batch_labels.tolist())))
    assert sorted(keys) == [f"{i:06d}" for i in range(args.size)], "every image exactly once"
    print(f"{len(keys)} images from {len(shards)} tar shards, decoded in {args.workers} workers "
          f"(blocks of {plan.block_size}, windows of {plan.window}): each exactly once, "
          f"{np.mean(mixed):.1f} of {args.labels} labels per batch of {args.batch_size} on average")
    assert np.mean(mixed) > args.labels / 2


if __name__ == "__main__":
    main()
