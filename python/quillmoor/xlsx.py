"""Spreadsheet files in and out: ``.xlsx`` from a workbook, foreign sheets from a file.

    quillmoor.xlsx.write(book, "report.xlsx")            # Book, Service or JSON document
    finder = readable.Finder(quillmoor.xlsx.read_sheets("report.xlsx"))
    finder = quillmoor.xlsx.read_finder("report.xlsx")     # the same Finder, faster
    book = quillmoor.xlsx.read_book("report.xlsx")         # an editable Book again
    for result in quillmoor.xlsx.search_files(["reports/"], "^total"): ...

``write`` is native (the extension ``quillmoor._xlsx``): it releases the
interpreter lock, keeps its memory flat, and raises ``ValueError`` naming
anything that does not fit an Excel sheet rather than dropping it.
``read_sheets`` gives each worksheet as an ``XlsxSheet`` of ``XlsxCell``
values ready for ``quillmoor.readable``; ``read_finder`` builds the same
``Finder`` without a Python object per cell, ``read_book`` an editable
``Book`` with formulas, layout and comments. ``search_file`` searches one file
without keeping its cells and reports a file it cannot read in its
``FileResult`` instead of raising; ``search_files`` searches files and folders,
over any ``concurrent.futures.Executor`` when one is given.

.xlsx and .xlsm files are read by the extension's own reader, with nothing
else installed; .xlsb, .xls and .ods files need python-calamine
(``pip install quillmoor[xlsx]``), ``read_sheets(path, engine="openpyxl")``
needs openpyxl. A file that is not a spreadsheet read here raises
``UnreadableFileError``.
"""

from __future__ import annotations

import functools
import gc
import importlib
import itertools
import operator
import os
import re
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, NamedTuple

from quillmoor import _files, readable

if TYPE_CHECKING:
    import concurrent.futures  # an annotation: the callers bring their executor
    from pathlib import Path  # an annotation: write imports it when called

    from quillmoor import Book

__all__ = ["write", "read_sheets", "read_finder", "read_book", "sheet_names", "XlsxCell", "XlsxSheet",
           "search_file", "search_files", "spreadsheet_files", "check_patterns", "Hit",
           "FileResult", "SPREADSHEET_SUFFIXES", "UnreadableFileError"]

# Excel's sheet limits (rows and columns count from 1 here).
MAX_ROW = 1_048_576
MAX_COLUMN = 16_384
MAX_TEXT = 32_767  # characters in one cell
MAX_SHEET_NAME = 31  # UTF-16 code units
# What Excel refuses in a sheet name, and what a name in workbook.xml cannot
# carry exactly: the control characters (XML 1.0 cannot hold most of them, and
# a reader turns tab, line feed and carriage return in an attribute into
# blanks), U+FFFE, U+FFFF and lone surrogates (no UTF-8 for them).
_BAD_NAME_CHARS = re.compile(r"[\[\]:*?/\\\x00-\x1f\ufffe\uffff\ud800-\udfff]")


