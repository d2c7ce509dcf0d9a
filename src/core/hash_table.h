// Growing Abseil's flat hash tables so that running out of memory leaves them
// intact.
//
//   room_for_one(sheet.rows);                // may throw std::bad_alloc, changes nothing then
//   sheet.rows.try_emplace(row, ...);        // cannot grow, so cannot fail half-way
//
// The packaged Abseil (20220623) grows a table in raw_hash_set::resize, which
// records the new capacity before it allocates the new storage: when that
// allocation throws, the table claims storage it does not have, and any later
// use, its destructor included, reads and frees memory it does not own. So
// our tables never grow themselves: before an insert that could need room,
// the table is moved into a new one built here with room to spare, and a
// table whose sizing failed is abandoned unused (it owns no memory then).
#ifndef QUILLMOOR_CORE_HASH_TABLE_H_
#define QUILLMOOR_CORE_HASH_TABLE_H_

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace qm::detail {

// A new, empty table with room for n entries: inserting up to n entries never
// grows it. Throws std::bad_alloc without leaving anything behind.
template <class Table>
Table table_with_room(size_t n) {
  alignas(Table) unsigned char raw[sizeof(Table)];
  Table* sizing = new (raw) Table();
  sizing->reserve(n);  // on failure *sizing is left as it is: never used or destroyed
  Table out(std::move(*sizing));
  sizing->~Table();
  return out;
}

// The inserts of new keys that t takes without growing, provided at most
// `erased` entries were erased since it was last built here (an erase may
// leave a tombstone, which keeps using up room).
template <class Table>
size_t room_left(const Table& t, size_t erased = 0) {
  if (t.capacity() == 0) return 0;
  const size_t growth = absl::container_internal::CapacityToGrowth(t.capacity());
  return growth > t.size() + erased ? growth - t.size() - erased : 0;
}

// Moves t's entries into a new table with room for at least n entries (an
// entry's move must not throw). Only the sizing allocates: on std::bad_alloc
// t is unchanged, and once it succeeded nothing can fail.
template <class Table>
void grow_table(Table& t, size_t n) {
  Table bigger = table_with_room<Table>(std::max(n, t.size()));
  for (auto& e : t) {
    // The moved-from entry stays behind only until the old table is dropped
    // below; the old table is neither searched nor hashed meanwhile.
    bigger.insert(std::move(const_cast<typename Table::value_type&>(e)));
  }
  t.swap(bigger);
}

// Makes sure t takes one more new key without growing itself (t never had
// an entry erased).
template <class Table>
void room_for_one(Table& t) {
  if (room_left(t) == 0) grow_table(t, std::max<size_t>(2 * t.size(), 4));
}

// A copy of t, built without the table's own (growing) copy.
template <class Table>
Table copy_table(const Table& t) {
  Table out = table_with_room<Table>(t.size());
  for (const auto& e : t) out.insert(e);
  return out;
}

}  // namespace qm::detail

#endif  // QUILLMOOR_CORE_HASH_TABLE_H_
