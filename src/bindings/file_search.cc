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
//
// _xlsx_sheets reads plain .xlsx worksheets from their XML itself (the
// scanner of core/xlsx_read.h), with no other library: the same records as
// the grids give, or None for a sheet it declines; _xlsx_search searches
// the same cells in record-less snapshots.
//
// _start_member_tail reads the end of a sheet's XML (its merged ranges) on a
// thread of its own, so that it overlaps the reader's parse of the same part;
// _member_tail waits for it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bindings/classes.h"
#include "bindings/gil.h"
#include "bindings/readable/adapt.h"
#include "bindings/readable/readable.h"
#include "bindings/wrapper.h"
#include "core/coordinate.h"
#include "core/pool.h"
#include "core/search.h"
#include "core/snapshot.h"
#include "core/value.h"
#include "core/xlsx_read.h"
#include "core/zip_tail.h"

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
    if (array->buffers[0] == nullptr || array->null_count == 0) return true;
    return bit(0, i);
  }
  // Bit i of a bitmap buffer (validity: 0; a boolean column's values: 1).
  bool bit(int buffer, int64_t i) const {
    const auto* bits = static_cast<const uint8_t*>(array->buffers[buffer]);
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
    case ColumnType::kBool:
      add(row, c.number, CellValue::boolean(c.bit(1, i)), "b");
      return true;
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

// Calls add(row, column, value, data type) for the cells of batch rows
// [begin, end) in row-then-column order, row i of the batch being sheet row
// first_row + i. False when a cell cannot be given exactly (add may have been
// called for the cells before it).
template <class Add>
bool walk_rows(const std::vector<Column>& columns, int64_t begin, int64_t end, uint32_t first_row,
               Add&& add) {
  for (int64_t i = begin; i < end; ++i) {
    auto row = static_cast<uint32_t>(first_row + i);
    for (const Column& c : columns)
      if (!read_cell(c, i, row, add)) return false;
  }
  return true;
}

// The same over the whole batch.
template <class Add>
bool walk_batch(const std::vector<Column>& columns, int64_t rows, uint32_t first_row, Add&& add) {
  return walk_rows(columns, 0, rows, first_row, std::forward<Add>(add));
}

// The snapshot of the batch's cells in row-then-column order, row i of the
// batch being sheet row first_row + i, or null when a cell cannot be given
// exactly.
std::shared_ptr<const SheetSnapshot> batch_snapshot(const std::vector<Column>& columns,
                                                    int64_t rows, uint32_t first_row,
                                                    SheetSnapshot::Builder out) {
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

// Calls add(row, column, value, data type) for the values of the header
// rows read apart from a batch whose first row is sheet row `before`: head
// is None (no header) or a (grid, top, left) tuple as walk_grid reads it,
// whose rows all lie above the batch. False with the exception set.
template <class Add>
bool walk_head(PyObject* head, Row before, Add&& add) {
  if (head == nullptr || head == Py_None) return true;
  if (!PyTuple_Check(head)) {
    raise_cast_error(head, "tuple");
    return false;
  }
  PyObject *grid, *top_obj, *left_obj;
  if (!PyArg_ParseTuple(head, "O!OO:head", &PyList_Type, &grid, &top_obj, &left_obj)) return false;
  Row top;
  Col left;
  if (!convert_arg(top_obj, "top", &top) || !convert_arg(left_obj, "left", &left)) return false;
  if (uint64_t{top.v} + static_cast<uint64_t>(PyList_GET_SIZE(grid)) > before.v) {
    PyErr_SetString(PyExc_ValueError, "head: the header rows must lie above the batch");
    return false;
  }
  return walk_grid(grid, top, left, std::forward<Add>(add));
}

constexpr const char* kArrowParams[] = {"pattern", "batch", "columns", "first_row", "head"};
constexpr const char* kHeadDefault[] = {"None"};
constexpr Signature kSearchArrow{"_search_arrow", kArrowParams, 4, kHeadDefault};

PyObject* search_arrow(std::string_view pattern, Any batch, std::vector<Col> numbers,
                       Row first_row, Defaulted<Any> head) {
  Batch b;
  int opened = b.open(batch.obj, numbers, first_row);
  if (opened < 0) return nullptr;
  if (opened == 0) Py_RETURN_NONE;
  SheetSnapshot::Builder head_texts;
  if (!walk_head(head.v ? head.v->obj : nullptr, first_row,
                 [&](uint32_t r, uint16_t c, CellValue v, std::string_view) {
                   head_texts.add(r, c, v);
                 }))
    return nullptr;
  std::shared_ptr<const SheetSnapshot> snap;
  {
    ReleaseGil nogil;
    snap = batch_snapshot(b.columns, b.rows, b.first_row, std::move(head_texts));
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

constexpr const char* kArrowCellsParams[] = {"batch", "columns", "first_row", "head"};
constexpr Signature kArrowCells{"_arrow_cells", kArrowCellsParams, 3, kHeadDefault};

// Moves the records of each part, in order, onto the end of *out (sized
// once), leaving the parts empty.
void join_parts(std::vector<FileCells>& parts, FileCells* out) {
  size_t total = out->size();
  for (const FileCells& part : parts) total += part.size();
  out->reserve(total);
  for (FileCells& part : parts) {
    std::move(part.begin(), part.end(), std::back_inserter(*out));
    FileCells().swap(part);
  }
}

// Makes the records of items [0, n) on the pool a piece of items at a time
// (allocating a record and its text is most of the work): fill(begin, end,
// part) appends the records of items [begin, end) to its piece's own list,
// false when a value cannot be given exactly; the lists are then joined in
// order onto *out. False when any piece answered false.
template <class Fill>
bool records_in_pieces(size_t n, FileCells* out, Fill&& fill) {
  std::vector<FileCells> parts(pool::piece_count(n));
  std::atomic<bool> exact{true};
  pool::for_each_piece(n, [&](size_t begin, size_t end, size_t piece) {
    if (!exact.load(std::memory_order_relaxed)) return;
    if (!fill(begin, end, parts[piece])) exact.store(false, std::memory_order_relaxed);
  });
  if (!exact.load()) return false;
  join_parts(parts, out);
  return true;
}

// The records of the batch's cells in row-then-column order, appended to
// *out, made on the pool a piece of rows at a time. False when a cell cannot
// be given exactly.
bool batch_records(const std::vector<Column>& columns, int64_t rows, uint32_t first_row,
                   FileCells* out) {
  return records_in_pieces(static_cast<size_t>(rows), out,
                           [&](size_t begin, size_t end, FileCells& part) {
                             part.reserve((end - begin) * columns.size());
                             auto add = [&part](uint32_t r, uint16_t c, CellValue v,
                                                std::string_view data_type) {
                               part.push_back(file_record(r, c, std::move(v), data_type));
                             };
                             return walk_rows(columns, static_cast<int64_t>(begin),
                                              static_cast<int64_t>(end), first_row, add);
                           });
}

PyObject* arrow_cells(Any batch, std::vector<Col> numbers, Row first_row, Defaulted<Any> head) {
  Batch b;
  int opened = b.open(batch.obj, numbers, first_row);
  if (opened < 0) return nullptr;
  if (opened == 0) Py_RETURN_NONE;
  auto cells = std::make_unique<FileCells>();
  if (!walk_head(head.v ? head.v->obj : nullptr, first_row,
                 [&cells](uint32_t r, uint16_t c, CellValue v, std::string_view data_type) {
                   cells->push_back(file_record(r, c, std::move(v), data_type));
                 }))
    return nullptr;
  bool exact;
  {
    ReleaseGil nogil;
    exact = batch_records(b.columns, b.rows, b.first_row, cells.get());
  }
  if (!exact) Py_RETURN_NONE;
  PyObject* capsule = PyCapsule_New(cells.get(), kCellsCapsule, free_file_cells);
  if (capsule != nullptr) cells.release();
  return capsule;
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

// The sheet record of one entry, with no cells yet: adapt_sheet's record of
// a sheet with its name, state and merged ranges; the entry's cells go to
// *cells.
SheetRef grid_sheet(PyObject* entry, FileCells* cells) {
  Py_ssize_t size = PyTuple_GET_SIZE(entry);
  if (size != 4 && size != 6) {
    PyErr_Format(PyExc_TypeError,
                 "_grid_finder: a sheet is a tuple of 4 or 6 items, not %zd", size);
    return SheetRef();
  }
  if (!entry_cells(entry, cells)) return SheetRef();
  PyRef empty = PyRef::steal(PyList_New(0));
  if (!empty) return SheetRef();
  PyRef fields = PyRef::steal(Py_BuildValue(
      "{sOsOsOsO}", "name", PyTuple_GET_ITEM(entry, 0), "sheet_state", PyTuple_GET_ITEM(entry, 1),
      "merge_cells", PyTuple_GET_ITEM(entry, 2), "cells", empty.get()));
  if (!fields) return SheetRef();
  return adapt_sheet(fields.get());
}

// Puts cells into the table of a sheet nobody else can reach yet: no lock.
void insert_unshared(SheetRecord& sheet, FileCells& cells) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  sheet.cells.insert_all_new(cells);
}

// Puts a sheet's cells (one record per coordinate, in row-then-column order,
// as a grid or a batch gives them) into its table and freezes it, its
// snapshot made from that order rather than from a sort of the table; the
// table and the snapshot are filled at the same time on the pool.
void fill_frozen(SheetRecord& sheet, FileCells& cells) {
  std::vector<uint64_t> keys(cells.size());
  std::vector<CellRecord*> records(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    keys[i] = cells[i]->table_key();
    records[i] = cells[i].get();
  }
  const uint64_t epoch = sheet.current_epoch();
  std::shared_ptr<const SheetSnapshot> snap;
  auto body = [&](size_t piece) {
    if (piece == 0) {
      insert_unshared(sheet, cells);
    } else {
      snap = SheetSnapshot::build(std::move(keys), std::move(records), epoch);
    }
    return true;
  };
  pool::run_ordered(2, pool::worker_count(), body);
  sheet.freeze(std::move(snap));
}

PyObject* grid_finder(List sheets) {
  std::vector<SheetRef> recs;
  std::vector<FileCells> cells;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sheets.obj); ++i) {
    PyRef entry = PyRef::borrow(PyList_GET_ITEM(sheets.obj, i));
    if (!PyTuple_Check(entry.get())) {
      raise_cast_error(entry.get(), "tuple");
      return nullptr;
    }
    SheetRef sheet = grid_sheet(entry.get(), &cells.emplace_back());
    if (!sheet) return nullptr;
    recs.push_back(std::move(sheet));
  }
  {
    ReleaseGil nogil;
    for (size_t i = 0; i < recs.size(); ++i) fill_frozen(*recs[i], cells[i]);
  }
  return finder_of(std::move(recs));
}

// One member_tail running on a thread of its own, owned by a capsule. The
// capsule's destructor waits for the thread, so the thread never outlives
// what it writes to.
struct TailJob {
  std::thread thread;
  std::optional<std::string> tail;
  std::mutex joining;  // two callers waiting at once join once

  void wait() {
    ReleaseGil nogil;
    std::lock_guard hold(joining);
    if (thread.joinable()) thread.join();
  }
};

constexpr const char* kTailCapsule = "quillmoor.member_tail";

void free_tail_job(PyObject* capsule) {
  auto* job = static_cast<TailJob*>(PyCapsule_GetPointer(capsule, kTailCapsule));
  if (job == nullptr) return;
  job->wait();
  delete job;
}

constexpr const char* kStartTailParams[] = {"path", "member", "marker"};
constexpr Signature kStartMemberTail{"_start_member_tail", kStartTailParams, 3};

// An archive member's location from its (data offset, compressed size,
// size, CRC-32, deflated) tuple. False with the exception set.
bool member_of(PyObject* tuple, const char* function, ZipMember* out) {
  unsigned long long offset, compressed, size;
  unsigned long crc;
  int deflated;
  if (!PyTuple_Check(tuple)) {
    raise_cast_error(tuple, "tuple");
    return false;
  }
  std::string format = std::string("KKKkp:") + function;
  if (!PyArg_ParseTuple(tuple, format.c_str(), &offset, &compressed, &size, &crc, &deflated))
    return false;
  *out = ZipMember{offset, compressed, size, static_cast<uint32_t>(crc), deflated != 0};
  return true;
}

PyObject* start_member_tail(std::string path, Any member, std::string marker) {
  ZipMember m;
  if (!member_of(member.obj, "_start_member_tail", &m)) return nullptr;
  auto job = std::make_unique<TailJob>();
  try {
    job->thread = std::thread([job = job.get(), path = std::move(path), m,
                               marker = std::move(marker)] {
      job->tail = member_tail(path, m, marker);
    });
  } catch (const std::system_error&) {
    Py_RETURN_NONE;  // no thread to spare: the caller reads the part itself
  }
  PyObject* capsule = PyCapsule_New(job.get(), kTailCapsule, free_tail_job);
  if (capsule == nullptr) {
    job->wait();
    return nullptr;
  }
  job.release();
  return capsule;
}

constexpr const char* kTailParams[] = {"job"};
constexpr Signature kMemberTail{"_member_tail", kTailParams, 1};

PyObject* member_tail_of(Any capsule) {
  auto* job = static_cast<TailJob*>(PyCapsule_GetPointer(capsule.obj, kTailCapsule));
  if (job == nullptr) return nullptr;
  job->wait();
  if (!job->tail) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(job->tail->data(), static_cast<Py_ssize_t>(job->tail->size()));
}

// The text Python's str() gives the datetime, time or timedelta that
// python-calamine makes of a date-time, time of day or duration cell: the
// text the grids' values are read from (only a date-time in whole seconds is
// read from its fields there, and here). Written into `buf`, no allocation.
std::string_view python_text(const xlsx::ParsedCell& c, char (&buf)[64]) {
  constexpr int64_t kDay = 86'400'000;
  const int64_t days = c.kind == xlsx::CellKind::kTime ? 0 : floor_div(c.ms, kDay);
  const int64_t in_day = c.ms - days * kDay;  // [0, kDay)
  const auto second = static_cast<int>(in_day / 1000 % 60);
  const auto minute = static_cast<int>(in_day / 60'000 % 60);
  const auto hour = static_cast<int>(in_day / 3'600'000);
  const auto micros = static_cast<int>(in_day % 1000 * 1000);
  int n = 0;
  auto append = [&](const char* format, auto... values) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), format, values...);
  };
  if (c.kind == xlsx::CellKind::kDateTime) {
    DateTime::Fields f = DateTime{days * 86400, 0}.fields();
    append("%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, hour, minute, second);
  } else if (c.kind == xlsx::CellKind::kTime) {
    append("%02d:%02d:%02d", hour, minute, second);
  } else {
    if (days != 0)
      append("%lld day%s, ", static_cast<long long>(days), days == 1 || days == -1 ? "" : "s");
    append("%d:%02d:%02d", hour, minute, second);
  }
  if (micros != 0) append(".%06d", micros);
  return std::string_view(buf, static_cast<size_t>(n));
}

// The value of one cell read from a sheet's XML, and its data type (as the
// grids give them).
CellValue xlsx_value(const xlsx::ParsedCell& c, const xlsx::SheetCells& cells,
                     const xlsx::SharedTexts& shared, std::string_view* data_type) {
  switch (c.kind) {
    case xlsx::CellKind::kNumber:
      *data_type = "n";
      return number_value(c.number);
    case xlsx::CellKind::kDateTime:
    case xlsx::CellKind::kTime:
    case xlsx::CellKind::kDuration: {
      *data_type = "d";
      if (c.kind == xlsx::CellKind::kDateTime && c.ms % 1000 == 0)
        return CellValue::datetime(DateTime{c.ms / 1000, 0});
      char buf[64];
      return parse_value(python_text(c, buf));
    }
    case xlsx::CellKind::kBoolean:
      *data_type = "b";
      return CellValue::boolean(c.boolean);
    case xlsx::CellKind::kShared:
      *data_type = "s";
      return CellValue::text(shared.text(c.index));
    case xlsx::CellKind::kOwn:
      break;
  }
  *data_type = "s";
  return CellValue::text(cells.own_text(c));
}

// Bytes of a sheet's rows read as one piece: a few thousand cells, so that
// the pieces of a large sheet keep every worker busy, and a small sheet is
// read on the calling thread alone.
constexpr size_t kRowsPiece = 256 * 1024;

// The cells of a worksheet's XML, read in pieces of whole rows on the pool,
// in row-then-column order (pieces in order, each piece's cells in order),
// with its merged ranges in *merges; nullopt when the reader declines the
// sheet.
std::optional<std::vector<xlsx::SheetCells>> read_xlsx_pieces(
    std::string_view xml, const xlsx::SharedTexts& shared, const xlsx::NumberStyles& styles,
    std::vector<MergeRange>* merges) {
  std::optional<xlsx::SheetLayout> layout = xlsx::read_sheet_layout(xml);
  if (!layout) return std::nullopt;
  const std::vector<size_t> bounds = xlsx::split_rows(xml, *layout, kRowsPiece);
  const size_t pieces = bounds.size() - 1;
  std::vector<xlsx::SheetCells> read(pieces);
  std::atomic<bool> understood{true};
  auto read_piece = [&](size_t k) {
    if (!understood.load(std::memory_order_relaxed)) return false;
    std::optional<xlsx::SheetCells> piece =
        xlsx::read_rows(xml.substr(bounds[k], bounds[k + 1] - bounds[k]), shared, styles);
    if (!piece) {
      understood.store(false, std::memory_order_relaxed);
      return false;
    }
    read[k] = std::move(*piece);
    return true;
  };
  pool::run_ordered(pieces, pieces > 1 ? pool::worker_count() : 1, read_piece);
  if (!understood.load()) return std::nullopt;
  uint64_t last = 0;
  for (const xlsx::SheetCells& piece : read) {
    if (piece.cells.empty()) continue;
    if (xlsx::cell_key(piece.cells.front()) <= last) return std::nullopt;  // out of order
    last = xlsx::cell_key(piece.cells.back());
  }
  *merges = std::move(layout->merges);
  return read;
}

// The records of a sheet's cells read in pieces, in their order, onto *out.
void xlsx_records(const std::vector<xlsx::SheetCells>& read, const xlsx::SharedTexts& shared,
                  FileCells* out) {
  // Made in the pool's pieces of cells (not of bytes): a frozen sheet frees
  // its records in such pieces, and a worker then mostly frees what it
  // allocated itself, without contending for another thread's heap.
  std::vector<size_t> starts(read.size() + 1, 0);  // the first cell of each piece
  for (size_t k = 0; k < read.size(); ++k) starts[k + 1] = starts[k] + read[k].cells.size();
  records_in_pieces(starts.back(), out, [&](size_t begin, size_t end, FileCells& part) {
    part.reserve(end - begin);
    auto k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) -
                                 starts.begin()) - 1;
    for (size_t i = begin; i < end; ++i) {
      while (i >= starts[k + 1]) ++k;
      const xlsx::ParsedCell& c = read[k].cells[i - starts[k]];
      std::string_view data_type;
      CellValue value = xlsx_value(c, read[k], shared, &data_type);
      part.push_back(file_record(c.row, c.column, std::move(value), data_type));
    }
    return true;
  });
}

