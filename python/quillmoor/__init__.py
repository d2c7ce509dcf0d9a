"""quillmoor: fast in-memory spreadsheet workbooks for Python report code.

Build a workbook (``Book`` or a ``Service`` subclass), fill ``Sheet`` cells
with typed values, export it as one exact JSON document, and search cells in
parallel - in your own sheets or, through ``quillmoor.readable``, in cells you
already hold (objects or dicts from any spreadsheet reader)::

    import quillmoor

    book = quillmoor.Book()
    sheet = book.add_sheet("Report")
    sheet.cell(1, 1, "Total")
    sheet.cell(1, 2, "1250.5")            # value texts are parsed: a Number
    sheet.find_cell_by_regex("^tot")      # case-insensitive, on all cores
    book.to_json()                        # one compact, exact JSON document

``sheet.cell(row, col, text)`` parses the text as a spreadsheet application
reads what is typed (``TRUE``, integers, numbers, ``YYYY-MM-DD HH:MM:SS``);
the ``Cell`` setters ``set_value_number``, ``set_value_integer``,
``set_value_bool`` and ``set_value_datetime`` store typed values as they are.
Regular-expression searches always ignore case (``(?-i)`` turns that off in a
pattern); a pattern that does not compile raises ``RuntimeError``.

The submodules: ``quillmoor.readable`` searches cells and sheets Python code
already holds; ``quillmoor.xlsx`` writes ``.xlsx`` files and reads and searches
spreadsheet files; ``python -m quillmoor`` (the ``quillmoor`` command) searches
files from the shell.
"""

from quillmoor import _quillmoor
from quillmoor._quillmoor import *  # noqa: F401,F403
from quillmoor._quillmoor import __all__ as _extension_all
from quillmoor._quillmoor import __version__  # noqa: F401

readable = _quillmoor.readable
if not readable.__doc__:
    readable.__doc__ = """Searches over cells and sheets that Python code already holds.

Foreign cells are any objects (or dicts) with the fields ``row``, ``column``,
``value``, ``formula``, ``data_type`` and ``style_id``; foreign sheets have
``name``, ``sheet_state``, ``merge_cells`` and ``cells``. The fifteen
``find_*`` functions search a list of cells (the list is their last argument);
``Finder(sheets)`` adapts whole sheets once into ``ReadableSheet`` objects,
which offer the same searches as methods and find sheets by position, name or
pattern. The searches run on all cores without the interpreter lock::

    from quillmoor import readable

    cells = [{"row": 1, "column": 1, "value": "Total", "formula": None,
              "data_type": "s", "style_id": None}]
    readable.find_cell_by_str(" Total ", cells).letter     # 'A1'
"""

__all__ = list(_extension_all)
