"""read_finder's own .xlsx reader against Finder(read_sheets()).

The native reader reads a sheet's XML itself and declines any sheet it does
not fully understand, which then goes to the other readers. Whatever it
does, read_finder must give the very Finder that Finder(read_sheets()) gives;
and the plain sheets must really be read natively, or a reader that always
declines would pass.
"""
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

pytest.importorskip("python_calamine", reason="python-calamine is not installed (pip install 'quillmoor[xlsx]')")
from quillmoor import readable, xlsx  # noqa: E402

CORPUS = Path(__file__).resolve().parents[3] / "shared" / "corpus" / "xlsx"
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def finder_contents(finder):
    return [(s.name, s.sheet_state, s.merge_cells, s.max_row, s.max_column,
             [(c.row, c.column, c.value, c.data_type, c.formula, c.style) for c in s.cells])
            for s in finder.sheets]


def write_book(path, sheets, shared=None, styles=None, book_properties=""):
    """An .xlsx file of (name, state, sheet XML inside <worksheet>) sheets, written by hand."""
    types = ['<Override PartName="/xl/workbook.xml" ContentType="application/'
             'vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>']
    book_sheets, rels = [], []
    for n, (name, state, _) in enumerate(sheets, 1):
        state_attribute = f' state="{state}"' if state != "visible" else ""
        book_sheets.append(f'<sheet name="{name}" sheetId="{n}"{state_attribute} r:id="rId{n}"/>')
        rels.append(f'<Relationship Id="rId{n}" Type="{RELS}/worksheet" '
                    f'Target="worksheets/sheet{n}.xml"/>')
        types.append(f'<Override PartName="/xl/worksheets/sheet{n}.xml" ContentType="application/'
                     'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>')
    if shared is not None:
        rels.append(f'<Relationship Id="rIdS" Type="{RELS}/sharedStrings" Target="sharedStrings.xml"/>')
    if styles is not None:
        rels.append(f'<Relationship Id="rIdT" Type="{RELS}/styles" Target="styles.xml"/>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/'
                   '2006/content-types"><Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" '
                   'ContentType="application/xml"/>' + "".join(types) + "</Types>")
        z.writestr("_rels/.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   f'package/2006/relationships"><Relationship Id="rId1" Type="{RELS}/'
                   'officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml",
                   f'<?xml version="1.0"?><workbook xmlns="{MAIN}" xmlns:r="{RELS}">{book_properties}<sheets>'
                   + "".join(book_sheets) + "</sheets></workbook>")
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/relationships">' + "".join(rels) + "</Relationships>")
        for n, (_, _, xml) in enumerate(sheets, 1):
            z.writestr(f"xl/worksheets/sheet{n}.xml",
                       f'<?xml version="1.0"?>\r\n<worksheet xmlns="{MAIN}">{xml}</worksheet>')
        if shared is not None:
            z.writestr("xl/sharedStrings.xml", f'<?xml version="1.0"?><sst xmlns="{MAIN}">{shared}</sst>')
        if styles is not None:
            z.writestr("xl/styles.xml",
                       f'<?xml version="1.0"?><styleSheet xmlns="{MAIN}">{styles}</styleSheet>')
    return path


SHARED = ('<si><t>plain</t></si>'
          '<si><r><rPr><b/></rPr><t>ri</t></r><r><t xml:space="preserve">ch </t></r>'
          '<rPh sb="0" eb="2"><t>フリ</t></rPh><phoneticPr fontId="1"/></si>'
          '<si><t>&amp;&lt;&gt;&quot;&apos;&#x263A;&#65;</t></si>'
          '<si><t> trimmed\r\nline </t></si>'
          '<si><t></t></si>'
          '<si><t>a_x000D_b</t></si>')
# cellXfs 0: General; 1: a built-in date; 2: a custom number format; 3: a custom
# date-time; 4: a custom duration.
STYLES = ('<numFmts count="3"><numFmt numFmtId="164" formatCode="#,##0.0&quot;h&quot;"/>'
          '<numFmt numFmtId="165" formatCode="yyyy-mm-dd hh:mm"/>'
          '<numFmt numFmtId="166" formatCode="[h]:mm"/></numFmts>'
          '<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/>'
          '<xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/></cellXfs>')


