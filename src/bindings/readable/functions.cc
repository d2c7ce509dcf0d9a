// The module-level search functions of quillmoor.readable. Each converts its
// arguments, turns the list `cells` into a search sequence (the records of
// ReadableCell elements, anything else adapted), releases the interpreter
// lock for the engine call only, and wraps what was found.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/gil.h"
#include "bindings/readable/adapt.h"
#include "core/pool.h"
#include "core/search.h"

namespace qm::py {
namespace {

// The search sequence of a list argument: one record per element, in list
// order, duplicates kept. A ReadableCell element contributes the record it
// already shares; any other element is adapted. Every record stays alive
// until the destructor, so that neither an adapter's Python code changing
// the list nor another thread running while the interpreter lock is released
// can free a record in use: a ReadableCell made in a block (a search result,
// handle_list) pins its block, which keeps the records of all its objects,
// once per run of elements from that block; any other element read is held
// (a new reference to the Python object); adapted records are held by
// `adapted`. No reference is taken per record, and none per element of a
// result list: reading a ReadableCell's record pointer touches the object
// alone, where a count on the object or the record would write to it, and
// drop it again later (on a million cells, a million dirty cache lines
// twice). When every element borrows its record from one frozen sheet (the
// `cells` of a finder's sheet, or hits from it), that sheet is
// common_owner(): hits may borrow from it too.
class CellList {
 public:
  CellList() = default;
  CellList(const CellList&) = delete;
  CellList& operator=(const CellList&) = delete;
  ~CellList() {
    for (detail::HandleBlock* b : pinned_) detail::unpin_block(b);
    // Every object is a cache miss by now: ask for the next ones early.
    const size_t n = held_.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(held_[i + kAhead], 1);
      Py_DECREF(held_[i]);
    }
  }

  // False with the exception set. The list's size is read again after each
  // element, since adapting one may run code that changes the list.
  bool read(PyObject* list) {
    PyTypeObject* readable = readable_cell_type();
    if (readable == nullptr) return false;
    if (read_cells_in_parallel(list, readable)) return true;
    records_.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (i + kAhead < PyList_GET_SIZE(list)) __builtin_prefetch(PyList_GET_ITEM(list, i + kAhead));
      PyObject* item = PyList_GET_ITEM(list, i);
      if (Py_IS_TYPE(item, readable)) {
        auto* cell = reinterpret_cast<ReadableCellObject*>(item);
        if (cell->block_slot != 0) {
          pin(detail::block_of(item, cell->block_slot, sizeof(*cell)));
        } else {
          hold(item);
        }
        records_.push_back(cell->rec.get());
        continue;
      }
      hold(item);
      CellRef cell = adapt_cell(item);
      if (!cell) return false;
      records_.push_back(cell.get());
      adapted_.push_back(std::move(cell));
    }
    return true;
  }

  CellView view() const { return CellView(records_); }
  // The frozen sheet that keeps every element's record alive, or null.
  SheetRecord* common_owner() const { return mixed_ ? nullptr : owner_; }

  // Instead of read(), for a list that is a frozen sheet's cells listing
  // (its `cells`, the usual argument), whole and in order: every object of
  // the listing's blocks (HandleBlock::position), so that it holds the same
  // texts in the same order as the sheet's snapshot, which its searches may
  // then run on. Compares the list's item pointers with the blocks' object
  // addresses, reading one object per block only (each object it holds is
  // alive, so one at a block's address is that object); pins the blocks and
  // gives the snapshot. Else null, having changed nothing.
  std::shared_ptr<const SheetSnapshot> read_listing(PyObject* list) {
    PyTypeObject* readable = readable_cell_type();
    if (readable == nullptr) {
      PyErr_Clear();  // read() says it again
      return nullptr;
    }
    const auto n = static_cast<size_t>(PyList_GET_SIZE(list));
    PyObject** items = PySequence_Fast_ITEMS(list);
    SheetRecord* owner = nullptr;
    std::vector<detail::HandleBlock*> blocks;
    for (size_t i = 0; i < n;) {
      PyObject* item = items[i];
      if (!Py_IS_TYPE(item, readable)) return nullptr;
      auto* cell = reinterpret_cast<ReadableCellObject*>(item);
      if (cell->block_slot != 1) return nullptr;
      detail::HandleBlock* b = detail::block_of(item, 1, sizeof(*cell));
      SheetRecord* o = borrowed_owner<ReadableCellObject, SheetRecord>(b);
      if (o == nullptr || (owner != nullptr && o != owner) || b->position != i ||
          b->count > n - i)
        return nullptr;
      owner = o;
      for (uint32_t j = 1; j < b->count; ++j)
        if (items[i + j] != reinterpret_cast<PyObject*>(b->object(j))) return nullptr;
      blocks.push_back(b);
      i += b->count;
    }
    if (owner == nullptr) return nullptr;
    // A frozen sheet's lock is only ever taken shared, so this try does not
    // fail in practice; if it did, the list is read the usual way rather than
    // waited for here: waiting lets go of the interpreter lock (gil.h), and
    // `blocks` point into objects that only the list keeps alive.
    if (!owner->lock().try_lock_shared()) return nullptr;
    std::shared_ptr<const SheetSnapshot> snap;
    try {
      snap = owner->search_snapshot();
    } catch (...) {
      owner->lock().unlock_shared();
      throw;
    }
    owner->lock().unlock_shared();
    if (snap->size() != n) return nullptr;
    for (detail::HandleBlock* b : blocks) pin(b);
    return snap;
  }

