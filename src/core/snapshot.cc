#include "core/snapshot.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/pool.h"
#include "core/sheet.h"

namespace qm {

namespace {

bool all_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

std::shared_ptr<const SheetSnapshot> SheetSnapshot::build(const CellTable& cells,
                                                          uint64_t epoch, bool hold_records) {
  auto snap = std::make_shared<SheetSnapshot>();
  snap->epoch_ = epoch;
  snap->holds_ = hold_records;
  std::vector<std::pair<uint64_t, CellRecord*>> entries = cells.sorted_entries();
  snap->keys_.resize(entries.size());
  snap->records_.resize(entries.size());
  std::vector<std::string> parts =
      snap->read_texts(entries.size(), [&entries](size_t i) { return entries[i]; });
  entries = {};
  snap->join_texts(parts);
  return snap;
}

std::shared_ptr<const SheetSnapshot> SheetSnapshot::build(std::vector<uint64_t> keys,
                                                          std::vector<CellRecord*> records,
                                                          uint64_t epoch) {
  auto snap = std::make_shared<SheetSnapshot>();
  snap->epoch_ = epoch;
  snap->keys_ = std::move(keys);
  snap->records_ = std::move(records);
  const SheetSnapshot* self = snap.get();
  std::vector<std::string> parts = snap->read_texts(self->records_.size(), [self](size_t i) {
    return std::make_pair(self->keys_[i], self->records_[i]);
  });
  snap->join_texts(parts);
  return snap;
}

template <class At>
std::vector<std::string> SheetSnapshot::read_texts(size_t n, At at) {
  flags_.resize(n);
  offsets_.resize(n + 1);

  // Pass 1, per piece: each record's text (under its lock) into the piece's
  // own buffer, its end offset within the piece into offsets_[i + 1].
  const size_t pieces = pool::piece_count(n);
  std::vector<std::string> parts(pieces);
  pool::for_each_piece(n, [&](size_t begin, size_t end, size_t piece) {
    std::string local;
    local.reserve((end - begin) * 12);
    ValueTextBuffer buf;
    constexpr size_t kAhead = 8;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(at(i + kAhead).second, 1);
      auto [key, c] = at(i);
      keys_[i] = key;
      // Held before anything below can throw: the destructor releases
      // every record listed, also when the build fails part way.
      if (holds_) c->retain();  // its cache line is about to be written anyway
      records_[i] = c;
      ReadLock read(c->lock());
      ValueKind kind = c->value().kind();
      std::string_view t = value_text(c->value(), buf);
      bool ascii = kind != ValueKind::kText || all_ascii(t);
      flags_[i] = static_cast<uint8_t>(static_cast<uint8_t>(kind) | (ascii ? 0 : kNonAscii));
      local.append(t);
      local.push_back('\0');
      offsets_[i + 1] = local.size();
    }
    parts[piece] = std::move(local);
  });
  return parts;
}

// Pass 2: piece bases, then every piece's offsets made absolute and its
// texts copied into the arena.
void SheetSnapshot::join_texts(std::vector<std::string>& parts) {
  const size_t n = records_.size();
  const size_t pieces = parts.size();
  std::vector<uint64_t> base(pieces + 1, 0);
  for (size_t p = 0; p < pieces; ++p) base[p + 1] = base[p] + parts[p].size();
  arena_.reset(new char[base[pieces] + kArenaPadding]);
  std::memset(arena_.get() + base[pieces], 0, kArenaPadding);
  offsets_[0] = 0;
  pool::for_each_piece(n, [&](size_t begin, size_t end, size_t p) {
    for (size_t i = begin; i < end; ++i) offsets_[i + 1] += base[p];
    if (!parts[p].empty()) std::memcpy(arena_.get() + base[p], parts[p].data(), parts[p].size());
    std::string().swap(parts[p]);
  });
}

SheetSnapshot::~SheetSnapshot() {
  if (!holds_) return;
  // A record each, cold by now: fetched ahead, split over the pool. Each
  // released entry is cleared, so that if the pool fails (no memory for its
  // tasks) the rest are released here; entries a failed build never filled
  // are null.
  auto release = [this](size_t begin, size_t end) {
    constexpr size_t kAhead = 16;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end && records_[i + kAhead] != nullptr)
        __builtin_prefetch(records_[i + kAhead], 1);
      if (CellRecord* c = std::exchange(records_[i], nullptr)) c->release();
    }
  };
  try {
    pool::for_each_piece(records_.size(),
                         [&](size_t begin, size_t end, size_t) { release(begin, end); });
  } catch (...) {
    release(0, records_.size());
  }
}

