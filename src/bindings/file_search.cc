// Sheets read from files, searched and made Finders without a Python object
// per cell.
//
// .xlsx and .xlsm files are read by the core's own reader (core/zip_archive.h,
// core/xlsx_read.h) with the interpreter lock released, a window of a
// sheet's XML at a time: xlsx_search searches each window's cells in a
// record-less snapshot (SheetSnapshot::Builder) and keeps only the hits,
// xlsx_finder makes the cells records of a Finder's frozen sheets, and
// xlsx_read gives them as XlsxCell tuples for read_sheets. A file that is
// not a workbook read here comes back as a one-line text (the caller raises
// it as its error), an operating-system error as OSError naming the path.
//
// search_grid and grid_finder do the same for a reader's grid of Python
// values (python-calamine's rows, for the other formats), each value as
// adapt_grid_value reads it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/classes.h"
#include "bindings/file_read.h"
#include "bindings/gil.h"
#include "bindings/readable/adapt.h"
#include "bindings/readable/readable.h"
#include "bindings/wrapper.h"
// After Python.h, which the bindings' headers include.
#include <datetime.h>
#include <structmember.h>
#include "core/coordinate.h"
#include "core/pattern.h"
#include "core/pool.h"
#include "core/search.h"
#include "core/snapshot.h"
#include "core/value.h"
#include "core/xlsx_read.h"
#include "core/zip_archive.h"