 private:
  // How many elements ahead the walks prefetch an object.
  static constexpr Py_ssize_t kAhead = 8;

  // read() for a list of ReadableCells only, the usual argument: their
  // record pointers are read on the pool (a million objects are a million
  // cache misses), the blocks pinned and single objects held afterwards, in
  // list order. This thread keeps the interpreter lock throughout and no
  // Python code runs, so nothing can change the list or its elements while
  // the workers read them. False, having changed nothing, for a short list
  // or one holding anything else: read() then walks it as usual.
  bool read_cells_in_parallel(PyObject* list, PyTypeObject* readable) {
    const auto n = static_cast<size_t>(PyList_GET_SIZE(list));
    if (pool::threads_for(n) <= 1) return false;
    struct Piece {
      std::vector<detail::HandleBlock*> blocks;  // in order, no two alike in a row
      std::vector<PyObject*> singles;            // cells made alone, to hold
      bool foreign = false;                      // holds another kind of element
    };
    std::vector<Piece> pieces(pool::piece_count(n));
    records_.resize(n);
    PyObject** items = PySequence_Fast_ITEMS(list);
    pool::for_each_piece(n, [&](size_t begin, size_t end, size_t index) {
      Piece& piece = pieces[index];
      for (size_t i = begin; i < end; ++i) {
        if (i + kAhead < end) __builtin_prefetch(items[i + kAhead]);
        PyObject* item = items[i];
        if (!Py_IS_TYPE(item, readable)) {
          piece.foreign = true;
          return;
        }
        auto* cell = reinterpret_cast<ReadableCellObject*>(item);
        if (cell->block_slot != 0) {
          detail::HandleBlock* b = detail::block_of(item, cell->block_slot, sizeof(*cell));
          if (piece.blocks.empty() || piece.blocks.back() != b) piece.blocks.push_back(b);
        } else {
          piece.singles.push_back(item);
        }
        records_[i] = cell->rec.get();
      }
    });
    for (const Piece& piece : pieces) {
      if (piece.foreign) {
        records_.clear();
        return false;
      }
    }
    for (const Piece& piece : pieces) {
      for (detail::HandleBlock* b : piece.blocks) pin(b);
      for (PyObject* item : piece.singles) hold(item);
    }
    return true;
  }

  // Keeps the block of the element just read (once per run of elements
  // from one block), or the element itself (a new reference).
  void pin(detail::HandleBlock* b) {
    if (!pinned_.empty() && pinned_.back() == b) return;
    pinned_.push_back(b);
    detail::pin_block(b);
    note_owner(borrowed_owner<ReadableCellObject, SheetRecord>(b));
  }
  void hold(PyObject* item) {
    held_.push_back(item);
    Py_INCREF(item);
    note_owner(nullptr);
  }

  // The elements read so far borrow from one owner, this one (null: not
  // borrowed).
  void note_owner(SheetRecord* owner) {
    if (owner == nullptr || (owner_ != nullptr && owner != owner_)) {
      mixed_ = true;
    } else {
      owner_ = owner;
    }
  }

  SheetRecord* owner_ = nullptr;
  bool mixed_ = false;

  std::vector<detail::HandleBlock*> pinned_;
  std::vector<PyObject*> held_;
  std::vector<CellRecord*> records_;
  std::vector<CellRef> adapted_;
};

// search(cells) with the interpreter lock released (cells: a view of a
// CellList, or a snapshot).
template <class Cells, class F>
auto unlocked(const Cells& cells, F&& search) {
  ReleaseGil nogil;
  return search(cells);
}

// A list of hits that borrow their records from `owner` (result_object's
// counterpart for record pointers).
PyObject* borrowed_result(const std::vector<CellRecord*>& hits, const SheetRef& owner) {
  return new_readable_cell_list_borrowed(hits, owner);
}
PyObject* borrowed_result(const Result<std::vector<CellRecord*>>& hits, const SheetRef& owner) {
  if (!hits.ok()) return raise_status(hits.status());
  return borrowed_result(*hits, owner);
}

