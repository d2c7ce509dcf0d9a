/*
 * Reads a zip archive's central directory and then hands out the bytes of its members.
 * Archive::open takes the file whole into memory when it is at most kInMemory bytes; otherwise it
 * reads on demand through the descriptor. read_directory locates the end record (and the zip64
 * records when the end record's fields are saturated), checks every central entry against its
 * local header, and stores one Entry per member with its data offset. find looks a member up by
 * its exact name first, then ignoring ASCII case. MemberStream::next yields a member one window at
 * a time: stored members are copied, and deflated ones are inflated whole with libdeflate or
 * incrementally with ISA-L, with the declared size, the compression ratio and the CRC-32 all
 * checked. Every byte passes through Archive::read_at.
 */
#include "core/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qm::zip {
namespace {

// Record signatures, compared against u32 of a record's first four bytes, so they are written as
// little-endian values.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kLocator64Signature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Fixed sizes of the end record, a central header and a local header, each before its
// variable-length fields.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// Stored bytes read at a time while inflating.
constexpr size_t kInputPiece = 256 * 1024;

// Little-endian readers; p must have 2, 4 or 8 readable bytes.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t u64(const unsigned char* p) { return uint64_t{u32(p)} | (uint64_t{u32(p + 4)} << 32); }

// This thread's whole-buffer decompressor, made once (null when out of memory).
libdeflate_decompressor* whole_decompressor() {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  // thread_local gives each thread its own decompressor, allocated on the thread's first call and
  // freed at thread exit, so concurrent readers never share one; a null result makes next() use
  // the streaming path.
  thread_local std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
  return d.get();
}

// Always returns false so a caller can write `return format_error(...)`; os_error 0 marks a format
// failure rather than a system one.
bool format_error(FileError* error, std::string message) {
  error->os_error = 0;
  error->message = std::move(message);
  return false;
}

// Must run while errno still holds the failed call's value.
bool os_error(FileError* error) {
  error->os_error = errno;
  error->message = std::strerror(errno);
  return false;
}

// ASCII-only and locale-free; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

bool Archive::read_at(uint64_t offset, void* buffer, size_t size, FileError* error) const {
  // Written as size > file_size_ - offset after checking offset, so that offset + size cannot
  // overflow; e.g. offset = file_size_ - 10 with size 20 fails.
  if (offset > file_size_ || size > file_size_ - offset)
    return format_error(error, "truncated archive");
  if (in_memory_) {
    if (size > 0) std::memcpy(buffer, bytes_.data() + offset, size);
    return true;
  }
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    // pread leaves the descriptor's position alone, so several threads can read one Archive; short
    // reads loop, EINTR retries, and 0 means the file ended before file_size_.
    ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(error);
    }
    if (got == 0) return format_error(error, "truncated archive");
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool Archive::open(const std::string& path, FileError* error) {
  // Reopening discards the previous file, entries and buffer.
  if (fd_ >= 0) ::close(fd_);
  entries_.clear();
  in_memory_ = false;
  bytes_.clear();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return os_error(error);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error(error);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return os_error(error);
  }
  file_size_ = static_cast<uint64_t>(st.st_size);
  if (file_size_ <= kInMemory) {
    // A small file is read with one call rather than a call per header
    // and member.
    bytes_.resize(static_cast<size_t>(file_size_));
    if (!read_at(0, bytes_.data(), bytes_.size(), error)) return false;
    in_memory_ = true;
  }
  return read_directory(error);
}

