#include "core/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(CellRecordTest, SizeIsPinned) {
  // The whole memory budget of a sheet rests on this figure.
  EXPECT_EQ(sizeof(CellRecord), 40u);
  EXPECT_EQ(sizeof(RwLock), 4u);
}

// A read-only record's lock stays held shared: writers can never get in,
// readers still can, and RecordReadLock takes nothing on it (but does on an
// ordinary record, which a writer then waits for).
TEST(CellRecordTest, ReadOnlyRecordKeepsWritersOutAndReadersCheap) {
  CellRef ro = make_ref<CellRecord>(3, 4, parse_value("x"));
  CellRef rw = make_ref<CellRecord>(3, 4, parse_value("x"));
  EXPECT_FALSE(ro->read_only());
  ro->make_read_only();
  EXPECT_TRUE(ro->read_only());
  EXPECT_FALSE(rw->read_only());
  EXPECT_FALSE(ro->lock().try_lock());
  {
    ReadLock r(ro->lock());
    EXPECT_EQ(ro->row(), 3u);
  }
  EXPECT_FALSE(ro->lock().try_lock());
  {
    RecordReadLock r(*ro);
    ro->lock().assert_shared_held();
    EXPECT_EQ(ro->column(), 4u);
  }
  EXPECT_FALSE(ro->lock().try_lock());
  {
    RecordReadLock r(*rw);
    EXPECT_FALSE(rw->lock().try_lock());
  }
  ASSERT_TRUE(rw->lock().try_lock());
  rw->lock().unlock();
}

TEST(CellRecordTest, AssignValueRemovesFormulaAndSetsCode) {
  CellRef c = make_ref<CellRecord>(7, 2, parse_value("5"));
  EXPECT_EQ(c->data_type(), "n");
  c->set_style_id("bold");
  c->assign_formula("=A1+1");
  EXPECT_EQ(c->data_type(), "f");
  EXPECT_TRUE(c->is_formula());
  EXPECT_EQ(c->value(), CellValue::integer(5));
  c->assign_value(parse_value("TRUE"));
  EXPECT_EQ(c->formula(), nullptr);
  EXPECT_FALSE(c->is_formula());
  EXPECT_EQ(c->data_type(), "b");
  ASSERT_NE(c->style_id(), nullptr);
  EXPECT_EQ(*c->style_id(), "bold");
}

TEST(CellRecordTest, DataTypeKeepsAnyText) {
  for (const char* dt : {"", "s", "f", "inlineStr", "\xC3\xA9", "\xFF"}) {
    CellRef c = CellRecord::create(1, 1, CellValue::empty(), std::nullopt, dt, std::nullopt,
                                   std::nullopt);
    EXPECT_EQ(c->data_type(), dt);
  }
  CellRef f = CellRecord::create(1, 1, CellValue::integer(1), "=1", "n", "s1", "h");
  EXPECT_FALSE(f->is_formula());  // a formula with a data type other than "f"
  CellRef copy = f->clone();
  EXPECT_EQ(*copy->formula(), "=1");
  EXPECT_EQ(*copy->hidden_value(), "h");
  EXPECT_EQ(copy->data_type(), "n");
}

TEST(RefTest, CountsAndFrees) {
  CellRef a = make_ref<CellRecord>(1, 1, CellValue());
  EXPECT_EQ(a->use_count(), 1u);
  {
    CellRef b = a;
    EXPECT_EQ(a->use_count(), 2u);
    CellRef c = std::move(b);
    EXPECT_EQ(a->use_count(), 2u);
  }
  EXPECT_EQ(a->use_count(), 1u);
}

