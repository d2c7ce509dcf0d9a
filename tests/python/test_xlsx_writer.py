"""The native .xlsx writer (quillmoor._xlsx behind quillmoor.xlsx.write): files
read back with openpyxl and python-calamine, the document text's refusals,
files that cannot be written, threads, the corpus copied through Books, fuzzing."""
import datetime
import json
import os
import re
import struct
import subprocess
import sys
import threading
import zipfile
from pathlib import Path

import pytest

import quillmoor
from quillmoor import xlsx

openpyxl = pytest.importorskip("openpyxl")
calamine = pytest.importorskip("python_calamine")

CORPUS = Path(__file__).resolve().parents[3] / "shared" / "corpus"
pytestmark = pytest.mark.filterwarnings("ignore:Unknown extension:UserWarning")


def every_feature():
    book = quillmoor.Book()
    s = book.add_sheet("Types")
    s.cell(1, 1, "text with \"quotes\", \\ and\nbreak")
    s.cell(1, 2, "2.25")
    s.cell(1, 3, "-7")
    s.cell(1, 4, "TRUE")
    s.cell(1, 5, "FALSE")
    s.cell(1, 6, "ünïcødé 中文 😀")
    s.cell(2, 1).set_value_datetime(datetime.datetime(1900, 3, 1, 0, 0, 1))
    s.cell(2, 2).set_value_datetime(datetime.datetime(9999, 12, 31, 23, 59, 59, 999000))
    s.cell(2, 3).set_value_datetime(datetime.datetime(1899, 12, 31, 12, 0, 0))   # before Excel dates
    s.cell(2, 4, "1e300")
    s.cell(3, 2, "30").formula = "=B1*2"
    s.cell(3, 3, "ab").formula = '="a"&"b"'
    s.cell(3, 4).formula = "=NOW()"                  # no cached value
    s.cell(3, 5, "TRUE").formula = "=1=1"
    s.cell(5000, 300, "far")
    s.add_merge_cells(10, 12, 2, 4)
    s.add_merge_cells(20, 20, 1, 3)
    s.set_height_row(2, 33.0)
    s.set_hidden_row(4, True)
    s.set_height_row(6000, 12.0)                     # past the last cell
    s.set_width_column(1, 40.0)
    s.set_width_column(3, 5.0)
    s.set_hidden_column(7, True)
    s.add_comment(1, 6, "über", "zoë")
    s.add_comment(5000, 300, "far note", "x")
    s.add_comment(6001, 1, "below every cell", "y")
    book.add_sheet("Gone", "veryHidden").cell(1, 1, "v")
    book.add_sheet("Away", "hidden")
    return book


# Defaults and outline settings no Sheet method changes: a sheet of the document itself.
LAYOUT = {"name": "Layout", "sheet_state": "visible", "merge_cells": [],
          "cells": [{"row": 1, "column": 1, "value": 1, "data_type": "n"}],
          "row_dimensions": {"rows": {"3": {"row_num": 3, "height": None, "hidden": False,
                                            "collapsed": True, "level": 2}},
                             "default_height": 25.0},
          "column_dimensions": {"columns": {"2": {"col_num": 2, "width": 7.0, "hidden": False,
                                                  "collapsed": False, "level": 1}},
                                "default_width": 12.0},
          "comments": []}


@pytest.fixture(scope="module")
def feature_file(tmp_path_factory):
    document = every_feature().to_dict()
    document["sheets"].insert(1, LAYOUT)
    return xlsx.write(document, tmp_path_factory.mktemp("w") / "features.xlsx")


def test_every_feature_reads_back_with_openpyxl(feature_file):
    wb = openpyxl.load_workbook(feature_file)
    assert [(ws.title, ws.sheet_state) for ws in wb.worksheets] == [
        ("Types", "visible"), ("Layout", "visible"), ("Gone", "veryHidden"), ("Away", "hidden")]
    ws = wb["Types"]
    got = {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}
    assert got == {
        "A1": "text with \"quotes\", \\ and\nbreak", "B1": 2.25, "C1": -7, "D1": True, "E1": False,
        "F1": "ünïcødé 中文 😀",
        "A2": datetime.datetime(1900, 3, 1, 0, 0, 1),
        "B2": datetime.datetime(9999, 12, 31, 23, 59, 59, 999000),
        "C2": "1899-12-31 12:00:00", "D2": 1e300,
        "B3": "=B1*2", "C3": '="a"&"b"', "D3": "=NOW()", "E3": "=1=1", "KN5000": "far",
    }
    assert ws["B2"].number_format.endswith(".000") and ws["A2"].is_date
    cached = openpyxl.load_workbook(feature_file, data_only=True)["Types"]
    assert (cached["B3"].value, cached["C3"].value, cached["E3"].value) == (30, "ab", True)
    assert sorted(str(r) for r in ws.merged_cells.ranges) == ["A20:C20", "B10:D12"]
    assert ws.row_dimensions[2].height == 33.0 and ws.row_dimensions[4].hidden
    assert ws.row_dimensions[6000].height == 12.0
    assert ws.column_dimensions["A"].width == pytest.approx(40.0 + 5 / 7, abs=0.15)
    assert ws.column_dimensions["C"].width == pytest.approx(5.0 + 5 / 7, abs=0.15)
    assert ws.column_dimensions["G"].hidden
    assert (ws["F1"].comment.text, ws["F1"].comment.author) == ("über", "zoë")
    assert ws["KN5000"].comment.text == "far note"
    assert ws["A6001"].comment.text == "below every cell"
    layout = wb["Layout"]
    assert layout.sheet_format.defaultRowHeight == pytest.approx(25.0, abs=0.5)
    assert layout.column_dimensions["A"].width == pytest.approx(12.0 + 5 / 7, abs=0.15)
    assert layout.column_dimensions["C"].width == pytest.approx(12.0 + 5 / 7, abs=0.15)
    assert layout.column_dimensions["B"].outline_level == 1
    # A row of the sheet's default height has no height of its own.
    assert layout.row_dimensions[3].outline_level == 2 and layout.row_dimensions[3].height is None
    assert wb.active.title == "Types"


