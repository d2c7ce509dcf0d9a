#include "core/json_writer.h"

#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <exception>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/huge_pages.h"
#include "core/pool.h"
#include "core/value.h"

namespace qm {

// ---- TextBuffer -------------------------------------------------------------------

TextBuffer::TextBuffer(TextBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

TextBuffer::~TextBuffer() { std::free(data_); }

void TextBuffer::grow(size_t need) {
  size_t cap = std::max({need, 2 * capacity_, size_t{128}});
  void* p = std::realloc(data_, cap);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = cap;
}

void TextBuffer::append(std::string_view s) {
  char* o = room(s.size());
  // An empty view may have no data at all, so never memcpy from it.
  if (!s.empty()) std::memcpy(o, s.data(), s.size());
  commit(o + s.size());
}

namespace detail {

namespace {

// What follows the backslash for each byte that needs escaping; 0 for bytes
// written as they are, 'u' for the \u00xx form.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Room that put_json_number may use.
constexpr size_t kMaxNumber = 64;

// Room that put_json_string may use for a text of n bytes: quotes, and six
// bytes (\u00xx) per byte at worst.
constexpr size_t max_json_string(size_t n) { return 2 + 6 * n; }

// Plain notation for decimal exponents in this range, scientific outside it.
constexpr int kPlainMinExponent = -5;
constexpr int kPlainMaxExponent = 15;

// The text forms written through a raw cursor with enough room (kMaxNumber,
// max_json_string); each returns the end of what it wrote.
char* put_json_number(char* o, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  ShortestDigits s = shortest_digits(d);
  // Longest form: sign, "0.", four zeros, 17 digits; or 17 digits, 16
  // places of padding zeros and ".0": within kMaxNumber.
  if (s.negative) *o++ = '-';
  const int e = s.exponent;
  const int n = s.count;
  if (e >= kPlainMinExponent && e <= kPlainMaxExponent) {
    if (e < 0) {
      *o++ = '0';
      *o++ = '.';
      std::memset(o, '0', -e - 1);
      o += -e - 1;
      std::memcpy(o, s.digits, n);
      o += n;
    } else if (e >= n - 1) {
      std::memcpy(o, s.digits, n);
      o += n;
      std::memset(o, '0', e - (n - 1));
      o += e - (n - 1);
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, s.digits, e + 1);
      o += e + 1;
      *o++ = '.';
      std::memcpy(o, s.digits + e + 1, n - e - 1);
      o += n - e - 1;
    }
  } else {
    *o++ = s.digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, s.digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, o + 8, e < 0 ? -e : e).ptr;
  }
  return o;
}

// Writes the escape of byte c (one that kEscapes marks).
char* put_escape(char* o, unsigned char c) {
  char esc = kEscapes[c];
  *o++ = '\\';
  if (esc == 'u') {
    std::memcpy(o, "u00", 3);
    o[3] = kHex[c >> 4];
    o[4] = kHex[c & 0xF];
    return o + 5;
  }
  *o++ = esc;
  return o;
}

// A JSON string, one byte at a time: the tail of the vector form below, and
// the whole of it where SSE2 is missing.
[[gnu::always_inline]] inline char* put_json_string_bytes(char* o, const char* p, const char* end,
                                                       TextStats& stats) {
  const char* const begin = p;
  unsigned bits = 0;
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bits |= c;
    if (kEscapes[c] == 0) {
      *o++ = static_cast<char>(c);
    } else {
      o = put_escape(o, c);
    }
  }
  // Most texts are ASCII: their stats need no second look.
  if (bits & 0x80) {
    for (p = begin; p < end; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      stats.max_byte = std::max<unsigned>(stats.max_byte, c);
      stats.continuation += (c & 0xC0) == 0x80;
    }
  }
  return o;
}

char* put_json_string_scalar(char* o, std::string_view text, TextStats& stats) {
  *o++ = '"';
  o = put_json_string_bytes(o, text.data(), text.data() + text.size(), stats);
  *o++ = '"';
  return o;
}

#if defined(__SSE2__)
// The set bits of a 16-bit mask. Inline arithmetic: without the POPCNT
// instruction (not in the x86-64 baseline) __builtin_popcount is a library
// call, which costs more than the rest of a block's work.
inline unsigned bit_count16(unsigned x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}
#endif

// A JSON string. `stats` takes in what the text's bytes say about its
// characters (see TextStats), so the caller learns for free which str kind
// its text needs and how many characters it holds.
//
// Most texts need no escape at all: sixteen bytes at a time, one SSE2
// comparison finds the bytes that do (below 0x20, '"', '\'), and the bytes
// before them are stored as they are, sixteen at once. The room for the
// escaped text (six bytes per byte) always covers a full sixteen-byte store.
#if defined(__SSE2__)
char* put_json_string(char* o, std::string_view text, TextStats& stats) {
  *o++ = '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i cont = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i vmax = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(v, below), below);  // v <= 0x1F
    __m128i special =
        _mm_or_si128(ctl, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    unsigned conts = 0;  // bytes that continue a character
    if (_mm_movemask_epi8(v) != 0) {
      vmax = _mm_max_epu8(vmax, v);  // bytes seen twice do no harm to a maximum
      conts = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top2), cont)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (mask == 0) {
      stats.continuation += bit_count16(conts);
      o += 16;
      p += 16;
      continue;
    }
    int i = __builtin_ctz(mask);
    stats.continuation += bit_count16(conts & ((1u << i) - 1));
    o = put_escape(o + i, static_cast<unsigned char>(p[i]));
    p += i + 1;
  }
  vmax = _mm_max_epu8(vmax, _mm_srli_si128(vmax, 8));
  vmax = _mm_max_epu8(vmax, _mm_srli_si128(vmax, 4));
  vmax = _mm_max_epu8(vmax, _mm_srli_si128(vmax, 2));
  vmax = _mm_max_epu8(vmax, _mm_srli_si128(vmax, 1));
  stats.max_byte = std::max(stats.max_byte, static_cast<unsigned>(_mm_cvtsi128_si32(vmax)) & 0xFF);
  o = put_json_string_bytes(o, p, end, stats);
  *o++ = '"';
  return o;
}
#else
char* put_json_string(char* o, std::string_view text, TextStats& stats) {
  return put_json_string_scalar(o, text, stats);
}
#endif

}  // namespace