// The record-less snapshot of a sheet's cells read in pieces.
std::shared_ptr<const SheetSnapshot> xlsx_snapshot(const std::vector<xlsx::SheetCells>& read,
                                                   const xlsx::SharedTexts& shared) {
  SheetSnapshot::Builder out;
  for (const xlsx::SheetCells& piece : read) {
    for (const xlsx::ParsedCell& c : piece.cells) {
      std::string_view data_type;
      out.add(c.row, c.column, xlsx_value(c, piece, shared, &data_type));
    }
  }
  return out.finish();
}

// What one sheet of _xlsx_sheets gives: its records and merged ranges, or
// nothing when the reader declined it.
struct XlsxSheet {
  bool read = false;
  FileCells cells;
  std::vector<MergeRange> merges;
};

// The workbook parts every sheet needs: its shared texts and what each of its
// cell formats makes of a number. Each is read (when the workbook has it) from its
// member; false when one cannot be read or is not understood. With
// `date1904` (a workbook whose serial days count from 1904), the date-time
// formats read their serials that way.
bool read_book_parts(const std::string& path, const std::optional<ZipMember>& shared_member,
                     const std::optional<ZipMember>& styles_member, bool date1904,
                     xlsx::SharedTexts* shared, xlsx::NumberStyles* styles) {
  if (shared_member) {
    std::optional<std::string> xml = member_bytes(path, *shared_member);
    if (!xml) return false;
    std::optional<xlsx::SharedTexts> texts = xlsx::read_shared_texts(*xml);
    if (!texts) return false;
    *shared = std::move(*texts);
  }
  if (styles_member) {
    std::optional<std::string> xml = member_bytes(path, *styles_member);
    if (!xml) return false;
    std::optional<xlsx::NumberStyles> formats = xlsx::read_number_styles(*xml);
    if (!formats) return false;
    if (date1904) {
      std::replace(formats->begin(), formats->end(), xlsx::NumberFormat::kDateTime,
                   xlsx::NumberFormat::kDateTime1904);
    }
    *styles = std::move(*formats);
  }
  return true;
}

