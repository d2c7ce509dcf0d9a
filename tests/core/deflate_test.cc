// The .xlsx writer's deflated rows: blocks compressed on helper threads (or
// on the writing thread) join into one deflate stream that gives back the
// rows exactly, and a sheet's zip member built around them reads back with
// its checksum.
#include "xlsx/deflate.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/zip_archive.h"

extern "C" {
#include "xlsxwriter/third_party/zip.h"
}

namespace qm::xlsx {
namespace {

constexpr int kLevel = 5;

// Row-like text from a few words, so that matches reach back across blocks.
std::string rows_text(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"<row r=\"", "\"><c r=\"A", "\" t=\"inlineStr\"><is><t>item ",
                                       "</t></is></c>", "<v>", "</v></c>", "</row>"};
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < n) {
    out += kWords[random() % 7];
    out += std::to_string(random() % 100000);
  }
  out.resize(n);
  return out;
}

// Inflates a raw deflate stream that may end without a final block.
std::string inflate_raw(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out;
  std::vector<unsigned char> buffer(1 << 20);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    const bool all_read = z.avail_in == 0 && (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_out != 0));
    if (rc == Z_STREAM_END || all_read) break;
    if (rc != Z_OK) {
      ADD_FAILURE() << "inflate: " << rc;
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

std::string read_from(std::FILE* f, long at) {
  std::fflush(f);
  std::fseek(f, 0, SEEK_END);
  const long end = std::ftell(f);
  std::string out(static_cast<std::size_t>(end - at), '\0');
  std::fseek(f, at, SEEK_SET);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  return out;
}

// Appends blocks of the given sizes to a writer whose file already holds a
// few bytes; returns the text handed over, and the compressed rows in `compressed`.
std::string write_blocks(const std::vector<std::size_t>& sizes, unsigned seed, std::string& compressed) {
  std::FILE* f = std::tmpfile();
  std::fputs("before", f);
  std::string all;
  {
    DeflatedRows rows(f, kLevel);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string block = rows_text(sizes[i], seed + static_cast<unsigned>(i));
      all += block;
      EXPECT_TRUE(rows.append(block));
      EXPECT_TRUE(block.empty());
    }
    EXPECT_TRUE(rows.finish());
  }
  compressed = read_from(f, 6);
  std::fclose(f);
  return all;
}

class DeflatedRowsJoin : public testing::TestWithParam<std::vector<std::size_t>> {};

TEST_P(DeflatedRowsJoin, InflatesToTheTextHandedOver) {
  std::string compressed;
  const std::string all = write_blocks(GetParam(), 7, compressed);
  EXPECT_EQ(inflate_raw(compressed), all);
  if (!all.empty()) {
    EXPECT_LT(compressed.size(), all.size() / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, DeflatedRowsJoin,
    testing::Values(
        // Nothing at all, and blocks shorter than the 32 KiB window (the dictionary of
        // the next block then reaches into the one before).
        std::vector<std::size_t>{}, std::vector<std::size_t>{0, 100, 5, 20000, 70000},
        // More full blocks than are ever in flight: the writing thread compresses too.
        std::vector<std::size_t>(9, std::size_t{1} << 20),
        std::vector<std::size_t>{(1 << 20) + 7, 10, 40000, 3 << 20, 32768, 1}));

TEST(DeflatedRows, WritersAtOnceEachGetTheirOwnStream) {
  constexpr int kWriters = 3;
  std::vector<std::string> texts(kWriters), compressed(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      texts[w] = write_blocks(std::vector<std::size_t>(6, (1 << 20) + 1000 * w), 100 * w, compressed[w]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(inflate_raw(compressed[w]), texts[w]) << w;
}

TEST(DeflatedRows, AWriterDroppedMidwayLeavesTheNextOneWhole) {
  std::FILE* f = std::tmpfile();
  {
    DeflatedRows rows(f, kLevel);
    for (int i = 0; i < 6; ++i) {
      std::string block = rows_text(1 << 20, i);
      ASSERT_TRUE(rows.append(block));
    }
  }  // no finish: an error elsewhere ended the sheet
  std::fclose(f);
  std::string compressed;
  const std::string all = write_blocks(std::vector<std::size_t>(5, 1 << 20), 3, compressed);
  EXPECT_EQ(inflate_raw(compressed), all);
}

TEST(DeflatedRows, AFileThatCannotBeWrittenFailsTheFinish) {
  std::FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  DeflatedRows rows(f, kLevel);
  std::string block = rows_text(3 << 20, 1);
  rows.append(block);
  errno = 0;
  EXPECT_FALSE(rows.finish());
  EXPECT_NE(errno, 0);
  std::fclose(f);
}

TEST(DeflatedRows, AZipMemberAroundTheRowsReadsBackWithItsChecksum) {
  // The sheet's XML without its rows, the rows going where <sheetData> opens;
  // both parts larger than one read of them.
  const std::string head = "<worksheet><cols>" + rows_text(1'500'000, 11) + "</cols><sheetData>";
  const std::string tail = "</sheetData><mergeCells>" + rows_text(1'200'000, 12) + "</mergeCells></worksheet>";
  std::FILE* row_file = std::tmpfile();
  DeflatedRows rows(row_file, kLevel);
  std::string body;
  for (std::size_t n : {std::size_t{1} << 20, std::size_t{300000}, std::size_t{1} << 20}) {
    std::string block = rows_text(n, static_cast<unsigned>(n));
    body += block;
    ASSERT_TRUE(rows.append(block));
  }
  ASSERT_TRUE(rows.finish());
  std::FILE* xml = std::tmpfile();
  std::fwrite(head.data(), 1, head.size(), xml);
  std::fwrite(tail.data(), 1, tail.size(), xml);

  char path[] = "/tmp/deflate_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  zipFile zf = zipOpen64(path, APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  zip_fileinfo info{};
  EXPECT_EQ(DeflatedRows::zip_member(&rows, zf, "xl/worksheets/sheet1.xml", &info, 1, xml,
                                     static_cast<long>(head.size())),
            ZIP_OK);
  EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
  std::fclose(xml);
  std::fclose(row_file);

  zip::Archive archive;
  zip::FileError error;
  ASSERT_TRUE(archive.open(path, &error)) << error.message;
  const zip::Entry* entry = archive.find("xl/worksheets/sheet1.xml");
  ASSERT_NE(entry, nullptr);
  const std::string whole = head + body + tail;
  EXPECT_EQ(entry->size, whole.size());
  EXPECT_EQ(entry->crc32, crc32(0, reinterpret_cast<const Bytef*>(whole.data()), static_cast<uInt>(whole.size())));
  std::string read;
  ASSERT_TRUE(archive.read_all(*entry, uint64_t{1} << 30, &read, &error)) << error.message;
  EXPECT_EQ(read, whole);
  unlink(path);
}

}  // namespace
}  // namespace qm::xlsx