def data(rows):
    return f"<sheetData>{rows}</sheetData>"


# (sheet name, state, sheet XML, read natively)
SHEETS = [
    ("texts", "visible", data(
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
        '<c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c></row>'
        '<row r="2"><c r="A2" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r>'
        '<rPh><t>x</t></rPh></is></c><c r="B2" t="str"><f>A1&amp;""</f><v> kept &amp; </v></c>'
        '<c r="C2" t="str"><v></v></c></row>'), True),
    ("numbers and booleans", "visible", data(
        '<row r="1"><c r="A1"><v>1</v></c><c r="B1" t="n"><v>-2.5E-3</v></c>'
        '<c r="C1" s="2"><v>12345678901234567890</v></c><c r="D1"><v>0.1</v></c>'
        '<c r="E1" t="b"><v>1</v></c><c r="F1" t="b"><v>0</v></c><c r="G1" s="1" t="b"><v>1</v></c></row>'
        '<row r="2"><c r="A2"><f>1+1</f><v>2</v></c><c r="B2"><f>X9</f></c>'
        '<c r="C2" t="str"><f>"a"</f></c><c r="D2" s="1"/></row>'), True),
    ("starts at C5", "visible", data(
        '<row r="5" spans="3:4"><c r="C5"><v>5</v></c><c r="D5" t="s"><v>0</v></c></row>'
        '<row r="9"><c r="XFD9" t="inlineStr"><is><t>far</t></is></c></row>'), True),
    ("merged", "visible", data('<row r="2"><c r="B2" t="s"><v>0</v></c><c r="C2"/></row>')
     + '<mergeCells count="2"><mergeCell ref="B2:C3"/><mergeCell ref="E5:E9"/></mergeCells>', True),
    ("hidden", "hidden", data('<row r="1"><c r="A1"><v>7</v></c></row>'), True),
    ("very hidden", "veryHidden", data(""), True),
    ("empty", "visible", "<sheetData/>", True),
    ("a date", "visible", data('<row r="1"><c r="A1"><v>1</v></c><c r="B1" s="1"><v>45000</v></c></row>'),
     True),
    ("date-times", "visible", data('<row r="1"><c r="A1" s="3"><v>45000.5</v></c><c r="B1" s="3">'
                                   '<f>A1+1</f><v>45001.4375</v></c><c r="C1" s="3"><v>61</v></c>'
                                   '</row>'), True),
    ("times", "visible", data('<row r="1"><c r="A1" s="3"><v>0.25</v></c><c r="B1" s="3">'
                              '<v>45000.123</v></c><c r="C1" s="4"><v>1.5</v></c><c r="D1" s="4">'
                              '<v>-0.0001</v></c></row>'), True),
    ("not a whole millisecond", "visible", data('<row r="1"><c r="A1" s="3"><v>45000.0000001</v>'
                                                '</c></row>'), False),
    ("a date of 1900", "visible", data('<row r="1"><c r="A1" s="3"><v>45</v></c></row>'), False),
    ("an error", "visible", data('<row r="1"><c r="A1"><v>1</v></c><c r="B1" t="e"><f>1/0</f>'
                                 '<v>#DIV/0!</v></c></row>'), False),
    ("an escape", "visible", data('<row r="1"><c r="A1" t="s"><v>5</v></c></row>'), False),
    ("an inline escape", "visible", data('<row r="1"><c r="A1" t="inlineStr"><is><t>_x000D_</t>'
                                         '</is></c></row>'), False),
    ("out of order", "visible", data('<row r="1"><c r="B1"><v>1</v></c><c r="A1"><v>2</v></c></row>'),
     False),
]


@pytest.fixture(scope="module")
def hand_made(tmp_path_factory):
    path = tmp_path_factory.mktemp("native") / "hand.xlsx"
    return write_book(path, [(n, s, x) for n, s, x, _ in SHEETS], SHARED, STYLES)


