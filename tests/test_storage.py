"""rvx.storage's ready-made reads: records from a local file, a .npy file, and
shards behind HTTP (nginx) and S3 (moto's server), both real servers on
127.0.0.1 started here. Reads equal slices of the data, across shard
boundaries too; failures name the object and the byte range and never hang;
the read objects pickle without their handles, work from many threads and in
spawned processes (forked ones too, unless the parent read through obstore
first), and serve as a BlockReader's read and a sampler's dataset."""

import json
import multiprocessing
import os
import pickle
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from storage_servers import (BUCKET, RECORD_BYTES, RECORDS, SHARD_RECORDS, http_base, need_moto,  # noqa: F401
                             need_nginx, records_data, remote, s3_endpoint, servers, shards, write_shards)

from shared import SETTINGS
import rvx._transport
from rvx import BlockReader, FileRecords, NpyRecords, ObjectRecords, RVXShuffle

ROOT = Path(__file__).resolve().parent.parent
RECORD = np.dtype([("id", "<i8"), ("features", "<f4", 3), ("label", "u1")])  # 21 bytes, unaligned


def structured(n):
    records = np.zeros(n, dtype=RECORD)
    records["id"] = np.arange(n)
    records["features"] = np.arange(3 * n, dtype=np.float32).reshape(n, 3) / 7
    records["label"] = np.arange(n) % 10
    return records


# ------------------------------------------------------------------ local files

# (data, how FileRecords is told the format)
FORMATS = {
    "bytes": (np.arange(300 * 12, dtype=np.uint32).astype(np.uint8).reshape(300, 12), {"record_bytes": 12}),
    "structured": (structured(300), {"dtype": RECORD}),
    "arrays": (np.arange(300 * 6, dtype=np.float64).reshape(300, 2, 3), {"dtype": np.float64, "shape": (2, 3)}),
    "scalars": (np.arange(300, dtype=">i2"), {"dtype": ">i2"}),
}


@pytest.fixture(params=list(FORMATS))
def file_case(request, tmp_path):
    data, kwargs = FORMATS[request.param]
    path = tmp_path / "records.bin"
    header = b"HEADER--"
    path.write_bytes(header + data.tobytes())
    return data, FileRecords(path, offset=len(header), **kwargs)


@pytest.mark.parametrize("start, stop", [(0, 0), (0, 1), (0, 300), (299, 300), (17, 211), (150, 150)])
def test_a_file_read_is_the_slice(file_case, start, stop):
    data, read = file_case
    assert len(read) == len(data)
    records = read(start, stop)
    assert records.dtype == data.dtype and records.shape == data[start:stop].shape
    assert records.tobytes() == data[start:stop].tobytes()
    assert records.flags.writeable and records.flags.c_contiguous


@pytest.mark.parametrize("start, stop", [(0, 0), (0, 300), (17, 211)])
def test_a_read_into_an_array_equals_the_read(file_case, start, stop):
    data, read = file_case
    buffer = np.zeros((400, *data.shape[1:]), dtype=data.dtype)
    read.read_into(start, stop, buffer[50:50 + stop - start])
    assert buffer[50:50 + stop - start].tobytes() == read(start, stop).tobytes()
    untouched = np.concatenate([buffer[:50], buffer[50 + stop - start:]])
    assert not any(untouched.tobytes())  # nothing written outside `out`


@pytest.mark.parametrize("out, error, message", [
    (lambda: bytearray(48), TypeError, "out must be a NumPy array, not bytearray"),
    (lambda: np.zeros((3, 12), np.uint8), ValueError, r"shape \(4, 12\) and dtype uint8 .* not of shape \(3, 12\)"),
    (lambda: np.zeros((4, 12), np.int8), ValueError, "not of shape \\(4, 12\\) and dtype int8"),
    (lambda: np.zeros((4, 24), np.uint8)[:, ::2], ValueError, "C-contiguous and writable"),
    (lambda: np.broadcast_to(np.zeros(12, np.uint8), (4, 12)), ValueError, "C-contiguous and writable"),
])
def test_a_read_into_a_wrong_array_is_refused_before_reading(tmp_path, out, error, message):
    path = tmp_path / "r.bin"
    path.write_bytes(bytes(120))
    with pytest.raises(error, match=message):
        FileRecords(path, 12).read_into(2, 6, out())


