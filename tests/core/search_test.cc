/*
 * Checks the cell and sheet searches against plain sequential loops, over sequence sizes placed
 * around kSerialScanLimit and multiples of kPieceSize and under one, two or eight workers. Random
 * sequences mix texts, numbers, integers, booleans, date-times and empty values, with repeated
 * handles and read-only records, and each search result is compared to a reference loop by record
 * identity and order. Table-driven tests then cover trimming, caseless regex, error offsets,
 * anchor bands, rectangle order and sheet lookups. The last tests cover a concurrent writer, a
 * forked child, and views built from raw pointers. Parallel bodies run inside with_workers so the
 * pool cap and the TBB arena agree.
 */
#include "core/search.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/pattern.h"
#include "core/pool.h"
#include "core/text.h"

namespace qm {
namespace {

using pool::kPieceSize;
using pool::kSerialScanLimit;

// Position meaning "no hit": the all-ones size_t, which no real index reaches, so it compares
// directly with index_in and ref_first results.
constexpr size_t kNone = static_cast<size_t>(-1);

// Builds a new record behind a shared handle in one call; tests that need two records at one
// coordinate call it twice and get two distinct records.
CellRef cell(uint32_t row, uint16_t col, CellValue v) {
  return make_ref<CellRecord>(row, col, std::move(v));
}
CellRef text_cell(uint32_t row, uint16_t col, std::string_view t) {
  return cell(row, col, CellValue::text(t));
}

// Reads the value text under the record's read lock, so it can run beside the concurrency test's
// writer. The reference predicates compare against this text for every kind, so searches must
// treat numbers, booleans and dates through the same text (5.0 reads as "5" in the string cases).
std::string text_of(const CellRef& c) {
  ReadLock read(c->lock());
  return value_text_string(c->value());
}

// Reduces handles to record pointers so results compare by identity, not by value; a repeated
// handle stays repeated, so a search must report it as often as it appears.
std::vector<const CellRecord*> records(const std::vector<CellRef>& v) {
  std::vector<const CellRecord*> out;
  for (const CellRef& c : v) out.push_back(c.get());
  return out;
}

// Turns a hit into its position by subtracting the view's data() pointer, so the hit must point
// into that same view's storage; null becomes kNone to line up with ref_first.
size_t index_in(CellHit hit, CellView seq) {
  return hit == nullptr ? kNone : static_cast<size_t>(hit - seq.data());
}

// Runs f with at most `workers` threads: an arena of that size (so "many"
// means more participants than the machine has cores) and a matching cap.
template <class F>
void with_workers(size_t workers, F&& f) {
  // Declared before the arena, so it is destroyed after it and the cap holds for the whole execute
  // call.
  pool::WorkerLimit limit(workers);
  tbb::task_arena arena(static_cast<int>(workers));
  // Work the pool spawns from inside f runs in this arena, so it never gets more than `workers`
  // threads.
  arena.execute(f);
}

// ---- sequential references --------------------------------------------------------

// Straightforward scans over the sequence, one record at a time.
template <class Pred>
size_t ref_first(CellSpan seq, Pred pred) {
  // Returns the index of the first record pred accepts, or kNone when none does or the sequence is
  // empty.
  for (size_t i = 0; i < seq.size(); ++i)
    if (pred(seq[i])) return i;
  return kNone;
}

// Keeps every accepted record in sequence order, once per position, so a handle listed twice
// appears twice.
template <class Pred>
std::vector<const CellRecord*> ref_filter(CellSpan seq, Pred pred) {
  std::vector<const CellRecord*> out;
  for (const CellRef& c : seq)
    if (pred(c)) out.push_back(c.get());
  return out;
}

// Matches a pattern, with the cell searches' "(?i)" prefix, against a text.
struct RefRegex {
  // Compiles with the prefix flag set, as the searches do; value() is taken unchecked, and every
  // pattern handed in is one the search side also reports as ok.
  explicit RefRegex(std::string_view regex) : pattern(Pattern::compile(regex, true).value()) {}
  bool operator()(const CellRef& c) {
    // A new matcher per record, so one RefRegex can be passed by std::ref and carries no match
    // state from one record to the next.
    Pattern::Matcher m(pattern);
    return m.matches(text_of(c));
  }
  Pattern pattern;
};

// The anchor scan, written out plainly: the positions of the markers.
std::vector<size_t> ref_anchors(std::string_view before, std::string_view after, CellSpan seq) {
  // A closed/open state machine. While closed, only the before pattern is tried and a hit opens;
  // while open, only the after pattern is tried and a hit closes. Each switch records its
  // position. For rows x, Begin, x, End, x, Begin, End this gives positions 1, 3, 5, 6, and a
  // record matching both patterns opens when closed and closes when open.
  RefRegex is_before(before), is_after(after);
  std::vector<size_t> out;
  bool open = false;
  for (size_t i = 0; i < seq.size(); ++i) {
    if (!open && is_before(seq[i])) {
      open = true;
      out.push_back(i);
    } else if (open && is_after(seq[i])) {
      open = false;
      out.push_back(i);
    }
  }
  return out;
}

// ---- random search sequences ------------------------------------------------------

CellValue random_value(std::mt19937& rng) {
  // Texts with leading and trailing blanks, other cases, longer and shorter words, empty and blank
  // values, non-ASCII letters, a long text, texts that look like numbers, and one marked as not
  // UTF-8, so the trim and caseless rules are all exercised.
  static const char* const kTexts[] = {
      "Total",  "  Total", "Total\t", "total", "Totals", "Subtotal", "",     " ",
      "\xC2\xA0Total\xE3\x80\x80",  // NBSP ... IDEOGRAPHIC SPACE
      "Begin",  "End",     "Ünïcödé", "ÉTÉ",   "a long text that is stored outside the value",
      "5",      "2.5",     "x",       "\xFF\xFE not UTF-8"};
  static const char* const kRare[] = {"Needle", "begin end"};
  // k in 0..99 picks the kind with fixed shares: 40 common texts, 1 rare text, 19 doubles, 15
  // integers, 8 booleans, 8 date-times and 9 empty values.
  std::uniform_int_distribution<int> kind(0, 99);
  int k = kind(rng);
  if (k < 40) return CellValue::text(kTexts[rng() % std::size(kTexts)]);
  // The rare texts give "Needle" and "begin end" few hits, so first-match and anchor searches meet
  // sparse and often late hits.
  if (k < 41) return CellValue::text(kRare[rng() % std::size(kRare)]);
  if (k < 60) {
    // Edge doubles: negative zero, NaN, both infinities, very large and very small magnitudes, and
    // a negative fraction; the equivalence test searches for "-0", "NaN", " -inf" and "-12.75"
    // among these.
    static const double kNumbers[] = {5.0,  2.5,  -0.0, 1e23, 0.1, -12.75, 1e-7, 42.0,
                                      NAN, INFINITY, -INFINITY};
    return CellValue::number(kNumbers[rng() % std::size(kNumbers)]);
  }
  // Integers from -100 to 99, so both signs and zero occur.
  if (k < 75) return CellValue::integer(static_cast<int32_t>(rng() % 200) - 100);
  if (k < 83) return CellValue::boolean(rng() % 2 == 0);
  if (k < 91) {
    // Only the second (0..59) and a zero-or-half-second fraction vary, which gives texts such as
    // the "2024-03-05 07:08:01.500" the equivalence test looks for. The fields are all valid, so
    // the result is dereferenced unchecked.
    DateTime::Fields f{2024, 3, 5, 7, 8, static_cast<uint8_t>(rng() % 60),
                       static_cast<uint32_t>(rng() % 2) * 500'000'000u};
    return CellValue::datetime(*DateTime::from_fields(f));
  }
  return CellValue::empty();
}

// n handles in no particular row order: about one in ten repeats an earlier
// handle, and coordinates collide often (few rows, eight columns). About
// half the records are read-only (as adapted ones are), which the scans
// read without their lock: both kinds must search alike.
std::vector<CellRef> random_sequence(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // n/16 + 3 rows by 8 columns keeps coordinates crowded: n = 17 gives 4 rows, so 32 coordinates
  // for 17 records, and n = 20,000 gives 1,253 rows.
  uint32_t rows = static_cast<uint32_t>(n / 16 + 3);
  std::vector<CellRef> seq;
  seq.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The i > 0 guard keeps rng() % i from dividing by zero on the first record.
    if (i > 0 && rng() % 10 == 0) {
      // Pushes the same handle again, not a copy, so one record sits at two positions and every
      // scan must report it at both.
      seq.push_back(seq[rng() % i]);
      continue;
    }
    seq.push_back(cell(1 + static_cast<uint32_t>(rng() % rows),
                       1 + static_cast<uint16_t>(rng() % 8), random_value(rng)));
    if (rng() % 2 == 0) seq.back()->make_read_only();
  }
  return seq;
}

// ---- the pool shapes -------------------------------------------------------------

struct ShapeCase {
  // Thread cap handed to with_workers.
  size_t workers;
  // Number of records or items in the sequence under test.
  size_t size;
};

class PoolShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// The first-match shape returns the first hit whichever piece it lies in and
// however many hits follow it; collect keeps every item in order.
TEST_P(PoolShapeTest, SameAsSequential) {
  // Hit positions cover the two ends, the first piece boundary, the middle and n itself, where
  // nothing should be found.
  const ShapeCase& c = GetParam();
  with_workers(c.workers, [&] {
    const size_t n = c.size;
    std::vector<size_t> firsts = {0, 1, kPieceSize - 1, kPieceSize, kPieceSize + 1, n / 2,
                                  n - 1, n};
    for (size_t first : firsts) {
      // Skips empty inputs and boundary positions past the end when n is smaller than a piece.
      if (n == 0 || first > n) continue;
      // Hits at `first` and at every seventh position after it.
      auto hit = [first](size_t i) { return i >= first && (i - first) % 7 == 0; };
      // The callback scans [b, e) and returns the first hit there, or e for none. The test expects
      // the overall result to be the smallest hit even when later pieces also hit.
      std::optional<size_t> got = pool::first_match(n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          if (hit(i)) return i;
        return e;
      });
      // Hits continue every seven positions after `first`, often in later pieces, yet only `first`
      // may come back.
      if (first < n) {
        ASSERT_TRUE(got.has_value()) << first;
        EXPECT_EQ(*got, first);
      } else {
        // first == n puts no hit inside the sequence.
        EXPECT_FALSE(got.has_value());
      }
    }
    std::vector<size_t> items(n);
    // v = 3i is odd exactly when i is odd, so half the items pass the filter.
    for (size_t i = 0; i < n; ++i) items[i] = i * 3;
    std::vector<size_t> odd = pool::filter<size_t>(items, [](size_t v) { return v % 2 == 1; });
    std::vector<size_t> expect;
    for (size_t v : items)
      if (v % 2 == 1) expect.push_back(v);
    EXPECT_EQ(odd, expect);
    std::vector<std::string> mapped =
        pool::filter_map<std::string>(std::span<const size_t>(items), [](size_t v) {
          return v % 5 == 0 ? std::optional<std::string>(std::to_string(v)) : std::nullopt;
        });
    std::vector<std::string> expect_mapped;
    for (size_t v : items)
      if (v % 5 == 0) expect_mapped.push_back(std::to_string(v));
    EXPECT_EQ(mapped, expect_mapped);
    // A predicate that never holds gives nullopt for any n, including zero.
    EXPECT_EQ(pool::find_first<size_t>(items, [](size_t) { return false; }), std::nullopt);
  });
}

