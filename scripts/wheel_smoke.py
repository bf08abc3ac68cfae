"""What an installed wheel must do at once, run by scripts/wheels.py in a
fresh venv: a whole epoch of RVXShuffle, a BlockReader over FileRecords of
a real file, the stubs and py.typed in place, and _rvx_native present
exactly on CPython 3.13 (elsewhere absent from the installation)."""

from __future__ import annotations

import importlib.util
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import rvx

assert "site-packages" in rvx.__file__, f"rvx imported from {rvx.__file__}, not from the installed wheel"
package = Path(rvx.__file__).parent
assert (package / "py.typed").exists() and (package / "_engine.pyi").exists(), "the wheel lacks py.typed or the stubs"

n = 10_007
sampler = rvx.RVXShuffle(n, block_size=64, seed=7)
sampler.set_epoch(1)
epoch = np.fromiter(sampler, dtype=np.int64, count=n)
assert np.array_equal(np.sort(epoch), np.arange(n)), "an epoch is not a permutation"

with tempfile.TemporaryDirectory() as tmp:
    # Record i of the file holds the number i, so what is served names itself.
    path = os.path.join(tmp, "records.bin")
    np.arange(n, dtype=np.int64).tofile(path)
    records = rvx.FileRecords(path, dtype=np.int64)
    reader = rvx.BlockReader(rvx.RVXShuffle(n, block_size=64, seed=7), records)
    reader.set_epoch(1)
    served = np.array([int(r) for r in reader], dtype=np.int64)
    assert np.array_equal(served, epoch), "the reader did not serve the sampler's epoch"
    records.close()

native = importlib.util.find_spec("_rvx_native")
if sys.version_info[:2] == (3, 13):
    assert native is not None, "CPython 3.13 without _rvx_native"
    import _rvx_native

    assert sorted(_rvx_native.Sampler(10, 3, 1)) == list(range(10))
    stubs = Path(native.origin).parent
    assert (stubs / "_rvx_native.pyi").exists() and (stubs / "_rvx_native-stubs" / "__init__.pyi").exists()
else:
    assert native is None, f"_rvx_native is installed under CPython {sys.version.split()[0]}: {native.origin}"

print(f"wheel smoke test passed on CPython {sys.version.split()[0]}: epoch of {n}, BlockReader over FileRecords, "
      f"_rvx_native {'present' if native else 'absent'}")
