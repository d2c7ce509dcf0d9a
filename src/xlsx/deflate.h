// A worksheet's <sheetData> rows, deflated while they are being made: the
// rows' XML is handed over in blocks of about a megabyte, and each block is
// compressed (with the 32 KiB before it as its dictionary, ended by a sync
// flush on a byte boundary, as pigz does) on a helper thread or, when the
// helpers are busy, on the calling thread; the compressed blocks are written
// in order to a file. At close, libxlsxwriter assembles the sheet's XML
// without its rows, and zip_member writes the zip member: the part before the
// rows deflated, the compressed rows copied, the part after them deflated to
// the end of the stream. The joined blocks are one ordinary deflate stream.
//
//   DeflatedRows rows(ws->optimize_tmpfile, 5);
//   rows.append(xml);                 // takes the text, leaves `xml` empty
//   if (!rows.finish()) ...           // compressed and written (errno set)
//   ws->deflated_rows_writer = &DeflatedRows::zip_member; ws->deflated_rows = &rows;
//
// The XML itself never goes through a file, and memory stays bounded by the
// blocks in flight whatever the sheet's size. Helper threads are shared out
// process-wide: all writers together start at most one fewer than there are
// processors, so that writes running at once do not oversubscribe the machine
// (each writer's own thread compresses whatever its helpers do not take).
#ifndef QUILLMOOR_XLSX_DEFLATE_H_
#define QUILLMOOR_XLSX_DEFLATE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::xlsx {

class DeflatedRows {
 public:
  // Compressed blocks go to `out` (from its current position), deflated at `level`.
  DeflatedRows(std::FILE* out, int level);
  ~DeflatedRows();  // waits for the helpers; what is unfinished is dropped
  DeflatedRows(const DeflatedRows&) = delete;
  DeflatedRows& operator=(const DeflatedRows&) = delete;

  // Queues the text of `xml` for compression; `xml` is left empty (with a
  // buffer of an earlier block, to fill again). False after a failure.
  bool append(std::string& xml);

  // Compresses what is queued and writes it all out. False when a block could
  // not be compressed or written (errno set for a write).
  bool finish();

  // The zip member of a sheet (libxlsxwriter's deflated_rows_writer):
  // `xml` holds the sheet's XML without its rows, which go at `rows_at`.
  // Returns a minizip status.
  static int zip_member(void* rows, void* zipfile, const char* filename, const void* zipfile_info, int use_zip64,
                        std::FILE* xml, long rows_at);

 private:
  int add_member(void* zipfile, const char* filename, const void* zipfile_info, int use_zip64, std::FILE* xml,
                 long rows_at);
  struct Output;
  struct Slot;
  struct Stream;
  bool write_out(Slot& s);
  bool retire_oldest();
  void maybe_start_helper(std::unique_lock<std::mutex>& lock);
  void helper();
  void stop_helpers();
  Slot* claim_queued();

  std::FILE* out_;
  long start_at_ = 0;        // where the compressed rows begin in out_
  uint64_t compressed_ = 0;  // their bytes written so far
  int level_;
  std::vector<Slot> slots_;
  std::size_t head_ = 0, tail_ = 0;  // blocks written out / blocks queued so far
  std::string window_;               // the last 32 KiB of the rows' text so far
  uint32_t crc_;
  uint64_t size_ = 0;
  bool failed_ = false;
  int errno_ = 0;
  std::unique_ptr<Stream> own_;  // this thread's compressor

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::size_t queued_ = 0, idle_helpers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace qm::xlsx

#endif  // QUILLMOOR_XLSX_DEFLATE_H_