void SheetSnapshot::repay_loans() const {
  WriteLock guard(detail::loans_lock);
  repaid_ = true;
  for (SnapshotLoan* loan : loans_) loan->repay();
  loans_.clear();
}

SnapshotLoan::SnapshotLoan(std::shared_ptr<const SheetSnapshot> snap,
                           std::span<CellRecord* const> recs)
    : recs_(recs.begin(), recs.end()) {
  WriteLock guard(detail::loans_lock);
  if (snap->repaid_) {
    repay();
    return;
  }
  snap->loans_.reserve(snap->loans_.size() + 1);  // may throw: nothing changed yet
  index_ = snap->loans_.size();
  snap->loans_.push_back(this);
  snap_ = std::move(snap);
}

SnapshotLoan::~SnapshotLoan() {
  if (!closed_) close();
}

void SnapshotLoan::repay() {
  for (CellRecord* c : recs_) c->retain();
  repaid_ = true;
  snap_.reset();  // never the last holder: the sheet repaying keeps its own
}

bool SnapshotLoan::close() {
  closed_ = true;
  std::shared_ptr<const SheetSnapshot> snap;
  {
    WriteLock guard(detail::loans_lock);
    if (repaid_) return true;
    // Off the snapshot's list: the last loan listed takes this one's place.
    std::vector<SnapshotLoan*>& loans = snap_->loans_;
    loans[index_] = loans.back();
    loans[index_]->index_ = index_;
    loans.pop_back();
    snap = std::move(snap_);
  }
  return false;  // the snapshot goes (if last) outside the lock
}

void SheetSnapshot::Builder::add(uint32_t row, uint16_t column, const CellValue& value) {
  ValueTextBuffer buf;
  std::string_view t = value_text(value, buf);
  ValueKind kind = value.kind();
  bool ascii = kind != ValueKind::kText || all_ascii(t);
  keys_.push_back(CellRecord::pack_key(row, column));
  flags_.push_back(static_cast<uint8_t>(static_cast<uint8_t>(kind) | (ascii ? 0 : kNonAscii)));
  arena_.append(t);
  arena_.push_back('\0');
  offsets_.push_back(arena_.size());
}

std::shared_ptr<const SheetSnapshot> SheetSnapshot::Builder::finish() {
  auto snap = std::make_shared<SheetSnapshot>();
  snap->keys_ = std::move(keys_);
  snap->records_.assign(snap->keys_.size(), nullptr);
  snap->flags_ = std::move(flags_);
  snap->offsets_ = std::move(offsets_);
  snap->arena_.reset(new char[arena_.size() + kArenaPadding]);
  std::memset(snap->arena_.get() + arena_.size(), 0, kArenaPadding);
  if (!arena_.empty()) std::memcpy(snap->arena_.get(), arena_.data(), arena_.size());
  *this = Builder();
  return snap;
}

size_t SheetSnapshot::cell_at(uint64_t pos, size_t from) const {
  // Usually the next few cells: step a little, then bisect the rest.
  for (int step = 0; step < 4; ++step, ++from)
    if (pos < offsets_[from + 1]) return from;
  auto it = std::upper_bound(offsets_.begin() + static_cast<ptrdiff_t>(from) + 1, offsets_.end(), pos);
  return static_cast<size_t>(it - offsets_.begin()) - 1;
}

}  // namespace qm
