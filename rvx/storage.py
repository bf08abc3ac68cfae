"""Ready-made ``read(start, stop)`` functions for `BlockReader`: fixed-size
records in a local file, a ``.npy`` file, and objects behind HTTP(S) URLs or
an S3-compatible endpoint.

Each is a small picklable object: it opens its file or client lazily, in the
process that calls it, and pickling drops the open handle, so a copy sent to
a spawned DataLoader worker opens its own (obstore's client does not survive
a fork: see `ObjectRecords`). Calls are safe from several
threads at once (``os.pread`` has no shared file position; the object-store
client is one per process, shared by its threads). ``len()`` is the number of
records, so the object also serves as `RVXShuffle`'s dataset.

A read returns a new, writable NumPy array of ``stop - start`` records: shape
``(count, *shape)`` of `dtype`, or ``(count, record_bytes)`` bytes (uint8).
Errors name the file or object and the byte range; fewer bytes than asked
for is an error, never a shorter array.

The remote reads use obstore (``pip install 'rvx-native[remote]'``), which
is imported only when a remote read object is made.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ._common import integer
from ._transport import DEFAULT_RETRIES, DEFAULT_TIMEOUT, FileSource, Shards, _obstore, open_sources, regular_file

__all__ = ["DEFAULT_RETRIES", "DEFAULT_TIMEOUT", "FileRecords", "NpyRecords", "ObjectRecords"]


class _Format:
    """What one record is: `dtype` in `shape`, `record_bytes` bytes."""

    __slots__ = ("dtype", "shape", "record_bytes")

    dtype: np.dtype[Any]
    shape: tuple[int, ...]

    def __init__(self, record_bytes: int | None, dtype: npt.DTypeLike | None, shape: Sequence[int]) -> None:
        if dtype is None:
            if record_bytes is None:
                raise TypeError("give the record size: record_bytes=N, or dtype= (with shape= for arrays)")
            if _shape(shape) != ():
                raise TypeError("shape needs dtype: record_bytes alone means records of record_bytes uint8")
            self.dtype, self.shape = np.dtype(np.uint8), (_count("record_bytes", record_bytes, 1),)
        else:
            self.dtype = np.dtype(dtype)
            self.shape = tuple(_count("shape", extent, 0) for extent in _shape(shape))
            if self.dtype.hasobject:
                raise ValueError(f"dtype {self.dtype} holds Python objects, which are not stored as bytes")
        self.record_bytes = self.dtype.itemsize * int(np.prod(self.shape, dtype=np.int64))
        if self.record_bytes < 1:
            raise ValueError(f"records of dtype {self.dtype} and shape {self.shape} have no bytes")
        if record_bytes is not None and record_bytes != self.record_bytes:
            raise ValueError(f"record_bytes is {record_bytes} but dtype {self.dtype} in shape {self.shape} "
                             f"takes {self.record_bytes} bytes")

    def empty(self, count: int) -> tuple[npt.NDArray[Any], memoryview]:
        """An array for `count` records and its bytes, writable."""
        records = np.empty((count, *self.shape), dtype=self.dtype)
        return records, memoryview(records.reshape(-1).view(np.uint8))

    def describe(self) -> str:
        if self.dtype == np.uint8 and len(self.shape) == 1:
            return f"record_bytes={self.record_bytes}"
        return f"dtype={self.dtype}, shape={self.shape}"


def _shape(shape: object) -> tuple[Any, ...]:
    if isinstance(shape, (str, bytes)) or not isinstance(shape, Sequence):
        raise TypeError(f"shape must be a sequence of integers (a tuple such as (3, 32, 32)), "
                        f"not {type(shape).__name__}")
    return tuple(shape)


def _count(name: str, value: object, minimum: int) -> int:
    return integer(name, value, minimum, sys.maxsize)


class _Records:
    """What the read objects share: the record format, the record count and
    the range check."""

    __slots__ = ("_format", "_length")

    _format: _Format
    _length: int

    def __len__(self) -> int:
        """The number of records."""
        return self._length

    @property
    def dtype(self) -> np.dtype[Any]:
        """The dtype of the arrays a read returns."""
        return self._format.dtype

    @property
    def shape(self) -> tuple[int, ...]:
        """The shape of one record (a read returns ``(count, *shape)``)."""
        return self._format.shape

    @property
    def record_bytes(self) -> int:
        return self._format.record_bytes

    def _range(self, start: int, stop: int) -> tuple[int, int]:
        first, last = _count("start", start, 0), _count("stop", stop, 0)
        if not first <= last <= self._length:
            raise IndexError(f"records [{first}, {last}) are outside [0, {self._length})")
        return first, last

    def __call__(self, start: int, stop: int) -> npt.NDArray[Any]:
        """Records ``[start, stop)``, in a new array."""
        first, last = self._range(start, stop)
        records, buffer = self._format.empty(last - first)
        self._fill(buffer, first, last)
        return records

    def read_into(self, start: int, stop: int, out: npt.NDArray[Any]) -> None:
        """Reads records ``[start, stop)`` into `out`, a C-contiguous, writable
        array of ``(stop - start, *shape)`` of `dtype` (a slice of a larger
        buffer, say), as ``out[...] = read(start, stop)`` would without the
        new array."""
        first, last = self._range(start, stop)
        expected = (last - first, *self._format.shape)
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out must be a NumPy array, not {type(out).__name__}")
        if out.dtype != self._format.dtype or out.shape != expected:
            raise ValueError(f"out must be an array of shape {expected} and dtype {self._format.dtype} for "
                             f"records [{first}, {last}), not of shape {out.shape} and dtype {out.dtype}")
        if not (out.flags.c_contiguous and out.flags.writeable):
            raise ValueError("out must be C-contiguous and writable")
        self._fill(memoryview(out.reshape(-1).view(np.uint8)), first, last)

    def _fill(self, buffer: memoryview, first: int, last: int) -> None:
        """Reads the bytes of records ``[first, last)`` into `buffer`."""
        raise NotImplementedError


class FileRecords(_Records):
    """``read(start, stop)`` over fixed-size records stored one after the
    other in a local file, with one ``pread`` per call.

    Args:
        path: the file (a regular file: a directory, FIFO or device is refused).
        record_bytes: bytes per record; alone, records come as rows of a
            ``(count, record_bytes)`` uint8 array.
        dtype: the records' dtype (a structured dtype for records with
            fields); `shape` for records that are arrays (reads return
            ``(count, *shape)``).
        offset: bytes before the first record (a header); at most the
            file's size.
        count: records in the file; by default all whole records after
            `offset`, and the file must not end inside a record.
    """

    __slots__ = ("_source", "_offset")

    def __init__(self, path: str | os.PathLike[str], record_bytes: int | None = None, *,
                 dtype: npt.DTypeLike | None = None, shape: Sequence[int] = (), offset: int = 0,
                 count: int | None = None) -> None:
        self._format = _Format(record_bytes, dtype, shape)
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
        self._offset = _count("offset", offset, 0)
        self._source = FileSource(path)
        name, size = self._source.name, self._source.size
        if self._offset > size:
            raise ValueError(f"{name}: offset {self._offset} is past the end of the file ({size} bytes)")
        available, extra = divmod(size - self._offset, self._format.record_bytes)
        if count is None:
            if extra:
                raise ValueError(f"{name}: its {size - self._offset} bytes after offset {self._offset} are "
                                 f"not a whole number of {self._format.record_bytes}-byte records")
            count = available
        elif _count("count", count, 0) > available:
            raise ValueError(f"{name}: {count} records of {self._format.record_bytes} bytes after offset "
                             f"{self._offset} need {self._offset + count * self._format.record_bytes} bytes, "
                             f"the file has {size}")
        self._length = count

    @property
    def path(self) -> str:
        return self._source.name

    @property
    def remote(self) -> bool:
        """True when the data is read over the network (HTTP(S) or an object
        store): `BlockReader` then keeps more reads in flight by default."""
        return False

    @property
    def _path(self) -> str:
        return self._source.name

    @property
    def _fd(self) -> int | None:
        return self._source._fd

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({self._path!r}, {self._format.describe()}, offset={self._offset}, "
                f"count={self._length})")

    def _fill(self, buffer: memoryview, first: int, last: int) -> None:
        self._source.read_into(buffer, self._offset + first * self._format.record_bytes,
                               f"records {first} to {last}")

    def close(self) -> None:
        """Closes this process's descriptor; a later read opens the file again."""
        self._source.close()

    def __getstate__(self) -> dict[str, Any]:
        return {"_format": self._format, "_length": self._length, "_source": self._source, "_offset": self._offset}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)


