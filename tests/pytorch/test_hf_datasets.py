"""A Hugging Face dataset, memory-mapped from local Arrow files, read in the
sampler's order the two ways docs/frameworks.md shows: one ``ds[batch]`` per
array of ``batches()``, and one slice per block through ``windows()``. The
rows served are the rows of the (padded) global order, on every rank."""

import numpy as np
import pytest
from orders import global_order, padded

from rvx import RVXShuffle

datasets = pytest.importorskip("datasets")

N, BLOCK, SEED, BATCH = 1501, 100, 13, 64


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """Rows whose columns all tell their index: a wrong row or a column out
    of step with another shows."""
    path = tmp_path_factory.mktemp("table")
    ids = np.arange(N)
    datasets.Dataset.from_dict({"id": ids, "square": ids * ids, "text": [f"row {i}" for i in ids]}).save_to_disk(path)
    return datasets.load_from_disk(str(path)).with_format("numpy")


def by_batches(ds, sampler):
    for batch in sampler.batches(BATCH):
        yield ds[batch]


def by_windows(ds, sampler):
    for window in sampler.windows():
        reads = [ds[int(first):int(first + length)] for first, length in zip(window.firsts, window.lengths)]
        # One contiguous read per block; a window's records served from them joined.
        yield {name: np.concatenate([rows[name] for rows in reads])[window.order] for name in reads[0]}


@pytest.mark.parametrize("read", [by_batches, by_windows])
@pytest.mark.parametrize("num_replicas", [1, 3])
def test_rows_served_are_the_padded_global_order(table, read, num_replicas):
    assert table.cache_files, "the table is read from its files"
    for epoch in (0, 1):
        served = []
        for rank in range(num_replicas):
            sampler = RVXShuffle(table, BLOCK, SEED, num_replicas=num_replicas, rank=rank)
            sampler.set_epoch(epoch)
            for rows in read(table, sampler):
                ids = rows["id"]
                assert rows["square"].tolist() == (ids * ids).tolist()
                assert rows["text"].tolist() == [f"row {i}" for i in ids]
                served += ids.tolist()
        assert served == padded(global_order(N, BLOCK, SEED, epoch), num_replicas)