void append_json_number(std::string& out, double d) {
  char buf[kMaxNumber];
  out.append(buf, put_json_number(buf, d) - buf);
}

namespace {

template <char* (*Put)(char*, std::string_view, TextStats&)>
void append_with(std::string& out, std::string_view text, TextStats* stats) {
  size_t old = out.size();
  out.resize(old + max_json_string(text.size()));
  TextStats local;
  char* end = Put(out.data() + old, text, stats != nullptr ? *stats : local);
  out.resize(end - out.data());
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, TextStats* stats) {
  append_with<put_json_string>(out, text, stats);
}

void append_json_string_scalar(std::string& out, std::string_view text, TextStats* stats) {
  append_with<put_json_string_scalar>(out, text, stats);
}

}  // namespace detail

namespace {

using detail::kMaxNumber;
using detail::max_json_string;
using detail::put_json_number;
using detail::put_json_string;
using detail::TextStats;

template <size_t N>
char* put(char* o, const char (&lit)[N]) {
  std::memcpy(o, lit, N - 1);
  return o + N - 1;
}

template <class T>
char* put_integer(char* o, T v) {
  return std::to_chars(o, o + 24, v).ptr;
}

// The text being written: a buffer, and what its texts' bytes say about
// the characters they hold.
struct Out {
  TextBuffer text;
  TextStats stats;

