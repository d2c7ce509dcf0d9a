#include "core/records.h"

#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qm {

static_assert(sizeof(CellRecord) == 40, "a cell record is the unit of memory: keep it at 40 bytes");

// Fills a record that no other thread can reach yet: the analysis, which
// has no notion of an unpublished record, is switched off here.
Ref<CellRecord> CellRecord::create(uint32_t row, uint16_t column, CellValue value,
                                   std::optional<std::string_view> formula,
                                   std::string_view data_type,
                                   std::optional<std::string_view> style_id,
                                   std::optional<std::string_view> hidden_value)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Ref<CellRecord> r = make_ref<CellRecord>(row, column, std::move(value));
  if (formula) r->extras().formula.emplace(*formula);
  if (style_id) r->extras().style_id.emplace(*style_id);
  if (hidden_value) r->extras().hidden_value.emplace(*hidden_value);
  r->set_data_type(data_type);
  return r;
}

// ---- slabs ---------------------------------------------------------------------------

namespace {

// Empty slabs kept for the next maker, up to kCachedSlabs (32 MiB): a bulk
// fill after a sheet's end gets memory that is mapped already, where the
// allocator, which gives large freed blocks back to the system, would hand
// out fresh pages (a page fault each, about as costly as filling them).
// It never waits: when its lock is taken (by another thread, or left taken
// by a fork), a slab comes from, or goes back to, the allocator instead.
class SlabCache {
 public:
  static constexpr size_t kCachedSlabs = 512;

  static SlabCache& instance() {
    static SlabCache* cache = new SlabCache();  // never destroyed: records may die at exit
    return *cache;
  }
  // A cached slab, or null.
  void* take() noexcept {
    std::unique_lock hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock() || head_ == nullptr) return nullptr;
    Node* n = head_;
    head_ = n->next;
    --count_;
    n->~Node();
    return n;
  }
  // Keeps an empty slab; false when it does not (the caller frees it).
  bool give(void* slab) noexcept {
    std::unique_lock hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock() || count_ == kCachedSlabs) return false;
    head_ = new (slab) Node{head_};
    ++count_;
    return true;
  }

 private:
  struct Node {
    Node* next;
  };
  std::mutex mutex_;
  Node* head_ = nullptr;
  size_t count_ = 0;
};

void* new_slab(size_t bytes) {
  if (void* cached = SlabCache::instance().take()) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(cached, bytes);
#endif
    return cached;
  }
  void* raw = std::aligned_alloc(bytes, bytes);
  if (raw == nullptr) throw std::bad_alloc();
  return raw;
}

void free_slab(void* slab, size_t bytes) {
  if (!SlabCache::instance().give(slab)) {
    std::free(slab);
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  // Past the link: a use of a cached slab's records is caught as a use
  // after free would be.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(slab) + sizeof(void*), bytes - sizeof(void*));
#else
  (void)bytes;
#endif
}

}  // namespace

// A slab's header. `live` counts its live records, plus, while a maker
// still makes records in it, every record the maker may yet make there and
// one for the maker itself: so no release of an early record can bring it
// to zero before the maker lets go (RecordSlabs::close takes back what it
// did not use).
struct RecordSlabs::Header {
  std::atomic<uint32_t> live;
  static Header* of(const CellRecord* c) {
    return reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(c) & ~(kSlabBytes - 1));
  }
  CellRecord* slot(size_t i) {
    return reinterpret_cast<CellRecord*>(reinterpret_cast<unsigned char*>(this) + kHeaderBytes +
                                         i * sizeof(CellRecord));
  }
  // One record (or the maker's hold) fewer; the last frees the slab.
  void drop(uint32_t n) {
    if (live.fetch_sub(n, std::memory_order_acq_rel) == n) {
      this->~Header();
      free_slab(this, kSlabBytes);
    }
  }
};

static_assert(RecordSlabs::kHeaderBytes >= sizeof(std::atomic<uint32_t>));
static_assert(RecordSlabs::kHeaderBytes % alignof(CellRecord) == 0);
static_assert(RecordSlabs::kPerSlab > 1000, "a slab serves many records");

CellRef RecordSlabs::make(uint32_t row, uint16_t column, CellValue value, uint8_t stripe) {
  if (slab_ == nullptr || used_ == kPerSlab) {
    void* raw = new_slab(kSlabBytes);
    close();
    slab_ = new (raw) Header{{static_cast<uint32_t>(kPerSlab + 1)}};
    used_ = 0;
  }
  CellRecord* c = new (slab_->slot(used_++)) CellRecord(row, column, std::move(value), stripe);
  c->flags_ |= CellRecord::kInSlab;
  return CellRef::adopt(c);
}

void RecordSlabs::close() noexcept {
  if (slab_ == nullptr) return;
  // The records never made here, and the maker's own hold.
  slab_->drop(static_cast<uint32_t>(kPerSlab - used_ + 1));
  slab_ = nullptr;
}

void CellRecord::destroy(const CellRecord* c) noexcept {
  if (!c->in_slab()) {
    delete c;
    return;
  }
  RecordSlabs::Header* slab = RecordSlabs::Header::of(c);
  c->~CellRecord();
#if defined(__SANITIZE_ADDRESS__)
  // Its memory is not reused, nor freed before the slab's: a use after the
  // end is caught as a use after free would be.
  ASAN_POISON_MEMORY_REGION(c, sizeof(CellRecord));
#endif
  slab->drop(1);
}

std::string_view CellRecord::data_type() const {
  if (data_type_ == 0) return {};
  if (data_type_ == kLongDataType) return extras_->data_type;
  return std::string_view(&data_type_, 1);
}

void CellRecord::set_data_type(std::string_view dt) {
  if (dt.empty()) {
    data_type_ = 0;
  } else if (dt.size() == 1 && dt[0] != kLongDataType && dt[0] != 0) {
    data_type_ = dt[0];
  } else {
    extras().data_type.assign(dt);
    data_type_ = kLongDataType;
  }
}

void CellRecord::assign_value(CellValue v) {
  value_ = std::move(v);
  if (extras_) extras_->formula.reset();
  data_type_ = value_.data_type_code();
  write_epoch::advance(stripe());
}

void CellRecord::assign_formula(std::string_view formula) {
  extras().formula.emplace(formula);
  data_type_ = 'f';
}

// Reads this record under the caller's shared lock (checked at the callers)
// and fills the new one, which no other thread can reach yet: unchecked here,
// as in create().
Ref<CellRecord> CellRecord::clone() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Ref<CellRecord> r = make_ref<CellRecord>(row_, column_, value_, stripe());
  r->data_type_ = data_type_;
  if (extras_) r->extras_ = std::make_unique<Extras>(*extras_);
  return r;
}

}  // namespace qm
