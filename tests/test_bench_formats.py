"""bench/formats.py: its data set holds each sample where its key and offsets
say, rvx's reads of it serve every sample once with its bytes, and a tiny
run prints its tables locally and over nginx, Parquet's rows among them."""

import importlib.util
import subprocess
import sys
import tarfile
from pathlib import Path

import numpy as np
import pytest
from storage_servers import need_nginx

SCRIPT = Path(__file__).resolve().parent.parent / "bench" / "formats.py"


@pytest.fixture(scope="module")
def bench():
    path = list(sys.path)
    try:
        spec = importlib.util.spec_from_file_location("formats_bench", SCRIPT)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.path[:] = path
    return module


@pytest.fixture(scope="module")
def home(bench, tmp_path_factory):
    """A small data set in its tar shards and blob (the peers' formats need
    the peers, which `make test` does not install)."""
    layout = bench.Layout(600, 6, shard_bytes=1 << 20)
    root = tmp_path_factory.mktemp("formats")
    for name in ("tar", "blob"):
        (root / name).mkdir()
        bench.FORMATS[name](layout, root / name)
    return layout, root


def test_every_tar_member_is_the_sample_its_key_names(bench, home):
    layout, root = home
    shards = bench.tar_shards(root)
    assert len(shards) >= 4
    starts, sizes = np.load(root / "tar" / "starts.npy"), np.load(root / "tar" / "sizes.npy")
    base, seen = 0, 0
    for shard in shards:
        with tarfile.open(shard) as tar:
            for member in tar:
                index, field = int(member.name.split(".")[0]), member.name.split(".", 1)[1]
                data = tar.extractfile(member).read()
                if field == "jpg":
                    assert data == layout.sample(index) and bench.identify(data) == (layout.label(index), index)
                    assert (starts[index] - base, sizes[index]) == (member.offset_data, member.size)
                    seen += 1
                else:
                    assert (field, data) == ("cls", str(layout.label(index)).encode())
        base += shard.stat().st_size
    assert seen == layout.samples


def test_the_blob_offsets_locate_every_sample(bench, home):
    layout, root = home
    offsets = np.load(root / "blob" / "offsets.npy")
    data = (root / "blob" / "samples.bin").read_bytes()
    assert offsets[-1] == len(data)
    assert all(data[offsets[i]:offsets[i + 1]] == layout.sample(i) for i in range(layout.samples))


@pytest.mark.parametrize("method", ["rvx TarRecords", "rvx IndexedRecords"])
def test_rvx_serves_every_sample_once_with_its_bytes(bench, home, method):
    layout, root = home
    bench.tar_records(bench.Place(root))
    served = {}
    for batch in bench.METHODS[method](bench.Place(root), layout, 0):
        for sample in batch:
            served[bench.identify(sample)[1]] = bytes(sample)
    assert served == {i: layout.sample(i) for i in range(layout.samples)}


def test_the_full_shuffle_expectation(bench):
    # 256 draws from 100 labels of 2000: the figure a full shuffle gives.
    assert bench.full_shuffle_labels(bench.Layout(200_000, 100)) == pytest.approx(92.4, abs=0.05)
    # one label: every batch holds it
    assert bench.full_shuffle_labels(bench.Layout(1000, 1)) == pytest.approx(1.0)


def test_a_tiny_run_prints_the_local_and_the_nginx_tables(tmp_path):
    need_nginx()
    methods = ["rvx TarRecords", "rvx IndexedRecords"]
    result = subprocess.run([sys.executable, str(SCRIPT), "--dir", str(tmp_path), "--samples", "600", "--labels", "6",
                             "--remote-samples", "600", "--seconds", "0.2", "--rounds", "1", "--servers", "nginx",
                             "--delays", "0", "5", "--methods", *methods], capture_output=True, text=True, timeout=600)
    if "has no storage to measure" in result.stderr:
        pytest.skip("the temporary directory is on tmpfs")
    assert result.returncode == 0, result.stderr
    local = result.stdout[result.stdout.index("### Local disk"):result.stdout.index("### Over the network")]
    assert all(f"| {name} " in local for name in methods)
    remote = result.stdout[result.stdout.index("### Over the network"):]
    rows = [line for line in remote.splitlines() if line.startswith("| nginx ")]
    # The Parquet rows come too; pyarrow reads HTTP through fsspec, which the
    # light environment may lack.
    parquet = ["rvx ParquetRecords, row groups of 500", "rvx ParquetRecords, row groups of 10,000"]
    peers = ["pyarrow, random row groups, row groups of 500", "pyarrow, random row groups, row groups of 10,000"]
    with_peers = importlib.util.find_spec("fsspec") is not None and importlib.util.find_spec("aiohttp") is not None
    expected = methods + parquet + (peers if with_peers else [])
    assert sorted(row.split(" | ")[2].strip() for row in rows) == sorted(expected * 2)
    assert sum("| 5 ms " in row for row in rows) == len(expected)
    if with_peers:
        assert all(f"- nginx at {delay} ms, row groups of {size}: rvx ParquetRecords " in remote
                   for delay in (0, 5) for size in ("500", "10,000"))
