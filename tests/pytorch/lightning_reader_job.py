"""One Lightning job of the framework tests with rvx.BlockReader as the
training data: one CPU process trains a tiny model for some epochs on
``DataLoader(reader, batch_size=None, num_workers=W)`` and writes the
indices it trained on, epoch by epoch, to --out as JSON.

    python lightning_reader_job.py --out FILE [--num-workers W] [--set-epoch] [--persistent]

With --set-epoch the LightningModule calls the reader's ``set_epoch`` in
``on_train_epoch_start`` (Lightning calls it on samplers only, never on an
iterable dataset).
"""

import argparse
import json
from collections import defaultdict

import lightning as L
import numpy as np
import torch
from reads import ArrayRead

from rvx import BlockReader, RVXShuffle


class Model(L.LightningModule):
    def __init__(self, args):
        super().__init__()
        self.args = args
        self.layer = torch.nn.Linear(1, 1)
        self.trained = defaultdict(list)  # epoch -> indices trained on, in order

    def train_dataloader(self):
        args = self.args
        sampler = RVXShuffle(args.size, args.block_size, args.seed, window=args.window)
        reader = BlockReader(sampler, ArrayRead(np.arange(args.size)), batch_size=args.batch_size)
        return torch.utils.data.DataLoader(reader, batch_size=None, num_workers=args.num_workers,
                                           persistent_workers=args.persistent)

    def on_train_epoch_start(self):
        if self.args.set_epoch:
            self.trainer.train_dataloader.dataset.set_epoch(self.current_epoch)

    def training_step(self, batch, batch_idx):
        self.trained[self.current_epoch].extend(batch.tolist())
        return self.layer(batch.float().unsqueeze(1) / self.args.size).pow(2).mean()

    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=0.01)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1001)
    parser.add_argument("--block-size", type=int, default=16)
    parser.add_argument("--window", type=int, default=4)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--num-workers", type=int, default=0)
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--set-epoch", action="store_true")
    parser.add_argument("--persistent", action="store_true")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    torch.set_num_threads(1)
    model = Model(args)
    trainer = L.Trainer(accelerator="cpu", devices=1, max_epochs=args.epochs, logger=False,
                        enable_checkpointing=False, enable_progress_bar=False, enable_model_summary=False)
    trainer.fit(model)
    with open(args.out, "w") as f:
        json.dump({str(epoch): indices for epoch, indices in model.trained.items()}, f)


if __name__ == "__main__":
    main()
