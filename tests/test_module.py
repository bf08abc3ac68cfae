"""The extension module and its binding surface."""

import glob
import importlib
import importlib.metadata
import inspect
import json
import os
import re
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest

from shared import require_native

require_native()

import _rvx_native
from _rvx_native import (
    FeistelPermutation,
    IOBlockShuffle,
    Sampler,
    SimpleShuffle,
    SplitMix64,
    get_all_shuffled_indices,
    get_shuffled_indices,
)

MODULE_DOC = (
    "\nRVX \u2014 Vorlane Data Loader (Native C++ Extension)\n\n"
    "High-performance C++ core for O(1)-memory shuffling.\n"
    "This module is auto-detected by `rvx.shuffle` when available.\n\n"
    "Do not import directly \u2014 use `from rvx import RVXShuffle` instead.\n"
)

# Attributes that the import machinery, not the module body, puts on a module.
IMPORT_ATTRIBUTES = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}


# --------------------------------------------------------------------------- module


def test_module_attributes_in_registration_order():
    names = [name for name in vars(_rvx_native) if name not in IMPORT_ATTRIBUTES]
    assert names == [
        "__doc__",
        "__version__",
        "get_shuffled_indices",
        "get_all_shuffled_indices",
        "SplitMix64",
        "FeistelPermutation",
        "IOBlockShuffle",
        "BlockShuffle",
        "SimpleShuffle",
        "Sampler",
    ]
    functions = [n for n, v in vars(_rvx_native).items() if callable(v) and not isinstance(v, type)]
    assert functions == ["get_shuffled_indices", "get_all_shuffled_indices"]


def test_docstring_and_version():
    assert _rvx_native.__doc__ == MODULE_DOC
    # One version, written in CMakeLists.txt: the module's and the distribution's agree.
    assert _rvx_native.__version__ == importlib.metadata.version("rvx-native") == "0.1.0"


def test_block_shuffle_alias_and_no_module_level_hash():
    assert _rvx_native.BlockShuffle is _rvx_native.IOBlockShuffle
    assert not hasattr(_rvx_native, "hash")
    with pytest.raises(AttributeError):
        _rvx_native.hash  # noqa: B018
    assert not hasattr(_rvx_native, "derive_key")
    assert type(SplitMix64.hash(1, 2)) is int


def test_reimport_after_removal_gives_the_same_module():
    first = sys.modules["_rvx_native"]
    classes = [first.SplitMix64, first.FeistelPermutation, first.IOBlockShuffle, first.SimpleShuffle, first.Sampler]
    del sys.modules["_rvx_native"]
    try:
        second = importlib.import_module("_rvx_native")
    finally:
        sys.modules["_rvx_native"] = first
    assert second is first
    assert [second.SplitMix64, second.FeistelPermutation, second.IOBlockShuffle, second.SimpleShuffle,
            second.Sampler] == classes


def test_running_interpreter_is_3_13():
    assert sys.version.startswith("3.13.")
    assert _rvx_native.__file__.endswith(".so")


# ------------------------------------------------------------------ version gate

_LOAD_FROM_OTHER_INTERPRETER = textwrap.dedent(
    """
    import importlib.machinery, importlib.util, json, os, sys
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "lazy":
        sys.setdlopenflags(os.RTLD_LAZY)
    loader = importlib.machinery.ExtensionFileLoader("_rvx_native", path)
    spec = importlib.util.spec_from_file_location("_rvx_native", path, loader=loader)
    try:
        importlib.util.module_from_spec(spec)
        out = {"type": None, "msg": None}
    except BaseException as exc:
        out = {"type": type(exc).__name__, "msg": str(exc)}
    out["version"] = sys.version
    print(json.dumps(out))
    """
)

_PYTHON_312 = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.12*/bin/python3.12")))

