// Direct searches of a sheet read by a spreadsheet reader, with no record
// (and, for Arrow columns, no Python object) per cell: the cells' value texts
// are written by this system's own rules into a search snapshot without
// records (SheetSnapshot::Builder), which the snapshot search scans as it
// scans a sheet's.
//
// _search_arrow reads the columns of a sheet handed over as Arrow arrays
// (the Arrow C data interface, through an object's __arrow_c_array__).
// What cannot be given exactly - a column type not listed below, a
// date-time before 1904-01-02 (perhaps a time of day) or with a fraction of a
// second, a sliced batch - makes the function answer None, and the caller
// reads that sheet its slower way.
//
// _search_grid reads a reader's grid of Python values (python-calamine's
// rows), each value as adapt_grid_value reads it; _grid_finder makes the
// same values the cells of a Finder's sheets.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/classes.h"
#include "bindings/gil.h"
#include "bindings/readable/adapt.h"
#include "bindings/readable/readable.h"
#include "bindings/wrapper.h"
#include "core/coordinate.h"
#include "core/search.h"
#include "core/snapshot.h"
#include "core/value.h"

namespace qm::py {
namespace {

// The two structs of the Arrow C data interface (a stable ABI).
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

enum class ColumnType { kNull, kText, kLargeText, kFloat, kInt, kBool, kTimestamp, kDate };

// What a format string names; false for a type that is not read here.
// Timestamps carry their unit (s, ms, us, ns) and must have no time zone.
bool column_type(std::string_view format, ColumnType* type, int64_t* per_second) {
  if (format == "n") *type = ColumnType::kNull;
  else if (format == "u") *type = ColumnType::kText;
  else if (format == "U") *type = ColumnType::kLargeText;
  else if (format == "g") *type = ColumnType::kFloat;
  else if (format == "l") *type = ColumnType::kInt;
  else if (format == "b") *type = ColumnType::kBool;
  else if (format == "tdD") *type = ColumnType::kDate;
  else if (format.size() == 4 && format.substr(0, 2) == "ts" && format[3] == ':') {
    *type = ColumnType::kTimestamp;
    switch (format[2]) {
      case 's': *per_second = 1; break;
      case 'm': *per_second = 1000; break;
      case 'u': *per_second = 1000000; break;
      case 'n': *per_second = 1000000000; break;
      default: return false;
    }
  } else {
    return false;
  }
  return true;
}

// One column of the batch, read in place.
struct Column {
  ColumnType type;
  int64_t per_second = 1;
  uint16_t number;  // the sheet column, from 1
  const ArrowArray* array;

