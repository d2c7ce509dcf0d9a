"""Spreadsheet files in and out: ``.xlsx`` from a workbook, foreign sheets from a file.

    quillmoor.xlsx.write(book, "report.xlsx")            # Book, Service or JSON document
    finder = readable.Finder(quillmoor.xlsx.read_sheets("report.xlsx"))
    finder = quillmoor.xlsx.read_finder("report.xlsx")     # the same Finder, faster
    for result in quillmoor.xlsx.search_files(["reports/"], "^total"): ...

``write`` is native (the extension ``quillmoor._xlsx``); ``read_sheets`` needs
python-calamine (``pip install quillmoor[xlsx]``); ``read_sheets(path, engine="openpyxl")``
needs openpyxl.
"""

from __future__ import annotations

import datetime
import functools
import gc
import importlib
import itertools
import json
import logging
import operator
import os
import re
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, NamedTuple

from quillmoor import readable

if TYPE_CHECKING:
    import concurrent.futures  # an annotation: the callers bring their executor

__all__ = ["write", "read_sheets", "read_finder", "sheet_names", "XlsxCell", "XlsxSheet",
           "search_file", "search_files", "spreadsheet_files", "check_patterns", "Hit",
           "FileResult", "SPREADSHEET_SUFFIXES"]

# Excel's sheet limits (rows and columns count from 1 here).
MAX_ROW = 1_048_576
MAX_COLUMN = 16_384
MAX_TEXT = 32_767  # characters in one cell
MAX_SHEET_NAME = 31  # UTF-16 code units
_BAD_NAME_CHARS = re.compile(r"[\[\]:*?/\\]")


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


def _document_text(source: Any) -> str | bytes:
    """The workbook JSON document text of ``source``."""
    if isinstance(source, (str, bytes)):
        return source
    if isinstance(source, Mapping):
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


def _mark_very_hidden(path: Path, positions: list[int]) -> None:
    # The native writer can only write a sheet as hidden; the few
    # "veryHidden" ones are marked in the small workbook part afterwards (the
    # archive is copied once, into a new file renamed over the old).
    import zipfile

    temporary = path.with_name(f"{path.name}.~{os.getpid()}.vh.tmp")
    try:
        with zipfile.ZipFile(path) as source, \
                zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as target:
            for info in source.infolist():
                data = source.read(info)
                if info.filename == "xl/workbook.xml":
                    data = _very_hidden_states(data.decode("utf-8"), positions).encode("utf-8")
                target.writestr(info, data)
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)


def _very_hidden_states(xml: str, positions: list[int]) -> str:
    # Split before each <sheet> element: part n + 1 holds sheet n.
    parts = re.split(r"(?=<sheet )", xml)
    for n in positions:
        parts[n + 1] = parts[n + 1].replace(' state="hidden"', ' state="veryHidden"', 1)
    return "".join(parts)


def write(source: Any, path: str | os.PathLike[str]) -> Path:
    """Write a workbook as a real ``.xlsx`` file and return its path.

    ``source`` is a ``Book``, a ``Service`` (anything with ``to_json()``), the
    workbook JSON document as a dict (what ``to_dict()`` returns or
    ``json.load`` reads) or the document text itself (``str`` or ``bytes``,
    what ``to_json()`` returns); all go through one native writer
    (libxlsxwriter in constant-memory mode), which reads the text piece by
    piece and releases the interpreter lock while it works, so several files
    can be written at once from threads.

    What is written, sheet by sheet in document order:

    - cell values with their types: texts, numbers (integers too), booleans,
      and date-times (data type "d") as Excel dates with a date format;
      date-times before 1900 or after 9999 cannot be Excel dates and are
      written as their text. Empty cells are skipped;
    - formulas, with the cell's value as the cached result (a true or false
      result is cached as 1 or 0);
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
    than 32,767 characters raises ``ValueError`` rather than being dropped, as
    does a text that is not a workbook document or whose cells are out of row
    order (the message names the place, as a JSON pointer such as
    ``/sheets/0/cells/17/row``, and what was expected). A file that cannot be
    written raises ``OSError`` naming ``path``. The file is written beside
    ``path`` under a temporary name and renamed once complete: after a failure
    no new file is left and an existing file at ``path`` is untouched.
    """
    from quillmoor import _xlsx

    text = _document_text(source)
    out = Path(path)
    very_hidden = _xlsx.write(text, out, sheet_names)
    if very_hidden:
        _mark_very_hidden(out, very_hidden)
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


def _worksheet_metadata(calamine: Any, workbook: Any,
                        wanted: Callable[[str], bool] | None = None) -> Iterator[Any]:
    """The metadata of each worksheet of a calamine workbook (those ``wanted`` accepts)."""
    for meta in workbook.sheets_metadata:
        if meta.typ != calamine.SheetTypeEnum.WorkSheet:
            continue  # chart, dialog and macro sheets hold no cells
        if wanted is None or wanted(meta.name):
            yield meta


