// The private module quillmoor._frames behind quillmoor.frames: blocks of
// cells written into a sheet at once (from Python rows or from an Arrow
// stream), and sheets handed out as Arrow tables (the long form of
// Sheet.__arrow_c_stream__, one row per cell, and the wide form of
// frames.to_arrow, one column per sheet column).
//
// It lives in the _quillmoor extension, next to the records it reads and
// writes, and is registered only as sys.modules["quillmoor._frames"]: it is
// no member of _quillmoor.
//
// A block from Python rows is written in two steps: every cell record is
// made first, with the interpreter lock, then, under the sheet's lock,
// without the interpreter lock, the records go into the table at once. A
// block from an Arrow stream is made without the interpreter lock, on the
// pool, and goes into the table span by span as it is made, under the
// sheet's lock held from the first record to the last. Either way readers
// see none of the block or all of it, and any failure leaves the sheet as
// it was (what went in is taken out again).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/arrow.h"
#include "bindings/cell_common.h"
#include "bindings/classes.h"
#include "bindings/gil.h"
#include "bindings/readable/readable.h"
#include "core/coordinate.h"
#include "core/pool.h"
#include "core/snapshot.h"
#include "core/text.h"
// After Python.h (pulled in above).
#include <datetime.h>

namespace qm::py {
namespace {

constexpr uint64_t kMaxRow = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxColumn = std::numeric_limits<uint16_t>::max();

// ---- writing a block ---------------------------------------------------------------------

// Puts a block of new records (at distinct coordinates, not shared) into a
// sheet's cell table, a part at a time, while the caller holds the sheet's
// lock exclusive throughout (so readers see none of the block or all of
// it): a record at a coordinate that already holds a cell gives that cell
// its value instead, at commit() (as Sheet.cell does, so Cell objects see
// it and its style stays). Dropped before commit(), it takes every record
// it put in out again: the table is as it was.
class BlockInsert {
 public:
  // Room for `capacity` records, taken before anything changes: a
  // std::bad_alloc here leaves the table as it was, and nothing below
  // allocates.
  BlockInsert(CellTable& table, size_t capacity) : table_(table), had_cells_(!table.empty()) {
    if (had_cells_) {
      placed_.reserve(capacity);
      existing_.reserve(capacity);
    }
    table_.reserve(table_.size() + capacity);
  }
  BlockInsert(const BlockInsert&) = delete;
  BlockInsert& operator=(const BlockInsert&) = delete;
  ~BlockInsert() {
    if (committed_) return;
    if (!had_cells_) {
      table_.clear();  // it holds the block's records alone
      return;
    }
    for (const CellRecord* c : placed_) table_.erase(c);
  }

  // Puts the records of `part` in (moved out of it); keys[i] is part[i]'s
  // key (both may be reordered).
  void put(std::span<CellRef> part, std::span<uint64_t> keys) {
    if (!had_cells_) {
      table_.insert_all_new(part, keys);
      return;
    }
    size_t kept = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      CellRef& r = part[i];
      if (CellRecord* e = table_.find(r->table_row(), r->table_column())) {
        ReadLock read(r->lock());  // not shared: uncontended
        existing_.emplace_back(e, r->value());
        continue;
      }
      placed_.push_back(r.get());
      if (kept != i) {
        part[kept] = std::move(r);
        keys[kept] = keys[i];
      }
      ++kept;
    }
    table_.insert_all_new(part.first(kept), keys.first(kept));
  }

  // The existing cells get their values; the block stays.
  void commit() {
    for (auto& [cell, value] : existing_) {
      WriteLock w(cell->lock());
      cell->assign_value(std::move(value));
    }
    committed_ = true;
  }

