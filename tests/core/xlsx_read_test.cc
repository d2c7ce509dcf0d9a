// The .xlsx sheet scanner: what it reads from a sheet's XML, its shared
// texts and its styles, and everything it declines rather than guess.
#include "core/xlsx_read.h"

#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <string>

namespace qm::xlsx {
namespace {

std::string sheet(const std::string& cells, const std::string& after = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<worksheet xmlns=\"x\"><dimension "
         "ref=\"A1\"/><sheetData>" +
         cells + "</sheetData>" + after + "</worksheet>";
}

SharedTexts shared_of(const std::string& items) {
  std::optional<SharedTexts> t = read_shared_texts("<sst count=\"9\">" + items + "</sst>");
  EXPECT_TRUE(t.has_value()) << items;
  return t ? *t : SharedTexts();
}

// One line per cell, "row,column kind value", for comparing by eye.
std::string render(const SheetCells& s, const SharedTexts& shared) {
  std::string out;
  for (const ParsedCell& c : s.cells) {
    out += std::to_string(c.row) + "," + std::to_string(c.column) + " ";
    switch (c.kind) {
      case CellKind::kNumber: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, c.number);
        out += "n " + std::string(buf, r.ptr);
        break;
      }
      case CellKind::kDateTime: out += "d " + std::to_string(c.ms); break;
      case CellKind::kTime: out += "t " + std::to_string(c.ms); break;
      case CellKind::kDuration: out += "p " + std::to_string(c.ms); break;
      case CellKind::kBoolean: out += c.boolean ? "b 1" : "b 0"; break;
      case CellKind::kShared: out += "s " + std::string(shared.text(c.index)); break;
      case CellKind::kOwn: out += "s " + std::string(s.own_text(c)); break;
    }
    out += "|";
  }
  return out;
}

// Cells in row 1.
std::string row1(const std::string& cells) { return "<row r=\"1\">" + cells + "</row>"; }

struct SheetCase {
  const char* name;
  std::string cells;     // inside <sheetData>
  const char* expected;  // render(), or nullptr: declined
};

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

class SheetCellsTest : public ::testing::TestWithParam<SheetCase> {};

TEST_P(SheetCellsTest, ReadsOrDeclines) {
  const SheetCase& c = GetParam();
  SharedTexts shared = shared_of(kShared);
  std::optional<NumberStyles> styles = read_number_styles(kStyles);
  ASSERT_TRUE(styles.has_value());
  const std::string xml = sheet(c.cells);
  std::optional<SheetCells> got = read_sheet_cells(xml, shared, *styles);
  if (c.expected == nullptr) {
    EXPECT_FALSE(got.has_value()) << (got ? render(*got, shared) : "");
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(render(*got, shared), c.expected);
  }
  // No head of a sheet that reads may decline it.
  if (got) {
    for (size_t cut = 0; cut <= xml.size(); ++cut)
      EXPECT_FALSE(head_declines(xml.substr(0, cut), shared, *styles)) << cut;
  }
}

