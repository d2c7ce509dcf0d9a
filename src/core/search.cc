#include "core/search.h"

#include <pthread.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <shared_mutex>
#include <utility>

#include "core/coordinate.h"
#include "core/literal.h"
#include "core/pattern.h"
#include "core/pool.h"
#include "core/text.h"
#include "core/value.h"

namespace qm {

namespace detail {

// Record tests. A test is made once per piece (so per-piece state such as
// regex match data and the value text buffer is set up once, not per record)
// and called as test(record) with the record's shared lock held; a test that
// reads the record says so with assert_shared_held() (see rwlock.h).

// The value text of a record, written into the test's own stack buffer.
struct TextSource {
  ValueTextBuffer buf;
  std::string_view operator()(const CellRecord& c) {
    c.lock().assert_shared_held();
    return value_text(c.value(), buf);
  }
};

// The value texts of every kind but kText are ASCII over a small alphabet
// (value_text: numbers in plain notation, "NaN", "inf", "-inf"; integers;
// "true"/"false"; "2024-03-05 07:08:09.5"; Empty is ""). A search that
// needs a character outside a kind's alphabet - "total" can never match a
// number - skips those records without making or comparing their text.
constexpr std::string_view kAlphabets[] = {
    "",                   // kEmpty
    "",                   // kText: unused, texts may hold anything
    "0123456789.-Nainf",  // kNumber
    "0123456789-",        // kInteger
    "truefals",           // kBoolean
    "0123456789-: .",     // kDateTime
};
static_assert(std::size(kAlphabets) == static_cast<size_t>(ValueKind::kDateTime) + 1 &&
              static_cast<size_t>(ValueKind::kText) == 1);

// Which kinds of value a search can find at all, decided once per call.
class KindFilter {
 public:
  // For a pattern: what PCRE2's analysis allows (Pattern::may_match_over),
  // and what the required literals of its alternatives allow (lower-cased,
  // matched caselessly; "" for one not known): every match holds one of
  // them, and a kind whose alphabet lacks a character of a literal in either
  // case cannot hold that one.
  KindFilter(const Pattern& p, const std::vector<std::string>& branch_literals) {
    for (size_t k = 0; k < kKinds; ++k) {
      bool some_branch = false;
      for (const std::string& lit : branch_literals)
        some_branch = some_branch || holds_all(kAlphabets[k], lit);
      may_[k] = text(k) || (some_branch && p.may_match_over(kAlphabets[k]));
    }
  }
  // For a trimmed text compared exactly: every byte must be in the alphabet.
  explicit KindFilter(std::string_view want) {
    for (size_t k = 0; k < kKinds; ++k)
      may_[k] = text(k) || want.find_first_not_of(kAlphabets[k]) == std::string_view::npos;
  }
  bool may_match(ValueKind k) const { return may_[static_cast<size_t>(k)]; }

