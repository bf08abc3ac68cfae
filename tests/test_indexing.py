"""Per-index lookups of the four indexable classes.

`obj[i]` and iteration are served from the type's slots, `obj.__getitem__(i)`
and `obj.permute(i)` by the bound methods: both paths give the same values and
the same errors. Every lookup refuses a value outside its mapping with
IndexError naming the value and the bound, and iteration stops exactly at
len()."""

import ctypes
import operator
import re
from functools import partial

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from shared import require_native

require_native()

from _rvx_native import FeistelPermutation, IOBlockShuffle, Sampler, SimpleShuffle
from shared import MASK, SETTINGS, u64


def _with_epoch(sampler, epoch):
    sampler.set_epoch(epoch)
    return sampler


# kind -> build(n, b, seed, rounds); b is ignored by the classes without blocks.
BUILD = {
    "FeistelPermutation": lambda n, b, seed, rounds: FeistelPermutation(seed, n, rounds),
    "SimpleShuffle": lambda n, b, seed, rounds: SimpleShuffle(n, seed, rounds),
    "IOBlockShuffle": lambda n, b, seed, rounds: IOBlockShuffle(n, b, seed, rounds),
    "Sampler": lambda n, b, seed, rounds: Sampler(n, b, seed, rounds),
    "Sampler-epoch-1": lambda n, b, seed, rounds: _with_epoch(Sampler(n, b, seed, rounds), 1),
}
CLASSES = {"FeistelPermutation": FeistelPermutation, "SimpleShuffle": SimpleShuffle,
           "IOBlockShuffle": IOBlockShuffle, "Sampler": Sampler}
# Constructor arguments for a dataset (or domain) of n.
ARGS = {
    FeistelPermutation: lambda n: (42, n),
    SimpleShuffle: lambda n: (n, 42),
    IOBlockShuffle: lambda n: (n, 4, 42),
    Sampler: lambda n: (n, 4, 42),
}


def _build(kind, n):
    return BUILD[kind](n, 4, 42, 6)


def _by_method(obj):
    """The whole order through the bound methods (pybind11's dispatch)."""
    n = len(obj)
    served = [obj.__getitem__(i) for i in range(n)]
    if hasattr(obj, "permute"):
        assert [obj.permute(i) for i in range(n)] == served
    return served


# ------------------------------------------------------------ the two paths agree


@SETTINGS
@given(kind=st.sampled_from(list(BUILD)), n=st.integers(0, 2000), b=st.integers(1, 300), seed=u64,
       rounds=st.integers(0, 8))
def test_slots_and_methods_serve_the_same_order(kind, n, b, seed, rounds):
    obj = BUILD[kind](n, b, seed, rounds)
    served = _by_method(obj)
    assert list(obj) == served
    assert [obj[i] for i in range(n)] == served
    assert list(reversed(obj)) == served[::-1]
    assert sorted(served) == list(range(n))


@pytest.mark.parametrize("kind", BUILD)
def test_iterations_in_turn_and_epochs_changed_midway_serve_their_own_orders(kind):
    """Iteration computes runs of positions ahead; several iterations taken
    in turn (more than the runs kept), a jump, and a new epoch halfway all
    get the values a lookup gives at that moment."""
    objs = [BUILD[kind](3000, 64, seed, 6) for seed in range(6)] + [BUILD[kind](3000, 64, 0, 6)]
    orders = [_by_method(obj) for obj in objs]
    assert list(zip(*objs)) == list(zip(*orders))
    first = iter(objs[0])
    assert [next(first) for _ in range(700)] == orders[0][:700]
    assert objs[0][2500] == orders[0][2500] and next(first) == orders[0][700]
    if isinstance(objs[0], Sampler):
        objs[0].set_epoch(7)
        assert list(first) == _by_method(objs[0])[701:]


@pytest.mark.parametrize("n", [2**32 + 1, 2**63 + 5, MASK], ids=hex)
@pytest.mark.parametrize("kind", BUILD)
def test_slots_serve_positions_past_the_signed_range(kind, n):
    """obj[i] takes the whole size_t range, as the bound methods do."""
    obj = _build(kind, n)
    for i in (0, 2**31, 2**32, 2**63 - 1, 2**63, n - 2, n - 1):
        if i < n:
            assert obj[i] == obj.__getitem__(i) < n


@pytest.mark.parametrize("n", [0, 1, 5, 1000])
@pytest.mark.parametrize("kind", BUILD)
def test_iteration_stops_exactly_at_len(kind, n):
    obj = _build(kind, n)
    it = iter(obj)
    served = [next(it) for _ in range(n)]
    assert served == _by_method(obj)
    for _ in range(2):  # and stays exhausted
        with pytest.raises(StopIteration):
            next(it)


@pytest.mark.parametrize("cls", CLASSES.values(), ids=CLASSES)
def test_a_subclass_overriding_getitem_is_served_by_its_override(cls):
    sub = type("Shifted", (cls,), {"__getitem__": lambda self, i: 100 + cls.__getitem__(self, i)})
    base, shifted = cls(*ARGS[cls](10)), sub(*ARGS[cls](10))
    assert shifted[3] == 100 + base[3]
    assert list(shifted) == [100 + v for v in base]
    plain = type("Plain", (cls,), {})(*ARGS[cls](10))
    assert list(plain) == list(base) and plain[9] == base[9]


# ---------------------------------------------------------------- the same errors


class Index:
    """An integer-like key that counts the calls of its __index__."""

    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class FailingIndex:
    def __index__(self):
        raise ZeroDivisionError("raised by __index__")

    def __repr__(self):
        return "FailingIndex()"


class IntSubclass(int):
    pass


