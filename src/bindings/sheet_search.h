// The cell searches of Sheet and ReadableSheet: one body per method, shared
// by both classes, parameterised by the class (a handle onto a SheetRecord),
// the interpreter-lock policy and the wrappers that turn a hit, or a list of
// hits, into Python objects (Cell or ReadableCell).
//
//   using S = sheet_search::Searches<SheetObject, Gil::kKeep, new_cell, new_cell_list>;
//   PyObject* find_cells_by_regex(SheetObject* self, std::string_view regex) {
//     return S::find_cells_by_regex(self, regex);
//   }
//
// How a search reads the sheet. Text and pattern searches run on the sheet's
// search snapshot (core/snapshot.h), kept between searches while nothing it
// shows changes: lists come in row-then-column order straight from it, and a
// first match is the first cell in that order. The anchor searches walk the
// snapshot's records (already in that order) under each record's lock; the
// range selections run the engine's parallel selection over the table.
//
// Locks. The sheet lock is held shared for the search and for taking the
// references of the hits, and released before any Python object is built;
// with Gil::kRelease the interpreter lock is released around exactly that
// part (arguments are converted before it, results built after it).
#ifndef QUILLMOOR_BINDINGS_SHEET_SEARCH_H_
#define QUILLMOOR_BINDINGS_SHEET_SEARCH_H_

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/binder.h"
#include "bindings/cell_common.h"
#include "bindings/gil.h"
#include "bindings/wrapper.h"
#include "core/coordinate.h"
#include "core/search.h"
#include "core/snapshot.h"

namespace qm::py::sheet_search {

enum class Gil { kKeep, kRelease };

// Wrap makes one hit's object, WrapList a list of them from shared handles,
// WrapBorrowed (may be null) a list of them from the records of a frozen
// sheet, which the objects borrow from the sheet, and WrapLent (may be null)
// one from the records of a sheet's snapshot, which lends them to the
// objects (handle_list).
template <class Self, Gil G, PyObject* (*Wrap)(CellRef),
          PyObject* (*WrapList)(std::vector<CellRef>&&),
          PyObject* (*WrapBorrowed)(std::span<CellRecord* const>, const SheetRef&) = nullptr,
          PyObject* (*WrapLent)(std::span<CellRecord* const>,
                                const std::shared_ptr<const SheetSnapshot>&) = nullptr>
struct Searches {
  // ---- how a search runs -----------------------------------------------------------

  // f() under the sheet's shared lock, without the interpreter lock when G
  // says so. f must return something that owns its records (handles). The
  // lock analysis does not follow the lock into f: f states it with
  // assert_shared_held().
  template <class F>
  static auto locked(Self* self, F&& f) {
    auto run = [&] {
      ReadLock read(self->rec->lock());
      return f();
    };
    if constexpr (G == Gil::kRelease) {
      ReleaseGil nogil;
      return run();
    } else {
      return run();
    }
  }

  // f(snapshot), the snapshot current for the sheet; *kept (if given)
  // keeps the snapshot after the lock is released.
  template <class F>
  static auto on_snapshot(Self* self, F&& f,
                          std::shared_ptr<const SheetSnapshot>* kept = nullptr) {
    return locked(self, [&] {
      self->rec->lock().assert_shared_held();
      std::shared_ptr<const SheetSnapshot> snap = self->rec->search_snapshot();
      if (kept != nullptr) *kept = snap;
      return f(*snap);
    });
  }

  // ---- results -----------------------------------------------------------------------

  static PyObject* cell(CellRef c) {
    if (!c) Py_RETURN_NONE;
    return Wrap(std::move(c));
  }
  static PyObject* cell(Result<CellRef> r) {
    if (!r.ok()) return raise_status(r.status());
    return cell(std::move(*r));
  }
  static PyObject* list(std::vector<CellRef> cells) { return WrapList(std::move(cells)); }
  static PyObject* list(Result<std::vector<CellRef>> r) {
    if (!r.ok()) return raise_status(r.status());
    return list(std::move(*r));
  }
  static PyObject* list(Self* self, std::vector<CellRecord*> cells) {
    return WrapBorrowed(cells, self->rec);
  }
  static PyObject* list(Self* self, Result<std::vector<CellRecord*>> r) {
    if (!r.ok()) return raise_status(r.status());
    return list(self, std::move(*r));
  }
  static PyObject* lent(const std::shared_ptr<const SheetSnapshot>& snap,
                        std::vector<CellRecord*> cells) {
    return WrapLent(cells, snap);
  }
  static PyObject* lent(const std::shared_ptr<const SheetSnapshot>& snap,
                        Result<std::vector<CellRecord*>> r) {
    if (!r.ok()) return raise_status(r.status());
    return lent(snap, std::move(*r));
  }

