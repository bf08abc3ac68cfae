"""`TarRecords`: samples of tar shards in the WebDataset layout, read in
place by byte ranges; and `write_tar_shards`, which packs samples into such
shards with their index.

A sample is a run of consecutive members that share a key: a member named
``dir/name.field.ext`` belongs to the sample keyed ``dir/name`` as its field
``"field.ext"`` (the part of the base name after its first dot, in lower
case). A read returns one dict per sample, field to bytes, plus
``"__key__"``.

The index is built by one scan of the shards' tar headers (parsed here:
ustar, GNU long names, pax headers) and kept in a file: each sample's byte
range and its fields' offsets and sizes, and each shard's size and version
(mtime, or the server's ETag), so that a shard changed since is refused by
name. Reads also check every member header they pass over against the
index, so a shard rewritten in place is caught even where its size and
version look unchanged.
"""

from __future__ import annotations

import io
import json
import os
import tarfile
import threading
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Final, NoReturn

import numpy as np
import numpy.typing as npt

from ._transport import DEFAULT_RETRIES, DEFAULT_TIMEOUT, FileSource, Source, is_remote, open_source, open_sources

__all__ = ["TarRecords", "write_tar_shards"]

# What an index file holds; a file of another format is refused, not misread.
_INDEX_FORMAT: Final = "rvx-tar-index-1"
#: The name an index takes beside its shard when no index path is given.
INDEX_SUFFIX: Final = ".index.npz"
_BLOCK: Final = 512
# Bytes read at a time while scanning the headers: members smaller than
# this are read through with their neighbours, larger ones are skipped.
_SCAN_CHUNK: Final = 1 << 20
# Type flags of regular files, whose data a sample's field is; and those of
# links, devices, directories and FIFOs, whose size field counts no data
# after the header (tarfile's rule). Any other type's data is passed over.
_REGULAR: Final = frozenset(b"07\0")
_NO_DATA: Final = frozenset(b"123456")
_ZERO_BLOCK: Final = bytes(_BLOCK)


def _version(source: Source) -> str:
    """A source's version with its kind: a file's mtime or an object's ETag
    (empty where the server gives none)."""
    if isinstance(source, FileSource):
        return f"mtime:{source.version}"
    return f"etag:{source.version or ''}"


# ------------------------------------------------------------------ scanning


class _Shard:
    """One shard's part of the index: per sample its byte range, key and,
    per field, the data's offset and size and the byte sum of the member's
    header."""

    __slots__ = ("name", "size", "version", "starts", "stops", "offsets", "sizes", "sums", "keys", "key_ends")

    def __init__(self, name: str, size: int, version: str, starts: npt.NDArray[np.int64],
                 stops: npt.NDArray[np.int64], offsets: npt.NDArray[np.int64], sizes: npt.NDArray[np.int64],
                 sums: npt.NDArray[np.int64], keys: bytes, key_ends: npt.NDArray[np.int64]) -> None:
        self.name, self.size, self.version = name, size, version
        self.starts, self.stops, self.offsets, self.sizes, self.sums = starts, stops, offsets, sizes, sums
        self.keys, self.key_ends = keys, key_ends

    def __len__(self) -> int:
        return len(self.starts)

    def key(self, sample: int) -> str:
        begin = int(self.key_ends[sample - 1]) if sample else 0
        return self.keys[begin:int(self.key_ends[sample])].decode("utf-8", "surrogateescape")


def _octal(field: bytes) -> int:
    if field[:1] and field[0] & 0x80:  # base-256, for sizes past 8 GiB
        return int.from_bytes(field[1:], "big")
    text = field.split(b"\0", 1)[0].strip()
    return int(text, 8) if text else 0




def _pax(data: bytes) -> dict[str, str]:
    """The records of a pax header: "length key=value\\n" each."""
    records: dict[str, str] = {}
    at = 0
    while at < len(data) and data[at:at + 1] != b"\0":
        space = data.index(b" ", at)
        length = int(data[at:space])
        if length <= 0:
            raise ValueError("a pax record of length 0")
        key, _, value = data[space + 1:at + length - 1].partition(b"=")
        records[key.decode("utf-8", "surrogateescape")] = value.decode("utf-8", "surrogateescape")
        at += length
    return records