// Nine sizes times three worker counts, 27 cases: empty, one, just below, at and above
// kSerialScanLimit, around three pieces, and one large size.
std::vector<ShapeCase> shape_cases() {
  std::vector<ShapeCase> out;
  for (size_t w : {1, 2, 8})
    for (size_t n : {size_t{0}, size_t{1}, kSerialScanLimit - 1, kSerialScanLimit,
                     kSerialScanLimit + 1, 3 * kPieceSize - 1, 3 * kPieceSize,
                     3 * kPieceSize + 1, size_t{50'000}})
      out.push_back({w, n});
  return out;
}

// Names cases like "w2_n50000" so a failing shape shows in the test name.
std::string shape_name(const ::testing::TestParamInfo<ShapeCase>& info) {
  return "w" + std::to_string(info.param.workers) + "_n" + std::to_string(info.param.size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolShapeTest, ::testing::ValuesIn(shape_cases()), shape_name);

// Inside the block the cap alone sets the count to one, with no arena; with_workers then gives
// two.
TEST(PoolTest, WorkerLimitCapsWorkerCount) {
  {
    pool::WorkerLimit one(1);
    EXPECT_EQ(pool::worker_count(), 1u);
  }
  with_workers(2, [] { EXPECT_EQ(pool::worker_count(), 2u); });
}

// ---- every operation against its reference ------------------------------------

class SearchEquivalenceTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SearchEquivalenceTest, SameAsSequentialReference) {
  const ShapeCase& p = GetParam();
  // The seed depends only on size, so all worker counts for one size search the same sequence and
  // must give the same answer.
  std::vector<CellRef> owned = random_sequence(p.size, static_cast<uint32_t>(p.size * 31 + 7));
  // The view borrows `owned`, which must outlive every search below.
  CellSpan seq(owned);
  with_workers(p.workers, [&] {
    for (const char* text : {"Total", "  Total ", "", "5", "true", "Needle", "absent", "NaN",
                             " -inf", "2024-03-05 07:08:01.500", "-12.75", "false", "-0"}) {
      // Both the search text and each record's text are trimmed of Unicode space and then compared
      // exactly, case included.
      std::string want(trim_unicode_space(text));
      auto pred = [&](const CellRef& c) { return trim_unicode_space(text_of(c)) == want; };
      // Both the first position and the full ordered list of records must equal the loop's
      // results.
      EXPECT_EQ(index_in(find_cell_by_str(text, seq), seq), ref_first(seq, pred)) << text;
      EXPECT_EQ(records(find_cells_by_str(text, seq)), ref_filter(seq, pred)) << text;
    }
    // Among them patterns that only numbers, booleans, dates or empty values
    // can match, for the per-kind skip.
    for (const char* regex : {"tot", "^total$", "\\d\\.5", "^$", "é", "2024-03-05 07:08:1",
                              "needle", "^\\w+$", "t(?=o)", "nan", "^-INF", "e$", "^fal", ":",
                              "a", "\\.", "k|0", "(?-i)N", "^(?:x|-)", "\\x{212A}",
                              "needle|-12", "zz|inf", "tot|true|nan", "x(?x)|t r ue", "[5e]$",
                              "^2024-03", R"(^[\d.]+\z)", "^ne+dle$"}) {
      // One compiled reference pattern is used for all four searches of this regex.
      RefRegex pred(regex);
      Result<CellHit> first = find_cell_by_regex(regex, seq);
      ASSERT_TRUE(first.ok()) << regex;
      // std::ref hands over the same RefRegex instead of a copy of its compiled pattern.
      EXPECT_EQ(index_in(*first, seq), ref_first(seq, std::ref(pred))) << regex;
      Result<std::vector<CellRef>> all = find_cells_by_regex(regex, seq);
      ASSERT_TRUE(all.ok()) << regex;
      EXPECT_EQ(records(*all), ref_filter(seq, std::ref(pred))) << regex;

      // Despite the "cols" in its name, the expected result keeps records in rows 1..4 that match.
      auto rows = find_cells_for_cols_by_regex(regex, 4, seq);
      ASSERT_TRUE(rows.ok());
      EXPECT_EQ(records(*rows), ref_filter(seq, [&](const CellRef& c) {
                  return c->row() <= 4 && pred(c);
                })) << regex;
      // Likewise this one keeps matching records in columns 1..3.
      auto cols = find_cells_for_rows_by_regex(regex, 3, seq);
      ASSERT_TRUE(cols.ok());
      EXPECT_EQ(records(*cols), ref_filter(seq, [&](const CellRef& c) {
                  return c->column() <= 3 && pred(c);
                })) << regex;
    }
    // Same row count as random_sequence, so last_row + 1 and the (0, 0) coordinate never hold a
    // record, since rows and columns start at 1.
    uint32_t last_row = static_cast<uint32_t>(p.size / 16 + 3);
    for (std::pair<uint32_t, uint16_t> at_cell : {std::pair<uint32_t, uint16_t>{1, 1}, {3, 2},
                                                  {last_row, 8}, {last_row + 1, 1}, {0, 0}}) {
      // Named copies, not a structured binding: clang 14 cannot capture those.
      const uint32_t row = at_cell.first;
      const uint16_t col = at_cell.second;
      auto at = [&](const CellRef& c) { return c->row() == row && c->column() == col; };
      size_t expect = ref_first(seq, at);
      EXPECT_EQ(index_in(find_cell_by_coords(row, col, seq), seq), expect);
      // A value comes back exactly when a record sits at the coordinate, and it is the text of the
      // first such record in sequence order.
      std::optional<std::string> value = find_value_by_coords(row, col, seq);
      EXPECT_EQ(value.has_value(), expect != kNone);
      if (value) {
        EXPECT_EQ(*value, text_of(seq[expect]));
      }
    }
    // Dollar signs are accepted; the letter gives column 3 and the digits row 2.
    Result<CellHit> by_letter = find_cell_by_letter("$c$2", seq);
    ASSERT_TRUE(by_letter.ok());
    EXPECT_EQ(index_in(*by_letter, seq), ref_first(seq, [](const CellRef& c) {
                return c->row() == 2 && c->column() == 3;
              }));
    for (std::pair<uint32_t, uint32_t> span : {std::pair<uint32_t, uint32_t>{3, 3},
                                               {2, last_row / 2}, {5, 3}}) {
      const uint32_t lo = span.first, hi = span.second;
      EXPECT_EQ(records(find_cells_range_rows(lo, hi, seq)), ref_filter(seq, [&](const CellRef& c) {
                  return lo <= c->row() && c->row() <= hi;
                }));
    }
    for (std::pair<uint16_t, uint16_t> span : {std::pair<uint16_t, uint16_t>{2, 2}, {3, 7}, {6, 1}}) {
      const uint16_t lo = span.first, hi = span.second;
      EXPECT_EQ(records(find_cells_range_cols(lo, hi, seq)), ref_filter(seq, [&](const CellRef& c) {
                  return lo <= c->column() && c->column() <= hi;
                }));
    }
    // The lists are unordered and repeat 5 and 3; the expectation walks the sequence, so each
    // matching record comes once, in sequence order.
    const uint32_t rows_list[] = {5, 1, 5, 2};
    const uint16_t cols_list[] = {3, 1, 3};
    std::vector<std::string> expect_values;
    for (const CellRef& c : seq)
      if (c->column() == 2 && (c->row() == 1 || c->row() == 2 || c->row() == 5))
        expect_values.push_back(text_of(c));
    EXPECT_EQ(find_values_by_col_rows(2, rows_list, seq), expect_values);
    expect_values.clear();
    for (const CellRef& c : seq)
      if (c->row() == 2 && (c->column() == 1 || c->column() == 3))
        expect_values.push_back(text_of(c));
    EXPECT_EQ(find_values_by_row_cols(2, cols_list, seq), expect_values);

    for (auto [before, after] : {std::pair<const char*, const char*>{"^begin", "end$"},
                                 {"needle", "^x$"}, {"^5$", "^5$"}}) {
      std::vector<size_t> anchors = ref_anchors(before, after, seq);
      auto multi = find_cells_multi_regex(before, after, seq);
      ASSERT_TRUE(multi.ok());
      std::vector<const CellRecord*> expect_markers;
      for (size_t i : anchors) expect_markers.push_back(seq[i].get());
      EXPECT_EQ(records(*multi), expect_markers) << before;
      auto between = find_cells_between_regex(before, after, seq);
      ASSERT_TRUE(between.ok());
      std::vector<const CellRecord*> expect_band;
      // The band covers rows from the first marker's row to the second marker's row inclusive, or
      // has no upper bound with a single marker. It selects by row value, not position: markers at
      // rows 2 and 5 select every record in rows 2 to 5, wherever they lie in the sequence.
      if (!anchors.empty()) {
        uint32_t lo = seq[anchors[0]]->row();
        uint32_t hi = anchors.size() > 1 ? seq[anchors[1]]->row() : UINT32_MAX;
        expect_band = ref_filter(seq, [&](const CellRef& c) {
          return lo <= c->row() && c->row() <= hi;
        });
      }
      EXPECT_EQ(records(*between), expect_band) << before;
    }

    // Membership is judged by rect.contains for both sides, so the test relies on no particular
    // bounds beyond what contains says.
    CellRect rect{2, last_row / 2 + 1, 2, 5};
    std::vector<CellRef> selected = select_range(seq, rect);
    std::vector<std::pair<uint64_t, const CellRecord*>> expect_rect;
    for (const CellRef& c : seq)
      if (rect.contains(c->row(), c->column())) expect_rect.emplace_back(c->key(), c.get());
    // Records sharing a coordinate may come in any order: compare the keys
    // in order and the records as a set.
    std::vector<std::pair<uint64_t, const CellRecord*>> got_rect;
    for (const CellRef& c : selected) got_rect.emplace_back(c->key(), c.get());
    // The result must come sorted by key, with equal keys allowed side by side.
    for (size_t i = 1; i < got_rect.size(); ++i)
      EXPECT_LE(got_rect[i - 1].first, got_rect[i].first);
    std::sort(expect_rect.begin(), expect_rect.end());
    std::sort(got_rect.begin(), got_rect.end());
    EXPECT_EQ(got_rect, expect_rect);
  });
}

// Eight sizes times three worker counts, 24 cases, including a small irregular size of 17.
std::vector<ShapeCase> equivalence_cases() {
  std::vector<ShapeCase> out;
  for (size_t w : {1, 2, 8})
    for (size_t n : {size_t{0}, size_t{1}, size_t{17}, kSerialScanLimit - 1, kSerialScanLimit,
                     kSerialScanLimit + 1, 3 * kPieceSize + 1, size_t{20'000}})
      out.push_back({w, n});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SearchEquivalenceTest, ::testing::ValuesIn(equivalence_cases()),
                         shape_name);

// A hit placed in a late piece, behind a sequence that otherwise never
// matches, is found by every worker count (the skip of later pieces must not
// skip earlier ones).
TEST(SearchTest, FirstMatchInLatePiece) {
  // Each worker count rebuilds the sequence, so hits from an earlier count do not carry over.
  for (size_t workers : {1, 2, 8}) {
    std::vector<CellRef> seq;
    // Ten pieces of the same non-matching text, all at coordinate (1, 1), so no search hits by
    // accident.
    for (size_t i = 0; i < 10 * kPieceSize; ++i) seq.push_back(text_cell(1, 1, "hay"));
    // Positions go from late to early and earlier plants are not removed, so each new position
    // lies in front of hits left in later pieces, and the search must still return the new one.
    for (size_t pos : {9 * kPieceSize + 3, 4 * kPieceSize, kPieceSize - 1}) {
      seq[pos] = text_cell(2, 2, "Needle");
      // A second hit right after it; for kPieceSize - 1 this one starts the next piece.
      seq[pos + 1] = text_cell(2, 2, "Needle");
      with_workers(workers, [&] {
        EXPECT_EQ(index_in(find_cell_by_str("Needle", seq), seq), pos);
        EXPECT_EQ(index_in(find_cell_by_coords(2, 2, seq), seq), pos);
        Result<CellHit> r = find_cell_by_regex("^needle$", seq);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(index_in(*r, seq), pos);
      });
    }
  }
}

// ---- edge cases ------------------------------------------------------------------

struct StrCase {
  const char* name;
  CellValue value;
  const char* find;
  bool found;
};

TEST(SearchTest, FindByStrTrimsAndComparesExactly) {
  // "5.0" misses a number whose text is "5", so numbers are compared by their text, not by numeric
  // value. Empty values match an empty or all-blank search because both sides are trimmed.
  const StrCase cases[] = {
      {"plain", CellValue::text("Total"), "  Total ", true},
      {"leading blank", CellValue::text(" Total"), "  Total ", true},
      {"trailing tab", CellValue::text("Total\t"), "  Total ", true},
      {"unicode spaces", CellValue::text("\xC2\xA0Total\xE2\x80\xA8"), "Total", true},
      {"lower case", CellValue::text("total"), "  Total ", false},
      {"longer word", CellValue::text("Totals"), "  Total ", false},
      {"inner space kept", CellValue::text("To tal"), "Total", false},
      {"number 5.0 as 5", CellValue::number(5.0), "5", true},
      {"number 5.0 not as 5.0", CellValue::number(5.0), "5.0", false},
      {"boolean", CellValue::boolean(true), "true", true},
      {"boolean case", CellValue::boolean(true), "TRUE", false},
      {"empty by empty", CellValue::empty(), "", true},
      {"empty by blanks", CellValue::empty(), " \t", true},
      {"blank text by empty", CellValue::text(" \xE3\x80\x80"), "", true},
      {"integer", CellValue::integer(-12), "-12", true},
  };
  for (const StrCase& c : cases) {
    // A decoy sits first, so a hit can only be the record under test.
    std::vector<CellRef> seq = {text_cell(9, 9, "other"), cell(1, 1, c.value)};
    EXPECT_EQ(find_cell_by_str(c.find, seq) != nullptr, c.found) << c.name;
    // The list search must agree, with one result or none.
    EXPECT_EQ(find_cells_by_str(c.find, seq).size(), c.found ? 1u : 0u) << c.name;
  }
}

struct RegexCase {
  const char* regex;
  const char* text;
  bool found;
};

TEST(SearchTest, FindByRegexIgnoresCaseAndIsUnanchored) {
  const RegexCase cases[] = {
      {"^total$", "TOTAL", true},
      {"tot", "Subtotal", true},
      {"^tot", "Subtotal", false},
      {"été", "ÉTÉ", true},          // caseless beyond ASCII
      {"^\\w+$", "Ünïcödé", true},    // Unicode classes
      {"(?-i)^total$", "TOTAL", false},  // the pattern may turn case back on
      {"^$", "", true},
      {"b", "\xFF" "abc", false},     // invalid UTF-8: no match, no crash
      {"(?<=sub)total", "SUBTOTAL", true},
      {"(a)\\1", "xAAy", true},
  };
  for (const RegexCase& c : cases) {
    // A single record per case, so found means that record matched.
    std::vector<CellRef> seq = {text_cell(1, 1, c.text)};
    Result<CellHit> r = find_cell_by_regex(c.regex, seq);
    ASSERT_TRUE(r.ok()) << c.regex;
    EXPECT_EQ(*r != nullptr, c.found) << c.regex << " on " << c.text;
  }
  // Non-text values are matched through their value text.
  std::vector<CellRef> seq = {cell(1, 1, CellValue::number(0.1)), cell(1, 2, CellValue::boolean(false))};
  Result<std::vector<CellRef>> r = find_cells_by_regex("^(0\\.1|FALSE)$", seq);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
}

TEST(SearchTest, InvalidPatternsAreReportedWithOffsets) {
  std::vector<CellRef> seq = {text_cell(1, 1, "(")};
  // The pattern text is "(" and so is the record; the error comes from compiling, before any
  // record is read.
  Result<std::vector<CellRef>> all = find_cells_by_regex("(", seq);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.status().code(), ErrorCode::kPattern);
  // The offset counts the four characters of the "(?i)" prefix.
  EXPECT_EQ(all.status().message(), "missing closing parenthesis at offset 5");
  // "a[" is two characters plus the four of the prefix, which gives offset 6.
  Result<CellHit> first = find_cell_by_regex("a[", seq);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.status().message(), "missing terminating ] for character class at offset 6");
  EXPECT_FALSE(find_cells_for_cols_by_regex("(", 1, seq).ok());
  EXPECT_FALSE(find_cells_for_rows_by_regex("(", 1, seq).ok());

  // Both anchor patterns invalid: the before pattern's error is reported.
  for (auto [before, after, expect] :
       {std::tuple<const char*, const char*, const char*>{
            "(", "a[", "missing closing parenthesis at offset 5"},
        {"ok", "a[", "missing terminating ] for character class at offset 6"}}) {
    auto multi = find_cells_multi_regex(before, after, seq);
    ASSERT_FALSE(multi.ok());
    EXPECT_EQ(multi.status().message(), expect);
    auto between = find_cells_between_regex(before, after, seq);
    ASSERT_FALSE(between.ok());
    EXPECT_EQ(between.status().message(), expect);
  }
}

TEST(PatternTest, CompilesWithAndWithoutPrefix) {
  // false leaves out the "(?i)" prefix, so matching is case-sensitive and error offsets count the
  // pattern alone, as the offset 1 below shows.
  Result<Pattern> sensitive = Pattern::compile("^a", false);
  ASSERT_TRUE(sensitive.ok());
  Pattern::Matcher m = sensitive->matcher();
  EXPECT_TRUE(m.matches("alpha"));
  EXPECT_FALSE(m.matches("Alpha"));
  Result<Pattern> bad = Pattern::compile("(", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "missing closing parenthesis at offset 1");
  // A pattern that is not valid UTF-8 is refused as a kPattern error, not compiled.
  Result<Pattern> invalid_utf8 = Pattern::compile("\xFF", true);
  ASSERT_FALSE(invalid_utf8.ok());
  EXPECT_EQ(invalid_utf8.status().code(), ErrorCode::kPattern);
}

struct AlphabetCase {
  const char* regex;
  const char* alphabet;
  bool may_match;
};

// may_match_over may say "may" too often, never "cannot" wrongly: every case
// marked true has a subject over its alphabet that the pattern matches.
TEST(PatternTest, MayMatchOverAlphabets) {
  // "nan" needs "N" from the alphabet under caseless matching; "x|1" can take the "1" branch; "a?"
  // and "^$" match the empty subject, which an empty alphabet still allows, while "a" cannot.
  const AlphabetCase cases[] = {
      {"total", "0123456789.-Nainf", false},
      {"nan", "0123456789.-Nainf", true},  // "(?i)" makes NaN reachable
      {"x|1", "0123456789", true},
      {"[xy]z", "0123456789", false},
      {"^$", "", true},
      {"a?", "", true},
      {"a", "", false},
      {"\\x{212A}", "k", true},  // the Kelvin sign matches k without case
      {"\\x{17F}", "s", true},   // and the long s matches s
  };
  for (const AlphabetCase& c : cases) {
    Result<Pattern> p = Pattern::compile(c.regex, true);
    ASSERT_TRUE(p.ok()) << c.regex;
    // Only the two answers the rule allows are checked per case: "cannot" for false cases and
    // "may" for true ones.
    if (!c.may_match) {
      EXPECT_FALSE(p->may_match_over(c.alphabet)) << c.regex;
    } else {
      EXPECT_TRUE(p->may_match_over(c.alphabet)) << c.regex;
    }
  }
}

// A pattern that backtracks exponentially gives up on the hopeless subject
// (counted as no match) and the search goes on to the next record.
TEST(SearchTest, CatastrophicPatternEndsAsNoMatch) {
  // Forty a's and a b make "(a+)+$" backtrack exponentially before it fails.
  std::string hopeless(40, 'a');
  hopeless += 'b';
  std::vector<CellRef> seq = {text_cell(1, 1, hopeless), text_cell(2, 1, "aaa"),
                              text_cell(3, 1, hopeless)};
  // Hopeless records on both sides of "aaa" show that giving up on one record neither fails the
  // search nor stops the later records from being tried.
  Result<std::vector<CellRef>> r = find_cells_by_regex("(a+)+$", seq);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].get(), seq[1].get());
}

// Long subjects that need more than PCRE2's default JIT stack still match.
TEST(PatternTest, LongSubjectGetsABiggerJitStack) {
  Result<Pattern> p = Pattern::compile("^(?:a|b)*c$", true);
  ASSERT_TRUE(p.ok());
  // 200,000 a's then c, matched through a repeated group.
  std::string subject(200'000, 'a');
  subject += 'c';
  Pattern::Matcher m = p->matcher();
  EXPECT_TRUE(m.matches(subject));
}

TEST(SearchTest, CoordinatesLettersAndValues) {
  std::vector<CellRef> seq = {
      text_cell(1, 1, "a"),  cell(3, 2, CellValue::integer(-12)), text_cell(3, 2, "second"),
      cell(4, 4, CellValue::empty()),
  };
  // Two records share (3, 2), and the earlier one in sequence order, the integer, wins.
  EXPECT_EQ(index_in(find_cell_by_coords(3, 2, seq), seq), 1u);  // first in sequence order
  Result<CellHit> letter = find_cell_by_letter("$b$3", seq);
  ASSERT_TRUE(letter.ok());
  EXPECT_EQ(index_in(*letter, seq), 1u);
  // A letter with no row, digits with no column, and an empty string are all refused with kLetter.
  for (const char* refused : {"B", "12", ""}) {
    Result<CellHit> r = find_cell_by_letter(refused, seq);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.status().code(), ErrorCode::kLetter);
  }
  // The value is the integer's text, from the first record at the coordinate.
  EXPECT_EQ(find_value_by_coords(3, 2, seq), std::optional<std::string>("-12"));
  // An empty value gives an empty string, while an absent coordinate gives nullopt.
  EXPECT_EQ(find_value_by_coords(4, 4, seq), std::optional<std::string>(""));
  EXPECT_EQ(find_value_by_coords(5, 5, seq), std::nullopt);
}

TEST(SearchTest, RangesBoundsAndValueLookups) {
  std::vector<CellRef> seq;
  // Twelve rows by three columns, 36 records, all matching "match".
  for (uint32_t r = 1; r <= 12; ++r)
    for (uint16_t c = 1; c <= 3; ++c) seq.push_back(text_cell(r, c, "match"));
  EXPECT_EQ(find_cells_range_rows(3, 3, seq).size(), 3u);
  EXPECT_TRUE(find_cells_range_rows(5, 3, seq).empty());
  EXPECT_TRUE(find_cells_range_cols(3, 1, seq).empty());
  // Rows 1..10 times three columns gives 30.
  auto upto10 = find_cells_for_cols_by_regex("match", 10, seq);
  ASSERT_TRUE(upto10.ok());
  EXPECT_EQ(upto10->size(), 30u);
  for (const CellRef& c : *upto10) EXPECT_LE(c->row(), 10u);
  // Columns 1..2 times twelve rows gives 24.
  auto upto2 = find_cells_for_rows_by_regex("match", 2, seq);
  ASSERT_TRUE(upto2.ok());
  EXPECT_EQ(upto2->size(), 24u);

  // Sequence order, one text per record, whatever the list's order and repeats.
  std::vector<CellRef> lookup = {text_cell(1, 2, "Alpha"), cell(5, 2, CellValue::number(7.0))};
  const uint32_t rows[] = {5, 1, 5};
  // Rows 5, 1, 5 give "Alpha" (row 1) then "7" (row 5), each once, and 7.0 reads as "7".
  EXPECT_EQ(find_values_by_col_rows(2, rows, lookup), (std::vector<std::string>{"Alpha", "7"}));
  const uint16_t cols[] = {2, 2};
  EXPECT_EQ(find_values_by_row_cols(5, cols, lookup), (std::vector<std::string>{"7"}));
  // An empty column list gives no values.
  EXPECT_TRUE(find_values_by_row_cols(5, std::span<const uint16_t>(), lookup).empty());
}

struct AnchorCase {
  const char* name;
  std::vector<std::pair<uint32_t, const char*>> cells;  // (row, text) in sequence order
  const char* before;
  const char* after;
  std::vector<size_t> markers;  // positions returned by find_cells_multi_regex
  std::vector<size_t> band;     // positions returned by find_cells_between_regex
};

TEST(SearchTest, AnchorScansAndBands) {
  // Traces: "start only" opens at row 4 and has no upper bound, so rows 4, 7 and 900 form the
  // band. In "inverted", the markers at rows 9 then 2 give lo above hi and an empty band. A
  // leading End, or a second Begin while open, is skipped because the closed state tries only the
  // before pattern and the open state only the after pattern.
  const AnchorCase cases[] = {
      {"two pairs",
       {{1, "x"}, {2, "Begin"}, {3, "x"}, {5, "End"}, {6, "x"}, {8, "Begin"}, {9, "End"}},
       "Begin", "End", {1, 3, 5, 6}, {1, 2, 3}},
      {"start only: band without upper limit",
       {{1, "x"}, {4, "begin"}, {7, "x"}, {900, "x"}}, "Begin", "End", {1}, {1, 2, 3}},
      {"end without start", {{1, "End"}, {2, "x"}}, "Begin", "End", {}, {}},
      {"end before every start is ignored",
       {{1, "End"}, {2, "Begin"}, {3, "x"}, {4, "End"}}, "Begin", "End", {1, 3}, {1, 2, 3}},
      {"start and end in one row", {{2, "x"}, {3, "Begin"}, {3, "End"}, {4, "x"}}, "Begin",
       "End", {1, 2}, {1, 2}},
      {"matching both: start when closed, end when open",
       {{1, "BE"}, {2, "x"}, {3, "BE"}, {4, "BE"}}, "B", "E", {0, 2, 3}, {0, 1, 2}},
      {"inverted band is empty", {{9, "Begin"}, {2, "End"}, {5, "x"}}, "Begin", "End", {0, 1},
       {}},
      {"start again while open is only an end candidate",
       {{1, "Begin"}, {2, "Begin"}, {3, "End"}}, "Begin", "End", {0, 2}, {0, 1, 2}},
      {"empty sequence", {}, "Begin", "End", {}, {}},
  };
  for (const AnchorCase& c : cases) {
    std::vector<CellRef> seq;
    // Every record is in column 1, so only rows and texts matter.
    for (auto [row, text] : c.cells) seq.push_back(text_cell(row, 1, text));
    // Maps each returned record back to its position by pointer; records here are all distinct, so
    // each maps to one position.
    auto positions = [&](const std::vector<CellRef>& got) {
      std::vector<size_t> out;
      for (const CellRef& g : got)
        for (size_t i = 0; i < seq.size(); ++i)
          if (seq[i].get() == g.get()) out.push_back(i);
      return out;
    };
    auto multi = find_cells_multi_regex(c.before, c.after, seq);
    ASSERT_TRUE(multi.ok()) << c.name;
    EXPECT_EQ(positions(*multi), c.markers) << c.name;
    auto between = find_cells_between_regex(c.before, c.after, seq);
    ASSERT_TRUE(between.ok()) << c.name;
    EXPECT_EQ(positions(*between), c.band) << c.name;
  }
}

TEST(SearchTest, EmptySequenceFindsNothing) {
  CellSpan none;
  EXPECT_EQ(find_cell_by_str("", none), nullptr);
  EXPECT_TRUE(find_cells_by_str("", none).empty());
  // An empty pattern compiles, and an empty sequence still gives null, not an error.
  EXPECT_EQ(*find_cell_by_regex("", none), nullptr);
  EXPECT_TRUE(find_cells_by_regex("", none)->empty());
  EXPECT_EQ(find_cell_by_coords(1, 1, none), nullptr);
  EXPECT_EQ(find_value_by_coords(1, 1, none), std::nullopt);
  // "A1" without dollar signs is accepted, unlike "B" earlier.
  EXPECT_EQ(*find_cell_by_letter("A1", none), nullptr);
  EXPECT_TRUE(find_cells_range_rows(0, UINT32_MAX, none).empty());
  EXPECT_TRUE(find_cells_multi_regex("", "", none)->empty());
  EXPECT_TRUE(find_cells_between_regex("", "", none)->empty());
  EXPECT_TRUE(select_range(none, CellRect{}).empty());
}

TEST(SearchTest, SelectRangeSortsByRowThenColumn) {
  // Row 2,000,000, column 16385 and row 0 sit outside the default rectangle; only the three
  // in-range records come back, ordered by row then column.
  std::vector<CellRef> cells = {text_cell(2'000'000, 1, "far"), text_cell(5, 3, "c5"),
                                text_cell(1, 3, "c1"),           text_cell(5, 1, "a5"),
                                text_cell(1, 16385, "past XFD"), text_cell(0, 1, "row 0")};
  auto texts = [](const std::vector<CellRef>& v) {
    std::vector<std::string> out;
    for (const CellRef& c : v) out.push_back(text_of(c));
    return out;
  };
  CellRect all = CellRect::with_defaults(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(texts(select_range(cells, all)), (std::vector<std::string>{"c1", "a5", "c5"}));
  // Raising only the upper row bound to 2,000,000 lets "far" in, and it sorts last.
  CellRect far = CellRect::with_defaults(std::nullopt, 2'000'000, std::nullopt, std::nullopt);
  EXPECT_EQ(texts(select_range(cells, far)),
            (std::vector<std::string>{"c1", "a5", "c5", "far"}));
  CellRect col_c = CellRect::with_defaults(std::nullopt, std::nullopt, 3, 3);
  EXPECT_EQ(texts(select_range(cells, col_c)), (std::vector<std::string>{"c1", "c5"}));
}

// ---- finder sheet searches ------------------------------------------------------

std::vector<SheetRef> sheets_named(std::initializer_list<const char*> names) {
  std::vector<SheetRef> out;
  // One new sheet record per name, in the given order.
  for (const char* n : names) out.push_back(SheetRecord::create(n, "visible"));
  return out;
}

TEST(FinderSearchTest, NamesAndPatterns) {
  std::vector<SheetRef> sheets = sheets_named({"Alpha", "Beta", "alpha"});
  auto pos = [&](const SheetRef* s) { return s == nullptr ? kNone : size_t(s - sheets.data()); };
  // Name lookup is exact and case-sensitive: "alpha" finds the third sheet, and "ALPHA" finds
  // none.
  EXPECT_EQ(pos(find_sheet_by_name("alpha", sheets)), 2u);
  EXPECT_EQ(pos(find_sheet_by_name("ALPHA", sheets)), kNone);
  // Sheet regexes get no caseless prefix: "^a" finds lowercase alpha at 2, and only an explicit
  // "(?i)" finds Alpha at 0.
  const std::pair<const char*, size_t> regex_cases[] = {
      {"^a", 2}, {"(?i)^a", 0}, {"ta", 1}, {"^z", kNone}};
  for (auto [pattern, expect] : regex_cases) {
    Result<const SheetRef*> r = find_sheet_by_regex(pattern, sheets);
    ASSERT_TRUE(r.ok()) << pattern;
    EXPECT_EQ(pos(*r), expect) << pattern;
  }
  Result<const SheetRef*> bad = find_sheet_by_regex("(", sheets);
  ASSERT_FALSE(bad.ok());
  // Offset 1 counts the pattern alone, again showing no prefix is added.
  EXPECT_EQ(bad.status().message(), "missing closing parenthesis at offset 1");

  auto names = [](const std::vector<SheetRef>& v) {
    std::vector<std::string> out;
    for (const SheetRef& s : v) out.push_back(s->name);
    return out;
  };
  const std::string with[] = {"alpha", "Beta", "Beta", "nobody"};
  // Results follow sheet order, not list order; a repeated listed name adds nothing, and unknown
  // names are ignored.
  EXPECT_EQ(names(sheets_with_names(with, sheets)), (std::vector<std::string>{"Beta", "alpha"}));
  const std::string without[] = {"Beta"};
  EXPECT_EQ(names(sheets_without_names(without, sheets)),
            (std::vector<std::string>{"Alpha", "alpha"}));
  // An empty list selects no sheets for "with" and every sheet for "without".
  EXPECT_TRUE(sheets_with_names({}, sheets).empty());
  EXPECT_EQ(sheets_without_names({}, sheets).size(), 3u);

  std::vector<SheetRef> twice = sheets_named({"Data", "Other", "Data"});
  // With duplicate names, lookup returns the first sheet while the list search returns both.
  EXPECT_EQ(find_sheet_by_name("Data", twice), &twice[0]);
  const std::string data[] = {"Data"};
  EXPECT_EQ(sheets_with_names(data, twice).size(), 2u);
  EXPECT_EQ(find_sheet_by_name("Data", SheetSpan()), nullptr);
}

// Many sheets, so the sheet searches run on the pool.
TEST(FinderSearchTest, ManySheetsMatchSequentialOrder) {
  std::vector<SheetRef> sheets;
  // Names repeat every 1,000 sheets, so each name occurs several times across pieces.
  for (size_t i = 0; i < 3 * kPieceSize; ++i)
    sheets.push_back(SheetRecord::create("S" + std::to_string(i % 1000), "visible"));
  with_workers(2, [&] {
    EXPECT_EQ(find_sheet_by_name("S999", sheets), &sheets[999]);
    Result<const SheetRef*> r = find_sheet_by_regex("^S99[89]$", sheets);
    ASSERT_TRUE(r.ok());
    // Of S998 and S999, the earlier position wins.
    EXPECT_EQ(*r, &sheets[998]);
    const std::string listed[] = {"S5"};
    std::vector<SheetRef> got = sheets_with_names(listed, sheets);
    ASSERT_EQ(got.size(), 4u);
    // The expected four S5 sheets sit at positions 5, 1005, 2005 and 3005, in that order.
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].get(), sheets[5 + 1000 * k].get());
  });
}

// ---- concurrency -------------------------------------------------------------------

// Readers search while a writer keeps switching every record between three
// values (two long heap texts and a number). A torn read would show a text
// that is none of the three - or touch freed memory, which the sanitizer run
// catches - so every search must see every record as one of them.
TEST(SearchConcurrencyTest, ReadersNeverSeeTornValues) {
  const std::string a(40, 'a'), b(40, 'b');
  const CellValue values[] = {CellValue::text(a), CellValue::text(b), CellValue::number(7.25)};
  std::vector<CellRef> seq;
  for (size_t i = 0; i < 3 * kPieceSize; ++i) seq.push_back(cell(1, 1, values[i % 3]));
  // Relaxed order is enough: the flag only ends the loop, and join orders everything after it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    size_t k = 0;
    while (!done.load(std::memory_order_relaxed)) {
      for (const CellRef& c : seq) {
        // Each assignment takes the record's write lock, the lock text_of reads under.
        WriteLock write(c->lock());
        c->assign_value(values[k++ % 3]);
      }
    }
  });
  // Anchored alternation that matches exactly the two texts or "7.25", with the dot escaped.
  const std::string pattern = "^(?:" + a + "|" + b + "|7\\.25)$";
  const uint32_t row1[] = {1};
  for (int round = 0; round < 60; ++round) {
    Result<std::vector<CellRef>> all = find_cells_by_regex(pattern, seq);
    ASSERT_TRUE(all.ok());
    // Every record holds one of the three values at every moment, so every record must match in
    // every round.
    EXPECT_EQ(all->size(), seq.size()) << "round " << round;
    size_t by_str = find_cells_by_str(a, seq).size() + find_cells_by_str(b, seq).size() +
                    find_cells_by_str("7.25", seq).size();
    // Values change between the three searches, so only a bound holds here;
    // the per-value check below is exact.
    EXPECT_GT(by_str, 0u);
    // Each value read must be exactly one of the three texts.
    for (const std::string& v : find_values_by_col_rows(1, row1, seq))
      ASSERT_TRUE(v == a || v == b || v == "7.25") << v;
  }
  done = true;
  writer.join();
}

