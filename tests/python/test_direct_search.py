"""The direct paths from a file (fastexcel's Arrow columns, calamine's grid) against the XlsxCell path.

Every hit of search_file must equal, cell for cell, what searching the cells
of read_sheets gives: the same sheets, coordinates and value texts, in the
same order; read_finder must give the very Finder that Finder(read_sheets())
gives.
"""
import datetime
from pathlib import Path

import pytest

pytest.importorskip("python_calamine", reason="python-calamine is not installed (pip install 'quillmoor[xlsx]')")
pytest.importorskip("fastexcel", reason="fastexcel is not installed (pip install 'quillmoor[xlsx]')")
xlsxwriter = pytest.importorskip("xlsxwriter", reason="XlsxWriter is not installed")
from quillmoor import _quillmoor, readable, xlsx  # noqa: E402

CORPUS = Path(__file__).resolve().parents[3] / "shared" / "corpus" / "xlsx"
PATTERNS = [".", "^$", "1|a", r"^\d+$", "00:00", "true|false", "e"]
ARROW, GRID = 0, 1 << 62  # the file size from which fastexcel reads


NATIVE_READERS = (xlsx._native_sheets, xlsx._native_hits)


def native_reader(monkeypatch, on):
    """Turns the native XML reader, which comes before all the others, on or off."""
    sheets, hits = NATIVE_READERS if on else (lambda path: None, lambda path, pattern, wanted: None)
    monkeypatch.setattr(xlsx, "_native_sheets", sheets)
    monkeypatch.setattr(xlsx, "_native_hits", hits)


@pytest.fixture(autouse=True)
def other_readers(monkeypatch):
    # These tests are about the readers behind the native one (see
    # test_xlsx_native.py): it is off unless a test turns it on.
    native_reader(monkeypatch, False)


def cell_path_hits(path, pattern):
    """The hits of the XlsxCell path: read_sheets, then the readable search per sheet."""
    return [xlsx.Hit(ws.name, c.letter, c.row, c.column, c.value)
            for ws in xlsx.read_sheets(path)
            for c in readable.find_cells_by_regex(pattern, ws.cells)]


def write_fixture(path, date_1904=False):
    wb = xlsxwriter.Workbook(str(path), {"date_1904": date_1904})
    day = wb.add_format({"num_format": "yyyy-mm-dd"})
    stamp = wb.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
    clock = wb.add_format({"num_format": "hh:mm:ss"})
    # One type per column: fastexcel gives every column as it is.
    typed = wb.add_worksheet("typed at C5")
    numbers = [1.5, 2.0, -0.0, 1e-7, 1e20, 123456789012.0, 2**31, -2**31 - 1, 5e-324, 1e300, 0.1]
    for i, v in enumerate(numbers):
        typed.write_number(4 + i, 2, v)
        typed.write_string(4 + i, 3, ["a", "", "  space ", "Ünïcode ∑", "1", "0", "TRUE", "x"][i % 8])
        typed.write_boolean(4 + i, 5, i % 2 == 0)
        typed.write_datetime(4 + i, 6, datetime.datetime(2024, 3, 5 + i, i, 7, 9), stamp)
        typed.write_datetime(4 + i, 7, datetime.datetime(1999, 12, 1 + i), day)
    typed.write_formula(20, 4, "=1/0", None, "#DIV/0!")
    # Each column mixes types: fastexcel refuses the sheet, calamine reads it.
    mixed = wb.add_worksheet("mixed")
    mixed.write_row(0, 0, ["name", "amount", "when", "ok"])
    mixed.write_row(1, 0, ["apples", 3.25])
    mixed.write_datetime(1, 2, datetime.datetime(2024, 1, 2), day)
    mixed.write_boolean(1, 3, True)
    mixed.write_row(2, 0, [7, "n/a", "later", "no"])
    # Mixed only far below the first rows: fastexcel reads it all, then refuses it.
    late = wb.add_worksheet("late mix")
    for r in range(6000):
        late.write_number(r, 0, r + 0.25)
    late.write_string(6000, 0, "a late text")
    wb.add_worksheet("empty")
    secret = wb.add_worksheet("hidden")
    secret.write_string(0, 0, "a hidden text")
    secret.hide()
    # Cells the columns cannot give exactly: times of day, fractions of a second.
    times = wb.add_worksheet("times")
    times.write_datetime(0, 0, datetime.datetime(1899, 12, 31, 7, 8, 9), clock)
    times.write_datetime(1, 0, datetime.datetime(2024, 3, 5, 7, 8, 9, 123000), stamp)
    times.write_datetime(2, 0, datetime.datetime(2024, 3, 5, 0, 0, 0), stamp)
    # A date-time of the first day of the 1904 system reads as a time too.
    early = wb.add_worksheet("early")
    early.write_datetime(0, 0, datetime.datetime(1904, 1, 1, 0, 0, 0) if date_1904
                         else datetime.datetime(1900, 1, 1, 0, 0, 0), stamp)
    early.write_datetime(1, 0, datetime.datetime(1904, 1, 2, 12, 0, 0), stamp)
    wb.close()
    return path


