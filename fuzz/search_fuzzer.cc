// libFuzzer target: every pattern search, with its prefilters (required
// literals, top-level alternatives, anchored ends, the alphabet of a value
// kind), its pool and its snapshots, finds exactly what PCRE2 finds when it
// is run on the value text of every cell in order, with no prefilter.
//
// The input gives two patterns, a handful of value texts (parsed into values
// as the sheets do, so numbers, booleans and date-times come too) and a
// layout: the values repeated over a small sheet (search_fuzzer) or, built
// with QM_FUZZ_LARGE_SHEETS, over one large enough for the parallel scans
// (search_fuzzer_large), spread out, packed at the end or rare. Any
// difference aborts with both answers printed.
//
//   make fuzz-search FUZZ_TIME=3600
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pattern.h"
#include "core/pool.h"
#include "core/records.h"
#include "core/search.h"
#include "core/sheet.h"
#include "core/snapshot.h"
#include "core/value.h"

namespace qm {
namespace {

#ifdef QM_FUZZ_LARGE_SHEETS
constexpr bool kLargeSheets = true;
#else
constexpr bool kLargeSheets = false;
#endif

std::string text_of(const CellRecord* c) {
  std::shared_lock read(c->lock());
  return value_text_string(c->value());
}

[[noreturn]] void differ(const char* search, std::string_view pattern, size_t got, size_t want) {
  std::fprintf(stderr, "%s(\"%.*s\"): %zu hits, plain PCRE2 %zu\n", search,
               static_cast<int>(pattern.size()), pattern.data(), got, want);
  std::abort();
}

// The plain scan: one PCRE2 match per cell, in order; nullopt when the
// pattern does not compile.
std::optional<std::vector<bool>> plain_matches(std::string_view pattern,
                                               const std::vector<std::string>& texts) {
  Result<Pattern> p = Pattern::compile(pattern, true);
  if (!p.ok()) return std::nullopt;
  Pattern::Matcher m = p->matcher();
  std::vector<bool> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(m.matches(t));
  return out;
}

template <class Hits>
std::vector<const CellRecord*> as_records(const Hits& hits) {
  std::vector<const CellRecord*> out;
  for (const auto& h : hits) {
    if constexpr (std::is_pointer_v<std::decay_t<decltype(h)>>) {
      out.push_back(h);
    } else {
      out.push_back(h.get());
    }
  }
  return out;
}

void check(const char* search, std::string_view pattern,
           const std::vector<const CellRecord*>& got, const std::vector<const CellRecord*>& want) {
  if (got != want) differ(search, pattern, got.size(), want.size());
}

template <class T>
const T& ok(const Result<T>& r, const char* search, std::string_view pattern) {
  if (!r.ok()) differ(search, pattern, 0, 1);  // compiled for the reference, not here
  return *r;
}

// A text made of the pattern's literal characters, some in the other case
// or as their caseless partner outside ASCII (the Kelvin sign for k, the long
// s for s), as `choice` picks: the texts that a prefilter with a wrong
// literal or a wrong case rule would lose. Syntax characters are left out.
std::string echo(std::string_view pattern, uint32_t choice) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\' && i + 1 < pattern.size()) {
      c = static_cast<unsigned char>(pattern[++i]);
      if (!std::isalnum(c)) out.push_back(static_cast<char>(c));  // escaped punctuation
      continue;
    }
    if (std::strchr("()[]{}|^$.*+?", c) != nullptr) continue;
    unsigned pick = (choice >> (2 * (i % 16))) & 3;
    if ((c | 0x20) == 'k' && pick == 3) {
      out += "\xE2\x84\xAA";
    } else if ((c | 0x20) == 's' && pick == 3) {
      out += "\xC5\xBF";
    } else if (std::isalpha(c) && pick >= 2) {
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void run(FuzzedDataProvider& in) {
  const std::string pattern = in.ConsumeRandomLengthString(48);
  const std::string after = in.ConsumeRandomLengthString(24);
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  const uint16_t col_stop = in.ConsumeIntegralInRange<uint16_t>(0, 8);
  const uint32_t row_stop = in.ConsumeIntegralInRange<uint32_t>(0, 900);
  // Values: fuzzed texts, and echoes of the patterns between fuzzed texts,
  // each parsed as the sheets parse what they are given.
  std::vector<CellValue> pool;
  while (pool.size() < 12 && in.remaining_bytes() > 0) {
    uint8_t kind = in.ConsumeIntegral<uint8_t>();
    std::string text = in.ConsumeRandomLengthString(20);
    if (kind & 1) {
      uint32_t choice = in.ConsumeIntegral<uint32_t>();
      text = text.substr(0, kind >> 5) + echo((kind & 2) ? after : pattern, choice) +
             text.substr(std::min<size_t>(text.size(), kind >> 5));
    }
    pool.push_back(parse_value(text));
  }
  if (pool.size() < 2) return;

  // The small sheets run fast and meet every prefilter; the large ones (the
  // _large target) reach the parallel scans, several snapshot pieces and long
  // dense stretches, at a few inputs a second.
  const size_t n = kLargeSheets ? 2100 + (shape >> 6) * 800 : 1 + (shape >> 2) % 40;
  // A small sheet is searched on this thread alone (as the searches would
  // anyway), so that no input waits for a worker to wake.
  std::optional<pool::WorkerLimit> serial;
  if (n < pool::kSerialScanLimit) serial.emplace(1);
  const uint16_t width = static_cast<uint16_t>(1 + (shape >> 5) % 4);
  const int layout = (shape >> 3) % 3;
  SheetRef sheet = SheetRecord::create("S", "visible");
  {
    std::unique_lock write(sheet->lock());
    for (size_t i = 0; i < n; ++i) {
      size_t k = layout == 0   ? (i * 7 + i / 5) % pool.size()
                 : layout == 1 ? (i + 40 < n ? 0 : 1 + i % (pool.size() - 1))
                               : (i % 997 == 13 ? 1 + i % (pool.size() - 1) : 0);
      CellValue v = pool[k];
      sheet->cell(static_cast<uint32_t>(1 + i / width), static_cast<uint16_t>(1 + i % width), &v);
    }
  }
  std::shared_lock read(sheet->lock());
  std::vector<CellRef> cells = sheet->cells.sorted();  // reading order
  std::vector<std::string> texts;
  for (const CellRef& c : cells) texts.push_back(text_of(c.get()));

  std::optional<std::vector<bool>> m = plain_matches(pattern, texts);
  std::optional<std::vector<bool>> a = plain_matches(after, texts);
  std::shared_ptr<const SheetSnapshot> snap = sheet->search_snapshot();
  CellView seq(cells);
  if (!m) {
    if (find_cells_by_regex(pattern, seq).ok() || find_cells_by_regex(pattern, *snap).ok())
      differ("compile", pattern, 1, 0);
    return;
  }
  std::vector<const CellRecord*> hits, by_rows, by_cols;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!(*m)[i]) continue;
    hits.push_back(cells[i].get());
    if (cells[i]->column() <= col_stop) by_rows.push_back(cells[i].get());
    if (cells[i]->row() <= row_stop) by_cols.push_back(cells[i].get());
  }
  const CellRecord* first = hits.empty() ? nullptr : hits.front();

