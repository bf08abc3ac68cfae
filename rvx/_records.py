"""How `BlockReader` joins what reads return and gathers records from it,
for the record types it knows, and for any type that says how itself."""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import Any, Final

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


#: Columns of Arrow tables whose values take at least this many bytes a row,
#: on average, are gathered from the tables read, one copy per run of rows,
#: instead of being joined into one copy first. The join copies (and holds)
#: every byte of the group once more, in memory the system often hands out
#: afresh, which costs more to fill than the copy itself; a run costs about
#: a microsecond of interpreter work. From 4 KiB a row, gathering is faster
#: than joining into fresh memory; joining into memory just freed is faster
#: up to about 8-16 KiB a row, by a fraction of a nanosecond a byte.
SLICED_ROW_BYTES: Final = 4096


# The most bytes of buffers a gathered column may keep alive for each byte of
# its rows: a block across two row groups reads both.
_RETAINED: Final = 2


def default_join(pieces: Sequence[Any]) -> Any:
    """`pieces` joined for `default_take` to gather from: Arrow tables with a
    column of large values (`SLICED_ROW_BYTES` a row or more) as an
    `ArrowPieces`, which copies none of those values; anything else as
    `default_concat` joins it."""
    first = pieces[0]
    library = sys.modules.get("pyarrow")
    if library is not None and isinstance(first, library.Table):
        joined = ArrowPieces.of(library, pieces)
        if joined is not None:
            return joined
    return default_concat(pieces)


class ArrowPieces:
    """Arrow tables of one schema, joined as a ``take`` over them: the rows
    at the offsets of their concatenation come out as one table, as
    ``concat_tables(tables).combine_chunks().take(offsets)`` gives it. The
    columns of large values stay where they were read and are gathered one
    copy per run of consecutive rows (binary and string values without
    nulls by NumPy, others by Arrow slices); the other columns are joined
    once."""

    __slots__ = ("_library", "_schema", "_starts", "_columns", "_length", "nbytes", "shared_bytes")

    def __init__(self, library: Any, schema: Any, starts: IndexArray, columns: list[Any], length: int,
                 nbytes: int, shared_bytes: int) -> None:
        self._library, self._schema, self._starts = library, schema, starts
        # Per column: one joined Array, a _Binary, or the list of the tables' arrays
        # (one per record batch) to slice.
        self._columns, self._length = columns, length
        #: Bytes held, and those of them in the tables' own buffers (not copied).
        self.nbytes, self.shared_bytes = nbytes, shared_bytes

    @classmethod
    def of(cls, library: Any, tables: Sequence[Any]) -> ArrowPieces | None:
        """The tables as an ArrowPieces, or None when no column is worth
        slicing (or a column's type is one whose join may re-encode it)."""
        schema = tables[0].schema
        length = sum(len(table) for table in tables)
        if not length or not all(table.schema.equals(schema) for table in tables[1:]):
            return None  # concat_tables says what is wrong, or there is nothing to gather
        sliced = [_sliceable(library, field.type) and
                  sum(table.column(i).nbytes for table in tables) >= SLICED_ROW_BYTES * length
                  for i, field in enumerate(schema)]
        if not any(sliced):
            return None
        batches = [batch for table in tables for batch in table.to_batches() if len(batch)]
        for i, slice_it in enumerate(sliced):
            # Reads that are slices of much more (a block inside a larger row
            # group) would keep all of it alive: their rows are copied instead.
            if slice_it and _retained(batch.column(i) for batch in batches) > \
                    _RETAINED * sum(batch.column(i).nbytes for batch in batches):
                sliced[i] = False
        if not any(sliced):
            return None
        starts = np.cumsum([0] + [len(batch) for batch in batches[:-1]], dtype=np.int64)
        columns: list[Any] = []
        shared = copied = 0
        for i, slice_it in enumerate(sliced):
            arrays = [batch.column(i) for batch in batches]
            if slice_it:
                shared += sum(array.nbytes for array in arrays)
                columns.append(_Binary.of(library, arrays) or arrays)
            else:
                columns.append(library.concat_arrays(arrays))
                copied += columns[-1].nbytes
        return cls(library, schema, starts, columns, length, shared + copied, shared)

    def __len__(self) -> int:
        return self._length

    def take(self, offsets: IndexArray) -> Any:
        offsets = np.asarray(offsets, dtype=np.int64)
        if len(offsets):
            low, high = int(np.amin(offsets)), int(np.amax(offsets))
            if low < 0 or high >= self._length:
                raise IndexError(f"offsets must lie in [0, {self._length}), got {low} to {high}")
        library = self._library
        which = np.searchsorted(self._starts, offsets, side="right") - 1
        local = offsets - self._starts[which]
        # Runs of rows that follow one another in one batch are sliced as one.
        breaks = np.flatnonzero((np.diff(which) != 0) | (np.diff(local) != 1)) + 1
        begins = np.concatenate(([0], breaks)).astype(np.int64) if len(offsets) else np.zeros(0, np.int64)
        ends = np.append(begins[1:], len(offsets)) if len(offsets) else begins
        runs: list[tuple[int, int, int]] | None = None
        indices = library.array(offsets, type=library.int64())
        columns = []
        for column in self._columns:
            gathered = column.gather(which, offsets, begins, ends) if isinstance(column, _Binary) else None
            if gathered is not None:
                columns.append(gathered)
                continue
            if isinstance(column, _Binary):  # more bytes than its offsets count: Arrow's slices say so
                column = column.arrays
            if not isinstance(column, list):
                columns.append(column.take(indices))
                continue
            if runs is None:
                runs = list(zip(which[begins].tolist(), local[begins].tolist(), (ends - begins).tolist()))
            columns.append(library.concat_arrays([column[k].slice(at, count) for k, at, count in runs]) if runs
                           else column[0].slice(0, 0))
        return library.Table.from_arrays(columns, schema=self._schema)