namespace qm::py {
namespace {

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

// The record of one value of a file's sheet (no formula, no style id), made
// in `slabs` when given.
CellRef file_record(RecordSlabs* slabs, uint32_t row, uint16_t column, CellValue value,
                    std::string_view data_type) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  // No other thread can reach the record yet (the analysis cannot tell).
  CellRef cell = slabs ? slabs->make(row, column, std::move(value), 0)
                       : make_ref<CellRecord>(row, column, std::move(value));
  cell->set_data_type(data_type);
  // Like every adapted record, never written again: searches read it unlocked.
  cell->make_read_only();
  return cell;
}

using FileCells = std::vector<CellRef>;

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

// The slabs in which `count` records are made (file_record), or null for
// records of their own: a slab (64 KiB) pays for itself from a quarter of
// its records on, and a finder over many small sheets keeps none.
RecordSlabs* slabs_for(size_t count, RecordSlabs& slabs) {
  return count >= RecordSlabs::kPerSlab / 4 ? &slabs : nullptr;
}

// Makes the records of items [0, n) on the pool a piece of items at a time
// (making a record and its text is most of the work), a slab's worth of
// records a piece: fill(begin, end, slabs, part) appends the records of
// items [begin, end), made in `slabs` (file_record), to its piece's own
// list; the lists are then joined in order onto *out.
template <class Fill>
void records_in_pieces(size_t n, FileCells* out, Fill&& fill) {
  constexpr size_t kPiece = RecordSlabs::kPerSlab;
  const size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<FileCells> parts(pieces);
  auto body = [&](size_t piece) {
    const size_t begin = piece * kPiece, end = std::min(n, begin + kPiece);
    RecordSlabs slabs;
    fill(begin, end, slabs_for(end - begin, slabs), parts[piece]);
    return true;
  };
  pool::run_ordered(pieces, pool::threads_for(n), body);
  join_parts(parts, out);
}

// The records of the batch's cells in row-then-column order, appended to
// *out, made on the pool a piece of rows at a time. False when a cell cannot
constexpr const char* kGridParams[] = {"pattern", "grid", "top", "left"};
constexpr Signature kSearchGrid{"search_grid", kGridParams, 4};

PyObject* search_grid(std::string_view pattern, List grid, Row top, Col left) {
  SheetSnapshot::Builder out;
  if (!walk_grid(grid.obj, top, left, [&](uint32_t r, uint16_t c, CellValue v, std::string_view) {
        out.add(r, c, v);
      }))
    return nullptr;
  return snapshot_hits(pattern, out.finish());
}

constexpr const char* kFinderParams[] = {"sheets"};
constexpr Signature kGridFinder{"grid_finder", kFinderParams, 1};

// The cells of one sheet entry (name, sheet_state, merge_cells, grid, top,
// left): the values of its grid. False with the exception set.
bool entry_cells(PyObject* entry, FileCells* cells) {
  PyObject *grid, *top_obj, *left_obj, *ignored;
  if (!PyArg_ParseTuple(entry, "OOOO!OO:grid_finder", &ignored, &ignored, &ignored, &PyList_Type,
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
  RecordSlabs slabs;
  RecordSlabs* in = slabs_for(values, slabs);
  return walk_grid(grid, top, left,
                   [cells, in](uint32_t r, uint16_t c, CellValue v, std::string_view data_type) {
                     cells->push_back(file_record(in, r, c, std::move(v), data_type));
                   });
}

// The sheet record of one entry, with no cells yet: adapt_sheet's record of
// a sheet with its name, state and merged ranges; the entry's cells go to
// *cells.
SheetRef grid_sheet(PyObject* entry, FileCells* cells) {
  Py_ssize_t size = PyTuple_GET_SIZE(entry);
  if (size != 6) {
    PyErr_Format(PyExc_TypeError, "grid_finder: a sheet is a tuple of 6 items, not %zd", size);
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
// table and the snapshot of a large sheet are filled at the same time on
// the pool (a small one's stay on this thread: waking a worker for a few
// cells costs more than the cells).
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
  pool::run_ordered(2, pool::threads_for(cells.size()), body);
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


// ---- .xlsx and .xlsm files ---------------------------------------------------

// The value of one cell read from a sheet's XML, and its data type, as the
// grids of python-calamine's values give them (adapt_grid_value): a
// date-time in whole seconds from its fields, any other date-time, time of
// day or duration from the text Python's str() gives its object.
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
      return parse_value(xlsx::serial_text(c.kind, c.ms, buf));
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

}  // namespace

PyObject* file_failure(const zip::FileError& error, const std::string& path) {
  if (error.os_error != 0) {
    errno = error.os_error;
    return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  }
  return PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()),
                              "replace");
}

namespace {

PyObject* str_of(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

// The merged ranges as [min_row, max_row, min_col, max_col] lists.
PyObject* merge_list(const std::vector<MergeRange>& merges) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(merges.size())));
  if (!list) return nullptr;
  for (size_t m = 0; m < merges.size(); ++m) {
    const MergeRange& r = merges[m];
    PyObject* range = Py_BuildValue("[IIII]", static_cast<unsigned>(r.start_row),
                                    static_cast<unsigned>(r.end_row),
                                    static_cast<unsigned>(r.start_col),
                                    static_cast<unsigned>(r.end_col));
    if (range == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(m), range);
  }
  return list.release();
}

// One hit of xlsx_search: its sheet and place; its value text ends at
// text_end of the hits' text arena.
struct FileHit {
  uint32_t sheet;
  uint32_t row;
  uint16_t column;
  size_t text_end;
};

// Which rows of a sheet count for a search with `between`: those from the
// first cell matching before to the first cell after it matching after (as
// find_cells_between_regex), followed across the windows of the sheet.
struct Band {
  enum class State { kSeeking, kOpen, kClosed } state = State::kSeeking;
  uint32_t low = 0, high = UINT32_MAX;
};

// Windows of fewer cells than this are matched here, cell by cell, with the
// patterns compiled once for the whole file: a small file's few cells cost
// less than compiling a pattern for each of its windows.
constexpr size_t kDirectCells = 4096;

// The compiled form of a pattern (caseless: with the cell searches' "(?i)"),
// kept for the next calls: a search over many small files compiles its
// patterns once, not once a file. With the interpreter lock held.
Result<std::shared_ptr<const Pattern>> cached_pattern(const std::string& text, bool caseless) {
  struct Compiled {
    std::string text;
    bool caseless;
    std::shared_ptr<const Pattern> pattern;
  };
  static std::vector<Compiled> cache;  // the most recent last
  constexpr size_t kKept = 8;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->caseless == caseless && it->text == text) {
      std::rotate(it, it + 1, cache.end());
      return cache.back().pattern;
    }
  }
  Result<Pattern> compiled = Pattern::compile(text, caseless);
  if (!compiled.ok()) return compiled.status();
  auto pattern = std::make_shared<const Pattern>(std::move(*compiled));
  if (cache.size() == kKept) cache.erase(cache.begin());
  cache.push_back({text, caseless, pattern});
  return pattern;
}

