// Search snapshots and the literal prefilter: every snapshot search equals a
// plain sequential scan of the sheet's cells in row-then-column order, the
// snapshot follows every write, and the required literal is one that every
// match really contains.
#include "core/snapshot.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/literal.h"
#include "core/pattern.h"
#include "core/pool.h"
#include "core/search.h"
#include "core/sheet.h"
#include "core/text.h"

namespace qm {
namespace {

std::string text_of(const CellRecord* c) {
  std::shared_lock read(c->lock());
  return value_text_string(c->value());
}

template <class F>
void with_workers(size_t workers, F&& f) {
  pool::WorkerLimit limit(workers);
  tbb::task_arena arena(static_cast<int>(workers));
  arena.execute(f);
}

// ---- required literals -----------------------------------------------------------

struct LiteralCase {
  const char* regex;
  const char* literal;
};

class RequiredLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(RequiredLiteralTest, ExtractsOnlyWhatEveryMatchHolds) {
  EXPECT_EQ(required_literal(GetParam().regex), GetParam().literal) << GetParam().regex;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RequiredLiteralTest,
    ::testing::Values(
        LiteralCase{"item 5", "item 5"}, LiteralCase{R"(^item \d+-[13]$)", "item "},
        LiteralCase{R"((?i)ITEM 9\d{3}-7)", "item 9"}, LiteralCase{"TOTAL", "total"},
        LiteralCase{R"(a\.b\-c)", "a.b-c"}, LiteralCase{"abc?d", "ab"},
        LiteralCase{"abc*", "ab"}, LiteralCase{"abc+d", "abc"}, LiteralCase{"abc{2}x", "abc"},
        LiteralCase{"abc{0,2}x", "ab"}, LiteralCase{"xy{2,}z", "xy"},
        LiteralCase{"ab(c)de", "ab"}, LiteralCase{"(?:x|y)zzz", "zzz"},
        LiteralCase{"[a|b)]cd", "cd"}, LiteralCase{"[]x]yz", "yz"},
        LiteralCase{"[[:alpha:]]ab", "ab"}, LiteralCase{"\xC3\xA9 total", " total"},
        LiteralCase{"[[:a|b]:]cd", ":]cd"},
        // k and s may match the Kelvin sign and the long s: never in a literal.
        LiteralCase{"mask", "ma"}, LiteralCase{"kelvin", "elvin"}, LiteralCase{"ssss", ""},
        // What the extraction does not understand: no literal at all.
        LiteralCase{"total|item", ""}, LiteralCase{"to(?=t)al", ""},
        LiteralCase{"(?<=a)bcd", ""}, LiteralCase{"(?-i)abc", ""},
        LiteralCase{"abc(?x) d", ""}, LiteralCase{R"((a)bc\1)", ""},
        LiteralCase{R"(abc\Qx)\E)", ""}, LiteralCase{"ab(*ACCEPT)cd", ""},
        LiteralCase{"(*UTF)abc", ""}, LiteralCase{"x{,3}yz", ""}, LiteralCase{R"(\x41bc)", ""},
        LiteralCase{R"(\p{L}ab)", ""}, LiteralCase{"a", ""}, LiteralCase{"", ""},
        LiteralCase{"a(b", ""}));

struct BranchCase {
  const char* regex;
  std::vector<std::string> literals;
};

class BranchLiteralsTest : public ::testing::TestWithParam<BranchCase> {};

// One literal per top-level alternative; alternatives inside groups and
// classes are not split; anything that could hide a '|' gives up ({""}).
TEST_P(BranchLiteralsTest, OneLiteralPerTopLevelAlternative) {
  EXPECT_EQ(branch_literals(GetParam().regex), GetParam().literals) << GetParam().regex;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, BranchLiteralsTest,
    ::testing::Values(
        BranchCase{"item 5", {"item 5"}}, BranchCase{"total|item 42-", {"total", "item 42-"}},
        BranchCase{"total|item 42-|item 4242-", {"total", "item 42-", "item 4242-"}},
        BranchCase{R"(ab\|cd)", {"ab|cd"}}, BranchCase{"[|]ab|cd", {"ab", "cd"}},
        BranchCase{"(a|b)cd|ef", {"cd", "ef"}}, BranchCase{R"(\d+|total)", {"", "total"}},
        BranchCase{"abc|", {"abc", ""}}, BranchCase{"|", {"", ""}},
        BranchCase{"x(?x)|b c", {"", "b c"}}, BranchCase{"ab(?#|)|cd", {""}},
        BranchCase{R"(ab\Q|\E|cd)", {""}}, BranchCase{"(ab|cd", {""}},
        BranchCase{"[ab|cd", {""}},
        // "[:" opens a POSIX name only when ":]" comes before any ']': here
        // the class ends at the first ']' and the '|' after it splits.
        BranchCase{"ab[[:x]|yz:]", {"ab", "yz:]"}}, BranchCase{"ab[[:alpha:]]|cd", {"ab", "cd"}}));

struct EndsCase {
  const char* regex;
  size_t prefix;                    // characters every match starts with
  std::vector<const char*> refused;  // texts admits() turns away
  std::vector<const char*> admitted;
};

class TextEndsTest : public ::testing::TestWithParam<EndsCase> {};

// A text turned away never matches; and what is turned away is what the
// anchors plainly exclude, nothing when they are not understood. The arena
// form (admits_padded) says the same of a text followed by more bytes: here
// the rest of the pattern's start, which would complete a prefix that the
// text itself only begins ("ite" + "m ...").
TEST_P(TextEndsTest, RefusesOnlyTextsThePatternCannotMatch) {
  const EndsCase& c = GetParam();
  TextEnds ends(c.regex);
  EXPECT_EQ(ends.prefix_size(), c.prefix) << c.regex;
  Pattern p = Pattern::compile(c.regex, true).value();
  Pattern::Matcher m(p);
  auto padded = [&](std::string_view text) {
    std::string_view start = c.regex;
    if (start.starts_with('^')) start.remove_prefix(1);
    std::string buffer = std::string(text) +
                         std::string(start.substr(std::min(text.size(), start.size()))) +
                         std::string(8, '\0');
    return ends.admits_padded(std::string_view(buffer).substr(0, text.size()));
  };
  for (const char* text : c.refused) {
    EXPECT_FALSE(ends.admits(text)) << c.regex << " / " << text;
    EXPECT_FALSE(padded(text)) << c.regex << " / " << text;
    EXPECT_FALSE(m.matches(text)) << c.regex << " / " << text;
  }
  for (const char* text : c.admitted) {
    EXPECT_TRUE(ends.admits(text)) << c.regex << " / " << text;
    EXPECT_TRUE(padded(text)) << c.regex << " / " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, TextEndsTest,
    ::testing::Values(
        EndsCase{R"(^item \d+-[13]$)", 5, {"item 7-5", "xitem 7-3", "ite", "", "item 7-3x"},
                 {"ITEM 7-3", "item 7-1", "item 7-3\n", "item x-\xC2\xB9"}},
        EndsCase{"^Total$", 5, {"Totals", "subtotal", "tota"}, {"TOTAL", "total\n", "total\r"}},
        // A prefix longer than one compare of 8 bytes.
        EndsCase{"^grand total: ", 13, {"grand totals", "grand total", "Grand Total;"},
                 {"GRAND TOTAL: 5", "grand total: "}},
        // k and s end a prefix: the Kelvin sign and long s match them caselessly.
        EndsCase{"^mask", 2, {"mu"}, {"MA\xE2\x84\xAA", "ma"}},
        EndsCase{"^kelvin", 0, {}, {"\xE2\x84\xAA" "elvin"}},
        EndsCase{"(?i)^(?i)ab+c", 2, {"xabc"}, {"AB"}},
        EndsCase{"^ab?c", 1, {"bc"}, {"ac", "a"}},
        EndsCase{"^a{0}b", 0, {}, {"b"}},
        EndsCase{R"(\d\z)", 0, {"12a", "a "}, {"12", "\xD9\xA3", "a\n"}},
        EndsCase{R"(total\Z)", 0, {"totals"}, {"total\n", "TOTAL"}},
        EndsCase{"[a-c_]+$", 0, {"abd", "ab-"}, {"ABC", "a_"}},
        EndsCase{R"([\d.]$)", 0, {"5x"}, {"5.", "5"}},
        EndsCase{"[]x]$", 0, {"a"}, {"]", "X"}},
        EndsCase{R"(-[13]$)", 0, {"2-2"}, {"2-1"}},
        // Nothing known: optional or unknown last tokens, negated or POSIX
        // classes, alternation, groups, multi-line and other options.
        EndsCase{"ab?$", 0, {}, {"ac"}}, EndsCase{"a*$", 0, {}, {"b"}},
        EndsCase{"[^a]$", 0, {}, {"a"}}, EndsCase{"[[:digit:]]$", 0, {}, {"a"}},
        EndsCase{"a.$", 0, {}, {"b"}}, EndsCase{"(ab)$", 0, {}, {"c"}},
        EndsCase{"^a|b$", 0, {}, {"xc"}}, EndsCase{"(?m)^ab$", 0, {}, {"x\nab\ny"}},
        EndsCase{"a$b", 0, {}, {"c"}}, EndsCase{R"(\Qa\E$)", 0, {}, {"b"}},
        EndsCase{"a^b", 0, {}, {"c"}}, EndsCase{R"(^\x41b)", 0, {}, {"cb"}}));

// Caseless matching of an ASCII character other than k and s never matches
// a non-ASCII character: what lets an ASCII scan stand in for the pattern.
TEST(RequiredLiteralTest, AsciiCaselessHasNoOtherPartnersThanKAndS) {
  std::string cls = "[";
  for (char c = 0x21; c < 0x7F; ++c) {
    if (c == 'k' || c == 'K' || c == 's' || c == 'S') continue;
    if (c == ']' || c == '\\' || c == '^' || c == '-' || c == '[') cls += '\\';
    cls += c;
  }
  cls += "]";
  Pattern p = Pattern::compile(cls, true).value();
  Pattern::Matcher m(p);
  EXPECT_TRUE(m.matches("A"));
  for (char32_t cp = 0x80; cp < 0x30000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    char buf[4];
    size_t n;
    if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (cp >> 6));
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    ASSERT_FALSE(m.matches(std::string_view(buf, n))) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(LiteralScannerTest, FindsTheFirstOccurrenceLikeANaiveScan) {
  std::mt19937 rng(7);
  const std::string alphabet = "abAB-5\0x";
  for (const char* lit : {"ab", "aB-5", "b", "-5a", "abababababababababab5"}) {
    for (bool caseless : {false, true}) {
      LiteralScanner scan(lit, caseless);
      std::string want = lit;
      if (caseless)
        std::transform(want.begin(), want.end(), want.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      for (int round = 0; round < 300; ++round) {
        std::string hay(rng() % 80, ' ');
        for (char& c : hay) c = alphabet[rng() % alphabet.size()];
        std::string folded = hay;
        if (caseless)
          std::transform(folded.begin(), folded.end(), folded.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        size_t from = hay.empty() ? 0 : rng() % hay.size();
        size_t expect = folded.find(want, from);
        const char* end = hay.data() + hay.size();
        const char* got = scan.find(hay.data() + from, end);
        EXPECT_EQ(got == end ? std::string::npos : static_cast<size_t>(got - hay.data()), expect)
            << lit << " in " << hay;
      }
    }
  }
}

// ---- snapshot searches against the sequential reference ------------------------------

CellValue random_value(std::mt19937& rng, uint32_t row) {
  using namespace std::string_view_literals;
  static const std::string_view kTexts[] = {
      "Total"sv, "  Total "sv, "subtotal"sv, "TOTAL due"sv, "item 5"sv, "Item 55-3"sv,
      "item 9123-7"sv,
      "\xE2\x84\xAA" "elvin"sv,  // KELVIN SIGN: matches (?i)k
      "\xC5\xBF" "um total"sv,    // LONG S: matches (?i)s
      "to\0tal"sv, "\xC3\x9Cn\xC3\xAF" "c total"sv, "\xFF\xFE not UTF-8 total"sv, ""sv, " "sv,
      "mask"sv, "begin"sv, "end"sv, "end\n"sv, "item 7-3\n"sv, "TOTAL\r"sv};
  std::uniform_int_distribution<int> kind(0, 99);
  int k = kind(rng);
  if (k < 55) return CellValue::text(kTexts[rng() % std::size(kTexts)]);
  if (k < 70) return CellValue::number(row * 0.5);
  if (k < 80) return CellValue::integer(static_cast<int32_t>(rng() % 2000) - 1000);
  if (k < 88) return CellValue::boolean(rng() % 2 == 0);
  if (k < 95) return CellValue::text("item " + std::to_string(row) + "-" + std::to_string(k % 7));
  return CellValue::empty();
}

SheetRef random_sheet(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  SheetRef s = SheetRecord::create("S", "visible");
  std::unique_lock write(s->lock());
  uint32_t rows = static_cast<uint32_t>(n / 6 + 1);
  for (size_t i = 0; i < n; ++i) {
    uint32_t row = 1 + static_cast<uint32_t>(rng() % rows);
    CellValue v = random_value(rng, row);
    s->cell(row, static_cast<uint16_t>(1 + rng() % 9), &v);
  }
  return s;
}

std::vector<const CellRecord*> records(const std::vector<CellRef>& v) {
  std::vector<const CellRecord*> out;
  for (const CellRef& c : v) out.push_back(c.get());
  return out;
}

// The sheet's cells, sorted, and plain scans over them.
struct Reference {
  explicit Reference(const SheetRecord& s) : cells(s.cells.sorted()) {}
  template <class Pred>
  std::vector<const CellRecord*> filter(Pred pred) const {
    std::vector<const CellRecord*> out;
    for (const CellRef& c : cells)
      if (pred(c.get())) out.push_back(c.get());
    return out;
  }
  template <class Pred>
  const CellRecord* first(Pred pred) const {
    std::vector<const CellRecord*> all = filter(pred);
    return all.empty() ? nullptr : all.front();
  }
  std::vector<CellRef> cells;
};

auto regex_pred(std::string_view regex) {
  auto p = std::make_shared<Pattern>(Pattern::compile(regex, true).value());
  return [p](const CellRecord* c) { return Pattern::Matcher(*p).matches(text_of(c)); };
}

struct SizeCase {
  size_t workers;
  size_t cells;
};

class SnapshotSearchTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SnapshotSearchTest, SameAsSequentialScanInReadingOrder) {
  SheetRef sheet = random_sheet(GetParam().cells, static_cast<uint32_t>(GetParam().cells + 3));
  with_workers(GetParam().workers, [&] {
    std::shared_lock read(sheet->lock());
    std::shared_ptr<const SheetSnapshot> snap = sheet->search_snapshot();
    Reference ref(*sheet);
    ASSERT_EQ(snap->size(), ref.cells.size());
    for (size_t i = 0; i < snap->size(); ++i) {
      ASSERT_EQ(snap->record(i), ref.cells[i].get());
      ASSERT_EQ(snap->key(i), ref.cells[i]->key());
      ASSERT_EQ(snap->text(i), text_of(ref.cells[i].get()));
    }
    for (const char* regex :
         {"total", "TOTAL", "^total$", "item 5", R"(^item \d+-[13]$)", R"((?i)ITEM 9\d{3}-7)",
          "total|item 4", "kelvin", "k", "sum total", "\\x{212A}", "mask", "ma", "to\\x00tal",
          "\xC3\xBCn\xC3\xAF" "c", "not utf", "^$", "\\.5$", "true", "e\\.?n", "(?:to)tal", "x{0}total",
          "t(?=o)", "nothing at all", "-1", "a(*ACCEPT)zz", "^total$", "^item 5", "^ITEM",
          R"(-[13]$)", R"(\d\z)", "total\\Z", "^end$", "^$"}) {
      auto pred = regex_pred(regex);
      Result<std::vector<CellRef>> all = find_cells_by_regex(regex, *snap);
      ASSERT_TRUE(all.ok()) << regex;
      EXPECT_EQ(records(*all), ref.filter(pred)) << regex;
      // The uncounted hits (a frozen sheet's) are the same records.
      Result<std::vector<CellRecord*>> raw = find_cells_by_regex<CellRecord*>(regex, *snap);
      ASSERT_TRUE(raw.ok()) << regex;
      EXPECT_EQ(std::vector<const CellRecord*>(raw->begin(), raw->end()), ref.filter(pred))
          << regex;
      Result<CellRecord*> first = find_cell_by_regex(regex, *snap);
      ASSERT_TRUE(first.ok());
      EXPECT_EQ(*first, ref.first(pred)) << regex;
      auto by_cols = find_cells_for_cols_by_regex(regex, 7, *snap);
      EXPECT_EQ(records(*by_cols), ref.filter([&](const CellRecord* c) {
                  return c->row() <= 7 && pred(c);
                })) << regex;
      auto by_rows = find_cells_for_rows_by_regex(regex, 4, *snap);
      EXPECT_EQ(records(*by_rows), ref.filter([&](const CellRecord* c) {
                  return c->column() <= 4 && pred(c);
                })) << regex;
    }
    for (const char* text : {"Total", " total", "item 5", "", "to", "-0.5", "true", "TOTAL due"}) {
      std::string want(trim_unicode_space(text));
      auto pred = [&](const CellRecord* c) { return trim_unicode_space(text_of(c)) == want; };
      EXPECT_EQ(records(find_cells_by_str(text, *snap)), ref.filter(pred)) << text;
      std::vector<CellRecord*> raw = find_cells_by_str<CellRecord*>(text, *snap);
      EXPECT_EQ(std::vector<const CellRecord*>(raw.begin(), raw.end()), ref.filter(pred)) << text;
      EXPECT_EQ(find_cell_by_str(text, *snap), ref.first(pred)) << text;
    }
    EXPECT_FALSE(find_cells_by_regex("(", *snap).ok());
  });
}

// A snapshot built from values alone (no records) holds the same keys and
// texts as the sheet's own, and its pattern search finds the same cells.
TEST_P(SnapshotSearchTest, BuiltFromValuesFindsWhatTheSheetSnapshotFinds) {
  SheetRef sheet = random_sheet(GetParam().cells, static_cast<uint32_t>(GetParam().cells + 7));
  with_workers(GetParam().workers, [&] {
    std::shared_lock read(sheet->lock());
    std::shared_ptr<const SheetSnapshot> snap = sheet->search_snapshot();
    SheetSnapshot::Builder builder;
    for (size_t i = 0; i < snap->size(); ++i) {
      std::shared_lock cell(snap->record(i)->lock());
      builder.add(snap->row(i), snap->column(i), snap->record(i)->value());
    }
    std::shared_ptr<const SheetSnapshot> built = builder.finish();
    ASSERT_EQ(built->size(), snap->size());
    for (size_t i = 0; i < snap->size(); ++i) {
      ASSERT_EQ(built->key(i), snap->key(i));
      ASSERT_EQ(built->text(i), snap->text(i));
      ASSERT_EQ(built->kind(i), snap->kind(i));
      ASSERT_EQ(built->ascii(i), snap->ascii(i));
      ASSERT_EQ(built->record(i), nullptr);
    }
    for (const char* regex : {"total", "^total$", R"(^item \d+-[13]$)", "\xC3\xBCn", "^$", "\\.5$",
                              "true", "-1", "nothing at all"}) {
      Result<std::vector<CellRef>> cells = find_cells_by_regex(regex, *snap);
      Result<std::vector<size_t>> positions = find_positions_by_regex(regex, *built);
      ASSERT_TRUE(cells.ok() && positions.ok()) << regex;
      std::vector<uint64_t> want, got;
      for (const CellRef& c : *cells) {
        auto at = std::find(snap->records().begin(), snap->records().end(), c.get());
        want.push_back(snap->key(static_cast<size_t>(at - snap->records().begin())));
      }
      for (size_t i : *positions) got.push_back(built->key(i));
      EXPECT_EQ(got, want) << regex;
    }
    EXPECT_FALSE(find_positions_by_regex("(", *built).ok());
  });
}

std::vector<SizeCase> size_cases() {
  std::vector<SizeCase> out;
  for (size_t w : {1, 2, 8})
    for (size_t n : {size_t{0}, size_t{1}, size_t{40}, pool::kSerialScanLimit + 5, size_t{12'000}})
      out.push_back({w, n});
  return out;
}

std::string size_name(const ::testing::TestParamInfo<SizeCase>& p) {
  return "w" + std::to_string(p.param.workers) + "_n" + std::to_string(p.param.cells);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SnapshotSearchTest, ::testing::ValuesIn(size_cases()), size_name);

// ---- currency ------------------------------------------------------------------------------

size_t hits(const SheetRef& s, std::string_view regex) {
  std::shared_lock read(s->lock());
  return find_cells_by_regex(regex, *s->search_snapshot())->size();
}

// A sheet of `rows` texts "item <r>" in column 1.
SheetRef text_sheet(uint32_t rows) {
  SheetRef s = SheetRecord::create("S", "visible");
  std::unique_lock write(s->lock());
  for (uint32_t r = 1; r <= rows; ++r) {
    CellValue v = CellValue::text("item " + std::to_string(r));
    s->cell(r, 1, &v);
  }
  return s;
}

std::shared_ptr<const SheetSnapshot> current(const SheetRef& s) {
  std::shared_lock read(s->lock());
  return s->search_snapshot();
}

// Writes of each kind a search could see.
void add_cell(const SheetRef& s) {
  std::unique_lock write(s->lock());
  CellValue v = CellValue::text("new");
  s->cell(9000, 2, &v);
}

void assign_held(const SheetRef& s) {  // through a held record (a Cell handle)
  CellRef held;
  {
    std::shared_lock read(s->lock());
    held = CellRef::share(s->find_cell(7, 1));
  }
  std::unique_lock write(held->lock());
  held->assign_value(CellValue::text("changed"));
}

void delete_first_row(const SheetRef& s) { s->delete_rows(1, 1); }

TEST(SnapshotCurrencyTest, EveryWriteIsSeenByTheNextSearch) {
  SheetRef s = SheetRecord::create("S", "visible");
  CellRef held;
  {
    std::unique_lock write(s->lock());
    for (uint32_t r = 1; r <= 3000; ++r) {
      CellValue v = CellValue::text("item " + std::to_string(r));
      s->cell(r, 1, &v);
    }
    held = CellRef::share(s->find_cell(7, 1));
  }
  EXPECT_EQ(hits(s, "^item 7$"), 1u);
  std::shared_ptr<const SheetSnapshot> kept;
  {
    std::shared_lock read(s->lock());
    kept = s->search_snapshot();
    EXPECT_EQ(s->search_snapshot(), kept);  // nothing changed: the same one
  }
  {  // a write through a held record (a Cell handle), no sheet lock
    std::unique_lock write(held->lock());
    held->assign_value(CellValue::text("needle"));
  }
  EXPECT_EQ(hits(s, "^item 7$"), 0u);
  EXPECT_EQ(hits(s, "needle"), 1u);
  {  // a new cell, then an existing one assigned through the sheet
    std::unique_lock write(s->lock());
    CellValue v = CellValue::text("needle two");
    s->cell(5000, 3, &v);
    CellValue w = CellValue::integer(42);
    s->cell(1, 1, &w);
  }
  EXPECT_EQ(hits(s, "needle"), 2u);
  EXPECT_EQ(hits(s, "^42$"), 1u);
  s->delete_rows(1, 10);  // moves every record's coordinate
  {
    std::shared_lock read(s->lock());
    std::vector<CellRef> found = *find_cells_by_regex("needle two", *s->search_snapshot());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->row(), 4990u);
  }
  EXPECT_EQ(hits(s, "needle$"), 0u);  // row 7 went with the deleted rows
  s->delete_rows(1, 1'000'000);       // everything: no entry is inserted again
  EXPECT_EQ(hits(s, "item"), 0u);
}

TEST(SnapshotCurrencyTest, CopiesShareRecordsAndSeeEachOthersValueWrites) {
  SheetRef a = SheetRecord::create("A", "visible");
  {
    std::unique_lock write(a->lock());
    for (uint32_t r = 1; r <= 100; ++r) {
      CellValue v = CellValue::text("cell " + std::to_string(r));
      a->cell(r, 2, &v);
    }
  }
  SheetRef b = a->copy();
  EXPECT_EQ(hits(a, "^cell 9$"), 1u);
  EXPECT_EQ(hits(b, "^cell 9$"), 1u);
  {
    std::unique_lock write(b->lock());
    CellValue v = CellValue::text("changed");
    b->cell(9, 2, &v);  // the shared record
  }
  EXPECT_EQ(hits(a, "changed"), 1u);
  EXPECT_EQ(hits(b, "^cell 9$"), 0u);
}

TEST(SnapshotCurrencyTest, FrozenSheetKeepsItsSnapshot) {
  SheetRef f = random_sheet(500, 11);
  f->freeze();
  SheetRef other = random_sheet(10, 12);
  std::shared_lock read(f->lock());
  std::shared_ptr<const SheetSnapshot> first = f->search_snapshot();
  {
    std::unique_lock write(other->lock());
    CellValue v = CellValue::text("elsewhere");
    other->cell(1, 1, &v);  // advances the epoch
  }
  EXPECT_EQ(f->search_snapshot(), first);
}

// A write made somewhere leaves a sheet's snapshot in place exactly when the
// written sheet is not of its family (the sheet itself and its copies, which
// share records and so share one write epoch).
struct ElsewhereCase {
  const char* name;
  bool copy;  // the written sheet is a copy of the searched one (else another sheet)
  void (*write)(const SheetRef& target);
  size_t item_7_hits;  // in the searched sheet afterwards
};

class SnapshotElsewhereTest : public ::testing::TestWithParam<ElsewhereCase> {};

TEST_P(SnapshotElsewhereTest, OnlyWritesInTheFamilyReplaceTheSnapshot) {
  SheetRef searched = text_sheet(3000);
  SheetRef target = GetParam().copy ? searched->copy() : text_sheet(10);
  std::shared_ptr<const SheetSnapshot> before = current(searched);
  GetParam().write(target);
  std::shared_ptr<const SheetSnapshot> after = current(searched);
  if (GetParam().copy) {
    EXPECT_NE(after, before);
  } else {
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(hits(searched, "^item 7$"), GetParam().item_7_hits);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SnapshotElsewhereTest,
    ::testing::Values(ElsewhereCase{"NewCellInOtherSheet", false, add_cell, 1},
                      ElsewhereCase{"RecordWriteInOtherSheet", false, assign_held, 1},
                      ElsewhereCase{"DeleteRowsInOtherSheet", false, delete_first_row, 1},
                      ElsewhereCase{"NewCellInCopy", true, add_cell, 1},
                      ElsewhereCase{"SharedRecordWriteInCopy", true, assign_held, 0},
                      ElsewhereCase{"DeleteRowsInCopy", true, delete_first_row, 1}),
    [](const ::testing::TestParamInfo<ElsewhereCase>& p) { return std::string(p.param.name); });

// ---- loans: hits that borrow their records from a snapshot --------------------------

std::vector<uint32_t> counts(std::span<CellRecord* const> recs) {
  std::vector<uint32_t> out;
  for (const CellRecord* c : recs) out.push_back(c->use_count());
  return out;
}

// Each way a sheet lets its snapshot go repays the loans open on it: the
// records get one reference each (kept alive past their removal from the
// table), the old snapshot is freed although hits remain, and a loan closed
// before that costs the records nothing.
enum class LetGo { kRebuildAfterWrite, kSheetDropped };

class SnapshotLoanTest : public ::testing::TestWithParam<LetGo> {};

TEST_P(SnapshotLoanTest, RepaidWhenTheSheetLetsTheSnapshotGo) {
  SheetRef s = text_sheet(2000);
  std::shared_ptr<const SheetSnapshot> snap = current(s);
  ASSERT_TRUE(snap->holds_records());
  std::vector<CellRecord*> lent(snap->records().begin(), snap->records().begin() + 1500);
  std::vector<uint32_t> before = counts(lent);  // the table's and the snapshot's
  auto early = std::make_unique<SnapshotLoan>(snap, std::span(lent).first(500));
  auto kept = std::make_unique<SnapshotLoan>(snap, std::span(lent).subspan(500));
  EXPECT_EQ(counts(lent), before);  // no count per lent record
  EXPECT_FALSE(early->close());     // borrowed to the end
  EXPECT_EQ(counts(lent), before);

  std::weak_ptr<const SheetSnapshot> old = snap;
  snap.reset();
  if (GetParam() == LetGo::kRebuildAfterWrite) {
    s->delete_rows(1, 1200);  // records of the loan leave the table
    EXPECT_EQ(current(s)->size(), 800u);
  } else {
    s.reset();
  }
  EXPECT_TRUE(old.expired());  // the repaid loan no longer holds it
  for (size_t i = 500; i < lent.size(); ++i) {
    bool in_table = GetParam() == LetGo::kRebuildAfterWrite && i >= 1200;
    // The repaid hit's reference, plus the table's and the new snapshot's.
    EXPECT_EQ(lent[i]->use_count(), in_table ? 3u : 1u) << i;
    if (in_table) {
      EXPECT_EQ(lent[i]->row(), i + 1 - 1200);  // moved up by the delete
    }
  }
  EXPECT_TRUE(kept->close());  // the hits own a reference each now
  for (size_t i = 500; i < lent.size(); ++i) lent[i]->release();
}

INSTANTIATE_TEST_SUITE_P(Ways, SnapshotLoanTest,
                         ::testing::Values(LetGo::kRebuildAfterWrite, LetGo::kSheetDropped));

TEST(SnapshotLoanTest, OpenedAfterTheSnapshotWasLetGoIsRepaidAtOnce) {
  SheetRef s = text_sheet(100);
  std::shared_ptr<const SheetSnapshot> snap = current(s);
  {
    std::unique_lock write(s->lock());
    CellValue v = CellValue::integer(1);
    s->cell(1, 1, &v);  // replaces nothing: assigns the record
  }
  ASSERT_NE(current(s), snap);  // rebuilt: the old one was let go
  std::vector<CellRecord*> lent(snap->records().begin(), snap->records().end());
  std::vector<uint32_t> before = counts(lent);
  SnapshotLoan loan(snap, lent);
  for (size_t i = 0; i < lent.size(); ++i) EXPECT_EQ(lent[i]->use_count(), before[i] + 1);
  EXPECT_TRUE(loan.close());
  for (CellRecord* c : lent) c->release();
  EXPECT_EQ(counts(lent), before);
}

// Loans opened and closed on several threads while another rebuilds the
// snapshot after every write: each record ends with exactly the references
// it started with (run under ThreadSanitizer and AddressSanitizer too).
TEST(SnapshotLoanTest, ThreadsOpenAndCloseWhileTheSheetRebuilds) {
  SheetRef s = text_sheet(3000);
  std::vector<CellRef> all;
  {
    std::shared_lock read(s->lock());
    for (CellRecord* c : s->search_snapshot()->records()) all.push_back(CellRef::share(c));
  }
  std::vector<uint32_t> start;
  for (const CellRef& c : all) start.push_back(c->use_count());
  std::atomic<bool> done{false};
  std::vector<std::thread> borrowers;
  for (int t = 0; t < 3; ++t) {
    borrowers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!done.load()) {
        std::shared_ptr<const SheetSnapshot> snap = current(s);
        size_t from = rng() % 2000;
        std::span<CellRecord* const> recs = snap->records().subspan(from, 500);
        std::vector<CellRecord*> mine(recs.begin(), recs.end());
        SnapshotLoan loan(std::move(snap), mine);
        std::this_thread::yield();
        if (loan.close())
          for (CellRecord* c : mine) c->release();
      }
    });
  }
  for (int k = 0; k < 200; ++k) {
    {
      std::unique_lock write(s->lock());
      CellValue v = CellValue::integer(k);
      s->cell(1 + static_cast<uint32_t>(k) % 3000, 1, &v);
    }
    current(s);
  }
  done = true;
  for (std::thread& t : borrowers) t.join();
  std::vector<uint32_t> end;
  for (const CellRef& c : all) end.push_back(c->use_count());
  EXPECT_EQ(end, start);
}

}  // namespace
}  // namespace qm
