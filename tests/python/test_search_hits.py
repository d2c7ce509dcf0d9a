"""Hits of searches with many results: every hit stays a full handle onto its
cell whatever happens to the result list, the other hits, the sheet or the
finder, and a list of hits searched again reads the same records."""
import gc
import re
import threading

import pytest

from quillmoor import _quillmoor as qm
from quillmoor import readable

ROWS, COLS = 700, 6  # 2,100 hits for "^item": results span several blocks


def value(r, c):
    return f"item {r}-{c}" if c % 2 else str(r * 0.5)


def expected(regex):
    rx = re.compile("(?i)" + regex)
    return [(r, c, value(r, c)) for r in range(1, ROWS + 1) for c in range(1, COLS + 1)
            if rx.search(value(r, c))]


def make_book():
    book = qm.Book()
    sheet = book.add_sheet("Data")
    for r in range(1, ROWS + 1):
        for c in range(1, COLS + 1):
            sheet.cell(r, c, value(r, c))
    return book, sheet


def make_finder():
    cells = [{"row": r, "column": c, "value": value(r, c), "formula": None,
              "data_type": "s", "style_id": None}
             for r in range(1, ROWS + 1) for c in range(1, COLS + 1)]
    return readable.Finder([{"name": "Data", "sheet_state": "visible", "merge_cells": None,
                             "cells": cells}])


def seen(cells):
    return [(c.row, c.column, c.value) for c in cells]


# Each source gives (hits of "^item", what keeps them reachable otherwise).
def sheet_hits():
    book, sheet = make_book()
    return sheet.find_cells_by_regex("^item"), (book, sheet)


def readable_sheet_hits():
    finder = make_finder()
    sheet = finder.sheets[0]
    return sheet.find_cells_by_regex("^item"), (finder, sheet)


def function_hits():
    finder = make_finder()
    cells = finder.sheets[0].cells
    return readable.find_cells_by_regex("^item", cells), (finder, cells)


SOURCES = {"Sheet": sheet_hits, "ReadableSheet": readable_sheet_hits,
           "readable function": function_hits}


@pytest.fixture(params=list(SOURCES))
def source(request):
    return SOURCES[request.param]


def test_hits_outlive_their_sheet_and_finder(source):
    hits, owners = source()
    del owners
    gc.collect()
    assert seen(hits) == expected("^item")


@pytest.mark.parametrize("keep", [[0], [-1], [0, 1023, 1024, 2047], list(range(5, 2100, 333))])
def test_hits_kept_alone_outlive_the_rest_of_their_list(source, keep):
    hits, owners = source()
    kept = [hits[i] for i in keep]
    want = [seen([h])[0] for h in kept]
    del hits, owners
    gc.collect()
    # Other lists made and dropped meanwhile must not reuse the kept ones.
    for _ in range(3):
        qm.Book().add_sheet("x").cells  # noqa: B018
    assert seen(kept) == want
    name = type(kept[0]).__name__
    assert [repr(h) for h in kept] == [
        f"{name}, Coords: Coordinate {{ row: {r}, column: {c} }}" for r, c, _ in want]


def test_function_hits_from_one_or_two_finders_outlive_them():
    # Cells of one finder's sheet (hits borrow from that sheet), of two
    # (each hit holds its record), and hits of hits (borrowed again).
    a, b = make_finder(), make_finder()
    one = readable.find_cells_by_regex("^item", a.sheets[0].cells)
    two = readable.find_cells_by_regex("^item", a.sheets[0].cells + b.sheets[0].cells)
    again = readable.find_cells_by_regex("-1$", one)
    exact = readable.find_cells_by_str("item 7-3", two)
    del a, b
    gc.collect()
    # Records of the same size made meanwhile would take the place of freed ones.
    churn = readable.Finder([{"name": "Z", "sheet_state": "visible", "merge_cells": None,
                              "cells": [{"row": r, "column": 1, "value": "zzz", "formula": None,
                                         "data_type": "s", "style_id": None}
                                        for r in range(1, 2 * ROWS * COLS)]}])
    assert seen(one) == expected("^item")
    assert seen(two) == expected("^item") * 2
    assert seen(again) == expected("^item.*-1$")
    assert seen(exact) == [(7, 3, "item 7-3")] * 2
    del churn


# A finder sheet's whole `cells` list is searched on the sheet's snapshot;
# any other list of its cells (part of it, reordered, repeated) element by
# element: the same hits in list order either way.
@pytest.mark.parametrize("shape", ["whole", "copy", "slice", "reversed", "doubled", "one short",
                                   "one from another listing", "with a hit"])
@pytest.mark.parametrize("regex", ["^item", "-1$", r"^item \d+-[13]$", "nothing"])
def test_function_over_a_finder_sheets_cells_in_any_shape(shape, regex):
    finder = make_finder()
    cells = finder.sheets[0].cells
    arg = {"whole": cells, "copy": list(cells), "slice": cells[7:1500], "reversed": cells[::-1],
           "doubled": cells + cells, "one short": cells[:-1]}.get(shape)
    if shape == "one from another listing":  # the same record, another object
        arg = list(cells)
        arg[1030] = finder.sheets[0].cells[1030]
    elif shape == "with a hit":
        arg = list(cells)
        arg[5] = finder.sheets[0].find_cell_by_regex("^item 2-1$")
    rx = re.compile("(?i)" + regex)
    assert seen(readable.find_cells_by_regex(regex, arg)) == [
        seen([c])[0] for c in arg if rx.search(c.value)]
    assert seen(readable.find_cells_by_str(" item 7-3 ", arg)) == [
        seen([c])[0] for c in arg if c.value == "item 7-3"]