def _calamine_worksheets(path: str | os.PathLike[str],
                         wanted: Callable[[str], bool] | None = None) -> Iterator[tuple[Any, Any]]:
    """(metadata, sheet) for each worksheet calamine reads in a file (those ``wanted`` accepts)."""
    calamine = _calamine()
    workbook = calamine.CalamineWorkbook.from_path(os.fspath(path))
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
        start = sheet.start
        cells = [] if start is None else _grid_cells(sheet.to_python(), start[0] + 1, start[1] + 1)
        yield XlsxSheet(meta.name, _sheet_state(calamine, meta.visible), _merges(sheet), cells)


def read_finder(path: str | os.PathLike[str]) -> readable.Finder:
    """``readable.Finder(read_sheets(path))``, built without a Python object per cell.

    The same sheets, cells, data types and merged ranges as that Finder
    (calamine reads the file; see ``read_sheets``), made natively: for a
    large file, several times faster. The sheets of an .xlsx or .xlsm file
    are first read by the extension's own reader, straight from their XML
    with the interpreter lock released (no other library is even imported
    when it reads them all); it reads texts, numbers, date-times, times of
    day, durations, booleans and formula results, and hands any sheet
    holding more (a date before March 1900, an error cell, an ``_xHHHH_``
    escape, XML it does not fully understand) to the readers below. Those
    sheets, in a file whose sheets hold 1 MiB of XML or more, are read by
    fastexcel (in the ``xlsx`` extra) as typed Arrow columns, whose buffers
    become the Finder's cells with no Python object per cell at all, while
    the sheet's merged ranges are read from its XML on another thread; a first row of plain texts above typed
    columns (a header) is read from the XML, the rows below it as columns.
    A sheet whose columns mix kinds of value below its first row, or hold
    what the columns cannot give exactly, is read by calamine instead, as
    ``search_file`` does. Smaller files and the other formats come from
    calamine's rows of values. Raises what ``read_sheets`` raises.
    """
    from quillmoor import _quillmoor

    path = _readable_path(path)
    native = _native_sheets(path)
    if native is not None and all(read is not None for read in native.read):
        return _quillmoor._grid_finder([
            (name, state, read[1], read[0])
            for (name, state), read in zip(native.worksheets, native.read) if read is not None])
    read_natively = {} if native is None else \
        {name: read for (name, _), read in zip(native.worksheets, native.read)}
    calamine = _calamine()
    # The sheets read natively need no look ahead of a load.
    columns = _ArrowSheets.open(path, None if native is None else
                                {name for name, read in read_natively.items() if read is None}
                                .__contains__)
    worksheets = native.worksheets if native is not None else \
        None if columns is None else columns.worksheets()
    # calamine opens the file (and reads its shared texts) only for what the
    # native reader and the columns do not give: the list of worksheets, or a
    # sheet's values.
    workbook = None
    try:
        if worksheets is None:
            workbook = calamine.CalamineWorkbook.from_path(path)
            worksheets = [(meta.name, _sheet_state(calamine, meta.visible))
                          for meta in _worksheet_metadata(calamine, workbook)]
        sheets: list[tuple[Any, ...]] = []
        for name, state in worksheets:
            read = read_natively.get(name)
            if read is not None:
                sheets.append((name, state, read[1], read[0]))
                continue
            cells = None if columns is None else columns.cells(name)
            if cells is not None:
                sheets.append((name, state, cells[1], cells[0]))
                continue
            if workbook is None:
                workbook = calamine.CalamineWorkbook.from_path(path)
            sheet = workbook.get_sheet_by_name(name)
            start = sheet.start
            grid = [] if start is None else sheet.to_python()
            top, left = (1, 1) if start is None else (start[0] + 1, start[1] + 1)
            sheets.append((name, state, _merges(sheet), grid, top, left))
    finally:
        if workbook is not None:
            workbook.close()
    return _quillmoor._grid_finder(sheets)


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

    A file that cannot be opened raises, before any engine is asked, the
    ``OSError`` that names it (``FileNotFoundError``, ``IsADirectoryError``,
    ``PermissionError``); a path that is not a ``str`` or an
    ``os.PathLike`` of one raises ``TypeError``. A file the engine cannot
    read raises what the engine raises (``python_calamine.CalamineError``,
    for one); ``ImportError`` names the extra when the engine is not installed.

    ``read_finder(path)`` gives ``readable.Finder(read_sheets(path))``
    without making these objects, several times faster.
    """
    if engine not in ("calamine", "openpyxl"):
        raise ValueError(f"engine must be 'calamine' or 'openpyxl', not {engine!r}")
    path = _readable_path(path)
    if engine == "openpyxl":
        return _openpyxl_sheets(path)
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


# The files fastexcel reads for the direct search: the XML formats, whose
# cells it hands over with the types calamine gives python-calamine.
_ARROW_SUFFIXES = (".xlsx", ".xlsm")
# Below this many bytes of sheet XML (inflated) the sheets are read by
# calamine: fastexcel's faster parse pays for opening the file a second way
# only on large sheets. A file smaller than a sixteenth of it (sheet XML
# rarely packs tighter) is not even opened to find out.
_ARROW_MIN_SIZE = 1 << 20
_XML_PACKING = 16


def _sheets_xml_size(path: str) -> int:
    """The inflated size of an .xlsx file's worksheet parts, from its directory (0 if unreadable)."""
    import zipfile

    try:
        with zipfile.ZipFile(path) as archive:
            return sum(archive.getinfo(part).file_size for part in _sheet_parts(archive).values())
    except Exception:  # noqa: BLE001 - calamine says best what is wrong with the file
        return 0