def _checked(name: str, at: int, header: bytes) -> None:
    """Refuses a header whose checksum fails both ways: the unsigned sum
    with the checksum field counted as spaces, and the signed one old
    writers used."""
    field = header[148:156]
    try:
        stored = _octal(field)
    except ValueError:
        raise ValueError(f"{name}: corrupt tar header at byte {at} (bytes {at} to {at + _BLOCK}): its "
                         f"checksum field {field!r} is not a number") from None
    unsigned = sum(header) - sum(field) + 8 * 32
    if stored != unsigned:
        high = sum(1 for byte in header if byte & 0x80) - sum(1 for byte in field if byte & 0x80)
        if stored != unsigned - 256 * high:
            raise ValueError(f"{name}: corrupt tar header at byte {at} (bytes {at} to {at + _BLOCK}): checksum "
                             f"{stored} recorded, {unsigned} computed")


class _Scan:
    """One pass over a shard's headers, reading it a chunk at a time. The
    checksums of the headers in a chunk are checked together, before the
    chunk is left (and before any other fault found there is reported, so
    that a corrupt header is named as such)."""

    def __init__(self, source: Any) -> None:
        self.source = source
        self.name: str = source.name
        self.size: int = source.size
        self.chunk = b""
        self.chunk_at = 0
        self.pending: list[int] = []  # offsets, in the chunk, of headers not checked yet
        self.sums: list[int] = []  # byte sums of the checked headers, in order

    def load(self, at: int) -> None:
        """Makes the chunk start at byte `at` (a header's)."""
        self.check()
        self.chunk_at = at
        self.chunk = self.source.read(at, min(self.size, at + _SCAN_CHUNK), "scanning the tar headers").tobytes()

    def data(self, at: int, length: int) -> bytes:
        begin = at - self.chunk_at
        if 0 <= begin and begin + length <= len(self.chunk):
            return self.chunk[begin:begin + length]
        data: bytes = self.source.read(at, at + length, "scanning the tar headers").tobytes()
        return data

    def check(self) -> None:
        """Checks the pending headers' checksums (ValueError at the first bad one)."""
        pending = self.pending
        if not pending:
            return
        blocks = np.frombuffer(self.chunk, dtype=np.uint8, count=len(self.chunk) // _BLOCK * _BLOCK)
        headers = blocks.reshape(-1, _BLOCK)[np.array(pending) // _BLOCK].astype(np.int64)
        totals = headers.sum(axis=1)
        field = headers[:, 148:156]
        stored = np.zeros(len(pending), dtype=np.int64)
        for column in range(8):  # the octal digits, after any spaces and before the NUL
            digit = field[:, column] - 48
            stored = np.where((digit >= 0) & (digit <= 7), stored * 8 + digit, stored)
        computed = totals - field.sum(axis=1) + 8 * 32
        for row in np.flatnonzero(stored != computed).tolist():
            at = pending[row]
            _checked(self.name, self.chunk_at + at, self.chunk[at:at + _BLOCK])  # old writers' signed sums
        self.sums.extend(totals.tolist())
        pending.clear()

    def fail(self, message: str) -> NoReturn:
        self.check()
        raise ValueError(f"{self.name}: {message}")


def _scan(source: Any) -> tuple[_Shard, tuple[str, ...]]:
    """The index of one shard and its field names, in sorted order."""
    scan = _Scan(source)
    name, end = scan.name, scan.size
    # Per member of a sample: the offset of its first header, its key and
    # field, the offset and size of its data, the number of its own header.
    found: list[tuple[int, bytes, bytes, int, int, int]] = []
    add = found.append
    pending = scan.pending.append  # the list is cleared, never replaced, by scan.check
    regular, no_data, zero = _REGULAR, _NO_DATA, _ZERO_BLOCK
    count = 0  # headers seen
    at = 0
    long_name: bytes | None = None
    pax: dict[str, str] = {}
    extended = False  # a long name or pax header waits for its member
    first = 0
    chunk, chunk_at, chunk_end = scan.chunk, scan.chunk_at, len(scan.chunk)
    while True:
        begin = at - chunk_at
        if begin < 0 or begin + 512 > chunk_end:
            if at + 512 > end:
                scan.fail(f"truncated: the tar archive needs bytes {at} to {at + 512}, but the file ends at "
                          f"byte {end}")
            scan.load(at)
            chunk, chunk_at, chunk_end, begin = scan.chunk, at, len(scan.chunk), 0
        if not chunk[begin] and chunk[begin:begin + 512] == zero:  # the end of the archive
            break
        pending(begin)
        number = count
        count += 1
        kind = chunk[begin + 156]
        try:
            size = int(chunk[begin + 124:begin + 135], 8)
        except ValueError:
            try:
                size = _octal(chunk[begin + 124:begin + 136])
            except ValueError:
                scan.fail(f"corrupt tar header at byte {at}: its size field {chunk[begin + 124:begin + 136]!r} "
                          "is not a number")
        if not extended:
            first = at
        elif "size" in pax:
            try:
                size = int(pax["size"])
            except ValueError:
                scan.fail(f"corrupt pax header before byte {at}: size {pax['size']!r}")
        data_at = at + 512
        following = data_at if kind in no_data else data_at + ((size + 511) & -512)
        if following > end:
            scan.fail(f"truncated: the member whose header is at byte {at} needs bytes {data_at} to "
                      f"{data_at + size}, but the file ends at byte {end}")
        if kind in regular:
            if extended:
                if "path" in pax:
                    member = pax["path"].encode("utf-8", "surrogateescape")
                else:
                    member = long_name if long_name is not None else _header_name(chunk, begin)
                long_name, pax, extended = None, {}, False
            else:  # the name the header holds itself, inlined for speed
                member = chunk[begin:begin + 100]
                nul = member.find(0)
                if nul >= 0:
                    member = member[:nul]
                if chunk[begin + 345] and chunk[begin + 257:begin + 263] == b"ustar\0":
                    member = _header_name(chunk, begin)
            slash = member.rfind(b"/") + 1
            dot = member.find(b".", slash + 1)
            if dot > slash and member[slash] != 46:  # "name.field"; a name without a field is no sample's
                add((first, member[:dot], member[dot + 1:], data_at, size, number))
        elif kind == 76:  # "L": the next member's long name
            long_name, extended = scan.data(data_at, size).partition(b"\0")[0], True
        elif kind == 120:  # "x": the next member's pax records
            try:
                pax, extended = _pax(scan.data(data_at, size)), True
            except ValueError as error:
                scan.fail(f"corrupt pax header at byte {at}: {error}")
        elif kind in (83, 77):  # "S", "M"
            scan.fail(f"the member whose header is at byte {at} is a GNU "
                      f"{'sparse' if kind == 83 else 'multi-volume'} file, which cannot be read in place")
        else:  # a directory, a link, a global pax header, a volume label...
            long_name, pax, extended = None, {}, False
        at = following
        if at == end:
            scan.fail(f"truncated: the tar archive ends at byte {at} without its end-of-archive blocks")
    scan.check()
    if not found:
        empty = np.zeros(0, dtype=np.int64)
        return _Shard(name, end, _version(source), empty, empty, empty.reshape(0, 0), empty.reshape(0, 0),
                      empty.reshape(0, 0), b"", empty), ()
    firsts, keys, fields, datas, sizes, headers = (list(column) for column in zip(*found))
    return _group(name, end, _version(source), firsts, keys, fields, datas, sizes,
                  np.array(scan.sums, dtype=np.int64)[np.array(headers, dtype=np.int64)])


def _header_name(chunk: bytes, begin: int) -> bytes:
    """The name a header holds itself (with a ustar prefix)."""
    name = chunk[begin:begin + 100]
    nul = name.find(0)
    if nul >= 0:
        name = name[:nul]
    if chunk[begin + 345] and chunk[begin + 257:begin + 263] == b"ustar\0":
        name = chunk[begin + 345:begin + 500].partition(b"\0")[0] + b"/" + name
    return name


def _group(name: str, size: int, version: str, firsts: list[int], keys: list[bytes], fields: list[bytes],
           datas: list[int], sizes: list[int], sums: npt.NDArray[np.int64]) -> tuple[_Shard, tuple[str, ...]]:
    """Members into samples: runs of consecutive members with one key."""
    members = len(keys)
    key_array = np.array(keys)  # fixed-width bytes: compared in C (no name ends in a NUL)
    new = np.ones(members, dtype=bool)
    new[1:] = key_array[1:] != key_array[:-1]
    starts = np.flatnonzero(new)
    bounds = np.append(starts, members)
    count = len(starts)
    unique, inverse = np.unique(np.array(fields), return_inverse=True)
    unique_names = [field.decode("utf-8", "surrogateescape").lower() for field in unique.tolist()]
    layout = tuple(sorted(unique_names[index] for index in inverse[:bounds[1]].tolist()))
    width = len(layout)
    data_array = np.array(datas, dtype=np.int64)
    size_array = np.array(sizes, dtype=np.int64)
    member_stop = data_array + ((size_array + _BLOCK - 1) & -_BLOCK)
    column = {field: index for index, field in enumerate(layout)}
    order: npt.NDArray[np.int64] | None = None
    if width and (np.diff(bounds) == width).all():
        # Every sample has `width` members: where each member goes, at once.
        placed = np.array([column.get(field, -1) for field in unique_names], dtype=np.int64)[inverse]
        placed = placed.reshape(count, width)
        if (np.sort(placed, axis=1) == np.arange(width)).all():
            order = np.argsort(placed, axis=1, kind="stable") + np.arange(count)[:, None] * width
    if order is None:
        for number in range(count):
            low, high = int(bounds[number]), int(bounds[number + 1])
            have = [unique_names[index] for index in inverse[low:high].tolist()]
            stop = int(member_stop[high - 1])
            if len(set(have)) != len(have):
                twice = next(field for field in have if have.count(field) > 1)
                raise ValueError(f"{name}: sample {number} (key {_text(keys[low])!r}, bytes {firsts[low]} to "
                                 f"{stop}) has field {twice!r} twice")
            if sorted(have) != list(layout):
                _incomplete(name, number, _text(keys[low]), firsts[low], stop, layout, have)
        raise AssertionError("a sample of the shard is neither complete nor refused")  # pragma: no cover
    flat = order.reshape(-1)
    sample_keys = key_array[starts].tolist()
    shard = _Shard(name, size, version, np.array(firsts, dtype=np.int64)[starts], member_stop[bounds[1:] - 1],
                   data_array[flat].reshape(count, width), size_array[flat].reshape(count, width),
                   sums[flat].reshape(count, width), b"".join(sample_keys),
                   np.cumsum([len(key) for key in sample_keys], dtype=np.int64))
    return shard, layout


def _text(key: bytes) -> str:
    return key.decode("utf-8", "surrogateescape")


def _incomplete(name: str, number: int, key: str, start: int, stop: int, fields: Sequence[str],
                has: Sequence[str]) -> NoReturn:
    missing = sorted(set(fields) - set(has))
    extra = sorted(set(has) - set(fields))
    detail = "; ".join(part for part in (f"missing {missing}" if missing else "",
                                         f"has {extra} as well" if extra else "") if part)
    raise ValueError(f"{name}: sample {number} (key {key!r}, bytes {start} to {stop}) has fields {sorted(has)}, "
                     f"the others {list(fields)}: {detail}")


# ------------------------------------------------------------------ index files


def _save(path: str, shards: Sequence[_Shard], fields: tuple[str, ...]) -> None:
    """Writes the index of `shards` to `path` (atomically: a reader never
    sees half a file)."""
    meta = {"format": _INDEX_FORMAT, "fields": list(fields),
            "shards": [{"name": os.path.basename(shard.name.rstrip("/")), "size": shard.size,
                        "version": shard.version, "samples": len(shard)} for shard in shards]}
    arrays: dict[str, npt.NDArray[Any]] = {
        "meta": np.frombuffer(json.dumps(meta).encode(), dtype=np.uint8)}
    for name in ("starts", "stops", "offsets", "sizes", "sums"):
        arrays[name] = np.concatenate([getattr(shard, name) for shard in shards])
    key_bytes = np.cumsum([0] + [len(shard.keys) for shard in shards[:-1]], dtype=np.int64)
    arrays["key_ends"] = np.concatenate([shard.key_ends + base for shard, base in zip(shards, key_bytes)])
    arrays["keys"] = np.frombuffer(b"".join(shard.keys for shard in shards), dtype=np.uint8)
    temporary = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
    try:
        with open(temporary, "wb") as file:
            np.savez(file, **arrays)  # type: ignore[arg-type]
        os.replace(temporary, path)
    except OSError as error:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise OSError(f"{path}: the index of {shards[0].name}{' ...' if len(shards) > 1 else ''} cannot be saved "
                      f"there ({error.strerror or error}); pass index='a writable path'") from error


def _load(path: str, sources: Sequence[Source], options: dict[str, Any],
          index: Source | None) -> tuple[list[_Shard], tuple[str, ...]]:
    """The index at `path` (a local path or a URL, opened as `index` if
    given) of the shards `sources`, checked against them. FileNotFoundError
    when there is none."""
    content: Any = path
    if is_remote(path):
        index = index if index is not None else open_source(path, **options)
        content = io.BytesIO(index.read(0, index.size, "reading the tar index").tobytes())
    try:
        with np.load(content, allow_pickle=False) as file:
            meta = json.loads(bytes(file["meta"]))
            arrays = {name: file[name] for name in ("starts", "stops", "offsets", "sizes", "sums", "keys",
                                                     "key_ends")}
        if meta.get("format") != _INDEX_FORMAT:
            raise ValueError(f"its format is {meta.get('format')!r}, not {_INDEX_FORMAT!r}")
    except FileNotFoundError:
        raise
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise ValueError(f"{path} is not a tar index: {error}") from None
    entries = meta["shards"]
    if len(entries) != len(sources):
        raise ValueError(f"{path}: stale index: it covers {len(entries)} shards "
                         f"({', '.join(entry['name'] for entry in entries[:3])}...), {len(sources)} were given")
    shards, sample, key_byte = [], 0, 0
    for entry, source in zip(entries, sources):
        base = os.path.basename(source.name.rstrip("/"))
        if entry["name"] != base:
            raise ValueError(f"{path}: stale index: it was built for shard {entry['name']!r} where "
                             f"{source.name} is given")
        if entry["size"] != source.size:
            raise ValueError(f"{source.name} changed since its index {path} was built: it was "
                             f"{entry['size']} bytes, it is {source.size}; remove the index to build it again")
        recorded, now = str(entry["version"]), _version(source)
        # A version of another kind (an mtime where the server gives an ETag),
        # or none, cannot be compared: the header checks of every read still hold.
        kind, _, value = recorded.partition(":")
        now_kind, _, now_value = now.partition(":")
        if kind == now_kind and value and now_value and value != now_value:
            raise ValueError(f"{source.name} changed since its index {path} was built: version {recorded}, now "
                             f"{now}; remove the index to build it again")
        count = int(entry["samples"])
        end = sample + count
        key_ends = arrays["key_ends"][sample:end]
        key_stop = int(key_ends[-1]) if count else key_byte
        shards.append(_Shard(source.name, source.size, now, arrays["starts"][sample:end],
                             arrays["stops"][sample:end], arrays["offsets"][sample:end],
                             arrays["sizes"][sample:end], arrays["sums"][sample:end],
                             arrays["keys"][key_byte:key_stop].tobytes(), key_ends - key_byte))
        sample, key_byte = end, key_stop
    return shards, tuple(meta["fields"])


# ------------------------------------------------------------------ the read


class TarRecords:
    """``read(start, stop)`` over the samples of tar shards in the
    WebDataset layout, local files or URLs, read in place: a list of
    ``stop - start`` dicts, field to bytes, plus ``"__key__"``.

    A read makes one range request per shard it touches, from the first
    header of its first sample to the end of its last one, and checks the
    headers of the members it serves against the index.

    Args:
        shards: the shards in order (paths or URLs).
        index: the index file. By default each shard has its own beside it
            (``shard.tar.index.npz``): loaded when it is there, else built
            by one scan of the shard's headers and saved. A path given here
            holds the index of all the shards in one file: loaded when it
            exists, else built and saved there (the way to index shards
            behind URLs, where nothing can be written beside them).

    Shards behind URLs are read through the same byte-range layer as
    `ObjectRecords` (`endpoint_url`, `timeout`, `retries`, `config` as
    there); their index is read in this process, so DataLoader workers that
    read them must be started with spawn or forkserver.

    Every sample must have the same fields. Faults raise ValueError naming
    the shard, the sample and its bytes: a truncated shard, a corrupt
    header, a sample with a field missing, a shard changed since its index
    was built (size, mtime or ETag, or a header that no longer matches).
    """

    __slots__ = ("_sources", "_shards", "_fields", "_ends", "_index_paths")

    def __init__(self, shards: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
                 index: str | os.PathLike[str] | None = None, *, endpoint_url: str | None = None,
                 timeout: float = DEFAULT_TIMEOUT, retries: int = DEFAULT_RETRIES,
                 config: Mapping[str, str] | None = None) -> None:
        options: dict[str, Any] = {"endpoint_url": endpoint_url, "timeout": timeout, "retries": retries,
                                   "config": config}
        self._sources = open_sources(shards, name="shards", **options)
        if index is None:
            self._index_paths = [f"{source.name}{INDEX_SUFFIX}" for source in self._sources]
            remote = [path for path in self._index_paths if is_remote(path)]
            opened: dict[str, Source] = {}
            if remote:
                try:
                    opened = dict(zip(remote, open_sources(remote, name="indexes", **options)))
                except FileNotFoundError as error:
                    raise FileNotFoundError(
                        f"{error}. No index can be built beside shards behind URLs: upload the index files "
                        "write_tar_shards writes beside them, or pass index='a local path' to build one there "
                        "from one read of the shards") from None
            parts = [self._open_index(path, [source], options, opened.get(path))
                     for path, source in zip(self._index_paths, self._sources)]
        else:
            if not isinstance(index, (str, os.PathLike)):
                raise TypeError(f"index must be a path or a URL, not {type(index).__name__}")
            self._index_paths = [os.fspath(index)]
            parts = [self._open_index(self._index_paths[0], self._sources, options, None)]
        self._shards = [shard for part in parts for shard in part[0]]
        self._fields = _common_fields([(shards_, fields) for shards_, fields in parts])
        self._ends = np.cumsum([len(shard) for shard in self._shards], dtype=np.int64)

    @staticmethod
    def _open_index(path: str, sources: list[Source], options: dict[str, Any],
                    opened: Source | None) -> tuple[list[_Shard], tuple[str, ...]]:
        try:
            return _load(path, sources, options, opened)
        except FileNotFoundError:
            if is_remote(path):
                raise
        scanned = [_scan(source) for source in sources]
        shards = [shard for shard, _ in scanned]
        fields = _common_fields([([shard], fields) for shard, fields in scanned])
        _save(path, shards, fields)
        return shards, fields

    def __len__(self) -> int:
        return int(self._ends[-1]) if len(self._ends) else 0

    @property
    def fields(self) -> tuple[str, ...]:
        """The fields of every sample, in sorted order (``"__key__"`` aside)."""
        return self._fields

    @property
    def shards(self) -> list[str]:
        return [source.name for source in self._sources]

    @property
    def index_paths(self) -> list[str]:
        """The index files read or written: one per shard, or the one given."""
        return list(self._index_paths)

    @property
    def record_bytes(self) -> int:
        """The mean bytes of a sample's fields: what a sample holds in memory."""
        total = sum(int(shard.sizes.sum()) for shard in self._shards)
        return max(1, -(-total // max(1, len(self))))

    @property
    def read_unit(self) -> int:
        """Samples in the smallest read: any one sample."""
        return 1

    def sample_range(self, sample: int) -> tuple[str, int, int]:
        """(shard, first byte, end byte) of a sample."""
        number, shard, within = self._locate(sample)
        return shard.name, int(shard.starts[within]), int(shard.stops[within])

    def _locate(self, sample: int) -> tuple[int, _Shard, int]:
        number = int(np.searchsorted(self._ends, sample, side="right"))
        shard = self._shards[number]
        return number, shard, sample - (int(self._ends[number]) - len(shard))

    def __repr__(self) -> str:
        names = self.shards
        shown = repr(names[0]) if len(names) == 1 else f"[{names[0]!r}, ... {len(names)} shards]"
        return f"TarRecords({shown}, samples={len(self)}, fields={list(self._fields)})"

    def __call__(self, start: int, stop: int) -> list[dict[str, Any]]:
        """Samples ``[start, stop)``: one range request per shard they lie in."""
        first, last = _range(start, stop, len(self))
        out: list[dict[str, Any]] = []
        while first < last:
            number, shard, within = self._locate(first)
            end = min(last, int(self._ends[number]))
            out.extend(self._read_shard(number, shard, within, within + end - first))
            first = end
        return out

    def _read_shard(self, number: int, shard: _Shard, begin: int, end: int) -> list[dict[str, Any]]:
        low, high = int(shard.starts[begin]), int(shard.stops[end - 1])
        buffer = self._sources[number].read(low, high, f"samples {begin} to {end} of the shard")
        offsets = shard.offsets[begin:end] - low
        blocks = buffer.reshape(-1, _BLOCK)
        sums = blocks[(offsets - _BLOCK) // _BLOCK].sum(axis=2, dtype=np.int64)
        wrong = np.flatnonzero((sums != shard.sums[begin:end]).any(axis=1))
        if len(wrong):
            sample = begin + int(wrong[0])
            raise ValueError(f"{shard.name}: sample {sample} (key {shard.key(sample)!r}, bytes "
                             f"{int(shard.starts[sample])} to {int(shard.stops[sample])}) does not match the index: "
                             "a tar header there differs from the one indexed, so the shard changed since its "
                             "index was built or is corrupt; remove the index to build it again")
        fields = self._fields
        stops = offsets + shard.sizes[begin:end]
        key_ends = shard.key_ends
        keys = shard.keys
        key_at = int(key_ends[begin - 1]) if begin else 0
        data = memoryview(buffer)
        out = []
        for sample, (los, his) in enumerate(zip(offsets.tolist(), stops.tolist()), begin):
            key_end = int(key_ends[sample])
            record: dict[str, Any] = {"__key__": keys[key_at:key_end].decode("utf-8", "surrogateescape")}
            key_at = key_end
            for field, lo, hi in zip(fields, los, his):
                record[field] = bytes(data[lo:hi])
            out.append(record)
        return out

    @property
    def remote(self) -> bool:
        """True when the data is read over the network (HTTP(S) or an object
        store): `BlockReader` then keeps more reads in flight by default."""
        return any(source.remote for source in self._sources)

    def close(self) -> None:
        """Closes this process's handles of the shards; a later read opens them again."""
        for source in self._sources:
            source.close()

    def cancel(self) -> None:
        """Makes this process's later remote requests fail at once (see
        `ObjectRecords.cancel`); `reset` undoes it."""
        for source in self._sources:
            source.cancel()

    def reset(self) -> None:
        for source in self._sources:
            source.reset()

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)


def _common_fields(parts: Sequence[tuple[Sequence[_Shard], tuple[str, ...]]]) -> tuple[str, ...]:
    """The fields all shards share; a shard whose samples have others is refused."""
    reference: tuple[str, ...] | None = None
    for shards, fields in parts:
        if not any(len(shard) for shard in shards):
            continue
        if reference is None:
            reference = fields
        elif fields != reference:
            shard = next(shard for shard in shards if len(shard))
            _incomplete(shard.name, 0, shard.key(0), int(shard.starts[0]), int(shard.stops[0]),
                        reference, fields)
    return reference or ()


def _range(start: int, stop: int, length: int) -> tuple[int, int]:
    first, last = int(start), int(stop)
    if not 0 <= first <= last <= length:
        raise IndexError(f"samples [{first}, {last}) are outside [0, {length})")
    return first, last


# ------------------------------------------------------------------ the packer


def write_tar_shards(samples: Iterable[Mapping[str, Any]], pattern: str | os.PathLike[str], *,
                     shard_samples: int = 10_000) -> list[str]:
    """Writes `samples` into tar shards of `shard_samples` samples each,
    each with its index beside it, and returns the shards' paths.

    Each sample is a mapping of field to ``bytes`` (or ``str``, stored as
    UTF-8) with a ``"__key__"``: the sample ``{"__key__": "0001", "jpg": ...,
    "cls": b"3"}`` becomes the members ``0001.jpg`` and ``0001.cls``.
    `pattern` names the shards with a ``%d``-style field for their number
    (``"out/train-%06d.tar"``). Every sample must have the same fields."""
    if not isinstance(shard_samples, int) or isinstance(shard_samples, bool) or shard_samples < 1:
        raise ValueError(f"shard_samples must be a positive integer, got {shard_samples!r}")
    template = os.fspath(pattern)
    try:
        template % 0
    except TypeError:
        raise ValueError(f"pattern must hold one %d-style field for the shard number, got {template!r}") from None
    paths: list[str] = []
    archive: tarfile.TarFile | None = None
    in_shard = 0
    fields: tuple[str, ...] | None = None
    try:
        for number, sample in enumerate(samples):
            key, members = _members(number, sample)
            names = tuple(sorted(members))
            if fields is None:
                fields = names
            elif names != fields:
                raise ValueError(f"sample {number} (key {key!r}) has fields {list(names)}, the others "
                                 f"{list(fields)}")
            if archive is None or in_shard == shard_samples:
                if archive is not None:
                    archive.close()
                paths.append(template % len(paths))
                os.makedirs(os.path.dirname(paths[-1]) or ".", exist_ok=True)
                archive, in_shard = tarfile.open(paths[-1], "w", format=tarfile.PAX_FORMAT), 0
            for field in names:
                data = members[field]
                info = tarfile.TarInfo(f"{key}.{field}")
                info.size, info.mode = len(data), 0o444
                archive.addfile(info, io.BytesIO(data))
            in_shard += 1
    finally:
        if archive is not None:
            archive.close()
    for path in paths:
        index = path + INDEX_SUFFIX
        if os.path.exists(index):
            os.remove(index)
        TarRecords(path)
    return paths


def _members(number: int, sample: Mapping[str, Any]) -> tuple[str, dict[str, bytes]]:
    if not isinstance(sample, Mapping):
        raise TypeError(f"sample {number} must be a mapping of field to bytes, not {type(sample).__name__}")
    key = sample.get("__key__")
    if not isinstance(key, str) or not key or "." in key.rsplit("/", 1)[-1] or key.endswith("/"):
        raise ValueError(f"sample {number} needs a '__key__' string without a dot in its last part, "
                         f"got {key!r}")
    members: dict[str, bytes] = {}
    for field, value in sample.items():
        if field == "__key__":
            continue
        if not isinstance(field, str) or not field or "/" in field or field != field.lower():
            raise ValueError(f"sample {number} (key {key!r}): field {field!r} must be a lower-case name "
                             "without '/'")
        if isinstance(value, str):
            value = value.encode()
        elif isinstance(value, (bytearray, memoryview)):
            value = bytes(value)
        elif not isinstance(value, bytes):
            raise TypeError(f"sample {number} (key {key!r}): field {field!r} must be bytes or str, not "
                            f"{type(value).__name__}")
        members[field] = value
    if not members:
        raise ValueError(f"sample {number} (key {key!r}) has no fields")
    return key, members
