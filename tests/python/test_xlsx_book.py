"""read_book: an editable Book from an .xlsx file, and back again.

A Book written by ``write`` and read by ``read_book`` must come back with
the same JSON document, for every Book within what a file holds; what a
file does not hold must come back as read_book's docstring says. Files of
other writers (the corpus) must give the values read_sheets gives, and
damaged or hostile files must raise UnreadableFileError.
"""
import concurrent.futures
import datetime
import math
import tempfile
import threading
import time
import zipfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import quillmoor
from quillmoor import xlsx

CORPUS = Path(__file__).resolve().parents[3] / "shared" / "corpus" / "xlsx"


def round_trip(book, folder):
    path = xlsx.write(book, Path(folder) / "book.xlsx")
    return xlsx.read_book(path)


def assert_same_document(read, book):
    # The dicts first, for a readable difference; the texts tell -0.0 from 0.0.
    assert read.to_dict() == book.to_dict()
    assert read.to_json() == book.to_json()


# ---- Books within what a file holds --------------------------------------------------

INT32 = (-2**31, 2**31 - 1)

# Texts with what a file must escape or keep: control characters, XML's
# specials, white space at the ends, escapes spelled out, non-BMP characters.
texts = st.one_of(
    st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=12),
    st.sampled_from(["_x0041_", "_x005F_x0041_", "a\x00b", "\r\n", " lead", "trail\t", "<&>\"'",
                     "😀 non-BMP", "\ufffe\uffff", "_xD83D_", "\x1b[0m", "x" * 300]))


def whole_in_int32(x):
    # Whole numbers an Integer holds come back as Integers; negative zero stays a Number.
    return x == int(x) and INT32[0] <= x <= INT32[1] and not (x == 0 and math.copysign(1, x) < 0)


numbers = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False),
    st.sampled_from([-0.0, 0.5, 1e16, 5e-324, 1.7976931348623157e308, 2.0**31, -2.0**31 - 1])
).filter(lambda x: not whole_in_int32(x))

