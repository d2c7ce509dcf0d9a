// Search engine throughput over 1,000,000 cell records (half short texts,
// half numbers), in records per second, with one worker and with all.
//
//   ./build/bench/search_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The second argument of each benchmark is the worker cap (0: every worker).
// Workloads, and why each is hard:
//   FilterLiteral     "(?i)total": the literal-ish pattern; the cost per record is
//                     the lock, the value text (numbers formatted on the stack) and
//                     one JIT match. Budget: >= 20 M records/s on one worker.
//   FilterLiteralReadOnly  the same over read-only records, as the module
//                     functions' lists always are (adapted records): no lock, so
//                     the scan only reads memory - the list scan of the scaling row.
//   FilterClass       "\d+\.5$": no literal to skip to, the matcher walks every
//                     byte of every number text.
//   FirstMatchLast    the only match is the last record, so the whole sequence is
//                     scanned: the first-match shape at its worst.
//   FilterStr         trimmed exact comparison, no regex: the floor of a text scan.
//   RangeRows         position test only: the floor of any scan (lock + compare).
//   Snapshot*         the workload of bench/compare.py as a sheet searched through
//                     its snapshot: a pattern without a literal (PCRE2 on every
//                     text), one with 200,000 hits, and the snapshot's build.
//   Pairs*            the scaling row of bench/compare.py: FilterLiteralReadOnly
//                     and SnapshotAlternation on one worker and on two, timed
//                     in back-to-back pairs (see run_pairs).
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/search.h"
#include "core/snapshot.h"