  void append(std::string_view s) { text.append(s); }
  void push_back(char c) { text.push_back(c); }
  void string(std::string_view s) {
    text.commit(put_json_string(text.room(max_json_string(s.size())), s, stats));
  }
  void number(double d) { text.commit(put_json_number(text.room(kMaxNumber), d)); }
  template <class T>
  void integer(T v) {
    text.commit(put_integer(text.room(24), v));
  }
  void boolean(bool b) { append(b ? "true" : "false"); }
};

// Room one cell object may take: the member names and numbers, plus every
// text escaped at worst.
size_t max_cell(const CellRecord& c) ABSL_SHARED_LOCKS_REQUIRED(c.lock()) {
  size_t n = 192 + max_json_string(c.data_type().size());
  if (c.value().kind() == ValueKind::kText) n += max_json_string(c.value().as_text().size());
  if (const std::string* f = c.formula()) n += max_json_string(f->size());
  if (const std::string* s = c.style_id()) n += max_json_string(s->size());
  if (const std::string* h = c.hidden_value()) n += max_json_string(h->size());
  return n;
}

char* put_value(char* o, const CellValue& v, TextStats& stats) {
  switch (v.kind()) {
    case ValueKind::kEmpty:
      return put(o, "null");
    case ValueKind::kText:
      return put_json_string(o, v.as_text(), stats);
    case ValueKind::kNumber:
      return put_json_number(o, v.as_number());
    case ValueKind::kInteger:
      return put_integer(o, v.as_integer());
    case ValueKind::kBoolean:
      return v.as_boolean() ? put(o, "true") : put(o, "false");
    case ValueKind::kDateTime:
      *o++ = '"';
      o += format_datetime(v.as_datetime(), 'T', o);
      *o++ = '"';
      return o;
  }
  return o;
}

// One cell object, with a "," before it unless it is the sheet's first; the
// caller holds the cell's lock shared. One room check for the whole object.
void write_cell(Out& out, const CellRecord& c, bool comma) ABSL_SHARED_LOCKS_REQUIRED(c.lock()) {
  char* o = out.text.room(max_cell(c));
  if (comma) *o++ = ',';
  o = put(o, "{\"row\":");
  o = put_integer(o, c.row());
  o = put(o, ",\"column\":");
  o = put_integer(o, c.column());
  o = put(o, ",\"value\":");
  o = put_value(o, c.value(), out.stats);
  if (const std::string* f = c.formula()) {
    o = put(o, ",\"formula\":");
    o = put_json_string(o, *f, out.stats);
  }
  o = put(o, ",\"data_type\":");
  o = put_json_string(o, c.data_type(), out.stats);
  if (const std::string* s = c.style_id()) {
    o = put(o, ",\"style_id\":");
    o = put_json_string(o, *s, out.stats);
  }
  if (const std::string* h = c.hidden_value()) {
    o = put(o, ",\"hidden_value\":");
    o = put_json_string(o, *h, out.stats);
  }
  *o++ = '}';
  out.text.commit(o);
}

// The entries of a dimension table in ascending key order (the tables are
// hash maps; sorting makes the document deterministic).
template <class Map>
std::vector<const typename Map::value_type*> by_key(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return v;
}

// The names of one layout object's members: "rows"/"row_num"/"height"/
// "default_height", or the same for columns.
struct LayoutKeys {
  const char* table;    // "\"rows\":{"
  const char* number;   // "\":{\"row_num\":"
  const char* size;     // ",\"height\":"
  const char* fallback;  // "\"default_height\":"
};

constexpr LayoutKeys kRowKeys{"\"rows\":{", "\":{\"row_num\":", ",\"height\":",
                              "\"default_height\":"};
constexpr LayoutKeys kColumnKeys{"\"columns\":{", "\":{\"col_num\":", ",\"width\":",
                                 "\"default_width\":"};

// A row or column layout object: the table member only when it has entries,
// then the default size. `number` and `size` name the dimension's fields
// (row_num and height, or col_num and width).
template <class Map, class Dim, class Num>
void write_layout(Out& out, const Map& table, double default_size, const LayoutKeys& keys,
                  Num Dim::*number, double Dim::*size) {
  out.push_back('{');
  if (!table.empty()) {
    out.append(keys.table);
    bool first = true;
    for (const auto* e : by_key(table)) {
      if (!first) out.push_back(',');
      first = false;
      const Dim& d = e->second;
      out.push_back('"');
      out.integer(e->first);
      out.append(keys.number);
      out.integer(d.*number);
      out.append(keys.size);
      out.number(d.*size);
      out.append(",\"hidden\":");
      out.boolean(d.hidden);
      out.append(",\"collapsed\":");
      out.boolean(d.collapsed);
      out.append(",\"level\":");
      out.integer(d.level);
      out.push_back('}');
    }
    out.append("},");
  }
  out.append(keys.fallback);
  out.number(default_size);
  out.push_back('}');
}

void write_row_dimensions(Out& out, const SheetRecord& s) ABSL_SHARED_LOCKS_REQUIRED(s.lock()) {
  write_layout(out, s.rows, s.default_height, kRowKeys, &RowDimension::row_num,
               &RowDimension::height);
}

void write_column_dimensions(Out& out, const SheetRecord& s) ABSL_SHARED_LOCKS_REQUIRED(s.lock()) {
  write_layout(out, s.columns, s.default_width, kColumnKeys, &ColumnDimension::col_num,
               &ColumnDimension::width);
}

using Entries = std::vector<std::pair<uint64_t, CellRecord*>>;

// Cells [begin, end) of the sorted entries, each under its own shared lock,
// with a "," before every cell but the very first of the sheet. Raw pointers
// are enough: the table keeps every record alive while the sheet lock is
// held. The records are read in key order, which is their memory order only
// when they were created in that order: the next ones are prefetched.
void write_cell_range(Out& out, const Entries& cells, size_t begin, size_t end) {
  constexpr size_t kAhead = 8;
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) __builtin_prefetch(cells[i + kAhead].second);
    const CellRecord& cell = *cells[i].second;
    ReadLock cell_read(cell.lock());
    write_cell(out, cell, i != 0);
  }
}

