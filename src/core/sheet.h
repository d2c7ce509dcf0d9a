// The sheet record: a sheet's name and state, its cell table, its layout
// (row and column dimensions, merged ranges) and its comments, plus the
// sheet list of a workbook and the finder's list of sheets.
//
//   Ref<SheetRecord> sheet = SheetRecord::create("Report", "visible");
//   {
//     WriteLock w(sheet->lock());
//     CellValue v = parse_value("42");
//     CellRecord* c = sheet->cell(1, 2, &v);   // get or create, assign
//   }
//
// Locking. Lock order is always list > family > sheet > cell/comment, where
// the family mutex is shared by a sheet and all copies made from it (see
// copy()). Members marked "sheet lock shared/exclusive" expect the caller to
// hold lock() that way; the structural edits (delete_rows, delete_cols) and
// copy() take the locks they need themselves, as documented on each. The
// destructor of a sheet takes its family mutex, so never drop what may be
// the last reference to a sheet while holding a sheet lock.
#ifndef QUILLMOOR_CORE_SHEET_H_
#define QUILLMOOR_CORE_SHEET_H_

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash_table.h"
#include "core/huge_pages.h"
#include "core/records.h"
#include "core/ref.h"
#include "core/rwlock.h"

namespace qm {

namespace pool {
struct KeySpan;
}  // namespace pool

inline constexpr double kDefaultRowHeight = 20.0;
inline constexpr double kDefaultColumnWidth = 22.5;

struct RowDimension {
  uint32_t row_num = 0;
  double height = kDefaultRowHeight;
  bool hidden = false;
  bool collapsed = false;
  uint32_t level = 0;
};

struct ColumnDimension {
  uint16_t col_num = 0;
  double width = kDefaultColumnWidth;
  bool hidden = false;
  bool collapsed = false;
  uint32_t level = 0;
};

// The cells of one sheet: a hash set of shared cell records keyed by each
// record's own (row, column). Keying by the record itself makes "the key
// equals the record's coordinate" hold by construction and keeps one table
// entry at one pointer (8 bytes), which matters at millions of cells.
// A record's coordinate may only change while it is out of every table (or
// in delete_rows/delete_cols, which rebuild the table). Every change of the
// entries advances the write epoch of the table's stripe (records.h): the
// stripe of the sheet family that owns the table, which belongs to the table
// object itself and stays with it through swaps, moves and assignments.
//
// Failure: every insert first makes room in a new table when needed
// (hash_table.h), so a std::bad_alloc from any member leaves the table as it
// was, without a half-made entry.
class CellTable {
 public:
  explicit CellTable(uint8_t stripe = 0) : stripe_(stripe) {}
  // Copies share the records. Built entry by entry into a table sized
  // beforehand (hash_table.h), not by the set's own copy.
  CellTable(const CellTable& o) : set_(detail::copy_table(o.set_)), stripe_(o.stripe_) {}
  CellTable& operator=(const CellTable& o) {
    CellTable(o).swap(*this);
    return *this;
  }
  CellTable(CellTable&& o) noexcept : stripe_(o.stripe_) { swap(o); }
  CellTable& operator=(CellTable&& o) noexcept {
    CellTable(std::move(o)).swap(*this);
    return *this;
  }
  void swap(CellTable& o) noexcept {
    set_.swap(o.set_);
    std::swap(erased_, o.erased_);
  }

  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }

