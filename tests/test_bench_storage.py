"""bench/remote.py and bench/npy_reads.py run end to end on tiny settings."""

import subprocess
import sys
from pathlib import Path

import pytest
from storage_servers import need_moto, need_nginx

from shared import require_native

require_native()  # the benchmarks measure and record _rvx_native too

BENCH = Path(__file__).resolve().parent.parent / "bench"


def run(script, *args):
    result = subprocess.run([sys.executable, str(BENCH / script), *map(str, args)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_the_remote_bench_reports_each_server_and_delay_against_reads_in_flight():
    need_nginx()
    need_moto()
    out = run("remote.py", "--objects", 2, "--object-mib", 0.25, "--delays", "direct", 5, "--in-flight", 1, 3,
              "--blocks", 4, "--windows", "4x2", "--seconds", 0.05, "--max-reads", 20, "--no-peer")
    for row in ("| nginx, direct ", "| nginx, +5 ms ", "| moto S3, direct ", "| moto S3, +5 ms "):
        assert row in out
    for shape in ("4 × 1 ", "4 × 2 "):
        assert f"| {shape}" in out or f"| {shape.strip()}" in out
    assert "3 in flight" in out and "(×1.0)" in out


def test_the_npy_bench_compares_pread_with_a_memory_map(tmp_path):
    out = subprocess.run([sys.executable, str(BENCH / "npy_reads.py"), "--dir", str(tmp_path), "--file-mib", "1",
                          "--blocks", "4", "16", "--reads", "5", "--seconds", "0.05", "--rounds", "1"],
                         capture_output=True, text=True, timeout=300)
    if "is on tmpfs" in out.stderr:
        pytest.skip("the temporary directory is on tmpfs")
    assert out.returncode == 0, out.stderr
    assert "| 4     |" in out.stdout and "pread ÷ memmap" in out.stdout