 private:
  CellTable& table_;
  const bool had_cells_;
  std::vector<const CellRecord*> placed_;  // the records put in, for the way back
  std::vector<std::pair<CellRecord*, CellValue>> existing_;
  bool committed_ = false;
};

// Records made for a block, with each one's key beside it (BlockInsert
// puts them without reading the records).
struct MadeCells {
  std::vector<CellRef> cells;
  std::vector<uint64_t> keys;
  void add(RecordSlabs& slabs, uint32_t row, uint16_t column, CellValue value, uint8_t stripe) {
    cells.push_back(slabs.make(row, column, std::move(value), stripe));
    keys.push_back(CellRecord::pack_key(row, column));
  }
  size_t size() const { return cells.size(); }
};

// Puts the records `made` into the sheet at once (BlockInsert). Takes the
// sheet's lock exclusive; call it without the interpreter lock. May throw
// std::bad_alloc before changing anything.
void write_block(SheetRecord& sheet, MadeCells& made) {
  WriteLock write(sheet.lock());
  BlockInsert block(sheet.cells, made.size());
  block.put(made.cells, made.keys);
  block.commit();
}

// The block's size against the sheet's bounds: ValueError when its last row
// or column would lie past them.
bool check_bounds(uint32_t row, uint16_t column, uint64_t rows, uint64_t columns) {
  if (rows != 0 && row + rows - 1 > kMaxRow) {
    PyErr_Format(PyExc_ValueError, "the block does not fit the sheet: %llu rows from row %lu",
                 static_cast<unsigned long long>(rows), static_cast<unsigned long>(row));
    return false;
  }
  if (columns != 0 && column + columns - 1 > kMaxColumn) {
    PyErr_Format(PyExc_ValueError,
                 "the block does not fit the sheet: %llu columns from column %u",
                 static_cast<unsigned long long>(columns), static_cast<unsigned>(column));
    return false;
  }
  return true;
}

// Writes the header names (parsed as Sheet.cell parses a text) at row.
void add_header(const std::vector<std::string>& names, uint32_t row, uint16_t column,
                uint8_t stripe, RecordSlabs& slabs, MadeCells& made) {
  for (size_t j = 0; j < names.size(); ++j) {
    const auto col = static_cast<uint16_t>(column + j);
    made.add(slabs, row, col, parse_value(names[j]), stripe);
  }
}

// ---- rows of Python values ---------------------------------------------------------------

bool datetime_api() {
  static bool imported = [] {
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
  }();
  if (!imported && !PyErr_Occurred())
    PyErr_SetString(PyExc_ImportError, "datetime C API unavailable");
  return imported;
}

// The cell value of one Python value, as the setters store it: str through
// value parsing, bool, int (32 bits an Integer, beyond a Number), float a
// Number, a datetime (an aware one at its UTC wall time) or a date (at
// midnight) a DateTime. *skip for None. False with an exception set.
bool value_of(PyObject* o, CellValue* out, bool* skip) {
  *skip = false;
  if (o == Py_None) {
    *skip = true;
    return true;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return false;
    *out = parse_value(std::string_view(s, static_cast<size_t>(n)));
    return true;
  }
  if (PyBool_Check(o)) {
    *out = CellValue::boolean(o == Py_True);
    return true;
  }
  if (PyFloat_Check(o)) {
    *out = CellValue::number(PyFloat_AS_DOUBLE(o));
    return true;
  }
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
      *out = number_value(static_cast<int64_t>(v));
      return true;
    }
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = CellValue::number(d);
    return true;
  }
  if (!datetime_api()) return false;
  if (PyDateTime_Check(o)) {
    PyRef naive = PyRef::borrow(o);
    if (PyDateTime_DATE_GET_TZINFO(o) != Py_None) {
      // The UTC wall time: o - o.utcoffset(), without its zone.
      PyRef offset = PyRef::steal(PyObject_CallMethod(o, "utcoffset", nullptr));
      if (!offset) return false;
      if (offset.get() != Py_None) {
        naive = PyRef::steal(PyNumber_Subtract(o, offset.get()));
        if (!naive) return false;
      }
      PyRef replace = PyRef::steal(PyObject_GetAttrString(naive.get(), "replace"));
      if (!replace) return false;
      PyRef args = PyRef::steal(PyTuple_New(0));
      PyRef kwargs = PyRef::steal(Py_BuildValue("{sO}", "tzinfo", Py_None));
      if (!args || !kwargs) return false;
      naive = PyRef::steal(PyObject_Call(replace.get(), args.get(), kwargs.get()));
      if (!naive) return false;
    }
    NaiveDateTime v;
    if (!convert(naive.get(), &v)) return false;
    std::optional<DateTime> dt = checked_datetime(v);
    if (!dt) return false;
    *out = CellValue::datetime(*dt);
    return true;
  }
  if (PyDate_Check(o)) {
    NaiveDateTime v;
    v.f.year = PyDateTime_GET_YEAR(o);
    v.f.month = static_cast<uint8_t>(PyDateTime_GET_MONTH(o));
    v.f.day = static_cast<uint8_t>(PyDateTime_GET_DAY(o));
    std::optional<DateTime> dt = checked_datetime(v);
    if (!dt) return false;
    *out = CellValue::datetime(*dt);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "a cell takes str, int, float, bool, datetime, date or None, not '%s'",
               Py_TYPE(o)->tp_name);
  return false;
}