@pytest.mark.parametrize("array", [
    np.arange(1000, dtype=np.int64),
    np.arange(2000, dtype=np.float32).reshape(100, 4, 5),
    structured(77),
    np.zeros((0, 3), dtype=np.uint16),
    np.arange(50, dtype=np.uint8).reshape(50, 1),
], ids=["1-d", "3-d", "structured", "empty", "bytes"])
def test_npy_reads_equal_np_load(tmp_path, array):
    path = tmp_path / "array.npy"
    np.save(path, array)
    read = NpyRecords(path)
    assert len(read) == len(array) and read.dtype == array.dtype and read.shape == array.shape[1:]
    loaded = np.load(path)
    for start, stop in [(0, len(array)), (len(array) // 3, len(array) - 1), (0, 0)]:
        if start <= stop:
            assert np.array_equal(read(start, stop), loaded[start:stop])


@SETTINGS
@given(st.integers(0, 1000), st.integers(0, 1000))
def test_npy_read_equals_slice_for_any_range(npy_file, a, b):
    path, array = npy_file
    start, stop = min(a, b), max(a, b)
    assert np.array_equal(NpyRecords(path)(start, stop), array[start:stop])


@pytest.fixture(scope="module")
def npy_file(tmp_path_factory):
    array = np.random.default_rng(3).integers(0, 1 << 40, size=(1000, 3))
    path = tmp_path_factory.mktemp("npy") / "a.npy"
    np.save(path, array)
    return path, array


@pytest.mark.parametrize("content, message", [
    (b"not an npy file at all", "is not a .npy file"),
    ("fortran", "Fortran order"),
    ("scalar", "0-d array"),
    ("objects", "Python objects"),
])
def test_npy_files_that_cannot_be_read_by_rows_are_refused(tmp_path, content, message):
    path = tmp_path / "bad.npy"
    if content == "fortran":
        np.save(path, np.asfortranarray(np.arange(12).reshape(3, 4)))
    elif content == "scalar":
        np.save(path, np.int64(5))
    elif content == "objects":
        np.save(path, np.array([1, "a"], dtype=object))
    else:
        path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        NpyRecords(path)


def test_a_truncated_npy_file_is_refused(tmp_path):
    path = tmp_path / "cut.npy"
    np.save(path, np.arange(100, dtype=np.int64))
    os.truncate(path, os.path.getsize(path) - 3)
    with pytest.raises(ValueError, match=r"cut\.npy cannot be read by rows"):
        NpyRecords(path)


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, TypeError, "give the record size"),
    ({"record_bytes": 0}, ValueError, "record_bytes must be at least 1"),
    ({"record_bytes": 4.0}, TypeError, "record_bytes must be an integer"),
    ({"record_bytes": 5, "shape": (5,)}, TypeError, "shape needs dtype"),
    ({"record_bytes": 8, "dtype": np.int32}, ValueError, "record_bytes is 8 but dtype int32"),
    ({"dtype": np.int32, "shape": (0,)}, ValueError, "have no bytes"),
    ({"dtype": np.int32, "shape": (-1,)}, ValueError, "shape must be at least 0"),
    ({"record_bytes": 7}, ValueError, "not a whole number of 7-byte records"),
    ({"record_bytes": 8, "count": 13}, ValueError, "13 records of 8 bytes"),
    ({"record_bytes": 8, "offset": -1}, ValueError, "offset must be at least 0"),
])
def test_bad_file_arguments_are_named(tmp_path, kwargs, error, message):
    path = tmp_path / "r.bin"
    path.write_bytes(bytes(96))
    with pytest.raises(error, match=message):
        FileRecords(path, **kwargs)


def test_a_missing_file_is_refused_at_once(tmp_path):
    with pytest.raises(FileNotFoundError):
        FileRecords(tmp_path / "nothing.bin", 8)


@pytest.mark.parametrize("start, stop, error", [
    (-1, 3, ValueError), (0, 13, IndexError), (5, 4, IndexError), (0.5, 3, TypeError),
])
def test_a_range_outside_the_records_is_refused(tmp_path, start, stop, error):
    path = tmp_path / "r.bin"
    path.write_bytes(bytes(96))
    with pytest.raises(error):
        FileRecords(path, 8)(start, stop)


def test_a_file_cut_short_after_opening_is_an_error_naming_the_range(tmp_path):
    path = tmp_path / "r.bin"
    path.write_bytes(bytes(800))
    read = FileRecords(path, 8, offset=16)
    os.truncate(path, 500)
    with pytest.raises(OSError, match=r"r\.bin: reading bytes 416 to 800 \(records 50 to 98\).*ends 84 bytes"):
        read(50, 98)
    assert len(read(0, 10)) == 10


