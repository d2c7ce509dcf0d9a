// A sheet's search snapshot: the cells of one cell table in row-then-column
// order, as columns - packed keys, record pointers, value kinds, and every
// value text in one arena - so that a search reads contiguous memory instead
// of one cold record (and its lock) per cell, finds literals with a vector
// scan over all texts at once, and gets its hits in sorted order for free.
//
//   ReadLock read(sheet->lock());
//   std::shared_ptr<const SheetSnapshot> s = sheet->search_snapshot();
//   for (size_t i = 0; i < s->size(); ++i) use(s->key(i), s->text(i));
//
// Currency. A snapshot is a copy: it is current only while nothing it shows
// has changed. Every write a search could see - a value assigned, a
// coordinate rewritten, a table entry added, replaced or removed - advances
// the write epoch of its sheet family (write_epoch in records.h) once it is
// made, so a snapshot taken at epoch E is current while the family's epoch
// still reads E. Records are shared between a sheet and its copies and
// written through Cell handles without the sheet lock, which is why the
// epoch belongs to the family rather than to one sheet; writes in other
// families leave it alone. The sheet that owns the snapshot decides when to
// rebuild it (SheetRecord::search_snapshot).
//
// Lifetime. A snapshot of a sheet that can change holds a reference to each
// of its records (holds_records()), so its record pointers are valid for as
// long as it lives, whatever the sheet does meanwhile; hits may borrow their
// records from it (SnapshotLoan). A snapshot of a sheet that never changes (a
// finder's) holds none: its records live as long as that sheet.
#ifndef QUILLMOOR_CORE_SNAPSHOT_H_
#define QUILLMOOR_CORE_SNAPSHOT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/rwlock.h"
#include "core/value.h"

namespace qm {

class CellTable;
class SnapshotLoan;

namespace detail {
// Guards every snapshot's list of open loans and every loan's state: taken
// briefly when a loan opens or closes and when a sheet repays its loans,
// never with another lock taken inside it.
inline RwLock loans_lock;
}  // namespace detail

class SheetSnapshot {
 public:
  // Reads every record of the table (each under its shared lock) on the pool,
  // taking a reference to each when hold_records. The caller holds the
  // table's sheet lock (shared) and read `epoch` from the sheet's
  // current_epoch() before calling. May throw std::bad_alloc.
  static std::shared_ptr<const SheetSnapshot> build(const CellTable& cells, uint64_t epoch,
                                                    bool hold_records);
  // The snapshot of a sheet that never changes (holding no references) from
  // the table's keys and records already in ascending key order (keys[i] the
  // key of records[i]), which the snapshot keeps as its own.
  static std::shared_ptr<const SheetSnapshot> build(std::vector<uint64_t> keys,
                                                    std::vector<CellRecord*> records,
                                                    uint64_t epoch);

  SheetSnapshot() = default;
  SheetSnapshot(const SheetSnapshot&) = delete;
  SheetSnapshot& operator=(const SheetSnapshot&) = delete;
  // Releases the records' references, if it holds them (on the pool).
  ~SheetSnapshot();

  // A snapshot of value texts with no records behind them (record(i) is
  // null): the cells of a file read elsewhere, searched without first
  // becoming records. Cells are added in row-then-column order.
  class Builder {
   public:
    void add(uint32_t row, uint16_t column, const CellValue& value);
    size_t size() const { return keys_.size(); }
    std::shared_ptr<const SheetSnapshot> finish();

   private:
    std::vector<uint64_t> keys_;
    std::vector<uint8_t> flags_;
    std::vector<uint64_t> offsets_{0};
    std::string arena_;
  };

  size_t size() const { return records_.size(); }
  uint64_t epoch() const { return epoch_; }
  // Whether the snapshot holds a reference to each of its records.
  bool holds_records() const { return holds_; }

  // Called by the sheet that keeps this snapshot when it lets it go: every
  // loan still open gets a reference to each of its records (see
  // SnapshotLoan), and loans opened later get theirs at once.
  void repay_loans() const ABSL_LOCKS_EXCLUDED(detail::loans_lock);

