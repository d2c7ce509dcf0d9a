// A zip archive read from its central directory (an .xlsx or .xlsm file),
// its members inflated a window at a time (at once when one fits a window),
// every claim of the file checked against what the file holds: an archive
// that lies gives an error, never an allocation sized by what it claims.
//
//   zip::Archive archive;
//   zip::FileError error;
//   if (!archive.open("book.xlsx", &error)) ...;          // error.message: one line
//   const zip::Entry* e = archive.find("xl/workbook.xml");
//   std::string xml;
//   if (!archive.read_all(*e, kLimit, &xml, &error)) ...;
//   zip::MemberStream s(archive, *e);                     // or a window at a time
//   while (s.next(&buffer, 4 << 20, &error) == zip::Step::kMore) ...
//
// The file is opened once (a descriptor read with pread, or read whole when
// it is small): an Archive may be read from several threads at once, each
// with its own MemberStream.
#ifndef QUILLMOOR_CORE_ZIP_ARCHIVE_H_
#define QUILLMOOR_CORE_ZIP_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct inflate_state;  // ISA-L's stream state

namespace qm::zip {

// Why a file could not be read: an operating-system error (os_error, an
// errno value, message its text) or a file that is not an archive read
// here (os_error 0, message one line such as "truncated archive").
struct FileError {
  int os_error = 0;
  std::string message;
};

// One member, as the central directory describes it.
struct Entry {
  std::string name;
  uint64_t data_offset = 0;      // the first byte of its data in the file
  uint64_t compressed_size = 0;  // bytes stored in the archive
  uint64_t size = 0;             // bytes once inflated
  uint32_t crc32 = 0;
  bool deflated = false;  // false: stored as it is
};

// Inflated bytes are refused past this ratio to the stored bytes, once a
// member is larger than kRatioFloor: no real spreadsheet part packs that
// tight, and a bomb of spaces does.
constexpr uint64_t kMaxRatio = 400;
constexpr uint64_t kRatioFloor = uint64_t{16} << 20;

// A file up to this size is read whole when opened.
constexpr uint64_t kInMemory = uint64_t{256} << 10;

class Archive {
 public:
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  // Opens the file and reads its central directory; false with *error set.
  // An encrypted workbook (an OLE2 file holding an encrypted package) says
  // "password-protected workbook".
  bool open(const std::string& path, FileError* error);

  // The member of that name (exact, else ignoring ASCII case, as part names
  // compare), or null.
  const Entry* find(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }

  // The whole member, inflated and checked, into *out; refused (error) when
  // it inflates past `limit` bytes.
  bool read_all(const Entry& entry, uint64_t limit, std::string* out, FileError* error) const;

  // Reads `size` bytes at `offset` of the file; false with *error set.
  bool read_at(uint64_t offset, void* buffer, size_t size, FileError* error) const;

 private:
  bool read_directory(FileError* error);

  int fd_ = -1;
  uint64_t file_size_ = 0;
  bool in_memory_ = false;  // a file of up to kInMemory bytes, read whole into bytes_
  std::string bytes_;
  std::vector<Entry> entries_;
};

enum class Step { kMore, kEnd, kError };

// A member inflated a window at a time: each next() appends up to
// max_bytes inflated bytes to *out. kEnd once every byte was given and the
// size and CRC-32 checked; kError with *error set for a member that
// inflates past its declared size, short of it, to another CRC-32, or
// beyond kMaxRatio.
class MemberStream {
 public:
  MemberStream(const Archive& archive, const Entry& entry);
  MemberStream(const MemberStream&) = delete;
  MemberStream& operator=(const MemberStream&) = delete;
  ~MemberStream();

  Step next(std::string* out, size_t max_bytes, FileError* error);
  uint64_t produced() const { return produced_; }

 private:
  bool fail(FileError* error, std::string message);
  // The whole member inflated at once onto *out (from `start`); false with
  // *error set.
  bool inflate_whole(std::string* out, size_t start, FileError* error);

  const Archive& archive_;
  const Entry& entry_;
  std::unique_ptr<inflate_state> inflater_;  // made for the first window streamed
  bool done_ = false;
  uint64_t read_ = 0;      // stored bytes read so far
  uint64_t produced_ = 0;  // inflated bytes given so far
  uint32_t crc_ = 0;
  std::vector<unsigned char> input_;
};

}  // namespace qm::zip

#endif  // QUILLMOOR_CORE_ZIP_ARCHIVE_H_