// One pattern of a search: its text, and its compiled form for the small
// windows (with its matcher: both live as long as the search, on its thread).
struct FilePattern {
  std::string text;
  std::shared_ptr<const Pattern> compiled;
  Pattern::Matcher matcher;

  FilePattern(std::string t, std::shared_ptr<const Pattern> p)
      : text(std::move(t)), compiled(std::move(p)), matcher(*compiled) {}
};

// The searches of one xlsx_search call.
struct FileSearch {
  std::unique_ptr<FilePattern> pattern, before, after;  // before and after: null without between
  std::vector<FileHit> hits;
  std::string texts;
  Status failed;  // a pattern that does not compile
  // The kinds of value the pattern can find: without between, a cell of
  // another kind is left out before its value text is made.
  KindMask kinds;

  // The positions of the pattern's hits in snap; false (failed set) for a bad pattern.
  bool positions(FilePattern& p, const SheetSnapshot& snap, std::vector<size_t>* out) {
    if (snap.size() < kDirectCells) {
      out->clear();
      for (size_t i = 0; i < snap.size(); ++i)
        if (p.matcher.matches(snap.text(i))) out->push_back(i);
      return true;
    }
    Result<std::vector<size_t>> found = find_positions_by_regex(p.text, snap);
    if (!found.ok()) {
      failed = found.status();
      return false;
    }
    *out = std::move(*found);
    return true;
  }

  void add(uint32_t sheet, const SheetSnapshot& snap, size_t i) {
    texts.append(snap.text(i));
    hits.push_back({sheet, snap.row(i), snap.column(i), texts.size()});
  }

  // The hits of one window of sheet `sheet`: false to stop reading the sheet
  // (a band closed above this window, or a bad pattern).
  bool window(uint32_t sheet, const xlsx::SheetCells& cells, const xlsx::SharedTexts& shared,
              Band* band, std::vector<FileHit>* pending, std::string* pending_texts) {
    SheetSnapshot::Builder builder;
    for (const xlsx::ParsedCell& c : cells.cells) {
      std::string_view data_type;
      const CellValue value = xlsx_value(c, cells, shared, &data_type);
      if (!before && !kinds[static_cast<size_t>(value.kind())]) continue;  // can hold no hit
      builder.add(c.row, c.column, value);
    }
    std::shared_ptr<const SheetSnapshot> snap = builder.finish();
    const size_t n = snap->size();
    std::vector<size_t> found;
    if (!before) {
      if (!positions(*pattern, *snap, &found)) return false;
      for (size_t i : found) add(sheet, *snap, i);
      return true;
    }
    if (band->state == Band::State::kClosed && n > 0 && snap->row(0) > band->high) return false;
    size_t opened_at = 0;
    if (band->state == Band::State::kSeeking) {
      std::vector<size_t> starts;
      if (!positions(*before, *snap, &starts)) return false;
      if (starts.empty()) {
        // The last row may go on into the next window, and open there.
        if (!positions(*pattern, *snap, &found)) return false;
        const uint32_t last_row = n > 0 ? snap->row(n - 1) : 0;
        if (n > 0 && (pending->empty() || pending->back().row != last_row)) {
          pending->clear();
          pending_texts->clear();
        }
        for (size_t i : found) {
          if (snap->row(i) != last_row) continue;
          pending_texts->append(snap->text(i));
          pending->push_back({sheet, snap->row(i), snap->column(i), pending_texts->size()});
        }
        return true;
      }
      band->state = Band::State::kOpen;
      band->low = snap->row(starts[0]);
      opened_at = starts[0] + 1;
      // Hits of the opening row met in the windows before.
      size_t begin = 0;
      for (const FileHit& h : *pending) {
        if (h.row == band->low) {
          texts.append(*pending_texts, begin, h.text_end - begin);
          hits.push_back({h.sheet, h.row, h.column, texts.size()});
        }
        begin = h.text_end;
      }
      pending->clear();
      pending_texts->clear();
    }
    if (band->state == Band::State::kOpen) {
      std::vector<size_t> ends;
      if (!positions(*after, *snap, &ends)) return false;
      auto end = std::lower_bound(ends.begin(), ends.end(), opened_at);
      if (end != ends.end()) {
        band->state = Band::State::kClosed;
        band->high = snap->row(*end);
      }
    }
    if (!positions(*pattern, *snap, &found)) return false;
    for (size_t i : found) {
      const uint32_t row = snap->row(i);
      if (row >= band->low && row <= band->high) add(sheet, *snap, i);
    }
    return true;
  }
};