def _fastexcel() -> Any:
    try:
        import fastexcel
    except ImportError:
        return None
    # Loading a sheet with strict types is a probe here: its warnings about
    # mixed columns are no news to the user (their records still reach any
    # handler the application configures).
    logger = logging.getLogger("fastexcel")
    if not any(isinstance(h, logging.NullHandler) for h in logger.handlers):
        logger.addHandler(logging.NullHandler())
    return fastexcel


_XML_TYPE = re.compile(rb'\bt="([a-zA-Z]+)"')
_XML_KINDS = {None: "n", b"n": "n", b"s": "s", b"str": "s", b"inlineStr": "s", b"b": "b",
              b"d": "d", b"e": None}
_SNIFF_BYTES = 1 << 16


def _sheet_parts(archive: Any) -> dict[str, str]:
    """The archive part of each sheet of an open .xlsx archive, by sheet name."""
    relationships = _book_relationships(archive)
    parts = {}
    for name, rid, _ in _book_sheets(archive):
        part = _part_path(relationships.get(rid, {}).get(b"Target", b""))
        if part is not None:
            parts[name] = part
    return parts


class _Head(NamedTuple):
    """A sheet's first row of cells, read exactly from its XML: all texts.

    ``values`` run from column ``left`` on, ``""`` where a column has no
    cell; ``(values, row, left)`` is the one-row grid the natives take.
    """

    row: int
    left: int
    values: list[str]

    def grid(self) -> tuple[list[list[str]], int, int]:
        return [self.values], self.row, self.left


# The first row element with content (an empty row is written <row .../>).
_XML_FIRST_ROW = re.compile(rb'<row\b[^>]*?\br="([0-9]+)"[^>]*?(?<!/)>(.*?)</row>', re.S)
_XML_ROW_CELL = re.compile(rb'<c\b([^>]*?)(?:/>|>(.*?)</c>)', re.S)
_XML_CELL_REF = re.compile(rb'\br="([A-Z]+)([0-9]+)"')
_XML_CELL_START = re.compile(rb'<c[ >/]')
# A cell's column letters, row digits, type and whether it is empty, for the
# sniff (attributes in the order writers put them: r before t; a cell
# written otherwise only makes the hint worse).
_XML_SNIFF_CELL = re.compile(
    rb'<c\b[^>]*?\br="([A-Z]+)([0-9]+)"(?:[^>]*?\bt="([a-zA-Z]+)")?[^>]*?(/?)>')
# A text as one plain <t> element: no markup, entity or escape that a reader
# would have to turn into other characters (calamine turns _xHHHH_ into a
# character and line ends may be normalised), so its bytes are the value.
_XML_PLAIN_T = rb'<t(?: xml:space="preserve")?>([^<&\r]*)</t>'
_XML_INLINE_TEXT = re.compile(rb'<is>' + _XML_PLAIN_T + rb'</is>')
_XML_SHARED_INDEX = re.compile(rb'<v>([0-9]+)</v>')
_XML_PLAIN_TEXT = re.compile(_XML_PLAIN_T)
_XML_ODD_ITEM = re.compile(rb'<si[^>]')
_XML_SHEET_ELEMENT = re.compile(rb'<sheet\b([^>]*)>')
_XML_RELATIONSHIP = re.compile(rb'<Relationship\b([^>]*)>')
_XML_ATTRIBUTE = re.compile(rb'([A-Za-z:]+)="([^"]*)"')
# A workbook whose serial dates count from 1904 (its date1904 flag set).
_XML_DATE_1904 = re.compile(rb'''\bdate1904\s*=\s*["'](?!0["']|false["'])''')
# A header's shared texts are read only from a table's first entries.
_HEAD_SHARED_LIMIT = 1 << 16


