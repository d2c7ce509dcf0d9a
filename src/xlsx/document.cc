#include "xlsx/document.h"
#include "xlsx/deflate.h"
#include "xlsx/sheet_data.h"
#include "xlsx/split.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <limits>
#include <new>
#include <set>
#include <span>
#include <simdjson.h>
#include <tuple>
#include <utility>

namespace qm::xlsx {
namespace {

namespace od = simdjson::ondemand;

// Excel's sheet limits (rows and columns count from 1 here).
constexpr int64_t kMaxRow = 1'048'576;
constexpr int64_t kMaxColumn = 16'384;
constexpr std::size_t kMaxText = 32'767;  // characters in one cell
// The cells arrays are handed to simdjson in pieces of about this size: its
// index takes four bytes per byte of input, so a piece bounds that memory.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t npos = std::string_view::npos;

// The deflate level of the worksheets' rows, as libxlsxwriter's build sets
// for the other parts: on worksheet XML within half a percent of level 6's
// size in well under half its time.
constexpr int kDeflateLevel = 5;

const char kDateFormat[] = "yyyy-mm-dd hh:mm:ss";
const char kDateFractionFormat[] = "yyyy-mm-dd hh:mm:ss.000";

// A failure reported while reading: where (a JSON pointer) and what.
struct Failure {
  std::string where;
  std::string what;
};

Error value_error(const Failure& f) {
  return Error{ErrorKind::kValue, (f.where.empty() ? std::string("document") : f.where) + ": " + f.what};
}

std::string pointer(std::size_t sheet) { return "/sheets/" + std::to_string(sheet); }
std::string pointer(std::size_t sheet, std::string_view member) {
  return pointer(sheet) + "/" + std::string(member);
}
std::string pointer(std::size_t sheet, std::string_view member, std::size_t index) {
  return pointer(sheet, member) + "/" + std::to_string(index);
}

// The sheet name as Python's repr would quote it in a message (plain quotes).
std::string sheet_label(std::string_view name) { return "'" + std::string(name) + "'"; }

std::optional<std::string> check_place(std::string_view sheet, std::string_view what, int64_t row,
                                       int64_t col) {
  if (row >= 1 && row <= kMaxRow && col >= 1 && col <= kMaxColumn) return std::nullopt;
  return "sheet " + sheet_label(sheet) + ": " + std::string(what) + " at row " + std::to_string(row) +
         ", column " + std::to_string(col) + " lies outside an Excel sheet (rows 1 to " +
         std::to_string(kMaxRow) + ", columns 1 to " + std::to_string(kMaxColumn) + ")";
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ---------------------------------------------------------------------------
// The document's outline, found without simdjson: a string-aware bracket
// scanner walks the top object and each sheet object, so that the cells
// arrays (nearly all of the text) are only cut into pieces here and parsed
// piece by piece later. Everything it skips is parsed by simdjson afterwards
// except unknown top-level members, which are only checked for balance.

// The bytes that open or close a string, an object or an array.
constexpr auto kStructural = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("\"{}[]")) table[c] = true;
  return table;
}();

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::size_t ws(std::size_t p) const {
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t' || t_[p] == '\n' || t_[p] == '\r')) ++p;
    return p;
  }
  char at(std::size_t p) const { return p < t_.size() ? t_[p] : '\0'; }

  // p at an opening quote; the position after the closing quote, or npos.
  std::size_t string_end(std::size_t p) const {
    const char* s = t_.data();
    const std::size_t n = t_.size();
    for (++p; p < n; ++p) {
      // Jump to the next quote; a run of backslashes just before it decides
      // whether it closes the string.
      const void* q = std::memchr(s + p, '"', n - p);
      if (q == nullptr) return npos;
      p = static_cast<std::size_t>(static_cast<const char*>(q) - s);
      std::size_t backslashes = 0;
      while (backslashes < p && s[p - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return p + 1;
    }
    return npos;
  }

  // p at the first character of a value; the position after it, or npos.
  std::size_t value_end(std::size_t p) const {
    const char c = at(p);
    if (c == '"') return string_end(p);
    const std::size_t n = t_.size();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      const auto* bytes = reinterpret_cast<const unsigned char*>(t_.data());
      while (p < n) {
        while (p < n && !kStructural[bytes[p]]) ++p;  // the ordinary bytes between
        if (p == n) break;
        const char d = t_[p];
        if (d == '"') {
          p = string_end(p);
          if (p == npos) return npos;
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return p + 1;
        }
        ++p;
      }
      return npos;
    }
    const std::size_t start = p;
    while (p < n && !std::strchr(",:}] \t\r\n{[\"", t_[p])) ++p;
    return p == start ? npos : p;
  }

  // The key text of a member (escapes decoded for the common ones); p at its quote.
  std::string key(std::size_t p, std::size_t end) const {
    std::string_view raw = t_.substr(p + 1, end - p - 2);
    if (raw.find('\\') == npos) return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        out += raw[i];
        continue;
      }
      const char e = raw[++i];
      if (e == 'u' && i + 4 < raw.size()) {
        unsigned code = 0;
        std::from_chars(raw.data() + i + 1, raw.data() + i + 5, code, 16);
        out += code < 0x80 ? static_cast<char>(code) : '?';
        i += 4;
      } else {
        out += e;
      }
    }
    return out;
  }

  std::string_view text() const { return t_; }

 private:
  std::string_view t_;
};

struct Span {
  std::size_t begin = 0, end = 0;
};

struct Dimension {
  int64_t at;   // row or column number, from 1
  double size;  // height or width; NaN: the sheet default
  bool hidden, collapsed;
  uint8_t level;
};

struct Merge {
  int64_t top, bottom, left, right;
};

struct Note {
  int64_t row, col;
  std::string text, authors;
};

struct Sheet {
  std::string name;
  std::string state;
  Span object;
  std::optional<Span> cells;  // the cells array, brackets included
  std::vector<Piece> chunks;  // pieces of the cells array, in order
  std::vector<Merge> merges;
  std::vector<Dimension> rows, columns;  // sorted by number
  double default_height = std::numeric_limits<double>::quiet_NaN();
  double default_width = std::numeric_limits<double>::quiet_NaN();
  std::vector<Note> notes;  // one per commented cell, sorted by place
  const SheetRecord* record = nullptr;  // read from this record, not the text
};

