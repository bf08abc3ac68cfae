"""rvx.IndexedRecords and FileListRecords under a DataLoader's workers (fork
and spawn), locally and from nginx on 127.0.0.1, and through the stateful
DataLoader's resume: every sample exactly once per epoch with its bytes
intact, and a resumed run equal to an uninterrupted one."""

import pickle
import struct

import numpy as np
import pytest
from storage_servers import servers
from torch.utils.data import DataLoader

from rvx import BlockReader, FileListRecords, IndexedRecords, Ragged, RVXShuffle, pack_indexed, pack_tokens

SAMPLES, BATCH = 900, 40


def samples():
    """Sample i: its index in 4 bytes, then 0 to 200 bytes of its own."""
    rng = np.random.default_rng(5)
    return [struct.pack("<I", i) + rng.bytes(int(rng.integers(0, 200))) for i in range(SAMPLES)]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    root = tmp_path_factory.mktemp("indexed")
    data = samples()
    pack_indexed(data[:500], root / "blob-0")
    pack_indexed(data[500:], root / "blob-1")
    pack_tokens(np.split(np.arange(3001, dtype=np.int32), [700, 1900]), root / "tokens", dtype=np.int32)
    for i, sample in enumerate(data[:120]):
        (root / f"file-{i:03}.bin").write_bytes(sample)
    return root


@pytest.fixture(scope="module")
def http_corpus(corpus):
    if servers.nginx_binary() is None:
        pytest.skip("nginx is not installed")
    with servers.nginx(corpus) as base:
        yield base


def make_read(form, transport, request, corpus):
    if transport == "http":
        base = request.getfixturevalue("http_corpus")
        at = lambda name: f"{base}/{name}"  # noqa: E731
    else:
        at = lambda name: str(corpus / name)  # noqa: E731
    if form == "blob":
        return IndexedRecords([at("blob-0"), at("blob-1")])
    if form == "windows":
        return IndexedRecords(at("tokens.bin"), tokens_per_sample=10)
    return FileListRecords([corpus / f"file-{i:03}.bin" for i in range(120)])


def sample_ids(form, batch):
    if form == "windows":
        return [int(window[0]) // 10 for window in batch]
    expected = samples()
    ids = [struct.unpack_from("<I", sample)[0] for sample in batch]
    assert all(bytes(sample) == expected[i] for i, sample in zip(ids, batch))
    return ids


@pytest.mark.parametrize("form, transport, context", [
    ("blob", "local", "fork"), ("blob", "local", "spawn"), ("windows", "local", "fork"),
    ("files", "local", "spawn"), ("blob", "http", "spawn"), ("windows", "http", "spawn"),
])
def test_workers_serve_every_sample_once_per_epoch(request, corpus, form, transport, context):
    read = make_read(form, transport, request, corpus)
    sampler = RVXShuffle(read, block_size=8, seed=2)
    loader = DataLoader(BlockReader(sampler, read, batch_size=BATCH), batch_size=None, num_workers=2,
                        multiprocessing_context=context)
    for epoch in range(2):
        sampler.set_epoch(epoch)
        served = []
        for batch in loader:
            if form == "windows":
                assert batch.shape[1] == 11 and np.array_equal(batch[:, 1:], batch[:, :-1] + 1)
            else:
                assert isinstance(batch, Ragged)
            served += sample_ids(form, batch)
        assert sorted(served) == list(range(len(read)))


def run(loader, sampler, epochs, stop=None):
    served = []
    for epoch in epochs:
        sampler.set_epoch(epoch)
        for step, batch in enumerate(loader):
            served.append(batch.tolist())
            if stop == (epoch, step + 1):
                return served, loader.state_dict()
    return served, None


@pytest.mark.parametrize("num_workers", [0, 2])
@pytest.mark.parametrize("stop", [(0, 3), (1, 10)])
def test_the_stateful_loader_resumes_indexed_reads_exactly(corpus, num_workers, stop):
    stateful = pytest.importorskip("torchdata.stateful_dataloader").StatefulDataLoader

    def make():
        read = IndexedRecords([str(corpus / "blob-0"), str(corpus / "blob-1")])
        sampler = RVXShuffle(read, block_size=8, seed=4)
        return stateful(BlockReader(sampler, read, batch_size=BATCH), batch_size=None, num_workers=num_workers), \
            sampler

    expected, _ = run(*make(), range(2))
    first, state = run(*make(), range(2), stop=stop)
    assert state is not None
    loader, sampler = make()
    loader.load_state_dict(pickle.loads(pickle.dumps(state)))
    rest, _ = run(loader, sampler, range(stop[0], 2))
    assert first + rest == expected