def _plain_text(text: bytes) -> str | None:
    if b"_x" in text:
        return None
    try:
        return text.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _shared_texts(archive: Any, wanted: set[int]) -> dict[int, str] | None:
    """The shared texts of ``wanted`` indexes where each is one plain text, else None."""
    import posixpath

    if not wanted:
        return {}
    if max(wanted) >= _HEAD_SHARED_LIMIT:
        return None
    target = None
    for element in _XML_RELATIONSHIP.findall(archive.read("xl/_rels/workbook.xml.rels")):
        attributes = dict(_XML_ATTRIBUTE.findall(element))
        if attributes.get(b"Type", b"").endswith(b"/sharedStrings"):
            target = attributes.get(b"Target", b"").decode("utf-8")
    if not target:
        return None
    part = target.lstrip("/") if target.startswith("/") else \
        posixpath.normpath(posixpath.join("xl", target))
    last = max(wanted)
    pieces = []
    items = 0
    with archive.open(part) as stream:
        while items <= last:
            piece = stream.read(_SNIFF_BYTES)
            if not piece:
                return None
            pieces.append(piece)
            # A count of the ends seen so far; an item cut between two pieces
            # is counted once its end comes.
            items += piece.count(b"</si>")
    data = b"".join(pieces)
    if _XML_ODD_ITEM.search(data):
        return None  # <si/> or <si ...>: items that may not end in </si>
    found: dict[int, str] = {}
    ends = data.split(b"</si>", last + 1)
    for index in wanted:
        if index >= len(ends) - 1:
            return None
        start = ends[index].find(b"<si>")
        plain = None if start < 0 else _XML_PLAIN_TEXT.fullmatch(ends[index], start + 4)
        text = None if plain is None else _plain_text(plain.group(1))
        if text is None:
            return None
        found[index] = text
    return found


def _head_of(row: int, cells: bytes, archive: Any) -> _Head | None:
    """The header row ``row`` whose cell elements are ``cells``, if all are plain texts, else None."""
    texts: dict[int, str] = {}
    shared: dict[int, int] = {}
    for cell in _XML_ROW_CELL.finditer(cells):
        attributes, content = cell.groups()
        ref = _XML_CELL_REF.search(attributes)
        if ref is None or int(ref.group(2)) != row:
            return None
        column = _column_number(ref.group(1))
        if column > MAX_COLUMN:
            return None
        typed = _XML_TYPE.search(attributes)
        kind = typed.group(1) if typed else None
        if content is None or content == b"":
            if kind is not None:
                return None
            continue  # a styled empty cell: no value
        if kind == b"inlineStr":
            inline = _XML_INLINE_TEXT.fullmatch(content)
            text = None if inline is None else _plain_text(inline.group(1))
            if text is None:
                return None
            texts[column] = text
        elif kind == b"s":
            index = _XML_SHARED_INDEX.fullmatch(content)
            if index is None:
                return None
            shared[column] = int(index.group(1))
        else:
            return None  # a number, a formula, a boolean, an error: read otherwise
    if shared:
        found = _shared_texts(archive, set(shared.values()))
        if found is None:
            return None
        texts.update((column, found[i]) for column, i in shared.items())
    if not texts:
        return _Head(row, 1, [])
    left = min(texts)
    values = [""] * (max(texts) - left + 1)
    for column, text in texts.items():
        values[column - left] = text
    return _Head(row, left, values)


def _mixed_sheets(path: str, wanted: Callable[[str], bool] | None = None
                  ) -> tuple[set[str], dict[str, _Head]]:
    """The sheets of an .xlsx file (those ``wanted`` accepts) whose first rows mix kinds in a column.

    Read from the first 64 KiB of each sheet's XML only. fastexcel would
    refuse such a sheet after reading all of it, so it is not loaded as it
    is. The usual case is a header of texts above columns of numbers: where
    only the first row mixes kinds and its cells are plain texts, they come
    back too, as the sheet's ``_Head`` (the rows below it can then be loaded
    without it). Anything unexpected gives no names: the strict load is the
    real test.
    """
    import zipfile

    mixed: set[str] = set()
    heads: dict[str, _Head] = {}
    try:
        with zipfile.ZipFile(path) as archive:
            for name, part in _sheet_parts(archive).items():
                if wanted is not None and not wanted(name):
                    continue
                with archive.open(part) as stream:
                    head = stream.read(_SNIFF_BYTES)
                first = _XML_FIRST_ROW.search(head)
                if first is not None and _XML_CELL_START.search(head, 0, first.start()):
                    first = None  # cells before it (in rows written without a number)
                first_row = int(first.group(1)) if first else 0
                kinds: dict[bytes, str] = {}
                below: dict[bytes, str] = {}
                mixed_first = mixed_below = False
                first_digits = str(first_row).encode()
                for letters, digits, typed, empty in _XML_SNIFF_CELL.findall(head):
                    if empty:
                        continue
                    kind = _XML_KINDS.get(typed or None, "?")
                    if kind is None:
                        continue
                    if kinds.setdefault(letters, kind) != kind:
                        mixed_first = True
                    if digits != first_digits and below.setdefault(letters, kind) != kind:
                        mixed_below = True
                        break
                if mixed_first or mixed_below:
                    mixed.add(name)
                if mixed_first and not mixed_below and first is not None:
                    found = _head_of(first_row, first.group(2), archive)
                    if found is not None:
                        heads[name] = found
    except Exception:  # noqa: BLE001 - only a hint: the strict load decides
        return set(), {}
    return mixed, heads