// A padded copy of some text for simdjson, which reads up to 64 bytes past the end.
class Padded {
 public:
  void assign(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    if (n + simdjson::SIMDJSON_PADDING > buf_.size()) buf_.resize(n + simdjson::SIMDJSON_PADDING);
    std::size_t at = 0;
    for (auto p : parts) {
      if (!p.empty()) std::memcpy(buf_.data() + at, p.data(), p.size());
      at += p.size();
    }
    std::memset(buf_.data() + at, 0, simdjson::SIMDJSON_PADDING);
    size_ = n;
  }
  const char* data() const { return buf_.data(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }

 private:
  std::vector<char> buf_;
  std::size_t size_ = 0;
};

std::string json_error(simdjson::error_code e) {
  return std::string("not valid JSON (") + simdjson::error_message(e) + ")";
}

// ---------------------------------------------------------------------------
// Reading values with simdjson: each reader names the pointer and what it expected.

std::optional<Failure> read_int(od::value v, const std::string& where, int64_t& out) {
  auto e = v.get_int64().get(out);
  if (e == simdjson::NUMBER_OUT_OF_RANGE || e == simdjson::INCORRECT_TYPE) {
    return Failure{where, "expected an integer"};
  }
  if (e) return Failure{where, json_error(e)};
  return std::nullopt;
}

std::optional<Failure> read_string(od::value v, const std::string& where, std::string& out) {
  std::string_view s;
  auto e = v.get_string().get(s);
  if (e == simdjson::INCORRECT_TYPE) return Failure{where, "expected a string"};
  if (e) return Failure{where, json_error(e)};
  out.assign(s);
  return std::nullopt;
}

// A number, or null (NaN): heights, widths and their defaults.
std::optional<Failure> read_size(od::value v, const std::string& where, double& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return Failure{where, json_error(e)};
  if (type == od::json_type::null) {
    bool is_null = false;
    if (auto e = v.is_null().get(is_null); e || !is_null) return Failure{where, "expected a number or null"};
    out = std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  if (type != od::json_type::number) return Failure{where, "expected a number or null"};
  if (auto e = v.get_double().get(out)) return Failure{where, json_error(e)};
  return std::nullopt;
}

std::optional<Failure> read_bool(od::value v, const std::string& where, bool& out) {
  auto e = v.get_bool().get(out);
  if (e == simdjson::INCORRECT_TYPE) return Failure{where, "expected true or false"};
  if (e) return Failure{where, json_error(e)};
  return std::nullopt;
}

// Calls f(key, value, pointer) for each member of the object `v`, stopping at the first failure.
template <class F>
std::optional<Failure> each_member(od::value v, const std::string& where, F&& f) {
  od::object object;
  if (auto e = v.get_object().get(object)) {
    return Failure{where, e == simdjson::INCORRECT_TYPE ? "expected an object" : json_error(e)};
  }
  for (auto member : object) {
    od::field field;
    if (auto e = std::move(member).get(field)) return Failure{where, json_error(e)};
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return Failure{where, json_error(e)};
    if (auto failure = f(key, od::value(field.value()), where + "/" + std::string(key))) return failure;
  }
  return std::nullopt;
}

// Calls f(value, pointer) for each element of the array `v`, stopping at the first failure.
template <class F>
std::optional<Failure> each_element(od::value v, const std::string& where, F&& f) {
  od::array array;
  if (auto e = v.get_array().get(array)) {
    return Failure{where, e == simdjson::INCORRECT_TYPE ? "expected an array" : json_error(e)};
  }
  std::size_t index = 0;
  for (auto item : array) {
    const std::string at = where + "/" + std::to_string(index++);
    od::value value;
    if (auto e = std::move(item).get(value)) return Failure{at, json_error(e)};
    if (auto failure = f(value, at)) return failure;
  }
  return std::nullopt;
}

// Sorted by number; of repeated numbers the last one counts.
void sort_dimensions(std::vector<Dimension>& out) {
  std::stable_sort(out.begin(), out.end(), [](const Dimension& a, const Dimension& b) { return a.at < b.at; });
  std::vector<Dimension> unique;
  for (const auto& d : out) {
    if (!unique.empty() && unique.back().at == d.at) {
      unique.back() = d;
    } else {
      unique.push_back(d);
    }
  }
  out = std::move(unique);
}

std::optional<Failure> check_dimension(const Sheet& sheet, bool rows, int64_t at, const std::string& where) {
  if (auto why = check_place(sheet.name, rows ? "a row height" : "a column width", rows ? at : 1, rows ? 1 : at)) {
    return Failure{where, *why};
  }
  return std::nullopt;
}

// {"<n>": {"row_num"|"col_num": n, "height"|"width": x, "hidden": b, "collapsed": b, "level": n}}
std::optional<Failure> read_dimensions(od::value table, const std::string& where, const Sheet& sheet,
                                       bool rows, std::vector<Dimension>& out) {
  auto failure = each_member(table, where, [&](std::string_view key, od::value v, const std::string& at)
                                               -> std::optional<Failure> {
    Dimension d{0, std::numeric_limits<double>::quiet_NaN(), false, false, 0};
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), d.at);
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
      return Failure{at, "expected a member named by a row or column number"};
    }
    if (auto f = check_dimension(sheet, rows, d.at, at)) return f;
    auto f = each_member(v, at, [&](std::string_view name, od::value x, const std::string& here)
                                    -> std::optional<Failure> {
      if (name == (rows ? "height" : "width")) return read_size(x, here, d.size);
      if (name == "hidden") return read_bool(x, here, d.hidden);
      if (name == "collapsed") return read_bool(x, here, d.collapsed);
      if (name == "level") {
        int64_t level = 0;
        auto bad = read_int(x, here, level);
        d.level = static_cast<uint8_t>(std::clamp<int64_t>(level, 0, 7));  // Excel's outline levels
        return bad;
      }
      return std::nullopt;
    });
    if (f) return f;
    out.push_back(d);
    return std::nullopt;
  });
  if (failure) return failure;
  sort_dimensions(out);
  return std::nullopt;
}

// "row_dimensions" / "column_dimensions": {"rows"|"columns": {...}, "default_height"|"default_width": x}
std::optional<Failure> read_layout(od::value v, const std::string& where, Sheet& sheet, bool rows) {
  return each_member(v, where, [&](std::string_view key, od::value x, const std::string& here)
                                   -> std::optional<Failure> {
    if (key == (rows ? "rows" : "columns")) {
      return read_dimensions(x, here, sheet, rows, rows ? sheet.rows : sheet.columns);
    }
    if (key == (rows ? "default_height" : "default_width")) {
      return read_size(x, here, rows ? sheet.default_height : sheet.default_width);
    }
    return std::nullopt;
  });
}

using SeenMerges = std::set<std::tuple<int64_t, int64_t, int64_t, int64_t>>;

// One merged range (start row, end row, start column, end column, in either
// order) checked and kept, unless it is a single cell, a repeat, or overlaps
// a range kept before: Excel repairs a file whose merged ranges overlap, so
// the first range stays and a later one overlapping it is left out.
std::optional<Failure> add_merge(Sheet& sheet, SeenMerges& seen, const int64_t b[4], const std::string& at) {
  const Merge m{std::min(b[0], b[1]), std::max(b[0], b[1]), std::min(b[2], b[3]), std::max(b[2], b[3])};
  if (auto why = check_place(sheet.name, "a merged range", m.top, m.left)) return Failure{at, *why};
  if (auto why = check_place(sheet.name, "a merged range", m.bottom, m.right)) return Failure{at, *why};
  if (m.top == m.bottom && m.left == m.right) return std::nullopt;  // a single cell: nothing to merge
  if (!seen.emplace(m.top, m.bottom, m.left, m.right).second) return std::nullopt;  // repeated
  for (const Merge& k : sheet.merges) {
    if (m.top <= k.bottom && k.top <= m.bottom && m.left <= k.right && k.left <= m.right) return std::nullopt;
  }
  sheet.merges.push_back(m);
  return std::nullopt;
}

std::optional<Failure> read_merges(od::value v, const std::string& where, Sheet& sheet) {
  SeenMerges seen;
  return each_element(v, where, [&](od::value item, const std::string& at) -> std::optional<Failure> {
    int64_t b[4];
    std::size_t n = 0;
    auto failure = each_element(item, at, [&](od::value bound, const std::string& here) -> std::optional<Failure> {
      if (n == 4) return Failure{at, "expected an array of four integers"};
      return read_int(bound, here, b[n++]);
    });
    if (failure) {
      if (failure->what == "expected an array") failure->what = "expected an array of four integers";
      return failure;
    }
    if (n != 4) return Failure{at, "expected an array of four integers"};
    return add_merge(sheet, seen, b, at);
  });
}

