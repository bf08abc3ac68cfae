"""How `BlockReader` joins what reads return and gathers records from it,
for the record types it knows, and for any type that says how itself."""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ._common import torch_attribute

IndexArray = npt.NDArray[np.int64]


def own_join(kind: type) -> Any:
    """The join of a record type that brings its own: a ``concat`` callable
    on the type (a classmethod or staticmethod taking a sequence of its
    instances) beside a ``take`` method. None for other types."""
    concat = getattr(kind, "concat", None)
    return concat if callable(concat) and callable(getattr(kind, "take", None)) else None


def default_take(records: Any, offsets: IndexArray) -> Any:
    """The records at `offsets`, in that order."""
    if isinstance(records, np.ndarray):
        return records[offsets]
    if isinstance(records, (list, tuple)):
        return [records[i] for i in offsets.tolist()]
    torch = torch_attribute()
    if torch is not None and isinstance(records, torch.Tensor):
        return records[torch.from_numpy(offsets)]
    take = getattr(records, "take", None)
    if callable(take):  # Arrow tables and arrays, pandas frames, types with their own join
        return take(offsets)
    raise TypeError(f"BlockReader cannot reorder a {type(records).__name__}; pass take=")


def default_concat(pieces: Sequence[Any]) -> Any:
    """`pieces`, all of one type, joined into one record set of that type."""
    first = pieces[0]
    kind = type(first)
    join = own_join(kind)
    if join is not None:
        return join(list(pieces))
    if isinstance(first, np.ndarray):
        return np.concatenate(pieces)
    if isinstance(first, (list, tuple)):
        return [record for piece in pieces for record in piece]
    torch = torch_attribute()
    if torch is not None and isinstance(first, torch.Tensor):
        return torch.cat(list(pieces))
    module = kind.__module__.split(".")[0]
    library = sys.modules.get(module)
    if module == "pyarrow" and library is not None:
        # One contiguous table (or batch): a take from a table of many
        # chunks is many times slower than from one.
        if isinstance(first, library.Table):
            return library.concat_tables(list(pieces)).combine_chunks()
        if isinstance(first, library.RecordBatch):
            batches = library.Table.from_batches(list(pieces)).combine_chunks().to_batches()
            return batches[0] if batches else first
        if isinstance(first, library.ChunkedArray):
            return library.chunked_array(list(pieces)).combine_chunks()
        return library.concat_arrays(list(pieces))
    if module == "pandas" and library is not None:
        return library.concat(list(pieces), ignore_index=True)
    raise TypeError(f"BlockReader cannot join records of type {kind.__name__}; pass concat=")


def check_kinds(pieces: Sequence[Any], starts: Sequence[int], stops: Sequence[int]) -> None:
    """Refuses reads of one group that returned different types (a table from
    one read, a record batch or a dict from another): the default join works
    on one type."""
    kind = type(pieces[0])
    for piece, start, stop in zip(pieces, starts, stops):
        if type(piece) is not kind:
            raise TypeError(
                f"read({start}, {stop}) returned a {_name(type(piece))} where read({starts[0]}, {stops[0]}) "
                f"returned a {_name(kind)}: every read must return the same type (or pass concat=)")


def _name(kind: type) -> str:
    module = kind.__module__.split(".")[0]
    return kind.__name__ if module == "builtins" else f"{module}.{kind.__name__}"
