"""rvx.ObjectRecords as the read of a BlockReader in a DataLoader with spawned
workers: each worker gets the read pickled, opens its own client, and reads
its part of the epoch from a real server (nginx, moto's S3) on 127.0.0.1."""

import numpy as np
import pytest
from torch.utils.data import DataLoader

from storage_servers import RECORDS, http_base, remote, s3_endpoint  # noqa: F401

from rvx import BlockReader, ObjectRecords, RVXShuffle


def test_spawned_workers_read_their_parts_from_the_server(remote):
    urls, kwargs = remote
    read = ObjectRecords(urls, dtype="<u8", **kwargs)  # record i holds i
    sampler = RVXShuffle(read, block_size=16, seed=11)
    loader = DataLoader(BlockReader(sampler, read, batch_size=32), batch_size=None, num_workers=2,
                        multiprocessing_context="spawn")
    for epoch in range(2):
        sampler.set_epoch(epoch)
        served = np.concatenate([batch.numpy() for batch in loader])
        assert sorted(served.tolist()) == list(range(RECORDS))
        # Each worker's records come in its part's order.
        for worker in range(2):
            part = list(sampler.for_worker(worker, 2, batch_size=32))  # the reader's parts hold whole batches
            mine = set(part)
            assert [record for record in served.tolist() if record in mine] == part