@pytest.mark.skipif(not _PYTHON_312, reason="no pyenv CPython 3.12 (~/.pyenv/versions/3.12*/bin/python3.12)")
# "default" is how the interpreter itself loads extensions (RTLD_NOW): every symbol
# must resolve, so 3.13-only functions must not stop the loader before the gate.
@pytest.mark.parametrize("mode", ["lazy", "default"])
def test_version_gate_refuses_python_3_12(mode):
    proc = subprocess.run(
        [_PYTHON_312[-1], "-c", _LOAD_FROM_OTHER_INTERPRETER, _rvx_native.__file__, mode],
        capture_output=True, text=True, timeout=120, check=True,
    )
    out = json.loads(proc.stdout)
    assert out["version"].startswith("3.12")
    assert out["type"] == "ImportError"
    assert out["msg"] == (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {out['version']}."
    )


# ---------------------------------------------------------------- subinterpreter

_IMPORT_IN_SUBINTERPRETER = textwrap.dedent(
    """
    import json
    try:
        import _interpreters as interp
    except ImportError:
        print(json.dumps({"skip": "no _interpreters module"})); raise SystemExit
    run = getattr(interp, "exec", None) or getattr(interp, "run_string", None)
    if not hasattr(interp, "create") or run is None:
        print(json.dumps({"skip": "_interpreters has no create/exec"})); raise SystemExit

    def attempt(iid, code):
        try:
            exc = run(iid, code)
        except Exception as e:  # some versions raise instead of returning the error
            return {"type": type(e).__name__, "msg": str(e)}
        if exc is None:
            return None
        return {"type": exc.type.__name__, "msg": exc.msg}

    try:
        iid = interp.create("isolated")
    except TypeError:
        iid = interp.create()
    try:
        config = interp.get_config(iid) if hasattr(interp, "get_config") else None
        result = {
            "checks": getattr(config, "check_multi_interp_extensions", None),
            "control": attempt(iid, "import math"),
            "rvx": attempt(iid, "import _rvx_native"),
        }
    finally:
        interp.destroy(iid)
    import _rvx_native  # the main interpreter still imports it
    print(json.dumps(result))
    """
)


def test_import_refused_in_isolated_subinterpreter():
    proc = subprocess.run(
        [sys.executable, "-c", _IMPORT_IN_SUBINTERPRETER], capture_output=True, text=True, timeout=120, check=True
    )
    out = json.loads(proc.stdout)
    if "skip" in out:
        pytest.skip(out["skip"])
    assert out["checks"] in (True, None)
    assert out["control"] is None
    assert out["rvx"] is not None, "_rvx_native imported in an isolated subinterpreter"
    assert out["rvx"]["type"] == "ImportError"
    assert "_rvx_native" in out["rvx"]["msg"]
    assert re.search(r"subinterpreter|multiple interpreters", out["rvx"]["msg"])


# ----------------------------------------------------------------------- classes

CLASS_DOCS = {
    SplitMix64: "Fast PRNG based on SplitMix64 algorithm",
    FeistelPermutation: (
        "\nFeistel Network Permutation.\n\n"
        "Provides bijective (1-to-1) mapping over arbitrary domain sizes.\n"
        "O(1) memory, O(1) per-index computation.\n\n"
        "Args:\n"
        "    seed: Permutation key\n"
        "    domain_size: Size of the permutation domain\n"
        "    rounds: Number of Feistel rounds (default 6)\n"
    ),
    IOBlockShuffle: (
        "\nI/O-Aware Block Shuffler.\n\n"
        "Level 1: Shuffles which BLOCKS to load from disk (sequential I/O).\n"
        "Level 2: Shuffles items AFTER block is loaded into RAM.\n\n"
        "Args:\n"
        "    dataset_size: Total number of samples\n"
        "    block_size: Samples per block\n"
        "    seed: Epoch seed\n"
        "    rounds: Feistel rounds (default 6)\n"
    ),
    SimpleShuffle: "Simple single-level Feistel shuffle (no block awareness)",
    Sampler: (
        "\nPyTorch-compatible RVX Sampler.\n\n"
        "Drop-in replacement for torch.utils.data.RandomSampler with O(1) memory.\n\n"
        "Args:\n"
        "    dataset_size: Total number of samples\n"
        "    block_size: Samples per block (default 1024)\n"
        "    seed: Base seed for reproducibility (default 42)\n"
        "    rounds: Feistel rounds (default 6)\n"
    ),
}

