"""Byte ranges of local files and remote objects, and of lists of them read
as one address space: the layer every ready-made read sits on.

    source = open_source("data/part-0.bin")           # or "https://host/p", "s3://bucket/key"
    source.size, source.version                       # bytes; mtime_ns or ETag, to tell a changed file
    source.read(100, 164)                             # 64 bytes: a new, writable uint8 array
    shards = Shards(open_sources(["a.bin", "b.bin"]))
    shards.read(shards.bounds[1] - 8, shards.bounds[1] + 8)   # one request per source touched

A source is a small picklable value: it opens its file or client lazily, in
the process that reads, and pickling drops them, so a copy sent to a spawned
process opens its own. Reads are safe from several threads at once
(``os.preadv`` has no shared file position; a process's object-store clients
are shared by its threads). A read gives exactly the bytes asked for or
raises an OSError naming the source and the byte range.

Local files must be regular files: a FIFO, a device or a directory is
refused when the source is made, and a FIFO is never opened (its ``open``
would block until a writer came).

Remote objects are read through obstore, imported only when a remote source
is made. Each response reports the object's size, which is checked against
the size the source was made with, so a stale size is an error rather than
records taken from the wrong place.
"""

from __future__ import annotations

import bisect
import ipaddress
import json
import math
import os
import re
import stat
import subprocess
import sys
import threading
from collections.abc import Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from datetime import timedelta
from typing import Any, ClassVar, Final
from urllib.parse import urlsplit

import numpy as np
import numpy.typing as npt

__all__ = ["DEFAULT_RETRIES", "DEFAULT_TIMEOUT", "FileSource", "ObjectSource", "Shards", "Source", "open_source",
           "open_sources"]

#: Seconds a remote request may take (each attempt) unless told otherwise.
DEFAULT_TIMEOUT: Final = 30.0
#: Attempts after the first one for a failed remote request (connection
#: errors, server errors, timeouts), unless told otherwise.
DEFAULT_RETRIES: Final = 2
# The longest timeout taken: one day. Longer ones are surely a mistake (and
# infinity overflows the clients' clocks).
_MAX_TIMEOUT: Final = 86_400.0
_MAX_RETRIES: Final = 100
# Size requests (HEAD) made at once when sizes are looked up.
_HEAD_CONCURRENCY: Final = 16
#: A range of an object longer than this is fetched as parts of this size,
#: `PARTS_IN_FLIGHT` at a time: one connection carries a few hundred MB/s at
#: best, and a row group or a shard read whole can be hundreds of MiB.
PART_BYTES = 16 << 20
PARTS_IN_FLIGHT: Final = 8
# The URL schemes obstore reads; anything else is refused when a source is made.
REMOTE_SCHEMES: Final = frozenset({"http", "https", "s3", "s3a", "gs", "az", "abfs", "abfss", "adl", "azure"})

Bytes = npt.NDArray[np.uint8]


def is_remote(location: object) -> bool:
    """Whether `location` is a URL (``scheme://...``) rather than a local path."""
    return isinstance(location, str) and "://" in location