  uint64_t key(size_t i) const { return keys_[i]; }
  uint32_t row(size_t i) const { return static_cast<uint32_t>(keys_[i] >> 32); }
  uint16_t column(size_t i) const { return static_cast<uint16_t>(keys_[i]); }
  CellRecord* record(size_t i) const { return records_[i]; }
  std::span<CellRecord* const> records() const { return records_; }
  ValueKind kind(size_t i) const { return static_cast<ValueKind>(flags_[i] & kKindMask); }
  // The value text holds only ASCII bytes.
  bool ascii(size_t i) const { return (flags_[i] & kNonAscii) == 0; }
  // The value text of cell i, as value_text() writes it.
  std::string_view text(size_t i) const {
    return {arena_.get() + offsets_[i], offsets_[i + 1] - offsets_[i] - 1};
  }

  // All texts in cell order, each followed by one NUL byte: cell i's text
  // starts at offset(i); offset(size()) is the arena's size. kArenaPadding
  // more (zero) bytes follow, so that at least 8 bytes can be read from the
  // start of any text.
  const char* arena() const { return arena_.get(); }
  static constexpr size_t kArenaPadding = 8;
  uint64_t offset(size_t i) const { return offsets_[i]; }
  // The cell whose text (or its NUL) holds arena position pos, given a cell
  // at or before it.
  size_t cell_at(uint64_t pos, size_t from) const;

 private:
  friend class SnapshotLoan;
  // Pass 1 of a build: keys, records (a reference each when holds_), flags
  // and piece-relative offsets from at(i), the (key, record) of cell i of n
  // in key order; returns each piece's texts. Pass 2 joins them into the
  // arena.
  template <class At>
  std::vector<std::string> read_texts(size_t n, At at);
  void join_texts(std::vector<std::string>& parts);

  static constexpr uint8_t kKindMask = 0x0F;
  static constexpr uint8_t kNonAscii = 0x80;

  uint64_t epoch_ = 0;
  bool holds_ = false;
  // The loans open on this snapshot (each knows its index here), and whether
  // repay_loans() was called.
  mutable std::vector<SnapshotLoan*> loans_ ABSL_GUARDED_BY(detail::loans_lock);
  mutable bool repaid_ ABSL_GUARDED_BY(detail::loans_lock) = false;
  std::vector<uint64_t> keys_;
  std::vector<CellRecord*> records_;
  std::vector<uint8_t> flags_;
  std::vector<uint64_t> offsets_;  // size() + 1 entries
  std::unique_ptr<char[]> arena_;
};

// Records of a snapshot lent to a group of hits (a block of result objects)
// that hold no reference of their own: a hit list costs no count change per
// hit, where counting would write to one cold record per hit when the list is
// made and again when it dies. The loan keeps the snapshot, and so every
// record, alive. When the sheet lets the snapshot go (a rebuild after a
// write, or the sheet's end) it repays the loan: each record gets a
// reference, which the hits then own, and the loan lets go of the snapshot,
// so that hits kept across writes hold their own records, never a whole old
// snapshot.
//
//   auto loan = std::make_unique<SnapshotLoan>(snap, hits);  // hits borrow
//   ...
//   if (loan->close()) { /* repaid: the hits own a reference each */ }
class SnapshotLoan {
 public:
  // Lends recs (records of snap, which must hold them) to their hits; when
  // snap was already let go, they get their references at once. May throw
  // std::bad_alloc.
  SnapshotLoan(std::shared_ptr<const SheetSnapshot> snap, std::span<CellRecord* const> recs)
      ABSL_LOCKS_EXCLUDED(detail::loans_lock);
  SnapshotLoan(const SnapshotLoan&) = delete;
  SnapshotLoan& operator=(const SnapshotLoan&) = delete;
  // Closes the loan if close() was not called (the hits own nothing then).
  ~SnapshotLoan();

  // Ends the loan: true when it was repaid, so that the hits own a reference
  // to each record (to be released by them), false when they borrowed to the
  // end and own none. Call it once.
  bool close() ABSL_LOCKS_EXCLUDED(detail::loans_lock);

 private:
  friend class SheetSnapshot;
  // Gives each record a reference and lets go of the snapshot (the snapshot
  // first takes the loan off its list).
  void repay() ABSL_EXCLUSIVE_LOCKS_REQUIRED(detail::loans_lock);

  std::shared_ptr<const SheetSnapshot> snap_ ABSL_GUARDED_BY(detail::loans_lock);
  std::vector<CellRecord*> recs_;
  size_t index_ ABSL_GUARDED_BY(detail::loans_lock) = 0;  // in snap_->loans_
  bool repaid_ ABSL_GUARDED_BY(detail::loans_lock) = false;
  bool closed_ = false;
};

}  // namespace qm

#endif  // QUILLMOOR_CORE_SNAPSHOT_H_