def _utf16_len(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def _truncate(text: str, limit: int) -> str:
    while _utf16_len(text) > limit:
        text = text[:-1]
    return text


def sheet_names(names: Iterable[str]) -> list[str]:
    """Excel-safe sheet names for ``names``, in order; the same input always gives the same names.

    Each of ``[ ] : * ? / \\``, the control characters U+0000 to U+001F (tab
    and line feed among them), U+FFFE, U+FFFF and lone surrogates becomes
    ``_``, so that a name reads back as it is returned; leading and trailing apostrophes
    are dropped; an empty result becomes ``SheetN`` (N the position from 1), and
    the reserved name History becomes ``History_``. Names are cut to 31 UTF-16
    code units. A name equal to an earlier one, ignoring case, gets the first
    free suffix `` (2)``, `` (3)`` ... (the base is cut so the whole stays
    within 31 units).
    """
    used: set[str] = set()
    out: list[str] = []
    for position, name in enumerate(names, 1):
        base = _BAD_NAME_CHARS.sub("_", name).strip("'")
        if not base:
            base = f"Sheet{position}"
        if base.casefold() == "history":
            base += "_"
        candidate = _truncate(base, MAX_SHEET_NAME).rstrip("'") or f"Sheet{position}"
        n = 2
        while candidate.casefold() in used:
            suffix = f" ({n})"
            candidate = _truncate(base, MAX_SHEET_NAME - len(suffix)) + suffix
            n += 1
        used.add(candidate.casefold())
        out.append(candidate)
    return out


def _document_text(source: Any) -> str | bytes:
    """The workbook JSON document text of ``source``."""
    if isinstance(source, (str, bytes)):
        return source
    if isinstance(source, Mapping):
        import json

        return json.dumps(_sorted_cells(source), ensure_ascii=False, separators=(",", ":"),
                          allow_nan=False)
    to_json = getattr(source, "to_json", None)
    if callable(to_json):
        text = to_json()
        if isinstance(text, (str, bytes)):
            return text
    to_dict = getattr(source, "to_dict", None)
    if callable(to_dict):
        return _document_text(to_dict())
    raise TypeError(
        f"expected a Book, a Service, a workbook document dict or its JSON text, "
        f"not {type(source).__name__!r}")


def _sorted_cells(document: Mapping[str, Any]) -> Mapping[str, Any]:
    # The writer takes cells sorted by row, then column, as to_json writes them;
    # a hand-made dict may hold them in any order.
    sheets = document.get("sheets")
    if not isinstance(sheets, list):
        return document
    out = []
    for sheet in sheets:
        cells = sheet.get("cells") if isinstance(sheet, Mapping) else None
        if isinstance(cells, list):
            try:
                places = [(c["row"], c["column"]) for c in cells]
                if places != sorted(places):
                    order = sorted(range(len(cells)), key=places.__getitem__)
                    sheet = {**sheet, "cells": [cells[i] for i in order]}
            except (TypeError, KeyError):
                pass  # the writer names what is wrong
        out.append(sheet)
    return {**document, "sheets": out}


def write(source: Any, path: str | os.PathLike[str]) -> Path:
    """Write a workbook as a real ``.xlsx`` file and return its path.

    ``source`` is a ``Book`` or a ``Service``, read straight from its records
    (no JSON document is made: each sheet is read under its lock, as
    ``to_json`` reads it), or a workbook JSON document: as a dict (what
    ``to_dict()`` returns or ``json.load`` reads), as its text (``str`` or
    ``bytes``, what ``to_json()`` returns), or any object with ``to_json()``.
    Every input of the same workbook gives the same file. One native writer
    (libxlsxwriter in constant-memory mode; a document text is read piece by
    piece) does the work with the interpreter lock released, so several
    files can be written at once from threads, and memory stays bounded
    however large the sheets.

    What is written, sheet by sheet in document order:

    - cell values with their types: texts, numbers (integers too), booleans,
      and date-times (data type "d") as Excel dates with a date format;
      date-times before 1900 or after 9999 cannot be Excel dates and are
      written as their text. Empty cells are skipped;
    - numbers exactly: each as the shortest text that reads back as the same
      double (negative zero too), whatever the locale;
    - texts exactly: the characters XML cannot hold (NUL and the other
      control characters but tab and line feed, carriage return, U+FFFE,
      U+FFFF) as Excel's ``_xHHHH_`` escapes, and a text that itself spells
      such an escape (``_x0041_``) with its ``_`` escaped (``_x005F_x0041_``),
      as Excel writes them; Excel and python-calamine decode them (openpyxl
      returns inline texts as the file holds them, escapes undecoded);
    - formulas, with the cell's value as the cached result;
    - merged ranges, reversed bounds put in order; repeated ranges and
      single-cell ranges are skipped, and so is a range that overlaps one
      written before it in the sheet's list (Excel would have to repair the
      file): the first of overlapping ranges wins; every cell is written, so
      the top-left value shows in the merged area;
    - the sheet's default row height and column width, row heights, column
      widths, hidden rows and columns, outline levels;
    - comments with their authors; several comments on one cell become one
      note (texts joined by a blank line, distinct authors joined by ", ");
    - sheet states "hidden" and "veryHidden" (any other state is visible).
      Excel needs one visible sheet: when every sheet is hidden the first is
      kept visible. The first visible sheet is the active one;
    - sheet names made Excel-safe by ``sheet_names`` (deterministic: bad
      characters become ``_``, names cut to 31 characters, case-insensitive
      duplicates numbered " (2)", " (3)" ...). Formulas are not rewritten
      for renamed sheets.

    Style identifiers and hidden values have no Excel counterpart and are not
    written. A cell, merged range, comment or dimension outside Excel's sheet
    (row 0, column 0, beyond row 1,048,576 or column 16,384), a text longer
    than 32,767 characters or a column width beyond Excel's 255 raises
    ``ValueError`` rather than being dropped or changed, as
    does a text that is not a workbook document or whose cells are out of row
    order (the message names the place, as a JSON pointer such as
    ``/sheets/0/cells/17/row``, and what was expected). A file that cannot be
    written raises ``OSError`` naming ``path``. The file is written beside
    ``path`` under a temporary name and renamed once complete: after a failure
    no new file is left and an existing file at ``path`` is untouched.
    """
    from pathlib import Path

    from quillmoor import _quillmoor, _xlsx

    out = Path(path)
    if isinstance(source, (_quillmoor.Book, _quillmoor.Service)):
        _xlsx.write(source, out, sheet_names)   # read from its records, no document text
    else:
        _xlsx.write(_document_text(source), out, sheet_names)
    return out


# ---- reading files ---------------------------------------------------------------


class XlsxCell(NamedTuple):
    """One non-empty cell of a file, with every field ``quillmoor.readable`` reads."""

    row: int
    column: int
    value: Any  # the cell's value; for a formula cell, the result the file cached for it
    formula: str | None  # the formula text ("=SUM(A1:A3)"), or None
    data_type: str  # "s" text, "n" number, "b" boolean, "d" date-time, "f" formula, "e" error
    style_id: str | None  # the style id as text, None for the default style


@dataclass(frozen=True, slots=True)
class XlsxSheet:
    """One worksheet of a file, ready for ``readable.Finder``."""

    name: str
    sheet_state: str
    merge_cells: list[list[int]]  # [min_row, max_row, min_col, max_col] per merged range
    cells: list[XlsxCell]


@functools.cache
def _calamine_types() -> dict[type, str]:
    """What calamine hands over, by Python type, as data type codes."""
    import datetime  # not for the command line's start: its .xlsx searches need none

    return {str: "s", float: "n", int: "n", bool: "b", datetime.datetime: "d",
            datetime.date: "d", datetime.time: "d", datetime.timedelta: "d"}


def _calamine() -> Any:
    try:
        import python_calamine
    except ImportError as e:
        raise ImportError(
            "quillmoor.xlsx.read_sheets needs python-calamine: pip install 'quillmoor[xlsx]'") from e
    return python_calamine


@contextmanager
def _gc_paused() -> Iterator[None]:
    # A million new tuples would set off the cyclic collector again and again
    # (each pass walking every tuple made so far); tuples of numbers and texts
    # can form no cycle, so it waits until the list is built.
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _sheet_state(calamine: Any, visible: Any) -> str:
    states = calamine.SheetVisibleEnum  # members compare equal but do not hash
    if visible == states.Hidden:
        return "hidden"
    if visible == states.VeryHidden:
        return "veryHidden"
    return "visible"


def _midnight(day: Any) -> Any:
    import datetime

    return datetime.datetime(day.year, day.month, day.day) if type(day) is datetime.date else day


def _grid_cells(grid: list[list[Any]], top: int, left: int) -> list[XlsxCell]:
    """The non-empty cells of a calamine grid whose first value sits at (top, left), row by row.

    Built without a Python loop per cell: the row and column numbers, values
    and type codes are zipped by iterators in C and each tuple becomes an
    ``XlsxCell`` through ``tuple.__new__`` (no ``__init__`` call).
    """
    values = list(itertools.chain.from_iterable(grid))
    types = list(map(_calamine_types().get, map(type, values), itertools.repeat("s")))
    # A date-only cell is a date-time at midnight; only the "d" cells are visited.
    for i in itertools.compress(itertools.count(), map(operator.eq, types, itertools.repeat("d"))):
        values[i] = _midnight(values[i])
    lengths = list(map(len, grid))
    rows = itertools.chain.from_iterable(map(itertools.repeat, itertools.count(top), lengths))
    cols = itertools.chain.from_iterable(
        map(range, itertools.repeat(left), [left + n for n in lengths]))
    fields = zip(rows, cols, values, itertools.repeat(None), types, itertools.repeat(None))
    present = map(operator.ne, values, itertools.repeat(""))  # calamine's empty cells are ""
    with _gc_paused():
        return list(map(tuple.__new__, itertools.repeat(XlsxCell),
                        itertools.compress(fields, present)))


def _worksheet_metadata(calamine: Any, workbook: Any,
                        wanted: Callable[[str], bool] | None = None) -> Iterator[Any]:
    """The metadata of each worksheet of a calamine workbook (those ``wanted`` accepts)."""
    for meta in workbook.sheets_metadata:
        if meta.typ != calamine.SheetTypeEnum.WorkSheet:
            continue  # chart, dialog and macro sheets hold no cells
        if wanted is None or wanted(meta.name):
            yield meta


class UnreadableFileError(ValueError):
    """A file that is not a spreadsheet this module can read.

    ``path`` is the file, ``reason`` one line saying what is wrong with it
    ("password-protected workbook", "truncated archive", "sheet 'Data': XML
    malformed at byte 812", "sheet 'Data': cell B7: shared string 9 of 4"...);
    ``str()`` gives both. A file that cannot be opened at all raises
    ``OSError`` (``FileNotFoundError`` for a missing one) instead.
    """

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"{path}: {reason}")
        self.path = path
        self.reason = reason


