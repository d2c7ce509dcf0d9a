#include "core/xlsx_read.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/pool.h"
#include "core/text.h"
#include "core/value.h"
#include "core/zip_archive.h"

namespace qm::xlsx {
namespace {

constexpr uint32_t kMaxRow = 1048576;
constexpr uint32_t kMaxColumn = 16384;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One start, end or empty-element tag.
struct Tag {
  std::string_view name;
  std::string_view attributes;  // the raw text between the name and the end
  bool closing = false;         // </name>
  bool empty = false;           // <name ... />
};

// Byte classes for the scans below, one table lookup a byte.
enum : uint8_t {
  kNameEnd = 1,    // ends a tag name: white space, '>', '/'
  kNotName = 2,    // cannot stand in a tag name: '!', '?', '<', quotes, '=', '&'
  kTagStop = 4,    // stops the scan of a tag's attributes: quotes, '<', '>'
  kTextStop = 8,   // stops a run of plain text: '&', '<', '\r', other controls, bytes >= 0x80
};

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '>', '/'}) t[c] |= kNameEnd;
  for (unsigned char c : {'!', '?', '<', '"', '\'', '=', '&'}) t[c] |= kNotName;
  for (unsigned char c : {'"', '\'', '<', '>'}) t[c] |= kTagStop;
  for (int c = 0; c < 0x20; ++c)
    if (c != '\t' && c != '\n') t[c] |= kTextStop;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= kTextStop;
  for (unsigned char c : {'&', '<'}) t[c] |= kTextStop;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = make_classes();

bool has_class(char c, uint8_t what) { return (kClasses[static_cast<uint8_t>(c)] & what) != 0; }

// Whether s is the literal `lit`: inlined into compares of a few bytes,
// where the scans below call it for every tag.
template <size_t N>
__attribute__((always_inline)) inline bool is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

// Whether `lit` stands in s at pos: a compare of a few bytes the compiler
// makes inline, where string_view::compare calls memcmp.
template <size_t N>
__attribute__((always_inline)) inline bool starts_at(std::string_view s, size_t pos,
                                                     const char (&lit)[N]) {
  return pos <= s.size() && s.size() - pos >= N - 1 &&
         std::memcmp(s.data() + pos, lit, N - 1) == 0;
}

// Reads one attribute of a tag at xml[*i], its name's first byte: the
// name, '=' (white space around it allowed) and a quoted value, which may
// hold '>' but no '<'. Moves i past the closing quote; false for what is
// not an attribute or does not end.
__attribute__((always_inline)) inline bool read_attribute(std::string_view xml, size_t* i,
                                                          std::string_view* name,
                                                          std::string_view* value) {
  const size_t n = xml.size();
  size_t k = *i;
  const size_t name_start = k;
  while (k < n && !has_class(xml[k], kNameEnd | kNotName)) ++k;
  if (k == name_start) return false;
  *name = std::string_view(xml.data() + name_start, k - name_start);
  while (k < n && is_space(xml[k])) ++k;
  if (k >= n || xml[k] != '=') return false;
  ++k;
  while (k < n && is_space(xml[k])) ++k;
  if (k >= n || (xml[k] != '"' && xml[k] != '\'')) return false;
  const char quote = xml[k++];
  const size_t value_start = k;
  while (k < n && xml[k] != quote && xml[k] != '<') ++k;
  if (k >= n || xml[k] == '<') return false;
  *value = std::string_view(xml.data() + value_start, k - value_start);
  *i = k + 1;
  return true;
}

// Reads the tag at xml[p] == '<' into *tag and moves p past its '>'. False
// for what is not a plain tag (a comment, CDATA, a processing instruction,
// a DTD) or what does not end.
bool read_tag(std::string_view xml, size_t* p, Tag* tag) {
  size_t i = *p + 1;
  const size_t n = xml.size();
  if (i >= n) return false;
  tag->closing = xml[i] == '/';
  if (tag->closing) ++i;
  size_t name_start = i;
  while (i < n && !has_class(xml[i], kNameEnd | kNotName)) ++i;
  if (i == name_start || i >= n || has_class(xml[i], kNotName)) return false;
  tag->name = std::string_view(xml.data() + name_start, i - name_start);  // i < n
  // Elements compare by their local name: any namespace prefix reads alike.
  if (size_t colon = tag->name.rfind(':'); colon != std::string_view::npos)
    tag->name.remove_prefix(colon + 1);
  const size_t attributes_start = i;
  // The attributes, checked as an XML parser checks them: each one after
  // white space, a name, '=' and a quoted value (which may hold '>' but no
  // '<'); a closing tag has none.
  tag->empty = false;
  while (true) {
    const size_t space_start = i;
    while (i < n && is_space(xml[i])) ++i;
    if (i >= n) return false;
    if (xml[i] == '>') break;
    if (xml[i] == '/') {
      if (i + 1 >= n || xml[i + 1] != '>') return false;
      tag->empty = true;
      break;
    }
    if (i == space_start || tag->closing) return false;
    std::string_view name, value;
    if (!read_attribute(xml, &i, &name, &value)) return false;
  }
  if (tag->closing && tag->empty) return false;
  tag->attributes = std::string_view(xml.data() + attributes_start, i - attributes_start);
  *p = i + (tag->empty ? 2 : 1);
  return true;
}

// Calls f(name, raw value) for each attribute; false when f answers false or
// the text is not a list of name="value" (or name='value') pairs.
template <class F>
bool each_attribute(std::string_view text, F&& f) {
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && is_space(text[i])) ++i;
    if (i == n) return true;
    size_t name_start = i;
    while (i < n && text[i] != '=' && !is_space(text[i])) ++i;
    std::string_view name = text.substr(name_start, i - name_start);
    while (i < n && is_space(text[i])) ++i;
    if (name.empty() || i == n || text[i] != '=') return false;
    ++i;
    while (i < n && is_space(text[i])) ++i;
    if (i == n || (text[i] != '"' && text[i] != '\'')) return false;
    char quote = text[i++];
    size_t value_start = i;
    while (i < n && text[i] != quote) ++i;
    if (i == n) return false;
    if (!f(name, text.substr(value_start, i - value_start))) return false;
    ++i;
  }
}

