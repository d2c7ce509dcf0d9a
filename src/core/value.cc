/*
 * Implements the 16-byte tagged CellValue, DateTime's conversion between seconds and calendar
 * fields, the value text of each kind, and parse_value, which picks a kind for a text. Every
 * CellValue keeps its kind in byte 15 and its payload in the bytes before it; the factory
 * functions write that layout and the as_* readers take it apart again with memcpy. Only a long
 * text owns memory, so the copy and move members and free_text must keep exactly one owner for
 * each heap block. value_text and number_text write into a caller's ValueTextBuffer, which is why
 * they can return views without allocating.
 */
#include "core/value.h"

#include <cassert>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/text.h"

// Header-only: the shortest-digits conversion is compiled in, so the module
// needs no fmt library at run time.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace qm {

namespace {

// "00" "01" ... "99": two decimal digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

// ---- DateTime ---------------------------------------------------------------

namespace {

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

std::optional<DateTime> DateTime::from_fields(const Fields& f) {
  using namespace std::chrono;
  // std::chrono::year holds only -32767 to 32767, so a year outside that range is refused before
  // year{} is built rather than wrapped.
  if (f.year < -32767 || f.year > 32767) return std::nullopt;
  year_month_day ymd{year{f.year}, month{f.month}, day{f.day}};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59 || f.nanos > 999'999'999)
    return std::nullopt;
  // Days from 1970-01-01, negative before it: 1970-01-02 gives 1, so 01:00:00 that day is 86400 +
  // 3600 = 90000 seconds.
  int64_t days = sys_days(ymd).time_since_epoch().count();
  DateTime dt;
  dt.seconds = days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
  dt.nanos = f.nanos;
  return dt;
}

DateTime::Fields DateTime::fields() const {
  using namespace std::chrono;
  // floor_div rather than '/' keeps rem in [0, 86400) for times before 1970: seconds -1 gives days
  // -1 and rem 86399, that is 1969-12-31 23:59:59.
  int64_t days = floor_div(seconds, kSecondsPerDay);
  int64_t rem = seconds - days * kSecondsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  Fields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<uint8_t>(static_cast<unsigned>(ymd.month()));
  f.day = static_cast<uint8_t>(static_cast<unsigned>(ymd.day()));
  f.hour = static_cast<uint8_t>(rem / 3600);
  f.minute = static_cast<uint8_t>(rem / 60 % 60);
  f.second = static_cast<uint8_t>(rem % 60);
  f.nanos = nanos;
  return f;
}

// ---- CellValue --------------------------------------------------------------

CellValue::CellValue(const CellValue& o) { copy_from(o); }

// The source's heap pointer travels with the bytes; marking the source Empty makes heap_text false
// for it, so its destructor does not delete the block it no longer owns.
CellValue::CellValue(CellValue&& o) noexcept {
  std::memcpy(raw_, o.raw_, sizeof raw_);
  o.raw_[kKindByte] = static_cast<char>(ValueKind::kEmpty);
}

CellValue& CellValue::operator=(const CellValue& o) {
  if (this != &o) {
    // Copying into a temporary first means an allocation that throws leaves *this unchanged; the
    // move below then frees the old text.
    CellValue tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

CellValue& CellValue::operator=(CellValue&& o) noexcept {
  if (this != &o) {
    // Frees this value's own heap block before the bytes that point to it are overwritten.
    free_text();
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.raw_[kKindByte] = static_cast<char>(ValueKind::kEmpty);
  }
  return *this;
}

void CellValue::free_text() noexcept {
  if (heap_text()) {
    char* p;
    // The pointer sits in raw_[0..7]; memcpy reads it without an aliasing or alignment cast.
    std::memcpy(&p, raw_, sizeof p);
    delete[] p;
  }
}

void CellValue::copy_from(const CellValue& o) {
  // A heap text gets a fresh block through text(), so two values never share one. raw_ starts
  // zeroed (kind Empty), so the move assignment here frees nothing.
  if (o.heap_text()) {
    *this = text(o.as_text());
  } else {
    std::memcpy(raw_, o.raw_, sizeof raw_);
  }
}

TextTooLong::TextTooLong(size_t size)
    : std::length_error("a text of " + std::to_string(size) +
                        " bytes is too long for a cell value (at most " +
                        std::to_string(kMaxTextSize) + " bytes)") {}

CellValue CellValue::text(std::string_view s) {
  CellValue v;
  // Up to 14 bytes stay inline with the length in byte 14: "hello" fills bytes 0-4 and byte 14
  // holds 5. A 15-byte text already goes to the heap.
  if (s.size() <= kInlineCapacity) {
    std::memcpy(v.raw_, s.data(), s.size());
    v.raw_[kLenByte] = static_cast<char>(s.size());
  } else {
    // Checked before new, so a text over kMaxTextSize throws without allocating.
    check_text_size(s.size());  // the length is kept in 32 bits
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    uint32_t n = static_cast<uint32_t>(s.size());
    std::memcpy(v.raw_, &p, sizeof p);
    // Heap layout: pointer in bytes 0-7, 32-bit length in bytes 8-11, and kHeapText in byte 14 so
    // that as_text can tell it from an inline length, which is at most 14.
    std::memcpy(v.raw_ + 8, &n, sizeof n);
    v.raw_[kLenByte] = static_cast<char>(kHeapText);
  }
  v.raw_[kKindByte] = static_cast<char>(ValueKind::kText);
  return v;
}

CellValue CellValue::number(double d) {
  CellValue v;
  std::memcpy(v.raw_, &d, sizeof d);
  v.raw_[kKindByte] = static_cast<char>(ValueKind::kNumber);
  return v;
}

CellValue CellValue::integer(int32_t i) {
  CellValue v;
  std::memcpy(v.raw_, &i, sizeof i);
  v.raw_[kKindByte] = static_cast<char>(ValueKind::kInteger);
  return v;
}

CellValue CellValue::boolean(bool b) {
  CellValue v;
  v.raw_[0] = b ? 1 : 0;
  v.raw_[kKindByte] = static_cast<char>(ValueKind::kBoolean);
  return v;
}

CellValue CellValue::datetime(DateTime dt) {
  CellValue v;
  std::memcpy(v.raw_, &dt.seconds, sizeof dt.seconds);
  std::memcpy(v.raw_ + 8, &dt.nanos, sizeof dt.nanos);
  v.raw_[kKindByte] = static_cast<char>(ValueKind::kDateTime);
  return v;
}

std::string_view CellValue::as_text() const {
  if (heap_text()) {
    const char* p;
    uint32_t n;
    std::memcpy(&p, raw_, sizeof p);
    std::memcpy(&n, raw_ + 8, sizeof n);
    return std::string_view(p, n);
  }
  // The length byte is read as unsigned char; the view points into this value and lives only as
  // long as it does.
  return std::string_view(raw_, static_cast<unsigned char>(raw_[kLenByte]));
}

double CellValue::as_number() const {
  double d;
  std::memcpy(&d, raw_, sizeof d);
  return d;
}

int32_t CellValue::as_integer() const {
  int32_t i;
  std::memcpy(&i, raw_, sizeof i);
  return i;
}

bool CellValue::as_boolean() const { return raw_[0] != 0; }

DateTime CellValue::as_datetime() const {
  DateTime dt;
  std::memcpy(&dt.seconds, raw_, sizeof dt.seconds);
  std::memcpy(&dt.nanos, raw_ + 8, sizeof dt.nanos);
  return dt;
}

char CellValue::data_type_code() const {
  switch (kind()) {
    case ValueKind::kEmpty:
    case ValueKind::kText:
      return 's';
    case ValueKind::kNumber:
    case ValueKind::kInteger:
      return 'n';
    case ValueKind::kBoolean:
      return 'b';
    case ValueKind::kDateTime:
      return 'd';
  }
  // Reached only for a kind byte outside the enum.
  return 's';
}

bool operator==(const CellValue& a, const CellValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::kEmpty:
      return true;
    case ValueKind::kText:
      return a.as_text() == b.as_text();
    case ValueKind::kNumber: {
      double x = a.as_number(), y = b.as_number();
      // Comparing bit patterns makes NaN equal NaN but 0.0 unequal to -0.0.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case ValueKind::kInteger:
      return a.as_integer() == b.as_integer();
    case ValueKind::kBoolean:
      return a.as_boolean() == b.as_boolean();
    case ValueKind::kDateTime:
      return a.as_datetime() == b.as_datetime();
  }
  return false;
}

// ---- value text ---------------------------------------------------------------

ShortestDigits shortest_digits(double finite) {
  ShortestDigits r{};
  // signbit rather than d < 0, so -0.0 counts as negative and number_text writes "-0".
  r.negative = std::signbit(finite);
  if (finite == 0) {
    r.digits[0] = '0';
    r.count = 1;
    return r;
  }
  // Dragonbox (fmt's shortest round-trip conversion): the value is
  // significand * 10^exponent with the fewest significand digits that read
  // back as the same double. Two to three times faster than
  // std::to_chars(chars_format::scientific), which then had to be parsed
  // back into digits and exponent.
  auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(finite));
  uint64_t m = dec.significand;
  // 24 bytes hold the 20 digits a uint64_t significand can have; digits are written from the end
  // backward.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // Two digits per division through kDigitPairs: significand 12345 writes "45", then "23", then
  // the single '1'.
  while (m >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (m % 100), 2);
    m /= 100;
  }
  if (m >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * m, 2);
  } else {
    *--p = static_cast<char>('0' + m);
  }
  int n = static_cast<int>(end - p);
  // Computed before trailing zeros are trimmed, so trimming never moves the point: 12345 with
  // dragonbox exponent -2 gives n = 5 and exponent -2 + 5 - 1 = 2, the first digit standing for
  // 100 (123.45).
  r.exponent = dec.exponent + n - 1;
  while (n > 1 && p[n - 1] == '0') --n;  // the significand may end in zeros
  std::memcpy(r.digits, p, n);
  r.count = n;
  r.digits[n] = '\0';
  return r;
}

