"""Real multi-process jobs: torchrun --standalone with the gloo backend on
loopback. The ranks' shares, gathered, are the global order with
DistributedSampler's padding; a job stopped mid-epoch continues on 1 or 3
ranks serving every remaining sample exactly once; ranks reading through
rvx.BlockReader with DataLoader workers serve their shares."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from orders import global_order, padded

JOB = Path(__file__).with_name("dist_job.py")
N, BLOCK, SEED = 1001, 64, 3


def torchrun(nproc, tmp_path, name, *args):
    out = tmp_path / f"{name}.json"
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo", MASTER_ADDR="127.0.0.1", OMP_NUM_THREADS="1")
    command = [sys.executable, "-m", "torch.distributed.run", "--standalone", f"--nproc_per_node={nproc}",
               str(JOB), "--size", str(N), "--block-size", str(BLOCK), "--seed", str(SEED), "--out", str(out),
               *map(str, args)]
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, f"torchrun failed:\n{result.stdout}\n{result.stderr}"
    return json.loads(out.read_text())


@pytest.mark.parametrize("early", [False, True], ids=["after-init", "before-init"])
def test_ranks_gather_to_the_padded_global_order(tmp_path, early):
    # Built before init_process_group, the sampler still serves its rank's share.
    result = torchrun(2, tmp_path, "job", *(["--early"] if early else []))
    assert result["world"] == 2
    for epoch in (0, 1):
        gathered = result["epochs"][str(epoch)]
        assert [i for share in gathered for i in share] == padded(global_order(N, BLOCK, SEED, epoch), 2)


def test_ranks_read_their_shares_through_block_readers(tmp_path):
    result = torchrun(2, tmp_path, "reader", "--reader-workers", 2)
    for epoch in (0, 1):
        order = padded(global_order(N, BLOCK, SEED, epoch), 2)
        shares = [order[:len(order) // 2], order[len(order) // 2:]]
        assert [sorted(share) for share in result["epochs"][str(epoch)]] == [sorted(share) for share in shares]


@pytest.fixture(scope="module")
def stopped_job(tmp_path_factory):
    """Two ranks that stop after 300 samples each of epoch 0."""
    tmp_path = tmp_path_factory.mktemp("stopped")
    state = tmp_path / "state.json"
    result = torchrun(2, tmp_path, "first", "--epochs", 0, "--stop", 300, "--save", state)
    return [i for share in result["epochs"]["0"] for i in share], state


@pytest.mark.parametrize("nproc", [1, 3])
def test_elastic_resume_on_another_number_of_ranks(stopped_job, nproc, tmp_path):
    served, state = stopped_job
    assert len(served) == 600 and len(set(served)) == 600
    result = torchrun(nproc, tmp_path, "resumed", "--load", state, "--epochs", 0, 1)
    rest = [i for share in result["epochs"]["0"] for i in share]
    # Nothing served twice; every remaining sample served; padding only from the rest.
    assert not set(served) & set(rest)
    assert set(served) | set(rest) == set(range(N))
    order = global_order(N, BLOCK, SEED, 0)
    remaining = [i for i in order if i not in set(served)]
    assert rest == padded(remaining, nproc)
    # The next epoch is whole again, on the new number of ranks.
    assert [i for share in result["epochs"]["1"] for i in share] == padded(global_order(N, BLOCK, SEED, 1), nproc)
