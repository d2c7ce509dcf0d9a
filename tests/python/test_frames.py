"""quillmoor.frames and the sheets' Arrow streams: blocks of rows and Arrow tables in,
long and wide Arrow tables out, each checked against the per-cell loop it replaces."""

import datetime as dt
import decimal
import sqlite3
import sys
import threading

import pytest

import quillmoor
from quillmoor import frames, readable

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (pip install 'quillmoor[test]')")
pl = pytest.importorskip("polars", reason="polars is not installed (pip install 'quillmoor[test]')")
duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed (pip install 'quillmoor[test]')")

UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))
I32_MIN, I32_MAX = -2**31, 2**31 - 1


def new_sheet(name="Data"):
    book = quillmoor.Book()
    return book, book.add_sheet(name)


def loop_fill(sheet, rows, row=1, column=1):
    """The per-cell loop that write_rows replaces: text through cell(r, c, text), the
    rest through the typed setters."""
    for i, values in enumerate(rows):
        for j, v in enumerate(values):
            r, c = row + i, column + j
            if v is None:
                continue
            if isinstance(v, str):
                sheet.cell(r, c, v)
            elif isinstance(v, bool):
                sheet.cell(r, c).set_value_bool(v)
            elif isinstance(v, int):
                if I32_MIN <= v <= I32_MAX:
                    sheet.cell(r, c).set_value_integer(v)
                else:
                    sheet.cell(r, c).set_value_number(float(v))
            elif isinstance(v, float):
                sheet.cell(r, c).set_value_number(v)
            elif isinstance(v, dt.datetime):
                if v.tzinfo is not None:
                    v = (v - v.utcoffset()).replace(tzinfo=None)
                sheet.cell(r, c).set_value_datetime(v)
            elif isinstance(v, dt.date):
                sheet.cell(r, c).set_value_datetime(dt.datetime(v.year, v.month, v.day))
            else:
                raise AssertionError(f"no setter for {v!r}")


def json_of(fill):
    book, sheet = new_sheet()
    fill(sheet)
    return book.to_json()