@pytest.fixture(scope="module", params=[False, True], ids=["1900", "1904"])
def fixture_file(request, tmp_path_factory):
    return write_fixture(tmp_path_factory.mktemp("direct") / "fixture.xlsx", request.param)


@pytest.mark.parametrize("min_size, fastexcel, native", [
    (ARROW, True, True), (ARROW, True, False), (GRID, True, False), (ARROW, False, False)],
    ids=["native", "arrow", "grid", "no fastexcel"])
@pytest.mark.parametrize("pattern", PATTERNS)
def test_fixture_hits_equal_the_cell_path(fixture_file, monkeypatch, min_size, fastexcel, native,
                                          pattern):
    native_reader(monkeypatch, native)
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", min_size)
    if not fastexcel:
        monkeypatch.setattr(xlsx, "_fastexcel", lambda: None)
    result = xlsx.search_file(fixture_file, pattern)
    assert result.error is None
    assert result.hits == cell_path_hits(fixture_file, pattern)


@pytest.mark.parametrize("sheet, arrow", [
    ("typed at C5", True), ("empty", True), ("hidden", True),
    ("mixed", False), ("late mix", False), ("times", False), ("early", False)])
def test_arrow_path_reads_typed_sheets_and_hands_over_the_rest(
        fixture_file, monkeypatch, sheet, arrow):
    # A sheet read natively never reaches calamine; any other one does.
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", ARROW)
    read_by_calamine = []
    grid_hits = xlsx._grid_hits

    def spy(path, pattern, wanted):
        for name, hits in grid_hits(path, pattern, wanted):
            read_by_calamine.append(name)
            yield name, hits

    monkeypatch.setattr(xlsx, "_grid_hits", spy)
    result = xlsx.search_file(fixture_file, ".", sheet=f"^{sheet}$")
    assert read_by_calamine == ([] if arrow else [sheet])
    assert result.hits == [h for h in cell_path_hits(fixture_file, ".") if h.sheet == sheet]


def test_typed_sheet_coordinates_and_value_texts(tmp_path, monkeypatch):
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", ARROW)
    path = write_fixture(tmp_path / "f.xlsx")
    hits = xlsx.search_file(path, ".", sheet="^typed").hits
    by_cell = {h.cell: h.value for h in hits}
    assert by_cell["C5"] == "1.5" and by_cell["C6"] == "2" and by_cell["C7"] == "0"  # -0.0 is whole: the integer 0
    assert by_cell["C8"] == "0.0000001" and by_cell["C9"] == "100000000000000000000"
    assert by_cell["D5"] == "a" and "D6" not in by_cell and by_cell["D7"] == "  space "
    assert by_cell["F5"] == "true" and by_cell["F6"] == "false"
    assert by_cell["G5"] == "2024-03-05 00:07:09" and by_cell["H6"] == "1999-12-02 00:00:00"
    assert "E21" not in by_cell  # an error cell is left out, as calamine leaves it
    assert [(h.row, h.column) for h in hits] == sorted((h.row, h.column) for h in hits)


@pytest.mark.parametrize("min_size", [ARROW, GRID], ids=["arrow", "grid"])
def test_bad_pattern_raises_and_bad_file_is_reported(tmp_path, monkeypatch, min_size):
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", min_size)
    path = write_fixture(tmp_path / "f.xlsx")
    with pytest.raises(RuntimeError, match="does not compile"):
        xlsx.search_file(path, "(")
    broken = tmp_path / "broken.xlsx"
    broken.write_bytes(b"PK\x03\x04 not really a zip")
    result = xlsx.search_file(broken, ".")
    assert result.hits == [] and result.error.startswith("not a spreadsheet file (")


