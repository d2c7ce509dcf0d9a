#include "xlsx/deflate.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

extern "C" {
#include "xlsxwriter/third_party/zip.h"
}

namespace qm::xlsx {
namespace {

constexpr std::size_t kWindow = 32768;  // what a deflate back-reference reaches
// Each writer starts at most this many helpers, however many processors there are.
constexpr std::size_t kMaxHelpers = 3;
constexpr std::size_t kCopyBytes = std::size_t{1} << 20;

// Helper threads the whole process may run: one fewer than the processors
// (the threads that write take the last one).
unsigned helper_cap() {
  static const unsigned processors = std::thread::hardware_concurrency();  // reads /sys at each call
  return processors > 1 ? processors - 1 : 0;
}

// Helper threads running in the whole process. A child forked while a write
// runs has none of them: it starts from zero.
std::atomic<unsigned> g_helpers{0};

bool acquire_helper() {
  static const bool forks_counted = pthread_atfork(nullptr, nullptr, [] { g_helpers.store(0); }) == 0;
  (void)forks_counted;
  const unsigned cap = helper_cap();
  unsigned n = g_helpers.load(std::memory_order_relaxed);
  while (n < cap) {
    if (g_helpers.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void release_helper() { g_helpers.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace

// Compressed bytes: a buffer that is not cleared before use, so that only
// what deflate writes (a tenth of the input) ever becomes resident.
struct DeflatedRows::Output {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0, capacity = 0;

  void reserve(std::size_t n) {
    if (n <= capacity) return;
    auto bigger = std::make_unique_for_overwrite<unsigned char[]>(n);
    if (size != 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = n;
  }
};

struct DeflatedRows::Slot {
  enum State : uint8_t { kFree, kQueued, kRunning, kDone };
  State state = kFree;  // guarded by mu_
  std::size_t seq = 0;  // the block's number, for taking the oldest first
  std::string in, dict;
  Output out;
  uint32_t crc = 0;
  bool ok = false;
};

// A raw deflate stream at one level, reset for each use.
struct DeflatedRows::Stream {
  z_stream z{};
  bool ready;
  explicit Stream(int level) : ready(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}
  ~Stream() {
    if (ready) deflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool start(const std::string& dict) {
    if (!ready || deflateReset(&z) != Z_OK) return false;
    return dict.empty() ||
           deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) ==
               Z_OK;
  }

  // Deflates `n` bytes at `in` into `out` (appended), ended by `flush`.
  bool put(const char* in, std::size_t n, int flush, Output& out) {
    out.reserve(out.size + deflateBound(&z, static_cast<uLong>(n)) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
      z.next_out = out.data.get() + out.size;
      z.avail_out = static_cast<uInt>(out.capacity - out.size);
      const int rc = deflate(&z, flush);
      out.size = out.capacity - z.avail_out;
      if (rc == Z_STREAM_END || (flush != Z_FINISH && rc == Z_OK && z.avail_out != 0)) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      out.reserve(out.capacity * 2);  // rare: the bound plus margin was not enough
    }
    return true;
  }

  // One block of rows: its own CRC, compressed after its dictionary, ended on a byte boundary.
  // Runs on helper threads too: a failure (out of memory) marks the block, never throws.
  void compress(Slot& s) noexcept {
    s.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.in.data()), s.in.size()));
    s.out.size = 0;
    try {
      s.ok = start(s.dict) && put(s.in.data(), s.in.size(), Z_SYNC_FLUSH, s.out);
    } catch (const std::bad_alloc&) {
      s.ok = false;
    }
  }
};

DeflatedRows::DeflatedRows(std::FILE* out, int level)
    : out_(out), level_(level),
      // Blocks queued or in work at once: one per helper and one for this
      // thread, and one more so that a block is ready whenever a thread is free.
      slots_(std::min<std::size_t>(kMaxHelpers, helper_cap()) + 2),
      crc_(static_cast<uint32_t>(crc32(0, Z_NULL, 0))),
      own_(std::make_unique<Stream>(level)) {
  start_at_ = std::ftell(out_);
  if (start_at_ < 0) start_at_ = 0;
}

DeflatedRows::~DeflatedRows() {
  {
    std::lock_guard lock(mu_);
    for (Slot& s : slots_) {
      if (s.state == Slot::kQueued) s.state = Slot::kFree;  // unfinished: dropped
    }
    queued_ = 0;
  }
  stop_helpers();
}

DeflatedRows::Slot* DeflatedRows::claim_queued() {
  Slot* oldest = nullptr;
  for (Slot& s : slots_) {
    if (s.state == Slot::kQueued && (oldest == nullptr || s.seq < oldest->seq)) oldest = &s;
  }
  if (oldest != nullptr) {
    oldest->state = Slot::kRunning;
    --queued_;
  }
  return oldest;
}

void DeflatedRows::maybe_start_helper(std::unique_lock<std::mutex>&) {
  if (idle_helpers_ > 0 || queued_ == 0 || helpers_.size() >= kMaxHelpers || stopping_) return;
  if (!acquire_helper()) return;
  try {
    helpers_.emplace_back(&DeflatedRows::helper, this);
  } catch (const std::system_error&) {
    release_helper();  // no thread: this writer's own thread does the work
  }
}

void DeflatedRows::helper() {
  {
    Stream z(level_);
    std::unique_lock lock(mu_);
    for (;;) {
      Slot* s = claim_queued();
      if (s == nullptr) {
        if (stopping_) break;
        ++idle_helpers_;
        work_.wait(lock);
        --idle_helpers_;
        continue;
      }
      lock.unlock();
      z.compress(*s);
      lock.lock();
      s->state = Slot::kDone;
      done_.notify_all();
    }
  }
  release_helper();
}

void DeflatedRows::stop_helpers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : helpers_) t.join();
  helpers_.clear();
}

bool DeflatedRows::write_out(Slot& s) {
  if (!s.ok) {
    failed_ = true;
    errno_ = ENOMEM;
  } else if (!failed_) {
    errno = 0;
    if (s.out.size != 0 && std::fwrite(s.out.data.get(), 1, s.out.size, out_) != s.out.size) {
      failed_ = true;
      errno_ = errno != 0 ? errno : EIO;
    }
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.in.size())));
    size_ += s.in.size();
    compressed_ += s.out.size;
  }
  std::lock_guard lock(mu_);
  s.state = Slot::kFree;
  ++head_;
  return !failed_;
}

