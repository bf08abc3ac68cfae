"""Mid-epoch resume through the stateful DataLoader of PyTorch's data tools,
which saves and restores a sampler through state_dict/load_state_dict: the
resumed run serves exactly what the uninterrupted run serves."""

import pickle
from itertools import islice

import pytest
import torch

from rvx import RVXShuffle

stateful_dataloader = pytest.importorskip("torchdata.stateful_dataloader")

N, BLOCK, SEED, BATCH, EPOCHS = 2000, 64, 11, 32, 2


def make_loader(num_workers):
    dataset = torch.utils.data.TensorDataset(torch.arange(N))
    sampler = RVXShuffle(dataset, BLOCK, SEED)
    loader = stateful_dataloader.StatefulDataLoader(dataset, batch_size=BATCH, sampler=sampler,
                                                    num_workers=num_workers)
    return sampler, loader


def run(sampler, loader, epochs, stop=None):
    """Batches served per epoch; with stop=(epoch, k), stop after k batches of
    that epoch and return the loader's state too."""
    served = []
    for epoch in epochs:
        sampler.set_epoch(epoch)
        for step, (batch,) in enumerate(loader):
            served.append(batch.tolist())
            if stop == (epoch, step + 1):
                return served, loader.state_dict()
    return served, None


@pytest.mark.parametrize("num_workers", [0, 2])
@pytest.mark.parametrize("stop_epoch, stop_step", [(0, 1), (0, 20), (1, 40), (1, 63)])
def test_resumed_run_equals_uninterrupted_run(num_workers, stop_epoch, stop_step):
    expected, _ = run(*make_loader(num_workers), range(EPOCHS))

    first, state = run(*make_loader(num_workers), range(EPOCHS), stop=(stop_epoch, stop_step))
    assert state is not None
    sampler, loader = make_loader(num_workers)
    loader.load_state_dict(pickle.loads(pickle.dumps(state)))
    rest, _ = run(sampler, loader, range(stop_epoch, EPOCHS))
    assert first + rest == expected


@pytest.mark.parametrize("num_workers, prefetch_factor", [(0, None), (2, 2), (2, 3)])
def test_sampler_state_runs_ahead_of_training_by_the_prefetched_batches(num_workers, prefetch_factor):
    # The sampler counts the indices handed to the loader; the stateful
    # loader counts the batches handed to the training loop.
    dataset = torch.utils.data.TensorDataset(torch.arange(N))
    sampler = RVXShuffle(dataset, BLOCK, SEED)
    loader = stateful_dataloader.StatefulDataLoader(dataset, batch_size=BATCH, sampler=sampler,
                                                    num_workers=num_workers, prefetch_factor=prefetch_factor)
    trained = []
    for step, (batch,) in enumerate(loader):
        trained += batch.tolist()
        if step + 1 == 10:
            break
    ahead = num_workers * (prefetch_factor or 0)
    assert sampler.state_dict()["num_yielded"] == (10 + ahead) * BATCH

    whole = list(RVXShuffle(N, BLOCK, SEED))
    # Resumed from the loader's state, nothing is lost.
    _, resumed = make_loader(num_workers)
    resumed.load_state_dict(loader.state_dict())
    assert trained + [i for (batch,) in resumed for i in batch.tolist()] == whole
    # Resumed from the sampler's own state, the prefetched batches are.
    resumed_sampler = RVXShuffle(dataset, BLOCK, SEED)
    resumed_sampler.load_state_dict(sampler.state_dict())
    rest = [i for (batch,) in torch.utils.data.DataLoader(dataset, batch_size=BATCH, sampler=resumed_sampler)
            for i in batch.tolist()]
    assert trained + rest == whole[: 10 * BATCH] + whole[(10 + ahead) * BATCH:]


# A state loaded into the sampler is taken by the iteration that yields the
# sampler's next index: the stateful loader's worker iterator calls iter() on
# its batch sampler twice when it starts, and the first, unused iterator must
# not take the resume point.
def test_state_loaded_into_the_sampler_of_a_stateful_loader_with_workers():
    dataset = torch.utils.data.TensorDataset(torch.arange(N))
    first = RVXShuffle(dataset, BLOCK, SEED)
    served = list(islice(first, 300))
    sampler, loader = make_loader(2)
    sampler.load_state_dict(first.state_dict())
    assert served + [i for (batch,) in loader for i in batch.tolist()] == list(RVXShuffle(N, BLOCK, SEED))


# Frameworks create the loader's iterator before they call set_epoch when a
# run starts (Lightning does, in the first epoch of every fit). A state saved
# once an epoch has finished must then resume in the next epoch, not serve
# the finished epoch over again.
@pytest.mark.parametrize("num_workers", [0, 2])
def test_state_saved_at_an_epoch_end_resumes_in_the_next_epoch_when_set_epoch_comes_late(num_workers):
    sampler, loader = make_loader(num_workers)
    for _ in loader:
        pass
    state = loader.state_dict()
    expected, _ = run(*make_loader(num_workers), [1])

    sampler, loader = make_loader(num_workers)
    loader.load_state_dict(state)
    iterator = iter(loader)
    sampler.set_epoch(1)
    assert [batch.tolist() for (batch,) in iterator] == expected
