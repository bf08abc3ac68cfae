"""Small helpers shared by the sampler and the block reader: argument checks,
the look-up of torch (never imported here), and the count of values served."""

from __future__ import annotations

import operator
import sys
from collections.abc import Iterator
from typing import Any, Final

import numpy as np

UINT64_MAX: Final = 2**64 - 1


def integer(name: str, value: object, minimum: int = 0, maximum: int = UINT64_MAX) -> int:
    """`value` as an int in [minimum, maximum]: any integer type (Python or
    NumPy), never a bool. TypeError for another type and ValueError for a
    number out of range, both naming `name`."""
    if isinstance(value, (bool, np.bool_)) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an integer, not {_type_name(value)}")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:  # a type with __index__ that refuses this value (an array of several)
        raise TypeError(f"{name} must be an integer, not {_type_name(value)}") from None
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    if number > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {number}")
    return number


def boolean(name: str, value: object) -> bool:
    """`value` as a bool: a Python or NumPy bool, nothing else."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, not {_type_name(value)}")
    return bool(value)


def add_note(error: BaseException, note: str) -> None:
    """`error.add_note(note)`, also under Python 3.10, which has no notes:
    there `__notes__` holds them all the same, where handlers look."""
    if sys.version_info >= (3, 11):
        error.add_note(note)
    else:
        setattr(error, "__notes__", [*getattr(error, "__notes__", ()), note])


def _type_name(value: object) -> str:
    kind = type(value)
    # NumPy's scalar types share Python's short names (numpy.bool_ is "bool").
    return kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


def torch_attribute(path: str = "") -> Any:
    """torch, or its attribute at the dotted `path`, if torch is already
    imported; else None. rvx never imports torch itself."""
    value: Any = sys.modules.get("torch")
    for name in path.split(".") if path else ():
        if value is None:
            break
        value = getattr(value, name, None)
    return value


def register_iterable(cls: type) -> None:
    """Makes `cls` a virtual subclass of torch's IterableDataset once
    torch.utils.data is imported, so that a DataLoader iterates it (in
    its workers, too) instead of indexing it."""
    iterable = torch_attribute("utils.data.IterableDataset")
    if iterable is not None and hasattr(iterable, "register") and not issubclass(cls, iterable):
        iterable.register(cls)


def worker_info() -> tuple[int, int] | None:
    """(worker id, number of workers) inside a DataLoader worker, else None."""
    get_worker_info = torch_attribute("utils.data.get_worker_info")
    info = get_worker_info() if get_worker_info is not None else None
    return (int(info.id), int(info.num_workers)) if info is not None else None


class ServedCount:
    """How many values an iteration has handed out, counted without Python
    work per value: values go out through C-level iterators over chunks,
    and the count is read off the chunk being consumed when it is asked for."""

    __slots__ = ("_served", "_chunk", "_chunk_length")

    def __init__(self, start: int) -> None:
        self._served = start  # values handed out before the current chunk
        self._chunk: Iterator[Any] | None = None
        self._chunk_length = 0

    def enter(self, chunk: Iterator[Any], length: int) -> None:
        """`chunk`, of `length` values, is the one being handed out now."""
        self._served += self._chunk_length
        self._chunk, self._chunk_length = chunk, length

    def add(self, count: int) -> None:
        """`count` more values were handed out (outside any chunk)."""
        self._served += count

    def served(self) -> int:
        if self._chunk is None:
            return self._served
        left: int = operator.length_hint(self._chunk)
        return self._served + self._chunk_length - left