// Keeps the cyclic collector off while it lives, as it was before after.
struct GcPaused {
  int was = PyGC_Disable();
  ~GcPaused() {
    if (was == 1) PyGC_Enable();
  }
};

// The slots of the Hit class, filled directly: a frozen dataclass's
// __init__ per hit would cost more than the whole search.
struct HitSlots {
  PyTypeObject* type = nullptr;
  Py_ssize_t offsets[5] = {};

  // False with the exception set when `cls` is not a class whose fields
  // sheet, cell, row, column and value are object slots.
  bool read(PyObject* cls) {
    if (!PyType_Check(cls)) {
      raise_cast_error(cls, "type");
      return false;
    }
    type = reinterpret_cast<PyTypeObject*>(cls);
    static const char* const kNames[] = {"sheet", "cell", "row", "column", "value"};
    for (size_t k = 0; k < 5; ++k) {
      PyRef d = PyRef::steal(PyObject_GetAttrString(cls, kNames[k]));
      if (!d) return false;
      if (!Py_IS_TYPE(d.get(), &PyMemberDescr_Type) ||
          reinterpret_cast<PyMemberDescrObject*>(d.get())->d_member->type != T_OBJECT_EX) {
        PyErr_Format(PyExc_TypeError, "hit_type: %s is not a slot", kNames[k]);
        return false;
      }
      offsets[k] = reinterpret_cast<PyMemberDescrObject*>(d.get())->d_member->offset;
    }
    return true;
  }

  // A new instance holding the five values (stolen, all non-null), or null.
  // It holds only str and int objects, and no other once made (the class is
  // frozen), so it can be part of no cycle: it is left out of the cyclic
  // collector's passes, which would otherwise walk every hit of a large
  // result again and again.
  PyObject* make(PyObject* (&values)[5]) const {
    PyObject* obj = type->tp_alloc(type, 0);
    for (size_t k = 0; k < 5; ++k) {
      if (obj != nullptr) {
        *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offsets[k]) = values[k];
      } else {
        Py_DECREF(values[k]);
      }
    }
    if (obj != nullptr && PyObject_IS_GC(obj)) PyObject_GC_UnTrack(obj);
    return obj;
  }
};

constexpr const char* kXlsxSearchParams[] = {"path", "pattern", "sheet", "before", "after",
                                             "hit_type"};
constexpr Signature kXlsxSearch{"xlsx_search", kXlsxSearchParams, 6};