  CellRecord* find(uint32_t row, uint16_t column) const;
  // Inserts a record; a record already at its coordinate is replaced (and
  // released). Returns true when nothing was replaced.
  bool insert_or_replace(CellRef cell);
  // Inserts a record whose coordinate is known to be free.
  void insert_new(CellRef cell);
  // Inserts records whose coordinates are free and all different (a file
  // sheet's cells, as its reader gives them), moved out of `cells`: one probe
  // each, compared with no entry (a key met twice would stand twice: debug
  // builds check), the next ones' table groups and records fetched ahead,
  // one epoch step for all. May throw std::bad_alloc before inserting any.
  void insert_all_new(std::span<CellRef> cells);
  // The same with each record's key given (keys[i] is cells[i]'s): the
  // records themselves are not read, which matters when another thread
  // has just made them (each read would fetch a line from its cache).
  void insert_all_new(std::span<CellRef> cells, std::span<const uint64_t> keys);
  // The record at (row, column), or, when there is none, the record make()
  // returns (it must stand at that coordinate), inserted. One probe of the
  // table either way; *created tells which happened. When make() or the
  // table's growth throws (std::bad_alloc), the table is as it was before.
  template <class Make>
  CellRecord* find_or_create(uint32_t row, uint16_t column, Make&& make, bool* created) {
    *created = false;
    if (detail::room_left(set_, erased_) == 0) grow(2 * set_.size());
    // The claimed slot first holds a null handle (constructing one cannot
    // throw), then the record; a failing make() gives the slot back, so no
    // empty slot is ever left behind for a later reader to dereference.
    auto it = set_.lazy_emplace(CellRecord::pack_key(row, column), [&](const auto& construct) {
      *created = true;
      construct(CellRef());
    });
    if (!*created) return it->get();
    try {
      slot(it) = make();
    } catch (...) {
      set_.erase(it);
      ++erased_;
      *created = false;
      throw;
    }
    write_epoch::advance(stripe_);
    return it->get();
  }
  // Takes out the record `cell`, which this table holds at its coordinate
  // (anything else is left alone). Never allocates.
  void erase(const CellRecord* cell);
  // Room for n entries in all: inserting up to n - size() new records
  // cannot fail.
  void reserve(size_t n) {
    if (n > set_.size() + detail::room_left(set_, erased_)) grow(n);
  }
  void clear() {
    CellTable().swap(*this);
    write_epoch::advance(stripe_);
  }
  // Empties the table, dropping its references in `order`, which holds each
  // of the table's records once (a current search snapshot's records()); any
  // other list is ignored and the table empties in its own order. Records
  // made one after the other lie in memory in that order: releasing a
  // million of them so costs a fraction of the table's own (hash) order, in
  // which every release is a cache miss in the allocator.
  void release_in_order(std::span<CellRecord* const> order);

  uint32_t max_row() const;
  uint16_t max_column() const;

  // Storage order: the set's own (unspecified) order.
  template <class F>
  void for_each(F&& f) const {
    for (const CellRef& c : set_) f(c);
  }
  // The same order as raw record pointers, without taking references (no
  // count changes on a million cold records): valid only while the caller
  // holds the sheet lock, which keeps every record of the table alive. (The
  // sorted order of raw pointers is a search snapshot's records().)
  std::vector<CellRecord*> storage_view() const;
  // The sorted cell sequence: by row, then column (pool::sort_by_key on the
  // packed keys).
  std::vector<CellRef> sorted() const;
  // The same order as (packed key, record) pairs without taking references:
  // the pointers stay valid only while the caller holds the sheet lock.
  std::vector<std::pair<uint64_t, CellRecord*>> sorted_entries() const;
  // The records alone in the same order (pool::records_by_key), under the
  // same condition.
  std::vector<CellRecord*> sorted_records() const;

 private:
  // Every (packed key, record) pair in the table's order, the span of the
  // keys added to *span.
  std::vector<std::pair<uint64_t, CellRecord*>> entries(pool::KeySpan* span) const;

  // The key of a record known to be absent from the table (insert_all_new):
  // it equals no entry, so placing it compares with none. A comparison
  // reads the entry's record, a cache miss at millions of cells, for the
  // few per cent of probes whose 7 hash bits match another entry's.
  struct NewKey {
    uint64_t key;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const CellRef& c) const { return absl::Hash<uint64_t>()(c->table_key()); }
    size_t operator()(uint64_t key) const { return absl::Hash<uint64_t>()(key); }
    size_t operator()(NewKey k) const { return absl::Hash<uint64_t>()(k.key); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const CellRef& a, const CellRef& b) const {
      return a->table_key() == b->table_key();
    }
    bool operator()(const CellRef& a, uint64_t k) const { return a->table_key() == k; }
    bool operator()(uint64_t k, const CellRef& a) const { return a->table_key() == k; }
    bool operator()(const CellRef&, NewKey) const { return false; }
    bool operator()(NewKey, const CellRef&) const { return false; }
  };
  // A table of a million cells takes 18 MB, every insert at a random place
  // in it: on huge pages that is some ten page faults, not thousands, and
  // few TLB misses.
  using Set = absl::flat_hash_set<CellRef, Hash, Eq, HugePageAllocator<CellRef>>;
  // The handle stored in a slot, writable: only ever set to a record whose
  // key is the slot's (or, transiently, from null), so the set's hashing
  // and order are never affected.
  static CellRef& slot(Set::iterator it) { return const_cast<CellRef&>(*it); }
  // insert_all_new with key(i) the key of cells[i].
  template <class Key>
  void insert_keyed(std::span<CellRef> cells, Key&& key);
  // Moves the entries into a new table with room for at least n (and at
  // least 4) entries.
  void grow(size_t n) {
    detail::grow_table(set_, std::max<size_t>(n, 4));
    erased_ = 0;
  }
  Set set_;
  // Entries erased since the table was last built by grow(): each may have
  // left a tombstone that uses up room.
  size_t erased_ = 0;
  const uint8_t stripe_;
};

