// The shared records behind Cell and Comment objects.
//
// A CellRecord is the unit of memory of the whole system (one per cell of
// every sheet), so it is packed into 40 bytes: the reference count, a 4-byte
// reader-writer lock, the coordinate, a one-byte data type code, the value,
// and a pointer to the rarely used optional texts (formula, style, hidden
// value, a data type longer than one byte), allocated only when one is set.
//
//   CellRef cell = CellRecord::create(7, 2, parse_value("42"));
//   {
//     ReadLock read(cell->lock());
//     cell->value();        // Integer 42
//     cell->data_type();    // "n"
//   }
//
// Locking: every accessor below expects the caller to hold lock() - shared
// for the const ones, exclusive for the others - except on a record that no
// other thread can reach yet (just created, not shared). The lock is never
// held while Python code runs. The annotations below declare this to clang's
// thread-safety analysis; a record that is not shared yet is filled in
// functions that the analysis skips (marked where they are).
#ifndef QUILLMOOR_CORE_RECORDS_H_
#define QUILLMOOR_CORE_RECORDS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/coordinate.h"
#include "core/ref.h"
#include "core/rwlock.h"
#include "core/value.h"

namespace qm {

// The write epochs: counters that every write a search could see advances
// once it is made - a value assigned, a coordinate rewritten, a cell table
// entry added, replaced or removed - so that a copy of what searches read (a
// sheet's search snapshot, snapshot.h) taken at epoch E is current while the
// counter still reads E. Records are shared between a sheet and its copies
// (a sheet family, sheet.h) and written through Cell handles without any
// sheet lock, so a write cannot tell which sheets see it, only which family:
// each family counts on one of kStripes counters (its stripe, fixed when the
// family is made, and carried by each of its records and tables), so that a
// write in one workbook leaves the snapshots of another in place. Families
// get the stripes in turn; beyond kStripes live families some share one,
// which costs them only spare rebuilds.
namespace write_epoch {
inline constexpr unsigned kStripes = 64;  // a record keeps its stripe in 6 bits
namespace detail {
struct alignas(64) Counter {  // one cache line each: writers of different books do not share one
  std::atomic<uint64_t> value{0};
};
inline Counter counters[kStripes];
inline std::atomic<unsigned> next_stripe{0};
}  // namespace detail
inline void advance(uint8_t stripe) {
  detail::counters[stripe % kStripes].value.fetch_add(1, std::memory_order_release);
}
inline uint64_t current(uint8_t stripe) {
  return detail::counters[stripe % kStripes].value.load(std::memory_order_acquire);
}
// The stripe of a new family.
inline uint8_t new_stripe() {
  return static_cast<uint8_t>(detail::next_stripe.fetch_add(1, std::memory_order_relaxed) %
                              kStripes);
}
}  // namespace write_epoch

class CellRecord : public RefCounted<CellRecord> {
 public:
  // A record whose writes advance the write epoch of `stripe` (the stripe
  // of the family whose tables will hold it).
  CellRecord(uint32_t row, uint16_t column, CellValue value, uint8_t stripe = 0) noexcept
      : row_(row), column_(column),
        flags_(static_cast<uint8_t>((stripe % write_epoch::kStripes) << 1)),
        value_(std::move(value)) {
    data_type_ = value_.data_type_code();
  }

  // A fully described record, as the adapter of foreign cells builds it.
  static Ref<CellRecord> create(uint32_t row, uint16_t column, CellValue value,
                                std::optional<std::string_view> formula, std::string_view data_type,
                                std::optional<std::string_view> style_id,
                                std::optional<std::string_view> hidden_value);

  RwLock& lock() const ABSL_LOCK_RETURNED(lock_) { return lock_; }

