"""TarRecords over shards written by Python's tarfile in each of its formats
(and by write_tar_shards): every sample exactly once per epoch with its
bytes intact, the index built once and kept, and each fault of a shard or
an index named with the shard, the sample and its bytes."""

import io
import os
import pickle
import tarfile

import numpy as np
import pytest

import rvx
from rvx.tar import INDEX_SUFFIX


def sample(number, fields=("cls", "jpg")):
    """A sample whose bytes say which it is (and whose sizes vary)."""
    out = {"__key__": f"part/{number:05d}"}
    for field in fields:
        out[field] = f"{field}:{number}:".encode() + bytes([number % 251]) * (number * 37 % 1500)
    return out


def write_tar(path, samples, tar_format=tarfile.PAX_FORMAT, extras=(), order=None, long_keys=False):
    """Shards as other writers make them: any tarfile format, members in
    any order inside a sample, directories and stray files between them."""
    with tarfile.open(path, "w", format=tar_format) as archive:
        for name, kind in extras:
            info = tarfile.TarInfo(name)
            info.type = kind
            archive.addfile(info, io.BytesIO(b"") if kind == tarfile.REGTYPE else None)
        for record in samples:
            key = record["__key__"]
            if long_keys:
                key = "d" * 90 + "/" + "k" * 80 + key
            fields = [field for field in record if field != "__key__"]
            for field in (order(fields) if order else fields):
                info = tarfile.TarInfo(f"{key}.{field}")
                info.size = len(record[field])
                archive.addfile(info, io.BytesIO(record[field]))
    return str(path)


def expected(samples, long_keys=False):
    out = []
    for record in samples:
        record = dict(record)
        if long_keys:
            record["__key__"] = "d" * 90 + "/" + "k" * 80 + record["__key__"]
        out.append(record)
    return out


LAYOUTS = {
    # name: (tarfile format, extra members first, member order, long keys)
    "pax": (tarfile.PAX_FORMAT, (), None, False),
    "gnu long names": (tarfile.GNU_FORMAT, (), None, True),
    "pax long names": (tarfile.PAX_FORMAT, (), reversed, True),
    "ustar prefix": (tarfile.USTAR_FORMAT, (("part", tarfile.DIRTYPE),), None, False),
    "stray members": (tarfile.GNU_FORMAT, (("README", tarfile.REGTYPE), ("part", tarfile.DIRTYPE),
                                           ("link", tarfile.SYMTYPE)), sorted, False),
}


@pytest.fixture(params=sorted(LAYOUTS))
def shards(request, tmp_path):
    """(paths, the samples they hold) for three shards of 7, 1 and 40 samples."""
    tar_format, extras, order, long_keys = LAYOUTS[request.param]
    if request.param == "ustar prefix":
        long_keys = False  # ustar names up to 255 bytes, as prefix/name
    counts, paths, everything, number = (7, 1, 40), [], [], 0
    for shard, count in enumerate(counts):
        samples = [sample(number + i) for i in range(count)]
        number += count
        paths.append(write_tar(tmp_path / f"shard-{shard}.tar", samples, tar_format, extras, order, long_keys))
        everything += expected(samples, long_keys)
    return paths, everything


def test_reads_are_the_samples_tarfile_sees(shards):
    paths, samples = shards
    records = rvx.TarRecords(paths)
    assert len(records) == len(samples) and records.fields == ("cls", "jpg")
    assert records(0, len(samples)) == samples
    # Every range, across shard ends too, is the slice of the whole.
    for start, stop in [(0, 0), (6, 8), (7, 8), (3, 30), (47, 48), (5, 48)]:
        assert records(start, stop) == samples[start:stop]
    # The index is kept beside each shard, and a copy (a spawned worker's) reads the same.
    assert all(os.path.exists(path + INDEX_SUFFIX) for path in paths)
    assert pickle.loads(pickle.dumps(records))(3, 30) == samples[3:30]


@pytest.mark.parametrize("batch_size, window", [(None, 4), (5, 1), (16, 3)])
def test_an_epoch_serves_every_sample_once_intact(tmp_path, batch_size, window):
    samples = [sample(number) for number in range(300)]
    paths = rvx.write_tar_shards(samples, str(tmp_path / "out" / "train-%04d.tar"), shard_samples=64)
    assert len(paths) == 5
    records = rvx.TarRecords(paths)
    reader = rvx.BlockReader(rvx.RVXShuffle(len(records), 8, seed=3, window=window), records,
                             batch_size=batch_size)
    for epoch in (0, 1):
        reader.set_epoch(epoch)
        served = [record for batch in reader for record in ([batch] if batch_size is None else batch)]
        assert sorted(served, key=lambda record: record["__key__"]) == samples


