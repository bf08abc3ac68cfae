"""Resume an interrupted epoch from a checkpoint of (seed, epoch, position).

    python examples/recipes/resume.py [--size N] [--stop-epoch E] [--stop-position P]

The order of an epoch depends on (seed, epoch) alone and any position can be
looked up directly, so the data side of a checkpoint is three integers and
resuming costs nothing: no replay of the samples already served, no saved
permutation.
"""

import argparse
import json
import os
import tempfile

from _rvx_native import Sampler, SplitMix64, get_shuffled_indices


class ResumeFrom:
    """Positions position .. len(sampler) - 1 of the sampler's current epoch.

    Iterable and sized, so it also serves as a torch DataLoader sampler for
    the rest of an interrupted epoch.
    """

    def __init__(self, sampler, position):
        self.sampler, self.position = sampler, position

    def __len__(self):
        return len(self.sampler) - self.position

    def __iter__(self):
        return (self.sampler[i] for i in range(self.position, len(self.sampler)))


def train(sampler, epochs, trained, checkpoint_path, start_epoch=0, start_position=0, save_every=100, stop_at=None):
    """Train on `epochs` epochs, appending each sample to `trained` (the stand-in for a model).

    Saves a checkpoint every `save_every` samples; returns False when it stops at
    stop_at = (epoch, position), as a crash would.
    """
    for epoch in range(start_epoch, epochs):
        sampler.set_epoch(epoch)
        position = start_position if epoch == start_epoch else 0
        for index in ResumeFrom(sampler, position):
            if stop_at == (epoch, position):
                return False
            trained.append((epoch, index))  # ... one training step on sample `index` ...
            position += 1
            if position % save_every == 0 or position == len(sampler):
                with open(checkpoint_path, "w") as f:
                    json.dump({"seed": sampler.seed(), "epoch": epoch, "position": position,
                               "model": len(trained)}, f)
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2_000)
    parser.add_argument("--block-size", type=int, default=128)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--stop-epoch", type=int, default=1)
    parser.add_argument("--stop-position", type=int, default=777)
    args = parser.parse_args(argv)
    n, b = args.size, args.block_size

    with tempfile.TemporaryDirectory() as tmp:
        checkpoint = os.path.join(tmp, "checkpoint.json")
        uninterrupted = []
        assert train(Sampler(n, b, args.seed), args.epochs, uninterrupted, os.path.join(tmp, "other.json"))

        trained = []
        finished = train(Sampler(n, b, args.seed), args.epochs, trained, checkpoint,
                         stop_at=(args.stop_epoch, args.stop_position))
        assert not finished
        with open(checkpoint) as f:
            state = json.load(f)
        print(f"interrupted at epoch {args.stop_epoch}, position {args.stop_position}; last checkpoint {state}")

        # A new process: restore the model, rebuild the sampler from the checkpoint, carry on.
        del trained[state["model"]:]
        sampler = Sampler(n, b, state["seed"])
        assert train(sampler, args.epochs, trained, checkpoint, state["epoch"], state["position"])
        assert trained == uninterrupted, "the resumed run trains on exactly what an uninterrupted run does"

        # The rest of that epoch as one array gives the same indices.
        epoch_seed = SplitMix64.hash(state["seed"], state["epoch"])
        rest = get_shuffled_indices(epoch_seed, n, b, state["position"], n - state["position"])
        sampler.set_epoch(state["epoch"])
        assert rest.tolist() == list(ResumeFrom(sampler, state["position"]))
    print(f"resumed at epoch {state['epoch']}, position {state['position']}: "
          f"{len(trained):,} samples, identical to the uninterrupted run")


if __name__ == "__main__":
    main()