 private:
  static constexpr size_t kKinds = std::size(kAlphabets);
  static bool text(size_t k) { return k == static_cast<size_t>(ValueKind::kText); }
  static bool holds_all(std::string_view alphabet, std::string_view lower) {
    for (char c : lower) {
      char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      if (alphabet.find(c) == std::string_view::npos &&
          alphabet.find(upper) == std::string_view::npos)
        return false;
    }
    return true;
  }
  bool may_[kKinds];
};

struct TrimmedEquals {
  TrimmedEquals(std::string_view w, const KindFilter& f) : want(w), kinds(f) {}
  bool operator()(const CellRecord& c) {
    c.lock().assert_shared_held();
    return kinds.may_match(c.value().kind()) && trim_unicode_space(text(c)) == want;
  }
  std::string_view want;  // already trimmed
  const KindFilter& kinds;
  TextSource text;
};

// The literal a snapshot scan looks for before testing a cell: cells whose
// text lacks it are never tested. `tested` says that the test itself refuses
// those cells, so that where the literal turns out to be in nearly every
// cell the scan may test cell after cell instead of looking for it.
struct ScanLiteral {
  const LiteralScanner* scanner = nullptr;
  bool tested = false;
};

// A pattern search: the compiled pattern, the kinds of value it can match,
// what it says about the ends of the texts it matches, and its required
// literal (caseless), if any.
struct RegexSearch {
  // The search of `regex`, shared: the last few patterns searched stay
  // compiled, so that a loop of searches (a file after file, a sheet after
  // sheet) compiles and analyses each pattern once.
  static Result<std::shared_ptr<const RegexSearch>> make(std::string_view regex);
  // The test of snapshot cell i; where(i): a position test run before the
  // text is looked at.
  template <class Where>
  struct SnapshotTest {
    // Inlined into the scan loop, which calls it for cell after cell.
    __attribute__((always_inline)) bool operator()(size_t i) {
      if (!where(i) || !search.kinds.may_match(s.kind(i))) return false;
      std::string_view t = s.text(i);
      if (!search.ends.admits_padded(t)) return false;
      return s.ascii(i) ? m.matches_ascii(t) : m.matches(t);
    }
    const RegexSearch& search;
    const SheetSnapshot& s;
    Where where;
    Pattern::Matcher m;
  };
  template <class Where>
  auto make_test(const SheetSnapshot& s, Where where) const {
    return [this, &s, where] { return SnapshotTest<Where>{*this, s, where, Pattern::Matcher(pattern)}; };
  }
  ScanLiteral scanner() const { return {literal ? &*literal : nullptr, literal_is_prefix}; }

  Pattern pattern;
  KindFilter kinds;
  TextEnds ends;
  std::optional<LiteralScanner> literal;
  // Every match starts with the literal, so ends.admits() refuses the texts
  // without it: comparing a text's first bytes is cheaper than finding it.
  bool literal_is_prefix = false;

 private:
  RegexSearch(Pattern p, std::string_view regex, const std::string& lit)
      : pattern(std::move(p)), kinds(pattern, branch_literals(regex)), ends(regex) {
    if (!lit.empty()) literal.emplace(lit, true);
    literal_is_prefix = literal && ends.prefix_size() >= lit.size();
  }
};

// The lock of the kept searches. A fork waits for it and both processes
// then release it, so that a child forked while another thread looked a
// search up finds it free.
std::mutex& kept_searches_lock() {
  static std::mutex mutex;
  static const int registered = pthread_atfork([] { mutex.lock(); }, [] { mutex.unlock(); },
                                               [] { mutex.unlock(); });
  (void)registered;
  return mutex;
}

Result<std::shared_ptr<const RegexSearch>> RegexSearch::make(std::string_view regex) {
  struct Kept {
    std::string regex;
    std::shared_ptr<const RegexSearch> search;
  };
  constexpr size_t kKept = 16;
  std::mutex& mutex = kept_searches_lock();
  static std::vector<Kept> kept;  // under mutex, the most recent last
  {
    std::lock_guard lock(mutex);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->regex == regex) {
        std::rotate(it, it + 1, kept.end());
        return kept.back().search;
      }
    }
  }
  Result<Pattern> p = Pattern::compile(regex, true);
  if (!p.ok()) return p.status();
  std::shared_ptr<const RegexSearch> search(
      new RegexSearch(std::move(*p), regex, required_literal(regex)));
  std::lock_guard lock(mutex);
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.push_back({std::string(regex), search});
  return search;
}

// Matches the pattern against a record's value text. Texts other than
// kText values are ASCII by construction, so PCRE2 may skip its UTF-8 check;
// a text without the required literal is refused without calling PCRE2.
struct PatternTest {
  explicit PatternTest(const RegexSearch& s) : search(s), matcher(s.pattern) {}
  bool operator()(const CellRecord& c) {
    c.lock().assert_shared_held();
    ValueKind kind = c.value().kind();
    if (!search.kinds.may_match(kind)) return false;
    std::string_view t = text(c);
    if (!search.ends.admits(t)) return false;
    if (search.literal && !search.literal_is_prefix &&
        search.literal->find(t.data(), t.data() + t.size()) == t.data() + t.size())
      return false;
    return kind == ValueKind::kText ? matcher.matches(t) : matcher.matches_ascii(t);
  }
  const RegexSearch& search;
  Pattern::Matcher matcher;
  TextSource text;
};

