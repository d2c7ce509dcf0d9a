"""Data in and out in bulk: rows and Arrow tables into a sheet, sheets out to data frames.

    import quillmoor.frames as frames
    frames.write_rows(sheet, cursor.execute("select ..."))     # sqlite3 rows
    frames.write_rows(sheet, polars_frame, header=True)        # any Arrow table
    df = polars.DataFrame(sheet)                               # one row per cell
    wide = polars.DataFrame(frames.to_arrow(sheet, header_row=1))

Anything that offers the Arrow PyCapsule interface (``__arrow_c_stream__``:
polars and pandas frames, pyarrow tables and readers, DuckDB results) is read
without a Python object per value, and ``Sheet``, ``ReadableSheet`` and the
tables of :func:`to_arrow` offer it in turn, so ``polars.DataFrame(sheet)``,
``pyarrow.table(sheet)`` and ``duckdb.sql("select * from sheet")`` work.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any, Protocol, runtime_checkable

from quillmoor import _frames
from quillmoor._quillmoor import Sheet
from quillmoor.readable import ReadableSheet

__all__ = ["write_rows", "to_arrow", "ArrowTable", "ArrowStreamExportable"]


@runtime_checkable
class ArrowStreamExportable(Protocol):
    """Anything that hands out its data as an Arrow C stream (the Arrow PyCapsule interface)."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...


def write_rows(sheet: Sheet, data: Iterable[Sequence[Any]] | ArrowStreamExportable, row: int = 1,
               column: int = 1, header: bool = False) -> int:
    """Writes a block of cells into ``sheet`` with its first cell at (``row``, ``column``).

    ``data`` is either

    - an iterable of rows, each a sequence of values (a ``sqlite3`` cursor,
      ``fetchall()``'s list of tuples, a list of lists): a ``str`` goes through
      the same value parsing as ``sheet.cell(r, c, text)``; ``bool``, ``int``
      (32 bits an integer, larger ones a number), ``float``, ``datetime.datetime``
      and ``datetime.date`` (a date-time at midnight) keep their types as the
      typed setters do; ``None`` writes no cell. A zone-aware datetime is
      stored as its UTC wall time.
    - or any object with ``__arrow_c_stream__`` (a polars or pandas frame, a
      pyarrow Table or RecordBatchReader, a DuckDB result): texts (parsed as
      ``str`` values are), integers, floats, booleans, dates and timestamps
      become cells of their kind, nulls no cell. A timestamp with a time zone
      is stored as its UTC wall time (the instant Arrow holds), one without as
      it stands. Dictionary-encoded columns (categoricals) are read through
      their dictionary. Another type raises ``TypeError`` naming the column.

    With ``header=True`` the column names come first, in ``row``: an Arrow
    table's field names, or a DB-API cursor's ``description``.

    The whole block is read and checked before the sheet changes: after any
    error (a refused value, a stream that fails half-way) the sheet is as it
    was. A cell already at a coordinate of the block gets the new value (a
    ``None`` leaves it alone), as ``sheet.cell(r, c, v)`` would. The cells of
    an Arrow stream are made without the interpreter lock.

    Returns the number of cells written (header cells included).
    """
    if isinstance(data, ArrowStreamExportable):
        return _frames.write_stream(sheet, data.__arrow_c_stream__(), row, column, header)
    names = None
    if header:
        description = getattr(data, "description", None)
        if description is None:
            raise ValueError("header=True needs column names: an Arrow table or a DB-API cursor "
                             "(with a description) gives them; rows of values do not")
        names = [str(d[0]) for d in description]
    return _frames.write_sequences(sheet, data, row, column, names)


class ArrowTable:
    """A sheet's cells as a table, one column per sheet column (see :func:`to_arrow`).

    It holds a copy made when it was created, and hands it to any Arrow consumer
    through ``__arrow_c_stream__``, as often as asked, without copying again.
    """

    __slots__ = ("_table",)

    def __init__(self, table: object) -> None:
        self._table = table

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A new Arrow C stream (a PyCapsule) over the table; ``requested_schema`` is not applied."""
        return _frames.stream(self._table)


def to_arrow(sheet: Sheet | ReadableSheet, header_row: int | None = None) -> ArrowTable:
    """The wide form of ``sheet`` for data-frame users: one Arrow column per sheet column.

    Rows run from the first row that holds a value to the last (after
    ``header_row`` when it is given: rows up to it are left out), columns from
    the first column that holds a value to the last; a coordinate without a
    value is null. A column whose values are all of one kind gets that type:
    int32 (integers), float64 (numbers, integers among them), bool, or a
    timestamp without zone (microseconds, or nanoseconds where a value needs
    them); any other column holds the value texts. Column names are the value
    texts of ``header_row``'s cells, else (and where that row has no value) the
    column letters; a repeated name gets ``_2``, ``_3``, ...

        df = polars.DataFrame(quillmoor.frames.to_arrow(sheet, header_row=1))
    """
    return ArrowTable(_frames.wide_table(sheet, header_row))
