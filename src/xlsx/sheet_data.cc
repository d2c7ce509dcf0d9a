/*
 * Builds a worksheet's <sheetData> XML as text. Each cell method first calls to_row, which closes
 * the previous row when the row number changes. Cells gather in row_, with one CellSpan per cell
 * marking its bytes. end_row turns them into one <row> element in out_, sorting columns and
 * dropping repeats when cells came out of order. Once out_ passes kFlushBytes, flush hands it to
 * the DeflatedRows. finish closes the last row, flushes, and widens the lxw_worksheet's dimensions
 * and outline level to cover what was written.
 */
#include "xlsx/sheet_data.h"
#include "xlsx/deflate.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

// libxlsxwriter's number form as we build it (lxw_shortest_double.cc in its
// patch directory), so that the cells we write and the numbers it writes
// (heights, widths) agree.
extern "C" int lxw_shortest_double(char* data, std::size_t size, double number);

namespace qm::xlsx {
namespace {

// Hand the finished rows over once this much has gathered: a block of
// compression (smaller blocks lose more to the restarts between them).
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

// Bytes that need a look in a text: '&', '<', '>', '_', the C0 controls and
// 0xEF (the lead byte of U+FFFE and U+FFFF).
constexpr auto kSpecial = [] {
  // Starts all false; every byte below 0x20 except tab and line feed is flagged, carriage return
  // included.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n';
  for (unsigned char c : std::string_view("&<>_\xEF")) t[c] = true;
  return t;
}();

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four upper-case hex digits of the low 16 bits, e.g. code 1 gives "_x0001_" and 0xFFFE gives
// "_xFFFE_".
void append_escape(std::string& out, unsigned code) {
  static const char kHex[] = "0123456789ABCDEF";
  const char e[] = {'_', 'x', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
                    kHex[code & 15], '_'};
  out.append(e, sizeof e);
}

void append_uint(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_column(std::string& out, uint16_t col) {
  char buf[4];
  int n = 0;
  // Bijective base 26, least significant letter first, then reversed: col 27 gives c=28, letter
  // 'B', then c=1, letter 'A', so "AB"; col 0 gives "A".
  for (unsigned c = col + 1u; c > 0; c = (c - 1) / 26) buf[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out.push_back(buf[--n]);
}

// A text that keeps its leading or trailing blanks needs xml:space.
bool needs_preserve(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return !t.empty() && (blank(t.front()) || blank(t.back()));
}

}  // namespace

void append_excel_text(std::string& out, std::string_view text, bool entities) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Plain bytes are not copied one by one: each run is appended whole when a replacement or the
  // end is reached.
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (!kSpecial[c]) continue;
    const char* replacement = nullptr;
    std::size_t skip = 1;
    unsigned code = 0;
    bool escape = false;
    switch (c) {
      case '&':
      case '<':
      case '>':
        // Without entities the byte simply stays in the plain run.
        if (!entities) continue;
        replacement = c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
        break;
      case '_':
        // "_xHHHH_" as it stands would read back as one character.
        if (i + 6 < n && s[i + 1] == 'x' && is_hex(static_cast<char>(s[i + 2])) &&
            is_hex(static_cast<char>(s[i + 3])) && is_hex(static_cast<char>(s[i + 4])) &&
            is_hex(static_cast<char>(s[i + 5])) && s[i + 6] == '_') {
          code = '_';
          escape = true;
        } else {
          continue;
        }
        break;
      case 0xEF:
        // EF BF BE and EF BF BF are the UTF-8 forms of U+FFFE and U+FFFF; any other 0xEF sequence
        // is an ordinary character and stays.
        if (i + 2 < n && s[i + 1] == 0xBF && (s[i + 2] == 0xBE || s[i + 2] == 0xBF)) {
          code = s[i + 2] == 0xBE ? 0xFFFE : 0xFFFF;
          escape = true;
          skip = 3;
        } else {
          continue;
        }
        break;
      default:
        code = c;  // a control character
        escape = true;
        break;
    }
    // The pending plain run must go out before the replacement to keep the order.
    out.append(text.data() + plain, i - plain);
    if (escape) {
      append_escape(out, code);
    } else {
      out.append(replacement);
    }
    // Together with the loop's ++i this steps past all `skip` bytes, so the three bytes of U+FFFE
    // are consumed as one.
    i += skip - 1;
    plain = i + 1;
  }
  out.append(text.data() + plain, n - plain);
}

void append_number(std::string& out, double value) {
  char buf[32];
  lxw_shortest_double(buf, sizeof buf, value);
  out.append(buf);
}

SheetData::SheetData(lxw_worksheet* ws, DeflatedRows* deflated, int date_xf, int date_fraction_xf)
    : ws_(ws), deflated_(deflated), date_xf_(date_xf), date_fraction_xf_(date_fraction_xf) {
  // out_ can pass kFlushBytes by the row that crossed it before flush runs, hence the 64 KiB of
  // slack.
  out_.reserve(kFlushBytes + (std::size_t{64} << 10));
}

void SheetData::to_row(uint32_t row) {
  // row_num_ starts at -1, so the first call always opens a row; further calls for the same row
  // leave it open.
  if (row_num_ == static_cast<int64_t>(row)) return;
  end_row();
  row_num_ = row;
  row_open_ = true;
  has_layout_ = false;
  row_ref_.clear();
  // Row 2 (from 0) gives "3", reused in every cell reference of the row.
  append_uint(row_ref_, uint64_t{row} + 1);
}

void SheetData::layout(uint32_t row, const RowLayout& l) {
  to_row(row);
  row_layout_ = l;
  // Height 0 becomes a hidden row of the default height; end_row then sees the default height and
  // writes no ht attribute.
  if (row_layout_.height == 0) {  // as Excel: no height means hidden
    row_layout_.hidden = true;
    row_layout_.height = ws_->default_row_height;
  }
  // A level above 7 is clamped, e.g. 9 becomes 7; level_max_ later raises the sheet's
  // outline_row_level.
  row_layout_.level = std::min<uint8_t>(row_layout_.level, 7);
  level_max_ = std::max(level_max_, row_layout_.level);
  has_layout_ = true;
}

void SheetData::end_row() {
  if (!row_open_) return;
  row_open_ = false;
  // A row that was opened but got neither cells nor layout writes nothing and leaves the
  // dimensions alone.
  if (cells_.empty() && !has_layout_) return;
  row_min_ = std::min(row_min_, static_cast<uint32_t>(row_num_));
  row_max_ = std::max(row_max_, static_cast<uint32_t>(row_num_));
  out_.append("<row r=\"").append(row_ref_).push_back('"');
  if (has_layout_) {
    const RowLayout& l = row_layout_;
    // A row without a height has the sheet's default one, which need not
    // be Excel's 15.
    const bool height = l.height != ws_->default_row_height;
    if (height) {
      out_.append(" ht=\"");
      append_number(out_, l.height);
      out_.push_back('"');
    }
    if (l.hidden) out_.append(" hidden=\"1\"");
    if (height) out_.append(" customHeight=\"1\"");
    if (l.level != 0) {
      out_.append(" outlineLevel=\"");
      append_uint(out_, l.level);
      out_.push_back('"');
    }
    if (l.collapsed) out_.append(" collapsed=\"1\"");
  }
  if (cells_.empty()) {
    out_.append("/>");
  } else {
    out_.push_back('>');
    // sorted_ holds only when every cell came in a strictly higher column, so row_ is already in
    // order without repeats.
    if (sorted_) {
      out_.append(row_);
    } else {
      // Columns in order; of cells in one column the last written stays.
      std::stable_sort(cells_.begin(), cells_.end(),
                       [](const CellSpan& a, const CellSpan& b) { return a.col < b.col; });
      for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (i + 1 < cells_.size() && cells_[i + 1].col == cells_[i].col) continue;
        out_.append(row_, cells_[i].begin, cells_[i].end - cells_[i].begin);
      }
    }
    out_.append("</row>");
    col_min_ = std::min(col_min_, cells_.front().col);
    col_max_ = std::max(col_max_, cells_.back().col);
    if (!sorted_) {
      for (const CellSpan& c : cells_) {
        col_min_ = std::min(col_min_, c.col);
        col_max_ = std::max(col_max_, c.col);
      }
    }
  }
  row_.clear();
  cells_.clear();
  sorted_ = true;
  if (out_.size() >= kFlushBytes) flush();
}