// The first rows of a sheet decide early only what the whole sheet decides.
TEST(SheetCells, AHeadDeclinesOnlyFromItsWholeRows) {
  const SharedTexts shared = shared_of(kShared);
  std::optional<NumberStyles> styles = read_number_styles(kStyles);
  ASSERT_TRUE(styles.has_value());
  const std::string plain = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  const std::string timed = "<row r=\"2\"><c r=\"A2\" s=\"3\"><v>30.5</v></c></row>";
  const std::string xml = sheet(plain + timed + "<row r=\"3\"><c r=\"A3\"><v>3</v></c></row>");
  ASSERT_FALSE(read_sheet_cells(xml, shared, *styles).has_value());
  const size_t timed_end = xml.find(timed) + timed.size();
  for (size_t cut = 0; cut <= xml.size(); ++cut) {
    // Declined once the row with a date of 1900 is whole in the head, not before.
    EXPECT_EQ(head_declines(xml.substr(0, cut), shared, *styles), cut >= timed_end) << cut;
  }
  // With style 3 a plain number format, nothing declines.
  EXPECT_FALSE(head_declines(xml, shared, NumberStyles(5, NumberFormat::kPlain)));
  // The rows begin where the worksheet's sheetData does, not at a name in
  // what comes before it.
  EXPECT_FALSE(head_declines("<sheetData>" + timed, shared, *styles));
}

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
                  row1("<c r=\"A1\" s=\"1\"><v>45000.123456789</v></c>"), nullptr},
        SheetCase{"date_before_march_1900", row1("<c r=\"A1\" s=\"3\"><v>60.5</v></c>"),
                  nullptr},
        SheetCase{"negative_date", row1("<c r=\"A1\" s=\"3\"><v>-0.25</v></c>"), nullptr},
        SheetCase{"date_from_year_10000", row1("<c r=\"A1\" s=\"3\"><v>2958466</v></c>"),
                  nullptr},
        SheetCase{"duration_of_a_million_days", row1("<c r=\"A1\" s=\"4\"><v>1e6</v></c>"),
                  nullptr},
        SheetCase{"unknown_style", row1("<c r=\"A1\" s=\"9\"><v>4</v></c>"), nullptr},
        SheetCase{"error_cell", row1("<c r=\"A1\" t=\"e\"><v>#N/A</v></c>"), nullptr},
        SheetCase{"empty_type", row1("<c r=\"A1\" t=\"\"><v>1</v></c>"), nullptr},
        SheetCase{"run_closed_twice",
                  row1("<c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></r></r></is></c>"), nullptr},
        SheetCase{"run_not_closed", row1("<c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></is></c>"),
                  nullptr},
        SheetCase{"run_in_a_run",
                  row1("<c r=\"A1\" t=\"inlineStr\"><is><r><r><t>a</t></r></r></is></c>"), nullptr},
        SheetCase{"empty_type_without_a_value", row1("<c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"\"/>"),
                  nullptr},
        SheetCase{"iso_date", row1("<c r=\"A1\" t=\"d\"><v>2020-01-01</v></c>"), nullptr},
        SheetCase{"no_reference", row1("<c><v>1</v></c>"), nullptr},
        SheetCase{"lower_case_reference", row1("<c r=\"a1\"><v>1</v></c>"), nullptr},
        SheetCase{"row_zero", row1("<c r=\"A0\"><v>1</v></c>"), nullptr},
        SheetCase{"beyond_the_last_column", row1("<c r=\"XFE1\"><v>1</v></c>"), nullptr},
        SheetCase{"out_of_order", row1("<c r=\"B1\"><v>1</v></c><c r=\"A1\"><v>2</v></c>"),
                  nullptr},
        SheetCase{"twice", row1("<c r=\"A1\"><v>1</v></c><c r=\"A1\"><v>2</v></c>"),
                  nullptr},
        SheetCase{"escape", row1("<c r=\"A1\" t=\"str\"><v>a_x000D_b</v></c>"), nullptr},
        SheetCase{"unsure_shared_text", row1("<c r=\"A1\" t=\"s\"><v>2</v></c>"), nullptr},
        SheetCase{"shared_index_out_of_range", row1("<c r=\"A1\" t=\"s\"><v>4</v></c>"),
                  nullptr},
        SheetCase{"shared_index_not_digits", row1("<c r=\"A1\" t=\"s\"><v> 1</v></c>"),
                  nullptr},
        SheetCase{"unknown_entity", row1("<c r=\"A1\" t=\"str\"><v>&nbsp;</v></c>"), nullptr},
        SheetCase{"null_character", row1("<c r=\"A1\" t=\"str\"><v>&#0;</v></c>"), nullptr},
        SheetCase{"surrogate", row1("<c r=\"A1\" t=\"str\"><v>&#xD800;</v></c>"), nullptr},
        SheetCase{"bad_utf8", row1("<c r=\"A1\" t=\"str\"><v>\xC3\x28</v></c>"), nullptr},
        SheetCase{"cdata", row1("<c r=\"A1\" t=\"str\"><v><![CDATA[x]]></v></c>"), nullptr},
        SheetCase{"comment", row1("<!-- x --><c r=\"A1\"><v>1</v></c>"), nullptr},
        SheetCase{"number_with_plus", row1("<c r=\"A1\"><v>+3</v></c>"), nullptr},
        SheetCase{"number_with_space", row1("<c r=\"A1\"><v> 3</v></c>"), nullptr},
        SheetCase{"number_text", row1("<c r=\"A1\"><v>abc</v></c>"), nullptr},
        SheetCase{"infinite", row1("<c r=\"A1\"><v>1e400</v></c>"), nullptr},
        SheetCase{"nan", row1("<c r=\"A1\"><v>NaN</v></c>"), nullptr},
        SheetCase{"boolean_word", row1("<c r=\"A1\" t=\"b\"><v>true</v></c>"), nullptr},
        SheetCase{"two_values", row1("<c r=\"A1\"><v>1</v><v>2</v></c>"), nullptr},
        SheetCase{"inline_without_is", row1("<c r=\"A1\" t=\"inlineStr\"><v>z</v></c>"),
                  nullptr},
        SheetCase{"value_metadata", row1("<c r=\"A1\" vm=\"1\"><v>1</v></c>"), nullptr},
        SheetCase{"unknown_child", row1("<c r=\"A1\"><x>1</x></c>"), nullptr},
        SheetCase{"unclosed", "<row r=\"1\"><c r=\"A1\"><v>1</v>", nullptr},
        SheetCase{"attributes_run_together", row1("<c r=\"A1\"s=\"0\"><v>1</v></c>"), nullptr},
        SheetCase{"attribute_twice", row1("<c r=\"A1\" r=\"B1\"><v>1</v></c>"), nullptr},
        SheetCase{"bad_row_attribute", "<row r=+\"1\"><c r=\"A1\"><v>1</v></c></row>", nullptr},
        SheetCase{"bad_reference_without_a_value",
                  row1("<c r=\"A1\"><v>1</v></c><c r=\"B1/\"><f>A1</f></c>"), nullptr},
        SheetCase{"cell_outside_a_row", "<c r=\"A1\"><v>1</v></c>", nullptr},
        SheetCase{"row_not_closed", "<row r=\"1\"><c r=\"A1\"><v>1</v></c>", nullptr},
        SheetCase{"row_in_a_row", "<row r=\"1\"><row r=\"2\"></row></row>", nullptr},
        SheetCase{"text_between_cells", row1("junk<c r=\"A1\"><v>1</v></c>"), nullptr}),
    [](const ::testing::TestParamInfo<SheetCase>& p) { return std::string(p.param.name); });