# The files the extension's own reader reads; calamine reads the others.
_NATIVE_SUFFIXES = (".xlsx", ".xlsm")


def _is_native(path: str) -> bool:
    return path.lower().endswith(_NATIVE_SUFFIXES)


def _native_read(call: Callable[..., Any], path: str, *args: Any) -> Any:
    """``call(path, *args)`` of the extension's reader: its result, or the reason it gave raised."""
    result = call(path, *args)
    if isinstance(result, str):
        raise UnreadableFileError(path, result)
    return result


@contextmanager
def _calamine_errors(path: str) -> Iterator[None]:
    """What calamine raises for a file it cannot read, as ``UnreadableFileError``."""
    try:
        yield
    except (OSError, ImportError, MemoryError, UnreadableFileError):
        raise
    except Exception as e:  # noqa: BLE001 - reported, with calamine's own words
        text = " ".join(str(e).split()) or type(e).__name__
        raise UnreadableFileError(path, f"not a spreadsheet file ({text})") from e


def _calamine_worksheets(path: str | os.PathLike[str],
                         wanted: Callable[[str], bool] | None = None) -> Iterator[tuple[Any, Any]]:
    """(metadata, sheet) for each worksheet calamine reads in a file (those ``wanted`` accepts)."""
    calamine = _calamine()
    path = os.fspath(path)
    open(path, "rb").close()  # OSError naming the path for a file that cannot be opened
    with _calamine_errors(path):
        workbook = calamine.CalamineWorkbook.from_path(path)
        try:
            for meta in _worksheet_metadata(calamine, workbook, wanted):
                yield meta, workbook.get_sheet_by_name(meta.name)
        finally:
            workbook.close()