// Reads `cells` with the interpreter lock held, runs search(view) without
// it, and converts the answer back under it. The sequence outlives the
// answer's conversion, so first-match pointers into it stay valid.
template <class F>
PyObject* search_cells(List cells, F&& search) {
  CellList seq;
  if (!seq.read(cells.obj)) return nullptr;
  return result_object(unlocked(seq.view(), search));
}

// search_cells for the list searches that can give borrowed hits:
// search(cells, hit) answers with hits of the type of `hit`, over a view of
// the records or a sheet's snapshot. Where every element borrows from one
// frozen sheet, the hits are record pointers that the new objects borrow
// from that sheet too, else shared handles; where the list is that sheet's
// cells listing, the search runs on the sheet's snapshot.
template <class F>
PyObject* search_list(List cells, F&& search) {
  constexpr CellRecord* kRecord = nullptr;
  CellList seq;
  if (std::shared_ptr<const SheetSnapshot> snap = seq.read_listing(cells.obj)) {
    return borrowed_result(unlocked(*snap, [&](const SheetSnapshot& s) { return search(s, kRecord); }),
                           SheetRef::share(seq.common_owner()));
  }
  if (!seq.read(cells.obj)) return nullptr;
  if (SheetRecord* owner = seq.common_owner()) {
    return borrowed_result(unlocked(seq.view(), [&](CellView v) { return search(v, kRecord); }),
                           SheetRef::share(owner));
  }
  return result_object(unlocked(seq.view(), [&](CellView v) { return search(v, CellRef()); }));
}

constexpr const char* kRowColCells[] = {"row", "col", "cells"};
constexpr const char* kRegexCells[] = {"regex", "cells"};
constexpr const char* kValueCells[] = {"value", "cells"};
constexpr const char* kLetterCells[] = {"letter", "cells"};
constexpr const char* kRegexColStopCells[] = {"regex", "col_stop", "cells"};
constexpr const char* kRegexRowStopCells[] = {"regex", "row_stop", "cells"};
constexpr const char* kMarkersCells[] = {"before_regex", "after_regex", "cells"};
constexpr const char* kRowsCells[] = {"start_row", "end_row", "cells"};
constexpr const char* kColsCells[] = {"start_col", "end_col", "cells"};
constexpr const char* kColRowsCells[] = {"col", "rows", "cells"};
constexpr const char* kRowColsCells[] = {"row", "cols", "cells"};

constexpr Signature kFindCellByCoords{"find_cell_by_coords", kRowColCells, 3};
constexpr Signature kFindValueByCoords{"find_value_by_coords", kRowColCells, 3};
constexpr Signature kFindCellByRegex{"find_cell_by_regex", kRegexCells, 2};
constexpr Signature kFindCellByStr{"find_cell_by_str", kValueCells, 2};
constexpr Signature kFindCellByLetter{"find_cell_by_letter", kLetterCells, 2};
constexpr Signature kFindCellsByRegex{"find_cells_by_regex", kRegexCells, 2};
constexpr Signature kFindCellsByStr{"find_cells_by_str", kValueCells, 2};
constexpr Signature kFindCellsForRowsByRegex{"find_cells_for_rows_by_regex", kRegexColStopCells,
                                             3};
constexpr Signature kFindCellsForColsByRegex{"find_cells_for_cols_by_regex", kRegexRowStopCells,
                                             3};
constexpr Signature kFindCellsMultiRegex{"find_cells_multi_regex", kMarkersCells, 3};
constexpr Signature kFindCellsBetweenRegex{"find_cells_between_regex", kMarkersCells, 3};
constexpr Signature kFindCellsRangeRows{"find_cells_range_rows", kRowsCells, 3};
constexpr Signature kFindCellsRangeCols{"find_cells_range_cols", kColsCells, 3};
constexpr Signature kFindValuesByColRows{"find_values_by_col_rows", kColRowsCells, 3};
constexpr Signature kFindValuesByRowCols{"find_values_by_row_cols", kRowColsCells, 3};

