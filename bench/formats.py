"""Samples as they are stored: one data set of JPEG-like samples grouped by
label, written as tar shards, an indexed blob and the peers' own formats,
read shuffled by rvx and by the peers at their defaults.

The data: --samples samples (default 200,000; 10,000 with --quick) of 2 to
50 KiB each (log-uniform sizes), in --labels labels of equal size (default
100), stored grouped by label, as a data set of images scraped class by
class is. Each sample starts like a JPEG (FF D8 FF E0) and
carries its label and index in its next 12 bytes; the rest is random bytes,
so nothing compresses it. It is written once into --dir (default
build/formats-bench, which must not be tmpfs) and reused:

- tar shards in the layout webdataset reads ({key}.jpg and {key}.cls per
  sample), with each sample's byte range kept beside them (and the index
  that rvx.TarRecords builds from one scan of the headers, before any run);
- an indexed blob: the samples one after another in one file, and the int64
  byte offsets of their starts and of the end;
- LitData's chunks, written by `litdata.optimize` at its default chunk size;
- MosaicML Streaming's MDS shards, written by `MDSWriter` at its default
  shard size;
- Parquet files (columns jpg, cls) with row groups of 500 (with and without
  a page index), 10,000 and 100,000 rows, and a Hugging Face dataset saved
  to disk from them.

What is measured, each method reading the same samples:

- rvx: BlockReader over `rvx.TarRecords` (the tar shards, read in place
  by their index) and over `rvx.IndexedRecords` (the blob and its offsets),
  at the block and window `plan_reads` gives for the read object with the
  labels as groups;
- webdataset: shard shuffle, then shuffle buffers of 1,000 (its usual
  setting) and 10,000 samples;
- LitData's StreamingDataset and Streaming's StreamingDataset, shuffled,
  every other setting at its default;
- Parquet: BlockReader over `rvx.ParquetRecords` at plan_reads (an 8 GiB
  budget; a plan it refuses is reported with its reason) against pyarrow
  reading the row groups in random order; the HF dataset by `ds.shuffle()`
  and by `to_iterable_dataset().shuffle(buffer_size=1000)`, local and cold;
  over the network (below), the files of row groups of 500 and 10,000 read
  by `rvx.ParquetRecords` given their URLs, at plan_reads, against pyarrow
  reading their row groups in random order from the same server (fsspec's
  HTTPFileSystem for nginx, pyarrow's S3FileSystem for moto). --no-parquet
  leaves them all out.

For each: samples per second over the run, and the wait for its first batch
beside it (a reader that fills a window, or a shuffle buffer, before it
serves waits long first), read in this process with no DataLoader workers
(the machine has two cores) until --seconds after the first batch or the
end of the epoch, the files evicted from the page cache (posix_fadvise
DONTNEED) before every run, the methods taking turns in each of --rounds rounds (medians reported); the
distinct labels per batch of 256 against a full shuffle's expectation; and
the training gap: bench/training.py's Gaussian mixture of the same shape
(labels x samples per label, stored sorted by label), a linear model, SGD,
one epoch, trained in the order each method serves a whole epoch, its test
accuracy below a full shuffle's at the worst of the learning rates.

Remote rows read the same formats from nginx and from moto's S3 server on
127.0.0.1, through the delaying proxy at 0, 10 and 50 ms (tests/servers.py).
They use a copy of the data set at --remote-samples samples (same labels,
same sizes), since moto keeps every object in memory. Peers that cannot read
a server are left out of its rows: LitData and Streaming read S3 but not
plain HTTP. The pages of moto's objects live in its memory, not in the page
cache, so those rows are warm; moto also copies a whole object for every
range request, so there the tar shards are of about 16 MiB and the blob is
stored in parts of 4 MiB (the Parquet files stay one object each, as
written). webdataset reads S3 through curl with signed requests, as its
pipes are used.

Needs the peers of bench/requirements.txt and torch (make bench installs
them). Goals: rvx at least 2x webdataset's samples/s at its buffer of 1,000
with labels per batch within 2 % of a full shuffle, and at least the best
peer at every delay; rvx ParquetRecords at least pyarrow's random row
groups at each row-group size, locally and from each server at every delay.

    .venv/bin/python bench/formats.py [--quick] [--plot docs/formats.png] [--results]
    .venv/bin/python bench/formats.py --quick --tables remote --methods   # the remote Parquet rows only
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import shutil
import statistics
import struct
import sys
import tarfile
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np

# rvxbench at the project's root, and the servers that the tests start too.
sys.path.append(str(Path(__file__).resolve().parents[1]))
sys.path.append(str(Path(__file__).resolve().parents[1] / "tests"))

import servers  # noqa: E402
from rvxbench.common import add_results_option, environment_lines, load_line, markdown_table, recorded  # noqa: E402
from rvxbench.disk import evict, filesystem_type  # noqa: E402

import rvx  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
KiB, MiB = 1 << 10, 1 << 20
BATCH = 256
SEED = 7
MAGIC = b"\xff\xd8\xff\xe0"  # a JPEG's start of image and APP0 marker
HEAD = struct.Struct("<4sIQ")  # magic, label, index
TAIL = b"\xff\xd9"  # end of image
SMALLEST, LARGEST = 2 * KiB, 50 * KiB
BUCKET = "rvx-formats"
# Tar shards of about this size; smaller ones for the servers, since moto
# copies a whole object for every range request it answers.
LOCAL_SHARD, REMOTE_SHARD = 128 * MiB, 16 * MiB


# --------------------------------------------------------------------------
# The data set

class Layout:
    """`samples` samples in `labels` labels of equal size, grouped by label;
    the sizes are drawn once from a fixed seed."""

    def __init__(self, samples: int, labels: int, shard_bytes: int = 128 * MiB) -> None:
        if samples % labels:
            raise ValueError(f"--samples {samples} is not a multiple of --labels {labels}")
        self.samples, self.labels, self.per_label = samples, labels, samples // labels
        self.shard_bytes = shard_bytes
        rng = np.random.default_rng(SEED)
        self.sizes = np.exp(rng.uniform(math.log(SMALLEST), math.log(LARGEST), samples)).astype(np.int64)
        self.pool = rng.integers(0, 256, 8 * MiB, dtype=np.uint8).tobytes()

    def label(self, index: int) -> int:
        return index // self.per_label

    def sample(self, index: int) -> bytes:
        size = int(self.sizes[index])
        body = size - HEAD.size - len(TAIL)
        start = (index * 7919) % (len(self.pool) - LARGEST)
        return HEAD.pack(MAGIC, self.label(index), index) + self.pool[start:start + body] + TAIL

    @property
    def mean_bytes(self) -> int:
        return int(self.sizes.mean())

    def name(self) -> str:
        return f"{self.samples}x{self.labels}-{self.shard_bytes // MiB}MiB"


def identify(sample: bytes | memoryview) -> tuple[int, int]:
    """(label, index) of a sample, from its head; what every method's batches
    are checked and counted by."""
    magic, label, index = HEAD.unpack_from(sample)
    if magic != MAGIC:
        raise ValueError("a sample that does not start like the data set's")
    return label, index


def write_tar(layout: Layout, directory: Path, shards: int) -> None:
    per_shard = -(-layout.samples // shards)
    starts, sizes = np.zeros(layout.samples, np.int64), layout.sizes.copy()
    base = 0
    for shard in range(shards):
        path = directory / f"shard-{shard:06d}.tar"
        with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
            for index in range(shard * per_shard, min(layout.samples, (shard + 1) * per_shard)):
                key = f"{index:09d}"
                for field, data in (("jpg", layout.sample(index)), ("cls", str(layout.label(index)).encode())):
                    info = tarfile.TarInfo(f"{key}.{field}")
                    info.size, info.mtime, info.mode = len(data), 0, 0o444
                    if field == "jpg":
                        starts[index] = base + tar.offset + tarfile.BLOCKSIZE
                    tar.addfile(info, _Bytes(data))
        base += path.stat().st_size
    np.save(directory / "starts.npy", starts)
    np.save(directory / "sizes.npy", sizes)


class _Bytes:
    """A file-like object over bytes, which tarfile copies from."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def read(self, size: int = -1) -> bytes:
        end = len(self.data) if size < 0 else self.at + size
        chunk, self.at = self.data[self.at:end], min(end, len(self.data))
        return chunk