std::string_view number_text(double d, ValueTextBuffer& buf) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  ShortestDigits s = shortest_digits(d);
  char* out = buf.data;
  char* o = out;
  if (s.negative) *o++ = '-';
  // Whole numbers: all digits, then zeros up to the units place; digits "15" with exponent 3 give
  // "1500".
  if (s.exponent >= s.count - 1) {
    std::memcpy(o, s.digits, s.count);
    o += s.count;
    int zeros = s.exponent - (s.count - 1);
    std::memset(o, '0', zeros);
    o += zeros;
  } else if (s.exponent >= 0) {
    std::memcpy(o, s.digits, s.exponent + 1);
    o += s.exponent + 1;
    *o++ = '.';
    std::memcpy(o, s.digits + s.exponent + 1, s.count - s.exponent - 1);
    o += s.count - s.exponent - 1;
  } else {
    *o++ = '0';
    *o++ = '.';
    // Below 1: exponent -3 and digits "5" give "0." then -(-3) - 1 = 2 zeros, then "5": "0.005".
    int zeros = -s.exponent - 1;
    std::memset(o, '0', zeros);
    o += zeros;
    std::memcpy(o, s.digits, s.count);
    o += s.count;
  }
  return std::string_view(out, o - out);
}

namespace {

// v must be below 100; writes exactly two digits, so 7 becomes "07".
char* put2(char* o, unsigned v) {
  o[0] = static_cast<char>('0' + v / 10);
  o[1] = static_cast<char>('0' + v % 10);
  return o + 2;
}

}  // namespace

