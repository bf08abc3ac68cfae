"""Mixture: the laws of its epochs (counts, proportions in every window, each
source's stream), the equality of its paths (iteration, batches, look-ups,
windows, worker parts, the reader), its resume and its refusals."""

import math
import pickle
from collections import Counter
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from rvx import Mixture, MixtureReader


@st.composite
def mixtures(draw, max_size=400, max_samples=1500):
    """Random sources (some possibly empty), weights (None, or numbers with
    zeros among them), epoch lengths and window sizes."""
    k = draw(st.integers(1, 4))
    sizes = draw(st.lists(st.integers(0, max_size), min_size=k, max_size=k).filter(any))
    weights = draw(st.one_of(
        st.none(),
        st.lists(st.one_of(st.integers(0, 5), st.floats(0, 3), st.fractions(0, 3)), min_size=k, max_size=k)))
    if weights is not None:
        weights = [w if n else 0 for w, n in zip(weights, sizes)]
        if not any(weights):
            weights = None
    samples = draw(st.one_of(st.none(), st.integers(0, max_samples)))
    return Mixture(sizes, weights, samples=samples, seed=draw(st.integers(0, 2**64 - 1)),
                   block_size=draw(st.integers(1, 9)), window=draw(st.integers(1, 6)),
                   mixture_window=draw(st.integers(1, 120)), num_replicas=1, rank=0)


def _epoch(mixture, epoch):
    mixture.set_epoch(epoch)
    return list(mixture)


