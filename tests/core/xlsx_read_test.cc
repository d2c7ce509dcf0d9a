// The .xlsx sheet scanner: what it reads from a sheet's XML, its shared
// texts and its styles, as calamine reads them, window by window, and the
// errors that name what is wrong.
#include "core/xlsx_read.h"

#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <tuple>
#include <vector>
#include <string>

namespace qm::xlsx {
namespace {

// Byte offsets in expected errors ("at byte 104") count from the start of this text, so a change
// to its prefix shifts them. `after` lands between `</sheetData>` and `</worksheet>`, where merged
// ranges go.
std::string sheet(const std::string& cells, const std::string& after = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<worksheet xmlns=\"x\"><dimension "
         "ref=\"A1\"/><sheetData>" +
         cells + "</sheetData>" + after + "</worksheet>";
}

// The count attribute is always "9", yet errors below say "of 4" for the four items of `kShared`,
// so the item count comes from the items read, not from this attribute. A failed read is reported,
// and the test goes on with what was read.
SharedTexts shared_of(const std::string& items) {
  SharedTexts t;
  PartError error;
  EXPECT_TRUE(read_shared_texts("<sst count=\"9\">" + items + "</sst>", &t, &error)) << error;
  return t;
}

// With `date1904`, date formats come back as `kDateTime1904` and durations stay as they are, as
// the style test below checks.
NumberStyles styles_of(const std::string& xml, bool date1904 = false) {
  NumberStyles s;
  PartError error;
  EXPECT_TRUE(read_number_styles(xml, date1904, &s, &error)) << error;
  return s;
}

// The cells of a whole sheet, or "error: <message>".
std::string read_rendered(const std::string& xml, const SharedTexts& shared,
                          const NumberStyles& styles, std::vector<MergeRange>* merges = nullptr);

// One line per cell, "row,column kind value", for comparing by eye.
std::string render(const SheetCells& s, const SharedTexts& shared) {
  std::string out;
  for (const ParsedCell& c : s.cells) {
    out += std::to_string(c.row) + "," + std::to_string(c.column) + " ";
    switch (c.kind) {
      // `to_chars` writes the shortest text that reads back to the same double, so "-1E+3" shows
      // as "-1000" and an overflowing "1e400" as "inf".
      case CellKind::kNumber: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, c.number);
        out += "n " + std::string(buf, r.ptr);
        break;
      }
      // Date-times, times and durations show as raw milliseconds, so the expectations can be
      // checked by arithmetic on serials.
      case CellKind::kDateTime: out += "d " + std::to_string(c.ms); break;
      case CellKind::kTime: out += "t " + std::to_string(c.ms); break;
      case CellKind::kDuration: out += "p " + std::to_string(c.ms); break;
      case CellKind::kBoolean: out += c.boolean ? "b 1" : "b 0"; break;
      // A shared cell holds only an index into `shared`, while an own text lives in the
      // `SheetCells` and is fetched by `own_text`.
      case CellKind::kShared: out += "s " + std::string(shared.text(c.index)); break;
      case CellKind::kOwn: out += "s " + std::string(s.own_text(c)); break;
    }
    // Every cell ends with "|", so a sheet whose cells are all left out renders as "".
    out += "|";
  }
  return out;
}

// Cells in row 1.
std::string row1(const std::string& cells) { return "<row r=\"1\">" + cells + "</row>"; }

// One sheet body, the cells it must read to, and whether it may be fed in windows.
struct SheetCase {
  const char* name;
  std::string cells;     // inside <sheetData>
  // When it starts with "error: ", the rest only needs to appear somewhere in the message.
  const char* expected;  // render(), or "error: ..." (a part of the message)
  // Whether windows of any size read it alike: not cells out of order,
  // which must come within one window.
  bool any_window = true;
};

// Items 0 to 3: "zero", an empty text, a rich run whose escape decodes (read back as "aAb"), and
// "two". Any index from 4 up is out of range.
const char* kShared =
    "<si><t>zero</t></si><si><t></t></si><si><r><t>a_x0041_b</t></r></si><si><t>two</t></si>";
// cellXfs: 0 General, 1 a date (14), 2 a custom number format, 3 a custom
// date, 4 a custom duration.
const char* kStyles =
    "<styleSheet><numFmts count=\"3\"><numFmt numFmtId=\"164\" "
    "formatCode=\"#,##0.00&quot;kg&quot;\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"dd/mm\"/><numFmt numFmtId=\"166\" "
    "formatCode=\"[h]:mm\"/></numFmts><cellStyleXfs count=\"1\"><xf "
    "numFmtId=\"14\"/></cellStyleXfs><cellXfs count=\"5\"><xf numFmtId=\"0\"/><xf "
    "numFmtId=\"14\" applyNumberFormat=\"1\"/><xf numFmtId=\"164\"><alignment/></xf><xf "
    "numFmtId=\"165\"/><xf numFmtId=\"166\"/></cellXfs></styleSheet>";

// Merged ranges are passed out only on success. A failure returns the message behind "error: ",
// with nothing rendered.
std::string read_rendered(const std::string& xml, const SharedTexts& shared,
                          const NumberStyles& styles, std::vector<MergeRange>* merges) {
  SheetCells cells;
  std::vector<MergeRange> found;
  PartError error;
  if (!read_sheet_cells(xml, shared, styles, &cells, &found, &error)) return "error: " + error;
  if (merges) *merges = found;
  return render(cells, shared);
}

// The same sheet fed to a SheetReader `window` bytes at a time, as the
// archive's windows feed it.
std::string read_in_windows(const std::string& xml, const SharedTexts& shared,
                            const NumberStyles& styles, size_t window) {
  // Feeds the sheet as a stream would. `buffer` holds the bytes not yet consumed plus the next
  // window, and `last` tells the reader no more bytes follow. For a 10-byte text in windows of 3,
  // `at` goes 3, 6, 9, 10, and only the fourth scan is last.
  SheetReader reader(shared, styles);
  std::string buffer, out;
  PartError error;
  for (size_t at = 0;;) {
    buffer.append(xml, at, window);
    at = std::min(xml.size(), at + window);
    const bool last = at == xml.size();
    SheetCells cells;
    size_t consumed;
    // Each scan gives the cells it completed and how many bytes it used. Those cells are rendered
    // at once and joined across scans.
    if (!reader.scan(buffer, last, &cells, &consumed, &error)) return "error: " + error;
    out += render(cells, shared);
    // Only the consumed bytes are dropped: a tag or text cut by the window edge stays at the front
    // and is scanned again once more bytes arrive.
    buffer.erase(0, consumed);
    if (last) break;
  }
  return out;
}

class SheetCellsTest : public ::testing::TestWithParam<SheetCase> {};