def pickled_and_read(read, start, stop):
    """In a spawned process: the read object arrives pickled and reads there."""
    return os.getpid(), read(start, stop)


def test_a_file_read_pickles_without_its_descriptor_and_reads_in_spawned_processes(tmp_path):
    data = structured(500)
    path = tmp_path / "r.bin"
    data.tofile(path)
    read = FileRecords(path, dtype=RECORD)
    read(0, 1)  # opens the file here
    copy = pickle.loads(pickle.dumps(read))
    assert copy._fd is None and np.array_equal(copy(10, 20), data[10:20])
    read.close()
    assert np.array_equal(read(0, 5), data[:5])  # reopened
    ranges = [(0, 100), (100, 101), (250, 500)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.starmap(pickled_and_read, [(read, a, b) for a, b in ranges])
    assert all(pid != os.getpid() for pid, _ in results)
    for (start, stop), (_, records) in zip(ranges, results):
        assert np.array_equal(records, data[start:stop])


def ranges_for(length, count, seed):
    rng = np.random.default_rng(seed)
    starts = rng.integers(0, length, count)
    return [(int(a), int(min(length, a + b))) for a, b in zip(starts, rng.integers(0, 64, count))]


def test_a_file_read_is_safe_from_many_threads(tmp_path):
    data = structured(4000)
    path = tmp_path / "r.bin"
    data.tofile(path)
    read = FileRecords(path, dtype=RECORD)  # opened by whichever thread comes first
    ranges = ranges_for(len(data), 2000, seed=1)
    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda r: read(*r), ranges))
    assert all(np.array_equal(got, data[a:b]) for got, (a, b) in zip(results, ranges))


def test_a_file_read_serves_a_block_reader_and_is_the_sampler_dataset(tmp_path):
    data = structured(3000)
    path = tmp_path / "r.npy"
    np.save(path, data)
    read = NpyRecords(path)
    sampler = RVXShuffle(read, block_size=64, seed=9)
    assert not read.remote and BlockReader(sampler, read).max_in_flight == 16
    served = np.concatenate(list(BlockReader(sampler, read, batch_size=100)))
    assert np.array_equal(served["id"], np.fromiter(RVXShuffle(len(data), block_size=64, seed=9), np.int64))


class FailingFile(FileRecords):
    """A file whose reads of the records from `bad` on fail."""

    __slots__ = ("bad",)

    def _fill(self, buffer, first, last):
        if last > self.bad >= first:
            raise OSError(5, f"bad records {first} to {last}")
        super()._fill(buffer, first, last)


def row_views(records, offsets):
    return [records[i] for i in offsets]


@pytest.mark.parametrize("batch_size, window, max_in_flight, bad, take", [
    (None, 1, 1, None, None), (None, 4, 16, None, None), (100, 1, 16, None, None), (100, 16, 1, None, None),
    (4096, 4, 4, None, None), (None, 4, 4, 1234, None), (100, 16, 16, 1234, None), (None, 4, 2, None, row_views),
    (100, 4, 2, None, row_views),
])
def test_a_file_read_into_the_readers_buffers_serves_what_reads_of_new_arrays_serve(
        tmp_path, batch_size, window, max_in_flight, bad, take):
    # Every batch (or record) is kept until the end: one that still refers
    # to a buffer that a later group is read into would change (a take that
    # returns views of the join keeps its groups' buffers).
    data = np.random.default_rng(0).integers(0, 256, (5000, 1000), dtype=np.uint8)  # groups of about 1000
    path = tmp_path / "r.bin"
    data.tofile(path)
    read = (FileRecords if bad is None else FailingFile)(path, 1000)
    if bad is not None:
        read.bad = bad

    def serve(read):
        served = []
        sampler = RVXShuffle(len(data), block_size=16, window=window, seed=3)
        try:
            for item in BlockReader(sampler, read, batch_size=batch_size, max_in_flight=max_in_flight, take=take):
                served.append(item)
        except OSError as error:
            served.append(str(error))
        return served

    direct, through_new_arrays = serve(read), serve(lambda start, stop: read(start, stop))
    assert len(direct) == len(through_new_arrays)
    assert all(type(a) is type(b) and (a == b if isinstance(a, str) else np.asarray(a).tobytes() ==
                                       np.asarray(b).tobytes()) for a, b in zip(direct, through_new_arrays))
    if bad is not None:
        assert direct[-1] == "[Errno 5] bad records 1232 to 1248"