def test_hand_made_sheets_read_natively_or_handed_over(hand_made):
    native = xlsx._native_sheets(str(hand_made))
    assert native is not None
    assert native.worksheets == [(n, s) for n, s, _, _ in SHEETS]
    assert [read is not None for read in native.read] == [ok for *_, ok in SHEETS]
    expected = finder_contents(readable.Finder(xlsx.read_sheets(hand_made)))
    assert finder_contents(xlsx.read_finder(hand_made)) == expected
    # The texts as calamine gives them: runs joined without their phonetic
    # reading, entities decoded, unpreserved white space trimmed, line ends
    # read as XML reads them.
    texts = dict(((c.row, c.column), c.value) for c in xlsx.read_finder(hand_made).sheets[0].cells)
    assert texts == {(1, 1): "plain", (1, 2): "rich ", (1, 3): "&<>\"'☺A", (1, 4): "trimmed\nline",
                     (2, 1): "inline", (2, 2): " kept & "}


def cell_path_hits(path, pattern, sheet=None):
    """What search_file must give: the readable search over the cells of read_sheets."""
    return [xlsx.Hit(ws.name, c.letter, c.row, c.column, c.value)
            for ws in xlsx.read_sheets(path) if sheet is None or ws.name == sheet
            for c in readable.find_cells_by_regex(pattern, ws.cells)]


@pytest.mark.parametrize("pattern", [".", "^$", "r|1", "^[a-z ]+$", "true|false", r"\n"])
def test_search_file_reads_the_same_sheets_natively(hand_made, pattern):
    native = xlsx._native_hits(str(hand_made), pattern, None)
    assert [(name, found is not None) for name, found in native] == \
        [(name, ok) for name, _, _, ok in SHEETS]
    result = xlsx.search_file(hand_made, pattern)
    assert (result.error, result.hits) == (None, cell_path_hits(hand_made, pattern))
    # A sheet filter reads only the sheets it names, natively or not.
    for name in ("texts", "a date"):
        result = xlsx.search_file(hand_made, pattern, sheet=f"^{name}$")
        assert result.hits == cell_path_hits(hand_made, pattern, name)


@pytest.mark.parametrize("shared, styles", [(None, None), (SHARED, None), (None, STYLES)],
                         ids=["no shared texts, no styles", "no styles", "no shared texts"])
def test_a_workbook_without_shared_texts_or_styles(tmp_path, shared, styles):
    sheets = [("plain", "visible", data('<row r="1"><c r="A1"><v>1.5</v></c><c r="B1" t="inlineStr">'
                                        '<is><t>x</t></is></c></row>')),
              ("styled", "visible", data('<row r="1"><c r="A1" s="2"><v>1</v></c></row>')),
              ("shared", "visible", data('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'))]
    path = write_book(tmp_path / "bare.xlsx", sheets, shared, styles)
    read = xlsx._native_sheets(str(path)).read
    # A style index or a shared text the workbook does not have is not guessed at.
    assert [r is not None for r in read] == [True, styles is not None, shared is not None]
    try:
        expected = finder_contents(readable.Finder(xlsx.read_sheets(path)))
    except Exception as e:  # noqa: BLE001 - calamine refuses a missing shared text
        with pytest.raises(type(e)):
            xlsx.read_finder(path)
    else:
        assert finder_contents(xlsx.read_finder(path)) == expected


@pytest.mark.parametrize("flag, date1904", [('date1904="1"', True), ("date1904='true'", True),
                                           ('date1904="0"', False), ('date1904="false"', False),
                                           ("", False)])