_XML_MERGES = b"<mergeCells"
_INFLATE_PIECE = 1 << 20  # bytes of a sheet's XML inflated at a time
_XML_MERGE = re.compile(rb'<mergeCell\b[^>]*?\bref="\$?([A-Z]+)\$?([0-9]+)(?::\$?([A-Z]+)\$?([0-9]+))?"')


def _column_number(letters: bytes) -> int:
    n = 0
    for letter in letters:
        n = n * 26 + letter - 64
    return n


def _merge_ranges(archive: Any, part: str) -> list[list[int]]:
    """The merged ranges of a sheet's XML part, [min_row, max_row, min_col, max_col] each.

    They follow the cells at the end of the part, which is inflated in
    pieces and scanned for the element that lists them (in a cell, its
    name would be written ``&lt;mergeCells``).
    """
    found = b""
    carry = b""
    with archive.open(part) as stream:
        while piece := stream.read(_INFLATE_PIECE):
            if found:
                found += piece
                continue
            text = carry + piece
            at = text.find(_XML_MERGES)
            if at >= 0:
                found = text[at:]
            carry = text[-len(_XML_MERGES):]
    return _merge_list(found)


def _merge_list(found: bytes) -> list[list[int]]:
    """The merged ranges listed in the end of a sheet's XML that starts at its ``<mergeCells``."""
    merges = []
    for first_col, first_row, last_col, last_row in _XML_MERGE.findall(found):
        merges.append([int(first_row), int(last_row or first_row),
                       _column_number(first_col), _column_number(last_col or first_col)])
    return merges


def _member_location(path: str, info: Any) -> tuple[int, int, int, int, bool] | None:
    """(data offset, compressed size, size, CRC-32, deflated) of an archive member, or None.

    None for what the native reader does not read: an encrypted member, or
    one compressed other than by deflate.
    """
    import struct
    import zipfile

    if info.flag_bits & 1 or info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        return None
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
    if len(header) != 30 or header[:4] != b"PK\x03\x04":
        return None
    name_size, extra_size = struct.unpack("<HH", header[26:30])
    return (info.header_offset + 30 + name_size + extra_size, info.compress_size, info.file_size,
            info.CRC, info.compress_type == zipfile.ZIP_DEFLATED)


def _book_relationships(archive: Any) -> dict[bytes | None, dict[bytes, bytes]]:
    """The attributes of each of the workbook's relationships, by Id."""
    return {attributes.get(b"Id"): attributes
            for attributes in map(dict, map(_XML_ATTRIBUTE.findall, _XML_RELATIONSHIP.findall(
                archive.read("xl/_rels/workbook.xml.rels"))))}


def _book_sheets(archive: Any) -> list[tuple[str, bytes | None, dict[bytes, bytes]]]:
    """(name, relationship id, attributes) of each <sheet> of the workbook's XML, in order."""
    import html

    sheets = []
    for element in _XML_SHEET_ELEMENT.findall(archive.read("xl/workbook.xml")):
        attributes = dict(_XML_ATTRIBUTE.findall(element))
        rid = next((v for k, v in attributes.items() if k.endswith(b":id")), None)
        sheets.append((html.unescape(attributes[b"name"].decode("utf-8")), rid, attributes))
    return sheets


def _part_path(target: bytes) -> str | None:
    """The archive part a relationship's target names (relative to xl/ or absolute), or None."""
    import posixpath

    if not target:
        return None
    path = target.decode("utf-8")
    if path.startswith("/"):
        return path.lstrip("/")
    return posixpath.normpath(posixpath.join("xl", path))


def _workbook_sheets(archive: Any) -> tuple[list[str], list[tuple[str, str]]]:
    """The names of all sheets of an open .xlsx archive, and each worksheet's name and state.

    Read from the workbook's XML: chart, dialog and macro sheets, left out of
    the second list, are told apart by the type of their part.
    """
    relationships = _book_relationships(archive)
    names: list[str] = []
    found: list[tuple[str, str]] = []
    for name, rid, attributes in _book_sheets(archive):
        names.append(name)
        if relationships.get(rid, {}).get(b"Type", b"").endswith(b"/worksheet"):
            state = attributes.get(b"state", b"").decode("utf-8")
            found.append((name, state if state in ("hidden", "veryHidden") else "visible"))
    return names, found


def _book_part(archive: Any, kind: bytes) -> str | None:
    """The archive part the workbook's relationship of type ``.../kind`` names, or None."""
    for attributes in _book_relationships(archive).values():
        if attributes.get(b"Type", b"").endswith(b"/" + kind):
            return _part_path(attributes.get(b"Target", b""))
    return None