def test_every_feature_reads_back_with_calamine(feature_file):
    wb = calamine.CalamineWorkbook.from_path(str(feature_file))
    assert wb.sheet_names == ["Types", "Layout", "Gone", "Away"]
    visible = [m.visible for m in wb.sheets_metadata]
    assert visible == [calamine.SheetVisibleEnum.Visible, calamine.SheetVisibleEnum.Visible,
                       calamine.SheetVisibleEnum.VeryHidden, calamine.SheetVisibleEnum.Hidden]
    rows = wb.get_sheet_by_name("Types").to_python(skip_empty_area=False)
    assert rows[0][:6] == ["text with \"quotes\", \\ and\nbreak", 2.25, -7, True, False,
                           "ünïcødé 中文 😀"]
    assert rows[1][:4] == [datetime.datetime(1900, 3, 1, 0, 0, 1),
                           datetime.datetime(9999, 12, 31, 23, 59, 59, 999000),
                           "1899-12-31 12:00:00", 1e300]
    assert rows[2][1:5] == [30, "ab", "", True]
    assert rows[4999][299] == "far"
    merged = wb.get_sheet_by_name("Types").merged_cell_ranges
    assert sorted(merged) == [((9, 1), (11, 3)), ((19, 0), (19, 2))]


def test_a_book_its_dict_and_its_text_give_the_same_cells(tmp_path):
    book = every_feature()
    text = book.to_json()
    files = [xlsx.write(book, tmp_path / "a.xlsx"), xlsx.write(text, tmp_path / "b.xlsx"),
             xlsx.write(text.encode(), tmp_path / "c.xlsx"),
             xlsx.write(json.loads(text), tmp_path / "d.xlsx")]
    read = [calamine.CalamineWorkbook.from_path(str(f)) for f in files]
    for wb in read[1:]:
        for name in read[0].sheet_names:
            assert wb.get_sheet_by_name(name).to_python() == \
                read[0].get_sheet_by_name(name).to_python()


# Doubles whose shortest text is long, or that a printf-style "%.16G" loses.
EXACT_NUMBERS = [
    0.30000000000000004, 123456789.12345678, 0.1, 1 / 3, -2 / 3, 1e23, 1e-7, 123e-20,
    1.7976931348623157e308, -1.7976931348623157e308,      # largest
    2.2250738585072014e-308, 2.225073858507201e-308,      # smallest normal, largest subnormal
    5e-324, -5e-324,                                      # smallest subnormal
    2.0 ** 53 + 2, 2.0 ** 60, -(2.0 ** 63), 1.2345678901234567e19,  # integers beyond 2^53
    -0.0, 0.0, 17.0, 4.35, 0.000123456789012345,
]


def number_bits(value):
    return struct.pack("<d", float(value))


def number_sheet_xml(path):
    with zipfile.ZipFile(path) as z:
        return z.read("xl/worksheets/sheet1.xml")


def numbers_book():
    book = quillmoor.Book()
    s = book.add_sheet("n")
    for i, x in enumerate(EXACT_NUMBERS, 1):
        s.cell(i, 1).set_value_number(x)
        s.cell(i, 2).set_value_number(x)   # the cached result of a formula
        s.cell(i, 2).formula = f"=A{i}"
    return book


def test_every_number_reads_back_as_the_same_double(tmp_path):
    book = numbers_book()
    for name, source in [("book", book), ("dict", book.to_dict()), ("text", book.to_json())]:
        path = xlsx.write(source, tmp_path / f"{name}.xlsx")
        rows = calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_name("n").to_python()
        ws = openpyxl.load_workbook(path)["n"]
        cached = openpyxl.load_workbook(path, data_only=True)["n"]
        for i, x in enumerate(EXACT_NUMBERS, 1):
            want = number_bits(x)
            assert number_bits(ws.cell(i, 1).value) == want, (name, x, ws.cell(i, 1).value)
            assert number_bits(cached.cell(i, 2).value) == want, (name, x)
            assert number_bits(rows[i - 1][0]) == want, (name, x, rows[i - 1][0])
        # The shortest text, not merely one that reads back.
        xml = number_sheet_xml(path).decode()
        assert "<v>0.30000000000000004</v>" in xml and "<v>1.7976931348623157E+308</v>" in xml
        assert "<v>0.1</v>" in xml and "<v>5E-324</v>" in xml


ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")


def excel_unescape(text):
    """A text as Excel reads it: each _xHHHH_ is one character."""
    return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), text)


