#include "core/sheet.h"

#include <algorithm>
#include <cassert>
#include <shared_mutex>

#include "core/pool.h"
#include "core/snapshot.h"

namespace qm {

// The sheets that may share cell records: a sheet and every copy made from it
// (and from its copies). A structural edit of one member locks the family so
// that no copy is made meanwhile and no other member edits at the same time,
// then gives the other members their own clones of the records it is about to
// move.
class SheetFamily : public RefCounted<SheetFamily> {
 public:
  RwLock mutex{RwLock::kOuter};  // taken exclusive only
  // The write epoch stripe of the family's records and tables (records.h).
  const uint8_t stripe = write_epoch::new_stripe();
  // Live members, by raw pointer (under mutex). A member adds itself when it
  // is created and removes itself in its destructor, so a pointer found here
  // while the mutex is held points to a record whose memory is still valid;
  // its count may already be zero, hence try_retain() before using it.
  std::vector<SheetRecord*> members ABSL_GUARDED_BY(mutex);

 private:
  friend class RefCounted<SheetFamily>;
  ~SheetFamily() = default;
};

// ---- CellTable ---------------------------------------------------------------------

CellRecord* CellTable::find(uint32_t row, uint16_t column) const {
  auto it = set_.find(CellRecord::pack_key(row, column));
  return it == set_.end() ? nullptr : it->get();
}

bool CellTable::insert_or_replace(CellRef cell) {
  auto it = set_.find(cell->table_key());
  if (it == set_.end()) {
    insert_new(std::move(cell));
    return true;
  }
  // Replaced in place (same key): no erase and insert, which could need to
  // grow the table, fail and lose the old record.
  slot(it) = std::move(cell);
  write_epoch::advance(stripe_);
  return false;
}

void CellTable::insert_new(CellRef cell) {
  if (detail::room_left(set_, erased_) == 0) grow(2 * set_.size());
  set_.insert(std::move(cell));
  write_epoch::advance(stripe_);
}

template <class Key>
void CellTable::insert_keyed(std::span<CellRef> cells, Key&& key) {
  reserve(set_.size() + cells.size());
  // The table group of the record kAhead on is fetched, so that it is at
  // hand when that record's turn comes.
  constexpr size_t kAhead = 16;
  const size_t n = cells.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) set_.prefetch(key(i + kAhead));
    const uint64_t k = key(i);
    assert(set_.find(k) == set_.end() && "insert_all_new: a key that is in the table already");
    CellRef& c = cells[i];
    set_.lazy_emplace(NewKey{k}, [&c](const auto& construct) { construct(std::move(c)); });
  }
  write_epoch::advance(stripe_);
}

void CellTable::insert_all_new(std::span<CellRef> cells) {
  // Reading the key of the record kAhead on (for its table group) fetches
  // the record 2 * kAhead on, so that its key is at hand by then.
  insert_keyed(cells, [cells](size_t i) {
    if (i + 16 < cells.size()) __builtin_prefetch(cells[i + 16].get());
    return cells[i]->table_key();
  });
}

void CellTable::insert_all_new(std::span<CellRef> cells, std::span<const uint64_t> keys) {
  insert_keyed(cells, [keys](size_t i) { return keys[i]; });
}

void CellTable::erase(const CellRecord* cell) {
  auto it = set_.find(cell->table_key());
  if (it == set_.end() || it->get() != cell) return;
  set_.erase(it);
  ++erased_;
  write_epoch::advance(stripe_);
}

void CellTable::release_in_order(std::span<CellRecord* const> order) {
  if (order.size() != set_.size()) {
    Set().swap(set_);
    return;
  }
  for (auto it = set_.begin(); it != set_.end(); ++it) slot(it).leak();
  Set().swap(set_);  // null handles only: no record is touched
  // Each record dropped at once, a piece of the order at a time on the pool.
  pool::for_each_piece(order.size(), [order](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) CellRef::adopt(order[i]);
  });
}

uint32_t CellTable::max_row() const {
  uint32_t m = 0;
  for (const CellRef& c : set_) m = std::max(m, c->table_row());
  return m;
}

uint16_t CellTable::max_column() const {
  uint16_t m = 0;
  for (const CellRef& c : set_) m = std::max(m, c->table_column());
  return m;
}

std::vector<CellRecord*> CellTable::storage_view() const {
  std::vector<CellRecord*> out;
  out.reserve(set_.size());
  for (const CellRef& c : set_) out.push_back(c.get());
  return out;
}