class CountedReads:
    """A shard's byte source that records the ranges read from it."""

    def __init__(self, source, calls):
        self.source, self.calls = source, calls

    def __getattr__(self, name):
        return getattr(self.source, name)

    def read(self, start, stop, what=""):
        self.calls.append((self.source.name, start, stop))
        return self.source.read(start, stop, what)


def test_a_block_is_one_read_per_shard(tmp_path):
    samples = [sample(number) for number in range(30)]
    paths = rvx.write_tar_shards(samples, str(tmp_path / "s-%d.tar"), shard_samples=10)
    records = rvx.TarRecords(paths)
    calls = []
    records._sources = [CountedReads(source, calls) for source in records._sources]
    assert records(5, 25) == samples[5:25]
    assert [name for name, _, _ in calls] == paths
    # From the first header of sample 5 to the end of sample 24's data.
    assert calls[0][1] == records.sample_range(5)[1] and calls[-1][2] == records.sample_range(24)[2]


def test_the_index_is_built_once_and_loaded_after(tmp_path, monkeypatch):
    samples = [sample(number) for number in range(20)]
    path = write_tar(tmp_path / "a.tar", samples)
    first = rvx.TarRecords(path)
    monkeypatch.setattr(rvx.tar, "_scan", lambda source: pytest.fail("scanned again"))
    assert rvx.TarRecords(path)(0, 20) == first(0, 20) == samples
    # One index for all the shards, where the user says.
    other = write_tar(tmp_path / "b.tar", samples[:3])
    monkeypatch.undo()
    index = str(tmp_path / "all.npz")
    combined = rvx.TarRecords([path, other], index=index)
    assert combined.index_paths == [index] and combined(18, 23) == samples[18:] + samples[:3]
    monkeypatch.setattr(rvx.tar, "_scan", lambda source: pytest.fail("scanned again"))
    assert rvx.TarRecords([path, other], index=index)(0, 23) == samples + samples[:3]


def corrupt_header(path, member):
    """Flips a byte of `member`'s name in its header."""
    with tarfile.open(path) as archive:
        at = archive.getmember(member).offset
    with open(path, "r+b") as file:
        file.seek(at + 3)
        byte = file.read(1)
        file.seek(at + 3)
        file.write(bytes([byte[0] ^ 0x20]))


def truncate(path, size):
    os.truncate(path, size)


def shard_faults():
    """(name, how to break a shard of 10 samples, what the error says)."""
    def cut_in_member(path):
        with tarfile.open(path) as archive:
            member = archive.getmember("part/00004.jpg")
        truncate(path, member.offset_data + 10)

    def cut_at_member(path):
        with tarfile.open(path) as archive:
            member = archive.getmember("part/00005.cls")
        truncate(path, member.offset)

    return [
        ("truncated inside a member", cut_in_member, r"truncated: the member whose header is at byte \d+ needs "
                                                     r"bytes \d+ to \d+, but the file ends at byte \d+"),
        ("truncated at a member", cut_at_member, "truncated: the tar archive ends at byte .* without its "
                                                 "end-of-archive blocks"),
        ("truncated header", lambda path: truncate(path, 1024 + 100), "truncated"),
        ("corrupt header", lambda path: corrupt_header(path, "part/00003.jpg"),
         r"corrupt tar header at byte \d+ \(bytes \d+ to \d+\): checksum"),
    ]


@pytest.mark.parametrize("name, damage, message", shard_faults(), ids=[case[0] for case in shard_faults()])
def test_a_broken_shard_is_named(tmp_path, name, damage, message):
    path = write_tar(tmp_path / "broken.tar", [sample(number) for number in range(10)], tarfile.USTAR_FORMAT)
    damage(path)
    with pytest.raises(ValueError, match=f"{path}: {message}"):
        rvx.TarRecords(path)
    assert not os.path.exists(path + INDEX_SUFFIX)  # nothing half-done


@pytest.mark.parametrize("samples, message", [
    ([sample(0), sample(1, ("jpg",)), sample(2)],
     r"sample 1 \(key 'part/00001', bytes 2048 to \d+\) has fields \['jpg'\], the others \['cls', 'jpg'\]: "
     r"missing \['cls'\]"),
    ([sample(0), sample(1, ("cls", "jpg", "txt"))], r"sample 1 .* has \['txt'\] as well"),
    ([sample(0), dict(sample(1), __key__="part/00000")], r"sample 0 \(key 'part/00000', bytes 0 to \d+\) has "
                                                          r"field 'cls' twice"),
])
def test_incomplete_samples_are_refused(tmp_path, samples, message):
    path = write_tar(tmp_path / "a.tar", samples)
    with pytest.raises(ValueError, match=f"{path}: {message}"):
        rvx.TarRecords(path)


