"""`ParquetRecords` and `ArrowRecords`: rows of Parquet files and of Arrow
tables (a Hugging Face ``datasets.Dataset`` among them) read by ranges, as
Arrow tables, for `BlockReader`.

A Parquet file is read by row groups: a read of rows ``[start, stop)``
decodes the row groups that hold them, and nothing else. pyarrow reads no
part of a row group smaller than its column chunks, so a block smaller than
a row group still decodes the whole group; `plan_reads` takes the row-group
size as the smallest read (`read_unit`) and aligns blocks to it.

pyarrow is imported only when one of these objects is made
(``pip install 'rvx-native[parquet]'``).
"""

from __future__ import annotations

import importlib
import io
import os
import threading
from collections import Counter
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from collections.abc import Mapping

from ._transport import DEFAULT_RETRIES, DEFAULT_TIMEOUT, FileSource, Source, open_sources
from .tar import _range

__all__ = ["ArrowRecords", "ParquetRecords"]


def _pyarrow() -> Any:
    try:
        pyarrow = importlib.import_module("pyarrow")
        importlib.import_module("pyarrow.parquet")
    except ImportError as error:
        raise ImportError("rvx.ParquetRecords and rvx.ArrowRecords read through pyarrow, which is not "
                          "installed: pip install 'rvx-native[parquet]' (or pip install pyarrow)") from error
    return pyarrow


class _RangeFile(io.RawIOBase):
    """A read-only, seekable file over a byte-range source, for pyarrow."""

    def __init__(self, source: Any) -> None:
        super().__init__()
        self._source = source
        self._at = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._at

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._at, io.SEEK_END: int(self._source.size)}[whence]
        self._at = max(0, base + offset)
        return self._at

    def size(self) -> int:
        return int(self._source.size)

    def read(self, size: int = -1) -> Any:
        # The bytes as read, without a copy into a bytes object: pyarrow takes
        # any object with the buffer protocol (and a row group can be
        # hundreds of MiB).
        end = int(self._source.size) if size is None or size < 0 else min(int(self._source.size), self._at + size)
        if end <= self._at:
            return b""
        data = memoryview(self._source.read(self._at, end, "reading Parquet"))
        self._at = end
        return data

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        end = min(int(self._source.size), self._at + len(view))
        if end <= self._at:
            return 0
        self._source.read_into(view[:end - self._at], self._at, "reading Parquet")
        count = end - self._at
        self._at = end
        return count


