"""TarRecords and ParquetRecords over nginx and moto's S3 server on
127.0.0.1: the same samples and rows as the local files, every one once per
epoch through BlockReader, and the remote faults (no index beside the
shards, a shard that changed under its index) named."""

import io
import tarfile
from pathlib import Path

import pytest
from storage_servers import need_moto, need_nginx, servers

import rvx
from rvx.tar import INDEX_SUFFIX

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

BUCKET = "rvx-formats"


def sample(number):
    return {"__key__": f"k{number:04d}", "jpg": bytes([number % 256]) * (number * 53 % 3000),
            "cls": str(number % 7).encode()}


def renamed_tar(samples):
    """The shard's bytes with every key's first letter changed: same size, other headers."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for record in samples:
            for field in sorted(set(record) - {"__key__"}):
                info = tarfile.TarInfo(f"K{record['__key__'][1:]}.{field}")
                info.size, info.mode = len(record[field]), 0o444
                archive.addfile(info, io.BytesIO(record[field]))
    return out.getvalue()


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """The files, written once: tar shards with their indexes, Parquet files;
    and a shard whose index is missing, and one changed under its index."""
    root = tmp_path_factory.mktemp("www")
    samples = [sample(number) for number in range(150)]
    shards = rvx.write_tar_shards(samples, str(root / "tar" / "part-%02d.tar"), shard_samples=40)
    lone = rvx.write_tar_shards(samples[:5], str(root / "lone" / "x-%d.tar"))
    Path(lone[0] + INDEX_SUFFIX).unlink()
    changed = rvx.write_tar_shards(samples[:40], str(root / "changed" / "c-%d.tar"))
    Path(changed[0]).write_bytes(renamed_tar(samples[:40]))
    tables = []
    (root / "pq").mkdir()
    for number, (rows, group, page_index) in enumerate([(500, 64, True), (333, 100, False)]):
        ids = pa.array(range(number * 1000, number * 1000 + rows))
        table = pa.table({"id": ids, "text": [f"t{i}" for i in ids.to_pylist()]})
        pq.write_table(table, root / "pq" / f"f{number}.parquet", row_group_size=group, write_page_index=page_index)
        tables.append(table)
    files = {str(path.relative_to(root)): path.read_bytes() for path in sorted(root.rglob("*")) if path.is_file()}
    return root, files, samples, pa.concat_tables(tables)


@pytest.fixture(scope="module")
def http_root(data):
    need_nginx()
    with servers.nginx(data[0]) as base:
        yield base


@pytest.fixture(scope="module")
def s3_root(data):
    need_moto()
    with servers.moto_s3() as endpoint:
        servers.put_objects(endpoint, BUCKET, data[1])
        yield f"s3://{BUCKET}", {"endpoint_url": endpoint}


@pytest.fixture(params=["http", "s3"])
def where(request, data):
    """(URL of a file under the data's root, store options) for one server."""
    if request.param == "http":
        base, options = request.getfixturevalue("http_root"), {}
    else:
        base, options = request.getfixturevalue("s3_root")
    names = sorted(data[1])
    return (lambda prefix: [f"{base}/{name}" for name in names if name.startswith(prefix)
                            and not name.endswith(INDEX_SUFFIX)]), options


def test_tar_shards_behind_urls(where, data, tmp_path):
    urls, options = where
    _, _, samples, _ = data
    shards = urls("tar/")
    records = rvx.TarRecords(shards, **options)  # the indexes beside them, fetched
    assert len(records) == 150 and records(30, 90) == samples[30:90]
    reader = rvx.BlockReader(rvx.RVXShuffle(150, 8, seed=4, window=4), records, batch_size=16)
    assert sorted((record for batch in reader for record in batch), key=lambda r: r["__key__"]) == samples
    # An index of all of them built by reading the shards, kept locally.
    built = rvx.TarRecords(shards, index=tmp_path / "remote.npz", **options)
    assert built(0, 150) == samples


def test_remote_tar_faults_are_named(where, data, tmp_path):
    urls, options = where
    lone, changed = urls("lone/")[0], urls("changed/")[0]
    with pytest.raises(FileNotFoundError, match=f"{lone}{INDEX_SUFFIX}.*pass index='a local path'"):
        rvx.TarRecords(lone, **options)
    assert rvx.TarRecords(lone, index=tmp_path / "lone.npz", **options)(0, 5) == data[2][:5]
    records = rvx.TarRecords(changed, **options)
    with pytest.raises(ValueError, match=f"{changed}: sample 0 \\(key 'k0000', bytes 0 to \\d+\\) does not match "
                                         "the index"):
        records(0, 3)


def test_parquet_files_behind_urls(where, data):
    urls, options = where
    whole = data[3]
    records = rvx.ParquetRecords(urls("pq/"), **options)
    assert len(records) == len(whole) and records.row_group_rows[:9] == [64] * 7 + [52, 100]
    for start, stop in [(0, len(whole)), (60, 70), (495, 505)]:
        assert records(start, stop).equals(whole.slice(start, stop - start))
    plan = rvx.plan_reads(records, 16 << 20, groups=4)
    reader = rvx.BlockReader(rvx.RVXShuffle(len(records), plan.block_size, seed=1, window=plan.window), records,
                             batch_size=100)
    assert sorted(i for batch in reader for i in batch.column("id").to_pylist()) == whole.column("id").to_pylist()


@pytest.mark.parametrize("make", [
    lambda paths, options: rvx.TarRecords(paths("tar/"), **options),
    lambda paths, options: rvx.ParquetRecords(paths("pq/"), **options),
], ids=["tar", "parquet"])
def test_reads_of_urls_say_they_are_remote_and_keep_more_reads_in_flight(where, data, make):
    root = data[0]
    local = make(lambda prefix: sorted(str(p) for p in (root / prefix).iterdir()
                                       if not str(p).endswith(INDEX_SUFFIX)), {})
    remote = make(*where)
    for read, is_remote, in_flight in [(local, False, 16), (remote, True, 64)]:
        assert read.remote is is_remote
        sampler = rvx.RVXShuffle(len(read), 8)
        assert rvx.BlockReader(sampler, read).max_in_flight == in_flight
        assert rvx.BlockReader(sampler, read, max_in_flight=3).max_in_flight == 3  # asked for: kept
        mixture = rvx.Mixture([read, local])
        assert rvx.MixtureReader(mixture, [read, local])._max_in_flight == in_flight  # the most any source takes