// Large sheets are written in chunks of this many cells (about half a
// megabyte of short cells), formatted on the pool, each kept as a piece of
// the document: formatting numbers and dates is most of the writer's work,
// and it parallelises perfectly.
constexpr size_t kCellsPerChunk = 8192;

// Bytes a short cell object takes, for sizing a chunk's buffer up front.
constexpr size_t kCellBytesGuess = 64;

// ---- UTF-8 decoding ----------------------------------------------------

// The top bits of the 16 bytes at p: bit i set when byte i is not ASCII.
inline unsigned high_bits16(const void* p) {
#if defined(__SSE2__)
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_loadu_si128(static_cast<const __m128i*>(p))));
#else
  unsigned m = 0;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (int i = 0; i < 16; ++i) m |= static_cast<unsigned>(b[i] >> 7) << i;
  return m;
#endif
}

// The code point of the well-formed sequence at p of `len` bytes (lead byte
// c), after checking it: continuation bytes, no overlong form, no surrogate,
// nothing above U+10FFFF. Returns -1 when it is not well formed.
inline int32_t decode_one(const unsigned char* p, size_t avail, size_t* len) {
  unsigned c = p[0];
  size_t n;
  uint32_t cp;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (avail < n) return -1;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = n;
  return static_cast<int32_t>(cp);
}

// A finished piece's character count and largest character class, from
// the stats its texts gave while they were written (everything else in a
// document is ASCII). Well-formedness is checked when the piece is decoded.
JsonPieces::Piece finish_piece(TextBuffer text, const TextStats& stats) {
  JsonPieces::Piece piece;
  piece.length = text.size() - stats.continuation;
  if (text.size() == 0) {
    piece.max_char = 0;
  } else if (stats.max_byte < 0x80) {
    piece.max_char = 0x7F;
  } else if (stats.max_byte < 0xC4) {
    piece.max_char = 0xFF;
  } else if (stats.max_byte < 0xF0) {
    piece.max_char = 0xFFFF;
  } else {
    piece.max_char = 0x10FFFF;
  }
  piece.text = std::move(text);
  return piece;
}

// Stores 16 ASCII bytes as 16 code units.
inline void widen16(const char* p, uint8_t* o) { std::memcpy(o, p, 16); }
#if defined(__SSE2__)
inline void widen16(const char* p, uint16_t* o) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i z = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, z));
}
inline void widen16(const char* p, uint32_t* o) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i z = _mm_setzero_si128();
  __m128i lo = _mm_unpacklo_epi8(v, z);
  __m128i hi = _mm_unpackhi_epi8(v, z);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(lo, z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4), _mm_unpackhi_epi16(lo, z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpacklo_epi16(hi, z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm_unpackhi_epi16(hi, z));
}
#else
template <class Unit>
inline void widen16(const char* p, Unit* o) {
  for (int i = 0; i < 16; ++i) o[i] = static_cast<unsigned char>(p[i]);
}
#endif