// A position test that guards a pattern test: the text is made and matched
// only for records that pass `where`.
template <class Where>
struct BoundedPatternTest {
  BoundedPatternTest(const RegexSearch& s, Where w) : where(w), match(s) {}
  bool operator()(const CellRecord& c) { return where(c) && match(c); }
  Where where;
  PatternTest match;
};

// How many records ahead a scan asks for the next record's cache line, with
// intent to write (taking the shared lock writes to it). A scan is bound by
// these misses: the lock's atomic operations cannot overlap a miss, while
// prefetches can overlap each other.
constexpr size_t kPrefetchAhead = 8;

inline void prefetch_record(CellView seq, size_t i, size_t end) {
  if (i + kPrefetchAhead < end) __builtin_prefetch(seq[i + kPrefetchAhead], 1);
}

// The first-match shape over cell records: make_test() is called once per
// piece, the test once per record under the record's shared lock.
template <class MakeTest>
CellHit first_cell(CellView seq, MakeTest&& make_test) {
  std::optional<size_t> hit = pool::first_match(seq.size(), [&](size_t begin, size_t end) {
    auto test = make_test();
    for (size_t i = begin; i < end; ++i) {
      prefetch_record(seq, i, end);
      const CellRecord& c = *seq[i];
      RecordReadLock read(c);
      if (test(c)) return i;
    }
    return end;
  });
  return hit ? &seq[*hit] : nullptr;
}

// The filtering shape over cell records: every record the test accepts, in
// sequence order, as a new handle (Hit = CellRef: only the hits gain a
// reference) or as the pointer (Hit = CellRecord*: the caller keeps the
// records alive).
template <class Hit = CellRef, class MakeTest>
std::vector<Hit> filter_cells(CellView seq, MakeTest&& make_test) {
  return pool::collect<Hit>(
      seq.size(), [&](size_t begin, size_t end, std::vector<Hit>& out) {
        auto test = make_test();
        for (size_t i = begin; i < end; ++i) {
          prefetch_record(seq, i, end);
          const CellRecord& c = *seq[i];
          bool keep;
          {
            RecordReadLock read(c);
            keep = test(c);
          }
          if (keep) {
            if constexpr (std::is_same_v<Hit, CellRef>) {
              out.push_back(CellRef::share(seq[i]));
            } else {
              out.push_back(seq[i]);
            }
          }
        }
      });
}

// The value texts of the records for which where(record) holds, one per
// record, in sequence order. The text is copied out under the record's lock.
template <class Where>
std::vector<std::string> collect_values(CellView seq, Where where) {
  return pool::collect<std::string>(
      seq.size(), [&](size_t begin, size_t end, std::vector<std::string>& out) {
        TextSource text;
        for (size_t i = begin; i < end; ++i) {
          prefetch_record(seq, i, end);
          const CellRecord& c = *seq[i];
          RecordReadLock read(c);
          if (where(c)) out.emplace_back(text(c));
        }
      });
}

// A small set of numbers for membership tests: sorted, without repeats.
template <class T>
std::vector<T> sorted_unique(std::span<const T> values) {
  std::vector<T> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The anchor scan: calls emit(position) for each marker, in order, until
// emit returns false. Sequential, on the calling thread.
template <class Emit>
Status anchor_scan(std::string_view before_regex, std::string_view after_regex, CellView seq,
                   Emit&& emit) {
  Result<std::shared_ptr<const RegexSearch>> before = RegexSearch::make(before_regex);
  if (!before.ok()) return before.status();
  Result<std::shared_ptr<const RegexSearch>> after = RegexSearch::make(after_regex);
  if (!after.ok()) return after.status();
  PatternTest is_start(**before);
  PatternTest is_end(**after);
  bool open = false;
  for (size_t i = 0; i < seq.size(); ++i) {
    const CellRecord& c = *seq[i];
    bool marker;
    {
      RecordReadLock read(c);
      if (!open && is_start(c)) {
        marker = true;  // a start marker is never tested as an end
      } else {
        marker = open && is_end(c);
      }
    }
    if (!marker) continue;
    open = !open;
    if (!emit(i)) break;
  }
  return Status::Ok();
}

}  // namespace detail