def write_blob(layout: Layout, directory: Path) -> None:
    offsets = np.zeros(layout.samples + 1, np.int64)
    np.cumsum(layout.sizes, out=offsets[1:])
    with open(directory / "samples.bin", "wb") as out:
        for index in range(layout.samples):
            out.write(layout.sample(index))
    np.save(directory / "offsets.npy", offsets)


def _litdata_item(index: int) -> dict[str, Any]:
    layout = _LITDATA_LAYOUT
    assert layout is not None
    return {"jpg": layout.sample(index), "cls": layout.label(index)}


_LITDATA_LAYOUT: Layout | None = None


def write_litdata(layout: Layout, directory: Path) -> None:
    import litdata
    from litdata.constants import _DEFAULT_CHUNK_BYTES

    global _LITDATA_LAYOUT
    _LITDATA_LAYOUT = layout
    # optimize asks for a chunk size; its processor's own default is this one.
    # Workers are forked and inherit the layout; one worker keeps the stored
    # order the input's.
    litdata.optimize(fn=_litdata_item, inputs=list(range(layout.samples)), output_dir=str(directory),
                     chunk_bytes=_DEFAULT_CHUNK_BYTES, num_workers=1, verbose=False, start_method="fork")


def write_mds(layout: Layout, directory: Path) -> None:
    from streaming import MDSWriter

    with MDSWriter(out=str(directory), columns={"jpg": "bytes", "cls": "int"}) as writer:
        for index in range(layout.samples):
            writer.write({"jpg": layout.sample(index), "cls": layout.label(index)})


FORMATS: dict[str, Callable[..., None]] = {
    "tar": lambda layout, d: write_tar(layout, d, max(4, round(layout.sizes.sum() / layout.shard_bytes))),
    "blob": write_blob, "litdata": write_litdata, "mds": write_mds,
}


def data_set(root: Path, layout: Layout, methods: Sequence[str]) -> Path:
    """The data set's directory, with the formats that `methods` read written
    (once); the tar shards always, since the run's index check reads them."""
    home = root / layout.name()
    home.mkdir(parents=True, exist_ok=True)
    wanted = {"tar", "blob"} | {READS[method] for method in methods if method in READS}
    for name, write in FORMATS.items():
        if name not in wanted:
            continue
        done = home / f"{name}.done"
        if done.exists():
            continue
        target = home / name
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir()
        began = time.perf_counter()
        print(f"writing {target} ...", file=sys.stderr, flush=True)
        write(layout, target)
        done.write_text(json.dumps({"seconds": time.perf_counter() - began}))
    return home


def files_of(directory: Path) -> list[Path]:
    return sorted(p for p in directory.rglob("*") if p.is_file())


def evict_all(directory: Path) -> None:
    for path in files_of(directory):
        evict(path)


# --------------------------------------------------------------------------
# rvx: BlockReader at plan_reads over the ready reads of tar shards and of an
# indexed blob

def rvx_batches(read: Any, layout: Layout, epoch: int) -> Iterator[Any]:
    # The read object itself, whose length and sample sizes the plan takes
    # (the mean size alone leaves out the length, which caps the strata).
    plan = rvx.plan_reads(read, groups=layout.labels)
    sampler = rvx.RVXShuffle(layout.samples, block_size=plan.block_size, window=plan.window, seed=SEED)
    reader = rvx.BlockReader(sampler, read, batch_size=BATCH)
    reader.set_epoch(epoch)
    return iter(reader)


# --------------------------------------------------------------------------
# Methods: each gives an epoch's batches (lists of sample bytes) from one place

class Place:
    """Where the formats are read from: the local directory, or a server's
    base URL (http://host:port/ or s3://bucket/) with its S3 endpoint."""

    def __init__(self, home: Path, base: str | None = None, endpoint: str | None = None) -> None:
        self.home, self.base, self.endpoint = home, base, endpoint

    def urls(self, paths: list[Path]) -> list[str]:
        assert self.base is not None
        return [self.base + str(p.relative_to(self.home)) for p in paths]