// Comments, grouped by cell: several on one cell make one note (texts joined by
// a blank line, distinct authors joined by ", ").
struct Comment {
  int64_t row, col;
  std::string author, text;
};

void group_comments(std::vector<Comment>& all, Sheet& sheet) {
  std::stable_sort(all.begin(), all.end(), [](const Comment& a, const Comment& b) {
    return std::tie(a.row, a.col) < std::tie(b.row, b.col);
  });
  for (std::size_t i = 0; i < all.size();) {
    Note note{all[i].row, all[i].col, {}, {}};
    std::vector<std::string_view> authors;
    std::size_t j = i;
    for (; j < all.size() && all[j].row == note.row && all[j].col == note.col; ++j) {
      if (j > i) note.text += "\n\n";
      note.text += all[j].text;
      if (std::find(authors.begin(), authors.end(), all[j].author) == authors.end()) {
        if (!authors.empty()) note.authors += ", ";
        note.authors += all[j].author;
        authors.push_back(all[j].author);
      }
    }
    sheet.notes.push_back(std::move(note));
    i = j;
  }
}

std::optional<Failure> read_comments(od::value v, const std::string& where, Sheet& sheet) {
  std::vector<Comment> all;
  auto failure = each_element(v, where, [&](od::value item, const std::string& at) -> std::optional<Failure> {
    Comment c{0, 0, {}, {}};
    bool has_row = false, has_col = false;
    auto f = each_member(item, at, [&](std::string_view key, od::value x, const std::string& here)
                                       -> std::optional<Failure> {
      if (key == "row") {
        has_row = true;
        return read_int(x, here, c.row);
      }
      if (key == "column") {
        has_col = true;
        return read_int(x, here, c.col);
      }
      if (key == "author") return read_string(x, here, c.author);
      if (key == "text") return read_string(x, here, c.text);
      return std::nullopt;
    });
    if (f) return f;
    if (!has_row) return Failure{at, "expected a member 'row'"};
    if (!has_col) return Failure{at, "expected a member 'column'"};
    if (auto why = check_place(sheet.name, "a comment", c.row, c.col)) return Failure{at, *why};
    all.push_back(std::move(c));
    return std::nullopt;
  });
  if (failure) return failure;
  group_comments(all, sheet);
  return std::nullopt;
}