// ---- text, pattern, coordinate and letter searches ---------------------------

CellHit find_cell_by_str(std::string_view text, CellView seq) {
  std::string_view want = trim_unicode_space(text);
  detail::KindFilter kinds(want);
  return detail::first_cell(seq, [&] { return detail::TrimmedEquals(want, kinds); });
}

template <class Hit>
std::vector<Hit> find_cells_by_str(std::string_view text, CellView seq) {
  std::string_view want = trim_unicode_space(text);
  detail::KindFilter kinds(want);
  return detail::filter_cells<Hit>(seq, [&] { return detail::TrimmedEquals(want, kinds); });
}

Result<CellHit> find_cell_by_regex(std::string_view regex, CellView seq) {
  Result<std::shared_ptr<const detail::RegexSearch>> search = detail::RegexSearch::make(regex);
  if (!search.ok()) return search.status();
  return detail::first_cell(seq, [&] { return detail::PatternTest(**search); });
}

template <class Hit>
Result<std::vector<Hit>> find_cells_by_regex(std::string_view regex, CellView seq) {
  Result<std::shared_ptr<const detail::RegexSearch>> search = detail::RegexSearch::make(regex);
  if (!search.ok()) return search.status();
  return detail::filter_cells<Hit>(seq, [&] { return detail::PatternTest(**search); });
}

template std::vector<CellRef> find_cells_by_str<CellRef>(std::string_view, CellView);
template std::vector<CellRecord*> find_cells_by_str<CellRecord*>(std::string_view, CellView);
template Result<std::vector<CellRef>> find_cells_by_regex<CellRef>(std::string_view, CellView);
template Result<std::vector<CellRecord*>> find_cells_by_regex<CellRecord*>(std::string_view,
                                                                           CellView);

CellHit find_cell_by_coords(uint32_t row, uint16_t column, CellView seq) {
  return detail::first_cell(seq, [&] {
    return [row, column](const CellRecord& c) {
      c.lock().assert_shared_held();
      return c.row() == row && c.column() == column;
    };
  });
}

std::optional<std::string> find_value_by_coords(uint32_t row, uint16_t column, CellView seq) {
  CellHit hit = find_cell_by_coords(row, column, seq);
  if (hit == nullptr) return std::nullopt;
  RecordReadLock read(**hit);
  ValueTextBuffer buf;
  return std::string(value_text((*hit)->value(), buf));
}

Result<CellHit> find_cell_by_letter(std::string_view letter, CellView seq) {
  Result<Coordinate> at = parse_letter(letter);
  if (!at.ok()) return at.status();
  return find_cell_by_coords(at->row, at->column, seq);
}

// ---- ranges, bounded scans and value lookups ---------------------------------

std::vector<CellRef> find_cells_range_rows(uint32_t start_row, uint32_t end_row, CellView seq) {
  if (start_row > end_row) return {};
  return detail::filter_cells(seq, [&] {
    return [start_row, end_row](const CellRecord& c) {
      c.lock().assert_shared_held();
      return start_row <= c.row() && c.row() <= end_row;
    };
  });
}

std::vector<CellRef> find_cells_range_cols(uint16_t start_col, uint16_t end_col, CellView seq) {
  if (start_col > end_col) return {};
  return detail::filter_cells(seq, [&] {
    return [start_col, end_col](const CellRecord& c) {
      c.lock().assert_shared_held();
      return start_col <= c.column() && c.column() <= end_col;
    };
  });
}

Result<std::vector<CellRef>> find_cells_for_cols_by_regex(std::string_view regex,
                                                          uint32_t row_stop, CellView seq) {
  Result<std::shared_ptr<const detail::RegexSearch>> search = detail::RegexSearch::make(regex);
  if (!search.ok()) return search.status();
  auto where = [row_stop](const CellRecord& c) {
    c.lock().assert_shared_held();
    return c.row() <= row_stop;
  };
  return detail::filter_cells(
      seq, [&] { return detail::BoundedPatternTest<decltype(where)>(**search, where); });
}