def test_dates_of_the_1904_date_system_read_as_calamine_reads_them(tmp_path, flag, date1904):
    # Serial days count from 1904-01-01 where the workbook says so: dates
    # from day 1 on, times of day below it, durations as in the 1900 system.
    import random

    rng = random.Random(1904)
    values = [rng.randint(1, 2957003) + rng.randint(0, 86399) / 86400 for _ in range(200)]
    values += [round(rng.uniform(0, 1) * 86400000) / 86400000 for _ in range(50)]
    values += [1.0, 59.0, 60.0, 61.0, 1461.0, 2957003.0]
    odd = [2957004.0, 45.5, -0.25]  # beyond 9999 in 1904, a date before March 1900 in 1900
    sheets = one_cell_sheets(values + odd, 3) + [
        ("timed", "visible", data('<row r="1"><c r="A1" s="4"><v>1.5</v></c></row>'))]
    path = write_book(tmp_path / "book.xlsx", sheets, None, STYLES,
                      f"<workbookPr {flag} defaultThemeVersion=\"124226\"/>")
    assert xlsx._native_book(str(path)).date1904 == date1904
    read = xlsx._native_sheets(str(path)).read
    if date1904:
        assert all(read[:len(values)]) and read[-1] is not None
    assert finder_contents(xlsx.read_finder(path)) == \
        finder_contents(readable.Finder(xlsx.read_sheets(path)))


def number_formats_book(path, codes, values):
    """A workbook of one sheet per number format code, each holding `values` in that format."""
    from xml.sax.saxutils import quoteattr

    formats = "".join(f"<numFmt numFmtId=\"{164 + i}\" formatCode={quoteattr(code)}/>"
                      for i, code in enumerate(codes))
    xfs = '<xf numFmtId="0"/>' + "".join(f'<xf numFmtId="{164 + i}"/>' for i in range(len(codes)))
    styles = (f'<numFmts count="{len(codes)}">{formats}</numFmts>'
              f'<cellXfs count="{len(codes) + 1}">{xfs}</cellXfs>')
    cells = "".join(f'<c r="{chr(65 + k)}1" s="{{style}}"><v>{v!r}</v></c>' for k, v in enumerate(values))
    sheets = [(f"f{i}", "visible", data(f'<row r="1">{cells.format(style=i + 1)}</row>'))
              for i in range(len(codes))]
    return write_book(path, sheets, None, styles)


def calamine_kinds(path):
    """What calamine makes of the first cell of each sheet: "number", "date" or "duration"."""
    import datetime

    kinds = []
    for ws in xlsx.read_sheets(path):
        value = ws.cells[0].value
        kinds.append("number" if isinstance(value, float) else
                     "duration" if isinstance(value, datetime.timedelta) else "date")
    return kinds


def one_cell_sheets(values, style):
    """(name, state, XML) of one sheet per value, each holding it in A1 with the given style."""
    return [(f"v{i}", "visible", data(f'<row r="1"><c r="A1" s="{style}"><v>{v!r}</v></c></row>'))
            for i, v in enumerate(values)]


# Number format codes written by spreadsheet applications, and the odd ones.
FORMAT_CODES = [
    "General", "0.00", "#,##0.00 \"€\"", "[$€-2] #,##0.00", "[Red]0.00;[Blue]-0.00", "0.00E+00",
    "0%", "@", "# ?/?", "yyyy-mm-dd hh:mm:ss", "dd/mm/yyyy", "m/d/yy h:mm", "[$-409]mmmm d, yyyy",
    "[$-F800]dddd, mmmm dd, yyyy", "h:mm AM/PM", "mm:ss.0", "yyyy;@", "[h]:mm:ss", "[mm]:ss", "[s]",
    "\"d\"0", "\\d0", "_(d", "d\"x\"", "AM/PM", "0 AM", "0 am", "a/p", "aaa", "e", "General;[h]",
    "[DBNum1]d", "0\" days\"", "[>100]0;0", "yyyy\\-mm", "[[h]]", "]h", "ｙｙｙｙ", "年d"]