// Decodes a piece into exactly `length` code units of type Unit (the
// caller chose Unit by the document's max_char). Returns false, having
// written no more than `length` units, when the text is not well-formed
// UTF-8, holds a character that Unit cannot carry, or has another number of
// characters: the next piece may be being written by another thread, so
// nothing is ever written past this piece's own units.
template <class Unit>
bool decode_piece(std::string_view text, Unit* o, size_t length) {
  const char* p = text.data();
  const char* end = p + text.size();
  Unit* const last = o + length;
  while (p < end) {
    if (end - p >= 16) {
      unsigned m = high_bits16(p);
      size_t run = m == 0 ? 16 : static_cast<size_t>(__builtin_ctz(m));
      if (static_cast<size_t>(last - o) < run) return false;
      if (static_cast<size_t>(last - o) >= 16) {
        // All sixteen stored at once even when only the first `run` are
        // ASCII: the units past the run are overwritten next, and there is
        // room for all sixteen inside this piece.
        widen16(p, o);
        p += run;
        o += run;
        if (m == 0) continue;
      } else {
        for (; run > 0; --run) *o++ = static_cast<unsigned char>(*p++);
      }
    }
    if (o == last) return false;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      *o++ = c;
      ++p;
      continue;
    }
    size_t n = 0;
    int32_t cp = decode_one(reinterpret_cast<const unsigned char*>(p), end - p, &n);
    if (cp < 0 || static_cast<uint32_t>(cp) > std::numeric_limits<Unit>::max()) return false;
    *o++ = static_cast<Unit>(cp);
    p += n;
  }
  return o == last;
}

// ---- the document --------------------------------------------------------------------

// The document under construction: finished pieces plus the one being
// appended to. Large sheets' cells arrive as whole pieces formatted on the
// pool, so they are never copied into one big buffer here.
struct Document {
  std::vector<JsonPieces::Piece> pieces;
  Out out;

  // Closes the current piece.
  void flush() {
    if (out.text.size() == 0) return;
    pieces.push_back(finish_piece(std::move(out.text), out.stats));
    out = Out();
  }
};

// Writes `units` units of cells (entries of a sorted sequence, or slots of a
// grid) through range(out, begin, end), in chunks of per_chunk units: on
// the calling thread into the current piece when there is at most one
// chunk, otherwise one piece per chunk, formatted on the pool.
template <class Range>
void write_chunks(Document& doc, size_t units, size_t per_chunk, Range&& range) {
  const size_t chunks = (units + per_chunk - 1) / per_chunk;
  const size_t threads = chunks < 2 ? 1 : std::min(pool::worker_count(), chunks);
  if (threads <= 1) {
    range(doc.out, size_t{0}, units);
    return;
  }
  doc.flush();
  const size_t first = doc.pieces.size();
  doc.pieces.resize(first + chunks);
  // Each chunk's buffer is sized from the largest chunk finished so far
  // (plus an eighth): chunks of long texts would otherwise grow theirs by
  // doubling, copying what they hold each time.
  std::atomic<size_t> largest{kCellsPerChunk * kCellBytesGuess};
  auto body = [&](size_t c) {
    size_t begin = c * per_chunk;
    size_t end = std::min(units, begin + per_chunk);
    Out out;
    const size_t guess = largest.load(std::memory_order_relaxed);
    out.text.reserve(guess + guess / 8);
    range(out, begin, end);
    size_t seen = largest.load(std::memory_order_relaxed);
    while (out.text.size() > seen &&
           !largest.compare_exchange_weak(seen, out.text.size(), std::memory_order_relaxed)) {
    }
    doc.pieces[first + c] = finish_piece(std::move(out.text), out.stats);
    return true;
  };
  pool::run_ordered(chunks, threads, body);
}

void write_sorted_cells(Document& doc, const Entries& cells) {
  // Room for the cells up front when they stay in the current piece:
  // growing a large text by doubling copies it again and again.
  if (cells.size() <= kCellsPerChunk)
    doc.out.text.reserve(doc.out.text.size() + cells.size() * kCellBytesGuess);
  write_chunks(doc, cells.size(), kCellsPerChunk, [&](Out& out, size_t begin, size_t end) {
    write_cell_range(out, cells, begin, end);
  });
}

// Sheets from this many cells on may take the grid below.
constexpr size_t kGridMinCells = 2 * kCellsPerChunk;

// A grid of this many slots per cell at most: a sheet this dense (a table of
// rows and columns with few holes, as reports are) needs no sort at all.
constexpr uint64_t kGridSlotsPerCell = 2;