Result<std::vector<CellRef>> find_cells_for_rows_by_regex(std::string_view regex,
                                                          uint16_t col_stop, CellView seq) {
  Result<std::shared_ptr<const detail::RegexSearch>> search = detail::RegexSearch::make(regex);
  if (!search.ok()) return search.status();
  auto where = [col_stop](const CellRecord& c) {
    c.lock().assert_shared_held();
    return c.column() <= col_stop;
  };
  return detail::filter_cells(
      seq, [&] { return detail::BoundedPatternTest<decltype(where)>(**search, where); });
}

std::vector<std::string> find_values_by_col_rows(uint16_t column, std::span<const uint32_t> rows,
                                                 CellView seq) {
  if (rows.empty()) return {};
  std::vector<uint32_t> wanted = detail::sorted_unique(rows);
  return detail::collect_values(seq, [&](const CellRecord& c) {
    c.lock().assert_shared_held();
    return c.column() == column && std::binary_search(wanted.begin(), wanted.end(), c.row());
  });
}

std::vector<std::string> find_values_by_row_cols(uint32_t row, std::span<const uint16_t> columns,
                                                 CellView seq) {
  if (columns.empty()) return {};
  std::vector<uint16_t> wanted = detail::sorted_unique(columns);
  return detail::collect_values(seq, [&](const CellRecord& c) {
    c.lock().assert_shared_held();
    return c.row() == row && std::binary_search(wanted.begin(), wanted.end(), c.column());
  });
}

// ---- anchor searches -----------------------------------------------------------

Result<std::vector<CellRef>> find_cells_multi_regex(std::string_view before_regex,
                                                    std::string_view after_regex, CellView seq) {
  std::vector<CellRef> markers;
  Status s = detail::anchor_scan(before_regex, after_regex, seq, [&](size_t i) {
    markers.push_back(CellRef::share(seq[i]));
    return true;
  });
  if (!s.ok()) return s;
  return markers;
}

Result<std::vector<CellRef>> find_cells_between_regex(std::string_view before_regex,
                                                      std::string_view after_regex, CellView seq) {
  uint32_t rows[2];
  size_t found = 0;
  Status s = detail::anchor_scan(before_regex, after_regex, seq, [&](size_t i) {
    const CellRecord& c = *seq[i];
    RecordReadLock read(c);
    rows[found++] = c.row();
    return found < 2;  // later pairs do not change the band
  });
  if (!s.ok()) return s;
  if (found == 0) return std::vector<CellRef>();
  uint32_t low = rows[0];
  uint32_t high = found == 2 ? rows[1] : UINT32_MAX;
  if (high < low) return std::vector<CellRef>();
  return find_cells_range_rows(low, high, seq);
}

// ---- rectangle selection ---------------------------------------------------------

CellRect CellRect::with_defaults(std::optional<uint32_t> start_row,
                                 std::optional<uint32_t> end_row,
                                 std::optional<uint16_t> start_col,
                                 std::optional<uint16_t> end_col) {
  CellRect r;
  if (start_row) r.start_row = *start_row;
  if (end_row) r.end_row = *end_row;
  if (start_col) r.start_col = *start_col;
  if (end_col) r.end_col = *end_col;
  return r;
}

std::vector<CellRef> select_range(CellView cells, const CellRect& rect) {
  using Entry = std::pair<uint64_t, CellRecord*>;
  std::vector<Entry> kept = pool::collect<Entry>(
      cells.size(), [&](size_t begin, size_t end, std::vector<Entry>& out) {
        for (size_t i = begin; i < end; ++i) {
          CellRecord* c = cells[i];
          RecordReadLock read(*c);
          if (rect.contains(c->row(), c->column())) out.emplace_back(c->key(), c);
        }
      });
  pool::sort_by_key(kept);
  std::vector<CellRef> result;
  result.reserve(kept.size());
  // The caller's span keeps every record alive; the result adds its own
  // reference to each.
  for (const Entry& e : kept) result.push_back(CellRef::share(e.second));
  return result;
}