bool Archive::read_directory(FileError* error) {
  unsigned char head[8] = {};
  const size_t head_size = static_cast<size_t>(std::min<uint64_t>(file_size_, sizeof head));
  if (!read_at(0, head, head_size, error)) return false;
  static constexpr unsigned char kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (head_size == 8 && std::memcmp(head, kCompound, 8) == 0) {
    // Office keeps an encrypted workbook in an OLE2 compound file whose
    // streams are named EncryptionInfo and EncryptedPackage (UTF-16 names).
    static constexpr char kName[] = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0";
    const std::string_view name(kName, sizeof kName - 1);
    std::string piece;
    // Scans in 1 MiB pieces that overlap by name.size() bytes, so a name cut by a piece boundary
    // is still found in the next piece.
    for (uint64_t at = 0; at < file_size_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(file_size_ - at, 1 << 20));
      piece.resize(n);
      if (!read_at(at, piece.data(), n, error)) return false;
      if (piece.find(name) != std::string::npos)
        return format_error(error, "password-protected workbook");
      if (at + n >= file_size_) break;
      at += n - name.size();
    }
    return format_error(error, "an OLE2 compound file (such as .xls), not an .xlsx archive");
  }
  // The end record: in the last 22 bytes, or before a comment of up to 64 KiB.
  const uint64_t tail_size = std::min<uint64_t>(file_size_, kEndSize + 0xFFFF);
  std::vector<unsigned char> tail(static_cast<size_t>(tail_size));
  if (!read_at(file_size_ - tail_size, tail.data(), tail.size(), error)) return false;
  size_t end = std::string::npos;
  // Walks backwards from the last offset where a 22-byte record fits, so the candidate nearest the
  // end wins; a signature whose comment length would run past the file is skipped. For a 22-byte
  // file, i starts at 1 and only offset 0 is tried.
  for (size_t i = tail.size() >= kEndSize ? tail.size() - kEndSize + 1 : 0; i-- > 0;) {
    if (u32(&tail[i]) == kEndSignature && i + kEndSize + u16(&tail[i + 20]) <= tail.size()) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) {
    // With no end record, a file that starts like a zip is reported as cut short rather than as
    // foreign.
    bool zip_start = head_size >= 4 && u32(head) == kLocalSignature;
    return format_error(error, zip_start ? "truncated archive" : "not a zip archive");
  }
  const unsigned char* e = &tail[end];
  const uint64_t end_offset = file_size_ - tail_size + end;
  uint64_t count = u16(e + 10);
  uint64_t cd_size = u32(e + 12);
  uint64_t cd_offset = u32(e + 16);
  // Nonzero disk numbers mean the archive spans several files.
  if (u16(e + 4) != 0 || u16(e + 6) != 0) return format_error(error, "a multi-part archive");
  // Saturated fields mean the real values live in the zip64 end record, which the locator's offset
  // at +8 points to.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // A zip64 archive: its locator lies just before the end record.
    unsigned char locator[20];
    if (end_offset < sizeof locator ||
        !read_at(end_offset - sizeof locator, locator, sizeof locator, error) ||
        u32(locator) != kLocator64Signature)
      return format_error(error, "truncated archive");
    unsigned char end64[56];
    if (!read_at(u64(locator + 8), end64, sizeof end64, error) || u32(end64) != kEnd64Signature)
      return format_error(error, "truncated archive");
    count = u64(end64 + 32);
    cd_size = u64(end64 + 40);
    cd_offset = u64(end64 + 48);
  }
  // The central directory must lie wholly before the end record; the check is written so it cannot
  // overflow.
  if (cd_offset > end_offset || cd_size > end_offset - cd_offset)
    return format_error(error, "truncated archive");
  // Each entry takes 46 bytes or more: a count beyond that is a lie.
  if (count > cd_size / kCentralSize) return format_error(error, "truncated archive");
  std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
  if (!read_at(cd_offset, cd.data(), cd.size(), error)) return false;
  entries_.reserve(static_cast<size_t>(count));
  size_t p = 0;
  for (uint64_t k = 0; k < count; ++k) {
    // p never exceeds cd.size(), because it advances only after the checks, so the subtraction
    // cannot wrap.
    if (cd.size() - p < kCentralSize || u32(&cd[p]) != kCentralSignature)
      return format_error(error, "truncated archive");
    const unsigned char* c = &cd[p];
    const uint16_t flags = u16(c + 8), method = u16(c + 10);
    const size_t name_size = u16(c + 28), extra_size = u16(c + 30), comment_size = u16(c + 32);
    // Each of the three lengths is at most 65535, so their sum cannot overflow.
    if (cd.size() - p - kCentralSize < name_size + extra_size + comment_size)
      return format_error(error, "truncated archive");
    Entry entry;
    entry.name.assign(reinterpret_cast<const char*>(c + kCentralSize), name_size);
    entry.crc32 = u32(c + 16);
    entry.compressed_size = u32(c + 20);
    entry.size = u32(c + 24);
    uint64_t local = u32(c + 42);
    // The zip64 extra field holds the sizes and offset written as 0xFFFFFFFF.
    const unsigned char* x = c + kCentralSize + name_size;
    // The extra field is a run of id/length records; one that overruns the field ends the walk.
    for (size_t q = 0; q + 4 <= extra_size;) {
      const uint16_t id = u16(x + q), len = u16(x + q + 2);
      if (q + 4 + len > extra_size) break;
      if (id == 1) {
        size_t f = q + 4;
        // The zip64 record lists only the fields that were saturated, in the order size,
        // compressed size, local offset; f advances only for those. If only the offset is
        // saturated, the first 8 bytes hold it.
        auto take = [&](uint64_t* field) {
          if (*field != 0xFFFFFFFF) return true;
          if (f + 8 > q + 4 + len) return false;
          *field = u64(x + f);
          f += 8;
          return true;
        };
        if (!take(&entry.size) || !take(&entry.compressed_size) || !take(&local))
          return format_error(error, "truncated archive");
      }
      q += 4 + len;
    }
    p += kCentralSize + name_size + extra_size + comment_size;
    // General-purpose flag bit 0 marks an encrypted member.
    if (flags & 1) return format_error(error, "password-protected workbook");
    if (method != 0 && method != 8)
      return format_error(error, "member " + entry.name + " uses compression method " +
                                     std::to_string(method) + ", not deflate");
    entry.deflated = method == 8;
    unsigned char lh[kLocalSize];
    if (!read_at(local, lh, sizeof lh, error)) return false;
    if (u32(lh) != kLocalSignature) return format_error(error, "truncated archive");
    // Data starts after the local header's own name and extra field, whose lengths may differ from
    // the central copy's.
    entry.data_offset = local + kLocalSize + u16(lh + 26) + u16(lh + 28);
    if (entry.data_offset > file_size_ || entry.compressed_size > file_size_ - entry.data_offset)
      return format_error(error, "truncated archive");
    // A stored member is copied verbatim, so both sizes must agree.
    if (!entry.deflated && entry.compressed_size != entry.size)
      return format_error(error, "member " + entry.name + " is damaged");
    entries_.push_back(std::move(entry));
  }
  return true;
}