MEMBERS = {
    SplitMix64: ["__init__", "next", "hash", "derive_key"],
    FeistelPermutation: ["__init__", "permute", "inverse_permute", "size", "key", "__len__", "__getitem__"],
    IOBlockShuffle: [
        "__init__", "get_block_to_load", "get_block_order", "get_block_size", "get_block_start",
        "get_intra_block_order", "get_item_offset", "permute", "inverse_permute", "expected_locality_factor",
        "dataset_size", "block_size", "num_blocks", "seed", "__len__", "__getitem__",
    ],
    SimpleShuffle: ["__init__", "permute", "inverse_permute", "dataset_size", "seed", "__len__", "__getitem__"],
    Sampler: [
        "__init__", "set_epoch", "__len__", "__getitem__", "size", "block_size", "num_blocks", "epoch", "seed",
        "get_block_to_load", "get_intra_block_order",
    ],
}

# Constructor arguments, and the accessors that take no argument.
INSTANCES = {
    SplitMix64: ((1,), []),
    FeistelPermutation: ((1, 10), ["size", "key"]),
    IOBlockShuffle: ((10, 4, 42), ["dataset_size", "block_size", "num_blocks", "seed"]),
    SimpleShuffle: ((10, 42), ["dataset_size", "seed"]),
    Sampler: ((10, 4), ["size", "block_size", "num_blocks", "epoch", "seed"]),
}

CLASSES = list(CLASS_DOCS)
ids = [c.__name__ for c in CLASSES]


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_class_docstring_and_members_in_registration_order(cls):
    assert cls.__doc__ == CLASS_DOCS[cls]
    assert cls.__module__ == "_rvx_native"
    registered = [n for n in vars(cls) if n not in ("__doc__", "__module__") and not n.startswith("_pybind11")]
    # Exactly these: no repr, comparison, hashing, iteration, pickling or copying of its own.
    assert registered == MEMBERS[cls]
    assert not any(isinstance(v, property) for v in vars(cls).values())


@pytest.mark.parametrize(
    "member, doc",
    [
        (get_shuffled_indices, "Generate a batch of shuffled indices as numpy array"),
        (get_all_shuffled_indices, "Generate all shuffled indices for a dataset"),
        (SplitMix64.next, "Generate next random number"),
        (SplitMix64.hash, "Stateless hash function"),
        (SplitMix64.derive_key, "Derive a new key from base key and data"),
        (IOBlockShuffle.permute, None),
        (IOBlockShuffle.get_item_offset, None),
        (Sampler.set_epoch, None),
        (Sampler.get_intra_block_order, None),
    ],
    ids=lambda v: getattr(v, "__name__", "doc"),
)
def test_function_and_method_docstrings(member, doc):
    signature, _, rest = member.__doc__.partition("\n")
    assert signature.startswith(member.__name__ + "(")
    assert rest == ("\n" + doc + "\n" if doc else "")


def test_static_methods():
    assert isinstance(vars(SplitMix64)["hash"], staticmethod)
    assert isinstance(vars(SplitMix64)["derive_key"], staticmethod)


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_instances_have_no_dict(cls):
    obj = cls(*INSTANCES[cls][0])
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(AttributeError):
        obj.permute = None  # not even over a method name


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_classes_can_be_subclassed(cls):
    args = INSTANCES[cls][0]
    sub = type("Sub" + cls.__name__, (cls,), {"tag": lambda self: "sub"})
    obj, base_obj = sub(*args), cls(*args)
    assert isinstance(obj, cls) and type(obj) is sub
    assert obj.tag() == "sub"
    if cls is SplitMix64:
        assert obj.next() == base_obj.next()
    else:
        assert list(obj) == list(base_obj)


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_accessors_are_methods(cls):
    args, accessors = INSTANCES[cls]
    obj = cls(*args)
    for name in accessors:
        assert inspect.ismethod(getattr(obj, name)), name
        assert type(getattr(obj, name)()) is int
    assert FeistelPermutation(1, 10).size() == len(FeistelPermutation(1, 10)) == 10


