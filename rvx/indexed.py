"""Reads of samples of any size: records stored back to back and located by
an offsets index (`IndexedRecords`, with the ``.bin``/``.idx`` token layout
among its indexes), one file per sample (`FileListRecords`), and the
writers that pack samples so (`pack_indexed`, `pack_tokens`).

A read returns a `Ragged` batch, one flat array and its offsets, or, for
token samples of one length, a 2-d array. A block of consecutive samples is
one range request per shard it touches.

The ``.idx`` layout, all little-endian:

    magic            9 bytes   b"MMIDIDX\\x00\\x00"
    version          uint64    1
    dtype code       uint8     1 uint8, 2 int8, 3 int16, 4 int32, 5 int64,
                               6 float64, 7 float32, 8 uint16
    sequences        uint64    S
    document bounds  uint64    D + 1
    sizes            int32[S]  tokens in each sequence
    pointers         int64[S]  byte offset of each sequence in the .bin
    document index   int64[D + 1]  the first sequence of each document, then S

and the ``.bin`` holds the sequences' tokens one after the other.
"""

from __future__ import annotations

import io
import os
import struct
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from ._transport import (DEFAULT_RETRIES, DEFAULT_TIMEOUT, Shards, StoreOptions, is_remote, open_sources, read_whole,
                         regular_file)
from .ragged import Ragged

__all__ = ["FileListRecords", "IndexedRecords", "pack_indexed", "pack_tokens", "read_token_index"]

TOKEN_INDEX_MAGIC: Final = b"MMIDIDX\x00\x00"
TOKEN_INDEX_VERSION: Final = 1
TOKEN_DTYPES: Final[Mapping[int, np.dtype[Any]]] = {
    1: np.dtype(np.uint8), 2: np.dtype(np.int8), 3: np.dtype("<i2"), 4: np.dtype("<i4"), 5: np.dtype("<i8"),
    6: np.dtype("<f8"), 7: np.dtype("<f4"), 8: np.dtype("<u2")}
_HEADER: Final = struct.Struct("<9sQBQQ")
#: The suffix of the offsets file `pack_indexed` writes beside its blob.
OFFSETS_SUFFIX: Final = ".offsets.npy"


# ------------------------------------------------------------------ indexes

class TokenIndex:
    """A parsed ``.idx``: the token dtype, the sequences' sizes and byte
    pointers, and the document index."""

    __slots__ = ("dtype", "sizes", "pointers", "documents")

    def __init__(self, dtype: np.dtype[Any], sizes: npt.NDArray[np.int32], pointers: npt.NDArray[np.int64],
                 documents: npt.NDArray[np.int64]) -> None:
        self.dtype, self.sizes, self.pointers, self.documents = dtype, sizes, pointers, documents


def read_token_index(data: bytes | memoryview | npt.NDArray[np.uint8], name: str = "the index") -> TokenIndex:
    """Parses the bytes of a ``.idx`` file; errors name `name`."""
    raw = memoryview(data).cast("B")
    if len(raw) < _HEADER.size:
        raise ValueError(f"{name}: {len(raw)} bytes are too few for a token index header ({_HEADER.size})")
    magic, version, code, sequences, bounds = _HEADER.unpack_from(raw)
    if magic != TOKEN_INDEX_MAGIC:
        raise ValueError(f"{name} is not a token index: it begins {bytes(magic)!r}, not {TOKEN_INDEX_MAGIC!r}")
    if version != TOKEN_INDEX_VERSION:
        raise ValueError(f"{name}: token index version {version} is not read (only {TOKEN_INDEX_VERSION})")
    if code not in TOKEN_DTYPES:
        raise ValueError(f"{name}: dtype code {code} is none of {sorted(TOKEN_DTYPES)}")
    need = _HEADER.size + 4 * sequences + 8 * sequences + 8 * bounds
    if len(raw) != need:
        raise ValueError(f"{name}: its header counts {sequences} sequences and {bounds} document bounds, which "
                         f"take {need} bytes; the file has {len(raw)}")
    at = _HEADER.size
    sizes = np.frombuffer(raw, dtype="<i4", count=sequences, offset=at)
    pointers = np.frombuffer(raw, dtype="<i8", count=sequences, offset=at + 4 * sequences)
    documents = np.frombuffer(raw, dtype="<i8", count=bounds, offset=at + 12 * sequences)
    if bounds < 1 or documents[0] != 0 or documents[-1] != sequences or np.any(np.diff(documents) < 0):
        raise ValueError(f"{name}: its document index does not rise from 0 to its {sequences} sequences")
    if np.any(sizes < 0):
        raise ValueError(f"{name}: a sequence has a negative size")
    return TokenIndex(TOKEN_DTYPES[code], sizes.astype(np.int64), pointers.astype(np.int64), documents.copy())


