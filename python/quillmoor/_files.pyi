"""Types of the private native module behind quillmoor.xlsx: files read, searched and
made Finders."""

from collections.abc import Sequence
from typing import Any, TypeVar

from quillmoor import readable
from quillmoor._quillmoor import Book

_H = TypeVar("_H")
_C = TypeVar("_C", bound=tuple[Any, ...])

def grid_finder(sheets: Sequence[tuple[str, str, list[list[int]], list[list[Any]], int, int]]
                ) -> readable.Finder:
    """A Finder over sheets given as (name, sheet_state, merge_cells, grid, top, left),
    each sheet's cells the values of its grid of rows whose first value is the cell
    (top, left), empty texts being empty cells."""

def search_grid(pattern: str, grid: list[list[Any]], top: int, left: int) -> list[tuple[str, int, int, str]]:
    """The hits (letter, row, column, value text) of ``pattern`` among the values of a
    grid of rows whose first value is the cell (top, left); empty texts are empty cells."""

def xlsx_search(path: str, pattern: str, sheet: str | None, before: str | None,
                after: str | None, hit_type: type[_H]) -> list[_H] | str:
    """The hits of ``pattern`` in the worksheets of the .xlsx or .xlsm file at ``path``
    whose name ``sheet`` matches (None: all), in the rows between the markers ``before`` and ``after`` (None: all rows), as ``hit_type``
    instances (a class with the slots sheet, cell, row, column, value); or the reason
    the file cannot be read. OSError for a file that cannot be opened."""

def xlsx_finder(path: str) -> readable.Finder | str:
    """A Finder over the worksheets of the .xlsx or .xlsm file at ``path``, or the reason
    the file cannot be read."""

def xlsx_read(path: str, cell_type: type[_C]) -> list[tuple[str, str, list[list[int]], list[_C]]] | str:
    """The worksheets of the .xlsx or .xlsm file at ``path`` as (name, state, merge_cells,
    cells) tuples, each cell a ``cell_type`` tuple (row, column, value, None, data_type,
    None); or the reason the file cannot be read."""

def xlsx_book(path: str) -> Book | str:
    """A Book of the worksheets of the .xlsx or .xlsm file at ``path`` (values, formulas,
    layout, merged ranges, comments); or the reason the file cannot be read. OSError for
    a file that cannot be opened."""
