"""Shuffled dataset orders for training, computed on demand in constant memory.

    from rvx import RVXShuffle

    sampler = RVXShuffle(dataset, block_size=1024, seed=42)
    loader = torch.utils.data.DataLoader(dataset, batch_size=64, sampler=sampler)
    for epoch in range(epochs):
        sampler.set_epoch(epoch)
        for batch in loader: ...

Importing rvx never imports torch; under ``torch.distributed`` the sampler
takes its rank and world size from the process group.
"""

import os as _os
from importlib.machinery import EXTENSION_SUFFIXES as _EXTENSION_SUFFIXES
from pkgutil import extend_path as _extend_path

# A source checkout imported as it stands (a script or test run from the
# repository's root) has no compiled module beside this file: rvx._engine is
# then looked for in the other rvx directories on sys.path too, the installed
# package's among them. An installed package is left as it is.
if not any(_os.path.exists(_os.path.join(__path__[0], "_engine" + suffix)) for suffix in _EXTENSION_SUFFIXES):
    __path__ = _extend_path(__path__, __name__)
del _os, _EXTENSION_SUFFIXES, _extend_path

from .reader import BlockReader  # noqa: E402
from .shuffle import (  # noqa: E402
    DEFAULT_BLOCK_SIZE,
    DEFAULT_ROUNDS,
    DEFAULT_WINDOW,
    MAX_ROUNDS,
    RVXShuffle,
    Window,
    epoch_seed,
)
from .indexed import FileListRecords, IndexedRecords, pack_indexed, pack_tokens  # noqa: E402
from .mixture import Mixture, MixtureReader, MixtureWindow  # noqa: E402
from .parquet import ArrowRecords, ParquetRecords  # noqa: E402
from .ragged import Ragged  # noqa: E402
from .sizing import ReadPlan, block_size_for, plan_reads  # noqa: E402
from .storage import FileRecords, NpyRecords, ObjectRecords  # noqa: E402
from .tar import TarRecords, write_tar_shards  # noqa: E402

__all__ = ["DEFAULT_BLOCK_SIZE", "DEFAULT_ROUNDS", "DEFAULT_WINDOW", "MAX_ROUNDS", "ArrowRecords", "BlockReader",
           "FileListRecords", "FileRecords", "IndexedRecords", "Mixture", "MixtureReader", "MixtureWindow",
           "NpyRecords", "ObjectRecords", "ParquetRecords", "RVXShuffle", "Ragged", "ReadPlan", "TarRecords",
           "Window", "block_size_for", "epoch_seed", "pack_indexed", "pack_tokens", "plan_reads", "write_tar_shards"]