// Prefixes the pending exception's message with the cell's coordinate, so
// the caller can find the value that was refused.
void at_cell(uint32_t row, uint16_t column) {
  // Only the errors the conversions raise, whose constructors take one
  // message (a UnicodeEncodeError does not).
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError))
    return;
  if (PyErr_ExceptionMatches(PyExc_UnicodeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  if (!text) {
    PyErr_Restore(t.release(), v.release(), b.release());
    return;
  }
  PyErr_Format(t.get(), "cell (%lu, %u): %U", static_cast<unsigned long>(row),
               static_cast<unsigned>(column), text.get());
}

constexpr const char* kSequencesParams[] = {"sheet", "rows", "row", "column", "names"};
constexpr Signature kWriteSequences{"write_sequences", kSequencesParams, 5};
PyObject* write_sequences(Instance<SheetObject> sheet, Any rows, Row row, Col column,
                          std::optional<std::vector<std::string>> names) {
  if (PyUnicode_Check(rows.obj) || PyBytes_Check(rows.obj)) {
    PyErr_Format(PyExc_TypeError, "data must be an iterable of rows, not '%s'",
                 Py_TYPE(rows.obj)->tp_name);
    return nullptr;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(rows.obj));
  if (!it) return nullptr;
  MadeCells made;
  RecordSlabs slabs;
  const uint8_t stripe = sheet.obj->rec->stripe();
  uint64_t r = row.v;
  if (names) {
    if (!check_bounds(row.v, column.v, 1, names->size())) return nullptr;
    add_header(*names, row.v, column.v, stripe, slabs, made);
    ++r;
  }
  while (PyRef line = PyRef::steal(PyIter_Next(it.get()))) {
    if (PyUnicode_Check(line.get()) || PyBytes_Check(line.get()) ||
        PyByteArray_Check(line.get())) {
      PyErr_Format(PyExc_TypeError, "row %llu of the block is a '%s', not a sequence of values",
                   static_cast<unsigned long long>(r - row.v + 1), Py_TYPE(line.get())->tp_name);
      return nullptr;
    }
    PyRef seq = PyRef::steal(PySequence_Fast(line.get(), "each row must be a sequence of values"));
    if (!seq) return nullptr;
    if (!check_bounds(row.v, column.v, r - row.v + 1, 0)) return nullptr;
    // A list row may change while a value's conversion runs Python code (a
    // tzinfo's utcoffset): its size is read, and each item held, afresh.
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.get()); ++j) {
      if (!check_bounds(row.v, column.v, 1, static_cast<uint64_t>(j) + 1)) return nullptr;
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), j));
      CellValue v;
      bool skip = false;
      const auto col = static_cast<uint16_t>(column.v + j);
      if (!value_of(item.get(), &v, &skip)) {
        at_cell(static_cast<uint32_t>(r), col);
        return nullptr;
      }
      if (!skip) made.add(slabs, static_cast<uint32_t>(r), col, std::move(v), stripe);
    }
    ++r;
  }
  if (PyErr_Occurred()) return nullptr;
  const size_t count = made.size();
  {
    ReleaseGil nogil;
    write_block(*sheet.obj->rec, made);
  }
  return PyLong_FromSize_t(count);
}

// ---- an Arrow stream -------------------------------------------------------------------

// The failure of a conversion made without the interpreter lock, raised
// once it is held again.
struct Failure {
  PyObject* type = nullptr;  // borrowed: a built-in exception type
  std::string message;
  explicit operator bool() const { return type != nullptr; }
  PyObject* raise() const {
    PyErr_SetString(type, message.c_str());
    return nullptr;
  }
};

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    next_code_point(s, i);
    // An invalid sequence decodes as U+FFFD over one byte; a real U+FFFD
    // takes three.
    if (i - at < 2) return false;
  }
  return true;
}

// The range of instants a DateTime holds (years -32767 to 32767).
struct TimeRange {
  int64_t min, max;
};
const TimeRange& time_range() {
  static const TimeRange r = [] {
    TimeRange t;
    t.min = DateTime::from_fields({-32767, 1, 1, 0, 0, 0, 0})->seconds;
    t.max = DateTime::from_fields({32767, 12, 31, 23, 59, 59, 0})->seconds;
    return t;
  }();
  return r;
}

// The cell value of one Arrow value; false (with *why) for a text that is
// not UTF-8 or a time past the range of dates.
bool cell_value(const arrow::InValue& v, CellValue* out, const char** why) {
  using T = arrow::InValue::Type;
  switch (v.type) {
    case T::kNull:
      return true;
    case T::kInt:
      *out = number_value(v.i);
      return true;
    case T::kUInt:
      *out = v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? number_value(static_cast<int64_t>(v.u))
                 : CellValue::number(static_cast<double>(v.u));
      return true;
    case T::kFloat:
      *out = CellValue::number(v.f);
      return true;
    case T::kBool:
      *out = CellValue::boolean(v.b);
      return true;
    case T::kText:
      if (!valid_utf8(v.text)) {
        *why = "a text that is not UTF-8";
        return false;
      }
      *out = parse_value(v.text);
      return true;
    case T::kTime:
      if (v.i < time_range().min || v.i > time_range().max) {
        *why = "a date outside the years -32767 to 32767";
        return false;
      }
      *out = CellValue::datetime(DateTime{v.i, v.nanos});
      return true;
  }
  return true;
}