namespace qm {
namespace {

constexpr size_t kRecords = 1'000'000;

const std::vector<CellRef>& sequence() {
  static const std::vector<CellRef> seq = [] {
    static const char* const kWords[] = {"Total", "Revenue", "cost", "Subtotal", "net",
                                         "Q1 sales", "margin", "North", "units", "EUR"};
    std::vector<CellRef> out;
    out.reserve(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
      uint32_t row = static_cast<uint32_t>(i / 10 + 1);
      uint16_t col = static_cast<uint16_t>(i % 10 + 1);
      CellValue v = (i % 2 == 0)
                        ? CellValue::text(std::string(kWords[(i / 2) % 10]) + " " +
                                          std::to_string(i % 997))
                        : CellValue::number(static_cast<double>(i % 100'003) * 0.25);
      out.push_back(make_ref<CellRecord>(row, col, std::move(v)));
    }
    out.back() = make_ref<CellRecord>(kRecords / 10 + 1, 1, CellValue::text("needle"));
    return out;
  }();
  return seq;
}

// The same records again, read-only.
const std::vector<CellRef>& read_only_sequence() {
  static const std::vector<CellRef> seq = [] {
    std::vector<CellRef> out;
    out.reserve(kRecords);
    for (const CellRef& c : sequence()) {
      ReadLock read(c->lock());
      out.push_back(c->clone());
      out.back()->make_read_only();
    }
    return out;
  }();
  return seq;
}

// Hit counts of the shapes the searches return.
inline size_t hit_count(size_t n) { return n; }
template <class T>
size_t hit_count(const std::vector<T>& hits) { return hits.size(); }
template <class T>
size_t hit_count(const Result<std::vector<T>>& hits) { return hits->size(); }

// One search per iteration; returns the last one's hit count. The hits are
// let go with the clock stopped: the bindings turn them into Python objects
// whose references are dropped when the caller drops its list, not in the
// search call. Released here, one reference at a time on this thread, they
// would add a serial tail of 100,000 atomic decrements on cold records to
// every row with many CellRef hits, and hide how the scan itself scales.
template <class F, class Input>
size_t timed_searches(benchmark::State& state, F& f, Input input) {
  size_t found = 0;
  for (auto _ : state) {
    auto hits = f(input);
    found = hit_count(hits);
    benchmark::DoNotOptimize(found);
    state.PauseTiming();
    { [[maybe_unused]] auto released = std::move(hits); }
    state.ResumeTiming();
  }
  return found;
}

template <class F>
void run(benchmark::State& state, F&& f, const std::vector<CellRef>& seq = sequence()) {
  size_t workers = static_cast<size_t>(state.range(0));
  std::optional<pool::WorkerLimit> limit;
  if (workers != 0) limit.emplace(workers);
  size_t found = timed_searches(state, f, CellView(seq));
  state.counters["workers"] = static_cast<double>(pool::worker_count());
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * seq.size()));
}

void BM_FilterLiteral(benchmark::State& state) {
  run(state, [](CellView s) { return find_cells_by_regex("total", s); });
}

void BM_FilterLiteralReadOnly(benchmark::State& state) {
  run(
      state, [](CellView s) { return find_cells_by_regex("total", s); },
      read_only_sequence());
}

void BM_FilterClass(benchmark::State& state) {
  run(state, [](CellView s) { return find_cells_by_regex("\\d+\\.5$", s); });
}

void BM_FirstMatchLast(benchmark::State& state) {
  run(state, [](CellView s) {
    CellHit hit = *find_cell_by_regex("needle", s);
    return hit ? static_cast<size_t>(hit - s.data()) : 0;
  });
}

void BM_FilterStr(benchmark::State& state) {
  run(state, [](CellView s) { return find_cells_by_str("Total 5", s); });
}

void BM_RangeRows(benchmark::State& state) {
  run(state, [](CellView s) { return find_cells_range_rows(1000, 50'000, s); });
}

// The search workload of bench/compare.py as a sheet (odd columns
// "item {r}-{c}", even ones r * 0.5), searched through its snapshot.
const SheetRef& workload_sheet() {
  static const SheetRef sheet = [] {
    SheetRef s = SheetRecord::create("Data", "visible");
    std::unique_lock write(s->lock());
    for (uint32_t r = 1; r <= kRecords / 10; ++r) {
      for (uint16_t c = 1; c <= 10; ++c) {
        CellValue v = c % 2 ? CellValue::text("item " + std::to_string(r) + "-" + std::to_string(c))
                            : CellValue::number(r * 0.5);
        s->cell(r, c, &v);
      }
    }
    return s;
  }();
  return sheet;
}

template <class F>
void run_snapshot(benchmark::State& state, F&& f) {
  const SheetRef& sheet = workload_sheet();
  size_t workers = static_cast<size_t>(state.range(0));
  std::optional<pool::WorkerLimit> limit;
  if (workers != 0) limit.emplace(workers);
  std::shared_lock read(sheet->lock());
  std::shared_ptr<const SheetSnapshot> snap = sheet->search_snapshot();
  size_t found = timed_searches(state, f, std::cref(*snap));
  state.counters["workers"] = static_cast<double>(pool::worker_count());
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * snap->size()));
}

// No literal to skip to: PCRE2 on every text of the snapshot.
void BM_SnapshotAlternation(benchmark::State& state) {
  run_snapshot(state, [](const SheetSnapshot& s) {
    return find_cells_by_regex("total|item 42-|item 4242-", s);
  });
}

// A literal in every text, 200,000 hits: candidates confirmed, hits shared.
void BM_SnapshotAnchored(benchmark::State& state) {
  run_snapshot(state, [](const SheetSnapshot& s) {
    return find_cells_by_regex("^item \\d+-[13]$", s);
  });
}

// A prefix every text has ("item "), pinned by '$' to 2 of 5 last
// characters: the texts are compared at their ends, PCRE2 confirms 200,000.
void BM_SnapshotAnchoredScan(benchmark::State& state) {
  run_snapshot(state, [](const SheetSnapshot& s) {
    return find_cells_by_regex<CellRecord*>("^item \\d+-[13]$", s);
  });
}

// A prefix found in runs of neighbouring cells (rows 5, 50-59, ...,
// 50,000-59,999), 55,555 hits.
void BM_SnapshotPrefixRuns(benchmark::State& state) {
  run_snapshot(state, [](const SheetSnapshot& s) {
    return find_cells_by_regex<CellRecord*>("^item 5", s);
  });
}

// A prefix no text has: one vector scan over the texts.
void BM_SnapshotPrefixNone(benchmark::State& state) {
  run_snapshot(state, [](const SheetSnapshot& s) {
    return find_cells_by_regex<CellRecord*>("^grand total", s);
  });
}

// Building the snapshot: the first search after a write pays it.
void BM_SnapshotBuild(benchmark::State& state) {
  const SheetRef& sheet = workload_sheet();
  size_t workers = static_cast<size_t>(state.range(0));
  std::optional<pool::WorkerLimit> limit;
  if (workers != 0) limit.emplace(workers);
  std::shared_lock read(sheet->lock());
  for (auto _ : state) {
    auto snap = SheetSnapshot::build(sheet->cells, 0, /*hold_records=*/true);
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sheet->cells.size()));
}

// Two workers against one, in pairs. Every iteration runs the search once
// capped at one worker and once at two, back to back, each timed alone (which
// goes first alternates); the "speedup" counter is the median over the pairs
// of one worker's time over two workers'. On a shared machine a neighbour's
// load comes and goes over seconds and moves a single run by a third: the two
// halves of a pair meet the same machine, where the separate /1 and /2 rows
// above may not.
template <class F, class Input>
void run_pairs(benchmark::State& state, F&& f, Input input) {
  std::vector<double> ratios, one, two;
  size_t found = 0;
  // One worker: an arena of one thread, in which the shapes see a
  // concurrency of 1 and run on the calling thread; two: the default arena.
  // (A WorkerLimit raised and lowered between the runs of a pair changes a
  // process-wide setting that oneTBB's workers follow only lazily: the
  // second worker was sometimes still asleep for the whole two-worker run.)
  tbb::task_arena one_worker(1);
  for (auto _ : state) {
    double seconds[2] = {0, 0};
    for (size_t turn = 0; turn < 2; ++turn) {
      size_t workers = (turn + ratios.size()) % 2 + 1;
      auto timed = [&] {
        auto start = std::chrono::steady_clock::now();
        auto hits = f(input);
        auto stop = std::chrono::steady_clock::now();
        seconds[workers - 1] = std::chrono::duration<double>(stop - start).count();
        found = hit_count(hits);
        benchmark::DoNotOptimize(found);
      };
      if (workers == 1) {
        one_worker.execute(timed);
      } else {
        timed();
      }
    }
    ratios.push_back(seconds[0] / seconds[1]);
    one.push_back(seconds[0]);
    two.push_back(seconds[1]);
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["speedup"] = median(ratios);
  state.counters["one_ms"] = median(one) * 1e3;
  state.counters["two_ms"] = median(two) * 1e3;
  state.counters["pairs"] = static_cast<double>(ratios.size());
  state.counters["found"] = static_cast<double>(found);
}

void BM_PairsFilterLiteralReadOnly(benchmark::State& state) {
  run_pairs(state, [](CellView s) { return find_cells_by_regex("total", s); },
            CellView(read_only_sequence()));
}

void BM_PairsSnapshotAlternation(benchmark::State& state) {
  const SheetRef& sheet = workload_sheet();
  std::shared_lock read(sheet->lock());
  std::shared_ptr<const SheetSnapshot> snap = sheet->search_snapshot();
  run_pairs(state,
            [](const SheetSnapshot& s) { return find_cells_by_regex("total|item 42-|item 4242-", s); },
            std::cref(*snap));
}

#define QM_WORKERS ->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_FilterLiteral) QM_WORKERS;
BENCHMARK(BM_FilterLiteralReadOnly) QM_WORKERS;
BENCHMARK(BM_FilterClass) QM_WORKERS;
BENCHMARK(BM_FirstMatchLast) QM_WORKERS;
BENCHMARK(BM_FilterStr) QM_WORKERS;
BENCHMARK(BM_RangeRows) QM_WORKERS;
BENCHMARK(BM_SnapshotAlternation) QM_WORKERS;
BENCHMARK(BM_SnapshotAnchored) QM_WORKERS;
BENCHMARK(BM_SnapshotAnchoredScan) QM_WORKERS;
BENCHMARK(BM_SnapshotPrefixRuns) QM_WORKERS;
BENCHMARK(BM_SnapshotPrefixNone) QM_WORKERS;
BENCHMARK(BM_SnapshotBuild) QM_WORKERS;
// The machine's own ceiling for the rows above: one word read from each
// cache line of 64 MiB (as much memory as the record scan reads), summed on
// the pool, with nothing to compute. A scan bound by memory cannot scale
// better than this on the same machine.
void BM_PairsMemoryStream(benchmark::State& state) {
  constexpr size_t kWordsPerLine = 8;
  static const std::vector<uint64_t> memory((size_t{64} << 20) / sizeof(uint64_t), 1);
  const size_t lines = memory.size() / kWordsPerLine;
  run_pairs(
      state,
      [&](const std::vector<uint64_t>& words) {
        std::vector<uint64_t> sums(pool::piece_count(lines), 0);
        pool::for_each_piece(lines, [&](size_t begin, size_t end, size_t piece) {
          uint64_t sum = 0;
          for (size_t i = begin; i < end; ++i) sum += words[i * kWordsPerLine];
          sums[piece] = sum;
        });
        size_t total = 0;
        for (uint64_t s : sums) total += s;
        return total;
      },
      std::cref(memory));
}

// The other ceiling: work with no memory at all, a million items of a few
// dozen dependent multiplications each, in the pool's pieces. What two
// workers gain here is what this machine gives two busy cores (a virtual
// machine's two cores may share one physical core's time); a scan that
// computes cannot scale better.
void BM_PairsCompute(benchmark::State& state) {
  constexpr size_t kItems = 1'000'000;
  run_pairs(
      state,
      [&](size_t items) {
        std::vector<uint64_t> sums(pool::piece_count(items), 0);
        pool::for_each_piece(items, [&](size_t begin, size_t end, size_t piece) {
          uint64_t sum = 0;
          for (size_t i = begin; i < end; ++i) {
            uint64_t x = i | 1;
            for (int round = 0; round < 24; ++round) {
              x *= 0x9E3779B97F4A7C15u;
              x ^= x >> 29;
            }
            sum += x;
          }
          sums[piece] = sum;
        });
        size_t total = 0;
        for (uint64_t s : sums) total += s != 0;
        return total;
      },
      kItems);
}

BENCHMARK(BM_PairsMemoryStream)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairsCompute)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairsFilterLiteralReadOnly)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairsSnapshotAlternation)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