class ParquetRecords:
    """``read(start, stop)`` over the rows of one or more Parquet files
    (local paths or URLs), one after the other: a ``pyarrow.Table`` of rows
    ``[start, stop)``, read from the row groups that hold them only.

    Args:
        paths: the files in order.
        columns: the columns to read (all by default); each file must have
            them all.

    ``len()`` is the number of rows, from the files' footers, read here. The
    files must have one schema (for the columns read): a file whose schema
    differs, a missing column or a footer that is not Parquet's raises
    ValueError naming the file.

    Files behind URLs are read through the same byte-range layer as
    `ObjectRecords` (`endpoint_url`, `timeout`, `retries`, `config` as
    there). Their footers are read in this process, so DataLoader workers
    that read them must be started with spawn or forkserver.
    """

    __slots__ = ("_sources", "_locations", "_columns", "_metadata", "_schema", "_file_of", "_group_of",
                 "_group_ends", "_local")

    def __init__(self, paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
                 columns: Sequence[str] | None = None, *, endpoint_url: str | None = None,
                 timeout: float = DEFAULT_TIMEOUT, retries: int = DEFAULT_RETRIES,
                 config: Mapping[str, str] | None = None) -> None:
        pa = _pyarrow()
        self._sources: list[Source] = open_sources(paths, name="paths", endpoint_url=endpoint_url, timeout=timeout,
                                                   retries=retries, config=config)
        self._locations = [source.name for source in self._sources]
        if columns is not None:
            if isinstance(columns, str) or not all(isinstance(column, str) for column in columns):
                raise TypeError("columns must be a sequence of column names")
            columns = list(columns)
            if not columns:
                raise ValueError("columns must name at least one column (None reads them all)")
        self._columns: list[str] | None = columns
        self._metadata: list[Any] = []
        self._schema: Any = None
        self._local = threading.local()
        files, groups, ends = [], [], []
        rows = 0
        for number, location in enumerate(self._locations):
            parquet = self._open(number, metadata=None)
            schema = parquet.schema_arrow
            if columns is not None:
                missing = [column for column in columns if column not in schema.names]
                if missing:
                    raise ValueError(f"{location}: no column {', '.join(map(repr, missing))} (it has "
                                     f"{schema.names})")
                schema = pa.schema([schema.field(column) for column in columns])
            if self._schema is None:
                self._schema = schema
            elif not schema.equals(self._schema):
                raise ValueError(f"{location}: its schema differs from that of {self._locations[0]}: "
                                 f"{_difference(self._schema, schema)}")
            metadata = parquet.metadata
            self._metadata.append(metadata)
            for group in range(metadata.num_row_groups):
                count = metadata.row_group(group).num_rows
                if count:
                    rows += count
                    files.append(number)
                    groups.append(group)
                    ends.append(rows)
        self._file_of = np.array(files, dtype=np.int64)
        self._group_of = np.array(groups, dtype=np.int64)
        self._group_ends: npt.NDArray[np.int64] = np.array(ends, dtype=np.int64)

    def _open(self, number: int, metadata: Any) -> Any:
        """A ParquetFile of file `number` (its footer read only when no metadata is given)."""
        pq = _pyarrow().parquet
        location = self._locations[number]
        opened = self._sources[number]
        try:
            # Remote column chunks are fetched together, in few requests (pre_buffer); a
            # local file is faster read chunk by chunk as pyarrow decodes.
            if isinstance(opened, FileSource):
                return pq.ParquetFile(location, metadata=metadata, pre_buffer=False)
            source = _pyarrow().PythonFile(_RangeFile(opened), mode="r")
            return pq.ParquetFile(source, metadata=metadata, pre_buffer=True)
        except (FileNotFoundError, PermissionError):
            raise
        except OSError as error:
            if location in str(error):  # the bytes could not be read (the transport names its source)
                raise
            # pyarrow's OSError for a footer it cannot decode
            raise ValueError(f"{location}: not a Parquet file, or its footer is corrupt: {error}") from None
        except Exception as error:  # pyarrow's ArrowInvalid: no footer, or a footer of a wrong size
            raise ValueError(f"{location}: not a Parquet file, or its footer is corrupt: {error}") from None

    def _file(self, number: int) -> Any:
        """This thread's reader of file `number` (readers are not shared by threads)."""
        local = self._local
        readers = getattr(local, "readers", None)
        if readers is None or local.pid != os.getpid():
            readers = local.readers = {}
            local.pid = os.getpid()
        reader = readers.get(number)
        if reader is None:
            reader = readers[number] = self._open(number, self._metadata[number])
        return reader

    def __len__(self) -> int:
        return int(self._group_ends[-1]) if len(self._group_ends) else 0

    @property
    def paths(self) -> list[str]:
        return list(self._locations)

    @property
    def remote(self) -> bool:
        """True when the data is read over the network (HTTP(S) or an object
        store): `BlockReader` then keeps more reads in flight by default."""
        return any(source.remote for source in self._sources)

    @property
    def schema(self) -> Any:
        """The ``pyarrow.Schema`` of the tables a read returns."""
        return self._schema

    @property
    def row_group_rows(self) -> list[int]:
        """Rows of each row group of the files, in order (empty groups left out)."""
        rows: list[int] = np.diff(self._group_ends, prepend=0).tolist()
        return rows

    @property
    def read_unit(self) -> int:
        """Rows of the smallest read: the files' most common row-group size.
        A block that is a multiple of it reads whole row groups where every
        row group but each file's last has that size and the files' rows are
        multiples of it; elsewhere a block across two row groups reads both."""
        counts = Counter(self.row_group_rows)
        return max(counts, key=lambda size: (counts[size], size)) if counts else 1

    @property
    def page_index(self) -> bool:
        """Whether every column chunk read has a page index (offset index).
        Reads still decode whole row groups: pyarrow reads no smaller part."""
        wanted = None if self._columns is None else set(self._columns)
        for metadata in self._metadata:
            for group in range(metadata.num_row_groups):
                row_group = metadata.row_group(group)
                for column in range(row_group.num_columns):
                    chunk = row_group.column(column)
                    if (wanted is None or chunk.path_in_schema.split(".")[0] in wanted) and not chunk.has_offset_index:
                        return False
        return True

    @property
    def record_bytes(self) -> int:
        """Mean bytes of a row decoded (the column chunks' uncompressed size)."""
        wanted = None if self._columns is None else set(self._columns)
        total = 0
        for metadata in self._metadata:
            for group in range(metadata.num_row_groups):
                row_group = metadata.row_group(group)
                for column in range(row_group.num_columns):
                    chunk = row_group.column(column)
                    if wanted is None or chunk.path_in_schema.split(".")[0] in wanted:
                        total += chunk.total_uncompressed_size
        return max(1, -(-total // max(1, len(self))))

    def __repr__(self) -> str:
        shown = repr(self._locations[0]) if len(self._locations) == 1 else \
            f"[{self._locations[0]!r}, ... {len(self._locations)} files]"
        return f"ParquetRecords({shown}, rows={len(self)}, row_groups={len(self._group_ends)})"

    def __call__(self, start: int, stop: int) -> Any:
        """Rows ``[start, stop)`` as a ``pyarrow.Table``."""
        pa = _pyarrow()
        first, last = _range(start, stop, len(self))
        if first == last:
            return self._schema.empty_table()
        ends = self._group_ends
        low = int(np.searchsorted(ends, first, side="right"))
        high = int(np.searchsorted(ends, last - 1, side="right"))
        pieces = []
        group = low
        while group <= high:
            number = int(self._file_of[group])
            upto = group
            while upto < high and int(self._file_of[upto + 1]) == number:
                upto += 1
            wanted = self._group_of[group:upto + 1].tolist()
            begin = int(ends[group - 1]) if group else 0
            try:
                table = self._file(number).read_row_groups(wanted, columns=self._columns, use_threads=False)
            except Exception as error:
                raise OSError(f"{self._locations[number]}: reading row groups {wanted[0]} to {wanted[-1]} (rows "
                              f"{begin} to {int(ends[upto])} of the dataset) failed: {error}") from error
            lo, hi = max(first, begin) - begin, min(last, int(ends[upto])) - begin
            pieces.append(table.slice(lo, hi - lo))
            group = upto + 1
        result = pieces[0] if len(pieces) == 1 else pa.concat_tables(pieces)
        if len(result) != last - first:
            raise OSError(f"{self._locations[int(self._file_of[low])]}: rows {first} to {last} gave {len(result)} "
                          "rows: the file changed since its footer was read")
        return result

    def cancel(self) -> None:
        """Makes this process's later remote requests fail at once (see
        `ObjectRecords.cancel`); `reset` undoes it."""
        for source in self._sources:
            source.cancel()

    def reset(self) -> None:
        for source in self._sources:
            source.reset()

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__ if name != "_local"}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._local = threading.local()


def _difference(expected: Any, found: Any) -> str:
    if expected.names != found.names:
        return f"columns {found.names} where {expected.names} were expected"
    changed = [f"{a.name}: {b.type} where {a.type} was expected" for a, b in zip(expected, found) if not a.equals(b)]
    return "; ".join(changed) or f"{found} where {expected} was expected"


class ArrowRecords:
    """``read(start, stop)`` over the rows of an Arrow table or a Hugging
    Face ``datasets.Dataset`` (its Arrow table, in the dataset's row order
    after a ``select`` or ``shuffle``): a ``pyarrow.Table`` of rows
    ``[start, stop)``, a slice that copies nothing.

    A dataset loaded from disk keeps its table memory-mapped, and pickles
    (to a spawned DataLoader worker) as the files it maps; a table built in
    memory is pickled whole.

    Args:
        data: a ``pyarrow.Table`` or a ``datasets.Dataset``.
        columns: the columns to read (all by default).
    """

    __slots__ = ("_data", "_columns", "_table", "_indices")

    def __init__(self, data: Any, columns: Sequence[str] | None = None) -> None:
        pa = _pyarrow()
        if not isinstance(data, pa.Table) and not _is_hf_dataset(data):
            raise TypeError(f"data must be a pyarrow.Table or a datasets.Dataset, not {type(data).__name__}")
        self._data = data
        if columns is not None:
            if isinstance(columns, str) or not all(isinstance(column, str) for column in columns):
                raise TypeError("columns must be a sequence of column names")
            columns = list(columns)
            if not columns:
                raise ValueError("columns must name at least one column (None reads them all)")
            names = self._arrow()[0].column_names
            missing = [column for column in columns if column not in names]
            if missing:
                raise ValueError(f"no column {', '.join(map(repr, missing))} (the table has {names})")
        self._columns: list[str] | None = columns
        self._table: Any = None
        self._indices: Any = None

    def _arrow(self) -> tuple[Any, Any]:
        """(table, row indices or None) of the data, in this process."""
        data = self._data
        if _is_hf_dataset(data):
            table = data.data.table if hasattr(data.data, "table") else data.data
            indices = getattr(data, "_indices", None)
            return table, (None if indices is None else indices.column(0))
        return data, None

    def _ready(self) -> tuple[Any, Any]:
        if self._table is None:
            table, indices = self._arrow()
            if self._columns is not None:
                table = table.select(self._columns)
            self._table, self._indices = table, indices
        return self._table, self._indices

    def __len__(self) -> int:
        table, indices = self._ready()
        return len(table) if indices is None else len(indices)

    @property
    def schema(self) -> Any:
        return self._ready()[0].schema

    @property
    def record_bytes(self) -> int:
        """Mean bytes of a row in memory."""
        table = self._ready()[0]
        return max(1, -(-int(table.nbytes) // max(1, len(table))))

    @property
    def read_unit(self) -> int:
        """Rows of the smallest read: one (a slice of a table in memory or mapped)."""
        return 1

    def __repr__(self) -> str:
        return f"ArrowRecords({type(self._data).__name__}, rows={len(self)})"

    def __call__(self, start: int, stop: int) -> Any:
        """Rows ``[start, stop)`` as a ``pyarrow.Table``."""
        table, indices = self._ready()
        first, last = _range(start, stop, len(table) if indices is None else len(indices))
        if indices is None:
            return table.slice(first, last - first)
        return table.take(indices.slice(first, last - first))

    def __getstate__(self) -> dict[str, Any]:
        return {"_data": self._data, "_columns": self._columns}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._data, self._columns = state["_data"], state["_columns"]
        self._table = self._indices = None


def _is_hf_dataset(data: Any) -> bool:
    return type(data).__module__.split(".")[0] == "datasets" and hasattr(data, "data") and hasattr(data, "_indices")
