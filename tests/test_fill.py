"""RVXShuffle.fill(out): the share written into the caller's array is what
iterating serves, from the resume point on, and counts as that iteration."""

import numpy as np
import pytest
from shared import SETTINGS
from hypothesis import given
from hypothesis import strategies as st

from rvx import RVXShuffle


def make(n, block, window, replicas, rank, drop_last, epoch=2):
    sampler = RVXShuffle(n, block, 11, window=window, num_replicas=replicas, rank=rank, drop_last=drop_last)
    sampler.set_epoch(epoch)
    return sampler


@SETTINGS
@given(st.integers(0, 5000), st.integers(1, 64), st.sampled_from([1, 3, 256]), st.integers(1, 4), st.data(),
       st.booleans(), st.integers(0, 300), st.sampled_from([None, (0, 2), (1, 3)]))
def test_fill_writes_what_iterating_serves(n, block, window, replicas, data, drop_last, stop, worker):
    rank = data.draw(st.integers(0, replicas - 1))
    saved = make(n, block, window, replicas, rank, drop_last)
    list(zip(range(stop), iter(saved)))  # a resume point `stop` samples in
    state = saved.state_dict()

    expected = make(n, block, window, replicas, rank, drop_last)
    expected.load_state_dict(state)
    filled = make(n, block, window, replicas, rank, drop_last)
    filled.load_state_dict(state)
    if worker is not None:
        expected, filled = expected.for_worker(*worker), filled.for_worker(*worker)
    served = list(expected)
    out = np.full(len(served), -1, dtype=np.int64)
    assert filled.fill(out) is out
    assert out.tolist() == served
    if worker is None:
        assert filled.state_dict() == expected.state_dict()


@pytest.mark.parametrize("make_out", [
    lambda n: np.empty(n, dtype=np.uint64),
    lambda n: np.empty(2 * n, dtype=np.int64)[::2],  # a strided view
], ids=["uint64", "strided"])
def test_fill_takes_uint64_and_strided_arrays_and_leaves_the_state_at_the_next_epoch(make_out):
    sampler = RVXShuffle(1000, 8, 1, window=4)
    out = sampler.fill(make_out(1000))
    assert out.tolist() == list(RVXShuffle(1000, 8, 1, window=4))
    assert sampler.state_dict()["epoch"] == 1 and sampler.state_dict()["num_yielded"] == 0


@pytest.mark.parametrize("out, error, message", [
    ([0] * 10, TypeError, "out must be a NumPy array, not list"),
    (np.empty(10, dtype=np.int32), TypeError, "out must be an array of int64 or uint64, not int32"),
    (np.empty((2, 5), dtype=np.int64), ValueError, "out must be a writable one-dimensional array"),
    (np.empty(9, dtype=np.int64), ValueError, "out must hold the 10 indices the next iteration serves, got 9"),
    (np.broadcast_to(np.int64(0), (10,)), ValueError, "read-only"),
])
def test_a_bad_out_is_refused_and_nothing_changes(out, error, message):
    sampler = RVXShuffle(10, 4, 1)
    before = sampler.state_dict()
    with pytest.raises(error, match=message):
        sampler.fill(out)
    assert sampler.state_dict() == before