# Texts XML cannot hold as they are, and texts that spell Excel's escapes.
EXACT_TEXTS = [
    "a\x00b", "\x00", "c\x01d\x1fe", "cr\rlf\r\n", "tab\tand\nline", "\x0b\x0c", "x\ufffey\uffff",
    "_x0041_", "_x005F_", "_x005f_x0041_", "__x0041__", "_x00e9_ ", "_x12_", "_xZZZZ_", "x005F_",
    " lead and trail ", "<&>\"'", "ünïcødé 😀", "a" * 32_767, "\x01" * 32_767,
]


@pytest.fixture(scope="module")
def texts_file(tmp_path_factory):
    book = quillmoor.Book()
    s = book.add_sheet("t")
    for i, t in enumerate(EXACT_TEXTS, 1):
        s.cell(i, 1, t)
        s.cell(i, 2, t).formula = '=""'         # a formula's cached text
        s.add_comment(i, 3, t[:100], "me")
    return xlsx.write(book, tmp_path_factory.mktemp("t") / "texts.xlsx")


def test_every_text_reads_back_equal_in_calamine(texts_file):
    rows = calamine.CalamineWorkbook.from_path(str(texts_file)).get_sheet_by_name("t").to_python()
    assert [r[0] for r in rows] == EXACT_TEXTS
    assert [r[1] for r in rows] == EXACT_TEXTS


def test_texts_are_escaped_the_way_excel_writes_them(texts_file):
    # openpyxl returns an inline text as the file holds it: decoding Excel's
    # escapes must give the text back; texts without escapes come back as they are.
    ws = openpyxl.load_workbook(texts_file)["t"]
    cached = openpyxl.load_workbook(texts_file, data_only=True)["t"]
    for i, t in enumerate(EXACT_TEXTS, 1):
        assert excel_unescape(ws.cell(i, 1).value) == t
        assert excel_unescape(cached.cell(i, 2).value) == t
        assert excel_unescape(ws.cell(i, 3).comment.text) == t[:100]
        if not ESCAPE.search(t) and not re.search("[\x00-\x08\x0b-\x1f\r\ufffe\uffff]", t):
            assert ws.cell(i, 1).value == t
    with zipfile.ZipFile(texts_file) as z:
        xml = z.read("xl/worksheets/sheet1.xml").decode()
    assert "<t>a_x0000_b</t>" in xml and "<t>_x005F_x0041_</t>" in xml and 'preserve">cr_x000D_lf_x000D_\n</t>' in xml


def test_overlapping_merged_ranges_keep_the_first(tmp_path):
    book = quillmoor.Book()
    s = book.add_sheet("m")
    s.cell(1, 1, "x")
    for bounds in [(1, 3, 1, 3), (1, 2, 1, 2), (3, 4, 3, 4), (5, 6, 1, 1), (4, 4, 1, 2), (2, 1, 5, 4)]:
        s.add_merge_cells(*bounds)
    path = xlsx.write(book, tmp_path / "m.xlsx")
    ws = openpyxl.load_workbook(path)["m"]
    # C3:D4 overlaps A1:C3 and is left out; A4:B4 overlaps only C3:D4, so it stays.
    assert sorted(str(r) for r in ws.merged_cells.ranges) == ["A1:C3", "A4:B4", "A5:A6", "D1:E2"]
    merged = calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_name("m").merged_cell_ranges
    assert sorted(merged) == [((0, 0), (2, 2)), ((0, 3), (1, 4)), ((3, 0), (3, 1)), ((4, 0), (5, 0))]


