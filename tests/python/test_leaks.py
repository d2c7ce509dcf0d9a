"""No call leaks, on its success path or on any of its error paths: each call
is repeated many times and what stays allocated afterwards is counted, by
Python allocation site (tracemalloc) and in the native heap (glibc's count of
bytes in use). A reference kept one too many (a Cell, a str, a list, an
exception) or a record never freed grows by at least one block per call."""

import ctypes
import ctypes.util
import datetime
import gc
import tempfile
import tracemalloc
from pathlib import Path

import pytest

import quillmoor
from quillmoor import readable, xlsx

ROUNDS = 200
WARM_UP = 20


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def native_heap():
    """Bytes the C allocator has handed out and not had back (small blocks
    and mmapped ones), or None off glibc."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    mallinfo2 = getattr(libc, "mallinfo2", None)
    if mallinfo2 is None:
        return None
    mallinfo2.restype = MallInfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd
    return in_use


NATIVE_HEAP = native_heap()


def leaks(call, expected_error):
    """The allocation sites that kept at least one block per call over
    ROUNDS calls, and the native heap's growth in bytes per call."""
    def once():
        if expected_error is None:
            call()
            return
        with pytest.raises(expected_error):
            call()

    for _ in range(WARM_UP):  # caches, interned names, first compiles
        once()
    # The native heap first, on its own (tracemalloc's tables live there
    # too), over two windows: a leak grows both, a cache filled late only one.
    growth = []
    for _ in range(2):
        gc.collect()
        heap_before = NATIVE_HEAP() if NATIVE_HEAP else 0
        for _ in range(ROUNDS):
            once()
        gc.collect()
        growth.append((NATIVE_HEAP() if NATIVE_HEAP else 0) - heap_before)
    tracemalloc.start(4)
    try:
        gc.collect()
        before = tracemalloc.take_snapshot()
        for _ in range(ROUNDS):
            once()
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    ignore = [tracemalloc.Filter(False, tracemalloc.__file__), tracemalloc.Filter(False, __file__, 0)]
    stats = after.filter_traces(ignore).compare_to(before.filter_traces(ignore), "traceback")
    kept = [s for s in stats if s.count_diff >= ROUNDS]
    return kept, min(growth) / ROUNDS


def cells(n=300):
    return [{"row": r, "column": 1 + r % 3, "value": f"item {r}" if r % 2 else r * 1.5,
             "formula": None, "data_type": "s" if r % 2 else "n", "style_id": None}
            for r in range(1, n + 1)]


CELLS = cells()
FOREIGN_SHEETS = [{"name": "D", "sheet_state": "visible", "merge_cells": [[1, 1, 1, 2]],
                   "cells": CELLS}]
FINDER = readable.Finder(FOREIGN_SHEETS)


def filled_book(n_rows=300):
    book = quillmoor.Book()
    sheet = book.add_sheet("Data")
    for r in range(1, n_rows + 1):
        sheet.cell(r, 1, f"item {r}")
        sheet.cell(r, 2, str(r * 1.5))
        sheet.cell(r, 3, "TRUE" if r % 2 else "2024-01-02 03:04:05")
    sheet.add_comment(1, 1, "note", "me")
    sheet.set_height_row(2, 30.0)
    return book, sheet


BOOK, SHEET = filled_book()
FILES = Path(tempfile.mkdtemp())
BOOK_FILE = xlsx.write(BOOK, FILES / "book.xlsx")
BROKEN_FILE = FILES / "broken.xlsx"
BROKEN_FILE.write_bytes(BOOK_FILE.read_bytes()[:-200])


def build_and_drop():
    book, sheet = filled_book(50)
    copy = book.copy_sheet(sheet)
    copy.delete_rows(1, 10)
    copy.delete_cols(2, 1)
    sheet.cell(3, 3).set_value_datetime(datetime.datetime(2024, 1, 2, 3, 4, 5, 6))
    sheet.cell(3, 3).set_value_number(2.5)
    book.to_json()
    book.to_dict()


class Boom(Exception):
    pass


class Exploding:
    def __getattr__(self, name):
        raise Boom(name)


def missing_field():
    readable.find_cells_by_regex("x", CELLS + [{"row": 1}])


def bad_finder():
    readable.Finder([{"name": "x", "sheet_state": "visible", "merge_cells": None,
                      "cells": CELLS + [Exploding()]}])


def set_value(value):
    SHEET.cell(1, 4).value = value


# (call, the exception it must raise or None)
CALLS = {
    "build, copy, edit, export and drop a book": (build_and_drop, None),
    "sheet searches": (lambda: (SHEET.find_cells_by_regex(r"^item 1\d$"),
                                SHEET.find_cell_by_str("item 7"),
                                SHEET.find_cells_between_regex("item 1$", "item 9$"),
                                SHEET.get_cells_by_range(1, 20, 1, 2)), None),
    "sheet search, bad pattern": (lambda: SHEET.find_cells_by_regex("("), RuntimeError),
    "sheet call, row out of range": (lambda: SHEET.cell(2**32, 1), OverflowError),
    "sheet call, argument of the wrong type": (lambda: SHEET.cell("1", 1), TypeError),
    "sheet letter, refused": (lambda: SHEET.find_cell_by_letter("12"), ValueError),
    "cell value of the wrong type": (lambda: set_value(5), TypeError),
    "cell integer out of range": (lambda: SHEET.cell(1, 4).set_value_integer(2**40),
                                  OverflowError),
    "readable searches": (lambda: (readable.find_cells_by_regex(r"^item", CELLS),
                                   readable.find_cells_range_rows(1, 100, CELLS),
                                   readable.find_values_by_col_rows(2, [1, 2], CELLS)), None),
    "readable search, bad pattern": (lambda: readable.find_cells_by_regex("(", CELLS),
                                     RuntimeError),
    "readable search, foreign cell without a field": (missing_field, KeyError),
    "readable search, cells not a list": (lambda: readable.find_cells_by_regex("x", tuple(CELLS)),
                                          TypeError),
    "finder": (lambda: readable.Finder(FOREIGN_SHEETS).find_sheet_by_name("D")
               .find_cell_by_str("item 7"), None),
    "finder, foreign cell that raises": (bad_finder, Boom),
    "finder sheet search, bad pattern": (lambda: FINDER.sheets[0].find_cells_by_regex("["),
                                         RuntimeError),
    "finder sheet pattern, bad pattern": (lambda: FINDER.find_sheet_by_regex("("), RuntimeError),
    "read_book": (lambda: xlsx.read_book(BOOK_FILE), None),
    "read_book, damaged file": (lambda: xlsx.read_book(BROKEN_FILE), xlsx.UnreadableFileError),
}


@pytest.mark.parametrize("name", CALLS)
def test_no_call_keeps_what_it_allocated(name):
    call, expected_error = CALLS[name]
    kept, native_per_call = leaks(call, expected_error)
    assert kept == [], "\n".join(str(s) for s in kept[:5])
    # A leaked record, text or hit list is at least 16 bytes a call.
    assert native_per_call < 16, f"{native_per_call:.1f} native bytes kept per call"


def test_the_counts_see_a_leak():
    hoard = []
    kept, _ = leaks(lambda: hoard.append(SHEET.cell(1, 1)), None)
    assert kept, "a Cell kept per call went unseen"
    native = []
    if NATIVE_HEAP:
        _, per_call = leaks(lambda: native.append(ctypes.create_string_buffer(4096)), None)
        assert per_call >= 4096
