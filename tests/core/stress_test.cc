// Concurrent readers and writers of one sheet and of its records, in the
// shapes the bindings produce when Python threads share a workbook: a writer
// adding cells under the sheet lock (Sheet.cell), a writer rewriting records
// through their own lock only (a Cell handle's setters), and readers that
// search the sheet's table on the pool - first-match searches with several
// hits, so workers cancel one another - and write the JSON document.
// `make tsan-test` runs this under ThreadSanitizer, `make asan-test` under
// AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/pool.h"
#include "core/search.h"
#include "core/sheet.h"
#include "core/value.h"

namespace qm {
namespace {

constexpr uint32_t kRows = 3 * pool::kPieceSize;  // several pieces: the searches use the pool
constexpr uint32_t kEditStep = 7;                  // rows 1, 8, 15, ... get rewritten
const char* const kEdited[] = {"item edited", "item again"};

std::string value_of(const CellRecord& c) {
  ReadLock read(c.lock());
  ValueTextBuffer buf;
  return std::string(value_text(c.value(), buf));
}

TEST(SheetStressTest, ReadersSearchWhileWritersFillAndEdit) {
  SheetListRef list = make_ref<SheetList>();
  SheetRef sheet = SheetRecord::create("S", "visible");
  {
    WriteLock w(list->lock());
    list->sheets.push_back(sheet);
  }
  std::vector<CellRef> edited;
  {
    WriteLock w(sheet->lock());
    for (uint32_t r = 1; r <= kRows; ++r) {
      CellValue v = CellValue::text("item " + std::to_string(r));
      CellRecord* c = sheet->cell(r, 1, &v);
      if (r % kEditStep == 1) edited.push_back(CellRef::share(c));
    }
  }
  // Two rows that are never rewritten, one near each end of the column.
  const uint32_t first_target = 2, last_target = kRows - 1;
  ASSERT_NE(last_target % kEditStep, 1u);
  const std::string targets =
      "^item (?:" + std::to_string(first_target) + "|" + std::to_string(last_target) + ")$";

  std::atomic<bool> filled{false};
  std::atomic<bool> stop{false};
  std::thread filler([&] {
    for (uint32_t r = 1; r <= kRows; ++r) {
      WriteLock w(sheet->lock());
      CellValue v = CellValue::number(r + 0.5);
      sheet->cell(r, 2, &v);
    }
    filled = true;
  });
  std::thread editor([&] {
    size_t k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      for (const CellRef& c : edited) {
        WriteLock w(c->lock());
        c->assign_value(CellValue::text(kEdited[k++ % 2]));
      }
    }
  });

  auto reader = [&] {
    size_t numbers_seen = 0;
    for (int round = 0; round < 12 || !filled.load(); ++round) {
      {
        ReadLock read(sheet->lock());
        std::vector<CellRecord*> view = sheet->cells.storage_view();

        // First match among two hits in different pieces: either may come
        // first in storage order, nothing else may.
        Result<CellHit> hit = find_cell_by_regex(targets, view);
        ASSERT_TRUE(hit.ok());
        ASSERT_NE(*hit, nullptr);
        std::string found = value_of(***hit);
        EXPECT_TRUE(found == "item " + std::to_string(first_target) ||
                    found == "item " + std::to_string(last_target))
            << found;

        // Rewritten records show one of their values, never a torn one.
        Result<std::vector<CellRef>> rewritten =
            find_cells_by_regex("^item (?:edited|again)$", view);
        ASSERT_TRUE(rewritten.ok());
        EXPECT_LE(rewritten->size(), edited.size());
        for (const CellRef& c : *rewritten) {
          std::string v = value_of(*c);
          EXPECT_TRUE(v == kEdited[0] || v == kEdited[1]) << v;
        }

        // Column 2 only grows.
        size_t numbers = find_cells_range_cols(2, 2, view).size();
        EXPECT_GE(numbers, numbers_seen);
        numbers_seen = numbers;
      }
      if (round % 4 == 0) {
        ReadLock read(list->lock());
        ASSERT_TRUE(write_document(list->sheets).ok());
      }
    }
  };
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  filler.join();
  stop = true;
  editor.join();

  ReadLock read(list->lock());
  Result<std::string> doc = write_document(list->sheets);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->find("\"value\":\"item edited\"") != std::string::npos ||
              doc->find("\"value\":\"item again\"") != std::string::npos);
  ReadLock sheet_read(sheet->lock());
  EXPECT_EQ(sheet->cells.size(), 2u * kRows);
}

}  // namespace
}  // namespace qm
