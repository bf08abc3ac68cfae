"""Samples of any size: rvx.Ragged's laws, the writers (pack_indexed,
pack_tokens and the .bin/.idx layout byte by byte), and every format read
through every transport (a local file, nginx, moto's S3 on 127.0.0.1) by a
BlockReader: each sample exactly once per epoch with its bytes intact.
Then the faults: data and index that disagree, a missing, stale or corrupt
index, data cut short after the dataset was made."""

import os
import pickle
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from storage_servers import servers

from shared import SETTINGS
from rvx import BlockReader, FileListRecords, IndexedRecords, Ragged, RVXShuffle, pack_indexed, pack_tokens
from rvx._transport import FileSource

BUCKET = "rvx-indexed"
ROOT = Path(__file__).resolve().parent.parent


# ------------------------------------------------------------------- Ragged

samples_strategy = st.lists(st.binary(max_size=40), max_size=30)


@SETTINGS
@given(samples_strategy, st.data())
def test_ragged_take_equals_picking_the_samples_one_by_one(samples, data):
    ragged = Ragged.from_samples(samples)
    assert len(ragged) == len(samples) and ragged.tolist() == samples
    indices = data.draw(st.lists(st.integers(0, len(samples) - 1), max_size=50)) if samples else []
    taken = ragged.take(np.asarray(indices, dtype=np.int64))
    assert taken.tolist() == [samples[i] for i in indices]
    assert taken.offsets[0] == 0 and taken.offsets[-1] == len(taken.values)  # compact


@pytest.mark.parametrize("length", [3, 200])  # below and above the size where take copies sample by sample
def test_ragged_take_gathers_large_and_small_samples_alike(length):
    rng = np.random.default_rng(length)
    samples = [rng.integers(0, 1 << 30, rng.integers(0, 2 * length), dtype=np.int32) for _ in range(100)]
    ragged = Ragged.from_samples(samples, dtype=np.int32)
    order = rng.permutation(100)
    taken = ragged.take(order)
    assert taken.dtype == np.int32
    assert all(np.array_equal(taken[k], samples[i]) for k, i in enumerate(order))


@SETTINGS
@given(samples_strategy, st.lists(st.integers(0, 30), max_size=4))
def test_ragged_concat_of_slices_is_the_whole(samples, cuts):
    ragged = Ragged.from_samples(samples)
    bounds = sorted({0, len(samples), *(min(cut, len(samples)) for cut in cuts)})
    pieces = [ragged[a:b] for a, b in zip(bounds[:-1], bounds[1:])] or [ragged]
    assert Ragged.concat(pieces) == ragged


def test_ragged_indexing_gives_views_and_refuses_what_is_not_a_sample():
    ragged = Ragged(np.frombuffer(b"abcdefgh", np.uint8).copy(), [0, 3, 3, 8])
    assert bytes(ragged[0]) == b"abc" and bytes(ragged[1]) == b"" and bytes(ragged[-1]) == b"defgh"
    assert ragged.lengths.tolist() == [3, 0, 5]
    ragged[0][0] = ord("z")
    assert ragged.values[0] == ord("z")  # a view, not a copy
    assert [bytes(sample) for sample in ragged[::2]] == [b"zbc", b"defgh"]
    for index, error in ((3, IndexError), (-4, IndexError), (1.0, TypeError), ("a", TypeError)):
        with pytest.raises(error):
            ragged[index]
    for values, offsets, error in ((b"abc", [0, 4], ValueError), (b"abc", [2, 1], ValueError),
                                   (b"abc", [0.0, 1.0], TypeError), (b"abc", [], ValueError)):
        with pytest.raises(error):
            Ragged(values, offsets)
    with pytest.raises(TypeError, match="joins Ragged batches, not ndarray"):
        Ragged.concat([ragged, np.zeros(3)])
    with pytest.raises(IndexError, match="outside a batch of 3"):
        ragged.take([0, 3])