@pytest.mark.parametrize("grid, top, left, expected", [
    ([["a", "", 1.0], [True, None, 2.5]], 1, 1,
     [("A1", 1, 1, "a"), ("C1", 1, 3, "1"), ("A2", 2, 1, "true"), ("C2", 2, 3, "2.5")]),
    ([[datetime.date(2024, 3, 5), datetime.datetime(2024, 3, 5, 7, 8, 9, 5)]], 5, 3,
     [("C5", 5, 3, "2024-03-05 00:00:00"), ("D5", 5, 4, "2024-03-05 07:08:09.000005")]),
    ([[datetime.time(7, 8, 9), datetime.timedelta(days=1, hours=2), 2**40]], 2, 2,
     [("B2", 2, 2, "07:08:09"), ("C2", 2, 3, "1 day, 2:00:00"), ("D2", 2, 4, "1099511627776")]),
])
def test_grid_values_read_as_the_cell_path_reads_them(grid, top, left, expected):
    # None is an empty value, but a cell: "^$" would find it, as in the cell path.
    hits = _quillmoor._search_grid(".", grid, top, left)
    assert hits == expected


@pytest.mark.parametrize("grid, top, left, error", [
    ([["a"], "not a row"], 1, 1, TypeError),
    ([["a", "b"]], 1, 65535, ValueError),
    ([[2**70]], 1, 1, OverflowError),
])
def test_grid_errors(grid, top, left, error):
    with pytest.raises(error):
        _quillmoor._search_grid(".", grid, top, left)


@pytest.mark.parametrize("first_row", [1, 7, 1_048_000])
def test_arrow_rows_count_from_first_row(fixture_file, first_row):
    import fastexcel

    sheet = fastexcel.read_excel(str(fixture_file)).load_sheet(
        "typed at C5", header_row=None, skip_rows=0, schema_sample_rows=None,
        dtype_coercion="strict")
    columns = [c.absolute_index + 1 for c in sheet.selected_columns]
    hits = _quillmoor._search_arrow("^a$", sheet, columns, first_row)
    # Batch row 4 (sheet row 5 when the batch starts at row 1) holds the text "a" in column D.
    assert hits == [(f"D{first_row + 4}", first_row + 4, 4, "a"), (f"D{first_row + 12}", first_row + 12, 4, "a")]
    assert _quillmoor._search_arrow("^a$", sheet, columns, 0) is None
    assert _quillmoor._search_arrow("^a$", sheet, columns[:-1], first_row) is None


def test_arrow_batch_that_is_not_one_refuses(fixture_file):
    class NotABatch:
        def __arrow_c_array__(self, requested_schema=None):
            return ("schema", "array")

    with pytest.raises(ValueError):
        _quillmoor._search_arrow(".", NotABatch(), [], 1)
    with pytest.raises(AttributeError):
        _quillmoor._search_arrow(".", object(), [], 1)


def finder_contents(finder):
    return [(s.name, s.sheet_state, s.merge_cells, s.max_row, s.max_column,
             [(c.row, c.column, c.value, c.data_type, c.formula, c.style) for c in s.cells])
            for s in finder.sheets]


@pytest.fixture(scope="module")
def merged_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("merged") / "merged.xlsx"
    wb = xlsxwriter.Workbook(str(path))
    typed = wb.add_worksheet("m")  # one type per column: read from the columns
    typed.merge_range("B2:D3", "merged")
    typed.merge_range("AA10:AC12", "wide")
    typed.write_string(9, 9, "far")
    mixed = wb.add_worksheet("mixed m")  # a text header above a number: the header read apart
    mixed.merge_range("A1:B1", "head")
    mixed.write_number(1, 0, 2.5)
    hidden = wb.add_worksheet("hidden")
    hidden.write_number(0, 0, 1)
    hidden.merge_range("C3:C9", "tall")
    hidden.hide()
    wb.close()
    return path