// A document date-time ("2024-03-05T07:08:09.250") as an Excel date-time, when
// it is one Excel can show (from 1900-01-01 to 9999-12-31).
bool parse_datetime(std::string_view s, lxw_datetime& out, bool& fraction) {
  auto digits = [&](std::size_t at, std::size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  // Years are 4 digits for every date Excel can show (a sign or more digits: outside).
  int year, month, day, hour, minute, second;
  if (s.size() < 19 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return false;
  }
  int micros = 0;
  if (s.size() > 19) {
    if (s[19] != '.' || s.size() < 21 || s.size() > 29) return false;
    for (std::size_t i = 20; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      if (i < 26) micros = micros * 10 + (s[i] - '0');
    }
    for (std::size_t i = s.size(); i < 26; ++i) micros *= 10;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1900 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  out = lxw_datetime{year, month, day, hour, minute, second + micros / 1e6};
  fraction = micros != 0;
  return true;
}

std::string lxw_message(lxw_error e) { return lxw_strerror(e); }

// One cell of a piece, read and checked, ready for libxlsxwriter.
struct ParsedCell {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  enum Kind : uint8_t { kNothing, kText, kNumber, kBoolean, kDate, kDateFraction };
  lxw_row_t row;
  lxw_col_t col;
  Kind kind;
  std::size_t index;            // position in the cells array
  std::size_t text = kNone;     // offsets of the texts in the batch's arena
  std::size_t formula = kNone;
  std::size_t text_size = 0, formula_size = 0;
  double number = 0;            // kNumber; kBoolean as 1 or 0
  lxw_datetime when{};          // kDate, kDateFraction
};

struct Batch {
  std::vector<ParsedCell> cells;
  std::string arena;
};
// What a cell object holds, read in one pass over its members.
struct CellFields {
  int64_t row = 0, col = 0;
  bool has_row = false, has_col = false;
  od::json_type kind = od::json_type::null;
  bool has_value = false;
  std::string_view text;  // value text (valid until the next piece is parsed)
  double number = 0;
  bool boolean = false;
  std::string_view formula;
  bool has_formula = false;
  std::string_view data_type;
  // A date-time read from a record, already as its parts (data type "d"
  // and a year Excel can show); `text` is then unset.
  bool has_when = false, when_fraction = false;
  lxw_datetime when{};
};


// Adds one cell, read from a document or a record, to `out` (its texts copied
// into the batch's arena): every check that needs no libxlsxwriter call
// (place, row order, text length, date-time) is made here. `i` is the cell's
// position in the sheet's cells array; a failure is an Error naming it.
std::optional<Error> add_cell(std::size_t index, const Sheet& sheet, const CellFields& c, std::size_t i,
                              Batch& out, int64_t& last_row) {
  auto fail = [&](std::string_view member, std::string what) -> std::optional<Error> {
    std::string where = pointer(index, "cells", i);
    if (!member.empty()) where += "/" + std::string(member);
    return value_error(Failure{where, std::move(what)});
  };
  auto keep = [&](std::string_view s) {
    const std::size_t at = out.arena.size();
    out.arena.append(s);
    return at;
  };
  const bool formula = c.has_formula && !c.formula.empty();
  if (!c.has_value && !formula) return std::nullopt;  // an empty cell: nothing to keep
  if (auto why = check_place(sheet.name, "a cell", c.row, c.col)) return fail("", *why);
  if (c.row < last_row) {
    return fail("row", "cells must come sorted by row, then column (as to_json writes them); row " +
                           std::to_string(c.row) + " comes after row " + std::to_string(last_row));
  }
  last_row = c.row;
  ParsedCell p;
  p.row = static_cast<lxw_row_t>(c.row - 1);
  p.col = static_cast<lxw_col_t>(c.col - 1);
  p.index = i;
  p.formula = formula ? keep(c.formula) : ParsedCell::kNone;
  p.formula_size = formula ? c.formula.size() : 0;
  if (!c.has_value) {
    p.kind = ParsedCell::kNothing;
  } else if (c.kind == od::json_type::string) {
    bool fraction = c.when_fraction;
    if (c.has_when) {
      p.when = c.when;
      p.kind = fraction ? ParsedCell::kDateFraction : ParsedCell::kDate;
    } else if (c.data_type == "d" && parse_datetime(c.text, p.when, fraction)) {
      p.kind = fraction ? ParsedCell::kDateFraction : ParsedCell::kDate;
    } else {
      // A text of at most kMaxText bytes has at most as many characters.
      const std::size_t n = c.text.size() <= kMaxText ? c.text.size() : utf8_length(c.text);
      if (n > kMaxText) {
        return fail("value", "sheet " + sheet_label(sheet.name) + ": the text at row " + std::to_string(c.row) +
                                 ", column " + std::to_string(c.col) + " has " + std::to_string(n) +
                                 " characters; an Excel cell holds at most " + std::to_string(kMaxText));
      }
      p.kind = ParsedCell::kText;
      p.text = keep(c.text);
      p.text_size = c.text.size();
      if (c.data_type == "d") {
        // A date-time Excel cannot show stays text, with a blank for the "T".
        if (auto t = c.text.find('T'); t != std::string_view::npos) out.arena[p.text + t] = ' ';
      }
    }
  } else if (c.kind == od::json_type::boolean) {
    p.kind = ParsedCell::kBoolean;
    p.number = c.boolean ? 1 : 0;
  } else {
    p.kind = ParsedCell::kNumber;
    p.number = c.number;
  }
  out.cells.push_back(p);
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

struct DocumentWriter::Impl {
  std::string_view text;
  std::vector<SheetRef> records;  // kept alive while they are written
  std::vector<Sheet> sheets;
  od::parser parser;
  Padded padded;

  std::optional<Failure> scan();
  std::optional<Failure> scan_sheet(const Scanner& s, std::size_t& p, std::size_t index);
  std::optional<Failure> scan_cells(const Scanner& s, std::size_t p, std::size_t index, Sheet& sheet,
                                    std::size_t& end);
  std::optional<Failure> read_sheet(std::size_t index, Sheet& sheet);

  // Writing.
  lxw_workbook* workbook = nullptr;
  lxw_format* date_format = nullptr;
  lxw_format* date_fraction_format = nullptr;
  std::optional<Error> write_sheet(std::size_t index, Sheet& sheet, lxw_worksheet* ws);
  Batch batches[2];
  // Each sheet's rows, compressed, until the file is closed.
  std::vector<std::unique_ptr<DeflatedRows>> deflated;
  std::optional<Error> parse_chunk(std::size_t index, const Sheet& sheet, const Piece& chunk, Batch& out,
                                   int64_t& last_row, std::size_t& next_index);
  void write_batch(const Sheet& sheet, const Batch& batch, SheetData& rows, std::size_t& next_row_dim);
  std::optional<Error> write_cells(std::size_t index, const Sheet& sheet, lxw_worksheet* ws)
      ABSL_NO_THREAD_SAFETY_ANALYSIS;
  std::optional<Error> write_record_cells(std::size_t index, const Sheet& sheet, const SheetRecord& rec,
                                          SheetData& rows, std::size_t& next_row_dim)
      ABSL_SHARED_LOCKS_REQUIRED(rec.lock());
  static void set_row(const Sheet& sheet, const Dimension& d, SheetData& rows);
};

DocumentWriter::DocumentWriter() : impl_(std::make_unique<Impl>()) {}
DocumentWriter::~DocumentWriter() {
  if (impl_->workbook != nullptr) lxw_workbook_free(impl_->workbook);
}

std::optional<Failure> DocumentWriter::Impl::scan() {
  const Scanner s(text);
  const Failure not_workbook{"", "not a workbook document: expected a JSON object with a list of 'sheets'"};
  std::size_t p = s.ws(0);
  if (s.at(p) != '{') {
    // Some other JSON value, or no JSON at all.
    if (p < text.size() && std::strchr("[\"-0123456789tfn", text[p]) != nullptr) return not_workbook;
    return Failure{"", "not valid JSON: no JSON value at byte " + std::to_string(p)};
  }
  bool found = false;
  p = s.ws(p + 1);
  if (s.at(p) == '}') return not_workbook;
  while (true) {
    if (s.at(p) != '"') return Failure{"", json_error(simdjson::TAPE_ERROR) + " at byte " + std::to_string(p)};
    const std::size_t key_end = s.string_end(p);
    if (key_end == npos) return Failure{"", json_error(simdjson::UNCLOSED_STRING)};
    const std::string key = s.key(p, key_end);
    p = s.ws(key_end);
    if (s.at(p) != ':') return Failure{"", json_error(simdjson::TAPE_ERROR) + " at byte " + std::to_string(p)};
    p = s.ws(p + 1);
    if (key == "sheets" && !found) {
      found = true;
      if (s.at(p) != '[') return Failure{"/sheets", "expected an array"};
      p = s.ws(p + 1);
      if (s.at(p) == ']') {
        ++p;
      } else {
        for (std::size_t index = 0;; ++index) {
          if (auto f = scan_sheet(s, p, index)) return f;
          p = s.ws(p);
          if (s.at(p) == ']') {
            ++p;
            break;
          }
          if (s.at(p) != ',') return Failure{pointer(index), "not valid JSON: expected ',' or ']' after a sheet"};
          p = s.ws(p + 1);
        }
      }
    } else {
      const std::size_t end = s.value_end(p);
      if (end == npos) return Failure{"/" + key, "not valid JSON"};
      p = end;
    }
    p = s.ws(p);
    if (s.at(p) == '}') break;
    if (s.at(p) != ',') return Failure{"", "not valid JSON: expected ',' or '}' at byte " + std::to_string(p)};
    p = s.ws(p + 1);
  }
  if (s.ws(p + 1) != text.size()) {
    return Failure{"", "not valid JSON: text after the document at byte " + std::to_string(s.ws(p + 1))};
  }
  if (!found) return not_workbook;
  return std::nullopt;
}

std::optional<Failure> DocumentWriter::Impl::scan_sheet(const Scanner& s, std::size_t& p, std::size_t index) {
  const std::string where = pointer(index);
  if (s.at(p) != '{') return Failure{where, "expected an object"};
  Sheet sheet;
  sheet.object.begin = p;
  p = s.ws(p + 1);
  if (s.at(p) != '}') {
    while (true) {
      if (s.at(p) != '"') return Failure{where, "not valid JSON: expected a member name"};
      const std::size_t key_end = s.string_end(p);
      if (key_end == npos) return Failure{where, json_error(simdjson::UNCLOSED_STRING)};
      const std::string key = s.key(p, key_end);
      p = s.ws(key_end);
      if (s.at(p) != ':') return Failure{where, "not valid JSON: expected ':'"};
      p = s.ws(p + 1);
      std::size_t end = 0;
      if (key == "cells") {
        if (sheet.cells) return Failure{pointer(index, "cells"), "appears twice"};
        if (s.at(p) != '[') return Failure{pointer(index, "cells"), "expected an array"};
        // The quick split first; the element-by-element scan tells what is wrong.
        if (!split_array(s.text(), p + 1, kChunkBytes, sheet.chunks, end)) {
          if (auto f = scan_cells(s, p, index, sheet, end)) return f;
        }
        sheet.cells = Span{p, end};
      } else {
        end = s.value_end(p);
        if (end == npos) return Failure{pointer(index, key), "not valid JSON"};
      }
      p = s.ws(end);
      if (s.at(p) == '}') break;
      if (s.at(p) != ',') return Failure{where, "not valid JSON: expected ',' or '}'"};
      p = s.ws(p + 1);
    }
  }
  ++p;
  sheet.object.end = p;
  if (auto f = read_sheet(index, sheet)) return f;
  sheets.push_back(std::move(sheet));
  return std::nullopt;
}

std::optional<Failure> DocumentWriter::Impl::scan_cells(const Scanner& s, std::size_t p, std::size_t index,
                                                        Sheet& sheet, std::size_t& end) {
  sheet.chunks.clear();
  p = s.ws(p + 1);
  if (s.at(p) == ']') {
    end = p + 1;
    return std::nullopt;
  }
  std::size_t start = p;
  for (std::size_t i = 0;; ++i) {
    if (s.at(p) != '{') return Failure{pointer(index, "cells", i), "expected an object"};
    const std::size_t e = s.value_end(p);
    if (e == npos) return Failure{pointer(index, "cells", i), "not valid JSON (an unclosed object)"};
    const std::size_t q = s.ws(e);
    if (s.at(q) == ']') {
      sheet.chunks.push_back(Piece{start, e});
      end = q + 1;
      return std::nullopt;
    }
    if (s.at(q) != ',') return Failure{pointer(index, "cells", i), "not valid JSON: expected ',' or ']' after a cell"};
    p = s.ws(q + 1);
    if (e - start >= kChunkBytes) {
      sheet.chunks.push_back(Piece{start, e});
      start = p;
    }
  }
}

// Everything of a sheet but its cells: the sheet object is parsed with its
// cells array replaced by [].
std::optional<Failure> DocumentWriter::Impl::read_sheet(std::size_t index, Sheet& sheet) {
  const std::string where = pointer(index);
  const std::string_view object = text.substr(sheet.object.begin, sheet.object.end - sheet.object.begin);
  if (sheet.cells) {
    const std::size_t a = sheet.cells->begin - sheet.object.begin, b = sheet.cells->end - sheet.object.begin;
    padded.assign({object.substr(0, a), "[]", object.substr(b)});
  } else {
    padded.assign({object});
  }
  od::document doc;
  if (auto e = parser.iterate(padded.data(), padded.size(), padded.capacity()).get(doc)) {
    return Failure{where, json_error(e)};
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return Failure{where, json_error(e)};
  // The name first: messages about the other members name the sheet.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (auto e = obj.reset().error()) return Failure{where, json_error(e)};
    }
    for (auto member : obj) {
      od::field field;
      if (auto e = std::move(member).get(field)) return Failure{where, json_error(e)};
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return Failure{where, json_error(e)};
      const std::string here = pointer(index, key);
      std::optional<Failure> failure;
      if (pass == 0) {
        if (key == "name") failure = read_string(field.value(), here, sheet.name);
      } else if (key == "sheet_state") {
        failure = read_string(field.value(), here, sheet.state);
      } else if (key == "merge_cells") {
        failure = read_merges(field.value(), here, sheet);
      } else if (key == "row_dimensions") {
        failure = read_layout(field.value(), here, sheet, true);
      } else if (key == "column_dimensions") {
        failure = read_layout(field.value(), here, sheet, false);
      } else if (key == "comments") {
        failure = read_comments(field.value(), here, sheet);
      }
      if (failure) return failure;
    }
  }
  return std::nullopt;
}

std::optional<Error> DocumentWriter::prepare(std::string_view text) {
  try {
    impl_->text = text;
    impl_->sheets.clear();
    if (auto f = impl_->scan()) return value_error(*f);
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return Error{ErrorKind::kMemory, "out of memory"};
  }
}

std::optional<Error> DocumentWriter::prepare(std::vector<SheetRef> sheets) {
  try {
    impl_->text = {};
    impl_->sheets.clear();
    impl_->records = std::move(sheets);
    for (const SheetRef& rec : impl_->records) {
      Sheet sheet;
      {
        ReadLock read(rec->lock());
        sheet.name = rec->name;
        sheet.state = rec->sheet_state;
      }
      sheet.record = rec.get();
      impl_->sheets.push_back(std::move(sheet));
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return Error{ErrorKind::kMemory, "out of memory"};
  }
}

std::vector<std::string> DocumentWriter::names() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->sheets) out.push_back(s.name);
  return out;
}


// ---------------------------------------------------------------------------
// Writing


// Reads one piece of a cells array into `out`: every check that needs no
// libxlsxwriter call (places, row order, text lengths, date-times) is made here.
// Pieces are read in order: next_index is the position in the cells array of
// the piece's first element, and becomes that of the next piece's.
std::optional<Error> DocumentWriter::Impl::parse_chunk(std::size_t index, const Sheet& sheet, const Piece& chunk,
                                                       Batch& out, int64_t& last_row, std::size_t& next_index) {
  out.cells.clear();
  out.arena.clear();
  padded.assign({"[", text.substr(chunk.begin, chunk.end - chunk.begin), "]"});
  std::size_t i = next_index;
  auto fail = [&](std::string_view member, std::string what) -> std::optional<Error> {
    std::string where = pointer(index, "cells", i);
    if (!member.empty()) where += "/" + std::string(member);
    return value_error(Failure{where, std::move(what)});
  };
  od::document doc;
  if (auto e = parser.iterate(padded.data(), padded.size(), padded.capacity()).get(doc)) {
    return fail("", json_error(e));
  }
  od::array cells;
  if (auto e = doc.get_array().get(cells)) return fail("", json_error(e));
  for (auto item : cells) {
    od::object obj;
    if (auto e = item.get_object().get(obj)) {
      return fail("", e == simdjson::INCORRECT_TYPE ? "expected an object" : json_error(e));
    }
    CellFields c;
    for (auto member : obj) {
      // The field is used where the iterator made it: moving it out of its
      // result (a copy of freshly stored halves) stalls on every member.
      if (auto e = member.error()) return fail("", json_error(e));
      od::field& field = member.value_unsafe();
      const od::raw_json_string key = field.key();
      od::value v = field.value();
      if (key.unsafe_is_equal("row")) {
        c.has_row = true;
        if (auto e = v.get_int64().get(c.row)) {
          return fail("row", e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_OUT_OF_RANGE
                                 ? "expected an integer" : json_error(e));
        }
      } else if (key.unsafe_is_equal("column")) {
        c.has_col = true;
        if (auto e = v.get_int64().get(c.col)) {
          return fail("column", e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_OUT_OF_RANGE
                                    ? "expected an integer" : json_error(e));
        }
      } else if (key.unsafe_is_equal("value")) {
        if (auto e = v.type().get(c.kind)) return fail("value", json_error(e));
        c.has_value = true;
        simdjson::error_code e = simdjson::SUCCESS;
        switch (c.kind) {
          case od::json_type::string: e = v.get_string().get(c.text); break;
          case od::json_type::number: e = v.get_double().get(c.number); break;
          case od::json_type::boolean: e = v.get_bool().get(c.boolean); break;
          case od::json_type::null: {
            bool is_null = false;
            e = v.is_null().get(is_null);
            if (!e && !is_null) e = simdjson::N_ATOM_ERROR;
            c.has_value = false;
            break;
          }
          default: return fail("value", "expected a string, a number, true, false or null");
        }
        if (e) return fail("value", json_error(e));
      } else if (key.unsafe_is_equal("formula")) {
        od::json_type type;
        if (auto e = v.type().get(type)) return fail("formula", json_error(e));
        if (type == od::json_type::string) {
          if (auto e = v.get_string().get(c.formula)) return fail("formula", json_error(e));
          c.has_formula = true;
        } else {
          bool is_null = false;
          if (v.is_null().get(is_null) || !is_null) return fail("formula", "expected a string or null");
        }
      } else if (key.unsafe_is_equal("data_type")) {
        if (auto e = v.get_string().get(c.data_type)) {
          return fail("data_type", e == simdjson::INCORRECT_TYPE ? "expected a string" : json_error(e));
        }
      }
    }
    if (!c.has_row) return fail("", "expected a member 'row'");
    if (!c.has_col) return fail("", "expected a member 'column'");
    if (auto e = add_cell(index, sheet, c, i, out, last_row)) return e;
    ++i;
  }
  next_index = i;
  return std::nullopt;
}

// Writes the cells of one piece, with the layout of each row before its first cell.
void DocumentWriter::Impl::write_batch(const Sheet& sheet, const Batch& batch, SheetData& rows,
                                       std::size_t& next_row_dim) {
  for (const ParsedCell& p : batch.cells) {
    while (next_row_dim < sheet.rows.size() && sheet.rows[next_row_dim].at <= int64_t{p.row} + 1) {
      set_row(sheet, sheet.rows[next_row_dim++], rows);
    }
    const std::string_view f =
        p.formula == ParsedCell::kNone ? std::string_view() : std::string_view(batch.arena).substr(p.formula, p.formula_size);
    const std::string_view t =
        p.kind == ParsedCell::kText ? std::string_view(batch.arena).substr(p.text, p.text_size) : std::string_view();
    const int date_xf = p.kind == ParsedCell::kDate ? rows.date_xf()
                        : p.kind == ParsedCell::kDateFraction ? rows.date_fraction_xf() : 0;
    lxw_datetime when = p.when;
    if (!f.empty()) {
      switch (p.kind) {
        case ParsedCell::kNothing: rows.formula_text(p.row, p.col, f, ""); break;
        case ParsedCell::kText: rows.formula_text(p.row, p.col, f, t); break;
        case ParsedCell::kBoolean: rows.formula_boolean(p.row, p.col, f, p.number != 0); break;
        case ParsedCell::kDate:
        case ParsedCell::kDateFraction:
          rows.formula_number(p.row, p.col, f, lxw_datetime_to_excel_datetime(&when), date_xf);
          break;
        case ParsedCell::kNumber: rows.formula_number(p.row, p.col, f, p.number); break;
      }
    } else {
      switch (p.kind) {
        case ParsedCell::kText: rows.text(p.row, p.col, t); break;
        case ParsedCell::kNumber: rows.number(p.row, p.col, p.number); break;
        case ParsedCell::kBoolean: rows.boolean(p.row, p.col, p.number != 0); break;
        case ParsedCell::kDate:
        case ParsedCell::kDateFraction:
          rows.number(p.row, p.col, lxw_datetime_to_excel_datetime(&when), date_xf);
          break;
        case ParsedCell::kNothing: break;
      }
    }
  }
}

void DocumentWriter::Impl::set_row(const Sheet& sheet, const Dimension& d, SheetData& rows) {
  RowLayout l;
  l.height = !std::isnan(d.size) ? d.size : !std::isnan(sheet.default_height) ? sheet.default_height : LXW_DEF_ROW_HEIGHT;
  l.hidden = d.hidden;
  l.collapsed = d.collapsed;
  l.level = d.level;
  rows.layout(static_cast<uint32_t>(d.at - 1), l);
}

// The cells of a sheet: pieces are read on a helper thread while the
// previous piece is written on this one (two batches in turn), so reading the
// text overlaps libxlsxwriter's work. A sheet of one piece stays on this thread.
// What a cell record holds, as the document would give it: a date-time of
// data type "d" that Excel can show as its parts (what parse_datetime makes
// of its document text), any other as its document text (in `date`); a
// number that is not finite as no value (the document writes null).
static CellFields record_fields(const CellRecord& cell, char (&date)[48]) ABSL_SHARED_LOCKS_REQUIRED(cell.lock()) {
  CellFields c;
  c.row = cell.row();
  c.col = cell.column();
  c.has_row = c.has_col = true;
  const CellValue& v = cell.value();
  c.has_value = true;
  switch (v.kind()) {
    case ValueKind::kEmpty: c.has_value = false; break;
    case ValueKind::kText:
      c.kind = od::json_type::string;
      c.text = v.as_text();
      break;
    case ValueKind::kNumber:
      c.kind = od::json_type::number;
      c.number = v.as_number();
      c.has_value = std::isfinite(c.number);
      break;
    case ValueKind::kInteger:
      c.kind = od::json_type::number;
      c.number = v.as_integer();
      break;
    case ValueKind::kBoolean:
      c.kind = od::json_type::boolean;
      c.boolean = v.as_boolean();
      break;
    case ValueKind::kDateTime: {
      c.kind = od::json_type::string;
      const DateTime dt = v.as_datetime();
      const DateTime::Fields f = dt.fields();
      if (cell.data_type() == "d" && f.year >= 1900 && f.year <= 9999) {
        // The document text keeps the first six digits of the fraction.
        const uint32_t micros = f.nanos / 1000;
        c.has_when = true;
        c.when = lxw_datetime{f.year, f.month, f.day, f.hour, f.minute, f.second + micros / 1e6};
        c.when_fraction = micros != 0;
      } else {
        c.text = std::string_view(date, format_datetime(dt, 'T', date));
      }
      break;
    }
  }
  if (const std::string* f = cell.formula()) {
    c.formula = *f;
    c.has_formula = true;
  }
  c.data_type = cell.data_type();
  return c;
}

// Calls f(record) for every record of the table, in the table's own order,
// each record fetched from memory kAhead records before its turn: in hash
// order every record is elsewhere, and waiting for each in turn costs most
// of a pass.
template <class F>
void each_fetched_ahead(const CellTable& cells, F&& f) {
  constexpr std::size_t kAhead = 16;
  const CellRecord* ring[kAhead];
  std::size_t head = 0, count = 0;
  cells.for_each([&](const CellRef& c) {
    const CellRecord* r = c.get();
    __builtin_prefetch(r);
    if (count < kAhead) {
      ring[(head + count++) % kAhead] = r;
    } else {
      f(*ring[head]);
      ring[head] = r;
      head = (head + 1) % kAhead;
    }
  });
  for (std::size_t k = 0; k < count; ++k) f(*ring[(head + k) % kAhead]);
}

// Calls f(record) for the records of `v` in order, each fetched ahead.
template <class F>
void each_in_list(std::span<const CellRecord* const> v, F&& f) {
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i + kAhead < v.size()) __builtin_prefetch(v[i + kAhead]);
    f(*v[i]);
  }
}