class _Binary:
    """A column of binary or string values without nulls, from the tables
    read: a gather copies the bytes of each run of rows with NumPy, a few
    times faster per run than an Arrow slice."""

    __slots__ = ("library", "arrays", "kind", "dtype", "values", "firsts", "lasts")

    def __init__(self, library: Any, arrays: list[Any], dtype: Any) -> None:
        self.library, self.arrays, self.kind, self.dtype = library, arrays, arrays[0].type, dtype
        self.values: list[npt.NDArray[np.uint8]] = []
        firsts, lasts = [], []
        for array in arrays:
            _, offsets, values = array.buffers()
            bounds = np.frombuffer(offsets, dtype)[array.offset:array.offset + len(array) + 1]
            self.values.append(np.zeros(0, np.uint8) if values is None else np.frombuffer(values, np.uint8))
            firsts.append(bounds[:-1])
            lasts.append(bounds[1:])
        # Where each row's bytes start and end in its batch's values, by row.
        self.firsts = np.concatenate(firsts).astype(np.int64)
        self.lasts = np.concatenate(lasts).astype(np.int64)

    @classmethod
    def of(cls, library: Any, arrays: list[Any]) -> _Binary | None:
        kind = arrays[0].type
        types = library.types
        if any(array.null_count for array in arrays):
            return None
        if types.is_binary(kind) or types.is_string(kind):
            return cls(library, arrays, np.int32)
        if types.is_large_binary(kind) or types.is_large_string(kind):
            return cls(library, arrays, np.int64)
        return None

    def gather(self, which: IndexArray, offsets: IndexArray, begins: IndexArray, ends: IndexArray) -> Any:
        """The rows at `offsets` (in batches `which`; runs from `begins` to
        `ends`) as one array, or None when their bytes overflow its offsets."""
        firsts, lasts = self.firsts[offsets], self.lasts[offsets]
        bounds = np.zeros(len(offsets) + 1, np.int64)
        np.cumsum(lasts - firsts, out=bounds[1:])
        if bounds[-1] > np.iinfo(self.dtype).max:
            return None
        values, library = self.values, self.library
        pieces = [values[k][start:stop] for k, start, stop in
                  zip(which[begins].tolist(), firsts[begins].tolist(), lasts[ends - 1].tolist())]
        # Arrow's memory pool keeps what it frees for the next batch; memory
        # the system hands out afresh costs more to fill than to copy into.
        data = library.allocate_buffer(int(bounds[-1]))
        if pieces and len(data):
            np.concatenate(pieces, out=np.frombuffer(data, np.uint8))
        return library.Array.from_buffers(self.kind, len(offsets),
                                          [None, library.py_buffer(bounds.astype(self.dtype)), data],
                                          null_count=0)


def _retained(arrays: Any) -> int:
    """Bytes of the buffers `arrays` keep alive, each buffer counted once
    (the chunks of one read may be slices of the same buffers)."""
    buffers = {(buffer.address, buffer.size) for array in arrays for buffer in array.buffers() if buffer is not None}
    return sum(size for _, size in buffers)


def _sliceable(library: Any, kind: Any) -> bool:
    """Whether slices of arrays of type `kind` concatenate to what a take of
    their join gives: any type without a dictionary in it (a join unifies
    the dictionaries of the arrays it joins, and a concatenation of slices
    may encode the same values with another dictionary)."""
    if library.types.is_dictionary(kind):
        return False
    return all(_sliceable(library, kind.field(i).type) for i in range(kind.num_fields))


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
