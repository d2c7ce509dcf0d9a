// Required literals: a literal that every match of a cell pattern contains,
// and a vectorised scan that finds a literal in a long run of text (a search
// snapshot's arena), so that the regex engine runs only on the cells that
// hold it.
//
//   std::string lit = required_literal(R"(^item \d+-[13]$)");   // "item "
//   LiteralScanner scan(lit, /*caseless=*/true);
//   const char* hit = scan.find(begin, end);                    // end: none
#ifndef QUILLMOOR_CORE_LITERAL_H_
#define QUILLMOOR_CORE_LITERAL_H_

#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The longest run of characters that every match of the cell pattern
// "(?i)" + regex contains, lower-cased; "" when there is none of at least two
// characters or when the pattern holds anything the extraction does not fully
// understand. Conservative by construction: it reads only top-level literal
// characters (plain printable ASCII and escaped punctuation) and gives up on
// alternation, look-around and every other group but plain and (?:...)
// groups (whose content it skips), backtracking verbs, inline options other
// than (?i), backreferences and every escape but the character classes and
// assertions (\d \w \s \b ...). The letters k and s never enter a literal:
// caseless matching lets them match the Kelvin sign and the long s, which an
// ASCII scan would miss; other ASCII characters match only their ASCII case
// forms. A regex that does not compile may give anything (compile first).
std::string required_literal(std::string_view regex);

// The required literal (as above) of each top-level alternative of the cell
// pattern, in order: every match contains the literal of at least one of
// them. One entry for a pattern without a top-level '|'; an entry is "" where
// that alternative has no literal understood, and the whole result is {""}
// where the alternatives cannot be told apart with certainty (\Q, comments,
// an unclosed group or class).
std::vector<std::string> branch_literals(std::string_view regex);

// Finds a literal in a range of bytes: exactly, or with ASCII letters of
// either case (the literal given lower-cased) when caseless. SSE2 compares
// the literal's first and last byte over 16 positions at once (without SSE2,
// a 64-bit word over 8 positions, or one byte at a time); candidates are
// checked in full.
class LiteralScanner {
 public:
  // literal: at least one byte.
  LiteralScanner(std::string_view literal, bool caseless);

  // The first occurrence starting in [begin, end) and ending by end, or end.
  const char* find(const char* begin, const char* end) const;
  // Whether text begins with the literal.
  __attribute__((always_inline)) bool starts(std::string_view text) const {
    return text.size() >= lit_.size() && equal_at(text.data());
  }
  // starts() for a text followed by at least 8 readable bytes from its start
  // (a snapshot's arena): a literal of up to 8 bytes in one compare.
  __attribute__((always_inline)) bool starts_padded(std::string_view text) const {
    if (text.size() < lit_.size()) return false;
    if (lit_.size() > 8) return equal_at(text.data());
    uint64_t v;
    std::memcpy(&v, text.data(), sizeof v);
    return ((v | fold8_) & mask8_) == lit8_;
  }
  size_t size() const { return lit_.size(); }

 private:
  // Whether the literal's bytes begin at p (inline: the prefix test of every
  // text an anchored pattern is tried on).
  bool equal_at(const char* p) const {
    for (size_t j = 0; j < lit_.size(); ++j)
      if ((p[j] | fold_[j]) != lit_[j]) return false;
    return true;
  }

  std::string lit_;   // lower-cased when caseless
  std::string fold_;  // per byte: 0x20 for a caseless letter, else 0
  // The first 8 bytes of lit_ and fold_ as they lie in memory, and a mask
  // of the literal's bytes among them (used up to 8 bytes).
  uint64_t lit8_ = 0, fold8_ = 0, mask8_ = 0;
};

// What a cell pattern anchored at an end of the text says about that end:
// a pattern that starts with '^' and then literal characters ("^item ")
// matches only texts that begin with them, and one that ends with a
// character or a class before its end anchor ("-[13]$", "total\z") only
// texts whose last character is one of those (or that end in a line break,
// which '$' and \Z may stand before). A cheap test that refuses most texts
// such a pattern cannot match without running the regex engine; like the
// required literal it is read conservatively, and knows nothing of a pattern
// it does not fully understand.
class TextEnds {
 public:
  explicit TextEnds(std::string_view regex);

  // False only when no match of the pattern can be found in text. Inlined:
  // scans call it for text after text.
  __attribute__((always_inline)) bool admits(std::string_view text) const {
    return (!prefix_ || prefix_->starts(text)) && last_admits(text);
  }
  // admits() for a text followed by at least 8 readable bytes from its
  // start (a snapshot's arena).
  __attribute__((always_inline)) bool admits_padded(std::string_view text) const {
    return (!prefix_ || prefix_->starts_padded(text)) && last_admits(text);
  }
  // The number of characters every match starts with (0: none known).
  size_t prefix_size() const { return prefix_ ? prefix_->size() : 0; }
  // Whether admits() can refuse anything.
  bool known() const { return prefix_ || last_known_; }

 private:
  __attribute__((always_inline)) bool last_admits(std::string_view text) const {
    if (!last_known_ || text.empty()) return true;
    unsigned char c = static_cast<unsigned char>(text.back());
    return last_.test(c) || (c >= '\t' && c <= '\r');
  }

  std::optional<LiteralScanner> prefix_;
  std::bitset<256> last_;  // bytes a matched text may end with
  bool last_known_ = false;
};

}  // namespace qm

#endif  // QUILLMOOR_CORE_LITERAL_H_