class NpyRecords(FileRecords):
    """``read(start, stop)`` over the rows of a ``.npy`` file (its first
    axis), with one ``pread`` per call: ``read(a, b)`` equals
    ``np.load(path)[a:b]``.

    The file must be in C order (as ``np.save`` writes any C-contiguous
    array) and of a dtype without Python objects."""

    __slots__ = ()

    def __init__(self, path: str | os.PathLike[str]) -> None:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
        name = os.fspath(path)
        regular_file(name)  # before any open: a FIFO's would block
        with open(name, "rb") as file:
            try:
                np.lib.format.read_magic(file)
            except ValueError as error:
                raise ValueError(f"{name} is not a .npy file: {error}") from error
        # The header, parsed by NumPy for every format version: mapping the
        # file reads nothing but the header.
        try:
            mapped = np.load(name, mmap_mode="r")
        except ValueError as error:
            raise ValueError(f"{name} cannot be read by rows: {error}") from error
        shape, dtype, offset = mapped.shape, mapped.dtype, int(mapped.offset)
        fortran_order = mapped.ndim > 1 and not mapped.flags.c_contiguous
        del mapped
        if len(shape) == 0:
            raise ValueError(f"{name} holds a 0-d array, which has no records")
        if fortran_order:
            raise ValueError(f"{name} is stored in Fortran order, so its rows are not contiguous; save it with "
                             "np.save(path, np.ascontiguousarray(array))")
        super().__init__(name, dtype=dtype, shape=shape[1:], offset=offset, count=shape[0])

    def __repr__(self) -> str:
        return f"NpyRecords({self._path!r}, records={self._length}, {self._format.describe()})"


