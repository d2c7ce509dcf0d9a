#include "core/pool.h"

#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace qm::pool {

namespace {

// The pid of the process that first used the pool; 0 until then.
std::atomic<pid_t> g_owner_pid{0};

}  // namespace

bool parallel_allowed() {
  pid_t me = getpid();
  pid_t owner = g_owner_pid.load(std::memory_order_relaxed);
  if (owner == 0) {
    // First use: this process owns the pool. A racing first use from another
    // thread of the same process stores the same pid.
    g_owner_pid.compare_exchange_strong(owner, me, std::memory_order_relaxed);
    owner = g_owner_pid.load(std::memory_order_relaxed);
  }
  return owner == me;
}

size_t worker_count() {
  // Checked first: in a forked child nothing of TBB may be touched.
  if (!parallel_allowed()) return 1;
  size_t arena = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  size_t cap = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<size_t>(1, std::min(arena, cap));
}

WorkerLimit::WorkerLimit(size_t threads)
    : control_(std::make_unique<tbb::global_control>(
          tbb::global_control::max_allowed_parallelism, std::max<size_t>(1, threads))) {}

WorkerLimit::~WorkerLimit() = default;

namespace {

using Entry = std::pair<uint64_t, CellRecord*>;

uint32_t row_of(const Entry& e) { return static_cast<uint32_t>(e.first >> 32); }
uint16_t col_of(const Entry& e) { return static_cast<uint16_t>(e.first); }

// Sorts the entries of one row bucket by column: insertion sort for the usual
// few cells, a comparison sort for wide rows.
void sort_bucket(Entry* first, Entry* last) {
  if (last - first > 32) {  // a wide row: insertion sort would go quadratic
    std::sort(first, last, [](const Entry& x, const Entry& y) { return x.first < y.first; });
    return;
  }
  for (Entry* i = first + 1; i < last; ++i) {
    Entry v = *i;
    Entry* j = i;
    for (; j > first && (j - 1)->first > v.first; --j) *j = *(j - 1);
    *j = v;
  }
}

// Counting sort on the row, then a sort on the column within each row.
// Sheets are dense in rows, so this is two linear passes over the entries;
// it is used when the row span is at most a few times the count.
//
// With several threads, each takes a contiguous part of the entries and
// counts its rows in its own histogram; the offsets are laid out row by row,
// part by part within a row, so each thread then scatters its part into
// places no other thread writes, and finally the buckets are sorted by
// ranges of rows, again in parallel.
void row_bucket_sort(std::vector<Entry>& entries, uint32_t min_row, uint32_t max_row,
                     size_t threads) {
  const size_t n = entries.size();
  const size_t buckets = static_cast<size_t>(max_row - min_row) + 1;
  threads = std::max<size_t>(1, threads);
  std::vector<std::vector<uint32_t>> counts(threads, std::vector<uint32_t>(buckets, 0));
  std::vector<Entry> out(n);
  auto part = [&](size_t t) {
    return std::pair<size_t, size_t>(n * t / threads, n * (t + 1) / threads);
  };
  auto run = [&](auto&& body) {
    if (threads == 1) {
      body(size_t{0});
      return;
    }
    auto step = [&](size_t t) {
      body(t);
      return true;
    };
    run_ordered(threads, threads, step);
  };
  run([&](size_t t) {
    auto [b, e] = part(t);
    std::vector<uint32_t>& c = counts[t];
    for (size_t i = b; i < e; ++i) ++c[row_of(entries[i]) - min_row];
  });
  // counts[t][r] becomes the place of part t's first entry of row r; starts
  // keeps where each row begins.
  std::vector<uint32_t> starts(buckets + 1);
  uint32_t at = 0;
  for (size_t r = 0; r < buckets; ++r) {
    starts[r] = at;
    for (size_t t = 0; t < threads; ++t) {
      uint32_t k = counts[t][r];
      counts[t][r] = at;
      at += k;
    }
  }
  starts[buckets] = at;
  run([&](size_t t) {
    auto [b, e] = part(t);
    std::vector<uint32_t>& next = counts[t];
    for (size_t i = b; i < e; ++i) out[next[row_of(entries[i]) - min_row]++] = entries[i];
  });
  run([&](size_t t) {
    size_t rb = buckets * t / threads, re = buckets * (t + 1) / threads;
    for (size_t r = rb; r < re; ++r) sort_bucket(out.data() + starts[r], out.data() + starts[r + 1]);
  });
  entries.swap(out);
}

// A table is dense when its span of rows times its span of columns holds at
// most this many slots per entry.
constexpr uint64_t kGridSlotsPerEntry = 2;

// Places each entry's record straight into its slot of a rows x columns grid
// (on the pool): read in slot order, the grid is in key order. Empty when the
// span is not dense (more than kGridSlotsPerEntry slots per entry). Keys
// that repeat (a list of cells may hold several at one coordinate) share a
// slot and fill fewer slots than there are entries: the callers count.
// Nothing is compared and nothing moved twice, where the counting sort
// counts the rows, moves each entry into its row and sorts every row.
std::vector<CellRecord*> grid_of(const std::vector<Entry>& entries, const KeySpan& span,
                                 size_t threads) {
  const size_t n = entries.size();
  const uint64_t width = static_cast<uint64_t>(span.max_col - span.min_col) + 1;
  const uint64_t slots = (static_cast<uint64_t>(span.max_row - span.min_row) + 1) * width;
  if (slots > kGridSlotsPerEntry * n) return {};
  // Records are never null: a null slot is a hole. Entries with the same key
  // may land in one slot from two threads, hence the (relaxed) atomic store.
  std::vector<CellRecord*> grid(slots, nullptr);
  auto place = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const Entry& e = entries[i];
      const uint64_t slot = (row_of(e) - span.min_row) * width + (col_of(e) - span.min_col);
      std::atomic_ref<CellRecord*>(grid[slot]).store(e.second, std::memory_order_relaxed);
    }
  };
  auto body = [&](size_t piece) {
    place(piece * kPieceSize, std::min(n, (piece + 1) * kPieceSize));
    return true;
  };
  run_ordered(piece_count(n), threads, body);
  return grid;
}

