"""The type stubs against the compiled module.

pybind11 functions carry no inspectable signature, so stubtest can only see
which names exist. The signature pybind11 writes on the first line of every
`__doc__` is the binding's own record of parameter names, defaults and result
types; each stubbed callable is compared with it here."""

import ast
import inspect
import re
from pathlib import Path

import numpy as np
import pytest

from shared import require_native

require_native()

import _rvx_native

STUB = Path(__file__).resolve().parent.parent / "_rvx_native.pyi"

# pybind11's spelling of a result type -> the stub's spelling.
RESULTS = {"int": "int", "float": "float", "None": "None", "list[int]": "list[int]"}
ARRAY_RESULT = re.compile(r"numpy\.typing\.NDArray\[numpy\.(\w+)\]")
STUB_ARRAY = re.compile(r"numpy\.ndarray\[tuple\[int\], numpy\.dtype\[numpy\.(\w+)\]\]")
INTEGER_PARAM = "typing.SupportsInt | typing.SupportsIndex"


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch in "[("
        depth -= ch in "])"
        if ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def runtime_signature(func):
    """(params, result) from pybind11's generated first docstring line; params
    are (name, type, default-or-None) without `self`."""
    first = func.__doc__.splitlines()[0]
    match = re.fullmatch(rf"{func.__name__}\((.*)\) -> (.+)", first)
    assert match, f"no pybind11 signature on {func.__qualname__}: {first!r}"
    params = []
    for part in split_top_level(match[1]):
        name, rest = part.split(": ", 1)
        kind, _, default = rest.partition(" = ")
        if name != "self":
            params.append((name, kind, default or None))
    return params, match[2]


def stub_tree():
    module = ast.parse(STUB.read_text())
    functions, classes, aliases = {}, {}, {}
    for node in module.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.Assign) and isinstance(node.value, ast.Name):
            aliases[node.targets[0].id] = node.value.id
    return functions, classes, aliases


FUNCTIONS, CLASSES, ALIASES = stub_tree()


# What pybind11 puts on every class it creates, beside the bound members.
PYBIND11_CLASS_ATTRIBUTES = {"__doc__", "__module__", "_pybind11_conduit_v1_"}


def bound_members(cls):
    return set(vars(cls)) - PYBIND11_CLASS_ATTRIBUTES


def runtime_classes():
    return {
        name: obj
        for name, obj in vars(_rvx_native).items()
        if isinstance(obj, type) and obj.__module__ == "_rvx_native" and obj.__name__ == name
    }


# Declared in the stubs only: Python iterates these classes through __getitem__.
ITERATION = "__iter__"

STUBBED = [(None, name, node) for name, node in FUNCTIONS.items()] + [
    (cls, name, node) for cls, members in CLASSES.items() for name, node in members.items() if name != ITERATION
]


def test_stub_names_every_binding():
    runtime_functions = {n for n, o in vars(_rvx_native).items() if inspect.isbuiltin(o)}
    assert set(FUNCTIONS) == runtime_functions
    assert set(CLASSES) == set(runtime_classes())
    for name, cls in runtime_classes().items():
        assert set(CLASSES[name]) - {ITERATION} == bound_members(cls), name


@pytest.mark.parametrize(
    "instance",
    [_rvx_native.FeistelPermutation(1, 7), _rvx_native.IOBlockShuffle(7, 3, 1), _rvx_native.SimpleShuffle(7, 1),
     _rvx_native.Sampler(7, 3)],
    ids=lambda obj: type(obj).__name__,
)
def test_stubbed_iteration_is_what_python_does(instance):
    name = type(instance).__name__
    assert ITERATION in CLASSES[name] and ast.unparse(CLASSES[name][ITERATION].returns) == "Iterator[int]"
    assert ITERATION not in vars(type(instance))  # the protocol comes from __getitem__
    assert sorted(iter(instance)) == list(range(len(instance)))


def test_only_indexable_classes_declare_iteration():
    assert {name for name, members in CLASSES.items() if ITERATION in members} == {
        name for name, members in CLASSES.items() if "__getitem__" in members
    }