def test_number_formats_read_as_calamine_reads_them(tmp_path):
    # A date-time format makes its numbers date-times, a duration format
    # durations, any other format keeps its numbers; codes drawn at random
    # from the characters that decide, against calamine on each.
    import random

    rng = random.Random(1904)
    alphabet = 'dmyhsDMYHSaApP/[]"\\_;0#.,:-@ eEgGbB$é'
    codes = FORMAT_CODES + ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 7)))
                            for _ in range(300)]
    path = number_formats_book(tmp_path / "formats.xlsx", codes, [45000.5, 44197.0, 61.0])
    kinds = calamine_kinds(path)
    assert {"number", "date", "duration"} == set(kinds)
    native = xlsx._native_sheets(str(path))
    assert [code for code, read in zip(codes, native.read) if read is None] == []
    assert finder_contents(xlsx.read_finder(path)) == \
        finder_contents(readable.Finder(xlsx.read_sheets(path)))


def test_date_times_read_as_calamine_reads_them(tmp_path):
    # Serial day numbers, calamine rounding them to the millisecond: whole
    # seconds and whole milliseconds read natively; a hair off a whole
    # millisecond, the same millisecond or a decline, never another value.
    import random

    rng = random.Random(61)

    def whole_second():
        return rng.randint(61, 2958465) + rng.randint(0, 86399) / 86400

    values = [whole_second() for _ in range(3000)]
    values += [rng.randint(61, 2958465) + rng.randint(0, 86399999) / 86400000 for _ in range(2000)]
    values += [25569.0, 61.0, 2958465.0, 2958465 + 86399 / 86400]
    odd = [whole_second() + rng.uniform(-1e-8, 1e-8) for _ in range(150)]
    odd += [rng.randint(61, 2958465) + (rng.randint(0, 86399999) + 0.5) / 86400000
            for _ in range(100)]
    odd += [rng.uniform(0, 61), 2958466.0, 1e7, 60.99999999, -1.0, 0.99999999999]
    sheets = [("whole", "visible",
               data("".join(f'<row r="{r}"><c r="A{r}" s="1"><v>{v!r}</v></c></row>'
                            for r, v in enumerate(values, 1))))]
    path = write_book(tmp_path / "dates.xlsx", sheets + one_cell_sheets(odd, 3), None, STYLES)
    read = xlsx._native_sheets(str(path)).read
    assert read[0] is not None
    assert 0 < sum(r is not None for r in read[1:]) < len(odd)
    assert finder_contents(xlsx.read_finder(path)) == \
        finder_contents(readable.Finder(xlsx.read_sheets(path)))


@pytest.mark.parametrize("style, what", [(3, "times of day"), (4, "durations")])
def test_times_and_durations_read_as_calamine_reads_them(tmp_path, style, what):
    # A time of day (a serial below 1 in a date-time format) and a duration
    # (any serial in a duration format, negative ones too), to the
    # millisecond, as calamine gives them: the same value for each.
    import random

    rng = random.Random(style)
    span = 1.0 if what == "times of day" else 3000.0
    low = 0.0 if what == "times of day" else -span
    values = [round(rng.uniform(low, span) * 86400000) / 86400000 for _ in range(300)]
    values += [round(rng.uniform(low, span) * 86400) / 86400 for _ in range(300)]
    values += [0.0, 0.5, 0.25, 1 / 86400, 0.999988425925926]
    if what == "durations":
        values += [-0.25, -1.0, -1.5, 1.0, 2.0, 45000.125, -45000.125, 999999.5]
    odd = [rng.uniform(low, span) for _ in range(50)]  # anywhere between milliseconds
    path = write_book(tmp_path / "times.xlsx", one_cell_sheets(values + odd, style), None, STYLES)
    read = xlsx._native_sheets(str(path)).read
    assert all(read[:len(values)])
    assert finder_contents(xlsx.read_finder(path)) == \
        finder_contents(readable.Finder(xlsx.read_sheets(path)))
    found = xlsx.search_file(path, ":")
    assert (found.error, found.hits) == (None, cell_path_hits(path, ":"))