def test_shards_with_other_fields_are_refused(tmp_path):
    first = write_tar(tmp_path / "a.tar", [sample(0)])
    second = write_tar(tmp_path / "b.tar", [sample(1, ("jpg", "txt"))])
    with pytest.raises(ValueError, match=f"{second}: sample 0 .* missing \\['cls'\\]"):
        rvx.TarRecords([first, second])


def test_a_changed_shard_is_refused_by_name(tmp_path):
    samples = [sample(number) for number in range(10)]
    path = write_tar(tmp_path / "a.tar", samples)
    rvx.TarRecords(path)
    info = os.stat(path)
    # Another mtime: refused at once.
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns + 10**9))
    with pytest.raises(ValueError, match=f"{path} changed since its index .* was built: version mtime:"):
        rvx.TarRecords(path)
    # Another size.
    write_tar(path, samples[:9])
    with pytest.raises(ValueError, match=f"{path} changed since its index .* was built: it was \\d+ bytes"):
        rvx.TarRecords(path)
    # Rewritten with the same size and mtime: the headers read disagree.
    os.remove(path + INDEX_SUFFIX)
    write_tar(path, samples)
    records = rvx.TarRecords(path)
    info = os.stat(path)
    renamed = samples[:3] + [dict(record, __key__=record["__key__"].replace("part", "PART"))
                             for record in samples[3:]]
    write_tar(path, renamed)
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))
    records = rvx.TarRecords(path)
    assert records(0, 2) == samples[:2]  # its bytes there are unchanged
    with pytest.raises(ValueError, match=r"sample 3 \(key 'part/00003', bytes \d+ to \d+\) does not match the "
                                         "index"):
        records(2, 5)


def test_a_stale_or_foreign_index_is_refused(tmp_path):
    first = write_tar(tmp_path / "a.tar", [sample(0)])
    second = write_tar(tmp_path / "b.tar", [sample(1)])
    index = str(tmp_path / "both.npz")
    rvx.TarRecords([first, second], index=index)
    with pytest.raises(ValueError, match="stale index: it covers 2 shards"):
        rvx.TarRecords([first], index=index)
    with pytest.raises(ValueError, match="stale index: it was built for shard 'a.tar' where .*b.tar is given"):
        rvx.TarRecords([second, first], index=index)
    with pytest.raises(OSError, match="missing/x.npz: the index of .*a.tar cannot be saved there"):
        rvx.TarRecords(first, index=tmp_path / "missing" / "x.npz")
    not_index = tmp_path / "other.npz"
    np.savez(not_index, meta=np.zeros(3, np.uint8))
    with pytest.raises(ValueError, match="other.npz is not a tar index"):
        rvx.TarRecords(first, index=not_index)


@pytest.mark.parametrize("samples, error, message", [
    ([{"jpg": b"x"}], ValueError, "sample 0 needs a '__key__'"),
    ([{"__key__": "a.b", "jpg": b"x"}], ValueError, "without a dot"),
    ([{"__key__": "a", "jpg": 3}], TypeError, "field 'jpg' must be bytes or str, not int"),
    ([{"__key__": "a", "JPG": b"x"}], ValueError, "lower-case"),
    ([{"__key__": "a", "jpg": b"x"}, {"__key__": "b", "png": b"x"}], ValueError,
     r"sample 1 \(key 'b'\) has fields \['png'\], the others \['jpg'\]"),
    (["x"], TypeError, "sample 0 must be a mapping"),
])
def test_the_packer_refuses_what_it_cannot_store(tmp_path, samples, error, message):
    with pytest.raises(error, match=message):
        rvx.write_tar_shards(samples, str(tmp_path / "s-%d.tar"))


def test_the_packer_stores_text_as_utf8(tmp_path):
    paths = rvx.write_tar_shards([{"__key__": "a", "txt": "é"}], str(tmp_path / "s-%d.tar"))
    assert rvx.TarRecords(paths)(0, 1) == [{"__key__": "a", "txt": "é".encode()}]


@pytest.mark.parametrize("shards, error", [([], ValueError), (3, TypeError), ([b"x"], TypeError)])
def test_bad_shard_lists_are_named(shards, error):
    with pytest.raises(error, match="shards"):
        rvx.TarRecords(shards)