class Source:
    """Bytes ``[0, size)`` of one file or object."""

    __slots__ = ("name", "size", "version")

    name: str
    size: int
    version: int | str | None
    #: Read over the network (a request per read), not from a local file.
    remote: ClassVar[bool] = False

    def read(self, start: int, stop: int, what: str = "") -> Bytes:
        """Bytes ``[start, stop)``: a new, writable uint8 array of exactly
        that length. `what` (``"records 4 to 9"``) is added to an error."""
        buffer = np.empty(_range(self, start, stop), dtype=np.uint8)
        self.read_into(buffer, start, what)
        return buffer

    def read_into(self, buffer: Any, offset: int, what: str = "") -> None:
        """Fills the writable `buffer` (any buffer of bytes) with the bytes
        from `offset` on."""
        raise NotImplementedError

    def cancel(self) -> None:
        """Makes every later request to this source's store in this process
        fail at once with an OSError saying it was cancelled, until `reset`:
        threads with reads left give up instead of each waiting out its
        timeout and retries (a request already sent ends within its own
        timeout). Local reads, which take microseconds, are not affected."""

    def reset(self) -> None:
        """Undoes `cancel`."""

    def close(self) -> None:
        """Drops this process's handle; a later read opens it again."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.name!r}, size={self.size})"


def _range(source: Source, start: int, stop: int) -> int:
    if not 0 <= start <= stop <= source.size:
        raise IndexError(f"{source.name}: bytes {start} to {stop} are outside [0, {source.size})")
    return stop - start


def _where(start: int, stop: int, what: str) -> str:
    return f"bytes {start} to {stop}" + (f" ({what})" if what else "")


# ----------------------------------------------------------------- local files

def regular_file(path: str, what: str = "") -> os.stat_result:
    """The file's status, refusing anything but a regular file by name."""
    info = os.stat(path)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(f"{path} is a directory, not a file{what}")
    if not stat.S_ISREG(info.st_mode):
        kind = ("a FIFO" if stat.S_ISFIFO(info.st_mode) else "a socket" if stat.S_ISSOCK(info.st_mode)
                else "a device" if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode) else "not a regular file")
        raise ValueError(f"{path} is {kind}, which cannot be read by offset: give a regular file{what}")
    return info