// Bytes of a sheet's XML (inflated) looked at before the whole is inflated:
// the first rows of a sheet that declines there. Sheets under twice this size
// are inflated whole at once.
constexpr size_t kSheetHeadSize = 16 * 1024;

// Bytes of shared texts and styles (inflated) from which they are read on a
// thread of their own: below it, starting the thread costs more than it saves.
constexpr uint64_t kPartsThreadSize = 256 * 1024;

// Reads the sheets of a workbook without the interpreter: the shared texts
// and styles (when large) on a thread of their own while the first sheet's
// XML inflates here; then on_sheet(i, xml, shared, styles) for each sheet i
// whose member reads, in order. Nothing is called when the shared texts or
// styles cannot be read. `date1904` as read_book_parts takes it.
template <class OnSheet>
void read_xlsx_sheets(const std::string& path, const std::optional<ZipMember>& shared_member,
                      const std::optional<ZipMember>& styles_member, bool date1904,
                      const std::vector<std::optional<ZipMember>>& members, OnSheet&& on_sheet) {
  xlsx::SharedTexts shared;
  xlsx::NumberStyles styles;
  bool parts_read = false;
  auto read_parts = [&] {
    try {
      parts_read = read_book_parts(path, shared_member, styles_member, date1904, &shared, &styles);
    } catch (const std::bad_alloc&) {
      parts_read = false;  // the sheets are then read another way
    }
  };
  // Joined on every way out, an exception from this thread's work included.
  struct Joined {
    std::thread thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } parts_thread;
  // A thread of their own only for parts that take longer to read than
  // starting one does.
  const uint64_t parts_size = (shared_member ? shared_member->size : 0) +
                              (styles_member ? styles_member->size : 0);
  if (parts_size < kPartsThreadSize) {
    read_parts();
  } else {
    try {
      parts_thread.thread = std::thread(read_parts);
    } catch (const std::system_error&) {
      read_parts();  // no thread to spare: one after the other
    }
  }
  if (!parts_thread.thread.joinable() && !parts_read) return;
  // A sheet whose first rows already decline it (an error cell in its first
  // row, say) is turned down from its head, before the rest is inflated. The
  // shared texts and styles must be read for that, so the first sheet is
  // only checked this way when they were read on this thread.
  auto sheet_xml = [&](const ZipMember& m, bool check_head) -> std::optional<std::string> {
    if (check_head && m.size > 2 * kSheetHeadSize) {
      std::optional<std::string> head = member_head(path, m, kSheetHeadSize);
      if (head && xlsx::head_declines(*head, shared, styles)) return std::nullopt;
    }
    return member_bytes(path, m);
  };
  std::optional<std::string> first;
  size_t k = 0;
  while (k < members.size() && !members[k]) ++k;
  if (k < members.size()) first = sheet_xml(*members[k], !parts_thread.thread.joinable());
  if (parts_thread.thread.joinable()) parts_thread.thread.join();
  if (!parts_read) return;
  for (size_t i = k; i < members.size(); ++i) {
    if (!members[i]) continue;
    std::optional<std::string> xml = i == k ? std::move(first) : sheet_xml(*members[i], true);
    if (!xml) continue;
    on_sheet(i, std::string_view(*xml), shared, styles);
  }
}