def _through_epochs(sampler, *epochs):
    for epoch in epochs:
        sampler.set_epoch(epoch)
    return sampler


# The accessors give back the constructor's arguments: kind -> (build(seed, n),
# {accessor: expected value}). A sampler keeps them through set_epoch.
ACCESSORS = {
    "FeistelPermutation": (lambda seed, n: FeistelPermutation(seed, n), lambda seed, n: {"key": seed, "size": n}),
    "SimpleShuffle": (lambda seed, n: SimpleShuffle(n, seed), lambda seed, n: {"seed": seed, "dataset_size": n}),
    "IOBlockShuffle": (
        lambda seed, n: IOBlockShuffle(n, 32, seed, 3),
        lambda seed, n: {"seed": seed, "dataset_size": n, "block_size": 32, "num_blocks": -(-n // 32)},
    ),
    **{
        f"Sampler-epoch-{epoch}": (
            lambda seed, n, epoch=epoch: _through_epochs(Sampler(n, 32, seed, 3), 7, epoch),
            lambda seed, n, epoch=epoch: {
                "seed": seed, "epoch": epoch, "size": n, "block_size": 32, "num_blocks": -(-n // 32),
            },
        )
        for epoch in (0, 7, 2**64 - 1)
    },
}


@pytest.mark.parametrize("n", [0, 1, 10, 1000, 2**63 - 1, 2**64 - 1])
@pytest.mark.parametrize("seed", [0, 42, 2**63, 2**64 - 1])
@pytest.mark.parametrize("kind", ACCESSORS)
def test_accessors(kind, seed, n):
    build, expected = ACCESSORS[kind]
    obj = build(seed, n)
    assert {name: getattr(obj, name)() for name in expected(seed, n)} == expected(seed, n)
    if n < 2**63:  # len() itself is limited to sys.maxsize by Python
        assert len(obj) == n


@pytest.mark.parametrize(
    "obj",
    [FeistelPermutation(1, 10), SimpleShuffle(10, 1), IOBlockShuffle(10, 4, 1), Sampler(10, 4)],
    ids=["FeistelPermutation", "SimpleShuffle", "IOBlockShuffle", "Sampler"],
)
def test_getitem_index_is_positional_only_and_never_negative(obj):
    assert obj.__getitem__(3) == obj[3]
    with pytest.raises(TypeError):
        obj.__getitem__(index=3)
    with pytest.raises(TypeError):
        obj[-1]
    if hasattr(obj, "permute"):
        assert obj.permute(index=3) == obj[3]


# ------------------------------------------------------- keywords and defaults

KEYWORD_CALLS = [
    ("SplitMix64", lambda: SplitMix64(seed=5).next(), lambda: SplitMix64(5).next()),
    ("hash", lambda: SplitMix64.hash(key=1, data=2), lambda: SplitMix64.hash(1, 2)),
    ("derive_key", lambda: SplitMix64.derive_key(base_key=1, data=2), lambda: SplitMix64.derive_key(1, 2)),
    ("Feistel-defaults", lambda: list(FeistelPermutation(seed=1, domain_size=10)),
     lambda: list(FeistelPermutation(1, 10, 6))),
    ("Feistel-rounds", lambda: list(FeistelPermutation(1, 10, rounds=2)), lambda: list(FeistelPermutation(1, 10, 2))),
    ("Feistel-methods", lambda: (FeistelPermutation(1, 10).permute(index=3),
                                 FeistelPermutation(1, 10).inverse_permute(index=3)),
     lambda: (FeistelPermutation(1, 10).permute(3), FeistelPermutation(1, 10).inverse_permute(3))),
    ("SimpleShuffle-defaults", lambda: list(SimpleShuffle(dataset_size=10, seed=42)),
     lambda: list(SimpleShuffle(10, 42, 6))),
    ("IOBlockShuffle-defaults", lambda: list(IOBlockShuffle(dataset_size=10, block_size=4, seed=42)),
     lambda: list(IOBlockShuffle(10, 4, 42, 6))),
    ("IOBlockShuffle-methods",
     lambda: (lambda s: (s.get_block_to_load(position=1), s.get_block_size(block_id=2), s.get_block_start(block_id=2),
                         s.get_intra_block_order(block_id=0), s.get_item_offset(block_id=0, position=1),
                         s.permute(index=4), s.inverse_permute(index=4)))(IOBlockShuffle(10, 4, 42, rounds=3)),
     lambda: (lambda s: (s.get_block_to_load(1), s.get_block_size(2), s.get_block_start(2),
                         s.get_intra_block_order(0), s.get_item_offset(0, 1),
                         s.permute(4), s.inverse_permute(4)))(IOBlockShuffle(10, 4, 42, 3))),
    ("Sampler-defaults", lambda: list(Sampler(1000)), lambda: list(Sampler(1000, 1024, 42, 6))),
    ("Sampler-seed-keyword", lambda: list(Sampler(1000, seed=7)), lambda: list(Sampler(1000, 1024, 7, 6))),
    ("Sampler-methods",
     lambda: (lambda s: (s.set_epoch(epoch=1), s.get_block_to_load(position=1),
                         s.get_intra_block_order(block_id=0)))(Sampler(dataset_size=10, block_size=4, seed=3, rounds=2)),
     lambda: (lambda s: (s.set_epoch(1), s.get_block_to_load(1), s.get_intra_block_order(0)))(Sampler(10, 4, 3, 2))),
    ("get_shuffled_indices",
     lambda: get_shuffled_indices(seed=42, dataset_size=12, block_size=4, start_idx=5, count=4).tolist(),
     lambda: get_shuffled_indices(42, 12, 4, 5, 4).tolist()),
    ("get_all_shuffled_indices", lambda: get_all_shuffled_indices(seed=42, dataset_size=12, block_size=4).tolist(),
     lambda: get_all_shuffled_indices(42, 12, 4).tolist()),
]


@pytest.mark.parametrize("by_keyword, by_position", [c[1:] for c in KEYWORD_CALLS], ids=[c[0] for c in KEYWORD_CALLS])
def test_keywords_and_defaults(by_keyword, by_position):
    assert by_keyword() == by_position()


@pytest.mark.parametrize(
    "call",
    [
        lambda: SplitMix64(),
        lambda: SplitMix64(1, 2),
        lambda: SplitMix64(state=1),
        lambda: SplitMix64.hash(1),
        lambda: FeistelPermutation(1),
        lambda: FeistelPermutation(1, 10, 6, 7),
        lambda: FeistelPermutation(1, 10, round=6),
        lambda: IOBlockShuffle(10, 4),
        lambda: Sampler(),
        lambda: Sampler(10, blocksize=4),
        lambda: get_shuffled_indices(42, 10, 4, 0),
        lambda: get_all_shuffled_indices(42, 10, 4, 0),
    ],
)
def test_wrong_argument_lists_raise_type_error(call):
    with pytest.raises(TypeError, match=r"incompatible (function|constructor) arguments"):
        call()


# ------------------------------------------------------------ argument conversion

PERM = FeistelPermutation(1, 10)
SIMPLE = SimpleShuffle(10, 1)
BLOCKS = IOBlockShuffle(100, 4, 42)
SAMPLER = Sampler(100, 4, 42)


def _epoch_order(epoch):
    sampler = Sampler(12, 4, 42)
    sampler.set_epoch(epoch)
    return list(sampler)


# One call per integer parameter; each gives a result for the value 3.
TARGETS = {
    "SplitMix64(seed)": lambda x: SplitMix64(x).next(),
    "SplitMix64.hash(key)": lambda x: SplitMix64.hash(x, 0),
    "SplitMix64.hash(data)": lambda x: SplitMix64.hash(0, x),
    "SplitMix64.derive_key(base_key)": lambda x: SplitMix64.derive_key(x, 0),
    "SplitMix64.derive_key(data)": lambda x: SplitMix64.derive_key(0, x),
    "FeistelPermutation(seed)": lambda x: list(FeistelPermutation(x, 10)),
    "FeistelPermutation(domain_size)": lambda x: list(FeistelPermutation(1, x)),
    "FeistelPermutation(rounds)": lambda x: list(FeistelPermutation(1, 10, x)),
    "FeistelPermutation.permute": lambda x: PERM.permute(x),
    "FeistelPermutation.inverse_permute": lambda x: PERM.inverse_permute(x),
    "FeistelPermutation[]": lambda x: PERM[x],
    "SimpleShuffle(dataset_size)": lambda x: list(SimpleShuffle(x, 1)),
    "SimpleShuffle(seed)": lambda x: list(SimpleShuffle(10, x)),
    "SimpleShuffle(rounds)": lambda x: list(SimpleShuffle(10, 1, x)),
    "SimpleShuffle.permute": lambda x: SIMPLE.permute(x),
    "SimpleShuffle.inverse_permute": lambda x: SIMPLE.inverse_permute(x),
    "SimpleShuffle[]": lambda x: SIMPLE[x],
    "IOBlockShuffle(dataset_size)": lambda x: list(IOBlockShuffle(x, 4, 42)),
    "IOBlockShuffle(block_size)": lambda x: list(IOBlockShuffle(10, x, 42)),
    "IOBlockShuffle(seed)": lambda x: list(IOBlockShuffle(10, 4, x)),
    "IOBlockShuffle(rounds)": lambda x: list(IOBlockShuffle(10, 4, 42, x)),
    "IOBlockShuffle.get_block_to_load": lambda x: BLOCKS.get_block_to_load(x),
    "IOBlockShuffle.get_block_size": lambda x: BLOCKS.get_block_size(x),
    "IOBlockShuffle.get_block_start": lambda x: BLOCKS.get_block_start(x),
    "IOBlockShuffle.get_intra_block_order": lambda x: BLOCKS.get_intra_block_order(x),
    "IOBlockShuffle.get_item_offset(block_id)": lambda x: BLOCKS.get_item_offset(x, 0),
    "IOBlockShuffle.get_item_offset(position)": lambda x: BLOCKS.get_item_offset(0, x),
    "IOBlockShuffle.permute": lambda x: BLOCKS.permute(x),
    "IOBlockShuffle.inverse_permute": lambda x: BLOCKS.inverse_permute(x),
    "IOBlockShuffle[]": lambda x: BLOCKS[x],
    "Sampler(dataset_size)": lambda x: list(Sampler(x)),
    "Sampler(block_size)": lambda x: list(Sampler(10, x)),
    "Sampler(seed)": lambda x: list(Sampler(10, 4, x)),
    "Sampler(rounds)": lambda x: list(Sampler(10, 4, 42, x)),
    "Sampler.set_epoch": _epoch_order,
    "Sampler[]": lambda x: SAMPLER[x],
    "Sampler.get_block_to_load": lambda x: SAMPLER.get_block_to_load(x),
    "Sampler.get_intra_block_order": lambda x: SAMPLER.get_intra_block_order(x),
    "get_shuffled_indices(seed)": lambda x: get_shuffled_indices(x, 12, 4, 0, 3).tolist(),
    "get_shuffled_indices(dataset_size)": lambda x: get_shuffled_indices(42, x, 4, 0, 1).tolist(),
    "get_shuffled_indices(block_size)": lambda x: get_shuffled_indices(42, 12, x, 0, 3).tolist(),
    "get_shuffled_indices(start_idx)": lambda x: get_shuffled_indices(42, 12, 4, x, 3).tolist(),
    "get_shuffled_indices(count)": lambda x: get_shuffled_indices(42, 12, 4, 0, x).tolist(),
    "get_all_shuffled_indices(seed)": lambda x: get_all_shuffled_indices(x, 12, 4).tolist(),
    "get_all_shuffled_indices(dataset_size)": lambda x: get_all_shuffled_indices(42, x, 4).tolist(),
    "get_all_shuffled_indices(block_size)": lambda x: get_all_shuffled_indices(42, 12, x).tolist(),
}


class IntSubclass(int):
    pass


REJECTED = [3.0, np.float64(3.0), None, -1, np.int64(-1), 2**64, "3", [3]]
# (value, the plain int it must behave as)
ACCEPTED = [
    (True, 1),
    (IntSubclass(3), 3),
    (np.uint64(3), 3),
    (np.uint8(3), 3),
    (np.uint32(2), 2),
    (np.int64(3), 3),
    (Fraction(7, 2), 3),  # another number: converted as int() converts it
]


@pytest.mark.parametrize("call", TARGETS.values(), ids=TARGETS.keys())
def test_conversion_rejects(call):
    for value in REJECTED:
        try:
            call(value)
        except TypeError as exc:
            assert re.search(r"incompatible (function|constructor) arguments", str(exc)), str(exc)
        else:
            pytest.fail(f"{value!r} was accepted")


@pytest.mark.parametrize("call", TARGETS.values(), ids=TARGETS.keys())
def test_conversion_accepts_integer_likes(call):
    for value, as_int in ACCEPTED:
        assert call(value) == call(as_int), repr(value)


@pytest.mark.parametrize(
    "call, value",
    [
        (lambda x: SplitMix64.hash(x, 0), 2**64 - 1),
        (lambda x: FeistelPermutation(x, 10).key(), 2**64 - 1),
        (lambda x: FeistelPermutation(1, x).size(), 2**64 - 1),
        (lambda x: Sampler(10, 4, x).seed(), 2**64 - 1),
    ],
)
def test_full_unsigned_range_accepted(call, value):
    assert call(value) == call(np.uint64(value))


# Arguments for every member that takes any, by name.
MEMBER_ARGS = {
    "permute": (0,), "inverse_permute": (0,), "__getitem__": (0,), "get_block_to_load": (0,),
    "get_block_size": (0,), "get_block_start": (0,), "get_intra_block_order": (0,), "get_item_offset": (0, 0),
    "set_epoch": (1,),
}
# Ways in which Python reaches an object without naming a member: the type
# slots (indexing, iteration, len, truth) and keys the slots hand on to the
# bound __getitem__.
PROTOCOL_PATHS = {
    "len": len,
    "bool": bool,
    "index": lambda o: o[0],
    "index_past_size_t": lambda o: o[2**64],
    "index_negative": lambda o: o[-1],
    "list": list,
    "next_of_iter": lambda o: next(iter(o)),
    "reversed": lambda o: next(reversed(o)),
}
UNINITIALIZED_CASES = [
    pytest.param(cls, name, id=f"{cls.__name__}.{name}")
    for cls in CLASSES
    for name in MEMBERS[cls]
    if name != "__init__" and not isinstance(inspect.getattr_static(cls, name), staticmethod)
] + [
    pytest.param(cls, path, id=f"{cls.__name__}:{path}")
    for cls in CLASSES
    if "__getitem__" in MEMBERS[cls]
    for path in PROTOCOL_PATHS
]


@pytest.mark.parametrize("cls, path", UNINITIALIZED_CASES)
def test_an_object_whose_init_never_ran_is_refused_on_every_path(cls, path, no_hang):
    """cls.__new__(cls) without __init__ has no native value; nothing may read
    one (a lookup on such storage could walk forever with the GIL held)."""
    obj = cls.__new__(cls)
    call = PROTOCOL_PATHS.get(path)
    with pytest.raises(TypeError, match="not initialized"):
        if call is not None:
            call(obj)
        else:
            getattr(obj, path)(*MEMBER_ARGS.get(path, ()))


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_init_after_a_bare_new_gives_a_working_object(cls):
    obj = cls.__new__(cls)
    args, accessors = INSTANCES[cls]
    obj.__init__(*args)
    reference = cls(*args)
    assert [getattr(obj, a)() for a in accessors] == [getattr(reference, a)() for a in accessors]
    if "__getitem__" in MEMBERS[cls]:
        assert list(obj) == list(reference)