# Date-times Excel can show, to the millisecond (the 1900 leap-year quirk included).
datetimes = st.one_of(
    st.datetimes(datetime.datetime(1900, 1, 1), datetime.datetime(9999, 12, 30)),
    st.sampled_from([datetime.datetime(1900, 2, 28, 23, 59, 59), datetime.datetime(1900, 3, 1)]),
).map(lambda d: d.replace(microsecond=d.microsecond // 1000 * 1000))

values = st.one_of(
    st.tuples(st.just("text"), texts),
    st.tuples(st.just("number"), numbers),
    st.tuples(st.just("integer"), st.integers(*INT32)),
    st.tuples(st.just("bool"), st.booleans()),
    st.tuples(st.just("datetime"), datetimes),
)

formulas = st.one_of(st.sampled_from(["=A1*2", "=SUM(A1:B3)", '="a"&"<b>"', "=_x0041_"]),
                     texts.map(lambda t: "=" + t))

places = st.tuples(st.one_of(st.integers(1, 40), st.just(1_048_576)),
                   st.one_of(st.integers(1, 12), st.just(16_384)))

# Column widths on Excel's pixel grid (every multiple of 0.5 from 1 on).
widths = st.integers(2, 510).map(lambda n: n / 2)
heights = st.floats(0.05, 409, allow_nan=False)

sheet_names = st.from_regex(r"[A-Za-z][A-Za-z0-9 ._-]{0,20}[A-Za-z0-9]", fullmatch=True).filter(
    lambda n: n.casefold() != "history")


@st.composite
def sheets(draw):
    # A cell has a value, a formula or both; a dimension a size, a hidden flag or both.
    cells = draw(st.dictionaries(places, st.one_of(
        st.tuples(values, st.none()), st.tuples(st.none(), formulas), st.tuples(values, formulas)),
        max_size=25))
    rows = draw(st.dictionaries(st.integers(1, 60), st.one_of(
        st.tuples(heights, st.booleans()), st.tuples(st.none(), st.just(True))), max_size=6))
    columns = draw(st.dictionaries(st.integers(1, 30), st.one_of(
        st.tuples(widths, st.booleans()), st.tuples(st.none(), st.just(True))), max_size=6))
    # Merged ranges in bands of rows of their own: none overlaps another.
    merges = [(10 * i + 1, 10 * i + 1 + draw(st.integers(0, 3)), left, left + draw(st.integers(0, 3)))
              for i, left in enumerate(draw(st.lists(st.integers(1, 20), max_size=3)))]
    merges = [m for m in merges if (m[0], m[2]) != (m[1], m[3])]
    comments = draw(st.dictionaries(places, st.tuples(texts | st.just(""), texts), max_size=4))
    return cells, rows, columns, merges, comments


@st.composite
def book_plans(draw):
    names = draw(st.lists(sheet_names, min_size=1, max_size=3, unique_by=str.casefold))
    states = ["visible"] + [draw(st.sampled_from(["visible", "hidden", "veryHidden"]))
                            for _ in names[1:]]
    return [(name, state, draw(sheets())) for name, state in zip(names, states)]


def set_value(cell, kind, value):
    if kind == "text":
        cell.value = value
    elif kind == "number":
        cell.set_value_number(value)
    elif kind == "integer":
        cell.set_value_integer(value)
    elif kind == "bool":
        cell.set_value_bool(value)
    else:
        cell.set_value_datetime(value)


def build(plan):
    book = quillmoor.Book()
    for name, state, (cells, rows, columns, merges, comments) in plan:
        sheet = book.add_sheet(name, state)
        for (row, col), (value, formula) in cells.items():
            cell = sheet.cell(row, col)
            if value is not None:
                set_value(cell, *value)
            if formula is not None:
                cell.formula = formula
        for row, (height, hidden) in rows.items():
            if height is not None:
                sheet.set_height_row(row, height)
            if hidden:
                sheet.set_hidden_row(row, True)
        for col, (width, hidden) in columns.items():
            if width is not None:
                sheet.set_width_column(col, width)
            if hidden:
                sheet.set_hidden_column(col, True)
        for merge in merges:
            sheet.add_merge_cells(*merge)
        for (row, col), (author, text) in sorted(comments.items()):
            sheet.add_comment(row, col, text, author)
    return book


def within_a_file(book):
    """Whether the book holds only what a file gives back (see read_book's docstring)."""
    for sheet in book.to_dict()["sheets"]:
        for cell in sheet["cells"]:
            value = cell["value"]
            if value is None and "formula" not in cell:
                return False  # an empty cell is not written
            if isinstance(value, float) and whole_in_int32(value):
                return False  # a text such as "1e3" parsed to a whole Number
        for layout, size, default in (("row_dimensions", "height", 20.0),
                                      ("column_dimensions", "width", 22.5)):
            for d in sheet[layout].get("rows" if size == "height" else "columns", {}).values():
                if d[size] == default and not d["hidden"]:
                    return False  # a dimension with nothing to tell
    return True


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(book_plans())
def test_a_written_book_reads_back_the_same(plan):
    book = build(plan)
    assume(within_a_file(book))
    with tempfile.TemporaryDirectory() as folder:
        assert_same_document(round_trip(book, folder), book)


def test_every_kind_of_field_reads_back(tmp_path):
    # One book with each field the strategy draws, so that the round trip is
    # shown to hold for each even where hypothesis draws few of them.
    book = quillmoor.Book()
    s = book.add_sheet("Report")
    s.cell(1, 1, "Total")
    s.cell(1, 2, "1.50")
    s.cell(2, 1).set_value_number(-0.0)
    s.cell(2, 2).set_value_integer(-2**31)
    s.cell(3, 1).set_value_bool(False)
    s.cell(3, 2).set_value_datetime(datetime.datetime(2024, 3, 5, 7, 8, 9, 250000))
    s.cell(4, 1, "3").formula = "=B2+1"
    s.cell(4, 2).formula = '=IF(A1="","",A1)'
    s.cell(5, 1, "a\x01b\r\n_x0041_ ")
    s.set_height_row(2, 31.5)
    s.set_height_row(3, 15.0)  # Excel's default height, not this sheet's
    s.set_hidden_row(4, True)
    s.set_width_column(1, 10.0)
    s.set_hidden_column(3, True)
    s.add_merge_cells(7, 8, 1, 3)
    s.add_comment(1, 1, " checked\n", "Ann & Bob")
    book.add_sheet("Archive", "veryHidden").cell(1, 1, "x")
    book.add_sheet("Old", "hidden")
    assert_same_document(round_trip(book, tmp_path), book)


# ---- what a file does not hold ----------------------------------------------------

def one_sheet(fill):
    book = quillmoor.Book()
    fill(book.add_sheet("S"))
    return book


def sheet_of(read):
    return read.to_dict()["sheets"][0]


def cells_of(read):
    return [(c["row"], c["column"], c["value"], c.get("formula"), c["data_type"])
            for c in sheet_of(read)["cells"]]


def columns_of(read):
    return {int(k): (v["width"], v["hidden"]) for k, v in
            sheet_of(read)["column_dimensions"].get("columns", {}).items()}


# (what the book holds, what comes back), as read_book's docstring lists them.
LOSSES = [
    ("style ids and hidden values", lambda s: (setattr(c := s.cell(1, 1, "x"), "style", "b"),
                                               setattr(c, "hidden_value", "h")),
     cells_of, [(1, 1, "x", None, "s")]),
    ("empty cells and non-finite numbers",
     lambda s: (s.cell(1, 1), s.cell(1, 2).set_value_number(math.inf), s.cell(1, 3, "x")),
     cells_of, [(1, 3, "x", None, "s")]),
    ("a data type that is not the value's", lambda s: (s.cell(1, 1, "5"), s.cell(1, 1)),
     cells_of, [(1, 1, 5, None, "n")]),
    ("a whole Number", lambda s: s.cell(1, 1).set_value_number(5.0), cells_of, [(1, 1, 5, None, "n")]),
    ("microseconds", lambda s: s.cell(1, 1).set_value_datetime(datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)),
     cells_of, [(1, 1, "2024-01-02T03:04:05.123", None, "d")]),
    ("a date-time before 1900",
     lambda s: s.cell(1, 1).set_value_datetime(datetime.datetime(1899, 12, 31, 1, 2, 3)),
     cells_of, [(1, 1, "1899-12-31 01:02:03", None, "s")]),
    ("a formula without '='", lambda s: setattr(s.cell(1, 1, "2"), "formula", "A2*2"),
     cells_of, [(1, 1, 2, "=A2*2", "f")]),
    ("widths off the pixel grid",
     lambda s: (s.set_width_column(1, 22.55), s.set_width_column(2, 10.1), s.set_width_column(3, 10.2),
                s.set_width_column(4, 0.5)),
     columns_of, {2: (10.1, False), 3: (10.1, False), 4: (0.5, False)}),
    ("a hidden column of Excel's default width",
     lambda s: (s.set_width_column(2, 8.43), s.set_hidden_column(2, True)), columns_of, {2: (0.0, True)}),
    ("dimensions with nothing to tell",
     lambda s: (s.set_height_row(2, 20.0), s.set_width_column(2, 22.5), s.set_hidden_row(3, False)),
     lambda r: (sheet_of(r)["row_dimensions"], sheet_of(r)["column_dimensions"]),
     ({"default_height": 20.0}, {"default_width": 22.5})),
    ("a row of height 0", lambda s: s.set_height_row(2, 0.0),
     lambda r: sheet_of(r)["row_dimensions"]["rows"]["2"],
     {"row_num": 2, "height": 20.0, "hidden": True, "collapsed": False, "level": 0}),
    ("merged ranges as write leaves them",
     lambda s: [s.add_merge_cells(*m) for m in [(3, 1, 2, 1), (1, 3, 1, 2), (5, 5, 5, 5), (2, 2, 2, 2)]],
     lambda r: sheet_of(r)["merge_cells"], [[1, 3, 1, 2]]),
    ("several comments on one cell",
     lambda s: (s.add_comment(2, 2, "b", "Bob"), s.add_comment(1, 1, "a", "Ann"),
                s.add_comment(2, 2, "c", "Bob")),
     lambda r: sheet_of(r)["comments"],
     [{"row": 1, "column": 1, "author": "Ann", "text": "a"},
      {"row": 2, "column": 2, "author": "Bob", "text": "b\n\nc"}]),
]


@pytest.mark.parametrize("fill, read, expected", [c[1:] for c in LOSSES], ids=[c[0] for c in LOSSES])
def test_what_a_file_does_not_hold_comes_back_as_documented(tmp_path, fill, read, expected):
    assert read(round_trip(one_sheet(fill), tmp_path)) == expected


@pytest.mark.parametrize("sheets, expected", [
    ([("a/b", "hidden"), ("A_B", "veryHidden"), ("x" * 40, "shown")],
     [("a_b", "hidden"), ("A_B (2)", "veryHidden"), ("x" * 31, "visible")]),
    ([("One", "hidden"), ("Two", "veryHidden")], [("One", "visible"), ("Two", "veryHidden")]),
])
def test_sheet_names_and_states_come_back_as_write_leaves_them(tmp_path, sheets, expected):
    book = quillmoor.Book()
    for name, state in sheets:
        book.add_sheet(name, state)
    assert [(s.name, s.sheet_state) for s in round_trip(book, tmp_path).sheets] == expected


def test_layout_a_book_cannot_set_reads_back_from_a_document(tmp_path):
    # Outline levels, collapsed flags and default sizes come from documents
    # (and other writers); levels above Excel's 7 are written as 7.
    def dimension(key, number, size, level, collapsed):
        return {key: number, "height" if key == "row_num" else "width": size, "hidden": False,
                "collapsed": collapsed, "level": level}
    document = {"sheets": [{
        "name": "S", "sheet_state": "visible", "merge_cells": [], "cells": [], "comments": [],
        "row_dimensions": {"rows": {"2": dimension("row_num", 2, 20.0, 3, False),
                                    "5": dimension("row_num", 5, 30.0, 9, True)},
                           "default_height": 17.25},
        "column_dimensions": {"columns": {"4": dimension("col_num", 4, 12.0, 2, True)},
                              "default_width": 9.5}}]}
    path = xlsx.write(document, tmp_path / "d.xlsx")
    document["sheets"][0]["row_dimensions"]["rows"]["5"]["level"] = 7
    assert xlsx.read_book(path).to_dict() == document


def test_the_book_is_editable_and_searches_see_its_edits(tmp_path):
    book = quillmoor.Book()
    book.add_sheet("S").cell(2, 3, "old")
    read = round_trip(book, tmp_path)
    sheet = read.get_sheet_name("S")
    assert sheet.find_cell_by_regex("^old$").letter == "C2"
    sheet.cells[0].value = "new"             # through a Cell handle, no sheet call
    assert sheet.find_cell_by_regex("^old$") is None
    assert [c.letter for c in sheet.find_cells_by_regex("^new$")] == ["C2"]
    sheet.cell(9, 9, "added")
    copy = read.copy_sheet(sheet)
    assert copy.get_value_cell(9, 9) == "added" and read.sheets[0].max_row == 9


def test_other_threads_run_while_a_file_is_read(tmp_path):
    import quillmoor.frames

    book = quillmoor.Book()
    quillmoor.frames.write_rows(book.add_sheet("Big"),
                                [(f"item {r}", r * 0.5, r) for r in range(1, 200_001)])
    path = xlsx.write(book, tmp_path / "big.xlsx")
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.perf_counter()
        read = xlsx.read_book(path)
        end = time.perf_counter()
    finally:
        done.set()
        ticker.join()
    # Holding the interpreter lock, the read would let the ticker in at most
    # once or twice; released, it ticks all along.
    assert sum(start < t < end for t in ticks) >= 20, (end - start, len(ticks))
    assert read.sheets[0].max_row == 200_000


def test_threads_reading_one_file_get_the_same_book(tmp_path):
    book = build([(f"S{i}", "visible", ({(r, 1): (("integer", r), None) for r in range(1, 300)},
                                        {2: (31.5, True)}, {3: (10.0, False)}, [(1, 2, 1, 2)],
                                        {(1, 1): ("Ann", "a note")})) for i in range(3)])
    path = xlsx.write(book, tmp_path / "b.xlsx")
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        documents = set(pool.map(lambda _: xlsx.read_book(path).to_json(), range(16)))
    assert documents == {book.to_json()}


# ---- other writers' files ---------------------------------------------------------

def test_an_openpyxl_file_reads_with_its_formulas_comments_and_layout(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    from openpyxl.comments import Comment

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws["A1"] = "label"
    ws["B1"] = 2
    ws["B2"] = "=B1*3"
    ws["A3"] = datetime.datetime(2021, 5, 6, 7, 8, 9)
    ws["A1"].comment = Comment("look here", "Eve")
    ws.row_dimensions[4].height = 40
    ws.row_dimensions[5].hidden = True
    ws.column_dimensions["C"].hidden = True
    ws.column_dimensions["B"].width = 20      # 145 pixels, shown as 19.29
    ws.merge_cells("A6:C7")
    wb.create_sheet("Second").sheet_state = "hidden"
    wb.save(tmp_path / "o.xlsx")
    data = xlsx.read_book(tmp_path / "o.xlsx").to_dict()["sheets"]
    assert [(s["name"], s["sheet_state"]) for s in data] == [("Data", "visible"), ("Second", "hidden")]
    sheet = data[0]
    assert [(c["row"], c["column"], c["value"], c.get("formula"), c["data_type"])
            for c in sheet["cells"]] == [
        (1, 1, "label", None, "s"), (1, 2, 2, None, "n"), (2, 2, None, "=B1*3", "f"),
        (3, 1, "2021-05-06T07:08:09", None, "d")]
    assert sheet["comments"] == [{"row": 1, "column": 1, "author": "Eve", "text": "look here"}]
    assert sheet["merge_cells"] == [[6, 7, 1, 3]]
    rows = sheet["row_dimensions"]["rows"]
    assert (rows["4"]["height"], rows["5"]["hidden"]) == (40.0, True)
    columns = sheet["column_dimensions"]
    assert (columns["default_width"], columns["columns"]["2"]["width"],
            columns["columns"]["3"]["hidden"]) == (8.43, 19.3, True)


def comparable_value(value):
    """A read_sheets value as the text a Book cell of the same value reads."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return quillmoor.Book().add_sheet("x").cell(1, 1, repr(value)).value \
            if math.isfinite(value) else repr(value)
    if isinstance(value, datetime.datetime):
        text = value.isoformat(" ")
        return text[:-3] if value.microsecond % 1000 == 0 and value.microsecond else text
    return str(value)


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
def test_the_corpus_reads_as_read_sheets_reads_it():
    compared = 0
    for path in sorted(CORPUS.glob("*.xls[xm]")):
        try:
            expected = xlsx.read_sheets(path)
        except xlsx.UnreadableFileError:
            with pytest.raises(xlsx.UnreadableFileError):
                xlsx.read_book(path)
            continue
        book = xlsx.read_book(path)
        assert [(s.name, s.sheet_state, [tuple(m) for m in s.merge_cells]) for s in book.sheets] == \
            [(s.name, s.sheet_state, [tuple(m) for m in s.merge_cells]) for s in expected], path.name
        for sheet, want in zip(book.sheets, expected):
            got = [(c.row, c.column, c.value) for c in sheet.cells if not c.is_value_empty]
            assert got == [(c.row, c.column, comparable_value(c.value)) for c in want.cells], \
                (path.name, sheet.name)
        compared += 1
    assert compared > 100


# ---- damaged and hostile files ----------------------------------------------------

def test_files_that_cannot_be_opened_raise_the_os_error(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.xlsx"):
        xlsx.read_book(tmp_path / "missing.xlsx")
    with pytest.raises(IsADirectoryError):
        xlsx.read_book(tmp_path)


def test_the_hostile_files_of_the_reader_raise_unreadable(tmp_path):
    from test_xlsx_read import HOSTILE

    for name, make, reason in HOSTILE:
        folder = tmp_path / name.replace(" ", "_")
        folder.mkdir()
        path = make(folder)
        with pytest.raises(xlsx.UnreadableFileError) as raised:
            xlsx.read_book(path)
        assert (name, reason in raised.value.reason) == (name, True)


def written(tmp_path, fill):
    return xlsx.write(one_sheet(fill), tmp_path / "w.xlsx")


def edited(path, member, old, new):
    with zipfile.ZipFile(path) as z:
        members = {n: z.read(n) for n in z.namelist()}
    assert old in members[member], members[member][:2000]
    members[member] = members[member].replace(old, new)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, content in members.items():
            z.writestr(n, content)
    return path


def commented(sheet):
    sheet.add_comment(1, 1, "note", "Ann")


SHEET = "xl/worksheets/sheet1.xml"
NOTES = "xl/comments1.xml"
NOTE_RELS = "xl/worksheets/_rels/sheet1.xml.rels"


@pytest.mark.parametrize("member, old, new, reason", [
    (NOTES, b"</commentList>", b"", "sheet 'S': comments XML malformed at byte"),
    (NOTES, b'authorId="1"', b'authorId="7"', "comments XML malformed at byte"),
    (NOTES, b'ref="A1"', b'ref="A0"', "comments XML malformed at byte"),
    (NOTE_RELS, b'Target="../comments1.xml"', b'Target="../comments9.xml"',
     "sheet 'S': its comments part xl/comments9.xml is missing"),
    (NOTE_RELS, b'Target="../comments1.xml"', b'Target="../../../x.xml"', "leaves the archive"),
    (SHEET, b'<col min="1" max="16384"', b'<col min="0" max="16384"', "sheet 'S': XML malformed at byte"),
    (SHEET, b'<col min="1" max="16384"', b'<col min="1" max="16385"', "sheet 'S': XML malformed at byte"),
    (SHEET, b'<row r="1" ht="30"', b'<row r="1" ht="high"', "sheet 'S': XML malformed at byte"),
    (SHEET, b"<f>A1</f>", b"<f>A1&bad;</f>", "sheet 'S': XML malformed at byte"),
    (SHEET, b"<f>A1</f>", b"<f>A1<x/></f>", "sheet 'S': XML malformed at byte"),
], ids=["comments cut", "author beyond the list", "comment outside the sheet", "missing comments",
        "comments leaving the archive", "column 0", "column past the sheet", "height no number",
        "formula with a bad entity", "formula with an element"])
def test_damaged_layout_formulas_and_comments_raise_unreadable(tmp_path, member, old, new, reason):
    def fill(s):
        s.cell(1, 1, "1")
        s.cell(2, 1).formula = "=A1"
        s.set_height_row(1, 30.0)
        commented(s)
    path = edited(written(tmp_path, fill), member, old, new)
    with pytest.raises(xlsx.UnreadableFileError) as raised:
        xlsx.read_book(path)
    assert reason in raised.value.reason and "\n" not in raised.value.reason


@pytest.mark.parametrize("width, expected", [("1e300", (1e300 * 7 - 5) / 7), ("0", 0.0), ("-3", 0.0),
                                             ("255.7109375", 255.0), ("0.5703125", 0.3)])
def test_any_width_a_file_gives_reads_at_once(tmp_path, width, expected):
    path = edited(written(tmp_path, lambda s: s.set_hidden_column(2, True)), SHEET,
                  b'<col min="2" max="2" width="23.28515625" hidden="1"',
                  b'<col min="2" max="2" width="' + width.encode() + b'" hidden="1"')
    assert columns_of(xlsx.read_book(path))[2] == (expected, True)


def test_column_ranges_that_overlap_without_end_are_refused(tmp_path):
    # Every range covers the whole sheet: spelled out, they would be
    # billions of columns.
    path = edited(written(tmp_path, lambda s: s.set_hidden_column(2, True)), SHEET, b"<cols>",
                  b"<cols>" + b'<col min="1" max="16384" width="3" hidden="1"/>' * 2000)
    with pytest.raises(xlsx.UnreadableFileError, match="column ranges overlap"):
        xlsx.read_book(path)