def _index_bytes(location: str, options: StoreOptions | None) -> npt.NDArray[np.uint8]:
    """The whole of an index file or object."""
    try:
        data = read_whole(location, options if is_remote(location) else None, "the index")
    except FileNotFoundError as error:
        raise FileNotFoundError(f"{location}: the index is missing ({error})") from None
    return np.frombuffer(data, dtype=np.uint8)


def _default_index(source: str) -> str:
    """Where a data file's index is looked for: ``x.bin`` → ``x.idx``, else
    ``x`` → ``x.offsets.npy``."""
    if source.endswith(".bin"):
        return source[:-4] + ".idx"
    return source + OFFSETS_SUFFIX


def _load_index(location: str, options: StoreOptions | None) -> tuple[npt.NDArray[np.int64], np.dtype[Any] | None,
                                                                      TokenIndex | None]:
    """(byte offsets, dtype if the index says, the token index if it is one)."""
    data = _index_bytes(location, options)
    if bytes(data[:len(TOKEN_INDEX_MAGIC)]) == TOKEN_INDEX_MAGIC:
        index = read_token_index(data, location)
        return _token_offsets(index, location), index.dtype, index
    try:
        offsets = np.load(io.BytesIO(data.tobytes()), allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise ValueError(f"{location} is neither a .npy array of offsets nor a token index: {error}") from None
    return _checked_offsets(offsets, location), None, None


def _token_offsets(index: TokenIndex, name: str) -> npt.NDArray[np.int64]:
    """Byte offsets of the index's documents in its .bin, whose sequences
    must lie back to back."""
    itemsize = index.dtype.itemsize
    ends = index.pointers + index.sizes * itemsize
    if len(index.pointers) and (index.pointers[0] != 0 or np.any(index.pointers[1:] != ends[:-1])):
        bad = 0 if index.pointers[0] != 0 else int(np.flatnonzero(index.pointers[1:] != ends[:-1])[0]) + 1
        raise ValueError(f"{name}: sequence {bad} starts at byte {int(index.pointers[bad])}, not where the one "
                         f"before ends ({int(ends[bad - 1]) if bad else 0}): the sequences are not back to back")
    sequence_bounds = np.zeros(len(index.sizes) + 1, dtype=np.int64)
    np.cumsum(index.sizes * itemsize, out=sequence_bounds[1:])
    return sequence_bounds[index.documents]


def _checked_offsets(offsets: Any, name: str) -> npt.NDArray[np.int64]:
    array = np.asarray(offsets)
    if array.ndim != 1 or len(array) < 1:
        raise ValueError(f"{name}: offsets must be a 1-d array of len + 1 byte offsets, got shape {array.shape}")
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name}: offsets must be integers, not {array.dtype}")
    array = array.astype(np.int64)
    if array[0] < 0 or np.any(array[1:] < array[:-1]):
        at = 0 if array[0] < 0 else int(np.flatnonzero(array[1:] < array[:-1])[0]) + 1
        raise ValueError(f"{name}: offsets must rise from 0 or more; offset {at} is {int(array[at])} "
                         f"after {int(array[at - 1]) if at else 'nothing'}")
    return array


# ---------------------------------------------------------- IndexedRecords