def _merges(sheet: Any) -> list[list[int]]:
    return [[r0 + 1, r1 + 1, c0 + 1, c1 + 1]
            for (r0, c0), (r1, c1) in sheet.merged_cell_ranges or []]


def _calamine_sheets(path: str | os.PathLike[str],
                     wanted: Callable[[str], bool] | None = None) -> Iterator[XlsxSheet]:
    """The worksheets of a file read by calamine, one at a time (those ``wanted`` accepts)."""
    calamine = _calamine()
    for meta, sheet in _calamine_worksheets(path, wanted):
        with _calamine_errors(os.fspath(path)):
            start = sheet.start
            grid = [] if start is None else sheet.to_python()
            merges = _merges(sheet)
        cells = [] if start is None else _grid_cells(grid, start[0] + 1, start[1] + 1)
        yield XlsxSheet(meta.name, _sheet_state(calamine, meta.visible), merges, cells)


def read_finder(path: str | os.PathLike[str]) -> readable.Finder:
    """``readable.Finder(read_sheets(path))``, built without a Python object per cell.

    The same sheets, cells, data types and merged ranges as that Finder.
    An .xlsx or .xlsm file is read by the extension's own reader, a window
    of each sheet's XML at a time with the interpreter lock released: the
    memory it takes is that of the cells, plus a few MiB. The other formats
    come from calamine's rows of values. Raises what ``read_sheets`` raises.
    """
    path = _file_path(path)
    if _is_native(path):
        # The native reader opens the file itself, and raises the OSError
        # naming it.
        finder: readable.Finder = _native_read(_files.xlsx_finder, path)
        return finder
    _readable_path(path)
    sheets: list[tuple[Any, ...]] = []
    calamine = _calamine()
    for meta, sheet in _calamine_worksheets(path):
        with _calamine_errors(path):
            start = sheet.start
            grid = [] if start is None else sheet.to_python()
            merges = _merges(sheet)
        top, left = (1, 1) if start is None else (start[0] + 1, start[1] + 1)
        sheets.append((meta.name, _sheet_state(calamine, meta.visible), merges, grid, top, left))
    return _files.grid_finder(sheets)