# How read_finder reads: fastexcel's columns (the merged ranges found by the
# native scan that runs beside the load, or inflated here in whole pieces or
# a few bytes at a time so that their element straddles two pieces),
# calamine's rows for every file, or calamine's with no fastexcel installed.
# The native XML reader comes first; with it off, every sheet takes one of the others.
READERS = pytest.mark.parametrize("min_size, fastexcel, piece, native_scan, native", [
    (ARROW, True, 1 << 20, True, True),
    (ARROW, True, 1 << 20, True, False), (ARROW, True, 1 << 20, False, False),
    (ARROW, True, 5, False, False), (GRID, True, 1 << 20, True, False),
    (ARROW, False, 1 << 20, True, False)],
    ids=["native", "arrow", "arrow, merges inflated here", "arrow, small pieces", "grid",
         "no fastexcel"])


def use_reader(monkeypatch, min_size, fastexcel, piece, native_scan, native=False):
    native_reader(monkeypatch, native)
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", min_size)
    monkeypatch.setattr(xlsx, "_INFLATE_PIECE", piece)
    if not native_scan:
        monkeypatch.setattr(xlsx._ArrowSheets, "start_merge_scan", lambda self, name: None)
    if not fastexcel:
        monkeypatch.setattr(xlsx, "_fastexcel", lambda: None)


@READERS
def test_read_finder_equals_the_finder_of_read_sheets(fixture_file, merged_file, monkeypatch,
                                                      min_size, fastexcel, piece, native_scan,
                                                      native):
    use_reader(monkeypatch, min_size, fastexcel, piece, native_scan, native)
    for path in (fixture_file, merged_file):
        expected = finder_contents(readable.Finder(xlsx.read_sheets(path)))
        finder = xlsx.read_finder(path)
        assert isinstance(finder, readable.Finder)
        assert finder_contents(finder) == expected
        assert [c.letter for c in finder.sheets[0].find_cells_by_regex("a")] == \
            [c.letter for c in readable.Finder(xlsx.read_sheets(path)).sheets[0].find_cells_by_regex("a")]


def test_member_tail_reads_a_sheet_part_as_zipfile_does(merged_file):
    import zipfile

    with zipfile.ZipFile(merged_file) as archive:
        part = xlsx._sheet_parts(archive)["hidden"]
        info = archive.getinfo(part)
        xml = archive.read(part)
    member = xlsx._member_location(str(merged_file), info)
    assert member is not None and member[4]  # xlsxwriter deflates its parts
    tail = _quillmoor._member_tail(_quillmoor._start_member_tail(str(merged_file), member, "<mergeCells"))
    assert tail == xml[xml.index(b"<mergeCells"):]
    assert xlsx._merge_list(tail) == [[3, 9, 3, 3]]
    assert _quillmoor._member_tail(_quillmoor._start_member_tail(str(merged_file), member, "<absent")) == b""
    # A member that does not inflate to what the archive promises gives nothing.
    damaged = (member[0], member[1], member[2], member[3] ^ 1, member[4])
    assert _quillmoor._member_tail(_quillmoor._start_member_tail(str(merged_file), damaged, "<mergeCells")) is None
    # Two threads may wait for one scan; a scan nobody waits for ends with its job.
    import concurrent.futures

    job = _quillmoor._start_member_tail(str(merged_file), member, "<mergeCells")
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert set(pool.map(lambda _: _quillmoor._member_tail(job), range(8))) == {tail}
    _quillmoor._start_member_tail(str(merged_file), member, "<mergeCells")
    with pytest.raises(TypeError):
        _quillmoor._start_member_tail(str(merged_file), ("not", "a", "member"), "<mergeCells")


def assert_sheet_read(monkeypatch, path, sheet, from_columns):
    """read_finder gives the sheet of Finder(read_sheets()), taken from the columns or not."""
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", ARROW)
    taken = []
    cells = xlsx._ArrowSheets.cells

    def spy(self, name):
        found = cells(self, name)
        if found is not None:
            taken.append(name)
        return found

    monkeypatch.setattr(xlsx._ArrowSheets, "cells", spy)
    contents = finder_contents(xlsx.read_finder(path))
    assert (sheet in taken) == from_columns
    expected = finder_contents(readable.Finder(xlsx.read_sheets(path)))
    position = [name for name, *_ in expected].index(sheet)
    assert contents[position] == expected[position]


