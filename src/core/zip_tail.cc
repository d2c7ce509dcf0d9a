#include "core/zip_tail.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace qm {
namespace {

constexpr size_t kPiece = 256 * 1024;
// A member's declared size is reserved up front only up to this many bytes.
constexpr uint64_t kReserveLimit = uint64_t{1} << 30;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Collects the inflated bytes: looks for the marker until it is found (a
// marker cut between two pieces is found through the bytes carried over
// from the piece before), keeps everything from there on, and checks the
// size and CRC-32 of the whole.
class TailCollector {
 public:
  explicit TailCollector(std::string_view marker) : marker_(marker) {}

  void add(const char* data, size_t n) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n);
    total_ += n;
    if (found_) {
      tail_.append(data, n);
      return;
    }
    carry_.append(data, n);
    size_t at = carry_.find(marker_);
    if (at != std::string::npos) {
      found_ = true;
      tail_ = carry_.substr(at);
      carry_.clear();
      return;
    }
    // Only the last marker length - 1 bytes can start a marker completed later.
    size_t keep = std::min(carry_.size(), marker_.size() - 1);
    carry_.erase(0, carry_.size() - keep);
  }

  std::optional<std::string> finish(const ZipMember& member) {
    if (total_ != member.size || crc_ != member.crc32) return std::nullopt;
    return std::move(tail_);
  }

 private:
  std::string_view marker_;
  std::string carry_;
  std::string tail_;
  bool found_ = false;
  uint64_t total_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// Reads up to n bytes of the member's stored data; 0 at its end or on error
// (*failed tells which).
size_t read_piece(std::FILE* f, uint64_t* left, char* buffer, size_t capacity, bool* failed) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(*left, capacity));
  if (want == 0) return 0;
  size_t got = std::fread(buffer, 1, want, f);
  if (got != want) *failed = true;
  *left -= got;
  return got;
}

// Hands the member's inflated (or stored) bytes to sink(data, n) a piece at a
// time, in order; sink answers false to stop. False when the file cannot be
// read, the data ends before the stream does, or the sink stopped; the
// caller checks the size and CRC-32 of what it was given.
template <class Sink>
bool read_member(const std::string& path, const ZipMember& member, Sink&& sink,
                 size_t piece = kPiece) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  if (member.data_offset > static_cast<uint64_t>(INT64_MAX) ||
      fseeko(f.get(), static_cast<off_t>(member.data_offset), SEEK_SET) != 0)
    return false;

  // Buffers no larger than the member needs (most parts are small), and
  // left uninitialised: they are written before they are read.
  const auto in_size = static_cast<size_t>(std::clamp<uint64_t>(member.compressed_size, 1, piece));
  std::unique_ptr<char[]> in(new char[in_size]);
  uint64_t left = member.compressed_size;
  bool failed = false;
  if (!member.deflated) {
    while (size_t n = read_piece(f.get(), &left, in.get(), in_size, &failed))
      if (!sink(in.get(), n)) return false;
    return !failed && left == 0;
  }

  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
  // One byte more than the member's size, so that more bytes than promised
  // still show.
  const auto out_size = static_cast<size_t>(std::min<uint64_t>(member.size, piece - 1) + 1);
  std::unique_ptr<char[]> inflated(new char[out_size]);
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0) {
      size_t n = read_piece(f.get(), &left, in.get(), in_size, &failed);
      if (n == 0) return false;  // the data ended before the stream did
      z.next_in = reinterpret_cast<Bytef*>(in.get());
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = reinterpret_cast<Bytef*>(inflated.get());
    z.avail_out = static_cast<uInt>(out_size);
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return false;
    if (!sink(inflated.get(), out_size - z.avail_out)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> member_tail(const std::string& path, const ZipMember& member,
                                       std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  TailCollector out(marker);
  if (!read_member(path, member, [&out](const char* data, size_t n) {
        out.add(data, n);
        return true;
      }))
    return std::nullopt;
  return out.finish(member);
}

std::optional<std::string> member_bytes(const std::string& path, const ZipMember& member) {
  // The declared size is only trusted as far as the bytes bear it out: the
  // buffer grows as they come, and more bytes than declared stop the read.
  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(member.size, kReserveLimit)));
  uLong crc = crc32_z(0, nullptr, 0);
  bool ok = read_member(path, member, [&](const char* data, size_t n) {
    if (n > member.size - out.size()) return false;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), n);
    out.append(data, n);
    return true;
  });
  if (!ok || out.size() != member.size || crc != member.crc32) return std::nullopt;
  return out;
}

std::optional<std::string> member_head(const std::string& path, const ZipMember& member,
                                       size_t size) {
  if (size == 0) return std::string();
  std::string out;
  bool whole = read_member(
      path, member,
      [&](const char* data, size_t n) {
        out.append(data, std::min(n, size - out.size()));
        return out.size() < size;
      },
      size);
  if (!whole && out.size() < size) return std::nullopt;
  return out;
}

}  // namespace qm
