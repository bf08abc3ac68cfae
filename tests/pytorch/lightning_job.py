"""One Lightning DDP job of the framework tests: two CPU processes (gloo on
loopback) train a tiny model for some epochs with the setup of
docs/frameworks.md: ``use_distributed_sampler=False``, RVXShuffle built in
``train_dataloader()`` and torchdata's StatefulDataLoader. Every rank writes
the indices it trained on, epoch by epoch, to --out/<tag>-rank<r>.json.

    python lightning_job.py --out DIR --tag full [--save EPOCH:BATCH:PATH ...]
    python lightning_job.py --out DIR --tag resumed --resume PATH

--save writes a checkpoint after the given batch (counted from 1) of an
epoch, or with BATCH "end" at the end of the epoch; the run goes on.
--resume continues a run from such a checkpoint. Lightning starts the second
process itself by running this script again with the same arguments.
"""

import argparse
import json
import os
from collections import defaultdict
from pathlib import Path

import lightning as L
import torch
from lightning.pytorch.strategies import DDPStrategy
from torchdata.stateful_dataloader import StatefulDataLoader

from rvx import RVXShuffle


class Model(L.LightningModule):
    def __init__(self, size, block_size, seed, batch_size, num_workers):
        super().__init__()
        self.size, self.block_size, self.seed = size, block_size, seed
        self.batch_size, self.num_workers = batch_size, num_workers
        self.layer = torch.nn.Linear(1, 1)
        self.trained = defaultdict(list)  # epoch -> indices trained on, in order

    def train_dataloader(self):
        # Built here, after the process group exists: the sampler takes its
        # rank and world size from it. Lightning must not shard it again.
        dataset = torch.utils.data.TensorDataset(torch.arange(self.size))
        sampler = RVXShuffle(dataset, self.block_size, self.seed)
        assert (sampler.rank, sampler.num_replicas) == (self.global_rank, self.trainer.world_size)
        return StatefulDataLoader(dataset, batch_size=self.batch_size, sampler=sampler,
                                  num_workers=self.num_workers)

    def training_step(self, batch, batch_idx):
        (indices,) = batch
        self.trained[self.current_epoch].extend(indices.tolist())
        x = indices.float().unsqueeze(1) / self.size
        return self.layer(x).pow(2).mean()

    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=0.01)


class SaveAt(L.Callback):
    """Writes checkpoints at given points of the run."""

    def __init__(self, points):
        self.points = points  # [(epoch, batch or "end", path)]

    def on_train_batch_end(self, trainer, pl_module, outputs, batch, batch_idx):
        for epoch, at, path in self.points:
            if (epoch, at) == (trainer.current_epoch, str(batch_idx + 1)):
                trainer.save_checkpoint(path)

    def on_train_epoch_end(self, trainer, pl_module):
        for epoch, at, path in self.points:
            if (epoch, at) == (trainer.current_epoch, "end"):
                trainer.save_checkpoint(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1001)
    parser.add_argument("--block-size", type=int, default=64)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--num-workers", type=int, default=1)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--save", nargs="*", default=[])
    parser.add_argument("--resume")
    parser.add_argument("--out", required=True)
    parser.add_argument("--tag", required=True)
    args = parser.parse_args()

    torch.set_num_threads(1)
    points = []
    for point in args.save:
        epoch, at, path = point.split(":", 2)
        points.append((int(epoch), at, path))
    model = Model(args.size, args.block_size, args.seed, args.batch_size, args.num_workers)
    trainer = L.Trainer(
        accelerator="cpu", devices=2, strategy=DDPStrategy(process_group_backend="gloo"),
        use_distributed_sampler=False, max_epochs=args.epochs, callbacks=[SaveAt(points)],
        logger=False, enable_checkpointing=False, enable_progress_bar=False, enable_model_summary=False,
    )
    trainer.fit(model, ckpt_path=args.resume)
    out = Path(args.out) / f"{args.tag}-rank{trainer.global_rank}.json"
    out.write_text(json.dumps({"world": trainer.world_size, "pid": os.getpid(), "trained": model.trained}))


if __name__ == "__main__":
    main()
