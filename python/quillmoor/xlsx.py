"""Spreadsheet files in and out: ``.xlsx`` from a workbook, foreign sheets from a file.

    quillmoor.xlsx.write(book, "report.xlsx")            # Book, Service or JSON document
    finder = readable.Finder(quillmoor.xlsx.read_sheets("report.xlsx"))
    for result in quillmoor.xlsx.search_files(["reports/"], "^total"): ...

``write`` needs XlsxWriter and ``read_sheets`` python-calamine (both in
``pip install quillmoor[xlsx]``); ``read_sheets(path, engine="openpyxl")``
needs openpyxl.
"""

from __future__ import annotations

import concurrent.futures
import datetime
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
from pathlib import Path
from typing import Any, Literal, NamedTuple

from quillmoor import readable

__all__ = ["write", "read_sheets", "sheet_names", "XlsxCell", "XlsxSheet", "search_file",
           "search_files", "spreadsheet_files", "check_patterns", "Hit", "FileResult",
           "SPREADSHEET_SUFFIXES"]

# Excel's sheet limits (rows and columns count from 1 here).
MAX_ROW = 1_048_576
MAX_COLUMN = 16_384
MAX_TEXT = 32_767  # characters in one cell
MAX_SHEET_NAME = 31  # UTF-16 code units
_BAD_NAME_CHARS = re.compile(r"[\[\]:*?/\\]")
_DOCUMENT_DATETIME = re.compile(
    r"([+-]?\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?\Z")
_DATE_FORMAT = "yyyy-mm-dd hh:mm:ss"
_DATE_FORMAT_FRACTION = "yyyy-mm-dd hh:mm:ss.000"
# Excel cannot show date-times before its 1900 epoch.
_FIRST_EXCEL_DATETIME = datetime.datetime(1900, 1, 1)