class _ReadOnce:
    """An open archive whose members' bytes are read once however often they are asked for."""

    def __init__(self, archive: Any) -> None:
        self.read = functools.cache(archive.read)


class _NativeBook(NamedTuple):
    """Where the native reader finds the parts of an .xlsx or .xlsm file."""

    worksheets: list[tuple[str, str]]  # (name, state) of each worksheet, in file order
    shared: Any  # the shared texts' member (see _member_location), or None
    styles: Any  # the styles' member, or None
    sheets: list[Any]  # each worksheet's member, or None where it cannot be read here
    date1904: bool  # whether the workbook's serial days count from 1904


def _native_book(path: str) -> _NativeBook | None:
    """The parts of an .xlsx or .xlsm file for the native reader, or None.

    None for another format, or an archive whose workbook parts cannot be
    read here (calamine then says what is wrong).
    """
    import zipfile

    if not path.lower().endswith(_ARROW_SUFFIXES):
        return None
    try:
        with zipfile.ZipFile(path) as archive:
            # The workbook and its relationships are read (and inflated) once.
            parts_of = _ReadOnce(archive)
            names, worksheets = _workbook_sheets(parts_of)
            book_xml = parts_of.read("xl/workbook.xml")
            parts = _sheet_parts(parts_of)
            members: dict[str, Any] = {}

            def member(part: str | None) -> Any:
                if part is None:
                    return None
                if part not in members:
                    members[part] = _member_location(path, archive.getinfo(part))
                return members[part]

            shared_part = _book_part(parts_of, b"sharedStrings")
            styles_part = _book_part(parts_of, b"styles")
            shared, styles = member(shared_part), member(styles_part)
            if (shared_part is not None and shared is None) or \
                    (styles_part is not None and styles is None):
                return None
            sheets = [member(parts.get(name)) for name, _ in worksheets]
    except Exception:  # noqa: BLE001 - the other readers say what is wrong with the file
        return None
    if not names or len(set(names)) != len(names):
        return None  # a workbook XML not read here (UTF-16, say)
    return _NativeBook(worksheets, shared, styles, sheets,
                       _XML_DATE_1904.search(book_xml) is not None)


class _NativeSheets(NamedTuple):
    """The worksheets of an .xlsx or .xlsm file, as far as the native reader read them."""

    worksheets: list[tuple[str, str]]  # (name, state) of each, in file order
    read: list[tuple[Any, list[list[int]]] | None]  # (cells, merges) of each, None if declined


def _native_sheets(path: str) -> _NativeSheets | None:
    """The worksheets of an .xlsx or .xlsm file read natively from their XML, or None.

    Each sheet is read by the extension's own scanner (``_xlsx_sheets``),
    with no other library and no Python object per cell; a sheet it declines
    (a date before March 1900, an error cell, an escape, anything it does not
    fully understand) is None in ``read``, for the caller to read another
    way. None where ``_native_book`` gives None.
    """
    from quillmoor import _quillmoor

    book = _native_book(path)
    if book is None:
        return None
    return _NativeSheets(book.worksheets,
                         _quillmoor._xlsx_sheets(path, book.shared, book.styles, book.sheets,
                                                  book.date1904))


def _native_hits(path: str, pattern: str,
                 wanted: Callable[[str], bool] | None) -> list[tuple[str, list[Hit] | None]] | None:
    """The hits of ``pattern`` in each worksheet (those ``wanted`` accepts) read natively.

    (name, hits) per sheet in file order, hits None where the native reader
    declined the sheet; None where ``_native_book`` gives None. The cells
    go into record-less snapshots (``_xlsx_search``), as ``_search_arrow``'s do.
    """
    from quillmoor import _quillmoor

    book = _native_book(path)
    if book is None:
        return None
    keep = [wanted is None or wanted(name) for name, _ in book.worksheets]
    names = [name for (name, _), k in zip(book.worksheets, keep) if k]
    found = _quillmoor._xlsx_search(pattern, path, book.shared, book.styles,
                                    [m for m, k in zip(book.sheets, keep) if k], book.date1904)
    return [(name, None if cells is None else [Hit(name, *cell) for cell in cells])
            for name, cells in zip(names, found)]


class _Loaded(NamedTuple):
    """A sheet as fastexcel loaded it, with what the natives need to make its cells."""

    batch: Any  # the Arrow columns
    columns: list[int]  # their sheet column numbers, from 1
    first_row: int  # the sheet row of the batch's first row
    head: tuple[list[list[str]], int, int] | None  # the header row above it, as a grid


