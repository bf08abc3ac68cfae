"""Builds the distributions and checks each one the way a user installs it.

For every CPython given (version=path), the wheel is built from the
project's per-Python venv (.venv for 3.13, .venv-3.X otherwise: they hold
the build tools), repaired with auditwheel to the manylinux tag its symbols
allow, then installed into a fresh venv of that Python with
``--only-binary :all: --no-build-isolation`` and no compiler reachable
(CC=false CXX=false, and a PATH without gcc, g++, cc, c++), and smoke-tested
by scripts/wheel_smoke.py. The sdist is built once. Sizes and install times
are printed as a table; --source-builds also times ``pip install`` of the
sdist (a compile, in a fresh venv with build isolation) per Python.

Run by ``make wheels``; the repaired wheels and the sdist end up in dist/.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DIST = ROOT / "dist"
RAW = ROOT / "build" / "wheels-raw"
SMOKE_VENVS = ROOT / "build" / "wheel-venvs"
SMOKE = ROOT / "scripts" / "wheel_smoke.py"
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")


def run(args, **kwargs):
    print("+", " ".join(map(str, args)), flush=True)
    return subprocess.run(list(map(str, args)), check=True, **kwargs)


def venv_of(version: str) -> Path:
    return ROOT / (".venv" if version == "3.13" else f".venv-{version}")


def no_compiler_env() -> dict[str, str]:
    """The environment with no C or C++ compiler to be found: CC and CXX
    fail, and PATH keeps only directories without a compiler in them."""
    path = [d for d in os.environ.get("PATH", "").split(os.pathsep)
            if d and not any(os.path.exists(os.path.join(d, c)) for c in COMPILERS)]
    return dict(os.environ, CC="false", CXX="false", PATH=os.pathsep.join(path))


def build_wheel(version: str) -> Path:
    python = venv_of(version) / "bin" / "python"
    if not python.exists():
        sys.exit(f"{python} is missing: make .venv-{version}/.deps (or make .venv/.deps for 3.13) first")
    out = RAW / version
    shutil.rmtree(out, ignore_errors=True)
    run([python, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation", "-w", out,
         "-C", "build-dir=build/wheel-{wheel_tag}", ROOT])
    (wheel,) = out.glob("*.whl")
    return wheel


def repair(wheel: Path, auditwheel: Path) -> Path:
    before = set(DIST.glob("*.whl"))
    run([auditwheel, "repair", "--only-plat", "-w", DIST, wheel])
    (repaired,) = set(DIST.glob("*.whl")) - before
    return repaired


def check_contents(wheel: Path, version: str) -> None:
    names = set(zipfile.ZipFile(wheel).namelist())
    native = {n for n in names if n.startswith("_rvx_native")}
    for required in ("rvx/py.typed", "rvx/_engine.pyi"):
        assert required in names, f"{wheel.name} lacks {required}"
    assert any(n.startswith("rvx/_engine.") and n.endswith(".so") for n in names), f"{wheel.name} lacks rvx._engine"
    if version == "3.13":
        assert {"_rvx_native.pyi", "_rvx_native-stubs/__init__.pyi"} <= native, f"{wheel.name} lacks the stubs"
        assert any(n.endswith(".so") for n in native), f"{wheel.name} lacks _rvx_native"
    else:
        assert not native, f"{wheel.name} carries {sorted(native)}, a CPython 3.13 module"


def fresh_venv(python: str, where: Path) -> Path:
    shutil.rmtree(where, ignore_errors=True)
    run([python, "-m", "venv", where])
    return where / "bin" / "python"


def install_wheel(version: str, python: str, wheel: Path) -> float:
    """Seconds to install the wheel and its dependencies into a fresh venv."""
    venv_python = fresh_venv(python, SMOKE_VENVS / version)
    env = no_compiler_env()
    run([venv_python, "-m", "pip", "install", "-q", "--upgrade", "pip"], env=env)
    start = time.perf_counter()
    run([venv_python, "-m", "pip", "install", "-q", "--only-binary", ":all:", "--no-build-isolation", wheel], env=env)
    seconds = time.perf_counter() - start
    run([venv_python, "-I", SMOKE], env=env, cwd=tempfile.gettempdir())
    return seconds


def source_build(version: str, python: str, sdist: Path) -> float:
    """Seconds for `pip install` of the sdist into a fresh venv: build
    isolation fetches the build tools, then the whole C++ build runs."""
    venv_python = fresh_venv(python, SMOKE_VENVS / f"{version}-source")
    run([venv_python, "-m", "pip", "install", "-q", "--upgrade", "pip"])
    start = time.perf_counter()
    run([venv_python, "-m", "pip", "install", "-q", "--no-cache-dir", sdist])
    seconds = time.perf_counter() - start
    run([venv_python, "-I", SMOKE], cwd=tempfile.gettempdir())
    return seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pythons", nargs="+", metavar="VERSION=PATH", help="the CPythons to build for")
    parser.add_argument("--auditwheel", type=Path, required=True)
    parser.add_argument("--source-builds", action="store_true", help="also time a source install per Python")
    args = parser.parse_args()
    pythons = dict(p.split("=", 1) for p in args.pythons)

    shutil.rmtree(DIST, ignore_errors=True)
    DIST.mkdir(parents=True)
    run([venv_of("3.13") / "bin" / "python", "-c",
         "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))", DIST],
        cwd=ROOT)
    (sdist,) = DIST.glob("*.tar.gz")

    rows = []
    for version, python in pythons.items():
        wheel = repair(build_wheel(version), args.auditwheel)
        check_contents(wheel, version)
        wheel_seconds = install_wheel(version, python, wheel)
        source_seconds = source_build(version, python, sdist) if args.source_builds else None
        rows.append((version, wheel, wheel_seconds, source_seconds))

    print(f"\nsdist: {sdist.name}, {sdist.stat().st_size / 1024:.0f} KiB")
    print("| Python | wheel | size | install (wheel) | install (source build) |")
    print("|---|---|---|---|---|")
    for version, wheel, wheel_seconds, source_seconds in rows:
        source = f"{source_seconds:.1f} s" if source_seconds is not None else "-"
        print(f"| {version} | {wheel.name} | {wheel.stat().st_size / 1024:.0f} KiB | {wheel_seconds:.1f} s | {source} |")


if __name__ == "__main__":
    main()