def read_book(path: str | os.PathLike[str]) -> Book:
    """An editable ``Book`` of the worksheets of an ``.xlsx`` or ``.xlsm`` file.

    Each worksheet becomes a sheet of the new book, in the workbook's order,
    with its name and state ("visible", "hidden" or "veryHidden"); chart,
    dialog and macro sheets are skipped. A sheet holds:

    - its cells with their values as a ``Book`` holds them: texts ("s"),
      numbers ("n": an ``Integer`` when whole and within 32 bits, else a
      ``Number``), booleans ("b") and date-times ("d", to the millisecond),
      read as ``read_sheets`` reads them (python-calamine's rules: error
      cells and empty texts hold no value). A time of day or a duration,
      which a ``Book`` cannot hold as such, becomes the text ``str()`` gives
      its Python object ("06:30:00"), with data type "d";
    - formulas: a cell with a formula has it as ``formula`` ("=" in front)
      and data type "f", and the result the file cached for it as its value
      (no value when that is empty or an error). Of cells that share one
      formula written once (Excel's shared formulas), only the first has it:
      the others hold their cached values;
    - merged ranges, in file order, each as (top, bottom, left, right);
    - row heights, hidden rows, outline levels and collapsed rows; column
      widths, hidden columns, outline levels and collapsed columns; the
      default row height, and the default column width: the width at least
      half of the sheet's columns have with nothing else said of them (the
      writer gives it to every column without a width of its own), else the
      sheet's default column width (Excel's 15 and 8.43 when the file gives
      none);
    - comments with their authors, in file order.

    The file is read by the extension's own reader, a window of each
    sheet's XML at a time, with the interpreter lock released; the cells go
    straight into the book's records, without a Python object per cell.

    ``read_book(write(book, path)).to_json() == book.to_json()`` holds for
    every ``Book`` within what a file holds. What does not come back:

    - style ids and hidden values (not written);
    - empty cells (no value and no formula), and numbers that are not finite
      (not written);
    - a data type that is not the code of the cell's value ("s" on a number,
      left by ``cell(row, col)``): it comes back as the value's own code, "f"
      on a formula cell;
    - whether a number was an ``Integer`` or a ``Number``: a file holds one
      kind of number, so a whole ``Number`` within 32 bits (5.0) comes back
      as the ``Integer`` 5 (negative zero stays a ``Number``);
    - date-times below the millisecond (rounded to it), and date-times
      before 1900 or after 9999, written as texts and read back so;
    - a formula's spelling without a leading "=" (it comes back with one);
    - column widths off Excel's pixel grid: a width is kept as the pixels it
      takes (7 a character plus 5 of padding), and comes back as the
      shortest decimal of those pixels (the smallest if several): 22.5, 10
      and every multiple of 0.5 from 1 on come back exactly, 22.55 comes back
      as 22.5. A width of 0 or less, and a hidden column of width 8.43
      (Excel's default), comes back as 0;
    - a row or column dimension with nothing to tell (the default height or
      width, not hidden, level 0, not collapsed), a row of height 0 (written
      as hidden, with the default height), and outline levels above 7
      (written as 7);
    - merged ranges as ``write`` leaves them: reversed bounds put in order,
      single cells, repeats and overlapping ranges dropped;
    - several comments on one cell: they come back as one (texts joined by
      a blank line, distinct authors by ", "), and comments come back
      ordered by row, then column;
    - sheet names as ``sheet_names`` makes them Excel-safe, states other
      than "hidden" and "veryHidden" (visible), and a first sheet kept
      visible when every sheet was hidden.

    Raises what ``read_finder`` raises: the ``OSError`` naming a file that
    cannot be opened (``FileNotFoundError`` for a missing one),
    ``UnreadableFileError`` for a file that is not a workbook read here
    (damaged, truncated, password-protected, or not an .xlsx or .xlsm file
    at all: .xls, .xlsb and .ods files are not read here, whatever their
    name).
    """
    # The native reader opens the file itself, and raises the OSError naming it.
    book: Book = _native_read(_files.xlsx_book, _file_path(path))
    return book


def _formula_text(value: Any) -> str:
    # Plain formulas are texts; array and data-table formulas are objects.
    text = getattr(value, "text", None)
    return str(value if text is None else text)


def _openpyxl_sheets(path: str | os.PathLike[str]) -> list[XlsxSheet]:
    import openpyxl  # type: ignore[import-untyped]

    workbook = openpyxl.load_workbook(path)
    cached = None
    try:
        sheets = []
        for ws in workbook.worksheets:
            cells = []
            # The stored cells only: iter_rows() would make a cell for every
            # coordinate of the used rectangle.
            for (row, col), c in sorted(ws._cells.items()):
                value = c.value
                if value is None:
                    continue
                formula = None
                if c.data_type == "f":
                    formula = _formula_text(value)
                    if cached is None:
                        cached = openpyxl.load_workbook(path, data_only=True)
                    value = cached[ws.title].cell(row, col).value
                style_id = str(c.style_id) if c.has_style else None
                cells.append(XlsxCell(row, col, value, formula, c.data_type, style_id))
            merges = [[r.min_row, r.max_row, r.min_col, r.max_col] for r in ws.merged_cells.ranges]
            sheets.append(XlsxSheet(ws.title, ws.sheet_state, merges, cells))
        return sheets
    finally:
        workbook.close()
        if cached is not None:
            cached.close()