TEST(SheetCells, MergedRangesAfterTheCells) {
  std::optional<SheetCells> got = read_sheet_cells(
      sheet(row1("<c r=\"A1\" t=\"str\"><v>&lt;mergeCells</v></c>"),
            "<mergeCells count=\"2\"><mergeCell ref=\"B2:D3\"/><mergeCell "
            "ref=\"AA10\"/></mergeCells>"),
      SharedTexts(), NumberStyles());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->merges.size(), 2u);
  EXPECT_EQ(got->merges[0].start_row, 2u);
  EXPECT_EQ(got->merges[0].end_row, 3u);
  EXPECT_EQ(got->merges[0].start_col, 2u);
  EXPECT_EQ(got->merges[0].end_col, 4u);
  EXPECT_EQ(got->merges[1].start_row, 10u);
  EXPECT_EQ(got->merges[1].end_col, 27u);
  for (const char* bad : {"<mergeCells><mergeCell ref=\"B2:A1\"/></mergeCells>",
                          "<mergeCells><mergeCell ref=\"$A$1:B2\"/></mergeCells>",
                          "<mergeCells><mergeCell/></mergeCells>",
                          "<mergeCells><mergeCell ref=\"A1\"/>"})
    EXPECT_FALSE(read_sheet_cells(sheet("", bad), SharedTexts(), NumberStyles()).has_value()) << bad;
}

