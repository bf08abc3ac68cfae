"""ParquetRecords and ArrowRecords over files written by pyarrow.parquet
(several files, row-group sizes, with and without a page index) and by
datasets.Dataset.save_to_disk: reads equal the files' rows, decode only the
row groups that hold them, every row once per epoch through BlockReader;
each fault named with its file."""

import pickle

import numpy as np
import pytest

import rvx

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def table(first, count):
    """Rows that say which they are: an id, a label, text and a list."""
    ids = np.arange(first, first + count)
    return pa.table({"id": ids, "label": ids // 50, "text": [f"row {i}" for i in ids.tolist()],
                     "values": [[float(i)] * (i % 4) for i in ids.tolist()]})


# (rows per file, row-group size, page index)
LAYOUTS = {
    "one file, one row group": ([300], 1000, False),
    "three files, groups of 64, page index": ([1000, 700, 1234], 64, True),
    "uneven files, groups of 100": ([250, 1, 300], 100, False),
    "groups of one": ([20, 7], 1, True),
}


@pytest.fixture(params=sorted(LAYOUTS))
def files(request, tmp_path):
    """(paths, the whole table, row-group size, page index)."""
    counts, group, page_index = LAYOUTS[request.param]
    paths, pieces, first = [], [], 0
    for number, count in enumerate(counts):
        piece = table(first, count)
        first += count
        path = str(tmp_path / f"part-{number}.parquet")
        pq.write_table(piece, path, row_group_size=group, write_page_index=page_index, data_page_size=256)
        paths.append(path)
        pieces.append(piece)
    return paths, pa.concat_tables(pieces), group, page_index