class _ArrowSheets:
    """The sheets of an .xlsx or .xlsm file as fastexcel reads them: strictly typed Arrow columns."""

    def __init__(self, path: str, reader: Any,
                 wanted: Callable[[str], bool] | None = None) -> None:
        self.path = path
        self.reader = reader
        self.mixed, self.heads = _mixed_sheets(path, wanted)
        self._parts: dict[str, str] | None = None

    @classmethod
    def open(cls, path: str,
             wanted: Callable[[str], bool] | None = None) -> _ArrowSheets | None:
        """The reader of a file that fastexcel reads better than calamine, else None.

        Only the sheets ``wanted`` accepts are looked at ahead of their load
        (``_mixed_sheets``); the others are never loaded through it.
        """
        if not path.lower().endswith(_ARROW_SUFFIXES):
            return None
        try:
            if os.path.getsize(path) < _ARROW_MIN_SIZE // _XML_PACKING:
                return None
        except OSError:
            return None  # calamine says best what is wrong with the file
        fastexcel = _fastexcel()
        if fastexcel is None or _sheets_xml_size(path) < _ARROW_MIN_SIZE:
            return None
        try:
            return cls(path, fastexcel.read_excel(path), wanted)
        except Exception:  # noqa: BLE001 - calamine says best what is wrong with the file
            return None

    def load(self, name: str) -> _Loaded | None:
        """A worksheet's columns and their sheet column numbers, or None when it is read otherwise.

        A sheet whose first rows mix kinds of value in a column
        (``_mixed_sheets``) is not even tried, unless only its first row of
        cells mixes them and holds plain texts: that header row comes from
        the XML, and the rows below it from fastexcel. A sheet that
        fastexcel will not load with strict types is refused after the
        attempt.
        """
        head = None
        if name in self.mixed:
            head = self.heads.get(name)
            if head is None:
                return None
        skip = 0 if head is None else head.row
        try:
            sheet = self.reader.load_sheet(name, header_row=None, skip_rows=skip,
                                           schema_sample_rows=None, dtype_coercion="strict")
        except Exception:  # noqa: BLE001 - any sheet it refuses is read the other way
            return None
        return _Loaded(sheet, [c.absolute_index + 1 for c in sheet.selected_columns], skip + 1,
                       None if head is None else head.grid())

    def worksheets(self) -> list[tuple[str, str]] | None:
        """Each worksheet's name and state ("visible", "hidden", "veryHidden"), in file order.

        Read from the workbook's XML (chart, dialog and macro sheets left
        out, by the type of their part), which calamine would otherwise open
        the file for, shared texts and all. None when that XML does not name
        exactly the sheets fastexcel names: calamine's list is then used.
        """
        import zipfile

        try:
            with zipfile.ZipFile(self.path) as archive:
                names, found = _workbook_sheets(archive)
            if names != list(self.reader.sheet_names):
                return None
        except Exception:  # noqa: BLE001 - calamine's list then
            return None
        return found

    def parts(self) -> dict[str, str]:
        """The archive part of each sheet, by name (read once)."""
        import zipfile

        if self._parts is None:
            with zipfile.ZipFile(self.path) as archive:
                self._parts = _sheet_parts(archive)
        return self._parts

    def start_merge_scan(self, name: str) -> Any:
        """A native scan for a sheet's merged ranges, running on a thread of its own, or None.

        Started before fastexcel's load of the same sheet, which holds the
        interpreter while it parses: the scan inflates the part meanwhile.
        """
        from quillmoor import _quillmoor
        import zipfile

        try:
            part = self.parts().get(name)
            if part is None:
                return None
            with zipfile.ZipFile(self.path) as archive:
                member = _member_location(self.path, archive.getinfo(part))
        except Exception:  # noqa: BLE001 - the merged ranges are then read the slow way
            return None
        if member is None:
            return None
        return _quillmoor._start_member_tail(self.path, member, _XML_MERGES.decode())

    def merges(self, name: str, scan: Any) -> list[list[int]] | None:
        """A sheet's merged ranges: from its native scan where it read the part, else inflated here."""
        from quillmoor import _quillmoor
        import zipfile

        tail = None if scan is None else _quillmoor._member_tail(scan)
        if tail is not None:
            return _merge_list(tail)
        try:
            part = self.parts().get(name)
            if part is None:
                return None
            with zipfile.ZipFile(self.path) as archive:
                return _merge_ranges(archive, part)
        except Exception:  # noqa: BLE001 - the merged ranges are then calamine's
            return None

    def cells(self, name: str) -> tuple[Any, list[list[int]]] | None:
        """A worksheet's cells for ``_grid_finder`` and its merged ranges, or None (read it otherwise)."""
        from quillmoor import _quillmoor

        scan = None if name in self.mixed and name not in self.heads else \
            self.start_merge_scan(name)
        loaded = self.load(name)
        if loaded is None:
            return None
        cells = _quillmoor._arrow_cells(*loaded)
        if cells is None:
            return None
        merges = self.merges(name, scan)
        return None if merges is None else (cells, merges)


