// member_tail, member_bytes and member_head: the end of an archive member
// from a marker on, all of it, or its first bytes, read from a file piece by
// piece, and nothing at all
// (nullopt) for a member that does not inflate to the size and CRC-32 its
// archive promises.
#include "core/zip_tail.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qm {
namespace {

// A raw deflate stream of text (no zlib header), as a zip member stores it.
std::string deflate_raw(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t crc_of(const std::string& text) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// A file holding `prefix` junk bytes, then the member's stored data, then junk
// again (what surrounds a member in an archive).
class ArchiveFile {
 public:
  ArchiveFile(const std::string& stored, size_t prefix) {
    char name[] = "/tmp/zip_tail_testXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    std::string bytes = std::string(prefix, 'P') + stored + "PK trailing directory";
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~ArchiveFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Cells, then the merged ranges at the end, as a sheet's XML has them.
std::string sheet_xml(size_t cells, const std::string& end) {
  std::string xml = "<worksheet><sheetData>";
  for (size_t i = 0; i < cells; ++i)
    xml += "<c r=\"A" + std::to_string(i + 1) + "\"><v>" + std::to_string(i * 7) + "</v></c>";
  return xml + "</sheetData>" + end + "</worksheet>";
}

struct TailCase {
  const char* name;
  size_t cells;     // enough to span several pieces of the reader
  std::string end;  // what follows the cells
  bool deflated;
};

class MemberTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(MemberTailTest, GivesEverythingFromTheMarkerOn) {
  const TailCase& c = GetParam();
  std::string xml = sheet_xml(c.cells, c.end);
  std::string stored = c.deflated ? deflate_raw(xml) : xml;
  ArchiveFile file(stored, 77);
  ZipMember m{77, stored.size(), xml.size(), crc_of(xml), c.deflated};
  std::optional<std::string> tail = member_tail(file.path(), m, "<mergeCells");
  ASSERT_TRUE(tail.has_value());
  size_t at = xml.find("<mergeCells");
  EXPECT_EQ(*tail, at == std::string::npos ? "" : xml.substr(at));
  EXPECT_EQ(member_bytes(file.path(), m), xml);
  // Heads: the first bytes, however the size falls against the pieces.
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{16 * 1024}, size_t{300 * 1024},
                      xml.size(), xml.size() + 1}) {
    std::optional<std::string> head = member_head(file.path(), m, size);
    ASSERT_TRUE(head.has_value()) << size;
    EXPECT_EQ(*head, xml.substr(0, size)) << size;
  }
  EXPECT_FALSE(member_head(file.path() + ".missing", m, 100).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Members, MemberTailTest,
    ::testing::Values(
        TailCase{"small", 3, "<mergeCells count=\"1\"><mergeCell ref=\"A1:B2\"/></mergeCells>", true},
        TailCase{"many_pieces", 60000, "<mergeCells count=\"1\"><mergeCell ref=\"A1:B2\"/></mergeCells>",
                 true},
        TailCase{"no_merges", 60000, "<pageMargins left=\"0.7\"/>", true},
        TailCase{"stored", 60000, "<mergeCells><mergeCell ref=\"C3:C9\"/></mergeCells>", false},
        TailCase{"escaped_name_is_not_the_marker", 10,
                 "<c><is><t>&lt;mergeCells</t></is></c><mergeCells/>", true}),
    [](const ::testing::TestParamInfo<TailCase>& p) { return std::string(p.param.name); });

TEST(MemberTail, FindsAMarkerCutBetweenTwoPieces) {
  // The reader takes 256 KiB at a time: put the marker across that boundary
  // of the stored (not inflated) member, and of the inflated one.
  for (size_t before : {size_t{256 * 1024 - 5}, size_t{256 * 1024 - 1}, size_t{256 * 1024}}) {
    std::string xml = std::string(before, 'x') + "<mergeCells><mergeCell ref=\"A1\"/>";
    for (bool deflated : {false, true}) {
      std::string stored = deflated ? deflate_raw(xml) : xml;
      ArchiveFile file(stored, 0);
      std::optional<std::string> tail =
          member_tail(file.path(), {0, stored.size(), xml.size(), crc_of(xml), deflated},
                      "<mergeCells");
      ASSERT_TRUE(tail.has_value()) << before << " " << deflated;
      EXPECT_EQ(*tail, "<mergeCells><mergeCell ref=\"A1\"/>") << before << " " << deflated;
    }
  }
}

TEST(MemberTail, RefusesWhatDoesNotReadAsPromised) {
  std::string xml = sheet_xml(20000, "<mergeCells><mergeCell ref=\"A1:B2\"/></mergeCells>");
  std::string stored = deflate_raw(xml);
  ArchiveFile file(stored, 10);
  const ZipMember good{10, stored.size(), xml.size(), crc_of(xml), true};
  ASSERT_TRUE(member_tail(file.path(), good, "<mergeCells").has_value());

  ZipMember wrong_crc = good;
  wrong_crc.crc32 ^= 1;
  ZipMember wrong_size = good;
  wrong_size.size += 1;
  ZipMember short_size = good;  // more bytes come than were promised
  short_size.size -= 1;
  ZipMember truncated = good;
  truncated.compressed_size = stored.size() / 2;
  ZipMember shifted = good;  // the data read from the wrong place is no deflate stream
  shifted.data_offset = 3;
  ZipMember past_the_end = good;
  past_the_end.data_offset = 1 << 30;
  for (const ZipMember& m :
       {wrong_crc, wrong_size, short_size, truncated, shifted, past_the_end}) {
    EXPECT_FALSE(member_tail(file.path(), m, "<mergeCells").has_value()) << m.data_offset;
    EXPECT_FALSE(member_bytes(file.path(), m).has_value()) << m.data_offset;
  }
  EXPECT_EQ(member_bytes(file.path(), good), xml);
  EXPECT_FALSE(member_tail(file.path() + ".missing", good, "<mergeCells").has_value());
  EXPECT_FALSE(member_bytes(file.path() + ".missing", good).has_value());
  EXPECT_FALSE(member_tail(file.path(), good, "").has_value());
}

}  // namespace
}  // namespace qm
