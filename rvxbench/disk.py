"""Storage benchmarks read real files on disk from a cold start: the file
system a path lives on (tmpfs is refused by the benchmarks, since it has no
storage to measure), and dropping a file's pages from the page cache."""

from __future__ import annotations

import os
from pathlib import Path


def filesystem_type(path: Path) -> str:
    """The type of the file system holding `path`, from /proc/mounts."""
    path = path.resolve()
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                fields = line.split()
                point = fields[1].replace("\\040", " ")
                inside = path == Path(point) or str(path).startswith(point.rstrip("/") + "/")
                if inside and len(point) > len(best):
                    best, kind = point, fields[2]
    except OSError:
        pass
    return kind


def evict(path: Path) -> None:
    """Drops the file's pages from the page cache (mapped pages stay: every
    mapping is closed before this is called)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