class IndexedRecords:
    """``read(start, stop)`` over samples of any size stored one after the
    other in one or more local files or objects (shards), located by byte
    offsets: sample ``i`` is bytes ``[offsets[i], offsets[i + 1])`` of the
    shards taken as one run of bytes.

    A read is one range request (or ``pread``) per shard touched and returns
    a `Ragged` batch of `dtype` elements; with `tokens_per_sample`, a
    ``(count, tokens_per_sample + 1)`` array of tokens instead.

    Args:
        sources: the data: a path or URL (``https://``, ``s3://``...), or a
            sequence of them read one after the other.
        offsets: the index: an int64 array of ``len + 1`` byte offsets; a
            ``.npy`` file of them; a ``.idx`` token index; or a sequence of
            such files, one per source, each counting from its source's
            start. By default each source's own: ``x.bin`` → ``x.idx``,
            another ``x`` → ``x.offsets.npy`` (what `pack_indexed` writes).
            The last offset must be the data's size: an index that does not
            match its data is refused by name.
        dtype: the samples' elements (``uint8`` bytes by default; a token
            index gives its own).
        tokens_per_sample: samples of ``L + 1`` tokens that overlap by one,
            taken from all tokens end to end (documents are not kept apart):
            sample ``i`` is tokens ``[i * L, i * L + L + 1)``, the inputs and
            shifted targets of a language model's step.
        sizes, endpoint_url, timeout, retries, config: for remote sources,
            as for `ObjectRecords`.
    """

    __slots__ = ("_shards", "_offsets", "_dtype", "_tokens", "_length", "_sequence")

    def __init__(self, sources: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
                 offsets: npt.ArrayLike | str | os.PathLike[str] | Sequence[str | os.PathLike[str]] | None = None,
                 *, dtype: npt.DTypeLike | None = None, tokens_per_sample: int | None = None,
                 sizes: Sequence[int] | None = None, endpoint_url: str | None = None,
                 timeout: float = DEFAULT_TIMEOUT, retries: int = DEFAULT_RETRIES,
                 config: Mapping[str, str] | None = None) -> None:
        opened = open_sources(sources, sizes=sizes, endpoint_url=endpoint_url, timeout=timeout, retries=retries,
                              config=config, name="sources")
        options = StoreOptions(endpoint_url, timeout, retries, config)
        shards = Shards(opened)
        names = [source.name for source in opened]
        index_dtype: np.dtype[Any] | None = None
        if offsets is None:
            offsets = [_default_index(name) for name in names]
        if isinstance(offsets, (str, os.PathLike)):
            offsets = [offsets]
        if isinstance(offsets, (list, tuple)) and offsets and all(isinstance(item, (str, os.PathLike))
                                                                  for item in offsets):
            locations = [os.fspath(item) for item in offsets]
            if len(locations) != len(opened):
                raise ValueError(f"offsets names {len(locations)} index files for {len(opened)} sources")
            parts, dtypes = [], set()
            for number, (location, source) in enumerate(zip(locations, opened)):
                part, part_dtype, _ = _load_index(location, options)
                if part_dtype is not None:
                    dtypes.add(part_dtype)
                if int(part[-1]) != source.size:
                    kind = "the data is truncated" if part[-1] > source.size else "the index is stale or of another file"
                    raise ValueError(f"{location}: the index ends at byte {int(part[-1])}, but {source.name} holds "
                                     f"{source.size} bytes: {kind}")
                if number and part[0] != 0:
                    raise ValueError(f"{location}: its first sample starts at byte {int(part[0])}; the indexes of "
                                     "shards after the first must start at 0 (no gap between shards)")
                shifted = part + int(shards.bounds[number])
                parts.append(shifted if number == len(opened) - 1 else shifted[:-1])
            if len(dtypes) > 1:
                raise ValueError(f"the token indexes disagree on the dtype: {sorted(map(str, dtypes))}")
            index_dtype = dtypes.pop() if dtypes else None
            where = np.concatenate(parts)
            described = locations[0] if len(locations) == 1 else f"the {len(locations)} indexes"
        else:
            if isinstance(offsets, (str, bytes)) or (isinstance(offsets, Sequence) and offsets and any(
                    isinstance(item, (str, os.PathLike)) for item in offsets)):
                raise TypeError("offsets must be an array of integers, a path or URL of an index, or a list of "
                                "index paths, one per source")
            where = _checked_offsets(offsets, "offsets")
            described = "offsets"
            if int(where[-1]) != shards.size:
                kind = "the data is truncated" if where[-1] > shards.size else "they do not match the data"
                raise ValueError(f"{described}: the last offset is byte {int(where[-1])}, but the data "
                                 f"({', '.join(names[:3])}{', ...' if len(names) > 3 else ''}) holds "
                                 f"{shards.size} bytes: {kind}")
        if dtype is not None and index_dtype is not None and np.dtype(dtype) != index_dtype:
            raise ValueError(f"dtype {np.dtype(dtype)} differs from the token index's {index_dtype}")
        self._dtype = np.dtype(dtype) if dtype is not None else index_dtype or np.dtype(np.uint8)
        if self._dtype.hasobject or self._dtype.itemsize == 0:
            raise ValueError(f"dtype {self._dtype} is not stored as bytes")
        itemsize = self._dtype.itemsize
        if itemsize > 1 and np.any(where % itemsize):
            at = int(np.flatnonzero(where % itemsize)[0])
            raise ValueError(f"{described}: offset {at} (byte {int(where[at])}) is not a whole number of "
                             f"{itemsize}-byte {self._dtype} elements")
        self._shards, self._offsets = shards, where
        self._tokens: int | None = None
        self._sequence = 0
        if tokens_per_sample is not None:
            if isinstance(tokens_per_sample, bool) or not isinstance(tokens_per_sample, (int, np.integer)):
                raise TypeError(f"tokens_per_sample must be an integer, not {type(tokens_per_sample).__name__}")
            if tokens_per_sample < 1:
                raise ValueError(f"tokens_per_sample must be at least 1, got {tokens_per_sample}")
            self._sequence = int(tokens_per_sample)
            self._tokens = int(where[-1] - where[0]) // itemsize
            self._length = max(0, (self._tokens - 1) // self._sequence)
        else:
            self._length = len(where) - 1

    def __len__(self) -> int:
        """The number of samples."""
        return self._length

    @property
    def dtype(self) -> np.dtype[Any]:
        return self._dtype

    @property
    def offsets(self) -> npt.NDArray[np.int64]:
        """The samples' byte offsets in the shards taken as one (``len + 1``;
        with `tokens_per_sample`, the documents')."""
        return self._offsets

    @property
    def lengths(self) -> npt.NDArray[np.int64]:
        """Each sample's length in elements."""
        if self._sequence:
            return np.full(self._length, self._sequence + 1, dtype=np.int64)
        return np.diff(self._offsets) // self._dtype.itemsize

    @property
    def sources(self) -> list[str]:
        return [source.name for source in self._shards.sources]

    def __repr__(self) -> str:
        names = self.sources
        shown = repr(names[0]) if len(names) == 1 else f"[{names[0]!r}, ... {len(names)} sources]"
        extra = f", tokens_per_sample={self._sequence}" if self._sequence else ""
        return f"IndexedRecords({shown}, samples={self._length}, dtype={self._dtype}{extra})"

    def _range(self, start: int, stop: int) -> tuple[int, int]:
        for name, value in (("start", start), ("stop", stop)):
            if isinstance(value, bool) or not hasattr(type(value), "__index__"):
                raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
        first, last = int(start), int(stop)
        if not 0 <= first <= last <= self._length:
            raise IndexError(f"samples [{first}, {last}) are outside [0, {self._length})")
        return first, last

    def __call__(self, start: int, stop: int) -> Any:
        """Samples ``[start, stop)``: a `Ragged` batch, or with
        `tokens_per_sample` a ``(count, L + 1)`` array."""
        first, last = self._range(start, stop)
        itemsize = self._dtype.itemsize
        if self._sequence:
            step = self._sequence
            low = int(self._offsets[0]) + first * step * itemsize
            count = last - first
            tokens = self._shards.read(low, low + (count * step + (1 if count else 0)) * itemsize,
                                       f"samples {first} to {last}").view(self._dtype)
            windows = np.lib.stride_tricks.as_strided(tokens, shape=(count, step + 1),
                                                      strides=(step * itemsize, itemsize), writeable=False)
            return windows.copy()
        bounds = self._offsets[first:last + 1]
        low, high = int(bounds[0]), int(bounds[-1])
        data = self._shards.read(low, high, f"samples {first} to {last}")
        positions = bounds - low
        if itemsize > 1:
            positions //= itemsize
        return Ragged._of(data.view(self._dtype), positions)

    def sample(self, index: int) -> Any:
        """One sample, as `read` would give it alone."""
        return self(index, index + 1)[0]

    @property
    def remote(self) -> bool:
        """True when the data is read over the network (HTTP(S) or an object
        store): `BlockReader` then keeps more reads in flight by default."""
        return self._shards.remote

    def close(self) -> None:
        self._shards.close()

    def cancel(self) -> None:
        """Ends remote requests in flight in this process (see `ObjectRecords.cancel`)."""
        self._shards.cancel()

    def reset(self) -> None:
        self._shards.reset()

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)


