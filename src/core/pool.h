// The process-wide data-parallel pool: oneTBB's default arena (one worker per
// processor, created on first use, the calling thread taking part), and the
// three shapes every scan of the engine is built from.
//
//   std::optional<size_t> hit = pool::first_match(n, [&](size_t b, size_t e) { ... });
//   std::vector<CellRef> kept = pool::collect<CellRef>(n, [&](size_t b, size_t e, auto& out) { ... });
//
// Pieces. A sequence of n items is cut into contiguous pieces of kPieceSize
// items (the last one shorter). A shape hands one piece at a time to a piece
// kernel, a function over a sub-range [begin, end): the same kernel serves the
// serial path (one call over [0, n)) and the parallel one, and it is where
// per-piece state such as regex match data lives. Results never depend on the
// worker count or on the piece size.
//
// Fork safety: worker threads do not survive fork(). A child process forked
// after the parent used the pool runs every shape on the calling thread
// instead (parallel_allowed() is false there), so it never waits for workers
// that do not exist.
//
// Exceptions: the shapes themselves never throw except std::bad_alloc; an
// exception thrown by a kernel reaches the caller (TBB carries it across).
//
// Isolation: every parallel region here (run_ordered, and so every shape,
// and sort_by_key) runs isolated (tbb::this_task_arena::isolate). Regions
// are often entered under record locks (a sheet's snapshot build, a sheet's
// end, an export); a thread that waits for its region's pieces runs only
// those pieces meanwhile, never a task stolen from another region (an outer
// one of its own, or another caller's), which could re-enter a lock the
// waiting thread holds or wait for one it cannot get.
#ifndef QUILLMOOR_CORE_POOL_H_
#define QUILLMOOR_CORE_POOL_H_

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>
#if defined(__SANITIZE_THREAD__)
#include <exception>
#include <mutex>
#include <thread>
#endif

namespace qm {
class CellRecord;
}

namespace qm::pool {

// False in a process forked after this process's pool was first used. Safe on
// any thread.
bool parallel_allowed();

// Items per piece. A record test costs 10-100 ns, so a piece is 10-100 us of
// work: far above the cost of handing out a piece (one atomic increment, one
// match data), yet small enough that a first-match search stops soon after
// the best hit and two workers stay evenly loaded.
inline constexpr size_t kPieceSize = 1024;

// Below this many items a scan stays on the calling thread: a sequence of one
// or two pieces is scanned faster than the workers are woken up.
inline constexpr size_t kSerialScanLimit = 2 * kPieceSize;

// Below this many items sort_by_key uses a comparison sort; above it a grid
// or a counting sort on the row, whose fixed cost (a slot per cell, or a
// counter per row, of the span) pays off from a few thousand keys on.
inline constexpr size_t kSerialSortLimit = 4096;

// How many threads a parallel shape started on this thread may use (the
// calling thread included): the current arena's concurrency, capped by any
// live WorkerLimit. 1 when parallel_allowed() is false.
size_t worker_count();

// Caps the number of threads of every shape while it lives (benchmarks and
// tests use it for one-worker baselines). Process-wide: when several are
// alive, the smallest wins.
class WorkerLimit {
 public:
  explicit WorkerLimit(size_t threads);
  ~WorkerLimit();
  WorkerLimit(const WorkerLimit&) = delete;
  WorkerLimit& operator=(const WorkerLimit&) = delete;

 private:
  std::unique_ptr<tbb::global_control> control_;
};

// Sorts by the packed (row << 32 | column) key, ascending: a comparison sort
// for small inputs; for keys that fill most of their span of rows and columns
// (a table, as reports are) each entry placed straight into its slot of a
// grid, which is then read in order; for another dense row span a counting
// sort on the row (1.5x faster at a million keys than the parallel comparison
// sort on two workers, even on one thread, because it reads memory in order),
// on the pool for large inputs; otherwise the parallel comparison sort. Keys
// may repeat (a list of cells may hold several at one coordinate): every
// entry is kept, in no particular order among those with its key.
void sort_by_key(std::vector<std::pair<uint64_t, CellRecord*>>& entries);

// The least and greatest rows and columns of a set of packed keys; a caller
// that reads every key anyway finds them on the way (on the pool, one span per
// piece, then joined) and saves sort_by_key a pass over the entries.
struct KeySpan {
  uint32_t min_row = UINT32_MAX, max_row = 0;
  uint16_t min_col = UINT16_MAX, max_col = 0;

