"""bench/training.py --quick runs and prints its tables (accuracy by block
size, gap to the full shuffle by block and window), and without torch it stops
with a message that says how to get torch."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import rvx

ROOT = Path(__file__).resolve().parent.parent.parent
SCRIPT = ROOT / "bench" / "training.py"
HAVE_SKLEARN = importlib.util.find_spec("sklearn") is not None
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
DATASETS = ["gaussian", "digits", "many"] if HAVE_SKLEARN else ["gaussian", "many"]
SGD_RATES = {"gaussian": "0.01, 0.05, 0.2", "digits": "0.01, 0.05, 0.2", "many": "0.2, 0.5, 1"}
# The quick run's windowed orders, with the library's default order added.
WINDOWS = sorted({(16, 1), (16, 64), (256, 16), (256, 64), (rvx.DEFAULT_BLOCK_SIZE, rvx.DEFAULT_WINDOW)})
GAP = r"[+-]\d+\.\d"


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
    found = tables(out)
    for dataset in DATASETS:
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
                    assert body[0][-1] == "" and all(re.fullmatch(GAP, row[-1]) for row in body[1:])
        [summary] = [rows for heading, rows in found.items() if heading.startswith(f"{dataset}: summary")]
        assert [row[:4] for row in summary[1:]] == [[m, o, lr, e] for m in ("linear", "mlp")
                                                   for o, lr in (("SGD", SGD_RATES[dataset]), ("Adam", "0.003"))
                                                   for e in ("1", "3")]
        assert re.search(rf"^{dataset}: largest block size within 1 point .*: (none|16|256|4096)$", out, re.MULTILINE)
    assert "Total time: " in out


def test_quick_prints_the_window_tables(quick):
    out, _ = quick
    found = tables(out)
    default = f"block {rvx.DEFAULT_BLOCK_SIZE} × window {rvx.DEFAULT_WINDOW} (default)"
    labels = [f"block {b} × window {w}" + (" (default)" if (b, w) == (rvx.DEFAULT_BLOCK_SIZE, rvx.DEFAULT_WINDOW)
                                           else "") for b, w in WINDOWS]
    for dataset in DATASETS:
        for model in ("linear", "mlp"):
            for optimiser, rates in (("SGD", SGD_RATES[dataset].split(", ")), ("Adam", ["0.003"])):
                for epochs in ("1 epoch", "3 epochs"):
                    [rows] = [rows for heading, rows in found.items() if heading.startswith(
                        f"{dataset}: windows, {model}, {optimiser}, gap to the full shuffle (points) after {epochs} ")]
                    header, body = rows[0], rows[1:]
                    assert header[:3] == ["order", "window (samples)", "windows"]
                    assert header[5:] == [*(f"gap, lr {lr}" for lr in rates), "worst gap"]
                    assert [row[0] for row in body] == labels
                    for row in body:
                        assert 0 < float(row[3]) and 1 <= float(row[4]) <= int(re.search(r"\d+", header[3])[0])
                        gaps = row[5:-1]
                        assert all(re.fullmatch(GAP, c) for c in gaps)
                        # The worst gap is the largest of the row's gaps.
                        assert float(row[-1]) == max(map(float, gaps))
    # The windows side by side over the data sets, linear model and SGD.
    for epochs in ("1 epoch", "3 epochs"):
        [rows] = [rows for heading, rows in found.items() if heading.startswith(
            "windows: worst gap to the full shuffle (points) over the SGD learning rates, linear model, "
            f"after {epochs} ")]
        header, body = rows[0], rows[1:]
        assert [h.split(":")[0] for h in header[2:-1:2]] == DATASETS
        assert [row[0] for row in body] == labels and default in labels
        within = [row[-1] for row in body]
        assert set(within) <= ({"yes", "no", "one window"} if HAVE_SKLEARN else {"–"})
        if HAVE_SKLEARN:
            best = re.search(rf"^Largest block within 0\.5 point .*, {epochs}: (.*)$", out, re.MULTILINE)[1]
            passing = [label.split(" (")[0] for label, ok in zip(labels, within) if ok == "yes"]
            # The named order passes, and no passing order has a larger block.
            assert best == "none" if not passing else best.split(" (")[0] in passing
            assert all(int(p.split()[1]) <= int(best.split()[1]) for p in passing)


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


def test_the_tradeoff_bench_prints_both_sides_for_each_shape(tmp_path):
    """bench/tradeoff.py --quick: one table row per (block, window), with its
    read speed against random reads and its training gap."""
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "tradeoff.py"), "--quick", "--dir", str(tmp_path)],
                            cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    rows = [line for line in result.stdout.splitlines() if re.match(r"\| \d+×\d+", line)]
    assert [row.split("|")[1].split()[0] for row in rows] == ["4×1", "64×1", "64×256"]
    assert all(re.search(rf"\d+\.\d× \| +{GAP} \|$", row) for row in rows), rows
