// The cells of a plain .xlsx worksheet read straight from its XML, with the
// values and types a spreadsheet reader such as calamine gives: texts,
// numbers and booleans, a formula cell's cached result, and the sheet's
// merged ranges. Written for speed and for being exactly right where it
// answers: whatever it does not fully understand (a date or time format on a
// number, an error cell, an escape it does not decode, a DTD, cells out of
// order, malformed XML) makes it decline, and the caller reads the sheet
// another way.
//
//   std::optional<SharedTexts> shared = read_shared_texts(shared_xml);
//   std::optional<DateStyles> styles = read_date_styles(styles_xml);
//   std::optional<SheetCells> sheet = read_sheet_cells(sheet_xml, *shared, *styles);
//   // nullopt: declined
//
// Nothing here takes a lock or keeps state: every function may run on any
// thread, several at once.
#ifndef QUILLMOOR_CORE_XLSX_READ_H_
#define QUILLMOOR_CORE_XLSX_READ_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/coordinate.h"

namespace qm::xlsx {

// The shared texts of a workbook (its sharedStrings part), in their order.
// An entry the reader cannot give exactly is kept as unsure: a sheet that
// uses it declines, the others do not.
class SharedTexts {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view text(size_t i) const {
    uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  bool unsure(size_t i) const { return unsure_[i] != 0; }

  // Appends one entry (what read_shared_texts does for each item).
  bool add(std::string_view text, bool unsure);

 private:
  std::string bytes_;            // the texts one after the other
  std::vector<uint32_t> ends_;   // where each ends in bytes_
  std::vector<uint8_t> unsure_;  // 1 where the entry cannot be given exactly
};

// For each entry of a workbook's cell formats (cellXfs), whether its number
// format may show a number as a date, a time or a duration. Errs on the side
// of yes: a yes only costs the speed of reading the sheet another way.
using DateStyles = std::vector<bool>;

// What one cell holds.
enum class CellKind : uint8_t { kNumber, kBoolean, kShared, kOwn };

// One cell with a value. A kShared text is entry `index` of the shared
// texts; a kOwn text lies at [offset, offset + length) of SheetCells::texts.
struct ParsedCell {
  uint32_t row;
  uint16_t column;
  CellKind kind;
  union {
    double number;
    bool boolean;
    uint32_t index;
    struct {
      uint32_t offset, length;
    } own;
  };
};

// The cells with a value of one sheet, in row-then-column order (one per
// coordinate), and its merged ranges in file order.
struct SheetCells {
  std::vector<ParsedCell> cells;
  std::string texts;  // the texts written in the sheet itself, decoded
  std::vector<MergeRange> merges;

  std::string_view own_text(const ParsedCell& c) const {
    return std::string_view(texts).substr(c.own.offset, c.own.length);
  }
};

// The shared texts of a sharedStrings part: each <si> item's <t> texts, its
// rich-text runs' <t> texts joined (phonetic runs left out), entities
// decoded, a <t> without xml:space="preserve" trimmed of XML white space.
// nullopt when the part is not understood as a whole.
std::optional<SharedTexts> read_shared_texts(std::string_view xml);

// Which cell formats of a styles part may be dates (see DateStyles); nullopt
// when the part is not understood.
std::optional<DateStyles> read_date_styles(std::string_view xml);

// Whether a number format code may show a date, a time or a duration:
// everything but "General" and codes that, outside quoted texts, escaped and
// padding characters, have none of the letters d m y h s e g b and no `[`.
bool format_may_be_date(std::string_view code);

// Whether a built-in number format id may show a date, a time or a duration
// (all but the known number and text formats).
bool builtin_may_be_date(uint32_t id);

// The order of cells in a sheet: row, then column.
inline uint64_t cell_key(const ParsedCell& c) { return (uint64_t{c.row} << 16) | c.column; }

// Where a worksheet part keeps its rows, and its merged ranges.
struct SheetLayout {
  size_t rows_begin = 0, rows_end = 0;  // the content of <sheetData>, [begin, end)
  std::vector<MergeRange> merges;
};

// The layout of a worksheet part, or nullopt (declined): its root, what
// comes before its rows and after them (merged ranges) are checked here,
// the rows by read_rows.
std::optional<SheetLayout> read_sheet_layout(std::string_view xml);

// Cuts a sheet's rows into pieces of about `size` bytes that each start at a
// <row> tag (and so hold whole rows): the bounds, first rows_begin, last
// rows_end, in order. The pieces can be read apart (read_rows) and at once.
std::vector<size_t> split_rows(std::string_view xml, const SheetLayout& layout, size_t size);

// Whether the first bytes of a worksheet's XML (its whole rows there) already
// hold what makes read_rows decline the sheet: then the rest need not even be
// inflated. False when the head does not tell (no whole row in it, say).
// Never true for a sheet read_sheet_cells would read: the rows it checks are
// the first rows read_rows would read, in the same state.
bool head_declines(std::string_view head, const SharedTexts& shared, const DateStyles& styles);

// The cells of a run of whole <row> elements (SheetCells::merges left
// empty), or nullopt (declined). `shared` and `styles` are the workbook's
// (empty when it has none). Cells in one run must come in order; the
// caller checks the order between runs (cell_key).
std::optional<SheetCells> read_rows(std::string_view rows, const SharedTexts& shared,
                                    const DateStyles& styles);

// The cells and merged ranges of a whole worksheet part read in one go
// (read_sheet_layout, then read_rows over all of them), or nullopt.
std::optional<SheetCells> read_sheet_cells(std::string_view xml, const SharedTexts& shared,
                                           const DateStyles& styles);

}  // namespace qm::xlsx

#endif  // QUILLMOOR_CORE_XLSX_READ_H_
