"""bench/disk_reads.py runs end to end on a tiny file, and refuses tmpfs."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from shared import require_native

require_native()  # the benchmarks measure and record _rvx_native too

SCRIPT = Path(__file__).resolve().parent.parent / "bench" / "disk_reads.py"


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          timeout=300)


@pytest.fixture(scope="module")
def bench():
    # A script, not a module on sys.path: loaded from its file, leaving
    # sys.path as it was.
    path = list(sys.path)
    try:
        spec = importlib.util.spec_from_file_location("disk_reads", SCRIPT)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.path[:] = path
    return module


def test_a_tiny_run_reports_every_method_beside_sequential_and_random(bench, tmp_path):
    if bench.filesystem_type(tmp_path) in ("tmpfs", "ramfs"):
        pytest.skip("the temporary directory is on tmpfs")
    result = run("--dir", tmp_path, "--file-mib", 1, "--records", 4096, "--block-sizes", 4, 16, 64,
                 "--map-block-sizes", "--one-by-one-block-sizes", 16, "--windows", "16x4", "4x8", "--workers", 0,
                 "--seconds", 0.05, "--rounds", 1)
    assert result.returncode == 0, result.stderr
    for row in ("| sequential ", "| random ", "| BlockReader, block 16 ", "| BlockReader, block 64 ",
                "| BlockReader record by record, block 16 "):
        assert row in result.stdout
    assert "× random" in result.stdout and "÷ sequential" in result.stdout
    # The window table: the windowed rows beside the reads they are compared with.
    table = result.stdout[result.stdout.index("Windows: 4,096 B records"):]
    for row in ("| sequential ", "| random ", "| BlockReader, block 4 ", "| windows, block 16 × window 4 ",
                "| windows, block 4 × window 8 "):
        assert row in table
    assert "peak MiB held" in table


def test_the_quick_run_measures_windows(bench):
    args = bench.parse_args(["--quick"])
    count = args.file_mib * bench.MiB // 4096
    assert args.windows
    assert all(bench.measured(bench.Method(print, b, w), 4096, count, args) for b, w in args.windows)


@pytest.mark.parametrize("text", ["64", "64x", "x8", "0x8", "8x0", "axb"])
def test_a_window_must_be_block_x_window(bench, text):
    with pytest.raises(SystemExit):
        bench.parse_args(["--windows", text])


def test_tmpfs_is_refused():
    if "tmpfs" not in Path("/proc/mounts").read_text().split():
        pytest.skip("no tmpfs mounted")
    mount = next(line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()
                 if line.split()[2] == "tmpfs")
    result = run("--dir", Path(mount) / "rvx-io-bench-refused", "--quick")
    assert result.returncode != 0 and "tmpfs" in result.stderr


@pytest.mark.parametrize("block_size, window", [(4, 1), (16, 4), (8, 7)])
def test_the_window_reader_serves_the_samplers_order(bench, tmp_path, block_size, window):
    # Each record starts with its index, so what was served can be read back.
    record, count = 64, 1000
    path = bench.data_file(tmp_path, record, count * record)
    sampler = bench.RVXShuffle(count, block_size, 5, window=window)
    batches = list(bench.WindowReader(path, record, sampler))
    served = np.concatenate([b[:, :8].copy().view("<u8").ravel() for b, _, _ in batches])
    assert served.tolist() == list(sampler)
    assert [done for _, done, _ in batches].count(True) == len(list(sampler.windows()))
    window_bytes = block_size * window * record
    assert 0 < max(peak for _, _, peak in batches) <= 2 * 2 * window_bytes  # the last window is up to twice as long