# ------------------------------------------------------------------ writers

def documents(count, seed, dtype=np.uint16):
    """Token documents; document i begins with token i."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        tokens = rng.integers(0, 60_000, rng.integers(1, 40)).astype(dtype)
        tokens[0] = i
        out.append(tokens)
    return out


def test_pack_tokens_writes_the_token_layout_byte_by_byte(tmp_path):
    docs = documents(5, seed=1, dtype=np.int32)
    bin_path, idx_path = pack_tokens(docs, tmp_path / "corpus", dtype=np.int32)
    raw = Path(idx_path).read_bytes()
    magic, version, code, sequences, bounds = struct.unpack_from("<9sQBQQ", raw)
    assert (magic, version, code, sequences, bounds) == (b"MMIDIDX\x00\x00", 1, 4, 5, 6)
    sizes = np.frombuffer(raw, "<i4", 5, 34)
    pointers = np.frombuffer(raw, "<i8", 5, 34 + 20)
    doc_index = np.frombuffer(raw, "<i8", 6, 34 + 60)
    assert len(raw) == 34 + 60 + 48
    assert sizes.tolist() == [len(doc) for doc in docs]
    assert pointers.tolist() == np.concatenate([[0], np.cumsum(sizes[:-1]) * 4]).tolist()
    assert doc_index.tolist() == list(range(6))
    assert Path(bin_path).read_bytes() == np.concatenate(docs).astype("<i4").tobytes()


def test_pack_indexed_round_trips_and_refuses_what_is_not_bytes(tmp_path):
    samples = [b"", b"one", np.arange(3, dtype=np.int16), bytearray(b"xy")]
    data, offsets = pack_indexed(samples, tmp_path / "blob")
    assert offsets == data + ".offsets.npy" and np.load(offsets).tolist() == [0, 0, 3, 9, 11]
    assert IndexedRecords(data)(0, 4).tolist() == [b"", b"one", np.arange(3, dtype=np.int16).tobytes(), b"xy"]
    for bad in (["text"], [3]):
        with pytest.raises(TypeError, match="sample 0 is a"):
            pack_indexed(bad, tmp_path / "bad")
        assert not any(name.startswith("bad") for name in os.listdir(tmp_path))  # nothing half-written


# ------------------------------------------------- formats x transports

SAMPLES = 700


def blob_samples():
    """Sample i: its index in 4 bytes, then 0 to 300 bytes of its own."""
    rng = np.random.default_rng(7)
    return [struct.pack("<I", i) + rng.bytes(int(rng.integers(0, 300))) for i in range(SAMPLES)]


def window_tokens():
    """Documents whose tokens, end to end, are 0, 1, 2, ...: a window's first token is its position."""
    rng = np.random.default_rng(8)
    cuts = np.sort(rng.choice(np.arange(1, 4000), 120, replace=False))
    return np.split(np.arange(4001, dtype=np.int32), cuts)


def write_corpus(root):
    """Every format's files, each as three shards (blob, token files)."""
    root = Path(root)
    blobs = blob_samples()
    for shard, (a, b) in enumerate([(0, 250), (250, 251), (251, SAMPLES)]):
        pack_indexed(blobs[a:b], root / f"blob-{shard}")
    docs = documents(SAMPLES, seed=9)
    for shard, (a, b) in enumerate([(0, 300), (300, 640), (640, SAMPLES)]):
        pack_tokens(docs[a:b], root / f"docs-{shard}")
    windows = window_tokens()
    for shard, (a, b) in enumerate([(0, 40), (40, 41), (41, len(windows))]):
        pack_tokens(windows[a:b], root / f"win-{shard}", dtype=np.int32)
    files = root / "files"
    for i, sample in enumerate(blobs[:200]):
        folder = files / f"class-{i % 3}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{i:04}.bin").write_bytes(sample)
    return root


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return write_corpus(tmp_path_factory.mktemp("corpus"))


