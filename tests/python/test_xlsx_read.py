"""The extension's own .xlsx reader against python-calamine, the reference for what a cell is.

read_sheets reads .xlsx and .xlsm files natively; for every file calamine
reads, its sheets, states, merged ranges, cells, values and data types must
be calamine's, and read_finder and search_file must give what a Finder over
those cells gives. Files calamine cannot read, and hostile ones, must give
UnreadableFileError (an error in search_file's result), never a crash.
"""
import datetime
import math
import random
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

pytest.importorskip("python_calamine", reason="python-calamine is not installed (pip install 'quillmoor[xlsx]')")
from quillmoor import _files, readable, xlsx  # noqa: E402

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


# (sheet name, state, sheet XML, plain: nothing calamine reads specially)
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


# Pieces of XML a damaged or odd file may hold where it should not.
DEBRIS = ['<', '>', '/', '"', "'", '&', '&amp;', '&#10;', '&#x41;', ' ', '\r', '\n', '\t', '_x0041_',
          '<v>', '</v>', '<c r="A1">', '</c>', '<row>', '</row>', '<t>', '</t>', 'r="B2"', 't="s"',
          't="str"', 's="1"', '<!--', '-->', '<![CDATA[', ']]>', '\xff', 'é', '0', '9', '.', 'e',
          '-', '+', 'xml:space="preserve"', '<is>', '</is>', '<r>', '</r>', '<rPh>', '</rPh>',
          '[', ']', '[h]', ';', 'd', 'AM', 's="3"', 's="4"', 'numFmtId="14"', 'numFmtId="46"']




def calamine_sheets(path):
    """What calamine itself reads, as read_sheets gives it."""
    return list(xlsx._calamine_sheets(path))


def comparable(sheets):
    # NaN is not equal to itself: compared by its text.
    return [(s.name, s.sheet_state, s.merge_cells,
             [(c.row, c.column, "nan" if isinstance(c.value, float) and math.isnan(c.value)
               else c.value, type(c.value).__name__, c.data_type) for c in s.cells])
            for s in sheets]


def cell_path_hits(path, pattern, sheet=None, between=None):
    """What search_file must give: the readable search over the cells of read_sheets."""
    hits = []
    for ws in xlsx.read_sheets(path):
        if sheet is not None and ws.name != sheet:
            continue
        cells = ws.cells if between is None else \
            readable.find_cells_between_regex(between[0], between[1], ws.cells)
        hits += [xlsx.Hit(ws.name, c.letter, c.row, c.column, c.value)
                 for c in readable.find_cells_by_regex(pattern, cells)]
    return hits


def assert_reads_as_calamine(path, patterns=(".", "1|a")):
    """read_sheets, read_finder and search_file over `path` against calamine's reading."""
    native = xlsx.read_sheets(path)
    assert comparable(native) == comparable(calamine_sheets(path)), path.name
    assert finder_contents(xlsx.read_finder(path)) == finder_contents(readable.Finder(native))
    for pattern in patterns:
        result = xlsx.search_file(path, pattern)
        assert (path.name, result.error, result.hits) == (path.name, None, cell_path_hits(path, pattern))


@pytest.fixture(scope="module")
def hand_made(tmp_path_factory):
    path = tmp_path_factory.mktemp("native") / "hand.xlsx"
    return write_book(path, [(n, s, x) for n, s, x, _ in SHEETS], SHARED, STYLES)


def test_hand_made_sheets_read_as_calamine_reads_them(hand_made):
    assert_reads_as_calamine(hand_made, (".", "^$", "r|1", "^[a-z ]+$", "true|false", r"\n", "00"))
    # The texts as calamine gives them: runs joined without their phonetic
    # reading, entities decoded, unpreserved white space trimmed, line ends
    # read as XML reads them, escapes decoded.
    texts = {(c.row, c.column): c.value for c in xlsx.read_sheets(hand_made)[0].cells}
    assert texts == {(1, 1): "plain", (1, 2): "rich ", (1, 3): "&<>\"'☺A", (1, 4): "trimmed\nline",
                     (2, 1): "inline", (2, 2): " kept & "}


