/*
 * Tests of the JSON document writer. Sheets built through put() are written whole and compared as
 * text, and the number, string and cell value forms are checked through the detail helpers. The
 * tests also cover sorted cell order, the placement of optional fields, and dimensions and merges.
 * Large sheets go through write_document_pieces, whose pieces joined together must equal
 * write_document's text and a one-worker run of it. Their reported character class, length and
 * unit writes must match a plain decoding of that text, and the sixteen-byte escaping scan is held
 * to a byte-at-a-time oracle and to the scalar form.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/pool.h"

namespace qm {
namespace {

// A failed status is reported with its message, and an empty string is returned in its place, so
// the comparison that follows fails instead of reading an unset value.
std::string document(const std::vector<SheetRef>& sheets) {
  Result<std::string> r = write_document(sheets);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? r.value() : std::string();
}

std::string one_sheet(const SheetRef& s) { return document({s}); }

// The cells part of a one-sheet document: what lies between "cells":[ and ].
std::string cells_of(const SheetRef& s) {
  std::string doc = one_sheet(s);
  // Adding 9 skips the nine characters of "cells":[ so that b lands on the first cell object.
  size_t b = doc.find("\"cells\":[") + 9;
  // The end is found by the key that follows the array, not by the first ']', so a ']' inside a
  // cell's text or a merge range cannot cut the span short.
  size_t e = doc.find("],\"row_dimensions\"");
  return doc.substr(b, e - b);
}

// Holds the sheet's write lock only for this one call. It returns the record pointer that cell()
// gives back, which later tests lock and change through the record's own lock.
CellRecord* put(SheetRecord& s, uint32_t row, uint16_t col, CellValue v) {
  WriteLock w(s.lock());
  return s.cell(row, col, &v);
}

// The result of from_fields is dereferenced unchecked, so every call here must pass fields that
// make a valid date.
DateTime at(int32_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, uint32_t ns) {
  return *DateTime::from_fields({y, mo, d, h, mi, s, ns});
}

// An empty list still yields the sheets key, with an empty array.
TEST(JsonDocumentTest, EmptyWorkbook) { EXPECT_EQ(document({}), R"({"sheets":[]})"); }

TEST(JsonDocumentTest, NewSheet) {
  // An untouched sheet writes only the two defaults, 20.0 and 22.5, with no "rows" or "columns"
  // maps and empty merge, cell and comment arrays.
  EXPECT_EQ(one_sheet(SheetRecord::create("Data", "visible")),
            R"({"sheets":[{"name":"Data","sheet_state":"visible","merge_cells":[],"cells":[],)"
            R"("row_dimensions":{"default_height":20.0},"column_dimensions":{"default_width":22.5},)"
            R"("comments":[]}]})");
}

// Each value kind is shown with its data_type. The number 1.5 and the integer -3 are both "n", and
// a datetime is written as ISO text with "d". Only row 3 and column 2 get entries, since they are
// the only ones set.
TEST(JsonDocumentTest, WorkedExample) {
  SheetRef s = SheetRecord::create("Report", "visible");
  put(*s, 1, 1, CellValue::text("Total"));
  put(*s, 1, 2, CellValue::number(1.5));
  put(*s, 2, 1, CellValue::integer(-3));
  put(*s, 2, 2, CellValue::boolean(true));
  put(*s, 3, 1, CellValue::datetime(at(2024, 3, 5, 7, 8, 9, 0)));
  {
    WriteLock w(s->lock());
    // A null value still makes a record. It is written with value null and data_type "s".
    s->cell(3, 2, nullptr);
    s->merge_cells.push_back({1, 1, 1, 2});
    s->set_row_height(3, 30.0);
    // Hiding column 2 alone gives it an entry whose width is 22.5, the same as the default.
    s->set_column_hidden(2, true);
    s->comments.push_back(make_ref<CommentRecord>(1, 1, "auditor", "check"));
  }
  EXPECT_EQ(
      one_sheet(s),
      R"({"sheets":[{"name":"Report","sheet_state":"visible","merge_cells":[[1,1,1,2]],"cells":[)"
      R"({"row":1,"column":1,"value":"Total","data_type":"s"},)"
      R"({"row":1,"column":2,"value":1.5,"data_type":"n"},)"
      R"({"row":2,"column":1,"value":-3,"data_type":"n"},)"
      R"({"row":2,"column":2,"value":true,"data_type":"b"},)"
      R"({"row":3,"column":1,"value":"2024-03-05T07:08:09","data_type":"d"},)"
      R"({"row":3,"column":2,"value":null,"data_type":"s"}],)"
      R"("row_dimensions":{"rows":{"3":{"row_num":3,"height":30.0,"hidden":false,"collapsed":false,"level":0}},"default_height":20.0},)"
      R"("column_dimensions":{"columns":{"2":{"col_num":2,"width":22.5,"hidden":true,"collapsed":false,"level":0}},"default_width":22.5},)"
      R"("comments":[{"row":1,"column":1,"author":"auditor","text":"check"}]}]})");
}

// A sheet listed twice is written twice. Sheets follow the list's order, not their names or
// creation order.
TEST(JsonDocumentTest, SheetsInListOrder) {
  SheetRef a = SheetRecord::create("A", "visible");
  SheetRef b = SheetRecord::create("B", "hidden");
  std::string doc = document({b, a, b});
  size_t pb = doc.find(R"("name":"B","sheet_state":"hidden")");
  size_t pa = doc.find(R"("name":"A")");
  // rfind picks the second occurrence of B, so pa must fall between the two copies.
  size_t pb2 = doc.rfind(R"("name":"B")");
  EXPECT_LT(pb, pa);
  EXPECT_LT(pa, pb2);
  // Checks the exact joint between two sheets: the closing of the first, a comma, then the next
  // sheet's opening.
  EXPECT_NE(doc.find(R"("comments":[]},{"name":"A")"), std::string::npos);
}

struct NumberCase {
  double value;
  const char* text;
};

class JsonNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumberTest, Form) {
  std::string out;
  detail::append_json_number(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Integral values keep ".0". The plain form runs from 1e-5 up to 9999999999999998, and 1e16
// switches to the exponent form. Tiny values switch too, at 1e-6. Exponents use a lower-case e, a
// '+' only when positive and no zero padding. NaN and both infinities become null.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNumberTest,
    testing::Values(NumberCase{1.0, "1.0"}, NumberCase{20.0, "20.0"}, NumberCase{22.5, "22.5"},
                    NumberCase{1500.0, "1500.0"}, NumberCase{1.5, "1.5"}, NumberCase{0.5, "0.5"},
                    NumberCase{-2.25, "-2.25"}, NumberCase{0.1, "0.1"},
                    NumberCase{1e15, "1000000000000000.0"},
                    NumberCase{9999999999999998.0, "9999999999999998.0"},
                    NumberCase{1e16, "1e+16"}, NumberCase{-1e16, "-1e+16"},
                    NumberCase{123456789012345680.0, "1.2345678901234568e+17"},
                    NumberCase{1.5e300, "1.5e+300"}, NumberCase{1e-5, "0.00001"},
                    NumberCase{1.25e-5, "0.0000125"}, NumberCase{-1e-5, "-0.00001"},
                    NumberCase{1e-6, "1e-6"}, NumberCase{2.5e-7, "2.5e-7"},
                    NumberCase{5e-324, "5e-324"},
                    NumberCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                    NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"},
                    NumberCase{std::nan(""), "null"}, NumberCase{kInf, "null"},
                    NumberCase{-kInf, "null"}));

// Non-finite numbers in row and column entries and in both defaults also come out as null, as they
// do in cell values.
TEST(JsonLayoutTest, NonFiniteNumbersAreNull) {
  SheetRef s = SheetRecord::create("S", "visible");
  {
    WriteLock w(s->lock());
    s->set_row_height(1, std::nan(""));
    s->set_column_width(1, -kInf);
    s->default_height = kInf;
    s->default_width = std::nan("");
  }
  std::string doc = one_sheet(s);
  EXPECT_NE(doc.find(R"("height":null)"), std::string::npos);
  EXPECT_NE(doc.find(R"("width":null)"), std::string::npos);
  EXPECT_NE(doc.find(R"("default_height":null)"), std::string::npos);
  EXPECT_NE(doc.find(R"("default_width":null)"), std::string::npos);
}

TEST(JsonEscapeTest, EveryControlCharacter) {
  const char* want[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 32; ++c) {
    std::string out;
    // The count-and-char constructor makes byte 0 a one-byte string, which a C string literal
    // could not carry.
    detail::append_json_string(out, std::string(1, static_cast<char>(c)));
    EXPECT_EQ(out, "\"" + std::string(want[c]) + "\"") << "control " << c;
  }
}

struct StringCase {
  std::string text;
  std::string json;
};

class JsonStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, Escapes) {
  std::string out;
  detail::append_json_string(out, GetParam().text);
  EXPECT_EQ(out, GetParam().json);
}

// '/' is left alone, and 0x7F and UTF-8 bytes pass through unchanged. The NUL case needs the
// pointer-and-length constructor, or the text would stop at "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTest,
    testing::Values(StringCase{"", R"("")"}, StringCase{"plain", R"("plain")"},
                    StringCase{"a\"b", R"("a\"b")"}, StringCase{"a\\b", R"("a\\b")"},
                    StringCase{"a/b", R"("a/b")"},
                    StringCase{"q\"b\\n\n\x1b", R"("q\"b\\n\n\u001b")"},
                    StringCase{"\x7f", "\"\x7f\""},
                    StringCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
                    StringCase{std::string("a\0b", 3), R"("a\u0000b")"},
                    StringCase{"\n\n", R"("\n\n")"}));

// The sheet name and state, cell text, and comment author and text all go through the same
// escaping.
TEST(JsonDocumentTest, TextsEverywhereAreEscaped) {
  SheetRef s = SheetRecord::create("R\"1", "v\\s");
  put(*s, 1, 1, CellValue::text("line\nbreak"));
  {
    WriteLock w(s->lock());
    s->comments.push_back(make_ref<CommentRecord>(1, 1, "\t", "\x01"));
  }
  std::string doc = one_sheet(s);
  EXPECT_NE(doc.find(R"("name":"R\"1","sheet_state":"v\\s")"), std::string::npos);
  EXPECT_NE(doc.find(R"("value":"line\nbreak")"), std::string::npos);
  EXPECT_NE(doc.find(R"("author":"\t","text":"\u0001")"), std::string::npos);
}

struct ValueCase {
  CellValue value;
  const char* json;
};

class JsonValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(JsonValueTest, CellValueForm) {
  SheetRef s = SheetRecord::create("S", "visible");
  put(*s, 1, 1, GetParam().value);
  // The cell object is cut just before ",\"data_type\"", so only the value's form is compared and
  // the data type is left out.
  std::string c = cells_of(s);
  EXPECT_EQ(c.substr(0, c.find(",\"data_type\"")), std::string(R"({"row":1,"column":1,"value":)") +
                                                       GetParam().json);
}

// The 32-bit minimum keeps its full digits. Datetime fractions are written in groups of 3, 6 or 9
// digits: 500000000 ns gives .500, 123000 gives .000123 and 7 gives .000000007. A year past 9999
// gets a leading '+'.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonValueTest,
    testing::Values(ValueCase{CellValue::number(1.0), "1.0"}, ValueCase{CellValue::integer(1), "1"},
                    ValueCase{CellValue::integer(-2147483647 - 1), "-2147483648"},
                    ValueCase{CellValue::number(1e16), "1e+16"},
                    ValueCase{CellValue::number(0.00001), "0.00001"},
                    ValueCase{CellValue::number(1e-6), "1e-6"},
                    ValueCase{CellValue::number(std::nan("")), "null"},
                    ValueCase{CellValue::boolean(false), "false"},
                    ValueCase{CellValue::empty(), "null"},
                    ValueCase{CellValue::text("a longer text than fits inline"),
                              R"("a longer text than fits inline")"},
                    ValueCase{CellValue::datetime(at(2024, 3, 5, 7, 8, 9, 500'000'000)),
                              R"("2024-03-05T07:08:09.500")"},
                    ValueCase{CellValue::datetime(at(2024, 3, 5, 7, 8, 9, 123'000)),
                              R"("2024-03-05T07:08:09.000123")"},
                    ValueCase{CellValue::datetime(at(2024, 3, 5, 7, 8, 9, 7)),
                              R"("2024-03-05T07:08:09.000000007")"},
                    ValueCase{CellValue::datetime(at(12345, 1, 2, 3, 4, 5, 0)),
                              R"("+12345-01-02T03:04:05")"}));

// Cells come out by row, then column, whatever the insertion order. The extreme coordinates at
// both ends of the uint32 row and uint16 column ranges sort to the first and last places.
TEST(JsonDocumentTest, CellsWrittenSorted) {
  SheetRef s = SheetRecord::create("S", "visible");
  put(*s, 2, 1, CellValue::integer(21));
  put(*s, 1, 3, CellValue::integer(13));
  put(*s, 1, 2, CellValue::integer(12));
  put(*s, 4294967295u, 0, CellValue::integer(0));
  put(*s, 0, 65535, CellValue::integer(65535));
  EXPECT_EQ(cells_of(s),
            R"({"row":0,"column":65535,"value":65535,"data_type":"n"},)"
            R"({"row":1,"column":2,"value":12,"data_type":"n"},)"
            R"({"row":1,"column":3,"value":13,"data_type":"n"},)"
            R"({"row":2,"column":1,"value":21,"data_type":"n"},)"
            R"({"row":4294967295,"column":0,"value":0,"data_type":"n"})");
}

struct OptionalCase {
  const char* name;
  bool formula, style, hidden;
  const char* json;
};

class JsonOptionalFieldsTest : public testing::TestWithParam<OptionalCase> {};

// formula goes before data_type and turns it into "f", while style_id and hidden_value follow
// data_type. Each appears only when it was set.
TEST_P(JsonOptionalFieldsTest, PresentOnlyWhenSetInOrder) {
  const OptionalCase& tc = GetParam();
  SheetRef s = SheetRecord::create("S", "visible");
  CellRecord* c = put(*s, 1, 1, CellValue::integer(5));
  {
    // The record's own lock is taken here, not the sheet's, to change the cell in place.
    WriteLock w(c->lock());
    if (tc.formula) c->assign_formula("=A2*2");
    if (tc.style) c->set_style_id("bold");
    if (tc.hidden) c->set_hidden_value("h\"v");
  }
  EXPECT_EQ(cells_of(s), tc.json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonOptionalFieldsTest,
    testing::Values(
        OptionalCase{"None", false, false, false,
                     R"({"row":1,"column":1,"value":5,"data_type":"n"})"},
        OptionalCase{"Formula", true, false, false,
                     R"({"row":1,"column":1,"value":5,"formula":"=A2*2","data_type":"f"})"},
        OptionalCase{"Style", false, true, false,
                     R"({"row":1,"column":1,"value":5,"data_type":"n","style_id":"bold"})"},
        OptionalCase{"Hidden", false, false, true,
                     R"({"row":1,"column":1,"value":5,"data_type":"n","hidden_value":"h\"v"})"},
        OptionalCase{"All", true, true, true,
                     R"({"row":1,"column":1,"value":5,"formula":"=A2*2","data_type":"f",)"
                     R"("style_id":"bold","hidden_value":"h\"v"})"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A data_type given at creation is written exactly as stored, even an empty one, and is not
// derived from the value.
TEST(JsonDocumentTest, ForeignDataTypeWrittenAsStored) {
  SheetRef s = SheetRecord::create("S", "visible");
  {
    WriteLock w(s->lock());
    s->cells.insert_new(CellRecord::create(1, 1, CellValue::text("x"), std::nullopt, "inlineStr",
                                           std::nullopt, std::nullopt));
    s->cells.insert_new(CellRecord::create(1, 2, CellValue::text("y"), std::nullopt, "",
                                           std::nullopt, std::nullopt));
  }
  EXPECT_EQ(cells_of(s), R"({"row":1,"column":1,"value":"x","data_type":"inlineStr"},)"
                         R"({"row":1,"column":2,"value":"y","data_type":""})");
}

// The expected text shows that merges are written as pushed, duplicates included. Row and column
// entries are ordered by number, so "3" precedes "10" where text order would reverse them. Row 3's
// height reads 20.0 although default_height becomes 15.0 later in the block.
TEST(JsonDocumentTest, DimensionsAndMerges) {
  SheetRef s = SheetRecord::create("S", "visible");
  {
    WriteLock w(s->lock());
    s->set_row_height(10, 12.25);
    s->set_row_hidden(3, true);
    s->set_column_width(65535, 0.0);
    s->set_column_hidden(7, true);
    // The width is set after hiding column 7, and the expected entry keeps both: width 8.0 and
    // hidden true.
    s->set_column_width(7, 8.0);
    s->merge_cells.push_back({5, 1, 3, 2});
    s->merge_cells.push_back({5, 1, 3, 2});
    s->merge_cells.push_back({4294967295u, 0, 65535, 0});
    s->default_height = 15.0;
  }
  std::string doc = one_sheet(s);
  EXPECT_NE(doc.find(R"("merge_cells":[[5,1,3,2],[5,1,3,2],[4294967295,0,65535,0]])"),
            std::string::npos);
  EXPECT_NE(doc.find(R"("row_dimensions":{"rows":{)"
                     R"("3":{"row_num":3,"height":20.0,"hidden":true,"collapsed":false,"level":0},)"
                     R"("10":{"row_num":10,"height":12.25,"hidden":false,"collapsed":false,"level":0}},)"
                     R"("default_height":15.0})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("column_dimensions":{"columns":{)"
                     R"("7":{"col_num":7,"width":8.0,"hidden":true,"collapsed":false,"level":0},)"
                     R"("65535":{"col_num":65535,"width":0.0,"hidden":false,"collapsed":false,"level":0}},)"
                     R"("default_width":22.5})"),
            std::string::npos)
      << doc;
}

// The copy shares the cell record. A value assigned through c after copying shows in both sheets,
// while the renaming reaches only the copy.
TEST(JsonDocumentTest, CopiesWriteSharedValues) {
  SheetRef s = SheetRecord::create("S", "visible");
  CellRecord* c = put(*s, 1, 1, CellValue::integer(1));
  SheetRef copy = s->copy();
  {
    WriteLock w(copy->lock());
    copy->name = "Sheet 2";
  }
  {
    WriteLock w(c->lock());
    c->assign_value(CellValue::integer(7));
  }
  EXPECT_EQ(document({s, copy}),
            R"({"sheets":[{"name":"S","sheet_state":"visible","merge_cells":[],"cells":[)"
            R"({"row":1,"column":1,"value":7,"data_type":"n"}],"row_dimensions":{"default_height":20.0},)"
            R"("column_dimensions":{"default_width":22.5},"comments":[]},)"
            R"({"name":"Sheet 2","sheet_state":"visible","merge_cells":[],"cells":[)"
            R"({"row":1,"column":1,"value":7,"data_type":"n"}],"row_dimensions":{"default_height":20.0},)"
            R"("column_dimensions":{"default_width":22.5},"comments":[]}]})");
}

TEST(JsonDocumentTest, LargeSheetIsSortedAndComplete) {
  // Enough cells for the parallel sort and many buffer growths.
  SheetRef s = SheetRecord::create("S", "visible");
  constexpr uint32_t kRows = 3000;
  // Rows are inserted from the last down, and column 2 before column 1, so sorting must undo the
  // creation order entirely.
  for (uint32_t r = kRows; r >= 1; --r) {
    // r + 0.5 gives numbers like 3000.5, written as the row's digits followed by ".5".
    put(*s, r, 2, CellValue::number(r + 0.5));
    put(*s, r, 1, CellValue::integer(static_cast<int32_t>(r)));
  }
  std::string c = cells_of(s);
  std::string want;
  for (uint32_t r = 1; r <= kRows; ++r) {
    std::string n = std::to_string(r);
    if (r != 1) want += ',';
    want += "{\"row\":" + n + ",\"column\":1,\"value\":" + n + ",\"data_type\":\"n\"},";
    want += "{\"row\":" + n + ",\"column\":2,\"value\":" + n + ".5,\"data_type\":\"n\"}";
  }
  EXPECT_EQ(c, want);
}

TEST(JsonDocumentTest, ChunkedSheetMatchesOneWorkerAndJoinsItsPieces) {
  // Several chunks of cells (formatted on the pool and kept as pieces), one
  // text in a middle chunk holding a non-ASCII character.
  SheetRef s = SheetRecord::create("S", "visible");
  // 25000 rows of two cells each make enough cells that the document is split into several chunks.
  constexpr uint32_t kRows = 25000;
  for (uint32_t r = 1; r <= kRows; ++r) {
    put(*s, r, 1, CellValue::number(r * 1.25));
    put(*s, r, 2, CellValue::text("t" + std::to_string(r)));
  }
  std::string want;
  for (uint32_t r = 1; r <= kRows; ++r) {
    if (r != 1) want += ',';
    std::string n = std::to_string(r);
    std::string num;
    // The expectation uses the same number formatter, so this test checks only the chunking and
    // joining, not the number form.
    detail::append_json_number(num, r * 1.25);
    want += "{\"row\":" + n + ",\"column\":1,\"value\":" + num + ",\"data_type\":\"n\"},";
    want += "{\"row\":" + n + ",\"column\":2,\"value\":\"t" + n + "\",\"data_type\":\"s\"}";
  }
  EXPECT_EQ(cells_of(s), want);

  struct Case {
    const char* text;
    bool ascii;
  };
  for (Case c : {Case{"plain", true}, Case{"caf\xC3\xA9", false}}) {
    // Overwrites the text in row 20000, column 2, which lies in a middle chunk, once with ASCII
    // text and once with a two-byte character.
    put(*s, 20000, 2, CellValue::text(c.text));
    // A second, empty sheet follows, so the joined pieces must also carry the joint between
    // sheets.
    std::vector<SheetRef> sheets{s, SheetRecord::create("T", "visible")};
    Result<JsonPieces> pieces = write_document_pieces(sheets);
    ASSERT_TRUE(pieces.ok());
    EXPECT_GT(pieces->pieces.size(), 2u);
    std::string joined;
    for (const JsonPieces::Piece& p : pieces->pieces) joined += p.text.view();
    EXPECT_EQ(joined, document(sheets)) << c.text;
    // size must equal the byte length of the joined pieces.
    EXPECT_EQ(pieces->size, joined.size());
    EXPECT_EQ(pieces->ascii(), c.ascii) << c.text;
    std::string one_worker;
    {
      // The limit lasts only for this block, so only one_worker is written with a single worker.
      pool::WorkerLimit limit(1);
      one_worker = document(sheets);
    }
    EXPECT_EQ(one_worker, joined) << c.text;
  }
}

// The escaping of one byte at a time, the way the form is defined: the
// oracle for the sixteen-bytes-at-a-time scan.
std::string escaped_bytewise(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Lengths 0 to 50 span three sixteen-byte blocks and their partial tails. ASSERT stops at the
// first mismatch, so one broken position does not flood the output.
TEST(JsonEscapeTest, LongTextsEscapedAtEveryPosition) {
  // Every length around the sixteen-byte blocks, with each kind of byte that
  // needs escaping (and a non-ASCII one that does not) at every position,
  // alone and next to another.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\xC3\xA9", "\x7f"};
  for (size_t len = 0; len <= 50; ++len) {
    for (const std::string& sp : specials) {
      for (size_t at = 0; at + sp.size() <= len; ++at) {
        std::string text(len, 'a');
        text.replace(at, sp.size(), sp);
        // A second copy is placed right after the first when it fits, so adjacent escapes are
        // tested too. For example, length 5, "\n" at 3 gives "aaa\n\n".
        if (at + 2 * sp.size() <= len) text.replace(at + sp.size(), sp.size(), sp);
        std::string out;
        detail::append_json_string(out, text);
        ASSERT_EQ(out, escaped_bytewise(text)) << "length " << len << " at " << at;
      }
    }
  }
}

// Code points of well-formed UTF-8, decoded one byte at a time.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone sets the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. Input is assumed well-formed and not checked.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // 0x7F >> n keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// The byte-at-a-time form (what builds without SSE2 run) writes the same
// text as the vector form and learns the same about its characters: every
// length around the sixteen-byte blocks, escapes and characters of each
// UTF-8 length at every position, a multi-byte character across a block
// boundary included.
TEST(JsonEscapeTest, ScalarFormMatchesVectorForm) {
  // The specials include a UTF-8 character of each length from one to four bytes. Placed at every
  // position, the longer ones straddle the boundary at byte 16 for some lengths.
  const std::string specials[] = {"\"",         "\\",          "\t", "\x1b",
                                  "\xC3\xA9",    "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7f"};
  for (size_t len = 0; len <= 40; ++len) {
    for (const std::string& sp : specials) {
      for (size_t at = 0; at + sp.size() <= len; ++at) {
        std::string text(len, 'x');
        text.replace(at, sp.size(), sp);
        detail::TextStats vector_stats, scalar_stats;
        std::string vector_out, scalar_out;
        detail::append_json_string(vector_out, text, &vector_stats);
        detail::append_json_string_scalar(scalar_out, text, &scalar_stats);
        ASSERT_EQ(scalar_out, escaped_bytewise(text)) << "length " << len << " at " << at;
        ASSERT_EQ(vector_out, scalar_out) << "length " << len << " at " << at;
        // The largest byte matters only beyond ASCII (it tells the class).
        unsigned want_max = 0x7F;
        for (unsigned char c : text) want_max = std::max<unsigned>(want_max, c);
        // Both sides are raised to at least 0x7F, so max_byte is compared only when the text goes
        // beyond ASCII. A pure ASCII text passes whatever values below 0x80 either scan reports.
        ASSERT_EQ(std::max(vector_stats.max_byte, 0x7Fu), want_max) << "length " << len;
        ASSERT_EQ(std::max(scalar_stats.max_byte, 0x7Fu), want_max) << "length " << len;
        ASSERT_EQ(vector_stats.continuation, scalar_stats.continuation);
        // continuation counts the bytes of the form 10xxxxxx. Size minus that count gives the
        // character count; "€", for example, is 3 bytes with 2 continuations, giving 1 character.
        ASSERT_EQ(text.size() - scalar_stats.continuation, code_points(text).size());
      }
    }
  }
}

// Fills length + 16 units with 0x5A and writes with the unit width sizeof(Unit). It then checks
// the 16 guard units past the end, and widens the first length units to char32_t for comparison.
template <class Unit>
std::u32string units_of(const JsonPieces& doc, bool* ok) {
  // A guard past the end: nothing may be written beyond the document.
  std::vector<Unit> units(doc.length + 16, Unit{0x5A});
  *ok = doc.write_units(units.data(), sizeof(Unit));
  for (size_t i = doc.length; i < units.size(); ++i) EXPECT_EQ(units[i], Unit{0x5A}) << i;
  return std::u32string(units.begin(), units.begin() + doc.length);
}

struct KindCase {
  const char* text;
  uint32_t max_char;  // the class the document must report
};

class JsonPiecesKindTest : public testing::TestWithParam<KindCase> {};

// A document of several chunks (pieces formatted on the pool) with one
// character of the class under test in a middle chunk: the class, the
// character count and the code units written for it match a plain decoding
// of the joined text.
TEST_P(JsonPiecesKindTest, CountsClassAndDecodesInPlace) {
  SheetRef s = SheetRecord::create("S", "visible");
  constexpr uint32_t kRows = 30000;
  for (uint32_t r = 1; r <= kRows; ++r) put(*s, r, 1, CellValue::text("t" + std::to_string(r)));
  // The added text lands in a middle chunk and is long enough for the sixteen-byte path, with the
  // character under test surrounded by ASCII.
  put(*s, 20000, 1, CellValue::text(std::string("long enough to take the block path: ") +
                                    GetParam().text + " and on"));
  Result<JsonPieces> doc = write_document_pieces(std::vector<SheetRef>{s});
  ASSERT_TRUE(doc.ok());
  EXPECT_GT(doc->pieces.size(), 2u);
  // max_char is the class ceiling, not the largest character. "é" (U+E9) reports 0xFF, and text
  // whose largest character is "€" reports 0xFFFF.
  EXPECT_EQ(doc->max_char, GetParam().max_char);
  std::u32string want = code_points(document({s}));
  EXPECT_EQ(doc->length, want.size());
  bool ok = false;
  std::u32string got;
  // The unit width follows the class: below 0x100 one byte, below 0x10000 two bytes, otherwise
  // four.
  if (doc->max_char < 0x100) {
    got = units_of<uint8_t>(*doc, &ok);
  } else if (doc->max_char < 0x10000) {
    got = units_of<uint16_t>(*doc, &ok);
  } else {
    got = units_of<uint32_t>(*doc, &ok);
  }
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Classes, JsonPiecesKindTest,
                         testing::Values(KindCase{"plain", 0x7F}, KindCase{"caf\xC3\xA9", 0xFF},
                                         KindCase{"\xC4\x80 \xE2\x82\xAC", 0xFFFF},
                                         KindCase{"\xF0\x9F\x98\x80", 0x10FFFF}));

// The cases are a lone invalid byte, a truncated sequence, an overlong form, a surrogate, a stray
// continuation byte and a value beyond U+10FFFF. "a\x80" "b" is split into two literals because
// \x80b would otherwise read as a single longer hex escape.
TEST(JsonPiecesTest, MalformedUtf8IsReportedWithoutWritingPastTheEnd) {
  // Texts given to the core as bytes need not be UTF-8; the document cannot
  // become a str then, and writing it must say so and stay in bounds.
  for (std::string bad : {"\xFF", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "a\x80" "b",
                          "\xF4\x90\x80\x80"}) {
    SheetRef s = SheetRecord::create("S", "visible");
    // Sixteen ASCII bytes on each side put the bad bytes inside the block scan, not at either end
    // of the text.
    put(*s, 1, 1, CellValue::text("0123456789abcdef" + bad + "0123456789abcdef"));
    Result<JsonPieces> doc = write_document_pieces(std::vector<SheetRef>{s});
    ASSERT_TRUE(doc.ok());
    // ok starts true, so only a write that itself reports failure can pass the check.
    bool ok = true;
    if (doc->max_char < 0x100) {
      units_of<uint8_t>(*doc, &ok);
    } else if (doc->max_char < 0x10000) {
      units_of<uint16_t>(*doc, &ok);
    } else {
      units_of<uint32_t>(*doc, &ok);
    }
    EXPECT_FALSE(ok) << testing::PrintToString(bad);
  }
}

struct LayoutCase {
  const char* name;
  uint32_t row_step;  // rows used: 1, 1 + row_step, ...
  uint16_t columns;
  // Positions are counted over the full grid, so skipped cells still advance the count.
  uint32_t skip;      // every skip-th cell left out (0: none)
};

class JsonLargeSheetTest : public testing::TestWithParam<LayoutCase> {};

// Large sheets, dense (written through a grid of rows x columns), dense with
// holes, and sparse (sorted): every cell once, in (row, column) order, with
// a comma between cells only, created in an order far from the written one.
TEST_P(JsonLargeSheetTest, EveryCellOnceInOrder) {
  const LayoutCase& c = GetParam();
  SheetRef s = SheetRecord::create("S", "visible");
  std::map<std::pair<uint32_t, uint16_t>, int32_t> want_cells;
  constexpr uint32_t kRows = 6000;
  uint32_t k = 0;
  // Rows count down from the last and columns count down too, starting at row 7 and column 3.
  // Creation therefore runs opposite to the written order. With skip 3, the cells numbered 3, 6, 9
  // and so on are left out.
  for (uint32_t i = kRows; i >= 1; --i) {
    // With a row_step of 5 the rows are 7, 12, 17 and so on, giving a sparse layout.
    uint32_t row = 7 + (i - 1) * c.row_step;
    for (uint16_t col = c.columns; col >= 1; --col) {
      ++k;
      if (c.skip != 0 && k % c.skip == 0) continue;
      int32_t v = static_cast<int32_t>(k);
      put(*s, row, static_cast<uint16_t>(col + 2), CellValue::integer(v));
      want_cells[{row, static_cast<uint16_t>(col + 2)}] = v;
    }
  }
  std::string want;
  for (const auto& [at, v] : want_cells) {
    if (!want.empty()) want += ',';
    want += "{\"row\":" + std::to_string(at.first) + ",\"column\":" + std::to_string(at.second) +
            ",\"value\":" + std::to_string(v) + ",\"data_type\":\"n\"}";
  }
  EXPECT_EQ(cells_of(s), want);
  // The limit lasts to the end of the test, so the second cells_of runs on one worker and must
  // give the same text.
  pool::WorkerLimit limit(1);
  EXPECT_EQ(cells_of(s), want) << "one worker";
}

INSTANTIATE_TEST_SUITE_P(Layouts, JsonLargeSheetTest,
                         testing::Values(LayoutCase{"dense", 1, 8, 0},
                                         LayoutCase{"holes", 1, 9, 3},
                                         LayoutCase{"first_cell_missing", 1, 6, 6 * 6000},
                                         LayoutCase{"sparse_rows", 5, 4, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace qm