// ---- searches over a sheet's snapshot ---------------------------------------------

namespace detail {

// The snapshot scan kernel: calls emit(i) for every cell i in [begin, end)
// that test(i) accepts, in order, until emit returns false. With a literal,
// only the cells whose text holds it are tested: the literal is searched
// over the texts of the whole range at once, and after a cell is tested the
// search goes on from the next cell's text. Where the literal is found in
// cell after cell (every text starts with "item "), looking for it costs more
// than testing the cells in between: when the test checks the literal
// itself, a dense run of finds switches to testing the next kDenseStretch
// cells one by one, then the scan looks for the literal again.
constexpr size_t kDenseFinds = 16;      // finds at most kDenseGap cells apart
constexpr size_t kDenseGap = 4;
constexpr size_t kDenseStretch = 1024;  // cells then tested one by one

template <class Test, class Emit>
void scan_snapshot(const SheetSnapshot& s, ScanLiteral literal, size_t begin, size_t end,
                   Test& test, Emit&& emit) {
  // Cell after cell: the records of later cells are asked for ahead (a hit
  // reads its record pointer, and this scan's other reads keep the hardware
  // from streaming that array too).
  CellRecord* const* records = s.records().data();
  auto each = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if ((i & 7) == 0 && i + 64 < to) __builtin_prefetch(records + i + 64);
      if (test(i) && !emit(i)) return false;
    }
    return true;
  };
  if (literal.scanner == nullptr) {
    each(begin, end);
    return;
  }
  const char* base = s.arena();
  const char* stop = base + s.offset(end);
  size_t i = begin;  // the next cell to look at
  size_t dense = 0;  // finds in a row close to the one before
  while (i < end) {
    const char* hit = literal.scanner->find(base + s.offset(i), stop);
    if (hit == stop) return;
    size_t found = s.cell_at(static_cast<uint64_t>(hit - base), i);
    dense = found - i <= kDenseGap ? dense + 1 : 0;
    if (test(found) && !emit(found)) return;
    i = found + 1;
    if (literal.tested && dense >= kDenseFinds) {
      size_t to = std::min(end, i + kDenseStretch);
      if (!each(i, to)) return;
      i = to;
      dense = 0;
    }
  }
}

// A snapshot search: which cells to test ([0, limit) of the snapshot), the
// literal they must hold (if known), and make_test() giving one piece's test.
template <class MakeTest>
struct SnapshotScan {
  const SheetSnapshot& snap;
  size_t limit;
  ScanLiteral literal;
  MakeTest make_test;

  CellRecord* first() const {
    std::optional<size_t> hit = pool::first_match(limit, [&](size_t begin, size_t end) {
      auto test = make_test();
      size_t found = end;
      scan_snapshot(snap, literal, begin, end, test, [&](size_t i) {
        found = i;
        return false;
      });
      return found;
    });
    return hit ? snap.record(*hit) : nullptr;
  }

  // The hits: record pointers (Hit = CellRecord*), or shared handles (Hit =
  // CellRef). For handles a piece notes its hits first, then takes their
  // references with the next records prefetched: each is a cache miss on a
  // record the scan itself never touched.
  template <class Hit>
  std::vector<Hit> all() const {
    return pool::collect<Hit>(limit, [&](size_t begin, size_t end, std::vector<Hit>& out) {
      auto test = make_test();
      if constexpr (std::is_same_v<Hit, CellRecord*>) {
        scan_snapshot(snap, literal, begin, end, test, [&](size_t i) {
          out.push_back(snap.record(i));
          return true;
        });
      } else {
        std::vector<CellRecord*> hits;
        scan_snapshot(snap, literal, begin, end, test, [&](size_t i) {
          hits.push_back(snap.record(i));
          return true;
        });
        constexpr size_t kAhead = 16;
        out.reserve(out.size() + hits.size());
        for (size_t j = 0; j < hits.size(); ++j) {
          if (j + kAhead < hits.size()) __builtin_prefetch(hits[j + kAhead], 1);
          out.push_back(CellRef::share(hits[j]));
        }
      }
    });
  }