def damage(path, member):
    """Flips a byte in the stored data of one member of the archive at path."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(member)
    location = xlsx._member_location(str(path), info)
    raw = bytearray(path.read_bytes())
    raw[location[0] + location[1] // 2] ^= 0x55
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize("member", ["xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"])
def test_a_damaged_member_is_not_read_natively(tmp_path, member):
    rows = "".join(f'<row r="{r}"><c r="A{r}" t="s"><v>{r % 2}</v></c><c r="B{r}"><v>{r}</v></c></row>'
                   for r in range(1, 2000))
    path = write_book(tmp_path / "damaged.xlsx", [("s", "visible", data(rows))],
                      "<si><t>a</t></si><si><t>b</t></si>" * 50, None)
    assert xlsx._native_sheets(str(path)).read[0] is not None
    damage(path, member)
    native = xlsx._native_sheets(str(path))
    assert native is None or native.read == [None]
    try:
        expected = finder_contents(readable.Finder(xlsx.read_sheets(path)))
    except Exception as e:  # noqa: BLE001 - whatever calamine raises, read_finder raises too
        with pytest.raises(type(e)):
            xlsx.read_finder(path)
        assert xlsx.search_file(path, ".").error is not None
    else:
        assert finder_contents(xlsx.read_finder(path)) == expected
        assert xlsx.search_file(path, ".").hits == cell_path_hits(path, ".")


def write_large(path, rows):
    """The benchmark's file, smaller: a header row, then odd columns texts, even ones numbers."""
    xlsxwriter = pytest.importorskip("xlsxwriter", reason="XlsxWriter is not installed")
    wb = xlsxwriter.Workbook(str(path))
    ws = wb.add_worksheet("data")
    ws.write_row(0, 0, [f"column {c}" for c in range(10)])
    for r in range(1, rows + 1):
        for c in range(10):
            if c % 2:
                ws.write_number(r, c, r * 0.5)
            else:
                ws.write_string(r, c, f"item {r}-{c}")
    ws.merge_range("L1:M2", "merged")
    wb.add_worksheet("hidden").hide()
    wb.close()
    return path


def test_a_large_plain_file_is_read_natively(tmp_path):
    # Enough rows for the records to be made in many pieces on the pool.
    path = write_large(tmp_path / "large.xlsx", 30_000)
    native = xlsx._native_sheets(str(path))
    assert [r is not None for r in native.read] == [True, True]
    assert native.read[0][1] == [[1, 2, 12, 13]]
    finder = xlsx.read_finder(path)
    assert finder_contents(finder) == finder_contents(readable.Finder(xlsx.read_sheets(path)))
    assert [c.letter for c in finder.sheets[0].find_cells_by_regex(r"^item 29999-\d$")] == \
        ["A30000", "C30000", "E30000", "G30000", "I30000"]


def test_no_other_reader_is_imported_for_a_file_read_natively(hand_made, tmp_path):
    plain = write_book(tmp_path / "plain.xlsx", [(n, s, x) for n, s, x, ok in SHEETS if ok],
                       SHARED, STYLES)
    code = ("import sys\nfrom quillmoor import xlsx\nf = xlsx.read_finder(sys.argv[1])\n"
            "print(len(f.sheets), sorted(m for m in ('python_calamine', 'fastexcel', 'openpyxl')"
            " if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code, str(plain)], capture_output=True, text=True,
                         check=True).stdout.split(maxsplit=1)
    assert out == [str(sum(ok for *_, ok in SHEETS)), "[]\n"]
    # A file with a sheet the native reader declines does need calamine.
    out = subprocess.run([sys.executable, "-c", code, str(hand_made)], capture_output=True,
                         text=True, check=True).stdout
    assert "python_calamine" in out