// Offset 7 skips "error: " in the expectation, so a case may give any part of the message.
TEST_P(SheetCellsTest, ReadsAsCalamineReads) {
  const SheetCase& c = GetParam();
  SharedTexts shared = shared_of(kShared);
  NumberStyles styles = styles_of(kStyles);
  const std::string xml = sheet(c.cells);
  const std::string got = read_rendered(xml, shared, styles);
  if (std::string_view(c.expected).starts_with("error: ")) {
    EXPECT_NE(got.find(c.expected + 7), std::string::npos) << got;
    EXPECT_TRUE(got.starts_with("error: ")) << got;
  } else {
    EXPECT_EQ(got, c.expected);
    // Any window size gives the same cells.
    if (c.any_window) {
      // Windows of 1 byte cut every tag and entity, and 3, 17 and 64 cut them at shifting places.
      for (size_t window : {size_t{1}, size_t{3}, size_t{17}, size_t{64}})
        EXPECT_EQ(read_in_windows(xml, shared, styles, window), got) << window;
    }
  }
}

// A worked date: "dates_times_and_durations" A1 is serial 44000 in date style 1, so (44000 −
// 25569) × 86,400,000 = 1592438400000. C1 is serial 61, 25508 days before 1970, so it is negative.
// E1 is a shared text under a date style and stays text. Cells without a value, error cells and
// those marked vm on an error are left out. A cell with no r follows the one before it (C2, then
// D2), and a row with no r follows the row before (3 after 2). The out-of-order and duplicate
// cases are read whole only.
INSTANTIATE_TEST_SUITE_P(
    Cells, SheetCellsTest,
    ::testing::Values(
        SheetCase{"kinds",
                  "<row r=\"1\"><c r=\"A1\"><v>3.5</v></c><c r=\"B1\" t=\"n\"><v>-1E+3</v></c>"
                  "<c r=\"C1\" t=\"s\"><v>3</v></c><c r=\"D1\" t=\"b\"><v>1</v></c>"
                  "<c r=\"E1\" t=\"str\"><f>A1&amp;\"x\"</f><v>a&amp;b</v></c></row>"
                  "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>in</t></is></c></row>",
                  "1,1 n 3.5|1,2 n -1000|1,3 s two|1,4 b 1|1,5 s a&b|2,1 s in|"},
        SheetCase{"empty_values_left_out",
                  "<row r=\"1\"><c r=\"A1\" s=\"1\"/><c r=\"B1\"><f>X1</f></c><c r=\"C1\" "
                  "t=\"s\"><v>1</v></c><c r=\"D1\" t=\"str\"><v></v></c><c r=\"E1\" "
                  "t=\"inlineStr\"><is><t>  </t></is></c><c r=\"F1\" t=\"b\"><v/></c></row>",
                  ""},
        SheetCase{"empty_value_after_a_value",
                  "<row r=\"1\"><c r=\"A1\" s=\"2\"><v>5</v></c><c r=\"B1\" t=\"s\"><v/></c>"
                  "<c r=\"C1\"><v/></c><c r=\"D1\" t=\"b\"/></row>",
                  "1,1 n 5|"},
        SheetCase{"starts_far_in",
                  "<row r=\"5\"><c r=\"C5\"><v>1</v></c><c r=\"XFD5\"><v>2</v></c></row>",
                  "5,3 n 1|5,16384 n 2|"},
        SheetCase{"number_styles",
                  "<row r=\"1\"><c r=\"A1\" s=\"0\"><v>1</v></c><c r=\"B1\" s=\"2\"><v>2</v></c>"
                  "<c r=\"C1\" s=\"1\" t=\"s\"><v>0</v></c>"
                  "<c r=\"D1\" s=\"1\" t=\"b\"><v>0</v></c></row>",
                  "1,1 n 1|1,2 n 2|1,3 s zero|1,4 b 0|"},
        SheetCase{"white_space_and_line_ends",
                  "<row r=\"1\"><c r=\"A1\" t=\"str\"><v> a\r\nb\rc </v></c><c r=\"B1\" "
                  "t=\"inlineStr\"><is><r><t> p </t></r><r><t xml:space=\"preserve\"> q "
                  "</t></r><rPh><t>no</t></rPh></is></c>"
                  "<c r=\"C1\" t=\"str\"><v>&#13;x&#x1F600;</v></c></row>",
                  "1,1 s  a\nb\nc |1,2 s p q |1,3 s \rx\xF0\x9F\x98\x80|"},
        // One run read at once (A1) and the same text read tag by tag (B1):
        // trimmed, entities and escapes decoded alike.
        SheetCase{"inline_text_of_one_run",
                  row1("<c r=\"A1\" t=\"inlineStr\"><is><t> a&amp;b_x0041_\r </t></is></c>"
                       "<c r=\"B1\" t=\"inlineStr\"><is> <t> a&amp;b_x0041_\r </t> </is></c>"
                       "<c r=\"C1\" t=\"inlineStr\"><is><t>_x0020_</t></is></c>"),
                  "1,1 s a&bA|1,2 s a&bA|1,3 s  |"},
        SheetCase{"inline_text_of_one_run_with_a_bad_entity",
                  row1("<c r=\"A1\" t=\"inlineStr\"><is><t>a&bad;</t></is></c>"),
                  "error: XML malformed"},
        SheetCase{"single_quotes_and_spaces", "<row r='1'><c  r = 'B1' t='str' ><v>q</v></c></row>",
                  "1,2 s q|"},
        // Date-times in milliseconds since 1970 (serial 25569), times of day
        // and durations in milliseconds.
        SheetCase{"dates_times_and_durations",
                  row1("<c r=\"A1\" s=\"1\"><v>44000</v></c><c r=\"B1\" s=\"3\"><v>45000.5</v>"
                       "</c><c r=\"C1\" s=\"3\"><v>61</v></c><c r=\"D1\" s=\"1\"><f>A1</f>"
                       "<v>2958465.75</v></c><c r=\"E1\" s=\"3\" t=\"s\"><v>0</v></c>"
                       "<c r=\"F1\" s=\"3\"><v>0.25</v></c><c r=\"G1\" s=\"4\"><v>-1.5</v></c>"
                       "<c r=\"H1\" s=\"4\"><v>0.125</v></c>"),
                  "1,1 d 1592438400000|1,2 d 1678881600000|1,3 d -2203891200000|"
                  "1,4 d 253402279200000|1,5 s zero|1,6 t 21600000|1,7 p -129600000|"
                  "1,8 p 10800000|"},
        SheetCase{"date_in_fractions_of_a_second",
                  row1("<c r=\"A1\" s=\"1\"><v>45000.123456789</v></c>"), "1,1 d 1678849066667|"},
        SheetCase{"date_before_march_1900", row1("<c r=\"A1\" s=\"3\"><v>60.5</v></c>"),
                  "1,1 d -2203934400000|"},
        SheetCase{"first_day_of_1900", row1("<c r=\"A1\" s=\"3\"><v>1</v></c>"),
                  "1,1 d -2208988800000|"},
        SheetCase{"negative_date_a_time", row1("<c r=\"A1\" s=\"3\"><v>-0.25</v></c>"),
                  "1,1 t 64800000|"},
        SheetCase{"date_from_year_10000", row1("<c r=\"A1\" s=\"3\"><v>2958466</v></c>"),
                  "1,1 n 2958466|"},
        SheetCase{"duration_of_a_million_days", row1("<c r=\"A1\" s=\"4\"><v>1e6</v></c>"),
                  "1,1 p 86400000000000|"},
        SheetCase{"unknown_style", row1("<c r=\"A1\" s=\"9\"><v>4</v></c>"), "1,1 n 4|"},
        SheetCase{"error_cell", row1("<c r=\"A1\" t=\"e\"><v>#N/A</v></c>"), ""},
        SheetCase{"rich_data_cell", row1("<c r=\"A1\" t=\"e\" vm=\"1\"><v>#VALUE!</v></c>"
                                         "<c r=\"B1\" vm=\"2\"><v>1</v></c>"), "1,2 n 1|"},
        SheetCase{"empty_type", row1("<c r=\"A1\" t=\"\"><v>1</v></c>"), "error: unknown type"},
        SheetCase{"run_closed_twice",
                  row1("<c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></r></r></is></c>"),
                  "error: XML malformed at byte 104"},
        SheetCase{"run_not_closed", row1("<c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></is></c>"),
                  "error: XML malformed"},
        SheetCase{"run_in_a_run",
                  row1("<c r=\"A1\" t=\"inlineStr\"><is><r><r><t>a</t></r></r></is></c>"),
                  "error: XML malformed"},
        SheetCase{"empty_type_without_a_value", row1("<c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"\"/>"),
                  "1,1 n 1|"},
        SheetCase{"iso_dates", row1("<c r=\"A1\" t=\"d\"><v>2020-01-01</v></c><c r=\"B1\" "
                                    "t=\"d\"><v>2020-01-01T06:00:00.5</v></c><c r=\"C1\" t=\"d\">"
                                    "<v>06:00:00</v></c><c r=\"D1\" t=\"d\"><v>soon</v></c>"),
                  "1,1 d 1577836800000|1,2 d 1577858400500|1,3 t 21600000|1,4 s soon|"},
        SheetCase{"cells_placed_by_position",
                  "<row r=\"2\"><c><v>1</v></c><c r=\"C2\"><v>2</v></c><c><v>3</v></c></row>"
                  "<row><c t=\"b\"><v>0</v></c></row>",
                  "2,1 n 1|2,3 n 2|2,4 n 3|3,1 b 0|"},
        SheetCase{"namespace_prefixes",
                  "<x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>p</x:t></x:is></x:c>"
                  "<x:c r=\"B1\"><x:v>2</x:v></x:c></x:row>",
                  "1,1 s p|1,2 n 2|"},
        SheetCase{"inline_cdata_runs_and_escapes",
                  row1("<c r=\"A1\" t=\"inlineStr\"><is><r><t><![CDATA[a<&>]]> b</t></r><r><t>"
                       "_x0041__x005F_x0042__xD83D__xDE00__xd800_</t></r></is></c>"),
                  "1,1 s a<&> bA_x0042_\xF0\x9F\x98\x80\xEF\xBF\xBD|"},
        SheetCase{"lower_case_reference", row1("<c r=\"a1\"><v>1</v></c>"), "error: XML malformed"},
        SheetCase{"row_zero", row1("<c r=\"A0\"><v>1</v></c>"), "error: XML malformed"},
        SheetCase{"beyond_the_last_column", row1("<c r=\"XFE1\"><v>1</v></c>"),
                  "error: XML malformed"},
        SheetCase{"out_of_order", row1("<c r=\"B1\"><v>1</v></c><c r=\"A1\"><v>2</v></c>"),
                  "1,1 n 2|1,2 n 1|", false},
        SheetCase{"twice_the_last_kept", row1("<c r=\"A1\"><v>1</v></c><c r=\"A1\"><v>2</v></c>"),
                  "1,1 n 2|", false},
        SheetCase{"escape", row1("<c r=\"A1\" t=\"str\"><v>a_x000D_b</v></c>"), "1,1 s a\rb|"},
        SheetCase{"escaped_shared_text", row1("<c r=\"A1\" t=\"s\"><v>2</v></c>"), "1,1 s aAb|"},
        SheetCase{"shared_index_out_of_range", row1("<c r=\"A1\" t=\"s\"><v>4</v></c>"),
                  "error: cell A1: shared string 4 of 4"},
        SheetCase{"shared_index_beyond_32_bits", row1("<c r=\"B1\" t=\"s\"><v>4294967296</v></c>"),
                  "error: cell B1: shared string 4294967296 of 4"},
        SheetCase{"shared_index_not_digits", row1("<c r=\"A1\" t=\"s\"><v> 1</v></c>"),
                  "error: shared string  1 of 4"},
        SheetCase{"unknown_entity", row1("<c r=\"A1\" t=\"str\"><v>&nbsp;</v></c>"),
                  "error: XML malformed"},
        SheetCase{"null_character", row1("<c r=\"A1\" t=\"str\"><v>&#0;</v></c>"),
                  "error: XML malformed"},
        SheetCase{"surrogate", row1("<c r=\"A1\" t=\"str\"><v>&#xD800;</v></c>"),
                  "error: XML malformed"},
        SheetCase{"bad_utf8", row1("<c r=\"A1\" t=\"str\"><v>\xC3\x28</v></c>"),
                  "error: XML malformed"},
        SheetCase{"comment", row1("<!-- x --><c r=\"A1\"><v>1</v></c>"), "1,1 n 1|"},
        SheetCase{"number_with_plus", row1("<c r=\"A1\"><v>+3</v></c>"), "1,1 n 3|"},
        SheetCase{"untyped_text", row1("<c r=\"A1\"><v> 3</v></c><c r=\"B1\"><v>abc</v></c>"),
                  "1,1 s  3|1,2 s abc|"},
        SheetCase{"number_that_is_no_number", row1("<c r=\"A1\" t=\"n\"><v>abc</v></c>"),
                  "error: cell A1: a number"},
        SheetCase{"infinite", row1("<c r=\"A1\"><v>1e400</v></c><c r=\"B1\"><v>-1e400</v></c>"
                                   "<c r=\"C1\"><v>1e-400</v></c>"),
                  "1,1 n inf|1,2 n -inf|1,3 n 0|"},
        SheetCase{"boolean_words", row1("<c r=\"A1\" t=\"b\"><v>true</v></c><c r=\"B1\" t=\"b\">"
                                        "<v>false</v></c>"),
                  "1,1 b 1|1,2 b 0|"},
        SheetCase{"boolean_two", row1("<c r=\"A1\" t=\"b\"><v>2</v></c>"),
                  "error: cell A1: a boolean"},
        SheetCase{"two_values", row1("<c r=\"A1\"><v>1</v><v>2</v></c>"), "error: XML malformed"},
        SheetCase{"inline_without_is", row1("<c r=\"A1\" t=\"inlineStr\"><v>z</v></c>"),
                  "1,1 s z|"},
        SheetCase{"unknown_child", row1("<c r=\"A1\"><x>1</x></c>"), ""},
        SheetCase{"unclosed", "<row r=\"1\"><c r=\"A1\"><v>1</v>", "error: XML malformed"},
        SheetCase{"attributes_run_together", row1("<c r=\"A1\"s=\"0\"><v>1</v></c>"),
                  "error: XML malformed"},
        SheetCase{"cell_tags_other_attributes_and_empty",
                  row1("<c r=\"A1\" vm=\"1\" t=\"b\" cm='2'><v>1</v></c><c r=\"B1\" t=\"s\" />"
                       "<c\tr=\"C1\"><v>7</v></c><c r=\"D1\" s=\"0\"\n><v>8</v></c>"),
                  "1,1 b 1|1,3 n 7|1,4 n 8|"},
        SheetCase{"cell_tag_value_with_a_tag_start", row1("<c r=\"A1\" t=\"s<\"><v>1</v></c>"),
                  "error: XML malformed"},
        SheetCase{"attribute_twice", row1("<c r=\"A1\" r=\"B1\"><v>1</v></c>"),
                  "error: XML malformed"},
        SheetCase{"bad_row_attribute", "<row r=+\"1\"><c r=\"A1\"><v>1</v></c></row>",
                  "error: XML malformed"},
        SheetCase{"bad_reference_without_a_value",
                  row1("<c r=\"A1\"><v>1</v></c><c r=\"B1/\"><f>A1</f></c>"), "error: XML malformed"},
        SheetCase{"cell_outside_a_row", "<c r=\"A1\"><v>1</v></c>", "error: XML malformed"},
        SheetCase{"row_not_closed", "<row r=\"1\"><c r=\"A1\"><v>1</v></c>", "error: XML malformed"},
        SheetCase{"row_in_a_row", "<row r=\"1\"><row r=\"2\"></row></row>", "error: XML malformed"},
        SheetCase{"text_between_cells", row1("junk<c r=\"A1\"><v>1</v></c>"),
                  "error: XML malformed at byte 104"}),
    [](const ::testing::TestParamInfo<SheetCase>& p) { return std::string(p.param.name); });