  uint32_t row() const ABSL_SHARED_LOCKS_REQUIRED(lock_) { return row_; }
  uint16_t column() const ABSL_SHARED_LOCKS_REQUIRED(lock_) { return column_; }
  Coordinate coordinate() const ABSL_SHARED_LOCKS_REQUIRED(lock_) { return {row_, column_}; }
  // Packed (row, column) key: row in the high 32 bits, so keys order like
  // coordinates (by row, then column).
  uint64_t key() const ABSL_SHARED_LOCKS_REQUIRED(lock_) { return pack_key(row_, column_); }
  static uint64_t pack_key(uint32_t row, uint16_t column) {
    return (static_cast<uint64_t>(row) << 32) | column;
  }
  // The same key (and its row and column), read by a cell table, or by code
  // working on a table's records, whose sheet lock the caller holds instead
  // of this record's lock. That is enough: a coordinate only changes while
  // its record is out of every table, or in delete_rows/delete_cols, which
  // hold this lock exclusive and the lock of every sheet whose table holds
  // the record. The analysis cannot name "the lock of the sheet holding this
  // record", so these reads are not checked.
  uint64_t table_key() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return pack_key(row_, column_); }
  uint32_t table_row() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return row_; }
  uint16_t table_column() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return column_; }

  const CellValue& value() const ABSL_SHARED_LOCKS_REQUIRED(lock_) { return value_; }
  std::string_view data_type() const ABSL_SHARED_LOCKS_REQUIRED(lock_);
  const std::string* formula() const ABSL_SHARED_LOCKS_REQUIRED(lock_) {
    return extras_ ? opt(extras_->formula) : nullptr;
  }
  const std::string* style_id() const ABSL_SHARED_LOCKS_REQUIRED(lock_) {
    return extras_ ? opt(extras_->style_id) : nullptr;
  }
  const std::string* hidden_value() const ABSL_SHARED_LOCKS_REQUIRED(lock_) {
    return extras_ ? opt(extras_->hidden_value) : nullptr;
  }
  // A formula is present and the data type is exactly "f".
  bool is_formula() const ABSL_SHARED_LOCKS_REQUIRED(lock_) {
    return formula() != nullptr && data_type_ == 'f';
  }

  // Writers (exclusive lock).
  void set_coordinate(uint32_t row, uint16_t column) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    row_ = row;
    column_ = column;
    write_epoch::advance(stripe());
  }
  // Assigning a value: the value is replaced, the formula removed, and the
  // data type becomes the code of the new kind. Style and hidden value stay.
  void assign_value(CellValue v) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Assigning a formula: the formula is set and the data type becomes "f".
  void assign_formula(std::string_view formula) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void set_style_id(std::string_view s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    extras().style_id.emplace(s);
  }
  void set_hidden_value(std::string_view s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    extras().hidden_value.emplace(s);
  }
  void set_data_type(std::string_view dt) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // A new record with the same fields (not shared, count one). The caller
  // holds this record's lock shared.
  Ref<CellRecord> clone() const ABSL_SHARED_LOCKS_REQUIRED(lock_);

  // Read-only records. A record that nothing will ever write again (the
  // adapter's copies of foreign cells: no writer reaches them) is marked so
  // before it is shared; from then on its lock stays held shared for good
  // (so a writer could never get in, and every "lock held" check holds) and
  // readers may skip taking it: see RecordReadLock. Call on a record no
  // other thread can reach yet.
  void make_read_only() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    lock_.lock_shared();
    flags_ |= kReadOnly;
  }
  // Set once before the record is shared, never changed: read without a lock.
  bool read_only() const { return (flags_ & kReadOnly) != 0; }
  // The write epoch stripe its writes advance (fixed at construction).
  uint8_t stripe() const { return (flags_ >> 1) & (write_epoch::kStripes - 1); }
  // Made by a RecordSlabs, in one of its slabs (fixed at construction).
  bool in_slab() const { return (flags_ & kInSlab) != 0; }

 private:
  friend class RefCounted<CellRecord>;
  friend class RecordSlabs;
  ~CellRecord() = default;
  // The end of a record whose last reference went: deleted, or, in a slab,
  // destroyed in place and its slab freed with the slab's last record.
  static void destroy(const CellRecord* c) noexcept;

  struct Extras {
    std::optional<std::string> formula;
    std::optional<std::string> style_id;
    std::optional<std::string> hidden_value;
    std::string data_type;  // used when data_type_ == kLongDataType
  };
  static const std::string* opt(const std::optional<std::string>& s) { return s ? &*s : nullptr; }
  Extras& extras() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (!extras_) extras_ = std::make_unique<Extras>();
    return *extras_;
  }

  // data_type_ holds a one-byte data type as that byte, the empty text as 0,
  // anything else as kLongDataType with the text in extras_.
  static constexpr char kLongDataType = '\xFF';

  mutable RwLock lock_;
  uint32_t row_ ABSL_GUARDED_BY(lock_);
  uint16_t column_ ABSL_GUARDED_BY(lock_);
  char data_type_ ABSL_GUARDED_BY(lock_) = 's';
  // kReadOnly, the stripe above it, and kInSlab; never changed once shared.
  uint8_t flags_;
  static constexpr uint8_t kReadOnly = 1;
  static constexpr uint8_t kInSlab = 0x80;
  static_assert((write_epoch::kStripes - 1) << 1 < kInSlab, "the stripe and kInSlab overlap");
  std::unique_ptr<Extras> extras_ ABSL_GUARDED_BY(lock_);
  CellValue value_ ABSL_GUARDED_BY(lock_);
};