def _arrow_hits(path: str, pattern: str, wanted: Callable[[str], bool] | None,
                columns: _ArrowSheets) -> list[Hit]:
    """The hits of ``pattern`` in a file read by fastexcel as Arrow columns, no cell as an object.

    Each worksheet is loaded with strictly typed columns and no header row
    (``_ArrowSheets.load``), and searched natively (``_search_arrow``), the
    value texts written by the same rules as for the cells calamine gives. A
    sheet fastexcel will not load that way (a column mixing texts and
    numbers, say) or that holds a cell the columns cannot give exactly (a
    time of day, a date-time with a fraction of a second, a duration) is
    read by calamine instead (``_grid_hits``), so the hits are those of
    ``read_sheets``' cells in every case.
    """
    from quillmoor import _quillmoor

    found: list[list[Hit] | None] = []
    names = [name for name in columns.reader.sheet_names if wanted is None or wanted(name)]
    for name in names:
        hits = None
        loaded = columns.load(name)
        if loaded is not None:
            found_cells = _quillmoor._search_arrow(pattern, *loaded)
            if found_cells is not None:
                hits = [Hit(name, *cell) for cell in found_cells]
        found.append(hits)
    rest = {name for name, hits in zip(names, found) if hits is None}
    if rest:
        slow = dict(_grid_hits(path, pattern, rest.__contains__))
        found = [slow.get(name, []) if hits is None else hits for name, hits in zip(names, found)]
    return [hit for hits in found if hits is not None for hit in hits]


def _grid_hits(path: str, pattern: str,
               wanted: Callable[[str], bool] | None) -> Iterator[tuple[str, list[Hit]]]:
    """The hits of ``pattern`` in each worksheet calamine reads (those ``wanted`` accepts).

    The values of each sheet's grid go to the native search as they are
    (``_search_grid``): the same value texts as ``_calamine_sheets`` gives,
    without an ``XlsxCell`` per cell.
    """
    from quillmoor import _quillmoor

    for meta, sheet in _calamine_worksheets(path, wanted):
        start = sheet.start
        found = [] if start is None else \
            _quillmoor._search_grid(pattern, sheet.to_python(), start[0] + 1, start[1] + 1)
        yield meta.name, [Hit(meta.name, *cell) for cell in found]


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

    The cells never become Python objects of their own: the values of each
    sheet go straight to a native search (a Finder would first index every
    cell by coordinate, which costs more than the search). The sheets of an
    .xlsx or .xlsm file are first read by the extension's own reader, as
    ``read_finder`` reads them; a sheet it hands over is read as follows.
    In an .xlsx or .xlsm file whose sheets hold 1 MiB of XML or more, it is
    read by fastexcel (in the ``xlsx`` extra) as typed Arrow columns, with
    no Python object per cell at all (a first row of plain texts above typed
    columns, a header, is read from the XML); a sheet whose columns mix
    kinds of value below its first row or hold what the columns cannot give
    exactly (times of day, date-times with a fraction of a second,
    durations) is read by calamine instead, so the hits are always those of
    the cells ``read_sheets`` gives.
    Smaller files, the other formats, and every search with ``between`` are
    read by calamine.

    Arguments are checked before the file is opened: ``TypeError`` for a
    path, pattern or sheet pattern of the wrong type or a ``between`` that
    is not a tuple or list of two ``str``, ``ValueError`` for one of another
    length.
    """
    between = _search_arguments(pattern, sheet, between)
    path = _file_path(path)
    try:
        _readable_path(path)
    except OSError as e:
        return FileResult(path, [], _open_failure(e))
    wanted = _sheet_filter(sheet)
    hits: list[Hit] = []
    native = None
    try:
        if between is None:
            native = _native_hits(path, pattern, wanted)
        if native is not None:
            # Only the sheets the native reader declined are read the other ways.
            declined = {name for name, found in native if found is None}
            wanted = declined.__contains__
        if native is None or declined:
            hits = _other_hits(path, pattern, wanted, between)
        if native is not None:
            # Each sheet's hits in file order, from whichever reader read it.
            by_sheet: dict[str, list[Hit]] = {}
            for hit in hits:
                by_sheet.setdefault(hit.sheet, []).append(hit)
            hits = [hit for name, found in native
                    for hit in (by_sheet.get(name, []) if found is None else found)]
    except Exception as e:  # noqa: BLE001 - the patterns compile: any failure is the file's
        return FileResult(path, [], _file_error(e))
    return FileResult(path, hits)


def _other_hits(path: str, pattern: str, wanted: Callable[[str], bool] | None,
                between: tuple[str, str] | None) -> list[Hit]:
    """The hits of ``search_file`` in the sheets ``wanted`` accepts, read by fastexcel or calamine."""
    hits: list[Hit] = []
    try:
        columns = _ArrowSheets.open(path, wanted) if between is None else None
        if columns is not None:
            hits = _arrow_hits(path, pattern, wanted, columns)
        elif between is None:
            for _, sheet_hits in _grid_hits(path, pattern, wanted):
                hits.extend(sheet_hits)
        else:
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