// The text "&lt;mergeCells" inside a cell must not start the merged ranges. Each range reads as
// first row, last row, first column, last column: "B2:D3" is {2,3,2,4}. "AA10" alone is one cell
// in column 27. "$C$4:A1" drops the dollars and orders its corners into {1,4,1,3}.
TEST(SheetCells, MergedRangesAfterTheCells) {
  std::vector<MergeRange> merges;
  EXPECT_EQ(read_rendered(sheet(row1("<c r=\"A1\" t=\"str\"><v>&lt;mergeCells</v></c>"),
                                "<mergeCells count=\"3\"><mergeCell ref=\"B2:D3\"/><mergeCell "
                                "ref=\"AA10\"/><mergeCell ref='$C$4:A1'/></mergeCells>"),
                          SharedTexts(), NumberStyles(), &merges),
            "1,1 s <mergeCells|");
  EXPECT_EQ(merges, (std::vector<MergeRange>{{2, 3, 2, 4}, {10, 10, 27, 27}, {1, 4, 1, 3}}));
  // A missing second corner, a missing ref and an unclosed `mergeCells` are all errors, not empty
  // ranges.
  for (const char* bad : {"<mergeCells><mergeCell ref=\"B2:\"/></mergeCells>",
                          "<mergeCells><mergeCell/></mergeCells>",
                          "<mergeCells><mergeCell ref=\"A1\"/>"})
    EXPECT_TRUE(read_rendered(sheet("", bad), SharedTexts(), NumberStyles()).starts_with("error"))
        << bad;
}

