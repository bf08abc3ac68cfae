"""rvxbench.common rewrites one script's section of bench/RESULTS.md and
leaves the rest of the file as it was."""

import shutil
import subprocess

import pytest

from shared import require_native

require_native()  # the benchmarks measure and record _rvx_native too

from rvxbench import common  # noqa: E402

HAND_WRITTEN = "# Benchmarks\n\nText by hand.\n\n## `bench/a.py`\n\n"


@pytest.fixture
def results(tmp_path):
    path = tmp_path / "RESULTS.md"
    path.write_text(HAND_WRITTEN + "<!-- a.py: begin -->\nold figures\n<!-- a.py: end -->\n\n## `bench/b.py`\n\n"
                    "<!-- b.py: begin -->\nb's figures\n<!-- b.py: end -->\n", encoding="utf-8")
    return path


def test_a_run_replaces_its_own_section_only(results):
    common.write_section(results, "a.py", ".venv/bin/python bench/a.py --results", "# A\n\n| x |\n|--:|\n| 1 |\n")
    text = results.read_text(encoding="utf-8")
    assert text.startswith(HAND_WRITTEN) and "old figures" not in text
    assert "<!-- b.py: begin -->\nb's figures\n<!-- b.py: end -->" in text
    section = text[text.index("<!-- a.py: begin -->"):text.index("<!-- a.py: end -->")]
    assert "```\n.venv/bin/python bench/a.py --results\n```" in section
    assert "Machine: " in section and " logical cores; run on " in section
    assert "\nCommit: " in section
    assert "### A\n\n| x |" in section        # the script's own headings sit under the section's
    common.write_section(results, "a.py", "again", "second")
    assert results.read_text(encoding="utf-8").count("<!-- a.py: begin -->") == 1


def test_a_section_the_file_lacks_is_appended(results):
    common.write_section(results, "c.py", "cmd", "c's figures")
    text = results.read_text(encoding="utf-8")
    assert "b's figures" in text and text.rstrip().endswith("c's figures\n<!-- c.py: end -->")


def test_output_is_recorded_only_with_the_option(results, capsys):
    with common.recorded("a.py", ["bench/a.py"]):
        print("not recorded")
    assert "old figures" in results.read_text(encoding="utf-8")
    with common.recorded("a.py", ["bench/a.py", "--results", str(results)]):
        print("recorded")
    assert "recorded" in capsys.readouterr().out
    assert "\nrecorded\n<!-- a.py: end -->" in results.read_text(encoding="utf-8")


def test_a_failed_run_leaves_the_section_alone(results):
    with pytest.raises(RuntimeError), common.recorded("a.py", ["bench/a.py", "--results", str(results)]):
        print("half a table")
        raise RuntimeError("interrupted")
    assert "old figures" in results.read_text(encoding="utf-8")


@pytest.fixture
def checkout(tmp_path):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    root = tmp_path / "repo"
    (root / "bench").mkdir(parents=True)
    (root / "bench" / "RESULTS.md").write_text("figures\n")
    (root / "src.py").write_text("code\n")

    def git(*args):
        return subprocess.run(["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@t", *args],
                              check=True, capture_output=True, text=True).stdout.strip()

    git("init", "-q")
    git("add", ".")
    git("commit", "-qm", "start")
    return root, git("rev-parse", "--short=12", "HEAD")


@pytest.mark.parametrize("edit, dirty", [
    (None, False),
    ("bench/RESULTS.md", False),      # the benchmarks' own output
    ("src.py", True),                 # the code measured is not the commit's
])
def test_a_section_names_the_commit_it_measured(checkout, edit, dirty):
    root, head = checkout
    if edit:
        (root / edit).write_text("changed\n")
    assert common.commit_line(root) == f"Commit: {head}" + (" with uncommitted changes" if dirty else "")


def test_outside_a_checkout_the_commit_is_unknown(tmp_path):
    assert "unknown" in common.commit_line(tmp_path)
