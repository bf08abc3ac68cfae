"""bench/reader.py --quick runs end to end and prints both tables."""

import subprocess
import sys
from pathlib import Path

from shared import require_native

require_native()  # the benchmarks measure and record _rvx_native too

SCRIPT = Path(__file__).resolve().parent.parent / "bench" / "reader.py"


def test_quick_run_prints_the_in_memory_and_in_flight_tables():
    result = subprocess.run([sys.executable, str(SCRIPT), "--quick", "--size", "20000"], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "### In memory" in out and "### Latency-bound reads" in out
    assert "| BlockReader, block 4 × window 1" in out and "| BlockReader, block 64 × window 256" in out
    for limit in (1, 4, 16, 64):
        assert f"\n| {limit} " in out