class SheetFamily;
class SheetSnapshot;

class SheetRecord : public RefCounted<SheetRecord> {
 public:
  static Ref<SheetRecord> create(std::string name, std::string sheet_state);

  RwLock& lock() const ABSL_LOCK_RETURNED(lock_) { return lock_; }

  // Fields (read under the sheet lock shared, written under it exclusive).
  std::string name ABSL_GUARDED_BY(lock_);
  std::string sheet_state ABSL_GUARDED_BY(lock_);
  std::vector<MergeRange> merge_cells ABSL_GUARDED_BY(lock_);
  CellTable cells ABSL_GUARDED_BY(lock_);
  absl::flat_hash_map<uint32_t, RowDimension> rows ABSL_GUARDED_BY(lock_);
  double default_height ABSL_GUARDED_BY(lock_) = kDefaultRowHeight;
  absl::flat_hash_map<uint16_t, ColumnDimension> columns ABSL_GUARDED_BY(lock_);
  double default_width ABSL_GUARDED_BY(lock_) = kDefaultColumnWidth;
  std::vector<CommentRef> comments ABSL_GUARDED_BY(lock_);
  // What a value lookup reports for a coordinate without a cell.
  CellValue fallback_value ABSL_GUARDED_BY(lock_);

  // Sheet.cell (sheet lock exclusive): the cell at (row, column), created
  // with the value (or Empty) when absent. With a value, the value is
  // assigned (formula removed, data type of the kind); without one, a cell
  // that is not a formula cell gets data type "s" and keeps its value. Takes
  // the cell's lock exclusive for the update. The value is moved into the
  // record (a long text is not copied). Returns the record (owned by the
  // table; share it to keep it).
  CellRecord* cell(uint32_t row, uint16_t column, CellValue* value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Value lookup (sheet lock shared): the cell at (row, column) or nullptr.
  CellRecord* find_cell(uint32_t row, uint16_t column) const ABSL_SHARED_LOCKS_REQUIRED(lock_) {
    return cells.find(row, column);
  }

  // Layout setters (sheet lock exclusive) and getters (shared).
  void set_row_height(uint32_t row, double height) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void set_row_hidden(uint32_t row, bool hidden) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void set_column_width(uint16_t column, double width) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void set_column_hidden(uint16_t column, bool hidden) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  double row_height(uint32_t row) const ABSL_SHARED_LOCKS_REQUIRED(lock_);
  bool row_hidden(uint32_t row) const ABSL_SHARED_LOCKS_REQUIRED(lock_);
  double column_width(uint16_t column) const ABSL_SHARED_LOCKS_REQUIRED(lock_);
  bool column_hidden(uint16_t column) const ABSL_SHARED_LOCKS_REQUIRED(lock_);

  // Removes the cells of `amount` rows (columns) from `idx` on and moves the
  // cells after them up (left) by `amount`, rewriting the moved records in
  // place so Cell objects follow them. A range reaching past the last row
  // (column) removes everything from idx on. Dimensions, merged ranges and
  // comments are untouched. Takes the family lock, this sheet's lock
  // exclusive and each moved cell's lock exclusive itself: call it WITHOUT
  // holding this sheet's lock. Sheets that share moved records with this one
  // (copies) first get their own clones of those records at the old
  // coordinates, so no table ever holds a record whose coordinate differs
  // from its place. On std::bad_alloc every sheet is left as it was.
  void delete_rows(uint32_t idx, uint32_t amount) ABSL_LOCKS_EXCLUDED(lock_);
  void delete_cols(uint16_t idx, uint16_t amount) ABSL_LOCKS_EXCLUDED(lock_);

  // A copy for copy_sheet: same name, state, defaults, merged ranges and
  // dimension tables (copied), the same cell and comment records (shared).
  // Takes the family lock and this sheet's lock shared itself: call it
  // WITHOUT holding this sheet's lock. The copy joins this sheet's family.
  Ref<SheetRecord> copy() const ABSL_LOCKS_EXCLUDED(lock_);

  // The search snapshot of the cell table (snapshot.h; sheet lock shared): the
  // one kept from an earlier search while it is current, else a new one,
  // built on the pool and kept. Concurrent callers build it once. May throw
  // std::bad_alloc.
  std::shared_ptr<const SheetSnapshot> search_snapshot() const ABSL_SHARED_LOCKS_REQUIRED(lock_);
  // The kept search snapshot when it is current (or the sheet is frozen),
  // else null: builds nothing (sheet lock shared). For readers that profit
  // from a snapshot at hand but would not pay for building one.
  std::shared_ptr<const SheetSnapshot> current_snapshot() const ABSL_SHARED_LOCKS_REQUIRED(lock_);

  // For a sheet that nothing will change again (a finder's, once adapted):
  // builds its snapshot now and keeps it for good, whatever other sheets
  // write meanwhile. Takes this sheet's lock shared itself.
  // Freezing a frozen sheet changes nothing.
  void freeze() ABSL_LOCKS_EXCLUDED(lock_);
  // freeze() with a snapshot the caller built (SheetSnapshot::build from
  // keys and records) from exactly this table's records in key order, as a
  // file's reader makes them: no sort of the table. When the snapshot's size
  // is not the table's or its keys do not ascend (both checked), it is
  // dropped and the table sorted as freeze() does.
  void freeze(std::shared_ptr<const SheetSnapshot> in_key_order) ABSL_LOCKS_EXCLUDED(lock_);
  // freeze() was called: the table and its records never change again, so
  // the records live as long as this sheet.
  bool frozen() const;

  // The write epoch (records.h) of the records and tables this sheet's
  // family shares: a snapshot of this sheet taken at this epoch is current
  // until a write in the family moves it on. No lock needed.
  uint64_t current_epoch() const;
  // The write epoch stripe of this sheet's family: the one its new records
  // are made with (CellRecord's constructor), so that their writes tell this
  // sheet's snapshot it is stale. No lock needed.
  uint8_t stripe() const;

 private:
  friend class RefCounted<SheetRecord>;
  SheetRecord(std::string n, std::string s, Ref<SheetFamily> family);
  ~SheetRecord();

  // Lets the snapshot go, repaying the loans of its hits first
  // (SnapshotLoan).
  void drop_snapshot() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(snapshot_mutex_);

  // The shared body of delete_rows (rows == true) and delete_cols.
  void delete_span(bool rows, uint32_t idx, uint32_t amount) ABSL_LOCKS_EXCLUDED(lock_);

  mutable RwLock lock_{RwLock::kOuter};
  // Sheets that share cell records through copy(); fixed at construction.
  Ref<SheetFamily> family_;
  // Listed among family_'s members (set once, under the family mutex).
  bool in_family_ = false;
  // Guards the two below; taken under the sheet lock, before any cell lock.
  mutable RwLock snapshot_mutex_{RwLock::kOuter};
  mutable std::shared_ptr<const SheetSnapshot> snapshot_ ABSL_GUARDED_BY(snapshot_mutex_);
  bool frozen_ ABSL_GUARDED_BY(snapshot_mutex_) = false;
};

using SheetRef = Ref<SheetRecord>;

// A workbook's ordered sheets (Book, Service) or a finder's (Finder). Sheets
// are only appended.
class SheetList : public RefCounted<SheetList> {
 public:
  RwLock& lock() const ABSL_LOCK_RETURNED(lock_) { return lock_; }
  std::vector<SheetRef> sheets ABSL_GUARDED_BY(lock_);

  // Reads that take the lock shared themselves.
  size_t size() const ABSL_LOCKS_EXCLUDED(lock_) {
    ReadLock r(lock_);
    return sheets.size();
  }
  std::vector<SheetRef> snapshot() const ABSL_LOCKS_EXCLUDED(lock_) {
    ReadLock r(lock_);
    return sheets;
  }
  // The sheet at `position`, counted from 0, or null when there is none
  // (negative positions do not count from the end).
  SheetRef at(int64_t position) const ABSL_LOCKS_EXCLUDED(lock_) {
    ReadLock r(lock_);
    if (position < 0 || static_cast<uint64_t>(position) >= sheets.size()) return SheetRef();
    return sheets[static_cast<size_t>(position)];
  }

 private:
  friend class RefCounted<SheetList>;
  ~SheetList() = default;
  mutable RwLock lock_{RwLock::kOuter};
};

using SheetListRef = Ref<SheetList>;

}  // namespace qm

#endif  // QUILLMOOR_CORE_SHEET_H_