using CellRef = Ref<CellRecord>;

// Makes many cell records at once, packed into slabs: blocks of
// kSlabBytes, aligned to their size, that hold kPerSlab records each after
// a small header. One allocation serves some 1,600 records, which lie one
// after the other in the order they were made (so a block made in key order
// is scanned in memory order), and a sheet of bulk-made records is freed a
// slab at a time instead of record by record.
//
//   RecordSlabs slabs;
//   CellRef c = slabs.make(1, 2, parse_value("42"), stripe);
//
// A record made here is an ordinary record to everyone else: shared,
// locked, rewritten and released as any other, on any thread. Its slab
// counts the slab's live records and is freed by whichever thread releases
// the last one (or by the maker, when it lets go of a slab none of whose
// records is alive any more). Memory is not reused record by record: a slab
// lives while any of its records does. One maker is used by one thread at
// a time; makers on several threads make records at once.
class RecordSlabs {
 public:
  // An aligned allocation leaves a gap before it and after it, whose first
  // page the allocator writes: with 16 KiB slabs that cost about 20 bytes
  // a record, at 64 KiB about 5, less than the per-record allocation's own
  // overhead (8 bytes a record).
  static constexpr size_t kSlabBytes = 64 * 1024;
  // The header takes one cache line; the records follow it.
  static constexpr size_t kHeaderBytes = 64;
  static constexpr size_t kPerSlab = (kSlabBytes - kHeaderBytes) / sizeof(CellRecord);

  RecordSlabs() = default;
  RecordSlabs(const RecordSlabs&) = delete;
  RecordSlabs& operator=(const RecordSlabs&) = delete;
  ~RecordSlabs() { close(); }

  // A new record (count one, not shared), as CellRecord's constructor makes
  // it. Throws std::bad_alloc when a new slab is needed and cannot be had.
  CellRef make(uint32_t row, uint16_t column, CellValue value, uint8_t stripe);

 private:
  friend class CellRecord;
  struct Header;
  // Gives up the current slab: what was not used of it is never used.
  void close() noexcept;
  Header* slab_ = nullptr;
  size_t used_ = 0;  // records made in slab_
};

// Holds a cell record's lock shared for its scope, as ReadLock does, except
// on a read-only record (CellRecord::make_read_only), whose lock is held for
// good: there it takes nothing, so a scan over read-only records reads them
// without one atomic write per record (which would make every record's
// cache line dirty, and the scan bound by write-backs).
class ABSL_SCOPED_LOCKABLE RecordReadLock {
 public:
  // The analysis cannot follow a lock taken on one path only: the bodies
  // are not checked, the declarations are what it sees.
  explicit RecordReadLock(const CellRecord& c) ABSL_SHARED_LOCK_FUNCTION(c.lock())
      ABSL_NO_THREAD_SAFETY_ANALYSIS : lock_(c.read_only() ? nullptr : &c.lock()) {
    if (lock_ != nullptr) lock_->lock_shared();
  }
  ~RecordReadLock() ABSL_UNLOCK_FUNCTION() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (lock_ != nullptr) lock_->unlock_shared();
  }
  RecordReadLock(const RecordReadLock&) = delete;
  RecordReadLock& operator=(const RecordReadLock&) = delete;

 private:
  RwLock* lock_;
};

// One comment of a sheet; shared by the sheet, its copies and Comment objects.
class CommentRecord : public RefCounted<CommentRecord> {
 public:
  CommentRecord(uint32_t row, uint16_t column, std::string author, std::string text)
      : row_(row), column_(column), author_(std::move(author)), text_(std::move(text)) {}

  RwLock& lock() const ABSL_LOCK_RETURNED(lock_) { return lock_; }
  // The coordinate never changes.
  uint32_t row() const { return row_; }
  uint16_t column() const { return column_; }
  const std::string& author() const ABSL_SHARED_LOCKS_REQUIRED(lock_) { return author_; }
  const std::string& text() const ABSL_SHARED_LOCKS_REQUIRED(lock_) { return text_; }
  void set_author(std::string_view a) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) { author_.assign(a); }
  void set_text(std::string_view t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) { text_.assign(t); }

 private:
  friend class RefCounted<CommentRecord>;
  ~CommentRecord() = default;

  mutable RwLock lock_;
  const uint32_t row_;
  const uint16_t column_;
  std::string author_ ABSL_GUARDED_BY(lock_);
  std::string text_ ABSL_GUARDED_BY(lock_);
};

using CommentRef = Ref<CommentRecord>;

}  // namespace qm

#endif  // QUILLMOOR_CORE_RECORDS_H_