@pytest.fixture(scope="module")
def http_corpus(corpus):
    if servers.nginx_binary() is None:
        pytest.skip("nginx is not installed (as root: apt-get install nginx-light)")
    with servers.nginx(corpus) as base:
        yield base


@pytest.fixture(scope="module")
def s3_corpus(corpus):
    pytest.importorskip("moto.server")
    with servers.moto_s3() as endpoint:
        servers.put_objects(endpoint, BUCKET, {path.name: path.read_bytes() for path in corpus.iterdir()
                                               if path.is_file()})
        yield endpoint


def locate(transport, request, corpus):
    """(where a file named so lives, keyword arguments) for one transport."""
    if transport == "local":
        return (lambda name: str(corpus / name)), {}
    if transport == "http":
        base = request.getfixturevalue("http_corpus")
        return (lambda name: f"{base}/{name}"), {}
    endpoint = request.getfixturevalue("s3_corpus")
    return (lambda name: f"s3://{BUCKET}/{name}"), {"endpoint_url": endpoint}


def check_blobs(served):
    expected = blob_samples()
    seen = [struct.unpack_from("<I", sample)[0] for sample in served]
    assert sorted(seen) == list(range(len(expected)))
    assert all(bytes(sample) == expected[i] for i, sample in zip(seen, served))


def check_documents(served):
    expected = documents(SAMPLES, seed=9)
    seen = [int(sample[0]) for sample in served]
    assert sorted(seen) == list(range(SAMPLES))
    assert all(sample.dtype == np.uint16 and np.array_equal(sample, expected[i]) for i, sample in zip(seen, served))