PyObject* xlsx_search(std::string path, std::string_view pattern,
                      std::optional<std::string> sheet, std::optional<std::string> before,
                      std::optional<std::string> after, Any hit_type) {
  HitSlots slots;
  if (!slots.read(hit_type.obj)) return nullptr;
  if (before.has_value() != after.has_value()) {
    PyErr_SetString(PyExc_ValueError, "xlsx_search: before and after go together");
    return nullptr;
  }
  // Every pattern compiles before the file is opened.
  FileSearch search;
  for (auto [text, into] : {std::pair{std::optional<std::string>(std::string(pattern)), &search.pattern},
                            std::pair{before, &search.before}, std::pair{after, &search.after}}) {
    if (!text) continue;
    Result<std::shared_ptr<const Pattern>> compiled = cached_pattern(*text, true);
    if (!compiled.ok()) return raise_status(compiled.status());
    *into = std::make_unique<FilePattern>(std::move(*text), std::move(*compiled));
  }
  Result<KindMask> kinds = kinds_found_by_regex(search.pattern->text);
  if (!kinds.ok()) return raise_status(kinds.status());
  search.kinds = *kinds;
  std::shared_ptr<const Pattern> sheet_pattern;
  if (sheet) {
    Result<std::shared_ptr<const Pattern>> compiled = cached_pattern(*sheet, false);
    if (!compiled.ok()) return raise_status(compiled.status());
    sheet_pattern = std::move(*compiled);
  }
  OpenBook book;
  zip::FileError error;
  bool ok;
  {
    ReleaseGil nogil;
    ok = book.open(path, &error);
    for (size_t i = 0; ok && i < book.book.sheets.size(); ++i) {
      if (sheet_pattern && !sheet_pattern->matcher().matches(book.book.sheets[i].name)) continue;
      Band band;
      std::vector<FileHit> pending;
      std::string pending_texts;
      std::vector<MergeRange> merges;
      ok = book.read(
          i,
          [&](xlsx::SheetCells& cells) {
            return search.window(static_cast<uint32_t>(i), cells, book.shared, &band, &pending,
                                 &pending_texts);
          },
          &merges, &error);
      if (!search.failed.ok()) break;
    }
  }
  if (!search.failed.ok()) return raise_status(search.failed);
  if (!ok) return file_failure(error, path);
  std::vector<PyRef> names;
  for (const xlsx::BookSheet& s : book.book.sheets) {
    names.push_back(PyRef::steal(str_of(s.name)));
    if (!names.back()) return nullptr;
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(search.hits.size())));
  if (!list) return nullptr;
  // Hits can form no cycle: the collector waits until they are all made
  // (a pass per few hundred new objects would walk every hit made so far).
  GcPaused paused;
  size_t begin = 0;
  for (size_t k = 0; k < search.hits.size(); ++k) {
    const FileHit& h = search.hits[k];
    const std::string letter = letter_coordinate(h.row, h.column);
    PyObject* values[5] = {
        Py_NewRef(names[h.sheet].get()),
        PyUnicode_FromStringAndSize(letter.data(), static_cast<Py_ssize_t>(letter.size())),
        PyLong_FromUnsignedLong(h.row), PyLong_FromUnsignedLong(h.column),
        str_of(std::string_view(search.texts).substr(begin, h.text_end - begin))};
    begin = h.text_end;
    if (!values[1] || !values[2] || !values[3] || !values[4]) {
      for (PyObject* v : values) Py_XDECREF(v);
      return nullptr;
    }
    PyObject* hit = slots.make(values);
    if (hit == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), hit);
  }
  return list.release();
}

// The records of a window's cells, in order, onto *out, made on the pool in
// pieces of cells, each piece's records in a slab of their own.
void xlsx_records(const xlsx::SheetCells& cells, const xlsx::SharedTexts& shared,
                  FileCells* out) {
  records_in_pieces(cells.cells.size(), out,
                    [&](size_t begin, size_t end, RecordSlabs* slabs, FileCells& part) {
                      part.reserve(end - begin);
                      for (size_t i = begin; i < end; ++i) {
                        const xlsx::ParsedCell& c = cells.cells[i];
                        std::string_view data_type;
                        CellValue value = xlsx_value(c, cells, shared, &data_type);
                        part.push_back(
                            file_record(slabs, c.row, c.column, std::move(value), data_type));
                      }
                    });
}

constexpr const char* kPathParams[] = {"path"};
constexpr Signature kXlsxFinder{"xlsx_finder", kPathParams, 1};

PyObject* xlsx_finder(std::string path) {
  OpenBook book;
  zip::FileError error;
  std::vector<FileCells> read;
  std::vector<std::vector<MergeRange>> merged;
  bool ok;
  {
    ReleaseGil nogil;
    ok = book.read_every_sheet(path, &merged, &error, [&](size_t i, xlsx::SheetCells& cells) {
      if (read.size() <= i) read.resize(i + 1);
      xlsx_records(cells, book.shared, &read[i]);
      return true;
    });
    read.resize(book.book.sheets.size());
  }
  if (!ok) return file_failure(error, path);
  std::vector<SheetRef> recs;
  for (size_t i = 0; i < read.size(); ++i) {
    PyRef empty = PyRef::steal(PyList_New(0));
    PyRef merges = PyRef::steal(merge_list(merged[i]));
    PyRef name = PyRef::steal(str_of(book.book.sheets[i].name));
    if (!empty || !merges || !name) return nullptr;
    PyRef fields = PyRef::steal(Py_BuildValue("{sOsssOsO}", "name", name.get(), "sheet_state",
                                              book.book.sheets[i].state.c_str(), "merge_cells",
                                              merges.get(), "cells", empty.get()));
    if (!fields) return nullptr;
    SheetRef sheet = adapt_sheet(fields.get());
    if (!sheet) return nullptr;
    recs.push_back(std::move(sheet));
  }
  {
    ReleaseGil nogil;
    for (size_t i = 0; i < recs.size(); ++i) fill_frozen(*recs[i], read[i]);
  }
  return finder_of(std::move(recs));
}