  bool valid(int64_t i) const {
    const auto* bits = static_cast<const uint8_t*>(array->buffers[0]);
    if (bits == nullptr || array->null_count == 0) return true;
    int64_t j = i + array->offset;
    return (bits[j >> 3] >> (j & 7)) & 1;
  }
  template <class T>
  const T* values() const {
    return static_cast<const T*>(array->buffers[1]) + array->offset;
  }
};

constexpr int64_t kSecondsPerDay = 86400;
// 1904-01-02 00:00:00 and 10000-01-01 00:00:00, in seconds since 1970.
// Before the first, a cell may be a time of day of either date system
// (serial 0 is 1899-12-30 or 1904-01-01), which the slower reader gives as
// a time, not a date-time.
constexpr int64_t kFirstSecond = -2082758400;
constexpr int64_t kEndSecond = 253402300800;

// Calls add(row, column, value, data type) for the value of row i of c, if
// the cell holds one. False when the value cannot be given exactly as the
// slower reader would give it.
template <class Add>
bool read_cell(const Column& c, int64_t i, uint32_t row, Add& add) {
  if (c.type == ColumnType::kNull || !c.valid(i)) return true;
  switch (c.type) {
    case ColumnType::kText:
    case ColumnType::kLargeText: {
      int64_t begin, end;
      if (c.type == ColumnType::kText) {
        begin = c.values<int32_t>()[i];
        end = c.values<int32_t>()[i + 1];
      } else {
        begin = c.values<int64_t>()[i];
        end = c.values<int64_t>()[i + 1];
      }
      if (begin == end) return true;  // an empty text is an empty cell
      const char* data = static_cast<const char*>(c.array->buffers[2]);
      std::string_view text(data + begin, static_cast<size_t>(end - begin));
      add(row, c.number, CellValue::text(text), "s");
      return true;
    }
    case ColumnType::kFloat:
      add(row, c.number, number_value(c.values<double>()[i]), "n");
      return true;
    case ColumnType::kInt:
      add(row, c.number, number_value(c.values<int64_t>()[i]), "n");
      return true;
    case ColumnType::kBool: {
      const auto* bits = static_cast<const uint8_t*>(c.array->buffers[1]);
      int64_t j = i + c.array->offset;
      add(row, c.number, CellValue::boolean((bits[j >> 3] >> (j & 7)) & 1), "b");
      return true;
    }
    case ColumnType::kTimestamp:
    case ColumnType::kDate: {
      int64_t seconds;
      if (c.type == ColumnType::kDate) {
        seconds = int64_t{c.values<int32_t>()[i]} * kSecondsPerDay;
      } else {
        int64_t v = c.values<int64_t>()[i];
        if (v % c.per_second != 0) return false;  // fractions are written otherwise
        seconds = v / c.per_second;
      }
      if (seconds < kFirstSecond || seconds >= kEndSecond) return false;
      add(row, c.number, CellValue::datetime(DateTime{seconds, 0}), "d");
      return true;
    }
    case ColumnType::kNull:
      return true;
  }
  return false;
}

// Calls add(row, column, value, data type) for the batch's cells in
// row-then-column order, row i of the batch being sheet row first_row + i.
// False when a cell cannot be given exactly (add may have been called for
// the cells before it).
template <class Add>
bool walk_batch(const std::vector<Column>& columns, int64_t rows, uint32_t first_row, Add&& add) {
  for (int64_t i = 0; i < rows; ++i) {
    auto row = static_cast<uint32_t>(first_row + i);
    for (const Column& c : columns)
      if (!read_cell(c, i, row, add)) return false;
  }
  return true;
}

// The snapshot of the batch's cells in row-then-column order, row i of the
// batch being sheet row first_row + i, or null when a cell cannot be given
// exactly.
std::shared_ptr<const SheetSnapshot> batch_snapshot(const std::vector<Column>& columns,
                                                    int64_t rows, uint32_t first_row) {
  SheetSnapshot::Builder out;
  auto add = [&out](uint32_t r, uint16_t c, const CellValue& v, std::string_view) {
    out.add(r, c, v);
  };
  if (!walk_batch(columns, rows, first_row, add)) return nullptr;
  return out.finish();
}

// Owns the two capsules of one __arrow_c_array__ call; their destructors
// release the structs.
struct Exported {
  PyRef schema_capsule, array_capsule;
  ArrowSchema* schema = nullptr;
  ArrowArray* array = nullptr;

  bool read(PyObject* batch) {
    PyRef pair = PyRef::steal(PyObject_CallMethod(batch, "__arrow_c_array__", nullptr));
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      PyErr_SetString(PyExc_TypeError, "__arrow_c_array__ must return a (schema, array) pair");
      return false;
    }
    schema_capsule = PyRef::borrow(PyTuple_GET_ITEM(pair.get(), 0));
    array_capsule = PyRef::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule.get(), "arrow_schema"));
    if (schema == nullptr) return false;
    array = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_capsule.get(), "arrow_array"));
    return array != nullptr;
  }
};

// The columns of a struct batch, or false (no exception) for what is not read here.
bool batch_columns(const Exported& e, const std::vector<Col>& numbers, std::vector<Column>* out) {
  const ArrowSchema* s = e.schema;
  const ArrowArray* a = e.array;
  if (s->release == nullptr || a->release == nullptr) return false;
  if (std::string_view(s->format) != "+s" || a->offset != 0 || a->null_count != 0) return false;
  if (s->n_children != a->n_children || static_cast<size_t>(s->n_children) != numbers.size())
    return false;
  for (int64_t k = 0; k < s->n_children; ++k) {
    Column c;
    const ArrowArray* child = a->children[k];
    if (s->children[k]->dictionary != nullptr) return false;
    if (!column_type(s->children[k]->format, &c.type, &c.per_second)) return false;
    if (child->length < a->length) return false;
    c.number = numbers[static_cast<size_t>(k)].v;
    c.array = child;
    out->push_back(c);
  }
  return true;
}