@pytest.mark.parametrize("path_fixture, sheet, arrow", [
    ("fixture_file", "typed at C5", True), ("fixture_file", "empty", True),
    ("fixture_file", "hidden", True), ("merged_file", "m", True), ("merged_file", "hidden", True),
    ("fixture_file", "mixed", False), ("fixture_file", "late mix", False),
    ("fixture_file", "times", False), ("fixture_file", "early", False),
    ("merged_file", "mixed m", True)])
def test_read_finder_takes_typed_sheets_from_the_columns(fixture_file, merged_file, monkeypatch,
                                                         path_fixture, sheet, arrow):
    # A sheet the columns give exactly never reaches calamine's rows; any other one does.
    path = {"fixture_file": fixture_file, "merged_file": merged_file}[path_fixture]
    assert_sheet_read(monkeypatch, path, sheet, from_columns=arrow)


def test_an_inexact_cell_far_down_sends_the_sheet_to_calamine(tmp_path, monkeypatch):
    # The records are made a piece of rows at a time on the pool: a time of
    # day in a late piece must still hand the whole sheet over.
    path = tmp_path / "stamps.xlsx"
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    stamp = wb.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
    ws = wb.add_worksheet("stamps")
    for r in range(5000):
        when = datetime.datetime(1899, 12, 31, 7, 8, 9) if r == 4000 else \
            datetime.datetime(2024, 1, 1) + datetime.timedelta(hours=r)
        ws.write_datetime(r, 0, when, stamp)
        ws.write_number(r, 1, r / 8)
    wb.close()
    assert_sheet_read(monkeypatch, path, "stamps", from_columns=False)
    result = xlsx.search_file(path, "07:08|:00:00$")
    assert result.hits == cell_path_hits(path, "07:08|:00:00$") and len(result.hits) > 4000


def write_headed(path, constant_memory):
    """Sheets whose first row of cells is a header of texts above typed columns.

    constant_memory=True writes the texts inline in each cell, False as
    indexes into the shared texts: the two ways a header's texts are found.
    """
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": constant_memory})
    day = wb.add_format({"num_format": "yyyy-mm-dd"})
    at_c5 = wb.add_worksheet("head at C5")
    at_c5.write_row(4, 2, ["name", "amount", "when", "ok", "  spaced  ", "Ünïcode ∑"])
    for r in range(5, 40):
        at_c5.write_string(r, 2, f"item {r}")
        at_c5.write_number(r, 3, r * 0.25)
        at_c5.write_datetime(r, 4, datetime.datetime(2024, 1, 1) + datetime.timedelta(days=r), day)
        at_c5.write_boolean(r, 5, r % 3 == 0)
        at_c5.write_number(r, 6, -r)
    at_c5.write_formula(40, 3, "=1/0", None, "#DIV/0!")
    at_c5.merge_range("H8:I9", "merged text")
    gaps = wb.add_worksheet("head with gaps")
    gaps.write_string(0, 0, "first")
    gaps.write_string(0, 1, "")  # an empty text is no cell
    gaps.write_blank(0, 2, None, day)  # a styled empty cell
    gaps.write_string(0, 4, "fifth")
    for r in range(1, 30):
        gaps.write_row(r, 0, [r, r + 0.5, r * 2, r * 3, r * 4])
    for name, header in [("head with a number", ["name", 2024, "total"]),
                         ("head with markup", ["a & b", "x_x0041_y", "<tag>"]),
                         ("head with a boolean", ["name", True, "total"])]:
        ws = wb.add_worksheet(name)
        ws.write_row(0, 0, header)
        for r in range(1, 20):
            ws.write_row(r, 0, [r * 1.5, r * 2.5, r * 3.5])
    only = wb.add_worksheet("head only")
    only.write_row(0, 0, ["alone", "here"])
    below = wb.add_worksheet("mixed below the head")
    below.write_row(0, 0, ["a", "b"])
    below.write_row(1, 0, [1, 2])
    below.write_row(2, 0, ["three", 4])
    secret = wb.add_worksheet("hidden head")
    secret.write_row(0, 0, ["h1", "h2"])
    secret.write_row(1, 0, [1, 2])
    secret.hide()
    wb.close()
    return path