MIXED_ROWS = [
    ("name", "42", "2.5", "TRUE", "2024-03-05 07:08:09", "", " 7 "),
    ("café", 7, 2.0, True, dt.datetime(2024, 3, 5, 7, 8, 9, 123456), dt.date(2020, 2, 29), None),
    (None, I32_MAX, I32_MAX + 1, I32_MIN, I32_MIN - 1, 2**70, -0.0),
    ("aware", dt.datetime(2024, 1, 1, 1, 30, tzinfo=PLUS2), dt.datetime(2024, 1, 1, tzinfo=UTC),
     float("inf"), False, 10**400 // 10**390, "1e3"),
]


# ---- rows of Python values --------------------------------------------------------------

@pytest.mark.parametrize("rows, row, column", [
    (MIXED_ROWS, 1, 1),
    (MIXED_ROWS, 5, 3),
    ([[1], [], ["x", None, "y"]], 2, 2),  # ragged rows, an empty row
    ([], 1, 1),
    (iter([("a", 1), ("b", 2)]), 1, 1),  # any iterable
])
def test_rows_equal_the_per_cell_loop(rows, row, column):
    rows = list(rows)
    book, sheet = new_sheet()
    count = frames.write_rows(sheet, rows, row=row, column=column)
    assert count == sum(v is not None for r in rows for v in r)
    assert book.to_json() == json_of(lambda s: loop_fill(s, rows, row, column))


def test_rows_land_on_existing_cells_as_cell_does():
    def prefill(sheet):
        c = sheet.cell(1, 1, "old")
        c.style = "bold"
        c.formula = "=A2"
        sheet.cell(1, 2, "kept")
        return c

    book, sheet = new_sheet()
    held = prefill(sheet)
    frames.write_rows(sheet, [(5, None)])
    assert (held.value, held.style, held.formula, held.data_type) == ("5", "bold", None, "n")
    assert book.to_json() == json_of(lambda s: (prefill(s), loop_fill(s, [(5, None)])))


@pytest.mark.parametrize("source", ["rows", "arrow"])
@pytest.mark.parametrize("edit", [
    lambda sheet: sheet.cell(1, 1, "banana"),
    lambda sheet: setattr(sheet.cell(1, 1), "value", "banana"),
    lambda sheet: (sheet.cell(1, 1).set_value_integer(7), sheet.cell(1, 2, "banana")),
], ids=["cell", "value", "typed_setter"])
def test_searches_see_later_writes_to_written_cells(source, edit):
    # Earlier books take the first write epoch stripes, so this sheet's family
    # counts on another one than the first.
    others = [quillmoor.Book().add_sheet("x") for _ in range(3)]
    book, sheet = new_sheet()
    data = [("apple", "pear")]
    frames.write_rows(sheet, data if source == "rows" else pa.table({"a": ["apple"], "b": ["pear"]}))
    assert [(c.row, c.column) for c in sheet.find_cells_by_regex("apple")] == [(1, 1)]
    edit(sheet)
    assert sheet.find_cells_by_regex("apple") == []
    assert len(sheet.find_cells_by_regex("banana")) == 1
    del others


def test_sqlite_cursor_with_header():
    con = sqlite3.connect(":memory:")
    con.execute("create table t (region text, amount real, units integer)")
    con.executemany("insert into t values (?, ?, ?)", [("north", 1.5, 3), ("south", None, 4)])
    book, sheet = new_sheet()
    assert frames.write_rows(sheet, con.execute("select * from t order by region"), header=True) == 8
    expected = [("region", "amount", "units"), ("north", 1.5, 3), ("south", None, 4)]
    assert book.to_json() == json_of(lambda s: loop_fill(s, expected))


@pytest.mark.parametrize("rows, error, message", [
    ([("a", 1), ("b", decimal.Decimal("1.5"))], TypeError, r"cell \(2, 2\): .*'decimal.Decimal'"),
    ([("a",), "bc"], TypeError, r"row 2 of the block is a 'str'"),
    ([("a",), 5], TypeError, "sequence"),
    ([(dt.datetime(1, 1, 1, tzinfo=PLUS2),)], OverflowError, "date value out of range"),
    ([("x",)] * 2, ValueError, "does not fit the sheet"),  # rows from 2**32 - 1
])
def test_refused_rows_write_nothing(rows, error, message):
    book, sheet = new_sheet()
    sheet.cell(1, 1, "before")
    before = book.to_json()
    row = 2**32 - 1 if error is ValueError else 1
    with pytest.raises(error, match=message):
        frames.write_rows(sheet, rows, row=row)
    assert book.to_json() == before


def test_rows_iterator_failing_midway_writes_nothing():
    def rows():
        yield ("a", 1)
        raise KeyError("source broke")

    book, sheet = new_sheet()
    with pytest.raises(KeyError, match="source broke"):
        frames.write_rows(sheet, rows())
    assert sheet.cells == []


@pytest.mark.parametrize("call, error, message", [
    (lambda s: frames.write_rows(s, [(1,)], header=True), ValueError, "needs column names"),
    (lambda s: frames.write_rows(object(), [(1,)]), TypeError, "argument 'sheet'"),
    (lambda s: frames.write_rows(s, "text"), TypeError, "iterable of rows"),
    (lambda s: frames.write_rows(s, [(1,)], column=2**16), OverflowError, "out of range"),
    (lambda s: frames.write_rows(s, [tuple(range(3))], column=2**16 - 2), ValueError,
     "3 columns from column 65534"),
])
def test_argument_errors(call, error, message):
    book, sheet = new_sheet()
    with pytest.raises(error, match=message):
        call(sheet)
    assert sheet.cells == []


# ---- Arrow tables in ---------------------------------------------------------------------

NS_TIME = pa.scalar(1_700_000_000_123_456_789, pa.timestamp("ns"))

# (Arrow array, the Python values the per-cell loop writes for it)
ACCEPTED = [
    (pa.array([-128, None, 127], pa.int8()), [-128, None, 127]),
    (pa.array([0, 255], pa.uint8()), [0, 255]),
    (pa.array([-32768, 32767], pa.int16()), [-32768, 32767]),
    (pa.array([65535], pa.uint16()), [65535]),
    (pa.array([I32_MIN, I32_MAX], pa.int32()), [I32_MIN, I32_MAX]),
    (pa.array([I32_MAX, I32_MAX + 1, 2**32 - 1], pa.uint32()), [I32_MAX, I32_MAX + 1, 2**32 - 1]),
    (pa.array([I32_MIN - 1, I32_MIN, I32_MAX, I32_MAX + 1, 2**63 - 1], pa.int64()),
     [I32_MIN - 1, I32_MIN, I32_MAX, I32_MAX + 1, 2**63 - 1]),
    (pa.array([5, 2**64 - 1], pa.uint64()), [5, 2**64 - 1]),
    (pa.array([1.5, 2.0, None], pa.float32()), [1.5, 2.0, None]),
    (pa.array([0.1, float("nan"), -0.0, 1e300], pa.float64()), [0.1, float("nan"), -0.0, 1e300]),
    (pa.array([True, False, None]), [True, False, None]),
    (pa.array(["x", "42", "", None, "TRUE", "2024-03-05 07:08:09"]),
     ["x", "42", "", None, "TRUE", "2024-03-05 07:08:09"]),
    (pa.array(["long text beyond twelve bytes", "é"], pa.large_string()),
     ["long text beyond twelve bytes", "é"]),
    (pa.array(["short", "a view longer than twelve bytes", None], pa.string_view()),
     ["short", "a view longer than twelve bytes", None]),
    (pa.array(["b", "a", "b", None]).dictionary_encode(), ["b", "a", "b", None]),
    (pa.array([dt.date(2024, 2, 29), dt.date(1899, 12, 31)], pa.date32()),
     [dt.date(2024, 2, 29), dt.date(1899, 12, 31)]),
    (pa.array([dt.date(1970, 1, 2)], pa.date64()), [dt.date(1970, 1, 2)]),
    (pa.array([dt.datetime(2024, 1, 2, 3, 4, 5)], pa.timestamp("s")), [dt.datetime(2024, 1, 2, 3, 4, 5)]),
    (pa.array([dt.datetime(1969, 12, 31, 23, 59, 59, 999000)], pa.timestamp("ms")),
     [dt.datetime(1969, 12, 31, 23, 59, 59, 999000)]),
    (pa.array([dt.datetime(2024, 1, 2, 3, 4, 5, 6)], pa.timestamp("us")), [dt.datetime(2024, 1, 2, 3, 4, 5, 6)]),
    # A zone-aware timestamp is an instant: it becomes its UTC wall time.
    (pa.array([dt.datetime(2024, 7, 1, 12, 0, tzinfo=PLUS2)], pa.timestamp("us", tz="Europe/Berlin")),
     [dt.datetime(2024, 7, 1, 10, 0)]),
    (pa.array([dt.datetime(2024, 7, 1, 12, 0, tzinfo=UTC)], pa.timestamp("ns", tz="+05:30")),
     [dt.datetime(2024, 7, 1, 12, 0)]),
    (pa.nulls(3), [None, None, None]),
]


@pytest.mark.parametrize("array, values", ACCEPTED, ids=lambda x: str(getattr(x, "type", "")))
def test_every_accepted_arrow_type_equals_the_per_cell_loop(array, values):
    table = pa.table({"col": array})
    book, sheet = new_sheet()
    count = frames.write_rows(sheet, table, row=3, column=2, header=True)
    assert count == 1 + sum(v is not None for v in values)
    rows = [("col",)] + [(v,) for v in values]
    assert book.to_json() == json_of(lambda s: loop_fill(s, rows, 3, 2))


def test_nanoseconds_are_kept():
    book, sheet = new_sheet()
    frames.write_rows(sheet, pa.table({"t": pa.array([NS_TIME])}))
    assert sheet.get_value_cell(1, 1) == "2023-11-14 22:13:20.123456789"


def test_aware_datetimes_in_rows_and_arrow_agree():
    moment = dt.datetime(2024, 7, 1, 12, 0, tzinfo=PLUS2)
    _, by_rows = new_sheet()
    _, by_arrow = new_sheet()
    frames.write_rows(by_rows, [(moment,)])
    frames.write_rows(by_arrow, pa.table({"t": pa.array([moment], pa.timestamp("us", tz="+02:00"))}))
    assert by_rows.get_value_cell(1, 1) == by_arrow.get_value_cell(1, 1) == "2024-07-01 10:00:00"


def test_polars_frame_with_nulls_and_header():
    df = pl.DataFrame({"region": ["north", None, "07"], "amount": [1.5, 2.0, None],
                       "units": [1, None, 3], "when": [dt.date(2024, 1, 1), None, None]})
    book, sheet = new_sheet()
    sheet.cell(3, 1, "kept")  # a null leaves an existing cell alone
    assert frames.write_rows(sheet, df, header=True) == 4 + 7
    expected = [tuple(df.columns)] + df.rows()
    assert book.to_json() == json_of(lambda s: (s.cell(3, 1, "kept"), loop_fill(s, expected)))
    assert sheet.get_value_cell(3, 1) == "kept"


def test_chunked_and_sliced_streams():
    batches = [pa.record_batch({"a": pa.array(range(i, i + 4)), "b": pa.array([f"t{i}"] * 4)})
               for i in range(0, 12, 4)]
    table = pa.Table.from_batches(batches).slice(2, 7)  # offsets into the first and last chunks
    assert table["a"].num_chunks == 3
    book, sheet = new_sheet()
    assert frames.write_rows(sheet, table) == 14
    assert book.to_json() == json_of(lambda s: loop_fill(s, [tuple(r.values()) for r in table.to_pylist()]))
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, iter(batches))
    book2, sheet2 = new_sheet()
    assert frames.write_rows(sheet2, reader) == 24