TEST(SheetCells, AnyWindowGivesTheWholeSheet) {
  std::string rows;
  // Each row has white space between cells, a comment after them, and a line end, so that windows
  // land inside every kind of token.
  for (int r = 1; r <= 300; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
            "\" t=\"inlineStr\"><is><t>t" + std::to_string(r) + "</t></is></c>   <c r=\"C" +
            std::to_string(r) + "\"><v>" + std::to_string(r) + ".5</v></c><!-- c --></row>\n";
  const std::string xml =
      sheet(rows, "<mergeCells count=\"1\"><mergeCell ref=\"A1:B1\"/></mergeCells>");
  const SharedTexts none;
  const NumberStyles plain;
  // Read whole, this is the expectation for every window size, from 1 byte to one larger than the
  // sheet.
  const std::string whole = read_rendered(xml, none, plain);
  ASSERT_FALSE(whole.starts_with("error")) << whole;
  // The loops after this one check two things. Text after the rows must still parse as XML. A cell
  // in a later window that sits above one already given is an error naming the cell, since cells
  // already handed out cannot be reordered. With windows of 8, B1 and A1 land apart.
  for (size_t window : {size_t{1}, size_t{5}, size_t{100}, size_t{4999}, size_t{1} << 20})
    EXPECT_EQ(read_in_windows(xml, none, plain, window), whole) << window;
  // Whatever surrounds the rows must be XML a parser takes.
  for (const char* after : {"<mergeCells count=\"&2\"/>", "<m<is>eCells/>", "<pageMargins>",
                            "</sheetData>", "<a></b>"})
    EXPECT_TRUE(read_rendered(sheet(rows, after), none, plain).starts_with("error")) << after;
  // Cells of a later window above those of an earlier one: an error, not a
  // sheet out of order.
  EXPECT_NE(read_in_windows(sheet(row1("<c r=\"B1\"><v>1</v></c>") + "<row r=\"2\"/>" +
                                  row1("<c r=\"A1\"><v>2</v></c>")),
                            none, plain, 8)
                .find("error: cell A1"),
            std::string::npos);
}

// A large window is read in pieces at once: the same cells as read in order,
// rows numbered or not, texts of their own or shared.
TEST(SheetCells, LargeWindowsReadInPiecesGiveTheSameCells) {
  // 40,000 rows make a text over 4 MiB, asserted below, so the whole read takes its path through
  // pieces. The second round numbers only every thousandth row and places the others by position,
  // so each piece must learn its row numbers from the rows before it.
  const SharedTexts shared = shared_of(kShared);
  const NumberStyles plain;
  for (bool numbered : {true, false}) {
    std::string rows;
    for (int r = 1; r <= 40000; ++r) {
      const std::string n = std::to_string(r);
      rows += (numbered || r % 1000 == 0 ? "<row r=\"" + n + "\">" : std::string("<row>")) +
              "<c r=\"A" + n + "\" t=\"inlineStr\"><is><t>t" + n + "</t></is></c><c r=\"B" + n +
              "\" t=\"s\"><v>" + std::to_string(r % 4) + "</v></c><c r=\"C" + n + "\"><v>" + n +
              ".25</v></c></row>";
    }
    const std::string xml = sheet(rows);
    ASSERT_GT(xml.size(), size_t{4} << 20);
    const std::string whole = read_rendered(xml, shared, plain);
    ASSERT_FALSE(whole.starts_with("error")) << whole.substr(0, 200);
    // Windows of 64 KiB go through the in-order path, which is the reference the pieces must
    // match.
    EXPECT_EQ(whole, read_in_windows(xml, shared, plain, 1 << 16)) << numbered;
    EXPECT_NE(whole.find("40000,3 n 40000.25|"), std::string::npos);
  }
  // Cells out of order across pieces: read in order instead, sorted within
  // the window, the later of two cells at one place kept.
  std::string rows;
  // Row 30000 writes its cells at A7 and B7, after row 7 already holds cells there. The checks
  // below expect no row 30000, a single A7 (the later one), and row 7 sorted back between row 6
  // and row 8.
  for (int r = 1; r <= 40000; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r == 30000 ? 7 : r) +
            "\" t=\"inlineStr\"><is><t>some text to fill the row out a little</t></is></c>"
            "<c r=\"B" + std::to_string(r == 30000 ? 7 : r) + "\"><v>1</v></c></row>";
  const std::string got = read_rendered(sheet(rows), shared, plain);
  EXPECT_EQ(got.find("30000,"), std::string::npos);
  const size_t at = got.find("|7,1 s");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(got.find("|7,1 s", at + 1), std::string::npos);
  EXPECT_NE(got.find("|7,2 n 1|8,1 s"), std::string::npos);
}

// A head or an element cut by many small windows is read again only once
// its bytes have doubled: 200 KB of head in windows of 7 bytes read in
// linear time (read again at each window, it took minutes).
TEST(SheetCells, SmallWindowsOverALongHeadOrCell) {
  // 20,000 copies of the 10-byte "<sheetPr/>" make a 200,000-byte head, followed by a 200,000-byte
  // text in a single cell. Both are longer than many windows of 7 bytes.
  std::string head, long_text(200000, 'x');
  for (int i = 0; i < 20000; ++i) head += "<sheetPr/>";
  const std::string xml = "<worksheet>" + head + "<sheetData>" +
                          row1("<c r=\"A1\" t=\"inlineStr\"><is><t>" + long_text +
                               "</t></is></c><c r=\"B1\"><v>2</v></c>") +
                          "</sheetData></worksheet>";
  const std::string whole = read_rendered(xml, SharedTexts(), NumberStyles());
  EXPECT_EQ(whole, "1,1 s " + long_text + "|1,2 n 2|");
  // This passes in linear time only if a cut head or element is read again only after its bytes
  // double, not at every window.
  EXPECT_EQ(read_in_windows(xml, SharedTexts(), NumberStyles(), 7), whole);
}

// The layout and formulas a reader collects, one line per item, or
// "error: <message>"; read in windows of `window` bytes.
std::string layout_in_windows(const std::string& xml, size_t window) {
  const SharedTexts shared;
  const NumberStyles styles;
  // `shared` and `styles` are locals of this function, so the reader must not outlive it.
  SheetReader reader(shared, styles);  // keeps references to both
  SheetLayout layout;
  reader.collect(&layout);
  std::string buffer, cells;
  PartError error;
  for (size_t at = 0;;) {
    buffer.append(xml, at, window);
    at = std::min(xml.size(), at + window);
    const bool last = at == xml.size();
    SheetCells read;
    size_t consumed;
    if (!reader.scan(buffer, last, &read, &consumed, &error)) return "error: " + error;
    cells += render(read, shared);
    buffer.erase(0, consumed);
    if (last) break;
  }
  // `std::to_string` writes six decimals, so a default width of 10.7109375 shows as "10.710938". A
  // missing value shows as "none".
  auto size = [](bool has, double v) { return has ? std::to_string(v) : std::string("none"); };
  std::string out = "default " + size(layout.has_default_height, layout.default_height) + " " +
                    size(layout.has_default_width, layout.default_width) + "\n";
  for (const ColumnRange& c : layout.columns)
    out += "col " + std::to_string(c.first) + "-" + std::to_string(c.last) + " " +
           (c.has_width ? std::to_string(c.width) : "-") + " h" + std::to_string(c.hidden) + " c" +
           std::to_string(c.collapsed) + " l" + std::to_string(c.level) + "\n";
  for (const RowAttributes& r : layout.rows)
    out += "row " + std::to_string(r.row) + " " + (r.has_height ? std::to_string(r.height) : "-") +
           " h" + std::to_string(r.hidden) + " c" + std::to_string(r.collapsed) + " l" +
           std::to_string(r.level) + "\n";
  for (const CellFormula& f : layout.formulas)
    out += "f " + std::to_string(f.row) + "," + std::to_string(f.column) + " " +
           std::string(layout.formula(f)) + "\n";
  return out + cells;
}

// Every 7th row has a custom height, every 11th is hidden and collapsed with outline level 9, and
// every row has a formula in A. B holds a shared formula's follower, with no text of its own.
TEST(SheetLayout, AnyWindowGivesTheSameLayoutAndFormulas) {
  std::string rows;
  for (int r = 1; r <= 200; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"" + (r % 7 == 0 ? " ht=\"30.5\" customHeight=\"1\"" : "") +
            (r % 11 == 0 ? " hidden=\"1\" outlineLevel=\"9\" collapsed=\"true\"" : "") +
            " spans=\"1:2\"><c r=\"A" + n + "\"><f>SUM(B1:B" + n +
            ")&amp;\"_x0041_\"</f><v>" + n + "</v></c><c r=\"B" + n +
            "\" t=\"str\"><f t=\"shared\" si=\"0\"/><v></v></c></row>";
  }
  const std::string xml =
      "<worksheet><sheetFormatPr defaultRowHeight=\"17.25\" defaultColWidth=\"10.7109375\"/><cols><col min=\"1\" max=\"3\" "
      "width=\"9.140625\" customWidth=\"1\"/><col min=\"4\" max=\"16384\" hidden=\"1\" "
      "outlineLevel=\"2\"/></cols><sheetData>" + rows + "</sheetData></worksheet>";
  // A single window holding the whole sheet gives the reference.
  const std::string whole = layout_in_windows(xml, xml.size());
  ASSERT_FALSE(whole.starts_with("error")) << whole;
  // Row 11 shows outline level 7 for the 9 it was given, so levels are capped at 7. Column 4-16384
  // has no width, so it shows "-".
  EXPECT_TRUE(whole.starts_with("default 17.250000 10.710938\ncol 1-3 9.140625 h0 c0 l0\n"
                                "col 4-16384 - h1 c0 l2\nrow 7 30.500000 h0 c0 l0\n"
                                "row 11 - h1 c1 l7\n"))
      << whole.substr(0, 300);
  // The formula text is decoded: "&amp;" becomes "&" and the escape becomes "A".
  EXPECT_NE(whole.find("\nf 200,1 SUM(B1:B200)&\"A\"\n"), std::string::npos);
  EXPECT_EQ(whole.find("f 1,2"), std::string::npos);  // a shared formula's follower holds no text
  // The bad `col` attributes below (min 0, min above max, max past 16384, a width that is no
  // number, hidden "yes") must fail with the byte named. So must the bad rows at 981.
  for (size_t window : {size_t{1}, size_t{6}, size_t{100}, size_t{4999}})
    EXPECT_EQ(layout_in_windows(xml, window), whole) << window;
  // Attributes that do not read are errors, as any malformed XML.
  for (const char* bad : {"<col min=\"0\" max=\"1\"/>", "<col min=\"2\" max=\"1\"/>",
                          "<col min=\"1\" max=\"16385\"/>", "<col min=\"1\" max=\"1\" width=\"w\"/>",
                          "<col min=\"1\" max=\"1\" hidden=\"yes\"/>"})
    EXPECT_TRUE(layout_in_windows("<worksheet><cols>" + std::string(bad) +
                                      "</cols><sheetData/></worksheet>", 1 << 20)
                    .starts_with("error: sheet XML malformed at byte "))
        << bad;
  // A height of "nan", a negative outline level, an unknown entity inside a formula, and two
  // formulas in one cell are each malformed.
  for (const char* bad : {"<row r=\"1\" ht=\"nan\"/>", "<row r=\"1\" outlineLevel=\"-1\"/>",
                          "<row r=\"1\"><c r=\"A1\"><f>a&b;</f></c></row>",
                          "<row r=\"1\"><c r=\"A1\"><f>a</f><f>b</f></c></row>"})
    EXPECT_TRUE(layout_in_windows(sheet(bad), 1 << 20).starts_with("error: sheet XML malformed"))
        << bad;
}

// Author ids index the authors list in order, so id 2 is the third author, whose escape decodes to
// "A". Rich runs join into one text, keeping white space such as " two\n", and the escape
// "_x0001_" becomes byte 1. A comment with neither author nor text gives empty strings for both.
TEST(Notes, AuthorsRichTextAndWhiteSpaceKept) {
  std::vector<Note> notes;
  PartError error;
  ASSERT_TRUE(read_notes(
      "<?xml version=\"1.0\"?><comments xmlns=\"x\"><authors><author>Ann &amp; Bob</author>"
      "<author/><author>_x0041_</author></authors><commentList>"
      "<comment ref=\"B7\" authorId=\"0\"><text><r><rPr><b/></rPr><t> two\n</t></r>"
      "<r><t>runs_x0001_</t></r></text></comment>"
      "<comment ref=\"$A$1\" authorId=\"2\"><text><t>plain</t></text><extLst/></comment>"
      "<comment ref=\"C3\"/></commentList></comments>\n",
      &notes, &error))
      << error;
  // "B7" is row 7, column 2, and "$A$1" is row 1, column 1 with the dollars dropped.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(std::tie(notes[0].row, notes[0].column, notes[0].author, notes[0].text),
            std::make_tuple(7u, uint16_t{2}, std::string("Ann & Bob"), std::string(" two\nruns\x01")));
  EXPECT_EQ(std::tie(notes[1].row, notes[1].column, notes[1].author, notes[1].text),
            std::make_tuple(1u, uint16_t{1}, std::string("A"), std::string("plain")));
  EXPECT_EQ(std::tie(notes[2].author, notes[2].text), std::make_tuple(std::string(), std::string()));
  // Each bad part must fail with the byte named: an author id with no authors, row 0, a missing
  // ref, mismatched tags, two roots, or a root that is not comments.
  for (const char* bad :
       {"<comments><commentList><comment ref=\"A1\" authorId=\"0\"/></commentList></comments>",
        "<comments><commentList><comment ref=\"A0\"/></commentList></comments>",
        "<comments><commentList><comment/></commentList></comments>",
        "<comments><commentList><comment ref=\"A1\"><text><t>x</text></comment></commentList>",
        "<comments/><comments/>", "<sst/>"}) {
    notes.clear();
    EXPECT_FALSE(read_notes(bad, &notes, &error)) << bad;
    EXPECT_TRUE(error.starts_with("comments XML malformed at byte ")) << error;
  }
}

