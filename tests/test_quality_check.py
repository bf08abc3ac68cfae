"""`bench/quality.py --check --quick` checks RVXShuffle at its default block
size and rounds, or at those given: it passes at the rounds recommended for a
block size, fails at 6 rounds, and RVXShuffle shares nothing between related
seeds nor correlates consecutive epochs more than the NumPy null."""

import subprocess
import sys
from pathlib import Path

import pytest

from shared import require_native

require_native()  # the benchmarks measure and record _rvx_native too

import rvx  # noqa: E402
from rvxbench import randomness  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def quick_check(*options: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ROOT / "bench" / "quality.py"), "--check", "--quick", *options],
                          capture_output=True, text=True, cwd=ROOT, timeout=900)


@pytest.mark.parametrize("block", [4, 16, 1024])
def test_check_passes_at_the_recommended_rounds(block):
    rounds = randomness.RECOMMENDED_ROUNDS[block]
    result = quick_check("--block-size", str(block), "--window", "1", "--check-rounds", str(rounds))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "FAIL" not in result.stdout
    assert f"block_size {block} (given) and rounds {rounds} (given)" in result.stdout


def test_check_fails_six_rounds():
    """The quick check has the power to see what 6 rounds leave: the half
    structure of full blocks and the orders of short last blocks."""
    result = quick_check("--block-size", "64", "--window", "1", "--check-rounds", "6")
    assert result.returncode == 1, result.stdout + result.stderr
    failed = [line for line in result.stdout.splitlines() if line.startswith("FAIL")]
    assert [line.split(":")[0] for line in failed] == [
        "FAIL  full blocks of 64, half structure and differential",
        "FAIL  short last blocks of 2 .. 6 items",
    ]


DEFAULT_BLOCK, DEFAULT_ROUNDS = randomness.default_configuration()


@pytest.mark.xfail(DEFAULT_ROUNDS < randomness.RECOMMENDED_ROUNDS.get(DEFAULT_BLOCK, DEFAULT_ROUNDS), strict=True,
                   reason="RVXShuffle's default rounds are below those recommended for its default block size")
def test_check_passes_at_the_defaults():
    result = quick_check()
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"block_size {DEFAULT_BLOCK} (default), window {rvx.DEFAULT_WINDOW} (default) and rounds {DEFAULT_ROUNDS} (default)" in result.stdout


@pytest.mark.parametrize("rounds, failing", [
    (12, []),
    # Few windows make short strata: their networks over 6 and 7 blocks show 6 rounds' bias.
    (6, ["FAIL  networks at the window's and strata's lengths, 6 rounds"]),
])
def test_check_at_a_windowed_shape(rounds, failing):
    """With a window of several blocks the check tests the windowed order:
    against the stratified reference, never against a uniform permutation."""
    result = quick_check("--block-size", "64", "--window", "256", "--check-rounds", str(rounds))
    assert result.returncode == (1 if failing else 0), result.stdout + result.stderr
    assert "block_size 64 (given), window 256 (given) and rounds" in result.stdout
    assert "ok    windowed model" in result.stdout
    assert [line.split(":")[0] for line in result.stdout.splitlines() if line.startswith("FAIL")] == failing