# ---------------------------------------------------------- FileListRecords

class FileListRecords:
    """``read(start, stop)`` over files as samples, one sample per file (an
    ImageFolder layout, say): a `Ragged` batch of their bytes, one ``pread``
    per file into one buffer. The files' sizes are taken when this is made;
    a file that changed size since is an error naming it.

    Args:
        paths: the files, in the dataset's order (local, regular files).
        labels: optional, one per file: kept as `labels` (an int64 array),
            for instance to look a sample's class up by its index.

    `from_folder(root)` lists ``root/<class>/<file>`` in sorted order with
    each file's class number as its label.
    """

    __slots__ = ("_paths", "_sizes", "_offsets", "labels", "classes")

    def __init__(self, paths: Sequence[str | os.PathLike[str]], labels: npt.ArrayLike | None = None) -> None:
        if isinstance(paths, (str, bytes, os.PathLike)) or not isinstance(paths, Sequence):
            raise TypeError(f"paths must be a sequence of paths, not {type(paths).__name__}")
        names: list[str] = []
        for path in paths:
            if not isinstance(path, (str, os.PathLike)):
                raise TypeError(f"paths must be str or os.PathLike, not {type(path).__name__}")
            name = os.fspath(path)
            if not isinstance(name, str):
                raise TypeError(f"paths must be str paths, not {type(name).__name__}")
            if is_remote(name):
                raise ValueError(f"{name}: FileListRecords reads local files; pack remote ones with pack_indexed")
            names.append(name)
        sizes = np.array([regular_file(name).st_size for name in names], dtype=np.int64)
        self._paths, self._sizes = names, sizes
        self._offsets = np.zeros(len(names) + 1, dtype=np.int64)
        np.cumsum(sizes, out=self._offsets[1:])
        self.classes: list[str] = []
        if labels is None:
            self.labels: npt.NDArray[np.int64] | None = None
        else:
            label_array = np.asarray(labels)
            if label_array.shape != (len(names),) or label_array.dtype.kind not in "iu":
                raise ValueError(f"labels must be {len(names)} integers, one per path, got "
                                 f"{label_array.dtype} of shape {label_array.shape}")
            self.labels = label_array.astype(np.int64)

    @classmethod
    def from_folder(cls, root: str | os.PathLike[str], extensions: Iterable[str] | None = None) -> FileListRecords:
        """``root/<class>/<file>``: classes in sorted order, numbered from 0,
        and their files in sorted order; `extensions` (``{".jpg"}``) keeps
        only files ending so (case aside)."""
        base = os.fspath(root)
        if not os.path.isdir(base):
            raise NotADirectoryError(f"{base} is not a directory")
        keep = None if extensions is None else tuple(extension.lower() for extension in extensions)
        classes = sorted(entry.name for entry in os.scandir(base) if entry.is_dir())
        paths: list[str] = []
        labels: list[int] = []
        for number, name in enumerate(classes):
            folder = os.path.join(base, name)
            files = sorted(entry.name for entry in os.scandir(folder) if entry.is_file() and (
                keep is None or entry.name.lower().endswith(keep)))
            paths += [os.path.join(folder, file) for file in files]
            labels += [number] * len(files)
        if not paths:
            raise ValueError(f"{base} holds no files in class folders")
        made = cls(paths, labels)
        made.classes = classes
        return made

    def __len__(self) -> int:
        return len(self._paths)

    @property
    def paths(self) -> list[str]:
        return self._paths

    @property
    def lengths(self) -> npt.NDArray[np.int64]:
        return self._sizes

    def __repr__(self) -> str:
        return f"FileListRecords({len(self._paths)} files, {int(self._offsets[-1])} bytes)"

    def __call__(self, start: int, stop: int) -> Ragged:
        for name, value in (("start", start), ("stop", stop)):
            if isinstance(value, bool) or not hasattr(type(value), "__index__"):
                raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
        first, last = int(start), int(stop)
        if not 0 <= first <= last <= len(self._paths):
            raise IndexError(f"samples [{first}, {last}) are outside [0, {len(self._paths)})")
        bounds = self._offsets[first:last + 1]
        low = int(bounds[0])
        out = np.empty(int(bounds[-1]) - low, dtype=np.uint8)
        view = memoryview(out)
        for sample, (begin, end) in enumerate(zip((bounds[:-1] - low).tolist(), (bounds[1:] - low).tolist()),
                                              first):
            path = self._paths[sample]
            try:
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
            except OSError as error:
                raise OSError(f"{path} (sample {sample}): cannot be opened: {error}") from error
            try:
                done = 0
                while begin + done < end:
                    got = os.preadv(fd, [view[begin + done:end]], done)
                    if got == 0:
                        raise OSError(f"{path} (sample {sample}): reading bytes {done} to {end - begin} failed: "
                                      f"the file ends {done} bytes into its {end - begin}")
                    done += got
                if os.pread(fd, 1, done):
                    raise OSError(f"{path} (sample {sample}): the file is longer than the {end - begin} bytes it "
                                  "held when the dataset was made")
            finally:
                os.close(fd)
        return Ragged._of(out, bounds - low)

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)


