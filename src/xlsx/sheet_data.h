// The <sheetData> rows of a worksheet, written by us in place of
// libxlsxwriter's cell-at-a-time calls (constant_memory mode): one growing
// buffer, numbers as their shortest round-trip text, texts escaped so that
// every reader gets back exactly what was written. The buffer goes to a
// DeflatedRows, which compresses it while the next rows are made.
//
//   SheetData rows(ws, deflated, xf_of_date, xf_of_date_with_fraction);
//   rows.layout(2, {.height = 30});      // rows in ascending order; a row's
//   rows.number(2, 0, 1.5);              // layout before its first cell
//   rows.text(2, 3, "a\x01b");           // written as a_x0001_b
//   if (!rows.finish()) ...              // flushes; false on a write error
//
// Cells come in ascending row order; within a row, in any column order (a
// repeated column keeps the last cell). Memory stays bounded: the buffer is
// handed over whenever it grows past a megabyte, and only the current row is
// held back.
#ifndef QUILLMOOR_XLSX_SHEET_DATA_H_
#define QUILLMOOR_XLSX_SHEET_DATA_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct lxw_worksheet;

namespace qm::xlsx {

class DeflatedRows;

// Appends `text` as XML character data the way Excel writes a shared or
// inline string: & < > as entities; the characters XML 1.0 cannot hold (C0
// controls other than tab and line feed, carriage return, U+FFFE, U+FFFF) as
// _xHHHH_; a literal "_xHHHH_" (any case of hex digit) with its "_" as
// _x005F_, so that readers do not take it for an escape. `text` is UTF-8 and
// may hold NUL. Without `entities`, & < > stay as they are (for texts that
// libxlsxwriter escapes itself).
void append_excel_text(std::string& out, std::string_view text, bool entities = true);

// The shortest text that reads back as `value` (upper-case exponent;
// negative zero as "-0.0"), independent of the locale.
void append_number(std::string& out, double value);

struct RowLayout {
  double height = 15;  // points; the sheet's default height writes none
  bool hidden = false, collapsed = false;
  uint8_t level = 0;  // outline level, 0 to 7
};

class SheetData {
 public:
  SheetData(lxw_worksheet* ws, DeflatedRows* deflated, int date_xf, int date_fraction_xf);

  // The layout of `row` (from 0); at most once per row, before its cells.
  void layout(uint32_t row, const RowLayout& l);
  void number(uint32_t row, uint16_t col, double value, int xf = 0);
  void text(uint32_t row, uint16_t col, std::string_view value);  // empty: no cell
  void boolean(uint32_t row, uint16_t col, bool value);
  // A formula ("=" in front or not) with its cached result.
  void formula_number(uint32_t row, uint16_t col, std::string_view formula, double value, int xf = 0);
  void formula_text(uint32_t row, uint16_t col, std::string_view formula, std::string_view value);
  void formula_boolean(uint32_t row, uint16_t col, std::string_view formula, bool value);

  int date_xf() const { return date_xf_; }
  int date_fraction_xf() const { return date_fraction_xf_; }

  // Ends the last row, hands the buffer over, waits for the compression and
  // sets the worksheet's dimensions and outline level. False when the rows
  // could not be compressed or written (errno set).
  bool finish();

 private:
  struct CellSpan {
    uint16_t col;
    uint32_t begin, end;  // in row_
  };
  void to_row(uint32_t row);
  void end_row();
  std::string& open_cell(uint16_t col, int xf, const char* type);
  void close_cell();
  void formula(std::string_view f);
  bool flush();

  lxw_worksheet* ws_;
  DeflatedRows* deflated_;
  int date_xf_, date_fraction_xf_;
  std::string out_;  // finished rows, written out in blocks
  std::string row_;  // the cells of the current row
  std::vector<CellSpan> cells_;
  bool sorted_ = true;
  int64_t row_num_ = -1;
  bool row_open_ = false;
  RowLayout row_layout_;
  bool has_layout_ = false;
  std::string row_ref_;  // the current row's number, from 1, as text
  // Dimensions of what was written.
  uint32_t row_min_ = UINT32_MAX, row_max_ = 0;
  uint16_t col_min_ = UINT16_MAX, col_max_ = 0;
  uint8_t level_max_ = 0;
  bool failed_ = false;
};

}  // namespace qm::xlsx

#endif  // QUILLMOOR_XLSX_SHEET_DATA_H_
