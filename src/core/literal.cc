#include "core/literal.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace qm {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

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
    } else if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      size_t close = p.find(":]", j + 2);
      if (close == std::string_view::npos) return close;
      j = close + 2;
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

}  // namespace

std::string required_literal(std::string_view p) {
  std::string best, run;
  bool last_in_run = false;  // the token just read is run's last character
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last_in_run = false;
  };
  auto add = [&](unsigned char c) {
    if (c == 'k' || c == 'K' || c == 's' || c == 'S') {
      end_run();
      return;
    }
    run.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    last_in_run = true;
  };
  // A quantifier that allows zero repeats drops the character it applies to.
  auto optional_last = [&] {
    if (last_in_run) run.pop_back();
    end_run();
  };
  size_t i = 0;
  while (i < p.size()) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '|' || c == ')') return "";
    if (c == '\\') {
      if (i + 1 >= p.size()) return "";
      unsigned char e = static_cast<unsigned char>(p[i + 1]);
      i += 2;
      if (is_ascii_alnum(e)) {
        if (std::strchr("dDwWsSbBhHvVRNAzZG", e) == nullptr) return "";
        end_run();  // a class or an assertion
      } else if (e >= 0x20 && e < 0x7F) {
        add(e);  // escaped punctuation or space: the character itself
      } else {
        return "";
      }
      continue;
    }
    if (c == '[') {
      i = class_end(p, i);
      if (i == std::string_view::npos) return "";
      end_run();
      continue;
    }
    if (c == '(') {
      if (p.substr(i, 4) == "(?i)") {  // the searches are caseless already
        i += 4;
        continue;
      }
      if (i + 1 < p.size() && p[i + 1] == '?' && (i + 2 >= p.size() || p[i + 2] != ':'))
        return "";  // look-around, named groups, options, conditionals, ...
      i = group_end(p, i);
      if (i == std::string_view::npos) return "";
      end_run();
      continue;
    }
    if (c == '?' || c == '*') {
      optional_last();
      ++i;
      continue;
    }
    if (c == '+') {  // one or more: the character stays required
      end_run();
      ++i;
      continue;
    }
    if (c == '{') {
      size_t end = 0;
      bool zero_min = false;
      if (!counted_quantifier(p, i, &end, &zero_min)) return "";
      if (zero_min) {
        optional_last();
      } else {
        end_run();
      }
      i = end;
      continue;
    }
    if (c == '^' || c == '$' || c == '.' || c < 0x20 || c >= 0x7F) {
      end_run();  // anchors, any character, controls, non-ASCII
      ++i;
      continue;
    }
    add(c);
    ++i;
  }
  end_run();
  if (best.size() < 2) return "";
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
}

bool LiteralScanner::equal_at(const char* p) const {
  for (size_t j = 0; j < lit_.size(); ++j)
    if ((p[j] | fold_[j]) != lit_[j]) return false;
  return true;
}

const char* LiteralScanner::find(const char* begin, const char* end) const {
  const size_t n = lit_.size();
  if (static_cast<size_t>(end - begin) < n) return end;
  const char* last_start = end - n;  // the last position a match can start at
  const char* p = begin;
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
  for (; p <= last_start; ++p)
    if (equal_at(p)) return p;
  return end;
}

}  // namespace qm
