/*
 * Tests the cell value type from four sides: the text each kind renders to, the checks on
 * date-time fields, `parse_value` turning a text into the first kind whose rule accepts it, and
 * how values copy, move and refuse texts longer than 32 bits can measure. Rendering and parsing
 * are tested through `value_text_string`. Parsing cases are paired with the value they must equal,
 * so a single table shows which rule takes which text. Parsing and rendering are not tested as
 * each other's inverse: "007" parses to the integer 7, which renders as "7".
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <string>

namespace qm {
namespace {

// Gives each expectation a `std::string` to compare against, whatever `value_text_string` returns.
std::string text_of(const CellValue& v) { return value_text_string(v); }

// Dereferences the optional from `from_fields` without a check, so only valid fields may be
// passed. Every call here uses valid fields, including years 0, -1 and 10000, which the rendering
// cases show are accepted.
DateTime dt(int y, int mo, int d, int h, int mi, int s, uint32_t nanos = 0) {
  return *DateTime::from_fields({y, static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
                                 static_cast<uint8_t>(h), static_cast<uint8_t>(mi),
                                 static_cast<uint8_t>(s), nanos});
}

// One number and the exact text it must render to.
struct NumberCase {
  double value;
  std::string text;
};

class NumberTextTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTextTest, ShortestPlainDecimal) {
  EXPECT_EQ(text_of(CellValue::number(GetParam().value)), GetParam().text);
}

// No exponent form at either end: 1e20 and 1.5e300 are written out in full, and 5e-324 becomes
// "0.", then 323 zeros, then "5". 0.30000000000000004 keeps all 17 digits because that is the
// shortest text that reads back to the same double, while 0.1 stays "0.1". Negative zero keeps its
// sign, and the two infinities and NaN have fixed texts.
INSTANTIATE_TEST_SUITE_P(
    Examples, NumberTextTest,
    ::testing::Values(
        NumberCase{1.0, "1"}, NumberCase{2.5, "2.5"}, NumberCase{1e20, "100000000000000000000"},
        NumberCase{1e-7, "0.0000001"}, NumberCase{-0.0, "-0"}, NumberCase{0.0, "0"},
        NumberCase{0.1, "0.1"}, NumberCase{-12.75, "-12.75"}, NumberCase{123456.789, "123456.789"},
        NumberCase{1e23, "100000000000000000000000"},
        NumberCase{1.5e300, "15" + std::string(299, '0')},
        NumberCase{5e-324, "0." + std::string(323, '0') + "5"},
        NumberCase{std::numeric_limits<double>::infinity(), "inf"},
        NumberCase{-std::numeric_limits<double>::infinity(), "-inf"},
        NumberCase{std::nan(""), "NaN"}, NumberCase{2147483648.0, "2147483648"},
        NumberCase{0.30000000000000004, "0.30000000000000004"}));

// An empty value renders as an empty text. The smallest int32 is included because its magnitude
// has no positive int32, so its text must come out whole.
TEST(ValueTextTest, OtherKinds) {
  EXPECT_EQ(text_of(CellValue::empty()), "");
  EXPECT_EQ(text_of(CellValue::text("Total")), "Total");
  EXPECT_EQ(text_of(CellValue::integer(-12)), "-12");
  EXPECT_EQ(text_of(CellValue::integer(std::numeric_limits<int32_t>::min())), "-2147483648");
  EXPECT_EQ(text_of(CellValue::boolean(true)), "true");
  EXPECT_EQ(text_of(CellValue::boolean(false)), "false");
}

// The fraction takes the shortest of 3, 6 or 9 digits that holds the nanoseconds: 500,000,000
// gives ".500", 123,000 gives ".000123", and 1 gives ".000000001". Whole seconds carry no
// fraction. Years print as four digits: year 0 is "0000", year -1 is "-0001", and years past 9999
// take a leading plus sign.
TEST(ValueTextTest, DateTimeFractions) {
  EXPECT_EQ(text_of(CellValue::datetime(dt(2024, 3, 5, 7, 8, 9))), "2024-03-05 07:08:09");
  EXPECT_EQ(text_of(CellValue::datetime(dt(2024, 3, 5, 7, 8, 9, 500'000'000))),
            "2024-03-05 07:08:09.500");
  EXPECT_EQ(text_of(CellValue::datetime(dt(2024, 3, 5, 7, 8, 9, 123'000))),
            "2024-03-05 07:08:09.000123");
  EXPECT_EQ(text_of(CellValue::datetime(dt(2024, 3, 5, 7, 8, 9, 1))),
            "2024-03-05 07:08:09.000000001");
  EXPECT_EQ(text_of(CellValue::datetime(dt(1, 1, 1, 0, 0, 0))), "0001-01-01 00:00:00");
  EXPECT_EQ(text_of(CellValue::datetime(dt(0, 12, 31, 23, 59, 59))), "0000-12-31 23:59:59");
  EXPECT_EQ(text_of(CellValue::datetime(dt(-1, 1, 1, 0, 0, 0))), "-0001-01-01 00:00:00");
  EXPECT_EQ(text_of(CellValue::datetime(dt(10000, 1, 1, 0, 0, 0))), "+10000-01-01 00:00:00");
  EXPECT_EQ(text_of(CellValue::datetime(dt(1969, 12, 31, 23, 59, 59))), "1969-12-31 23:59:59");
}

// February 30 is refused, and February 29 only in a leap year (2024 but not 2023). Each field's
// upper bound is refused exactly at its limit: month 13, hour 24, minute or second 60, and
// 1,000,000,000 nanoseconds.
TEST(DateTimeTest, RejectsInvalidFields) {
  EXPECT_FALSE(DateTime::from_fields({2024, 2, 30, 0, 0, 0, 0}));
  EXPECT_FALSE(DateTime::from_fields({2023, 2, 29, 0, 0, 0, 0}));
  EXPECT_TRUE(DateTime::from_fields({2024, 2, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(DateTime::from_fields({2024, 13, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(DateTime::from_fields({2024, 1, 1, 24, 0, 0, 0}));
  EXPECT_FALSE(DateTime::from_fields({2024, 1, 1, 0, 60, 0, 0}));
  EXPECT_FALSE(DateTime::from_fields({2024, 1, 1, 0, 0, 60, 0}));
  EXPECT_FALSE(DateTime::from_fields({2024, 1, 1, 0, 0, 0, 1'000'000'000}));
}

// A text and the value `parse_value` must return for it.
struct ParseCase {
  const char* text;
  CellValue expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// On a mismatch, prints the kind as a number and the rendered text, since the expected value alone
// would not show which rule fired.
TEST_P(ParseTest, FirstRuleWins) {
  CellValue got = parse_value(GetParam().text);
  EXPECT_EQ(got, GetParam().expected) << "text: '" << GetParam().text << "' gave kind "
                                      << static_cast<int>(got.kind()) << " text "
                                      << value_text_string(got);
}

// A worked boundary: "2147483647" fits int32 and stays an integer, while "2147483648" becomes a
// number. Texts that overflow a double ("1e400", "1.7976931348623159e308") stay text, while
// underflow ("1e-400") gives the number 0. NaN and infinity spellings in any case stay text.
// Booleans match without regard to case, but not with surrounding spaces. A date-time is taken
// only in the full "YYYY-MM-DD HH:MM:SS" shape with a real date and no fraction. The empty text
// gives the empty value.
INSTANTIATE_TEST_SUITE_P(
    Examples, ParseTest,
    ::testing::Values(
        ParseCase{"42", CellValue::integer(42)}, ParseCase{"+7", CellValue::integer(7)},
        ParseCase{"007", CellValue::integer(7)}, ParseCase{"-0", CellValue::integer(0)},
        ParseCase{"-2147483648", CellValue::integer(-2147483647 - 1)},
        ParseCase{"2147483647", CellValue::integer(2147483647)},
        ParseCase{"2147483648", CellValue::number(2147483648.0)},
        ParseCase{"-2147483649", CellValue::number(-2147483649.0)},
        ParseCase{"000000000000000000001", CellValue::integer(1)},
        ParseCase{"1e3", CellValue::number(1000)}, ParseCase{"1.50", CellValue::number(1.5)},
        ParseCase{".5", CellValue::number(0.5)}, ParseCase{"5.", CellValue::number(5)},
        ParseCase{"-1.5E-2", CellValue::number(-0.015)},
        ParseCase{"1e400", CellValue::text("1e400")},
        ParseCase{"-1e400", CellValue::text("-1e400")},
        ParseCase{"1.7976931348623159e308", CellValue::text("1.7976931348623159e308")},
        ParseCase{"1.7976931348623157e308", CellValue::number(1.7976931348623157e308)},
        ParseCase{"-0.0", CellValue::number(-0.0)},
        ParseCase{"1e-400", CellValue::number(0.0)},
        ParseCase{"0.0000001e-400", CellValue::number(0.0)},
        ParseCase{"0.001e310", CellValue::number(1e307)},
        ParseCase{"5e-324", CellValue::number(5e-324)},
        ParseCase{"NaN", CellValue::text("NaN")}, ParseCase{"-nan", CellValue::text("-nan")},
        ParseCase{"inf", CellValue::text("inf")}, ParseCase{"+INF", CellValue::text("+INF")},
        ParseCase{"-Infinity", CellValue::text("-Infinity")},
        ParseCase{"True", CellValue::boolean(true)}, ParseCase{"tRuE", CellValue::boolean(true)},
        ParseCase{"False", CellValue::boolean(false)},
        ParseCase{"fal\xC5\xBF" "e", CellValue::boolean(false)},  // long s upper-cases to S
        ParseCase{" true", CellValue::text(" true")}, ParseCase{"true ", CellValue::text("true ")},
        ParseCase{"2024-01-31 23:59:59", CellValue::datetime(dt(2024, 1, 31, 23, 59, 59))},
        ParseCase{"2024-01-31", CellValue::text("2024-01-31")},
        ParseCase{"2024-01-31 23:59:59.5", CellValue::text("2024-01-31 23:59:59.5")},
        ParseCase{"2024-02-30 10:00:00", CellValue::text("2024-02-30 10:00:00")},
        ParseCase{"2024-1-31 23:59:59", CellValue::text("2024-1-31 23:59:59")},
        ParseCase{"-", CellValue::text("-")}, ParseCase{"+", CellValue::text("+")},
        ParseCase{"", CellValue::empty()}, ParseCase{" 1", CellValue::text(" 1")},
        ParseCase{"1 ", CellValue::text("1 ")}, ParseCase{"1,000", CellValue::text("1,000")},
        ParseCase{"nan(123)", CellValue::text("nan(123)")}, ParseCase{"0x10", CellValue::text("0x10")},
        ParseCase{"1e", CellValue::text("1e")}, ParseCase{".", CellValue::text(".")},
        ParseCase{"e5", CellValue::text("e5")}, ParseCase{"++1", CellValue::text("++1")},
        ParseCase{"a somewhat longer text value", CellValue::text("a somewhat longer text value")}));

// A moved-from value becomes empty, while the copy and the moved-to value both keep the 100-byte
// text. Assigning a short text over a long one, and assigning a value to itself, leave the right
// text.
TEST(CellValueTest, CopiesAndMovesOwnLongTexts) {
  std::string long_text(100, 'x');
  CellValue a = CellValue::text(long_text);
  CellValue b = a;
  CellValue c = std::move(a);
  EXPECT_EQ(b.as_text(), long_text);
  EXPECT_EQ(c.as_text(), long_text);
  EXPECT_EQ(a.kind(), ValueKind::kEmpty);
  b = CellValue::text("short");
  EXPECT_EQ(b.as_text(), "short");
  const CellValue& same = c;  // through a reference: compilers warn on a plain `c = c`
  c = same;                   // self-assignment keeps the text
  EXPECT_EQ(c.as_text(), long_text);
  CellValue inline14 = CellValue::text("abcdefghijklmn");
  CellValue heap15 = CellValue::text("abcdefghijklmno");
  EXPECT_EQ(inline14.as_text(), "abcdefghijklmn");
  EXPECT_EQ(heap15.as_text(), "abcdefghijklmno");
}

// A text one byte longer than a 32-bit length can say is refused, not cut:
// the view reads an untouched anonymous mapping (zero pages, no memory used
// until written), so nothing of 4 GiB is ever allocated.
TEST(CellValueTest, RefusesTextsBeyondFourGiB) {
  // The size is one past `kMaxTextSize`; the message checked below shows the limit is 4294967295
  // bytes.
  constexpr size_t kSize = kMaxTextSize + 1;
  // A read-only private anonymous mapping with no swap reserved: pages are only touched if read,
  // so the test needs no 4 GiB of memory.
  void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::string_view huge(static_cast<const char*>(p), kSize);
  // Both the constructor and the parser must throw on length alone, before reading the bytes.
  EXPECT_THROW(CellValue::text(huge), TextTooLong);
  EXPECT_THROW(parse_value(huge), TextTooLong);
  // The exact wording is checked because the message states both the given size and the limit.
  try {
    check_text_size(kSize);
    ADD_FAILURE() << "no exception";
  } catch (const TextTooLong& e) {
    EXPECT_STREQ(e.what(),
                 "a text of 4294967296 bytes is too long for a cell value (at most 4294967295 "
                 "bytes)");
  }
  // The limit itself is accepted, so the refusal starts exactly one byte past it.
  EXPECT_NO_THROW(check_text_size(kMaxTextSize));
  munmap(p, kSize);
}

// Empty and text values share 's', and float and integer values share 'n'. Only booleans and
// date-times have codes of their own.
TEST(CellValueTest, DataTypeCodes) {
  EXPECT_EQ(CellValue::empty().data_type_code(), 's');
  EXPECT_EQ(CellValue::text("x").data_type_code(), 's');
  EXPECT_EQ(CellValue::number(1).data_type_code(), 'n');
  EXPECT_EQ(CellValue::integer(1).data_type_code(), 'n');
  EXPECT_EQ(CellValue::boolean(true).data_type_code(), 'b');
  EXPECT_EQ(CellValue::datetime(dt(2024, 1, 1, 0, 0, 0)).data_type_code(), 'd');
}

}  // namespace
}  // namespace qm