// An optional member: None or a member tuple.
bool optional_member(PyObject* o, const char* function, std::optional<ZipMember>* out) {
  if (o == Py_None) return true;
  ZipMember m;
  if (!member_of(o, function, &m)) return false;
  *out = m;
  return true;
}

constexpr const char* kXlsxSheetsParams[] = {"path", "shared", "styles", "sheets", "date1904"};
constexpr Signature kXlsxSheets{"_xlsx_sheets", kXlsxSheetsParams, 5};

// The members of a workbook's parts as _xlsx_sheets and _xlsx_search take
// them. False with the exception set.
struct BookMembers {
  std::optional<ZipMember> shared, styles;
  std::vector<std::optional<ZipMember>> sheets;

  bool read(PyObject* shared_obj, PyObject* styles_obj, PyObject* list, const char* function) {
    if (!optional_member(shared_obj, function, &shared) ||
        !optional_member(styles_obj, function, &styles))
      return false;
    sheets.resize(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (size_t i = 0; i < sheets.size(); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)));
      if (!optional_member(item.get(), function, &sheets[i])) return false;
    }
    return true;
  }
};

PyObject* xlsx_sheets(std::string path, Any shared_obj, Any styles_obj, List sheets,
                      bool date1904) {
  BookMembers book;
  if (!book.read(shared_obj.obj, styles_obj.obj, sheets.obj, "_xlsx_sheets")) return nullptr;
  const size_t n = book.sheets.size();
  std::vector<XlsxSheet> read(n);
  {
    ReleaseGil nogil;
    read_xlsx_sheets(path, book.shared, book.styles, date1904, book.sheets,
                     [&](size_t i, std::string_view xml, const xlsx::SharedTexts& shared,
                         const xlsx::NumberStyles& styles) {
                       std::optional<std::vector<xlsx::SheetCells>> cells =
                           read_xlsx_pieces(xml, shared, styles, &read[i].merges);
                       if (!cells) return;
                       xlsx_records(*cells, shared, &read[i].cells);
                       read[i].read = true;
                     });
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* entry;
    if (!read[i].read) {
      entry = Py_NewRef(Py_None);
    } else {
      PyRef merges = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(read[i].merges.size())));
      if (!merges) return nullptr;
      for (size_t m = 0; m < read[i].merges.size(); ++m) {
        const MergeRange& r = read[i].merges[m];
        PyObject* range = Py_BuildValue("[IIII]", static_cast<unsigned>(r.start_row),
                                        static_cast<unsigned>(r.end_row),
                                        static_cast<unsigned>(r.start_col),
                                        static_cast<unsigned>(r.end_col));
        if (range == nullptr) return nullptr;
        PyList_SET_ITEM(merges.get(), static_cast<Py_ssize_t>(m), range);
      }
      auto cells = std::make_unique<FileCells>(std::move(read[i].cells));
      PyRef capsule = PyRef::steal(PyCapsule_New(cells.get(), kCellsCapsule, free_file_cells));
      if (!capsule) return nullptr;
      cells.release();
      entry = PyTuple_Pack(2, capsule.get(), merges.get());
      if (entry == nullptr) return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list.release();
}

