"""bench/_common.py rewrites one script's section of bench/RESULTS.md and
leaves the rest of the file as it was."""

import sys
from pathlib import Path

import pytest

from conftest import require_native

require_native()  # the benchmarks measure and record _rvx_native too

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import _common  # noqa: E402

HAND_WRITTEN = "# Benchmarks\n\nText by hand.\n\n## `bench/a.py`\n\n"


@pytest.fixture
def results(tmp_path):
    path = tmp_path / "RESULTS.md"
    path.write_text(HAND_WRITTEN + "<!-- a.py: begin -->\nold figures\n<!-- a.py: end -->\n\n## `bench/b.py`\n\n"
                    "<!-- b.py: begin -->\nb's figures\n<!-- b.py: end -->\n", encoding="utf-8")
    return path


def test_a_run_replaces_its_own_section_only(results):
    _common.write_section(results, "a.py", ".venv/bin/python bench/a.py --results", "# A\n\n| x |\n|--:|\n| 1 |\n")
    text = results.read_text(encoding="utf-8")
    assert text.startswith(HAND_WRITTEN) and "old figures" not in text
    assert "<!-- b.py: begin -->\nb's figures\n<!-- b.py: end -->" in text
    section = text[text.index("<!-- a.py: begin -->"):text.index("<!-- a.py: end -->")]
    assert "```\n.venv/bin/python bench/a.py --results\n```" in section
    assert "Machine: " in section and " logical cores; run on " in section
    assert "### A\n\n| x |" in section        # the script's own headings sit under the section's
    _common.write_section(results, "a.py", "again", "second")
    assert results.read_text(encoding="utf-8").count("<!-- a.py: begin -->") == 1


def test_a_section_the_file_lacks_is_appended(results):
    _common.write_section(results, "c.py", "cmd", "c's figures")
    text = results.read_text(encoding="utf-8")
    assert "b's figures" in text and text.rstrip().endswith("c's figures\n<!-- c.py: end -->")


def test_output_is_recorded_only_with_the_option(results, capsys):
    with _common.recorded("a.py", ["bench/a.py"]):
        print("not recorded")
    assert "old figures" in results.read_text(encoding="utf-8")
    with _common.recorded("a.py", ["bench/a.py", "--results", str(results)]):
        print("recorded")
    assert "recorded" in capsys.readouterr().out
    assert "\nrecorded\n<!-- a.py: end -->" in results.read_text(encoding="utf-8")


def test_a_failed_run_leaves_the_section_alone(results):
    with pytest.raises(RuntimeError), _common.recorded("a.py", ["bench/a.py", "--results", str(results)]):
        print("half a table")
        raise RuntimeError("interrupted")
    assert "old figures" in results.read_text(encoding="utf-8")