std::string& SheetData::open_cell(uint16_t col, int xf, const char* type) {
  // An equal or lower column than the last one means the row needs sorting in end_row.
  if (!cells_.empty() && col <= cells_.back().col) sorted_ = false;
  // The end is set by close_cell once the cell's XML is complete.
  cells_.push_back(CellSpan{col, static_cast<uint32_t>(row_.size()), 0});
  row_.append("<c r=\"");
  append_column(row_, col);
  row_.append(row_ref_).push_back('"');
  // Style 0 is the default, so no s attribute is written.
  if (xf != 0) {
    row_.append(" s=\"");
    append_uint(row_, static_cast<uint64_t>(xf));
    row_.push_back('"');
  }
  // No type means a number cell.
  if (type != nullptr) row_.append(" t=\"").append(type).push_back('"');
  row_.push_back('>');
  return row_;
}

void SheetData::close_cell() {
  row_.append("</c>");
  cells_.back().end = static_cast<uint32_t>(row_.size());
}

void SheetData::formula(std::string_view f) {
  // "=A1+1" and "A1+1" are both written as <f>A1+1</f>.
  if (!f.empty() && f.front() == '=') f.remove_prefix(1);
  row_.append("<f>");
  append_excel_text(row_, f);
  row_.append("</f>");
}