# ------------------------------------------------------------------ writers

def _sample_bytes(sample: Any, index: int) -> memoryview:
    if isinstance(sample, (bytes, bytearray, memoryview)):
        return memoryview(sample).cast("B")
    if isinstance(sample, np.ndarray):
        return memoryview(np.ascontiguousarray(sample).reshape(-1).view(np.uint8))
    if isinstance(sample, str):
        raise TypeError(f"sample {index} is a str: encode it to bytes first")
    raise TypeError(f"sample {index} is a {type(sample).__name__}; samples must be bytes or NumPy arrays")


def pack_indexed(samples: Iterable[Any], path: str | os.PathLike[str],
                 offsets_path: str | os.PathLike[str] | None = None) -> tuple[str, str]:
    """Writes `samples` (bytes or arrays, each taken as its bytes) one after
    the other to `path`, and their ``len + 1`` int64 byte offsets to
    `offsets_path` (``path + ".offsets.npy"`` by default), where
    ``IndexedRecords(path)`` finds them. Returns the two paths. Written to
    temporary names and renamed, so a failure leaves no half-written pair."""
    data_path = os.fspath(path)
    index_path = os.fspath(offsets_path) if offsets_path is not None else data_path + OFFSETS_SUFFIX
    offsets = [0]
    temporary = data_path + ".partial"
    try:
        with open(temporary, "wb") as file:
            for index, sample in enumerate(samples):
                offsets.append(offsets[-1] + file.write(_sample_bytes(sample, index)))
        with open(index_path + ".partial", "wb") as file:
            np.save(file, np.asarray(offsets, dtype=np.int64))
        os.replace(temporary, data_path)
        os.replace(index_path + ".partial", index_path)
    finally:
        for leftover in (temporary, index_path + ".partial"):
            if os.path.exists(leftover):
                os.remove(leftover)
    return data_path, index_path


