// The core mutators under allocation failure, in the manner of SQLite's
// malloc tests: this binary replaces the global operator new with one that
// can be told to fail the N-th allocation of the test thread, and each case
// runs its call once for every N until the call goes through. After each
// failure the sheets must hold exactly what they held before, every table
// entry must be a live record found under its own coordinate, and nothing
// may leak (counted here, and checked by LeakSanitizer in the ASan build).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_writer.h"
#include "core/records.h"
#include "core/rwlock.h"
#include "core/sheet.h"
#include "core/value.h"

namespace {

// Allocations on the armed thread still allowed before one fails (-1: never
// fail); only the test's own thread is ever armed.
thread_local long t_allowed = -1;
thread_local bool t_failed = false;
// Blocks from operator new not yet given back (all threads).
std::atomic<long> g_live{0};

void* allocate(std::size_t n, std::size_t align) {
  if (t_allowed == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_allowed > 0) --t_allowed;
  if (n == 0) n = 1;
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void deallocate(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { deallocate(p); }

namespace qm {
namespace {

// Everything a sheet holds that a failed call must not change: each entry's
// coordinate, record and value text, in coordinate order.
using Entry = std::tuple<uint32_t, uint16_t, const CellRecord*, std::string>;
using Contents = std::vector<Entry>;

// Reads a sheet and checks the table's invariants on the way: every entry is
// a record (never an empty slot), found under its own coordinate, once.
Contents contents(const SheetRecord& s) {
  ReadLock read(s.lock());
  Contents out;
  size_t seen = 0;
  s.cells.for_each([&](const CellRef& c) {
    ++seen;
    if (!c) {
      ADD_FAILURE() << "an empty slot in the cell table";
      return;
    }
    ReadLock rc(c->lock());
    EXPECT_EQ(s.cells.find(c->row(), c->column()), c.get())
        << "record at (" << c->row() << ", " << c->column() << ") not under its key";
    out.emplace_back(c->row(), c->column(), c.get(), value_text_string(c->value()));
  });
  EXPECT_EQ(seen, s.cells.size());
  std::sort(out.begin(), out.end());
  // The readers that walk every record must get through, too.
  uint32_t max_row = 0;
  for (const Entry& e : out) max_row = std::max(max_row, std::get<0>(e));
  EXPECT_EQ(s.cells.max_row(), max_row);
  return out;
}

// One case: `setup` builds the sheets (nothing armed) and returns the call
// to make; the call runs with the N-th allocation failing, for N = 0, 1, ...
// until it goes through. `sheets` are the sheets whose contents a failure
// must leave alone; `check` (optional) looks at the result of a call that
// went through.
struct World {
  std::vector<SheetRef> sheets;
  std::function<void()> call;
  std::function<void()> check;
};

struct Case {
  const char* name;
  std::function<World()> setup;
};

void run_case(const Case& c) {
  const long live_before = g_live.load();
  bool went_through = false;
  long n = 0;
  for (; n < 100000 && !went_through; ++n) {
    {
      World w = c.setup();
      std::vector<Contents> before;
      for (const SheetRef& s : w.sheets) before.push_back(contents(*s));
      t_failed = false;
      t_allowed = n;
      try {
        w.call();
        went_through = true;
      } catch (const std::bad_alloc&) {
      }
      t_allowed = -1;
      if (went_through) {
        EXPECT_FALSE(t_failed) << "a failed allocation was swallowed at N = " << n;
        if (w.check) w.check();
      } else {
        EXPECT_TRUE(t_failed) << "bad_alloc without an injected failure at N = " << n;
        for (size_t i = 0; i < w.sheets.size(); ++i) {
          EXPECT_EQ(contents(*w.sheets[i]), before[i])
              << "sheet " << i << " changed by a call that failed at allocation " << n;
        }
      }
    }
    EXPECT_EQ(g_live.load(), live_before) << "leak after the call failing at allocation " << n;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(went_through) << "the call never went through";
  EXPECT_GT(n, 1) << "the call allocated nothing: the case tests nothing";
}

// A sheet with `count` cells on rows 1.., columns 1..3, some long texts
// (which live on the heap).
SheetRef filled(size_t count) {
  SheetRef s = SheetRecord::create("S", "visible");
  WriteLock w(s->lock());
  for (size_t i = 0; i < count; ++i) {
    CellValue v = parse_value(i % 2 ? "a long text, more than fourteen bytes " + std::to_string(i)
                                    : std::to_string(i));
    s->cell(static_cast<uint32_t>(1 + i / 3), static_cast<uint16_t>(1 + i % 3), &v);
  }
  return s;
}

CellValue long_text() { return CellValue::text("a new long text, on the heap"); }

// Sheet.cell at a new coordinate, for table sizes around the points where
// the table grows (the growth and the record both may fail).
std::vector<Case> cell_cases() {
  std::vector<Case> cases;
  for (size_t n = 0; n <= 33; ++n) {
    cases.push_back({"cell_new", [n] {
                       SheetRef s = filled(n);
                       return World{{s}, [s] {
                                      WriteLock w(s->lock());
                                      CellValue v = long_text();
                                      s->cell(1000, 5, &v);
                                    },
                                    [s] {
                                      ReadLock r(s->lock());
                                      ASSERT_NE(s->find_cell(1000, 5), nullptr);
                                      EXPECT_EQ(value_text_string(s->find_cell(1000, 5)->value()),
                                                "a new long text, on the heap");
                                    }};
                     }});
  }
  return cases;
}

std::vector<Case> other_cases() {
  return {
      {"cell_existing",
       [] {
         SheetRef s = filled(20);
         return World{{s}, [s] {
                        WriteLock w(s->lock());
                        CellValue v = long_text();
                        s->cell(2, 2, &v);
                      }};
       }},
      {"replace",
       [] {
         SheetRef s = filled(14);
         return World{{s}, [s] {
                        WriteLock w(s->lock());
                        s->cells.insert_or_replace(make_ref<CellRecord>(2, 1, long_text()));
                      }};
       }},
      {"insert_or_replace_new",
       [] {
         SheetRef s = filled(14);
         return World{{s}, [s] {
                        WriteLock w(s->lock());
                        s->cells.insert_or_replace(make_ref<CellRecord>(900, 1, long_text()));
                      }};
       }},
      {"insert_new",
       [] {
         SheetRef s = filled(14);
         return World{{s}, [s] {
                        WriteLock w(s->lock());
                        s->cells.insert_new(make_ref<CellRecord>(900, 1, long_text()));
                      }};
       }},
      {"layout_setters",
       [] {
         SheetRef s = filled(3);
         {
           WriteLock w(s->lock());
           for (uint32_t r = 1; r <= 6; ++r) s->set_row_height(r, 12);
         }
         return World{{s}, [s] {
                        WriteLock w(s->lock());
                        s->set_row_height(40, 30);
                        s->set_row_hidden(41, true);
                        s->set_column_width(7, 9);
                        s->set_column_hidden(8, true);
                      },
                      [s] {
                        ReadLock r(s->lock());
                        EXPECT_EQ(s->row_height(40), 30);
                        EXPECT_TRUE(s->row_hidden(41));
                        EXPECT_EQ(s->column_width(7), 9);
                        EXPECT_TRUE(s->column_hidden(8));
                        EXPECT_EQ(s->row_height(3), 12);
                      }};
       }},
      {"delete_rows",
       [] {
         SheetRef s = filled(30);
         return World{{s}, [s] { s->delete_rows(3, 2); },
                      [s] {
                        ReadLock r(s->lock());
                        EXPECT_EQ(s->cells.size(), 24u);
                      }};
       }},
      {"delete_cols",
       [] {
         SheetRef s = filled(30);
         return World{{s}, [s] { s->delete_cols(1, 1); },
                      [s] {
                        ReadLock r(s->lock());
                        EXPECT_EQ(s->cells.size(), 20u);
                      }};
       }},
      {"delete_rows_with_copy",
       [] {
         SheetRef s = filled(30);
         SheetRef copy = s->copy();
         return World{{s, copy}, [s] { s->delete_rows(2, 3); }};
       }},
      {"copy",
       [] {
         SheetRef s = filled(30);
         return World{{s}, [s] {
                        SheetRef c = s->copy();
                        EXPECT_EQ(contents(*c).size(), 30u);
                      }};
       }},
      {"json_writer",
       [] {
         SheetRef s = filled(30);
         {
           WriteLock w(s->lock());
           s->comments.push_back(make_ref<CommentRecord>(1, 1, "author", "a comment"));
           s->set_row_height(2, 30);
           s->merge_cells.push_back(MergeRange{1, 2, 1, 2});
         }
         std::vector<SheetRef> list = {s};
         return World{{s}, [list] {
                        // The writer reports a failure as a status: either way
                        // nothing may be left half-made or leaked.
                        Result<JsonPieces> doc = write_document_pieces(list);
                        if (!doc.ok()) throw std::bad_alloc();
                        EXPECT_GT(doc->size, 0u);
                      }};
       }},
  };
}

class FaultInjectionTest : public ::testing::TestWithParam<Case> {};

TEST_P(FaultInjectionTest, FailedCallLeavesSheetsAsTheyWere) { run_case(GetParam()); }

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.name) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(CellTable, FaultInjectionTest, ::testing::ValuesIn(cell_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Mutators, FaultInjectionTest, ::testing::ValuesIn(other_cases()),
                         case_name);

}  // namespace
}  // namespace qm