// The rows and columns a part of the cells spans, and its smallest key.
struct Span : pool::KeySpan {
  uint64_t min_key = UINT64_MAX;

  void add(uint64_t key) {
    KeySpan::add(key);
    min_key = std::min(min_key, key);
  }
  void add(const Span& o) {
    KeySpan::add(o);
    min_key = std::min(min_key, o.min_key);
  }
};

// The cells of a sheet, in (row, column) order. Large dense sheets skip the
// sort: their keys are read once (on the pool, the next records
// prefetched: the table holds them in hash order), each record is placed
// straight into its slot of a rows x columns grid, and the grid is written
// in slot order, skipping holes: records in key order, which is memory
// order when they were created row by row. Other sheets are sorted
// (pool::sort_by_key), from the same keys when they were read already.
void write_cells(Document& doc, const CellTable& table) {
  if (table.size() < kGridMinCells) {
    write_sorted_cells(doc, table.sorted_entries());
    return;
  }
  const std::vector<CellRecord*> records = table.storage_view();
  const size_t n = records.size();
  std::unique_ptr<uint64_t[]> keys(new uint64_t[n]);  // not zero-filled
  advise_huge_pages(keys.get(), n * sizeof(uint64_t));
  const size_t pieces = pool::piece_count(n);
  std::vector<Span> spans(pieces);
  pool::for_each_piece(n, [&](size_t begin, size_t end, size_t piece) {
    constexpr size_t kAhead = 8;
    Span span;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(records[i + kAhead]);
      keys[i] = records[i]->table_key();
      span.add(keys[i]);
    }
    spans[piece] = span;
  });
  Span all;
  for (const Span& sp : spans) all.add(sp);
  const uint64_t width = static_cast<uint64_t>(all.max_col - all.min_col) + 1;
  const uint64_t slots = (static_cast<uint64_t>(all.max_row - all.min_row) + 1) * width;
  if (slots > kGridSlotsPerCell * n) {
    Entries entries(n);
    for (size_t i = 0; i < n; ++i) entries[i] = {keys[i], records[i]};
    pool::sort_by_key(entries);
    write_sorted_cells(doc, entries);
    return;
  }
  auto slot_of = [&](uint64_t key) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(key >> 32) - all.min_row)) * width +
           (static_cast<uint16_t>(key) - all.min_col);
  };
  std::unique_ptr<CellRecord*[]> grid(new CellRecord*[slots]);
  advise_huge_pages(grid.get(), slots * sizeof(CellRecord*));
  pool::for_each_piece(slots, [&](size_t begin, size_t end, size_t) {
    std::fill(grid.get() + begin, grid.get() + end, nullptr);
  });
  // Keys are unique, so every record has a slot of its own.
  pool::for_each_piece(n, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) grid[slot_of(keys[i])] = records[i];
  });
  keys.reset();
  // Chunks of about kCellsPerChunk cells.
  const uint64_t first = slot_of(all.min_key);
  const size_t per_chunk = static_cast<size_t>((slots + n - 1) / n) * kCellsPerChunk;
  write_chunks(doc, slots, per_chunk, [&](Out& out, size_t begin, size_t end) {
    constexpr size_t kAhead = 8;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(grid[i + kAhead]);
      const CellRecord* cell = grid[i];
      if (cell == nullptr) continue;
      ReadLock cell_read(cell->lock());
      write_cell(out, *cell, i != first);
    }
  });
}

void write_sheet(Document& doc, const SheetRecord& s) {
  ReadLock sheet_read(s.lock());
  Out& out = doc.out;
  out.append("{\"name\":");
  out.string(s.name);
  out.append(",\"sheet_state\":");
  out.string(s.sheet_state);

  out.append(",\"merge_cells\":[");
  for (size_t i = 0; i < s.merge_cells.size(); ++i) {
    const MergeRange& m = s.merge_cells[i];
    if (i != 0) out.push_back(',');
    out.push_back('[');
    out.integer(m.start_row);
    out.push_back(',');
    out.integer(m.end_row);
    out.push_back(',');
    out.integer(m.start_col);
    out.push_back(',');
    out.integer(m.end_col);
    out.push_back(']');
  }

  out.append("],\"cells\":[");
  write_cells(doc, s.cells);

  out.append("],\"row_dimensions\":");
  write_row_dimensions(out, s);
  out.append(",\"column_dimensions\":");
  write_column_dimensions(out, s);

  out.append(",\"comments\":[");
  for (size_t i = 0; i < s.comments.size(); ++i) {
    const CommentRecord& c = *s.comments[i];
    if (i != 0) out.push_back(',');
    ReadLock comment_read(c.lock());
    out.append("{\"row\":");
    out.integer(c.row());
    out.append(",\"column\":");
    out.integer(c.column());
    out.append(",\"author\":");
    out.string(c.author());
    out.append(",\"text\":");
    out.string(c.text());
    out.push_back('}');
  }
  out.append("]}");
}