@pytest.fixture(scope="module", params=[False, True], ids=["shared texts", "inline texts"])
def headed_file(request, tmp_path_factory):
    return write_headed(tmp_path_factory.mktemp("headed") / "headed.xlsx", request.param)


HEADED_SHEETS = [("head at C5", True), ("head with gaps", True), ("head only", True),
                 ("hidden head", True), ("head with a number", False),
                 ("head with markup", False), ("head with a boolean", False),
                 ("mixed below the head", False)]


@pytest.mark.parametrize("sheet, arrow", HEADED_SHEETS)
def test_header_row_read_apart_gives_the_finder_of_read_sheets(headed_file, monkeypatch,
                                                               sheet, arrow):
    # A header of plain texts is read from the XML and the rows below it from
    # the columns; any other first row sends the sheet to calamine's rows.
    assert_sheet_read(monkeypatch, headed_file, sheet, from_columns=arrow)
    result = xlsx.search_file(headed_file, ".", sheet=f"^{sheet}$")
    assert result.error is None
    assert result.hits == [h for h in cell_path_hits(headed_file, ".") if h.sheet == sheet]


@pytest.mark.parametrize("constant_memory", [False, True], ids=["shared texts", "inline texts"])
def test_header_texts_read_from_the_xml(tmp_path, constant_memory):
    path = write_headed(tmp_path / "h.xlsx", constant_memory)
    mixed, heads = xlsx._mixed_sheets(str(path))
    assert heads["head at C5"] == xlsx._Head(5, 3, ["name", "amount", "when", "ok", "  spaced  ",
                                                     "Ünïcode ∑"])
    assert heads["head with gaps"] == xlsx._Head(1, 1, ["first", "", "", "", "fifth"])
    assert {"head with a number", "head with markup", "head with a boolean",
            "mixed below the head"} <= mixed - set(heads)


def test_a_first_row_without_numbers_is_no_header(tmp_path, monkeypatch):
    # Rows and cells may leave out their numbers; then the first numbered row
    # is not the first row of cells, and skipping the rows down to it would
    # lose the ones above.
    import zipfile

    made = tmp_path / "made.xlsx"
    wb = xlsxwriter.Workbook(str(made), {"constant_memory": True})
    ws = wb.add_worksheet("s")
    ws.write_row(0, 0, [1.5, 2.5])
    ws.write_row(1, 0, ["head", "er"])
    for r in range(2, 20):
        ws.write_row(r, 0, [r * 1.5, r * 2.5])
    wb.close()
    path = tmp_path / "unnumbered.xlsx"
    with zipfile.ZipFile(made) as source, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info)
            if info.filename == "xl/worksheets/sheet1.xml":
                data = data.replace(b'<row r="1"', b"<row", 1)
                data = data.replace(b' r="A1"', b"", 1).replace(b' r="B1"', b"", 1)
            target.writestr(info, data)
    mixed, heads = xlsx._mixed_sheets(str(path))
    assert "s" in mixed and heads == {}
    assert_sheet_read(monkeypatch, path, "s", from_columns=False)


def test_shared_header_texts_far_into_the_table_are_not_read(tmp_path, monkeypatch):
    path = write_headed(tmp_path / "h.xlsx", False)
    monkeypatch.setattr(xlsx, "_HEAD_SHARED_LIMIT", 2)
    mixed, heads = xlsx._mixed_sheets(str(path))
    assert "head at C5" in mixed and "head at C5" not in heads


def test_fastexcel_reads_from_a_size_of_sheet_xml(fixture_file, monkeypatch):
    # The threshold counts the sheets' inflated XML, not the packed file.
    xml = xlsx._sheets_xml_size(str(fixture_file))
    assert xml > fixture_file.stat().st_size
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", xml)
    assert xlsx._ArrowSheets.open(str(fixture_file)) is not None
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", xml + 1)
    assert xlsx._ArrowSheets.open(str(fixture_file)) is None
    assert xlsx._sheets_xml_size(str(fixture_file) + ".missing") == 0