// The hits of pattern in the snapshot, searched without the interpreter
// lock, as a list of (letter, row, column, value text).
PyObject* snapshot_hits(std::string_view pattern, std::shared_ptr<const SheetSnapshot> snap) {
  Result<std::vector<size_t>> found = std::vector<size_t>{};
  {
    ReleaseGil nogil;
    found = find_positions_by_regex(pattern, *snap);
  }
  if (!found.ok()) return raise_status(found.status());
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(found->size())));
  if (!list) return nullptr;
  for (size_t k = 0; k < found->size(); ++k) {
    size_t i = (*found)[k];
    std::string letter = letter_coordinate(snap->row(i), snap->column(i));
    std::string_view text = snap->text(i);
    PyObject* hit = Py_BuildValue("(s#IIs#)", letter.data(), static_cast<Py_ssize_t>(letter.size()),
                                  static_cast<unsigned>(snap->row(i)),
                                  static_cast<unsigned>(snap->column(i)), text.data(),
                                  static_cast<Py_ssize_t>(text.size()));
    if (hit == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), hit);
  }
  return list.release();
}

// A struct batch's columns, read in place while the batch lives.
struct Batch {
  Exported exported;
  std::vector<Column> columns;
  int64_t rows = 0;
  uint32_t first_row = 1;

  // 1 when the batch is read, 0 (no exception) when it is not one read here,
  // -1 with the exception set.
  int open(PyObject* batch, const std::vector<Col>& numbers, Row first) {
    if (!exported.read(batch)) return -1;
    if (!batch_columns(exported, numbers, &columns)) return 0;
    rows = exported.array->length;
    if (first.v == 0 || rows > int64_t{UINT32_MAX} - first.v + 1) return 0;
    first_row = first.v;
    return 1;
  }
};

constexpr const char* kArrowParams[] = {"pattern", "batch", "columns", "first_row"};
constexpr Signature kSearchArrow{"_search_arrow", kArrowParams, 4};

PyObject* search_arrow(std::string_view pattern, Any batch, std::vector<Col> numbers,
                       Row first_row) {
  Batch b;
  int opened = b.open(batch.obj, numbers, first_row);
  if (opened < 0) return nullptr;
  if (opened == 0) Py_RETURN_NONE;
  std::shared_ptr<const SheetSnapshot> snap;
  {
    ReleaseGil nogil;
    snap = batch_snapshot(b.columns, b.rows, b.first_row);
  }
  if (!snap) Py_RETURN_NONE;
  return snapshot_hits(pattern, std::move(snap));
}

// The record of one value of a file's sheet (no formula, no style id).
CellRef file_record(uint32_t row, uint16_t column, CellValue value, std::string_view data_type) {
  CellRef cell = CellRecord::create(row, column, std::move(value), std::nullopt, data_type,
                                    std::nullopt, std::nullopt);
  // Like every adapted record, never written again: searches read it unlocked.
  cell->make_read_only();
  return cell;
}

// The records of a batch, handed from _arrow_cells to _grid_finder in a
// capsule; _grid_finder takes them out, so a capsule serves once.
constexpr const char* kCellsCapsule = "quillmoor.file_cells";
using FileCells = std::vector<CellRef>;

void free_file_cells(PyObject* capsule) {
  delete static_cast<FileCells*>(PyCapsule_GetPointer(capsule, kCellsCapsule));
}

constexpr const char* kArrowCellsParams[] = {"batch", "columns", "first_row"};
constexpr Signature kArrowCells{"_arrow_cells", kArrowCellsParams, 3};