// Appends the UTF-8 form of a code point.
void append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends the UTF-8 form of a code point allowed in XML text (a character
// reference: &#13; stays a carriage return). False for one that is not.
bool append_code_point(uint32_t cp, std::string* out) {
  if (cp < 0x20 ? (cp != '\t' && cp != '\n' && cp != '\r')
                : (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF)
    return false;
  append_utf8(cp, out);
  return true;
}

// The length of the well-formed UTF-8 sequence at s[i] (a lead byte >= 0x80)
// of a character XML allows, or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  size_t next = i;
  const char32_t cp = next_code_point(s, next);
  // An invalid sequence gives U+FFFD and advances one byte; U+FFFD written
  // out takes three.
  if (next - i < 2 || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return next - i;
}

// Decodes one entity reference at raw[i] == '&' (the five named ones and
// numeric ones), appending its character and moving i past the ';'.
bool decode_entity(std::string_view raw, size_t* i, std::string* out) {
  size_t semi = raw.find(';', *i + 1);
  if (semi == std::string_view::npos || semi - *i > 12) return false;
  std::string_view name = raw.substr(*i + 1, semi - *i - 1);
  *i = semi + 1;
  if (name == "amp") out->push_back('&');
  else if (name == "lt") out->push_back('<');
  else if (name == "gt") out->push_back('>');
  else if (name == "quot") out->push_back('"');
  else if (name == "apos") out->push_back('\'');
  else if (name.size() >= 2 && name[0] == '#') {
    int base = 10;
    std::string_view digits = name.substr(1);
    if (digits[0] == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    uint32_t cp = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    return append_code_point(cp, out);
  } else {
    return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of an _xHHHH_ escape at text[at], or -1.
int32_t escape_at(std::string_view text, size_t at) {
  if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_')
    return -1;
  int32_t unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    int d = hex_digit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Decodes the _xHHHH_ escapes of (*out)[from, ...) in place, as Excel writes
// them: each is one UTF-16 code unit (a surrogate pair is two escapes; a lone
// surrogate becomes U+FFFD), _x005F_ an underscore that keeps what follows.
void decode_escapes(std::string* out, size_t from) {
  std::string_view text(*out);
  size_t at = text.find("_x", from);
  if (at == std::string_view::npos) return;
  std::string result(text.substr(from, at - from));
  while (at < text.size()) {
    const int32_t unit = escape_at(text, at);
    if (unit < 0) {
      result.push_back(text[at++]);
      size_t next = text.find("_x", at);
      if (next == std::string_view::npos) next = text.size();
      result.append(text.substr(at, next - at));
      at = next;
      continue;
    }
    at += 7;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int32_t low = escape_at(text, at);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
        at += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(cp, &result);
  }
  out->resize(from);
  out->append(result);
}

// Appends raw XML character data decoded: entities replaced (in a CDATA
// section, `cdata`, '&' and '<' stand for themselves), line ends made line
// feeds as XML reads them (a carriage return, alone or before a line feed, is
// one line feed), the bytes checked to be well-formed UTF-8 of characters XML
// allows. False (out then holds a part of it) for what is not.
bool decode_text(std::string_view raw, std::string* out, bool cdata = false) {
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    size_t run = i;
    while (run < n && !has_class(raw[run], kTextStop)) ++run;
    out->append(raw.data() + i, run - i);
    i = run;
    if (i == n) break;
    auto c = static_cast<uint8_t>(raw[i]);
    if (cdata && (c == '&' || c == '<')) {
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c == '&') {
      if (!decode_entity(raw, &i, out)) return false;
    } else if (c >= 0x80) {
      size_t len = utf8_sequence(raw, i);
      if (len == 0) return false;
      out->append(raw.data() + i, len);
      i += len;
    } else if (c == '\r') {
      out->push_back('\n');
      i += i + 1 < n && raw[i + 1] == '\n' ? 2 : 1;
    } else {
      return false;  // '<' or a control character
    }
  }
  return true;
}

// Drops XML white space from both ends of out[from, ...).
void trim_from(std::string* out, size_t from) {
  size_t end = out->size();
  while (end > from && is_space((*out)[end - 1])) --end;
  size_t begin = from;
  while (begin < end && is_space((*out)[begin])) ++begin;
  out->erase(end);
  out->erase(from, begin - from);
}

void skip_space(std::string_view xml, size_t* p) {
  while (*p < xml.size() && is_space(xml[*p])) ++*p;
}

// At xml[*p] == '<': skips a comment or a processing instruction (the XML
// declaration too). 1 when one was skipped, 0 when none starts there, -1 for
// one that does not end or a DTD (never read: its entities could expand
// without bound).
int skip_misc(std::string_view xml, size_t* p) {
  // Most tags are none of these: one byte tells.
  if (*p + 1 < xml.size() && xml[*p + 1] != '!' && xml[*p + 1] != '?') return 0;
  std::string_view rest = xml.substr(*p);
  if (rest.starts_with("<!--")) {
    size_t end = rest.find("-->", 4);
    if (end == std::string_view::npos) return -1;
    *p += end + 3;
    return 1;
  }
  if (rest.starts_with("<?")) {
    size_t end = rest.find("?>", 2);
    if (end == std::string_view::npos) return -1;
    *p += end + 2;
    return 1;
  }
  if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype")) return -1;
  return 0;
}

// The character data from p up to the next '<', which must start the
// closing tag of `name`; p moves past that tag.
bool read_content(std::string_view xml, size_t* p, std::string_view name, std::string_view* out) {
  size_t lt = xml.find('<', *p);
  if (lt == std::string_view::npos) return false;
  *out = xml.substr(*p, lt - *p);
  // The usual "</name>", compared at once.
  if (lt + name.size() + 3 <= xml.size() && xml[lt + 1] == '/' &&
      xml.compare(lt + 2, name.size(), name) == 0 && xml[lt + 2 + name.size()] == '>') {
    *p = lt + name.size() + 3;
    return true;
  }
  Tag tag;
  if (!read_tag(xml, &lt, &tag) || !tag.closing || tag.name != name) return false;
  *p = lt;
  return true;
}

// Whether every attribute value of a tag decodes.
bool attributes_decode(const Tag& tag, std::string* scratch) {
  return each_attribute(tag.attributes, [&](std::string_view, std::string_view value) {
    scratch->clear();
    return decode_text(value, scratch);
  });
}

// Walks xml[*at, ...) as well-formed XML: tags that nest (the elements still
// open are *open, innermost last, on the way in and out), attribute values
// and texts whose entities and characters decode, comments and processing
// instructions skipped, no DTD, only white space outside the root. Calls
// on_start(tag, *open) for each start tag before it is pushed; false from it
// fails the walk. With until_closed, stops (*at past it) at the tag that
// closes the last open element; otherwise reads to the end. On failure *at
// is where it failed.
template <class OnStart>
bool walk(std::string_view xml, size_t* at, std::vector<std::string_view>* open, bool until_closed,
          OnStart&& on_start) {
  std::string scratch;
  size_t p = *at;
  auto fail = [&](size_t where) {
    *at = where;
    return false;
  };
  while (p < xml.size()) {
    size_t lt = xml.find('<', p);
    std::string_view text = xml.substr(p, (lt == std::string_view::npos ? xml.size() : lt) - p);
    scratch.clear();
    if (!decode_text(text, &scratch)) return fail(p);
    if (open->empty()) {
      for (char c : text)
        if (!is_space(c)) return fail(p);
    }
    if (lt == std::string_view::npos) break;
    p = lt;
    int misc = skip_misc(xml, &p);
    if (misc < 0) return fail(lt);
    if (misc > 0) continue;
    if (xml.substr(p).starts_with("<![CDATA[")) {
      size_t end = xml.find("]]>", p);
      if (open->empty() || end == std::string_view::npos) return fail(p);
      p = end + 3;
      continue;
    }
    Tag tag;
    if (!read_tag(xml, &p, &tag)) return fail(lt);
    if (tag.closing) {
      if (open->empty() || open->back() != tag.name) return fail(lt);
      open->pop_back();
      if (until_closed && open->empty()) {
        *at = p;
        return true;
      }
      continue;
    }
    if (!attributes_decode(tag, &scratch)) return fail(lt);
    if (!on_start(tag, *open)) return fail(lt);
    if (!tag.empty) open->push_back(tag.name);
  }
  *at = p;
  if (until_closed) return false;  // the element never closed
  return true;
}

// A whole document walked (a byte-order mark allowed first): exactly one
// root, which closes. On failure *error_at is where.
template <class OnStart>
bool walk_document(std::string_view xml, size_t* error_at, OnStart&& on_start) {
  size_t p = xml.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::vector<std::string_view> open;
  bool rooted = false;
  auto first = [&](const Tag& tag, const std::vector<std::string_view>& around) {
    if (around.empty()) {
      if (rooted) return false;  // a second root
      rooted = true;
    }
    return on_start(tag, around);
  };
  if (!walk(xml, &p, &open, false, first)) {
    *error_at = p;
    return false;
  }
  if (!rooted || !open.empty()) {
    *error_at = xml.size();
    return false;
  }
  return true;
}

// Moves p past the closing tag of `name` (an element whose content is not
// read: formula text, run properties, phonetic runs), checking that what it
// passes is well-formed XML.
bool skip_to_end(std::string_view xml, size_t* p, std::string_view name) {
  std::vector<std::string_view> open{name};
  return walk(xml, p, &open, true, [](const Tag&, const std::vector<std::string_view>&) {
    return true;
  });
}

// The text of a <t> element whose start tag has just been read: appended,
// CDATA sections as written, trimmed unless the element keeps its white space.
bool read_t(std::string_view xml, size_t* p, const Tag& start, std::string* out,
            bool trim = true) {
  bool preserve = false;
  each_attribute(start.attributes, [&](std::string_view name, std::string_view value) {
    if (is(name, "xml:space")) preserve = is(value, "preserve");
    return true;
  });
  if (start.empty) return true;
  const size_t from = out->size();
  while (true) {
    size_t lt = xml.find('<', *p);
    if (lt == std::string_view::npos) return false;
    if (!decode_text(xml.substr(*p, lt - *p), out)) return false;
    *p = lt;
    std::string_view rest = xml.substr(lt);
    if (starts_at(xml, lt, "</t>")) {  // the usual end, compared at once
      *p = lt + 4;
      break;
    }
    if (rest.starts_with("<![CDATA[")) {
      size_t end = rest.find("]]>", 9);
      if (end == std::string_view::npos) return false;
      if (!decode_text(rest.substr(9, end - 9), out, /*cdata=*/true)) return false;
      *p = lt + end + 3;
      continue;
    }
    int misc = skip_misc(xml, p);
    if (misc < 0) return false;
    if (misc > 0) continue;
    Tag tag;
    if (!read_tag(xml, p, &tag) || !tag.closing || !is(tag.name, "t")) return false;
    break;
  }
  if (!preserve && trim) trim_from(out, from);
  return true;
}

// The text of a shared item (<si>) or inline string (<is>) whose start tag
// has just been read, up to its closing tag `end`: its <t> texts and those
// of its runs, joined, escapes decoded; other elements (run properties,
// phonetic runs) skipped. False for XML that is not well formed. Without
// `trim`, every <t> keeps its white space.
bool read_rich_text(std::string_view xml, size_t* p, std::string_view end, std::string* out,
                    bool trim = true) {
  const size_t from = out->size();
  bool in_run = false;  // runs do not nest, and each one is closed
  while (true) {
    skip_space(xml, p);
    if (*p >= xml.size() || xml[*p] != '<') return false;
    int misc = skip_misc(xml, p);
    if (misc < 0) return false;
    if (misc > 0) continue;
    Tag tag;
    if (!read_tag(xml, p, &tag)) return false;
    if (tag.closing) {
      if (tag.name == end && !in_run) break;
      if (!is(tag.name, "r") || !in_run) return false;
      in_run = false;
      continue;
    }
    if (is(tag.name, "t")) {
      if (!read_t(xml, p, tag, out, trim)) return false;
    } else if (is(tag.name, "r")) {
      if (in_run) return false;
      in_run = !tag.empty;
    } else if (!tag.empty && !skip_to_end(xml, p, tag.name)) {
      return false;
    }
  }
  decode_escapes(out, from);
  return true;
}

// Reads the XML declaration and the root's start tag, which must be `root`.
bool open_root(std::string_view xml, std::string_view root, size_t* p, Tag* tag) {
  size_t i = xml.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (true) {
    skip_space(xml, &i);
    if (i >= xml.size() || xml[i] != '<') return false;
    int misc = skip_misc(xml, &i);
    if (misc < 0) return false;
    if (misc == 0) break;
  }
  if (!read_tag(xml, &i, tag) || tag->closing || tag->name != root) return false;
  *p = i;
  return true;
}

// A cell reference such as "B7" (a '$' before either part allowed): false
// unless it is one inside the sheet.
bool parse_reference(std::string_view ref, uint32_t* row, uint16_t* column) {
  size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  uint32_t col = 0;
  size_t letters = i;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i - letters < 3) {
    col = col * 26 + static_cast<uint32_t>(ref[i] - 'A' + 1);
    ++i;
  }
  if (i == letters || col > kMaxColumn) return false;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::string_view digits = ref.substr(i);
  if (digits.empty() || digits.size() > 7 || digits[0] == '0') return false;
  uint32_t r = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    r = r * 10 + static_cast<uint32_t>(c - '0');
  }
  if (r > kMaxRow) return false;
  *row = r;
  *column = static_cast<uint16_t>(col);
  return true;
}

bool parse_index(std::string_view digits, uint32_t* out) {
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// A number as calamine reads a <v>: Rust's float syntax (a sign '+' allowed,
// no white space).
bool parse_number(std::string_view text, double* out) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    // Beyond a double: Rust reads it as an infinity or a zero, as strtod does.
    *out = std::strtod(std::string(text).c_str(), nullptr);
    return true;
  }
  return ec == std::errc() && end == text.data() + text.size();
}

// A date, date-time or time of day written as ISO 8601 text (a t="d" cell):
// "2024-01-31", "2024-01-31T12:00:00[.fff]", "12:00:00[.fff]".
bool parse_iso(std::string_view text, CellKind* kind, int64_t* ms) {
  auto digits = [&](size_t at, size_t n, int* out) {
    if (at + n > text.size()) return false;
    int v = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      v = v * 10 + (text[k] - '0');
    }
    *out = v;
    return true;
  };
  auto read_time = [&](size_t at, int64_t* out) {
    int h, m, s;
    if (!digits(at, 2, &h) || text.size() < at + 8 || text[at + 2] != ':' ||
        !digits(at + 3, 2, &m) || text[at + 5] != ':' || !digits(at + 6, 2, &s))
      return false;
    if (h > 23 || m > 59 || s > 59) return false;
    int64_t frac_ms = 0;
    size_t i = at + 8;
    if (i < text.size()) {
      if (text[i] != '.' || i + 1 == text.size()) return false;
      int64_t scale = 100;
      for (++i; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        frac_ms += (text[i] - '0') * scale;
        scale /= 10;
      }
    }
    *out = ((int64_t{h} * 60 + m) * 60 + s) * 1000 + frac_ms;
    return true;
  };
  int y, mo, d;
  if (text.size() >= 10 && digits(0, 4, &y) && text[4] == '-' && digits(5, 2, &mo) &&
      text[7] == '-' && digits(8, 2, &d)) {
    std::optional<DateTime> day = DateTime::from_fields(
        {y, static_cast<uint8_t>(mo), static_cast<uint8_t>(d), 0, 0, 0, 0});
    if (!day) return false;
    int64_t in_day = 0;
    if (text.size() > 10) {
      if (text[10] != 'T' || !read_time(11, &in_day)) return false;
    }
    *kind = CellKind::kDateTime;
    *ms = day->seconds * 1000 + in_day;
    return true;
  }
  if (!read_time(0, ms)) return false;
  *kind = CellKind::kTime;
  return true;
}

// What one <c> element holds, as read from it.
struct RawCell {
  std::string_view reference, style, type;
  bool has_reference = false, has_style = false, has_type = false;
  bool has_value = false;
  std::string_view value;  // the <v> content, undecoded
  bool has_inline = false;
  size_t inline_offset = 0;  // the decoded inline text in SheetCells::texts
  bool want_formula = false;  // read the <f> text (else it is skipped)
  bool has_formula = false;
  std::string_view formula;  // the <f> content, undecoded

  void reset() {
    has_reference = has_style = has_type = has_value = has_inline = has_formula = false;
  }
};

// Takes an attribute of a cell's start tag: r, s and t into *cell, others
// (vm, cm, ph: nothing about the value) passed over. False for r, s or t
// written a second time.
bool take_cell_attribute(std::string_view name, std::string_view value, RawCell* cell) {
  if (name.size() != 1) return true;
  bool* seen = name[0] == 'r'   ? &cell->has_reference
               : name[0] == 's' ? &cell->has_style
               : name[0] == 't' ? &cell->has_type
                                : nullptr;
  if (seen == nullptr) return true;
  if (*seen) return false;
  *seen = true;
  (name[0] == 'r' ? cell->reference : name[0] == 's' ? cell->style : cell->type) = value;
  return true;
}

// Reads the start tag of a cell at xml[*p], where the caller found "<c ":
// its syntax checked as read_tag checks it and its attributes r, s and t
// taken as each_attribute would give them, in one pass where the two
// would make two. Moves p past the tag, *empty for "<c .../>". False
// (nothing moved) for what read_tag would refuse or cannot tell before
// more bytes come, and for r, s or t written twice: the caller then reads
// the tag the general way, which says what is wrong.
bool read_cell_tag(std::string_view xml, size_t* p, RawCell* cell, bool* empty) {
  size_t i = *p + 2;
  const size_t n = xml.size();
  while (true) {
    const size_t space_start = i;
    while (i < n && is_space(xml[i])) ++i;
    if (i >= n) return false;
    if (xml[i] == '>' || xml[i] == '/') {
      *empty = xml[i] == '/';
      if (*empty && (i + 1 >= n || xml[i + 1] != '>')) return false;
      *p = i + (*empty ? 2 : 1);
      return true;
    }
    if (i == space_start) return false;
    std::string_view name, value;
    if (!read_attribute(xml, &i, &name, &value) || !take_cell_attribute(name, value, cell))
      return false;
  }
}

// Reads the children of a <c> whose start tag has just been read, up to
// </c>. The inline text, if any, is appended to *texts.
bool read_cell_children(std::string_view xml, size_t* p, RawCell* cell, std::string* texts) {
  // Most cells are a value and nothing else, "<v>...</v></c>", or an inline
  // text of one run, "<is><t>...</t></is></c>": read at once, as the general
  // path below reads them (a <t> without xml:space trimmed, then escapes
  // decoded).
  if (starts_at(xml, *p, "<v>")) {
    const size_t lt = xml.find('<', *p + 3);
    if (lt != std::string_view::npos && starts_at(xml, lt, "</v></c>")) {
      cell->has_value = true;
      cell->value = xml.substr(*p + 3, lt - *p - 3);
      *p = lt + 8;
      return true;
    }
  } else if (starts_at(xml, *p, "<is><t>")) {
    const size_t lt = xml.find('<', *p + 7);
    if (lt != std::string_view::npos && starts_at(xml, lt, "</t></is></c>")) {
      const size_t from = texts->size();
      if (!decode_text(xml.substr(*p + 7, lt - *p - 7), texts)) return false;
      trim_from(texts, from);
      decode_escapes(texts, from);
      cell->has_inline = true;
      cell->inline_offset = from;
      *p = lt + 13;
      return true;
    }
  }
  while (true) {
    skip_space(xml, p);
    if (*p >= xml.size() || xml[*p] != '<') return false;
    int misc = skip_misc(xml, p);
    if (misc < 0) return false;
    if (misc > 0) continue;
    Tag tag;
    if (!read_tag(xml, p, &tag)) return false;
    if (tag.closing) return is(tag.name, "c");
    if (is(tag.name, "v")) {
      if (cell->has_value) return false;
      cell->has_value = true;
      cell->value = {};
      if (!tag.empty && !read_content(xml, p, "v", &cell->value)) return false;
    } else if (is(tag.name, "is")) {
      if (cell->has_inline) return false;
      cell->has_inline = true;
      cell->inline_offset = texts->size();
      if (!tag.empty && !read_rich_text(xml, p, "is", texts)) return false;
    } else if (cell->want_formula && tag.name == "f") {
      if (cell->has_formula) return false;
      cell->has_formula = true;
      cell->formula = {};
      if (!tag.empty && !read_content(xml, p, "f", &cell->formula)) return false;
    } else if (!tag.empty && !skip_to_end(xml, p, tag.name)) {
      return false;  // a formula, extensions: not read, checked
    }
  }
}

enum class Made { kValue, kEmpty, kError };

// Turns one read cell into a ParsedCell (its row and column already set):
// kEmpty for a cell with no value, kError with *why for a value calamine
// refuses.
Made make_cell(const RawCell& raw, const SharedTexts& shared, const NumberStyles& styles,
               SheetCells* out, ParsedCell* cell, std::string* why) {
  std::string_view t = raw.has_type ? raw.type : std::string_view("n");
  auto own_text = [&](size_t from, bool decoded = false) {
    if (!decoded) decode_escapes(&out->texts, from);
    const size_t length = out->texts.size() - from;
    if (length == 0) return Made::kEmpty;
    if (out->texts.size() > std::numeric_limits<uint32_t>::max()) {
      *why = "more than 4 GiB of texts in one window";
      return Made::kError;
    }
    cell->kind = CellKind::kOwn;
    cell->own = {static_cast<uint32_t>(from), static_cast<uint32_t>(length)};
    return Made::kValue;
  };
  if (is(t, "n")) {
    if (!raw.has_value || raw.value.empty()) return Made::kEmpty;
    if (!parse_number(raw.value, &cell->number)) {
      if (raw.has_type) {
        *why = "a number that does not read";
        return Made::kError;
      }
      // An untyped value that is no number is the text it spells.
      const size_t from = out->texts.size();
      if (!decode_text(raw.value, &out->texts)) return Made::kError;
      return own_text(from);
    }
    uint32_t style = 0;
    NumberFormat format = NumberFormat::kPlain;
    if ((!raw.has_style || parse_index(raw.style, &style)) && style < styles.size())
      format = styles[style];
    cell->kind = CellKind::kNumber;
    if (format != NumberFormat::kPlain) {
      SerialValue value = serial_value(cell->number, format);
      if (value.kind != CellKind::kNumber) {
        cell->kind = value.kind;
        cell->ms = value.ms;
      }
    }
    return Made::kValue;
  }
  if (is(t, "s")) {
    if (!raw.has_value || raw.value.empty()) return Made::kEmpty;
    uint32_t index;
    if (!parse_index(raw.value, &index) || index >= shared.size()) {
      *why = "shared string " + std::string(raw.value) + " of " + std::to_string(shared.size());
      return Made::kError;
    }
    if (shared.text(index).empty()) return Made::kEmpty;
    cell->kind = CellKind::kShared;
    cell->index = index;
    return Made::kValue;
  }
  if (is(t, "str")) {
    if (!raw.has_value) return Made::kEmpty;
    const size_t from = out->texts.size();
    if (!decode_text(raw.value, &out->texts)) return Made::kError;
    return own_text(from);
  }
  if (is(t, "inlineStr")) {
    if (raw.has_inline) return own_text(raw.inline_offset, true);
    if (!raw.has_value) return Made::kEmpty;
    const size_t from = out->texts.size();
    if (!decode_text(raw.value, &out->texts)) return Made::kError;
    return own_text(from);
  }
  if (is(t, "b")) {
    if (!raw.has_value || raw.value.empty()) return Made::kEmpty;
    if (is(raw.value, "1") || is(raw.value, "true")) {
      cell->boolean = true;
    } else if (is(raw.value, "0") || is(raw.value, "false")) {
      cell->boolean = false;
    } else {
      *why = "a boolean that does not read";
      return Made::kError;
    }
    cell->kind = CellKind::kBoolean;
    return Made::kValue;
  }
  if (is(t, "e")) return Made::kEmpty;  // #DIV/0!, #N/A ... hold no value
  if (is(t, "d")) {
    if (!raw.has_value || raw.value.empty()) return Made::kEmpty;
    const size_t from = out->texts.size();
    if (!decode_text(raw.value, &out->texts)) return Made::kError;
    std::string_view text = std::string_view(out->texts).substr(from);
    CellKind kind;
    int64_t ms;
    if (parse_iso(text, &kind, &ms)) {
      out->texts.resize(from);
      cell->kind = kind;
      cell->ms = ms;
      return Made::kValue;
    }
    return own_text(from);  // a date calamine does not read stays its text
  }
  *why = "a cell of unknown type";
  return Made::kError;
}

// The merged range of a mergeCell tag into *out.
bool read_merge(const Tag& tag, MergeRange* out) {
  std::string_view ref;
  bool has_ref = false;
  if (!each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
        if (name == "ref") {
          ref = value;
          has_ref = true;
        }
        return true;
      }) ||
      !has_ref)
    return false;
  size_t colon = ref.find(':');
  std::string_view first = ref.substr(0, colon);
  std::string_view last = colon == std::string_view::npos ? first : ref.substr(colon + 1);
  MergeRange m;
  if (!parse_reference(first, &m.start_row, &m.start_col) ||
      !parse_reference(last, &m.end_row, &m.end_col))
    return false;
  if (m.start_row > m.end_row) std::swap(m.start_row, m.end_row);
  if (m.start_col > m.end_col) std::swap(m.start_col, m.end_col);
  *out = m;
  return true;
}