constexpr const char* kXlsxSearchParams[] = {"pattern", "path",   "shared",
                                             "styles",  "sheets", "date1904"};
constexpr Signature kXlsxSearch{"_xlsx_search", kXlsxSearchParams, 6};

PyObject* xlsx_search(std::string_view pattern, std::string path, Any shared_obj, Any styles_obj,
                      List sheets, bool date1904) {
  BookMembers book;
  if (!book.read(shared_obj.obj, styles_obj.obj, sheets.obj, "_xlsx_search")) return nullptr;
  const size_t n = book.sheets.size();
  std::vector<std::shared_ptr<const SheetSnapshot>> snaps(n);
  {
    ReleaseGil nogil;
    read_xlsx_sheets(path, book.shared, book.styles, date1904, book.sheets,
                     [&](size_t i, std::string_view xml, const xlsx::SharedTexts& shared,
                         const xlsx::NumberStyles& styles) {
                       std::vector<MergeRange> merges;
                       std::optional<std::vector<xlsx::SheetCells>> cells =
                           read_xlsx_pieces(xml, shared, styles, &merges);
                       if (cells) snaps[i] = xlsx_snapshot(*cells, shared);
                     });
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* hits = snaps[i] ? snapshot_hits(pattern, std::move(snaps[i])) : Py_NewRef(Py_None);
    if (hits == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), hits);
  }
  return list.release();
}

}  // namespace

