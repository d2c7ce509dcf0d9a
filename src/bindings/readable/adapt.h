// Adaptation of foreign Python objects (any object or dict carrying the
// expected fields, such as the cells and sheets of a spreadsheet reader) into
// core records, so that the search engine and the readable classes never see
// a Python object.
//
//   CellRef cell = adapt_cell(obj);
//   if (!cell) return nullptr;   // exception set
//
// Field lookup: item access for a dict (or subclass), attribute access for
// anything else; every exception raised by a lookup, a property, __str__ or a
// conversion passes through unchanged. Each field is read exactly once, in a
// fixed order (cells: row, column, value, formula, data_type, style_id;
// sheets: name, sheet_state, merge_cells, cells).
//
// Threads: everything here runs on the calling thread with the interpreter
// lock held, and may run arbitrary Python code. On failure nothing is kept:
// every record built so far is dropped and the exception is left set.
#ifndef QUILLMOOR_BINDINGS_READABLE_ADAPT_H_
#define QUILLMOOR_BINDINGS_READABLE_ADAPT_H_

#include <string_view>
#include <vector>

#include "bindings/readable/readable.h"
#include "core/records.h"
#include "core/sheet.h"

namespace qm::py {

// The cell adapter: a new, unshared cell record built from the fields of
// `obj`, or a null handle with the Python exception set.
CellRef adapt_cell(PyObject* obj);

// The sheet adapter: a new sheet record (name, state, merged ranges and a
// cell table where the last of several cells at one coordinate wins), or a
// null handle with the exception set. `cells` must be a list: otherwise
// TypeError "'<type>' object cannot be cast as 'list'".
SheetRef adapt_sheet(PyObject* obj);

// The sheet list conversion for Finder(sheets) and create_finder: every
// element adapted (a ReadableSheet too), in list order. On failure returns
// false with the exception set and `out` empty.
bool adapt_sheet_list(PyObject* list, std::vector<SheetRef>* out);

// One value of a spreadsheet reader's grid (python-calamine's rows) as the
// cell adapter reads it with the data type its exact Python type implies:
// a str is a text as it is ("s"); a float or int a number ("n"); a bool a
// boolean ("b"); a date, datetime, time or timedelta ("d") is parsed from its
// str(), a date being a date-time at midnight; anything else keeps str() as
// its text ("s"). False with the exception set.
bool adapt_grid_value(PyObject* v, CellValue* out, std::string_view* data_type);

}  // namespace qm::py

#endif  // QUILLMOOR_BINDINGS_READABLE_ADAPT_H_