def read_sheets(path: str | os.PathLike[str], *,
                engine: Literal["calamine", "openpyxl"] = "calamine") -> list[XlsxSheet]:
    """The worksheets of a spreadsheet file as foreign sheets: ``Finder(read_sheets(path))``.

    Each sheet keeps its name, its state ("visible", "hidden" or
    "veryHidden"), its merged ranges and its non-empty cells ordered by row,
    then column. Chart, dialog and macro sheets are skipped. The cells carry
    every field the readable side reads (row, column, value, formula,
    data_type, style_id), so the result goes straight into ``readable.Finder``
    or any ``readable`` search function.

    ``engine="calamine"`` (the default) gives each cell's value as
    python-calamine gives it: .xlsx and .xlsm files are read by the
    extension's own reader (no other library needed), .xlsb, .xls and .ods
    files by python-calamine (the ``xlsx`` extra). Values keep their types:
    texts (data type "s"), numbers ("n", as float), booleans ("b"),
    date-times ("d"; a date-only cell becomes a datetime at midnight, times of
    day and durations stay ``datetime.time`` and ``datetime.timedelta``).
    Formulas are not given (a formula cell holds the result the file cached
    for it, with ``formula`` None), nor style ids (always None) or comments;
    error cells such as #DIV/0! and empty-text cells are left out like empty
    cells. Merged ranges come from .xlsx and .xls files only (none for .xlsb
    and .ods).

    ``engine="openpyxl"`` (much slower; .xlsx and .xlsm only)
    gives what calamine does not: a formula cell has ``formula`` set and data
    type "f" with its cached result as ``value``, error cells keep their text
    with data type "e", and style ids are kept.

    A file that cannot be opened raises, before any engine is asked, the
    ``OSError`` that names it (``FileNotFoundError``, ``IsADirectoryError``,
    ``PermissionError``); a path that is not a ``str`` or an ``os.PathLike``
    of one raises ``TypeError``. A file that is not a spreadsheet read here
    (damaged, truncated, password-protected: its ``reason`` says which)
    raises ``UnreadableFileError``; ``ImportError`` names the extra when the
    engine a format needs is not installed.

    ``read_finder(path)`` gives ``readable.Finder(read_sheets(path))``
    without making these objects, several times faster.
    """
    if engine not in ("calamine", "openpyxl"):
        raise ValueError(f"engine must be 'calamine' or 'openpyxl', not {engine!r}")
    path = _readable_path(path)
    if engine == "openpyxl":
        return _openpyxl_sheets(path)
    if _is_native(path):
        with _gc_paused():
            return [XlsxSheet(name, state, merges, cells) for name, state, merges, cells
                    in _native_read(_files.xlsx_read, path, XlsxCell)]
    return list(_calamine_sheets(path))


# ---- searching many files --------------------------------------------------------

SPREADSHEET_SUFFIXES = (".xlsx", ".xlsm", ".xlsb", ".xls", ".ods")


@dataclass(frozen=True, slots=True)
class Hit:
    """One matching cell of a searched file."""

    sheet: str
    cell: str  # letter coordinate, such as B7
    row: int
    column: int
    value: str  # the value text the pattern matched


@dataclass(frozen=True, slots=True)
class FileResult:
    """The outcome of searching one file: its hits, or why it could not be searched."""

    path: str
    hits: list[Hit]
    error: str | None = None  # one line; hits is then empty


def spreadsheet_files(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]
                      ) -> list[str]:
    """The files to search for ``paths``, in a stable order.

    A file is taken as given, whatever its name. A folder is walked
    recursively (symbolic links to folders are not followed) for files named
    ``*.xlsx``, ``*.xlsm``, ``*.xlsb``, ``*.xls`` or ``*.ods`` (any case),
    leaving out Excel's ``~$`` lock files; they come in the order of their
    paths, sorted folder by folder. A path that does not exist is kept, so
    that searching it reports it. A single ``str`` or ``os.PathLike`` is
    one path (not a sequence of one-letter paths).
    """
    found: list[str] = []
    for given in _path_list(paths):
        path = _file_path(given)
        if not os.path.isdir(path):
            found.append(path)
            continue
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(files):
                if name.lower().endswith(SPREADSHEET_SUFFIXES) and not name.startswith("~$"):
                    file = os.path.join(folder, name)
                    # The current folder's files are named as ripgrep names them: "a/b.xlsx".
                    found.append(os.path.normpath(file) if path == "." else file)
    return found


def _sheet_filter(regex: str | None) -> Callable[[str], bool] | None:
    if regex is None:
        return None

    def wanted(name: str) -> bool:
        # The Finder's own sheet pattern (case-sensitive, unanchored) on a
        # one-sheet Finder that holds only the name.
        finder = readable.Finder([{"name": name, "sheet_state": "visible", "merge_cells": [],
                                   "cells": []}])
        return finder.find_sheet_by_regex(regex) is not None

    return wanted


def check_patterns(pattern: str, sheet: str | None = None,
                   between: tuple[str, str] | None = None) -> None:
    """Raise ``RuntimeError`` naming the first of the patterns that does not compile."""
    probe = [{"row": 1, "column": 1, "value": "", "formula": None, "data_type": "s",
              "style_id": None}]
    named = [("pattern", pattern)] + [("marker", m) for m in between or ()]
    for what, text in named:
        try:
            readable.find_cell_by_regex(text, probe)
        except RuntimeError as e:
            raise RuntimeError(f"{what} {text!r} does not compile: {e}") from None
    wanted = _sheet_filter(sheet)
    if wanted is not None:
        try:
            wanted("")
        except RuntimeError as e:
            raise RuntimeError(f"sheet pattern {sheet!r} does not compile: {e}") from None


# The last few checked (pattern, sheet, between): many files are searched
# with the same ones, and each search checks its arguments.
_checked_patterns = functools.lru_cache(maxsize=32)(check_patterns)