TEST(SheetCells, RowsReadInPiecesGiveTheWholeSheet) {
  std::string rows;
  for (int r = 1; r <= 300; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
            "\" t=\"inlineStr\"><is><t>t" + std::to_string(r) + "</t></is></c><c r=\"C" +
            std::to_string(r) + "\"><v>" + std::to_string(r) + ".5</v></c></row>";
  const std::string xml =
      sheet(rows, "<mergeCells count=\"1\"><mergeCell ref=\"A1:B1\"/></mergeCells>");
  const SharedTexts none;
  const NumberStyles plain;
  std::optional<SheetCells> whole = read_sheet_cells(xml, none, plain);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->cells.size(), 600u);
  std::optional<SheetLayout> layout = read_sheet_layout(xml);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->merges.size(), 1u);
  for (size_t size : {size_t{1}, size_t{100}, size_t{5000}, size_t{1} << 20}) {
    std::vector<size_t> bounds = split_rows(xml, *layout, size);
    ASSERT_GE(bounds.size(), 2u);
    EXPECT_EQ(bounds.front(), layout->rows_begin);
    EXPECT_EQ(bounds.back(), layout->rows_end);
    std::string joined;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
      std::string_view piece(xml.data() + bounds[k], bounds[k + 1] - bounds[k]);
      EXPECT_EQ(piece.substr(0, 4), "<row") << size;
      std::optional<SheetCells> part = read_rows(piece, none, plain);
      ASSERT_TRUE(part.has_value()) << size << " " << k;
      joined += render(*part, none);
    }
    EXPECT_EQ(joined, render(*whole, none)) << size;
    if (size == 1) {
      EXPECT_EQ(bounds.size(), 301u);
    }
  }
  // Whatever surrounds the rows must be XML a parser takes.
  for (const char* after : {"<mergeCells count=\"&2\"/>", "<m<is>eCells/>", "<pageMargins>",
                            "</sheetData>", "<a></b>", "<?pi x?>"})
    EXPECT_FALSE(read_sheet_cells(sheet(rows, after), none, plain).has_value()) << after;
  EXPECT_FALSE(read_sheet_layout("<worksheet><cols><col min=1/></cols><sheetData/></worksheet>")
                   .has_value());
  EXPECT_FALSE(read_sheet_layout("<worksheet><sheetData/></worksheet><worksheet/>").has_value());
  // The rows must end in a tag of that very name.
  EXPECT_FALSE(read_sheet_layout("<worksheet><sheetData><row r=\"1\"/></sheetData-->></worksheet>")
                   .has_value());
  // A closing tag hidden in a comment after the rows: the rows then run into
  // the real one, and are declined.
  EXPECT_FALSE(read_sheet_cells(sheet(rows, "<!-- </sheetData> -->"), none, plain).has_value());
  EXPECT_FALSE(read_sheet_layout(sheet(rows, "<!-- x -->")).has_value());
}

TEST(SheetCells, DeclinesWhatIsNotAPlainWorksheet) {
  const SharedTexts none;
  const NumberStyles plain;
  for (const std::string& xml :
       {std::string("<!DOCTYPE w [<!ENTITY e \"x\">]>") + sheet(""),
        std::string("<x:worksheet><x:sheetData><x:row><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row>"
                    "</x:sheetData></x:worksheet>"),
        std::string("<worksheet><dimension ref=\"A1\"/></worksheet>"), std::string("")})
    EXPECT_FALSE(read_sheet_cells(xml, none, plain).has_value()) << xml;
  // Numbers with a style but no styles part: not known to be plain.
  EXPECT_FALSE(read_sheet_cells(sheet("<row><c r=\"A1\" s=\"1\"><v>1</v></c></row>"), none, plain)
                   .has_value());
  // An empty sheet is read: it has no cells.
  std::optional<SheetCells> empty =
      read_sheet_cells("<worksheet><sheetData/></worksheet>", none, plain);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->cells.empty());
}

TEST(SharedTexts, ItemsRunsPhoneticsAndWhiteSpace) {
  SharedTexts t = shared_of(
      "<si><t>plain &amp; &lt;&gt;&quot;&apos; &#65;&#x42;</t></si>"
      "<si><r><rPr><b/><sz val=\"11\"/></rPr><t>ri</t></r><r><t>ch</t></r><rPh sb=\"0\" "
      "eb=\"1\"><t>PH</t></rPh><phoneticPr fontId=\"1\"/></si>"
      "<si><t> trimmed\n</t></si><si><t xml:space=\"preserve\"> kept </t></si>"
      "<si><t>line\r\nend</t></si><si/><si><t>_x000D_</t></si><si><t xml:lang=\"x\">a</t></si>"
      "<si><t>my_xfile</t></si>");
  ASSERT_EQ(t.size(), 9u);
  const char* expected[] = {"plain & <>\"' AB", "rich", "trimmed", " kept ", "line\nend", "",
                            nullptr, nullptr, "my_xfile"};
  for (size_t i = 0; i < t.size(); ++i) {
    if (expected[i] == nullptr) {
      EXPECT_TRUE(t.unsure(i)) << i;
    } else {
      EXPECT_FALSE(t.unsure(i)) << i;
      EXPECT_EQ(t.text(i), expected[i]) << i;
    }
  }
  // What an XML parser refuses spoils the whole part, for every sheet.
  for (const char* bad : {"<sst><si><t>open</si></sst>", "<sst><si><u>x</u></si></sst>",
                          "<sst><extLst/></sst>", "<x:sst/>", "<sst><si><t>x</t></si>",
                          "<sst><si><t>&bogus;</t></si></sst>", "<sst><si><t>&#0;</t></si></sst>",
                          "<sst></sst><sst/>",
                          "<sst><si><r><rPr><sz val=+\"1\"/></rPr><t>x</t></r></si></sst>"})
    EXPECT_FALSE(read_shared_texts(bad).has_value()) << bad;
  std::optional<SharedTexts> none = read_shared_texts("<?xml version=\"1.0\"?><sst/>");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->size(), 0u);
}

