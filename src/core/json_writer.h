// The workbook JSON document: every sheet of a workbook with its cells,
// merged ranges, row and column layout and comments, as one compact JSON text
// with a fixed member order and fixed number, date-time and string forms.
//
//   ReadLock read(list->lock());
//   Result<std::string> doc = write_document(list->sheets);  // {"sheets":[...]}
//
// The writer streams straight into one growing buffer (no intermediate tree).
// It only reads the records; it keeps nothing.
#ifndef QUILLMOOR_CORE_JSON_WRITER_H_
#define QUILLMOOR_CORE_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheet.h"
#include "core/status.h"

namespace qm {

// The document for these sheets, in this order. The caller holds the sheet
// list's lock shared (so the span stays valid). Takes each sheet's lock
// shared, one sheet at a time, and inside it each cell's and comment's lock
// shared, one record at a time, releasing each as soon as its record is
// written. Cells are written sorted by (row, column); the members of "rows"
// and "columns" in ascending number order. On any failure (in practice: no
// memory) returns ErrorCode::kJson with a description, and no partial text.
// Runs on the calling thread; sorting a large sheet may use the pool.
Result<std::string> write_document(std::span<const SheetRef> sheets);

// Bytes that grow without ever being zero-filled (malloc/realloc), written
// through a raw cursor: room(n) makes sure n bytes may be written at the
// returned position, commit(end) records how far they were. Move-only.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&& o) noexcept;
  TextBuffer& operator=(TextBuffer&& o) noexcept;
  ~TextBuffer();

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

  // Throws std::bad_alloc when the memory cannot be had.
  char* room(size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    return data_ + size_;
  }
  void commit(char* end) { size_ = static_cast<size_t>(end - data_); }
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  void append(std::string_view s);
  void push_back(char c) {
    char* o = room(1);
    *o = c;
    commit(o + 1);
  }

 private:
  void grow(size_t need);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The same document as consecutive pieces of UTF-8 text, with what a caller
// needs to make the final text in one go: the binding creates a Python str
// of exactly `length` characters of the kind `max_char` asks for, then has
// write_units() write every piece straight into it (in parallel), with no
// joined copy of the document.
struct JsonPieces {
  struct Piece {
    TextBuffer text;
    size_t length = 0;      // characters, counted as UTF-8
    uint32_t max_char = 0;  // 0 when empty, else 0x7F, 0xFF, 0xFFFF or
                            // 0x10FFFF: the class of the largest character
  };
  std::vector<Piece> pieces;
  size_t size = 0;        // total bytes
  size_t length = 0;      // total characters
  uint32_t max_char = 0;  // the largest class of any piece: a Python str of
                          // this max_char has the kind the document needs

  bool ascii() const { return max_char < 0x80; }

  // Copies the pieces, joined, to dst (size bytes of room). Large documents
  // are copied on the pool. Never throws except std::bad_alloc.
  void copy_to(char* dst) const;

  // Writes the document as `length` code units of unit_size bytes each (1, 2
  // or 4, as max_char asks) to dst, decoding the UTF-8 of each piece
  // straight into its place; large documents on the pool. Returns false when
  // the text is not well-formed UTF-8 (texts given to the core as bytes may
  // not be); dst then holds no meaningful text, but nothing was written
  // outside its `length` units. Never throws except std::bad_alloc.
  bool write_units(void* dst, int unit_size) const;
};

// As write_document, with the same locks, failures and threads. Cells of
// large sheets are formatted on the pool, one piece per chunk of cells.
Result<JsonPieces> write_document_pieces(std::span<const SheetRef> sheets);

namespace detail {

// The pieces of the document's text forms, appended to out. Exposed for tests.
//
// A 64-bit float: shortest round-trip digits; plain notation for decimal
// exponents -5 to 15 (always with a fractional part: 20.0, 0.00001),
// scientific otherwise (1e+16, 2.5e-7); NaN and infinities as null.
void append_json_number(std::string& out, double d);
// What the bytes of the texts written so far say about their characters,
// taken in while they are escaped: the largest byte, which in well-formed
// UTF-8 tells the largest character's class (below 0x80 ASCII, below 0xC4 up
// to U+00FF, below 0xF0 up to U+FFFF, else beyond), and how many bytes
// continue a character (the character count is the byte count less these).
struct TextStats {
  unsigned max_byte = 0;
  size_t continuation = 0;
};

// A JSON string: quotes around the text; `"` and `\` escaped with a
// backslash, U+0008/9/A/C/D as \b \t \n \f \r, other controls below U+0020
// as \u00xx (lower-case hex); every other byte unchanged. Adds what the
// text's bytes say to *stats when given. Sixteen bytes at a time with SSE2.
void append_json_string(std::string& out, std::string_view text, TextStats* stats = nullptr);
// The same, one byte at a time: what builds without SSE2 use, and the
// reference the vector form is checked against.
void append_json_string_scalar(std::string& out, std::string_view text,
                               TextStats* stats = nullptr);

}  // namespace detail

}  // namespace qm

#endif  // QUILLMOOR_CORE_JSON_WRITER_H_