def test_sheet_hits_follow_writes_and_row_deletes():
    book, sheet = make_book()
    hits = sheet.find_cells_by_regex("^item")
    hits[1500].value = "changed"
    assert sheet.get_value_cell(hits[1500].row, hits[1500].column) == "changed"
    assert sheet.find_cells_by_regex("^changed$")[0].letter == hits[1500].letter
    sheet.delete_rows(1, 10)
    assert hits[-1].row == ROWS - 10
    assert sheet.find_cells_by_regex("^item 700-5$")[0].row == ROWS - 10
    del book, sheet
    gc.collect()
    assert hits[-1].value == f"item {ROWS}-5"


def test_sheet_hits_kept_across_rebuilds_keep_their_records():
    # Sheet hits borrow their records from the search snapshot until the sheet
    # lets it go; then each hit takes its record for itself. Here every record
    # leaves the sheet, the snapshot is rebuilt twice over new records of the
    # same size, and some hits are dropped on the way.
    book, sheet = make_book()
    hits = sheet.find_cells_by_regex("^item")
    want = seen(hits)
    sheet.delete_rows(1, ROWS)
    assert sheet.find_cells_by_regex("item") == []
    del hits[1024:1500]
    del want[1024:1500]
    for r in range(1, ROWS + 1):
        for c in range(1, COLS + 1):
            sheet.cell(r, c, "zzzz zzzz")
    again = sheet.find_cells_by_regex("z")
    sheet.cell(1, 1, "other")
    assert len(sheet.find_cells_by_regex("z")) == len(again) - 1
    del again
    gc.collect()
    assert [(v, c.value) for (_, _, v), c in zip(want, hits)] == [(v, v) for _, _, v in want]
    hits[0].value = "written"  # a detached cell: the sheet does not see it
    assert hits[0].value == "written"
    assert sheet.get_value_cell(1, 1) == "other"
    del book, sheet
    gc.collect()
    assert hits[-1].value == f"item {ROWS}-5"


def test_cells_listing_is_made_of_full_handles():
    book, sheet = make_book()
    listing = sheet.cells
    assert len(listing) == ROWS * COLS
    listing[7].value = "seventh"
    del book, sheet
    gc.collect()
    assert listing[7].value == "seventh"
    assert seen(listing[:3]) == [(1, 1, "item 1-1"), (1, 2, "0.5"), (1, 3, "item 1-3")]


# Lists of thousands of cells are read on the pool unless they hold a
# foreign element: both ways, with cells made alone among block-made ones.
@pytest.mark.parametrize("copies", [1, 3])
@pytest.mark.parametrize("with_foreign", [True, False])
def test_hits_searched_again_as_a_list(source, copies, with_foreign):
    hits, owners = source()
    # Results made in blocks, a cell made alone and foreign cells, mixed, in a
    # list that is the only holder of most of its elements.
    alone = readable.find_cell_by_regex("^item 3-1$", readable.Finder(
        [{"name": "x", "sheet_state": "visible", "merge_cells": None,
          "cells": [{"row": 3, "column": 1, "value": "item 3-1", "formula": None,
                     "data_type": "s", "style_id": None}]}]).sheets[0].cells)
    foreign = {"row": 9999, "column": 1, "value": "item foreign", "formula": None,
               "data_type": "s", "style_id": None}
    mixed = []
    if isinstance(hits[0], readable.ReadableCell):
        mixed += hits[::2] * copies
    mixed += [alone, foreign, alone] if with_foreign else [alone]
    mixed[len(mixed) // 2:len(mixed) // 2] = [alone]
    del hits, owners
    gc.collect()
    found = readable.find_cells_by_regex("-1$|foreign", mixed)
    want = [(m["row"], m["column"], m["value"]) if isinstance(m, dict) else seen([m])[0]
            for m in mixed]
    want = [w for w in want if re.search("-1$|foreign", w[2])]
    assert seen(found) == want
    del mixed
    gc.collect()
    assert seen(found) == want


class Foreign:
    def __init__(self, row, column, value):
        self.row, self.column, self.value = row, column, value
        self.formula, self.data_type, self.style_id = None, "s", None


def test_list_search_reads_changed_foreign_cells_afresh():
    # Foreign cells are copied at each call: a change between two calls is
    # seen by the second, next to the read-only records of earlier hits.
    cells = [Foreign(r, 1, f"item {r}") for r in range(1, 3001)]
    hits = readable.find_cells_by_regex("^item 1", cells)
    mixed = hits + cells
    assert seen(readable.find_cells_by_regex("^changed$", mixed)) == []
    cells[2500].value = "changed"
    assert seen(readable.find_cells_by_regex("^changed$", mixed)) == [(2501, 1, "changed")]
    assert len(readable.find_cells_by_regex("^item 1", mixed)) == 2 * len(hits)


def test_list_search_while_other_threads_drop_and_remake_hits():
    finder = make_finder()
    sheet = finder.sheets[0]
    base = sheet.find_cells_by_regex("^item")
    want = expected("^item 1")
    errors = []

    def churn():
        try:
            for _ in range(30):
                local = sheet.find_cells_by_regex("^item")
                assert seen(readable.find_cells_by_regex("^item 1", local)) == want
                del local
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=churn) for _ in range(3)]
    for t in threads:
        t.start()
    for _ in range(30):
        assert seen(readable.find_cells_by_regex("^item 1", base)) == want
        base = base[1:] + base[:1]
        base.sort(key=lambda c: (c.row, c.column))
    for t in threads:
        t.join()
    assert errors == []