// Bodies, named after the engine operation each one runs (qm::...).
namespace body {

PyObject* find_cell_by_coords(Row row, Col col, List cells) {
  return search_cells(cells,
                      [&](CellView seq) { return qm::find_cell_by_coords(row.v, col.v, seq); });
}

PyObject* find_value_by_coords(Row row, Col col, List cells) {
  return search_cells(cells,
                      [&](CellView seq) { return qm::find_value_by_coords(row.v, col.v, seq); });
}

PyObject* find_cell_by_regex(std::string_view regex, List cells) {
  return search_cells(cells, [&](CellView seq) { return qm::find_cell_by_regex(regex, seq); });
}

PyObject* find_cell_by_str(std::string_view value, List cells) {
  return search_cells(cells, [&](CellView seq) { return qm::find_cell_by_str(value, seq); });
}

PyObject* find_cell_by_letter(std::string_view letter, List cells) {
  return search_cells(cells, [&](CellView seq) { return qm::find_cell_by_letter(letter, seq); });
}

PyObject* find_cells_by_regex(std::string_view regex, List cells) {
  return search_list(cells, [&]<class Hit>(const auto& seq, Hit) {
    return qm::find_cells_by_regex<Hit>(regex, seq);
  });
}

PyObject* find_cells_by_str(std::string_view value, List cells) {
  return search_list(cells, [&]<class Hit>(const auto& seq, Hit) {
    return qm::find_cells_by_str<Hit>(value, seq);
  });
}

PyObject* find_cells_for_rows_by_regex(std::string_view regex, Col col_stop, List cells) {
  return search_cells(cells, [&](CellView seq) {
    return qm::find_cells_for_rows_by_regex(regex, col_stop.v, seq);
  });
}

PyObject* find_cells_for_cols_by_regex(std::string_view regex, Row row_stop, List cells) {
  return search_cells(cells, [&](CellView seq) {
    return qm::find_cells_for_cols_by_regex(regex, row_stop.v, seq);
  });
}

PyObject* find_cells_multi_regex(std::string_view before, std::string_view after, List cells) {
  return search_cells(
      cells, [&](CellView seq) { return qm::find_cells_multi_regex(before, after, seq); });
}

PyObject* find_cells_between_regex(std::string_view before, std::string_view after, List cells) {
  return search_cells(
      cells, [&](CellView seq) { return qm::find_cells_between_regex(before, after, seq); });
}

PyObject* find_cells_range_rows(Row start_row, Row end_row, List cells) {
  return search_cells(cells, [&](CellView seq) {
    return qm::find_cells_range_rows(start_row.v, end_row.v, seq);
  });
}

PyObject* find_cells_range_cols(Col start_col, Col end_col, List cells) {
  return search_cells(cells, [&](CellView seq) {
    return qm::find_cells_range_cols(start_col.v, end_col.v, seq);
  });
}

PyObject* find_values_by_col_rows(Col col, std::vector<Row> rows, List cells) {
  std::vector<uint32_t> numbers;
  numbers.reserve(rows.size());
  for (Row r : rows) numbers.push_back(r.v);
  return search_cells(
      cells, [&](CellView seq) { return qm::find_values_by_col_rows(col.v, numbers, seq); });
}

PyObject* find_values_by_row_cols(Row row, std::vector<Col> cols, List cells) {
  std::vector<uint16_t> numbers;
  numbers.reserve(cols.size());
  for (Col c : cols) numbers.push_back(c.v);
  return search_cells(
      cells, [&](CellView seq) { return qm::find_values_by_row_cols(row.v, numbers, seq); });
}

}  // namespace body

template <const Signature& Sig, auto Fn>
MethodSpec entry() {
  // The Python name is the signature's own name.
  return {&Sig, Sig.name, as_cfunction(function<Sig, Fn>), METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace

PyMethodDef* readable_functions() {
  static PyMethodDef* defs = build_methods(
      {
          create_finder_spec(),
          entry<kFindCellByCoords, body::find_cell_by_coords>(),
          entry<kFindValueByCoords, body::find_value_by_coords>(),
          entry<kFindCellByRegex, body::find_cell_by_regex>(),
          entry<kFindCellByStr, body::find_cell_by_str>(),
          entry<kFindCellByLetter, body::find_cell_by_letter>(),
          entry<kFindCellsByRegex, body::find_cells_by_regex>(),
          entry<kFindCellsByStr, body::find_cells_by_str>(),
          entry<kFindCellsForRowsByRegex, body::find_cells_for_rows_by_regex>(),
          entry<kFindCellsForColsByRegex, body::find_cells_for_cols_by_regex>(),
          entry<kFindCellsMultiRegex, body::find_cells_multi_regex>(),
          entry<kFindCellsBetweenRegex, body::find_cells_between_regex>(),
          entry<kFindCellsRangeRows, body::find_cells_range_rows>(),
          entry<kFindCellsRangeCols, body::find_cells_range_cols>(),
          entry<kFindValuesByColRows, body::find_values_by_col_rows>(),
          entry<kFindValuesByRowCols, body::find_values_by_row_cols>(),
      },
      /*bound=*/false);
  return defs;
}

}  // namespace qm::py