// Calls f(record) for the cells of a sheet's table in (row, column) order,
// in memory that stays flat however large the sheet: a count of cells per
// row (4 bytes a row, at most Excel's rows, twice) and the records of one
// band of rows at a time (at most kBandCells pointers); a sheet larger than
// a band is passed over once per band. Small tables, and tables with a cell
// outside Excel's rows (which the caller refuses, naming its place in this
// order), are sorted whole instead.
template <class F>
void for_each_in_order(const CellTable& cells, F&& f) {
  constexpr std::size_t kCountingFrom = 65536;
  constexpr uint32_t kBandCells = uint32_t{1} << 20;
  bool outside = false;
  std::vector<uint32_t> start;
  if (cells.size() >= kCountingFrom) {
    start.assign(static_cast<std::size_t>(kMaxRow) + 2, 0);
    each_fetched_ahead(cells, [&](const CellRecord& c) {
      const uint32_t row = c.table_row();
      if (row == 0 || row > kMaxRow) {
        outside = true;
      } else {
        ++start[row + 1];
      }
    });
  }
  if (cells.size() < kCountingFrom || outside) {
    start = {};
    const auto entries = cells.sorted_entries();
    std::vector<const CellRecord*> records;
    records.reserve(entries.size());
    for (const auto& e : entries) records.push_back(e.second);
    each_in_list(records, f);
    return;
  }
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];  // start[r]: first of row r
  std::vector<uint32_t> next(start);
  std::vector<const CellRecord*> band;
  for (uint32_t row = 1; row <= kMaxRow;) {
    // The rows [row, end): as many as a band holds, one at least.
    uint32_t end = row + 1;
    while (end <= kMaxRow && start[end + 1] - start[row] <= kBandCells) ++end;
    const uint32_t base = start[row];
    band.resize(start[end] - base);
    if (!band.empty()) {
      each_fetched_ahead(cells, [&](const CellRecord& c) {
        const uint32_t r = c.table_row();
        if (r >= row && r < end) band[next[r]++ - base] = &c;
      });
      for (uint32_t r = row; r < end; ++r) {
        auto first = band.begin() + (start[r] - base), last = band.begin() + (start[r + 1] - base);
        std::sort(first, last, [](const CellRecord* a, const CellRecord* b) {
          return a->table_column() < b->table_column();
        });
      }
      each_in_list(band, f);
    }
    row = end;
  }
}