def test_header_must_lie_above_the_batch(fixture_file):
    import fastexcel

    sheet = fastexcel.read_excel(str(fixture_file)).load_sheet(
        "typed at C5", header_row=None, skip_rows=0, schema_sample_rows=None,
        dtype_coercion="strict")
    columns = [c.absolute_index + 1 for c in sheet.selected_columns]
    head = ([["top", "", "right"]], 2, 3)
    hits = _quillmoor._search_arrow("^(top|right|a)$", sheet, columns, 3, head)
    assert hits[:3] == [("C2", 2, 3, "top"), ("E2", 2, 5, "right"), ("D7", 7, 4, "a")]
    finder = _quillmoor._grid_finder([("s", "visible", [], _quillmoor._arrow_cells(sheet, columns, 3, head))])
    assert [c.letter for c in finder.sheets[0].cells[:3]] == ["C2", "E2", "C7"]
    for bad, error in [(([["x"]], 3, 1), ValueError), (([["x"], ["y"]], 2, 1), ValueError),
                       ("not a head", TypeError), (([["x"]], 0, 70000), OverflowError)]:
        with pytest.raises(error):
            _quillmoor._search_arrow(".", sheet, columns, 3, bad)
        with pytest.raises(error):
            _quillmoor._arrow_cells(sheet, columns, 3, bad)


def test_arrow_cells_serve_one_finder(fixture_file):
    import fastexcel

    sheet = fastexcel.read_excel(str(fixture_file)).load_sheet(
        "typed at C5", header_row=None, skip_rows=0, schema_sample_rows=None,
        dtype_coercion="strict")
    columns = [c.absolute_index + 1 for c in sheet.selected_columns]
    cells = _quillmoor._arrow_cells(sheet, columns, 7)
    finder = _quillmoor._grid_finder([("s", "visible", [[1, 2, 1, 1]], cells)])
    assert finder.sheets[0].merge_cells == [(1, 2, 1, 1)]
    assert finder.sheets[0].find_value_by_coords(11, 4) == "a"  # D5 of the sheet, batch row 4 = row 7 + 4
    with pytest.raises(ValueError, match="already"):
        _quillmoor._grid_finder([("again", "visible", [], cells)])
    assert _quillmoor._arrow_cells(sheet, columns[:-1], 1) is None
    assert _quillmoor._arrow_cells(sheet, columns, 0) is None


@pytest.mark.parametrize("sheets, error", [
    (["not a tuple"], TypeError),
    ([("s", "visible", [])], TypeError),
    ([("s", "visible", [], "not cells")], ValueError),
    ([("s", "visible", [], "not a grid", 1, 1)], TypeError),
    ([("s", "visible", [], [[1]], 1, 1 << 17)], OverflowError),
    ([("s", "visible", [], [[1]], -1, 1)], OverflowError),
    ([("s", "visible", [], [[1, 2]], 1, 65535)], ValueError),   # the second value: column 65536
    ([("s", "visible", [], [[2**70]], 1, 1)], OverflowError),
])
def test_grid_finder_errors(sheets, error):
    with pytest.raises(error):
        _quillmoor._grid_finder(sheets)


def corpus_expectations(expected_of):
    """(path, expected_of(path)) for each corpus .xlsx file that calamine reads (at least one)."""
    found = []
    for path in sorted(CORPUS.glob("*.xlsx")):
        try:
            found.append((path, expected_of(path)))
        except Exception:  # noqa: BLE001 - a file calamine cannot read goes elsewhere
            continue
    assert found
    return found


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
@pytest.mark.parametrize("min_size", [ARROW, GRID], ids=["arrow", "grid"])
def test_corpus_read_finder_equals_the_finder_of_read_sheets(monkeypatch, min_size):
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", min_size)
    for path, expected in corpus_expectations(
            lambda path: finder_contents(readable.Finder(xlsx.read_sheets(path)))):
        assert (path.name, finder_contents(xlsx.read_finder(path))) == (path.name, expected)


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
@pytest.mark.parametrize("min_size", [ARROW, GRID], ids=["arrow", "grid"])
def test_corpus_hits_equal_the_cell_path(monkeypatch, min_size):
    monkeypatch.setattr(xlsx, "_ARROW_MIN_SIZE", min_size)
    for path, expected in corpus_expectations(
            lambda path: {p: cell_path_hits(path, p) for p in (".", "1|a")}):
        for pattern, hits in expected.items():
            result = xlsx.search_file(path, pattern)
            assert (path.name, result.error, result.hits) == (path.name, None, hits)