// The attributes of a tag by name: the first value of each wanted name
// (its raw, undecoded text), in `values`.
template <size_t N>
bool attributes_of(const Tag& tag, const std::array<std::string_view, N>& names,
                   std::array<std::optional<std::string>, N>* values) {
  return each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
    for (size_t k = 0; k < N; ++k) {
      if (name == names[k] && !(*values)[k]) {
        std::string decoded;
        if (!decode_text(value, &decoded)) return false;
        (*values)[k] = std::move(decoded);
      }
    }
    return true;
  });
}

std::string at_byte(std::string_view what, size_t at) {
  return std::string(what) + " XML malformed at byte " + std::to_string(at);
}

// Bytes an element of a sheet may take before it is taken for malformed (a
// cell of 32,767 characters of rich text stays far below), and bytes of XML
// around the cells (columns, views; merged ranges, drawings).
constexpr size_t kMaxElement = size_t{16} << 20;
constexpr size_t kMaxHead = size_t{16} << 20;
constexpr size_t kMaxTail = size_t{256} << 20;

// Parts of the workbook are read whole up to these sizes.
constexpr uint64_t kMaxBookPart = uint64_t{64} << 20;
constexpr uint64_t kMaxSharedPart = uint64_t{2} << 30;
constexpr uint64_t kMaxStylesPart = uint64_t{256} << 20;

}  // namespace