def _search_arguments(pattern: Any, sheet: Any, between: Any) -> tuple[str, str] | None:
    """Check a search's arguments before any file is read; ``between`` as a tuple.

    ``TypeError`` for a pattern or sheet pattern that is not a ``str``, or a
    ``between`` that is not a tuple or list of two ``str``; ``ValueError``
    for one of another length; ``RuntimeError`` for a pattern that does not
    compile (see ``check_patterns``).
    """
    if not isinstance(pattern, str):
        raise TypeError(f"pattern must be a str, not {type(pattern).__name__}")
    if sheet is not None and not isinstance(sheet, str):
        raise TypeError(f"sheet must be a str or None, not {type(sheet).__name__}")
    pair: tuple[str, str] | None = None
    if between is not None:
        if not isinstance(between, (tuple, list)):
            raise TypeError("between must be a pair (before, after) of str, "
                            f"not {type(between).__name__}")
        if len(between) != 2:
            raise ValueError("between must be a pair (before, after) of str, "
                             f"not {len(between)} item{'s' * (len(between) != 1)}")
        for marker in between:
            if not isinstance(marker, str):
                raise TypeError(f"between must hold two str, not {type(marker).__name__}")
        pair = (between[0], between[1])
    _checked_patterns(pattern, sheet, pair)
    return pair


def _file_path(path: Any) -> str:
    """``path`` (a ``str`` or an ``os.PathLike`` of one) as a ``str``; ``TypeError`` otherwise."""
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError(f"a path must be a str or os.PathLike[str], not {type(text).__name__}")
    return text


def _path_list(paths: Any) -> Iterable[Any]:
    """The paths of ``paths``, where a single ``str`` or ``os.PathLike`` is one path."""
    if isinstance(paths, (str, os.PathLike)):
        return [paths]
    if isinstance(paths, bytes):
        raise TypeError("paths must be a str, an os.PathLike[str] or an iterable of them, "
                        "not bytes")
    given: Iterable[Any] = paths
    return given


def _readable_path(path: Any) -> str:
    """``path`` as a ``str``, once it opens for reading: else the ``OSError`` naming it."""
    text = _file_path(path)
    with open(text, "rb"):
        pass
    return text


def _open_failure(error: OSError) -> str:
    """Why a file could not be opened, in the words of ``FileResult.error``."""
    if isinstance(error, FileNotFoundError):
        return "no such file or folder"
    if isinstance(error, IsADirectoryError):
        return "is a folder"
    return error.strerror or str(error)


def importable(module: str) -> bool:
    """Whether ``module`` (an optional dependency) can be imported here."""
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True


def _search_sheet(ws: XlsxSheet, pattern: str, between: tuple[str, str] | None) -> list[Hit]:
    cells: list[Any] = ws.cells
    if between is not None:
        cells = readable.find_cells_between_regex(between[0], between[1], cells)
    return [Hit(ws.name, c.letter, c.row, c.column, c.value)
            for c in readable.find_cells_by_regex(pattern, cells)]


def _grid_hits(path: str, pattern: str,
               wanted: Callable[[str], bool] | None) -> Iterator[tuple[str, list[Hit]]]:
    """The hits of ``pattern`` in each worksheet calamine reads (those ``wanted`` accepts).

    The values of each sheet's grid go to the native search as they are
    (``_files.search_grid``): the same value texts as ``_calamine_sheets`` gives,
    without an ``XlsxCell`` per cell.
    """
    for meta, sheet in _calamine_worksheets(path, wanted):
        with _calamine_errors(os.fspath(path)):
            start = sheet.start
            grid = None if start is None else sheet.to_python()
        found = [] if grid is None or start is None else \
            _files.search_grid(pattern, grid, start[0] + 1, start[1] + 1)
        yield meta.name, [Hit(meta.name, *cell) for cell in found]


