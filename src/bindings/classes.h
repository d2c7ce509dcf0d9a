// The Python classes of the module and the functions each class file offers
// to the others. Each type object is created once, on first use, and kept for
// the process; a getter returns nullptr with an exception set if creating it
// failed.
#ifndef QUILLMOOR_BINDINGS_CLASSES_H_
#define QUILLMOOR_BINDINGS_CLASSES_H_

#include <span>
#include <vector>

#include "bindings/pyref.h"
#include "bindings/wrapper.h"
#include "core/records.h"
#include "core/sheet.h"

namespace qm::py {

// Sheet objects are also taken as arguments (Book.copy_sheet).
struct SheetObject : Handle<SheetRecord> {
  static constexpr const char* kName = "Sheet";
  static PyTypeObject* type;
};

PyTypeObject* service_type();
PyTypeObject* book_type();
PyTypeObject* sheet_type();
PyTypeObject* cell_type();
PyTypeObject* comment_type();

PyTypeObject* finder_type();
PyTypeObject* readable_sheet_type();
PyTypeObject* readable_cell_type();
// create_finder and the fifteen search functions, in registration order.
PyMethodDef* readable_functions();

// The functions of the private module quillmoor._files (file_search.cc):
// files read, searched and made Finders.
MethodSpec search_grid_spec();
MethodSpec grid_finder_spec();
MethodSpec xlsx_search_spec();
MethodSpec xlsx_finder_spec();
MethodSpec xlsx_read_spec();

// New Python objects over shared records (new references, or nullptr).
PyObject* new_cell(CellRef rec);
PyObject* new_sheet(SheetRef rec);
PyObject* new_comment(CommentRef rec);
PyObject* new_readable_cell(CellRef rec);
// New lists of new Cell (ReadableCell) objects, one per record, in order,
// each taking over its record's reference (see handle_list).
PyObject* new_cell_list(std::vector<CellRef>&& recs);
PyObject* new_readable_cell_list(std::vector<CellRef>&& recs);
// The same over records that `sheet` (frozen) keeps alive: the objects
// borrow them and keep the sheet instead.
PyObject* new_readable_cell_list_borrowed(std::span<CellRecord* const> recs,
                                         const SheetRef& sheet);
// The cells listing of a frozen sheet (all of snap's records, in order),
// its blocks marked as such (HandleBlock::position).
PyObject* new_readable_cell_listing(const SheetRef& sheet, const SheetSnapshot& snap);
// The same over records that a sheet's snapshot lends (handle_list).
PyObject* new_cell_list_lent(std::span<CellRecord* const> recs,
                             const std::shared_ptr<const SheetSnapshot>& snap);
PyObject* new_readable_sheet(SheetRef rec);
// A new Book over a sheet list.
PyObject* new_book(SheetListRef list);

// The private reader behind quillmoor.xlsx.read_book (file_book.cc).
MethodSpec xlsx_book_spec();

// Sheet.__arrow_c_stream__ and ReadableSheet.__arrow_c_stream__ (frames.cc):
// a new PyCapsule "arrow_array_stream" of one row per cell (row, column,
// value, data_type, formula) in row-then-column order, made without the
// interpreter lock. requested_schema (nullptr, None or a schema capsule) is
// accepted and not applied: consumers cast from the schema given.
PyObject* sheet_arrow_stream(const SheetRef& sheet, PyObject* requested_schema);
// The functions of the private module quillmoor._frames (frames.cc).
PyMethodDef* frames_functions();

}  // namespace qm::py

#endif  // QUILLMOOR_BINDINGS_CLASSES_H_