@pytest.mark.parametrize("table, header, count", [
    (pa.table({"a": pa.array([], pa.int64()), "b": pa.array([], pa.string())}), True, 2),
    (pa.table({"a": pa.array([], pa.int64())}), False, 0),
    (pa.table({}), True, 0),
])
def test_empty_tables(table, header, count):
    book, sheet = new_sheet()
    assert frames.write_rows(sheet, table, header=header) == count
    assert [c.value for c in sheet.cells] == ["a", "b"][:count]


@pytest.mark.parametrize("array, type_text", [
    (pa.array([decimal.Decimal("1.50")], pa.decimal128(10, 2)), r"decimal128\(10, 2\)"),
    (pa.array([dt.time(1, 2)]), r"time64\[us\]"),
    (pa.array([dt.timedelta(days=1)]), r"duration\[us\]"),
    (pa.array([b"x"]), "binary"),
    (pa.array([[1, 2]]), "list"),
    (pa.array([1.5], pa.float16()), "float16"),
])
def test_refused_arrow_types_name_the_column_and_write_nothing(array, type_text):
    table = pa.table({"fine": pa.array([1]), "price": array})
    book, sheet = new_sheet()
    with pytest.raises(TypeError, match=rf"column 'price' has the Arrow type {type_text}"):
        frames.write_rows(sheet, table)
    assert sheet.cells == []