def _stream(mixture, source, start, stop):
    """Positions [start, stop) of a source's endless stream of passes."""
    n = mixture.sizes[source]
    if start == stop:
        return []
    order, values = mixture.source_order(source), []
    for passes in range(start // n, -(-stop // n)):
        order.set_epoch(passes)
        values += list(order)
    base = start // n * n
    return values[start - base:stop - base]


@settings(max_examples=80, deadline=None)
@given(mixture=mixtures(), epoch=st.integers(0, 3))
def test_windows_are_in_proportion_and_each_takes_its_sources_next_run(mixture, epoch):
    # mixtures() draws windows of up to 120 samples over epochs of up to
    # 1500: up to about a thousand windows.
    # The counts: largest remainder of the weights' shares, adding up.
    counts, samples = mixture.counts, mixture.samples
    assert sum(counts) == samples
    served = _epoch(mixture, epoch)
    assert len(served) == samples
    # Every window holds each source within one sample of its proportion,
    # and the samples it takes of a source are the next run of that
    # source's stream; the epoch's runs start at epoch * count.
    cursor = [epoch * c for c in counts]
    position = 0
    windows = -(-samples // mixture._layout.span) if samples else 0
    for part in mixture.windows():
        # The windows before this one hold each source within a few
        # samples of its share: no part of the epoch goes without a source.
        for source, c in enumerate(counts):
            drift = cursor[source] - epoch * c - Fraction(position * c, samples)
            assert abs(drift) <= 2 + math.log2(windows)
        length = len(part.order)
        values = served[position:position + length]
        assert [mixture.locate(v)[0] for v in values] == part.sources.tolist()
        for source, (start, count) in enumerate(part.runs):
            assert abs(count - Fraction(length * counts[source], samples)) < 1
            assert start == cursor[source]
            mine = [mixture.locate(v)[1] for v in values if mixture.locate(v)[0] == source]
            assert sorted(mine) == sorted(_stream(mixture, source, start, start + count))
            cursor[source] += count
        position += length
    assert position == samples
    assert cursor == [(epoch + 1) * c for c in counts]


@settings(max_examples=60, deadline=None)
@given(sizes=st.lists(st.integers(1, 60), min_size=1, max_size=4), data=st.data())
def test_a_downsampled_source_serves_all_its_samples_before_any_twice(sizes, data):
    weights = data.draw(st.lists(st.integers(1, 4), min_size=len(sizes), max_size=len(sizes)))
    mixture = Mixture(sizes, weights, samples=data.draw(st.integers(1, sum(sizes))), block_size=3, window=2,
                      mixture_window=7, num_replicas=1, rank=0)
    seen: list[list[int]] = [[] for _ in sizes]
    for epoch in range(4):
        for value in _epoch(mixture, epoch):
            source, index = mixture.locate(value)
            seen[source].append(index)
    for source, indices in enumerate(seen):
        n = mixture.sizes[source]
        for first in range(0, len(indices), n):  # every pass of the stream holds each sample once
            stretch = indices[first:first + n]
            assert len(set(stretch)) == len(stretch)


@pytest.mark.parametrize("weights, samples, counts", [
    (None, None, (3, 5, 2)),
    ([1, 1, 1], 10, (4, 3, 3)),  # the leftover sample to the earliest of equal remainders
    ([0.7, 0.2, 0.1], 7, (5, 1, 1)),
    ([0, 1, 0], 4, (0, 4, 0)),
    ([2, 1, 1], 101, (51, 25, 25)),
])
def test_counts(weights, samples, counts):
    assert Mixture([3, 5, 2], weights, samples=samples).counts == counts


@settings(max_examples=60, deadline=None)
@given(mixture=mixtures(), epoch=st.integers(0, 2**20), batch_size=st.integers(1, 300), data=st.data())
def test_iteration_batches_lookups_and_worker_parts_agree(mixture, epoch, batch_size, data):
    served = _epoch(mixture, epoch)
    batches = list(mixture.batches(batch_size))
    assert all(batch.dtype == np.int64 for batch in batches)
    assert [len(b) for b in batches[:-1]] == [batch_size] * (len(batches) - 1)
    assert (np.concatenate(batches).tolist() if batches else []) == served
    for position in data.draw(st.lists(st.integers(0, max(0, len(served) - 1)), max_size=10)) if served else ():
        assert mixture[position] == served[position]
        assert mixture[position - len(served)] == served[position]
    workers = data.draw(st.integers(1, 5))
    parts = [list(mixture.for_worker(w, workers, batch_size=batch_size)) for w in range(workers)]
    assert [v for part in parts for v in part] == served


@settings(max_examples=30, deadline=None)
@given(sizes=st.lists(st.integers(10**9, 10**15), min_size=1, max_size=3), epoch=st.integers(0, 2**40),
       data=st.data())
def test_look_ups_agree_with_iteration_in_huge_sources(sizes, epoch, data):
    mixture = Mixture(sizes, data.draw(st.lists(st.floats(0.1, 5), min_size=len(sizes), max_size=len(sizes))),
                      samples=data.draw(st.integers(1, 5000)), num_replicas=1, rank=0)
    served = _epoch(mixture, epoch)
    for position in data.draw(st.lists(st.integers(0, len(served) - 1), min_size=1, max_size=10)):
        assert mixture[position] == served[position]
    assert all(0 <= v < sum(sizes) for v in served)


@settings(max_examples=60, deadline=None)
@given(mixture=mixtures(max_samples=600), replicas=st.integers(1, 5), drop_last=st.booleans(),
       epoch=st.integers(0, 3))
def test_rank_shares_add_up_to_the_epoch(mixture, replicas, drop_last, epoch):
    whole = _epoch(mixture, epoch)
    shares = []
    for rank in range(replicas):
        share = Mixture.__new__(Mixture)
        share.__setstate__({**mixture.__getstate__(), "_num_replicas": replicas, "_rank": rank,
                            "_drop_last": drop_last})
        share.set_epoch(epoch)
        shares.append(list(share))
        assert len(shares[-1]) == len(share)
    length = len(whole) // replicas if drop_last else -(-len(whole) // replicas)
    assert all(len(share) == length for share in shares)
    joined = [v for share in shares for v in share]
    padded = (whole * (replicas + 1))[:length * replicas]
    assert joined == padded


def _with_world(mixture, replicas, rank):
    copy = Mixture.__new__(Mixture)
    copy.__setstate__({**mixture.__getstate__(), "_num_replicas": replicas, "_rank": rank})
    return copy


@settings(max_examples=60, deadline=None)
@given(mixture=mixtures(max_samples=600), before=st.integers(1, 4), after=st.integers(1, 4), data=st.data())
def test_resume_continues_the_uninterrupted_run(mixture, before, after, data):
    """On the same number of ranks, a resumed rank serves what the run would
    have; on another, the ranks together serve what none had, once each."""
    epoch = data.draw(st.integers(0, 3))
    whole = Counter(_epoch(mixture, epoch))
    ranks = [_with_world(mixture, before, r) for r in range(before)]
    for rank in ranks:
        rank.set_epoch(epoch)
    length = len(ranks[0])
    if not length:
        return
    # A state taken once the share is whole is the next epoch's start.
    stop = data.draw(st.integers(0, length - 1))
    states, served, rests = [], Counter(), []
    for rank in ranks:
        it = iter(rank)
        head = [next(it) for _ in range(stop)]
        served.update(head)
        states.append(rank.state_dict())
        rests.append(list(it))
    # The same world: every rank continues where it was.
    for r, state in enumerate(states):
        resumed = _with_world(mixture, before, r)
        resumed.load_state_dict(state)
        assert list(resumed) == rests[r]
        assert resumed.state_dict()["epoch"] == epoch + 1
    # Another world: what none had served, each once (padding aside).
    if before * length == mixture.samples:  # no padding before
        rest = Counter()
        for r in range(after):
            resumed = _with_world(mixture, after, r)
            resumed.load_state_dict(states[0])
            rest.update(resumed)
        left = whole - served
        assert set(rest) <= set(left) and sum((rest - left).values()) < after
        assert left - rest == Counter()


@pytest.mark.parametrize("change, field", [
    ({"datasets": [30, 21, 10]}, "sizes"),
    ({"weights": [1, 2, 4]}, "weights"),
    ({"weights": None}, "weights"),
    ({"samples": 50}, "samples"),
    ({"seed": 7}, "seed"),
    ({"block_size": 4}, "block_size"),
    ({"window": [2, 2, 3]}, "window"),
    ({"mixture_window": 9}, "mixture_window"),
])
def test_a_state_of_another_mixture_is_refused_by_name(change, field):
    arguments = {"datasets": [30, 20, 10], "weights": [1, 2, 3], "samples": 60, "seed": 1, "block_size": 2,
                 "window": 2, "mixture_window": 8}
    saved = Mixture(**arguments, num_replicas=1, rank=0)
    it = iter(saved)
    next(it)
    state = saved.state_dict()
    other = Mixture(**(arguments | change), num_replicas=1, rank=0)
    fresh = list(other)
    with pytest.raises(ValueError, match=f"state {field} "):
        other.load_state_dict(state)
    assert list(other) == fresh  # nothing changed
    with pytest.raises(ValueError, match="no field 'weights'"):
        Mixture(**arguments).load_state_dict({k: v for k, v in state.items() if k != "weights"})


@pytest.mark.parametrize("arguments, error, match", [
    ({"datasets": []}, ValueError, "at least one source"),
    ({"datasets": 5}, TypeError, "sequence of sources"),
    ({"datasets": [3, 2.5]}, TypeError, r"datasets\[1\]"),
    ({"datasets": [3, 4], "weights": [1]}, ValueError, "one value per source"),
    ({"datasets": [3, 4], "weights": [1, -1]}, ValueError, r"weights\[1\] must be at least 0"),
    ({"datasets": [3, 4], "weights": [1, float("nan")]}, ValueError, r"weights\[1\] must be finite"),
    ({"datasets": [3, 4], "weights": [1, "a"]}, TypeError, r"weights\[1\]"),
    ({"datasets": [3, 4], "weights": [0, 0]}, ValueError, "not all be 0"),
    ({"datasets": [3, 0], "weights": [1, 1]}, ValueError, r"datasets\[1\] is empty"),
    ({"datasets": [3, 4], "block_size": [1, 2, 3]}, ValueError, "block_size must have one value per source"),
    ({"datasets": [3, 4], "mixture_window": 0}, ValueError, "mixture_window must be at least 1"),
    ({"datasets": [3, 4], "rank": 2, "num_replicas": 2}, ValueError, "rank must be below"),
    ({"datasets": [2**62, 2**62]}, ValueError, "add up to at most"),
])
def test_bad_arguments(arguments, error, match):
    with pytest.raises(error, match=match):
        Mixture(**arguments)


def test_locate_numbers_sources_as_their_concatenation():
    mixture = Mixture([np.zeros(3), range(5), 2])
    assert [mixture.locate(i) for i in (0, 2, 3, 7, 8, 9)] == [(0, 0), (0, 2), (1, 0), (1, 4), (2, 0), (2, 1)]
    with pytest.raises(IndexError):
        mixture.locate(10)


class _Reads:
    """Source reads that record every call."""

    def __init__(self, data):
        self.data, self.calls = data, []

    def __call__(self, start, stop):
        self.calls.append((start, stop))
        return self.data[start:stop].copy()


@pytest.mark.parametrize("batch_size", [None, 1, 37, 500])
def test_reader_serves_the_mixture_reading_each_source_by_blocks(batch_size):
    data = [np.arange(1000) * 10, np.arange(300) * 10 + 1, np.arange(40) * 10 + 2]
    arguments = {"datasets": data, "weights": [0.5, 0.3, 0.2], "block_size": 8, "window": 4, "mixture_window": 64,
                 "num_replicas": 1, "rank": 0}
    mixture = Mixture(**arguments)
    mixture.set_epoch(2)
    expected = [int(data[s][k]) for s, k in map(mixture.locate, list(mixture))]
    reads = [_Reads(d) for d in data]
    reader = MixtureReader(mixture, reads, batch_size=batch_size)
    served = list(reader)
    if batch_size is None:
        records, sources = [int(r) for r, _ in served], [s for _, s in served]
    else:
        assert all(len(s) == batch_size for _, s in served[:-1])
        records = np.concatenate([r for r, _ in served]).tolist()
        sources = np.concatenate([s for _, s in served]).tolist()
    assert records == expected
    assert sources == [r % 10 for r in records]
    for source, read in enumerate(reads):
        block, n = arguments["block_size"], len(data[source])
        assert all(stop - start <= block and start % block == 0 for start, stop in read.calls)
        # One read per block of the stretch served, and the windows read ahead.
        assert len(read.calls) <= -(-mixture.counts[source] // block) + 2 * 4 + 2 * -(-mixture.counts[source] // n)


def test_reader_resumes_where_it_stopped():
    data = [np.arange(500), np.arange(200) + 1000]
    mixture = Mixture(data, [1, 3], block_size=4, window=3, mixture_window=50, num_replicas=1, rank=0)
    whole = [int(r) for r, _ in MixtureReader(mixture, [_Reads(d) for d in data])]
    reader = MixtureReader(mixture, [_Reads(d) for d in data], batch_size=16)
    it = iter(reader)
    head = [next(it) for _ in range(7)]
    state = reader.state_dict()
    assert state["num_yielded"] == 7 * 16
    again = Mixture(data, [1, 3], block_size=4, window=3, mixture_window=50, num_replicas=1, rank=0)
    resumed = MixtureReader(again, [_Reads(d) for d in data], batch_size=16)
    resumed.load_state_dict(state)
    rest = np.concatenate([r for r, _ in resumed]).tolist()
    assert np.concatenate([r for r, _ in head]).tolist() + rest == whole
    assert resumed.state_dict()["epoch"] == 1


@pytest.mark.parametrize("reads, error, match", [
    ([_Reads(np.arange(50))], ValueError, "one read per source"),
    ([_Reads(np.arange(50)), "read"], TypeError, r"reads\[1\] must be callable"),
])
def test_reader_refuses_bad_reads(reads, error, match):
    with pytest.raises(error, match=match):
        MixtureReader(Mixture([50, 20]), reads)


def test_reader_names_a_read_of_the_wrong_length():
    mixture = Mixture([50, 20], block_size=4, num_replicas=1, rank=0)
    reader = MixtureReader(mixture, [_Reads(np.arange(50)), lambda start, stop: np.arange(1)])
    with pytest.raises(ValueError, match=r"returned 1 records, not 4"):
        list(reader)


def test_reader_is_a_rank_s_and_copies_whole():
    data = [np.arange(300), np.arange(90) + 1000]
    mixture = Mixture(data, [2, 1], block_size=4, window=3, mixture_window=40, num_replicas=1, rank=0)
    with pytest.raises(ValueError, match="worker's part"):
        MixtureReader(mixture.for_worker(0, 2), [_Reads(d) for d in data])
    reader = MixtureReader(mixture, [_Reads(d) for d in data], batch_size=16)
    iterator = iter(reader)
    next(iterator)  # an iteration under way stays with the original
    copy = pickle.loads(pickle.dumps(reader))
    assert copy.state_dict() == mixture.start_state()
    assert [r.tolist() for r, _ in copy] == [r.tolist() for r, _ in MixtureReader(mixture, [_Reads(d) for d in data],
                                                                                   batch_size=16)]


@pytest.mark.parametrize("batch_size, transform_batches", [(None, False), (16, False), (16, True)])
def test_reader_transform_changes_what_is_served_and_nothing_else(batch_size, transform_batches):
    data = [np.arange(300), np.arange(90) + 1000]

    def reader(transform=None):
        mixture = Mixture(data, [2, 1], block_size=4, window=3, mixture_window=40, num_replicas=1, rank=0)
        return MixtureReader(mixture, [_Reads(d) for d in data], batch_size=batch_size, transform=transform,
                             transform_batches=transform is not None and transform_batches)

    plain = list(reader())
    if transform_batches:
        transformed = list(reader(lambda records: records * 2))
        assert [(r.tolist(), s.tolist()) for r, s in transformed] == [((r * 2).tolist(), s.tolist())
                                                                     for r, s in plain]
    elif batch_size is None:
        assert list(reader(lambda record: -int(record))) == [(-int(r), s) for r, s in plain]
    else:
        transformed = list(reader(lambda record: -int(record)))
        assert [(r, s.tolist()) for r, s in transformed] == [([-int(v) for v in r], s.tolist()) for r, s in plain]


def test_block_reader_points_a_mixture_to_its_reader():
    from rvx import BlockReader

    with pytest.raises(TypeError, match=r"MixtureReader\(mixture, reads\)"):
        BlockReader(Mixture([50, 20]), _Reads(np.arange(70)))