std::vector<std::pair<uint64_t, CellRecord*>> CellTable::entries(pool::KeySpan* span) const {
  using Entry = std::pair<uint64_t, CellRecord*>;
  // The pointers first (a walk over the table's slots, touching no record),
  // then the keys, which read every record: a cache miss each, so they are
  // read on the pool with the next records prefetched, and the span of the
  // keys is found on the way, a span per piece.
  std::vector<Entry> entries(set_.size());
  {
    size_t i = 0;
    for (const CellRef& c : set_) entries[i++].second = c.get();
  }
  constexpr size_t kAhead = 32;
  auto fill_keys = [&entries](size_t begin, size_t end, pool::KeySpan* out) {
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(entries[i + kAhead].second);
      entries[i].first = entries[i].second->table_key();
      out->add(entries[i].first);
    }
  };
  const size_t n = entries.size();
  const size_t pieces = pool::piece_count(n);
  const size_t threads = pool::threads_for(n);
  if (threads <= 1) {
    fill_keys(0, n, span);
  } else {
    std::vector<pool::KeySpan> spans(pieces);
    auto body = [&](size_t piece) {
      size_t begin = piece * pool::kPieceSize;
      fill_keys(begin, std::min(n, begin + pool::kPieceSize), &spans[piece]);
      return true;
    };
    pool::run_ordered(pieces, threads, body);
    for (const pool::KeySpan& s : spans) span->add(s);
  }
  return entries;
}

std::vector<std::pair<uint64_t, CellRecord*>> CellTable::sorted_entries() const {
  pool::KeySpan span;
  std::vector<std::pair<uint64_t, CellRecord*>> all = entries(&span);
  pool::sort_by_key(all, span);
  return all;
}

std::vector<CellRecord*> CellTable::sorted_records() const {
  pool::KeySpan span;
  std::vector<std::pair<uint64_t, CellRecord*>> all = entries(&span);
  return pool::records_by_key(all, span);
}

std::vector<CellRef> CellTable::sorted() const {
  const std::vector<CellRecord*> records = sorted_records();
  std::vector<CellRef> out;
  out.reserve(records.size());
  for (CellRecord* r : records) out.push_back(CellRef::share(r));
  return out;
}

// ---- SheetRecord -------------------------------------------------------------------

SheetRecord::SheetRecord(std::string n, std::string s, Ref<SheetFamily> family)
    : name(std::move(n)),
      sheet_state(std::move(s)),
      cells(family->stripe),
      family_(std::move(family)) {}

SheetRecord::~SheetRecord() {
  {
    // A frozen sheet's snapshot lists exactly its table's records, in key
    // order: the order in which a file's reader made them.
    WriteLock sheet(lock_);
    WriteLock guard(snapshot_mutex_);
    if (frozen_ && snapshot_) cells.release_in_order(snapshot_->records());
    drop_snapshot();
  }
  if (!in_family_) return;
  WriteLock guard(family_->mutex);
  auto& m = family_->members;
  m.erase(std::find(m.begin(), m.end(), this));
}

Ref<SheetRecord> SheetRecord::create(std::string name, std::string sheet_state) {
  Ref<SheetRecord> sheet = Ref<SheetRecord>::adopt(
      new SheetRecord(std::move(name), std::move(sheet_state), make_ref<SheetFamily>()));
  WriteLock guard(sheet->family_->mutex);
  sheet->family_->members.push_back(sheet.get());
  sheet->in_family_ = true;
  return sheet;
}

Ref<SheetRecord> SheetRecord::copy() const {
  // Made before any lock is taken and registered last: if anything below
  // fails, the unregistered copy dies after the locks are gone, without
  // touching the family.
  Ref<SheetRecord> c =
      Ref<SheetRecord>::adopt(new SheetRecord(std::string(), std::string(), family_));
  WriteLock guard(family_->mutex);
  ReadLock read(lock_);
  WriteLock fill(c->lock_);  // uncontended: nobody else can reach c yet
  c->name = name;
  c->sheet_state = sheet_state;
  c->merge_cells = merge_cells;
  c->cells = cells;  // the same records, shared
  c->rows = detail::copy_table(rows);
  c->default_height = default_height;
  c->columns = detail::copy_table(columns);
  c->default_width = default_width;
  c->comments = comments;  // the same records, shared
  c->fallback_value = fallback_value;
  family_->members.push_back(c.get());
  c->in_family_ = true;
  return c;
}