def test_stream_failing_midway_writes_nothing():
    schema = pa.schema([("x", pa.int64())])

    def batches():
        yield pa.record_batch([pa.array([1, 2])], schema=schema)
        raise KeyError("source broke")

    book, sheet = new_sheet()
    sheet.cell(1, 1, "before")
    before = book.to_json()
    with pytest.raises(OSError, match="source broke"):
        frames.write_rows(sheet, pa.RecordBatchReader.from_batches(schema, batches()))
    assert book.to_json() == before


def test_text_that_is_not_utf8_is_refused():
    bad = pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(b"\x00\x00\x00\x00\x02\x00\x00\x00"),
                                                 pa.py_buffer(b"\xff\xfe")])
    book, sheet = new_sheet()
    with pytest.raises(ValueError, match="column 'x', row 1 of the stream: a text that is not UTF-8"):
        frames.write_rows(sheet, pa.table({"x": bad}))
    assert sheet.cells == []


BAD_UTF8 = pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(b"\x00\x00\x00\x00\x02\x00\x00\x00"),
                                                  pa.py_buffer(b"\xff\xfe")])


@pytest.mark.parametrize("bad_at", ["first", "last"])
@pytest.mark.parametrize("filled", [True, False], ids=["sheet with cells", "empty sheet"])
def test_value_refused_late_in_a_long_stream_leaves_the_sheet_as_it_was(bad_at, filled):
    # Many pieces of the block are made (and on their way into the table)
    # before the refused value, which lies in the last batch or the first.
    # An empty sheet is emptied again at once; a filled one gets back its
    # own cells alone.
    good = pa.array([f"item {i}" for i in range(60_000)])
    chunks = [good, BAD_UTF8] if bad_at == "last" else [BAD_UTF8, good]
    table = pa.table({"x": pa.chunked_array(chunks), "n": pa.array(range(60_001))})
    book, sheet = new_sheet()
    if filled:
        held = sheet.cell(2, 1, "old")  # inside the block
        sheet.cell(70_000, 3, "outside")
    sheet.find_cells_by_regex("old")  # a current search snapshot
    before = book.to_json()
    row = 60_001 if bad_at == "last" else 1
    with pytest.raises(ValueError, match=f"column 'x', row {row} of the stream: a text that is not UTF-8"):
        frames.write_rows(sheet, table, header=True)
    assert book.to_json() == before
    assert [(c.row, c.column) for c in sheet.find_cells_by_regex("old|item")] == ([(2, 1)] if filled else [])
    if filled:
        assert held.value == "old"
    # The sheet takes the block afterwards as if nothing had happened.
    assert frames.write_rows(sheet, [["a", 1]], row=3) == 2
    assert [(c.row, c.column, c.value) for c in sheet.find_cells_by_regex("^a$")] == [(3, 1, "a")]


