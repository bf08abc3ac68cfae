"""Runs one multi-process job of the framework tests on this machine only:
gloo on loopback, one thread per process, Hugging Face offline."""

import json
import os
import subprocess
import sys

LOOPBACK = {"GLOO_SOCKET_IFNAME": "lo", "MASTER_ADDR": "127.0.0.1", "OMP_NUM_THREADS": "1",
            "HF_DATASETS_OFFLINE": "1", "HF_HUB_OFFLINE": "1"}


def run(args, timeout=300):
    """Runs `python args...`, fails the test with its output if it fails,
    and returns the finished process (its output as text)."""
    env = dict(os.environ, **LOOPBACK)
    result = subprocess.run([sys.executable, *map(str, args)], env=env, capture_output=True, text=True,
                            timeout=timeout)
    assert result.returncode == 0, f"{args} failed:\n{result.stdout}\n{result.stderr}"
    return result


def torchrun(nproc, script, *args, timeout=300):
    run(["-m", "torch.distributed.run", "--standalone", f"--nproc_per_node={nproc}", script, *args], timeout=timeout)


def trained(directory, tag, world):
    """What each rank of a job wrote: {epoch: [...]} per rank, epochs as ints."""
    ranks = []
    for rank in range(world):
        result = json.loads((directory / f"{tag}-rank{rank}.json").read_text())
        assert result["world"] == world
        ranks.append({int(epoch): values for epoch, values in result["trained"].items()})
    return ranks
