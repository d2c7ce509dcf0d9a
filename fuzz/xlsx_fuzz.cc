// libFuzzer target for the .xlsx reader: the archive reader (central
// directory, members inflated window by window), the workbook's parts and the
// sheet scanner fed in windows of odd sizes. Any input must give a value or
// an error, within the sanitizers' eyes: no crash, no leak, no read out of
// bounds, no allocation sized by what the input claims.
//
// The first byte picks what the rest is: an archive (most inputs, and the
// seeds: real workbooks), or a sheet's XML (its cells, or its cells, layout
// and formulas), shared strings, styles or comments given straight to their
// readers. Archives are read as read_book reads them every other sheet.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/xlsx_read.h"
#include "core/zip_archive.h"

namespace {

using namespace qm;

void read_archive(std::string_view bytes) {
  const int fd = memfd_create("xlsx_fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    zip::Archive archive;
    zip::FileError error;
    xlsx::Book book;
    xlsx::SharedTexts shared;
    xlsx::NumberStyles styles;
    if (archive.open("/proc/self/fd/" + std::to_string(fd), &error) &&
        xlsx::read_book(archive, &book, &error) &&
        xlsx::read_book_parts(archive, book, &shared, &styles, &error)) {
      for (size_t i = 0; i < book.sheets.size(); ++i) {
        const xlsx::BookSheet& sheet = book.sheets[i];
        const zip::Entry* entry = archive.find(sheet.part);
        if (entry == nullptr) continue;
        std::vector<MergeRange> merges;
        xlsx::SheetLayout layout;
        size_t cells = 0;
        // Small windows: every cut an element can suffer.
        xlsx::read_sheet(
            archive, *entry, sheet.name, shared, styles, 4096,
            [&](xlsx::SheetCells& window) {
              cells += window.cells.size();
              return cells < 1'000'000;
            },
            &merges, &error, i % 2 == 0 ? &layout : nullptr);
        std::vector<xlsx::Note> notes;
        xlsx::read_sheet_notes(archive, sheet, &notes, &error);
      }
    }
  }
  close(fd);
}

void read_sheet_xml(std::string_view xml, size_t window, bool with_layout) {
  xlsx::SharedTexts shared;
  shared.add("shared");
  xlsx::NumberStyles styles{xlsx::NumberFormat::kPlain, xlsx::NumberFormat::kDateTime,
                            xlsx::NumberFormat::kDateTime1904, xlsx::NumberFormat::kDuration};
  xlsx::SheetReader reader(shared, styles);
  xlsx::SheetLayout layout;
  if (with_layout) reader.collect(&layout);
  std::string buffer;
  xlsx::PartError error;
  for (size_t at = 0;;) {
    buffer.append(xml.substr(at, window));
    at = std::min(xml.size(), at + window);
    const bool last = at == xml.size();
    xlsx::SheetCells cells;
    size_t consumed = 0;
    if (!reader.scan(buffer, last, &cells, &consumed, &error)) return;
    for (const xlsx::ParsedCell& c : cells.cells) {
      if (c.kind == xlsx::CellKind::kOwn) (void)cells.own_text(c);
      if (c.kind == xlsx::CellKind::kShared && c.index >= shared.size()) __builtin_trap();
    }
    buffer.erase(0, consumed);
    if (last) break;
  }
  for (const xlsx::CellFormula& f : layout.formulas) (void)layout.formula(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Archives keep their first byte: a real workbook starts with "PK".
  const int mode = data[0] == 'P' ? 4 : data[0] % 8;
  switch (mode) {
    case 0: read_sheet_xml(rest, 1 + data[0] / 8, data[0] & 8); break;
    case 1: read_sheet_xml(rest, rest.size() + 1, data[0] & 8); break;
    case 2: {
      xlsx::SharedTexts shared;
      xlsx::PartError error;
      xlsx::read_shared_texts(rest, &shared, &error);
      break;
    }
    case 3: {
      xlsx::NumberStyles styles;
      xlsx::PartError error;
      xlsx::read_number_styles(rest, true, &styles, &error);
      break;
    }
    case 5: {
      std::vector<xlsx::Note> notes;
      xlsx::PartError error;
      xlsx::read_notes(rest, &notes, &error);
      break;
    }
    default:
      read_archive(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
