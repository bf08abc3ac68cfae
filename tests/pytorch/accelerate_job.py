"""One Accelerate job of the framework tests, run under torchrun: every rank
trains a tiny model with the setup of docs/frameworks.md, RVXShuffle over
the whole dataset (num_replicas=1, rank=0) handed to ``prepare()``, which
deals its batches out to the ranks, and ``set_epoch`` on the prepared loader.
Every rank writes the batches it trained on, epoch by epoch, to
--out/<tag>-rank<r>.json.

    torchrun --standalone --nproc_per_node=2 accelerate_job.py --out DIR --tag full \
        [--stateful] [--save EPOCH:STEP:DIR]
    torchrun ... accelerate_job.py --out DIR --tag resumed --resume DIR --resume-with {state,skip}

--save writes Accelerate's state (model, optimizer and, with --stateful, the
loader) after the given step (counted from 1) and the run goes on. A resume
loads that state and continues through the stateful loader's own position
(state) or by skipping the steps already trained (skip).
"""

import argparse
import json
from collections import defaultdict
from pathlib import Path

import torch
from accelerate import Accelerator, DataLoaderConfiguration

from rvx import RVXShuffle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1001)
    parser.add_argument("--block-size", type=int, default=64)
    parser.add_argument("--seed", type=int, default=9)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--num-workers", type=int, default=1)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--stateful", action="store_true")
    parser.add_argument("--save")
    parser.add_argument("--resume")
    parser.add_argument("--resume-with", choices=["state", "skip"], default="state")
    parser.add_argument("--out", required=True)
    parser.add_argument("--tag", required=True)
    args = parser.parse_args()

    torch.set_num_threads(1)
    accelerator = Accelerator(cpu=True, dataloader_config=DataLoaderConfiguration(use_stateful_dataloader=args.stateful))
    dataset = torch.utils.data.TensorDataset(torch.arange(args.size))
    # The whole order on every rank: prepare() gives each rank its batches of it.
    sampler = RVXShuffle(dataset, args.block_size, args.seed, num_replicas=1, rank=0)
    loader = torch.utils.data.DataLoader(dataset, batch_size=args.batch_size, sampler=sampler,
                                         num_workers=args.num_workers)
    model = torch.nn.Linear(1, 1)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.01)
    model, optimizer, loader = accelerator.prepare(model, optimizer, loader)

    save = None
    if args.save:
        epoch, step, directory = args.save.split(":", 2)
        save = (int(epoch), int(step), directory)
    start_epoch, start_step = 0, 0
    if args.resume:
        accelerator.load_state(args.resume)
        position = json.loads((Path(args.resume) / "position.json").read_text())
        start_epoch, start_step = position["epoch"], position["step"]

    trained = defaultdict(list)  # epoch -> batches trained on, in order
    for epoch in range(start_epoch, args.epochs):
        loader.set_epoch(epoch)  # the prepared loader's, which passes it on to the sampler
        batches, step = loader, 0
        if epoch == start_epoch and start_step:
            step = start_step
            if args.resume_with == "skip":
                batches = accelerator.skip_first_batches(loader, start_step)
        for (indices,) in batches:
            step += 1
            trained[epoch].append(indices.tolist())
            loss = model(indices.float().unsqueeze(1) / args.size).pow(2).mean()
            accelerator.backward(loss)
            optimizer.step()
            optimizer.zero_grad()
            if save is not None and (epoch, step) == save[:2]:
                accelerator.save_state(save[2])
                if accelerator.is_main_process:
                    (Path(save[2]) / "position.json").write_text(json.dumps({"epoch": epoch, "step": step}))
    out = Path(args.out) / f"{args.tag}-rank{accelerator.process_index}.json"
    out.write_text(json.dumps({"world": accelerator.num_processes, "trained": trained}))
    accelerator.end_training()


if __name__ == "__main__":
    main()
