"""`Ragged`: a batch of samples of different lengths held as one flat array
and the offsets where each sample starts, so that a batch of thousands of
samples is two NumPy arrays rather than thousands of Python objects.

    batch = Ragged(np.frombuffer(b"abcdefgh", np.uint8), [0, 3, 3, 8])
    len(batch), bytes(batch[0]), batch.lengths     # 3, b'abc', [3, 0, 5]
    batch.take([2, 0])                             # a new Ragged: b"defgh", b"abc"
    Ragged.concat([batch, batch])                  # one join

`BlockReader` joins the reads of a group with one `concat` and serves each
batch with one `take`.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any, overload

import numpy as np
import numpy.typing as npt

__all__ = ["Ragged"]

# Above this many elements per sample on average, `take` copies sample by
# sample (a memcpy each); below it, one vectorised gather of every element
# costs less than the per-sample loop.
_GATHER_ELEMENTS = 64


class Ragged:
    """Samples ``values[offsets[i]:offsets[i + 1]]`` for ``i`` in
    ``range(len(offsets) - 1)``.

    Indexing by an integer gives a view of the sample (a 1-d NumPy array of
    the values' dtype: ``bytes(batch[i])`` for bytes), by a slice a `Ragged`
    sharing the values. `take`, `concat` and `copy` make new, compact ones.

    Args:
        values: a 1-d array (or buffer) of the samples' elements, one after
            the other.
        offsets: ``len + 1`` non-decreasing int64 positions in `values`.
    """

    __slots__ = ("values", "offsets")

    values: npt.NDArray[Any]
    offsets: npt.NDArray[np.int64]

    def __init__(self, values: npt.ArrayLike, offsets: npt.ArrayLike) -> None:
        array = np.asarray(values) if not isinstance(values, (bytes, bytearray, memoryview)) else \
            np.frombuffer(values, dtype=np.uint8)
        if array.ndim != 1:
            raise ValueError(f"values must be 1-d, got shape {array.shape}")
        positions = np.asarray(offsets)
        if positions.ndim != 1 or len(positions) < 1:
            raise ValueError("offsets must be a 1-d array of at least one position (len + 1 of them)")
        if positions.dtype.kind not in "iu":
            raise TypeError(f"offsets must be integers, not {positions.dtype}")
        positions = positions.astype(np.int64, copy=False)
        if positions[0] < 0 or positions[-1] > len(array) or np.any(positions[1:] < positions[:-1]):
            raise ValueError(f"offsets must rise from 0 or more to at most len(values) = {len(array)}")
        self.values, self.offsets = array, positions

    @classmethod
    def _of(cls, values: npt.NDArray[Any], offsets: npt.NDArray[np.int64]) -> Ragged:
        """Without the checks: for arrays that are right by construction."""
        made = cls.__new__(cls)
        made.values, made.offsets = values, offsets
        return made

    @classmethod
    def from_samples(cls, samples: Sequence[Any], dtype: npt.DTypeLike = np.uint8) -> Ragged:
        """A compact `Ragged` of samples given one by one (bytes, arrays)."""
        arrays = [np.frombuffer(sample, dtype=np.uint8).view(dtype) if isinstance(sample, (bytes, bytearray,
                                                                                            memoryview))
                  else np.asarray(sample, dtype=dtype).reshape(-1) for sample in samples]
        offsets = np.zeros(len(arrays) + 1, dtype=np.int64)
        np.cumsum([len(array) for array in arrays], out=offsets[1:])
        values = np.concatenate(arrays) if arrays else np.empty(0, dtype=dtype)
        return cls._of(values.astype(dtype, copy=False), offsets)

    def __len__(self) -> int:
        return len(self.offsets) - 1

    @property
    def dtype(self) -> np.dtype[Any]:
        return self.values.dtype

    @property
    def lengths(self) -> npt.NDArray[np.int64]:
        """Each sample's length in elements."""
        return np.diff(self.offsets)

    @property
    def nbytes(self) -> int:
        """Bytes held for the samples and their offsets."""
        return int(self.offsets[-1] - self.offsets[0]) * self.values.itemsize + self.offsets.nbytes

    @overload
    def __getitem__(self, index: int) -> npt.NDArray[Any]: ...

    @overload
    def __getitem__(self, index: slice) -> Ragged: ...

    def __getitem__(self, index: int | slice) -> npt.NDArray[Any] | Ragged:
        if isinstance(index, slice):
            start, stop, step = index.indices(len(self))
            if step != 1:
                return self.take(np.arange(start, stop, step))
            return Ragged._of(self.values, self.offsets[start:max(start, stop) + 1])
        if isinstance(index, (bool, np.bool_)) or not hasattr(type(index), "__index__"):
            raise TypeError(f"Ragged indices must be integers or slices, not {type(index).__name__}")
        position = int(index)
        length = len(self)
        if position < 0:
            position += length
        if not 0 <= position < length:
            raise IndexError(f"sample {index} is outside a batch of {length}")
        return self.values[self.offsets[position]:self.offsets[position + 1]]

    def __iter__(self) -> Iterator[npt.NDArray[Any]]:
        values = self.values
        bounds = self.offsets.tolist()
        for start, stop in zip(bounds[:-1], bounds[1:]):
            yield values[start:stop]

    def tolist(self) -> list[Any]:
        """The samples as `bytes` (for uint8 values) or lists."""
        if self.values.dtype == np.uint8:
            return [sample.tobytes() for sample in self]
        return [sample.tolist() for sample in self]

    def take(self, indices: npt.ArrayLike) -> Ragged:
        """A new, compact `Ragged` of the samples at `indices`, in that order."""
        picks = np.asarray(indices)
        if picks.dtype.kind not in "iu":
            if picks.size:
                raise TypeError(f"take needs integer indices, not {picks.dtype}")
            picks = picks.astype(np.int64)
        picks = picks.reshape(-1)
        length = len(self)
        if picks.size and (int(picks.min()) < -length or int(picks.max()) >= length):
            raise IndexError(f"take: indices outside a batch of {length}")
        picks = np.where(picks < 0, picks + length, picks) if picks.size and picks.min() < 0 else picks
        starts = self.offsets[picks]
        lengths = self.offsets[picks + 1] - starts
        offsets = np.zeros(len(picks) + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        total = int(offsets[-1])
        out = np.empty(total, dtype=self.values.dtype)
        if total and total <= _GATHER_ELEMENTS * len(picks):
            positions = np.arange(total, dtype=np.int64) - np.repeat(offsets[:-1] - starts, lengths)
            np.take(self.values, positions, out=out)
        elif total:
            itemsize = self.values.itemsize
            source = memoryview(np.ascontiguousarray(self.values).view(np.uint8))
            target = memoryview(out.view(np.uint8))
            for begin, size, at in zip((starts * itemsize).tolist(), (lengths * itemsize).tolist(),
                                       (offsets[:-1] * itemsize).tolist()):
                target[at:at + size] = source[begin:begin + size]
        return Ragged._of(out, offsets)

    def copy(self) -> Ragged:
        """A compact copy that holds none of a larger buffer."""
        start, stop = int(self.offsets[0]), int(self.offsets[-1])
        return Ragged._of(self.values[start:stop].copy(), self.offsets - start)

    @classmethod
    def concat(cls, pieces: Sequence[Ragged]) -> Ragged:
        """One `Ragged` of the samples of `pieces`, in order."""
        if not pieces:
            raise ValueError("concat needs at least one Ragged")
        for piece in pieces:
            if not isinstance(piece, Ragged):
                raise TypeError(f"Ragged.concat joins Ragged batches, not {type(piece).__name__}")
        dtype = pieces[0].values.dtype
        if any(piece.values.dtype != dtype for piece in pieces):
            raise TypeError(f"Ragged.concat: the pieces hold different dtypes "
                            f"({sorted({str(piece.values.dtype) for piece in pieces})})")
        values = np.concatenate([piece.values[int(piece.offsets[0]):int(piece.offsets[-1])] for piece in pieces])
        offsets = np.empty(sum(len(piece) for piece in pieces) + 1, dtype=np.int64)
        offsets[0] = 0
        at, base = 1, 0
        for piece in pieces:
            count = len(piece)
            offsets[at:at + count] = piece.offsets[1:] - piece.offsets[0] + base
            base += int(piece.offsets[-1] - piece.offsets[0])
            at += count
        return cls._of(values, offsets)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Ragged):
            return NotImplemented
        return (len(self) == len(other) and bool(np.array_equal(self.lengths, other.lengths)) and bool(
            np.array_equal(self.values[int(self.offsets[0]):int(self.offsets[-1])],
                           other.values[int(other.offsets[0]):int(other.offsets[-1])])))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Ragged({len(self)} samples of {self.values.dtype}, {int(self.offsets[-1] - self.offsets[0])} in all)"