void SharedTexts::add(std::string_view text) {
  bytes_.append(text);
  ends_.push_back(bytes_.size());
}

bool read_shared_texts(std::string_view xml, SharedTexts* out, PartError* error) {
  size_t p;
  Tag tag;
  if (!open_root(xml, "sst", &p, &tag)) {
    *error = at_byte("shared strings", 0);
    return false;
  }
  if (tag.empty) return true;
  std::string text;
  while (true) {
    skip_space(xml, &p);
    const size_t at = p;
    auto bad = [&] {
      *error = at_byte("shared strings", at);
      return false;
    };
    if (p >= xml.size() || xml[p] != '<') return bad();
    int misc = skip_misc(xml, &p);
    if (misc < 0) return bad();
    if (misc > 0) continue;
    if (!read_tag(xml, &p, &tag)) return bad();
    if (tag.closing) {
      if (tag.name != "sst") return bad();
      while (p < xml.size()) {
        skip_space(xml, &p);
        if (p == xml.size()) break;
        const size_t misc_at = p;
        if (xml[p] != '<' || skip_misc(xml, &p) <= 0) {
          *error = at_byte("shared strings", misc_at);
          return false;
        }
      }
      return true;
    }
    if (tag.name != "si") {
      if (!tag.empty && !skip_to_end(xml, &p, tag.name)) return bad();
      continue;
    }
    text.clear();
    if (!tag.empty && !read_rich_text(xml, &p, "si", &text)) return bad();
    out->add(text);
  }
}

NumberFormat builtin_format(uint32_t id) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 ||
      (id >= 50 && id <= 58))
    return NumberFormat::kDateTime;
  return id == 46 ? NumberFormat::kDuration : NumberFormat::kPlain;
}

NumberFormat format_kind(std::string_view code) {
  auto one_of = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  bool escaped = false, quoted = false;
  bool am_pm = false;   // an `a` seen: a following p, m or / ends an AM/PM or a/p
  bool elapsed = false;  // in [h], [m] or [s], repeated letters included
  unsigned brackets = 0;
  char prev = ' ';
  for (char c : code) {
    if (escaped) {
      escaped = false;
    } else if (c == '_' || c == '\\') {
      escaped = true;
    } else if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      return NumberFormat::kPlain;  // later sections do not count
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']' && brackets == 1 && elapsed) {
      return NumberFormat::kDuration;
    } else if (c == ']') {
      if (brackets > 0) --brackets;
    } else if ((c == 'a' || c == 'A') && !am_pm && brackets == 0) {
      am_pm = true;
    } else if (am_pm && brackets == 0 && one_of(c, "pmPM/")) {
      return NumberFormat::kDateTime;
    } else if (!am_pm && brackets == 0 && one_of(c, "dmhysDMHYS")) {
      return NumberFormat::kDateTime;
    } else if (!elapsed || lower(c) != lower(prev)) {
      elapsed = prev == '[' && one_of(c, "mhsMHS");
    }
    prev = c;
  }
  return NumberFormat::kPlain;
}

SerialValue serial_value(double serial, NumberFormat format) {
  constexpr double kDay = 86'400'000.0;          // milliseconds
  constexpr int64_t kDayMs = 86'400'000;
  constexpr int64_t kUnixShift = 25569 * kDayMs;  // 1899-12-30 to 1970-01-01
  constexpr int64_t kEnd = 253'402'300'800'000;   // 10000-01-01, ms since 1970
  // What a Python timedelta holds, and dates chrono computes (some 262,000
  // years either way): beyond them calamine gives the number.
  constexpr double kLongest = 999'999'999.0 * kDay;
  constexpr double kFarthest = 95'000'000.0 * kDay;
  const SerialValue number{CellKind::kNumber, 0};
  if (!std::isfinite(serial) || format == NumberFormat::kPlain) return number;
  if (format == NumberFormat::kDuration) {
    const double ms = std::round(serial * kDay);
    if (!(std::fabs(ms) < kLongest)) return number;
    return {CellKind::kDuration, static_cast<int64_t>(ms)};
  }
  // calamine counts from 1899-12-30, a day more below serial 60 (the 1900
  // system's 29 February 1900 that never was), rounding to the millisecond.
  double day = format == NumberFormat::kDateTime1904 ? serial + 1462.0 : serial;
  if (day < 60.0) day += 1.0;
  const double rounded = std::round(day * kDay);
  if (!(std::fabs(rounded) < kFarthest)) return number;
  const int64_t ms = static_cast<int64_t>(rounded) - kUnixShift;
  if (serial < 1.0) return {CellKind::kTime, ms - floor_div(ms, kDayMs) * kDayMs};
  if (ms >= kEnd) return number;
  return {CellKind::kDateTime, ms};
}