// The Python object python-calamine gives for a cell: str, float, bool,
// datetime.datetime, datetime.time or datetime.timedelta. A new reference.
PyObject* cell_object(const xlsx::ParsedCell& c, const xlsx::SheetCells& cells,
                      const xlsx::SharedTexts& shared) {
  constexpr int64_t kDay = 86'400'000;
  switch (c.kind) {
    case xlsx::CellKind::kNumber:
      return PyFloat_FromDouble(c.number);
    case xlsx::CellKind::kBoolean:
      return Py_NewRef(c.boolean ? Py_True : Py_False);
    case xlsx::CellKind::kShared:
      return str_of(shared.text(c.index));
    case xlsx::CellKind::kOwn:
      return str_of(cells.own_text(c));
    case xlsx::CellKind::kDateTime:
    case xlsx::CellKind::kTime:
    case xlsx::CellKind::kDuration:
      break;
  }
  const int64_t days = floor_div(c.ms, kDay);
  const int64_t in_day = c.ms - days * kDay;
  const auto micros = static_cast<int>(in_day % 1000 * 1000);
  const auto seconds = static_cast<int>(in_day / 1000);
  if (c.kind == xlsx::CellKind::kDuration)
    return PyDelta_FromDSU(static_cast<int>(days), seconds, micros);
  if (c.kind == xlsx::CellKind::kTime)
    return PyTime_FromTime(seconds / 3600, seconds / 60 % 60, seconds % 60, micros);
  DateTime::Fields f = DateTime{days * 86400, 0}.fields();
  return PyDateTime_FromDateAndTime(f.year, f.month, f.day, seconds / 3600, seconds / 60 % 60,
                                    seconds % 60, micros);
}

constexpr const char* kXlsxReadParams[] = {"path", "cell_type"};
constexpr Signature kXlsxRead{"xlsx_read", kXlsxReadParams, 2};