struct FormatCase {
  const char* code;
  NumberFormat kind;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, KindOfACode) {
  EXPECT_EQ(format_kind(GetParam().code), GetParam().kind) << GetParam().code;
}

constexpr NumberFormat kPlain = NumberFormat::kPlain;
constexpr NumberFormat kDate = NumberFormat::kDateTime;
constexpr NumberFormat kDate1904 = NumberFormat::kDateTime1904;
constexpr NumberFormat kDuration = NumberFormat::kDuration;
constexpr NumberFormat kOther = NumberFormat::kOther;
// More brackets than a reader keeps count of.
const std::string kManyBrackets(201, '[');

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
        FormatCase{"[mm]:ss", kDuration}, FormatCase{"[hh]", kDuration}, FormatCase{"[s]", kDuration},
        FormatCase{kManyBrackets.c_str(), kOther}));

TEST(NumberStyles, BuiltInAndCustomFormats) {
  for (uint32_t id : {0u, 1u, 4u, 9u, 13u, 23u, 26u, 37u, 44u, 48u, 49u, 59u, 81u, 163u, 164u})
    EXPECT_EQ(builtin_format(id), kPlain) << id;
  for (uint32_t id : {14u, 17u, 22u, 27u, 36u, 45u, 47u, 50u, 58u})
    EXPECT_EQ(builtin_format(id), kDate) << id;
  EXPECT_EQ(builtin_format(46), kDuration);
  std::optional<NumberStyles> s = read_number_styles(kStyles);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (NumberStyles{kPlain, kDate, kPlain, kDate, kDuration}));
  // A workbook's own format wins over the built-in one of its id; a format
  // it never defines is plain; one it defines twice differently is not read.
  std::optional<NumberStyles> own = read_number_styles(
      "<styleSheet><numFmts><numFmt numFmtId=\"14\" formatCode=\"0.00\"/><numFmt numFmtId=\"2\" "
      "formatCode=\"yyyy\"/><numFmt numFmtId=\"170\" formatCode=\"0\"/><numFmt numFmtId=\"170\" "
      "formatCode=\"d\"/></numFmts><cellXfs><xf numFmtId=\"14\"/><xf numFmtId=\"2\"/><xf "
      "numFmtId=\"300\"/><xf numFmtId=\"170\"/></cellXfs></styleSheet>");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, (NumberStyles{kPlain, kDate, kPlain, kOther}));
  EXPECT_FALSE(read_number_styles("<styleSheet><cellXfs><xf numFmtId=\"x\"/></cellXfs></styleSheet>")
                   .has_value());
  EXPECT_FALSE(read_number_styles("<sst/>").has_value());
  // Styles an XML parser refuses are refused whole.
  EXPECT_FALSE(read_number_styles("<styleSheet><fonts><font></fonts></styleSheet>").has_value());
  EXPECT_FALSE(read_number_styles("<styleSheet><cellXfs><xf numFmtId=\"0\"/></cellXfs>").has_value());
}

struct SerialCase {
  double serial;
  NumberFormat format;
  std::optional<CellKind> kind;  // nullopt: not given
  int64_t ms;
};