TEST(SheetCells, WhatIsNoWorksheetIsAnError) {
  const SharedTexts none;
  const NumberStyles plain;
  // A DOCTYPE with an entity, a worksheet with no sheetData, an empty text, an unquoted attribute,
  // a second root, and a chartsheet root are all refused as sheet XML.
  for (const std::string& xml :
       {std::string("<!DOCTYPE w [<!ENTITY e \"x\">]>") + sheet(""),
        std::string("<worksheet><dimension ref=\"A1\"/></worksheet>"), std::string(""),
        std::string("<worksheet><cols><col min=1/></cols><sheetData/></worksheet>"),
        std::string("<worksheet><sheetData/></worksheet><worksheet/>"),
        std::string("<chartsheet><sheetData/></chartsheet>")})
    EXPECT_TRUE(read_rendered(xml, none, plain).starts_with("error: sheet XML malformed")) << xml;
  // A namespace prefix on every tag, including the root, still reads. So does a declaration with a
  // comment before the root.
  EXPECT_EQ(read_rendered("<x:worksheet xmlns:x=\"s\"><x:sheetData><x:row><x:c r=\"A1\"><x:v>1"
                          "</x:v></x:c></x:row></x:sheetData></x:worksheet>",
                          none, plain),
            "1,1 n 1|");
  EXPECT_EQ(read_rendered("<?xml version=\"1.0\"?><!-- c --><worksheet><sheetData/></worksheet>",
                          none, plain),
            "");
}

