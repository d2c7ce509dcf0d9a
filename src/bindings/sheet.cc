// Python class Sheet: a handle onto one shared sheet record of a workbook.
// Every member keeps the interpreter lock; searches run on the worker pool
// while the calling thread waits holding the sheet's shared lock.
#include <mutex>
#include <shared_mutex>

#include "bindings/cell_common.h"
#include "bindings/classes.h"
#include "bindings/sheet_common.h"
#include "bindings/sheet_search.h"
#include "core/pool.h"
#include "core/search.h"

namespace qm::py {

// Filled on the first sheet_type call and reused after that; it stays null if creation fails.
PyTypeObject* SheetObject::type = nullptr;

namespace {

using Self = SheetObject;

// The argument name handed to the name property's setter template.
constexpr char kValueArg[] = "value";


// ---- name, state, sizes ---------------------------------------------------------

bool set_name(Self* self, std::string_view v) {
  // Other handles read name under the shared lock, so renaming takes the exclusive lock.
  WriteLock w(self->rec->lock());
  self->rec->name.assign(v);
  // True tells the setter wrapper that the assignment succeeded.
  return true;
}

constexpr const char* kStateParams[] = {"state"};
constexpr Signature kSetSheetState{"Sheet.set_sheet_state", kStateParams, 1};
// The text is stored as given, with no check against a set of states.
PyObject* set_sheet_state(Self* self, std::string_view state) {
  WriteLock w(self->rec->lock());
  self->rec->sheet_state.assign(state);
  Py_RETURN_NONE;
}

// ---- merged ranges and comments --------------------------------------------------

constexpr const char* kMergeParams[] = {"start_row", "end_row", "start_col", "end_col"};
constexpr Signature kAddMergeCells{"Sheet.add_merge_cells", kMergeParams, 4};
// The range is appended as given: bounds are not ordered or checked, and overlaps and duplicates
// are kept. merge_cells returns the ranges in the order they were added.
PyObject* add_merge_cells(Self* self, Row start_row, Row end_row, Col start_col, Col end_col) {
  WriteLock w(self->rec->lock());
  self->rec->merge_cells.push_back({start_row.v, end_row.v, start_col.v, end_col.v});
  Py_RETURN_NONE;
}

constexpr const char* kCommentParams[] = {"row", "col", "text", "author"};
constexpr Signature kAddComment{"Sheet.add_comment", kCommentParams, 4};
PyObject* add_comment(Self* self, Row row, Col col, std::string_view text, std::string_view author) {
  // The record is built before the exclusive lock, so the string copies happen outside it. The
  // constructor takes author before text, the reverse of the parameter order.
  CommentRef c = make_ref<CommentRecord>(row.v, col.v, std::string(author), std::string(text));
  WriteLock w(self->rec->lock());
  self->rec->comments.push_back(std::move(c));
  Py_RETURN_NONE;
}

PyObject* comments(Self* self) {
  // The handle list is copied under the shared lock so that new_comment can wrap each comment
  // after the lock is released.
  std::vector<CommentRef> list;
  {
    ReadLock r(self->rec->lock());
    list = self->rec->comments;
  }
  return list_of(list, new_comment);
}

// ---- cells -------------------------------------------------------------------------

constexpr const char* kCellParams[] = {"row", "col", "value"};
constexpr const char* kCellDefaults[] = {"None"};
// row and col are required and value may be left out (default None).
constexpr Signature kCell{"Sheet.cell", kCellParams, 2, kCellDefaults};
// With a value, the text is parsed before the exclusive lock and the record's cell receives a
// pointer to it; without one, it receives nullptr. Either way the record is turned into a shared
// handle while still locked, and the Python Cell is made after the lock is released.
PyObject* cell(Self* self, Row row, Col col, std::optional<std::string_view> value) {
  CellRef rec;
  if (value) {
    CellValue v = parse_value(*value);
    WriteLock w(self->rec->lock());
    rec = CellRef::share(self->rec->cell(row.v, col.v, &v));
  } else {
    WriteLock w(self->rec->lock());
    rec = CellRef::share(self->rec->cell(row.v, col.v, nullptr));
  }
  return new_cell(std::move(rec));
}

constexpr const char* kRowColParams[] = {"row", "col"};
constexpr Signature kGetValueCell{"Sheet.get_value_cell", kRowColParams, 2};
PyObject* get_value_cell(Self* self, Row row, Col col) {
  // Shared with ReadableSheet: a missing cell gives the sheet's fallback value text, not None.
  return sheet_props::get_value_cell(self, row, col);
}

// Used only by the shared search below; unlike get_value_cell, that search returns None for a
// missing cell.
constexpr Signature kFindValueByCoords{"Sheet.find_value_by_coords", kRowColParams, 2};

constexpr const char* kDeleteRowsParams[] = {"idx", "amount"};
constexpr Signature kDeleteRows{"Sheet.delete_rows", kDeleteRowsParams, 2};
// No sheet lock is taken here.
PyObject* delete_rows(Self* self, Row idx, Row amount) {
  self->rec->delete_rows(idx.v, amount.v);  // takes the locks it needs
  Py_RETURN_NONE;
}

// Reuses the idx/amount parameter names; the values are converted as columns, not rows.
constexpr Signature kDeleteCols{"Sheet.delete_cols", kDeleteRowsParams, 2};
PyObject* delete_cols(Self* self, Col idx, Col amount) {
  self->rec->delete_cols(idx.v, amount.v);
  Py_RETURN_NONE;
}

constexpr const char* kRangeParams[] = {"start_row", "end_row", "start_col", "end_col"};
// Each bound may be left out; get_cells_by_range fills a missing one through
// CellRect::with_defaults.
constexpr const char* kRangeDefaults[] = {"None", "None", "None", "None"};
constexpr Signature kGetCellsByRange{"Sheet.get_cells_by_range", kRangeParams, 0, kRangeDefaults};
// ---- dimensions ----------------------------------------------------------------------

constexpr const char* kRowValParams[] = {"row_num", "val"};
constexpr const char* kColValParams[] = {"col_num", "val"};
constexpr const char* kRowNumParams[] = {"row_num"};
constexpr const char* kColNumParams[] = {"col_num"};
// Heights and widths are floats and the hidden flags are booleans, each keyed by a single row or
// column number.
constexpr Signature kSetHeightRow{"Sheet.set_height_row", kRowValParams, 2};
constexpr Signature kSetHiddenRow{"Sheet.set_hidden_row", kRowValParams, 2};
constexpr Signature kSetWidthColumn{"Sheet.set_width_column", kColValParams, 2};
constexpr Signature kSetHiddenColumn{"Sheet.set_hidden_column", kColValParams, 2};
constexpr Signature kGetHeightByRow{"Sheet.get_height_by_row", kRowNumParams, 1};
constexpr Signature kGetHiddenByRow{"Sheet.get_hidden_by_row", kRowNumParams, 1};
constexpr Signature kGetWidthByColumn{"Sheet.get_width_by_column", kColNumParams, 1};
constexpr Signature kGetHiddenByColumn{"Sheet.get_hidden_by_column", kColNumParams, 1};

// The row, column and hidden setters take the exclusive lock because the getters below read the
// same settings under the shared lock.
PyObject* set_height_row(Self* self, Row row, double val) {
  WriteLock w(self->rec->lock());
  self->rec->set_row_height(row.v, val);
  Py_RETURN_NONE;
}
PyObject* set_hidden_row(Self* self, Row row, bool val) {
  WriteLock w(self->rec->lock());
  self->rec->set_row_hidden(row.v, val);
  Py_RETURN_NONE;
}
PyObject* set_width_column(Self* self, Col col, double val) {
  WriteLock w(self->rec->lock());
  self->rec->set_column_width(col.v, val);
  Py_RETURN_NONE;
}
PyObject* set_hidden_column(Self* self, Col col, bool val) {
  WriteLock w(self->rec->lock());
  self->rec->set_column_hidden(col.v, val);
  Py_RETURN_NONE;
}
// The getters build their float or bool under the shared lock; each is a single scalar read.
PyObject* get_height_by_row(Self* self, Row row) {
  ReadLock r(self->rec->lock());
  return PyFloat_FromDouble(self->rec->row_height(row.v));
}
PyObject* get_hidden_by_row(Self* self, Row row) {
  ReadLock r(self->rec->lock());
  return PyBool_FromLong(self->rec->row_hidden(row.v));
}
PyObject* get_width_by_column(Self* self, Col col) {
  ReadLock r(self->rec->lock());
  return PyFloat_FromDouble(self->rec->column_width(col.v));
}
PyObject* get_hidden_by_column(Self* self, Col col) {
  ReadLock r(self->rec->lock());
  return PyBool_FromLong(self->rec->column_hidden(col.v));
}

// ---- searches ---------------------------------------------------------------------------
// The bodies are shared with ReadableSheet (sheet_search.h); Sheet keeps the
// interpreter lock throughout.

using Search = sheet_search::Searches<Self, sheet_search::Gil::kKeep, new_cell, new_cell_list,
                                      nullptr, new_cell_list_lent>;

constexpr const char* kRegexParams[] = {"regex"};
constexpr const char* kValueParams[] = {"value"};
constexpr const char* kLetterParams[] = {"letter"};
constexpr const char* kRegexColStop[] = {"regex", "col_stop"};
constexpr const char* kRegexRowStop[] = {"regex", "row_stop"};
constexpr const char* kAnchorParams[] = {"before_regex", "after_regex"};
constexpr const char* kRowsParams[] = {"start_row", "end_row"};
constexpr const char* kColsParams[] = {"start_col", "end_col"};
constexpr Signature kFindCellByRegex{"Sheet.find_cell_by_regex", kRegexParams, 1};
constexpr Signature kFindCellByStr{"Sheet.find_cell_by_str", kValueParams, 1};
constexpr Signature kFindCellByLetter{"Sheet.find_cell_by_letter", kLetterParams, 1};
constexpr Signature kFindCellsByRegex{"Sheet.find_cells_by_regex", kRegexParams, 1};
constexpr Signature kFindCellsByStr{"Sheet.find_cells_by_str", kValueParams, 1};
// col_stop goes to the engine as a raw column number with the pattern; row_stop does the same in
// the next signature.
constexpr Signature kFindCellsForRows{"Sheet.find_cells_for_rows_by_regex", kRegexColStop, 2};
constexpr Signature kFindCellsForCols{"Sheet.find_cells_for_cols_by_regex", kRegexRowStop, 2};
constexpr Signature kFindCellsMulti{"Sheet.find_cells_multi_regex", kAnchorParams, 2};
constexpr Signature kFindCellsBetween{"Sheet.find_cells_between_regex", kAnchorParams, 2};
constexpr Signature kFindCellsRangeRows{"Sheet.find_cells_range_rows", kRowsParams, 2};
constexpr Signature kFindCellsRangeCols{"Sheet.find_cells_range_cols", kColsParams, 2};

constexpr const char* kArrowParams[] = {"requested_schema"};
constexpr const char* kArrowDefaults[] = {"None"};
constexpr Signature kArrowCStream{"Sheet.__arrow_c_stream__", kArrowParams, 0, kArrowDefaults};
// Same export as ReadableSheet: a schema, when given, is passed as its object, and None becomes
// nullptr.
PyObject* arrow_c_stream(Self* self, Defaulted<Any> requested_schema) {
  return sheet_arrow_stream(self->rec, requested_schema.v ? requested_schema.v->obj : nullptr);
}

// The class name is fixed as "Sheet", unlike ReadableSheet, which uses the object's qualified type
// name.
PyObject* sheet_repr(Self* self) { return sheet_props::repr_with(self, "Sheet"); }

PyTypeObject* make_sheet_type() {
  // name is the only property with a setter, so renaming is the only property write; comments is
  // exposed on Sheet and not on ReadableSheet.
  static PyGetSetDef getset[] = {
      {"name", getter<Self, sheet_props::name<Self>>, setter<Self, set_name, kValueArg>, nullptr, nullptr},
      {"sheet_state", getter<Self, sheet_props::sheet_state<Self>>, nullptr, nullptr, nullptr},
      {"max_row", getter<Self, sheet_props::max_row<Self>>, nullptr, nullptr, nullptr},
      {"max_column", getter<Self, sheet_props::max_column<Self>>, nullptr, nullptr, nullptr},
      {"cells", getter<Self, sheet_props::cells<Self, new_cell_list>>, nullptr, nullptr, nullptr},
      {"merge_cells", getter<Self, sheet_props::merge_cells<Self>>, nullptr, nullptr, nullptr},
      {"comments", getter<Self, comments>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Every entry uses fastcall with keywords.
  constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
// Any extra arguments, such as Use::kExclusive, are forwarded as further template arguments to
// method<>.
#define QM_M(sig, name, ...) \
  {&sig, #name, as_cfunction(method<Self, sig, name __VA_OPT__(, ) __VA_ARGS__>), kFast, nullptr}
  // The searches shared with ReadableSheet.
#define QM_S(sig, name) {&sig, #name, as_cfunction(method<Self, sig, &Search::name>), kFast, nullptr}
  // Built once, on the first call, and kept static because the type refers to the table for as
  // long as it exists.
  static PyMethodDef* methods = build_methods(
      {
          QM_M(kSetSheetState, set_sheet_state),
          QM_M(kAddMergeCells, add_merge_cells, Use::kExclusive),
          QM_M(kAddComment, add_comment, Use::kExclusive),
          QM_M(kCell, cell),
          QM_M(kGetValueCell, get_value_cell),
          QM_M(kDeleteCols, delete_cols),
          QM_M(kDeleteRows, delete_rows),
          QM_M(kSetHeightRow, set_height_row),
          QM_M(kSetHiddenRow, set_hidden_row),
          QM_M(kSetWidthColumn, set_width_column),
          QM_M(kSetHiddenColumn, set_hidden_column),
          QM_S(kGetCellsByRange, get_cells_by_range),
          QM_M(kGetHeightByRow, get_height_by_row),
          QM_M(kGetHiddenByRow, get_hidden_by_row),
          QM_M(kGetWidthByColumn, get_width_by_column),
          QM_M(kGetHiddenByColumn, get_hidden_by_column),
          QM_S(kFindCellByRegex, find_cell_by_regex),
          QM_S(kFindCellByStr, find_cell_by_str),
          QM_S(kFindCellByLetter, find_cell_by_letter),
          QM_S(kFindCellsByRegex, find_cells_by_regex),
          QM_S(kFindCellsByStr, find_cells_by_str),
          QM_S(kFindCellsForRows, find_cells_for_rows_by_regex),
          QM_S(kFindCellsForCols, find_cells_for_cols_by_regex),
          QM_S(kFindCellsMulti, find_cells_multi_regex),
          QM_S(kFindCellsBetween, find_cells_between_regex),
          QM_S(kFindCellsRangeRows, find_cells_range_rows),
          QM_S(kFindCellsRangeCols, find_cells_range_cols),
          QM_S(kFindValueByCoords, find_value_by_coords),
          {&kArrowCStream, "__arrow_c_stream__",
           as_cfunction(method<Self, kArrowCStream, arrow_c_stream>), kFast,
           "Exports the cells as an Arrow C stream (a PyCapsule), one row per cell in "
           "row-then-column order: row (uint32), column (uint16), value (the value text), "
           "data_type and formula (null when absent), texts as UTF-8 string views. "
           "requested_schema is accepted and not applied."},
      },
      /*bound=*/true);
#undef QM_M
#undef QM_S
  // The type is registered under the name quillmoor.Sheet, with sheet_repr as its repr.
  return create_handle_type<Self>("quillmoor.Sheet", repr<Self, sheet_repr>, getset, methods);
}

}  // namespace

// A null result from make_sheet_type is not cached, so a later call retries.
PyTypeObject* sheet_type() {
  if (SheetObject::type == nullptr) SheetObject::type = make_sheet_type();
  return SheetObject::type;
}

// Returns nullptr when the type cannot be created; otherwise the sheet reference is moved into the
// new wrapper.
PyObject* new_sheet(SheetRef rec) {
  if (sheet_type() == nullptr) return nullptr;
  return wrap<SheetObject>(std::move(rec));
}

}  // namespace qm::py