// The cells of a sheet record in (row, column) order, each read under its
// lock shared, in batches.
std::optional<Error> DocumentWriter::Impl::write_record_cells(std::size_t index, const Sheet& sheet,
                                                              const SheetRecord& rec, SheetData& rows,
                                                              std::size_t& next_row_dim) {
  constexpr std::size_t kBatchCells = 16384;
  Batch& batch = batches[0];
  batch.cells.clear();
  batch.arena.clear();
  int64_t last_row = 0;
  char date[48];
  std::size_t i = 0;
  std::optional<Error> error;
  for_each_in_order(rec.cells, [&](const CellRecord& cell) {
    if (error) return;
    {
      ReadLock read(cell.lock());
      error = add_cell(index, sheet, record_fields(cell, date), i++, batch, last_row);
    }
    if (batch.cells.size() >= kBatchCells) {
      write_batch(sheet, batch, rows, next_row_dim);
      batch.cells.clear();
      batch.arena.clear();
    }
  });
  if (error) return error;
  write_batch(sheet, batch, rows, next_row_dim);
  batch.cells.clear();
  batch.arena.clear();
  return std::nullopt;
}

// Everything of a sheet record but its cells, checked as read_sheet checks
// the document's sheet object.
static std::optional<Failure> read_record(std::size_t index, Sheet& sheet, const SheetRecord& rec)
    ABSL_SHARED_LOCKS_REQUIRED(rec.lock()) {
  sheet.name = rec.name;
  sheet.state = rec.sheet_state;
  sheet.merges.clear();
  sheet.rows.clear();
  sheet.columns.clear();
  sheet.notes.clear();
  SeenMerges seen;
  for (std::size_t i = 0; i < rec.merge_cells.size(); ++i) {
    const MergeRange& m = rec.merge_cells[i];
    const int64_t b[4] = {m.start_row, m.end_row, m.start_col, m.end_col};
    if (auto f = add_merge(sheet, seen, b, pointer(index, "merge_cells", i))) return f;
  }
  auto dimension = [](int64_t at, double size, bool hidden, bool collapsed, uint32_t level) {
    return Dimension{at, size, hidden, collapsed, static_cast<uint8_t>(std::min<uint32_t>(level, 7))};
  };
  for (const auto& [row, d] : rec.rows) {
    const std::string at = pointer(index, "row_dimensions") + "/rows/" + std::to_string(row);
    if (auto f = check_dimension(sheet, true, row, at)) return f;
    sheet.rows.push_back(dimension(row, d.height, d.hidden, d.collapsed, d.level));
  }
  for (const auto& [col, d] : rec.columns) {
    const std::string at = pointer(index, "column_dimensions") + "/columns/" + std::to_string(col);
    if (auto f = check_dimension(sheet, false, col, at)) return f;
    sheet.columns.push_back(dimension(col, d.width, d.hidden, d.collapsed, d.level));
  }
  sort_dimensions(sheet.rows);
  sort_dimensions(sheet.columns);
  sheet.default_height = rec.default_height;
  sheet.default_width = rec.default_width;
  std::vector<Comment> all;
  for (std::size_t i = 0; i < rec.comments.size(); ++i) {
    const CommentRecord& c = *rec.comments[i];
    ReadLock read(c.lock());
    Comment comment{c.row(), c.column(), c.author(), c.text()};
    if (auto why = check_place(sheet.name, "a comment", comment.row, comment.col)) {
      return Failure{pointer(index, "comments", i), *why};
    }
    all.push_back(std::move(comment));
  }
  group_comments(all, sheet);
  return std::nullopt;
}