# Corpus files every sheet of which is plain: texts (shared and inline,
# rich, with entities), numbers, date-times, booleans, formula results,
# merged ranges; workbooks of the 1904 date system.
NATIVE_CORPUS = ["roo_Bibelbund.xlsx", "roo_boolean.xlsx", "roo_merged_ranges.xlsx",
                 "roo_hidden_sheets.xlsx", "roo_paragraph.xlsx", "xw_rich_string07.xlsx",
                 "xw_utf8_03.xlsx", "xw_escapes01.xlsx", "xw_firstsheet01.xlsx",
                 "roo_datetime_timezone_ist_offset_change.xlsx", "roo_datetime.xlsx",
                 "xw_date_examples01.xlsx", "roo_numbers-export.xlsx", "roo_1904_base.xlsx",
                 "xw_date_1904_02.xlsx"]


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
def test_corpus_read_finder_and_search_file_equal_the_cells_of_read_sheets():
    accepted = {}
    compared = 0
    for path in sorted(CORPUS.glob("*.xls[xm]")):
        try:
            expected = finder_contents(readable.Finder(xlsx.read_sheets(path)))
        except Exception as e:  # noqa: BLE001 - read_finder must then raise the same
            with pytest.raises(type(e)):
                xlsx.read_finder(path)
            continue
        assert (path.name, finder_contents(xlsx.read_finder(path))) == (path.name, expected)
        for pattern in (".", "1|a"):
            result = xlsx.search_file(path, pattern)
            assert (path.name, result.error, result.hits) == \
                (path.name, None, cell_path_hits(path, pattern))
        compared += 1
        native = xlsx._native_sheets(str(path))
        if native is not None:
            accepted[path.name] = [r is not None for r in native.read]
    assert compared > 100
    wholly = {name for name, read in accepted.items() if read and all(read)}
    assert set(NATIVE_CORPUS) - {n for n in NATIVE_CORPUS if not (CORPUS / n).exists()} <= wholly


# Pieces of XML a damaged or odd file may hold where it should not.
DEBRIS = ['<', '>', '/', '"', "'", '&', '&amp;', '&#10;', '&#x41;', ' ', '\r', '\n', '\t', '_x0041_',
          '<v>', '</v>', '<c r="A1">', '</c>', '<row>', '</row>', '<t>', '</t>', 'r="B2"', 't="s"',
          't="str"', 's="1"', '<!--', '-->', '<![CDATA[', ']]>', '\xff', 'é', '0', '9', '.', 'e',
          '-', '+', 'xml:space="preserve"', '<is>', '</is>', '<r>', '</r>', '<rPh>', '</rPh>',
          '[', ']', '[h]', ';', 'd', 'AM', 's="3"', 's="4"', 'numFmtId="14"', 'numFmtId="46"']


def test_damaged_xml_reads_as_calamine_reads_it(tmp_path):
    # Sheets, shared texts and styles with a few pieces of XML cut out, put
    # in or replaced: whatever calamine makes of them, read_finder makes the same
    # (the same Finder, or the same kind of error), the native reader
    # declining whatever it does not fully understand.
    import random

    rng = random.Random(14)

    def damaged(xml):
        chars = list(xml)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(chars) + 1)
            roll = rng.random()
            if roll < 0.4 and chars:
                del chars[rng.randrange(len(chars))]
            elif roll < 0.8:
                chars.insert(at, rng.choice(DEBRIS))
            else:
                chars[at:at + rng.randint(1, 5)] = [rng.choice(DEBRIS)]
        return "".join(chars)

    path = tmp_path / "damaged.xlsx"
    natively = 0
    for _ in range(150):
        sheets = [(n, s, damaged(x) if rng.random() < 0.5 else x) for n, s, x, ok in SHEETS if ok]
        write_book(path, sheets, damaged(SHARED) if rng.random() < 0.3 else SHARED,
                   damaged(STYLES) if rng.random() < 0.3 else STYLES)
        try:
            expected = ("cells", finder_contents(readable.Finder(xlsx.read_sheets(path))))
        except Exception as e:  # noqa: BLE001 - the kind of error is compared
            expected = ("error", type(e).__name__)
        try:
            got = ("cells", finder_contents(xlsx.read_finder(path)))
        except Exception as e:  # noqa: BLE001
            got = ("error", type(e).__name__)
        assert got == expected
        natively += sum(r is not None for r in xlsx._native_sheets(str(path)).read)
    assert natively > 150  # most undamaged sheets were read natively
