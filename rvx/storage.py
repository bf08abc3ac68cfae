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

import bisect
import json
import os
import subprocess
import sys
import threading
from collections.abc import Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from datetime import timedelta
from typing import Any, Final
from urllib.parse import urlsplit

import numpy as np
import numpy.typing as npt

from ._common import integer

__all__ = ["FileRecords", "NpyRecords", "ObjectRecords"]

#: Seconds a remote request may take (each attempt) unless told otherwise.
DEFAULT_TIMEOUT: Final = 30.0
#: Attempts after the first one for a failed remote request (connection
#: errors, server errors, timeouts), unless told otherwise.
DEFAULT_RETRIES: Final = 2
# Size requests (HEAD) made at once when the shards' sizes are looked up.
_HEAD_CONCURRENCY: Final = 16


class _Format:
    """What one record is: `dtype` in `shape`, `record_bytes` bytes."""

    __slots__ = ("dtype", "shape", "record_bytes")

    dtype: np.dtype[Any]
    shape: tuple[int, ...]

    def __init__(self, record_bytes: int | None, dtype: npt.DTypeLike | None, shape: Sequence[int]) -> None:
        if dtype is None:
            if record_bytes is None:
                raise TypeError("give the record size: record_bytes=N, or dtype= (with shape= for arrays)")
            if tuple(shape) != ():
                raise TypeError("shape needs dtype: record_bytes alone means records of record_bytes uint8")
            self.dtype, self.shape = np.dtype(np.uint8), (_count("record_bytes", record_bytes, 1),)
        else:
            self.dtype = np.dtype(dtype)
            self.shape = tuple(_count("shape", extent, 0) for extent in shape)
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


class FileRecords(_Records):
    """``read(start, stop)`` over fixed-size records stored one after the
    other in a local file, with one ``pread`` per call.

    Args:
        path: the file.
        record_bytes: bytes per record; alone, records come as rows of a
            ``(count, record_bytes)`` uint8 array.
        dtype: the records' dtype (a structured dtype for records with
            fields); `shape` for records that are arrays (reads return
            ``(count, *shape)``).
        offset: bytes before the first record (a header).
        count: records in the file; by default all whole records after
            `offset`, and the file must not end inside a record.
    """

    __slots__ = ("_path", "_offset", "_fd", "_pid", "_lock")

    def __init__(self, path: str | os.PathLike[str], record_bytes: int | None = None, *,
                 dtype: npt.DTypeLike | None = None, shape: Sequence[int] = (), offset: int = 0,
                 count: int | None = None) -> None:
        self._format = _Format(record_bytes, dtype, shape)
        self._path = os.fspath(path)
        self._offset = _count("offset", offset, 0)
        size = os.stat(self._path).st_size
        available, extra = divmod(max(size - self._offset, 0), self._format.record_bytes)
        if count is None:
            if extra:
                raise ValueError(f"{self._path}: its {size - self._offset} bytes after offset {self._offset} are "
                                 f"not a whole number of {self._format.record_bytes}-byte records")
            count = available
        elif _count("count", count, 0) > available:
            raise ValueError(f"{self._path}: {count} records of {self._format.record_bytes} bytes after offset "
                             f"{self._offset} need {self._offset + count * self._format.record_bytes} bytes, "
                             f"the file has {size}")
        self._length = count
        self._fd: int | None = None
        self._pid = 0
        self._lock = threading.Lock()

    @property
    def path(self) -> str:
        return self._path

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({self._path!r}, {self._format.describe()}, offset={self._offset}, "
                f"count={self._length})")

    def _file(self) -> int:
        """The file's descriptor in this process, opened on first use."""
        fd, pid = self._fd, os.getpid()
        if fd is not None and self._pid == pid:
            return fd
        with self._lock:
            if self._fd is None or self._pid != pid:
                # A forked child gets a descriptor of its own too, which a
                # close in either process cannot take from the other.
                self._fd, self._pid = os.open(self._path, os.O_RDONLY | os.O_CLOEXEC), pid
            return self._fd

    def __call__(self, start: int, stop: int) -> npt.NDArray[Any]:
        """Records ``[start, stop)``."""
        first, last = self._range(start, stop)
        records, buffer = self._format.empty(last - first)
        position = self._offset + first * self._format.record_bytes
        done, want = 0, len(buffer)
        try:
            fd = self._file()
            while done < want:
                got = os.preadv(fd, [buffer[done:]], position + done)
                if got == 0:
                    raise EOFError(f"the file ends {done} bytes into the range")
                done += got
        except (OSError, EOFError) as error:
            raise OSError(f"{self._path}: reading bytes {position} to {position + want} (records {first} to "
                          f"{last}) failed: {error}") from error
        return records

    def close(self) -> None:
        """Closes this process's descriptor; a later read opens the file again."""
        with self._lock:
            fd, self._fd = self._fd, None
            if fd is not None and self._pid == os.getpid():
                os.close(fd)

    def __del__(self) -> None:
        fd = getattr(self, "_fd", None)
        if fd is not None and self._pid == os.getpid():
            os.close(fd)

    def __getstate__(self) -> dict[str, Any]:
        return {"_format": self._format, "_length": self._length, "_path": self._path, "_offset": self._offset}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._fd, self._pid, self._lock = None, 0, threading.Lock()


