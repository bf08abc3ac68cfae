"""Mixture as the sampler of a DataLoader over torch's ConcatDataset of its
sources (with workers), split across the workers of an iterable dataset,
and resumed through the stateful DataLoader; MixtureReader as a DataLoader's
iterable dataset, its workers serving the share once and resuming exactly."""

import pickle

import numpy as np
import pytest
import torch
from reads import ArrayRead
from torch.utils.data import ConcatDataset, DataLoader, IterableDataset, TensorDataset

from rvx import Mixture, MixtureReader

SIZES, WEIGHTS, SAMPLES, BATCH, EPOCHS = (900, 250, 61), (0.5, 0.3, 0.2), 1500, 40, 3


def sources():
    # Source i's records are i * 10_000 + k: the record tells where it came from.
    return [TensorDataset(torch.arange(n) + 10_000 * i) for i, n in enumerate(SIZES)]


def mixture(datasets):
    return Mixture(datasets, WEIGHTS, samples=SAMPLES, block_size=8, window=4, mixture_window=100, seed=3)


def expected(datasets, epoch):
    m = mixture(datasets)
    m.set_epoch(epoch)
    return [10_000 * s + k for s, k in map(m.locate, list(m))]


@pytest.mark.parametrize("num_workers, context", [(0, None), (2, "fork"), (2, "spawn")])
def test_concat_dataset_loader_serves_the_mixture(num_workers, context):
    datasets = sources()
    sampler = mixture(datasets)
    loader = DataLoader(ConcatDataset(datasets), batch_size=BATCH, sampler=sampler, num_workers=num_workers,
                        multiprocessing_context=context)
    assert len(loader) == -(-SAMPLES // BATCH)
    for epoch in range(EPOCHS):
        sampler.set_epoch(epoch)
        served = torch.cat([batch for (batch,) in loader]).tolist()
        assert served == expected(datasets, epoch)
        assert [sum(1 for v in served if v // 10_000 == i) for i in range(3)] == list(sampler.counts)


class _MixedStream(IterableDataset):
    def __init__(self, sampler, datasets):
        self.sampler, self.dataset = sampler, ConcatDataset(datasets)

    def __iter__(self):
        for batch in self.sampler.for_worker(batch_size=BATCH).batches(BATCH):
            yield torch.stack([self.dataset[int(i)][0] for i in batch])


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_worker_parts_serve_the_share_once(context):
    datasets = sources()
    sampler = mixture(datasets)
    loader = DataLoader(_MixedStream(sampler, datasets), batch_size=None, num_workers=2,
                        multiprocessing_context=context)
    for epoch in range(2):
        sampler.set_epoch(epoch)
        served = torch.cat(list(loader)).tolist()
        assert sorted(served) == sorted(expected(datasets, epoch))


stateful_dataloader = pytest.importorskip("torchdata.stateful_dataloader")


@pytest.mark.parametrize("num_workers", [0, 2])
@pytest.mark.parametrize("stop_epoch, stop_step", [(0, 3), (1, 30)])
def test_stateful_loader_resumes_the_mixture(num_workers, stop_epoch, stop_step):
    def run(stop=None, epochs=range(EPOCHS), state=None):
        datasets = sources()
        sampler = mixture(datasets)
        loader = stateful_dataloader.StatefulDataLoader(ConcatDataset(datasets), batch_size=BATCH,
                                                        sampler=sampler, num_workers=num_workers)
        if state is not None:
            loader.load_state_dict(state)
        served = []
        for epoch in epochs:
            sampler.set_epoch(epoch)
            for step, (batch,) in enumerate(loader):
                served += batch.tolist()
                if stop == (epoch, step + 1):
                    return served, pickle.loads(pickle.dumps(loader.state_dict()))
        return served, None

    whole, _ = run()
    first, state = run(stop=(stop_epoch, stop_step))
    rest, _ = run(epochs=range(stop_epoch, EPOCHS), state=state)
    assert first + rest == whole


# MixtureReader as the iterable dataset of a DataLoader: the workers' parts.

def mixture_reader(batch_size):
    arrays = [np.arange(n) + 10_000 * i for i, n in enumerate(SIZES)]
    return MixtureReader(mixture(arrays), [ArrayRead(a) for a in arrays], batch_size=batch_size)


def reader_loader(reader, num_workers, context=None, loader_class=DataLoader, **options):
    # Records batched by the loader, or batches cut by the reader.
    return loader_class(reader, batch_size=BATCH if reader.batch_size is None else None, num_workers=num_workers,
                        multiprocessing_context=context, **options)


def served_records(batches):
    records = torch.cat([records for records, _ in batches]).tolist()
    sources = torch.cat([sources for _, sources in batches]).tolist()
    assert sources == [record // 10_000 for record in records]
    return records


@pytest.mark.parametrize("num_workers, context, persistent", [(2, "fork", False), (2, "spawn", False),
                                                              (3, "fork", True)])
@pytest.mark.parametrize("batch_size", [None, BATCH])
def test_reader_workers_serve_the_share_once(num_workers, context, persistent, batch_size):
    reader = mixture_reader(batch_size)
    loader = reader_loader(reader, num_workers, context, persistent_workers=persistent)
    for epoch in range(2):
        reader.set_epoch(epoch)
        batches = list(loader)
        whole = expected(sources(), epoch)
        assert sorted(served_records(batches)) == sorted(whole)
        if batch_size is not None:  # each worker's part is whole batches, the last one aside
            assert all(len(records) == BATCH for records, _ in batches[:-num_workers])
    with pytest.raises(RuntimeError, match="cannot see what they served"):
        reader.state_dict()


@pytest.mark.parametrize("batch_size", [None, BATCH])
@pytest.mark.parametrize("num_workers, stop", [(0, (0, 5)), (2, (0, 5)), (2, (1, 31))])
def test_stateful_loader_resumes_the_mixture_reader(batch_size, num_workers, stop):
    def run(loader, reader, epochs, stop=None):
        served = []
        for epoch in epochs:
            reader.set_epoch(epoch)
            for step, batch in enumerate(loader):
                served += served_records([batch])
                if stop == (epoch, step + 1):
                    return served, pickle.loads(pickle.dumps(loader.state_dict()))
        return served, None

    def make():
        reader = mixture_reader(batch_size)
        return reader_loader(reader, num_workers, loader_class=stateful_dataloader.StatefulDataLoader), reader

    whole, _ = run(*make(), range(2))
    first, state = run(*make(), range(2), stop=stop)
    loader, reader = make()
    loader.load_state_dict(state)
    rest, _ = run(loader, reader, range(stop[0], 2))
    assert first + rest == whole