// A sheet read from its record is written while write() holds the record's
// lock shared, which the analysis cannot follow through Sheet::record.
std::optional<Error> DocumentWriter::Impl::write_cells(std::size_t index, const Sheet& sheet, lxw_worksheet* ws)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  int64_t last_row = 0;
  std::size_t next_row_dim = 0, next_index = 0;
  deflated.push_back(std::make_unique<DeflatedRows>(ws->optimize_tmpfile, kDeflateLevel));
  ws->deflated_rows_writer = &DeflatedRows::zip_member;
  ws->deflated_rows = deflated.back().get();
  SheetData rows(ws, deflated.back().get(), lxw_format_get_xf_index(date_format),
                 lxw_format_get_xf_index(date_fraction_format));
  // The rows with layout after the last cell.
  auto finish = [&]() -> std::optional<Error> {
    for (; next_row_dim < sheet.rows.size(); ++next_row_dim) set_row(sheet, sheet.rows[next_row_dim], rows);
    if (!rows.finish()) return Error{ErrorKind::kOs, "the row file", errno};
    return std::nullopt;
  };
  if (sheet.record != nullptr) {
    if (auto e = write_record_cells(index, sheet, *sheet.record, rows, next_row_dim)) return e;
    return finish();
  }
  if (sheet.chunks.size() <= 1) {
    for (const Piece& chunk : sheet.chunks) {
      if (auto e = parse_chunk(index, sheet, chunk, batches[0], last_row, next_index)) return e;
      write_batch(sheet, batches[0], rows, next_row_dim);
    }
    return finish();
  }
  std::mutex mu;
  std::condition_variable changed;
  bool full[2] = {false, false};
  bool done = false, stop = false;
  std::optional<Error> read_error;
  std::thread reader([&] {
    try {
      for (std::size_t k = 0; k < sheet.chunks.size(); ++k) {
        Batch& batch = batches[k % 2];
        {
          std::unique_lock lock(mu);
          changed.wait(lock, [&] { return stop || !full[k % 2]; });
          if (stop) break;
        }
        auto e = parse_chunk(index, sheet, sheet.chunks[k], batch, last_row, next_index);
        std::lock_guard lock(mu);
        if (e) {
          read_error = std::move(e);
          break;
        }
        full[k % 2] = true;
        changed.notify_all();
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(mu);
      read_error = Error{ErrorKind::kMemory, "out of memory"};
    }
    std::lock_guard lock(mu);
    done = true;
    changed.notify_all();
  });
  std::optional<Error> write_error;
  for (std::size_t k = 0;; ++k) {
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return full[k % 2] || done; });
      if (!full[k % 2]) break;  // done, and nothing more to write
    }
    try {
      write_batch(sheet, batches[k % 2], rows, next_row_dim);
    } catch (const std::bad_alloc&) {
      write_error = Error{ErrorKind::kMemory, "out of memory"};
    }
    std::lock_guard lock(mu);
    full[k % 2] = false;
    if (write_error) stop = true;
    changed.notify_all();
    if (write_error) break;
  }
  reader.join();
  if (read_error) return read_error;
  if (write_error) return write_error;
  return finish();
}

