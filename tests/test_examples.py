"""The demo, the recipe scripts and the code of README.md and docs/ run and keep their word.

Each script checks its own claims with assertions (each epoch a permutation,
ranks adding up to the global order, a resumed run equal to an uninterrupted
one, ...), so running it with small sizes is the test.
"""

import doctest
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from shared import NATIVE_ABSENT, NATIVE_PYTHON, needs_native

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
# Every page a user reads: each fenced ```python block runs, each session is a doctest.
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
DEMO = ROOT / "examples" / "demo.py"
RECIPES = ROOT / "examples" / "recipes"
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def run(args, cwd=ROOT, env=None, timeout=300):
    result = subprocess.run([sys.executable, *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True,
                            timeout=timeout)
    assert result.returncode == 0, f"{args} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def python_blocks():
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        blocks = re.findall(r"^```python\n(.*?)^```", text, flags=re.DOTALL | re.MULTILINE)
        yield from (pytest.param(code, id=f"{page.relative_to(ROOT)}:block{i}") for i, code in enumerate(blocks))


def missing_modules(code):
    imported = re.findall(r"^(?:from|import) (\w+)", code, flags=re.MULTILINE)
    return sorted({name for name in imported if importlib.util.find_spec(name) is None})


SMALL_DEMO = ["--size", "50000", "--file-mib", "2", "--seconds", "0.2"]


@needs_native  # the demo also shows the native module's orders
def test_demo_shows_the_sampler_the_cold_reads_and_the_picture(tmp_path):
    picture = tmp_path / "pictures" / "order.png"
    out = run([DEMO, *SMALL_DEMO, *(["--plot", picture] if HAVE_MATPLOTLIB else ["--no-plot"])])
    assert "_rvx_native 0.1.0" in out
    assert "(rvx.DEFAULT_BLOCK_SIZE)" in out and "(rvx.DEFAULT_ROUNDS)" in out
    assert "together exactly the uninterrupted epoch" in out
    assert "each exactly once" in out and "tracemalloc" in out
    assert "random single-record reads" in out and out.count("BlockReader, blocks of") == 3 and "× random" in out
    if HAVE_MATPLOTLIB:
        assert picture.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


@needs_native
def test_demo_without_matplotlib_says_how_to_install(tmp_path):
    # A module that fails to import shadows matplotlib, as on a machine without the extra.
    (tmp_path / "matplotlib.py").write_text("raise ImportError('no matplotlib here')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    out = run([DEMO, *SMALL_DEMO, "--plot", tmp_path / "order.png"], env=env)
    assert "pip install 'matplotlib>=3.8'" in out
    assert not (tmp_path / "order.png").exists()


@pytest.mark.parametrize(
    "script, args",
    [
        ("dataloader.py", ["--size", "3000", "--block-size", "256", "--epochs", "2"]),
        ("distributed.py", ["--size", "20011", "--block-size", "512", "--world-sizes", "1", "3", "8"]),
        ("resume.py", ["--size", "600", "--block-size", "64", "--stop-epoch", "1", "--stop-position", "123"]),
        ("block_io.py", ["--size", "5000", "--block-size", "300", "--workers", "2"]),
        pytest.param("seeds.py", [], marks=needs_native),  # the native classes' seeds
        pytest.param("decode_jpegs.py", ["--size", "1200", "--workers", "4"],
                     marks=pytest.mark.skipif(not all(importlib.util.find_spec(name) for name in ("torch", "PIL")),
                                              reason="torch and Pillow not installed (make test-torch installs them)")),
    ],
)
def test_recipe(script, args):
    run([RECIPES / script, *args])


def test_every_recipe_script_is_tested():
    tested = {"dataloader.py", "distributed.py", "resume.py", "block_io.py", "seeds.py", "decode_jpegs.py"}
    assert {path.name for path in RECIPES.glob("*.py")} == tested


@pytest.mark.parametrize("code", list(python_blocks()))
def test_python_block(code, tmp_path):
    if "_rvx_native" in missing_modules(code) and not NATIVE_PYTHON:
        pytest.skip(NATIVE_ABSENT)
    if missing := missing_modules(code):
        pytest.skip(f"{', '.join(missing)} not installed (make test-torch installs them)")
    script = tmp_path / "block.py"
    script.write_text(code, encoding="utf-8")
    run([script], cwd=tmp_path)


@pytest.mark.parametrize("page", [p for p in PAGES if "```pycon" in p.read_text(encoding="utf-8")],
                         ids=lambda p: str(p.relative_to(ROOT)))
def test_session_output(page):
    if not NATIVE_PYTHON and "_rvx_native" in page.read_text(encoding="utf-8"):
        pytest.skip(NATIVE_ABSENT)
    results = doctest.testfile(str(page), module_relative=False, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert results.attempted > 0 and results.failed == 0


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_links_exist(page):
    text = page.read_text(encoding="utf-8")
    linked = {(page.parent / path).resolve() for path in re.findall(r"\]\(([^)#:]+)\)", text)}
    # Paths named in code spans are relative to the repository.
    mentioned = {ROOT / path for path in
                 re.findall(r"`((?:examples|docs|bench|include|tests|rvx)/[\w./-]*\w)`", text)}
    missing = sorted(str(path) for path in linked | mentioned if not path.exists())
    assert not missing


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_tests_named_in_a_page_exist(page):
    named = re.findall(r"`(tests/[\w/]+\.py)::(\w+)`", page.read_text(encoding="utf-8"))
    missing = [f"{path}::{name}" for path, name in named
               if not re.search(rf"^def {name}\(", (ROOT / path).read_text(encoding="utf-8"), flags=re.MULTILINE)]
    assert not missing
