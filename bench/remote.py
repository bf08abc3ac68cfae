"""Latency-bound storage: records per second read from nginx (HTTP) and from
moto's S3 server, with 0, 10 and 50 ms added to every request, against the
number of reads in flight.

The same data, RECORD_BYTES-byte records in objects of --object-mib MiB, is
served by both servers on 127.0.0.1, started here and stopped at the end.
Latency is added by a small TCP proxy (bench/servers.py) in a process of its
own that holds every request for the given time before forwarding it;
"direct" rows read the server without the proxy. The reads are
rvx.ObjectRecords (obstore underneath), one range request per block run.

Two drivers keep k reads in flight: a plain thread pool of k workers that
calls the read object on the block runs of RVXShuffle(...).blocks() in
order, k ahead of the one consumed, and rvx.BlockReader(...,
max_in_flight=k) serving batches of 256; epochs follow each other until the
cell's time (--seconds) or read count (--max-reads) runs out. Each figure is
records per second, with its ratio to 1 in flight.

moto copies the whole object for every range request, so its objects are
kept small; its figures are about request latency, not about a real store's
bandwidth.

The "LitData" column (S3 rows; when litdata is installed) is a peer reading
the same records from the same S3 server through the same proxy: the
records written once in LitData's own format (chunks of one object's size)
and read by its StreamingDataset, shuffled, in one process with its own
chunk prefetching, from a cold cache. It downloads whole chunks and shuffles
within the chunks it holds, so it does not depend on the block size.

    .venv/bin/python bench/remote.py [--quick] [--no-peer]
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

# rvxbench at the project's root, and the servers that the tests start too.
sys.path.append(str(Path(__file__).resolve().parents[1]))
sys.path.append(str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
import servers  # noqa: E402
from rvxbench.common import (add_results_option, block_window, environment_lines, load_line,  # noqa: E402
                             markdown_table, recorded)

from rvx import DEFAULT_BLOCK_SIZE, DEFAULT_WINDOW, BlockReader, ObjectRecords, RVXShuffle  # noqa: E402

RECORD_BYTES = 4096
SEED = 7
BUCKET = "rvx-bench"
MiB = 1 << 20


def runs(sampler: RVXShuffle) -> Iterator[tuple[int, int]]:
    """(start, stop) of each block run in the sampler's order, epoch after epoch."""
    block_size = sampler.block_size
    for epoch in range(1 << 30):
        sampler.set_epoch(epoch)
        for block, offsets in sampler.blocks():
            base = block * block_size
            yield base + int(offsets.min()), base + int(offsets.max()) + 1


def thread_pool(read: Callable[[int, int], Any], sampler: RVXShuffle, in_flight: int, seconds: float,
                max_reads: int) -> float:
    """Records per second with `in_flight` reads outstanding, consumed in order."""
    with ThreadPoolExecutor(in_flight) as pool:
        # Untimed: every worker's connection is made before the clock starts.
        for future in [pool.submit(read, i, i + 1) for i in range(in_flight)]:
            future.result()
        pending: collections.deque[Any] = collections.deque()
        records, began = 0, time.perf_counter()
        deadline = began + seconds
        for count, (start, stop) in enumerate(runs(sampler)):
            if len(pending) >= in_flight:
                records += len(pending.popleft().result())
            if count >= max_reads or time.perf_counter() > deadline:
                break
            pending.append(pool.submit(read, start, stop))
        while pending:
            records += len(pending.popleft().result())
        return records / (time.perf_counter() - began)


def block_reader(read: Callable[[int, int], Any], sampler: RVXShuffle, seconds: float, max_reads: int,
                 **options: Any) -> float:
    """Records per second served by a BlockReader (batches of 256) over the
    same read, until the time or the read count runs out."""
    batches = BlockReader(sampler, read, batch_size=256, **options)
    limit = max_reads * sampler.block_size
    records, began = 0, time.perf_counter()
    deadline = began + seconds
    for epoch in range(1 << 30):
        batches.set_epoch(epoch)
        for batch in batches:
            records += len(batch)
            if records >= limit or time.perf_counter() > deadline:
                return records / (time.perf_counter() - began)
    raise AssertionError("unreachable")


# The rows: what drives the reads, given the read, a fresh sampler, the
# reads in flight and the cell's budget.
DRIVERS: dict[str, Callable[[Callable[[int, int], Any], RVXShuffle, int, float, int], float]] = {
    "thread pool": thread_pool,
    "BlockReader": lambda read, sampler, k, s, n: block_reader(read, sampler, s, n, max_in_flight=k),
}