// A child forked after the parent searched on the pool searches correctly on
// its calling thread and does not wait for workers that fork did not copy.
TEST(SearchForkTest, ChildOfAForkSearchesSerially) {
  std::vector<CellRef> seq;
  // Twenty pieces of records with row = index and "Total" at every third index.
  for (size_t i = 0; i < 20 * kPieceSize; ++i)
    seq.push_back(text_cell(static_cast<uint32_t>(i), 1, i % 3 == 0 ? "Total" : "x"));
  // Indices divisible by three, rounded up: for 10 records, positions 0, 3, 6 and 9 give 4.
  const size_t expect = (seq.size() + 2) / 3;
  ASSERT_TRUE(pool::parallel_allowed());
  ASSERT_EQ(find_cells_by_regex("tot", seq)->size(), expect);  // starts the workers
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(30);  // a hang ends the child with SIGALRM, which the parent reports
    // In the child, parallel work must be off and the count one, so searches run on the calling
    // thread.
    bool ok = !pool::parallel_allowed() && pool::worker_count() == 1;
    Result<std::vector<CellRef>> r = find_cells_by_regex("tot", seq);
    ok = ok && r.ok() && r->size() == expect;
    // Index 0 holds "Total", so the first "x" is at 1.
    ok = ok && index_in(find_cell_by_str("x", seq), seq) == 1;
    // Row equals index, so rows 10..19 hold exactly ten records.
    ok = ok && find_cells_range_rows(10, 19, seq).size() == 10;
    // _exit leaves without running the inherited test framework's shutdown; the verdict travels
    // only in the exit status.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WTERMSIG reports SIGALRM when the child hung until the alarm fired.
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent still searches in parallel afterwards.
  EXPECT_TRUE(pool::parallel_allowed());
  EXPECT_EQ(find_cells_by_regex("tot", seq)->size(), expect);
}