// The exact pass runs first, so a name differing only in case never shadows an exact match; both
// passes are linear.
const Entry* Archive::find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.name == name) return &e;
  for (const Entry& e : entries_) {
    if (e.name.size() != name.size()) continue;
    if (std::equal(name.begin(), name.end(), e.name.begin(),
                   [](char a, char b) { return lower(a) == lower(b); }))
      return &e;
  }
  return nullptr;
}

bool Archive::read_all(const Entry& entry, uint64_t limit, std::string* out,
                       FileError* error) const {
  out->clear();
  // Checked against the declared size before any inflating; next() never yields more than that
  // size. The message rounds the limit down to whole MiB.
  if (entry.size > limit)
    return format_error(error, "member " + entry.name + " is larger than " +
                                   std::to_string(limit >> 20) + " MiB");
  MemberStream stream(*this, entry);
  while (true) {
    switch (stream.next(out, 4 << 20, error)) {
      case Step::kMore: continue;
      case Step::kEnd: return true;
      case Step::kError: return false;
    }
  }
}

MemberStream::MemberStream(const Archive& archive, const Entry& entry)
    : archive_(archive), entry_(entry) {}

MemberStream::~MemberStream() = default;

bool MemberStream::fail(FileError* error, std::string message) {
  // Marks the stream finished, so any later next() returns kEnd at once.
  done_ = true;
  return format_error(error, "member " + entry_.name + " " + message);
}

bool MemberStream::inflate_whole(std::string* out, size_t start, FileError* error) {
  // Reads the whole stored member and inflates it in one call into exactly entry_.size bytes;
  // read_ is set as if it had been streamed.
  input_.resize(static_cast<size_t>(entry_.compressed_size));
  if (!archive_.read_at(entry_.data_offset, input_.data(), input_.size(), error)) {
    done_ = true;
    return false;
  }
  read_ = input_.size();
  const auto size = static_cast<size_t>(entry_.size);
  out->resize(start + size);
  size_t got = 0;
  const libdeflate_result rc = libdeflate_deflate_decompress(
      whole_decompressor(), input_.data(), input_.size(), out->data() + start, size, &got);
  // On failure, out is trimmed back to its length before this call.
  out->resize(start + (rc == LIBDEFLATE_SUCCESS ? got : 0));
  // The data needs more room than the declared size gives.
  if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return fail(error, "inflates past its declared size");
  if (rc != LIBDEFLATE_SUCCESS) return fail(error, "is damaged (deflate data)");
  if (got < size) {
    out->resize(start);
    return fail(error, "inflates short of its declared size");
  }
  return true;
}