class NpyRecords(FileRecords):
    """``read(start, stop)`` over the rows of a ``.npy`` file (its first
    axis), with one ``pread`` per call: ``read(a, b)`` equals
    ``np.load(path)[a:b]``.

    The file must be in C order (as ``np.save`` writes any C-contiguous
    array) and of a dtype without Python objects."""

    __slots__ = ()

    def __init__(self, path: str | os.PathLike[str]) -> None:
        name = os.fspath(path)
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


class _Shard:
    """One object: its URL, the store root it is read through and its path there."""

    __slots__ = ("url", "root", "path", "records")

    def __init__(self, url: str, root: str, path: str, records: int) -> None:
        self.url, self.root, self.path, self.records = url, root, path, records


class ObjectRecords(_Records):
    """``read(start, stop)`` over fixed-size records stored in one or more
    objects (shards), one after the other, read by byte ranges over HTTP(S)
    or from an S3-compatible store through obstore.

    A read makes one range request per shard it touches. The client is made
    in the process that reads, one per store, and shared by its threads.
    obstore's client does not survive a fork: a process forked after this
    one read through it cannot read (it raises at once, where obstore would
    hang); start DataLoader workers with spawn or forkserver, or make no
    read in the parent before they fork.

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
        timeout: seconds each request may take before it fails.
        retries: attempts after the first for a request that failed with a
            connection error, a server error or a timeout.
        config: further store settings passed to ``obstore.store.from_url``
            (for example ``{"region": "eu-west-1"}``).
    """

    __slots__ = ("_client", "_shards", "_ends")

    def __init__(self, urls: str | Sequence[str], record_bytes: int | None = None, *,
                 dtype: npt.DTypeLike | None = None, shape: Sequence[int] = (), sizes: Sequence[int] | None = None,
                 endpoint_url: str | None = None, timeout: float = DEFAULT_TIMEOUT, retries: int = DEFAULT_RETRIES,
                 config: Mapping[str, str] | None = None) -> None:
        _obstore()  # fails here, not in a worker, when obstore is missing
        self._format = _Format(record_bytes, dtype, shape)
        url_list = [urls] if isinstance(urls, str) else list(urls)
        if not url_list:
            raise ValueError("urls must name at least one object")
        located = [_split_object_url(url) for url in url_list]
        self._client = _Client(endpoint_url, timeout, _count("retries", retries, 0), dict(config or {}))
        if sizes is None:
            sizes = self._client.sizes_from_child(url_list)
        elif len(sizes) != len(url_list):
            raise ValueError(f"sizes has {len(sizes)} entries for {len(url_list)} urls")
        self._shards: list[_Shard] = []
        self._ends: list[int] = []  # records up to the end of each shard
        total = 0
        for url, (root, path), size in zip(url_list, located, sizes):
            records, extra = divmod(_count("size", size, 0), self._format.record_bytes)
            if extra:
                raise ValueError(f"{url}: its {size} bytes are not a whole number of "
                                 f"{self._format.record_bytes}-byte records")
            total += records
            self._shards.append(_Shard(url, root, path, records))
            self._ends.append(total)
        self._length = total

    @property
    def urls(self) -> list[str]:
        return [shard.url for shard in self._shards]

    def __repr__(self) -> str:
        urls = self.urls
        shown = repr(urls[0]) if len(urls) == 1 else f"[{urls[0]!r}, ... {len(urls)} objects]"
        return f"ObjectRecords({shown}, {self._format.describe()}, records={self._length})"

    def __call__(self, start: int, stop: int) -> npt.NDArray[Any]:
        """Records ``[start, stop)``: one range request per shard they lie in."""
        first, last = self._range(start, stop)
        records, buffer = self._format.empty(last - first)
        record_bytes = self._format.record_bytes
        shard = bisect.bisect_right(self._ends, first)
        done = 0
        while first < last:
            begin = self._ends[shard] - self._shards[shard].records
            end = min(last, self._ends[shard])
            piece = self._client.get(self._shards[shard], (first - begin) * record_bytes, (end - begin) * record_bytes)
            buffer[done:done + len(piece)] = piece
            done += len(piece)
            first, shard = end, shard + 1
        return records

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in ("_format", "_length", *self.__slots__)}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)