size_t format_datetime(DateTime dt, char separator, char* out) {
  DateTime::Fields f = dt.fields();
  char* o = out;
  // Years 0 to 9999 take exactly four digits; others get a sign and at least four digits, so year
  // -44 is written "-0044".
  if (f.year >= 0 && f.year <= 9999) {
    o = put2(o, f.year / 100);
    o = put2(o, f.year % 100);
  } else {
    *o++ = f.year < 0 ? '-' : '+';
    unsigned y = f.year < 0 ? static_cast<unsigned>(-f.year) : static_cast<unsigned>(f.year);
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, y);
    for (ptrdiff_t pad = 4 - (r.ptr - digits); pad > 0; --pad) *o++ = '0';
    std::memcpy(o, digits, r.ptr - digits);
    o += r.ptr - digits;
  }
  *o++ = '-';
  o = put2(o, f.month);
  *o++ = '-';
  o = put2(o, f.day);
  *o++ = separator;
  o = put2(o, f.hour);
  *o++ = ':';
  o = put2(o, f.minute);
  *o++ = ':';
  o = put2(o, f.second);
  if (f.nanos != 0) {
    *o++ = '.';
    uint32_t frac = f.nanos;
    int width = 9;
    // The fraction takes the shortest of 3, 6 or 9 digits that is exact: 500000000 ns gives
    // ".500", 120000 ns gives ".000120", 1500 ns gives ".000001500".
    if (frac % 1'000'000 == 0) {
      frac /= 1'000'000;
      width = 3;
    } else if (frac % 1'000 == 0) {
      frac /= 1'000;
      width = 6;
    }
    // Filled right to left at a fixed width so leading zeros stay.
    for (int i = width - 1; i >= 0; --i) {
      o[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    o += width;
  }
  return o - out;
}

std::string_view value_text(const CellValue& v, ValueTextBuffer& buf) {
  switch (v.kind()) {
    case ValueKind::kEmpty:
      // Empty gives an empty view, the same text a zero-length Text would give.
      return {};
    case ValueKind::kText:
      return v.as_text();
    case ValueKind::kNumber:
      return number_text(v.as_number(), buf);
    case ValueKind::kInteger: {
      auto r = std::to_chars(buf.data, buf.data + sizeof buf.data, v.as_integer());
      return std::string_view(buf.data, r.ptr - buf.data);
    }
    case ValueKind::kBoolean:
      return v.as_boolean() ? "true" : "false";
    case ValueKind::kDateTime:
      return std::string_view(buf.data, format_datetime(v.as_datetime(), ' ', buf.data));
  }
  return {};
}

std::string value_text_string(const CellValue& v) {
  ValueTextBuffer buf;
  // Copies the view into a string, since buf dies when this returns.
  return std::string(value_text(v, buf));
}

// ---- value parsing --------------------------------------------------------------

namespace {

// Upper-cases t with the full Unicode mapping into out (at most cap bytes).
// Returns false when the result is not pure ASCII or longer than cap.
bool ascii_upper(std::string_view t, char* out, size_t cap, size_t* len) {
  size_t n = 0;
  size_t i = 0;
  while (i < t.size()) {
    char32_t cp = next_code_point(t, i);
    char buf[3];
    bool rest = false;
    int k = upper_ascii_prefix(cp, buf, &rest);
    // A character that is not wholly ASCII after upper-casing, or that would overflow out, ends
    // the attempt with false.
    if (rest || k == 0 || n + k > cap) return false;
    std::memcpy(out + n, buf, k);
    n += k;
  }
  *len = n;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int32_t> parse_int32(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  // One optional sign; a sign with no digits, like the empty text, is no integer.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    // Saturation keeps v from overflowing on long digit runs; 2147483648 still fits for the
    // negative side only, so "-2147483648" reads and "2147483648" does not. Leading zeros are
    // accepted: "007" reads as 7.
    if (v > 2147483648ull) v = 2147483649ull;  // saturate: out of range either way
  }
  if (neg) {
    if (v > 2147483648ull) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(v));
  }
  if (v > 2147483647ull) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Float literal: [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?,
// no blanks. Only a finite result is a number: the words inf, infinity and
// nan, and a literal too large for a double, stay texts, so a person called
// "Nan" or a code "INF" is never turned into a value the JSON document can
// only write as null. A literal too small for a double reads as zero.
std::optional<double> parse_float(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  size_t j = i;
  while (j < t.size() && is_digit(t[j])) ++j, ++int_digits;
  if (j < t.size() && t[j] == '.') {
    ++j;
    while (j < t.size() && is_digit(t[j])) ++j, ++frac_digits;
  }
  // At least one digit in the mantissa: "." and "e5" are not numbers, while "5." and ".5" are.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < t.size() && is_digit(t[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything after the literal, a blank included, makes it text.
  if (j != t.size()) return std::nullopt;
  double d = 0;
  // from_chars starts after the sign because it refuses a '+'; a '-' is put back at the end.
  const char* first = t.data() + i;
  const char* last = t.data() + t.size();
  auto r = std::from_chars(first, last, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range one way or the other: the magnitude is the position of
    // the first significant digit plus the exponent (saturated, so an absurd
    // exponent cannot overflow). Too large stays a text, too small is zero.
    int64_t magnitude = 0;
    size_t k = i;
    while (k < t.size() && t[k] == '0') ++k;
    if (k < t.size() && is_digit(t[k])) {
      size_t start = k;
      while (k < t.size() && is_digit(t[k])) ++k;
      // Digits before the point: "123e400" has magnitude 2 + 400.
      magnitude = static_cast<int64_t>(k - start) - 1;
    } else {
      if (k < t.size() && t[k] == '.') ++k;
      size_t start = k;
      while (k < t.size() && t[k] == '0') ++k;
      // No integer digits: "0.0001e-400" counts three zeros after the point, so magnitude -4 -
      // 400, which reads as zero.
      magnitude = -static_cast<int64_t>(k - start) - 1;
    }
    while (k < t.size() && t[k] != 'e' && t[k] != 'E') ++k;
    if (k < t.size()) {
      ++k;
      bool eneg = false;
      // The grammar check above guarantees at least one exponent digit, so t[k] is in range here.
      if (t[k] == '+' || t[k] == '-') eneg = t[k++] == '-';
      int64_t e = 0;
      for (; k < t.size(); ++k) e = std::min<int64_t>(e * 10 + (t[k] - '0'), 1'000'000'000);
      magnitude += eneg ? -e : e;
    }
    // Too large stays text, so "1e400" is never an infinity.
    if (magnitude > 0) return std::nullopt;
    d = 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return t[0] == '-' ? -d : d;
}

std::optional<DateTime> parse_datetime(std::string_view t) {
  // YYYY-MM-DD HH:MM:SS, every field its full width.
  static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
  // Exactly 19 bytes in the shape; only then are the digit fields read.
  if (t.size() != sizeof kShape - 1) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    if (kShape[i] == 'd' ? !is_digit(t[i]) : t[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  DateTime::Fields f{};
  f.year = num(0, 4);
  f.month = static_cast<uint8_t>(num(5, 2));
  f.day = static_cast<uint8_t>(num(8, 2));
  f.hour = static_cast<uint8_t>(num(11, 2));
  f.minute = static_cast<uint8_t>(num(14, 2));
  f.second = static_cast<uint8_t>(num(17, 2));
  f.nanos = 0;
  // from_fields rejects impossible dates, so "2024-02-30 00:00:00" stays text.
  return DateTime::from_fields(f);
}

}  // namespace

CellValue number_value(double d) {
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  // Whole values within int32 become Integer: 3.0 gives Integer 3, 3.5 a Number. -0.0 passes the
  // tests and becomes Integer 0; NaN fails every comparison and stays a Number.
  if (d >= kMin && d <= kMax && d == std::trunc(d)) return CellValue::integer(static_cast<int32_t>(d));
  return CellValue::number(d);
}

CellValue number_value(int64_t i) {
  if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
    return CellValue::integer(static_cast<int32_t>(i));
  // Beyond 32 bits the int64 is converted to double, which rounds values above 2^53.
  return CellValue::number(static_cast<double>(i));
}

CellValue parse_value(std::string_view t) {
  // Rule 1: TRUE / FALSE after full Unicode upper-casing. Every mapping that
  // can produce those letters is ASCII, and "FALSE" has five of them.
  char up[6];
  size_t n = 0;
  // Only a text starting with t, T, f, F or a non-ASCII character (a long s
  // or a ligature can upper-case to the letters) can read as a boolean.
  const unsigned char first = t.empty() ? 0 : static_cast<unsigned char>(t[0]);
  const bool may_be_bool = first >= 0x80 || first == 't' || first == 'T' || first == 'f' ||
                           first == 'F';
  // Five letters of at most four UTF-8 bytes each bound t to 20 bytes; up has room for six so that
  // a longer upper-cased text, like "FALSEX", fails the compare instead of fitting.
  if (may_be_bool && t.size() <= 5 * 4 && ascii_upper(t, up, sizeof up, &n)) {
    std::string_view u(up, n);
    if (u == "TRUE") return CellValue::boolean(true);
    if (u == "FALSE") return CellValue::boolean(false);
  }
  if (t.empty()) return CellValue::empty();
  // The order decides the kind: "1" is an Integer, not true; "1e3" fails as an integer and becomes
  // Number 1000; a date-time shape is tried only when no number reads.
  if (auto i = parse_int32(t)) return CellValue::integer(*i);
  if (auto d = parse_float(t)) return CellValue::number(*d);
  if (auto dt = parse_datetime(t)) return CellValue::datetime(*dt);
  return CellValue::text(t);
}

}  // namespace qm