std::string field_name(const ArrowSchema& field) { return field.name ? field.name : ""; }

// Rows of one batch that one piece of work converts.
struct RowSpan {
  const ArrowArray* batch;
  int64_t begin, end;  // rows of the batch
  uint64_t first_row;  // the sheet row of `begin`
  size_t at;           // where its records go among the block's, counted from its first
};

// Makes the records of every batch and puts them into the sheet after the
// records `header` (made already). Spans of rows are made on the pool, each
// span's records row by row into slabs of its own (one slab's worth of cells
// a span), so that they lie in memory in key order, as a per-cell loop lays
// them out. One thread, the putter, puts the spans into the table in order
// (BlockInsert) while the others make them: putting a record costs more than
// making it (a cache miss in a large table), so on two threads one puts all
// the time while the other makes; when the next span is not being made yet,
// the putter makes it itself, so one thread alone does everything in turn.
// The sheet's lock is held exclusive from the first record made to the last
// one put: readers and writers of the sheet see none of the block or all of
// it. Runs without the interpreter lock. On a failure the first one in row
// order is reported and the sheet is left as it was; so it is when
// std::bad_alloc is thrown.
Failure write_records(SheetRecord& sheet, MadeCells& header,
                      const arrow::ImportedStream& in, const std::vector<arrow::InColumn>& columns,
                      uint32_t first_row, uint16_t column, size_t* count) {
  const ArrowSchema& schema = in.schema();
  const size_t n = columns.size();
  const int64_t rows_per_span =
      static_cast<int64_t>(std::max<size_t>(1, RecordSlabs::kPerSlab / std::max<size_t>(n, 1)));
  std::vector<RowSpan> spans;
  uint64_t r = first_row;
  size_t at = 0;
  for (const ArrowArray& b : in.batches()) {
    if (b.n_children != static_cast<int64_t>(n))
      return {PyExc_ValueError, "a batch of the Arrow stream does not have the schema's columns"};
    for (size_t j = 0; j < n; ++j) {
      if (b.children[j] == nullptr || b.children[j]->length < b.offset + b.length)
        return {PyExc_ValueError, "a batch of the Arrow stream has a column shorter than itself"};
    }
    for (int64_t i = 0; i < b.length; i += rows_per_span) {
      const int64_t end = std::min(b.length, i + rows_per_span);
      spans.push_back({&b, i, end, r + static_cast<uint64_t>(i), at});
      at += static_cast<size_t>(end - i) * n;
    }
    r += static_cast<uint64_t>(b.length);
  }
  const uint8_t stripe = sheet.stripe();
  const size_t span_count = spans.size();
  // Every span is made by the thread that claims it, into its own stretch
  // of `made` (room for all its cells; nulls leave the end of it empty),
  // which then marks it done (made, or failed) for the putter.
  std::vector<CellRef> made(at);
  std::unique_ptr<uint64_t[]> keys(new uint64_t[at]);  // each made record's, beside it
  std::vector<size_t> counts(span_count);
  std::vector<Failure> failures(span_count);
  std::vector<std::exception_ptr> thrown(span_count);
  std::unique_ptr<std::atomic<bool>[]> claimed(new std::atomic<bool>[span_count]());
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[span_count]());
  const size_t header_cells = header.size();

  WriteLock write(sheet.lock());
  // The functions below run under this lock, which the analysis does not
  // see inside them.
  CellTable* table = &sheet.cells;
  BlockInsert block(*table, header_cells + at);
  block.put(header.cells, header.keys);
  auto make_span = [&](size_t p) {
    const RowSpan& sp = spans[p];
    const ArrowArray& b = *sp.batch;
    CellRef* out = made.data() + sp.at;
    uint64_t* out_keys = keys.get() + sp.at;
    size_t k = 0;
    const bool top_nulls = b.null_count != 0 && b.n_buffers > 0 && b.buffers[0] != nullptr;
    try {
      RecordSlabs slabs;
      for (int64_t i = sp.begin; i < sp.end; ++i) {
        const int64_t at_row = b.offset + i;
        if (top_nulls &&
            !((static_cast<const uint8_t*>(b.buffers[0])[at_row >> 3] >> (at_row & 7)) & 1))
          continue;
        const uint64_t row = sp.first_row + static_cast<uint64_t>(i - sp.begin);
        for (size_t j = 0; j < n; ++j) {
          arrow::InValue v;
          const char* why = nullptr;
          CellValue value;
          if (!columns[j].read(*b.children[j], at_row, &v, &why) ||
              !cell_value(v, &value, &why)) {
            failures[p] = {PyExc_ValueError, "column '" + field_name(*schema.children[j]) +
                                                 "', row " + std::to_string(row - first_row + 1) +
                                                 " of the stream: " + why};
            break;
          }
          if (v.type == arrow::InValue::Type::kNull) continue;
          const auto col = static_cast<uint16_t>(column + j);
          out[k] = slabs.make(static_cast<uint32_t>(row), col, std::move(value), stripe);
          out_keys[k++] = CellRecord::pack_key(static_cast<uint32_t>(row), col);
        }
        if (failures[p]) break;
      }
    } catch (...) {
      thrown[p] = std::current_exception();  // std::bad_alloc: raised once every thread is done
    }
    counts[p] = k;
    done[p].store(true, std::memory_order_release);
    return !failures[p] && !thrown[p];
  };
  auto claim = [&](size_t p) { return !claimed[p].exchange(true, std::memory_order_relaxed); };
  // Piece 0 is the putter; piece p > 0 makes span p - 1 unless the putter
  // got to it first.
  auto piece = [&](size_t p) {
    if (p > 0) return !claim(p - 1) || make_span(p - 1);
    for (size_t q = 0; q < span_count; ++q) {
      if (claim(q)) {
        if (!make_span(q)) return false;
      } else {
        while (!done[q].load(std::memory_order_acquire)) std::this_thread::yield();
        if (failures[q] || thrown[q]) return false;
      }
      block.put(std::span<CellRef>(made.data() + spans[q].at, counts[q]),
                std::span<uint64_t>(keys.get() + spans[q].at, counts[q]));
    }
    return true;
  };
  pool::run_ordered(span_count + 1, pool::threads_for(at), piece);
  // Every claimed span is done once run_ordered returns; the first failure
  // in row order is the one reported (`block` takes out what it put in).
  for (size_t p = 0; p < span_count; ++p) {
    if (thrown[p]) std::rethrow_exception(thrown[p]);
    if (failures[p]) return failures[p];
  }
  block.commit();
  *count = header_cells;
  for (size_t k : counts) *count += k;
  return {};
}

