"""Helpers shared by the benchmark scripts: timing, environment report,
Markdown tables, a chi-square tail probability without SciPy, and the writer
of each script's section of bench/RESULTS.md.

Run as a module from the project's root, it writes its standard input into
a section of bench/RESULTS.md, for benchmarks that are not Python
(bench/kernels.cpp):

    build/bench/rvx_bench_kernels | python -m rvxbench.common kernels.cpp "make bench-kernels"
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import hashlib
import importlib.util
import io
import math
import os
import platform
import shlex
import subprocess
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

import numpy as np


def parse_count(text: str) -> int:
    """Reads a count written as 1000000, 1e6 or 10**6."""
    text = text.strip().replace("_", "")
    if "**" in text:
        base, exponent = text.split("**")
        return int(base) ** int(exponent)
    value = float(text)
    if value != int(value) or value < 0:
        raise ValueError(f"not a count: {text!r}")
    return int(value)


def format_count(n: int) -> str:
    """10^k for powers of ten, the plain number otherwise."""
    if n >= 10 and 10 ** round(math.log10(n)) == n:
        return f"10^{round(math.log10(n))}"
    return str(n)


def torch_module():
    """torch when it is importable, None otherwise (never imported otherwise)."""
    if importlib.util.find_spec("torch") is None:
        return None
    try:
        import torch
    except Exception:  # a broken install counts as absent
        return None
    return torch


def time_once(fn: Callable[[], object]) -> float:
    """Wall time of one call in seconds; the result is dropped before returning,
    so large arrays never pile up between runs."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
    finally:
        if gc_was_enabled:
            gc.enable()
    del result
    return elapsed