// Ten items: entities and character references decode, runs of a rich item join while phonetic
// runs and settings drop, and unpreserved white space is trimmed while xml:space="preserve" keeps
// it. CR LF becomes LF, an empty si is "", "_x000D_" becomes CR, and "my_xfile" is no escape, so
// it stays as written. CDATA is taken literally, and extLst after the items is ignored.
TEST(SharedTexts, ItemsRunsPhoneticsAndWhiteSpace) {
  SharedTexts t = shared_of(
      "<si><t>plain &amp; &lt;&gt;&quot;&apos; &#65;&#x42;</t></si>"
      "<si><r><rPr><b/><sz val=\"11\"/></rPr><t>ri</t></r><r><t>ch</t></r><rPh sb=\"0\" "
      "eb=\"1\"><t>PH</t></rPh><phoneticPr fontId=\"1\"/></si>"
      "<si><t> trimmed\n</t></si><si><t xml:space=\"preserve\"> kept </t></si>"
      "<si><t>line\r\nend</t></si><si/><si><t>_x000D_</t></si><si><t xml:lang=\"x\">a</t></si>"
      "<si><t>my_xfile</t></si><si><t><![CDATA[<b>]]></t></si><extLst><ext/></extLst>");
  const std::vector<std::string> expected = {"plain & <>\"' AB", "rich", "trimmed", " kept ",
                                             "line\nend", "", "\r", "a", "my_xfile", "<b>"};
  ASSERT_EQ(t.size(), expected.size());
  // Each item is checked by index, so a dropped or doubled item shows which one.
  for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t.text(i), expected[i]) << i;
  // What an XML parser refuses is an error naming the byte.
  for (const char* bad : {"<sst><si><t>open</si></sst>", "<sst><si><u>x</si></sst>",
                          "<x:si/>", "<sst><si><t>x</t></si>",
                          "<sst><si><t>&bogus;</t></si></sst>", "<sst><si><t>&#0;</t></si></sst>",
                          "<sst></sst><sst/>",
                          "<sst><si><r><rPr><sz val=+\"1\"/></rPr><t>x</t></r></si></sst>"}) {
    SharedTexts out;
    PartError error;
    EXPECT_FALSE(read_shared_texts(bad, &out, &error)) << bad;
    EXPECT_TRUE(error.starts_with("shared strings XML malformed at byte ")) << error;
  }
  // An sst with no items is valid and holds none.
  EXPECT_EQ(shared_of("").size(), 0u);
}

