"""plan_reads: a block size and a window from the record size (or the read
object: its record size, smallest read and length), the memory a reader may
hold and the number of groups in the storage order; a budget too small for
a sound window refused with the budget that would do."""

import numpy as np
import pytest

import rvx
from rvx import ReadPlan, plan_reads


@pytest.mark.parametrize(
    "args, kwargs, plan",
    [
        # Blocks of about a MiB halved until three windows of 4 strata per group fit.
        ((4096, 256 << 20), {"groups": 100}, (32, 400)),
        ((4096, 256 << 20), {}, (64, 256)),
        ((4096, 1 << 40), {"groups": 10}, (256, 40)),
        ((100, 256 << 20), {"groups": 1000}, (128, 4000)),
        ((4096, 256 << 20), {"groups": 100, "read_bytes": 4096}, (1, 400)),
        # Even blocks of one record leave too few of the 4 strata per group:
        # as many as fit, down to 2 per group.
        ((1 << 20, 800 << 20), {"groups": 100}, (1, 266)),
        ((1 << 20, 400 << 20), {}, (1, 133)),
    ],
)
def test_plan_fits_the_windows_in_the_budget(args, kwargs, plan):
    result = plan_reads(*args, **kwargs)
    assert isinstance(result, ReadPlan) and (result.block_size, result.window) == plan
    record_bytes, budget = args
    assert result.memory_bytes == 3 * result.window * result.block_size * record_bytes <= budget


class Read:
    """A read object as plan_reads sees one: record size, smallest read, length."""

    def __init__(self, record_bytes, read_unit=1, length=10**9):
        self.record_bytes, self.read_unit, self.length = record_bytes, read_unit, length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("read, budget, groups, plan", [
    # Row groups of 500 rows of 200 bytes: blocks of whole row groups (a
    # read of about a MiB is 8 of them), halved while memory is short.
    (Read(200, 500, 10**7), 1 << 30, 10, (4000, 40)),
    (Read(200, 500, 10**7), 256 << 20, 100, (1000, 400)),
    (Read(200, 500, 10**7), 128 << 20, 100, (500, 400)),
    # Fewer blocks than strata: the window takes every block, a full shuffle.
    (Read(200, 500, 50_000), 1 << 30, 100, (4000, 13)),
    # The whole dataset in less than one read: one block, a full shuffle.
    (Read(23, 100, 2934), 1 << 26, 10, (3200, 1)),
    # A read object without a length or a read unit is a record size.
    (type("Sized", (), {"record_bytes": 4096})(), 256 << 20, 100, (32, 400)),
])
def test_a_read_object_aligns_blocks_to_its_smallest_read(read, budget, groups, plan):
    result = plan_reads(read, budget, groups=groups)
    assert (result.block_size, result.window) == plan
    assert result.block_size % getattr(read, "read_unit", 1) == 0
    # Three windows, or where one window takes all: the dataset and its joined copy.
    length = getattr(read, "length", None)
    covers = length is not None and result.window * result.block_size >= length
    held = 2 * length if covers else 3 * result.window * result.block_size
    assert result.memory_bytes == held * read.record_bytes <= budget


def test_samples_of_varying_length_are_planned_at_their_mean(tmp_path):
    # IndexedRecords' and FileListRecords' lengths, in their dtype's elements.
    offsets = np.array([0, 1000, 3000, 6000, 8192], dtype=np.int64)
    (tmp_path / "tokens.bin").write_bytes(bytes(8192 * 2))
    tokens = rvx.IndexedRecords(str(tmp_path / "tokens.bin"), offsets * 2, dtype=np.uint16)
    files = []
    for number, size in enumerate([10, 20, 4066]):
        files.append(tmp_path / f"{number}.bin")
        files[-1].write_bytes(bytes(size))
    for read, mean in [(tokens, 4096), (rvx.FileListRecords([str(path) for path in files]), 1366)]:
        for budget, groups in [(256 << 20, 1), (1 << 40, None)]:
            assert plan_reads(read, budget, groups=groups) == plan_reads(Read(mean, 1, len(read)), budget,
                                                                         groups=groups)


@pytest.mark.parametrize("records, budget, groups, message", [
    # 128 strata (2 per group for the 64 groups the default's 256 serve at 4) of one record.
    (4096, 1, None, r"memory_bytes=1 is too small: a sound window takes 128 strata of blocks of 1 records of "
                    r"4096 bytes, and the reader holds 3 windows: memory_bytes=1572864 would do \(3145728 for the "
                    r"full 256 strata\)"),
    (1 << 20, 64 << 20, 100, r"takes 200 strata \(2 per group\) .* memory_bytes=629145600 would do"),
    # One row group is the least a block reads: 200 strata of 500 rows of 200 bytes.
    (Read(200, 500, 10**9), 256 << 20, 1000, r"blocks of 500 records \(the smallest read: 500 records\) of 200 "
                                             r"bytes, .* memory_bytes=600000000 would do \(1200000000 for the full "
                                             r"4000 strata\)"),
])
def test_a_budget_too_small_for_a_sound_window_is_refused(records, budget, groups, message):
    with pytest.raises(ValueError, match=message):
        plan_reads(records, budget, groups=groups)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"records": 0}, ValueError, "record_bytes must be at least 1"),
    ({"records": True}, TypeError, "record_bytes must be an integer"),
    ({"records": "4096"}, TypeError, "plan_reads needs a record size or a read object with record_bytes .or lengths., not str"),
    ({"records": Read(0)}, ValueError, "record_bytes must be at least 1"),
    ({"records": Read(100, 0)}, ValueError, "read_unit must be at least 1"),
    ({"memory_bytes": 0}, ValueError, "memory_bytes must be at least 1"),
    ({"groups": 0}, ValueError, "groups must be at least 1"),
    ({"groups": 2.5}, TypeError, "groups must be an integer"),
])
def test_a_bad_argument_is_named(kwargs, error, message):
    with pytest.raises(error, match=message):
        plan_reads(**({"records": 4096, "memory_bytes": 1 << 30} | kwargs))