def test_reads_are_the_files_rows(files):
    paths, whole, group, page_index = files
    records = rvx.ParquetRecords(paths)
    assert len(records) == len(whole) and records.schema == whole.schema
    assert records.page_index == page_index and records.read_unit == min(group, max(records.row_group_rows))
    n = len(whole)
    for start, stop in [(0, n), (0, 1), (n - 1, n), (n // 3, n // 2), (5, 5), (1, n - 1)]:
        assert records(start, stop).equals(whole.slice(start, stop - start))
    assert pickle.loads(pickle.dumps(records))(1, n - 1).equals(whole.slice(1, n - 2))
    some = rvx.ParquetRecords(paths, columns=["text", "id"])
    assert some(0, n).equals(whole.select(["text", "id"]))


class CountedGroups:
    """A ParquetFile that records the row groups read from it."""

    def __init__(self, file, number, calls):
        self.file, self.number, self.calls = file, number, calls

    def read_row_groups(self, groups, **options):
        self.calls.extend((self.number, group) for group in groups)
        return self.file.read_row_groups(groups, **options)


def test_a_read_decodes_only_the_row_groups_that_hold_it(tmp_path, monkeypatch):
    paths = []
    for number in range(2):
        path = str(tmp_path / f"{number}.parquet")
        pq.write_table(table(number * 1000, 1000), path, row_group_size=100)
        paths.append(path)
    records = rvx.ParquetRecords(paths)
    calls = []
    opened = rvx.ParquetRecords._file
    monkeypatch.setattr(rvx.ParquetRecords, "_file",
                        lambda self, number: CountedGroups(opened(self, number), number, calls))
    for (start, stop), groups in [((0, 100), [(0, 0)]), ((150, 160), [(0, 1)]), ((199, 301), [(0, 1), (0, 2), (0, 3)]),
                                  ((950, 1050), [(0, 9), (1, 0)])]:
        calls.clear()
        assert records(start, stop).column("id").to_pylist() == list(range(start, stop))
        assert calls == groups


@pytest.mark.parametrize("batch_size, groups", [(64, 10), (7, 4), (1000, None)])
def test_an_epoch_at_the_plan_serves_every_row_once(files, batch_size, groups):
    paths, whole, _, _ = files
    records = rvx.ParquetRecords(paths)
    plan = rvx.plan_reads(records, 64 << 20, groups=groups)
    assert plan.block_size % records.read_unit == 0
    reader = rvx.BlockReader(rvx.RVXShuffle(len(records), plan.block_size, seed=5, window=plan.window), records,
                             batch_size=batch_size)
    expected = whole.to_pylist()
    for epoch in (0, 1):
        reader.set_epoch(epoch)
        served = [row for batch in reader for row in batch.to_pylist()]
        assert sorted(served, key=lambda row: row["id"]) == expected


def test_arrow_tables_are_reads_too():
    whole = table(0, 500)
    records = rvx.ArrowRecords(whole)
    assert len(records) == 500 and records.read_unit == 1
    assert records(10, 20).equals(whole.slice(10, 10))
    assert rvx.ArrowRecords(whole, columns=["id"])(0, 3).column_names == ["id"]
    reader = rvx.BlockReader(rvx.RVXShuffle(500, 16, seed=1, window=8), records, batch_size=32)
    assert sorted(row["id"] for batch in reader for row in batch.to_pylist()) == list(range(500))


def test_a_saved_hugging_face_dataset_is_read_in_its_row_order(tmp_path):
    datasets = pytest.importorskip("datasets")
    whole = table(0, 400)
    datasets.Dataset(whole).save_to_disk(str(tmp_path / "ds"))
    loaded = datasets.load_from_disk(str(tmp_path / "ds"))
    records = rvx.ArrowRecords(loaded)
    assert records(0, 400).equals(whole)
    # After a selection the rows are the dataset's, in its order; copies map the same files.
    chosen = loaded.select(range(399, -1, -2))
    picked = rvx.ArrowRecords(chosen)
    assert picked(0, 200).column("id").to_pylist() == list(range(399, -1, -2))
    assert pickle.loads(pickle.dumps(picked))(5, 9).column("id").to_pylist() == chosen[5:9]["id"]
    reader = rvx.BlockReader(rvx.RVXShuffle(len(picked), 8, seed=2, window=4), picked, batch_size=50)
    assert sorted(i for batch in reader for i in batch.column("id").to_pylist()) == sorted(chosen["id"])


def write(path, data, **options):
    pq.write_table(data, path, **options)
    return str(path)


def test_faults_are_named_with_their_file(tmp_path):
    good = write(tmp_path / "good.parquet", table(0, 10))
    other = write(tmp_path / "other.parquet", table(0, 10).cast(
        pa.schema([("id", pa.int32()), ("label", pa.int64()), ("text", pa.string()),
                   ("values", pa.list_(pa.float64()))])))
    renamed = write(tmp_path / "renamed.parquet", table(0, 10).rename_columns(["id", "label", "words", "values"]))
    corrupt = tmp_path / "corrupt.parquet"
    corrupt.write_bytes(open(good, "rb").read()[:-20] + b"\0" * 20)
    undecodable = tmp_path / "undecodable.parquet"  # the footer's bytes garbled, its length and magic kept
    data = bytearray(open(good, "rb").read())
    length = int.from_bytes(data[-8:-4], "little")
    data[-8 - length:-8] = b"\xff" * length
    undecodable.write_bytes(data)
    text = tmp_path / "text.parquet"
    text.write_text("not parquet at all")
    cases = [
        ([good, other], {}, ValueError, f"{other}: its schema differs from that of {good}: id: int32 where int64"),
        ([good, renamed], {}, ValueError, f"{renamed}: its schema differs .* columns \\['id', 'label', 'words'"),
        ([good, renamed], {"columns": ["id", "text"]}, ValueError, f"{renamed}: no column 'text'"),
        ([good], {"columns": "id"}, TypeError, "columns must be a sequence of column names"),
        ([good], {"columns": []}, ValueError, "columns must name at least one column"),
        ([good, str(corrupt)], {}, ValueError, f"{corrupt}: not a Parquet file, or its footer is corrupt"),
        ([str(text)], {}, ValueError, f"{text}: not a Parquet file, or its footer is corrupt"),
        ([str(undecodable)], {}, ValueError, f"{undecodable}: not a Parquet file, or its footer is corrupt"),
        ([str(tmp_path / "missing.parquet")], {}, FileNotFoundError, "missing.parquet"),
        ([], {}, ValueError, "paths must name at least one"),
    ]
    for paths, options, error, message in cases:
        with pytest.raises(error, match=message):
            rvx.ParquetRecords(paths, **options)
    with pytest.raises(IndexError, match=r"\[5, 11\) are outside \[0, 10\)"):
        rvx.ParquetRecords(good)(5, 11)
    for data, error, message in [({"id": [1]}, TypeError, "must be a pyarrow.Table or a datasets.Dataset, not dict"),
                                 (table(0, 3), ValueError, "no column 'nope'")]:
        with pytest.raises(error, match=message):
            rvx.ArrowRecords(data, columns=["nope"])
