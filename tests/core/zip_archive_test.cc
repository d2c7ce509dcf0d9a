// zip::Archive and zip::MemberStream: members read back exactly, window by
// window; every lie an archive can tell (sizes, counts, offsets, CRC-32,
// encryption) answered with a one-line error, never a crash or an
// allocation sized by the lie.
#include "core/zip_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qm::zip {
namespace {

// Compresses to a raw deflate stream: the negative window bits drop the zlib header and trailer,
// as zip method 8 expects. The buffer is sized by deflateBound, so one Z_FINISH call holds all
// output, which is then trimmed to total_out.
std::string deflate_raw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Appends the low 16 bits of v in little-endian order, as zip header fields are laid out; put32
// writes the low half first, so 0x04034b50 becomes the bytes 50 4b 03 04.
void put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string* s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// One member as written: what the headers claim may differ from the data.
struct Member {
  std::string name, data;
  // When false the member is stored unchanged and written with method 0.
  bool deflated = true;
  // Written to the general purpose flag field; flags 1 sets bit 0, the zip encryption bit, which
  // the encrypted member case relies on.
  uint16_t flags = 0;
  int64_t size_delta = 0;  // added to the declared size
  uint32_t crc_xor = 0;    // flips bits of the declared CRC-32
  uint32_t declared_size = 0;  // when not 0: the declared size
};

// Builds a zip in memory. Each member's local header and stored bytes go to `out`, while its
// central entry builds up in `directory`. The directory is then appended, followed by an end
// record pointing at it. count_delta skews only the two counts in that end record.
std::string archive_of(const std::vector<Member>& members, int count_delta = 0) {
  std::string out, directory;
  for (const Member& m : members) {
    // The CRC is always taken over the uncompressed data, and the compressed size is always true.
    // Only the CRC and the uncompressed size can lie.
    const std::string stored = m.deflated ? deflate_raw(m.data) : m.data;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    // declared_size overrides size_delta. With xml_of(5000), size_delta -1 declares 4999 and 9
    // declares 5009.
    const uint32_t size = m.declared_size ? m.declared_size
                                          : static_cast<uint32_t>(
                                                static_cast<int64_t>(m.data.size()) + m.size_delta);
    // Taken before the local header is appended, so the central entry points at that header.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // The central form adds a version-made-by field first and, after the extra length, comment
    // length, disk number, attributes and the local offset. Both forms write zero time and date.
    auto header = [&](std::string* s, bool central) {
      put32(s, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(s, 20);
      put16(s, 20);
      put16(s, m.flags);
      put16(s, m.deflated ? 8 : 0);
      put32(s, 0);
      put32(s, crc ^ m.crc_xor);
      put32(s, static_cast<uint32_t>(stored.size()));
      put32(s, size);
      put16(s, static_cast<uint32_t>(m.name.size()));
      put16(s, 0);
      if (central) {
        put16(s, 0);
        put16(s, 0);
        put16(s, 0);
        put32(s, 0);
        put32(s, offset);
      }
      s->append(m.name);
    };
    header(&out, false);
    out.append(stored);
    header(&directory, true);
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out.append(directory);
  put32(&out, 0x06054b50);
  put16(&out, 0);
  put16(&out, 0);
  // With one member and count_delta 60000, both counts say 60001 while the directory holds a
  // single entry.
  const auto count = static_cast<uint32_t>(static_cast<int>(members.size()) + count_delta);
  put16(&out, count);
  put16(&out, count);
  put32(&out, static_cast<uint32_t>(directory.size()));
  put32(&out, cd_offset);
  // A zero comment length makes the end record exactly the last 22 bytes.
  put16(&out, 0);
  return out;
}

class TempFile {
 public:
  // mkstemp rewrites the XXXXXX in `name` in place, so path_ holds the created file's path, which
  // the destructor removes.
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/zip_archive_testXXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads every member of the file, whole (window 0: read_all, which takes
// a member that fits its window in one piece) or `window` bytes at a time
// (a stream); the first error's message, or "".
std::string read_everything(const std::string& bytes, std::vector<std::string>* contents = nullptr,
                            size_t window = 0) {
  // Declared before `archive`, so the file outlives it.
  TempFile file(bytes);
  Archive archive;
  FileError error;
  if (!archive.open(file.path(), &error)) return error.message;
  for (const Entry& e : archive.entries()) {
    std::string data;
    if (window == 0) {
      // The 1 GiB limit is far above every member in these tests.
      if (!archive.read_all(e, uint64_t{1} << 30, &data, &error)) return error.message;
    } else {
      MemberStream stream(archive, e);
      Step step;
      // next appends to `data` on each call; the loop ends on kEnd or kError.
      while ((step = stream.next(&data, window, &error)) == Step::kMore) {
      }
      if (step == Step::kError) return error.message;
    }
    // Reached only for members read without error, so `contents` holds a prefix of the entries.
    if (contents) contents->push_back(data);
  }
  return "";
}

// Whole members, and streams of windows smaller than any member here.
constexpr size_t kWindows[] = {0, 1000};

// Repeats cell-like XML until it reaches n bytes, then cuts it to exactly n; the first piece is <c
// r="A0"><v>0</v></c>. The repetition compresses well.
std::string xml_of(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "<c r=\"A" + std::to_string(i) + "\"><v>" +
                                              std::to_string(i * 7 % 1000) + "</v></c>";
  s.resize(n);
  return s;
}

TEST(ZipArchive, MembersReadBackExactlyWholeAndWindowByWindow) {
  // 3 << 20 is 3145728 bytes.
  const std::string big = xml_of(3 << 20);
  // A stored member beyond kInMemory: the file is read piece by piece, not
  // whole (the small archives of the other tests are).
  const std::string stored = xml_of(kInMemory + 1000);
  // The initializers fill name, data, deflated, flags, size_delta, crc_xor and declared_size in
  // that order; false marks a stored member.
  const std::string bytes =
      archive_of({{"a.xml", "<a/>"}, {"empty", "", false}, {"stored.xml", stored, false},
                  {"xl/worksheets/sheet1.xml", big}});
  std::vector<std::string> contents;
  ASSERT_EQ(read_everything(bytes, &contents), "");
  EXPECT_EQ(contents, (std::vector<std::string>{"<a/>", "", stored, big}));

  TempFile file(bytes);
  Archive archive;
  FileError error;
  ASSERT_TRUE(archive.open(file.path(), &error));
  // The name is given in different case from the one written.
  ASSERT_NE(archive.find("XL/Worksheets/SHEET1.xml"), nullptr);  // part names ignore case
  EXPECT_EQ(archive.find("missing"), nullptr);
  for (size_t window : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
    MemberStream stream(archive, *archive.find("xl/worksheets/sheet1.xml"));
    std::string got;
    size_t calls = 0;
    Step step;
    while ((step = stream.next(&got, window, &error)) == Step::kMore) ++calls;
    ASSERT_EQ(step, Step::kEnd) << error.message;
    EXPECT_EQ(got, big);
    // Holds if each call yields at most window bytes. With window 4096, 3145728 / 4096 = 768, so
    // at least 767 kMore steps.
    EXPECT_GE(calls + 1, big.size() / window);
    if (window == 1) break;  // a byte at a time is slow enough once
  }
}

struct Hostile {
  const char* what;
  std::function<std::string()> bytes;
  const char* message;  // a part of the error's message
};

// Keeps the first n bytes, or all of s if it is shorter.
std::string cut(std::string s, size_t n) { return s.substr(0, n); }

// One large deflated member and one small one; the cut cases halve it or end 5 bytes before its
// end, inside the 22-byte end record.
const std::string kGood = archive_of({{"a.xml", xml_of(100000)}, {"b.xml", "<b/>"}});

// Each case is its name, a lambda building the bytes lazily, and a fragment the error must
// contain. The ratio case declares 0x30000000 bytes for four bytes of data.
const Hostile kHostile[] = {
    {"empty file", [] { return std::string(); }, "not a zip archive"},
    {"not an archive", [] { return std::string("hello, world, this is no zip file at all"); },
     "not a zip archive"},
    {"cut before the directory", [] { return cut(kGood, kGood.size() / 2); }, "truncated archive"},
    {"cut in the end record", [] { return cut(kGood, kGood.size() - 5); }, "truncated archive"},
    {"count beyond the directory", [] { return archive_of({{"a.xml", "<a/>"}}, 60000); },
     "truncated archive"},
    {"inflates past its size", [] { return archive_of({{"a.xml", xml_of(5000), true, 0, -1}}); },
     "inflates past its declared size"},
    {"inflates short of its size", [] { return archive_of({{"a.xml", xml_of(5000), true, 0, 9}}); },
     "short of its declared size"},
    {"CRC-32 differs", [] { return archive_of({{"a.xml", xml_of(5000), true, 0, 0, 1}}); },
     "CRC-32"},
    {"encrypted member", [] { return archive_of({{"a.xml", "<a/>", true, 1}}); },
     "password-protected workbook"},
    {"ratio beyond the limit",
     [] { return archive_of({{"a.xml", "<a/>", true, 0, 0, 0, 0x30000000u}}); },
     "compression ratio"},
    {"encrypted package",
     [] {
       // The explicit lengths 8 and 32 keep the embedded NULs. Six hundred zero bytes are followed
       // by "EncryptedPackage" in UTF-16LE.
       std::string s("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
       s.append(600, '\0');
       s.append(std::string("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32));
       return s;
     },
     "password-protected workbook"},
    {"compound file", [] { return std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 and more", 17); },
     "OLE2"},
};

class HostileArchive : public testing::TestWithParam<Hostile> {};

// Each case runs both whole and in 1000-byte windows. The message must contain the expected
// fragment and stay on one line.
TEST_P(HostileArchive, GivesAOneLineError) {
  for (size_t window : kWindows) {
    const std::string message = read_everything(GetParam().bytes(), nullptr, window);
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message << " " << window;
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchive, testing::ValuesIn(kHostile),
                         [](const auto& test) {
                           std::string name;
                           for (const char* c = test.param.what; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// Visits every seventh offset, starting at 0. At each one it flips that byte in a copy and,
// separately, cuts the archive to that length.
TEST(ZipArchive, EveryCutOfAnArchiveIsAnErrorOrReadsExactly) {
  const std::string bytes = archive_of({{"a.xml", xml_of(3000)}, {"b.xml", "<b/>", false}});
  for (size_t window : kWindows) {
    for (size_t n = 0; n < bytes.size(); n += 7) {
      std::string damaged = bytes;
      // XOR with 0x5A changes every bit pattern, so the byte always differs.
      damaged[n] = static_cast<char>(damaged[n] ^ 0x5A);
      std::vector<std::string> contents;
      const std::string message = read_everything(damaged, &contents, window);
      if (message.empty()) {
        // Bytes the reader never looks at (a version field, say) may change.
        ASSERT_EQ(contents.size(), 2u) << n;
        EXPECT_EQ(contents[0], xml_of(3000)) << n;
        EXPECT_EQ(contents[1], "<b/>") << n;
      }
      // Every proper prefix, the empty one included, must produce an error.
      EXPECT_FALSE(read_everything(cut(bytes, n), nullptr, window).empty()) << n;
    }
  }
}

TEST(ZipArchive, AMissingFileIsAnOsError) {
  Archive archive;
  FileError error;
  EXPECT_FALSE(archive.open("/nonexistent/book.xlsx", &error));
  // The failure carries the OS errno in os_error, separate from any message; a directory path
  // gives EISDIR.
  EXPECT_EQ(error.os_error, ENOENT);
  EXPECT_FALSE(archive.open("/tmp", &error));
  EXPECT_EQ(error.os_error, EISDIR);
}

}  // namespace
}  // namespace qm::zip