constexpr const char* kStreamParams[] = {"sheet", "stream", "row", "column", "header"};
constexpr Signature kWriteStream{"write_stream", kStreamParams, 5};
PyObject* write_stream(Instance<SheetObject> sheet, Any stream, Row row, Col column, bool header) {
  arrow::ImportedStream in;
  if (!in.take(stream.obj)) return nullptr;
  const ArrowSchema& schema = in.schema();
  // Check every column's type before anything is read.
  std::vector<arrow::InColumn> columns;
  std::vector<std::string> names;
  for (int64_t j = 0; j < schema.n_children; ++j) {
    const ArrowSchema& field = *schema.children[j];
    std::optional<arrow::InColumn> c = arrow::InColumn::of(field);
    if (!c) {
      PyErr_Format(PyExc_TypeError, "column '%s' has the Arrow type %s, which no cell can hold",
                   field_name(field).c_str(), arrow::type_name(field).c_str());
      return nullptr;
    }
    columns.push_back(std::move(*c));
    names.push_back(field_name(field));
  }
  // Then every batch, before anything is written: a stream that fails
  // half-way writes nothing.
  if (!in.read_all()) return nullptr;
  uint64_t rows = header ? 1 : 0;
  for (const ArrowArray& b : in.batches()) rows += static_cast<uint64_t>(b.length);
  if (!check_bounds(row.v, column.v, rows, columns.size())) return nullptr;
  for (const std::string& name : names) {
    if (!valid_utf8(name)) {
      PyErr_SetString(PyExc_ValueError, "a column name of the Arrow stream is not UTF-8");
      return nullptr;
    }
  }
  MadeCells header_cells;
  size_t count = 0;
  Failure failed;
  {
    ReleaseGil nogil;
    SheetRecord& target = *sheet.obj->rec;
    if (header) {
      RecordSlabs slabs;
      add_header(names, row.v, column.v, target.stripe(), slabs, header_cells);
    }
    failed = write_records(target, header_cells, in, columns,
                           static_cast<uint32_t>(row.v + (header ? 1 : 0)), column.v, &count);
  }
  if (failed) return failed.raise();
  return PyLong_FromSize_t(count);
}

// ---- sheets out --------------------------------------------------------------------------