def measure(label: str, read: ObjectRecords, args: argparse.Namespace, deadline: float,
            peer: Callable[[int], float] | None) -> list[list[str]]:
    rows = []
    for block, window in [(b, 1) for b in args.blocks] + args.windows:
        def sampler() -> RVXShuffle:
            return RVXShuffle(len(read), block_size=block, seed=SEED, window=window)

        for row, (driver, run) in enumerate(DRIVERS.items()):
            rates: dict[int, float] = {}
            for k in args.in_flight:
                if time.monotonic() < deadline:
                    rates[k] = run(read, sampler(), k, args.seconds, args.max_reads)
            # The peer does not depend on the driver: measured once per block.
            other = (peer(args.max_reads * block) if peer is not None and row == 0 and time.monotonic() < deadline
                     else None)
            base = rates.get(args.in_flight[0])
            cells = [f"{rates[k]:,.0f} (×{rates[k] / base:.1f})" if k in rates and base else "–"
                     for k in args.in_flight]
            rows.append([label, f"{block} × {window}", driver, *cells,
                         f"{other:,.0f}" if other else "–"])
            print("  " + " | ".join(rows[-1]), flush=True)
    return rows


# ------------------------------------------------------------------ the peer

def litdata_item(record: np.ndarray) -> dict[str, np.ndarray]:
    return {"record": record}


def litdata_dataset(data: np.ndarray, per_object: int, directory: Path) -> dict[str, bytes] | None:
    """The records in LitData's own format (chunks of one object's size and
    its index), as {name: bytes}; None without litdata."""
    try:
        import litdata
    except ImportError:
        return None
    output = directory / "litdata"
    with contextlib.redirect_stdout(sys.stderr):
        litdata.optimize(fn=litdata_item, inputs=list(data), output_dir=str(output),
                         chunk_bytes=per_object * RECORD_BYTES, num_workers=1, mode="overwrite")
    return {f"litdata/{path.name}": path.read_bytes() for path in sorted(output.iterdir())}


