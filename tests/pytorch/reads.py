"""read(start, stop) functions for BlockReader tests, importable by spawned
DataLoader workers."""

import numpy as np


class ArrayRead:
    """Records [start, stop) of a NumPy array, copied (the copy stands for the I/O)."""

    def __init__(self, data):
        self.data = data

    def __call__(self, start, stop):
        return self.data[start:stop].copy()


class FailingRead(ArrayRead):
    """Fails (or returns `short` records) for the block holding record `at`."""

    def __init__(self, data, at, short=None):
        super().__init__(data)
        self.at, self.short = at, short

    def __call__(self, start, stop):
        records = super().__call__(start, stop)
        if start <= self.at < stop:
            if self.short is None:
                raise OSError(5, f"Input/output error at record {self.at}")
            return records[: self.short]
        return records