PyObject* xlsx_read(std::string path, Any cell_type) {
  if (!PyType_Check(cell_type.obj) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cell_type.obj), &PyTuple_Type)) {
    PyErr_SetString(PyExc_TypeError, "xlsx_read: cell_type must be a tuple class");
    return nullptr;
  }
  static bool datetime_ready = false;
  if (!datetime_ready) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return nullptr;
    datetime_ready = true;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cell_type.obj);
  OpenBook book;
  zip::FileError error;
  std::vector<std::vector<xlsx::SheetCells>> read;  // each sheet's windows
  std::vector<std::vector<MergeRange>> merged;
  bool ok;
  {
    ReleaseGil nogil;
    ok = book.read_every_sheet(path, &merged, &error, [&](size_t i, xlsx::SheetCells& cells) {
      if (read.size() <= i) read.resize(i + 1);
      read[i].push_back(std::move(cells));
      cells = xlsx::SheetCells();
      return true;
    });
    read.resize(book.book.sheets.size());
  }
  if (!ok) return file_failure(error, path);
  // The data type codes, made once (and again after a failed first try).
  static PyObject* kinds[4] = {};
  static const char* const kCodes[4] = {"s", "n", "b", "d"};
  for (size_t k = 0; k < 4; ++k) {
    if (kinds[k] == nullptr) kinds[k] = PyUnicode_InternFromString(kCodes[k]);
    if (kinds[k] == nullptr) return nullptr;
  }
  PyRef sheets = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(read.size())));
  if (!sheets) return nullptr;
  for (size_t i = 0; i < read.size(); ++i) {
    size_t count = 0;
    for (const xlsx::SheetCells& w : read[i]) count += w.cells.size();
    PyRef cells = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!cells) return nullptr;
    size_t k = 0;
    for (xlsx::SheetCells& w : read[i]) {
      for (const xlsx::ParsedCell& c : w.cells) {
        PyObject* value = cell_object(c, w, book.shared);
        if (value == nullptr) return nullptr;
        PyObject* kind = c.kind == xlsx::CellKind::kNumber    ? kinds[1]
                         : c.kind == xlsx::CellKind::kBoolean ? kinds[2]
                         : c.kind == xlsx::CellKind::kShared || c.kind == xlsx::CellKind::kOwn
                             ? kinds[0]
                             : kinds[3];
        PyObject* cell = type->tp_alloc(type, 6);
        if (cell == nullptr) {
          Py_DECREF(value);
          return nullptr;
        }
        PyTuple_SET_ITEM(cell, 0, PyLong_FromUnsignedLong(c.row));
        PyTuple_SET_ITEM(cell, 1, PyLong_FromUnsignedLong(c.column));
        PyTuple_SET_ITEM(cell, 2, value);
        PyTuple_SET_ITEM(cell, 3, Py_NewRef(Py_None));
        PyTuple_SET_ITEM(cell, 4, Py_NewRef(kind));
        PyTuple_SET_ITEM(cell, 5, Py_NewRef(Py_None));
        PyList_SET_ITEM(cells.get(), static_cast<Py_ssize_t>(k++), cell);
        if (PyTuple_GET_ITEM(cell, 0) == nullptr || PyTuple_GET_ITEM(cell, 1) == nullptr)
          return nullptr;
      }
      w = xlsx::SheetCells();  // freed as soon as its objects are made
    }
    PyRef merges = PyRef::steal(merge_list(merged[i]));
    if (!merges) return nullptr;
    PyObject* entry = Py_BuildValue("(NsOO)", str_of(book.book.sheets[i].name),
                                    book.book.sheets[i].state.c_str(), merges.get(), cells.get());
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(sheets.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return sheets.release();
}

}  // namespace

MethodSpec xlsx_search_spec() {
  return {&kXlsxSearch, kXlsxSearch.name, as_cfunction(function<kXlsxSearch, xlsx_search>),
          METH_FASTCALL | METH_KEYWORDS,
          "The hits of pattern in the worksheets of the .xlsx or .xlsm file at `path`\n"
          "whose name the regex `sheet` matches (None: every sheet), in the rows between the\n"
          "markers `before` and `after` (both None: every row), as a list of hit_type\n"
          "instances (a class with the slots sheet, cell, row, column, value), or the reason\n"
          "the file cannot be read, as a str."};
}

MethodSpec xlsx_finder_spec() {
  return {&kXlsxFinder, kXlsxFinder.name, as_cfunction(function<kXlsxFinder, xlsx_finder>),
          METH_FASTCALL | METH_KEYWORDS,
          "A Finder over the worksheets of the .xlsx or .xlsm file at `path`, or the\n"
          "reason the file cannot be read, as a str."};
}

MethodSpec xlsx_read_spec() {
  return {&kXlsxRead, kXlsxRead.name, as_cfunction(function<kXlsxRead, xlsx_read>),
          METH_FASTCALL | METH_KEYWORDS,
          "The worksheets of the .xlsx or .xlsm file at `path` as (name, state,\n"
          "merge_cells, cells) tuples, each cell a cell_type tuple (row, column, value, None,\n"
          "data_type, None), or the reason the file cannot be read, as a str."};
}

MethodSpec grid_finder_spec() {
  return {&kGridFinder, kGridFinder.name, as_cfunction(function<kGridFinder, grid_finder>),
          METH_FASTCALL | METH_KEYWORDS,
          "A Finder over sheets given as (name, sheet_state, merge_cells, grid,\n"
          "top, left) tuples, each sheet's cells the values of its grid (a list of row\n"
          "lists) whose first value is the cell (top, left), empty texts being empty cells."};
}

MethodSpec search_grid_spec() {
  return {&kSearchGrid, kSearchGrid.name, as_cfunction(function<kSearchGrid, search_grid>),
          METH_FASTCALL | METH_KEYWORDS,
          "The hits (letter, row, column, value text) of pattern among the values\n"
          "of a grid (a list of row lists) whose first value is the cell (top, left);\n"
          "empty texts are empty cells."};
}

}  // namespace qm::py