std::string_view serial_text(CellKind kind, int64_t ms, char (&buf)[64]) {
  constexpr int64_t kDay = 86'400'000;
  const int64_t days = kind == CellKind::kTime ? 0 : floor_div(ms, kDay);
  const int64_t in_day = ms - days * kDay;  // [0, kDay)
  const auto second = static_cast<int>(in_day / 1000 % 60);
  const auto minute = static_cast<int>(in_day / 60'000 % 60);
  const auto hour = static_cast<int>(in_day / 3'600'000);
  const auto micros = static_cast<int>(in_day % 1000 * 1000);
  int n = 0;
  auto append = [&](const char* format, auto... values) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), format, values...);
  };
  if (kind == CellKind::kDateTime) {
    DateTime::Fields f = DateTime{days * 86400, 0}.fields();
    append("%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, hour, minute, second);
  } else if (kind == CellKind::kTime) {
    append("%02d:%02d:%02d", hour, minute, second);
  } else {
    if (days != 0)
      append("%lld day%s, ", static_cast<long long>(days), days == 1 || days == -1 ? "" : "s");
    append("%d:%02d:%02d", hour, minute, second);
  }
  if (micros != 0) append(".%06d", micros);
  return std::string_view(buf, static_cast<size_t>(n));
}

bool read_number_styles(std::string_view xml, bool date1904, NumberStyles* out,
                        PartError* error) {
  std::vector<std::pair<uint32_t, NumberFormat>> custom;  // in file order: the last wins
  std::vector<uint32_t> xfs;
  bool bad_value = false;
  size_t at = 0;
  bool ok = walk_document(xml, &at, [&](const Tag& tag, const std::vector<std::string_view>& open) {
    if (open.empty()) return tag.name == "styleSheet";
    if (open.back() == "numFmts" && tag.name == "numFmt") {
      std::array<std::optional<std::string>, 2> v;
      if (!attributes_of(tag, std::array<std::string_view, 2>{"numFmtId", "formatCode"}, &v))
        return false;
      uint32_t id;
      if (!v[0] || !parse_index(*v[0], &id)) return !(bad_value = true);
      custom.emplace_back(id, format_kind(v[1] ? *v[1] : ""));
    } else if (open.back() == "cellXfs" && open.size() == 2 && tag.name == "xf") {
      std::array<std::optional<std::string>, 1> v;
      if (!attributes_of(tag, std::array<std::string_view, 1>{"numFmtId"}, &v)) return false;
      uint32_t id = 0;
      if (v[0] && !parse_index(*v[0], &id)) return !(bad_value = true);
      xfs.push_back(id);
    }
    return true;
  });
  if (!ok) {
    *error = bad_value ? "styles: a number format id that does not read"
                       : at_byte("styles", at);
    return false;
  }
  out->clear();
  out->reserve(xfs.size());
  for (uint32_t id : xfs) {
    NumberFormat kind = builtin_format(id);
    for (const auto& [custom_id, custom_kind] : custom)
      if (custom_id == id) kind = custom_kind;
    if (date1904 && kind == NumberFormat::kDateTime) kind = NumberFormat::kDateTime1904;
    out->push_back(kind);
  }
  return true;
}

namespace {

// Layout attributes: a flag ("1"/"true", "0"/"false"), an outline level
// (Excel's are 0 to 7; more is kept as 7), a size.
bool layout_flag(std::string_view value, bool* out) {
  if (value == "1" || value == "true") {
    *out = true;
  } else if (value == "0" || value == "false") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

bool layout_level(std::string_view value, uint8_t* out) {
  uint32_t level;
  if (!parse_index(value, &level)) return false;
  *out = static_cast<uint8_t>(std::min<uint32_t>(level, 7));
  return true;
}

bool layout_size(std::string_view value, double* out) {
  return parse_number(value, out) && std::isfinite(*out);
}

// What a tag of a worksheet's head adds to its layout: the default row
// height of <sheetFormatPr>, each <col> of <cols>. False for one that does
// not read.
bool head_layout(const Tag& tag, const std::vector<std::string_view>& open, SheetLayout* layout) {
  if (tag.name == "sheetFormatPr" && open.size() == 1) {
    return each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
      if (name == "defaultRowHeight")
        return layout->has_default_height = true, layout_size(value, &layout->default_height);
      if (name == "defaultColWidth")
        return layout->has_default_width = true, layout_size(value, &layout->default_width);
      return true;
    });
  }
  if (tag.name != "col" || open.size() != 2 || open.back() != "cols") return true;
  ColumnRange c{0, 0, 0, false, false, false, 0};
  uint32_t first = 0, last = 0;
  const bool ok = each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
    if (name == "min") return parse_index(value, &first);
    if (name == "max") return parse_index(value, &last);
    if (name == "width") return c.has_width = true, layout_size(value, &c.width);
    if (name == "hidden") return layout_flag(value, &c.hidden);
    if (name == "collapsed") return layout_flag(value, &c.collapsed);
    if (name == "outlineLevel") return layout_level(value, &c.level);
    return true;
  });
  if (!ok || first < 1 || last < first || last > kMaxColumn) return false;
  c.first = static_cast<uint16_t>(first);
  c.last = static_cast<uint16_t>(last);
  layout->columns.push_back(c);
  return true;
}

// What a row tag says about its row (height, hidden, outline): into
// layout->rows when it says anything. False for an attribute that does not
// read.
bool row_layout(const Tag& tag, uint32_t row, SheetLayout* layout) {
  RowAttributes a{row, 0, false, false, false, 0};
  const bool ok = each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
    if (name == "ht") return a.has_height = true, layout_size(value, &a.height);
    if (name == "hidden") return layout_flag(value, &a.hidden);
    if (name == "collapsed") return layout_flag(value, &a.collapsed);
    if (name == "outlineLevel") return layout_level(value, &a.level);
    return true;
  });
  if (!ok) return false;
  if (a.has_height || a.hidden || a.collapsed || a.level != 0) layout->rows.push_back(a);
  return true;
}

// A cell's formula text, decoded, into the layout. False for one that does
// not decode.
bool add_formula(uint32_t row, uint16_t column, std::string_view raw, SheetLayout* layout) {
  const size_t from = layout->formula_texts.size();
  if (!decode_text(raw, &layout->formula_texts)) return false;
  decode_escapes(&layout->formula_texts, from);
  const size_t length = layout->formula_texts.size() - from;
  if (layout->formula_texts.size() > std::numeric_limits<uint32_t>::max()) return false;
  layout->formulas.push_back(
      {row, column, static_cast<uint32_t>(from), static_cast<uint32_t>(length)});
  return true;
}

}  // namespace

bool SheetReader::malformed(size_t at, PartError* error) const {
  *error = at_byte("sheet", static_cast<size_t>(base_ + at));
  return false;
}

bool SheetReader::scan_head(std::string_view buf, bool last, size_t* consumed, PartError* error) {
  *consumed = 0;
  // Wait for more where the head may only be cut short.
  auto more_or_bad = [&](size_t at) {
    if (!last && buf.size() < kMaxHead) return true;
    return malformed(at, error);
  };
  size_t p;
  Tag tag;
  if (layout_ != nullptr) {  // the head is read again from its start when cut short
    layout_->columns.clear();
    layout_->has_default_height = layout_->has_default_width = false;
  }
  if (!open_root(buf, "worksheet", &p, &tag)) return more_or_bad(0);
  if (tag.empty) return malformed(0, error);
  std::vector<std::string_view> open{"worksheet"};
  std::string scratch;
  while (true) {
    size_t lt = buf.find('<', p);
    if (lt == std::string_view::npos) return more_or_bad(p);
    scratch.clear();
    if (!decode_text(buf.substr(p, lt - p), &scratch)) return malformed(p, error);
    p = lt;
    int misc = skip_misc(buf, &p);
    if (misc < 0) return more_or_bad(lt);
    if (misc > 0) continue;
    if (!read_tag(buf, &p, &tag)) return more_or_bad(lt);
    if (tag.closing) {
      if (open.back() != tag.name) return malformed(lt, error);
      open.pop_back();
      if (open.empty()) return malformed(lt, error);  // a sheet without cells
      continue;
    }
    if (!attributes_decode(tag, &scratch)) return malformed(lt, error);
    if (layout_ != nullptr && !head_layout(tag, open, layout_)) return malformed(lt, error);
    if (open.size() == 1 && tag.name == "sheetData") {
      *consumed = p;
      phase_ = tag.empty ? Phase::kTail : Phase::kRows;
      return true;
    }
    if (!tag.empty) open.push_back(tag.name);
  }
}