PyObject* arrow_cells(Any batch, std::vector<Col> numbers, Row first_row) {
  Batch b;
  int opened = b.open(batch.obj, numbers, first_row);
  if (opened < 0) return nullptr;
  if (opened == 0) Py_RETURN_NONE;
  auto cells = std::make_unique<FileCells>();
  bool exact;
  {
    ReleaseGil nogil;
    exact = walk_batch(b.columns, b.rows, b.first_row,
                       [&cells](uint32_t r, uint16_t c, CellValue v, std::string_view data_type) {
                         cells->push_back(file_record(r, c, std::move(v), data_type));
                       });
  }
  if (!exact) Py_RETURN_NONE;
  PyObject* capsule = PyCapsule_New(cells.get(), kCellsCapsule, free_file_cells);
  if (capsule != nullptr) cells.release();
  return capsule;
}

// Calls add(row, column, value, data type) for every value of a grid (a
// list of row lists) but the empty texts, row i being sheet row top + i and
// value j sheet column left + j. False with the exception set.
template <class Add>
bool walk_grid(PyObject* grid, Row top, Col left, Add&& add) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(grid); ++i) {
    PyRef row = PyRef::borrow(PyList_GET_ITEM(grid, i));
    if (!PyList_Check(row.get())) {
      raise_cast_error(row.get(), "list");
      return false;
    }
    const uint64_t r = uint64_t{top.v} + static_cast<uint64_t>(i);
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(row.get()); ++j) {
      PyRef v = PyRef::borrow(PyList_GET_ITEM(row.get(), j));
      if (PyUnicode_CheckExact(v.get()) && PyUnicode_GET_LENGTH(v.get()) == 0) continue;
      const uint64_t c = uint64_t{left.v} + static_cast<uint64_t>(j);
      if (r > UINT32_MAX || c > UINT16_MAX) {
        PyErr_SetString(PyExc_ValueError, "the grid reaches beyond the last row or column");
        return false;
      }
      CellValue value;
      std::string_view data_type;
      if (!adapt_grid_value(v.get(), &value, &data_type)) return false;
      add(static_cast<uint32_t>(r), static_cast<uint16_t>(c), std::move(value), data_type);
    }
  }
  return true;
}

constexpr const char* kGridParams[] = {"pattern", "grid", "top", "left"};
constexpr Signature kSearchGrid{"_search_grid", kGridParams, 4};

PyObject* search_grid(std::string_view pattern, List grid, Row top, Col left) {
  SheetSnapshot::Builder out;
  if (!walk_grid(grid.obj, top, left, [&](uint32_t r, uint16_t c, CellValue v, std::string_view) {
        out.add(r, c, v);
      }))
    return nullptr;
  return snapshot_hits(pattern, out.finish());
}

constexpr const char* kFinderParams[] = {"sheets"};
constexpr Signature kGridFinder{"_grid_finder", kFinderParams, 1};

// The cells of one sheet entry: the values of its grid (name, sheet_state,
// merge_cells, grid, top, left), or the records of an _arrow_cells capsule
// (name, sheet_state, merge_cells, cells), which are taken out of it. False
// with the exception set.
bool entry_cells(PyObject* entry, FileCells* cells) {
  if (PyTuple_GET_SIZE(entry) == 4) {
    PyObject* capsule = PyTuple_GET_ITEM(entry, 3);
    auto* held = static_cast<FileCells*>(PyCapsule_GetPointer(capsule, kCellsCapsule));
    if (held == nullptr) return false;
    // The context marks cells already taken: a second sheet would be empty.
    if (PyCapsule_GetContext(capsule) != nullptr) {
      PyErr_SetString(PyExc_ValueError, "_grid_finder: these cells already went into a Finder");
      return false;
    }
    if (PyCapsule_SetContext(capsule, capsule) != 0) return false;
    *cells = std::move(*held);
    held->clear();
    return true;
  }
  PyObject *grid, *top_obj, *left_obj, *ignored;
  if (!PyArg_ParseTuple(entry, "OOOO!OO:_grid_finder", &ignored, &ignored, &ignored, &PyList_Type,
                        &grid, &top_obj, &left_obj))
    return false;
  Row top;
  Col left;
  if (!convert_arg(top_obj, "top", &top) || !convert_arg(left_obj, "left", &left)) return false;
  size_t values = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(grid); ++i) {
    PyObject* row = PyList_GET_ITEM(grid, i);
    if (PyList_Check(row)) values += static_cast<size_t>(PyList_GET_SIZE(row));
  }
  cells->reserve(values);
  return walk_grid(grid, top, left,
                   [cells](uint32_t r, uint16_t c, CellValue v, std::string_view data_type) {
                     cells->push_back(file_record(r, c, std::move(v), data_type));
                   });
}

