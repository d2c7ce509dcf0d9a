// The workbook's own .xlsx writer: reads a workbook's sheet records, or the
// JSON document text that Book.to_json writes (with simdjson's On Demand API,
// piece by piece), and writes the spreadsheet with libxlsxwriter in
// constant_memory mode, the <sheetData> rows by SheetData. Both inputs give
// the same file. Never includes Python.h.
//
//   DocumentWriter w;
//   if (auto e = w.prepare(text)) ...;           // everything but the cells
//   // or w.prepare(list->snapshot()): the sheets' names and states
//   if (auto e = w.write(safe_names, "out.xlsx")) ...;
//
// Records are read under the locks to_json takes: each sheet's lock shared
// while that sheet is written (its layout, comments and cells), each cell's
// and comment's lock shared while it is read. Messages about records name the
// place as the JSON pointer of the same item in the document.
//
// Memory stays bounded whatever the number of cells: the cells arrays are read
// in pieces of about kChunkBytes, and libxlsxwriter keeps one row at a time.
// What it keeps in full are the sheets' merged ranges, row and column layout
// and comments (libxlsxwriter holds comments until the file is closed).
//
// A DocumentWriter is used by one thread at a time; separate writers may run
// on separate threads at once.
#ifndef QUILLMOOR_XLSX_DOCUMENT_H_
#define QUILLMOOR_XLSX_DOCUMENT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheet.h"

namespace qm::xlsx {

enum class ErrorKind {
  kValue,  // the text is not JSON, not a workbook document, or holds what Excel cannot
  kOs,     // the file could not be created, written or renamed (errnum set)
  kMemory,
};

struct Error {
  ErrorKind kind;
  std::string message;  // kValue: "<JSON pointer>: <what was expected>"
  int errnum = 0;       // kOs: the errno of the failing call
};

class DocumentWriter {
 public:
  DocumentWriter();
  ~DocumentWriter();
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  // Reads every sheet's name, state, merged ranges, layout and comments, checks
  // them, and notes where its cells lie. `text` is not copied: it must stay
  // alive and unchanged until write() returns.
  std::optional<Error> prepare(std::string_view text);

  // The same from a workbook's sheets, in order (the list's snapshot): reads
  // their names and states now, the rest while write() runs.
  std::optional<Error> prepare(std::vector<SheetRef> sheets);

  // The sheet names as the document holds them, in order (after prepare).
  std::vector<std::string> names() const;

  // Writes the file: into a new temporary file beside `path`, renamed to
  // `path` once complete; on any failure the temporary file is removed and an
  // existing file at `path` is left as it was. `names` holds the Excel-safe
  // sheet names, one per sheet.
  std::optional<Error> write(const std::vector<std::string>& names, const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::xlsx

#endif  // QUILLMOOR_XLSX_DOCUMENT_H_
