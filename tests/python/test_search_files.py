"""quillmoor.xlsx.search_files: many files, any executor, the same result."""
import concurrent.futures
import os
import re
from pathlib import Path

import pytest

import quillmoor
from quillmoor import readable

pytest.importorskip("python_calamine", reason="python-calamine is not installed (pip install 'quillmoor[xlsx]')")
pytest.importorskip("xlsxwriter", reason="XlsxWriter is not installed (pip install 'quillmoor[xlsx]')")
from quillmoor import xlsx  # noqa: E402

CORPUS = Path(__file__).resolve().parents[3] / "shared" / "corpus" / "xlsx"


def write_book(path, sheets):
    book = quillmoor.Book()
    for name, cells in sheets.items():
        sheet = book.add_sheet(name)
        for (row, col), value in cells.items():
            sheet.cell(row, col, value)
    return xlsx.write(book, path)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    for folder in ("b", "a", "a/deeper"):
        (root / folder).mkdir()
    write_book(root / "top.xlsx", {"Plan": {(1, 1): "Total", (2, 1): "start", (3, 2): "total 3",
                                            (4, 1): "end", (5, 1): "total 5"}})
    write_book(root / "a" / "x.xlsm", {"S": {(1, 1): "grand total"}, "Back": {(9, 9): "Total"}})
    write_book(root / "a" / "deeper" / "y.xlsx", {"S": {(2, 2): "nothing"}})
    write_book(root / "b" / "z.XLS", {"S": {(1, 1): "total"}})  # named .XLS, still an xlsx inside
    (root / "a" / "~$x.xlsm").write_bytes(b"lock")
    (root / "a" / "broken.ods").write_bytes(b"not a zip")
    (root / "b" / "readme.txt").write_text("total")
    return root


def test_folders_are_walked_recursively_in_a_stable_order(tree):
    files = xlsx.spreadsheet_files([tree, tree / "b" / "readme.txt", tree / "missing.xlsx"])
    assert [Path(f).relative_to(tree).as_posix() for f in files] == [
        "top.xlsx", "a/broken.ods", "a/x.xlsm", "a/deeper/y.xlsx", "b/z.XLS",
        "b/readme.txt", "missing.xlsx"]   # a named file is taken whatever its name


def test_results_per_file_in_order_with_errors_in_place(tree):
    results = list(xlsx.search_files([tree, tree / "missing.xlsx"], "^total"))
    short = [(Path(r.path).relative_to(tree).as_posix(), r.error is not None,
              [(h.sheet, h.cell, h.value) for h in r.hits]) for r in results]
    assert short == [
        ("top.xlsx", False, [("Plan", "A1", "Total"), ("Plan", "B3", "total 3"),
                             ("Plan", "A5", "total 5")]),
        ("a/broken.ods", True, []),
        ("a/x.xlsm", False, [("Back", "I9", "Total")]),
        ("a/deeper/y.xlsx", False, []),
        ("b/z.XLS", False, [("S", "A1", "total")]),
        ("missing.xlsx", True, []),
    ]
    assert results[1].error.startswith("not a spreadsheet file (")
    assert results[-1].error == "no such file or folder"
    hit = results[0].hits[1]
    assert (hit.row, hit.column) == (3, 2)


@pytest.mark.parametrize("sheet, between, expected", [
    ("^S$", None, ["grand total", "total"]),
    ("^Back", None, ["Total"]),
    (None, ("^start$", "^end$"), ["total 3"]),     # rows 2 to 4 of Plan; no start elsewhere
])
def test_sheet_and_between_select_what_is_searched(tree, sheet, between, expected):
    results = xlsx.search_files([tree], "total", sheet=sheet, between=between)
    assert [h.value for r in results for h in r.hits] == expected


@pytest.mark.parametrize("kwargs, error, message", [
    ({"pattern": "("}, RuntimeError, "pattern '(' does not compile"),
    ({"pattern": "x", "sheet": "[a"}, RuntimeError, "sheet pattern '[a' does not compile"),
    ({"pattern": "x", "between": ("ok", "(")}, RuntimeError, "marker '(' does not compile"),
    ({"pattern": b"x"}, TypeError, "pattern must be a str, not bytes"),
    ({"pattern": "x", "sheet": 1}, TypeError, "sheet must be a str or None, not int"),
    ({"pattern": "x", "between": ("a",)}, ValueError, "a pair (before, after) of str, not 1 item"),
    ({"pattern": "x", "between": ["a", "b", "c"]}, ValueError, "not 3 items"),
    ({"pattern": "x", "between": "ab"}, TypeError, "a pair (before, after) of str, not str"),
    ({"pattern": "x", "between": ("a", None)}, TypeError, "two str, not NoneType"),
])
@pytest.mark.parametrize("search", [xlsx.search_files, xlsx.search_file])
def test_bad_arguments_raise_at_the_call_before_any_file_is_read(tmp_path, search, kwargs, error,
                                                                 message):
    # The file would block whoever opens it: nothing may even try.
    fifo = tmp_path / "blocks.xlsx"
    os.mkfifo(fifo)
    with pytest.raises(error, match=re.escape(message)):
        search(fifo, **kwargs)


@pytest.mark.parametrize("given", [str, Path])
def test_one_path_is_one_path_not_its_letters(tree, given):
    results = list(xlsx.search_files(given(tree / "top.xlsx"), "^total$"))
    assert [(Path(r.path).name, [h.cell for h in r.hits]) for r in results] == [
        ("top.xlsx", ["A1"])]
    assert list(xlsx.search_files(given(tree), "o")) == list(xlsx.search_files([tree], "o"))
    assert xlsx.spreadsheet_files(given(tree / "a" / "x.xlsm")) == [str(tree / "a" / "x.xlsm")]