def search_file(path: str | os.PathLike[str], pattern: str, *, sheet: str | None = None,
                between: tuple[str, str] | None = None) -> FileResult:
    """Search one file: the cells whose value text matches ``pattern``.

    ``pattern`` is matched case-insensitively anywhere in each cell's value
    text, as ``readable.find_cells_by_regex`` does. ``sheet`` keeps only the
    sheets whose name it matches (case-sensitive, unanchored, as
    ``Finder.find_sheet_by_regex``); the others are not even read. ``between``,
    a pair (before, after) of patterns, keeps in each sheet only the rows from
    the first cell matching before to the first cell after it matching after,
    both rows included, all columns (as ``find_cells_between_regex``; no
    before marker: nothing; no after marker: to the last row).

    The cells are those ``read_sheets`` gives, and hits come sheet by sheet
    in file order, then by row and column. A file that cannot be read gives
    a ``FileResult`` with ``error`` set (one line) instead of raising; a
    pattern that does not compile raises ``RuntimeError`` before the file is
    opened.

    The cells never become Python objects of their own: an .xlsx or .xlsm
    file is read by the extension's own reader a window of XML at a time,
    each window searched as it is read and only its hits kept, so the memory
    a search takes does not grow with the size of the sheets; the ``Hit``
    objects are made natively too. The other formats are read by calamine,
    whose values go straight to a native search.

    Arguments are checked before the file is opened: ``TypeError`` for a
    path, pattern or sheet pattern of the wrong type or a ``between`` that
    is not a tuple or list of two ``str``, ``ValueError`` for one of another
    length.
    """
    between = _search_arguments(pattern, sheet, between)
    path = _file_path(path)
    if _is_native(path):
        # The native reader opens the file itself (once) and names what it
        # cannot read: the path of most searches, kept short.
        before, after = (None, None) if between is None else between
        try:
            found: list[Hit] | str = _files.xlsx_search(path, pattern, sheet, before, after, Hit)
        except OSError as e:
            return FileResult(path, [], _open_failure(e))
        if isinstance(found, str):
            return FileResult(path, [], found)
        return FileResult(path, found)
    try:
        _readable_path(path)
    except OSError as e:
        return FileResult(path, [], _open_failure(e))
    try:
        hits = _file_hits(path, pattern, sheet, between)
    except UnreadableFileError as e:
        return FileResult(path, [], e.reason)
    except OSError as e:
        return FileResult(path, [], e.strerror or str(e))
    except ImportError as e:
        return FileResult(path, [], str(e))
    return FileResult(path, hits)


def _file_hits(path: str, pattern: str, sheet: str | None,
               between: tuple[str, str] | None) -> list[Hit]:
    """The hits of ``search_file`` in a file calamine reads, or what it raises."""
    wanted = _sheet_filter(sheet)
    hits: list[Hit] = []
    if between is None:
        for _, sheet_hits in _grid_hits(path, pattern, wanted):
            hits.extend(sheet_hits)
    else:
        for ws in _calamine_sheets(path, wanted):
            hits.extend(_search_sheet(ws, pattern, between))
    return hits


def search_files(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
                 pattern: str, *,
                 sheet: str | None = None, between: tuple[str, str] | None = None,
                 executor: concurrent.futures.Executor | None = None,
                 chunksize: int = 1) -> Iterator[FileResult]:
    """Search many spreadsheet files; one ``FileResult`` per file, in the order of the files.

    ``paths`` are files and folders, expanded by ``spreadsheet_files``
    (folders searched recursively); a single ``str`` or ``os.PathLike`` is
    one path, as ``[path]``. Each file is searched by ``search_file``
    with ``pattern``, ``sheet`` and ``between``; a file that cannot be read
    gives its result with ``error`` set and the others are still searched.

    ``executor`` runs the files: any ``concurrent.futures.Executor``, such as
    a ``ProcessPoolExecutor`` for the cores of this machine, or a cluster's
    (Dask's ``Client.get_executor()``, Ray's); each task is one file, and the
    task and its result are picklable. With ``chunksize`` above 1, a task is
    a batch of up to that many consecutive files, which pays for many small
    files; a batch closes early once its files hold 1 MiB, so that a large
    file never keeps the files after it waiting in the same task while other
    workers are idle. Without an executor,
    the files are searched here, one after the other. The results are the same either way, and come
    in file order, each as soon as it and those before it are done. The
    result is an iterator: without an executor each file is searched when
    the iterator reaches it; with one, every file is submitted at once, by
    this call.

    Every argument is checked by this call, before any file is read:
    patterns that do not compile raise ``RuntimeError``, arguments of the
    wrong type ``TypeError``, a ``between`` that is not a pair ``ValueError``
    (as ``search_file``).
    """
    between = _search_arguments(pattern, sheet, between)
    files = spreadsheet_files(paths)
    task = functools.partial(search_file, pattern=pattern, sheet=sheet, between=between)
    if executor is None:
        return map(task, files)
    if chunksize > 1:
        batch_task = functools.partial(_search_batch, pattern=pattern, sheet=sheet,
                                       between=between)
        return itertools.chain.from_iterable(
            executor.map(batch_task, list(_batches(files, chunksize))))
    return executor.map(task, files)


# A batch of files closes once its files hold this many bytes.
_BATCH_BYTES = 1 << 20


def _batches(files: list[str], chunksize: int) -> Iterator[list[str]]:
    """Consecutive files in batches of up to ``chunksize``, each closed once it holds 1 MiB."""
    batch: list[str] = []
    size = 0
    for file in files:
        batch.append(file)
        try:
            size += os.path.getsize(file)
        except OSError:
            pass  # searching it reports what is wrong
        if len(batch) >= chunksize or size >= _BATCH_BYTES:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def _search_batch(files: list[str], pattern: str, sheet: str | None,
                  between: tuple[str, str] | None) -> list[FileResult]:
    """``search_file`` for each of a batch of files, in order: one task of ``search_files``."""
    return [search_file(file, pattern, sheet=sheet, between=between) for file in files]
