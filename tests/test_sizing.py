"""plan_reads: a block size and a window from the record size, the memory a
reader may hold and the number of groups in the storage order."""

import pytest

from rvx import ReadPlan, plan_reads


@pytest.mark.parametrize(
    "args, kwargs, plan",
    [
        # Blocks of about a MiB halved until three windows of 4 strata per group fit.
        ((4096, 256 << 20), {"groups": 100}, (32, 400)),
        ((4096, 256 << 20), {}, (64, 256)),
        ((4096, 1 << 40), {"groups": 10}, (256, 40)),
        ((100, 256 << 20), {"groups": 1000}, (128, 4000)),
        # Even blocks of one record leave too few strata: as many as fit.
        ((1 << 20, 64 << 20), {"groups": 100}, (1, 21)),
        ((1 << 30, 1), {}, (1, 1)),
        ((4096, 256 << 20), {"groups": 100, "read_bytes": 4096}, (1, 400)),
    ],
)
def test_plan_fits_the_windows_in_the_budget(args, kwargs, plan):
    result = plan_reads(*args, **kwargs)
    assert isinstance(result, ReadPlan) and (result.block_size, result.window) == plan
    record_bytes, budget = args
    assert result.memory_bytes == 3 * result.window * result.block_size * record_bytes
    assert result.memory_bytes <= budget or plan == (1, 1)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"record_bytes": 0}, ValueError, "record_bytes must be at least 1"),
    ({"memory_bytes": 0}, ValueError, "memory_bytes must be at least 1"),
    ({"groups": 0}, ValueError, "groups must be at least 1"),
    ({"groups": 2.5}, TypeError, "groups must be an integer"),
])
def test_a_bad_argument_is_named(kwargs, error, message):
    with pytest.raises(error, match=message):
        plan_reads(**({"record_bytes": 4096, "memory_bytes": 1 << 20} | kwargs))