@pytest.fixture(scope="session")
def decimal_comma_env(tmp_path_factory):
    """Environment for a child process whose locale writes numbers with a decimal comma:
    de_DE.UTF-8 if installed, else generated with localedef into a private folder."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    env["LC_ALL"] = "de_DE.UTF-8"
    installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if not any(name.lower().replace("-", "") == "de_de.utf8" for name in installed):
        folder = tmp_path_factory.mktemp("locale")
        try:
            made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                                  capture_output=True, text=True, timeout=120)
        except FileNotFoundError:
            pytest.skip("no de_DE locale installed and no localedef to generate one")
        if not (folder / "de_DE.UTF-8").exists():
            pytest.skip(f"no de_DE locale installed and localedef could not make one: {made.stderr.strip()}")
        env["LOCPATH"] = str(folder)
    return env


def test_numbers_are_written_alike_under_a_decimal_comma_locale(tmp_path, decimal_comma_env):
    script = """if True:
        import locale, sys
        locale.setlocale(locale.LC_ALL, "")
        assert locale.localeconv()["decimal_point"] == ",", locale.localeconv()
        from quillmoor import xlsx
        xlsx.write(sys.stdin.read(), sys.argv[1])
    """
    document = numbers_book().to_dict()
    document["sheets"][0]["row_dimensions"] = {"default_height": 20.25,
                                               "rows": {"2": {"row_num": 2, "height": 13.5}}}
    document["sheets"][0]["column_dimensions"] = {"default_width": 9.75,
                                                  "columns": {"1": {"col_num": 1, "width": 30.5}}}
    text = json.dumps(document)
    there = tmp_path / "de.xlsx"
    done = subprocess.run([sys.executable, "-c", script, str(there)], input=text, capture_output=True,
                          text=True, env=decimal_comma_env, timeout=300)
    assert done.returncode == 0, done.stderr
    here = xlsx.write(text, tmp_path / "c.xlsx")
    assert number_sheet_xml(there) == number_sheet_xml(here)
    assert b"13.5" in number_sheet_xml(there) and b"13,5" not in number_sheet_xml(there)
    ws = openpyxl.load_workbook(there)["n"]
    assert [number_bits(ws.cell(i, 1).value) for i in range(1, len(EXACT_NUMBERS) + 1)] == \
        [number_bits(x) for x in EXACT_NUMBERS]


def parts(path):
    with zipfile.ZipFile(path) as z:
        return {n: z.read(n) for n in z.namelist() if n != "docProps/core.xml"}


def test_a_book_read_from_its_records_gives_the_files_its_text_gives(tmp_path):
    book = every_feature()
    book.sheets[0].cell(7, 1).set_value_number(float("nan"))     # written as no value, as null
    book.sheets[0].cell(7, 2).set_value_datetime(datetime.datetime(2024, 3, 5, 7, 8, 9, 250000))
    # Date-times at the edges of what Excel shows (before 1900: text), and of the leap day 1900 lacks.
    for col, when in enumerate([datetime.datetime(1899, 12, 31, 23, 59, 59), datetime.datetime(1900, 1, 1),
                                datetime.datetime(1900, 2, 28, 12), datetime.datetime(1900, 3, 1, 0, 0, 0, 1),
                                datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)], 3):
        book.sheets[0].cell(7, col).set_value_datetime(when)
    service = quillmoor.Service(None)
    s = service._add_sheet("svc")
    s.cell(1, 1, "a\x00b")
    s.add_merge_cells(1, 2, 1, 2)
    s.add_merge_cells(2, 3, 2, 3)
    big = big_book(7000)   # beyond 65,536 cells: placed by counting cells per row
    big.sheets[0].cell(3, 12, "late")   # a row longer than the others
    for source, name in [(book, "book"), (service, "service"), (big, "big")]:
        direct = parts(xlsx.write(source, tmp_path / f"{name}.xlsx"))
        through_text = parts(xlsx.write(source.to_json(), tmp_path / f"{name}-text.xlsx"))
        assert direct.keys() == through_text.keys()
        for part in direct:
            assert direct[part] == through_text[part], (name, part)


@pytest.mark.parametrize("bad, where", [
    (lambda s: s.cell(1_048_577, 1, "x"), "/sheets/0/cells/1"),
    (lambda s: s.cell(1, 16_385, "x"), "/sheets/0/cells/1"),
    (lambda s: [s.cell(r, 1, "x") for r in range(2, 70_001)] and s.cell(1_048_577, 2, "x"),
     "/sheets/0/cells/70000"),
    (lambda s: s.cell(2, 1, "x" * 32_768), "/sheets/0/cells/1/value"),
    (lambda s: s.add_merge_cells(1, 1_048_577, 1, 2), "/sheets/0/merge_cells/0"),
    (lambda s: s.set_height_row(1_048_577, 3.0), "/sheets/0/row_dimensions/rows/1048577"),
    (lambda s: s.set_width_column(3, 255.5), "/sheets/0/column_dimensions/columns/3"),
    (lambda s: s.add_comment(1, 16_385, "far", "me"), "/sheets/0/comments/0"),
])
def test_a_book_that_excel_cannot_hold_is_refused_like_its_text(tmp_path, bad, where):
    book = quillmoor.Book()
    s = book.add_sheet("s")
    s.cell(1, 1, "first")
    bad(s)
    messages = []
    for source in (book, book.to_json()):
        with pytest.raises(ValueError) as caught:
            xlsx.write(source, tmp_path / "x.xlsx")
        messages.append(str(caught.value))
    assert messages[0] == messages[1] and messages[0].startswith(where + ": ")
    assert list(tmp_path.iterdir()) == []


def test_a_dict_with_cells_out_of_order_is_sorted_first(tmp_path):
    document = {"sheets": [{"name": "s", "cells": [
        {"row": 3, "column": 1, "value": "c", "data_type": "s"},
        {"row": 1, "column": 2, "value": 2, "data_type": "n"},
        {"row": 1, "column": 1, "value": "a", "data_type": "s"}]}]}
    ws = openpyxl.load_workbook(xlsx.write(document, tmp_path / "o.xlsx"))["s"]
    assert (ws["A1"].value, ws["B1"].value, ws["A3"].value) == ("a", 2, "c")


def sheet(**members):
    base = {"name": "s", "sheet_state": "visible", "merge_cells": [], "cells": [],
            "row_dimensions": {"default_height": 20.0},
            "column_dimensions": {"default_width": 22.5}, "comments": []}
    base.update(members)
    return json.dumps({"sheets": [base]})


CELL = {"row": 1, "column": 1, "value": "x", "data_type": "s"}


@pytest.mark.parametrize("text, where, what", [
    ("", "document", "not valid JSON"),
    ("just text", "document", "not valid JSON"),
    ("[1, 2]", "document", "not a workbook document"),
    ('{"sheets": 3}', "/sheets", "expected an array"),
    ('{"sheets": [[]]}', "/sheets/0", "expected an object"),
    ('{"sheets": [{"cells": [}]}', "/sheets/0/cells/0", "expected an object"),
    ('{"sheets": [{"cells": [{"row": 1,]}]}', "/sheets/0/cells/0", "not valid JSON"),
    ('{"sheets": [{"name": "s"}]} x', "document", "text after the document"),
    ('{"sheets": [{"name": 5}]}', "/sheets/0/name", "expected a string"),
    (sheet(cells=[CELL, {**CELL, "row": "2"}]), "/sheets/0/cells/1/row", "expected an integer"),
    (sheet(cells=[{**CELL, "column": 1.5}]), "/sheets/0/cells/0/column", "expected an integer"),
    (sheet(cells=[{"column": 1, "value": 1}]), "/sheets/0/cells/0", "expected a member 'row'"),
    (sheet(cells=[{**CELL, "value": [1]}]), "/sheets/0/cells/0/value", "expected a string, a number"),
    (sheet(cells=[{**CELL, "row": 2}, CELL]), "/sheets/0/cells/1/row", "sorted by row"),
    (sheet(cells=[{**CELL, "row": 0}]), "/sheets/0/cells/0", "row 0, column 1 lies outside"),
    (sheet(merge_cells=[[1, 2, 3]]), "/sheets/0/merge_cells/0", "four integers"),
    (sheet(merge_cells=[[1, 2, 0, 1]]), "/sheets/0/merge_cells/0", "merged range"),
    (sheet(comments=[{"row": 1, "column": 1, "author": 3, "text": "t"}]),
     "/sheets/0/comments/0/author", "expected a string"),
    (sheet(row_dimensions={"rows": {"x": {}}}), "/sheets/0/row_dimensions/rows/x", "row or column number"),
    (sheet(column_dimensions={"columns": {"16385": {}}}), "/sheets/0/column_dimensions/columns/16385",
     "column 16385"),
    (sheet(row_dimensions={"default_height": "20"}), "/sheets/0/row_dimensions/default_height",
     "expected a number or null"),
    (sheet(column_dimensions={"default_width": 300.0}), "/sheets/0/column_dimensions/default_width",
     "a column width of 300 is beyond Excel's widest column (255)"),
])
def test_bad_documents_name_the_place_and_what_was_expected(tmp_path, text, where, what):
    target = tmp_path / "bad.xlsx"
    with pytest.raises(ValueError) as raised:
        xlsx.write(text, target)
    message = str(raised.value)
    assert message.startswith(where + ":") and what in message, message
    assert os.listdir(tmp_path) == []                 # no file, no temporary left behind


def test_a_text_longer_than_a_cell_holds_is_refused_mid_sheet(tmp_path):
    book = quillmoor.Book()
    s = book.add_sheet("s")
    for r in range(1, 3000):
        s.cell(r, 1, f"row {r}")
    s.cell(3000, 1, "é" * 32768)
    open_files = len(os.listdir("/proc/self/fd"))
    for _ in range(3):
        with pytest.raises(ValueError, match=r"^/sheets/0/cells/2999/value: .*32768 characters"):
            xlsx.write(book, tmp_path / "long.xlsx")
    assert os.listdir(tmp_path) == []
    assert len(os.listdir("/proc/self/fd")) == open_files   # the writer's row files closed too
    s.cell(3000, 1, "é" * 32767)                      # the limit itself fits
    assert openpyxl.load_workbook(xlsx.write(book, tmp_path / "ok.xlsx"))["s"]["A3000"].value \
        == "é" * 32767


@pytest.mark.parametrize("target", ["missing-folder/x.xlsx", "folder-as-file.xlsx"])
def test_an_unwritable_path_raises_oserror_naming_it(tmp_path, target):
    (tmp_path / "folder-as-file.xlsx").mkdir()
    path = tmp_path / target
    with pytest.raises(OSError) as raised:
        xlsx.write(quillmoor.Book(), path)
    assert raised.value.filename == path
    assert sorted(os.listdir(tmp_path)) == ["folder-as-file.xlsx"]


def big_book(rows):
    book = quillmoor.Book()
    s = book.add_sheet("big")
    for r in range(1, rows + 1):
        for c in range(1, 11):
            s.cell(r, c, f"item {r}-{c}" if c % 2 else str(r * 0.5))
    return book


def test_a_file_cut_short_by_a_size_limit_raises_oserror_and_leaves_nothing(tmp_path):
    # Under a file size limit the sheet's XML cannot be written in full (the
    # limit's signal ignored, writes past it fail): the write fails loudly
    # instead of giving a file whose sheet is cut short.
    script = """if True:
        import resource, signal, sys
        import quillmoor
        from quillmoor import xlsx
        book = quillmoor.Book()
        cell = book.add_sheet("big").cell
        for r in range(1, 60_001):
            for c in range(1, 11):
                cell(r, c, f"item {r}-{c}")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        for source in (book, book.to_json()):
            try:
                xlsx.write(source, sys.argv[1])
            except OSError as e:
                print(type(e).__name__, e.errno, e.filename)
    """
    target = tmp_path / "cut.xlsx"
    done = subprocess.run([sys.executable, "-c", script, str(target)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"OSError 27 {target}"] * 2   # EFBIG
    assert list(tmp_path.iterdir()) == []


def test_pieces_of_the_cells_array_join_without_a_seam(tmp_path):
    # More than one piece of the cells array (about 1 MB each), row layout spread over them.
    book = big_book(20_000)
    s = book.sheets[0]
    for r in range(1, 20_001, 997):
        s.set_height_row(r, 21.0)
    path = xlsx.write(book, tmp_path / "big.xlsx")
    # A worksheet of several megabytes is deflated in blocks on several threads:
    # the blocks join into one stream whose size and checksum hold.
    with zipfile.ZipFile(path) as z:
        assert z.getinfo("xl/worksheets/sheet1.xml").file_size > 8 << 20
        assert z.testzip() is None
    rows = calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_name("big").to_python()
    assert len(rows) == 20_000
    assert all(row[0] == f"item {r}-1" and row[9] == r * 0.5 for r, row in enumerate(rows, 1))
    ws = openpyxl.load_workbook(path, read_only=False)["big"]
    assert [r for r in range(1, 20_001) if ws.row_dimensions[r].height == 21.0] == \
        list(range(1, 20_001, 997))
    # A fault in a late piece, found while earlier pieces are being written.
    text = book.to_json()
    for fault, where in [('"row":"x","column":5', "/sheets/0/cells/199984/row: expected an integer"),
                         ('"row":3,"column":5', "/sheets/0/cells/199984/row: cells must come sorted")]:
        bad = text.replace('"row":19999,"column":5', fault)
        with pytest.raises(ValueError, match="^" + where):
            xlsx.write(bad, tmp_path / "bad.xlsx")
    assert sorted(os.listdir(tmp_path)) == ["big.xlsx"]


def test_a_sheet_with_megabytes_around_its_rows_reads_back(tmp_path):
    # The rows are deflated while they are made; the sheet's XML before them
    # (column widths) and after them (merged ranges), each past a megabyte, is
    # deflated at close around them, and the three join into one stream.
    book = quillmoor.Book()
    s = book.add_sheet("wide")
    for c in range(1, 16_385):
        s.set_width_column(c, 8 + c % 7)
        s.set_hidden_column(c, c % 2 == 0)
    for r in range(1, 60_001):
        s.cell(r, 1, f"row {r}")
        s.cell(r, 2, str(r * 0.25))
    for r in range(1, 60_001, 2):
        s.add_merge_cells(r, r + 1, 3, 4)
        s.add_merge_cells(r, r, 5, 7)
    for source in (book, book.to_json()):
        path = xlsx.write(source, tmp_path / "wide.xlsx")
        with zipfile.ZipFile(path) as z:
            assert z.testzip() is None
            xml = z.read("xl/worksheets/sheet1.xml")
        head, _, rest = xml.partition(b"<sheetData>")
        tail = rest.partition(b"</sheetData>")[2]
        assert len(head) > 1 << 20 and len(tail) > 1 << 20
        rows = calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_name("wide").to_python()
        assert [row[:2] for row in rows] == [[f"row {r}", r * 0.25] for r in range(1, 60_001)]
    ws = openpyxl.load_workbook(path)["wide"]
    assert len(ws.merged_cells.ranges) == 60_000
    assert int(ws.column_dimensions["XFD"].width) == 8 + 16_384 % 7 and ws.column_dimensions["XFD"].hidden


# Texts with what could be taken for structure: quotes and backslash runs (escaped
# in the text), brackets and commas inside strings. Their lengths vary, so every
# kind of byte falls on every place of the 64-byte blocks the cells array is
# scanned in, and on the cuts between its pieces.
TRICKY = ['"', "\\", "\\\\", '\\"', '"\\', "]", "}", "[{", "},{", ",", '\\\\"]', "}]"]


def tricky_sheet(rows):
    cells = []
    for r in range(1, rows + 1):
        text = "x" * (r % 67) + TRICKY[r % len(TRICKY)] + "y" * (r % 5)
        cells.append({"row": r, "column": 1, "value": text, "data_type": "s"})
        # An unknown member nesting arrays and objects in a cell is skipped.
        cells.append({"row": r, "column": 2, "value": r, "data_type": "n",
                      "extra": [{"a": [r, {"b": "]}"}]}, []]})
    return cells


def test_cells_whose_texts_look_like_structure_are_cut_into_pieces_intact(tmp_path):
    cells = tricky_sheet(30_000)                     # about 3 MB: several pieces
    text = sheet(cells=cells, row_dimensions={"rows": {"30001": {"height": 30.0}}},
                 comments=[{"row": 2, "column": 1, "author": "a", "text": "]"}])
    path = xlsx.write(text, tmp_path / "tricky.xlsx")
    rows = calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_name("s").to_python()
    assert [[row[0], row[1]] for row in rows[:30_000]] == \
        [[cells[2 * i]["value"], float(i + 1)] for i in range(30_000)]
    ws = openpyxl.load_workbook(path)["s"]           # the members after the cells array too
    assert ws.row_dimensions[30001].height == 30.0 and ws["A2"].comment.text == "]"


@pytest.mark.parametrize("fault, where", [
    ("trailing comma", "/sheets/0/cells/"),
    ("empty element", "/sheets/0/cells/"),
    ("unclosed array", "/sheets/0"),
    ("unclosed string", "/sheets/0"),
    ("closed by a brace", "/sheets/0"),
])
@pytest.mark.parametrize("rows", [3, 30_000], ids=["one piece", "several pieces"])
def test_a_broken_cells_array_is_refused_wherever_the_fault_lies(tmp_path, fault, where, rows):
    text = sheet(cells=tricky_sheet(rows))
    close = text.index('], "row_dimensions"')         # the cells array's ']'
    broken = {
        "trailing comma": text[:close] + "," + text[close:],
        "empty element": text[:close] + ',,{"row": 99999, "column": 1}' + text[close:],
        "unclosed array": text[:close],
        "unclosed string": text[:close - 3] + '"abc',
        "closed by a brace": text[:close] + "}" + text[close + 1:],
    }[fault]
    with pytest.raises(ValueError) as raised:
        xlsx.write(broken, tmp_path / "bad.xlsx")
    assert str(raised.value).startswith(where), str(raised.value)
    assert os.listdir(tmp_path) == []


def test_simdjsons_portable_kernels_write_the_same_sheets(tmp_path):
    # simdjson picks its kernels for this processor when first used (the ones
    # that index the text and unescape strings); its portable ones must write
    # the same sheets and refuse the same text the same way.
    text = sheet(cells=tricky_sheet(12_000))
    broken = text.replace('"row": 6000,', '"row": "6000",')
    script = """if True:
        import sys
        from quillmoor import xlsx
        text, broken = sys.stdin.read().split("\\0")
        xlsx.write(text, sys.argv[1])
        try:
            xlsx.write(broken, sys.argv[1] + ".bad")
        except ValueError as e:
            print(e)
    """
    outputs = {}
    for kernels in ("", "fallback"):
        env = {k: v for k, v in os.environ.items() if k != "SIMDJSON_FORCE_IMPLEMENTATION"}
        if kernels:
            env["SIMDJSON_FORCE_IMPLEMENTATION"] = kernels
        path = tmp_path / f"k{kernels}.xlsx"
        done = subprocess.run([sys.executable, "-c", script, str(path)], input=text + "\0" + broken,
                              capture_output=True, text=True, env=env, timeout=300)
        assert done.returncode == 0, done.stderr
        with zipfile.ZipFile(path) as z:
            outputs[kernels] = (z.read("xl/worksheets/sheet1.xml"), done.stdout)
    assert outputs[""] == outputs["fallback"]
    assert outputs[""][1].startswith("/sheets/0/cells/11998/row: expected an integer")


CORE_TIME = re.compile(r"<dcterms:(created|modified) [^>]*>([^<]*)</dcterms:\1>")


def core_times(path):
    """The creation and modification times of docProps/core.xml, as written."""
    with zipfile.ZipFile(path) as z:
        return dict(CORE_TIME.findall(z.read("docProps/core.xml").decode()))


def test_threads_write_workbooks_at_once_with_sound_files_and_timestamps(tmp_path):
    # Four threads, three files each, released together so that their closes overlap:
    # libxlsxwriter formats core.xml's times through gmtime's one static buffer.
    books = [big_book(3000), every_feature(), big_book(200), every_feature()]
    texts = [b.to_json() for b in books]
    errors = []
    start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
    barrier = threading.Barrier(len(texts))

    def run(i):
        try:
            barrier.wait()
            for k in range(3):
                xlsx.write(texts[i], tmp_path / f"t{i}-{k}.xlsx")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(texts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    end = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert errors == []
    expected = [xlsx.write(t, tmp_path / f"one{i}.xlsx") for i, t in enumerate(texts)]
    for i in range(len(texts)):
        want = calamine.CalamineWorkbook.from_path(str(expected[i]))
        for k in range(3):
            path = tmp_path / f"t{i}-{k}.xlsx"
            got = calamine.CalamineWorkbook.from_path(str(path))
            assert got.sheet_names == want.sheet_names
            for name in want.sheet_names:
                assert got.get_sheet_by_name(name).to_python() == \
                    want.get_sheet_by_name(name).to_python()
            times = core_times(path)
            assert sorted(times) == ["created", "modified"]
            for text in times.values():
                assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", text), text
                assert start <= datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ") <= end, text


def size_of(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def test_a_file_closes_while_another_is_being_closed(tmp_path):
    # The big file's archive grows in its temporary file only while its close
    # runs (its sheet's notes, thousands of them, are written then): small
    # files written and closed meanwhile show that closes do not wait for one
    # another. A big file that finishes first proves nothing, so it is tried
    # again, larger.
    small = every_feature().to_json()
    for rows in (60_000, 150_000, 400_000):
        book = big_book(rows)
        for r in range(1, rows + 1, 4):
            book.sheets[0].add_comment(r, 1, f"note {r}", "me")
        text = book.to_json()
        big = tmp_path / f"big{rows}.xlsx"
        done = threading.Event()
        thread = threading.Thread(target=lambda: (xlsx.write(text, big), done.set()))
        thread.start()
        closed_meanwhile = 0
        while not done.is_set():
            growing = [p for p in tmp_path.glob(f"{big.name}.~*.tmp") if size_of(p) > 0]
            if growing:
                xlsx.write(small, tmp_path / "small.xlsx")
                if growing[0].exists() and not done.is_set():
                    closed_meanwhile += 1
                    break
        thread.join()
        assert openpyxl.load_workbook(big, read_only=True)["big"].max_row == rows
        if closed_meanwhile:
            break
    assert closed_meanwhile == 1
    assert openpyxl.load_workbook(tmp_path / "small.xlsx")["Types"]["A1"].value.startswith("text with")


# -- the corpus, copied through Books -------------------------------------------------------

def corpus_files():
    folder = CORPUS / "xlsx"
    return sorted(folder.glob("*.xlsx")) if folder.is_dir() else []


def set_value(cell, value):
    if isinstance(value, bool):
        cell.value = "TRUE" if value else "FALSE"
    elif isinstance(value, datetime.datetime):
        cell.set_value_datetime(value)
    elif isinstance(value, (int, float)):
        cell.value = repr(value)
    elif value is not None:
        cell.value = str(value)


def book_from(path):
    """A Book holding the worksheets of ``path`` (values, types, formulas with their
    cached results, merges, comments)."""
    wb = openpyxl.load_workbook(path)
    cached = openpyxl.load_workbook(path, data_only=True)
    book = quillmoor.Book()
    for ws in wb.worksheets:
        sheet = book.add_sheet(ws.title, ws.sheet_state)
        for (row, col), c in sorted(ws._cells.items()):
            value = c.value
            if value is None:
                continue
            cell = sheet.cell(row, col)
            if c.data_type == "f":
                set_value(cell, cached[ws.title].cell(row, col).value)
                cell.formula = str(getattr(value, "text", value))
            else:
                set_value(cell, value)
            if c.comment is not None:
                sheet.add_comment(row, col, c.comment.text, c.comment.author or "")
        for r in ws.merged_cells.ranges:
            sheet.add_merge_cells(r.min_row, r.max_row, r.min_col, r.max_col)
    return book


def kept_merges(ranges):
    """The merged ranges a sheet is written with: no single cells, no repeats, none
    overlapping one kept before."""
    kept = []
    for top, bottom, left, right in ranges:
        m = (min(top, bottom), max(top, bottom), min(left, right), max(left, right))
        if m[0] == m[1] and m[2] == m[3]:
            continue
        if any(m[0] <= k[1] and k[0] <= m[1] and m[2] <= k[3] and k[2] <= m[3] for k in kept):
            continue
        kept.append(m)
    return set(kept)


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_the_corpus_copied_through_books_keeps_values_types_merges_and_comments(tmp_path, path):
    try:
        book = book_from(path)
    except Exception as e:  # files openpyxl itself cannot read are not ours to copy
        pytest.skip(f"openpyxl cannot read {path.name}: {type(e).__name__}")
    written = openpyxl.load_workbook(xlsx.write(book, tmp_path / "copy.xlsx"))
    document = book.to_dict()
    assert written.sheetnames == xlsx.sheet_names(s["name"] for s in document["sheets"])
    for doc, ws in zip(document["sheets"], written.worksheets):
        expected = {}
        for cell in doc["cells"]:
            if cell["value"] is None and "formula" not in cell:
                continue
            expected[(cell["row"], cell["column"])] = cell
        got = {(r, c): v for (r, c), v in ws._cells.items() if v.value is not None}
        assert set(got) == set(expected), ws.title
        for place, cell in expected.items():
            value = got[place]
            if "formula" in cell and cell["formula"]:
                assert value.data_type == "f" and value.value == cell["formula"]
            elif cell["data_type"] == "d" and isinstance(value.value, datetime.datetime):
                assert value.value.isoformat().startswith(cell["value"][:19])
            elif isinstance(cell["value"], bool):
                assert value.value is cell["value"]
            elif isinstance(cell["value"], (int, float)):
                assert value.value == pytest.approx(cell["value"], rel=1e-15)
            else:
                expected_text = str(cell["value"])
                if cell["data_type"] == "d":
                    expected_text = expected_text.replace("T", " ", 1)
                assert excel_unescape(value.value) == expected_text
        merges = kept_merges(doc["merge_cells"])
        assert {(r.min_row, r.max_row, r.min_col, r.max_col) for r in ws.merged_cells.ranges} == merges
        notes = {(c["row"], c["column"]) for c in doc["comments"]}
        assert {(c.row, c.column) for row in ws.iter_rows() for c in row if c.comment} == notes


def test_the_corpus_copy_reads_back_the_same_with_calamine(tmp_path):
    files = corpus_files()
    if not files:
        pytest.skip(f"xlsx corpus not found at {CORPUS}")
    path = CORPUS / "xlsx" / "roo_numbers1.xlsx"
    copy = xlsx.write(book_from(path), tmp_path / "copy.xlsx")
    original = calamine.CalamineWorkbook.from_path(str(path))
    written = calamine.CalamineWorkbook.from_path(str(copy))
    assert written.sheet_names == original.sheet_names
    for name in original.sheet_names:
        assert written.get_sheet_by_name(name).to_python() == \
            original.get_sheet_by_name(name).to_python()


def test_the_interpreter_lock_is_released_while_the_file_is_written(tmp_path, monkeypatch):
    # The writer asks for the sheet names (holding the lock), then writes the
    # file without it: this thread must get to run before the file appears.
    text = big_book(20_000).to_json()
    target = tmp_path / "big.xlsx"
    names_asked = threading.Event()
    safe_names = xlsx.sheet_names

    def names(raw):
        names_asked.set()
        return safe_names(raw)

    monkeypatch.setattr(xlsx, "sheet_names", names)
    writer = threading.Thread(target=xlsx.write, args=(text, target))
    writer.start()
    names_asked.wait()
    ran_while_writing = not target.exists()
    writer.join()
    assert ran_while_writing and target.exists()