def check_windows(served, length=16):
    starts = [int(sample[0]) for sample in served]
    assert sorted(starts) == list(range(0, 4000 // length * length, length))
    assert all(np.array_equal(sample, np.arange(start, start + length + 1)) for start, sample in zip(starts, served))


FORMATS = {
    "blob": (lambda at, kw: IndexedRecords([at(f"blob-{n}") for n in range(3)],
                                           [at(f"blob-{n}.offsets.npy") for n in range(3)], **kw), check_blobs),
    "documents": (lambda at, kw: IndexedRecords([at(f"docs-{n}.bin") for n in range(3)], **kw), check_documents),
    "windows": (lambda at, kw: IndexedRecords([at(f"win-{n}.bin") for n in range(3)], tokens_per_sample=16, **kw),
                check_windows),
}


def served_samples(reader):
    if reader.batch_size is None:
        return list(reader)
    out = []
    for batch in reader:
        out.extend(batch)
    return out


@pytest.mark.parametrize("transport", ["local", "http", "s3"])
@pytest.mark.parametrize("form", list(FORMATS))
def test_every_sample_once_per_epoch_with_its_bytes_through_every_transport(request, corpus, transport, form):
    at, kwargs = locate(transport, request, corpus)
    make, check = FORMATS[form]
    read = make(at, kwargs)
    read = pickle.loads(pickle.dumps(read))  # as a worker gets it
    sampler = RVXShuffle(read, block_size=8, seed=3)
    assert read.remote is (transport != "local")  # and so the reads in flight by default:
    assert BlockReader(sampler, read).max_in_flight == (16 if transport == "local" else 64)
    for epoch, batch_size in ((0, 50), (1, None)):  # batches of Ragged (or token arrays), then single samples
        sampler.set_epoch(epoch)
        check(served_samples(BlockReader(sampler, read, batch_size=batch_size)))


def test_a_block_is_one_request_per_shard_touched(corpus, monkeypatch):
    read = IndexedRecords([str(corpus / f"blob-{n}") for n in range(3)])
    calls = []
    original = FileSource.read_into
    monkeypatch.setattr(FileSource, "read_into", lambda self, *args: (calls.append(self.name), original(self, *args)))
    batch = read(240, 260)  # shards 0, 1 and 2
    assert [Path(name).name for name in calls] == ["blob-0", "blob-1", "blob-2"] and isinstance(batch, Ragged)
    monkeypatch.undo()
    check_blobs(list(read(0, SAMPLES)))


def test_file_list_serves_each_file_once_with_its_class(corpus):
    read = FileListRecords.from_folder(corpus / "files")
    assert read.classes == ["class-0", "class-1", "class-2"] and len(read) == 200
    served = served_samples(BlockReader(RVXShuffle(read, block_size=4, seed=1), read, batch_size=32))
    expected = blob_samples()
    seen = [struct.unpack_from("<I", sample)[0] for sample in served]
    assert sorted(seen) == list(range(200)) and all(bytes(s) == expected[i] for i, s in zip(seen, served))
    assert all(read.labels[k] == int(Path(path).parent.name[-1]) for k, path in enumerate(read.paths))
    assert read(5, 5).tolist() == []


def test_token_documents_and_windows_read_as_the_layout_says(corpus):
    docs = documents(SAMPLES, seed=9)
    read = IndexedRecords(str(corpus / "docs-0.bin"))
    assert read.dtype == np.uint16 and len(read) == 300
    assert read.lengths.tolist() == [len(doc) for doc in docs[:300]]
    assert np.array_equal(read.sample(17), docs[17])
    windows = IndexedRecords(str(corpus / "win-0.bin"), tokens_per_sample=7)
    tokens = np.concatenate(window_tokens()[:40])
    assert len(windows) == (len(tokens) - 1) // 7
    got = windows(3, 6)
    assert got.shape == (3, 8) and np.array_equal(got, [tokens[7 * i:7 * i + 8] for i in range(3, 6)])
    assert windows(0, 0).shape == (0, 8)


# ------------------------------------------------------------------- faults

def blob(tmp_path, samples=(b"abc", b"", b"defgh")):
    return pack_indexed(list(samples), tmp_path / "b")


def tokens(tmp_path):
    return pack_tokens([np.arange(5), np.arange(3)], tmp_path / "t", dtype=np.int32)


def rewrite_idx(path, **fields):
    raw = bytearray(Path(path).read_bytes())
    magic, version, code, sequences, bounds = struct.unpack_from("<9sQBQQ", raw)
    values = {"magic": magic, "version": version, "code": code, "sequences": sequences, "bounds": bounds, **fields}
    struct.pack_into("<9sQBQQ", raw, 0, *values.values())
    Path(path).write_bytes(bytes(raw))


def pointer(path, number, value):
    raw = bytearray(Path(path).read_bytes())
    sequences = struct.unpack_from("<Q", raw, 18)[0]
    struct.pack_into("<q", raw, 34 + 4 * sequences + 8 * number, value)
    Path(path).write_bytes(bytes(raw))


FAULTS = {
    "data cut short": (lambda p: os.truncate(blob(p)[0], 6), ValueError,
                       r"b\.offsets\.npy: the index ends at byte 8, but .*/b holds 6 bytes: the data is truncated"),
    "data grown": (lambda p: open(blob(p)[0], "ab").write(b"!"), ValueError,
                   r"ends at byte 8, but .*/b holds 9 bytes: the index is stale"),
    "index missing": (lambda p: os.remove(blob(p)[1]), FileNotFoundError, r"b\.offsets\.npy: the index is missing"),
    "index not an array": (lambda p: Path(blob(p)[1]).write_bytes(b"junk"), ValueError,
                           r"b\.offsets\.npy is neither a \.npy array of offsets nor a token index"),
    "offsets falling": (lambda p: np.save(blob(p)[1], np.array([0, 5, 3, 8])), ValueError,
                        r"offsets must rise from 0 or more; offset 2 is 3 after 5"),
    "offsets as floats": (lambda p: np.save(blob(p)[1], np.array([0.0, 8.0])), TypeError,
                          r"offsets must be integers, not float64"),
    "idx cut short": (lambda p: os.truncate(tokens(p)[1], 40), ValueError,
                      r"t\.idx: its header counts 2 sequences and 3 document bounds, which take 82 bytes; the file has 40"),
    "idx bad magic": (lambda p: rewrite_idx(tokens(p)[1], magic=b"NOTANIDX!"), ValueError,
                      r"t\.idx is neither a \.npy array of offsets nor a token index"),
    "idx version": (lambda p: rewrite_idx(tokens(p)[1], version=2), ValueError, r"t\.idx: token index version 2"),
    "idx dtype code": (lambda p: rewrite_idx(tokens(p)[1], code=9), ValueError, r"t\.idx: dtype code 9 is none of"),
    "idx not back to back": (lambda p: pointer(tokens(p)[1], 1, 24), ValueError,
                             r"t\.idx: sequence 1 starts at byte 24, not where the one before ends \(20\)"),
    "bin cut short": (lambda p: os.truncate(tokens(p)[0], 30), ValueError,
                      r"t\.idx: the index ends at byte 32, but .*t\.bin holds 30 bytes: the data is truncated"),
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_data_and_index_that_disagree_are_refused_by_name(tmp_path, fault):
    spoil, error, message = FAULTS[fault]
    spoil(tmp_path)
    data = tmp_path / ("t.bin" if os.path.exists(tmp_path / "t.bin") else "b")
    with pytest.raises(error, match=message):
        IndexedRecords(str(data))


@pytest.mark.parametrize("sources, offsets, kwargs, error, message", [
    ("b", np.array([0, 3, 8]), {"dtype": np.int16}, ValueError, r"offset 1 \(byte 3\) is not a whole number of 2"),
    ("b", np.array([0, 3, 9]), {}, ValueError, r"offsets: the last offset is byte 9, but the data .* holds 8 bytes"),
    ("b", np.array([0, 3, 7]), {}, ValueError, r"holds 8 bytes: they do not match the data"),
    ("b", np.array([[0, 8]]), {}, ValueError, r"offsets must be a 1-d array"),
    ("b", "text", {}, FileNotFoundError, r"text: the index is missing"),
    ("b", ["b.offsets.npy", "b.offsets.npy"], {}, ValueError, "offsets names 2 index files for 1 sources"),
    ("b", None, {"tokens_per_sample": 0}, ValueError, "tokens_per_sample must be at least 1"),
    ("b", None, {"tokens_per_sample": 2.5}, TypeError, "tokens_per_sample must be an integer"),
    ("t.bin", None, {"dtype": np.int16}, ValueError, "dtype int16 differs from the token index's int32"),
    ([], None, {}, ValueError, "sources must name at least one file"),
    (None, None, {}, TypeError, "sources must be a path or URL"),
])
def test_bad_indexed_arguments_are_named(tmp_path, sources, offsets, kwargs, error, message):
    blob(tmp_path)
    tokens(tmp_path)
    here = os.getcwd()
    os.chdir(tmp_path)
    try:
        with pytest.raises(error, match=message):
            IndexedRecords(sources, offsets, **kwargs)
    finally:
        os.chdir(here)


def test_data_cut_after_the_dataset_was_made_names_file_samples_and_bytes(tmp_path):
    data, _ = blob(tmp_path, [b"x" * 10] * 10)
    read = IndexedRecords(data)
    os.truncate(data, 55)
    with pytest.raises(OSError, match=r"/b: reading bytes 40 to 70 \(samples 4 to 7\) failed: the file ends 15 bytes"):
        read(4, 7)
    assert read(0, 5).tolist() == [b"x" * 10] * 5


def test_a_changed_file_in_a_file_list_is_named(tmp_path):
    paths = []
    for i in range(3):
        paths.append(tmp_path / f"{i}.jpg")
        paths[-1].write_bytes(bytes(10))
    read = FileListRecords(paths)
    paths[1].write_bytes(bytes(4))
    with pytest.raises(OSError, match=r"1\.jpg \(sample 1\): reading bytes 4 to 10 failed: the file ends 4 bytes"):
        read(0, 3)
    paths[1].write_bytes(bytes(11))
    with pytest.raises(OSError, match=r"1\.jpg \(sample 1\): the file is longer than the 10 bytes"):
        read(1, 2)
    os.remove(paths[2])
    with pytest.raises(OSError, match=r"2\.jpg \(sample 2\): cannot be opened"):
        read(2, 3)
    os.mkfifo(tmp_path / "fifo")
    for bad, error, message in (([tmp_path / "fifo"], ValueError, "is a FIFO"), ([tmp_path], IsADirectoryError,
                                "is a directory"), (str(tmp_path), TypeError, "paths must be a sequence"),
                                (["http://h/x"], ValueError, "reads local files"),
                                (paths[:2], ValueError, "labels must be 2 integers")):
        with pytest.raises(error, match=message):
            FileListRecords(bad, labels=[0] if message.startswith("labels") else None)


def test_the_reader_names_a_ragged_read_of_the_wrong_length(tmp_path):
    data, _ = blob(tmp_path, [b"ab"] * 40)
    inner = IndexedRecords(data)

    def short(start, stop):
        return inner(start, max(start, stop - 1))

    with pytest.raises(ValueError, match=r"read\(\d+, \d+\) returned \d+ records instead of \d+"):
        list(BlockReader(RVXShuffle(inner, block_size=4, seed=0), short, batch_size=8))


def test_a_remote_shard_whose_size_is_stale_is_named_with_both_sizes(corpus, http_corpus):
    url, size = f"{http_corpus}/blob-1", os.path.getsize(corpus / "blob-1")
    with pytest.raises(ValueError, match=rf"offsets: the last offset is byte 1000, but the data \({url}\) holds "
                                         rf"{size} bytes"):
        IndexedRecords(url, np.array([0, 1000]))  # its size asked for
    read = IndexedRecords(url, np.array([0, 1000]), sizes=[1000])  # a stale size, trusted until the first read
    with pytest.raises(OSError, match=rf"{url}: the object holds {size} bytes, not the 1000 it was said to hold"):
        read(0, 1)


def test_a_remote_dataset_is_made_without_starting_the_store_client_here(corpus, http_corpus):
    """Sizes and the index come from a child process, so workers forked after this can still read."""
    code = ("import sys, rvx, rvx._transport as t\n"
            "read = rvx.IndexedRecords([sys.argv[1] + '/docs-0.bin', sys.argv[1] + '/docs-1.bin'])\n"
            "assert t._runtime_pid is None, 'the client started'\n"
            "print(len(read), int(read(5, 6)[0][0]))\n")
    result = subprocess.run([sys.executable, "-c", code, http_corpus], cwd=ROOT, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["640", "5"]


def test_a_document_of_several_sequences_is_one_sample(tmp_path):
    """An index written by hand: three sequences, the first two one document."""
    sequences = [np.arange(4, dtype="<u2"), np.arange(10, 13, dtype="<u2"), np.arange(20, 22, dtype="<u2")]
    (tmp_path / "s.bin").write_bytes(b"".join(seq.tobytes() for seq in sequences))
    header = struct.pack("<9sQBQQ", b"MMIDIDX\x00\x00", 1, 8, 3, 3)
    body = (np.array([4, 3, 2], "<i4").tobytes() + np.array([0, 8, 14], "<i8").tobytes()
            + np.array([0, 2, 3], "<i8").tobytes())
    (tmp_path / "s.idx").write_bytes(header + body)
    read = IndexedRecords(str(tmp_path / "s.bin"))
    assert len(read) == 2 and read.lengths.tolist() == [7, 2]
    assert read(0, 2).tolist() == [[0, 1, 2, 3, 10, 11, 12], [20, 21]]