def _utf16_len(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def _truncate(text: str, limit: int) -> str:
    while _utf16_len(text) > limit:
        text = text[:-1]
    return text


def sheet_names(names: Iterable[str]) -> list[str]:
    """Excel-safe sheet names for ``names``, in order; the same input always gives the same names.

    Each of ``[ ] : * ? / \\`` becomes ``_``; leading and trailing apostrophes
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


def _document(source: Any) -> Mapping[str, Any]:
    if isinstance(source, Mapping):
        document = source
    elif callable(getattr(source, "to_dict", None)):
        document = source.to_dict()
    else:
        raise TypeError(
            f"expected a Book, a Service or a workbook document dict, not {type(source).__name__!r}")
    if not isinstance(document.get("sheets"), list):
        raise ValueError("not a workbook document: it has no list of 'sheets'")
    return document


def _datetime(text: str) -> datetime.datetime | None:
    """The document's date-time text as a datetime Excel can show, or None."""
    m = _DOCUMENT_DATETIME.match(text)
    if m is None:
        return None
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    micros = int((m.group(7) or "").ljust(9, "0")[:6])
    try:
        value = datetime.datetime(year, month, day, hour, minute, second, micros)
    except ValueError:
        return None
    return value if value >= _FIRST_EXCEL_DATETIME else None


def _check_place(sheet: str, what: str, row: int, col: int) -> None:
    if not (1 <= row <= MAX_ROW and 1 <= col <= MAX_COLUMN):
        raise ValueError(
            f"sheet {sheet!r}: {what} at row {row}, column {col} lies outside an Excel sheet "
            f"(rows 1 to {MAX_ROW}, columns 1 to {MAX_COLUMN})")


class _Writer:
    """Writes one document's sheets into an open XlsxWriter workbook."""

    def __init__(self, workbook: Any) -> None:
        self.workbook = workbook
        self.date_format = workbook.add_format({"num_format": _DATE_FORMAT})
        self.date_fraction_format = workbook.add_format({"num_format": _DATE_FORMAT_FRACTION})

    def typed(self, value: Any, data_type: str) -> tuple[Any, Any]:
        """(value to write, format) for a document value; datetimes as Excel dates."""
        if isinstance(value, str) and data_type == "d":
            when = _datetime(value)
            if when is not None:
                fmt = self.date_fraction_format if when.microsecond else self.date_format
                return when, fmt
            return value.replace("T", " ", 1), None
        return value, None

    def cell(self, ws: Any, sheet: str, cell: Mapping[str, Any]) -> None:
        row, col = int(cell["row"]), int(cell["column"])
        value, formula = cell.get("value"), cell.get("formula")
        if value is None and formula is None:
            return  # an empty cell: nothing to keep
        _check_place(sheet, "a cell", row, col)
        value, fmt = self.typed(value, cell.get("data_type", ""))
        r, c = row - 1, col - 1
        if isinstance(value, str) and len(value) > MAX_TEXT:
            raise ValueError(
                f"sheet {sheet!r}: the text at row {row}, column {col} has {len(value)} characters; "
                f"an Excel cell holds at most {MAX_TEXT}")
        if formula is not None and formula != "":
            cached: Any = value
            if isinstance(value, datetime.datetime):
                cached = self.serial(value)
            ws.write_formula(r, c, formula, fmt, "" if cached is None else cached)
        elif isinstance(value, bool):
            ws.write_boolean(r, c, value)
        elif isinstance(value, (int, float)):
            ws.write_number(r, c, value)
        elif isinstance(value, datetime.datetime):
            ws.write_datetime(r, c, value, fmt)
        elif value is not None:
            ws.write_string(r, c, str(value))

    def serial(self, value: datetime.datetime) -> float:
        from xlsxwriter.utility import datetime_to_excel_datetime  # type: ignore[import-untyped]

        return float(datetime_to_excel_datetime(value, False, False))

    def sheet(self, ws: Any, name: str, doc: Mapping[str, Any]) -> None:
        rows = doc.get("row_dimensions") or {}
        cols = doc.get("column_dimensions") or {}
        if rows.get("default_height") is not None:
            ws.set_default_row(float(rows["default_height"]))
        if cols.get("default_width") is not None:
            ws.set_column(0, MAX_COLUMN - 1, float(cols["default_width"]))
        for key, dim in sorted((rows.get("rows") or {}).items(), key=lambda kv: int(kv[0])):
            row = int(key)
            _check_place(name, "a row height", row, 1)
            height = dim.get("height")
            if height is None:
                height = rows.get("default_height")
            ws.set_row(row - 1, height, None, self.outline(dim))
        for key, dim in sorted((cols.get("columns") or {}).items(), key=lambda kv: int(kv[0])):
            col = int(key)
            _check_place(name, "a column width", 1, col)
            width = dim.get("width")
            if width is None:
                width = cols.get("default_width")
            ws.set_column(col - 1, col - 1, width, None, self.outline(dim))
        seen: set[tuple[int, int, int, int]] = set()
        for merge in doc.get("merge_cells") or []:
            r1, r2, c1, c2 = (int(v) for v in merge)
            top, bottom, left, right = min(r1, r2), max(r1, r2), min(c1, c2), max(c1, c2)
            _check_place(name, "a merged range", top, left)
            _check_place(name, "a merged range", bottom, right)
            if (top, bottom, left, right) in seen or (top == bottom and left == right):
                continue  # a repeated range or a single cell: nothing to merge
            seen.add((top, bottom, left, right))
            # The cells themselves, the top-left value included, are written below.
            ws.merge_range(top - 1, left - 1, bottom - 1, right - 1, "")
        for cell in doc.get("cells") or []:
            self.cell(ws, name, cell)
        notes: dict[tuple[int, int], list[Mapping[str, Any]]] = {}
        for comment in doc.get("comments") or []:
            place = (int(comment["row"]), int(comment["column"]))
            _check_place(name, "a comment", *place)
            notes.setdefault(place, []).append(comment)
        for (row, col), group in notes.items():
            text = "\n\n".join(str(c.get("text", "")) for c in group)
            authors = list(dict.fromkeys(str(c.get("author", "")) for c in group))
            ws.write_comment(row - 1, col - 1, text, {"author": ", ".join(authors)})

    @staticmethod
    def outline(dim: Mapping[str, Any]) -> dict[str, Any]:
        return {"hidden": bool(dim.get("hidden")), "collapsed": bool(dim.get("collapsed")),
                "level": int(dim.get("level") or 0)}


def write(source: Any, path: str | os.PathLike[str]) -> Path:
    """Write a workbook as a real ``.xlsx`` file and return its path.

    ``source`` is a ``Book``, a ``Service`` (anything with ``to_dict()``) or the
    workbook JSON document itself as a dict (what ``to_dict()`` returns or
    ``json.load`` reads from ``to_json()`` text); all go through one writer.

    What is written, sheet by sheet in document order:

    - cell values with their types: texts, numbers (integers too), booleans,
      and date-times (data type "d") as Excel dates with a date format;
      date-times before 1900 or after 9999 cannot be Excel dates and are
      written as their text. Empty cells are skipped;
    - formulas, with the cell's value as the cached result;
    - merged ranges, reversed bounds put in order; repeated ranges and
      single-cell ranges are skipped; every cell is written, so the top-left
      value shows in the merged area;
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
    (row 0, column 0, beyond row 1,048,576 or column 16,384) or a text longer
    than 32,767 characters raises ``ValueError`` rather than being dropped;
    no file is written then.
    """
    try:
        import xlsxwriter  # type: ignore[import-untyped]
    except ImportError as e:
        raise ImportError(
            "quillmoor.xlsx.write needs XlsxWriter: pip install 'quillmoor[xlsx]'") from e
    document = _document(source)
    sheets: Sequence[Mapping[str, Any]] = document["sheets"]
    names = sheet_names(str(s.get("name", "")) for s in sheets)
    states = [s.get("sheet_state") for s in sheets]
    if states and all(state in ("hidden", "veryHidden") for state in states):
        states[0] = "visible"
    out = Path(path)
    workbook = xlsxwriter.Workbook(str(out), {
        "strings_to_numbers": False, "strings_to_formulas": False, "strings_to_urls": False})
    # XlsxWriter writes the file only on close(): a failure before that leaves
    # no partial file behind (and an existing file at ``path`` untouched).
    writer = _Writer(workbook)
    active = None
    for doc, name, state in zip(sheets, names, states):
        ws = workbook.add_worksheet(name)
        writer.sheet(ws, name, doc)
        if state == "hidden":
            ws.hide()
        elif state == "veryHidden":
            ws.very_hidden()
        elif active is None:
            active = ws
    if active is not None:
        active.activate()
    workbook.close()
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


# What calamine hands over, by Python type, as data type codes.
_CALAMINE_TYPES: dict[type, str] = {
    str: "s", float: "n", int: "n", bool: "b", datetime.datetime: "d", datetime.date: "d",
    datetime.time: "d", datetime.timedelta: "d"}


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
    return datetime.datetime(day.year, day.month, day.day) if type(day) is datetime.date else day


def _grid_cells(grid: list[list[Any]], top: int, left: int) -> list[XlsxCell]:
    """The non-empty cells of a calamine grid whose first value sits at (top, left), row by row.

    Built without a Python loop per cell: the row and column numbers, values
    and type codes are zipped by iterators in C and each tuple becomes an
    ``XlsxCell`` through ``tuple.__new__`` (no ``__init__`` call).
    """
    values = list(itertools.chain.from_iterable(grid))
    types = list(map(_CALAMINE_TYPES.get, map(type, values), itertools.repeat("s")))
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


def _calamine_sheets(path: str | os.PathLike[str],
                     wanted: Callable[[str], bool] | None = None) -> Iterator[XlsxSheet]:
    """The worksheets of a file read by calamine, one at a time (those ``wanted`` accepts)."""
    calamine = _calamine()
    workbook = calamine.CalamineWorkbook.from_path(os.fspath(path))
    try:
        for meta in workbook.sheets_metadata:
            if meta.typ != calamine.SheetTypeEnum.WorkSheet:
                continue  # chart, dialog and macro sheets hold no cells
            if wanted is not None and not wanted(meta.name):
                continue
            sheet = workbook.get_sheet_by_name(meta.name)
            start = sheet.start
            cells = [] if start is None else _grid_cells(sheet.to_python(), start[0] + 1, start[1] + 1)
            merges = [[r0 + 1, r1 + 1, c0 + 1, c1 + 1]
                      for (r0, c0), (r1, c1) in sheet.merged_cell_ranges or []]
            yield XlsxSheet(meta.name, _sheet_state(calamine, meta.visible), merges, cells)
    finally:
        workbook.close()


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

    ``engine="calamine"`` (the default, python-calamine from the ``xlsx``
    extra) reads .xlsx, .xlsm, .xlsb, .xls and .ods files alike and fast.
    Values keep their types: texts (data type "s"), numbers ("n"), booleans
    ("b"), date-times ("d"; a date-only cell becomes a datetime at midnight,
    times of day and durations stay ``datetime.time`` and
    ``datetime.timedelta``). Calamine does not give formulas (a formula
    cell holds the result the file cached for it, with ``formula`` None), style
    ids (always None) or comments; error cells such as #DIV/0! and empty-text
    cells come out empty, so they are left out like empty cells. Merged ranges
    come from .xlsx and .xls files only (none for .xlsb and .ods).

    ``engine="openpyxl"`` (much slower; .xlsx and .xlsm only)
    gives what calamine does not: a formula cell has ``formula`` set and data
    type "f" with its cached result as ``value``, error cells keep their text
    with data type "e", and style ids are kept.

    Raises ``OSError`` for a missing or unreadable file, and what the engine
    raises for a file it cannot read (``python_calamine.CalamineError``, for
    one); ``ImportError`` naming the extra when the engine is not installed.
    """
    if engine == "openpyxl":
        return _openpyxl_sheets(path)
    if engine != "calamine":
        raise ValueError(f"engine must be 'calamine' or 'openpyxl', not {engine!r}")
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


def spreadsheet_files(paths: Iterable[str | os.PathLike[str]]) -> list[str]:
    """The files to search for ``paths``, in a stable order.

    A file is taken as given, whatever its name. A folder is walked
    recursively (symbolic links to folders are not followed) for files named
    ``*.xlsx``, ``*.xlsm``, ``*.xlsb``, ``*.xls`` or ``*.ods`` (any case),
    leaving out Excel's ``~$`` lock files; they come in the order of their
    paths, sorted folder by folder. A path that does not exist is kept, so
    that searching it reports it.
    """
    found: list[str] = []
    for given in paths:
        path = os.fspath(given)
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


def _file_error(error: Exception) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, ImportError):
        return str(error)
    text = " ".join(str(error).split())
    return f"not a spreadsheet file ({type(error).__name__}: {text})" if text else \
        f"not a spreadsheet file ({type(error).__name__})"


def search_file(path: str | os.PathLike[str], pattern: str, *, sheet: str | None = None,
                between: tuple[str, str] | None = None) -> FileResult:
    """Search one file read by calamine: the cells whose value text matches ``pattern``.

    ``pattern`` is matched case-insensitively anywhere in each cell's value
    text, as ``readable.find_cells_by_regex`` does. ``sheet`` keeps only the
    sheets whose name it matches (case-sensitive, unanchored, as
    ``Finder.find_sheet_by_regex``); the others are not even read. ``between``,
    a pair (before, after) of patterns, keeps in each sheet only the rows from
    the first cell matching before to the first cell after it matching after,
    both rows included, all columns (as ``find_cells_between_regex``; no
    before marker: nothing; no after marker: to the last row).

    Hits come sheet by sheet in file order, then by row and column. An .xlsx
    or .xlsm file that calamine cannot parse is read with openpyxl where it is
    installed (formula cells then match by their cached result, as with
    calamine). A file that cannot be read gives a ``FileResult`` with
    ``error`` set instead of raising; a pattern that does not compile raises
    ``RuntimeError`` before the file is opened.

    The cells go to the search as a list, never into a ``Finder``: a Finder
    would first index every cell by coordinate, which costs more than the search.
    """
    check_patterns(pattern, sheet, between)
    path = os.fspath(path)
    if not os.path.exists(path):
        return FileResult(path, [], "no such file or folder")
    if os.path.isdir(path):
        return FileResult(path, [], "is a folder")
    wanted = _sheet_filter(sheet)
    hits: list[Hit] = []
    try:
        try:
            sheets: Iterable[XlsxSheet] = _calamine_sheets(path, wanted)
            for ws in sheets:
                hits.extend(_search_sheet(ws, pattern, between))
        except (OSError, ImportError):
            raise
        except Exception:
            # An .xlsx file calamine cannot parse may still open in openpyxl.
            if not path.lower().endswith((".xlsx", ".xlsm")) or not importable("openpyxl"):
                raise
            hits = []
            for ws in _openpyxl_sheets(path):
                if wanted is None or wanted(ws.name):
                    hits.extend(_search_sheet(ws, pattern, between))
    except Exception as e:  # noqa: BLE001 - the patterns compile: any failure is the file's
        return FileResult(path, [], _file_error(e))
    return FileResult(path, hits)


def search_files(paths: Iterable[str | os.PathLike[str]], pattern: str, *,
                 sheet: str | None = None, between: tuple[str, str] | None = None,
                 executor: concurrent.futures.Executor | None = None,
                 chunksize: int = 1) -> Iterator[FileResult]:
    """Search many spreadsheet files; one ``FileResult`` per file, in the order of the files.

    ``paths`` are files and folders, expanded by ``spreadsheet_files``
    (folders searched recursively). Each file is searched by ``search_file``
    with ``pattern``, ``sheet`` and ``between``; a file that cannot be read
    gives its result with ``error`` set and the others are still searched.

    ``executor`` runs the files: any ``concurrent.futures.Executor``, such as
    a ``ProcessPoolExecutor`` for the cores of this machine, or a cluster's
    (Dask's ``Client.get_executor()``, Ray's); each task is one file, and the
    task and its result are picklable; ``chunksize`` is passed on to
    ``Executor.map`` when above 1 (a ``ProcessPoolExecutor`` then sends the
    files in batches, which pays for many small files). Without an executor,
    the files are searched here, one after the other. The results are the same either way, and come
    in file order, each as soon as it and those before it are done. The
    result is an iterator: without an executor each file is searched when
    the iterator reaches it; with one, every file is submitted at once, by
    this call.

    Patterns that do not compile raise ``RuntimeError`` before any file is read.
    """
    check_patterns(pattern, sheet, between)
    files = spreadsheet_files(paths)
    task = functools.partial(search_file, pattern=pattern, sheet=sheet, between=between)
    if executor is None:
        return map(task, files)
    if chunksize > 1:
        return executor.map(task, files, chunksize=chunksize)
    return executor.map(task, files)
