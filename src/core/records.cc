#include "core/records.h"

#include <cstdlib>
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
      std::free(this);
    }
  }
};

static_assert(RecordSlabs::kHeaderBytes >= sizeof(std::atomic<uint32_t>));
static_assert(RecordSlabs::kHeaderBytes % alignof(CellRecord) == 0);
static_assert(RecordSlabs::kPerSlab > 100, "a slab serves hundreds of records");

CellRef RecordSlabs::make(uint32_t row, uint16_t column, CellValue value, uint8_t stripe) {
  if (slab_ == nullptr || used_ == kPerSlab) {
    void* raw = std::aligned_alloc(kSlabBytes, kSlabBytes);
    if (raw == nullptr) throw std::bad_alloc();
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
