// A large part of the package deflated on several threads at once, as pigz
// does: the part is cut into blocks of kBlock bytes, each compressed on its
// own with the 32 KiB before it as its dictionary and ended with a sync
// flush (the last with the final block), so that the compressed blocks,
// written in order, make one ordinary deflate stream. The zip member is
// opened raw and closed with the whole part's size and CRC-32. Memory is
// bounded by the blocks in flight (two per thread), whatever the part's size.
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include "xlsxwriter/third_party/zip.h"
}

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kWindow = 32768;
// Smaller parts are not worth the threads.
constexpr long long kParallelFrom = 4 * static_cast<long long>(kBlock);

struct Job {
  std::vector<unsigned char> in, dict, out;
  bool last = false;
  bool done = false;
  bool failed = false;
};

bool compress(z_stream& z, Job& job) {
  if (deflateReset(&z) != Z_OK) return false;
  if (!job.dict.empty() &&
      deflateSetDictionary(&z, job.dict.data(), static_cast<uInt>(job.dict.size())) != Z_OK) {
    return false;
  }
  job.out.resize(deflateBound(&z, static_cast<uLong>(job.in.size())) + 64);
  z.next_in = job.in.data();
  z.avail_in = static_cast<uInt>(job.in.size());
  std::size_t produced = 0;
  for (;;) {
    z.next_out = job.out.data() + produced;
    z.avail_out = static_cast<uInt>(job.out.size() - produced);
    const int rc = deflate(&z, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    produced = job.out.size() - z.avail_out;
    if (rc == Z_STREAM_END || (!job.last && rc == Z_OK && z.avail_out != 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    job.out.resize(job.out.size() * 2);  // rare: the bound plus margin was not enough
  }
  job.out.resize(produced);
  return true;
}

}  // namespace

// Adds `file` (from its start) to the zip as `filename`, deflated at `level`
// on several threads. Sets *handled to 0 and does nothing when the part is
// small or the machine has one processor (the caller then writes it as
// usual); otherwise returns a minizip status.
extern "C" int lxw_parallel_deflate(zipFile zf, FILE* file, const char* filename, const zip_fileinfo* info,
                                    int level, int zip64, int* handled) {
  *handled = 0;
  const unsigned threads = std::min(std::thread::hardware_concurrency(), 8u);
  if (threads < 2) return ZIP_OK;
  if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_END) != 0) return ZIP_OK;
  const long long size = std::ftell(file);
  std::rewind(file);
  if (size < kParallelFrom) return ZIP_OK;
  *handled = 1;

  int error = zipOpenNewFileInZip4_64(zf, filename, info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level,
                                      /*raw=*/1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, zip64);
  if (error != ZIP_OK) return error;

  const std::size_t slots = 2 * threads;
  std::vector<Job> jobs(slots);
  std::mutex mu;
  std::condition_variable work_ready, job_done;
  std::deque<Job*> queue;
  bool stop = false;

  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      z_stream z{};
      const bool ready = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      for (;;) {
        Job* job = nullptr;
        {
          std::unique_lock lock(mu);
          work_ready.wait(lock, [&] { return stop || !queue.empty(); });
          if (queue.empty()) break;
          job = queue.front();
          queue.pop_front();
        }
        const bool ok = ready && compress(z, *job);
        std::lock_guard lock(mu);
        job->failed = !ok;
        job->done = true;
        job_done.notify_all();
      }
      if (ready) deflateEnd(&z);
    });
  }

  uLong crc = crc32(0L, Z_NULL, 0);
  unsigned long long read_total = 0;
  std::vector<unsigned char> tail;  // the last kWindow bytes read so far
  std::size_t next_read = 0, next_write = 0;
  bool at_end = false;
  while (error == ZIP_OK) {
    // Fill the free slots with the next blocks.
    while (!at_end && next_read - next_write < slots) {
      Job& job = jobs[next_read % slots];
      job.in.resize(kBlock);
      const std::size_t n = std::fread(job.in.data(), 1, kBlock, file);
      job.in.resize(n);
      if (n < kBlock && std::ferror(file)) {
        error = ZIP_ERRNO;
        break;
      }
      read_total += n;
      at_end = read_total >= static_cast<unsigned long long>(size) || n < kBlock;
      job.last = at_end;
      job.dict = tail;
      crc = crc32(crc, job.in.data(), static_cast<uInt>(n));
      if (n >= kWindow) {
        tail.assign(job.in.end() - static_cast<std::ptrdiff_t>(kWindow), job.in.end());
      } else {
        tail.insert(tail.end(), job.in.begin(), job.in.end());
        if (tail.size() > kWindow) tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(kWindow));
      }
      {
        std::lock_guard lock(mu);
        job.done = false;
        job.failed = false;
        queue.push_back(&job);
      }
      work_ready.notify_one();
      ++next_read;
    }
    if (error != ZIP_OK || next_write == next_read) break;
    // Write the oldest block once compressed.
    Job& job = jobs[next_write % slots];
    {
      std::unique_lock lock(mu);
      job_done.wait(lock, [&] { return job.done; });
    }
    if (job.failed) {
      error = ZIP_INTERNALERROR;
      break;
    }
    if (!job.out.empty()) {
      error = zipWriteInFileInZip(zf, job.out.data(), static_cast<unsigned>(job.out.size()));
      if (error < 0) break;
      error = ZIP_OK;
    }
    ++next_write;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    queue.clear();
  }
  work_ready.notify_all();
  for (std::thread& w : workers) w.join();
  if (error != ZIP_OK) return error;
  return zipCloseFileInZipRaw64(zf, read_total, crc);
}