class FileSource(Source):
    """A local regular file, read with ``os.preadv``."""

    __slots__ = ("_fd", "_pid", "_lock")

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.name = os.fspath(path)
        if not isinstance(self.name, str):
            raise TypeError(f"paths must be str or os.PathLike[str], not {type(path).__name__}")
        info = regular_file(self.name)
        self.size, self.version = info.st_size, info.st_mtime_ns
        self._fd: int | None = None
        self._pid = 0
        self._lock = threading.Lock()

    def _file(self) -> int:
        """The file's descriptor in this process, opened on first use."""
        fd, pid = self._fd, os.getpid()
        if fd is not None and self._pid == pid:
            return fd
        with self._lock:
            if self._fd is None or self._pid != pid:
                # O_NONBLOCK: were the path a FIFO by now, open must not wait
                # for a writer (it changes nothing for a regular file).
                fd = os.open(self.name, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    os.close(fd)
                    raise OSError(f"{self.name} is no longer a regular file")
                # A forked child gets a descriptor of its own too, which a
                # close in either process cannot take from the other.
                self._fd, self._pid = fd, pid
            return self._fd

    def read_into(self, buffer: Any, offset: int, what: str = "") -> None:
        view = memoryview(buffer).cast("B")
        want = len(view)
        done = 0
        try:
            fd = self._file()
            while done < want:
                got = os.preadv(fd, [view[done:]], offset + done)
                if got == 0:
                    raise EOFError(f"the file ends {done} bytes into the range")
                done += got
        except (OSError, EOFError) as error:
            raise OSError(f"{self.name}: reading {_where(offset, offset + want, what)} failed: {error}") from error

    def stat(self) -> os.stat_result:
        """The file's status now (to tell whether it changed since)."""
        return os.stat(self.name)

    def close(self) -> None:
        with self._lock:
            fd, self._fd = self._fd, None
            if fd is not None and self._pid == os.getpid():
                os.close(fd)

    def __del__(self) -> None:
        fd = getattr(self, "_fd", None)
        if fd is not None and self._pid == os.getpid():
            os.close(fd)

    def __getstate__(self) -> dict[str, Any]:
        return {"name": self.name, "size": self.size, "version": self.version}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._fd, self._pid, self._lock = None, 0, threading.Lock()


# -------------------------------------------------------------- remote objects

class StoreOptions:
    """How to reach the stores: checked when made, so that a bad endpoint,
    timeout or config is refused by name at once, never in a worker."""

    __slots__ = ("endpoint_url", "timeout", "retries", "config", "_key")

    def __init__(self, endpoint_url: str | None = None, timeout: float = DEFAULT_TIMEOUT,
                 retries: int = DEFAULT_RETRIES, config: Mapping[str, str] | None = None) -> None:
        if endpoint_url is not None:
            if not isinstance(endpoint_url, str):
                raise TypeError(f"endpoint_url must be a str, not {type(endpoint_url).__name__}")
            _check_endpoint(endpoint_url)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
        if not (timeout > 0 and math.isfinite(timeout) and timeout <= _MAX_TIMEOUT):
            raise ValueError(f"timeout must be a positive, finite number of seconds up to {_MAX_TIMEOUT:.0f}, "
                             f"got {timeout!r}")
        if isinstance(retries, bool) or not isinstance(retries, int):
            raise TypeError(f"retries must be an integer, not {type(retries).__name__}")
        if not 0 <= retries <= _MAX_RETRIES:
            raise ValueError(f"retries must be from 0 to {_MAX_RETRIES}, got {retries}")
        if config is None:
            config = {}
        if not isinstance(config, Mapping):
            raise TypeError(f"config must be a mapping of setting names to strings, not {type(config).__name__}")
        for key, value in config.items():
            if not isinstance(key, str) or not isinstance(value, str):
                raise TypeError(f"config must map strings to strings, got {key!r}: {value!r}")
        self.endpoint_url, self.timeout, self.retries = endpoint_url, float(timeout), retries
        self.config = dict(config)
        self._key = json.dumps([endpoint_url, self.timeout, retries, sorted(self.config.items())])

    def as_json(self) -> dict[str, Any]:
        return {"endpoint_url": self.endpoint_url, "timeout": self.timeout, "retries": self.retries,
                "config": self.config}

    def __getstate__(self) -> dict[str, Any]:
        return self.as_json()

    def __setstate__(self, state: dict[str, Any]) -> None:
        StoreOptions.__init__(self, **state)


def _check_endpoint(url: str) -> None:
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 - raises ValueError for a port that is not a number in range
        host = parts.hostname
    except ValueError as error:
        raise ValueError(f"endpoint_url {url!r} is not a URL: {error}") from None
    if parts.scheme not in ("http", "https") or not host:
        raise ValueError(f"endpoint_url {url!r} must be an http:// or https:// URL with a host")
    if not _valid_host(host):
        raise ValueError(f"endpoint_url {url!r}: {host!r} is not a host name or address")


_LABEL: Final = re.compile(r"(?!-)[a-z0-9-]{1,63}(?<!-)")


def _valid_host(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        pass
    try:
        ascii_host = host.encode("idna").decode("ascii")
    except UnicodeError:
        return False
    labels = ascii_host.rstrip(".").split(".")
    return len(ascii_host) <= 253 and all(_LABEL.fullmatch(label) for label in labels)


def split_url(url: object) -> tuple[str, str]:
    """(store root, path in the store) of an object's URL, checked."""
    if not isinstance(url, str):
        raise TypeError(f"urls must be strings, not {type(url).__name__}")
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018
    except ValueError as error:
        raise ValueError(f"{url!r} is not an object's URL: {error}") from None
    path = parts.path.lstrip("/")
    if not parts.scheme or not parts.netloc or not path or parts.query or parts.fragment:
        raise ValueError(f"{url!r} is not an object's URL (scheme://host-or-bucket/path, no query)")
    if parts.scheme.lower() not in REMOTE_SCHEMES:
        raise ValueError(f"{url!r}: the scheme {parts.scheme!r} is not read; use one of "
                         f"{', '.join(sorted(REMOTE_SCHEMES))}")
    return f"{parts.scheme}://{parts.netloc}", path


# The process in which this module first made a request through obstore.
# obstore's requests are carried by threads of a runtime made once per
# process, which a forked child does not have: its requests would wait for ever.
_runtime_pid: int | None = None
_runtime_lock = threading.Lock()
# This process's stores, one per (root, options), shared by every source.
_stores: dict[tuple[str, str], Any] = {}
_stores_pid = 0


def _runtime_here() -> None:
    """Refuses, at once, to use obstore in a process forked after its parent used it."""
    global _runtime_pid
    with _runtime_lock:
        if _runtime_pid is None:
            _runtime_pid = os.getpid()
        elif _runtime_pid != os.getpid():
            raise RuntimeError(
                f"rvx cannot read objects in this process: it was forked from process {_runtime_pid} after "
                "that one read through obstore, whose client does not survive a fork (its requests would hang). "
                "Start DataLoader workers with multiprocessing_context='spawn' or 'forkserver', or make no read "
                "in the parent before the workers start.")


def _store(root: str, options: StoreOptions) -> Any:
    global _stores, _stores_pid
    key = (root, options._key)
    pid = os.getpid()
    store = _stores.get(key) if _stores_pid == pid else None
    if store is not None:
        return store
    with _runtime_lock:
        if _stores_pid != pid:
            _stores, _stores_pid = {}, pid
        store = _stores.get(key)
    if store is None:
        _runtime_here()
        store = _connect(root, options)
        with _runtime_lock:
            store = _stores.setdefault(key, store)
    return store


def _connect(root: str, options: StoreOptions) -> Any:
    endpoint_url = options.endpoint_url
    scheme = urlsplit(root).scheme.lower()
    config = dict(options.config)
    plain_http = scheme == "http"
    if scheme in ("s3", "s3a"):
        if endpoint_url is not None:
            config["endpoint"] = endpoint_url
        else:  # an endpoint from the environment, as obstore reads it
            endpoint_url = next((os.environ[name] for name in ("AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL",
                                                               "AWS_ENDPOINT") if os.environ.get(name)), "")
        plain_http = endpoint_url.startswith("http://")
    timeout = options.timeout
    client: dict[str, Any] = {"timeout": timedelta(seconds=timeout),
                              "connect_timeout": timedelta(seconds=min(timeout, 10.0))}
    if plain_http:
        client["allow_http"] = True
    retry = {"max_retries": options.retries, "retry_timeout": timedelta(seconds=timeout * (options.retries + 1)),
             "backoff": {"init_backoff": timedelta(milliseconds=100), "max_backoff": timedelta(seconds=2),
                         "base": 2}}
    try:
        return _obstore().store.from_url(root, config=config or None, client_options=client, retry_config=retry)
    except BaseException as error:  # obstore's own types, and Rust panics, which are not Exceptions
        if isinstance(error, (KeyboardInterrupt, SystemExit)):
            raise
        raise _translated(error, f"{root}: making its store with endpoint_url={options.endpoint_url!r} "
                                 f"and config={options.config!r}", ValueError) from None


_obstore_module: Any = None


def _obstore() -> Any:
    global _obstore_module
    if _obstore_module is not None:
        return _obstore_module
    try:
        import obstore
        import obstore.exceptions
        import obstore.store
    except ImportError as error:
        raise ImportError("rvx reads remote objects through obstore, which is not installed: "
                          "pip install 'rvx-native[remote]' (or pip install obstore)") from error
    _obstore_module = obstore
    return obstore


def _first_line(error: BaseException) -> str:
    full = str(error)
    lines = [line.strip() for line in full.strip().splitlines() if line.strip()]
    text = lines[0] if lines else type(error).__name__
    text = text if len(text) <= 300 else text[:300] + "..."
    # The store's first line says only "error sending request" when a
    # request ran out of its time; the kind is in the debug text below it.
    if "timed out" not in text.lower() and ("kind: Timeout" in full or "TimedOut" in full):
        text += " (the request timed out)"
    return text


def _translated(error: BaseException, doing: str, kind: type[Exception] = OSError) -> Exception:
    """An error of ours for one of obstore's (or a panic): short, no backtrace."""
    missing = isinstance(error, FileNotFoundError) or type(error).__name__ == "NotFoundError"
    if missing:
        return FileNotFoundError(f"{doing.replace(': ', ': not found, ', 1)} failed: {_first_line(error)}")
    return kind(f"{doing} failed: {_first_line(error)}")


class _Cancelled:
    """The store roots whose requests are cancelled in this process."""

    lock = threading.Lock()
    pid = 0
    roots: set[str] = set()

    @classmethod
    def check(cls, root: str, message: str) -> None:
        if cls.roots and cls.pid == os.getpid() and root in cls.roots:
            raise OSError(message)

    @classmethod
    def cancel(cls, root: str) -> None:
        with cls.lock:
            if cls.pid != os.getpid():
                cls.roots, cls.pid = set(), os.getpid()
            cls.roots.add(root)

    @classmethod
    def reset(cls, root: str) -> None:
        with cls.lock:
            if cls.pid == os.getpid():
                cls.roots.discard(root)


class ObjectSource(Source):
    """An object behind an HTTP(S) URL or in an object store, read by ranges
    through obstore; made by `open_source` or `open_sources`."""

    __slots__ = ("_root", "_path", "_options", "_checked")

    remote: ClassVar[bool] = True

    def __init__(self, url: str, size: int, version: str | None, options: StoreOptions) -> None:
        self._root, self._path = split_url(url)
        self.name, self.size, self.version, self._options = url, size, version, options
        self._checked = 0  # the process in which a response confirmed the size

    def read_into(self, buffer: Any, offset: int, what: str = "") -> None:
        view = memoryview(buffer).cast("B")
        want = len(view)
        if want == 0:  # a zero-length range is an error for the stores
            return
        if want <= PART_BYTES:
            view[:] = self.fetch(offset, offset + want, what)
            return
        # The parts in threads of their own, made per call (a long read pays
        # for them many times over, and a pool kept here would not survive a
        # fork into a DataLoader worker); this thread fetches the first.
        bounds = list(range(0, want, PART_BYTES)) + [want]

        def part(k: int) -> None:
            low, high = bounds[k], bounds[k + 1]
            view[low:high] = self.fetch(offset + low, offset + high, what)

        with ThreadPoolExecutor(min(PARTS_IN_FLIGHT, len(bounds) - 2), thread_name_prefix="rvx-parts") as pool:
            rest = [pool.submit(part, k) for k in range(1, len(bounds) - 1)]
            try:
                part(0)
            except BaseException:
                for future in rest:
                    future.cancel()
                raise
            for future in rest:
                future.result()

    def fetch(self, start: int, stop: int, what: str = "") -> memoryview:
        """Bytes [start, stop) as they came (read-only), all of them, from an
        object whose size is still the one this source was made with."""
        if _Cancelled.roots:
            _Cancelled.check(self._root, f"{self.name}: reading {_where(start, stop, what)} was cancelled")
        obstore = _obstore()
        store = _store(self._root, self._options)
        pid = os.getpid()
        try:
            if self._checked == pid:
                size = self.size
                data = memoryview(obstore.get_range(store, self._path, start=start, end=stop))
            else:
                # The first read in this process takes the size the response
                # reports (a plain range read, a third faster, does not).
                result = obstore.get(store, self._path, options={"range": (start, stop)})
                size = int(result.meta["size"])
                data = memoryview(result.bytes())
        except BaseException as error:
            if isinstance(error, (KeyboardInterrupt, SystemExit)):
                raise
            where = _where(start, stop, what)
            if "416" in str(error):  # the range starts past the object's end: say what it holds
                try:
                    size = int(obstore.head(store, self._path)["size"])
                except Exception:
                    size = -1
                if 0 <= size != self.size:
                    raise self._stale(size, where) from None
            raise _translated(error, f"{self.name}: reading {where}") from None
        if size != self.size:
            raise self._stale(size, _where(start, stop, what))
        self._checked = pid
        if len(data) != stop - start:
            raise OSError(f"{self.name}: short read of {_where(start, stop, what)}: got {len(data)} bytes")
        return data

    def _stale(self, size: int, where: str) -> OSError:
        return OSError(f"{self.name}: the object holds {size} bytes, not the {self.size} it was said to hold "
                       f"(given as sizes= or looked up before it changed); reading {where} refused")

    def cancel(self) -> None:
        _Cancelled.cancel(self._root)

    def reset(self) -> None:
        _Cancelled.reset(self._root)

    def __getstate__(self) -> dict[str, Any]:
        return {"name": self.name, "size": self.size, "version": self.version, "_options": self._options,
                "_root": self._root, "_path": self._path}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._checked = 0


def _heads(urls: list[str], options: StoreOptions) -> list[tuple[int, str | None]]:
    """(size, ETag) of each object, asked for a few at a time in this process."""
    obstore = _obstore()

    def head(url: str) -> tuple[int, str | None]:
        root, path = split_url(url)
        store = _store(root, options)
        try:
            meta = obstore.head(store, path)
        except BaseException as error:
            if isinstance(error, (KeyboardInterrupt, SystemExit)):
                raise
            raise _translated(error, f"{url}: asking for its size") from None
        return int(meta["size"]), meta.get("e_tag")

    with ThreadPoolExecutor(min(_HEAD_CONCURRENCY, len(urls))) as pool:
        return list(pool.map(head, urls))


def _heads_from_child(urls: list[str], options: StoreOptions) -> list[tuple[int, str | None]]:
    """`_heads`, asked from a short-lived child process unless obstore
    already runs in this one: a process that never used obstore can still
    fork workers that read."""
    if _runtime_pid == os.getpid():
        return _heads(urls, options)
    request = json.dumps({"path": os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "urls": urls,
                          "options": options.as_json()})
    code = ("import json, sys; request = json.load(sys.stdin); sys.path.insert(0, request['path']); "
            "from rvx._transport import _heads_main; _heads_main(request)")
    deadline = 60 + options.timeout * (options.retries + 1) * -(-len(urls) // _HEAD_CONCURRENCY)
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
                      f"{child.stderr.strip()[-500:]}") from None
    if "heads" in answer:
        return [(int(size), etag) for size, etag in answer["heads"]]
    raise {"missing": FileNotFoundError, "value": ValueError}.get(answer["kind"], OSError)(answer["error"])


def _heads_main(request: dict[str, Any]) -> None:
    """The child process of `_heads_from_child`: one line of JSON out."""
    try:
        answer: dict[str, Any] = {"heads": _heads(request["urls"], StoreOptions(**request["options"]))}
    except (OSError, ValueError) as error:
        kind = "missing" if isinstance(error, FileNotFoundError) else "os" if isinstance(error, OSError) else "value"
        answer = {"error": str(error), "kind": kind}
    print(json.dumps(answer))


def read_whole(location: str, options: StoreOptions | None = None, what: str = "the whole file") -> bytes:
    """All bytes of a file or object (an index, say). An object is fetched
    from a short-lived child process unless obstore already runs in this
    one, as sizes are: a process that never used obstore can still fork
    workers that read."""
    if not is_remote(location):
        source = FileSource(location)
        try:
            return source.read(0, source.size, what).tobytes()
        finally:
            source.close()
    options = options or StoreOptions()
    split_url(location)
    if _runtime_pid == os.getpid():
        return _read_whole_here(location, options, what)
    request = json.dumps({"path": os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "url": location,
                          "options": options.as_json(), "what": what})
    code = ("import json, sys; request = json.loads(sys.argv[1]); sys.path.insert(0, request['path']); "
            "from rvx._transport import _read_whole_main; _read_whole_main(request)")
    deadline = 60 + 2 * options.timeout * (options.retries + 1)
    try:
        child = subprocess.run([sys.executable, "-c", code, request], capture_output=True, timeout=deadline)
    except subprocess.TimeoutExpired as error:
        raise OSError(f"{location}: reading {what} took more than {deadline:.0f} s") from error
    if child.returncode == 0:
        return child.stdout
    try:
        answer = json.loads(child.stderr.decode(errors="replace").strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise OSError(f"{location}: reading {what} failed in a child process (exit code {child.returncode}): "
                      f"{child.stderr.decode(errors='replace').strip()[-500:]}") from None
    raise {"missing": FileNotFoundError, "value": ValueError}.get(answer["kind"], OSError)(answer["error"])


def _read_whole_here(location: str, options: StoreOptions, what: str) -> bytes:
    (size, version), = _heads([location], options)
    return ObjectSource(location, size, version, options).read(0, size, what).tobytes() if size else b""


def _read_whole_main(request: dict[str, Any]) -> None:
    """The child process of `read_whole`: the bytes on stdout, or one line of JSON on stderr."""
    try:
        data = _read_whole_here(request["url"], StoreOptions(**request["options"]), request["what"])
    except (OSError, ValueError) as error:
        kind = "missing" if isinstance(error, FileNotFoundError) else "os" if isinstance(error, OSError) else "value"
        print(json.dumps({"error": str(error), "kind": kind}), file=sys.stderr)
        sys.exit(1)
    sys.stdout.buffer.write(data)


# ------------------------------------------------------------------ opening

def _locations(locations: object, name: str) -> list[str]:
    if isinstance(locations, (str, os.PathLike)):
        return [os.fspath(locations)]
    if not isinstance(locations, Sequence) or isinstance(locations, (bytes, bytearray)):
        raise TypeError(f"{name} must be a path or URL or a sequence of them, not {type(locations).__name__}")
    out = []
    for location in locations:
        if isinstance(location, os.PathLike):
            location = os.fspath(location)
        if not isinstance(location, str):
            raise TypeError(f"{name} must be strings or paths, not {type(location).__name__}")
        out.append(location)
    if not out:
        raise ValueError(f"{name} must name at least one file or object")
    return out


def open_sources(locations: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], *,
                 sizes: Sequence[int] | None = None, endpoint_url: str | None = None,
                 timeout: float = DEFAULT_TIMEOUT, retries: int = DEFAULT_RETRIES,
                 config: Mapping[str, str] | None = None, name: str = "sources") -> list[Source]:
    """Sources for local paths and URLs (they may be mixed). A remote
    object's size is `sizes`' entry if given (checked by every read), else
    looked up here, from a short-lived child process so that this process
    can still fork workers that read. `name` is the argument named in errors."""
    items = _locations(locations, name)
    if isinstance(sizes, np.ndarray):
        if sizes.ndim != 1 or sizes.dtype.kind not in "iu":
            raise TypeError(f"sizes must be a 1-d sequence of integers, not an array of {sizes.dtype} in shape "
                            f"{sizes.shape}")
        sizes = sizes.tolist()
    if sizes is not None:
        if not isinstance(sizes, Sequence) or isinstance(sizes, (str, bytes)):
            raise TypeError(f"sizes must be a sequence of integers (a list), not {type(sizes).__name__}")
        if len(sizes) != len(items):
            raise ValueError(f"sizes has {len(sizes)} entries for {len(items)} {name}")
        for size in sizes:
            if isinstance(size, bool) or not hasattr(type(size), "__index__"):
                raise TypeError(f"sizes must be integers, not {type(size).__name__}")
            if int(size) < 0:
                raise ValueError(f"sizes must be at least 0, got {size}")
    remote = [index for index, item in enumerate(items) if is_remote(item)]
    options = StoreOptions(endpoint_url, timeout, retries, config) if remote or endpoint_url is not None else None
    for index in remote:
        split_url(items[index])
    if remote:
        _obstore()  # fails here, not in a worker, when obstore is missing
        assert options is not None
        # Making a store sends nothing (and starts none of obstore's threads,
        # so forked workers can still read): a bad setting is refused here.
        for root in {split_url(items[index])[0] for index in remote}:
            _connect(root, options)
    heads: dict[int, tuple[int, str | None]] = {}
    if sizes is not None:
        heads = {index: (int(sizes[index]), None) for index in remote}
    elif remote:
        assert options is not None
        heads = dict(zip(remote, _heads_from_child([items[index] for index in remote], options)))
    out: list[Source] = []
    for index, item in enumerate(items):
        if index in heads:
            assert options is not None
            size, version = heads[index]
            out.append(ObjectSource(item, size, version, options))
        else:
            out.append(FileSource(item))
    return out


def open_source(location: str | os.PathLike[str], *, size: int | None = None, endpoint_url: str | None = None,
                timeout: float = DEFAULT_TIMEOUT, retries: int = DEFAULT_RETRIES,
                config: Mapping[str, str] | None = None) -> Source:
    """The source of one local path or URL (see `open_sources`)."""
    if not isinstance(location, (str, os.PathLike)):
        raise TypeError(f"location must be a path or a URL, not {type(location).__name__}")
    return open_sources([location], sizes=None if size is None else [size], endpoint_url=endpoint_url,
                        timeout=timeout, retries=retries, config=config, name="location")[0]


# ------------------------------------------------------------------- shards

class Shards:
    """Sources one after the other as one address space of `size` bytes:
    source ``i`` holds bytes ``[bounds[i], bounds[i + 1])``."""

    __slots__ = ("sources", "bounds", "size", "_starts")

    def __init__(self, sources: Sequence[Source]) -> None:
        self.sources = list(sources)
        if not self.sources:
            raise ValueError("Shards needs at least one source")
        self.bounds = np.zeros(len(self.sources) + 1, dtype=np.int64)
        np.cumsum([source.size for source in self.sources], out=self.bounds[1:])
        self.size = int(self.bounds[-1])
        self._starts: list[int] = self.bounds.tolist()  # for bisect, cheaper per read than NumPy

    def __len__(self) -> int:
        return len(self.sources)

    @property
    def remote(self) -> bool:
        return any(source.remote for source in self.sources)

    def locate(self, offset: int) -> tuple[int, int]:
        """(source, offset in it) of byte `offset`; the end of the space is
        the end of the last source."""
        if not 0 <= offset <= self.size:
            raise IndexError(f"byte {offset} is outside [0, {self.size}]")
        shard = int(np.searchsorted(self.bounds, offset, side="right")) - 1
        shard = min(shard, len(self.sources) - 1)
        return shard, offset - int(self.bounds[shard])

    def read(self, start: int, stop: int, what: str = "") -> Bytes:
        """Bytes ``[start, stop)`` of the space: a new, writable uint8 array,
        one request per source touched."""
        if not 0 <= start <= stop <= self.size:
            raise IndexError(f"bytes {start} to {stop} are outside [0, {self.size})")
        buffer = np.empty(stop - start, dtype=np.uint8)
        self.read_into(buffer, start, what)
        return buffer

    def read_into(self, buffer: Any, offset: int, what: str = "") -> None:
        view = memoryview(buffer).cast("B")
        stop = offset + len(view)
        if not 0 <= offset <= stop <= self.size:
            raise IndexError(f"bytes {offset} to {stop} are outside [0, {self.size})")
        starts, sources = self._starts, self.sources
        shard = bisect.bisect_right(starts, offset) - 1
        done = 0
        while offset < stop:
            begin, end = starts[shard], min(stop, starts[shard + 1])
            if end > offset:
                sources[shard].read_into(view[done:done + end - offset], offset - begin, what)
                done += end - offset
                offset = end
            shard += 1

    def cancel(self) -> None:
        for source in self.sources:
            source.cancel()

    def reset(self) -> None:
        for source in self.sources:
            source.reset()

    def close(self) -> None:
        for source in self.sources:
            source.close()

    def __repr__(self) -> str:
        names = [source.name for source in self.sources]
        shown = repr(names[0]) if len(names) == 1 else f"[{names[0]!r}, ... {len(names)} sources]"
        return f"Shards({shown}, size={self.size})"

    def __getstate__(self) -> dict[str, Any]:
        return {"sources": self.sources, "bounds": self.bounds, "size": self.size, "_starts": self._starts}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