// Several threads only for large inputs: each costs a histogram of the rows
// (or its share of the grid) and a wake-up.
size_t sort_threads(size_t n) {
  return n < 16 * kSerialSortLimit ? 1 : std::min<size_t>(worker_count(), 8);
}

bool dense_rows(const KeySpan& span, size_t n) {
  return static_cast<uint64_t>(span.max_row - span.min_row) <= 4 * static_cast<uint64_t>(n);
}

}  // namespace

void sort_by_key(std::vector<std::pair<uint64_t, CellRecord*>>& entries) {
  KeySpan span;
  if (entries.size() >= kSerialSortLimit)
    for (const Entry& e : entries) span.add(e.first);
  sort_by_key(entries, span);
}

void sort_by_key(std::vector<std::pair<uint64_t, CellRecord*>>& entries, const KeySpan& span) {
  auto less = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (entries.size() < kSerialSortLimit) {
    std::sort(entries.begin(), entries.end(), less);
    return;
  }
  if (dense_rows(span, entries.size())) {
    const size_t threads = sort_threads(entries.size());
    std::vector<CellRecord*> grid = grid_of(entries, span, threads);
    // As many filled slots as entries, or some keys repeat: the entries
    // are rewritten from the grid only when it holds them all.
    if (grid.empty() ||
        static_cast<size_t>(std::count_if(grid.begin(), grid.end(), [](const CellRecord* r) {
          return r != nullptr;
        })) != entries.size()) {
      row_bucket_sort(entries, span.min_row, span.max_row, threads);
      return;
    }
    // The grid read in order, each key made again from its slot.
    size_t at = 0;
    uint64_t slot = 0;
    for (uint64_t r = span.min_row; r <= span.max_row; ++r) {
      for (uint64_t c = span.min_col; c <= span.max_col; ++c, ++slot) {
        if (CellRecord* rec = grid[slot]) entries[at++] = {r << 32 | c, rec};
      }
    }
  } else if (parallel_allowed()) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer builds: the tool cannot follow oneTBB's own hand-overs
    // (see detail::run_on_plain_threads), and this sort runs nothing of ours
    // but `less`, so it runs on the calling thread there.
    std::sort(entries.begin(), entries.end(), less);
#else
    tbb::this_task_arena::isolate([&] { tbb::parallel_sort(entries.begin(), entries.end(), less); });
#endif
  } else {
    std::sort(entries.begin(), entries.end(), less);
  }
}

std::vector<CellRecord*> records_by_key(std::vector<std::pair<uint64_t, CellRecord*>>& entries,
                                        const KeySpan& span) {
  if (entries.size() >= kSerialSortLimit && dense_rows(span, entries.size())) {
    std::vector<CellRecord*> grid = grid_of(entries, span, sort_threads(entries.size()));
    if (!grid.empty()) {
      // The filled slots moved to the front, in order: the holes squeezed
      // out. As many as entries, or some keys repeat (then they are sorted).
      grid.erase(std::remove(grid.begin(), grid.end(), nullptr), grid.end());
      if (grid.size() == entries.size()) return grid;
    }
  }
  sort_by_key(entries, span);
  std::vector<CellRecord*> records(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) records[i] = entries[i].second;
  return records;
}

}  // namespace qm::pool