// The sheet's cells in row-then-column order: the current search snapshot's
// records when there is one, else the table sorted (no snapshot is built).
// Holds the sheet's lock shared while f(records) runs.
template <class F>
void in_key_order(const SheetRecord& sheet, F&& f) {
  ReadLock read(sheet.lock());
  if (std::shared_ptr<const SheetSnapshot> snap = sheet.current_snapshot()) {
    f(snap->records(), snap.get());
    return;
  }
  const std::vector<CellRecord*> records = sheet.cells.sorted_records();
  f(std::span<CellRecord* const>(records), static_cast<const SheetSnapshot*>(nullptr));
}

// Rows of the long form per chunk (a multiple of 8, so that each chunk owns
// whole bytes of the validity bitmaps): enough work to pay for handing it to
// a thread, and one data buffer per column for every 32K cells, not per
// piece of the pool.
constexpr size_t kLongChunkRows = 32 * 1024;

// One row per cell: row, column, value text, data type and formula, in
// chunks of rows on the pool (each chunk's records read under their own
// locks, the sheet's lock held shared by the caller throughout).
std::shared_ptr<const arrow::Table> long_table(const SheetRecord& sheet) {
  auto t = std::make_shared<arrow::Table>();
  in_key_order(sheet, [&](std::span<CellRecord* const> recs, const SheetSnapshot* snap) {
    const size_t n = recs.size();
    const size_t chunks = std::max<size_t>(1, (n + kLongChunkRows - 1) / kLongChunkRows);
    // The coordinates go straight into their exported buffers.
    auto fixed = [n](std::string name, const char* format, size_t width) {
      arrow::Column c;
      c.name = std::move(name);
      c.format = format;
      c.nullable = false;
      c.values.resize(n * width);
      return c;
    };
    arrow::Column row_column = fixed("row", "I", sizeof(uint32_t));
    arrow::Column column_column = fixed("column", "S", sizeof(uint16_t));
    auto* rows = reinterpret_cast<uint32_t*>(row_column.values.data());
    auto* cols = reinterpret_cast<uint16_t*>(column_column.values.data());
    arrow::ViewColumn values(n, chunks), types(n, chunks), formulas(n, chunks);
    auto fill = [&](size_t chunk) {
      const size_t begin = chunk * kLongChunkRows, end = std::min(n, begin + kLongChunkRows);
      ValueTextBuffer buf;
      constexpr size_t kAhead = 8;
      for (size_t i = begin; i < end; ++i) {
        if (i + kAhead < end) __builtin_prefetch(recs[i + kAhead], 1);  // its lock is written
        const CellRecord& c = *recs[i];
        RecordReadLock lock(c);
        rows[i] = c.row();
        cols[i] = c.column();
        values.set(i, chunk, snap ? snap->text(i) : value_text(c.value(), buf));
        types.set(i, chunk, c.data_type());
        if (const std::string* f = c.formula()) {
          formulas.set(i, chunk, *f);
        } else {
          formulas.set_null(i);
        }
      }
      return true;
    };
    pool::run_ordered(chunks, pool::threads_for(n), fill);
    t->rows = static_cast<int64_t>(n);
    t->columns.push_back(std::move(row_column));
    t->columns.push_back(std::move(column_column));
    t->columns.push_back(values.finish("value", false));
    t->columns.push_back(types.finish("data_type"));
    t->columns.push_back(formulas.finish("formula"));
  });
  return t;
}

// The kind of Arrow column a sheet column becomes.
enum class Wide : uint8_t { kNone, kInt, kFloat, kBool, kTime, kText };

Wide join(Wide a, Wide b) {
  if (a == Wide::kNone) return b;
  if (b == Wide::kNone || a == b) return a;
  if ((a == Wide::kInt && b == Wide::kFloat) || (a == Wide::kFloat && b == Wide::kInt))
    return Wide::kFloat;
  return Wide::kText;
}

Wide wide_kind(ValueKind k) {
  switch (k) {
    case ValueKind::kEmpty: return Wide::kNone;
    case ValueKind::kText: return Wide::kText;
    case ValueKind::kNumber: return Wide::kFloat;
    case ValueKind::kInteger: return Wide::kInt;
    case ValueKind::kBoolean: return Wide::kBool;
    case ValueKind::kDateTime: return Wide::kTime;
  }
  return Wide::kText;
}