def test_readers_see_none_or_all_of_a_block():
    rows = 200_000
    table = pa.table({"a": pa.array(range(rows)), "b": pa.array([f"t{i}" for i in range(rows)])})
    _, sheet = new_sheet()
    heights = []
    done = threading.Event()

    def reader():
        while not done.is_set():
            heights.append(pl.DataFrame(sheet).height)

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for _ in range(3):
            frames.write_rows(sheet, table)
    finally:
        done.set()
        thread.join()
    assert set(heights) <= {0, 2 * rows}


def test_consumed_stream_and_foreign_capsules_are_refused():
    class Once:
        def __init__(self):
            self.capsule = pa.table({"a": [1]}).__arrow_c_stream__()

        def __arrow_c_stream__(self, requested_schema=None):
            return self.capsule

    once = Once()
    _, sheet = new_sheet()
    assert frames.write_rows(sheet, once) == 1
    with pytest.raises(ValueError, match="already consumed"):
        frames.write_rows(sheet, once)

    class NotACapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return 5

    with pytest.raises(TypeError, match="not a PyCapsule 'arrow_array_stream'"):
        frames.write_rows(sheet, NotACapsule())


def test_interpreter_lock_is_released_while_cells_are_made():
    # With a switch interval of 1000 s, the other thread gets the interpreter
    # lock only when this one lets go of it; the stream capsule is made
    # beforehand, so the only place that can happen during the call is the
    # conversion itself.
    table = pa.table({f"c{i}": pa.array(range(300_000)) for i in range(4)})

    class Ready:
        capsule = table.__arrow_c_stream__()

        def __arrow_c_stream__(self, requested_schema=None):
            return self.capsule

    inside = [False]
    seen = []
    go = threading.Event()

    def other():
        go.wait()
        seen.append(inside[0])

    _, sheet = new_sheet()
    thread = threading.Thread(target=other)
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        thread.start()
        inside[0] = True
        go.set()
        frames.write_rows(sheet, Ready())
        inside[0] = False
    finally:
        sys.setswitchinterval(saved)
        thread.join()
    assert seen == [True]


