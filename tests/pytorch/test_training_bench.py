"""bench/training.py --quick runs and prints its tables, and without torch it
stops with a message that says how to get torch."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent.parent
SCRIPT = ROOT / "bench" / "training.py"
HAVE_SKLEARN = importlib.util.find_spec("sklearn") is not None
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def run(args, env=None):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=600)


def tables(text):
    """{heading: rows} of the Markdown tables after each ### heading, rows split into cells."""
    found = {}
    for heading, body in re.findall(r"^### (.*?)\n\n((?:\|.*\n)+)", text, flags=re.MULTILINE):
        lines = body.strip().splitlines()
        assert re.fullmatch(r"\|(:?-+:?\|)+", lines[1]), lines[1]
        found[heading] = [[c.strip() for c in line.strip("|").split("|")] for line in [lines[0], *lines[2:]]]
    return found


@pytest.fixture(scope="module")
def quick(tmp_path_factory):
    picture = tmp_path_factory.mktemp("plot") / "accuracy.png"
    result = run(["--quick", "--plot", picture])
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout, picture


def test_quick_prints_the_environment_and_every_table(quick):
    out, _ = quick
    assert out.startswith("CPU: ") and "torch " in out and "Command: " in out and "--quick" in out
    datasets = ["gaussian", "digits"] if HAVE_SKLEARN else ["gaussian"]
    found = tables(out)
    for dataset in datasets:
        for model in ("linear", "mlp"):
            for optimiser in ("SGD", "Adam"):
                for epochs in ("1 epoch", "3 epochs"):
                    [rows] = [rows for heading, rows in found.items()
                              if heading.startswith(f"{dataset}: {model}, {optimiser}, test accuracy (%) after {epochs} ")]
                    header, body = rows[0], rows[1:]
                    assert header[0] == "order" and header[-1] == "worst gap"
                    assert all(h.startswith("lr ") for h in header[1:-1])
                    names = [row[0] for row in body]
                    assert names[:2] == ["full shuffle (RandomSampler)", "sequential (SequentialSampler)"]
                    assert names[2:] == [f"RVXShuffle block {b}" for b in (16, 256, 4096)]
                    # Every cell is an accuracy in percent; the full shuffle has no gap to itself.
                    assert all(0 <= float(c) <= 100 for row in body for c in row[1:-1])
                    assert body[0][-1] == "" and all(re.fullmatch(r"[+-]\d+\.\d", row[-1]) for row in body[1:])
        [summary] = [rows for heading, rows in found.items() if heading.startswith(f"{dataset}: summary")]
        assert [row[:4] for row in summary[1:]] == [[m, o, lr, e] for m in ("linear", "mlp")
                                                   for o, lr in (("SGD", "0.01, 0.05, 0.2"), ("Adam", "0.003"))
                                                   for e in ("1", "3")]
        assert re.search(rf"^{dataset}: largest block size within 1 point .*: (none|16|256|4096)$", out, re.MULTILINE)
    assert "Total time: " in out


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="matplotlib draws the picture")
def test_quick_draws_the_picture(quick):
    _, picture = quick
    assert picture.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_without_torch_says_how_to_install_it(tmp_path):
    # A module that fails to import shadows torch, as on a machine without it.
    (tmp_path / "torch.py").write_text("raise ImportError('no torch here')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    result = run(["--quick"], env=env)
    assert result.returncode != 0
    assert "make test-torch" in result.stderr and "no torch here" in result.stderr