std::optional<Error> DocumentWriter::Impl::write_sheet(std::size_t index, Sheet& sheet, lxw_worksheet* ws) {
  auto fail = [&](std::string what) { return value_error(Failure{pointer(index), std::move(what)}); };
  if (!std::isnan(sheet.default_height)) worksheet_set_default_row(ws, sheet.default_height, LXW_FALSE);
  // Column widths as ranges that do not overlap: the default width over the
  // gaps between the columns that have their own.
  const bool has_default = !std::isnan(sheet.default_width);
  // Excel's widest column is 255 characters; libxlsxwriter's arithmetic
  // would wrap a wider one round to some other width.
  constexpr double kMaxWidth = 255;
  auto too_wide = [&](double width, const std::string& member) {
    std::string what = "sheet " + sheet_label(sheet.name) + ": a column width of ";
    append_number(what, width);
    what += " is beyond Excel's widest column (255)";
    return value_error(Failure{pointer(index, "column_dimensions") + member, std::move(what)});
  };
  if (has_default && sheet.default_width > kMaxWidth) return too_wide(sheet.default_width, "/default_width");
  int64_t next = 1;
  auto fill = [&](int64_t first, int64_t last) -> lxw_error {
    if (!has_default || first > last) return LXW_NO_ERROR;
    return worksheet_set_column(ws, static_cast<lxw_col_t>(first - 1), static_cast<lxw_col_t>(last - 1),
                                sheet.default_width, nullptr);
  };
  for (const Dimension& d : sheet.columns) {
    if (lxw_error e = fill(next, d.at - 1)) return fail(lxw_message(e));
    lxw_row_col_options options{d.hidden, d.level, d.collapsed};
    const double width = !std::isnan(d.size) ? d.size : has_default ? sheet.default_width : LXW_DEF_COL_WIDTH;
    if (width > kMaxWidth) return too_wide(width, "/columns/" + std::to_string(d.at));
    const auto c = static_cast<lxw_col_t>(d.at - 1);
    if (lxw_error e = worksheet_set_column_opt(ws, c, c, width, nullptr, &options)) return fail(lxw_message(e));
    next = d.at + 1;
  }
  if (lxw_error e = fill(next, kMaxColumn)) return fail(lxw_message(e));
  // Merged ranges and notes may be added before any cell: neither moves
  // libxlsxwriter's current row. The cells themselves, the top-left value
  // included, are written below.
  for (const Merge& m : sheet.merges) {
    if (lxw_error e = worksheet_merge_range(ws, static_cast<lxw_row_t>(m.top - 1), static_cast<lxw_col_t>(m.left - 1),
                                            static_cast<lxw_row_t>(m.bottom - 1),
                                            static_cast<lxw_col_t>(m.right - 1), "", nullptr)) {
      return fail("merged range: " + lxw_message(e));
    }
  }
  for (const Note& n : sheet.notes) {
    // libxlsxwriter writes & < > as entities; the characters XML cannot
    // hold (NUL among them) are escaped here as in cells.
    std::string text, authors;
    append_excel_text(text, n.text, false);
    append_excel_text(authors, n.authors, false);
    lxw_comment_options options{};
    options.author = authors.data();
    if (lxw_error e = worksheet_write_comment_opt(ws, static_cast<lxw_row_t>(n.row - 1),
                                                  static_cast<lxw_col_t>(n.col - 1), text.c_str(), &options)) {
      return fail("comment: " + lxw_message(e));
    }
  }
  return write_cells(index, sheet, ws);
}

namespace {

// A new, empty file beside `path` that no other writer uses.
std::optional<Error> create_temporary(const std::string& path, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + ".~" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (errno != EEXIST) return Error{ErrorKind::kOs, path, errno};
  }
  return Error{ErrorKind::kOs, path, EEXIST};
}

}  // namespace

std::optional<Error> DocumentWriter::write(const std::vector<std::string>& names, const std::string& path) {
  Impl& m = *impl_;
  std::string temporary;
  if (auto e = create_temporary(path, temporary)) return e;
  std::vector<lxw_worksheet*> added;
  auto failed = [&](Error e) -> std::optional<Error> {
    m.deflated.clear();
    if (m.workbook != nullptr) {
      // lxw_workbook_free leaves each worksheet's row file open.
      for (lxw_worksheet* ws : added) {
        if (ws->optimize_tmpfile != nullptr) {
          std::fclose(ws->optimize_tmpfile);
          ws->optimize_tmpfile = nullptr;
        }
      }
      lxw_workbook_free(m.workbook);
      m.workbook = nullptr;
    }
    ::unlink(temporary.c_str());
    return e;
  };
  try {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.use_zip64 = LXW_TRUE;  // worksheets past 4 GB of XML
    m.workbook = workbook_new_opt(temporary.c_str(), &options);
    if (m.workbook == nullptr) return failed(Error{ErrorKind::kMemory, "out of memory"});
    m.date_format = workbook_add_format(m.workbook);
    format_set_num_format(m.date_format, kDateFormat);
    m.date_fraction_format = workbook_add_format(m.workbook);
    format_set_num_format(m.date_fraction_format, kDateFractionFormat);

    // Excel needs one visible sheet: when every sheet is hidden the first stays visible.
    bool any_visible = false;
    for (const Sheet& s : m.sheets) any_visible |= s.state != "hidden" && s.state != "veryHidden";
    bool active = false;
    for (std::size_t i = 0; i < m.sheets.size(); ++i) {
      Sheet& sheet = m.sheets[i];
      lxw_worksheet* ws = workbook_add_worksheet(m.workbook, names.at(i).c_str());
      if (ws != nullptr) added.push_back(ws);
      if (ws == nullptr) {
        return failed(value_error(Failure{pointer(i, "name"), "cannot be used as a sheet name: " + names[i]}));
      }
      if (sheet.record != nullptr) {
        // The whole sheet under its lock shared, as to_json reads it.
        ReadLock read(sheet.record->lock());
        if (auto f = read_record(i, sheet, *sheet.record)) return failed(value_error(*f));
        if (auto e = m.write_sheet(i, sheet, ws)) return failed(*e);
      } else if (auto e = m.write_sheet(i, sheet, ws)) {
        return failed(*e);
      }
      const bool hidden = (sheet.state == "hidden" || sheet.state == "veryHidden") && (any_visible || i > 0);
      if (hidden && sheet.state == "veryHidden") {
        worksheet_very_hide(ws);
      } else if (hidden) {
        worksheet_hide(ws);
      } else if (!active) {
        worksheet_activate(ws);
        active = true;
      }
    }
    errno = 0;
    const lxw_error e = workbook_close(m.workbook);
    m.workbook = nullptr;
    m.deflated.clear();
    if (e != LXW_NO_ERROR) {
      const int err = errno != 0 ? errno : EIO;
      if (e == LXW_ERROR_MEMORY_MALLOC_FAILED) return failed(Error{ErrorKind::kMemory, "out of memory"});
      return failed(Error{ErrorKind::kOs, path + ": " + lxw_message(e), err});
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(Error{ErrorKind::kOs, path, errno});
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return failed(Error{ErrorKind::kMemory, "out of memory"});
  }
}

}  // namespace qm::xlsx
