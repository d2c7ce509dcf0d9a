"""Value parsing, value text and letter parsing, checked against small Python
references of the rules (hypothesis), and letter parsing checked against
Python's own str.upper() on every code point."""

import calendar
import json
import math
import re
import sys
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmoor
import quillmoor.xlsx
from quillmoor import readable

# ---- references ---------------------------------------------------------------------

INT_RE = re.compile(r"[+-]?[0-9]+")
FLOAT_RE = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
DATETIME_RE = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")


def days_in_month(year, month):
    leap = year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)
    return [31, 29 if leap else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1]


def number_text(x):
    """Shortest round-trip digits, plain notation, no trailing '.0'."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return format(Decimal(repr(x)).normalize(), "f")


def reference_parse(t):
    """(kind, value text) that value parsing must give for t."""
    upper = t.upper()
    if upper == "TRUE":
        return "bool", "true"
    if upper == "FALSE":
        return "bool", "false"
    if t == "":
        return "empty", ""
    if INT_RE.fullmatch(t) and -(2**31) <= int(t) < 2**31:
        return "int", str(int(t))
    if FLOAT_RE.fullmatch(t) and math.isfinite(float(t)):
        return "num", number_text(float(t))
    m = DATETIME_RE.fullmatch(t)
    if m:
        y, mo, d, h, mi, s = (int(g) for g in m.groups())
        if 1 <= mo <= 12 and 1 <= d <= days_in_month(y, mo) and h < 24 and mi < 60 and s < 60:
            return "dt", t
    return "text", t


KIND_FLAGS = {
    "bool": "is_value_bool",
    "empty": "is_value_empty",
    "int": "is_value_integer",
    "num": "is_value_numeric",
    "dt": "is_value_datetime",
}
CODES = {"bool": "b", "empty": "s", "int": "n", "num": "n", "dt": "d", "text": "s"}


@pytest.fixture(scope="module")
def sheet():
    return quillmoor.Book().add_sheet("values")


def check_parse(cell, text):
    kind, shown = reference_parse(text)
    cell.value = text
    flags = {flag: getattr(cell, flag) for flag in KIND_FLAGS.values()}
    expected = {flag: KIND_FLAGS.get(kind) == flag for flag in KIND_FLAGS.values()}
    assert flags == expected, (text, kind)
    assert cell.value == shown, (text, kind)
    assert cell.data_type == CODES[kind], (text, kind)


# ---- value parsing ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "text",
    ["42", "+7", "007", "2147483647", "-2147483648", "2147483648", "-2147483649", "1e3", "1.50",
     ".5", "5.", "NaN", "-nan", "inf", "-Infinity", "1e400", "-1e-400", "False", "tRuE",
     "fal\u017fe", "\u0131", " true", "2024-01-31 23:59:59", "2024-01-31", "2024-02-29 00:00:00",
     "2023-02-29 00:00:00", "0000-02-29 12:00:00", "2024-01-31 23:59:59.5", "2024-01-31 24:00:00",
     "-", "+", "", " 1", "1,000", "nan(1)", "0x1A", "1e", "e1", "\u0661", "\uff11", "1_000"],
)
def test_parse_examples(sheet, text):
    check_parse(sheet.cell(1, 1), text)


number_like = st.one_of(
    st.integers(min_value=-(2**40), max_value=2**40).map(str),
    st.floats(allow_nan=True, allow_infinity=True).map(repr),
    st.builds(lambda s, i, f, e: f"{s}{i}.{f}e{e}", st.sampled_from(["", "+", "-"]),
              st.text("0123456789", max_size=3), st.text("0123456789", max_size=3),
              st.integers(-400, 400)),
    st.datetimes().map(lambda d: f"{d.year:04d}-{d.month:02d}-{d.day:02d} {d:%H:%M:%S}"),
    st.builds(lambda y, m, d: f"{y:04d}-{m:02d}-{d:02d} 12:00:00", st.integers(0, 9999),
              st.integers(0, 13), st.integers(0, 32)),
    st.text(alphabet="0123456789+-.eE :TtRrUuEeFfAaLlSsIiNn\u017f\u0131 ", max_size=12),
    st.text(max_size=8),
)


@settings(max_examples=3000, deadline=None)
@given(number_like)
def test_parse_matches_reference(sheet, text):
    check_parse(sheet.cell(2, 2), text)


# ---- words that spell a non-finite number stay texts, wherever a text is parsed ------------

NON_FINITE_WORDS = ["nan", "NaN", "-nan", "+NAN", "inf", "-Inf", "+INF", "Infinity", "-infinity",
                    "1e400", "-1e400", "1.8e308", "0.0000001e316"]


def fill_with_cell(text):
    book = quillmoor.Book()
    book.add_sheet("s").cell(1, 1, text)
    return book


def fill_with_setter(text):
    book = quillmoor.Book()
    book.add_sheet("s").cell(1, 1).value = text
    return book


@pytest.mark.parametrize("fill", [fill_with_cell, fill_with_setter])
@pytest.mark.parametrize("text", NON_FINITE_WORDS)
def test_non_finite_words_stay_texts(fill, text, tmp_path):
    book = fill(text)
    cell = book.get_sheet_index(0).cell(1, 1)
    assert (cell.value, cell.data_type, cell.is_value_numeric) == (text, "s", False)
    exported = json.loads(book.to_json())["sheets"][0]["cells"][0]
    assert (exported["value"], exported["data_type"]) == (text, "s")
    openpyxl = pytest.importorskip("openpyxl")
    path = quillmoor.xlsx.write(book, tmp_path / "words.xlsx")
    assert openpyxl.load_workbook(path).worksheets[0].cell(1, 1).value == text


@pytest.mark.parametrize("text", NON_FINITE_WORDS)
def test_adapted_non_finite_words_stay_texts(text):
    foreign = {"row": 1, "column": 1, "value": text, "formula": None, "data_type": "n",
               "style_id": None}
    (cell,) = readable.find_cells_by_str(text, [foreign])
    assert (cell.value, cell.is_value_numeric) == (text, False)


@pytest.mark.parametrize("number, text", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_typed_non_finite_numbers_stay_numbers(number, text):
    book = quillmoor.Book()
    cell = book.add_sheet("s").cell(1, 1)
    cell.set_value_number(number)
    assert (cell.value, cell.data_type, cell.is_value_numeric) == (text, "n", True)
    assert json.loads(book.to_json())["sheets"][0]["cells"][0]["value"] is None
    foreign = {"row": 1, "column": 1, "value": number, "formula": None, "data_type": "n",
               "style_id": None}
    (adapted,) = readable.find_cells_by_str(text, [foreign])
    assert (adapted.value, adapted.is_value_numeric) == (text, True)


# ---- value text of stored numbers and date-times -------------------------------------------

@settings(max_examples=2000, deadline=None)
@given(st.floats(allow_nan=True, allow_infinity=True))
def test_number_text_is_shortest_plain_decimal(sheet, x):
    cell = sheet.cell(3, 3)
    cell.set_value_number(x)
    assert cell.value == number_text(x)
    if math.isfinite(x):
        assert float(cell.value) == x
        assert "e" not in cell.value


@settings(max_examples=500, deadline=None)
@given(st.datetimes())
def test_datetime_text_fraction_digits(sheet, d):
    cell = sheet.cell(4, 4)
    cell.set_value_datetime(d)
    text = f"{d.year:04d}-{d.month:02d}-{d.day:02d} {d.hour:02d}:{d.minute:02d}:{d.second:02d}"
    if d.microsecond % 1000 == 0 and d.microsecond:
        text += f".{d.microsecond // 1000:03d}"
    elif d.microsecond:
        text += f".{d.microsecond:06d}"
    assert cell.value == text
    assert cell.is_value_datetime


# ---- letter parsing ------------------------------------------------------------------------

LETTER_RE = re.compile(r"((\$)?([A-Z]{1,3}))?((\$)?([0-9]+))?")


def reference_letter(text):
    m = LETTER_RE.match(text.upper())
    if m.group(6) is None or int(m.group(6)) > 2**32 - 1:
        return None
    if m.group(3) is None:
        return None
    column = sum((ord(ch) - 64) * 26**i for i, ch in enumerate(reversed(m.group(3))))
    return int(m.group(6)), column


def letter_result(sheet, text):
    try:
        cell = sheet.find_cell_by_letter(text)
    except ValueError:
        return None
    assert cell is not None, text
    return cell.row, cell.column


def texts_to_check():
    """Every code point before a row number, and the pairs that matter: the
    code points whose upper-case form starts with ASCII, next to letters,
    digits and '$'."""
    specials = [chr(cp) for cp in range(128, sys.maxunicode + 1)
                if not 0xD800 <= cp <= 0xDFFF and chr(cp).upper()[:1].isascii()
                and chr(cp).upper()[:1] != ""]
    texts = [chr(cp) + "7" for cp in range(sys.maxunicode + 1) if not 0xD800 <= cp <= 0xDFFF]
    neighbours = specials + list("aZ$7") + ["\u00e9"]
    for a in specials:
        for b in neighbours:
            texts += [a + b + "1", b + a + "2", "$" + a + b + "$3"]
    return texts


def test_letter_parsing_on_every_code_point():
    texts = texts_to_check()
    expected = {t: reference_letter(t) for t in texts}
    sheet = quillmoor.Book().add_sheet("letters")
    for coord in set(expected.values()) - {None}:
        sheet.cell(coord[0], coord[1])
    mismatches = [(t, expected[t], got) for t in texts
                  if (got := letter_result(sheet, t)) != expected[t]]
    assert mismatches[:20] == []
    # The reference does accept some non-ASCII texts, so the test can fail.
    assert any(expected[t] is not None and not t.isascii() for t in texts)


@pytest.mark.parametrize(
    "text, coord",
    [("B7", (7, 2)), ("b7", (7, 2)), ("$C$12", (12, 3)), ("AA10", (10, 27)), ("ZZZ1", (1, 18278)),
     ("A0", (0, 1)), ("A1:B2", (1, 1)), ("zz9", (9, 702)), ("$a$1", (1, 1)), ("AB", None),
     ("12", None), ("$1", None), ("ABCD1", None), (" B7", None), ("", None),
     ("A4294967296", None), ("A4294967295", (4294967295, 1))],
)
def test_letter_examples(text, coord):
    assert reference_letter(text) == coord
    sheet = quillmoor.Book().add_sheet("l")
    if coord:
        sheet.cell(*coord)
    assert letter_result(sheet, text) == coord


def test_refused_letter_names_the_text_and_tests_the_row_first():
    sheet = quillmoor.Book().add_sheet("l")
    with pytest.raises(ValueError, match="'AB'.*row"):
        sheet.find_cell_by_letter("AB")
    with pytest.raises(ValueError, match="'12'.*column"):
        sheet.find_cell_by_letter("12")
