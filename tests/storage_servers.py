"""Real storage servers for the tests of rvx.storage's remote reads: nginx and
moto's S3 server on 127.0.0.1, started by tests/servers.py, stopped after.

The data: RECORDS records of RECORD_BYTES bytes, each filled with its index,
cut into shards of unequal sizes (SHARD_RECORDS), served over HTTP and S3."""

from pathlib import Path

import numpy as np
import pytest
import servers

RECORD_BYTES = 8
SHARD_RECORDS = [100, 37, 1, 262, 100]
RECORDS = sum(SHARD_RECORDS)
BUCKET = "rvx-test"


def records_data():
    """Record i holds the 8-byte little-endian integer i."""
    return np.arange(RECORDS, dtype="<u8").view(np.uint8).reshape(RECORDS, RECORD_BYTES)


def shards():
    """{name: bytes} of the shards, in order."""
    data, out, first = records_data(), {}, 0
    for number, count in enumerate(SHARD_RECORDS):
        out[f"shards/part-{number}.bin"] = data[first:first + count].tobytes()
        first += count
    return out


def need_nginx():
    if servers.nginx_binary() is None:
        pytest.skip("nginx is not installed: `make test` installs Debian's nginx-light "
                    "(as root: apt-get install nginx-light)")


def need_moto():
    pytest.importorskip("moto.server", reason="moto[server] comes with requirements-dev.txt")


def write_shards(directory):
    for name, data in shards().items():
        path = Path(directory) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return directory


@pytest.fixture(scope="module")
def http_base(tmp_path_factory):
    need_nginx()
    root = write_shards(tmp_path_factory.mktemp("www"))
    with servers.nginx(root) as base:
        yield base


@pytest.fixture(scope="module")
def s3_endpoint():
    need_moto()
    with servers.moto_s3() as endpoint:
        servers.put_objects(endpoint, BUCKET, shards())
        yield endpoint


@pytest.fixture(params=["http", "s3"])
def remote(request):
    """(urls of the shards, keyword arguments of ObjectRecords) for one kind of server."""
    if request.param == "http":
        base = request.getfixturevalue("http_base")
        return [f"{base}/{name}" for name in shards()], {}
    endpoint = request.getfixturevalue("s3_endpoint")
    return [f"s3://{BUCKET}/{name}" for name in shards()], {"endpoint_url": endpoint}