TEST(CellViewTest, RawPointersAndHandlesSearchAlike) {
  std::vector<CellRef> owned = random_sequence(5000, 99);
  // The random texts also contain "Needle", which the caseless "needle" matches, so the first hit
  // may lie before 4000; the test needs only one hit and the two views to agree.
  owned[4000] = text_cell(2, 2, "needle");
  std::vector<CellRecord*> raw;
  for (const CellRef& c : owned) raw.push_back(c.get());
  CellView from_handles(owned), from_raw(raw);
  ASSERT_EQ(from_handles.size(), owned.size());
  // A view over handles exposes the records' pointers in the same positions as the handles.
  for (size_t i = 0; i < owned.size(); ++i) ASSERT_EQ(from_handles[i], owned[i].get());

  Result<CellHit> hit = find_cell_by_regex("needle", from_handles);
  ASSERT_TRUE(hit.ok() && *hit != nullptr);
  // hit_handle turns a hit in a handle-backed view into the owning handle at the same position.
  EXPECT_EQ(hit_handle(*hit), &owned[static_cast<size_t>(*hit - from_handles.data())]);
  Result<CellHit> raw_hit = find_cell_by_regex("needle", from_raw);
  // Raw and handle views must report the same offset.
  EXPECT_EQ(*raw_hit - from_raw.data(), *hit - from_handles.data());

  Result<std::vector<CellRef>> a = find_cells_by_regex("tot", from_raw);
  Result<std::vector<CellRef>> b = find_cells_by_regex("tot", from_handles);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE(a->empty());
  EXPECT_EQ(records(*a), records(*b));
  // A record listed k times is held k times by each of `owned`, a and b:
  // the scan itself kept nothing.
  for (const CellRef& c : *a) {
    auto k = static_cast<uint32_t>(std::count(owned.begin(), owned.end(), c));
    // Results from the raw-pointer view still hold owning handles, so a record listed k times
    // counts k holders each in `owned`, a and b.
    EXPECT_EQ(c->use_count(), 3 * k);
  }
}

}  // namespace
}  // namespace qm