CellRecord* SheetRecord::cell(uint32_t row, uint16_t column, CellValue* value) {
  // A new record already has its value and that value's code; no other
  // thread can reach it before the sheet lock is released.
  bool created = false;
  CellRecord* c = cells.find_or_create(
      row, column,
      [&] {
        return make_ref<CellRecord>(row, column, value ? std::move(*value) : CellValue(),
                                    family_->stripe);
      },
      &created);
  if (created) return c;
  WriteLock write(c->lock());
  if (value != nullptr) {
    c->assign_value(std::move(*value));
  } else if (!c->is_formula()) {
    c->set_data_type("s");
  }
  return c;
}

// The layout setters make room first (hash_table.h): a new entry cannot fail
// half-way.
void SheetRecord::set_row_height(uint32_t row, double height) {
  detail::room_for_one(rows);
  rows.try_emplace(row, RowDimension{.row_num = row}).first->second.height = height;
}

void SheetRecord::set_row_hidden(uint32_t row, bool hidden) {
  detail::room_for_one(rows);
  rows.try_emplace(row, RowDimension{.row_num = row}).first->second.hidden = hidden;
}

void SheetRecord::set_column_width(uint16_t column, double width) {
  detail::room_for_one(columns);
  columns.try_emplace(column, ColumnDimension{.col_num = column}).first->second.width = width;
}

void SheetRecord::set_column_hidden(uint16_t column, bool hidden) {
  detail::room_for_one(columns);
  columns.try_emplace(column, ColumnDimension{.col_num = column}).first->second.hidden = hidden;
}

double SheetRecord::row_height(uint32_t row) const {
  auto it = rows.find(row);
  return it == rows.end() ? default_height : it->second.height;
}

bool SheetRecord::row_hidden(uint32_t row) const {
  auto it = rows.find(row);
  return it != rows.end() && it->second.hidden;
}

double SheetRecord::column_width(uint16_t column) const {
  auto it = columns.find(column);
  return it == columns.end() ? default_width : it->second.width;
}

bool SheetRecord::column_hidden(uint16_t column) const {
  auto it = columns.find(column);
  return it != columns.end() && it->second.hidden;
}

void SheetRecord::delete_rows(uint32_t idx, uint32_t amount) { delete_span(true, idx, amount); }

void SheetRecord::delete_cols(uint16_t idx, uint16_t amount) { delete_span(false, idx, amount); }