@pytest.mark.parametrize("paths", [b"folder", [b"folder"], [1]])
def test_paths_of_the_wrong_type_raise_at_the_call(paths):
    with pytest.raises(TypeError):
        xlsx.search_files(paths, "x")


@pytest.mark.parametrize("read", [
    xlsx.read_sheets, xlsx.read_finder, lambda path: xlsx.read_sheets(path, engine="openpyxl"),
], ids=["read_sheets", "read_finder", "read_sheets-openpyxl"])
@pytest.mark.parametrize("name, error, result_error", [
    ("missing.xlsx", FileNotFoundError, "no such file or folder"),
    ("folder.xlsx", IsADirectoryError, "is a folder"),
])
def test_a_file_that_cannot_be_opened_is_named(tmp_path, read, name, error, result_error):
    (tmp_path / "folder.xlsx").mkdir()
    path = tmp_path / name
    with pytest.raises(error) as raised:
        read(path)
    assert raised.value.filename == str(path)
    assert xlsx.search_file(path, "x") == xlsx.FileResult(str(path), [], result_error)


def test_one_text_as_cell_pattern_and_as_sheet_pattern_keeps_each_case_rule(tmp_path):
    # Search after search with the same texts: a cell pattern ignores case, a
    # sheet pattern does not, whichever was compiled first.
    path = write_book(tmp_path / "b.xlsx", {"Data": {(1, 1): "DATA"}})
    searches = [("data", None, ["A1"]), ("data", "data", []), ("data", "Data", ["A1"]),
                ("Data", "Data", ["A1"]), ("DATA", "DATA", [])]
    for pattern, sheet, cells in searches + searches[::-1]:
        assert [h.cell for h in xlsx.search_file(path, pattern, sheet=sheet).hits] == cells, \
            (pattern, sheet)


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"xlsx corpus not found at {CORPUS}")
@pytest.mark.filterwarnings("ignore::UserWarning")  # openpyxl on the file calamine cannot read
# Patterns that can find every kind of value, and patterns that cannot find
# numbers, or anything but texts, whose other cells search_file leaves out.
@pytest.mark.parametrize("pattern", [r"^[a-z]+ \d|total|^\d{4}-\d\d", r"tot|true", r"\d:\d\d",
                                     r"^-?\d+\.\d+$", r"[a-z]{3} "],
                         ids=["any kind", "texts and booleans", "times", "numbers", "texts"])
def test_the_corpus_agrees_with_a_finder_over_read_sheets(pattern):
    # The oracle: each file read into a Finder, each sheet searched on its own.
    results = list(xlsx.search_files([CORPUS], pattern))
    assert len(results) == len(list(CORPUS.glob("*.xlsx")))
    for result in results:
        if result.error is not None:
            pytest.fail(f"{result.path}: {result.error}")
        try:
            sheets = xlsx.read_sheets(result.path)
        except Exception:  # noqa: BLE001 - calamine cannot; search_file fell back to openpyxl
            sheets = xlsx.read_sheets(result.path, engine="openpyxl")
        expected = [(s.name, c.letter, c.value) for s in readable.Finder(sheets).sheets
                    for c in s.find_cells_by_regex(pattern)]
        assert [(h.sheet, h.cell, h.value) for h in result.hits] == expected, result.path
        # Every value text tried with Python's re: no cell left out by its kind can match.
        rx = re.compile(pattern, re.IGNORECASE)
        assert expected == [(s.name, c.letter, c.value) for s in readable.Finder(sheets).sheets
                            for c in s.cells if rx.search(c.value)], result.path
    assert sum(len(r.hits) for r in results) > 40  # the pattern finds something


@pytest.mark.parametrize("make, chunksize", [
    (lambda: concurrent.futures.ThreadPoolExecutor(2), 1),
    (lambda: concurrent.futures.ProcessPoolExecutor(2), 1),
    (lambda: concurrent.futures.ProcessPoolExecutor(2), 2),   # batches of two files
], ids=["threads", "processes", "processes-batched"])
def test_any_executor_gives_the_local_result(tree, make, chunksize):
    local = list(xlsx.search_files([tree], "o"))
    with make() as executor:
        assert list(xlsx.search_files([tree], "o", executor=executor,
                                      chunksize=chunksize)) == local


@pytest.mark.parametrize("sizes, chunksize, expected", [
    ([10, 10, 10, 10, 10], 2, [[0, 1], [2, 3], [4]]),
    ([10, 600, 10, 10], 3, [[0, 1], [2, 3]]),          # 610 bytes close the first batch
    ([600, 600, 10, 10, 10], 3, [[0], [1], [2, 3, 4]]),  # large files each alone
    ([10, None, 10], 3, [[0, 1, 2]]),                  # a missing file weighs nothing
])
def test_batches_close_at_a_count_or_a_size(tmp_path, monkeypatch, sizes, chunksize, expected):
    monkeypatch.setattr(xlsx, "_BATCH_BYTES", 600)
    files = []
    for i, size in enumerate(sizes):
        path = tmp_path / f"{i}.xlsx"
        if size is not None:
            path.write_bytes(b"x" * size)
        files.append(str(path))
    assert list(xlsx._batches(files, chunksize)) == [[files[i] for i in b] for b in expected]


def test_a_dask_cluster_gives_the_local_result(tree):
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
    local = list(xlsx.search_files([tree], "o", sheet="^(S|Plan)$"))
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        executor = client.get_executor()
        remote = list(xlsx.search_files([tree], "o", sheet="^(S|Plan)$", executor=executor))
    assert remote == local
    assert any(r.hits for r in remote) and any(r.error for r in remote)