  void add(uint64_t key) {
    const auto row = static_cast<uint32_t>(key >> 32);
    const auto col = static_cast<uint16_t>(key);
    min_row = std::min(min_row, row);
    max_row = std::max(max_row, row);
    min_col = std::min(min_col, col);
    max_col = std::max(max_col, col);
  }
  void add(const KeySpan& other) {
    min_row = std::min(min_row, other.min_row);
    max_row = std::max(max_row, other.max_row);
    min_col = std::min(min_col, other.min_col);
    max_col = std::max(max_col, other.max_col);
  }
};

// sort_by_key for entries whose keys `span` covers exactly.
void sort_by_key(std::vector<std::pair<uint64_t, CellRecord*>>& entries, const KeySpan& span);

// The records of the entries in key order; `span` covers the keys exactly.
// Where the keys fill most of their span (a cell table's, distinct) the grid
// of sort_by_key becomes the result itself, squeezed in place: no entry is
// rewritten and no second vector made; keys that repeat are sorted as
// sort_by_key sorts them. Entries is left in no particular order.
std::vector<CellRecord*> records_by_key(std::vector<std::pair<uint64_t, CellRecord*>>& entries,
                                        const KeySpan& span);

#if defined(__SANITIZE_THREAD__)
namespace detail {
// ThreadSanitizer builds only (make tsan-test). Debian's oneTBB is not built
// with the tool, so it cannot see how oneTBB hands a task to a worker and
// waits for its end, and it reports every task body as racing with the
// thread that spawned it. There, run_ordered runs its participants on plain
// threads instead (the calling thread is one of them), whose start and join
// the tool does see: it then checks everything the pieces do to each other
// and to the caller. The first exception of any participant reaches the
// caller after every thread has ended.
template <class Participant>
void run_on_plain_threads(size_t threads, Participant& participant) {
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto guarded = [&] {
    try {
      participant();
    } catch (...) {
      std::lock_guard hold(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(guarded);
  guarded();
  for (std::thread& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}
}  // namespace detail
#endif

// The piece runner under every shape, for kernels that fit none of them
// (formatting a document in order, per-thread passes of a sort).

// Pieces of kPieceSize items in a sequence of n items.
inline size_t piece_count(size_t n) { return (n + kPieceSize - 1) / kPieceSize; }

// Whether n items are worth the pool, and with how many threads: 1 below
// kSerialScanLimit items, otherwise up to one per piece.
inline size_t threads_for(size_t n) {
  if (n < kSerialScanLimit) return 1;
  return std::min(worker_count(), piece_count(n));
}

// Runs body(piece) for every piece index in [0, pieces), on up to `threads`
// threads (the calling thread among them; pass worker_count() or
// threads_for() here, or 1 for the calling thread alone). Pieces are handed
// out in ascending order from one shared counter, so the front of the
// sequence is run first whatever the number of threads; body returns false
// to stop the thread that runs it (the pieces that thread would have taken
// next go to the others). The pieces are whatever the caller makes them: an
// index here is not tied to kPieceSize. Returns when every thread has
// stopped; an exception thrown by body reaches the caller.
template <class Body>
void run_ordered(size_t pieces, size_t threads, Body& body) {
  if (threads <= 1 || pieces <= 1) {
    for (size_t p = 0; p < pieces; ++p)
      if (!body(p)) return;
    return;
  }
  std::atomic<size_t> next{0};
  auto participant = [&] {
    for (;;) {
      size_t p = next.fetch_add(1, std::memory_order_relaxed);
      if (p >= pieces || !body(p)) return;
    }
  };
#if defined(__SANITIZE_THREAD__)
  detail::run_on_plain_threads(std::min(threads, pieces), participant);
#else
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, std::min(threads, pieces), 1),
                      [&](const tbb::blocked_range<size_t>&) { participant(); },
                      tbb::simple_partitioner());
  });
#endif
}

// Runs body(begin, end, piece) over the kPieceSize pieces of [0, n), on
// threads_for(n) threads; piece is the index of [begin, end). For work whose
// pieces are independent and always all run.
template <class Body>
void for_each_piece(size_t n, Body&& body) {
  auto run = [&](size_t piece) {
    size_t begin = piece * kPieceSize;
    body(begin, std::min(n, begin + kPieceSize), piece);
    return true;
  };
  run_ordered(piece_count(n), threads_for(n), run);
}

// First-match shape. scan(begin, end) returns the position of the first hit
// in [begin, end), or end when there is none; it must have no side effects
// that matter, since pieces after the winning one may be scanned too.
// Returns the smallest hit position over [0, n), exactly what one scan over
// [0, n) returns, or nullopt (always for n == 0).
//
// The best position is one atomic, lowered by a compare-and-swap loop; a
// thread stops at its first hit, and skips every piece that starts after the
// best hit found by anyone.
template <class Scan>
std::optional<size_t> first_match(size_t n, Scan&& scan) {
  if (n == 0) return std::nullopt;
  size_t threads = threads_for(n);
  if (threads <= 1) {
    size_t hit = scan(size_t{0}, n);
    return hit < n ? std::optional<size_t>(hit) : std::nullopt;
  }
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::atomic<size_t> best{kNone};
  auto body = [&](size_t piece) {
    size_t begin = piece * kPieceSize;
    // Pieces are handed out in ascending order: once one starts after the
    // best hit, so do all the rest this thread would get.
    if (begin > best.load(std::memory_order_acquire)) return false;
    size_t end = std::min(n, begin + kPieceSize);
    size_t hit = scan(begin, end);
    if (hit >= end) return true;
    size_t cur = best.load(std::memory_order_relaxed);
    while (hit < cur &&
           !best.compare_exchange_weak(cur, hit, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
    }
    return false;
  };
  run_ordered(piece_count(n), threads, body);
  size_t hit = best.load(std::memory_order_acquire);
  return hit == kNone ? std::nullopt : std::optional<size_t>(hit);
}

// Order-keeping filter-map shape. kernel(begin, end, out) appends the results
// of the items [begin, end) to `out` (a std::vector<T>), in item order. The
// result holds the outputs of all pieces joined in piece order, so it equals
// one kernel call over [0, n); the join sizes the result once (T must be
// default-constructible) and moves each piece's items once.
template <class T, class Kernel>
std::vector<T> collect(size_t n, Kernel&& kernel) {
  std::vector<T> result;
  if (n == 0) return result;
  size_t threads = threads_for(n);
  if (threads <= 1) {
    kernel(size_t{0}, n, result);
    return result;
  }
  size_t pieces = piece_count(n);
  std::vector<std::vector<T>> parts(pieces);
  auto body = [&](size_t piece) {
    size_t begin = piece * kPieceSize;
    // Filled locally and stored once: the vectors of neighbouring pieces
    // share cache lines, and two threads appending to them in place would
    // pass those lines back and forth on every append.
    std::vector<T> local;
    kernel(begin, std::min(n, begin + kPieceSize), local);
    parts[piece] = std::move(local);
    return true;
  };
  run_ordered(pieces, threads, body);
  // Join: every piece's items go to their final place, the pieces in
  // parallel (moving half a million handles is worth two threads), into a
  // result sized once.
  std::vector<size_t> offsets(pieces + 1, 0);
  for (size_t p = 0; p < pieces; ++p) offsets[p + 1] = offsets[p] + parts[p].size();
  result.resize(offsets[pieces]);
  auto join = [&](size_t piece) {
    std::move(parts[piece].begin(), parts[piece].end(), result.begin() + offsets[piece]);
    return true;
  };
  run_ordered(pieces, std::min(threads, threads_for(offsets[pieces])), join);
  return result;
}

// Element-wise conveniences over the shapes above.

// Position of the first item for which pred(item) holds.
template <class T, class Pred>
std::optional<size_t> find_first(std::span<const T> items, Pred&& pred) {
  return first_match(items.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      if (pred(items[i])) return i;
    return end;
  });
}

// Copies of the items for which pred(item) holds, in item order.
template <class T, class Pred>
std::vector<T> filter(std::span<const T> items, Pred&& pred) {
  return collect<T>(items.size(), [&](size_t begin, size_t end, std::vector<T>& out) {
    for (size_t i = begin; i < end; ++i)
      if (pred(items[i])) out.push_back(items[i]);
  });
}

// The values of map(item) that are engaged (map returns std::optional<U>), in
// item order.
template <class U, class T, class Map>
std::vector<U> filter_map(std::span<const T> items, Map&& map) {
  return collect<U>(items.size(), [&](size_t begin, size_t end, std::vector<U>& out) {
    for (size_t i = begin; i < end; ++i)
      if (std::optional<U> u = map(items[i])) out.push_back(std::move(*u));
  });
}

}  // namespace qm::pool

#endif  // QUILLMOOR_CORE_POOL_H_