# The process in which this module first made an obstore client. obstore's
# requests are carried by threads of a runtime made once per process, which
# a forked child does not have: its requests would wait for ever.
_runtime_pid: int | None = None
_runtime_lock = threading.Lock()


def _runtime_here() -> None:
    """Refuses, at once, to use obstore in a process forked after its parent used it."""
    global _runtime_pid
    with _runtime_lock:
        if _runtime_pid is None:
            _runtime_pid = os.getpid()
        elif _runtime_pid != os.getpid():
            raise RuntimeError(
                f"rvx.ObjectRecords cannot read in this process: it was forked from process {_runtime_pid} after "
                "that one read through obstore, whose client does not survive a fork (its requests would hang). "
                "Start DataLoader workers with multiprocessing_context='spawn' or 'forkserver', or make no read "
                "in the parent before the workers start.")


class _Client:
    """How to reach the stores (picklable) and this process's clients, one
    per store root, made on first use."""

    __slots__ = ("_options", "_stores", "_pid", "_lock")

    def __init__(self, endpoint_url: str | None, timeout: float, retries: int, config: dict[str, str]) -> None:
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"timeout must be a positive number of seconds, got {timeout!r}")
        self._options: dict[str, Any] = {"endpoint_url": endpoint_url, "timeout": float(timeout), "retries": retries,
                         "config": config}
        self._stores: dict[str, Any] = {}
        self._pid = 0
        self._lock = threading.Lock()

    def _store(self, root: str) -> Any:
        pid = os.getpid()
        store = self._stores.get(root) if self._pid == pid else None
        if store is not None:
            return store
        with self._lock:
            if self._pid != pid:
                self._stores, self._pid = {}, pid
            store = self._stores.get(root)
            if store is None:
                _runtime_here()
                store = self._stores[root] = self._connect(root)
            return store

    def _connect(self, root: str) -> Any:
        endpoint_url: str | None = self._options["endpoint_url"]
        timeout: float = self._options["timeout"]
        retries: int = self._options["retries"]
        scheme = urlsplit(root).scheme
        config: dict[str, str] = dict(self._options["config"])
        plain_http = scheme == "http"
        if scheme in ("s3", "s3a"):
            if endpoint_url is not None:
                config["endpoint"] = endpoint_url
            else:  # an endpoint from the environment, as obstore reads it
                endpoint_url = next((os.environ[name] for name in ("AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL",
                                                                   "AWS_ENDPOINT") if os.environ.get(name)), "")
            plain_http = endpoint_url.startswith("http://")
        client: dict[str, Any] = {"timeout": timedelta(seconds=timeout),
                                  "connect_timeout": timedelta(seconds=min(timeout, 10.0))}
        if plain_http:
            client["allow_http"] = True
        retry = {"max_retries": retries, "retry_timeout": timedelta(seconds=timeout * (retries + 1)),
                 "backoff": {"init_backoff": timedelta(milliseconds=100), "max_backoff": timedelta(seconds=2),
                             "base": 2}}
        return _obstore().store.from_url(root, config=config or None, client_options=client, retry_config=retry)

    def get(self, shard: _Shard, low: int, high: int) -> memoryview:
        """Bytes [low, high) of a shard, all of them."""
        where = f"bytes {low} to {high}"
        store = self._store(shard.root)
        try:
            data = memoryview(_obstore().get_range(store, shard.path, start=low, end=high))
        except Exception as error:
            raise _failure(shard.url, f"reading {where}", error) from error
        if len(data) != high - low:
            raise OSError(f"{shard.url}: short read of {where}: got {len(data)} bytes")
        return data

    def sizes(self, urls: list[str]) -> list[int]:
        """The objects' sizes in bytes, asked for a few at a time."""
        obstore = _obstore()

        def size(url: str) -> int:
            root, path = _split_object_url(url)
            store = self._store(root)
            try:
                return int(obstore.head(store, path)["size"])
            except Exception as error:
                raise _failure(url, "asking for its size", error) from error

        with ThreadPoolExecutor(min(_HEAD_CONCURRENCY, len(urls))) as pool:
            return list(pool.map(size, urls))

    def sizes_from_child(self, urls: list[str]) -> list[int]:
        """`sizes`, asked from a short-lived child process unless obstore
        already runs in this one: a process that never used obstore can
        still fork workers that read."""
        if _runtime_pid == os.getpid():
            return self.sizes(urls)
        request = json.dumps({"path": os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "urls": urls,
                              "options": self._options})
        code = ("import json, sys; request = json.load(sys.stdin); sys.path.insert(0, request['path']); "
                "from rvx.storage import _sizes_main; _sizes_main(request)")
        deadline = 60 + self._options["timeout"] * (self._options["retries"] + 1) * -(-len(urls) // _HEAD_CONCURRENCY)
        what = f"asking for the sizes of {len(urls)} objects ({urls[0]}, ...)"
        try:
            child = subprocess.run([sys.executable, "-c", code], input=request, capture_output=True, text=True,
                                   timeout=deadline)
        except subprocess.TimeoutExpired as error:
            raise OSError(f"{what} took more than {deadline:.0f} s") from error
        try:
            answer = json.loads(child.stdout.strip().splitlines()[-1])
        except (IndexError, ValueError):
            raise OSError(f"{what} failed in a child process (exit code {child.returncode}): "
                          f"{child.stderr.strip()[-2000:]}") from None
        if "sizes" in answer:
            return [int(size) for size in answer["sizes"]]
        raise (FileNotFoundError if answer["missing"] else OSError)(answer["error"])

    def __getstate__(self) -> dict[str, Any]:
        return {"_options": self._options}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._options = state["_options"]
        self._stores, self._pid, self._lock = {}, 0, threading.Lock()


def _sizes_main(request: dict[str, Any]) -> None:
    """The child process of `_Client.sizes_from_child`: one line of JSON out."""
    options = request["options"]
    client = _Client(options["endpoint_url"], options["timeout"], options["retries"], options["config"])
    try:
        answer: dict[str, Any] = {"sizes": client.sizes(request["urls"])}
    except OSError as error:
        answer = {"error": str(error), "missing": isinstance(error, FileNotFoundError)}
    print(json.dumps(answer))


def _obstore() -> Any:
    try:
        import obstore
        import obstore.exceptions
        import obstore.store
    except ImportError as error:
        raise ImportError("rvx.ObjectRecords reads through obstore, which is not installed: "
                          "pip install 'rvx-native[remote]' (or pip install obstore)") from error
    return obstore


def _split_object_url(url: str) -> tuple[str, str]:
    """(store root, path in the store) of an object's URL."""
    if not isinstance(url, str):
        raise TypeError(f"urls must be strings, not {type(url).__name__}")
    parts = urlsplit(url)
    path = parts.path.lstrip("/")
    if not parts.scheme or not parts.netloc or not path or parts.query or parts.fragment:
        raise ValueError(f"{url!r} is not an object's URL (scheme://host-or-bucket/path, no query)")
    return f"{parts.scheme}://{parts.netloc}", path


def _failure(url: str, doing: str, error: BaseException) -> OSError:
    """An error naming the object and what was asked of it; a missing object
    is a FileNotFoundError."""
    missing = isinstance(error, (FileNotFoundError, _obstore().exceptions.NotFoundError))
    kind = FileNotFoundError if missing else OSError
    detail = str(error).strip().splitlines()
    return kind(f"{url}: {'not found, ' if missing else ''}{doing} failed: {detail[0] if detail else error!r}")
