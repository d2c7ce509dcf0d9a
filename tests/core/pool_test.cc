#include "core/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace qm {
namespace {

using Entry = std::pair<uint64_t, CellRecord*>;

struct SortCase {
  const char* name;
  size_t count;
  uint32_t row_span;  // rows drawn from [first_row, first_row + row_span)
  uint32_t first_row;
  uint16_t columns;    // columns drawn from [first_column, first_column + columns)
  uint16_t first_column = 0;
};

class SortByKeyTest : public ::testing::TestWithParam<SortCase> {};

// Dense sheets take the grid (most slots of their span filled) or the
// counting sort on rows, sparse ones the comparison sort; each must give
// exactly the order of a plain sort of unique keys.
TEST_P(SortByKeyTest, MatchesPlainSort) {
  const SortCase& c = GetParam();
  std::mt19937_64 rng(42);
  // Keys in a cell table are unique: repeats are drawn again.
  std::vector<Entry> unique;
  std::set<uint64_t> seen;
  while (unique.size() < c.count) {
    uint64_t row = c.first_row + rng() % c.row_span;
    uint64_t col = c.first_column + rng() % c.columns;
    uint64_t key = row << 32 | col;
    if (seen.insert(key).second)
      unique.emplace_back(key, reinterpret_cast<CellRecord*>(unique.size() + 1));
  }
  std::vector<Entry> expected = unique;
  std::sort(expected.begin(), expected.end());
  // The records alone, given the span of their keys (where the grid is the
  // result itself, squeezed), then the entries.
  pool::KeySpan span;
  for (const Entry& e : unique) span.add(e.first);
  std::vector<Entry> copy = unique;
  std::vector<CellRecord*> records = pool::records_by_key(copy, span);
  std::vector<CellRecord*> expected_records;
  for (const Entry& e : expected) expected_records.push_back(e.second);
  EXPECT_EQ(records, expected_records) << c.name;
  pool::sort_by_key(unique);
  EXPECT_EQ(unique, expected) << c.name;
}

// Lists of cells may hold several records at one coordinate: every entry
// stays, the keys come out in order, and a dense span with a repeated key
// cannot use the grid (one slot a key) without losing one.
TEST(SortByKey, RepeatedKeysKeepEveryEntry) {
  for (size_t repeats : {size_t{1}, size_t{500}}) {
    std::vector<Entry> entries;
    uintptr_t next = 1;
    for (uint64_t row = 1; row <= 3000; ++row)
      for (uint64_t col = 1; col <= 10; ++col)
        entries.emplace_back(row << 32 | col, reinterpret_cast<CellRecord*>(next++));
    for (size_t i = 0; i < repeats; ++i)
      entries.emplace_back(entries[i * 37].first, reinterpret_cast<CellRecord*>(next++));
    std::shuffle(entries.begin(), entries.end(), std::mt19937_64(7));
    std::vector<Entry> expected = entries;
    std::sort(expected.begin(), expected.end());
    // The records alone: every one kept, in key order.
    pool::KeySpan span;
    for (const Entry& e : entries) span.add(e.first);
    std::vector<Entry> copy = entries;
    std::vector<CellRecord*> records = pool::records_by_key(copy, span);
    ASSERT_EQ(records.size(), expected.size()) << repeats << " repeated keys";
    std::vector<CellRecord*> expected_records;
    for (const Entry& e : expected) expected_records.push_back(e.second);
    std::map<CellRecord*, uint64_t> key_of;
    for (const Entry& e : entries) key_of[e.second] = e.first;
    for (size_t i = 1; i < records.size(); ++i)
      ASSERT_LE(key_of[records[i - 1]], key_of[records[i]]);
    std::vector<CellRecord*> sorted_records = records;
    std::sort(sorted_records.begin(), sorted_records.end());
    std::sort(expected_records.begin(), expected_records.end());
    EXPECT_EQ(sorted_records, expected_records) << repeats << " repeated keys";
    pool::sort_by_key(entries);
    for (size_t i = 1; i < entries.size(); ++i) ASSERT_LE(entries[i - 1].first, entries[i].first);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, expected) << repeats << " repeated keys";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SortByKeyTest,
    ::testing::Values(SortCase{"small", 100, 50, 1, 10}, SortCase{"dense", 200000, 20000, 1, 12},
                      SortCase{"dense high rows", 50000, 10000, 4294950000u, 65535},
                      SortCase{"one row", 30000, 1, 7, 65535},
                      SortCase{"sparse", 50000, 4000000000u, 0, 3},
                      // Large enough for the counting sort on several threads.
                      SortCase{"large dense high rows", 100000, 30000, 4294900000u, 300},
                      SortCase{"large one row", 60000, 1, 3, 65535},
                      SortCase{"large rows of one cell", 80000, 200000, 0, 1},
                      // Every slot of a grid that ends at the last row and column.
                      SortCase{"full grid at the far corner", 10000, 100, 4294967196u, 100, 65436},
                      // A grid on several threads, about one slot in ten empty.
                      SortCase{"large grid with holes", 90000, 1000, 5, 100, 20}),
    [](const auto& param_info) {
      std::string n = param_info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// The piece runner: every piece runs exactly once on any number of threads,
// and a body returning false stops only its own thread.
TEST(RunOrderedTest, EveryPieceOnceAndStopsPerThread) {
  for (size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
    for (size_t pieces : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
      std::vector<std::atomic<int>> runs(pieces);
      auto body = [&](size_t p) {
        runs[p].fetch_add(1);
        return true;
      };
      pool::run_ordered(pieces, threads, body);
      for (size_t p = 0; p < pieces; ++p)
        EXPECT_EQ(runs[p].load(), 1) << threads << " threads, piece " << p << " of " << pieces;
    }
    // One thread stops at piece 2: with one thread nothing after it runs;
    // with several, the other participants finish the sequence (even when
    // the calling thread ends up running them all itself).
    std::vector<std::atomic<int>> runs(100);
    auto stop_at_two = [&](size_t p) {
      runs[p].fetch_add(1);
      return p != 2;
    };
    pool::run_ordered(runs.size(), threads, stop_at_two);
    size_t ran = 0;
    for (auto& r : runs) ran += r.load();
    EXPECT_EQ(ran, threads == 1 ? 3u : runs.size()) << threads << " threads";
  }
}

}  // namespace
}  // namespace qm
