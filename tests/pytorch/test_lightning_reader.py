"""rvx.BlockReader as a Lightning module's training data
(lightning_reader_job.py): Lightning never calls set_epoch on an iterable
dataset, so the module calls the reader's in on_train_epoch_start and every
epoch is that epoch's order; without it every epoch repeats epoch 0, and the
reader says so once, with the fix."""

import json
from pathlib import Path

import pytest
from launch import run
from orders import padded

from rvx import RVXShuffle

pytest.importorskip("lightning")

JOB = Path(__file__).with_name("lightning_reader_job.py")
N, BLOCK, WINDOW, SEED, EPOCHS = 1001, 16, 4, 5, 3
WARNING = "rvx.BlockReader is serving epoch 0 again"


def epoch_order(epoch):
    sampler = RVXShuffle(N, BLOCK, SEED, window=WINDOW)
    sampler.set_epoch(epoch)
    return list(sampler)


@pytest.mark.parametrize("num_workers, persistent", [(0, False), (2, False), (2, True)])
@pytest.mark.parametrize("set_epoch", [True, False], ids=["set-epoch-hook", "no-hook"])
def test_each_epoch_is_its_own_order_with_the_hook_and_a_warning_without(tmp_path, num_workers, persistent,
                                                                           set_epoch):
    out = tmp_path / "trained.json"
    result = run([JOB, "--size", N, "--block-size", BLOCK, "--window", WINDOW, "--seed", SEED, "--epochs", EPOCHS,
                  "--num-workers", num_workers, "--out", out, *(["--persistent"] if persistent else []),
                  *(["--set-epoch"] if set_epoch else [])])
    trained = {int(epoch): indices for epoch, indices in json.loads(out.read_text()).items()}
    served = [0] * EPOCHS if not set_epoch else list(range(EPOCHS))
    for epoch in range(EPOCHS):
        expected = padded(epoch_order(served[epoch]), 1)
        # Workers' batches interleave: their records together are the epoch's.
        assert (trained[epoch] if num_workers == 0 else sorted(trained[epoch])) == (
            expected if num_workers == 0 else sorted(expected))
        if num_workers:
            assert trained[epoch] != trained[0] or epoch == 0 or not set_epoch
    assert result.stderr.count(WARNING) == (0 if set_epoch else 1)


# With 2 workers, 80 records in batches of 32 would come as 32 + 8 from each
# worker, 4 batches where len(loader) is 3, and Lightning ends the epoch
# after 3 of them: the workers' parts hold whole batches instead (32 from
# one, 32 + 16 from the other).
def test_workers_serve_len_loader_batches_so_lightning_trains_them_all(tmp_path):
    out = tmp_path / "trained.json"
    run([JOB, "--size", 80, "--block-size", 4, "--window", 1, "--batch-size", 32, "--num-workers", 2, "--epochs", 1,
         "--set-epoch", "--out", out])
    assert sorted(json.loads(out.read_text())["0"]) == list(range(80))