// One column per sheet column from the first to the last that holds a
// value, one row per sheet row from the first to the last (after the
// header row, when there is one).
std::shared_ptr<const arrow::Table> wide_table(const SheetRecord& sheet,
                                               std::optional<uint32_t> header_row) {
  auto t = std::make_shared<arrow::Table>();
  in_key_order(sheet, [&](std::span<CellRecord* const> recs, const SheetSnapshot*) {
    // The cells below the header row, with their values copied out.
    struct Cell {
      uint32_t row;
      uint16_t column;
      CellValue value;
    };
    std::vector<Cell> cells;
    std::vector<std::pair<uint16_t, std::string>> header;
    cells.reserve(recs.size());
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < recs.size(); ++i) {
      if (i + kAhead < recs.size()) __builtin_prefetch(recs[i + kAhead], 1);  // its lock is written
      CellRecord* rec = recs[i];
      RecordReadLock lock(*rec);
      if (header_row && rec->row() <= *header_row) {
        if (rec->row() == *header_row && rec->value().kind() != ValueKind::kEmpty)
          header.emplace_back(rec->column(), value_text_string(rec->value()));
        continue;
      }
      if (rec->value().kind() == ValueKind::kEmpty) continue;
      cells.push_back({rec->row(), rec->column(), rec->value()});
    }
    if (cells.empty()) return;
    uint32_t first_row = cells.front().row, last_row = cells.back().row;
    uint16_t first_col = cells.front().column, last_col = first_col;
    for (const Cell& c : cells) {
      first_col = std::min(first_col, c.column);
      last_col = std::max(last_col, c.column);
    }
    const size_t width = static_cast<size_t>(last_col - first_col) + 1;
    const size_t height = static_cast<size_t>(last_row - first_row) + 1;
    std::vector<Wide> kinds(width, Wide::kNone);
    std::vector<bool> whole_micros(width, true), ns_range(width, true);
    for (const Cell& c : cells) {
      const size_t j = c.column - first_col;
      kinds[j] = join(kinds[j], wide_kind(c.value.kind()));
      if (c.value.kind() == ValueKind::kDateTime) {
        const DateTime d = c.value.as_datetime();
        if (d.nanos % 1000 != 0) whole_micros[j] = false;
        // Nanoseconds since 1970 in 64 bits: about the years 1678 to 2261.
        if (d.seconds < -9'223'372'036 || d.seconds > 9'223'372'035) ns_range[j] = false;
      }
    }
    for (size_t j = 0; j < width; ++j) {
      if (kinds[j] == Wide::kTime && !whole_micros[j] && !ns_range[j]) kinds[j] = Wide::kText;
    }
    // Names: the header cell's text, else the column's letters; a repeated
    // name gets "_2", "_3", ... so every name is distinct.
    std::vector<std::string> names(width);
    for (size_t j = 0; j < width; ++j) {
      char buf[4];
      names[j].assign(buf, column_letters(static_cast<uint16_t>(first_col + j), buf));
    }
    for (auto& [col, text] : header) {
      if (col >= first_col && col <= last_col) names[col - first_col] = std::move(text);
    }
    absl::flat_hash_set<std::string> seen;
    for (std::string& name : names) {
      if (seen.insert(name).second) continue;
      for (int k = 2;; ++k) {
        std::string candidate = name + "_" + std::to_string(k);
        if (seen.insert(candidate).second) {
          name = std::move(candidate);
          break;
        }
      }
    }
    // Each column's cells, in row order, then each column filled in turn.
    std::vector<std::vector<const Cell*>> by_column(width);
    for (const Cell& c : cells) by_column[c.column - first_col].push_back(&c);
    ValueTextBuffer buf;
    for (size_t j = 0; j < width; ++j) {
      const std::vector<const Cell*>& col = by_column[j];
      auto fill = [&](auto&& append, auto&& append_null) {
        uint32_t next = first_row;
        for (const Cell* c : col) {
          for (; next < c->row; ++next) append_null();
          append(c->value);
          ++next;
        }
        for (size_t k = next - first_row; k < height; ++k) append_null();
      };
      switch (kinds[j]) {
        case Wide::kInt: {
          arrow::FixedColumn<int32_t> out;
          out.reserve(height);
          fill([&](const CellValue& v) { out.append(v.as_integer()); }, [&] { out.append_null(); });
          t->columns.push_back(out.finish(names[j], "i"));
          break;
        }
        case Wide::kFloat: {
          arrow::FixedColumn<double> out;
          out.reserve(height);
          fill(
              [&](const CellValue& v) {
                out.append(v.kind() == ValueKind::kInteger ? v.as_integer() : v.as_number());
              },
              [&] { out.append_null(); });
          t->columns.push_back(out.finish(names[j], "g"));
          break;
        }
        case Wide::kBool: {
          arrow::BoolColumn out;
          fill([&](const CellValue& v) { out.append(v.as_boolean()); }, [&] { out.append_null(); });
          t->columns.push_back(out.finish(names[j]));
          break;
        }
        case Wide::kTime: {
          const bool micros = whole_micros[j];
          arrow::FixedColumn<int64_t> out;
          out.reserve(height);
          fill(
              [&](const CellValue& v) {
                const DateTime d = v.as_datetime();
                out.append(micros ? d.seconds * 1'000'000 + d.nanos / 1000
                                  : d.seconds * 1'000'000'000 + d.nanos);
              },
              [&] { out.append_null(); });
          t->columns.push_back(out.finish(names[j], micros ? "tsu:" : "tsn:"));
          break;
        }
        case Wide::kNone:
        case Wide::kText: {
          arrow::StringColumn out;
          fill([&](const CellValue& v) { out.append(value_text(v, buf)); },
               [&] { out.append_null(); });
          t->columns.push_back(out.finish(names[j]));
          break;
        }
      }
    }
    t->rows = static_cast<int64_t>(height);
  });
  return t;
}