  // The hits as positions in the snapshot.
  std::vector<size_t> positions() const {
    return pool::collect<size_t>(limit, [&](size_t begin, size_t end, std::vector<size_t>& out) {
      auto test = make_test();
      scan_snapshot(snap, literal, begin, end, test, [&](size_t i) {
        out.push_back(i);
        return true;
      });
    });
  }
};

template <class MakeTest>
SnapshotScan<MakeTest> snapshot_scan(const SheetSnapshot& snap, size_t limit,
                                     ScanLiteral literal, MakeTest make_test) {
  return {snap, limit, literal, std::move(make_test)};
}

// A trimmed-text search over a snapshot: the wanted text itself is the
// literal (case-sensitive; an empty text or one holding NUL has none).
struct StrSearch {
  explicit StrSearch(std::string_view text)
      : want(trim_unicode_space(text)), kinds(want) {
    if (!want.empty() && want.find('\0') == std::string_view::npos) literal.emplace(want, false);
  }
  auto make_test(const SheetSnapshot& s) const {
    return [this, &s] {
      return [this, &s](size_t i) {
        return kinds.may_match(s.kind(i)) && trim_unicode_space(s.text(i)) == want;
      };
    };
  }
  // A trimmed text equal to the wanted one holds it.
  ScanLiteral scanner() const { return {literal ? &*literal : nullptr, true}; }

  std::string_view want;
  KindFilter kinds;
  std::optional<LiteralScanner> literal;
};

constexpr auto kAnywhere = [](size_t) { return true; };

}  // namespace detail

CellRecord* find_cell_by_str(std::string_view text, const SheetSnapshot& snap) {
  detail::StrSearch search(text);
  return detail::snapshot_scan(snap, snap.size(), search.scanner(), search.make_test(snap))
      .first();
}

template <class Hit>
std::vector<Hit> find_cells_by_str(std::string_view text, const SheetSnapshot& snap) {
  detail::StrSearch search(text);
  return detail::snapshot_scan(snap, snap.size(), search.scanner(), search.make_test(snap))
      .template all<Hit>();
}

Result<CellRecord*> find_cell_by_regex(std::string_view regex, const SheetSnapshot& snap) {
  Result<std::shared_ptr<const detail::RegexSearch>> search = detail::RegexSearch::make(regex);
  if (!search.ok()) return search.status();
  return detail::snapshot_scan(snap, snap.size(), (*search)->scanner(),
                               (*search)->make_test(snap, detail::kAnywhere))
      .first();
}

namespace detail {

// The hits of a pattern among the first `limit` cells that pass where(i).
template <class Hit, class Where>
Result<std::vector<Hit>> regex_hits(std::string_view regex, const SheetSnapshot& snap,
                                    size_t limit, Where where) {
  Result<std::shared_ptr<const RegexSearch>> search = RegexSearch::make(regex);
  if (!search.ok()) return search.status();
  return snapshot_scan(snap, limit, (*search)->scanner(), (*search)->make_test(snap, where))
      .template all<Hit>();
}

}  // namespace detail

template <class Hit>
Result<std::vector<Hit>> find_cells_by_regex(std::string_view regex, const SheetSnapshot& snap) {
  return detail::regex_hits<Hit>(regex, snap, snap.size(), detail::kAnywhere);
}

Result<std::vector<size_t>> find_positions_by_regex(std::string_view regex,
                                                    const SheetSnapshot& snap) {
  Result<std::shared_ptr<const detail::RegexSearch>> search = detail::RegexSearch::make(regex);
  if (!search.ok()) return search.status();
  return detail::snapshot_scan(snap, snap.size(), (*search)->scanner(),
                               (*search)->make_test(snap, detail::kAnywhere))
      .positions();
}

Result<KindMask> kinds_found_by_regex(std::string_view regex) {
  Result<std::shared_ptr<const detail::RegexSearch>> search = detail::RegexSearch::make(regex);
  if (!search.ok()) return search.status();
  KindMask out;
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = (*search)->kinds.may_match(static_cast<ValueKind>(k));
  return out;
}

