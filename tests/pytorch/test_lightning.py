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


# After an end-of-epoch checkpoint the resumed fit trains its first epoch on
# the previous epoch's order: Lightning creates the loader's iterator, which
# fixes the sampler's order, before it calls set_epoch with the new epoch.
# test_stateful_loader.py shows the same without Lightning.
EPOCH_END_FAULT = pytest.mark.xfail(strict=True, reason="a finished epoch's state resumes in that epoch")
# After a checkpoint taken on an epoch's last batch, Lightning's resumed fit
# runs the next epoch on the restored iterator, which has nothing left, and
# trains on nothing more; a plain DataLoader, which has no state, is not hit.
LAST_BATCH_FAULT = pytest.mark.xfail(strict=True, reason="Lightning reuses the restored, finished iterator")


@pytest.mark.parametrize("checkpoint, samples_before", [
    ("mid.ckpt", 20 * BATCH),
    pytest.param("last-batch.ckpt", None, marks=LAST_BATCH_FAULT),
    pytest.param("end.ckpt", None, marks=EPOCH_END_FAULT),
], ids=["mid-epoch", "last-batch", "epoch-end"])
def test_resumed_run_trains_on_the_rest_of_the_uninterrupted_run(full_run, checkpoint, samples_before):
    directory, full = full_run
    resumed = job(directory, f"resumed-{checkpoint}", "--resume", directory / checkpoint)
    for rank in range(2):
        before = full[rank][0][:samples_before]
        assert before + resumed[rank].get(0, []) == full[rank][0]
        assert resumed[rank][1] == full[rank][1]