// The sheet record of one entry: adapt_sheet's record of a sheet with its
// name, state and merged ranges and no cells, then the entry's cells.
SheetRef grid_sheet(PyObject* entry) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Py_ssize_t size = PyTuple_GET_SIZE(entry);
  if (size != 4 && size != 6) {
    PyErr_Format(PyExc_TypeError,
                 "_grid_finder: a sheet is a tuple of 4 or 6 items, not %zd", size);
    return SheetRef();
  }
  FileCells cells;
  if (!entry_cells(entry, &cells)) return SheetRef();
  PyRef empty = PyRef::steal(PyList_New(0));
  if (!empty) return SheetRef();
  PyRef fields = PyRef::steal(Py_BuildValue(
      "{sOsOsOsO}", "name", PyTuple_GET_ITEM(entry, 0), "sheet_state", PyTuple_GET_ITEM(entry, 1),
      "merge_cells", PyTuple_GET_ITEM(entry, 2), "cells", empty.get()));
  if (!fields) return SheetRef();
  SheetRef sheet = adapt_sheet(fields.get());
  if (!sheet) return SheetRef();
  // Nobody else can reach the new record until it is returned: no lock.
  sheet->cells.insert_all_new(cells);  // a grid or a batch has one value per coordinate
  return sheet;
}

PyObject* grid_finder(List sheets) {
  std::vector<SheetRef> recs;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sheets.obj); ++i) {
    PyRef entry = PyRef::borrow(PyList_GET_ITEM(sheets.obj, i));
    if (!PyTuple_Check(entry.get())) {
      raise_cast_error(entry.get(), "tuple");
      return nullptr;
    }
    SheetRef sheet = grid_sheet(entry.get());
    if (!sheet) return nullptr;
    recs.push_back(std::move(sheet));
  }
  return finder_of(std::move(recs));
}

}  // namespace

MethodSpec grid_finder_spec() {
  return {&kGridFinder, kGridFinder.name, as_cfunction(function<kGridFinder, grid_finder>),
          METH_FASTCALL | METH_KEYWORDS,
          "Private: a Finder over sheets given as (name, sheet_state, merge_cells, grid,\n"
          "top, left) tuples, each sheet's cells the values of its grid (a list of row\n"
          "lists) whose first value is the cell (top, left), empty texts being empty cells;\n"
          "or as (name, sheet_state, merge_cells, cells) tuples, cells made by _arrow_cells\n"
          "(and taken out of it)."};
}

MethodSpec arrow_cells_spec() {
  return {&kArrowCells, kArrowCells.name, as_cfunction(function<kArrowCells, arrow_cells>),
          METH_FASTCALL | METH_KEYWORDS,
          "Private: the cells of an Arrow struct batch whose children are the sheet columns\n"
          "`columns` (from 1), row i of the batch being sheet row first_row + i, as an\n"
          "opaque object for one _grid_finder sheet; None when a cell cannot be given\n"
          "exactly (the caller reads that sheet another way)."};
}

MethodSpec search_grid_spec() {
  return {&kSearchGrid, kSearchGrid.name, as_cfunction(function<kSearchGrid, search_grid>),
          METH_FASTCALL | METH_KEYWORDS,
          "Private: the hits (letter, row, column, value text) of pattern among the values\n"
          "of a grid (a list of row lists) whose first value is the cell (top, left);\n"
          "empty texts are empty cells."};
}

MethodSpec search_arrow_spec() {
  return {&kSearchArrow, kSearchArrow.name, as_cfunction(function<kSearchArrow, search_arrow>),
          METH_FASTCALL | METH_KEYWORDS,
          "Private: the hits (letter, row, column, value text) of pattern among the cells of\n"
          "an Arrow struct batch whose children are the sheet columns `columns` (from 1),\n"
          "row i of the batch being sheet row first_row + i; None when a cell cannot be\n"
          "given exactly (the caller reads that sheet another way)."};
}

}  // namespace qm::py