void SheetData::number(uint32_t row, uint16_t col, double value, int xf) {
  to_row(row);
  open_cell(col, xf, nullptr).append("<v>");
  append_number(row_, value);
  row_.append("</v>");
  close_cell();
}

void SheetData::text(uint32_t row, uint16_t col, std::string_view value) {
  // Returns before to_row, so an empty text neither creates a cell nor opens its row.
  if (value.empty()) return;
  to_row(row);
  // E.g. " a" or "a\n" gets xml:space="preserve".
  open_cell(col, 0, "inlineStr").append(needs_preserve(value) ? "<is><t xml:space=\"preserve\">" : "<is><t>");
  append_excel_text(row_, value);
  row_.append("</t></is>");
  close_cell();
}

void SheetData::boolean(uint32_t row, uint16_t col, bool value) {
  to_row(row);
  open_cell(col, 0, "b").append(value ? "<v>1</v>" : "<v>0</v>");
  close_cell();
}

void SheetData::formula_number(uint32_t row, uint16_t col, std::string_view f, double value, int xf) {
  to_row(row);
  open_cell(col, xf, nullptr);
  formula(f);
  row_.append("<v>");
  append_number(row_, value);
  row_.append("</v>");
  close_cell();
}

void SheetData::formula_text(uint32_t row, uint16_t col, std::string_view f, std::string_view value) {
  to_row(row);
  open_cell(col, 0, "str");
  formula(f);
  row_.append("<v>");  // the schema has no xml:space here; parsers keep the blanks
  append_excel_text(row_, value);
  row_.append("</v>");
  close_cell();
}

void SheetData::formula_boolean(uint32_t row, uint16_t col, std::string_view f, bool value) {
  to_row(row);
  open_cell(col, 0, "b");
  formula(f);
  row_.append(value ? "<v>1</v>" : "<v>0</v>");
  close_cell();
}

bool SheetData::flush() {
  // After one failed append, failed_ stays set and later blocks are dropped unwritten; the buffer
  // is still cleared so memory stays bounded.
  if (!failed_ && !deflated_->append(out_)) failed_ = true;
  out_.clear();
  if (out_.capacity() < kFlushBytes) out_.reserve(kFlushBytes + (std::size_t{64} << 10));
  return !failed_;
}

bool SheetData::finish() {
  end_row();
  // deflated_->finish runs only when the last flush succeeded.
  const bool ok = flush() && deflated_->finish();
  // row_min_ still at UINT32_MAX means no row was written, and the worksheet's dimensions are left
  // untouched.
  if (row_min_ != UINT32_MAX) {
    ws_->dim_rowmin = std::min<lxw_row_t>(ws_->dim_rowmin, row_min_);
    ws_->dim_rowmax = std::max<lxw_row_t>(ws_->dim_rowmax, row_max_);
    // Rows of layout only leave the columns unset; the sheet's own minimum column is used when it
    // has one (not LXW_COL_MAX), otherwise column 0.
    if (col_min_ == UINT16_MAX) {  // rows of layout only
      col_min_ = col_max_ = ws_->dim_colmin != LXW_COL_MAX ? ws_->dim_colmin : 0;
    }
    ws_->dim_colmin = std::min<lxw_col_t>(ws_->dim_colmin, col_min_);
    ws_->dim_colmax = std::max<lxw_col_t>(ws_->dim_colmax, col_max_);
  }
  ws_->outline_row_level = std::max(ws_->outline_row_level, level_max_);
  return ok;
}

}  // namespace qm::xlsx