def test_rvx_imports_without_obstore_and_says_how_to_get_it():
    code = ("import sys; sys.modules['obstore'] = None\n"
            "import rvx\n"
            "try:\n    rvx.ObjectRecords('s3://b/k', 8)\n"
            "except ImportError as e:\n    print(e)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "pip install 'rvx-native[remote]'" in result.stdout


# ------------------------------------------------------------- remote objects

# The shards end at records 100, 137, 138, 400 and 500.


@pytest.mark.parametrize("start, stop", [
    (0, RECORDS), (0, 100), (99, 101), (100, 137), (136, 139), (137, 138), (95, 405), (499, 500), (250, 250),
    (0, 1),
])
@pytest.mark.parametrize("given_sizes", [None, list, np.array], ids=["sizes asked", "sizes given", "sizes array"])
def test_remote_reads_equal_the_records_across_shard_boundaries(remote, start, stop, given_sizes):
    urls, kwargs = remote
    sizes = given_sizes([n * RECORD_BYTES for n in SHARD_RECORDS]) if given_sizes else None
    read = ObjectRecords(urls, RECORD_BYTES, sizes=sizes, **kwargs)
    assert len(read) == RECORDS
    assert np.array_equal(read(start, stop), records_data()[start:stop])


def test_remote_reads_decode_records(remote):
    urls, kwargs = remote
    read = ObjectRecords(urls, dtype="<u8", shape=(1,), **kwargs)
    assert np.array_equal(read(90, 140)[:, 0], np.arange(90, 140))


def test_a_missing_object_is_named(remote):
    urls, kwargs = remote
    missing = urls[0].replace("part-0", "part-9")
    with pytest.raises(FileNotFoundError, match=rf"{missing}: not found, asking for its size"):
        ObjectRecords([urls[0], missing], RECORD_BYTES, **kwargs)
    read = ObjectRecords([urls[0], missing], RECORD_BYTES, sizes=[800, 800], **kwargs)
    assert len(read(0, 100)) == 100
    with pytest.raises(FileNotFoundError, match=rf"{missing}: not found, reading bytes 0 to 80 \(records 95 to 110\) failed"):
        read(95, 110)


@pytest.mark.parametrize("size, start, stop", [
    (50 * RECORD_BYTES, 0, 1),  # too small: every read of the shard is refused, not only one past its end
    (20 * RECORD_BYTES, 0, 20),
    (112 * RECORD_BYTES, 0, 1),  # too large, and a read within the real bytes
    (112 * RECORD_BYTES, 30, 112),  # ... running past the end
    (200 * RECORD_BYTES, 100, 200),  # ... starting past the end: the server refuses the range
])
def test_a_stale_size_is_an_error_naming_the_shard_and_both_sizes(remote, size, start, stop):
    urls, kwargs = remote
    read = ObjectRecords(urls[:2], RECORD_BYTES, sizes=[800, size], **kwargs)
    assert np.array_equal(read(0, 100), records_data()[:100])  # shard 0 is what it was said to be
    with pytest.raises(OSError, match=rf"part-1\.bin: the object holds 296 bytes, not the {size} it was said to"):
        read(100 + start, 100 + stop)


@pytest.mark.parametrize("urls, kwargs, error, message", [
    ([], {}, ValueError, "at least one object"),
    (["s3://bucket"], {}, ValueError, "is not an object's URL"),
    (["http://host/a?x=1"], {}, ValueError, "is not an object's URL"),
    ([b"s3://b/k"], {}, TypeError, "urls must be strings"),
    (["s3://b/k"], {"sizes": [8, 8]}, ValueError, "sizes has 2 entries for 1 urls"),
    (["s3://b/k"], {"sizes": [12]}, ValueError, "s3://b/k: its 12 bytes are not a whole number of 8-byte"),
    (["s3://b/k"], {"sizes": [8], "timeout": 0}, ValueError, "timeout must be a positive, finite number"),
])
def test_bad_remote_arguments_are_named(urls, kwargs, error, message):
    with pytest.raises(error, match=message):
        ObjectRecords(urls, RECORD_BYTES, **kwargs)


def test_remote_reads_are_safe_from_many_threads(remote):
    urls, kwargs = remote
    read = ObjectRecords(urls, RECORD_BYTES, **kwargs)
    ranges = ranges_for(RECORDS, 300, seed=2)
    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda r: read(*r), ranges))
    assert all(np.array_equal(got, records_data()[a:b]) for got, (a, b) in zip(results, ranges))