  // A list search over the snapshot: f(snapshot, hit) runs the engine's
  // snapshot list for hits of the type of `hit`: shared handles (CellRef),
  // or record pointers (no count change per hit) that the objects borrow
  // from a frozen sheet, or that the snapshot of a sheet that can change
  // lends them, when the class can take them so.
  template <class F>
  static PyObject* snapshot_list(Self* self, F&& f) {
    auto records = [&](const SheetSnapshot& s) { return f(s, static_cast<CellRecord*>(nullptr)); };
    if constexpr (WrapBorrowed != nullptr) {
      if (self->rec->frozen()) return list(self, on_snapshot(self, records));
    }
    if constexpr (WrapLent != nullptr) {
      if (!self->rec->frozen()) {  // its snapshots hold their records
        std::shared_ptr<const SheetSnapshot> snap;
        auto hits = on_snapshot(self, records, &snap);
        return lent(snap, std::move(hits));
      }
    }
    return list(on_snapshot(self, [&](const SheetSnapshot& s) { return f(s, CellRef()); }));
  }

  static Result<CellRef> shared(Result<CellRecord*> r) {
    if (!r.ok()) return r.status();
    return CellRef::share(*r);
  }

  // ---- first match -------------------------------------------------------------------

  static PyObject* find_cell_by_regex(Self* self, std::string_view regex) {
    return cell(on_snapshot(
        self, [&](const SheetSnapshot& s) { return shared(qm::find_cell_by_regex(regex, s)); }));
  }

  static PyObject* find_cell_by_str(Self* self, std::string_view value) {
    return cell(on_snapshot(self, [&](const SheetSnapshot& s) {
      return CellRef::share(qm::find_cell_by_str(value, s));
    }));
  }

  // A table holds one cell per coordinate: the first match is the one there.
  static PyObject* find_cell_by_coords(Self* self, Row row, Col col) {
    return cell(locked(self, [&] {
      self->rec->lock().assert_shared_held();
      return CellRef::share(self->rec->find_cell(row.v, col.v));
    }));
  }

  static PyObject* find_cell_by_letter(Self* self, std::string_view letter) {
    Result<Coordinate> at = parse_letter(letter);
    if (!at.ok()) return raise_status(at.status());
    return find_cell_by_coords(self, Row{at->row}, Col{at->column});
  }

  static PyObject* find_value_by_coords(Self* self, Row row, Col col) {
    std::optional<std::string> text = locked(self, [&] {
      self->rec->lock().assert_shared_held();
      std::optional<std::string> t;
      if (const CellRecord* c = self->rec->find_cell(row.v, col.v)) {
        ValueTextBuffer buf;
        ReadLock rc(c->lock());
        t.emplace(value_text(c->value(), buf));
      }
      return t;
    });
    if (!text) Py_RETURN_NONE;
    return new_str(*text);
  }

  // ---- lists ---------------------------------------------------------------------------

  static PyObject* find_cells_by_regex(Self* self, std::string_view regex) {
    return snapshot_list(self, [&](const SheetSnapshot& s, auto hit) {
      return qm::find_cells_by_regex<decltype(hit)>(regex, s);
    });
  }

  static PyObject* find_cells_by_str(Self* self, std::string_view value) {
    return snapshot_list(self, [&](const SheetSnapshot& s, auto hit) {
      return qm::find_cells_by_str<decltype(hit)>(value, s);
    });
  }

  static PyObject* find_cells_for_rows_by_regex(Self* self, std::string_view regex, Col col_stop) {
    return snapshot_list(self, [&](const SheetSnapshot& s, auto hit) {
      return qm::find_cells_for_rows_by_regex<decltype(hit)>(regex, col_stop.v, s);
    });
  }

  static PyObject* find_cells_for_cols_by_regex(Self* self, std::string_view regex, Row row_stop) {
    return snapshot_list(self, [&](const SheetSnapshot& s, auto hit) {
      return qm::find_cells_for_cols_by_regex<decltype(hit)>(regex, row_stop.v, s);
    });
  }

  static PyObject* find_cells_multi_regex(Self* self, std::string_view before,
                                          std::string_view after) {
    return list(on_snapshot(self, [&](const SheetSnapshot& s) {
      return qm::find_cells_multi_regex(before, after, s.records());
    }));
  }

  static PyObject* find_cells_between_regex(Self* self, std::string_view before,
                                            std::string_view after) {
    return list(on_snapshot(self, [&](const SheetSnapshot& s) {
      return qm::find_cells_between_regex(before, after, s.records());
    }));
  }

  // ---- rectangles -----------------------------------------------------------------------

  static PyObject* select(Self* self, const CellRect& rect) {
    return list(locked(self, [&] {
      self->rec->lock().assert_shared_held();
      std::vector<CellRecord*> seq = self->rec->cells.storage_view();
      return select_range(CellView(seq), rect);
    }));
  }

  static PyObject* get_cells_by_range(Self* self, std::optional<Row> start_row,
                                      std::optional<Row> end_row, std::optional<Col> start_col,
                                      std::optional<Col> end_col) {
    auto v = [](auto o) { return o ? std::optional(o->v) : std::nullopt; };
    return select(self,
                  CellRect::with_defaults(v(start_row), v(end_row), v(start_col), v(end_col)));
  }

  static PyObject* find_cells_range_rows(Self* self, Row start_row, Row end_row) {
    return select(self, CellRect{start_row.v, end_row.v, 0, 0xFFFF});
  }

  static PyObject* find_cells_range_cols(Self* self, Col start_col, Col end_col) {
    return select(self, CellRect{0, 0xFFFFFFFFu, start_col.v, end_col.v});
  }
};

}  // namespace qm::py::sheet_search

#endif  // QUILLMOOR_BINDINGS_SHEET_SEARCH_H_