MethodSpec xlsx_search_spec() {
  return {&kXlsxSearch, kXlsxSearch.name, as_cfunction(function<kXlsxSearch, xlsx_search>),
          METH_FASTCALL | METH_KEYWORDS,
          "Private: the hits (letter, row, column, value text) of pattern in each worksheet\n"
          "of the .xlsx file at `path`, read from their XML as _xlsx_sheets reads them (the\n"
          "same arguments), with no record per cell: one list per sheet, or None where the\n"
          "reader declined the sheet."};
}

MethodSpec xlsx_sheets_spec() {
  return {&kXlsxSheets, kXlsxSheets.name, as_cfunction(function<kXlsxSheets, xlsx_sheets>),
          METH_FASTCALL | METH_KEYWORDS,
          "Private: reads the worksheets of the .xlsx file at `path` from their XML, each\n"
          "`sheets` item the archive member of one sheet (data offset, compressed size,\n"
          "size, CRC-32, deflated) or None; `shared` and `styles` the members of the shared\n"
          "texts and the styles, or None where the workbook has none. One item per sheet:\n"
          "(cells, merge_cells), cells an opaque object for one _grid_finder sheet, or None\n"
          "where the sheet holds what this reader does not give exactly (errors, escapes,\n"
          "dates before March 1900, anything it does not understand): the caller reads it\n"
          "another way. `date1904` true: the workbook's serial days count from 1904."};
}