def best_of_interleaved(fns: dict[str, Callable[[], object]], repeats: int) -> dict[str, float]:
    """Best time of each callable over `repeats` rounds, the callables taking
    turns inside each round so that a burst of load elsewhere on the machine
    hits every method rather than one."""
    best = {name: math.inf for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            best[name] = min(best[name], time_once(fn))
    return best


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def cpu_flags() -> set[str]:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def module_fingerprint() -> str:
    """Version, build time and a content hash of the loaded extensions, so a
    table can be tied to the exact build it measured. The package's engine is
    on every Python; _rvx_native only on the one it is built for."""
    import importlib

    parts = []
    for name in ("_rvx_native", "rvx._engine"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        path = Path(module.__file__ or "")
        digest = hashlib.sha256(path.read_bytes()).hexdigest()[:12]
        built = time.strftime("%Y-%m-%d %H:%M", time.localtime(path.stat().st_mtime))
        version = getattr(module, "__version__", None)
        parts.append(f"{name}{' ' + version if version else ''} (built {built}, sha256 {digest})")
    return "; ".join(parts)


def idle_share(seconds: float = 1.0) -> float | None:
    """Share of all cores' time left idle over the next `seconds`, read from
    /proc/stat (None where it does not exist). Unlike the load average, it
    describes the moment of the measurement rather than the last minute."""

    def sample() -> tuple[int, int]:
        with open("/proc/stat") as stat:
            fields = [int(x) for x in stat.readline().split()[1:]]
        return sum(fields[:8]), fields[3] + fields[4]

    try:
        total_before, idle_before = sample()
        time.sleep(seconds)
        total_after, idle_after = sample()
    except (OSError, ValueError, IndexError):
        return None
    return (idle_after - idle_before) / max(1, total_after - total_before)


def load_line(label: str) -> tuple[str, float | None]:
    """A line on how busy the machine is, and the idle share it reports."""
    idle = idle_share()
    idle_text = "unknown" if idle is None else f"{idle:.0%}"
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"{label}: CPU idle over 1 s {idle_text}, load average {load}", idle


def environment_lines() -> list[str]:
    flags = cpu_flags()
    simd = ", ".join(f for f in ("avx2", "avx512f") if f in flags) or "neither AVX2 nor AVX-512"
    return [
        f"CPU: {cpu_model()}, {os.cpu_count()} logical cores, {simd}",
        f"Python {platform.python_version()}, NumPy {np.__version__}, {module_fingerprint()}",
    ]


def markdown_table(headers: Sequence[str], rows: Sequence[Sequence[object]], align: str | None = None) -> str:
    """A GitHub Markdown table; `align` holds one 'l' or 'r' per column
    (default: first column left, the rest right)."""
    align = align or "l" + "r" * (len(headers) - 1)
    cells = [[str(c) for c in headers]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(headers))]

    def line(row: Sequence[str]) -> str:
        parts = [c.ljust(w) if a == "l" else c.rjust(w) for c, w, a in zip(row, widths, align)]
        return "| " + " | ".join(parts) + " |"

    rule = "|" + "|".join(("-" * (w + 1) + ":") if a == "r" else (":" + "-" * (w + 1)) for w, a in zip(widths, align)) + "|"
    return "\n".join([line(cells[0]), rule] + [line(row) for row in cells[1:]])


def chi2_sf(x: float, df: int) -> float:
    """P(X >= x) for a chi-square variable with `df` degrees of freedom: the
    regularised upper incomplete gamma Q(df/2, x/2), by its series below
    a + 1 and its continued fraction above."""
    if x <= 0:
        return 1.0
    a, z = df / 2.0, x / 2.0
    log_prefix = a * math.log(z) - z - math.lgamma(a)
    if z < a + 1:
        term = total = 1.0 / a
        k = a
        for _ in range(10_000):
            k += 1
            term *= z / k
            total += term
            if term < total * 1e-15:
                break
        return max(0.0, 1.0 - total * math.exp(log_prefix))
    # Modified Lentz evaluation of the continued fraction for Q.
    tiny = 1e-300
    b = z + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    for i in range(1, 10_000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        delta = d * c
        h *= delta
        if abs(delta - 1) < 1e-15:
            break
    return math.exp(log_prefix) * h


def chi2_statistic(counts: np.ndarray, expected: np.ndarray | float) -> float:
    counts = np.asarray(counts, dtype=np.float64)
    return float(np.sum((counts - expected) ** 2 / expected))


def format_p(p: float) -> str:
    if p < 1e-12:
        return "<1e-12"
    if p < 0.001:
        return f"{p:.0e}"
    return f"{p:.3f}"


# --------------------------------------------------------------------------
# bench/RESULTS.md: each script owns the text between its markers and rewrites
# it on every run made with --results, so the file only ever holds the figures
# of each script's last recorded run. Everything outside the markers is
# written by hand and quotes no figure.

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "RESULTS.md"


def block_window(text: str) -> tuple[int, int]:
    """A --windows argument, BLOCKxWINDOW: '64x256' as (block size 64, window 256)."""
    try:
        block, window = (int(x) for x in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not BLOCKxWINDOW: {text!r}") from None
    if block < 1 or window < 1:
        raise argparse.ArgumentTypeError(f"block size and window must be at least 1: {text!r}")
    return block, window


def add_results_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--results", nargs="?", const=RESULTS, type=Path, metavar="PATH",
                        help="also write this run's output into its section of bench/RESULTS.md "
                             "(or of PATH), replacing the figures of the previous run")


def results_path(argv: Sequence[str] | None = None) -> Path | None:
    """The --results path of a command line (None without the option)."""
    parser = argparse.ArgumentParser(add_help=False)
    add_results_option(parser)
    return parser.parse_known_args(sys.argv[1:] if argv is None else argv)[0].results


def machine_line() -> str:
    return f"Machine: {cpu_model()}, {os.cpu_count()} logical cores; run on {time.strftime('%Y-%m-%d')}"


# What a benchmark run writes itself; edits there do not make the tree it
# measures another one.
OUTPUTS = ("bench/RESULTS.md", "bench/rounds_needed.json", "docs/*.png")


def commit_line(root: Path = ROOT) -> str:
    """The commit the run measured: HEAD, and whether tracked files other than
    the benchmarks' own outputs differed from it. Git is asked with a bounded
    wait; outside a checkout the line says so."""

    def git(*args: str) -> str:
        return subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True, check=True,
                              timeout=30).stdout.strip()

    try:
        head = git("rev-parse", "--short=12", "HEAD")
        changed = git("status", "--porcelain", "--untracked-files=no", "--", ".",
                      *(f":(exclude,glob){pattern}" for pattern in OUTPUTS))
    except (OSError, subprocess.SubprocessError):
        return "Commit: unknown (not a git checkout)"
    return f"Commit: {head}" + (" with uncommitted changes" if changed else "")


def markers(part: str) -> tuple[str, str]:
    return f"<!-- {part}: begin -->", f"<!-- {part}: end -->"


def command_line(argv: Sequence[str] | None = None) -> str:
    """The command that made this run, as typed from the project root."""
    argv = sys.argv if argv is None else argv
    script = Path(argv[0]).resolve()
    with contextlib.suppress(ValueError):
        script = script.relative_to(ROOT)
    return shlex.join([".venv/bin/python", str(script), *argv[1:]])


def nest_headings(body: str, top: int = 3) -> str:
    """Shifts the Markdown headings of `body` so that the highest is level
    `top`: a script's own "# Speed" sits under its section's heading."""
    lines = body.splitlines()
    fenced, levels = False, []
    for line in lines:
        fenced ^= line.startswith("```")
        if not fenced and line.startswith("#"):
            levels.append(len(line) - len(line.lstrip("#")))
    shift = top - min(levels) if levels else 0
    fenced, out = False, []
    for line in lines:
        fenced ^= line.startswith("```")
        out.append("#" * shift + line if shift > 0 and not fenced and line.startswith("#") else line)
    return "\n".join(out)


def write_section(path: Path, part: str, command: str, body: str) -> None:
    """Replaces the text between the markers of `part` in `path` with the
    command, the machine and commit lines and `body`; a part the file lacks
    is appended."""
    body = nest_headings(body)
    begin, end = markers(part)
    text = path.read_text(encoding="utf-8") if path.exists() else ""
    section = f"{begin}\n```\n{command}\n```\n\n{machine_line()}\n\n{commit_line()}\n\n{body.strip()}\n{end}"
    start, stop = text.find(begin), text.find(end)
    if start < 0 or stop < start:
        text = text.rstrip("\n") + ("\n\n" if text else "") + section + "\n"
    else:
        text = text[:start] + section + text[stop + len(end):]
    path.write_text(text, encoding="utf-8")


class _Tee(io.TextIOBase):
    def __init__(self, *streams):
        self.streams = streams

    def write(self, text: str) -> int:
        for stream in self.streams:
            stream.write(text)
        return len(text)

    def flush(self) -> None:
        for stream in self.streams:
            stream.flush()


@contextlib.contextmanager
def recorded(part: str, argv: Sequence[str] | None = None) -> Iterator[None]:
    """Runs the body with its standard output also captured; when the command
    line has --results and the body ends without an exception, the output
    becomes the section `part` of the results file."""
    path = results_path(argv)
    if path is None:
        yield
        return
    captured = io.StringIO()
    with contextlib.redirect_stdout(_Tee(sys.stdout, captured)):
        yield
    write_section(path, part, command_line(argv), captured.getvalue())


if __name__ == "__main__":
    cli = argparse.ArgumentParser(description="Write standard input into a section of bench/RESULTS.md.")
    cli.add_argument("part", help="the section's name, e.g. kernels.cpp")
    cli.add_argument("command", help="the command that produced the input")
    cli.add_argument("--results", type=Path, default=RESULTS, metavar="PATH", help="results file (default bench/RESULTS.md)")
    options = cli.parse_args()
    write_section(options.results, options.part, options.command, sys.stdin.read())