// Runs body(i) for every piece i, on the pool when the document is large:
// writing into fresh memory is mostly page faults, which two threads take
// in parallel; small documents are not worth waking the workers.
template <class Body>
void for_each_piece(const JsonPieces& doc, Body& body) {
  size_t threads = doc.size < (size_t{4} << 20) ? 1 : pool::worker_count();
  pool::run_ordered(doc.pieces.size(), threads, body);
}

}  // namespace

void JsonPieces::copy_to(char* dst) const {
  advise_huge_pages(dst, size);
  std::vector<size_t> offsets(pieces.size() + 1, 0);
  for (size_t i = 0; i < pieces.size(); ++i) offsets[i + 1] = offsets[i] + pieces[i].text.size();
  auto body = [&](size_t i) {
    std::string_view t = pieces[i].text.view();
    if (!t.empty()) std::memcpy(dst + offsets[i], t.data(), t.size());
    return true;
  };
  for_each_piece(*this, body);
}

bool JsonPieces::write_units(void* dst, int unit_size) const {
  std::vector<size_t> offsets(pieces.size() + 1, 0);
  for (size_t i = 0; i < pieces.size(); ++i) offsets[i + 1] = offsets[i] + pieces[i].length;
  if (offsets.back() != length) return false;
  advise_huge_pages(dst, length * static_cast<size_t>(unit_size));
  std::atomic<bool> ok{true};
  auto body = [&](size_t i) {
    const Piece& piece = pieces[i];
    std::string_view t = piece.text.view();
    bool done = true;
    if (unit_size == 1 && piece.max_char < 0x80) {
      // ASCII: one byte per character, nothing to decode or check.
      if (!t.empty()) std::memcpy(static_cast<uint8_t*>(dst) + offsets[i], t.data(), t.size());
    } else if (unit_size == 1) {
      done = decode_piece(t, static_cast<uint8_t*>(dst) + offsets[i], piece.length);
    } else if (unit_size == 2) {
      done = decode_piece(t, static_cast<uint16_t*>(dst) + offsets[i], piece.length);
    } else {
      done = decode_piece(t, static_cast<uint32_t*>(dst) + offsets[i], piece.length);
    }
    if (!done) ok.store(false, std::memory_order_relaxed);
    return true;
  };
  for_each_piece(*this, body);
  return ok.load();
}

Result<JsonPieces> write_document_pieces(std::span<const SheetRef> sheets) {
  try {
    Document doc;
    doc.out.text.reserve(128);
    doc.out.append("{\"sheets\":[");
    for (size_t i = 0; i < sheets.size(); ++i) {
      if (i != 0) doc.out.push_back(',');
      write_sheet(doc, *sheets[i]);
    }
    doc.out.append("]}");
    doc.flush();
    JsonPieces result;
    for (const JsonPieces::Piece& p : doc.pieces) {
      result.size += p.text.size();
      result.length += p.length;
      result.max_char = std::max(result.max_char, p.max_char);
    }
    result.pieces = std::move(doc.pieces);
    return result;
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kJson, "out of memory while writing the document");
  } catch (const std::exception& e) {
    return Status(ErrorCode::kJson, e.what());
  }
}

Result<std::string> write_document(std::span<const SheetRef> sheets) {
  Result<JsonPieces> doc = write_document_pieces(sheets);
  if (!doc.ok()) return doc.status();
  try {
    std::string out(doc->size, '\0');
    doc->copy_to(out.data());
    return out;
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kJson, "out of memory while writing the document");
  }
}

}  // namespace qm
