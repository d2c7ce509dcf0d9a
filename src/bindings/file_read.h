// What the file readers of the bindings share: a workbook file opened once,
// and what a reader returns for a file it cannot read.
#ifndef QUILLMOOR_BINDINGS_FILE_READ_H_
#define QUILLMOOR_BINDINGS_FILE_READ_H_

#include <functional>
#include <string>
#include <vector>

#include "bindings/pyref.h"
#include "core/coordinate.h"
#include "core/xlsx_read.h"
#include "core/zip_archive.h"

namespace qm::py {

// A workbook opened once: its archive, its sheets and the parts every sheet
// needs.
struct OpenBook {
  zip::Archive archive;
  xlsx::Book book;
  xlsx::SharedTexts shared;
  xlsx::NumberStyles styles;

  // Without the interpreter lock. False with *error set.
  bool open(const std::string& path, zip::FileError* error) {
    return archive.open(path, error) && xlsx::read_book(archive, &book, error) &&
           xlsx::read_book_parts(archive, book, &shared, &styles, error);
  }

  // Opens the file and reads every sheet window by window:
  // on_window(i, cells) for the windows of sheet i, its merged ranges into
  // (*merges)[i]. Without the interpreter lock. False with *error set.
  template <class OnWindow>
  bool read_every_sheet(const std::string& path, std::vector<std::vector<MergeRange>>* merges,
                        zip::FileError* error, OnWindow&& on_window) {
    if (!open(path, error)) return false;
    merges->resize(book.sheets.size());
    for (size_t i = 0; i < book.sheets.size(); ++i) {
      if (!read(i, [&](xlsx::SheetCells& cells) { return on_window(i, cells); }, &(*merges)[i],
                error))
        return false;
    }
    return true;
  }

  // Reads sheet i window by window (see xlsx::read_sheet; with `layout`,
  // its layout and formulas too).
  bool read(size_t i, const std::function<bool(xlsx::SheetCells&)>& on_window,
            std::vector<MergeRange>* merges, zip::FileError* error,
            xlsx::SheetLayout* layout = nullptr) {
    const xlsx::BookSheet& sheet = book.sheets[i];
    const zip::Entry* entry = archive.find(sheet.part);
    if (entry == nullptr) {
      error->os_error = 0;
      error->message = "sheet '" + sheet.name + "': its part " + sheet.part + " is missing";
      return false;
    }
    return xlsx::read_sheet(archive, *entry, sheet.name, shared, styles, xlsx::kSheetWindow,
                            on_window, merges, error, layout);
  }
};

// What a file reader returns for a file that could not be read:
// OSError naming the path for an operating-system error, else the reason as
// a str (a new reference), which the caller raises as its own error.
PyObject* file_failure(const zip::FileError& error, const std::string& path);

}  // namespace qm::py

#endif  // QUILLMOOR_BINDINGS_FILE_READ_H_