void SheetRecord::delete_span(bool by_row, uint32_t idx, uint32_t amount) {
  if (amount == 0) return;
  // The removed range is [idx, end). Computed in 64 bits: a range that reaches
  // past the last row (column) simply has no cell beyond it, so everything
  // from idx on goes and nothing wraps around onto low numbers.
  const uint64_t end = static_cast<uint64_t>(idx) + amount;
  auto place = [by_row](const CellRecord& c) -> uint64_t {
    return by_row ? c.table_row() : c.table_column();
  };

  // Declared before the locks so that they are released after them: dropping
  // the last reference to a sibling runs its destructor, which takes the
  // family mutex.
  std::vector<Ref<SheetRecord>> siblings;
  std::vector<CellRecord*> moving;

  WriteLock family(family_->mutex);
  WriteLock write(lock_);

  // The new table gets all its room before anything is changed, so a
  // std::bad_alloc leaves this sheet as it was, and the rebuild below (which
  // rewrites records) cannot fail half-way.
  CellTable fresh;
  fresh.reserve(cells.size());

  for (SheetRecord* m : family_->members) {
    if (m != this && m->try_retain()) siblings.push_back(Ref<SheetRecord>::adopt(m));
  }
  if (!siblings.empty()) {
    cells.for_each([&](const CellRef& c) {
      if (place(*c) >= end) moving.push_back(c.get());
    });
    // A sibling that holds a record about to move gets a clone of it, taken
    // at the old coordinate, so its key keeps matching its record. Value
    // sharing with this sheet ends for that cell (this sheet keeps the
    // original, so its Cell objects follow the move); siblings that held the
    // same record get the same clone, so they keep sharing among themselves.
    // The clones are all made first (the only step here that allocates),
    // then the siblings take them in place: a std::bad_alloc leaves every
    // sheet as it was.
    std::vector<CellRef> clones(moving.size());
    std::vector<std::vector<size_t>> held(siblings.size());  // per sibling, into moving
    for (size_t k = 0; k < siblings.size(); ++k) {
      ReadLock sib_read(siblings[k]->lock_);
      for (size_t i = 0; i < moving.size(); ++i) {
        CellRecord* c = moving[i];
        if (siblings[k]->cells.find(c->table_row(), c->table_column()) != c) continue;
        held[k].push_back(i);
        if (!clones[i]) {
          ReadLock read(c->lock());
          clones[i] = c->clone();
        }
      }
    }
    for (size_t k = 0; k < siblings.size(); ++k) {
      WriteLock sib_write(siblings[k]->lock_);
      for (size_t i : held[k]) {
        CellRecord* c = moving[i];
        // Still there (only a structural edit, which needs the family lock,
        // could have moved it): replaced in place, which cannot fail.
        if (siblings[k]->cells.find(c->table_row(), c->table_column()) == c)
          siblings[k]->cells.insert_or_replace(clones[i]);
      }
    }
  }

  CellTable old;
  std::swap(old, cells);
  std::swap(cells, fresh);
  // The lambda below runs under the write lock taken above, which the
  // analysis does not see inside it.
  CellTable* rebuilt = &cells;
  old.for_each([&](const CellRef& c) {
    uint64_t p = place(*c);
    if (p < idx) {
      rebuilt->insert_new(c);
    } else if (p >= end) {
      // p >= end > idx: the cell moves back by amount. The record is rewritten
      // while it still sits in `old`, which is only destroyed from now on,
      // never searched.
      {
        WriteLock cell_write(c->lock());
        if (by_row) {
          c->set_coordinate(static_cast<uint32_t>(p - amount), c->column());
        } else {
          c->set_coordinate(c->row(), static_cast<uint16_t>(p - amount));
        }
      }
      rebuilt->insert_new(c);
    }
    // Otherwise the cell lies in the removed range: the table's reference is
    // dropped with `old`; holders elsewhere keep the record, detached.
  });
  write_epoch::advance(family_->stripe);  // entries went away even when none was inserted
  // The snapshot is stale now and would keep the removed records alive
  // until the next search: it goes at once.
  WriteLock guard(snapshot_mutex_);
  drop_snapshot();
}

std::shared_ptr<const SheetSnapshot> SheetRecord::search_snapshot() const {
  WriteLock guard(snapshot_mutex_);
  if (frozen_ && snapshot_) return snapshot_;
  // Read before building: a write that lands during the build advances the
  // epoch past this value, so the snapshot is rebuilt next time.
  uint64_t epoch = current_epoch();
  if (!snapshot_ || snapshot_->epoch() != epoch) {
    drop_snapshot();  // the old one's memory goes before the new one is made
    snapshot_ = SheetSnapshot::build(cells, epoch, /*hold_records=*/!frozen_);
  }
  return snapshot_;
}

std::shared_ptr<const SheetSnapshot> SheetRecord::current_snapshot() const {
  ReadLock guard(snapshot_mutex_);
  if (snapshot_ && (frozen_ || snapshot_->epoch() == current_epoch())) return snapshot_;
  return nullptr;
}

void SheetRecord::drop_snapshot() const {
  if (!snapshot_) return;
  snapshot_->repay_loans();
  snapshot_.reset();
}

uint64_t SheetRecord::current_epoch() const { return write_epoch::current(family_->stripe); }

uint8_t SheetRecord::stripe() const { return family_->stripe; }

bool SheetRecord::frozen() const {
  ReadLock guard(snapshot_mutex_);
  return frozen_;
}

void SheetRecord::freeze() {
  ReadLock read(lock_);
  {
    WriteLock guard(snapshot_mutex_);
    if (frozen_ && snapshot_) return;
    frozen_ = true;
    drop_snapshot();
  }
  search_snapshot();
}

void SheetRecord::freeze(std::shared_ptr<const SheetSnapshot> in_key_order) {
  {
    ReadLock read(lock_);
    bool ordered = in_key_order && in_key_order->size() == cells.size();
    for (size_t i = 1; ordered && i < in_key_order->size(); ++i)
      ordered = in_key_order->key(i - 1) < in_key_order->key(i);
    if (ordered) {
      WriteLock guard(snapshot_mutex_);
      if (frozen_ && snapshot_) return;
      frozen_ = true;
      drop_snapshot();
      snapshot_ = std::move(in_key_order);
      return;
    }
  }
  in_key_order.reset();
  freeze();
}

}  // namespace qm
