// The cells of a plain .xlsx worksheet read straight from its XML, with the
// values and types a spreadsheet reader such as calamine gives: texts,
// numbers, date-times, times of day, durations and booleans, a formula cell's
// cached result, and the sheet's merged ranges. Written for speed and for
// being exactly right where it answers: whatever it does not fully understand
// (a date before March 1900, a serial number not within a hair of a whole
// millisecond, an error cell, an escape it does not decode, a DTD, cells out
// of order, malformed XML) makes it decline, and the caller reads the sheet
// another way.
//
//   std::optional<SharedTexts> shared = read_shared_texts(shared_xml);
//   std::optional<NumberStyles> styles = read_number_styles(styles_xml);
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

// What a number format makes of a number, as calamine reads it: the number
// itself, a date-time (a serial day count of the 1900 date system, or of the
// 1904 one in a workbook that uses it: kDateTime1904), a duration (a count of
// days, such as [h]:mm shows), or something read another way (a format the
// workbook defines twice differently, say). The format codes themselves only
// tell kDateTime; the workbook's date system makes it kDateTime1904.
enum class NumberFormat : uint8_t { kPlain, kDateTime, kDateTime1904, kDuration, kOther };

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

// The NumberFormat of each cell format of a styles part; nullopt when the
// part is not understood. A format id the workbook defines in numFmts is
// read from its code, any other is a built-in one.
std::optional<NumberStyles> read_number_styles(std::string_view xml);

// What a number format code makes of a number. Read as calamine reads it:
// only the first section counts (up to a `;`); quoted texts, `\` escapes and
// `_` paddings are skipped; outside brackets the first of d m y h s (any
// case), or an `a` later followed by p m or `/` (AM/PM, a/p), makes a
// date-time; a bracketed elapsed time ([h], [mm], [ss]) a duration.
NumberFormat format_kind(std::string_view code);

// What a built-in number format id makes of a number: 14-22, 27-36, 45, 47
// and 50-58 are date-times, 46 ([h]:mm:ss) a duration, the rest plain.
NumberFormat builtin_format(uint32_t id);

// What calamine makes of a number in a date-time format (kind kDateTime or
// kTime) or a duration format (kDuration), to the millisecond as calamine
// rounds it; nullopt where it is not given here. A date-time runs from serial
// day 61 (1900-03-01; earlier ones fall in the 1900 leap-year quirk) or, in
// the 1904 system, from day 1 (1904-01-02), to the end of year 9999; a time
// of day from 0 to just before 1 in either (negative times are not given); a
// duration within a million days either way. Every serial must lie within a
// quarter of a millisecond of a whole one: calamine's arithmetic may round a
// hair's breadth apart from this, and only there could the two part.
struct SerialValue {
  CellKind kind;
  int64_t ms;
};
std::optional<SerialValue> serial_value(double serial, NumberFormat format);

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
bool head_declines(std::string_view head, const SharedTexts& shared, const NumberStyles& styles);

// The cells of a run of whole <row> elements (SheetCells::merges left
// empty), or nullopt (declined). `shared` and `styles` are the workbook's
// (empty when it has none). Cells in one run must come in order; the
// caller checks the order between runs (cell_key).
std::optional<SheetCells> read_rows(std::string_view rows, const SharedTexts& shared,
                                    const NumberStyles& styles);

// The cells and merged ranges of a whole worksheet part read in one go
// (read_sheet_layout, then read_rows over all of them), or nullopt.
std::optional<SheetCells> read_sheet_cells(std::string_view xml, const SharedTexts& shared,
                                           const NumberStyles& styles);

}  // namespace qm::xlsx

#endif  // QUILLMOOR_CORE_XLSX_READ_H_
