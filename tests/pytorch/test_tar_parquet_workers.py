"""TarRecords and ParquetRecords under DataLoader workers (fork and spawn)
and the stateful DataLoader's mid-epoch resume: every sample once per epoch,
intact, and a resumed run serving exactly what the uninterrupted one does."""

import pickle

import pytest
import torch

import rvx

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
stateful_dataloader = pytest.importorskip("torchdata.stateful_dataloader")

N, BATCH = 600, 20


@pytest.fixture(scope="module")
def reads(tmp_path_factory):
    """{format: (read object, the key of each of its samples)}."""
    root = tmp_path_factory.mktemp("formats")
    samples = [{"__key__": f"{i:04d}", "bin": bytes([i % 256]) * (i % 300), "cls": str(i % 9)} for i in range(N)]
    shards = rvx.write_tar_shards(samples, str(root / "s-%02d.tar"), shard_samples=250)
    paths = []
    for number, rows in enumerate([(0, 250), (250, 600)]):
        ids = list(range(*rows))
        path = str(root / f"p{number}.parquet")
        pq.write_table(pa.table({"id": ids, "bin": [bytes([i % 256]) * (i % 300) for i in ids]}), path,
                       row_group_size=50)
        paths.append(path)
    return {"tar": rvx.TarRecords(shards), "parquet": rvx.ParquetRecords(paths)}


def keys(fmt, batch):
    """The samples of a batch, as (id, payload) pairs."""
    if fmt == "tar":
        return [(int(sample["__key__"]), sample["bin"]) for sample in batch]
    return list(zip(batch.column("id").to_pylist(), batch.column("bin").to_pylist()))


def expected_sample(i):
    return (i, bytes([i % 256]) * (i % 300))


def reader_for(read):
    plan = rvx.plan_reads(read, 8 << 20, groups=4)
    sampler = rvx.RVXShuffle(len(read), plan.block_size, seed=7, window=plan.window)
    return rvx.BlockReader(sampler, read, batch_size=BATCH)


@pytest.mark.parametrize("fmt", ["tar", "parquet"])
@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_workers_serve_every_sample_once(reads, fmt, context):
    reader = reader_for(reads[fmt])
    loader = torch.utils.data.DataLoader(reader, batch_size=None, num_workers=2, multiprocessing_context=context,
                                         persistent_workers=True)
    for epoch in (0, 1):
        reader.set_epoch(epoch)
        served = [pair for batch in loader for pair in keys(fmt, batch)]
        assert sorted(served) == [expected_sample(i) for i in range(N)]


def run(loader, reader, fmt, epochs, stop=None):
    served = []
    for epoch in epochs:
        reader.set_epoch(epoch)
        for step, batch in enumerate(loader):
            served.append(keys(fmt, batch))
            if stop == (epoch, step + 1):
                return served, loader.state_dict()
    return served, None


@pytest.mark.parametrize("fmt", ["tar", "parquet"])
@pytest.mark.parametrize("num_workers, stop", [(0, (0, 7)), (2, (1, 4))])
def test_a_resumed_run_serves_what_the_uninterrupted_one_does(reads, fmt, num_workers, stop):
    def loader():
        reader = reader_for(reads[fmt])
        return stateful_dataloader.StatefulDataLoader(reader, batch_size=None, num_workers=num_workers), reader

    whole, _ = run(*loader(), fmt, range(2))
    first, state = run(*loader(), fmt, range(2), stop=stop)
    resumed, reader = loader()
    resumed.load_state_dict(pickle.loads(pickle.dumps(state)))
    rest, _ = run(resumed, reader, fmt, range(stop[0], 2))
    assert first + rest == whole