def tar_shards(home: Path) -> list[Path]:
    return sorted((home / "tar").glob("shard-*.tar"))


def tar_index(home: Path) -> Path:
    """One index of all the shards, built from one scan of the local shards'
    headers the first time; the servers' copies of the shards have the same
    names and sizes, so it serves for their URLs too."""
    return home / "tar-shards.index.npz"


def tar_records(place: Place) -> rvx.TarRecords:
    shards = tar_shards(place.home)
    if place.base is None:
        return rvx.TarRecords(shards, index=tar_index(place.home))
    return rvx.TarRecords(place.urls(shards), index=tar_index(place.home), endpoint_url=place.endpoint)


def rvx_tar(place: Place, layout: Layout, epoch: int) -> Iterator[list[Any]]:
    return ([sample["jpg"] for sample in batch] for batch in rvx_batches(tar_records(place), layout, epoch))


# moto copies a whole object for every range request it answers, so on S3
# the blob is stored in parts of about one block's reads (read as one run of
# bytes all the same, as an indexed blob over several objects is).
BLOB_PART = 4 * MiB


def blob_parts(home: Path) -> list[str]:
    size = (home / "blob" / "samples.bin").stat().st_size
    return [f"blob/samples.bin.part-{i:05d}" for i in range(-(-size // BLOB_PART))]


def rvx_blob(place: Place, layout: Layout, epoch: int) -> Iterator[Any]:
    blob = place.home / "blob" / "samples.bin"
    offsets = np.load(place.home / "blob" / "offsets.npy")
    if place.base is None:
        read = rvx.IndexedRecords(blob, offsets)
    elif place.endpoint is None:
        read = rvx.IndexedRecords(place.urls([blob]), offsets, sizes=[int(offsets[-1])])
    else:
        parts = blob_parts(place.home)
        sizes = [BLOB_PART] * (len(parts) - 1) + [int(offsets[-1]) - BLOB_PART * (len(parts) - 1)]
        read = rvx.IndexedRecords([place.base + part for part in parts], offsets, sizes=sizes,
                                  endpoint_url=place.endpoint)
    return rvx_batches(read, layout, epoch)


def batched(samples: Iterable[Any]) -> Iterator[list[Any]]:
    batch: list[Any] = []
    for sample in samples:
        batch.append(sample)
        if len(batch) == BATCH:
            yield batch
            batch = []
    if batch:
        yield batch


def webdataset(buffer: int) -> Callable[[Place, Layout, int], Iterator[list[Any]]]:
    def batches(place: Place, layout: Layout, epoch: int) -> Iterator[list[Any]]:
        import webdataset as wds

        shards = tar_shards(place.home)
        if place.base is None:
            urls = [str(p) for p in shards]
        elif place.endpoint is None:
            urls = [f"pipe:curl -s -f {url}" for url in place.urls(shards)]
        else:  # S3 by curl with a signed request, path-style, as webdataset's pipes are used for S3
            sign = (f"--aws-sigv4 aws:amz:{os.environ['AWS_DEFAULT_REGION']}:s3 "
                    f"--user {os.environ['AWS_ACCESS_KEY_ID']}:{os.environ['AWS_SECRET_ACCESS_KEY']}")
            urls = [f"pipe:curl -s -f {sign} {place.endpoint}/{url[len('s3://'):]}" for url in place.urls(shards)]
        # shardshuffle: a buffer of shard names as large as the list, so the
        # shards come in a full permutation.
        pipeline = (wds.WebDataset(urls, shardshuffle=len(urls), seed=SEED + epoch, empty_check=False)
                    .shuffle(buffer).to_tuple("jpg"))
        return batched(sample for (sample,) in pipeline)

    return batches


_SCRATCH: list[str] = []


def scratch(prefix: str) -> str:
    """A directory for a peer's download cache, removed after the run."""
    _SCRATCH.append(tempfile.mkdtemp(prefix=prefix))
    return _SCRATCH[-1]


def clean_scratch() -> None:
    while _SCRATCH:
        shutil.rmtree(_SCRATCH.pop(), ignore_errors=True)


def litdata_batches(place: Place, layout: Layout, epoch: int) -> Iterator[list[Any]]:
    from litdata import StreamingDataset

    if place.base is None:
        dataset = StreamingDataset(str(place.home / "litdata"), shuffle=True, seed=SEED)
    else:
        import litdata.streaming.downloader as downloader

        # Its obstore client refuses the loopback server's plain HTTP unless told.
        downloader._OBSTORE_CLIENT_OPTIONS = {**downloader._OBSTORE_CLIENT_OPTIONS, "allow_http": True}
        dataset = StreamingDataset(f"{place.base}litdata", cache_dir=scratch("rvx-litdata-cache-"), shuffle=True,
                                   seed=SEED, storage_options={"endpoint_url": place.endpoint})
    dataset.set_epoch(epoch + 1)  # its epochs count from 1
    return batched(item["jpg"] for item in dataset)


def streaming_batches(place: Place, layout: Layout, epoch: int) -> Iterator[list[Any]]:
    from streaming import StreamingDataset
    from streaming.base.util import clean_stale_shared_memory

    clean_stale_shared_memory()
    if place.base is None:
        dataset = StreamingDataset(local=str(place.home / "mds"), shuffle=True, batch_size=BATCH)
    else:
        os.environ["S3_ENDPOINT_URL"] = str(place.endpoint)
        dataset = StreamingDataset(remote=f"{place.base}mds", local=scratch("rvx-mds-cache-"),
                                   shuffle=True, batch_size=BATCH)
    return batched(item["jpg"] for item in dataset)


METHODS: dict[str, Callable[[Place, Layout, int], Iterator[list[Any]]]] = {
    "rvx TarRecords": rvx_tar,
    "rvx IndexedRecords": rvx_blob,
    "webdataset, shuffle(1000)": webdataset(1000),
    "webdataset, shuffle(10000)": webdataset(10000),
    "LitData StreamingDataset": litdata_batches,
    "Streaming StreamingDataset (MDS)": streaming_batches,
}
RVX = [name for name in METHODS if name.startswith("rvx")]
WDS_DEFAULT = "webdataset, shuffle(1000)"
# The formats each method reads, for eviction.
READS = {RVX[0]: "tar", RVX[1]: "blob", "webdataset, shuffle(1000)": "tar", "webdataset, shuffle(10000)": "tar",
         "LitData StreamingDataset": "litdata", "Streaming StreamingDataset (MDS)": "mds"}
# The methods that can read each kind of server.
SERVES = {"nginx": [*RVX, "webdataset, shuffle(1000)", "webdataset, shuffle(10000)"], "s3": list(METHODS)}


# --------------------------------------------------------------------------
# Measurement

class Run:
    """What one timed read gave: samples, seconds, labels per batch, and the
    wait for the first batch with the samples it held."""

    def __init__(self, samples: int, seconds: float, labels: list[int], first: float = 0.0,
                 first_samples: int = 0) -> None:
        self.samples, self.seconds, self.labels = samples, seconds, labels
        self.first, self.first_samples = first, first_samples

    @property
    def rate(self) -> float:
        """Samples per second over the whole run, its first batch's wait
        included."""
        return self.samples / self.seconds


def timed(batches: Iterator[list[Any]], seconds: float, limit: int) -> Run:
    """Reads until `seconds` pass, `limit` samples are read or the epoch ends;
    the clock starts before the first batch (set-up and first reads count)."""
    began, samples, labels, first, first_samples = time.perf_counter(), 0, [], 0.0, 0
    for batch in batches:
        seen = {identify(sample)[0] for sample in batch}
        if len(batch) == BATCH:
            labels.append(len(seen))
        samples += len(batch)
        if not first:
            first, first_samples = time.perf_counter() - began, samples
        # The first batch may take long (a window read whole, a shuffle
        # buffer filled): the run goes on for `seconds` after it.
        if samples >= limit or time.perf_counter() - began > first + seconds:
            break
    elapsed = time.perf_counter() - began
    with contextlib.suppress(Exception):
        batches.close()  # type: ignore[attr-defined]
    return Run(samples, elapsed, labels, first, first_samples)


def full_shuffle_labels(layout: Layout) -> float:
    """Expected distinct labels in BATCH samples drawn without replacement."""
    n, k = layout.samples, layout.per_label
    missing = 1.0  # the chance that a batch misses a given label
    for i in range(min(BATCH, n)):
        missing *= max(0, n - k - i) / (n - i)
    return layout.labels * (1 - missing)


def whole_epoch(method: Callable[[Place, Layout, int], Iterator[list[Any]]], place: Place,
                layout: Layout) -> np.ndarray:
    """The indices one epoch serves, in order (read warm: the order alone)."""
    order = [identify(sample)[1] for batch in method(place, layout, 0) for sample in batch]
    return np.asarray(order, dtype=np.int64)


def training_gaps(orders: dict[str, np.ndarray], layout: Layout, quick: bool) -> dict[str, float | str]:
    """bench/training.py's Gaussian mixture of this layout's shape, trained
    for one epoch in each order; the gap to a full shuffle in points."""
    try:
        import torch
        import training
    except ImportError as error:  # torch is missing
        return {name: f"— ({error.name} missing)" for name in orders}
    torch.set_num_threads(1)  # as bench/training.py trains: many threads only contend on small batches
    data = training.gaussian_mixture(layout.labels, layout.per_label, 20 if quick else 200, spread=2.4, noise=4.0)
    makers: dict[str, Any] = {training.FULL: training.full_shuffle}
    out: dict[str, float | str] = {}
    for name, order in orders.items():
        if not np.array_equal(np.sort(order), np.arange(layout.samples)):
            out[name] = "— (not every sample once)"
            continue
        makers[name] = (lambda o: lambda n, seed, epochs: [list(torch.from_numpy(o).split(BATCH))])(order)
    settings = [training.Setting("linear", "SGD", lr) for lr in data.sgd_rates]
    seeds = [0] if quick else [0, 1, 2]
    results = training.run(data, makers, settings, seeds, 1, lambda line: print(line, file=sys.stderr, flush=True))
    full = {s: statistics.mean(results[(training.FULL, s, 1)]) for s in settings}
    for name in orders:
        if name not in out:
            out[name] = max(full[s] - statistics.mean(results[(name, s, 1)]) for s in settings)
    return out


def measure(methods: list[str], place: Place, layout: Layout, args: argparse.Namespace,
            cold: bool) -> dict[str, Run]:
    """Median rate over the rounds for each method, the methods taking turns;
    the labels of the first round."""
    runs: dict[str, list[Run]] = {name: [] for name in methods}
    for round_ in range(args.rounds):
        for name in methods:
            if cold:
                evict_all(place.home / READS[name])
            try:
                method = METHODS[name] if name in METHODS else PARQUET_METHODS[name]
                runs[name].append(timed(method(place, layout, round_), args.seconds, args.max_samples))
            except Exception as error:  # a peer that fails here is reported, not fatal
                print(f"{name} at {place.base or 'local'}: {type(error).__name__}: {error}", file=sys.stderr)
            finally:
                clean_scratch()
    out = {}
    for name, done in runs.items():
        if done:
            middle = statistics.median(r.rate for r in done)
            out[name] = min(done, key=lambda r: abs(r.rate - middle))  # the median run
    return out


def labels_cell(run: Run, full: float) -> str:
    if not run.labels:
        return "—"
    mean = statistics.mean(run.labels)
    return f"{mean:.1f} ({mean / full - 1:+.1%})"


def local_table(layout: Layout, home: Path, args: argparse.Namespace) -> dict[str, float]:
    place = Place(home)
    full = full_shuffle_labels(layout)
    plan = rvx.plan_reads(tar_records(place), groups=layout.labels)
    runs = measure(args.methods, place, layout, args, cold=True)
    print(f"computing each method's epoch order for the training gap ...", file=sys.stderr, flush=True)
    orders = {}
    for name in args.methods:
        try:
            orders[name] = whole_epoch(METHODS[name], place, layout)
        except Exception as error:
            print(f"{name}: no epoch order: {type(error).__name__}: {error}", file=sys.stderr)
    gaps = training_gaps(orders, layout, args.quick)
    base = runs.get(WDS_DEFAULT)
    rows = []
    for name in args.methods:
        run = runs.get(name)
        if run is None:
            rows.append([name, "failed", "", "", "", ""])
            continue
        gap = gaps.get(name, "—")
        rows.append([name, f"{run.rate:,.0f}", f"{run.first:.2f}", f"{run.rate / base.rate:.2f}" if base else "—",
                     labels_cell(run, full), gap if isinstance(gap, str) else f"{gap:+.2f}"])
    print(f"### Local disk, page cache dropped before every run ({layout.samples:,} samples, {layout.labels} labels)")
    print()
    print(f"rvx at plan_reads(the read, groups={layout.labels}), mean sample {layout.mean_bytes:,} B: "
          f"block {plan.block_size}, window {plan.window}, at most {plan.memory_bytes / MiB:.0f} MiB held. Full shuffle: "
          f"{full:.1f} labels per batch of {BATCH}. Training gap: points of test accuracy below a full shuffle, "
          f"linear model, SGD, one epoch (worst learning rate).")
    print()
    print(markdown_table(["method", "samples/s", "first batch (s)", "÷ webdataset(1000)",
                          "labels per batch (vs full)", "training gap"], rows))
    print()
    for name in RVX:
        run = runs.get(name)
        if run is None or base is None or not run.labels:
            continue
        ratio, off = run.rate / base.rate, statistics.mean(run.labels) / full - 1
        print(f"- {name}: {ratio:.2f}× webdataset(1000) (goal ≥ 2×: {'met' if ratio >= 2 else 'NOT met'}), "
              f"labels per batch {off:+.1%} of a full shuffle (goal within 2 %: "
              f"{'met' if abs(off) <= 0.02 else 'NOT met'})")
    print()
    if args.plot is not None:
        plot_local(args.plot, runs, full, layout)
    return {name: run.rate for name, run in runs.items()}


def plot_local(path: Path, runs: dict[str, Any], full: float, layout: Layout) -> None:
    """Samples/s against distinct labels per batch, one point per method of
    the local table, the full shuffle's labels per batch marked."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("the plot needs matplotlib: pip install 'matplotlib>=3.8'", file=sys.stderr)
        return
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for name, run in runs.items():
        if not run.labels:
            continue
        labels = statistics.mean(run.labels)
        axes.scatter(labels, run.rate, color="tab:red" if name in RVX else "tab:blue", zorder=3)
        axes.annotate(name, (labels, run.rate), textcoords="offset points", xytext=(5, 4), fontsize=8)
    axes.axvline(full, color="grey", linestyle="--", linewidth=1)
    axes.text(full, 0.03, "full shuffle ", transform=axes.get_xaxis_transform(), ha="right", fontsize=8,
              color="grey")
    axes.set_xlim(0, layout.labels * 1.05)
    axes.set_xlabel(f"distinct labels per batch of {BATCH} (of {layout.labels})")
    axes.set_ylabel("samples/s, page cache dropped")
    axes.set_ylim(bottom=0)
    axes.grid(True, alpha=0.3)
    axes.set_title(f"{layout.samples:,} samples of {SMALLEST // KiB}-{LARGEST // KiB} KiB grouped by label, local disk")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    print(f"plot written to {path}", file=sys.stderr)


# --------------------------------------------------------------------------
# Parquet and a Hugging Face dataset, from the same samples

PARQUET_ROWS_PER_FILE = 100_000


def parquet_sets(quick: bool) -> list[tuple[int, bool]]:
    """(rows per row group, page index) of each Parquet copy."""
    if quick:
        return [(500, False), (500, True), (10_000, False)]
    return [(500, False), (500, True), (10_000, False), (100_000, False)]


def parquet_name(row_group: int, page_index: bool) -> str:
    """The directory of the Parquet copy of these row groups."""
    return f"parquet-rg{row_group}{'-page-index' if page_index else ''}"


def parquet_files(home: Path, layout: Layout, row_group: int, page_index: bool) -> list[Path]:
    """The samples as Parquet (columns jpg, cls), in files of
    PARQUET_ROWS_PER_FILE rows, written once."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    directory = home / parquet_name(row_group, page_index)
    count = -(-layout.samples // PARQUET_ROWS_PER_FILE)
    paths = [directory / f"part-{number:03d}.parquet" for number in range(count)]
    if (directory / "done").exists():
        return paths
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    print(f"writing {directory} ...", file=sys.stderr, flush=True)
    for number, path in enumerate(paths):
        first, stop = number * PARQUET_ROWS_PER_FILE, min(layout.samples, (number + 1) * PARQUET_ROWS_PER_FILE)
        with pq.ParquetWriter(path, pa.schema([("jpg", pa.binary()), ("cls", pa.int64())]),
                              write_page_index=page_index) as writer:
            for low in range(first, stop, row_group):
                high = min(stop, low + row_group)
                writer.write_table(pa.table({"jpg": pa.array([layout.sample(i) for i in range(low, high)], pa.binary()),
                                             "cls": [layout.label(i) for i in range(low, high)]}),
                                   row_group_size=row_group)
    (directory / "done").write_text("")
    return paths


def hf_dataset(home: Path, layout: Layout) -> Path:
    """The samples as a Hugging Face dataset saved to disk (from the Parquet
    files of row groups of 10,000), written once."""
    import datasets

    directory = home / "hf"
    if not (directory / "done").exists():
        shutil.rmtree(directory, ignore_errors=True)
        print(f"writing {directory} ...", file=sys.stderr, flush=True)
        source = parquet_files(home, layout, 10_000, False)
        datasets.Dataset.from_parquet([str(p) for p in source], cache_dir=scratch("rvx-hf-cache-")).save_to_disk(
            str(directory))
        clean_scratch()
        (directory / "done").write_text("")
    return directory


# The budget plan_reads is given for Parquet (--parquet-memory): a sound
# window of 100 labels at row groups of 500 takes 200 row groups, twice
# over, which for the default data set is about 4.6 GB by the plan's count.
PARQUET_MEMORY = 8 << 30


def parquet_plan(paths: Sequence[str | Path], layout: Layout, endpoint: str | None = None) -> tuple[Any, Any]:
    records = rvx.ParquetRecords([str(p) for p in paths], columns=["jpg"], endpoint_url=endpoint)
    return records, rvx.plan_reads(records, PARQUET_MEMORY, groups=layout.labels)


def parquet_rvx(paths: Sequence[str | Path], layout: Layout, epoch: int, held: list[int],
                endpoint: str | None = None) -> Iterator[list[Any]]:
    records, plan = parquet_plan(paths, layout, endpoint)
    sampler = rvx.RVXShuffle(layout.samples, block_size=plan.block_size, window=plan.window, seed=SEED)
    reader = rvx.BlockReader(sampler, records, batch_size=BATCH)
    reader.set_epoch(epoch)
    for batch in reader:
        yield batch.column("jpg").to_pylist()
        held[0] = max(held[0], reader.peak_bytes or 0)


def parquet_peer(paths: Sequence[str | Path], layout: Layout, epoch: int, held: list[int],
                 filesystem: Any = None) -> Iterator[list[Any]]:
    """pyarrow: every row group once, in random order, batches of each; the
    files opened on `filesystem` when given (a server's)."""
    import pyarrow.parquet as pq

    files = [pq.ParquetFile(str(path), filesystem=filesystem) for path in paths]
    groups = [(number, group) for number, file in enumerate(files) for group in range(file.num_row_groups)]
    for index in np.random.default_rng(SEED + epoch).permutation(len(groups)).tolist():
        number, group = groups[index]
        table = files[number].read_row_group(group, columns=["jpg"])
        held[0] = max(held[0], table.nbytes)
        for batch in table.to_batches(BATCH):
            yield batch.column(0).to_pylist()


def hf_shuffle(directory: Path, layout: Layout, epoch: int, held: list[int]) -> Iterator[list[Any]]:
    import datasets

    dataset = datasets.load_from_disk(str(directory)).shuffle(seed=SEED + epoch)
    return batched(row["jpg"] for row in dataset)


def hf_iterable(directory: Path, layout: Layout, epoch: int, held: list[int]) -> Iterator[list[Any]]:
    import datasets

    dataset = datasets.load_from_disk(str(directory)).to_iterable_dataset(num_shards=64)
    dataset = dataset.shuffle(seed=SEED, buffer_size=1000)
    dataset.set_epoch(epoch)
    return batched(row["jpg"] for row in dataset)


def parquet_table(layout: Layout, home: Path, args: argparse.Namespace) -> None:
    """Parquet by row-group size and page index, and the HF dataset: cold."""
    full = full_shuffle_labels(layout)
    cases: list[tuple[str, Callable[..., Iterator[list[Any]]], Any, Path]] = []
    refused: list[str] = []
    for row_group, page_index in parquet_sets(args.quick):
        paths = parquet_files(home, layout, row_group, page_index)
        shape = f"row groups of {row_group:,}{', page index' if page_index else ''}"
        try:
            parquet_plan(paths, layout)
            cases.append((f"rvx ParquetRecords, {shape}", parquet_rvx, paths, paths[0].parent))
        except ValueError as error:  # no sound window fits the budget: said so, as the plan says it
            refused.append(f"- rvx ParquetRecords, {shape}: plan_reads refuses a budget of "
                           f"{PARQUET_MEMORY >> 20:,} MiB: {error}")
        cases.append((f"pyarrow, random row groups, {shape}", parquet_peer, paths, paths[0].parent))
    try:
        directory = hf_dataset(home, layout)
        cases.append(("HF datasets, ds.shuffle()", hf_shuffle, directory, directory))
        cases.append(("HF datasets, to_iterable_dataset().shuffle(1000)", hf_iterable, directory, directory))
    except ImportError as error:
        print(f"no HF rows: {error}", file=sys.stderr)
    results: dict[str, list[tuple[Run, int]]] = {name: [] for name, *_ in cases}
    for round_ in range(args.rounds):
        for name, method, source, directory in cases:
            evict_all(directory)
            held = [0]
            try:
                run = timed(method(source, layout, round_, held), args.seconds, args.max_samples)
                results[name].append((run, held[0]))
            except Exception as error:
                print(f"{name}: {type(error).__name__}: {error}", file=sys.stderr)
            finally:
                clean_scratch()
    rows = []
    for name, done in results.items():
        if not done:
            rows.append([name, "failed", "", "", "", ""])
            continue
        rate = statistics.median(run.rate for run, _ in done)
        run = min((r for r, _ in done), key=lambda r: abs(r.rate - rate))
        rows.append([name, f"{rate:,.0f}", f"{run.first:.2f}", "", labels_cell(done[0][0], full),
                     f"{max(h for _, h in done) / MiB:,.0f}" if any(h for _, h in done) else "—"])
    # The ratio of each rvx row to the pyarrow row of the same files, which follows it.
    for i, row in enumerate(rows):
        if row[0].startswith("rvx") and i + 1 < len(rows) and rows[i + 1][0].startswith("pyarrow"):
            try:
                row[3] = f"{float(row[1].replace(',', '')) / float(rows[i + 1][1].replace(',', '')):.2f}"
            except ValueError:
                pass
    print(f"### Parquet and a Hugging Face dataset, the same samples, page cache dropped before every run")
    print()
    print(f"Files of {PARQUET_ROWS_PER_FILE:,} rows (columns jpg, cls); the HF dataset saved to disk from the "
          f"Parquet of row groups of 10,000. Memory held: rvx's peak (`peak_bytes`), pyarrow's largest row group "
          f"read.")
    print()
    print(markdown_table(["method", "samples/s", "first batch (s)", "÷ pyarrow, same files",
                          "labels per batch (vs full)", "MiB held"], rows))
    print()
    for line in refused:
        print(line)
    rates = {name: statistics.median(run.rate for run, _ in done) for name, done in results.items() if done}
    labels = {name: statistics.mean(done[0][0].labels) for name, done in results.items() if done and done[0][0].labels}
    for name, rate in rates.items():
        peer = name.replace("rvx ParquetRecords", "pyarrow, random row groups")
        if name.startswith("rvx") and peer in rates and name in labels:
            print(f"- {name}: {rate / rates[peer]:.2f}× pyarrow (goal ≥ 1×: {'met' if rate >= rates[peer] else 'NOT met'}), "
                  f"{labels[name]:.1f} labels per batch against {full:.1f} (goal within 2: "
                  f"{'met' if abs(labels[name] - full) <= 2 else 'NOT met'})")
    hf = rates.get("HF datasets, ds.shuffle()")
    ours = rates.get("rvx ParquetRecords, row groups of 10,000")
    if hf and ours:
        print(f"- rvx ParquetRecords (row groups of 10,000): {ours / hf:.2f}× HF ds.shuffle() "
              f"(goal ≥ 2×: {'met' if ours >= 2 * hf else 'NOT met'})")
    print()


# --------------------------------------------------------------------------
# Parquet over the network: the copies of row groups of 500 and of 10,000
# (no page index), read from the servers by rvx and by pyarrow

REMOTE_ROW_GROUPS = (500, 10_000)


def pyarrow_filesystem(place: Place) -> Any:
    """The filesystem a pyarrow user opens a server's files on: fsspec's
    HTTP one (pyarrow has none of its own), or pyarrow's S3 one at the
    endpoint."""
    if place.endpoint is None:
        from fsspec.implementations.http import HTTPFileSystem

        return HTTPFileSystem()
    from pyarrow import fs

    return fs.S3FileSystem(endpoint_override=place.endpoint.split("://", 1)[1], scheme="http",
                           access_key=os.environ["AWS_ACCESS_KEY_ID"], secret_key=os.environ["AWS_SECRET_ACCESS_KEY"],
                           region=os.environ["AWS_DEFAULT_REGION"])


def remote_parquet(row_group: int, peer: bool) -> Callable[[Place, Layout, int], Iterator[list[Any]]]:
    def batches(place: Place, layout: Layout, epoch: int) -> Iterator[list[Any]]:
        paths, held = parquet_files(place.home, layout, row_group, False), [0]
        if place.base is None:
            return (parquet_peer if peer else parquet_rvx)(paths, layout, epoch, held)
        urls = place.urls(paths)
        if not peer:
            return parquet_rvx(urls, layout, epoch, held, place.endpoint)
        if place.endpoint is not None:  # pyarrow's S3 paths are bucket/key
            urls = [url.split("://", 1)[1] for url in urls]
        return parquet_peer(urls, layout, epoch, held, pyarrow_filesystem(place))

    return batches


PARQUET_RVX, PARQUET_PEER = "rvx ParquetRecords, row groups of {:,}", "pyarrow, random row groups, row groups of {:,}"
PARQUET_METHODS = {name.format(row_group): remote_parquet(row_group, peer)
                   for row_group in REMOTE_ROW_GROUPS for name, peer in ((PARQUET_RVX, False), (PARQUET_PEER, True))}
READS.update({name.format(row_group): parquet_name(row_group, False)
              for row_group in REMOTE_ROW_GROUPS for name in (PARQUET_RVX, PARQUET_PEER)})
# The pyarrow row each Parquet row is weighed against: the same files'.
PARQUET_BASE = {name.format(row_group): PARQUET_PEER.format(row_group)
                for row_group in REMOTE_ROW_GROUPS for name in (PARQUET_RVX, PARQUET_PEER)}


@contextlib.contextmanager
def started(server: str, home: Path, formats: set[str]) -> Iterator[tuple[int, str | None]]:
    """(port, S3 endpoint or None) of a server holding the formats (the
    directories under `home`) named; nginx serves all of `home`."""
    if server == "nginx":
        with servers.nginx(home) as base:
            yield int(base.rsplit(":", 1)[1].split("/")[0]), None
        return
    with servers.moto_s3() as endpoint:
        objects = {str(p.relative_to(home)): p.read_bytes() for name in sorted(formats - {"blob"})
                   if (home / name).is_dir() for p in files_of(home / name)}
        if "blob" in formats:
            blob = (home / "blob" / "samples.bin").read_bytes()
            objects.update({part: blob[i * BLOB_PART:(i + 1) * BLOB_PART] for i, part in enumerate(blob_parts(home))})
            del blob
        servers.put_objects(endpoint, BUCKET, objects)
        del objects
        yield int(endpoint.rsplit(":", 1)[1]), endpoint


def remote_table(layout: Layout, home: Path, args: argparse.Namespace) -> None:
    full = full_shuffle_labels(layout)
    parquet = list(PARQUET_METHODS) if args.parquet else []
    for row_group in REMOTE_ROW_GROUPS if parquet else ():
        parquet_files(home, layout, row_group, False)  # written before a server holds them
    rows = []
    goals, parquet_goals = [], []
    for server in args.servers:
        methods = [name for name in SERVES[server] if name in args.methods] + parquet
        with started(server, home, {READS[name] for name in methods}) as (port, endpoint):
            for delay in args.delays:
                with servers.delaying_proxy(port, float(delay)) as via:
                    local = f"http://{servers.HOST}:{via}"
                    place = (Place(home, f"{local}/") if endpoint is None
                             else Place(home, f"s3://{BUCKET}/", local))
                    runs = measure(methods, place, layout, args, cold=server == "nginx")
                # The Parquet rows are weighed against pyarrow on the same
                # files, the other formats' rows against the best of their peers.
                shards = {name: run for name, run in runs.items() if name not in PARQUET_METHODS}
                best_peer = max((r.rate for n, r in shards.items() if n not in RVX), default=0.0)
                best_rvx = max((r.rate for n, r in shards.items() if n in RVX), default=0.0)
                if best_rvx and best_peer:
                    goals.append((server, delay, best_rvx, best_peer))
                for row_group in REMOTE_ROW_GROUPS:
                    mine, peer = runs.get(PARQUET_RVX.format(row_group)), runs.get(PARQUET_PEER.format(row_group))
                    if mine and peer:
                        parquet_goals.append((server, delay, row_group, mine.rate, peer.rate))
                for name, run in runs.items():
                    peer = runs.get(PARQUET_BASE[name]) if name in PARQUET_BASE else None
                    base = best_peer if name not in PARQUET_BASE else peer.rate if peer else 0.0
                    rows.append([server, f"{delay} ms", name, f"{run.rate:,.0f}", f"{run.first:.2f}",
                                 f"{run.rate / base:.2f}" if base else "—", labels_cell(run, full)])
    print(f"### Over the network: nginx and moto's S3 on 127.0.0.1, behind the delaying proxy "
          f"({layout.samples:,} samples, {layout.labels} labels)")
    print()
    if parquet:
        print(f"Parquet: the files of row groups of {', '.join(f'{g:,}' for g in REMOTE_ROW_GROUPS)} (one object of "
              f"up to {PARQUET_ROWS_PER_FILE:,} rows each), read by rvx ParquetRecords at plan_reads (a "
              f"{PARQUET_MEMORY >> 30} GiB budget) and by pyarrow's ParquetFile.read_row_group in random order, "
              f"over fsspec's HTTPFileSystem from nginx and pyarrow's S3FileSystem from moto; their ÷ is to "
              f"pyarrow on the same files.")
        print()
    print(markdown_table(["server", "added per request", "method", "samples/s", "first batch (s)", "÷ best peer",
                          "labels per batch (vs full)"], rows, align="lllrrrr"))
    print()
    for server, delay, mine, peer in goals:
        print(f"- {server} at {delay} ms: rvx {mine:,.0f} against the best peer's {peer:,.0f} samples/s "
              f"({'met' if mine >= peer else 'NOT met'})")
    for server, delay, row_group, mine, peer in parquet_goals:
        print(f"- {server} at {delay} ms, row groups of {row_group:,}: rvx ParquetRecords {mine / peer:.2f}× "
              f"pyarrow's random row groups (goal ≥ 1×: {'met' if mine >= peer else 'NOT met'})")
    print()


TABLES = ("local", "parquet", "remote")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_results_option(parser)
    parser.add_argument("--quick", action="store_true", help="10,000 samples, short runs, delays 0 and 50 ms: "
                                                             "under 3 minutes")
    parser.add_argument("--samples", type=int, help="samples (default 200,000; 10,000 with --quick)")
    parser.add_argument("--labels", type=int, default=100, help="labels (default 100)")
    parser.add_argument("--remote-samples", type=int, help="samples of the remote copy (default 20,000; "
                                                           "the --quick data set itself with --quick)")
    parser.add_argument("--dir", type=Path, default=ROOT / "build" / "formats-bench")
    parser.add_argument("--seconds", type=float, help="seconds of each run after its first batch (default 15; 2 with --quick)")
    parser.add_argument("--max-samples", type=int, default=10**9, help="samples per run at most")
    parser.add_argument("--rounds", type=int, help="rounds (default 3; 1 with --quick)")
    parser.add_argument("--servers", nargs="*", default=["nginx", "s3"], choices=["nginx", "s3"])
    parser.add_argument("--delays", nargs="+", default=["0", "10", "50"], help="ms added per request")
    parser.add_argument("--no-parquet", dest="parquet", action="store_false",
                        help="leave out the Parquet and HF dataset rows (local and remote)")
    parser.add_argument("--parquet-memory", type=int, default=PARQUET_MEMORY >> 20, metavar="MIB",
                        help=f"the budget plan_reads is given for Parquet (default {PARQUET_MEMORY >> 20} MiB)")
    parser.add_argument("--plot", type=Path, help="draw the local table's samples/s against labels per batch "
                                                  "into this PNG")
    parser.add_argument("--tables", nargs="+", choices=TABLES, default=list(TABLES),
                        help="the tables to print (default all): local (tar shards, blob and the peers' formats), "
                             "parquet (local Parquet and HF), remote (the servers)")
    parser.add_argument("--methods", nargs="*", choices=list(METHODS), default=list(METHODS), metavar="METHOD",
                        help="the methods of the local and remote tables (default all; none: the remote table's "
                             "Parquet rows only): " + "; ".join(METHODS))
    args = parser.parse_args(argv)
    quick = args.quick
    args.samples = args.samples or (10_000 if quick else 200_000)
    args.remote_samples = args.remote_samples or (args.samples if quick else 20_000)
    args.seconds = args.seconds or (2.0 if quick else 15.0)
    args.rounds = args.rounds or (1 if quick else 3)
    if quick and args.delays == ["0", "10", "50"]:
        args.delays = ["0", "50"]
    return args


def main(argv: list[str] | None = None) -> None:
    global PARQUET_MEMORY
    args = parse_args(argv)
    PARQUET_MEMORY = args.parquet_memory << 20
    args.dir.mkdir(parents=True, exist_ok=True)
    kind = filesystem_type(args.dir)
    if kind in ("tmpfs", "ramfs"):
        raise SystemExit(f"{args.dir} is on {kind}, which has no storage to measure: give --dir on a disk")
    for line in environment_lines():
        print(f"- {line}")
    import importlib.metadata as metadata

    versions = []
    for package in ("webdataset", "litdata", "mosaicml-streaming", "torch", "pyarrow", "fsspec"):
        with contextlib.suppress(metadata.PackageNotFoundError):
            versions.append(f"{package} {metadata.version(package)}")
    print(f"- {', '.join(versions)}; {kind} at {args.dir}")
    print(f"- {load_line('before the run')[0]}")
    print()
    layout = Layout(args.samples, args.labels, shard_bytes=REMOTE_SHARD if args.quick else LOCAL_SHARD)
    home = data_set(args.dir, layout, args.methods)
    tar_records(Place(home))  # its index, built here once
    size = sum(p.stat().st_size for p in files_of(home / "tar"))
    print(f"{layout.samples:,} samples of {SMALLEST // KiB}-{LARGEST // KiB} KiB (mean {layout.mean_bytes:,} B), "
          f"{size / 2**30:.2f} GiB per format; {args.rounds} round(s) of at most {args.seconds:g} s per run, "
          f"batches of {BATCH}, no DataLoader workers.")
    print()
    if "local" in args.tables and args.methods:
        local_table(layout, home, args)
    if args.parquet and "parquet" in args.tables:
        parquet_table(layout, home, args)
    if args.servers and "remote" in args.tables and (args.methods or args.parquet):
        remote = Layout(args.remote_samples, args.labels, shard_bytes=REMOTE_SHARD)
        if remote.name() == layout.name():
            remote = layout
        remote_home = data_set(args.dir, remote, args.methods)
        tar_records(Place(remote_home))
        remote_table(remote, remote_home, args)
    print(f"- {load_line('after the run')[0]}")


if __name__ == "__main__":
    with recorded("formats.py"):
        main()
