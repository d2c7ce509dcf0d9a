// Editable workbooks read from .xlsx and .xlsm files: the native part of
// quillmoor.xlsx.read_book.
//
// The core's reader (core/xlsx_read.h) reads each worksheet a window at a
// time together with its layout and formulas, and the comments part its
// relationships name; the cells go straight into the records of a new
// Book's sheets (through SheetRecord::cell, so that they belong to their
// sheet as cells made from Python do). Everything but making the Book object
// runs without the interpreter lock; no Python object is made per cell.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "bindings/classes.h"
#include "bindings/file_read.h"
#include "bindings/gil.h"
#include "bindings/wrapper.h"
#include "core/sheet.h"
#include "core/value.h"
#include "core/xlsx_read.h"
#include "core/zip_archive.h"

namespace qm::py {
namespace {

// What a sheet has when its file says nothing: Excel's own defaults.
constexpr double kExcelRowHeight = 15.0;
constexpr double kExcelColumnWidth = 8.43;
constexpr uint32_t kMaxColumns = 16384;
// The most pixels of a width the writer can write (its file width is cut to
// a 16-bit count of 1/256 characters).
constexpr double kMaxWrittenPixels = 65535.0 * 7 / 256;

// Column ranges a sheet's <cols> may spell out in all: beyond this many
// columns (ranges that overlap again and again) the file is refused rather
// than read for minutes.
constexpr uint64_t kMaxColumnsSpelled = uint64_t{1} << 24;

// ---- column widths --------------------------------------------------------------------
//
// Excel shows a column a whole number of pixels wide, and a file holds the
// width in characters of 7 pixels with the 5 pixels of padding included, cut
// to 1/256. The writer (libxlsxwriter) turns the width w it is given into
// the file's width so: a width of 1 or more takes round(7w) + 5 pixels, a
// smaller one round(12w). Reading back, every width of the same pixels is
// as good as any other; the one chosen is the shortest decimal (the fewest
// digits after the point, then the smallest) that the writer would write
// as the same file width: 22.5, 10 and 8.5 come back as they went in.

double file_width(double w) {
  if (!(w > 0)) return 0;
  const double pixels = w < 1 ? static_cast<uint16_t>(w * 12 + 0.5)
                              : static_cast<uint16_t>(w * 7 + 0.5) + 5.0;
  return static_cast<uint16_t>(pixels / 7 * 256) / 256.0;
}

double column_width(double file) {
  if (!(file > 0)) return 0;
  const double pixels = std::ceil(file * 7 - 1e-9);
  // Beyond what the writer's arithmetic holds (Excel's widths end at 255):
  // the width the pixels give, as they are.
  if (pixels > kMaxWrittenPixels) return (pixels - 5) / 7;
  // The widths that take these pixels, by either rule.
  const double low = pixels > 12 ? (pixels - 5.5) / 7 : (pixels - 0.5) / 12;
  const double high = pixels >= 12 ? (pixels - 4.5) / 7 : (pixels + 0.5) / 12;
  double scale = 1;
  for (int digits = 0; digits <= 3; ++digits, scale *= 10) {
    for (double m = std::floor(low * scale); m / scale <= high; ++m) {
      const double w = m / scale;
      if (w > 0 && file_width(w) == file) return w;
    }
  }
  return pixels >= 12 ? (pixels - 5) / 7 : pixels / 12;
}

// ---- cells ----------------------------------------------------------------------------

// The Book value of one cell read from a sheet: texts, booleans, date-times
// to the millisecond; a number that is whole and fits 32 bits an Integer (a
// file does not tell 5 from 5.0; negative zero stays a Number). A time of
// day or a duration, which a Book cannot hold as such, becomes the text
// Python's str() gives it; *date_like says so (its data type is then "d").
CellValue book_value(const xlsx::ParsedCell& c, const xlsx::SheetCells& cells,
                     const xlsx::SharedTexts& shared, bool* date_like) {
  *date_like = false;
  switch (c.kind) {
    case xlsx::CellKind::kNumber:
      if (c.number == 0 && std::signbit(c.number)) return CellValue::number(c.number);
      return number_value(c.number);
    case xlsx::CellKind::kDateTime: {
      const int64_t seconds = floor_div(c.ms, 1000);
      return CellValue::datetime(
          DateTime{seconds, static_cast<uint32_t>((c.ms - seconds * 1000) * 1'000'000)});
    }
    case xlsx::CellKind::kTime:
    case xlsx::CellKind::kDuration: {
      *date_like = true;
      char buf[64];
      return parse_value(xlsx::serial_text(c.kind, c.ms, buf));
    }
    case xlsx::CellKind::kBoolean:
      return CellValue::boolean(c.boolean);
    case xlsx::CellKind::kShared:
      return CellValue::text(shared.text(c.index));
    case xlsx::CellKind::kOwn:
      break;
  }
  return CellValue::text(cells.own_text(c));
}

bool fail(zip::FileError* error, std::string message) {
  error->os_error = 0;
  error->message = std::move(message);
  return false;
}

// The row and column layout of a sheet (its lock held exclusive). False with
// *error set when its column ranges spell out too many columns.
bool apply_layout(const xlsx::SheetLayout& layout, const std::string& name, SheetRecord& sheet,
                  zip::FileError* error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sheet.lock()) {
  sheet.default_height = layout.has_default_height ? layout.default_height : kExcelRowHeight;
  for (const xlsx::RowAttributes& r : layout.rows) {
    sheet.rows[r.row] = RowDimension{r.row, r.has_height ? r.height : sheet.default_height,
                                     r.hidden, r.collapsed, r.level};
  }
  // The default width is the one at least half the sheet's columns have
  // with nothing else said of them (the writer spells it out over every
  // column without a width of its own), else the sheet's own default.
  auto plain = [](const xlsx::ColumnRange& c) {
    return c.has_width && !c.hidden && !c.collapsed && c.level == 0;
  };
  absl::flat_hash_map<double, uint64_t> tally;  // columns by width
  for (const xlsx::ColumnRange& c : layout.columns) {
    if (plain(c)) tally[c.width] += uint64_t{c.last} - c.first + 1;
  }
  // Of widths as common as each other (ranges that overlap), the smallest.
  const auto most = std::max_element(tally.begin(), tally.end(), [](const auto& a, const auto& b) {
    return a.second < b.second || (a.second == b.second && a.first > b.first);
  });
  const bool has_default = most != tally.end() && most->second >= kMaxColumns / 2;
  const double default_file = has_default ? most->first : 0;
  sheet.default_width = has_default                ? column_width(default_file)
                        : layout.has_default_width ? column_width(layout.default_width)
                                                   : kExcelColumnWidth;
  uint64_t spelled = 0;
  for (const xlsx::ColumnRange& c : layout.columns) {
    if (!c.has_width && !c.hidden && !c.collapsed && c.level == 0) continue;
    if (plain(c) && c.width == default_file) continue;
    spelled += uint64_t{c.last} - c.first + 1;
    if (spelled > kMaxColumnsSpelled)
      return fail(error, "sheet '" + name + "': its column ranges overlap beyond reason");
    const double width = c.has_width ? column_width(c.width) : sheet.default_width;
    for (uint32_t col = c.first; col <= c.last; ++col) {
      const auto n = static_cast<uint16_t>(col);
      sheet.columns[n] = ColumnDimension{n, width, c.hidden, c.collapsed, c.level};
    }
  }
  return true;
}

// Reads sheet i of the file into a new sheet record. False with *error set.
bool read_book_sheet(OpenBook& file, size_t i, SheetRef* out, zip::FileError* error) {
  const xlsx::BookSheet& entry = file.book.sheets[i];
  SheetRef sheet = SheetRecord::create(entry.name, entry.state);
  WriteLock write(sheet->lock());
  xlsx::SheetLayout layout;
  std::vector<MergeRange> merges;
  std::vector<uint64_t> date_like;  // keys of the times of day and durations
  auto on_window = [&](xlsx::SheetCells& cells) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    sheet->cells.reserve(sheet->cells.size() + cells.cells.size());
    for (const xlsx::ParsedCell& c : cells.cells) {
      bool dated;
      CellValue value = book_value(c, cells, file.shared, &dated);
      sheet->cell(c.row, c.column, &value);
      if (dated) date_like.push_back(CellRecord::pack_key(c.row, c.column));
    }
    return true;
  };
  if (!file.read(i, on_window, &merges, error, &layout)) return false;
  for (uint64_t key : date_like) {
    CellRecord* c = sheet->find_cell(static_cast<uint32_t>(key >> 32), static_cast<uint16_t>(key));
    WriteLock cell(c->lock());
    c->set_data_type("d");
  }
  // A formula cell keeps its formula whatever its cached value (an empty
  // text or an error holds none: its cell is made here).
  std::string text;
  for (const xlsx::CellFormula& f : layout.formulas) {
    CellRecord* c = sheet->cell(f.row, f.column, nullptr);
    text.assign("=").append(layout.formula(f));
    WriteLock cell(c->lock());
    c->assign_formula(text);
  }
  sheet->merge_cells = std::move(merges);
  if (!apply_layout(layout, entry.name, *sheet, error)) return false;
  std::vector<xlsx::Note> notes;
  if (!xlsx::read_sheet_notes(file.archive, entry, &notes, error)) return false;
  sheet->comments.reserve(notes.size());
  for (xlsx::Note& n : notes) {
    sheet->comments.push_back(
        make_ref<CommentRecord>(n.row, n.column, std::move(n.author), std::move(n.text)));
  }
  *out = std::move(sheet);
  return true;
}

// Every worksheet of the file at `path`, in order, into *list (not shared
// yet). False with *error set.
bool read_whole_book(const std::string& path, SheetList& list, zip::FileError* error) {
  OpenBook file;
  if (!file.open(path, error)) return false;
  std::vector<SheetRef> sheets(file.book.sheets.size());
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (!read_book_sheet(file, i, &sheets[i], error)) return false;
  }
  WriteLock write(list.lock());
  list.sheets = std::move(sheets);
  return true;
}

constexpr const char* kPathParams[] = {"path"};
constexpr Signature kXlsxBook{"xlsx_book", kPathParams, 1};

PyObject* xlsx_book(std::string path) {
  SheetListRef list = make_ref<SheetList>();
  zip::FileError error;
  bool ok;
  {
    ReleaseGil nogil;
    ok = read_whole_book(path, *list, &error);
  }
  if (!ok) return file_failure(error, path);
  return new_book(std::move(list));
}

}  // namespace

MethodSpec xlsx_book_spec() {
  return {&kXlsxBook, kXlsxBook.name, as_cfunction(function<kXlsxBook, xlsx_book>),
          METH_FASTCALL | METH_KEYWORDS,
          "A Book of the worksheets of the .xlsx or .xlsm file at `path` (values,\n"
          "formulas, layout, merged ranges, comments), or the reason the file cannot be\n"
          "read, as a str."};
}

}  // namespace qm::py