bool SheetReader::scan_rows(std::string_view buf, bool last, SheetCells* out, size_t* consumed,
                            PartError* error) {
  const size_t first_cell = out->cells.size();
  const uint64_t floor_key = last_key_;
  bool sorted = true;
  size_t p = 0;
  RawCell cell;
  std::string why;
  // An element that does not read at `at`: wait for more bytes where the
  // window may have cut it, else it is malformed.
  bool waiting = false;
  auto cut = [&](size_t at) {
    if (!last && buf.size() - at < kMaxElement) {
      waiting = true;
      p = at;
      return true;
    }
    return malformed(at, error);
  };
  while (true) {
    skip_space(buf, &p);
    if (p == buf.size()) break;
    const size_t at = p;
    if (buf[p] != '<') return malformed(at, error);
    // The usual start of a cell is read in one pass; anything else, and
    // what that pass declines, the general way.
    bool empty_cell = false;
    cell.reset();
    cell.want_formula = layout_ != nullptr;
    const bool read = in_row_ && starts_at(buf, p, "<c ") &&
                      read_cell_tag(buf, &p, &cell, &empty_cell);
    if (!read) {
      int misc = skip_misc(buf, &p);
      if (misc < 0) {
        if (!cut(at)) return false;
        break;
      }
      if (misc > 0) continue;
      Tag tag;
      if (!read_tag(buf, &p, &tag)) {
        if (!cut(at)) return false;
        break;
      }
      if (is(tag.name, "row")) {
        if (tag.closing) {
          if (!in_row_) return malformed(at, error);
          in_row_ = false;
          continue;
        }
        if (in_row_) return malformed(at, error);
        uint32_t row = row_ + 1;
        bool has_number = false;
        bool numbered = each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
          if (!is(name, "r")) return true;
          has_number = true;
          return parse_index(value, &row);
        });
        if (!has_number && !row_known_) return malformed(at, error);  // read again in order
        if (!numbered || row < 1 || row > kMaxRow) return malformed(at, error);
        if (layout_ != nullptr && !row_layout(tag, row, layout_)) return malformed(at, error);
        row_ = row;
        column_ = 0;
        in_row_ = !tag.empty;
        continue;
      }
      if (tag.closing && is(tag.name, "sheetData") && !in_row_) {
        phase_ = Phase::kTail;
        break;
      }
      if (tag.closing || !is(tag.name, "c") || !in_row_) return malformed(at, error);
      cell.reset();  // read_cell_tag may have taken some attributes before it declined
      bool understood =
          each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
            return take_cell_attribute(name, value, &cell);
          });
      if (!understood) return malformed(at, error);
      empty_cell = tag.empty;
    }
    ParsedCell parsed{};
    if (cell.has_reference) {
      if (!parse_reference(cell.reference, &parsed.row, &parsed.column))
        return malformed(at, error);
    } else {
      // Placed by its position: after the cell before it in its row.
      if (column_ >= kMaxColumn) return malformed(at, error);
      parsed.row = row_;
      parsed.column = static_cast<uint16_t>(column_ + 1);
    }
    const size_t texts_before = out->texts.size();
    if (!empty_cell && !read_cell_children(buf, &p, &cell, &out->texts)) {
      out->texts.resize(texts_before);
      if (!cut(at)) return false;
      break;
    }
    column_ = parsed.column;
    if (empty_cell) continue;
    if (cell.has_formula && !cell.formula.empty() &&
        !add_formula(parsed.row, parsed.column, cell.formula, layout_))
      return malformed(at, error);
    Made made = make_cell(cell, shared_, styles_, out, &parsed, &why);
    if (made == Made::kError) {
      if (why.empty()) return malformed(at, error);
      uint32_t r = parsed.row;
      std::string place = letter_coordinate(r, parsed.column);
      *error = "cell " + place + ": " + why;
      return false;
    }
    if (made == Made::kEmpty) continue;
    const uint64_t key = cell_key(parsed);
    if (key <= floor_key && floor_key != 0) {
      *error = "cell " + letter_coordinate(parsed.row, parsed.column) +
               " comes after cells below it, far apart in the sheet";
      return false;
    }
    if (key <= last_key_) sorted = false;
    last_key_ = std::max(last_key_, key);
    out->cells.push_back(parsed);
  }
  if (!waiting && phase_ == Phase::kRows && last) return malformed(buf.size(), error);
  if (!sorted) {
    // Cells out of order within the window: in order, the last of two at one
    // coordinate kept, as a grid filled in file order keeps it.
    auto begin = out->cells.begin() + static_cast<std::ptrdiff_t>(first_cell);
    std::stable_sort(begin, out->cells.end(), [](const ParsedCell& a, const ParsedCell& b) {
      return cell_key(a) < cell_key(b);
    });
    std::vector<ParsedCell> kept(begin, out->cells.end());
    out->cells.resize(first_cell);
    for (size_t k = 0; k < kept.size(); ++k) {
      if (k + 1 < kept.size() && cell_key(kept[k]) == cell_key(kept[k + 1])) continue;
      out->cells.push_back(kept[k]);
    }
  }
  *consumed = p;
  return true;
}

bool SheetReader::scan_tail(std::string_view buf, bool last, size_t* consumed, PartError* error) {
  *consumed = 0;
  if (!last) {
    if (buf.size() > kMaxTail) {
      *error = "sheet: more than " + std::to_string(kMaxTail >> 20) + " MiB of XML after its cells";
      return false;
    }
    return true;
  }
  std::vector<std::string_view> open{"worksheet"};
  size_t at = 0;
  bool bad_merge = false;
  bool ok = walk(buf, &at, &open, false, [&](const Tag& tag, const std::vector<std::string_view>& around) {
    if (around.empty()) return false;  // a second root
    if (tag.name == "mergeCell" && around.back() == "mergeCells") {
      MergeRange m;
      if (!read_merge(tag, &m)) return !(bad_merge = true);
      merges_.push_back(m);
    }
    return true;
  });
  if (!ok || !open.empty()) {
    if (bad_merge) {
      *error = "sheet: a merged range that does not read, at byte " +
               std::to_string(base_ + at);
      return false;
    }
    return malformed(ok ? buf.size() : at, error);
  }
  *consumed = buf.size();
  phase_ = Phase::kDone;
  return true;
}

namespace {

// Bytes of rows read as one piece on the pool: a large window is cut into
// pieces at row tags and its pieces read at once.
constexpr size_t kRowsPiece = 512 * 1024;

// Where the row tag at or after `from` starts in rows (a '<' followed by
// "row" or a prefix and ":row", then white space, '>' or '/'), or npos.
size_t next_row_tag(std::string_view rows, size_t from) {
  for (size_t at = rows.find('<', from); at != std::string_view::npos;
       at = rows.find('<', at + 1)) {
    size_t name = at + 1;
    size_t end = name;
    while (end < rows.size() && !has_class(rows[end], kNameEnd | kNotName)) ++end;
    if (end >= rows.size()) return std::string_view::npos;
    std::string_view tag = rows.substr(name, end - name);
    if (size_t colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
    if (tag == "row" && rows[end] != '/') return at;
  }
  return std::string_view::npos;
}

}  // namespace

bool SheetReader::scan_rows_in_pieces(std::string_view buffer, SheetCells* out, size_t* consumed) {
  // The cuts: a row tag about every kRowsPiece bytes, the last one at least
  // a piece before the end (what follows it is read in order, as it may
  // hold a row the window cut).
  std::vector<size_t> cuts{0};
  while (true) {
    const size_t from = cuts.back() + kRowsPiece;
    if (from + kRowsPiece >= buffer.size()) break;
    const size_t at = next_row_tag(buffer, from);
    if (at == std::string_view::npos || at + kRowsPiece >= buffer.size()) break;
    cuts.push_back(at);
  }
  if (cuts.size() < 3) return false;
  const size_t pieces = cuts.size() - 1;
  // The first piece goes on from this reader's state; the others start at
  // a row tag, their row numbers their own (a row without one fails).
  std::vector<SheetReader> readers(pieces, *this);
  std::vector<SheetCells> read(pieces);
  for (size_t k = 1; k < pieces; ++k) {
    readers[k].in_row_ = false;
    readers[k].row_known_ = false;
    readers[k].row_ = 0;
    readers[k].last_key_ = 0;
    readers[k].base_ = base_ + cuts[k];
  }
  std::atomic<bool> failed{false};
  auto body = [&](size_t k) {
    if (failed.load(std::memory_order_relaxed)) return false;
    std::string_view piece = buffer.substr(cuts[k], cuts[k + 1] - cuts[k]);
    size_t used = 0;
    PartError ignored;
    SheetReader& r = readers[k];
    if (!r.scan_rows(piece, false, &read[k], &used, &ignored) || used != piece.size() ||
        r.phase_ != Phase::kRows || r.in_row_) {
      failed.store(true, std::memory_order_relaxed);
      return false;
    }
    return true;
  };
  pool::run_ordered(pieces, pool::worker_count(), body);
  if (failed.load()) return false;
  // The pieces in order, each above the one before.
  uint64_t last = last_key_;
  for (const SheetCells& piece : read) {
    if (piece.cells.empty()) continue;
    if (last != 0 && cell_key(piece.cells.front()) <= last) return false;
    last = cell_key(piece.cells.back());
  }
  size_t cells = out->cells.size(), texts = out->texts.size();
  for (const SheetCells& piece : read) {
    cells += piece.cells.size();
    texts += piece.texts.size();
  }
  if (texts > std::numeric_limits<uint32_t>::max()) return false;
  out->cells.reserve(cells);
  out->texts.reserve(texts);
  for (SheetCells& piece : read) {
    const auto shift = static_cast<uint32_t>(out->texts.size());
    out->texts.append(piece.texts);
    const size_t first = out->cells.size();
    out->cells.insert(out->cells.end(), piece.cells.begin(), piece.cells.end());
    if (shift == 0) continue;
    for (size_t i = first; i < out->cells.size(); ++i) {
      ParsedCell& c = out->cells[i];
      if (c.kind == CellKind::kOwn) c.own.offset += shift;
    }
  }
  // The last piece began at a row tag: its reader knows the row and column.
  const SheetReader& end = readers.back();
  in_row_ = false;
  row_ = end.row_;
  column_ = end.column_;
  last_key_ = std::max(last_key_, last);
  *consumed = cuts.back();
  return true;
}

bool SheetReader::scan(std::string_view buffer, bool last, SheetCells* out, size_t* consumed,
                       PartError* error) {
  size_t used = 0;
  // What the last call left unread (an element, or the head, cut by the
  // window's end) is read again from its start: only once the bytes have
  // doubled since, so that small windows cost linear time, not quadratic.
  if (!last && buffer.size() < 2 * left_ && buffer.size() < kMaxElement) {
    *consumed = 0;
    return true;
  }
  // A large window of rows: most of it read in pieces at once, where there
  // are workers to share them (a process confined to one processor reads in
  // order, without the pieces' copies) and no layout is collected. Anything
  // amiss there (a row without its number, cells out of order, XML that does
  // not read) and the window is read in order, which says what is wrong.
  if (phase_ == Phase::kRows && buffer.size() >= 4 * kRowsPiece && layout_ == nullptr &&
      pool::worker_count() > 1) {
    const size_t cells_before = out->cells.size(), texts_before = out->texts.size();
    size_t n = 0;
    if (scan_rows_in_pieces(buffer, out, &n)) {
      used = n;
      base_ += n;
    } else {
      out->cells.resize(cells_before);
      out->texts.resize(texts_before);
    }
  }
  while (phase_ != Phase::kDone) {
    std::string_view rest = buffer.substr(used);
    const Phase before = phase_;
    size_t n = 0;
    bool ok = phase_ == Phase::kHead   ? scan_head(rest, last, &n, error)
              : phase_ == Phase::kRows ? scan_rows(rest, last, out, &n, error)
                                       : scan_tail(rest, last, &n, error);
    if (!ok) return false;
    used += n;
    base_ += n;
    if (phase_ == before) break;  // waiting for more
  }
  if (phase_ == Phase::kDone) used = buffer.size();
  *consumed = used;
  left_ = phase_ == Phase::kTail ? 0 : buffer.size() - used;
  return true;
}

bool read_sheet_cells(std::string_view xml, const SharedTexts& shared, const NumberStyles& styles,
                      SheetCells* out, std::vector<MergeRange>* merges, PartError* error) {
  SheetReader reader(shared, styles);
  size_t consumed;
  if (!reader.scan(xml, true, out, &consumed, error)) return false;
  *merges = std::move(reader.merges());
  return true;
}

namespace {

// A part's name resolved from a relationship's target: absolute ("/xl/x.xml")
// from the archive's root, otherwise from `base_dir` (the directory of the
// part whose relationships name it, "" or ending in '/'). False for a
// target that climbs out of the archive.
bool resolve_target(std::string_view base_dir, std::string_view target, std::string* out) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(base_dir) + std::string(target);
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  out->clear();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out->push_back('/');
    out->append(parts[k]);
  }
  return !out->empty();
}