# ---- sheets out ------------------------------------------------------------------------------

def frame_from_cells(cells):
    """The long form built in Python from Cell objects: the oracle."""
    return pl.DataFrame({
        "row": pl.Series([c.row for c in cells], dtype=pl.UInt32),
        "column": pl.Series([c.column for c in cells], dtype=pl.UInt16),
        "value": pl.Series([c.value for c in cells], dtype=pl.String),
        "data_type": pl.Series([c.data_type for c in cells], dtype=pl.String),
        "formula": pl.Series([c.formula for c in cells], dtype=pl.String),
    })


def sample_sheet():
    book, sheet = new_sheet()
    frames.write_rows(sheet, MIXED_ROWS, row=2, column=2)
    sheet.cell(9, 1)  # no value: data type "s", value text ""
    sheet.cell(9, 3, "3").formula = "=1+2"
    return book, sheet


@pytest.mark.parametrize("searched_first", [False, True])  # without and with a current snapshot
def test_long_form_equals_the_cells(searched_first):
    _, sheet = sample_sheet()
    if searched_first:
        sheet.find_cells_by_regex("x")
    df = pl.DataFrame(sheet)
    assert df.equals(frame_from_cells(sheet.cells))
    assert df.filter(pl.col("formula").is_not_null()).row(0) == (9, 3, "3", "f", "=1+2")


@pytest.mark.parametrize("searched_first", [False, True])
def test_long_form_null_counts_across_chunks(searched_first):
    # Several chunks filled on the pool, a row count that is no multiple of 8,
    # and a formula on some cells: every column's null count must agree with
    # its validity bitmap (a full validation checks that), and the formulas
    # must sit on their own rows.
    _, sheet = new_sheet()
    rows = 70_003
    frames.write_rows(sheet, [(f"v{r}",) for r in range(1, rows + 1)])
    with_formula = set(range(1, rows + 1, 7)) | {rows}
    for r in with_formula:
        sheet.cell(r, 1).formula = f"=B{r}"
    if searched_first:
        sheet.find_cells_by_regex("v1")
    table = pa.table(sheet)
    table.validate(full=True)
    formulas = table.column("formula")
    assert formulas.null_count == rows - len(with_formula)
    assert [i + 1 for i, f in enumerate(formulas.to_pylist()) if f is not None] == sorted(with_formula)
    assert table.column("value").null_count == 0
    assert pl.DataFrame(sheet).equals(frame_from_cells(sheet.cells))


def test_long_form_through_pyarrow_and_readable_sheet():
    _, sheet = sample_sheet()
    table = pa.table(sheet)
    assert table.schema == pa.schema([
        pa.field("row", pa.uint32(), nullable=False), pa.field("column", pa.uint16(), nullable=False),
        pa.field("value", pa.string_view(), nullable=False), ("data_type", pa.string_view()),
        ("formula", pa.string_view())])
    cells = [{"row": 2, "column": 1, "value": "b", "formula": None, "data_type": "s", "style_id": None},
             {"row": 1, "column": 2, "value": 5, "formula": "=2+3", "data_type": "f", "style_id": None}]
    rsheet = readable.Finder([{"name": "R", "sheet_state": "visible", "merge_cells": None,
                               "cells": cells}]).sheets[0]
    assert pl.DataFrame(rsheet).equals(frame_from_cells(rsheet.cells))
    assert pa.table(sheet).equals(pa.table(sheet))  # a new stream each time


def test_requested_schema_is_accepted_not_applied():
    _, sheet = sample_sheet()
    capsule = sheet.__arrow_c_stream__(pa.schema([("row", pa.int64())]).__arrow_c_schema__())

    class Given:
        def __arrow_c_stream__(self, requested_schema=None):
            return capsule

    assert pa.table(Given()).column_names == ["row", "column", "value", "data_type", "formula"]
    with pytest.raises(TypeError, match="requested_schema must be None or a PyCapsule"):
        sheet.__arrow_c_stream__(5)
    assert type(sheet).__arrow_c_stream__.__text_signature__ == "($self, requested_schema=None)"


