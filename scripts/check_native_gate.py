"""Loads a _rvx_native compiled for this (non-3.13) interpreter and checks
that its entry point refuses it with the ImportError of its version gate.
Usage: python check_native_gate.py PATH_TO_MODULE"""

import importlib.machinery
import importlib.util
import sys

path = sys.argv[1]
assert sys.version_info[:2] != (3, 13), "run this under an interpreter other than 3.13"
loader = importlib.machinery.ExtensionFileLoader("_rvx_native", path)
spec = importlib.util.spec_from_file_location("_rvx_native", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    expected = ("Python version mismatch: module was compiled for Python 3.13, but the interpreter "
                f"version is incompatible: {sys.version}.")
    assert str(error) == expected, f"{error!s} != {expected}"
    print(f"_rvx_native compiled for CPython {sys.version.split()[0]} refuses it: {error}")
else:
    sys.exit(f"_rvx_native compiled for CPython {sys.version.split()[0]} imported there")
