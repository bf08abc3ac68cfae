"""What an installation holds under the running interpreter: the typed rvx
package with its compiled module everywhere; _rvx_native, a CPython 3.13
module, with its stubs under 3.13 and nowhere else."""

import importlib.metadata
import importlib.util

from shared import NATIVE_PYTHON


def installed_files():
    return {str(path) for path in importlib.metadata.files("rvx-native")}


def test_the_package_comes_typed_with_its_compiled_module():
    files = installed_files()
    assert {"rvx/py.typed", "rvx/_engine.pyi"} <= files
    assert any(f.startswith("rvx/_engine.") and f.endswith(".so") for f in files)


def test_the_native_module_is_installed_exactly_under_3_13():
    native = {f for f in installed_files() if f.startswith("_rvx_native")}
    if NATIVE_PYTHON:
        assert {"_rvx_native.pyi", "_rvx_native-stubs/__init__.pyi"} <= native
        assert any(f.endswith(".so") for f in native)
        assert importlib.util.find_spec("_rvx_native") is not None
    else:
        assert not native
        assert importlib.util.find_spec("_rvx_native") is None
