// The cells of an .xlsx or .xlsm workbook read straight from its archive,
// with the values and types the spreadsheet reader calamine gives: texts
// (shared, inline, formula results; _xHHHH_ escapes decoded), numbers,
// date-times, times of day, durations and booleans, a formula cell's cached
// result, and each sheet's merged ranges. Error cells and empty texts hold no
// value. A sheet is read a window of XML at a time, so that memory stays
// bounded whatever its size; XML that is not well formed, an index beyond
// its table, a value calamine refuses: each is an error naming the place.
//
//   zip::Archive archive;  archive.open(path, &error);
//   Book book;             read_book(archive, &book, &error);
//   SharedTexts shared;    NumberStyles styles;   read_book_parts(archive, book, ...);
//   read_sheet(archive, *archive.find(book.sheets[0].part), shared, styles, kWindow,
//              [](SheetCells& window) { ...; return true; }, &merges, &error);
//   SheetLayout layout;    // also the layout, formulas and comments of a sheet
//   read_sheet(..., &merges, &error, &layout);   read_sheet_notes(archive, book.sheets[0], ...);
//
// Nothing here takes a lock or keeps state: every function may run on any
// thread, several at once.
#ifndef QUILLMOOR_CORE_XLSX_READ_H_
#define QUILLMOOR_CORE_XLSX_READ_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/coordinate.h"

namespace qm::xlsx {

// The shared texts of a workbook (its sharedStrings part), in their order.
class SharedTexts {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view text(size_t i) const {
    uint64_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

  // Appends one entry (what read_shared_texts does for each item).
  void add(std::string_view text);

 private:
  std::string bytes_;           // the texts one after the other
  std::vector<uint64_t> ends_;  // where each ends in bytes_
};

// What a number format makes of a number, as calamine reads it: the number
// itself, a date-time (a serial day count of the 1900 date system, or of the
// 1904 one in a workbook that uses it: kDateTime1904) or a duration (a count
// of days, such as [h]:mm shows). The format codes themselves only tell
// kDateTime; the workbook's date system makes it kDateTime1904.
enum class NumberFormat : uint8_t { kPlain, kDateTime, kDateTime1904, kDuration };

// The NumberFormat of each entry of a workbook's cell formats (cellXfs).
using NumberStyles = std::vector<NumberFormat>;

// What one cell holds.
enum class CellKind : uint8_t { kNumber, kDateTime, kTime, kDuration, kBoolean, kShared, kOwn };

// One cell with a value. A kShared text is entry `index` of the shared
// texts; a kOwn text lies at [offset, offset + length) of SheetCells::texts;
// a kDateTime is `ms` milliseconds since 1970-01-01 00:00:00, a kTime `ms`
// since midnight, a kDuration `ms` long (negative for a negative one).
struct ParsedCell {
  uint32_t row;
  uint16_t column;
  CellKind kind;
  union {
    double number;
    int64_t ms;
    bool boolean;
    uint32_t index;
    struct {
      uint32_t offset, length;
    } own;
  };
};

// The cells with a value of a window of one sheet, in row-then-column order
// (one per coordinate).
struct SheetCells {
  std::vector<ParsedCell> cells;
  std::string texts;  // the texts written in the sheet itself, decoded

