"""One rank of the training job that tests/hosts/test_hosts.py runs with
torchrun on several test hosts: a BlockReader over ObjectRecords, at the
package's defaults, read from the storage host through a DataLoader, its
records checked, and checkpoints that a restarted job resumes from.

    torchrun ... job.py --urls URLS.json --out DIR [--endpoint URL]
        [--epochs 2] [--step-seconds S] [--checkpoint-every K]
        [--timeout T --retries R] [--wait-for FILE]

Every rank writes into DIR (a directory every host sees, as a shared file
system would be):
- progress-rank{R}.json: epoch and records this rank's loop has got, now
  and then, for the test to time its faults;
- ckpt-{seq}.json (rank 0): a checkpoint every K steps and at the end of
  each epoch: the reader's state (the same on every rank), the epoch, the
  world size, and the record ids each rank trained on since the previous
  checkpoint. A restarted job loads the newest one and goes on from there;
- rate-{attempt}-rank{R}.json: records per second of each whole epoch;
- error-rank{R}.json: the error that ended this rank's epoch, if one did
  (the job then waits for --wait-for and goes on with the next epoch).

Record i is 32 little-endian uint64 words, each equal to i, so a record is
checked whole: its id and that no bytes of another record got into it.
"""

import argparse
import json
import os
import time
from datetime import timedelta
from pathlib import Path

import torch
import torch.distributed as dist
from torch.utils.data import DataLoader

from rvx import BlockReader, ObjectRecords, RVXShuffle

RECORD_BYTES = 256
SEED = 11
BATCH = 64


def write_json(path, value):
    """Written whole or not at all: a reader (or a restart) never sees half."""
    partial = path.with_name(path.name + f".{os.getpid()}.part")
    partial.write_text(json.dumps(value))
    os.replace(partial, path)


def newest_checkpoint(out):
    found = sorted(out.glob("ckpt-*.json"))
    return json.loads(found[-1].read_text()) if found else None


def record_ids(batch):
    """The ids of a batch of records, after checking each record whole."""
    words = batch.view(torch.int64)
    if not bool((words == words[:, :1]).all()):
        bad = int((words != words[:, :1]).any(dim=1).nonzero()[0])
        raise AssertionError(f"record {bad} of a batch is damaged: {words[bad].tolist()}")
    return words[:, 0].tolist()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--urls", required=True, type=Path)
    parser.add_argument("--endpoint")
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--step-seconds", type=float, default=0.0)
    parser.add_argument("--checkpoint-every", type=int, default=0)
    parser.add_argument("--timeout", type=float)
    parser.add_argument("--retries", type=int)
    parser.add_argument("--wait-for", type=Path)
    args = parser.parse_args()

    dist.init_process_group("gloo", timeout=timedelta(seconds=60))
    rank, world = dist.get_rank(), dist.get_world_size()
    attempt = int(os.environ.get("TORCHELASTIC_RESTART_COUNT", "0"))
    host = os.environ.get("RVX_TEST_HOST", "?")

    options = {name: value for name, value in (("endpoint_url", args.endpoint), ("timeout", args.timeout),
                                               ("retries", args.retries)) if value is not None}
    read = ObjectRecords(json.loads(args.urls.read_text()), RECORD_BYTES, **options)
    sampler = RVXShuffle(read, seed=SEED)
    reader = BlockReader(sampler, read)
    loader = DataLoader(reader, batch_size=BATCH)

    checkpoint = newest_checkpoint(args.out)
    first_epoch, seq = 0, 0
    if checkpoint is not None:
        reader.load_state_dict(checkpoint["state"])
        first_epoch, seq = checkpoint["state"]["epoch"], checkpoint["seq"]

    def save(epoch, trained):
        nonlocal seq
        everyone = [None] * world
        dist.all_gather_object(everyone, (trained, reader.state_dict(), host))
        states = [state for _, state, _ in everyone]
        assert all(state == states[0] for state in states), f"the ranks' states differ: {states}"
        seq += 1
        if rank == 0:
            write_json(args.out / f"ckpt-{seq:05d}.json",
                       {"seq": seq, "attempt": attempt, "world": world, "epoch": epoch, "state": states[0],
                        "hosts": [h for _, _, h in everyone], "trained": [ids for ids, _, _ in everyone]})

    for epoch in range(first_epoch, args.epochs):
        reader.set_epoch(epoch)
        trained, got, failure = [], 0, None
        started = time.perf_counter()
        try:
            for step, batch in enumerate(loader, 1):
                trained += record_ids(batch)
                got += len(batch)
                if args.step_seconds:
                    time.sleep(args.step_seconds)  # the model's step
                if step % 16 == 0:
                    write_json(args.out / f"progress-rank{rank}.json",
                               {"epoch": epoch, "records": got, "attempt": attempt, "world": world})
                if args.checkpoint_every and step % args.checkpoint_every == 0:
                    save(epoch, trained)
                    trained = []
        except OSError as error:
            failure = {"type": type(error).__name__, "message": str(error), "epoch": epoch, "records": got,
                       "notes": getattr(error, "__notes__", []),
                       "cause": "" if error.__cause__ is None else str(error.__cause__)}
            write_json(args.out / f"error-rank{rank}.json", failure)
        seconds = time.perf_counter() - started
        failed = [None] * world
        dist.all_gather_object(failed, failure is not None)
        if not any(failed):
            write_json(args.out / f"rate-{attempt}-rank{rank}-epoch{epoch}.json",
                       {"host": host, "records": got, "seconds": seconds, "world": world})
            save(epoch, trained)
        elif args.wait_for is not None:
            # The storage went away: wait (bounded) until it is back, then
            # start the next epoch afresh.
            deadline = time.monotonic() + 120
            while not args.wait_for.exists() and time.monotonic() < deadline:
                time.sleep(0.1)
            dist.barrier()
        else:
            raise SystemExit(f"rank {rank}: the epoch failed: {failure}")
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
