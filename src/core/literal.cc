#include "core/literal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>

namespace qm {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The end of the POSIX class name opening at p[j] == '[' inside a class
// ("[:alpha:]", or "[." and "[=", which PCRE2 refuses), just past its ":]",
// as PCRE2 reads one: npos when a ']' or another opening of the same kind
// comes first ("[[:a|b]" is a class of '[', ':', 'a', '|' and 'b'), the
// '[' then being a member of the class like any other.
size_t posix_name_end(std::string_view p, size_t j) {
  const char terminator = p[j + 1];
  for (size_t k = j + 2; k + 1 < p.size(); ++k) {
    if (p[k] == '\\' && (p[k + 1] == ']' || p[k + 1] == '\\')) {
      ++k;
    } else if ((p[k] == '[' && p[k + 1] == terminator) || p[k] == ']') {
      return std::string_view::npos;
    } else if (p[k] == terminator && p[k + 1] == ']') {
      return k + 2;
    }
  }
  return std::string_view::npos;
}

// The end of the character class opening at p[i] == '[', just past its ']',
// or npos when it is not closed or holds \Q (which could hide the ']').
size_t class_end(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is literal
  while (j < p.size()) {
    char c = p[j];
    if (c == '\\') {
      if (j + 1 < p.size() && (p[j + 1] == 'Q' || p[j + 1] == 'E')) return std::string_view::npos;
      j += 2;
    } else if (c == '[' && j + 1 < p.size() &&
               (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      const size_t name_end = posix_name_end(p, j);
      j = name_end == std::string_view::npos ? j + 1 : name_end;
    } else if (c == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// The end of the group opening at p[i] == '(', just past its ')', or npos
// when it is not closed or holds something that could end a match early or
// hide a parenthesis (a backtracking verb, \Q).
size_t group_end(std::string_view p, size_t i) {
  size_t depth = 0;
  size_t j = i;
  while (j < p.size()) {
    char c = p[j];
    if (c == '\\') {
      if (j + 1 < p.size() && (p[j + 1] == 'Q' || p[j + 1] == 'E')) return std::string_view::npos;
      j += 2;
    } else if (c == '[') {
      j = class_end(p, j);
      if (j == std::string_view::npos) return j;
    } else if (c == '(') {
      if (j + 1 < p.size() && p[j + 1] == '*') return std::string_view::npos;
      ++depth;
      ++j;
    } else if (c == ')') {
      ++j;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// A counted quantifier at p[i] == '{': {n}, {n,} or {n,m}. Sets *end past it
// and *min to n; false for anything else (which PCRE2 may read as literal
// text or, in newer versions, as {,m}: not understood).
bool counted_quantifier(std::string_view p, size_t i, size_t* end, bool* zero_min) {
  size_t j = i + 1;
  size_t digits = 0;
  bool all_zero = true;
  while (j < p.size() && p[j] >= '0' && p[j] <= '9') {
    if (p[j] != '0') all_zero = false;
    ++j;
    ++digits;
  }
  if (digits == 0 || j >= p.size()) return false;
  if (p[j] == ',') {
    ++j;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
  }
  if (j >= p.size() || p[j] != '}') return false;
  *end = j + 1;
  *zero_min = all_zero;
  return true;
}

// Every byte from 0x80 up: the bytes that may end any non-ASCII character.
// Made once; each class and literal character of a pattern starts from it.
const std::bitset<256>& non_ascii_bytes() {
  static const std::bitset<256> bytes = std::bitset<256>().set() << 128;
  return bytes;
}

// The ASCII bytes of a class escape (\d \w \s) with every non-ASCII byte
// (which the pattern's Unicode classes may also match); false for others.
bool escape_class(unsigned char e, std::bitset<256>* set) {
  *set = non_ascii_bytes();
  for (int b = 0; b < 0x80; ++b) {
    bool in = false;
    if (e == 'd') in = b >= '0' && b <= '9';
    else if (e == 'w') in = is_ascii_alnum(static_cast<unsigned char>(b)) || b == '_';
    else if (e == 's') in = b == ' ' || (b >= '\t' && b <= '\r');
    else return false;
    if (in) set->set(static_cast<size_t>(b));
  }
  return true;
}

// The bytes that may end a character matched by the class cls ("[...]"),
// matched caselessly: its ASCII members in either case and every non-ASCII
// byte. False for a class it does not fully understand (negated, POSIX
// names, escapes other than \d \w \s and punctuation).
bool class_bytes(std::string_view cls, std::bitset<256>* set) {
  *set = non_ascii_bytes();
  auto add = [&](unsigned char c) {
    set->set(c);
    if (is_ascii_letter(c)) set->set(c ^ 0x20);
  };
  size_t j = 1;
  if (j < cls.size() && cls[j] == '^') return false;
  size_t stop = cls.size() - 1;  // the closing ']'
  while (j < stop) {
    unsigned char c = static_cast<unsigned char>(cls[j]);
    bool range = j + 2 < stop && cls[j + 1] == '-';
    if (c == '\\') {
      unsigned char e = static_cast<unsigned char>(cls[j + 1]);
      if (is_ascii_alnum(e)) {
        std::bitset<256> members;
        if (!escape_class(e, &members)) return false;
        *set |= members;
      } else if (e >= 0x20 && e < 0x7F && !(j + 3 < stop && cls[j + 2] == '-')) {
        add(e);
      } else {
        return false;  // other escapes, ranges from an escaped character
      }
      j += 2;
    } else if (c == '[' || c < 0x20 || c >= 0x7F) {
      return false;  // POSIX names, controls, non-ASCII
    } else if (range) {
      unsigned char high = static_cast<unsigned char>(cls[j + 2]);
      if (high == '\\' || high == '[' || high < c || high >= 0x7F) return false;
      for (unsigned b = c; b <= high; ++b) add(static_cast<unsigned char>(b));
      j += 3;
    } else {
      add(c);
      ++j;
    }
  }
  return true;
}

// The top-level literal runs of a cell pattern: walks its tokens and calls
// on_run(run, anchored) for each maximal run of characters that every match
// holds one after another (lower-cased; may be empty), where anchored says
// that the run begins right after a leading '^', so that every match starts
// with it. When the pattern ends with $, \Z or \z, sets *ends_anchored and
// *last_set to the bytes a matched text may end with (all of them when the
// last token says nothing). False when the pattern holds anything the walk
// does not fully understand (see required_literal): then nothing it
// reported may be used.
template <class OnRun>
bool literal_runs(std::string_view p, OnRun&& on_run, std::bitset<256>* last_set,
                  bool* ends_anchored) {
  std::string run;
  bool last_in_run = false;  // the token just read is run's last character
  // Before the first token (0), after a leading '^' (1), after anything else (2).
  int lead = 0;
  bool run_anchored = false;
  // The bytes the last token read can end with (a single character, a
  // class), or none known.
  std::bitset<256> token_last;
  bool token_known = false;
  *ends_anchored = false;
  auto end_run = [&] {
    on_run(std::string_view(run), run_anchored);
    run.clear();
    last_in_run = false;
    run_anchored = false;
  };
  // Every non-ASCII byte may end a match: caseless k and s match the Kelvin
  // sign and the long s, \d \w \s match other scripts' characters.
  auto add = [&](unsigned char c) {
    token_last = non_ascii_bytes();
    token_last.set(c);
    if (is_ascii_letter(c)) token_last.set(c ^ 0x20);
    token_known = true;
    if (c == 'k' || c == 'K' || c == 's' || c == 'S') {
      end_run();
      lead = 2;
      return;
    }
    if (run.empty()) run_anchored = lead == 1;
    lead = 2;
    run.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    last_in_run = true;
  };
  auto other = [&](bool known) {
    end_run();
    lead = 2;
    token_known = known;
  };
  // A quantifier that allows zero repeats drops the character it applies to.
  auto optional_last = [&] {
    if (last_in_run) run.pop_back();
    other(false);
  };
  size_t i = 0;
  while (i < p.size()) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '|' || c == ')') return false;
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      unsigned char e = static_cast<unsigned char>(p[i + 1]);
      i += 2;
      if (is_ascii_alnum(e)) {
        if (std::strchr("dDwWsSbBhHvVRNAzZG", e) == nullptr) return false;
        if ((e == 'z' || e == 'Z') && i == p.size()) {
          end_run();
          *ends_anchored = true;
          *last_set = token_last;
          if (!token_known) last_set->set();
          return true;
        }
        std::bitset<256> set;
        bool known = escape_class(e, &set);
        other(known);
        token_last = set;
      } else if (e >= 0x20 && e < 0x7F) {
        add(e);  // escaped punctuation or space: the character itself
      } else {
        return false;
      }
      continue;
    }
    if (c == '[') {
      size_t end = class_end(p, i);
      if (end == std::string_view::npos) return false;
      std::bitset<256> set;
      bool known = class_bytes(p.substr(i, end - i), &set);
      other(known);
      token_last = set;
      i = end;
      continue;
    }
    if (c == '(') {
      if (p.substr(i, 4) == "(?i)") {  // the searches are caseless already
        i += 4;
        continue;
      }
      if (i + 1 < p.size() && p[i + 1] == '?' && (i + 2 >= p.size() || p[i + 2] != ':'))
        return false;  // look-around, named groups, options, conditionals, ...
      i = group_end(p, i);
      if (i == std::string_view::npos) return false;
      other(false);
      continue;
    }
    if (c == '?' || c == '*') {
      optional_last();
      ++i;
      continue;
    }
    if (c == '+') {  // one or more: the character stays required, and last
      bool known = token_known;
      std::bitset<256> set = token_last;
      other(known);
      token_last = set;
      ++i;
      continue;
    }
    if (c == '{') {
      size_t end = 0;
      bool zero_min = false;
      if (!counted_quantifier(p, i, &end, &zero_min)) return false;
      if (zero_min) {
        optional_last();
      } else {
        bool known = token_known;
        std::bitset<256> set = token_last;
        other(known);
        token_last = set;
      }
      i = end;
      continue;
    }
    if (c == '^' && lead == 0) {
      end_run();
      lead = 1;
      token_known = false;
      ++i;
      continue;
    }
    if (c == '$' && i + 1 == p.size()) {
      end_run();
      *ends_anchored = true;
      *last_set = token_last;
      if (!token_known) last_set->set();
      return true;
    }
    if (c == '^' || c == '$' || c == '.' || c < 0x20 || c >= 0x7F) {
      other(false);  // anchors, any character, controls, non-ASCII
      ++i;
      continue;
    }
    add(c);
    ++i;
  }
  end_run();
  return true;
}

}  // namespace

std::string required_literal(std::string_view p) {
  std::string best;
  std::bitset<256> last;
  bool anchored_end = false;
  bool understood = literal_runs(
      p,
      [&](std::string_view run, bool) {
        if (run.size() > best.size()) best = run;
      },
      &last, &anchored_end);
  if (!understood || best.size() < 2) return "";
  return best;
}

std::vector<std::string> branch_literals(std::string_view p) {
  const std::vector<std::string> unknown{""};
  if (p.find("(?#") != std::string_view::npos) return unknown;  // a comment may hold anything
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && (p[i + 1] == 'Q' || p[i + 1] == 'E')) return unknown;
      i += 2;
    } else if (c == '[' || c == '(') {
      i = c == '[' ? class_end(p, i) : group_end(p, i);
      if (i == std::string_view::npos) return unknown;
    } else if (c == '|') {
      out.push_back(required_literal(p.substr(start, i - start)));
      start = ++i;
    } else {
      ++i;
    }
  }
  out.push_back(required_literal(p.substr(start)));
  return out;
}

TextEnds::TextEnds(std::string_view regex) {
  std::string prefix;
  bool understood = literal_runs(
      regex,
      [&](std::string_view run, bool anchored) {
        if (anchored && !run.empty()) prefix = run;
      },
      &last_, &last_known_);
  if (!understood) {
    last_known_ = false;
    return;
  }
  // An all-set table refuses nothing.
  if (last_.all()) last_known_ = false;
  if (!prefix.empty()) prefix_.emplace(prefix, true);
}

LiteralScanner::LiteralScanner(std::string_view literal, bool caseless)
    : lit_(literal), fold_(literal.size(), '\0') {
  if (caseless) {
    for (size_t i = 0; i < lit_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(lit_[i]);
      if (is_ascii_letter(c)) {
        lit_[i] = static_cast<char>(c | 0x20);
        fold_[i] = 0x20;
      }
    }
  }
  const size_t n = std::min<size_t>(lit_.size(), 8);
  std::memcpy(&lit8_, lit_.data(), n);
  std::memcpy(&fold8_, fold_.data(), n);
  std::memset(&mask8_, 0xFF, n);
}

// Aligned so that the hot loop's place relative to cache lines and 32-byte
// fetch blocks does not move with unrelated code: it made 30% of difference.
__attribute__((aligned(64))) const char* LiteralScanner::find(const char* begin,
                                                             const char* end) const {
  const size_t n = lit_.size();
  if (static_cast<size_t>(end - begin) < n) return end;
  const char* last_start = end - n;  // the last position a match can start at
  const char* p = begin;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(lit_[0]);
  const __m128i last = _mm_set1_epi8(lit_[n - 1]);
  const __m128i first_fold = _mm_set1_epi8(fold_[0]);
  const __m128i last_fold = _mm_set1_epi8(fold_[n - 1]);
  // Blocks of 16 start positions while both loads stay inside [begin, end).
  while (p + 16 <= last_start + 1) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), first_fold);
    __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1)), last_fold);
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      int k = __builtin_ctz(mask);
      if (equal_at(p + k)) return p + k;
      mask &= mask - 1;
    }
    p += 16;
  }
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The same test on 8 start positions at a time in a 64-bit word: a byte
  // of (word | fold) ^ broadcast is zero where the literal's byte is. The
  // zero-byte test flags every zero byte, and may flag a byte above one
  // (borrow), which the full check of each candidate then refuses.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t first = kOnes * static_cast<unsigned char>(lit_[0]);
  const uint64_t last = kOnes * static_cast<unsigned char>(lit_[n - 1]);
  const uint64_t first_fold = kOnes * static_cast<unsigned char>(fold_[0]);
  const uint64_t last_fold = kOnes * static_cast<unsigned char>(fold_[n - 1]);
  while (p + 8 <= last_start + 1) {
    uint64_t a, b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - 1, sizeof b);
    uint64_t mask = zero_bytes((a | first_fold) ^ first) & zero_bytes((b | last_fold) ^ last);
    while (mask != 0) {
      int k = __builtin_ctzll(mask) / 8;
      if (equal_at(p + k)) return p + k;
      mask &= mask - 1;
    }
    p += 8;
  }
#endif
  for (; p <= last_start; ++p)
    if (equal_at(p)) return p;
  return end;
}

}  // namespace qm