  // Over the sequence (the module functions' path).
  check("sequence find_cells_by_regex", pattern,
        as_records(ok(find_cells_by_regex(pattern, seq), "sequence", pattern)), hits);
  CellHit seq_first = ok(find_cell_by_regex(pattern, seq), "sequence first", pattern);
  if ((seq_first ? *seq_first : nullptr) != first)
    differ("sequence find_cell_by_regex", pattern, seq_first != nullptr, first != nullptr);
  check("sequence find_cells_for_rows_by_regex", pattern,
        as_records(ok(find_cells_for_rows_by_regex(pattern, col_stop, seq), "rows", pattern)),
        by_rows);
  check("sequence find_cells_for_cols_by_regex", pattern,
        as_records(ok(find_cells_for_cols_by_regex(pattern, row_stop, seq), "cols", pattern)),
        by_cols);

  // Over the snapshot (the sheets' path), counted and uncounted hits.
  check("snapshot find_cells_by_regex", pattern,
        as_records(ok(find_cells_by_regex(pattern, *snap), "snapshot", pattern)), hits);
  check("snapshot find_cells_by_regex (records)", pattern,
        as_records(ok(find_cells_by_regex<CellRecord*>(pattern, *snap), "snapshot", pattern)),
        hits);
  if (ok(find_cell_by_regex(pattern, *snap), "snapshot first", pattern) != first)
    differ("snapshot find_cell_by_regex", pattern, 0, first != nullptr);
  check("snapshot find_cells_for_rows_by_regex", pattern,
        as_records(ok(find_cells_for_rows_by_regex(pattern, col_stop, *snap), "rows", pattern)),
        by_rows);
  check("snapshot find_cells_for_cols_by_regex", pattern,
        as_records(ok(find_cells_for_cols_by_regex(pattern, row_stop, *snap), "cols", pattern)),
        by_cols);

  // The snapshot of a sheet that never changes (a finder's), holding no
  // references of its own.
  std::vector<uint64_t> keys;
  std::vector<CellRecord*> raw;
  for (const CellRef& c : cells) {
    keys.push_back(c->key());
    raw.push_back(c.get());
  }
  std::shared_ptr<const SheetSnapshot> frozen = SheetSnapshot::build(keys, raw, snap->epoch());
  check("frozen snapshot find_cells_by_regex", pattern,
        as_records(ok(find_cells_by_regex<CellRecord*>(pattern, *frozen), "frozen", pattern)),
        hits);

  // A snapshot of values alone (a file's cells).
  SheetSnapshot::Builder builder;
  for (const CellRef& c : cells) {
    std::shared_lock cell(c->lock());
    builder.add(c->row(), c->column(), c->value());
  }
  std::shared_ptr<const SheetSnapshot> built = builder.finish();
  std::vector<const CellRecord*> positions;
  Result<std::vector<size_t>> found = find_positions_by_regex(pattern, *built);
  for (size_t i : ok(found, "positions", pattern)) positions.push_back(cells[i].get());
  check("find_positions_by_regex", pattern, positions, hits);

  // The anchor scan and its band.
  if (!a) return;
  std::vector<const CellRecord*> markers;
  bool open = false;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!open && (*m)[i]) {
      markers.push_back(cells[i].get());
      open = true;
    } else if (open && (*a)[i]) {
      markers.push_back(cells[i].get());
      open = false;
    }
  }
  check("find_cells_multi_regex", pattern,
        as_records(ok(find_cells_multi_regex(pattern, after, seq), "multi", pattern)), markers);
  std::vector<const CellRecord*> band;
  if (!markers.empty()) {
    uint32_t low = markers[0]->row();
    uint32_t high = markers.size() > 1 ? markers[1]->row() : UINT32_MAX;
    for (const CellRef& c : cells)
      if (low <= c->row() && c->row() <= high) band.push_back(c.get());
  }
  check("find_cells_between_regex", pattern,
        as_records(ok(find_cells_between_regex(pattern, after, seq), "between", pattern)), band);
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  qm::run(in);
  return 0;
}