// A format code and the kind it must be judged as.
struct FormatCase {
  const char* code;
  NumberFormat kind;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, KindOfACode) {
  EXPECT_EQ(format_kind(GetParam().code), GetParam().kind) << GetParam().code;
}

// Short names so the cases below fit on a line.
constexpr NumberFormat kPlain = NumberFormat::kPlain;
constexpr NumberFormat kDate = NumberFormat::kDateTime;
constexpr NumberFormat kDate1904 = NumberFormat::kDateTime1904;
constexpr NumberFormat kDuration = NumberFormat::kDuration;

// Quoted text, backslash-escaped letters, colors and locale tags are not date parts. "0;[h]:mm" is
// plain, so its second section is not read. An unclosed quote hides everything after it. "_(d" is
// a date because "_" pads only the character that follows. AM/PM and a/p mark dates, but a lone
// "a" or "aaa" does not. Elapsed units in brackets make a duration.
INSTANTIATE_TEST_SUITE_P(
    Codes, FormatTest,
    ::testing::Values(
        FormatCase{"General", kPlain}, FormatCase{"general", kPlain}, FormatCase{"0.00", kPlain},
        FormatCase{"#,##0_);\\(#,##0\\)", kPlain}, FormatCase{"_(* #,##0_);_(* \"-\"??_);_(@_)", kPlain},
        FormatCase{"0.0\"days\"", kPlain}, FormatCase{"\\d0", kPlain}, FormatCase{"@", kPlain},
        FormatCase{"[Red]0.00", kPlain}, FormatCase{"0.00E+00", kPlain},
        FormatCase{"[$\xE2\x82\xAC-2] #,##0.00", kPlain}, FormatCase{"\"unclosed d", kPlain},
        FormatCase{"0;[h]:mm", kPlain}, FormatCase{"a", kPlain}, FormatCase{"aaa", kPlain},
        FormatCase{"yyyy-mm-dd", kDate}, FormatCase{"h:mm", kDate}, FormatCase{"ss.0", kDate},
        FormatCase{"[$-409]m/d/yy h:mm AM/PM", kDate}, FormatCase{"AM/PM", kDate},
        FormatCase{"a/p", kDate}, FormatCase{"0 AM", kDate}, FormatCase{"[DBNum1]d", kDate},
        FormatCase{"_(d", kDate},
        FormatCase{"yyyy;@", kDate}, FormatCase{"[h]:mm", kDuration},
        FormatCase{"[mm]:ss", kDuration}, FormatCase{"[hh]", kDuration}, FormatCase{"[s]", kDuration}));

TEST(NumberStyles, BuiltInAndCustomFormats) {
  // 163 and 164 have no built-in format, so ids past the built-ins are plain.
  for (uint32_t id : {0u, 1u, 4u, 9u, 13u, 23u, 26u, 37u, 44u, 48u, 49u, 59u, 81u, 163u, 164u})
    EXPECT_EQ(builtin_format(id), kPlain) << id;
  for (uint32_t id : {14u, 17u, 22u, 27u, 36u, 45u, 47u, 50u, 58u})
    EXPECT_EQ(builtin_format(id), kDate) << id;
  EXPECT_EQ(builtin_format(46), kDuration);
  // The `kStyles` entries read in order as General, built-in 14, the quoted-"kg" number format,
  // "dd/mm" and "[h]:mm": plain, date, plain, date, duration. The 1904 flag changes only the two
  // dates.
  EXPECT_EQ(styles_of(kStyles), (NumberStyles{kPlain, kDate, kPlain, kDate, kDuration}));
  EXPECT_EQ(styles_of(kStyles, true), (NumberStyles{kPlain, kDate1904, kPlain, kDate1904, kDuration}));
  // A workbook's own format wins over the built-in one of its id; a format
  // it never defines is plain; of one defined twice the last counts; the
  // formats of differential styles (dxf) are not the workbook's.
  EXPECT_EQ(styles_of("<x:styleSheet><x:numFmts><x:numFmt numFmtId=\"14\" formatCode=\"0.00\"/>"
                      "<x:numFmt numFmtId=\"2\" formatCode=\"yyyy\"/><x:numFmt numFmtId=\"170\" "
                      "formatCode=\"0\"/><x:numFmt numFmtId=\"170\" formatCode=\"d\"/></x:numFmts>"
                      "<x:cellXfs><x:xf numFmtId=\"14\"/><x:xf numFmtId=\"2\"/><x:xf "
                      "numFmtId=\"300\"/><x:xf numFmtId=\"170\"/></x:cellXfs><x:dxfs><x:dxf>"
                      "<x:numFmt numFmtId=\"300\" formatCode=\"d\"/></x:dxf></x:dxfs>"
                      "</x:styleSheet>"),
            (NumberStyles{kPlain, kDate, kPlain, kDate}));
  // A numFmtId that is no number, a root that is not styleSheet, an unclosed font and a missing
  // end tag each fail with a message starting "styles".
  for (const char* bad : {"<styleSheet><cellXfs><xf numFmtId=\"x\"/></cellXfs></styleSheet>",
                          "<sst/>", "<styleSheet><fonts><font></fonts></styleSheet>",
                          "<styleSheet><cellXfs><xf numFmtId=\"0\"/></cellXfs>"}) {
    NumberStyles out;
    PartError error;
    EXPECT_FALSE(read_number_styles(bad, false, &out, &error)) << bad;
    EXPECT_TRUE(error.starts_with("styles")) << error;
  }
}