// A part written in UTF-16 (with its byte-order mark), turned into UTF-8 a
// window at a time: a code unit or a surrogate pair cut by the end of a
// window is completed by the next. Unpaired surrogates become U+FFFD.
class Utf16Decoder {
 public:
  // Whether `head` (a part's first bytes) starts with a UTF-16 byte-order mark.
  static bool starts(std::string_view head) {
    return head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF");
  }
  explicit Utf16Decoder(std::string_view head) : big_(head.starts_with("\xFE\xFF")) {}

  void decode(std::string_view in, std::string* out) {
    pending_.append(in);
    size_t i = skip_mark_ ? 2 : 0;
    skip_mark_ = false;
    const size_t n = pending_.size();
    auto unit = [&](size_t at) {
      const auto a = static_cast<uint8_t>(pending_[at]), b = static_cast<uint8_t>(pending_[at + 1]);
      return static_cast<uint32_t>(big_ ? (a << 8) | b : (b << 8) | a);
    };
    while (i + 2 <= n) {
      uint32_t cp = unit(i);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 4 > n) break;  // the low half comes with the next window
        const uint32_t low = unit(i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      append_utf8(cp, out);
      i += 2;
    }
    pending_.erase(0, i);
  }
  // Bytes left over at the part's end (an odd byte, half a pair).
  bool clean() const { return pending_.empty(); }

 private:
  bool big_;
  bool skip_mark_ = true;
  std::string pending_;
};

// A whole part in UTF-16 turned into UTF-8 in place; false for one that
// ends in half a character.
bool utf8_part(std::string* xml) {
  if (!Utf16Decoder::starts(*xml)) return true;
  Utf16Decoder decoder(*xml);
  std::string out;
  decoder.decode(*xml, &out);
  xml->swap(out);
  return decoder.clean();
}

bool book_error(zip::FileError* error, std::string message) {
  error->os_error = 0;
  error->message = std::move(message);
  return false;
}

// A part read whole (nullopt-like false with *error set).
bool read_part(const zip::Archive& archive, const zip::Entry& entry, uint64_t limit,
               std::string* out, zip::FileError* error) {
  if (!archive.read_all(entry, limit, out, error)) return false;
  if (!utf8_part(out)) return book_error(error, "member " + entry.name + " ends in half a character");
  return true;
}

struct Relationship {
  std::string id, type, target;
  bool external = false;
};

// The relationships of a .rels part.
bool read_relationships(std::string_view xml, std::string_view what,
                        std::vector<Relationship>* out, zip::FileError* error) {
  size_t at = 0;
  bool ok = walk_document(xml, &at, [&](const Tag& tag, const std::vector<std::string_view>&) {
    if (tag.name != "Relationship") return true;
    std::array<std::optional<std::string>, 4> v;
    if (!attributes_of(tag, std::array<std::string_view, 4>{"Id", "Type", "Target", "TargetMode"},
                       &v))
      return false;
    out->push_back({v[0].value_or(""), v[1].value_or(""), v[2].value_or(""),
                    v[3].value_or("") == "External"});
    return true;
  });
  if (!ok) return book_error(error, at_byte(what, at));
  return true;
}

bool type_is(std::string_view type, std::string_view kind) {
  return type.size() > kind.size() && type.ends_with(kind) &&
         type[type.size() - kind.size() - 1] == '/';
}

}  // namespace

bool read_book(const zip::Archive& archive, Book* out, zip::FileError* error) {
  *out = Book();
  std::string xml;
  // The package: its content types must be there (an archive without them
  // is no workbook), and its relationships name the workbook part. The
  // content types are read only when the relationships do not name it: for
  // a small file every part inflated is a good share of the time it takes.
  const zip::Entry* types = archive.find("[Content_Types].xml");
  if (types == nullptr) return book_error(error, "not an .xlsx workbook (no [Content_Types].xml)");
  std::string book_part;
  if (const zip::Entry* rels = archive.find("_rels/.rels")) {
    if (!read_part(archive, *rels, kMaxBookPart, &xml, error)) return false;
    std::vector<Relationship> package;
    if (!read_relationships(xml, "package relationships", &package, error)) return false;
    for (const Relationship& r : package) {
      if (type_is(r.type, "officeDocument") && !r.external) {
        if (!resolve_target("", r.target, &book_part))
          return book_error(error, "the workbook's part " + r.target + " leaves the archive");
        break;
      }
    }
  }
  size_t at = 0;
  if (book_part.empty()) {
    if (!read_part(archive, *types, kMaxBookPart, &xml, error)) return false;
    const bool ok = walk_document(xml, &at, [&](const Tag& tag, const std::vector<std::string_view>&) {
      if (tag.name != "Override") return true;
      std::array<std::optional<std::string>, 2> v;
      if (!attributes_of(tag, std::array<std::string_view, 2>{"PartName", "ContentType"}, &v))
        return false;
      const std::string type = v[1].value_or("");
      if (book_part.empty() && v[0] && type.find("spreadsheetml") != std::string_view::npos &&
          type.ends_with(".main+xml"))
        resolve_target("", *v[0], &book_part);
      return true;
    });
    if (!ok) return book_error(error, at_byte("[Content_Types]", at));
  }
  if (book_part.empty()) book_part = "xl/workbook.xml";
  const zip::Entry* book = archive.find(book_part);
  if (book == nullptr) return book_error(error, "not an .xlsx workbook (no " + book_part + ")");
  const size_t slash = book_part.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : book_part.substr(0, slash + 1);
  const std::string file = book_part.substr(dir.size());
  // The workbook's relationships.
  std::vector<Relationship> rels;
  if (const zip::Entry* e = archive.find(dir + "_rels/" + file + ".rels")) {
    if (!read_part(archive, *e, kMaxBookPart, &xml, error)) return false;
    if (!read_relationships(xml, "workbook relationships", &rels, error)) return false;
  }
  auto target_of = [&](const Relationship& r, std::string* part) {
    if (r.external) return book_error(error, "relationship " + r.id + " points outside the file");
    if (!resolve_target(dir, r.target, part))
      return book_error(error, "relationship target " + r.target + " leaves the archive");
    return true;
  };
  for (const Relationship& r : rels) {
    std::string* part = type_is(r.type, "sharedStrings") ? &out->shared_part
                        : type_is(r.type, "styles")      ? &out->styles_part
                                                         : nullptr;
    if (part != nullptr && part->empty() && !target_of(r, part)) return false;
  }
  // The workbook: its sheets in order, and its date system.
  if (!read_part(archive, *book, kMaxBookPart, &xml, error)) return false;
  struct Named {
    std::string name, state, id;
  };
  std::vector<Named> named;
  at = 0;
  const bool ok = walk_document(xml, &at, [&](const Tag& tag, const std::vector<std::string_view>& open) {
    if (open.empty()) return tag.name == "workbook";
    if (tag.name == "workbookPr") {
      std::array<std::optional<std::string>, 1> v;
      if (!attributes_of(tag, std::array<std::string_view, 1>{"date1904"}, &v)) return false;
      out->date1904 = v[0] && (*v[0] == "1" || *v[0] == "true");
    } else if (tag.name == "sheet" && open.back() == "sheets") {
      Named s;
      bool has_name = false;
      if (!each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
            std::string* field = name == "name"                         ? &s.name
                                 : name == "state"                      ? &s.state
                                 : name == "id" || name.ends_with(":id") ? &s.id
                                                                          : nullptr;
            if (field == nullptr) return true;
            has_name = has_name || field == &s.name;
            field->clear();
            return decode_text(value, field);
          }) ||
          !has_name)
        return false;
      named.push_back(std::move(s));
    }
    return true;
  });
  if (!ok) return book_error(error, at_byte("workbook", at));
  for (Named& s : named) {
    auto r = std::find_if(rels.begin(), rels.end(), [&](const Relationship& x) { return x.id == s.id; });
    if (r == rels.end())
      return book_error(error, "sheet '" + s.name + "' names no part of the workbook");
    if (!type_is(r->type, "worksheet")) continue;  // chart, dialog and macro sheets hold no cells
    BookSheet sheet;
    if (!target_of(*r, &sheet.part)) return false;
    sheet.name = std::move(s.name);
    sheet.state = s.state == "hidden" || s.state == "veryHidden" ? s.state : "visible";
    out->sheets.push_back(std::move(sheet));
  }
  return true;
}

