"""Lightning DDP on two CPU processes with the setup of docs/frameworks.md
(lightning_job.py): each epoch, the ranks together train on the padded global
order, each rank on its own share; a run resumed from a checkpoint trains on
exactly what the uninterrupted run trained on after that checkpoint."""

from pathlib import Path

import pytest
from launch import run, trained
from orders import global_order, padded

pytest.importorskip("lightning")

JOB = Path(__file__).with_name("lightning_job.py")
N, BLOCK, SEED, BATCH, EPOCHS = 1001, 64, 5, 16, 2
SHARE = -(-N // 2)
BATCHES = -(-SHARE // BATCH)


def job(directory, tag, *args):
    run([JOB, "--size", N, "--block-size", BLOCK, "--seed", SEED, "--batch-size", BATCH, "--epochs", EPOCHS,
         "--out", directory, "--tag", tag, *args])
    return trained(directory, tag, 2)


@pytest.fixture(scope="module")
def full_run(tmp_path_factory):
    """The uninterrupted run, leaving checkpoints behind: after batch 20 of
    epoch 0, after its last batch (a checkpoint by steps), and at its end
    (where ModelCheckpoint saves by default)."""
    directory = tmp_path_factory.mktemp("lightning")
    ranks = job(directory, "full", "--save", f"0:20:{directory / 'mid.ckpt'}",
                f"0:{BATCHES}:{directory / 'last-batch.ckpt'}", f"0:end:{directory / 'end.ckpt'}")
    return directory, ranks


def test_ranks_train_on_their_shares_of_the_padded_global_order(full_run):
    _, ranks = full_run
    for epoch in range(EPOCHS):
        assert [len(rank[epoch]) for rank in ranks] == [SHARE, SHARE]
        assert ranks[0][epoch] + ranks[1][epoch] == padded(global_order(N, BLOCK, SEED, epoch), 2)


# An end-of-epoch checkpoint holds no loader state for Lightning to restore,
# and its resumed fit makes the next epoch's loader iterator before it calls
# set_epoch: the sampler, built afresh, is still in epoch 0. Without workers
# the sampler's iteration starts at its first index, after set_epoch; a
# worker draws its first indices when the iterator is made, in epoch 0 (as
# it would from any sampler).
WORKERS_DRAW_EARLY = pytest.mark.xfail(strict=True, reason="Lightning makes the iterator before set_epoch")


@pytest.mark.parametrize("checkpoint, samples_before, workers", [
    ("mid.ckpt", 20 * BATCH, 1),
    # The loader's state, taken on the last batch, is the next epoch's start.
    ("last-batch.ckpt", None, 1),
    ("end.ckpt", None, 0),
    pytest.param("end.ckpt", None, 1, marks=WORKERS_DRAW_EARLY),
], ids=["mid-epoch", "last-batch", "epoch-end", "epoch-end-workers"])
def test_resumed_run_trains_on_the_rest_of_the_uninterrupted_run(full_run, checkpoint, samples_before, workers):
    directory, full = full_run
    resumed = job(directory, f"resumed-{checkpoint}-{workers}", "--resume", directory / checkpoint,
                  "--num-workers", workers)
    for rank in range(2):
        before = full[rank][0][:samples_before]
        assert before + resumed[rank].get(0, []) == full[rank][0]
        assert resumed[rank][1] == full[rank][1]