def pack_tokens(documents: Iterable[npt.ArrayLike], prefix: str | os.PathLike[str],
                dtype: npt.DTypeLike = np.uint16) -> tuple[str, str]:
    """Writes token documents to ``prefix.bin`` and ``prefix.idx`` in the
    token layout (one sequence per document). Returns the two paths."""
    base = os.fspath(prefix)
    token_dtype = np.dtype(dtype).newbyteorder("<")
    codes = {value: code for code, value in TOKEN_DTYPES.items()}
    if token_dtype not in codes:
        raise ValueError(f"dtype {np.dtype(dtype)} has no code in the token layout ({sorted(map(str, codes))})")
    bin_path, idx_path = base + ".bin", base + ".idx"
    sizes: list[int] = []
    try:
        with open(bin_path + ".partial", "wb") as file:
            for index, document in enumerate(documents):
                tokens = np.asarray(document)
                if tokens.ndim != 1:
                    raise ValueError(f"document {index} must be a 1-d array of tokens, got shape {tokens.shape}")
                converted = tokens.astype(token_dtype)
                if tokens.dtype.kind in "iu" and not np.array_equal(converted, tokens):
                    raise ValueError(f"document {index} holds tokens that do not fit {token_dtype}")
                if len(converted) > np.iinfo(np.int32).max:
                    raise ValueError(f"document {index} has {len(converted)} tokens; the layout counts at most "
                                     f"{np.iinfo(np.int32).max} in a sequence")
                file.write(converted.tobytes())
                sizes.append(len(converted))
        size_array = np.asarray(sizes, dtype="<i4")
        pointers = np.zeros(len(sizes), dtype="<i8")
        if sizes:
            np.cumsum(size_array[:-1].astype(np.int64) * token_dtype.itemsize, out=pointers[1:])
        documents_index = np.arange(len(sizes) + 1, dtype="<i8")
        with open(idx_path + ".partial", "wb") as file:
            file.write(_HEADER.pack(TOKEN_INDEX_MAGIC, TOKEN_INDEX_VERSION, codes[token_dtype], len(sizes),
                                    len(documents_index)))
            file.write(size_array.tobytes())
            file.write(pointers.tobytes())
            file.write(documents_index.tobytes())
        os.replace(bin_path + ".partial", bin_path)
        os.replace(idx_path + ".partial", idx_path)
    finally:
        for leftover in (bin_path + ".partial", idx_path + ".partial"):
            if os.path.exists(leftover):
                os.remove(leftover)
    return bin_path, idx_path