// Writes out the oldest block once it is compressed; meanwhile this thread
// compresses any block that no helper has taken.
bool DeflatedRows::retire_oldest() {
  Slot& oldest = slots_[head_ % slots_.size()];
  std::unique_lock lock(mu_);
  for (;;) {
    if (oldest.state == Slot::kDone) {
      lock.unlock();
      return write_out(oldest);
    }
    if (Slot* s = claim_queued()) {
      lock.unlock();
      own_->compress(*s);
      lock.lock();
      s->state = Slot::kDone;
      continue;
    }
    done_.wait(lock);
  }
}

bool DeflatedRows::append(std::string& xml) {
  if (failed_) return false;
  if (xml.empty()) return true;
  while (tail_ - head_ == slots_.size()) {
    if (!retire_oldest()) return false;
  }
  Slot& s = slots_[tail_ % slots_.size()];
  s.dict = window_;
  if (xml.size() >= kWindow) {
    window_.assign(xml, xml.size() - kWindow, kWindow);
  } else {
    window_.append(xml);
    if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
  }
  s.in.swap(xml);
  xml.clear();
  {
    std::unique_lock lock(mu_);
    s.state = Slot::kQueued;
    s.seq = tail_++;
    ++queued_;
    maybe_start_helper(lock);
  }
  work_.notify_one();
  // What is already compressed goes out now, without waiting.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (head_ == tail_ || slots_[head_ % slots_.size()].state != Slot::kDone) break;
    }
    if (!write_out(slots_[head_ % slots_.size()])) return false;
  }
  return true;
}

