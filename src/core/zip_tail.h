// The end of one member of a zip archive (an .xlsx part), from the first
// place a marker text occurs in it: what a sheet's XML keeps after its cells
// (merged ranges, say), found without holding the whole inflated part, and
// without the interpreter (a reader runs it on a thread of its own while
// another library parses the same part).
//
//   ZipMember m{data_offset, compressed_size, size, crc, /*deflated=*/true};
//   std::optional<std::string> tail = member_tail("book.xlsx", m, "<mergeCells");
//   // "" when the marker never occurs; nullopt when the member cannot be read
//
// The member is read in pieces of a few hundred KiB and inflated (raw
// deflate) or copied (stored); its size and CRC-32 are checked, so a
// damaged archive gives nullopt, never a truncated tail.
#ifndef QUILLMOOR_CORE_ZIP_TAIL_H_
#define QUILLMOOR_CORE_ZIP_TAIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Where a member's data lies in its archive file and what it must inflate to.
struct ZipMember {
  uint64_t data_offset = 0;      // the first byte after the member's local header
  uint64_t compressed_size = 0;  // bytes stored in the archive
  uint64_t size = 0;             // bytes once inflated
  uint32_t crc32 = 0;            // of the inflated bytes
  bool deflated = true;          // false: stored as it is
};

// The member's bytes from the first occurrence of marker (non-empty) to its
// end; an empty text when marker does not occur; nullopt when the file cannot
// be read or the member does not inflate to exactly `size` bytes of the
// given CRC-32.
std::optional<std::string> member_tail(const std::string& path, const ZipMember& member,
                                       std::string_view marker);

// The whole member, inflated; nullopt under the same conditions.
std::optional<std::string> member_bytes(const std::string& path, const ZipMember& member);

// The first `size` bytes of the member once inflated (all of it when it is
// smaller), read in pieces of about that size; nullopt when the file cannot
// be read that far. Unchecked: a damaged member may give bytes that are not
// its own, so a head only ever serves to turn a member down early.
std::optional<std::string> member_head(const std::string& path, const ZipMember& member,
                                       size_t size);

}  // namespace qm

#endif  // QUILLMOOR_CORE_ZIP_TAIL_H_