Step MemberStream::next(std::string* out, size_t max_bytes, FileError* error) {
  if (done_) return Step::kEnd;
  // Checked on the declared sizes on every call, before any output is allocated, so a member
  // claiming a vast size for few stored bytes fails early.
  if (entry_.size > kRatioFloor && entry_.size / kMaxRatio > entry_.compressed_size) {
    fail(error, "claims a compression ratio beyond " + std::to_string(kMaxRatio) + ":1");
    return Step::kError;
  }
  const size_t start = out->size();
  // Never more than the member has left to give: a member that inflates
  // further is found out below, before a byte more is kept.
  const uint64_t left = entry_.size - produced_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(max_bytes, left));
  if (!entry_.deflated) {
    out->resize(start + want);
    if (want > 0 && !archive_.read_at(entry_.data_offset + produced_, out->data() + start, want,
                                      error)) {
      out->resize(start);
      done_ = true;
      return Step::kError;
    }
  } else if (produced_ == 0 && !inflater_ && entry_.size <= max_bytes &&
             entry_.compressed_size <= max_bytes && whole_decompressor() != nullptr) {
    // The whole member fits the window: inflated in one call, with no
    // stream state to set up and no sliding window to copy into (most
    // parts of a workbook, and every part of a small one).
    if (!inflate_whole(out, start, error)) return Step::kError;
  } else {
    if (!inflater_) {
      // Made lazily and kept across calls; the stream state carries the sliding window between
      // windows.
      inflater_ = std::make_unique<inflate_state>();
      isal_inflate_init(inflater_.get());
      inflater_->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, its output's CRC-32 kept
    }
    inflate_state& z = *inflater_;
    // At the member's end, one byte of room beyond what is due: a stream
    // that gives it lies about its size.
    const size_t room = want + (want == left ? 1 : 0);
    out->resize(start + room);
    z.next_out = reinterpret_cast<uint8_t*>(out->data() + start);
    z.avail_out = static_cast<uint32_t>(room);
    bool stream_end = false;
    while (z.avail_out > 0 && !stream_end) {
      // Input is refilled only when exhausted, in pieces of kInputPiece.
      if (z.avail_in == 0 && read_ < entry_.compressed_size) {
        input_.resize(static_cast<size_t>(
            std::min<uint64_t>(entry_.compressed_size - read_, kInputPiece)));
        if (!archive_.read_at(entry_.data_offset + read_, input_.data(), input_.size(), error)) {
          out->resize(start);
          done_ = true;
          return Step::kError;
        }
        read_ += input_.size();
        z.next_in = input_.data();
        z.avail_in = static_cast<uint32_t>(input_.size());
      }
      const uint32_t in_before = z.avail_in, out_before = z.avail_out;
      if (isal_inflate(&z) != ISAL_DECOMP_OK) {
        out->resize(start);
        fail(error, "is damaged (deflate data)");
        return Step::kError;
      }
      stream_end = z.block_state == ISAL_BLOCK_FINISH;
      // No stored byte left and nothing more came out: the stream ends early.
      if (in_before == 0 && z.avail_out == out_before && read_ == entry_.compressed_size) break;
    }
    const size_t got = room - z.avail_out;
    out->resize(start + got);
    if (got > want) {
      out->resize(start);
      fail(error, "inflates past its declared size");
      return Step::kError;
    }
    // Output ran short while the stream had not ended: the stored data ran out.
    if (got < want && !stream_end) {
      out->resize(start);
      fail(error, "is truncated");
      return Step::kError;
    }
    // The stream finished before the declared size was reached.
    if (stream_end && produced_ + got < entry_.size) {
      out->resize(start);
      fail(error, "inflates short of its declared size");
      return Step::kError;
    }
    // ISA-L accumulates the CRC across calls because crc_flag asks it to.
    crc_ = z.crc;  // kept while inflating, rather than read again
  }
  const size_t got = out->size() - start;
  // Stored and whole-inflated members are checksummed here instead, with crc_ chaining the value
  // across windows.
  if (!entry_.deflated || inflater_ == nullptr)
    crc_ = libdeflate_crc32(crc_, out->data() + start, got);
  produced_ += got;
  // kMore until produced_ reaches the declared size; the CRC can be compared only once every byte
  // has passed.
  if (produced_ < entry_.size) return Step::kMore;
  done_ = true;
  // A mismatch fails the final call and drops that window's bytes.
  if (crc_ != entry_.crc32) {
    out->resize(start);
    format_error(error, "member " + entry_.name + " fails its CRC-32 check");
    return Step::kError;
  }
  return Step::kEnd;
}

}  // namespace qm::zip