def test_a_remote_read_pickles_without_its_client_and_reads_in_spawned_processes(remote):
    urls, kwargs = remote
    read = ObjectRecords(urls, RECORD_BYTES, **kwargs)
    read(0, 1)
    copy = pickle.loads(pickle.dumps(read))
    assert np.array_equal(copy(130, 140), records_data()[130:140])
    ranges = [(0, 500), (136, 139)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.starmap(pickled_and_read, [(read, a, b) for a, b in ranges])
    for (start, stop), (_, records) in zip(ranges, results):
        assert np.array_equal(records, records_data()[start:stop])


FORK_SCRIPT = """
import json, multiprocessing, sys
import rvx._transport
from rvx import ObjectRecords

urls, kwargs = json.loads(sys.argv[1])
try:
    ObjectRecords([urls[0], urls[0].replace("part-0", "part-9")], 8, **kwargs)
except FileNotFoundError as error:
    missing = str(error)
read = ObjectRecords(urls, 8, **kwargs)  # the sizes are asked for from a child process
started_here = rvx._transport._runtime_pid is not None


def child(answers):
    try:
        answers.put(read(136, 139).tobytes().hex())
    except RuntimeError as error:
        answers.put(str(error))


def in_a_fork():
    context = multiprocessing.get_context("fork")
    answers = context.Queue()
    process = context.Process(target=child, args=(answers,))
    process.start()
    try:
        return answers.get(timeout=60)
    finally:
        process.join(60)


print(json.dumps([missing, started_here, in_a_fork(), read(136, 139).tobytes().hex(), in_a_fork()]))
"""


def test_sizes_come_from_a_child_so_forked_workers_read_unless_the_parent_read_first(remote):
    urls, kwargs = remote
    result = subprocess.run([sys.executable, "-c", FORK_SCRIPT, json.dumps([urls, kwargs])], cwd=ROOT,
                            capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr
    missing, started_here, before, parent, after = json.loads(result.stdout.splitlines()[-1])
    assert "part-9.bin: not found, asking for its size failed" in missing
    assert not started_here
    assert before == parent == records_data()[136:139].tobytes().hex()
    assert "forked from process" in after and "multiprocessing_context='spawn'" in after


def test_a_remote_read_serves_a_block_reader(remote):
    urls, kwargs = remote
    read = ObjectRecords(urls, dtype="<u8", **kwargs)  # record i holds i
    sampler, expected = RVXShuffle(read, block_size=16, seed=4), RVXShuffle(RECORDS, block_size=16, seed=4)
    assert read.remote and BlockReader(sampler, read).max_in_flight == 64  # a remote read's default
    for epoch in range(2):
        sampler.set_epoch(epoch)
        expected.set_epoch(epoch)
        served = np.concatenate(list(BlockReader(sampler, read, batch_size=50)))
        assert served.tolist() == list(expected)


@pytest.mark.parametrize("kind", ["http", "s3"])
def test_a_server_dying_mid_epoch_is_a_clear_error_not_a_hang(kind, tmp_path, no_hang):
    if kind == "http":
        need_nginx()
        server = servers.nginx(write_shards(tmp_path))
    else:
        need_moto()
        server = servers.moto_s3()
    with server as base:
        if kind == "http":
            urls, kwargs = [f"{base}/{name}" for name in shards()], {}
        else:
            servers.put_objects(base, BUCKET, shards())
            urls, kwargs = [f"s3://{BUCKET}/{name}" for name in shards()], {"endpoint_url": base}
        read = ObjectRecords(urls, RECORD_BYTES, timeout=2, retries=1, **kwargs)
        batches = iter(BlockReader(RVXShuffle(read, block_size=4, seed=1, window=1), read, batch_size=8, max_in_flight=2))
        next(batches)
    with pytest.raises(OSError, match=r"(part-\d\.bin|shards/part-\d\.bin): reading bytes \d+ to \d+ \(records \d+ to \d+\) failed") as info:
        for _ in batches:
            pass
    assert "rvx.BlockReader: raised while reading block" in "".join(getattr(info.value, "__notes__", []))


@pytest.fixture
def stalled_server():
    """A server on 127.0.0.1 that takes connections and never answers."""
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        listener.close()


def test_a_request_that_runs_out_of_time_says_so(stalled_server, no_hang):
    url = f"{stalled_server}/part-0.bin"
    read = ObjectRecords([url], RECORD_BYTES, sizes=[80], timeout=1, retries=0)
    with pytest.raises(OSError, match="timed out") as info:
        read(0, 1)
    assert str(info.value).startswith(url)


# ------------------------------------------------- bad inputs, refused at once

@pytest.fixture
def odd_paths(tmp_path):
    """{kind: path} of things that are not regular files."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    directory = tmp_path / "dir"
    directory.mkdir()
    return {"fifo": fifo, "directory": directory}


@pytest.mark.parametrize("make", [lambda p: FileRecords(p, 8), lambda p: NpyRecords(p)], ids=["file", "npy"])
@pytest.mark.parametrize("kind, error, message", [
    ("fifo", ValueError, r"fifo is a FIFO, which cannot be read by offset"),
    ("directory", IsADirectoryError, r"dir is a directory, not a file"),
])
def test_anything_but_a_regular_file_is_refused_by_name_without_blocking(odd_paths, no_hang, make, kind, error,
                                                                         message):
    with pytest.raises(error, match=message):
        make(odd_paths[kind])


@pytest.mark.parametrize("kwargs, error, message", [
    ({"record_bytes": 8, "offset": 97}, ValueError, r"r\.bin: offset 97 is past the end of the file \(96 bytes\)"),
    ({"dtype": np.int32, "shape": 5}, TypeError, "shape must be a sequence of integers"),
    ({"dtype": np.int32, "shape": None}, TypeError, "shape must be a sequence of integers"),
    ({"record_bytes": 8, "shape": "ab"}, TypeError, "shape must be a sequence of integers"),
])
def test_bad_file_arguments_found_by_hostile_use_are_named(tmp_path, kwargs, error, message):
    path = tmp_path / "r.bin"
    path.write_bytes(bytes(96))
    with pytest.raises(error, match=message):
        FileRecords(path, **kwargs)
    assert len(FileRecords(path, 8, offset=96)) == 0  # at the very end: no records, as NumPy has it


@pytest.mark.parametrize("path", [None, 5, b"r.bin"])
def test_a_path_that_is_not_a_path_is_named(path):
    for make in (lambda: FileRecords(path, 8), lambda: NpyRecords(path)):
        with pytest.raises(TypeError, match="path must be a str or os.PathLike"):
            make()


@pytest.fixture
def dummy_credentials(monkeypatch):
    """Requests signed with dummy keys: without them the S3 client would look
    for credentials beyond 127.0.0.1."""
    for name, value in (("AWS_ACCESS_KEY_ID", "testing"), ("AWS_SECRET_ACCESS_KEY", "testing"),
                        ("AWS_REGION", "us-east-1")):
        monkeypatch.setenv(name, value)


@pytest.mark.parametrize("urls, kwargs, error, message", [
    (None, {}, TypeError, "urls must be a URL or a sequence of URLs, not NoneType"),
    (["ftp://host/k"], {}, ValueError, "the scheme 'ftp' is not read"),
    (["s3://b/k"], {"config": "x"}, TypeError, "config must be a mapping"),
    (["s3://b/k"], {"config": {"region": 1}}, TypeError, "config must map strings to strings"),
    (["s3://b/k"], {"config": {"no_such_setting": "1"}}, ValueError,
     r"s3://b: making its store .*config=\{'no_such_setting': '1'\} failed: .*'no_such_setting' is not valid"),
    (["http://127.0.0.1:1/k"], {"config": {"region": "x"}}, ValueError, r"http://127\.0\.0\.1:1: making its store"),
    (["s3://b/k"], {"sizes": (n for n in [8])}, TypeError, "sizes must be a sequence of integers"),
    (["s3://b/k"], {"sizes": [8.0]}, TypeError, "sizes must be integers"),
    (["s3://b/k"], {"sizes": [-8]}, ValueError, "sizes must be at least 0"),
    (["s3://b/k"], {"timeout": float("inf")}, ValueError, "timeout must be a positive, finite number"),
    (["s3://b/k"], {"timeout": 1e12}, ValueError, "timeout must be a positive, finite number"),
    (["s3://b/k"], {"timeout": float("nan")}, ValueError, "timeout must be a positive, finite number"),
    (["s3://b/k"], {"timeout": "5"}, TypeError, "timeout must be a number"),
    (["s3://b/k"], {"retries": -1}, ValueError, "retries must be from 0"),
    (["s3://b/k"], {"retries": 1.5}, TypeError, "retries must be an integer"),
    (["s3://b/k"], {"endpoint_url": 9000}, TypeError, "endpoint_url must be a str"),
    (["s3://b/k"], {"endpoint_url": "localhost:9000"}, ValueError, "must be an http:// or https:// URL"),
    (["s3://b/k"], {"endpoint_url": "ftp://127.0.0.1"}, ValueError, "must be an http:// or https:// URL"),
    (["s3://b/k"], {"endpoint_url": "http://h:99999"}, ValueError, "endpoint_url 'http://h:99999' is not a URL"),
    (["s3://b/k"], {"endpoint_url": "http://[::1"}, ValueError, r"endpoint_url 'http://\[::1' is not a URL"),
    (["s3://b/k"], {"endpoint_url": "http://a b"}, ValueError, "'a b' is not a host name or address"),
    (["s3://b/k"], {"endpoint_url": "http://%zz"}, ValueError, "'%zz' is not a host name or address"),
])
@pytest.mark.parametrize("given_sizes", [True, False], ids=["sizes given", "sizes asked"])
def test_bad_remote_arguments_found_by_hostile_use_are_named(dummy_credentials, urls, kwargs, error, message,
                                                            given_sizes):
    kwargs = dict(kwargs)
    if given_sizes:
        kwargs.setdefault("sizes", [8])
    with pytest.raises(error, match=message):
        ObjectRecords(urls, RECORD_BYTES, **kwargs)


@pytest.mark.parametrize("urls, kwargs", [
    ("http://127.0.0.1:1/k", {}),
    ("s3://b/k", {"endpoint_url": "http://127.0.0.1:1"}),
])
@pytest.mark.parametrize("given_sizes", [True, False], ids=["sizes given", "sizes asked"])
def test_an_unreachable_store_is_a_short_os_error_naming_the_url(dummy_credentials, urls, kwargs, given_sizes):
    """Nothing listens on port 1: the store's own error, translated."""
    with pytest.raises(OSError) as info:
        read = ObjectRecords(urls, RECORD_BYTES, sizes=[80] if given_sizes else None, timeout=2, retries=0, **kwargs)
        read(0, 10)
    message = str(info.value)
    assert message.startswith(urls) and ("reading bytes 0 to 80" if given_sizes else "asking for its size") in message
    assert "\n" not in message and len(message) < 500  # the first line, never a backtrace


@pytest.fixture
def stalled_server():
    """A port on 127.0.0.1 that takes connections and never answers."""
    import socket
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"


def test_after_cancel_reads_fail_at_once_until_reset(stalled_server, dummy_credentials, http_base, no_hang):
    """A stalled server with a timeout of an hour: only a request never sent can fail at once."""
    stalled = ObjectRecords([f"{stalled_server}/a", f"{stalled_server}/b"], RECORD_BYTES, sizes=[800, 800],
                            timeout=3600, retries=0)
    working = ObjectRecords(f"{http_base}/shards/part-0.bin", RECORD_BYTES)
    stalled.cancel()
    with ThreadPoolExecutor(4) as pool:
        errors = [future.exception() for future in [pool.submit(stalled, start, start + 40)
                                                     for start in (0, 20, 90, 150)]]
    assert all(isinstance(error, OSError) and str(error).endswith("was cancelled") for error in errors), errors
    assert "/a: reading bytes 0 to 320 (records 0 to 40) was cancelled" in str(errors[0])
    assert np.array_equal(working(0, 3), records_data()[:3])  # another store: not cancelled
    working.cancel()
    working.reset()
    stalled.reset()
    assert np.array_equal(working(3, 5), records_data()[3:5])


@pytest.mark.parametrize("start, stop", [(0, RECORDS), (95, 405), (136, 139)])
def test_a_long_range_fetched_in_parts_is_the_same_bytes(remote, monkeypatch, start, stop):
    # Parts of a size that divides neither the records nor the shards.
    monkeypatch.setattr(rvx._transport, "PART_BYTES", 3 * RECORD_BYTES + 5)
    urls, kwargs = remote
    read = ObjectRecords(urls, RECORD_BYTES, **kwargs)
    assert np.array_equal(read(start, stop), records_data()[start:stop])