// Writers flip a record between two consistent states (value, data type and
// formula change together); readers must never see a mix of the two.
TEST(RwLockTest, ReadersNeverSeeTornRecords) {
  CellRef cell = make_ref<CellRecord>(1, 1, CellValue::text("a long text value for state A"));
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  auto writer = [&] {
    // On a loaded machine the readers may not have run at all before both
    // writers are done: start writing only once a reader is reading.
    while (reads.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) {
      WriteLock w(cell->lock());
      if (i % 2) {
        cell->assign_value(CellValue::text("a long text value for state A"));
      } else {
        cell->assign_value(CellValue::integer(42));
        cell->assign_formula("=6*7");
      }
    }
  };
  auto reader = [&] {
    while (!stop.load()) {
      ReadLock r(cell->lock());
      bool a = cell->value().kind() == ValueKind::kText && cell->data_type() == "s" &&
               cell->formula() == nullptr &&
               cell->value().as_text() == "a long text value for state A";
      bool b = cell->value() == CellValue::integer(42) && cell->data_type() == "f" &&
               cell->formula() != nullptr && *cell->formula() == "=6*7";
      bool fresh = cell->value().kind() == ValueKind::kInteger && cell->data_type() == "n";
      if (!a && !b && !fresh) ++torn;
      ++reads;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(reader);
  std::thread w1(writer), w2(writer);
  w1.join();
  w2.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// Plain mutual exclusion: unsynchronised increments under the lock add up.
TEST(RwLockTest, ExclusiveSectionsDoNotOverlap) {
  RwLock lock;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto work = [&] {
    for (int i = 0; i < 50000; ++i) {
      if (i % 4 == 0) {
        ReadLock r(lock);
        if (inside.load() != 0) overlap = true;
      } else {
        WriteLock w(lock);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4L * 37500);
  EXPECT_FALSE(overlap.load());
}

// ---- writers first, and the wait hook of outer locks ------------------------------

// A hook that counts its calls and notes, when it is called back, whether
// the lock in g_hooked is held (a shared try fails).
std::atomic<int> g_before{0}, g_after{0};
std::atomic<bool> g_held_in_after{false};
std::atomic<RwLock*> g_hooked{nullptr};
int g_token;

void* count_before() noexcept {
  ++g_before;
  return &g_token;
}

void count_after(void* token) noexcept {
  if (token != &g_token) return;
  RwLock* l = g_hooked.load();
  bool got = l->try_lock_shared();
  if (got) l->unlock_shared();
  g_held_in_after = !got;
  ++g_after;
}

constexpr LockWaitHook kCountingHook{count_before, count_after};

class CountingHook {
 public:
  explicit CountingHook(RwLock& lock) {
    g_before = 0;
    g_after = 0;
    g_held_in_after = false;
    g_hooked = &lock;
    RwLock::set_wait_hook(&kCountingHook);
  }
  ~CountingHook() { RwLock::set_wait_hook(nullptr); }
};

// Waits until a writer has queued on `lock`, which the caller holds shared:
// from then on a shared try fails. False if that never happens.
bool writer_queued(RwLock& lock) {
  for (int i = 0; i < 1'000'000; ++i) {
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    std::this_thread::yield();
  }
  return false;
}

// A writer that waits holds later readers back: a steady stream of readers
// cannot starve it.
TEST(RwLockTest, WaitingWriterGoesBeforeLaterReaders) {
  RwLock lock;
  lock.lock_shared();  // a reader that is in before the writer comes
  std::atomic<bool> written{false};
  std::thread writer([&] {
    lock.lock();
    written = true;
    lock.unlock();
  });
  ASSERT_TRUE(writer_queued(lock));
  std::atomic<bool> reader_saw_write{false};
  std::thread late_reader([&] {
    lock.lock_shared();
    reader_saw_write = written.load();
    lock.unlock_shared();
  });
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(reader_saw_write.load());
}

struct HookCase {
  const char* name;
  RwLock::Kind kind;
  bool contended;
  int calls;  // of each hook function
};

class RwLockHookTest : public ::testing::TestWithParam<HookCase> {};

// Records made in slabs are ordinary records: each keeps its own fields
// (a long text on the heap among them), is written under its lock, and
// lives exactly as long as its last reference, whichever thread drops it
// and in whatever order; a slab goes with its last record (the sanitizer
// builds report a slab freed early, twice or never).
TEST(RecordSlabsTest, RecordsLiveAndDieOneByOneOnAnyThread) {
  const std::string long_text(100, 'x');
  const size_t n = 3 * RecordSlabs::kPerSlab + 7;  // a slab left part-used
  std::vector<CellRef> made;
  {
    RecordSlabs slabs;
    for (size_t i = 0; i < n; ++i) {
      const auto row = static_cast<uint32_t>(i + 1);
      made.push_back(slabs.make(row, 3, i % 2 ? CellValue::text(long_text) : number_value(int64_t(i)),
                                /*stripe=*/5));
    }
  }  // the maker goes before its records
  for (size_t i = 0; i < n; ++i) {
    ReadLock read(made[i]->lock());
    ASSERT_TRUE(made[i]->in_slab());
    ASSERT_EQ(made[i]->stripe(), 5);
    ASSERT_EQ(made[i]->key(), CellRecord::pack_key(static_cast<uint32_t>(i + 1), 3));
    ASSERT_EQ(made[i]->value(),
              i % 2 ? CellValue::text(long_text) : number_value(static_cast<int64_t>(i)));
  }
  {
    WriteLock write(made[1]->lock());
    made[1]->assign_formula("=A1");
    made[1]->set_style_id("bold");
  }
  // One record of the first slab is kept to the end, shared; the others are
  // dropped by two threads at once, from both ends.
  CellRef kept = made[1];
  std::thread back([&] {
    for (size_t i = n; i-- > n / 2;) made[i].reset();
  });
  for (size_t i = 0; i < n / 2; ++i) made[i].reset();
  back.join();
  ReadLock read(kept->lock());
  EXPECT_EQ(kept->row(), 2u);
  EXPECT_EQ(*kept->formula(), "=A1");
  EXPECT_EQ(*kept->style_id(), "bold");
  EXPECT_EQ(kept->value(), CellValue::text(long_text));
}

// A maker let go without making anything, or after its records are gone,
// leaves nothing behind; records made one by one and in slabs mix in one
// table and leave it alike.
TEST(RecordSlabsTest, EmptyMakersAndMixedTables) {
  { RecordSlabs unused; }
  {
    RecordSlabs slabs;
    slabs.make(1, 1, CellValue::integer(1), 0);  // dropped at once, before the maker
  }
  std::vector<CellRef> mixed;
  RecordSlabs slabs;
  for (uint32_t r = 1; r <= 10; ++r) {
    mixed.push_back(r % 2 ? slabs.make(r, 1, CellValue::integer(int32_t(r)), 0)
                          : make_ref<CellRecord>(r, 1, CellValue::integer(int32_t(r))));
  }
  EXPECT_TRUE(mixed[0]->in_slab());
  EXPECT_FALSE(mixed[1]->in_slab());
  mixed.clear();
}

// The hook runs around a wait on an outer lock only, and its second call
// comes once the lock is held.
TEST_P(RwLockHookTest, RunsAroundWaitsOnOuterLocks) {
  const HookCase& c = GetParam();
  RwLock lock(c.kind);
  CountingHook hook(lock);
  if (c.contended) lock.lock_shared();
  std::thread writer([&] {
    lock.lock();
    lock.unlock();
  });
  if (c.contended) {
    ASSERT_TRUE(writer_queued(lock));
    lock.unlock_shared();
  }
  writer.join();
  EXPECT_EQ(g_before.load(), c.calls);
  EXPECT_EQ(g_after.load(), c.calls);
  EXPECT_EQ(g_held_in_after.load(), c.calls > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RwLockHookTest,
    ::testing::Values(HookCase{"OuterContended", RwLock::kOuter, true, 1},
                      HookCase{"InnerContended", RwLock::kInner, true, 0},
                      HookCase{"OuterFree", RwLock::kOuter, false, 0}),
    [](const ::testing::TestParamInfo<HookCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qm