template <class Hit>
Result<std::vector<Hit>> find_cells_for_cols_by_regex(std::string_view regex, uint32_t row_stop,
                                                      const SheetSnapshot& snap) {
  // Rows ascend: the cells with row <= row_stop are a prefix.
  size_t limit = 0, high = snap.size();
  while (limit < high) {
    size_t mid = limit + (high - limit) / 2;
    if (snap.row(mid) <= row_stop) {
      limit = mid + 1;
    } else {
      high = mid;
    }
  }
  return detail::regex_hits<Hit>(regex, snap, limit, detail::kAnywhere);
}

template <class Hit>
Result<std::vector<Hit>> find_cells_for_rows_by_regex(std::string_view regex, uint16_t col_stop,
                                                      const SheetSnapshot& snap) {
  const SheetSnapshot* s = &snap;
  return detail::regex_hits<Hit>(regex, snap, snap.size(),
                                 [s, col_stop](size_t i) { return s->column(i) <= col_stop; });
}

// The two kinds of hits the snapshot lists give.
#define QM_SNAPSHOT_LISTS(Hit)                                                                   \
  template std::vector<Hit> find_cells_by_str<Hit>(std::string_view, const SheetSnapshot&);      \
  template Result<std::vector<Hit>> find_cells_by_regex<Hit>(std::string_view,                   \
                                                             const SheetSnapshot&);              \
  template Result<std::vector<Hit>> find_cells_for_cols_by_regex<Hit>(std::string_view, uint32_t, \
                                                                      const SheetSnapshot&);     \
  template Result<std::vector<Hit>> find_cells_for_rows_by_regex<Hit>(std::string_view, uint16_t, \
                                                                      const SheetSnapshot&);
QM_SNAPSHOT_LISTS(CellRef)
QM_SNAPSHOT_LISTS(CellRecord*)
#undef QM_SNAPSHOT_LISTS

// ---- sheet searches of a finder ----------------------------------------------------

namespace {

template <class Test>
bool sheet_name_test(const SheetRef& sheet, Test& test) {
  ReadLock read(sheet->lock());
  return test(std::string_view(sheet->name));
}

std::vector<SheetRef> sheets_by_names(std::span<const std::string> names, SheetSpan sheets,
                                      bool listed) {
  absl::flat_hash_set<std::string_view> set(names.begin(), names.end());
  auto in_list = [&](std::string_view name) { return set.contains(name) == listed; };
  return pool::filter<SheetRef>(sheets,
                                [&](const SheetRef& s) { return sheet_name_test(s, in_list); });
}

}  // namespace

const SheetRef* find_sheet_by_name(std::string_view name, SheetSpan sheets) {
  auto equal = [name](std::string_view n) { return n == name; };
  std::optional<size_t> hit =
      pool::find_first(sheets, [&](const SheetRef& s) { return sheet_name_test(s, equal); });
  return hit ? &sheets[*hit] : nullptr;
}

Result<const SheetRef*> find_sheet_by_regex(std::string_view pattern, SheetSpan sheets) {
  Result<Pattern> p = Pattern::compile(pattern, false);
  if (!p.ok()) return p.status();
  const Pattern& compiled = *p;
  std::optional<size_t> hit = pool::first_match(sheets.size(), [&](size_t begin, size_t end) {
    Pattern::Matcher m(compiled);
    auto test = [&m](std::string_view name) { return m.matches(name); };
    for (size_t i = begin; i < end; ++i)
      if (sheet_name_test(sheets[i], test)) return i;
    return end;
  });
  return hit ? &sheets[*hit] : nullptr;
}

std::vector<SheetRef> sheets_with_names(std::span<const std::string> names, SheetSpan sheets) {
  if (names.empty()) return {};
  return sheets_by_names(names, sheets, true);
}

std::vector<SheetRef> sheets_without_names(std::span<const std::string> names, SheetSpan sheets) {
  return sheets_by_names(names, sheets, false);
}

}  // namespace qm