  std::string_view own_text(const ParsedCell& c) const {
    return std::string_view(texts).substr(c.own.offset, c.own.length);
  }
  void clear() {
    cells.clear();
    texts.clear();
  }
};

// Why a part could not be read: one line, such as "XML malformed at byte 812".
using PartError = std::string;

// The shared texts of a sharedStrings part: each <si> item's <t> texts, its
// rich-text runs' <t> texts joined (phonetic runs left out), entities and
// _xHHHH_ escapes decoded, CDATA sections kept as written, a <t> without
// xml:space="preserve" trimmed of XML white space. False with *error set.
bool read_shared_texts(std::string_view xml, SharedTexts* out, PartError* error);

// The NumberFormat of each cell format of a styles part (date1904: the
// workbook's serial days count from 1904). A format id the workbook defines
// in numFmts is read from its code (the last definition wins), any other is
// a built-in one. False with *error set.
bool read_number_styles(std::string_view xml, bool date1904, NumberStyles* out, PartError* error);

// What a number format code makes of a number. Read as calamine reads it:
// only the first section counts (up to a `;`); quoted texts, `\` escapes and
// `_` paddings are skipped; outside brackets the first of d m y h s (any
// case), or an `a` later followed by p m or `/` (AM/PM, a/p), makes a
// date-time; a bracketed elapsed time ([h], [mm], [ss]) a duration.
NumberFormat format_kind(std::string_view code);

// What a built-in number format id makes of a number: 14-22, 27-36, 45, 47
// and 50-58 are date-times, 46 ([h]:mm:ss) a duration, the rest plain.
NumberFormat builtin_format(uint32_t id);

// What calamine makes of a number in a date-time format (kDateTime or
// kDateTime1904) or a duration format: a kDateTime, kTime or kDuration to the
// millisecond as calamine rounds it (the 1900 system's leap-year quirk
// included: serials below 60 count one day more), or a kNumber where
// calamine gives the number itself (a date-time past the year 9999, a
// duration beyond what a Python timedelta holds, NaN).
struct SerialValue {
  CellKind kind;
  int64_t ms;
};
SerialValue serial_value(double serial, NumberFormat format);

// The text Python's str() gives the datetime, time or timedelta of a
// kDateTime, kTime or kDuration cell (what python-calamine hands over):
// "2024-01-31 12:00:00", "06:30:00.250000", "-1 day, 23:00:00". Written into
// `buf`, no allocation.
std::string_view serial_text(CellKind kind, int64_t ms, char (&buf)[64]);

// The order of cells in a sheet: row, then column.
inline uint64_t cell_key(const ParsedCell& c) { return (uint64_t{c.row} << 16) | c.column; }

// One worksheet of a workbook, in the workbook's order.
struct BookSheet {
  std::string name;
  std::string state;  // "visible", "hidden" or "veryHidden"
  std::string part;   // its member in the archive
};

// The workbook part and what it names: its worksheets (chart, dialog and
// macro sheets left out), the members of its shared texts and styles (empty
// when it has none) and its date system.
struct Book {
  std::vector<BookSheet> sheets;
  std::string shared_part, styles_part;
  bool date1904 = false;
};

// What a worksheet says besides its values, for a reader that rebuilds the
// sheet (read_sheet with a layout): the default row height and column width,
// the column ranges of <cols>, the rows whose tag says something about them,
// and the formula of each cell that has one. Rows and formulas come in file
// order. Outline levels above Excel's 7 read as 7.
struct ColumnRange {
  uint16_t first, last;  // from 1
  double width;          // the file's width, in characters with padding
  bool has_width, hidden, collapsed;
  uint8_t level;
};
struct RowAttributes {
  uint32_t row;  // from 1
  double height;
  bool has_height, hidden, collapsed;
  uint8_t level;
};
struct CellFormula {
  uint32_t row;
  uint16_t column;
  uint32_t offset, length;  // in SheetLayout::formula_texts, decoded
};
struct SheetLayout {
  bool has_default_height = false, has_default_width = false;
  double default_height = 0;
  double default_width = 0;  // <sheetFormatPr defaultColWidth>, as a <col> width
  std::vector<ColumnRange> columns;
  std::vector<RowAttributes> rows;
  std::vector<CellFormula> formulas;  // the non-empty <f> texts
  std::string formula_texts;

  std::string_view formula(const CellFormula& f) const {
    return std::string_view(formula_texts).substr(f.offset, f.length);
  }
};

// A SheetReader takes a worksheet part a window at a time: scan() reads what
// it can of `buffer` (the part's bytes from where the previous call stopped,
// followed by new ones) and says how many bytes it consumed; the caller keeps
// the rest and appends the next window to it. An element cut by the end of a
// window is read once the next window completes it. The cells of each window
// go to *out in order; across windows too, or scan() fails.
class SheetReader {
 public:
  SheetReader(const SharedTexts& shared, const NumberStyles& styles)
      : shared_(shared), styles_(styles) {}

