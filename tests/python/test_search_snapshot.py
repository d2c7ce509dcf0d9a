"""Cell searches of Sheet and ReadableSheet over their search snapshots: first
matches in reading order (row, then column), results equal to a plain Python
scan, and searches that follow every write made between them."""
import random
import re

import pytest

from quillmoor import _quillmoor as qm
from quillmoor import readable

ROWS, COLS = 400, 25  # 10,000 cells: scanned in parallel pieces


def layout(seed):
    """Cells in a shuffled order (so storage order says nothing), with "Total"
    at a few random places, some of them sharing the top row."""
    rng = random.Random(seed)
    coords = [(r, c) for r in range(1, ROWS + 1) for c in range(1, COLS + 1)]
    rng.shuffle(coords)
    totals = set(rng.sample(coords, 12)) | {(ROWS // 2, 3), (ROWS // 2, 2)}
    cells = []
    for r, c in coords:
        if (r, c) in totals:
            value = "Total" if (r + c) % 2 else "  total "
        elif c % 3 == 0:
            value = str(r * 0.5)
        else:
            value = f"item {r}-{c}"
        cells.append((r, c, value))
    return cells, min(totals)


def make_sheet(cells):
    sheet = qm.Book().add_sheet("Data")
    for r, c, v in cells:
        sheet.cell(r, c, v)
    return sheet


def make_readable(cells):
    foreign = [{"row": r, "column": c, "value": v, "formula": None, "data_type": "s",
                "style_id": None} for r, c, v in cells]
    return readable.Finder([{"name": "Data", "sheet_state": "visible", "merge_cells": None,
                             "cells": foreign}]).sheets[0]


@pytest.fixture(params=["Sheet", "ReadableSheet"])
def kind(request):
    return request.param


def build(kind, cells):
    return make_sheet(cells) if kind == "Sheet" else make_readable(cells)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_first_match_is_the_top_left_one(kind, seed):
    cells, first = layout(seed)
    sheet = build(kind, cells)
    for found in (sheet.find_cell_by_regex("^ *tot"), sheet.find_cell_by_regex("TOTAL")):
        assert (found.row, found.column) == first
    found = sheet.find_cell_by_str(" Total")
    assert (found.row, found.column) == min((r, c) for r, c, v in cells if v == "Total")
    assert sheet.find_cell_by_str("absent") is None
    assert sheet.find_cell_by_regex("^absent$") is None
    assert sheet.find_cell_by_letter("$c$7").value == "3.5"
    assert sheet.find_cell_by_letter("C999") is None


PATTERNS = ["item 5", r"^item \d+-[13]$", r"(?i)ITEM 3\d-7", r"total|item 42-", "nothing",
            r"\.5$", "^$", "(?-i:T)otal", r"t(?=o)", "-1"]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_lists_equal_a_python_scan_in_reading_order(kind, pattern):
    cells, _ = layout(4)
    sheet = build(kind, cells)
    rx = re.compile(pattern, re.IGNORECASE)
    expect = sorted((r, c) for r, c, v in cells
                    if rx.search(v if not re.fullmatch(r"\d+\.0", v) else v[:-2]))
    coords = [(x.row, x.column) for x in sheet.find_cells_by_regex(pattern)]
    assert coords == expect
    listed = readable.find_cells_by_regex(pattern, make_readable(cells).cells)
    assert [(x.row, x.column) for x in listed] == expect
    bounded = sheet.find_cells_for_cols_by_regex(pattern, 50)
    assert [(x.row, x.column) for x in bounded] == [rc for rc in expect if rc[0] <= 50]
    bounded = sheet.find_cells_for_rows_by_regex(pattern, 4)
    assert [(x.row, x.column) for x in bounded] == [rc for rc in expect if rc[1] <= 4]


def test_list_by_str_is_sorted_and_exact(kind):
    cells, _ = layout(5)
    sheet = build(kind, cells)
    expect = sorted((r, c) for r, c, v in cells if v.strip() == "Total")
    assert [(x.row, x.column) for x in sheet.find_cells_by_str(" Total")] == expect
    assert sheet.find_cells_by_str("TOTAL") == []


def test_ranges_and_anchors_read_the_sorted_cells(kind):
    cells, _ = layout(6)
    sheet = build(kind, cells)
    got = [(x.row, x.column) for x in sheet.get_cells_by_range(3, 5, 2, 4)]
    assert got == [(r, c) for r in range(3, 6) for c in range(2, 5)]
    assert [(x.row, x.column) for x in sheet.find_cells_range_cols(25, 25)] == [
        (r, 25) for r in range(1, ROWS + 1)]
    assert sheet.find_cells_range_rows(9, 8) == []
    markers = sheet.find_cells_multi_regex("^item 10-1$", "^item 12-")
    assert [(x.row, x.column) for x in markers] == [(10, 1), (12, 1)]
    band = sheet.find_cells_between_regex("^item 10-1$", "^item 12-")
    assert {x.row for x in band} == {10, 11, 12} and len(band) == 3 * COLS


def test_searches_follow_every_write():
    book = qm.Book()
    sheet = book.add_sheet("Data")
    for r in range(1, 3001):
        sheet.cell(r, 1, f"item {r}")
    assert len(sheet.find_cells_by_regex("^item 7$")) == 1
    held = sheet.find_cell_by_str("item 7")
    held.value = "needle"  # through a Cell handle
    assert sheet.find_cell_by_regex("^item 7$") is None
    assert sheet.find_cell_by_str("needle").row == 7
    sheet.cell(1, 1, "needle")  # an existing cell through the sheet
    sheet.cell(5000, 2, "needle")  # a new one
    assert [(x.row, x.column) for x in sheet.find_cells_by_str("needle")] == [
        (1, 1), (7, 1), (5000, 2)]
    copy = book.copy_sheet(sheet)  # shares the records
    copy.find_cell_by_str("item 9").value = "shared"
    assert sheet.find_cell_by_str("shared").row == 9
    sheet.delete_rows(1, 5)  # coordinates move
    assert [(x.row, x.column) for x in sheet.find_cells_by_str("needle")] == [(2, 1), (4995, 2)]
    assert [(x.row, x.column) for x in copy.find_cells_by_str("needle")] == [
        (1, 1), (7, 1), (5000, 2)]
    sheet.delete_cols(1, 1)
    assert [(x.row, x.column) for x in sheet.find_cells_by_regex("needle|shared")] == [
        (4995, 1)]


def test_a_finder_is_searched_after_its_source_dicts_change():
    cells = [{"row": 1, "column": 1, "value": "Total", "formula": None, "data_type": "s",
              "style_id": None}]
    sheet = readable.Finder([{"name": "D", "sheet_state": "visible", "merge_cells": None,
                              "cells": cells}]).sheets[0]
    cells[0]["value"] = "changed"  # adapted once: the finder keeps what it read
    qm.Book().add_sheet("x").cell(1, 1, "other writes elsewhere")
    assert sheet.find_cell_by_str("Total").value == "Total"