bool DeflatedRows::finish() {
  while (!failed_ && head_ != tail_) retire_oldest();
  stop_helpers();
  if (!failed_ && std::fflush(out_) != 0) {
    failed_ = true;
    errno_ = errno != 0 ? errno : EIO;
  }
  if (failed_) errno = errno_;
  return !failed_;
}

int DeflatedRows::zip_member(void* rows, void* zipfile, const char* filename, const void* zipfile_info,
                             int use_zip64, std::FILE* xml, long rows_at) {
  // Called from libxlsxwriter's C code, which no exception may cross.
  try {
    return static_cast<DeflatedRows*>(rows)->add_member(zipfile, filename, zipfile_info, use_zip64, xml, rows_at);
  } catch (const std::bad_alloc&) {
    return ZIP_INTERNALERROR;
  }
}

int DeflatedRows::add_member(void* zipfile, const char* filename, const void* zipfile_info, int use_zip64,
                             std::FILE* xml, long rows_at) {
  zipFile zf = static_cast<zipFile>(zipfile);
  if (std::fflush(xml) != 0 || std::fseek(xml, 0, SEEK_END) != 0) return ZIP_ERRNO;
  const long end = std::ftell(xml);
  if (end < rows_at || rows_at < 0) return ZIP_INTERNALERROR;
  std::rewind(xml);
  int error = zipOpenNewFileInZip4_64(zf, filename, static_cast<const zip_fileinfo*>(zipfile_info), nullptr, 0,
                                      nullptr, 0, nullptr, Z_DEFLATED, level_, /*raw=*/1, -MAX_WBITS, 8,
                                      Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, use_zip64);
  if (error != ZIP_OK) return error;
  Stream z(level_);
  Output out;
  std::string buffer(kCopyBytes, '\0');
  // Deflates the next `n` bytes of the sheet's XML into the member.
  auto part = [&](long n, int flush, const std::string& dict, uint32_t& crc) -> int {
    if (!z.start(dict)) return ZIP_INTERNALERROR;
    crc = static_cast<uint32_t>(crc32(0, Z_NULL, 0));
    do {
      const std::size_t want = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(n));
      if (want != 0 && std::fread(buffer.data(), 1, want, xml) != want) return ZIP_ERRNO;
      n -= static_cast<long>(want);
      crc = static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), want));
      out.size = 0;
      if (!z.put(buffer.data(), want, n == 0 ? flush : Z_NO_FLUSH, out)) return ZIP_INTERNALERROR;
      if (out.size != 0 && zipWriteInFileInZip(zf, out.data.get(), static_cast<unsigned>(out.size)) < 0) {
        return ZIP_ERRNO;
      }
    } while (n > 0);
    return ZIP_OK;
  };
  uint32_t head_crc = 0, tail_crc = 0;
  error = part(rows_at, Z_SYNC_FLUSH, std::string(), head_crc);
  // The rows as compressed, copied.
  if (error == ZIP_OK && (std::fflush(out_) != 0 || std::fseek(out_, start_at_, SEEK_SET) != 0)) {
    error = ZIP_ERRNO;
  }
  for (uint64_t left = compressed_; error == ZIP_OK && left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), left));
    if (std::fread(buffer.data(), 1, want, out_) != want) {
      error = ZIP_ERRNO;
    } else if (zipWriteInFileInZip(zf, buffer.data(), static_cast<unsigned>(want)) < 0) {
      error = ZIP_ERRNO;
    }
    left -= want;
  }
  // The rest reaches back into the rows' last 32 KiB, which come just before it.
  if (error == ZIP_OK) error = part(end - rows_at, Z_FINISH, window_, tail_crc);
  if (error != ZIP_OK) {
    zipCloseFileInZipRaw64(zf, 0, 0);
    return error;
  }
  uLong crc = crc32_combine(head_crc, crc_, static_cast<z_off_t>(size_));
  crc = crc32_combine(crc, tail_crc, static_cast<z_off_t>(end - rows_at));
  const uint64_t total = static_cast<uint64_t>(end) + size_;
  return zipCloseFileInZipRaw64(zf, total, crc);
}

}  // namespace qm::xlsx