// One serial, the format it is read under, and the kind and milliseconds it must give.
struct SerialCase {
  double serial;
  NumberFormat format;
  CellKind kind;
  int64_t ms;  // 0 for a kNumber
};

class SerialTest : public ::testing::TestWithParam<SerialCase> {};

// Milliseconds are compared only when the kind is not a number, since a kNumber case keeps the
// serial and its `ms` is 0.
TEST_P(SerialTest, MillisecondsAsCalamineRoundsThem) {
  const SerialCase& c = GetParam();
  SerialValue got = serial_value(c.serial, c.format);
  EXPECT_EQ(got.kind, c.kind) << c.serial;
  if (c.kind != CellKind::kNumber) {
    EXPECT_EQ(got.ms, c.ms) << c.serial;
  }
}

// Milliseconds in a day: 24 × 3600 × 1000.
constexpr int64_t kDayMs = 86'400'000;
// Serial 25569 is 1970-01-01, so subtracting this turns a serial in days into Unix milliseconds.
constexpr int64_t kUnixMs = 25569 * kDayMs;
// 10:31:17 as a spreadsheet stores it: a hair off the whole second.
constexpr double kMorning = (10 * 3600 + 31 * 60 + 17) / 86400.0;
// Short names so the cases below fit on a line.
constexpr CellKind kDateTime = CellKind::kDateTime;
constexpr CellKind kTime = CellKind::kTime;
constexpr CellKind kSpan = CellKind::kDuration;
constexpr CellKind kNumber = CellKind::kNumber;

// Serial 45000.123 gives 0.123 × 86,400,000 = 10,627,200 ms into the day. Serials below 60 count
// one day later, so 59 and 60 both land on day 60 and 1 on day 2. The last millisecond before
// 2958466 is still a date, and 2958466 itself stays a number. 0 up to just under 1 is a time of
// day, and 0.99999999999 rounds to the next midnight, time 0. A negative serial wraps: -0.25 is
// 18:00. In the 1904 system day n is n + 1462, with no day added below 60, and the last date is
// 2958465 − 1462 = 2957003.
INSTANTIATE_TEST_SUITE_P(
    Serials, SerialTest,
    ::testing::Values(
        SerialCase{25569, kDate, kDateTime, 0},
        SerialCase{61, kDate, kDateTime, 61 * kDayMs - kUnixMs},
        SerialCase{45000.5, kDate, kDateTime, 45000 * kDayMs + kDayMs / 2 - kUnixMs},
        SerialCase{45000 + kMorning, kDate, kDateTime,
                   45000 * kDayMs - kUnixMs + (10 * 3600 + 31 * 60 + 17) * 1000},
        SerialCase{45000.123, kDate, kDateTime, 45000 * kDayMs + 10627200 - kUnixMs},
        // Rounded half away from zero to the millisecond.
        SerialCase{45000 + 0.0004 / 86400, kDate, kDateTime, 45000 * kDayMs - kUnixMs},
        SerialCase{45000 + 0.0006 / 86400, kDate, kDateTime, 45000 * kDayMs + 1 - kUnixMs},
        // Below serial 60, a day more: 59 and 60 are both 28 February 1900.
        SerialCase{60, kDate, kDateTime, 60 * kDayMs - kUnixMs},
        SerialCase{59, kDate, kDateTime, 60 * kDayMs - kUnixMs},
        SerialCase{1, kDate, kDateTime, 2 * kDayMs - kUnixMs},
        SerialCase{2958465, kDate, kDateTime, 2958465 * kDayMs - kUnixMs},
        SerialCase{2958465.99999999, kDate, kDateTime, 2958466 * kDayMs - 1 - kUnixMs},
        SerialCase{2958466, kDate, kNumber, 0},
        SerialCase{1e300, kDate, kNumber, 0},
        SerialCase{0, kDate, kTime, 0},
        SerialCase{0.25, kDate, kTime, kDayMs / 4},
        SerialCase{kMorning, kDate, kTime, (10 * 3600 + 31 * 60 + 17) * 1000},
        SerialCase{0.99999999999, kDate, kTime, 0},  // the next midnight
        SerialCase{-0.25, kDate, kTime, 3 * kDayMs / 4},
        SerialCase{-3, kDate, kTime, 0},
        SerialCase{-1e300, kDate, kNumber, 0},
        SerialCase{0, kDuration, kSpan, 0},
        SerialCase{-1.5, kDuration, kSpan, -3 * kDayMs / 2},
        SerialCase{45000.5, kDuration, kSpan, 45000 * kDayMs + kDayMs / 2},
        SerialCase{1e6, kDuration, kSpan, 1000000 * kDayMs},
        SerialCase{1e9, kDuration, kNumber, 0},
        // The 1904 system: day 0 is 1904-01-01; below 1, a time of day.
        SerialCase{1, kDate1904, kDateTime, (1 + 1462) * kDayMs - kUnixMs},
        SerialCase{59, kDate1904, kDateTime, (59 + 1462) * kDayMs - kUnixMs},
        SerialCase{45000.25, kDate1904, kDateTime, (45000 + 1462) * kDayMs + kDayMs / 4 - kUnixMs},
        SerialCase{2957003, kDate1904, kDateTime, (2957003 + 1462) * kDayMs - kUnixMs},
        SerialCase{2957004, kDate1904, kNumber, 0},
        SerialCase{0.25, kDate1904, kTime, kDayMs / 4},
        SerialCase{0.5, kPlain, kNumber, 0}));

// A kind, its milliseconds, and the text `serial_text` must write for them.
struct TextCase {
  CellKind kind;
  int64_t ms;
  const char* text;  // what Python's str() gives
};

// As in Python: a fraction is written with six digits and only when it is not zero. A negative
// duration borrows a whole day, so -1000 ms is "-1 day, 23:59:59". Days are counted as "day" or
// "days", and the hour of a duration has no leading zero.
TEST(SerialText, PythonsStrOfDatetimeTimeAndTimedelta) {
  const TextCase cases[] = {
      {kDateTime, 0, "1970-01-01 00:00:00"},
      {kDateTime, -2203934400000, "1900-02-28 12:00:00"},
      {kDateTime, 1678849066667, "2023-03-15 02:57:46.667000"},
      {kTime, 21600250, "06:00:00.250000"},
      {kTime, 0, "00:00:00"},
      {kSpan, 0, "0:00:00"},
      {kSpan, -1000, "-1 day, 23:59:59"},
      {kSpan, 2 * kDayMs + 5, "2 days, 0:00:00.005000"},
      {kSpan, kDayMs, "1 day, 0:00:00"},
  };
  for (const TextCase& c : cases) {
    // 64 bytes hold the longest text in these cases with room to spare.
    char buf[64];
    EXPECT_EQ(serial_text(c.kind, c.ms, buf), c.text) << c.ms;
  }
}

}  // namespace
}  // namespace qm::xlsx