def test_aliases_match_the_module():
    runtime_aliases = {
        name: obj.__name__
        for name, obj in vars(_rvx_native).items()
        if isinstance(obj, type) and obj.__module__ == "_rvx_native" and obj.__name__ != name
    }
    assert ALIASES == runtime_aliases == {"BlockShuffle": "IOBlockShuffle"}


@pytest.mark.parametrize(
    ("owner", "name", "node"), STUBBED, ids=[f"{o}.{n}" if o else n for o, n, _ in STUBBED]
)
def test_signature_matches_binding(owner, name, node):
    runtime = getattr(_rvx_native, name) if owner is None else getattr(getattr(_rvx_native, owner), name)
    params, result = runtime_signature(runtime)
    args = node.args

    is_static = owner is not None and isinstance(inspect.getattr_static(getattr(_rvx_native, owner), name), staticmethod)
    declared_static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)
    assert declared_static == is_static

    stub_params = list(args.posonlyargs) + list(args.args)
    if owner is not None and not is_static:
        assert stub_params[0].arg == "self"
        stub_params = stub_params[1:]
        posonly = args.posonlyargs[1:] if args.posonlyargs else []
    else:
        posonly = args.posonlyargs
    assert not args.kwonlyargs and args.vararg is None and args.kwarg is None

    # pybind11 calls an argument bound without a name "argN"; the stub makes it
    # positional-only and free to name, and every other name must agree.
    unnamed = [re.fullmatch(r"arg\d+", n) is not None for n, _, _ in params]
    assert [p in posonly for p in stub_params] == unnamed
    assert [p.arg for p in stub_params if p not in posonly] == [n for (n, _, _), u in zip(params, unnamed) if not u]

    defaults = [None] * (len(stub_params) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    assert defaults == [None if d is None else int(d) for _, _, d in params]

    for stub_param, (_, kind, _) in zip(stub_params, params):
        assert kind == INTEGER_PARAM
        assert ast.unparse(stub_param.annotation) == "SupportsIndex"

    stub_result = ast.unparse(node.returns)
    if (array := ARRAY_RESULT.fullmatch(result)) is not None:
        stub_array = STUB_ARRAY.fullmatch(stub_result)
        assert stub_array, stub_result
        assert np.dtype(getattr(np, stub_array[1])) == np.dtype(getattr(np, array[1]))
    else:
        assert stub_result == RESULTS[result]


@pytest.mark.parametrize(
    "call",
    [lambda: _rvx_native.get_shuffled_indices(3, 50, 8, 5, 20), lambda: _rvx_native.get_all_shuffled_indices(3, 50, 8)],
    ids=["get_shuffled_indices", "get_all_shuffled_indices"],
)
def test_array_results_have_the_stubbed_shape_and_dtype(call):
    result = call()
    assert isinstance(result, np.ndarray)
    assert result.ndim == 1
    assert result.dtype == np.uintp


# rvx._engine, the rvx package's private module, against its own stubs.
ENGINE_STUB = STUB.parent / "rvx" / "_engine.pyi"


def test_engine_stub_matches_its_bindings():
    from rvx import _engine

    stubbed = {node.name: node for node in ast.parse(ENGINE_STUB.read_text()).body
               if isinstance(node, ast.FunctionDef)}
    assert set(stubbed) == {name for name, obj in vars(_engine).items() if inspect.isbuiltin(obj)}
    for name, node in stubbed.items():
        params, result = runtime_signature(getattr(_engine, name))
        assert [arg.arg for arg in node.args.args] == [param for param, _, _ in params], name
        assert not node.args.defaults and all(default is None for _, _, default in params), name
        # Every argument is an integer but an output array.
        assert all(kind == INTEGER_PARAM for param, kind, _ in params if param != "out"), name
        for arg in node.args.args:
            annotation = ast.unparse(arg.annotation)
            if arg.arg == "out":
                assert STUB_ARRAY.fullmatch(annotation)[1] == "int64", name
            else:
                assert annotation == "SupportsIndex", name
        stub_result = ast.unparse(node.returns)
        if (array := ARRAY_RESULT.fullmatch(result)) is not None:
            assert STUB_ARRAY.fullmatch(stub_result)[1] == array[1] == "int64", name
        elif result in ("int", "None"):
            assert stub_result == result, name
        else:
            assert result == "tuple" and stub_result.startswith("tuple["), name
