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
// the process-wide write epoch (write_epoch in records.h) once it is made, so a
// snapshot taken at epoch E is current while the epoch still reads E. Records
// are shared between a sheet and its copies and written through Cell handles
// without the sheet lock, which is why the epoch is one counter for all of
// them rather than a count per sheet. The sheet that owns the snapshot
// decides when to rebuild it (SheetRecord::search_snapshot).
//
// Lifetime. The record pointers are not references: they are valid while the
// table they were read from is unchanged, i.e. while the caller holds the
// sheet lock (shared) and the snapshot is current, or for good on a sheet
// that never changes (a finder's).
#ifndef QUILLMOOR_CORE_SNAPSHOT_H_
#define QUILLMOOR_CORE_SNAPSHOT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/value.h"

namespace qm {

class CellTable;

class SheetSnapshot {
 public:
  // Reads every record of the table (each under its shared lock) on the pool.
  // The caller holds the table's sheet lock (shared) and read `epoch` from
  // write_epoch::current() before calling. May throw std::bad_alloc.
  static std::shared_ptr<const SheetSnapshot> build(const CellTable& cells, uint64_t epoch);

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
  // starts at offset(i); offset(size()) is the arena's size.
  const char* arena() const { return arena_.get(); }
  uint64_t offset(size_t i) const { return offsets_[i]; }
  // The cell whose text (or its NUL) holds arena position pos, given a cell
  // at or before it.
  size_t cell_at(uint64_t pos, size_t from) const;

 private:
  static constexpr uint8_t kKindMask = 0x0F;
  static constexpr uint8_t kNonAscii = 0x80;

  uint64_t epoch_ = 0;
  std::vector<uint64_t> keys_;
  std::vector<CellRecord*> records_;
  std::vector<uint8_t> flags_;
  std::vector<uint64_t> offsets_;  // size() + 1 entries
  std::unique_ptr<char[]> arena_;
};

}  // namespace qm

#endif  // QUILLMOOR_CORE_SNAPSHOT_H_