// ---- the table object of to_arrow -----------------------------------------------------------

constexpr const char kTableCapsule[] = "quillmoor._frames.table";

void destroy_table_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<const arrow::Table>*>(
      PyCapsule_GetPointer(capsule, kTableCapsule));
}

// A sheet given as a Sheet or a ReadableSheet.
struct AnySheet {
  SheetRef rec;
};

bool convert(PyObject* o, AnySheet* out) {
  if ((SheetObject::type != nullptr && PyObject_TypeCheck(o, SheetObject::type)) ||
      (ReadableSheetObject::type != nullptr && PyObject_TypeCheck(o, ReadableSheetObject::type))) {
    out->rec = reinterpret_cast<Handle<SheetRecord>*>(o)->rec;
    return true;
  }
  raise_cast_error(o, "Sheet");
  return false;
}

constexpr const char* kWideParams[] = {"sheet", "header_row"};
constexpr Signature kWideTable{"wide_table", kWideParams, 2};
PyObject* wide_table_of(AnySheet sheet, std::optional<Row> header_row) {
  std::shared_ptr<const arrow::Table> t;
  {
    ReleaseGil nogil;
    t = wide_table(*sheet.rec, header_row ? std::optional<uint32_t>(header_row->v) : std::nullopt);
  }
  auto owned = std::make_unique<std::shared_ptr<const arrow::Table>>(std::move(t));
  PyObject* capsule = PyCapsule_New(owned.get(), kTableCapsule, destroy_table_capsule);
  if (capsule != nullptr) owned.release();
  return capsule;
}

constexpr const char* kTableParams[] = {"table"};
constexpr Signature kStream{"stream", kTableParams, 1};
PyObject* stream(Any table) {
  auto* t = static_cast<std::shared_ptr<const arrow::Table>*>(
      PyCapsule_IsValid(table.obj, kTableCapsule) ? PyCapsule_GetPointer(table.obj, kTableCapsule)
                                                  : nullptr);
  if (t == nullptr) {
    raise_cast_error(table.obj, "table");
    return nullptr;
  }
  return arrow::new_stream_capsule(*t);
}

}  // namespace

PyMethodDef* frames_functions() {
  constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
  static PyMethodDef* defs = build_methods(
      {
          {&kWriteSequences, "write_sequences",
           as_cfunction(function<kWriteSequences, write_sequences>), kFast,
           "Writes Python rows into a sheet; returns the number of cells written."},
          {&kWriteStream, "write_stream", as_cfunction(function<kWriteStream, write_stream>),
           kFast, "Writes an Arrow stream (a PyCapsule) into a sheet; returns the number of cells."},
          {&kWideTable, "wide_table", as_cfunction(function<kWideTable, wide_table_of>), kFast,
           "The wide Arrow table of a sheet, as an opaque capsule."},
          {&kStream, "stream", as_cfunction(function<kStream, stream>), kFast,
           "A new Arrow stream capsule over a table made by wide_table."},
      },
      /*bound=*/false);
  return defs;
}

PyObject* sheet_arrow_stream(const SheetRef& sheet, PyObject* requested_schema) {
  if (requested_schema != nullptr && requested_schema != Py_None &&
      !PyCapsule_IsValid(requested_schema, arrow::kSchemaCapsule)) {
    PyErr_Format(PyExc_TypeError,
                 "requested_schema must be None or a PyCapsule '%s', not '%s'",
                 arrow::kSchemaCapsule, Py_TYPE(requested_schema)->tp_name);
    return nullptr;
  }
  std::shared_ptr<const arrow::Table> t;
  {
    ReleaseGil nogil;
    t = long_table(*sheet);
  }
  return arrow::new_stream_capsule(std::move(t));
}

}  // namespace qm::py
