"""Accelerate under torchrun with the setup of docs/frameworks.md
(accelerate_job.py): the sampler serves the whole order on every rank and
prepare() deals its batches out, so the ranks' batches, taken in turn, are
the global order padded by its first samples; a resume, through the stateful
loader or by skipping the batches already trained, trains on exactly what the
uninterrupted run trained on after the saved step."""

from pathlib import Path

import pytest
from launch import torchrun, trained
from orders import global_order

pytest.importorskip("accelerate")

JOB = Path(__file__).with_name("accelerate_job.py")
N, BLOCK, SEED, BATCH, EPOCHS, SAVED_STEP = 1001, 64, 9, 16, 2, 13


def job(directory, tag, *args):
    torchrun(2, JOB, "--size", N, "--block-size", BLOCK, "--seed", SEED, "--batch-size", BATCH,
             "--epochs", EPOCHS, "--out", directory, "--tag", tag, *args)
    return trained(directory, tag, 2)


@pytest.fixture(scope="module")
def full_run(tmp_path_factory):
    """The uninterrupted run with the stateful loader, saving its state after
    step 13 of epoch 0."""
    directory = tmp_path_factory.mktemp("accelerate")
    ranks = job(directory, "full", "--stateful", "--save", f"0:{SAVED_STEP}:{directory / 'state'}")
    return directory, ranks


def test_ranks_batches_in_turn_are_the_padded_global_order(full_run):
    _, ranks = full_run
    for epoch in range(EPOCHS):
        assert len(ranks[0][epoch]) == len(ranks[1][epoch])
        in_turn = [i for pair in zip(ranks[0][epoch], ranks[1][epoch]) for batch in pair for i in batch]
        order = global_order(N, BLOCK, SEED, epoch)
        # Even batches: the last round is completed with the first samples.
        assert len(in_turn) == -(-N // (2 * BATCH)) * 2 * BATCH
        assert in_turn == order + order[: len(in_turn) - N]


@pytest.mark.parametrize("resume_args", [["--stateful", "--resume-with", "state"], ["--resume-with", "skip"]],
                         ids=["stateful-loader", "skip-first-batches"])
def test_resumed_run_trains_on_the_rest_of_the_uninterrupted_run(full_run, resume_args):
    directory, full = full_run
    tag = f"resumed-{resume_args[-1]}"
    resumed = job(directory, tag, "--resume", directory / "state", *resume_args)
    for rank in range(2):
        assert full[rank][0][:SAVED_STEP] + resumed[rank][0] == full[rank][0]
        assert resumed[rank][1] == full[rank][1]
