// A JSON array cut into pieces at a glance: the bytes are looked at 64 at a
// time, as bit masks of the quotes, backslashes, brackets and commas among
// them (the way simdjson's first stage finds structure), so the bytes inside
// strings and between brackets cost no branch each. It finds where the array
// ends and, once a piece has grown to `piece_bytes`, the next comma between
// two elements. Only the nesting is followed ('{' and '[' count alike, as do
// '}' and ']'); each piece is parsed and checked by a JSON parser afterwards.
//
//   std::vector<Piece> pieces;
//   std::size_t end;
//   if (split_array(text, open + 1, 1 << 20, pieces, end)) ...  // end: after the ']'
//
// Header-only and free of other dependencies, so the core suites test it.
#ifndef QUILLMOOR_XLSX_SPLIT_H_
#define QUILLMOOR_XLSX_SPLIT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::xlsx {

// Elements of an array, "{...},{...}": [begin, end) of the text, without the
// brackets or the commas around.
struct Piece {
  std::size_t begin = 0, end = 0;
};

namespace split_detail {

struct BlockBits {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0, comma = 0;
};

// The bits of the 64 bytes at s: bit i for byte s[i].
inline BlockBits block_bits(const char* s) {
  BlockBits b;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), comma = _mm_set1_epi8(',');
  // '{' and '[' differ only in the bit 0x20, as do '}' and ']'.
  const __m128i case_bit = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    const __m128i folded = _mm_or_si128(v, case_bit);
    auto bits = [k](__m128i eq) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(eq))) << (16 * k);
    };
    b.quote |= bits(_mm_cmpeq_epi8(v, quote));
    b.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    b.comma |= bits(_mm_cmpeq_epi8(v, comma));
    b.open |= bits(_mm_cmpeq_epi8(folded, open));
    b.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (s[i]) {
      case '"': b.quote |= bit; break;
      case '\\': b.backslash |= bit; break;
      case ',': b.comma |= bit; break;
      case '{': case '[': b.open |= bit; break;
      case '}': case ']': b.close |= bit; break;
      default: break;
    }
  }
#endif
  return b;
}

// Bit i set when an odd number of the bits 0..i of x are set.
inline uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

inline bool blank(std::string_view t, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r') return false;
  }
  return true;
}

}  // namespace split_detail

// Cuts the array whose elements start at `begin` (just after its '[') into
// pieces of about `piece_bytes` (at least 1) and sets `end` just after its
// ']'. Returns false, with `pieces` unspecified, when the text does not have
// the shape this needs: no end, an end that is not ']', or an empty element
// beside a cut or before the ']'. An element-by-element scan tells why.
inline bool split_array(std::string_view t, std::size_t begin, std::size_t piece_bytes, std::vector<Piece>& pieces,
                        std::size_t& end) {
  using namespace split_detail;
  pieces.clear();
  const std::size_t n = t.size();
  std::size_t depth = 1, start = begin;
  uint64_t in_string = 0;    // all ones when the previous block ended inside a string
  bool escape_next = false;  // the previous block ended in an unescaped backslash
  char tail[64];
  for (std::size_t at = begin; at < n; at += 64) {
    const char* block = t.data() + at;
    if (n - at < 64) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, n - at);
      block = tail;
    }
    const BlockBits b = block_bits(block);
    // The bytes escaped by a backslash (rare: walked one by one).
    uint64_t escaped = 0;
    if (b.backslash != 0 || escape_next) {
      for (int i = 0; i < 64; ++i) {
        if (escape_next) {
          escaped |= uint64_t{1} << i;
          escape_next = false;
        } else if ((b.backslash >> i) & 1) {
          escape_next = true;
        }
      }
    }
    const uint64_t strings = prefix_xor(b.quote & ~escaped) ^ in_string;
    in_string = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
    const uint64_t open = b.open & ~strings, close = b.close & ~strings;
    // The commas count only once a piece is long enough to be cut.
    const uint64_t comma = at + 64 - start > piece_bytes ? b.comma & ~strings : 0;
    // The brackets (a few in 64 bytes of cells) and commas, in order.
    for (uint64_t rest = open | close | comma; rest != 0; rest &= rest - 1) {
      const int i = __builtin_ctzll(rest);
      const std::size_t pos = at + static_cast<std::size_t>(i);
      if ((open >> i) & 1) {
        ++depth;
      } else if ((close >> i) & 1) {
        if (--depth == 0) {
          if (t[pos] != ']') return false;
          if (!blank(t, start, pos)) {
            pieces.push_back(Piece{start, pos});
          } else if (!pieces.empty()) {
            return false;  // a comma just before the ']'
          }
          end = pos + 1;
          return true;
        }
      } else if (depth == 1 && pos - start >= piece_bytes) {
        if (blank(t, start, pos)) return false;  // an empty element
        pieces.push_back(Piece{start, pos});
        start = pos + 1;
      }
    }
  }
  return false;  // no end
}

}  // namespace qm::xlsx

#endif  // QUILLMOOR_XLSX_SPLIT_H_