class SerialTest : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialTest, MillisecondsAsCalamineRoundsThem) {
  const SerialCase& c = GetParam();
  std::optional<SerialValue> got = serial_value(c.serial, c.format);
  if (!c.kind) {
    EXPECT_FALSE(got.has_value()) << c.serial << " " << got->ms;
  } else {
    ASSERT_TRUE(got.has_value()) << c.serial;
    EXPECT_EQ(got->kind, *c.kind) << c.serial;
    EXPECT_EQ(got->ms, c.ms) << c.serial;
  }
}

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kUnixMs = 25569 * kDayMs;
// 10:31:17 as a spreadsheet stores it: a hair off the whole second.
constexpr double kMorning = (10 * 3600 + 31 * 60 + 17) / 86400.0;

INSTANTIATE_TEST_SUITE_P(
    Serials, SerialTest,
    ::testing::Values(
        SerialCase{25569, kDate, CellKind::kDateTime, 0},
        SerialCase{61, kDate, CellKind::kDateTime, 61 * kDayMs - kUnixMs},
        SerialCase{45000.5, kDate, CellKind::kDateTime, 45000 * kDayMs + kDayMs / 2 - kUnixMs},
        SerialCase{45000 + kMorning, kDate, CellKind::kDateTime,
                   45000 * kDayMs - kUnixMs + (10 * 3600 + 31 * 60 + 17) * 1000},
        SerialCase{45000.123, kDate, CellKind::kDateTime, 45000 * kDayMs + 10627200 - kUnixMs},
        // A fifth of a millisecond off is still that millisecond; more is not given.
        SerialCase{45000 + 0.0002 / 86400, kDate, CellKind::kDateTime, 45000 * kDayMs - kUnixMs},
        SerialCase{45000 - 0.0002 / 86400, kDate, CellKind::kDateTime, 45000 * kDayMs - kUnixMs},
        SerialCase{45000 + 0.0004 / 86400, kDate, std::nullopt, 0},
        SerialCase{45000 + 0.0005 / 86400, kDate, std::nullopt, 0},
        SerialCase{2958465, kDate, CellKind::kDateTime, 2958465 * kDayMs - kUnixMs},
        SerialCase{2958465.99999999999, kDate, std::nullopt, 0},
        SerialCase{2958466, kDate, std::nullopt, 0},
        SerialCase{1e300, kDate, std::nullopt, 0},
        SerialCase{0, kDate, CellKind::kTime, 0},
        SerialCase{0.25, kDate, CellKind::kTime, kDayMs / 4},
        SerialCase{kMorning, kDate, CellKind::kTime, (10 * 3600 + 31 * 60 + 17) * 1000},
        SerialCase{0.99999999999, kDate, std::nullopt, 0},  // the next midnight
        SerialCase{1, kDate, std::nullopt, 0},
        SerialCase{60.5, kDate, std::nullopt, 0},
        SerialCase{-0.25, kDate, std::nullopt, 0},
        SerialCase{0, kDuration, CellKind::kDuration, 0},
        SerialCase{-1.5, kDuration, CellKind::kDuration, -3 * kDayMs / 2},
        SerialCase{45000.5, kDuration, CellKind::kDuration, 45000 * kDayMs + kDayMs / 2},
        SerialCase{999999.5, kDuration, CellKind::kDuration, 999999 * kDayMs + kDayMs / 2},
        SerialCase{1e6, kDuration, std::nullopt, 0},
        SerialCase{-1e6, kDuration, std::nullopt, 0},
        // The 1904 system: day 0 is 1904-01-01, dates from day 1 on, times of
        // day below 1 as in the 1900 system.
        SerialCase{1, kDate1904, CellKind::kDateTime, (1 + 1462) * kDayMs - kUnixMs},
        SerialCase{59, kDate1904, CellKind::kDateTime, (59 + 1462) * kDayMs - kUnixMs},
        SerialCase{45000.25, kDate1904, CellKind::kDateTime,
                   (45000 + 1462) * kDayMs + kDayMs / 4 - kUnixMs},
        SerialCase{2957003, kDate1904, CellKind::kDateTime, (2957003 + 1462) * kDayMs - kUnixMs},
        SerialCase{2957004, kDate1904, std::nullopt, 0},
        SerialCase{0.25, kDate1904, CellKind::kTime, kDayMs / 4},
        SerialCase{-0.25, kDate1904, std::nullopt, 0},
        SerialCase{0.5, kPlain, std::nullopt, 0},
        SerialCase{0.5, kOther, std::nullopt, 0}));

}  // namespace
}  // namespace qm::xlsx