PATHS = {
    "obj[key]": lambda obj, key: obj[key],
    "obj.__getitem__(key)": lambda obj, key: obj.__getitem__(key),
    "operator.getitem": operator.getitem,
}

# (id, key for a dataset of n, what every path must do: an int result, or the error type)
KEYS = [
    ("int", lambda n: 3, int),
    ("bool", lambda n: True, int),
    ("int-subclass", lambda n: IntSubclass(3), int),
    ("numpy-uint64", lambda n: np.uint64(3), int),
    ("__index__", lambda n: Index(3), int),
    ("len", lambda n: n, IndexError),
    ("2^64-1", lambda n: MASK, IndexError),
    ("__index__-len", lambda n: Index(n), IndexError),
    ("numpy-len", lambda n: np.uint64(n), IndexError),
    ("-1", lambda n: -1, TypeError),
    ("-len", lambda n: -n, TypeError),
    ("2^64", lambda n: 2**64, TypeError),
    ("numpy-int64--1", lambda n: np.int64(-1), TypeError),
    ("__index__--1", lambda n: Index(-1), TypeError),
    ("__index__-2^64", lambda n: Index(2**64), TypeError),
    # pybind11's conversion reports whatever __index__ raises as its own
    # TypeError, the one every path must give.
    ("__index__-raises", lambda n: FailingIndex(), TypeError),
    ("float", lambda n: 3.0, TypeError),
    ("None", lambda n: None, TypeError),
    ("str", lambda n: "3", TypeError),
    ("slice", lambda n: slice(0, 2), TypeError),
]


def _outcome(path, obj, key):
    try:
        return ("result", path(obj, key))
    except Exception as exc:  # noqa: BLE001 - the outcome is compared whatever it is
        return (type(exc), str(exc))


@pytest.mark.parametrize("make_key, expected", [k[1:] for k in KEYS], ids=[k[0] for k in KEYS])
@pytest.mark.parametrize("kind", BUILD)
def test_every_path_gives_the_same_result_or_error(kind, make_key, expected):
    n = 10
    obj = _build(kind, n)
    outcomes = {}
    for name, path in PATHS.items():
        key = make_key(n)  # a fresh key per path: each counts its own __index__ calls
        outcomes[name] = _outcome(path, obj, key)
        if isinstance(key, Index):
            assert key.calls == 1, f"{name} ran __index__ {key.calls} times"
    assert len(set(outcomes.values())) == 1, outcomes
    kind_of_outcome, detail = outcomes["obj[key]"]
    if expected is int:
        assert kind_of_outcome == "result" and type(detail) is int
        assert detail == obj.__getitem__(int(make_key(n)))
    else:
        assert kind_of_outcome is expected, detail
    if expected is TypeError:
        assert "__getitem__(): incompatible function arguments" in detail
    if expected is IndexError:  # the core's own text, naming the value and the size
        value = operator.index(make_key(n))
        assert re.fullmatch(rf"[a-z ]+ {value} is out of range for [a-z ]+ {n}", detail), detail


def test_negative_index_from_c_counts_from_the_end_only_through_the_c_api():
    """PySequence_GetItem, the C entry to sq_item, adds len() to a negative
    index before the slot is called (Python code never does: obj[-1] is
    refused); an index still negative after that is refused like obj[-1]."""
    get_item = ctypes.pythonapi.PySequence_GetItem
    get_item.restype = ctypes.py_object
    get_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    for cls in CLASSES.values():
        obj = cls(*ARGS[cls](10))
        assert get_item(obj, 3) == obj[3]
        assert get_item(obj, -1) == obj[9]
        with pytest.raises(TypeError, match=r"__getitem__\(\): incompatible function arguments"):
            get_item(obj, -11)
        with pytest.raises(IndexError, match=r"\b10 is out of range"):
            get_item(obj, 10)


# ------------------------------------------------------------ outside the mapping

SHAPES = [(0, 4), (1, 4), (2, 4), (2, 1), (10, 4), (10, 1), (7, 3), (12, 4)]


def _outside(obj, n, b):
    """(lookup, value, bound) for every lookup of obj and values outside its
    domain: positions and indices at and past n, block positions and block ids
    at and past num_blocks(), offsets at and past a block's length."""
    lookups = [obj.__getitem__, partial(operator.getitem, obj)]
    if hasattr(obj, "permute"):
        lookups += [obj.permute, obj.inverse_permute]
    values = [n, n + 1, n + 7, 2**32, MASK]
    if not hasattr(obj, "num_blocks"):
        return [(lookup, v, n) for lookup in lookups for v in values]
    nb = obj.num_blocks()
    values += [nb * b, nb * b + 1]  # at and past the end of the blocks' span
    cases = [(lookup, v, n) for lookup in lookups for v in values]
    cases += [(obj.get_block_to_load, q, nb) for q in (nb, nb + 1, MASK)]
    if hasattr(obj, "get_item_offset"):
        cases += [(lambda q: obj.get_item_offset(q, 0), q, nb) for q in (nb, nb + 1, MASK)]
        for k in range(nb):
            length = obj.get_block_size(k)
            cases += [(lambda o, k=k: obj.get_item_offset(k, o), o, length) for o in (length, length + 1, MASK)]
    return cases


@pytest.mark.usefixtures("no_hang")
@pytest.mark.parametrize("rounds", [0, 6])
@pytest.mark.parametrize("n, b", SHAPES)
@pytest.mark.parametrize("kind", BUILD)
def test_outside_the_mapping_raises_index_error(kind, n, b, rounds):
    obj = BUILD[kind](n, b, 42, rounds)
    for lookup, value, bound in _outside(obj, n, b):
        with pytest.raises(IndexError, match=rf"\b{value}\b.*out of range.*\b{bound}\b"):
            lookup(value)
    assert len(list(obj)) == len(obj) == n