def litdata_rate(endpoint: str, data: np.ndarray, seconds: float, max_records: int) -> float:
    """Records per second LitData's StreamingDataset (shuffled, one process,
    its own chunk prefetching) reads from the S3 endpoint, from a cold cache,
    until the time or the record count runs out or the epoch ends."""
    import litdata.streaming.downloader as downloader
    from litdata import StreamingDataset

    # Its obstore client refuses the loopback server's plain HTTP unless told.
    downloader._OBSTORE_CLIENT_OPTIONS = {**downloader._OBSTORE_CLIENT_OPTIONS, "allow_http": True}
    with tempfile.TemporaryDirectory(prefix="rvx-litdata-cache-") as cache:
        dataset = StreamingDataset(f"s3://{BUCKET}/litdata", cache_dir=cache, shuffle=True, seed=SEED,
                                   storage_options={"endpoint_url": endpoint}, max_cache_size="25GB")
        records, began = 0, time.perf_counter()
        for item in dataset:
            if records == 0:
                record = item["record"]
                assert np.array_equal(record, data[int(record[:8].view("<u8")[0])]), "LitData read other bytes"
            records += 1
            if records >= max_records or time.perf_counter() - began > seconds:
                break
        rate = records / (time.perf_counter() - began)
        del dataset
    return rate


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small data, short cells: well under 3 minutes")
    parser.add_argument("--objects", type=int, default=32, help="objects of data (default 32)")
    parser.add_argument("--object-mib", type=float, default=1.0, help="MiB per object (default 1: moto copies "
                        "the whole object for every range request)")
    parser.add_argument("--delays", nargs="+", default=["direct", "0", "10", "50"],
                        help="'direct' and milliseconds added per request through the proxy")
    parser.add_argument("--in-flight", nargs="+", type=int, default=[1, 4, 16, 64])
    parser.add_argument("--blocks", nargs="*", type=int, default=[4, 64], help="records per block, no window")
    parser.add_argument("--windows", nargs="*", type=block_window, default=[(DEFAULT_BLOCK_SIZE, DEFAULT_WINDOW)],
                        metavar="BLOCKxWINDOW", help="windowed orders (default: the package's defaults)")
    parser.add_argument("--servers", nargs="+", default=["nginx", "s3"], choices=["nginx", "s3"])
    parser.add_argument("--seconds", type=float, default=3.0, help="time per cell (default 3)")
    parser.add_argument("--max-reads", type=int, default=50_000, help="reads per cell at most")
    parser.add_argument("--no-peer", action="store_true", help="leave out LitData's column")
    parser.add_argument("--plot", type=Path, help="draw records/s against reads in flight (nginx) to this PNG")
    parser.add_argument("--budget", type=float, default=1800.0,
                        help="seconds for all measurements; cells after it are left out (–)")
    add_results_option(parser)
    args = parser.parse_args()
    if args.quick:
        args.objects, args.seconds, args.max_reads, args.budget = 8, 0.6, 5_000, 120.0
    deadline = time.monotonic() + args.budget

    per_object = int(args.object_mib * MiB) // RECORD_BYTES
    count = args.objects * per_object
    data = np.random.default_rng(SEED).integers(0, 256, (count, RECORD_BYTES), dtype=np.uint8)
    data[:, :8] = np.arange(count, dtype="<u8").view(np.uint8).reshape(count, 8)  # record i starts with i
    objects = {f"data/part-{i:04d}.bin": data[i * per_object:(i + 1) * per_object].tobytes()
               for i in range(args.objects)}
    sizes = [len(blob) for blob in objects.values()]

    print("\n".join(environment_lines()))
    print(load_line("before")[0])
    print(f"{count} records of {RECORD_BYTES} B in {args.objects} objects of {per_object * RECORD_BYTES // 1024} KiB; "
          f"{args.seconds} s or {args.max_reads} reads per cell\n", flush=True)
    rows: list[list[str]] = []
    with tempfile.TemporaryDirectory(prefix="rvx-remote-bench-") as root:
        peer_objects = None if args.no_peer or "s3" not in args.servers else litdata_dataset(
            data, per_object, Path(root) / "peer")
        if peer_objects is None and not args.no_peer:
            print("LitData's column is left out: pip install litdata (into this environment) to measure it\n")
        for name, blob in objects.items():
            path = Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(blob)
        for server in args.servers:
            if server == "nginx":
                started = servers.nginx(Path(root))
            else:
                started = servers.moto_s3()
            with started as base:
                port = int(base.rsplit(":", 1)[1])
                if server == "s3":
                    servers.put_objects(base, BUCKET, {**objects, **(peer_objects or {})})
                for delay in args.delays:
                    with (servers.delaying_proxy(port, float(delay)) if delay != "direct"
                          else contextlib.nullcontext(port)) as via:
                        endpoint = f"http://{servers.HOST}:{via}"
                        if server == "nginx":
                            read = ObjectRecords([f"{endpoint}/{name}" for name in objects], RECORD_BYTES,
                                                 sizes=sizes)
                        else:
                            read = ObjectRecords([f"s3://{BUCKET}/{name}" for name in objects], RECORD_BYTES,
                                                 sizes=sizes, endpoint_url=endpoint)
                        check = read(count - 3, count)
                        assert np.array_equal(check, data[-3:]), "the server served other bytes"
                        label = f"{'nginx' if server == 'nginx' else 'moto S3'}, " + (
                            "direct" if delay == "direct" else f"+{float(delay):g} ms")
                        peer = None
                        if server == "s3" and peer_objects is not None:
                            def peer(records: int, endpoint: str = endpoint) -> float:
                                return litdata_rate(endpoint, data, args.seconds, records)
                        rows += measure(label, read, args, deadline, peer)
    headers = ["storage", "block × window", "driver", *(f"{k} in flight" for k in args.in_flight), "LitData"]
    print(load_line("after")[0])
    print()
    print(markdown_table(headers, rows))
    if time.monotonic() > deadline:
        print(f"\nThe budget of {args.budget:g} s ran out: cells marked – were not measured.")
    if args.plot is not None:
        plot(args.plot, rows, args.in_flight)


def plot(path: Path, rows: list[list[str]], in_flight: list[int]) -> None:
    """Records/s against reads in flight, one panel per block × window and a
    line per added latency (nginx rows; solid: the thread pool, dashed:
    BlockReader)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    nginx = [row for row in rows if row[0].startswith("nginx")]
    shapes = list(dict.fromkeys(row[1] for row in nginx))
    delays = list(dict.fromkeys(row[0] for row in nginx))
    fig, axes = plt.subplots(1, len(shapes), figsize=(4.2 * len(shapes), 4), sharey=True, squeeze=False)
    for ax, shape in zip(axes[0], shapes):
        for colour, delay in zip(plt.cm.viridis([i / max(1, len(delays) - 1) for i in range(len(delays))]), delays):
            for row in nginx:
                if row[0] != delay or row[1] != shape:
                    continue
                values = [float(cell.split(" ")[0].replace(",", "")) if cell != "–" else float("nan")
                          for cell in row[3:3 + len(in_flight)]]
                ax.plot(in_flight, values, marker="o", color=colour, linestyle="-" if row[2] == "thread pool" else "--",
                        label=f"{delay.split(', ')[1]}, {row[2]}")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(in_flight, [str(k) for k in in_flight])
        ax.set_title(f"block × window {shape}", fontsize=10)
        ax.set_xlabel("reads in flight")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("records/s (4 KiB records, nginx on 127.0.0.1)")
    axes[0][-1].legend(fontsize=7, loc="lower right")
    fig.suptitle("Reads in flight against added latency per request", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"\nWrote {path}")


if __name__ == "__main__":
    with recorded("remote.py"):
        main()