MethodSpec start_member_tail_spec() {
  return {&kStartMemberTail, kStartMemberTail.name,
          as_cfunction(function<kStartMemberTail, start_member_tail>),
          METH_FASTCALL | METH_KEYWORDS,
          "Private: starts reading the archive member at `path` described by `member`\n"
          "(data offset, compressed size, size, CRC-32, deflated) on a thread of its own;\n"
          "an opaque job for _member_tail, or None when no thread could be started."};
}

MethodSpec member_tail_spec() {
  return {&kMemberTail, kMemberTail.name, as_cfunction(function<kMemberTail, member_tail_of>),
          METH_FASTCALL | METH_KEYWORDS,
          "Private: waits for a _start_member_tail job (without the interpreter lock) and\n"
          "returns the member's bytes from the first occurrence of the marker to its end,\n"
          "b'' when the marker does not occur, or None when the member could not be read."};
}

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
          "`columns` (from 1), row i of the batch being sheet row first_row + i, after the\n"
          "values of head, a (grid, top, left) header above the batch read another way\n"
          "(as _grid_finder reads a grid), as an opaque object for one _grid_finder sheet;\n"
          "None when a cell cannot be given exactly (the caller reads that sheet another way)."};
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
          "row i of the batch being sheet row first_row + i, and among the values of head,\n"
          "a (grid, top, left) header above the batch; None when a cell cannot be\n"
          "given exactly (the caller reads that sheet another way)."};
}

}  // namespace qm::py