  // `last`: no bytes follow the buffer. False with *error set.
  bool scan(std::string_view buffer, bool last, SheetCells* out, size_t* consumed,
            PartError* error);
  bool done() const { return phase_ == Phase::kDone; }
  std::vector<MergeRange>& merges() { return merges_; }
  // Also collect the sheet's layout and formulas into *layout (null: not).
  // Set before the first scan(). The windows are then read in order, on
  // the calling thread.
  void collect(SheetLayout* layout) { layout_ = layout; }

 private:
  enum class Phase : uint8_t { kHead, kRows, kTail, kDone };
  bool scan_head(std::string_view buffer, bool last, size_t* consumed, PartError* error);
  bool scan_rows(std::string_view buffer, bool last, SheetCells* out, size_t* consumed,
                 PartError* error);
  bool scan_tail(std::string_view buffer, bool last, size_t* consumed, PartError* error);
  bool scan_rows_in_pieces(std::string_view buffer, SheetCells* out, size_t* consumed);
  bool malformed(size_t at, PartError* error) const;

  const SharedTexts& shared_;
  const NumberStyles& styles_;
  Phase phase_ = Phase::kHead;
  uint64_t base_ = 0;  // bytes of the part consumed before the current buffer
  size_t left_ = 0;  // bytes the last scan() left unread, to be given again
  bool in_row_ = false;
  bool row_known_ = true;  // false in a piece read apart: a row without its number fails
  uint32_t row_ = 0;     // the current (or last) row
  uint16_t column_ = 0;  // the last cell's column in the current row
  uint64_t last_key_ = 0;
  std::vector<MergeRange> merges_;
  SheetLayout* layout_ = nullptr;
};

// The cells and merged ranges of a whole worksheet part given at once: the
// same as reading it window by window. False with *error set.
bool read_sheet_cells(std::string_view xml, const SharedTexts& shared, const NumberStyles& styles,
                      SheetCells* out, std::vector<MergeRange>* merges, PartError* error);

}  // namespace qm::xlsx

namespace qm::zip {
class Archive;
struct Entry;
struct FileError;
}  // namespace qm::zip

namespace qm::xlsx {

// The workbook of an archive: the package's relationships name its part
// ([Content_Types].xml where they do not), and the workbook's own
// relationships its sheets, shared texts and styles. Any namespace prefix,
// strict and transitional namespaces alike; a target that leaves the
// archive, or lies outside it, is refused. False with *error set.
bool read_book(const zip::Archive& archive, Book* out, zip::FileError* error);

// The shared texts and number styles of a book (empty when it has none).
bool read_book_parts(const zip::Archive& archive, const Book& book, SharedTexts* shared,
                     NumberStyles* styles, zip::FileError* error);

// Bytes of XML inflated and scanned at a time.
constexpr size_t kSheetWindow = size_t{4} << 20;

// Reads one worksheet member window by window: on_window(cells) for each
// window's cells in order (false from it stops the read: returns true with
// nothing more read), its merged ranges into *merges, and, given `layout`,
// its layout and formulas there (SheetReader::collect). `name` names the
// sheet in an error. False with *error set.
bool read_sheet(const zip::Archive& archive, const zip::Entry& entry, std::string_view name,
                const SharedTexts& shared, const NumberStyles& styles, size_t window,
                const std::function<bool(SheetCells&)>& on_window,
                std::vector<MergeRange>* merges, zip::FileError* error,
                SheetLayout* layout = nullptr);

// One comment of a comments part: its cell, its author and its text (the
// text's runs joined, entities and _xHHHH_ escapes decoded, white space
// kept as written).
struct Note {
  uint32_t row;
  uint16_t column;
  std::string author, text;
};

// The comments of a comments part, in file order. False with *error set.
bool read_notes(std::string_view xml, std::vector<Note>* out, PartError* error);

// The comments of a worksheet (the comments part its relationships name),
// in file order; none when it has no such part. False with *error set.
bool read_sheet_notes(const zip::Archive& archive, const BookSheet& sheet, std::vector<Note>* out,
                      zip::FileError* error);

}  // namespace qm::xlsx

#endif  // QUILLMOOR_CORE_XLSX_READ_H_