class ObjectRecords(_Records):
    """``read(start, stop)`` over fixed-size records stored in one or more
    objects (shards), one after the other, read by byte ranges over HTTP(S)
    or from an S3-compatible store through obstore.

    A read makes one range request per shard it touches, and checks the
    size the response reports against the shard's: a shard that changed
    size since (or a stale `sizes` entry) is an error naming it and both
    sizes. The client is made in the process that reads, one per store, and
    shared by its threads. obstore's client does not survive a fork: a
    process forked after this one read through it cannot read (it raises at
    once, where obstore would hang); start DataLoader workers with spawn or
    forkserver, or make no read in the parent before they fork.

    Args:
        urls: the shards in order: ``https://host/path``, ``http://...``,
            ``s3://bucket/key`` (obstore's other schemes, ``gs://``,
            ``az://``, also work). Each holds a whole number of records.
        record_bytes, dtype, shape: the record format, as for `FileRecords`.
        sizes: the shards' sizes in bytes, if known; otherwise each shard is
            asked for its size (a HEAD request) here, from a short-lived
            child process, so that this process can still fork workers.
        endpoint_url: the endpoint of an S3-compatible store (MinIO, Ceph,
            R2...) for ``s3://`` URLs. Credentials, region and (without this
            argument) the endpoint come from obstore's usual environment
            variables (``AWS_ACCESS_KEY_ID``, ``AWS_SECRET_ACCESS_KEY``,
            ``AWS_REGION``, ``AWS_ENDPOINT_URL``, ...), never from here.
        timeout: seconds each request may take before it fails (finite, at
            most a day).
        retries: attempts after the first for a request that failed with a
            connection error, a server error or a timeout.
        config: further store settings passed to ``obstore.store.from_url``
            (for example ``{"region": "eu-west-1"}``).
    """

    __slots__ = ("_shards",)

    def __init__(self, urls: str | Sequence[str], record_bytes: int | None = None, *,
                 dtype: npt.DTypeLike | None = None, shape: Sequence[int] = (), sizes: Sequence[int] | None = None,
                 endpoint_url: str | None = None, timeout: float = DEFAULT_TIMEOUT, retries: int = DEFAULT_RETRIES,
                 config: Mapping[str, str] | None = None) -> None:
        _obstore()  # fails here, not in a worker, when obstore is missing
        self._format = _Format(record_bytes, dtype, shape)
        if isinstance(urls, str):
            urls = [urls]
        if not isinstance(urls, Sequence) or isinstance(urls, bytes):
            raise TypeError(f"urls must be a URL or a sequence of URLs, not {type(urls).__name__}")
        for url in urls:
            if not isinstance(url, str):
                raise TypeError(f"urls must be strings, not {type(url).__name__}")
            if "://" not in url:
                raise ValueError(f"{url!r} is not an object's URL (scheme://host-or-bucket/path, no query)")
        if not urls:
            raise ValueError("urls must name at least one object")
        sources = open_sources(urls, sizes=sizes, endpoint_url=endpoint_url, timeout=timeout, retries=retries,
                               config=config, name="urls")
        total = 0
        for source in sources:
            records, extra = divmod(source.size, self._format.record_bytes)
            if extra:
                raise ValueError(f"{source.name}: its {source.size} bytes are not a whole number of "
                                 f"{self._format.record_bytes}-byte records")
            total += records
        self._shards = Shards(sources)
        self._length = total

    @property
    def urls(self) -> list[str]:
        return [source.name for source in self._shards.sources]

    @property
    def remote(self) -> bool:
        """True when the data is read over the network (HTTP(S) or an object
        store): `BlockReader` then keeps more reads in flight by default."""
        return True

    def __repr__(self) -> str:
        urls = self.urls
        shown = repr(urls[0]) if len(urls) == 1 else f"[{urls[0]!r}, ... {len(urls)} objects]"
        return f"ObjectRecords({shown}, {self._format.describe()}, records={self._length})"

    def _fill(self, buffer: memoryview, first: int, last: int) -> None:
        # One range request per shard the records lie in.
        self._shards.read_into(buffer, first * self._format.record_bytes, f"records {first} to {last}")

    def cancel(self) -> None:
        """Makes this process's later requests fail at once (see
        `Source.cancel`), so that threads still waiting to read give up;
        `reset` undoes it."""
        self._shards.cancel()

    def reset(self) -> None:
        self._shards.reset()

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in ("_format", "_length", *self.__slots__)}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