def test_duckdb_query_counts_what_the_search_finds():
    book, sheet = new_sheet()
    frames.write_rows(sheet, [(f"item {r}", r * 0.5, f"Item 5{r}") for r in range(1, 200)])
    found = duckdb.sql("select count(*) from sheet where value ilike '%item 5%'").fetchall()[0][0]
    assert found == len(sheet.find_cells_by_regex("item 5")) > 0


def test_empty_sheet_out():
    _, sheet = new_sheet()
    assert pl.DataFrame(sheet).shape == (0, 5)
    assert pa.table(frames.to_arrow(sheet)).num_columns == 0


# ---- the wide form, and round trips ------------------------------------------------------------

def test_rows_in_wide_form_out_round_trip():
    rows = [("north", 3, 1.5, True, dt.datetime(2024, 1, 2, 3, 4, 5, 600000)),
            ("south", -7, None, False, dt.datetime(1900, 3, 1)),
            (None, I32_MAX, 2.0, None, None)]
    book, sheet = new_sheet()
    frames.write_rows(sheet, [("region", "units", "amount", "ok", "when")] + rows)
    wide = pl.DataFrame(frames.to_arrow(sheet, header_row=1))
    assert wide.columns == ["region", "units", "amount", "ok", "when"]
    assert wide.dtypes == [pl.String, pl.Int32, pl.Float64, pl.Boolean, pl.Datetime("us")]
    assert wide.rows() == rows
    # ... and back in: the same cells.
    book2, again = new_sheet()
    frames.write_rows(again, frames.to_arrow(sheet, header_row=1), header=True)
    assert book2.to_json() == book.to_json()


@pytest.mark.parametrize("rows, header_row, names, dtypes, values", [
    # integers among numbers make a float column; mixed kinds a text column
    ([(1, 2.5, "a"), (2, 3, 4)], None, ["A", "B", "C"], [pl.Int32, pl.Float64, pl.String],
     [(1, 2.5, "a"), (2, 3.0, "4")]),
    # names from the header row; an empty header cell gives the letter, repeats get suffixes
    ([("x", None, "x"), (1, 2, 3)], 1, ["x", "B", "x_2"], [pl.Int32] * 3, [(1, 2, 3)]),
    # rows above the header row are left out; holes are nulls; columns start at the first used
    ([(None, "junk"), (None, "h"), (None, "a"), (None, None), (None, "v")], 2, ["h"], [pl.String],
     [("a",), (None,), ("v",)]),
])
def test_wide_form_types_and_names(rows, header_row, names, dtypes, values):
    _, sheet = new_sheet()
    frames.write_rows(sheet, rows)
    wide = pl.DataFrame(frames.to_arrow(sheet, header_row=header_row))
    assert (wide.columns, wide.dtypes, wide.rows()) == (names, dtypes, values)


def test_wide_form_of_a_readable_sheet():
    cells = [{"row": r, "column": 1, "value": v, "formula": None, "data_type": "n", "style_id": None}
             for r, v in [(1, 1.5), (2, 2.0)]]
    rsheet = readable.Finder([{"name": "R", "sheet_state": "visible", "merge_cells": None,
                               "cells": cells}]).sheets[0]
    assert pl.DataFrame(frames.to_arrow(rsheet)).rows() == [(1.5,), (2.0,)]


def test_wide_form_keeps_nanoseconds_and_is_a_copy():
    _, sheet = new_sheet()
    frames.write_rows(sheet, pa.table({"t": pa.array([NS_TIME])}))
    table = frames.to_arrow(sheet)
    sheet.cell(1, 1, "changed later")
    assert pa.table(table)["A"].type == pa.timestamp("ns")
    assert pa.table(table)["A"][0] == NS_TIME  # exported twice, the same copy
