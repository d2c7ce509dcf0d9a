// Python class ReadableSheet: a read-only handle onto one shared sheet record
// (handed out by Finder, which froze it: its search snapshot is built once),
// with every cell search. The searches (all methods but get_value_cell)
// release the interpreter lock around the search only: arguments are
// converted before, Python results built after.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bindings/cell_common.h"
#include "bindings/gil.h"
#include "bindings/sheet_common.h"
#include "bindings/sheet_search.h"
#include "bindings/readable/readable.h"
#include "core/search.h"

namespace qm::py {

// Null until readable_sheet_type first builds the type; from then on it holds the type for every
// later call.
PyTypeObject* ReadableSheetObject::type = nullptr;

namespace {

using Self = ReadableSheetObject;

// The searches shared with Sheet (sheet_search.h), without the interpreter
// lock.
using Search = sheet_search::Searches<Self, sheet_search::Gil::kRelease, new_readable_cell,
                                      new_readable_cell_list, new_readable_cell_list_borrowed>;

// Runs search(view) over the sheet's cells in storage order, without the
// interpreter lock and under the sheet's shared lock: the value lookups,
// whose results are texts.
template <class F>
auto over_storage(Self* self, F&& search) {
  // Search::locked takes the sheet's shared lock and, since Search uses Gil::kRelease, drops the
  // interpreter lock around this lambda, so search must not touch Python objects.
  return Search::locked(self, [&] {
    // The lock analysis does not follow the lock into the lambda, so the lambda states that the
    // shared lock is held.
    self->rec->lock().assert_shared_held();
    // The pointers come in storage order, not row-then-column order, and nothing takes a handle on
    // them, so the search has to return owned data (texts here) and no record pointer may leave
    // the lambda.
    std::vector<CellRecord*> seq = self->rec->cells.storage_view();
    return search(CellView(seq));
  });
}

// ---- properties (interpreter lock held throughout) ---------------------------------

// Every cell, ordered by row then column. A frozen sheet's (a finder's, so
// all of them in practice) come from its snapshot, already in that order,
// and borrow their records from the sheet: no count changes per cell.
PyObject* cells(Self* self) {
  // A sheet that is not frozen has no fixed snapshot to borrow from, so it takes the shared path,
  // which copies sorted handles under the lock.
  if (!self->rec->frozen()) return sheet_props::cells<Self, new_readable_cell_list>(self);
  // The shared_ptr keeps the snapshot alive after the shared lock below is released, so the
  // listing can be built without the sheet lock.
  std::shared_ptr<const SheetSnapshot> snap;
  {
    ReadLock r(self->rec->lock());
    snap = self->rec->search_snapshot();
  }
  // The listing is built with the interpreter lock held and the sheet lock released; passing
  // self->rec lets the cell objects borrow their records from the sheet.
  return new_readable_cell_listing(self->rec, *snap);
}

// "ReadableSheet (Data) cells: 12"
PyObject* sheet_repr(Self* self) {
  std::string name;
  // The qualified name of the object's actual type is used, so a subclass shows its own name. A
  // false return ends the repr with nullptr, which Python reads as an error.
  if (!type_qualname(reinterpret_cast<PyObject*>(self), &name)) return nullptr;
  return sheet_props::repr_with(self, name);
}

// ---- methods ---------------------------------------------------------------------------

constexpr const char* kRowCol[] = {"row", "col"};
// All four bounds may be left out; get_cells_by_range passes a missing one to
// CellRect::with_defaults.
constexpr const char* kRange[] = {"start_row", "end_row", "start_col", "end_col"};
constexpr const char* kRegex[] = {"regex"};
constexpr const char* kValue[] = {"value"};
constexpr const char* kLetter[] = {"letter"};
constexpr const char* kRegexColStop[] = {"regex", "col_stop"};
constexpr const char* kRegexRowStop[] = {"regex", "row_stop"};
constexpr const char* kMarkers[] = {"before_regex", "after_regex"};
constexpr const char* kRows[] = {"start_row", "end_row"};
constexpr const char* kCols[] = {"start_col", "end_col"};
constexpr const char* kColRows[] = {"col", "rows"};
constexpr const char* kRowCols[] = {"row", "cols"};

// get_value_cell and find_value_by_coords share row/col, but they differ on a missing cell: the
// first gives the fallback text and the second gives None.
constexpr Signature kGetValueCell{"ReadableSheet.get_value_cell", kRowCol, 2};
constexpr Signature kGetCellsByRange{"ReadableSheet.get_cells_by_range", kRange, 0};
constexpr Signature kFindCellByRegex{"ReadableSheet.find_cell_by_regex", kRegex, 1};
constexpr Signature kFindCellByStr{"ReadableSheet.find_cell_by_str", kValue, 1};
constexpr Signature kFindCellByCoords{"ReadableSheet.find_cell_by_coords", kRowCol, 2};
constexpr Signature kFindCellByLetter{"ReadableSheet.find_cell_by_letter", kLetter, 1};
constexpr Signature kFindCellsByRegex{"ReadableSheet.find_cells_by_regex", kRegex, 1};
constexpr Signature kFindCellsByStr{"ReadableSheet.find_cells_by_str", kValue, 1};
// col_stop is passed to the engine as a raw column number alongside the pattern.
constexpr Signature kFindCellsForRowsByRegex{"ReadableSheet.find_cells_for_rows_by_regex",
                                             kRegexColStop, 2};
constexpr Signature kFindCellsForColsByRegex{"ReadableSheet.find_cells_for_cols_by_regex",
                                             kRegexRowStop, 2};
// The multi and between searches take the same two marker patterns and walk the snapshot's records
// in row-then-column order.
constexpr Signature kFindCellsMultiRegex{"ReadableSheet.find_cells_multi_regex", kMarkers, 2};
constexpr Signature kFindCellsBetweenRegex{"ReadableSheet.find_cells_between_regex", kMarkers, 2};
constexpr Signature kFindCellsRangeRows{"ReadableSheet.find_cells_range_rows", kRows, 2};
constexpr Signature kFindCellsRangeCols{"ReadableSheet.find_cells_range_cols", kCols, 2};
constexpr Signature kFindValuesByColRows{"ReadableSheet.find_values_by_col_rows", kColRows, 2};
constexpr Signature kFindValuesByRowCols{"ReadableSheet.find_values_by_row_cols", kRowCols, 2};
constexpr Signature kFindValueByCoords{"ReadableSheet.find_value_by_coords", kRowCol, 2};

// Keeps the interpreter lock: a keyed lookup; a coordinate without a cell
// reads as the sheet's fallback value ("").
PyObject* get_value_cell(Self* self, Row row, Col col) {
  // The interpreter lock stays held because this is a single keyed lookup under the shared lock,
  // not a scan.
  return sheet_props::get_value_cell(self, row, col);
}

// Each row is unwrapped to a plain number before the interpreter lock is dropped. For example,
// rows [3, 7] become numbers {3, 7}, and the engine looks up column col in those rows.
PyObject* find_values_by_col_rows(Self* self, Col col, std::vector<Row> rows) {
  std::vector<uint32_t> numbers;
  numbers.reserve(rows.size());
  for (Row r : rows) numbers.push_back(r.v);
  // over_storage returns once both locks are back in place, so result_object builds the Python
  // result with the interpreter lock held and the sheet lock released.
  return result_object(over_storage(
      self, [&](CellView seq) { return qm::find_values_by_col_rows(col.v, numbers, seq); }));
}

// Columns are narrowed to uint16_t, the width the engine takes for columns, while rows above stay
// uint32_t.
PyObject* find_values_by_row_cols(Self* self, Row row, std::vector<Col> cols) {
  std::vector<uint16_t> numbers;
  numbers.reserve(cols.size());
  for (Col c : cols) numbers.push_back(c.v);
  return result_object(over_storage(
      self, [&](CellView seq) { return qm::find_values_by_row_cols(row.v, numbers, seq); }));
}

// requested_schema is optional and defaults to None.
constexpr const char* kArrowParams[] = {"requested_schema"};
constexpr const char* kArrowDefaults[] = {"None"};
constexpr Signature kArrowCStream{"ReadableSheet.__arrow_c_stream__", kArrowParams, 0,
                                  kArrowDefaults};
PyObject* arrow_c_stream(Self* self, Defaulted<Any> requested_schema) {
  // When no schema is given, nullptr is passed; otherwise the underlying Python object is passed
  // on, and per the docstring it is not applied.
  return sheet_arrow_stream(self->rec, requested_schema.v ? requested_schema.v->obj : nullptr);
}

// Builds one method-table entry: method<> binds Fn to the parsed parameters of Sig, the call
// convention is fastcall with keywords, and no docstring is attached.
template <const Signature& Sig, auto Fn>
MethodSpec fast(const char* name) {
  return {&Sig, name, as_cfunction(method<Self, Sig, Fn>), METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// Reached only through readable_sheet_type, which caches the result.
PyTypeObject* make_readable_sheet_type() {
  // Static, so the table outlives this call as the type needs; no entry has a setter, so every
  // property is read-only.
  static PyGetSetDef getset[] = {
      {"name", getter<Self, sheet_props::name<Self>>, nullptr, nullptr, nullptr},
      {"sheet_state", getter<Self, sheet_props::sheet_state<Self>>, nullptr, nullptr, nullptr},
      {"max_row", getter<Self, sheet_props::max_row<Self>>, nullptr, nullptr, nullptr},
      {"max_column", getter<Self, sheet_props::max_column<Self>>, nullptr, nullptr, nullptr},
      {"cells", getter<Self, cells>, nullptr, nullptr, nullptr},
      {"merge_cells", getter<Self, sheet_props::merge_cells<Self>>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Built once, on the first call; bound=true is passed through to build_methods.
  static PyMethodDef* methods = build_methods(
      {
          fast<kGetValueCell, get_value_cell>("get_value_cell"),
          fast<kGetCellsByRange, &Search::get_cells_by_range>("get_cells_by_range"),
          fast<kFindCellByRegex, &Search::find_cell_by_regex>("find_cell_by_regex"),
          fast<kFindCellByStr, &Search::find_cell_by_str>("find_cell_by_str"),
          fast<kFindCellByCoords, &Search::find_cell_by_coords>("find_cell_by_coords"),
          fast<kFindCellByLetter, &Search::find_cell_by_letter>("find_cell_by_letter"),
          fast<kFindCellsByRegex, &Search::find_cells_by_regex>("find_cells_by_regex"),
          fast<kFindCellsByStr, &Search::find_cells_by_str>("find_cells_by_str"),
          fast<kFindCellsForRowsByRegex, &Search::find_cells_for_rows_by_regex>(
              "find_cells_for_rows_by_regex"),
          fast<kFindCellsForColsByRegex, &Search::find_cells_for_cols_by_regex>(
              "find_cells_for_cols_by_regex"),
          fast<kFindCellsMultiRegex, &Search::find_cells_multi_regex>("find_cells_multi_regex"),
          fast<kFindCellsBetweenRegex, &Search::find_cells_between_regex>("find_cells_between_regex"),
          fast<kFindCellsRangeRows, &Search::find_cells_range_rows>("find_cells_range_rows"),
          fast<kFindCellsRangeCols, &Search::find_cells_range_cols>("find_cells_range_cols"),
          fast<kFindValuesByColRows, find_values_by_col_rows>("find_values_by_col_rows"),
          fast<kFindValuesByRowCols, find_values_by_row_cols>("find_values_by_row_cols"),
          fast<kFindValueByCoords, &Search::find_value_by_coords>("find_value_by_coords"),
          {&kArrowCStream, "__arrow_c_stream__",
           as_cfunction(method<Self, kArrowCStream, arrow_c_stream>),
           METH_FASTCALL | METH_KEYWORDS,
           "Exports the cells as an Arrow C stream (a PyCapsule), one row per cell in "
           "row-then-column order: row (uint32), column (uint16), value (the value text), "
           "data_type and formula (null when absent), texts as UTF-8 string views. "
           "requested_schema is accepted and not applied."},
      },
      /*bound=*/true);
  // The repr goes through sheet_repr, so it reads "<qualified name> (<sheet name>) cells:
  // <count>".
  return create_handle_type<Self>("quillmoor.readable.ReadableSheet", repr<Self, sheet_repr>,
                                 getset, methods);
}

}  // namespace

// A null result from make_readable_sheet_type is not cached, so a later call tries again.
PyTypeObject* readable_sheet_type() {
  if (ReadableSheetObject::type == nullptr) ReadableSheetObject::type = make_readable_sheet_type();
  return ReadableSheetObject::type;
}

// Returns nullptr when the type cannot be created; otherwise the sheet reference is moved into the
// new wrapper.
PyObject* new_readable_sheet(SheetRef rec) {
  if (readable_sheet_type() == nullptr) return nullptr;
  return wrap<ReadableSheetObject>(std::move(rec));
}

}  // namespace qm::py