@pytest.mark.parametrize("flag", ['date1904="1"', "date1904='true'", 'date1904="0"', ""])
def test_both_date_systems(tmp_path, flag):
    cells = "".join(f'<c r="{chr(65 + i)}1" s="{s}"><v>{v}</v></c>' for i, (v, s) in enumerate(
        [(0, 3), (0.5, 3), (1, 3), (59, 1), (60, 3), (60.5, 3), (61, 1), (-1.25, 3), (45000.123456, 3),
         (2958465.99999999, 3), (2958466, 3), (1.5, 4), (-0.75, 4), (1e7, 4)]))
    path = write_book(tmp_path / "dates.xlsx", [("d", "visible", data(f'<row r="1">{cells}</row>'))],
                      None, STYLES, f"<workbookPr {flag}/>" if flag else "")
    assert_reads_as_calamine(path, (".", "00:00", "day"))


def random_text(rng):
    alphabet = "aZ09 _-&<>\"'\té€😀\U0001F4A9x"
    text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))
    if rng.random() < 0.2:
        text += rng.choice(["_x000D_", "_x0041_", "_x005F_x0041_", "_xd83d__xde00_", "_x00e9_"])
    return text


def random_value(rng, date1904):
    roll = rng.random()
    if roll < 0.35:
        return random_text(rng)
    if roll < 0.6:
        return rng.choice([rng.randint(-10**6, 10**6), rng.uniform(-1e9, 1e9), 0.1, 1e-300, 2**53])
    if roll < 0.7:
        return rng.random() < 0.5
    if roll < 0.85:
        low = 1462 if date1904 else 1  # the first date each system can write
        return datetime.datetime(1900, 1, 1) + datetime.timedelta(
            days=rng.randint(low, 60000), seconds=rng.randint(0, 86399), milliseconds=rng.choice([0, 0, 250, 999]))
    if roll < 0.9:
        return datetime.time(rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
    return "=1/0"  # an error cell


def openpyxl_book(path, rng, date1904):
    openpyxl = pytest.importorskip("openpyxl")
    wb = openpyxl.Workbook()
    wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904 if date1904 else wb.epoch
    for k in range(3):
        ws = wb.active if k == 0 else wb.create_sheet(f"S {k} ü")
        if k == 2:
            ws.sheet_state = "hidden"
        for _ in range(rng.randint(0, 80)):
            value = random_value(rng, date1904)
            ws.cell(rng.randint(1, 60), rng.randint(1, 30), value)
        if k == 1:
            ws.merge_cells("B2:C4")
    wb.save(path)


def xlsxwriter_book(path, rng, date1904, constant_memory):
    xlsxwriter = pytest.importorskip("xlsxwriter")
    wb = xlsxwriter.Workbook(str(path), {"date_1904": date1904, "constant_memory": constant_memory,
                                         "strings_to_numbers": False, "strings_to_formulas": False})
    date_format = wb.add_format({"num_format": "yyyy-mm-dd hh:mm:ss.000"})
    time_format = wb.add_format({"num_format": "hh:mm"})
    bold = wb.add_format({"bold": True})
    for k in range(2):
        ws = wb.add_worksheet()
        if k == 1:
            ws.hide()
        for row in range(rng.randint(0, 60)):
            if rng.random() < 0.2:
                continue  # an empty row
            for col in range(rng.randint(0, 12)):
                value = random_value(rng, date1904)
                if isinstance(value, datetime.time):
                    ws.write_datetime(row, col, value, time_format)
                elif isinstance(value, datetime.datetime):
                    ws.write_datetime(row, col, value, date_format)
                elif value == "=1/0":
                    ws.write_formula(row, col, "=1/0", None, "#DIV/0!")
                elif isinstance(value, str) and rng.random() < 0.2:
                    ws.write_rich_string(row, col, "a", bold, value, "z")
                else:
                    ws.write(row, col, value)
        if not constant_memory:
            ws.merge_range(3, 3, 4, 5, "merged")
    wb.activate = None
    wb.close()


@pytest.mark.parametrize("seed", range(6))
def test_generated_workbooks_read_as_calamine_reads_them(tmp_path, seed):
    rng = random.Random(seed)
    date1904 = seed % 2 == 1
    openpyxl_book(tmp_path / "o.xlsx", rng, date1904)
    xlsxwriter_book(tmp_path / "x.xlsx", rng, date1904, constant_memory=seed < 3)
    for name in ("o.xlsx", "x.xlsx"):
        assert_reads_as_calamine(tmp_path / name, (".", "_x|😀", "^$", "00"))


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
def test_the_corpus_reads_as_calamine_reads_it():
    compared = 0
    for path in sorted(CORPUS.glob("*.xls[xm]")):
        try:
            expected = comparable(calamine_sheets(path))
        except xlsx.UnreadableFileError:
            # calamine refuses it; the native reader reads it or says why not.
            try:
                xlsx.read_sheets(path)
            except xlsx.UnreadableFileError:
                pass
            continue
        assert (path.name, comparable(xlsx.read_sheets(path))) == (path.name, expected)
        assert finder_contents(xlsx.read_finder(path)) == \
            finder_contents(readable.Finder(xlsx.read_sheets(path))), path.name
        for pattern in (".", "1|a"):
            result = xlsx.search_file(path, pattern)
            assert (path.name, result.error, result.hits) == \
                (path.name, None, cell_path_hits(path, pattern))
        compared += 1
    assert compared > 100


def write_rows(path, rows, cells_per_row=3):
    """A sheet of `rows` rows whose XML spans several of the reader's windows."""
    parts = []
    for r in range(1, rows + 1):
        cells = "".join(f'<c r="{chr(65 + k)}{r}" t="inlineStr"><is><t>r{r} c{k}</t></is></c>'
                        for k in range(cells_per_row))
        parts.append(f'<row r="{r}">{cells}<c r="Z{r}"><v>{r}.5</v></c></row>')
    return write_book(path, [("big", "visible", data("".join(parts))),
                             ("small", "visible", data('<row r="1"><c r="A1"><v>1</v></c></row>'))])


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    return write_rows(tmp_path_factory.mktemp("big") / "big.xlsx", 120_000)


@pytest.mark.parametrize("sheet, between", [
    (None, None), ("big", None), ("^small$", None),
    (None, ("^r5 c1$", "^r7 c0$")),            # a band of three rows
    (None, ("^r41000 c2$", "^r99000 c0$")),    # across windows, opened mid-row
    (None, ("^r3 c0$", "^never$")),            # no after marker: to the last row
    (None, ("^never$", ".")),                  # no before marker: nothing
])
def test_search_file_over_windows_equals_the_cell_path(big_file, sheet, between):
    for pattern in ("^r4\\d{4} c1$", "1"):
        result = xlsx.search_file(big_file, pattern, sheet=sheet, between=between)
        expected = cell_path_hits(big_file, pattern, None, between)
        if sheet is not None:
            expected = [h for h in expected if h.sheet == sheet.strip("^$")]
        assert result.error is None
        assert result.hits == expected


def test_hits_are_the_hit_class(big_file):
    hit = xlsx.search_file(big_file, "^r2 c1$").hits[0]
    assert type(hit) is xlsx.Hit
    assert hit == xlsx.Hit("big", "B2", 2, 2, "r2 c1")
    assert hash(hit) == hash(xlsx.Hit("big", "B2", 2, 2, "r2 c1"))
    with pytest.raises(AttributeError):
        hit.row = 3


# ---- files that are not spreadsheets, damaged or hostile ---------------------------

def zip_of(path, members, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, content in members.items():
            z.writestr(name, content)
    return path


def plain(tmp_path, sheet_xml=None, shared=None, **parts):
    xml = sheet_xml or data('<row r="1"><c r="A1"><v>1</v></c></row>')
    return write_book(tmp_path / "book.xlsx", [("s", "visible", xml)], shared, **parts)


def bomb_of_spaces(tmp_path):
    # A row holding 64 MiB of spaces between two cells, deflated to 64 KiB.
    xml = data('<row r="1"><c r="A1"><v>1</v></c>' + " " * (64 << 20) + '<c r="B1"><v>2</v></c></row>')
    return plain(tmp_path, xml)


def rezipped(path, name, old, new):
    """The archive at path with one member's text edited."""
    with zipfile.ZipFile(path) as z:
        members = {n: z.read(n) for n in z.namelist()}
    assert old in members[name]
    members[name] = members[name].replace(old, new)
    return zip_of(path, members)


def encrypted(tmp_path):
    path = tmp_path / "book.xlsx"
    path.write_bytes(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504 + "EncryptedPackage".encode("utf-16-le")
                     + b"\0" * 1000)
    return path


def truncated(tmp_path):
    path = plain(tmp_path)
    raw = path.read_bytes()
    path.write_bytes(raw[: len(raw) // 2])
    return path


def lying_size(tmp_path):
    # The member claims fewer bytes than it inflates to.
    path = zip_of(tmp_path / "book.xlsx", {"[Content_Types].xml": "<Types/>", "xl/workbook.xml": "<workbook>" + " " * 5000 + "</workbook>"})
    info = zipfile.ZipFile(path).getinfo("xl/workbook.xml")
    raw = path.read_bytes()
    size = info.file_size.to_bytes(4, "little")
    assert raw.count(size) == 2  # the local header and the central directory
    path.write_bytes(raw.replace(size, (info.file_size - 100).to_bytes(4, "little")))
    return path


HOSTILE = [
    ("not a zip", lambda p: (p / "book.xlsx").write_bytes(b"plain text") and p / "book.xlsx", "not a zip archive"),
    ("empty", lambda p: (p / "book.xlsx").write_bytes(b"") or p / "book.xlsx", "not a zip archive"),
    ("truncated", truncated, "truncated archive"),
    ("encrypted", encrypted, "password-protected workbook"),
    ("no content types", lambda p: zip_of(p / "book.xlsx", {"a.xml": "<a/>"}), "no [Content_Types].xml"),
    ("inflates past its size", lying_size, "inflates past its declared size"),
    ("malformed sheet", lambda p: plain(p, data('<row r="1"><c r="A1"><v>1</v></row>')),
     "sheet 's': XML malformed at byte "),
    ("shared index beyond the table", lambda p: plain(
        p, data('<row r="1"><c r="B7" t="s"><v>4294967295</v></c></row>'), "<si><t>a</t></si>"),
     "sheet 's': cell B7: shared string 4294967295 of 1"),
    ("a DTD", lambda p: plain(p, '<!DOCTYPE x [<!ENTITY a "aaaa">]>' + data("")),
     "sheet 's': XML malformed at byte "),
    ("a bomb of spaces", bomb_of_spaces, "compression ratio beyond 400:1"),
    ("a target leaving the archive", lambda p: rezipped(
        plain(p), "xl/_rels/workbook.xml.rels", b'Target="worksheets/sheet1.xml"',
        b'Target="../../../etc/passwd"'),
     "leaves the archive"),
    ("a missing sheet part", lambda p: rezipped(
        plain(p), "xl/_rels/workbook.xml.rels", b'Target="worksheets/sheet1.xml"',
        b'Target="/xl/worksheets/sheet9.xml"'),
     "its part xl/worksheets/sheet9.xml is missing"),
    ("an external sheet", lambda p: rezipped(
        plain(p), "xl/_rels/workbook.xml.rels", b'Target="worksheets/sheet1.xml"',
        b'Target="http://example.com/s.xml" TargetMode="External"'),
     "points outside the file"),
]


@pytest.mark.parametrize("make, reason", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_files_give_one_clear_line(tmp_path, make, reason):
    path = make(tmp_path)
    with pytest.raises(xlsx.UnreadableFileError) as raised:
        xlsx.read_sheets(path)
    assert reason in raised.value.reason and raised.value.path == str(path)
    assert "\n" not in raised.value.reason
    with pytest.raises(xlsx.UnreadableFileError, match="^" + str(path).replace("\\", "\\\\")):
        xlsx.read_finder(path)
    result = xlsx.search_file(path, ".")
    assert result.hits == [] and reason in result.error


def test_a_shared_string_count_claiming_2_31_entries_allocates_nothing(tmp_path):
    # calamine reserved room for the claimed count and aborted the process;
    # the count is never believed here.
    path = plain(tmp_path, shared='<si><t>a</t></si>')
    with zipfile.ZipFile(path) as z:
        members = {n: z.read(n) for n in z.namelist()}
    members["xl/sharedStrings.xml"] = members["xl/sharedStrings.xml"].replace(
        b"<sst ", b'<sst count="2147483647" uniqueCount="2147483647" ')
    zip_of(path, members)
    assert [c.value for c in xlsx.read_sheets(path)[0].cells] == [1.0]


def test_a_row_of_white_space_reads_in_bounded_memory(tmp_path):
    # 48 MiB of white space between two cells, which packs no tighter than
    # 8:1: read window by window, never held whole.
    rng = random.Random(3)
    blank = "".join(rng.choice(" \t\r\n") for _ in range(1 << 20)) * 48
    path = plain(tmp_path, data('<row r="1"><c r="A1"><v>1</v></c>' + blank +
                                '<c r="B1"><v>2</v></c></row>'))
    code = (
        "import resource, sys; from quillmoor import xlsx\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        f"assert [c.value for c in xlsx.read_sheets({str(path)!r})[0].cells] == [1.0, 2.0]\n"
        f"assert len(xlsx.search_file({str(path)!r}, '.').hits) == 2\n"
        "grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before\n"
        "print(grown)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) < 32 * 1024, out.stdout  # KiB: a few windows, not 48 MiB


def test_a_missing_file_and_a_folder(tmp_path):
    missing = tmp_path / "missing.xlsx"
    for read in (xlsx.read_sheets, xlsx.read_finder):
        with pytest.raises(FileNotFoundError) as raised:
            read(missing)
        assert raised.value.filename == str(missing)
    (tmp_path / "folder.xlsx").mkdir()
    with pytest.raises(IsADirectoryError):
        xlsx.read_sheets(tmp_path / "folder.xlsx")


def test_damaged_xml_is_read_as_calamine_reads_it_or_refused(tmp_path):
    # Sheets, shared texts and styles with a few pieces of XML cut out, put
    # in or replaced: where calamine reads a file, the native reader reads
    # the same cells or says what is wrong; it never raises anything else.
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
    same = 0
    for _ in range(150):
        sheets = [(n, s, damaged(x) if rng.random() < 0.08 else x) for n, s, x, _ in SHEETS]
        write_book(path, sheets, damaged(SHARED) if rng.random() < 0.1 else SHARED,
                   damaged(STYLES) if rng.random() < 0.1 else STYLES)
        try:
            got = comparable(xlsx.read_sheets(path))
        except xlsx.UnreadableFileError:
            got = None
        try:
            expected = comparable(calamine_sheets(path))
        except xlsx.UnreadableFileError:
            continue
        if got is not None:
            assert got == expected
            same += 1
    assert same > 20


# ---- the private entry points, called as hostile code would ----------------------

class Shrinking:
    """An index that empties the lists given to it when it is read."""

    def __init__(self, value, *lists):
        self.value, self.lists = value, lists

    def __index__(self):
        for lst in self.lists:
            lst.clear()
        return self.value


def test_grid_lists_that_change_while_read(tmp_path):
    grid = [["a", "b"], ["c"]]
    sheets = [("s", "visible", [], grid, 1, 1), ("t", "visible", [], [["x"]], 1, 1)]
    sheets[0] = ("s", "visible", [], grid, Shrinking(1, grid, sheets), 1)
    finder = _files.grid_finder(sheets)  # emptied lists: fewer cells, no crash
    assert [s.name for s in finder.sheets] == ["s"]
    grid = [["a", "b"], ["c"]]
    assert _files.search_grid(".", grid, Shrinking(1, grid), 1) == []


class NoSlots:
    sheet = cell = row = column = value = None


@pytest.mark.parametrize("args, error", [
    (("p", ".", None, None, None, NoSlots), TypeError),        # fields, not slots
    (("p", ".", None, None, None, int), AttributeError),       # no fields
    (("p", ".", None, None, None, 7), TypeError),              # not a class
    (("p", ".", None, "a", None, xlsx.Hit), ValueError),       # before without after
    (("p", ".", None, "(", "a", xlsx.Hit), RuntimeError),      # a bad marker
    (("p", "(", None, None, None, xlsx.Hit), RuntimeError),    # a bad pattern
    (("p", ".", "(", None, None, xlsx.Hit), RuntimeError),     # a bad sheet pattern
    ((1, ".", None, None, None, xlsx.Hit), TypeError),
])
def test_private_search_checks_its_arguments(args, error):
    with pytest.raises(error):
        _files.xlsx_search(*args)


def test_private_read_checks_its_cell_type(hand_made):
    with pytest.raises(TypeError):
        _files.xlsx_read(str(hand_made), list)
    with pytest.raises(FileNotFoundError):
        _files.xlsx_read(str(hand_made) + ".missing", tuple)


@pytest.mark.parametrize("grid, top, left, expected", [
    ([["a", "", 1.0], [True, None, 2.5]], 1, 1,
     [("A1", 1, 1, "a"), ("C1", 1, 3, "1"), ("A2", 2, 1, "true"), ("C2", 2, 3, "2.5")]),
    ([[datetime.date(2024, 3, 5), datetime.datetime(2024, 3, 5, 7, 8, 9, 5)]], 5, 3,
     [("C5", 5, 3, "2024-03-05 00:00:00"), ("D5", 5, 4, "2024-03-05 07:08:09.000005")]),
    ([[datetime.time(7, 8, 9), datetime.timedelta(days=1, hours=2), 2**40]], 2, 2,
     [("B2", 2, 2, "07:08:09"), ("C2", 2, 3, "1 day, 2:00:00"), ("D2", 2, 4, "1099511627776")]),
])
def test_grid_values_read_as_the_cell_path_reads_them(grid, top, left, expected):
    # None is an empty value, but a cell: "^$" would find it, as in the cell path.
    assert _files.search_grid(".", grid, top, left) == expected


@pytest.mark.parametrize("grid, top, left, error", [
    ([["a"], "not a row"], 1, 1, TypeError),
    ([["a", "b"]], 1, 65535, ValueError),
    ([[2**70]], 1, 1, OverflowError),
])
def test_grid_errors(grid, top, left, error):
    with pytest.raises(error):
        _files.search_grid(".", grid, top, left)


def test_no_other_reader_is_imported_for_an_xlsx_file(hand_made):
    code = ("import sys; from quillmoor import xlsx\n"
            f"xlsx.read_sheets({str(hand_made)!r}); xlsx.read_finder({str(hand_made)!r})\n"
            f"xlsx.search_file({str(hand_made)!r}, '.')\n"
            "assert not {'python_calamine', 'openpyxl', 'zipfile', 'fastexcel'} & set(sys.modules), "
            "sorted(sys.modules)\n")
    subprocess.run([sys.executable, "-c", code], check=True)