bool read_book_parts(const zip::Archive& archive, const Book& book, SharedTexts* shared,
                     NumberStyles* styles, zip::FileError* error) {
  std::string xml;
  PartError why;
  if (!book.shared_part.empty()) {
    if (const zip::Entry* e = archive.find(book.shared_part)) {
      if (!read_part(archive, *e, kMaxSharedPart, &xml, error)) return false;
      if (!read_shared_texts(xml, shared, &why)) return book_error(error, why);
    }
  }
  if (!book.styles_part.empty()) {
    if (const zip::Entry* e = archive.find(book.styles_part)) {
      if (!read_part(archive, *e, kMaxStylesPart, &xml, error)) return false;
      if (!read_number_styles(xml, book.date1904, styles, &why)) return book_error(error, why);
    }
  }
  return true;
}

bool read_notes(std::string_view xml, std::vector<Note>* out, PartError* error) {
  auto bad = [&](size_t at) {
    *error = at_byte("comments", at);
    return false;
  };
  size_t p;
  Tag tag;
  if (!open_root(xml, "comments", &p, &tag)) return bad(0);
  std::vector<std::string> authors;
  std::vector<std::string_view> open;
  if (!tag.empty) open.push_back("comments");
  while (!open.empty()) {
    skip_space(xml, &p);
    const size_t at = p;
    if (p >= xml.size() || xml[p] != '<') return bad(at);
    const int misc = skip_misc(xml, &p);
    if (misc < 0) return bad(at);
    if (misc > 0) continue;
    if (!read_tag(xml, &p, &tag)) return bad(at);
    if (tag.closing) {
      if (open.back() != tag.name) return bad(at);
      open.pop_back();
      continue;
    }
    if (tag.name == "author" && open.back() == "authors") {
      std::string name;
      std::string_view raw;
      if (!tag.empty && (!read_content(xml, &p, "author", &raw) || !decode_text(raw, &name)))
        return bad(at);
      decode_escapes(&name, 0);
      authors.push_back(std::move(name));
    } else if (tag.name == "comment" && open.back() == "commentList") {
      Note note{0, 0, {}, {}};
      std::optional<uint32_t> author;
      bool placed = false;
      if (!each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
            if (name == "ref") return placed = parse_reference(value, &note.row, &note.column);
            if (name != "authorId") return true;
            uint32_t id;
            if (!parse_index(value, &id) || id >= authors.size()) return false;
            author = id;
            return true;
          }) ||
          !placed)
        return bad(at);
      if (author) note.author = authors[*author];
      for (bool open_comment = !tag.empty; open_comment;) {
        skip_space(xml, &p);
        const size_t at_child = p;
        if (p >= xml.size() || xml[p] != '<') return bad(at_child);
        const int skipped = skip_misc(xml, &p);
        if (skipped < 0) return bad(at_child);
        if (skipped > 0) continue;
        Tag child;
        if (!read_tag(xml, &p, &child)) return bad(at_child);
        if (child.closing) {
          if (child.name != "comment") return bad(at_child);
          open_comment = false;
        } else if (child.name == "text") {
          if (!child.empty && !read_rich_text(xml, &p, "text", &note.text, /*trim=*/false))
            return bad(at_child);
        } else if (!child.empty && !skip_to_end(xml, &p, child.name)) {
          return bad(at_child);
        }
      }
      out->push_back(std::move(note));
    } else if (!tag.empty) {
      open.push_back(tag.name);
    }
  }
  // Only white space, comments and processing instructions after the root.
  while (true) {
    skip_space(xml, &p);
    if (p >= xml.size()) return true;
    const size_t at = p;
    if (xml[p] != '<' || skip_misc(xml, &p) <= 0) return bad(at);
  }
}

bool read_sheet_notes(const zip::Archive& archive, const BookSheet& sheet, std::vector<Note>* out,
                      zip::FileError* error) {
  const size_t slash = sheet.part.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : sheet.part.substr(0, slash + 1);
  const zip::Entry* rels_entry =
      archive.find(dir + "_rels/" + sheet.part.substr(dir.size()) + ".rels");
  if (rels_entry == nullptr) return true;
  std::string xml;
  std::vector<Relationship> rels;
  const std::string named = "sheet '" + sheet.name + "': ";
  if (!read_part(archive, *rels_entry, kMaxBookPart, &xml, error) ||
      !read_relationships(xml, "sheet relationships", &rels, error)) {
    error->message.insert(0, named);
    return false;
  }
  for (const Relationship& r : rels) {
    if (!type_is(r.type, "comments") || r.external) continue;
    std::string part;
    if (!resolve_target(dir, r.target, &part))
      return book_error(error, named + "relationship target " + r.target + " leaves the archive");
    const zip::Entry* e = archive.find(part);
    if (e == nullptr) return book_error(error, named + "its comments part " + part + " is missing");
    if (!read_part(archive, *e, kMaxBookPart, &xml, error)) {
      error->message.insert(0, named);
      return false;
    }
    PartError why;
    if (!read_notes(xml, out, &why)) return book_error(error, named + why);
  }
  return true;
}

namespace {

// A member's windows inflated ahead on a thread of their own, at most two
// windows ahead of the reader, so that inflating one window and scanning
// the one before it overlap. Whatever the thread throws is handed to the
// reader (next() rethrows it); the destructor stops and joins the thread.
class WindowFeed {
 public:
  WindowFeed(const zip::Archive& archive, const zip::Entry& entry, size_t window)
      : stream_(archive, entry), window_(window) {
    // One window or less: inflated here, when asked.
    if (entry.size <= window) return;
    try {
      thread_ = std::thread([this] { produce(); });
    } catch (const std::system_error&) {
      // No thread to spare: inflated here, one window after the other.
    }
  }
  WindowFeed(const WindowFeed&) = delete;
  WindowFeed& operator=(const WindowFeed&) = delete;
  ~WindowFeed() {
    {
      std::lock_guard hold(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Appends the next window to *out: kMore, kEnd (the last one) or kError.
  zip::Step next(std::string* out, zip::FileError* error) {
    if (!thread_.joinable()) return stream_.next(out, window_, error);
    std::unique_lock hold(mu_);
    changed_.wait(hold, [&] { return !ready_.empty(); });
    Window w = std::move(ready_.front());
    ready_.pop_front();
    hold.unlock();
    changed_.notify_all();
    if (w.thrown) std::rethrow_exception(w.thrown);
    out->append(w.bytes);
    if (w.step == zip::Step::kError) *error = w.error;
    return w.step;
  }

 private:
  struct Window {
    std::string bytes;
    zip::Step step = zip::Step::kMore;
    zip::FileError error;
    std::exception_ptr thrown;
  };

  void produce() {
    while (true) {
      Window w;
      try {
        w.step = stream_.next(&w.bytes, window_, &w.error);
      } catch (...) {
        w.thrown = std::current_exception();
        w.step = zip::Step::kError;
      }
      const bool done = w.step != zip::Step::kMore;
      std::unique_lock hold(mu_);
      changed_.wait(hold, [&] { return stop_ || ready_.size() < 2; });
      if (stop_) return;
      ready_.push_back(std::move(w));
      hold.unlock();
      changed_.notify_all();
      if (done) return;
    }
  }

  zip::MemberStream stream_;
  const size_t window_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Window> ready_;  // guarded by mu_
  bool stop_ = false;         // guarded by mu_
  std::thread thread_;        // last: started once the rest is ready
};

}  // namespace

bool read_sheet(const zip::Archive& archive, const zip::Entry& entry, std::string_view name,
                const SharedTexts& shared, const NumberStyles& styles, size_t window,
                const std::function<bool(SheetCells&)>& on_window,
                std::vector<MergeRange>* merges, zip::FileError* error, SheetLayout* layout) {
  WindowFeed feed(archive, entry, window);
  SheetReader reader(shared, styles);
  reader.collect(layout);
  std::string buffer, raw;
  std::optional<Utf16Decoder> utf16;
  SheetCells cells;
  PartError why;
  auto named = [&](std::string message) {
    return book_error(error, "sheet '" + std::string(name) + "': " + message);
  };
  for (bool first = true;; first = false) {
    // A part in UTF-16 is read through its decoder, any other as it is.
    std::string* into = utf16 ? &raw : &buffer;
    const zip::Step step = feed.next(into, error);
    if (step == zip::Step::kError) return named(error->message);
    const bool last = step == zip::Step::kEnd;
    if (first && Utf16Decoder::starts(buffer)) {
      utf16.emplace(buffer);
      raw.swap(buffer);
      buffer.clear();
    }
    if (utf16) {
      utf16->decode(raw, &buffer);
      raw.clear();
      if (last && !utf16->clean()) return named("XML ends in half a character");
    }
    cells.clear();
    size_t consumed = 0;
    if (!reader.scan(buffer, last, &cells, &consumed, &why)) {
      if (why.starts_with("sheet ")) why.erase(0, 6);
      if (why.starts_with("sheet: ")) why.erase(0, 7);
      return named(why);
    }
    if (!cells.cells.empty() && !on_window(cells)) return true;
    buffer.erase(0, consumed);
    if (last) break;
  }
  if (!reader.done()) return named("XML ends early");
  *merges = std::move(reader.merges());
  return true;
}

}  // namespace qm::xlsx
