#include "core/xlsx_read.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/text.h"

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
  tag->name = xml.substr(name_start, i - name_start);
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
    const size_t attribute_name = i;
    while (i < n && !has_class(xml[i], kNameEnd | kNotName)) ++i;
    if (i == attribute_name) return false;
    while (i < n && is_space(xml[i])) ++i;
    if (i >= n || xml[i] != '=') return false;
    ++i;
    while (i < n && is_space(xml[i])) ++i;
    if (i >= n || (xml[i] != '"' && xml[i] != '\'')) return false;
    const char quote = xml[i++];
    while (i < n && xml[i] != quote && xml[i] != '<') ++i;
    if (i >= n || xml[i] == '<') return false;
    ++i;
  }
  if (tag->closing && tag->empty) return false;
  tag->attributes = xml.substr(attributes_start, i - attributes_start);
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

// Appends the UTF-8 form of a code point allowed in XML text (a character
// reference: &#13; stays a carriage return). False for one that is not.
bool append_code_point(uint32_t cp, std::string* out) {
  if (cp < 0x20 ? (cp != '\t' && cp != '\n' && cp != '\r')
                : (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF)
    return false;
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

// Whether text holds an _xHHHH_ escape, which readers turn into a character.
bool has_escape(std::string_view text) {
  for (size_t at = text.find("_x"); at != std::string_view::npos; at = text.find("_x", at + 1)) {
    if (at + 7 > text.size() || text[at + 6] != '_') continue;
    bool hex = true;
    for (size_t k = at + 2; k < at + 6; ++k)
      hex = hex && std::isxdigit(static_cast<uint8_t>(text[k]));
    if (hex) return true;
  }
  return false;
}

// Appends raw XML character data decoded: entities replaced, line ends
// made line feeds as XML reads them (a carriage return, alone or before a
// line feed, is one line feed), the bytes checked to be well-formed UTF-8 of
// characters XML allows. False (out then holds a part of it) for what is not.
bool decode_text(std::string_view raw, std::string* out) {
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    size_t run = i;
    while (run < n && !has_class(raw[run], kTextStop)) ++run;
    out->append(raw.data() + i, run - i);
    i = run;
    if (i == n) break;
    auto c = static_cast<uint8_t>(raw[i]);
    if (c == '&') {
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

// Forward: see below.
bool well_formed(std::string_view xml, size_t* p, std::vector<std::string_view>* open,
                 bool until_closed);

// Moves p past the closing tag of `name` (an element whose content is not
// read: formula text, run properties, phonetic runs), checking that what it
// passes is well-formed XML.
bool skip_to_end(std::string_view xml, size_t* p, std::string_view name) {
  std::vector<std::string_view> open{name};
  return well_formed(xml, p, &open, /*until_closed=*/true);
}

// The text of a <t> element whose start tag has just been read: appended,
// trimmed unless the element keeps its white space.
bool read_t(std::string_view xml, size_t* p, const Tag& start, std::string* out, bool* unsure) {
  bool preserve = false;
  bool known = each_attribute(start.attributes, [&](std::string_view name, std::string_view value) {
    if (name != "xml:space") return false;
    preserve = value == "preserve";
    return value == "preserve" || value == "default";
  });
  if (!known) *unsure = true;
  if (start.empty) return true;
  std::string_view raw;
  if (!read_content(xml, p, "t", &raw)) return false;
  size_t from = out->size();
  if (!decode_text(raw, out)) return false;  // XML a parser refuses: no entry is sure
  if (!preserve) trim_from(out, from);
  return true;
}

// The text of a shared item (<si>) or inline string (<is>) whose start tag
// has just been read, up to its closing tag `end`: its <t> texts and those
// of its runs, joined. False for a structure not understood; *unsure for a
// text that cannot be given exactly.
bool read_rich_text(std::string_view xml, size_t* p, std::string_view end, std::string* out,
                    bool* unsure) {
  size_t from = out->size();
  bool in_run = false;  // runs do not nest, and each one is closed
  while (true) {
    skip_space(xml, p);
    if (*p >= xml.size() || xml[*p] != '<') return false;
    Tag tag;
    if (!read_tag(xml, p, &tag)) return false;
    if (tag.closing) {
      if (tag.name == end && !in_run) break;
      if (tag.name != "r" || !in_run) return false;
      in_run = false;
      continue;
    }
    if (tag.name == "t") {
      if (!read_t(xml, p, tag, out, unsure)) return false;
    } else if (tag.name == "r") {
      // a run: its <rPr> and <t> follow
      if (in_run) return false;
      in_run = !tag.empty;
    } else if (tag.name == "rPr" || tag.name == "rPh" || tag.name == "phoneticPr") {
      if (!tag.empty && !skip_to_end(xml, p, tag.name)) return false;
    } else {
      return false;
    }
  }
  if (has_escape(std::string_view(*out).substr(from))) *unsure = true;
  return true;
}

// Reads the XML declaration and the root's start tag, which must be `root`.
bool open_root(std::string_view xml, std::string_view root, size_t* p, Tag* tag) {
  size_t i = 0;
  if (xml.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  skip_space(xml, &i);
  if (xml.substr(i, 5) == "<?xml") {
    size_t end = xml.find("?>", i);
    if (end == std::string_view::npos) return false;
    i = end + 2;
  }
  skip_space(xml, &i);
  if (i >= xml.size() || xml[i] != '<') return false;
  if (!read_tag(xml, &i, tag) || tag->closing || tag->name != root) return false;
  *p = i;
  return true;
}

// A cell reference such as "B7": false unless it is one inside the sheet.
bool parse_reference(std::string_view ref, uint32_t* row, uint16_t* column) {
  size_t i = 0;
  uint32_t col = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 3) {
    col = col * 26 + static_cast<uint32_t>(ref[i] - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kMaxColumn) return false;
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

// A number as written in a <v>: the whole text, finite, nothing a reader
// might take otherwise (a sign '+', white space, "inf").
bool parse_number(std::string_view text, double* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(*out);
}

// What one <c> element holds, as read from it.
struct RawCell {
  std::string_view reference, style, type;
  bool has_reference = false, has_style = false;
  bool has_value = false;
  std::string_view value;  // the <v> content, undecoded
  bool has_inline = false;
  size_t inline_offset = 0;  // the decoded inline text in SheetCells::texts

  // Ready for the next cell: what is read only behind a flag keeps its old
  // value (cheaper than clearing the whole struct once a cell).
  void reset() {
    type = {};
    has_reference = has_style = has_value = has_inline = false;
  }
};

// Reads the children of a <c> whose start tag has just been read, up to
// </c>. The inline text, if any, is appended to *texts.
bool read_cell_children(std::string_view xml, size_t* p, RawCell* cell, std::string* texts) {
  while (true) {
    skip_space(xml, p);
    if (*p >= xml.size() || xml[*p] != '<') return false;
    Tag tag;
    if (!read_tag(xml, p, &tag)) return false;
    if (tag.closing) return tag.name == "c";
    if (tag.name == "v") {
      if (cell->has_value) return false;  // a second value: which one counts is not ours to guess
      cell->has_value = true;
      cell->value = {};
      if (!tag.empty && !read_content(xml, p, "v", &cell->value)) return false;
    } else if (tag.name == "f") {
      if (!tag.empty && !skip_to_end(xml, p, "f")) return false;
    } else if (tag.name == "is") {
      if (cell->has_inline) return false;
      cell->has_inline = true;
      cell->inline_offset = texts->size();
      bool unsure = false;
      if (!tag.empty && !read_rich_text(xml, p, "is", texts, &unsure)) return false;
      if (unsure) return false;
    } else {
      return false;
    }
  }
}

// Turns one read cell into a ParsedCell; *keep false for a cell with no
// value. False (declined) for what is not given exactly.
bool make_cell(const RawCell& raw, const SharedTexts& shared, const NumberStyles& styles,
               SheetCells* out, ParsedCell* cell, bool* keep) {
  *keep = false;
  std::string_view t = raw.type;
  if (t.empty() || t == "n") {
    if (raw.has_inline) return false;
    if (!raw.has_value || raw.value.empty()) return true;
    if (!parse_number(raw.value, &cell->number)) return false;
    uint32_t style = 0;
    if (raw.has_style && !parse_index(raw.style, &style)) return false;
    NumberFormat format = NumberFormat::kPlain;
    if (raw.has_style || !styles.empty()) {
      if (style >= styles.size()) return false;
      format = styles[style];
    }
    if (format == NumberFormat::kPlain) {
      cell->kind = CellKind::kNumber;
    } else {
      std::optional<SerialValue> value = serial_value(cell->number, format);
      if (!value) return false;
      cell->kind = value->kind;
      cell->ms = value->ms;
    }
  } else if (t == "s") {
    if (raw.has_inline) return false;
    if (!raw.has_value || raw.value.empty()) return true;
    uint32_t index;
    if (!parse_index(raw.value, &index) || index >= shared.size() || shared.unsure(index))
      return false;
    if (shared.text(index).empty()) return true;
    cell->kind = CellKind::kShared;
    cell->index = index;
  } else if (t == "str" || t == "inlineStr") {
    size_t from = out->texts.size();
    if (t == "str") {
      if (raw.has_inline) return false;
      if (!raw.has_value) return true;
      if (!decode_text(raw.value, &out->texts)) return false;
      if (has_escape(std::string_view(out->texts).substr(from))) return false;
    } else {
      if (!raw.has_inline || raw.has_value) return false;
      from = raw.inline_offset;
    }
    size_t length = out->texts.size() - from;
    if (out->texts.size() > std::numeric_limits<uint32_t>::max()) return false;
    if (length == 0) return true;
    cell->kind = CellKind::kOwn;
    cell->own = {static_cast<uint32_t>(from), static_cast<uint32_t>(length)};
  } else if (t == "b") {
    if (raw.has_inline) return false;
    if (!raw.has_value || raw.value.empty()) return true;
    if (raw.value != "0" && raw.value != "1") return false;
    cell->kind = CellKind::kBoolean;
    cell->boolean = raw.value == "1";
  } else {
    return false;  // errors, ISO dates, types not known
  }
  *keep = true;
  return true;
}

// The merged ranges listed from p on (p at "<mergeCells").
bool read_merges(std::string_view xml, size_t p, std::vector<MergeRange>* out) {
  Tag tag;
  if (!read_tag(xml, &p, &tag) || tag.name != "mergeCells") return false;
  if (tag.empty) return true;
  while (true) {
    skip_space(xml, &p);
    if (p >= xml.size() || xml[p] != '<') return false;
    if (!read_tag(xml, &p, &tag)) return false;
    if (tag.closing) {
      if (tag.name == "mergeCells") return true;
      if (tag.name == "mergeCell") continue;
      return false;
    }
    if (tag.name != "mergeCell") return false;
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
    MergeRange m;
    size_t colon = ref.find(':');
    std::string_view first = ref.substr(0, colon);
    std::string_view last = colon == std::string_view::npos ? first : ref.substr(colon + 1);
    if (!parse_reference(first, &m.start_row, &m.start_col) ||
        !parse_reference(last, &m.end_row, &m.end_col) || m.start_row > m.end_row ||
        m.start_col > m.end_col)
      return false;
    out->push_back(m);
  }
}

// Whether xml[*p, ...) is a run of well-formed XML: tags that nest (the
// elements still open are *open, innermost last, on the way in and out),
// attribute values and texts whose entities and characters decode, only
// white space after the last element closes. No DTD, comment, CDATA
// section or processing instruction (read_tag refuses them). With
// until_closed, stops (*p past it) at the tag that closes the last open
// element; otherwise reads to the end.
bool well_formed(std::string_view xml, size_t* at, std::vector<std::string_view>* open,
                 bool until_closed) {
  std::string scratch;
  size_t p = *at;
  while (p < xml.size()) {
    size_t lt = xml.find('<', p);
    std::string_view text = xml.substr(p, (lt == std::string_view::npos ? xml.size() : lt) - p);
    scratch.clear();
    if (!decode_text(text, &scratch)) return false;
    if (open->empty()) {
      for (char c : text)
        if (!is_space(c)) return false;
    }
    if (lt == std::string_view::npos) break;
    p = lt;
    Tag tag;
    if (!read_tag(xml, &p, &tag)) return false;
    if (tag.closing) {
      if (open->empty() || open->back() != tag.name) return false;
      open->pop_back();
      if (until_closed && open->empty()) {
        *at = p;
        return true;
      }
      continue;
    }
    if (open->empty()) return false;  // a second root
    bool values = each_attribute(tag.attributes, [&](std::string_view, std::string_view value) {
      scratch.clear();
      return decode_text(value, &scratch);
    });
    if (!values) return false;
    if (!tag.empty) open->push_back(tag.name);
  }
  *at = p;
  return !until_closed;  // the element never closed
}

}  // namespace

bool SharedTexts::add(std::string_view text, bool unsure) {
  if (bytes_.size() + text.size() > std::numeric_limits<uint32_t>::max()) return false;
  bytes_.append(text);
  ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  unsure_.push_back(unsure ? 1 : 0);
  return true;
}

std::optional<SharedTexts> read_shared_texts(std::string_view xml) {
  SharedTexts out;
  size_t p;
  Tag tag;
  if (!open_root(xml, "sst", &p, &tag)) return std::nullopt;
  if (tag.empty) return out;
  std::string text;
  while (true) {
    skip_space(xml, &p);
    if (p >= xml.size() || xml[p] != '<') return std::nullopt;
    if (!read_tag(xml, &p, &tag)) return std::nullopt;
    if (tag.closing) {
      if (tag.name != "sst") return std::nullopt;
      skip_space(xml, &p);
      if (p != xml.size()) return std::nullopt;  // more after the root
      break;
    }
    const bool plain = each_attribute(tag.attributes, [](std::string_view, std::string_view) {
      return false;  // an item with attributes is not one read here
    });
    if (tag.name != "si" || !plain) return std::nullopt;
    text.clear();
    bool unsure = false;
    if (!tag.empty && !read_rich_text(xml, &p, "si", &text, &unsure)) return std::nullopt;
    if (!out.add(text, unsure)) return std::nullopt;
  }
  return out;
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
      if (++brackets > 200) return NumberFormat::kOther;  // beyond what is read alike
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

std::optional<SerialValue> serial_value(double serial, NumberFormat format) {
  constexpr int64_t kDay = 86'400'000;  // milliseconds
  constexpr int64_t kUnixDay = 25569;   // 1970-01-01 in the 1900 system
  constexpr int64_t kDays1904 = 1462;   // 1904-01-01 in the 1900 system
  constexpr int64_t kEndDay = 2958466;  // 10000-01-01 in the 1900 system
  constexpr double kLongestDuration = 1e6;  // days
  const bool from_1904 = format == NumberFormat::kDateTime1904;
  // The serial day of 1970-01-01, and the first serial read as a date.
  const int64_t unix_day = from_1904 ? kUnixDay - kDays1904 : kUnixDay;
  const double first_day = from_1904 ? 1 : 61;  // 1904-01-02, 1900-03-01
  const auto end_day = static_cast<double>(from_1904 ? kEndDay - kDays1904 : kEndDay);
  if (format == NumberFormat::kDuration) {
    if (!(std::fabs(serial) < kLongestDuration)) return std::nullopt;
  } else if (format == NumberFormat::kDateTime || from_1904) {
    if (!((serial >= first_day && serial < end_day) || (serial >= 0 && serial < 1)))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  const double product = serial * static_cast<double>(kDay);
  const double whole = std::nearbyint(product);
  if (std::fabs(product - whole) > 0.25) return std::nullopt;
  const auto ms = static_cast<int64_t>(whole);
  if (format == NumberFormat::kDuration) return SerialValue{CellKind::kDuration, ms};
  if (serial < 1) {
    if (ms >= kDay) return std::nullopt;  // rounds up to the next midnight
    return SerialValue{CellKind::kTime, ms};
  }
  if (ms >= static_cast<int64_t>(end_day) * kDay) return std::nullopt;
  return SerialValue{CellKind::kDateTime, ms - unix_day * kDay};
}

std::optional<NumberStyles> read_number_styles(std::string_view xml) {
  size_t p;
  Tag tag;
  if (!open_root(xml, "styleSheet", &p, &tag)) return std::nullopt;
  // All of it well formed, as a reader that refuses it refuses the workbook.
  std::vector<std::string_view> open{"styleSheet"};
  size_t checked = p;
  if (!tag.empty && (!well_formed(xml, &checked, &open, false) || !open.empty()))
    return std::nullopt;
  // The workbook's own formats: (id, kind), a kind kOther where one id is
  // defined twice differently.
  std::vector<std::pair<uint32_t, NumberFormat>> custom;
  size_t formats = xml.find("<numFmts", p);
  if (formats != std::string_view::npos) {
    size_t q = formats;
    if (!read_tag(xml, &q, &tag)) return std::nullopt;
    const bool no_formats = tag.empty;
    while (!no_formats) {
      size_t lt = xml.find('<', q);
      if (lt == std::string_view::npos) return std::nullopt;
      q = lt;
      if (!read_tag(xml, &q, &tag)) return std::nullopt;
      if (tag.closing && tag.name == "numFmts") break;
      if (tag.closing || tag.name != "numFmt") continue;
      uint32_t id = 0;
      bool has_id = false, has_code = false;
      std::string code;
      if (!each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
            if (name == "numFmtId") {
              has_id = true;
              return parse_index(value, &id);
            }
            if (name == "formatCode") {
              has_code = true;
              return decode_text(value, &code);
            }
            return true;
          }) ||
          !has_id || !has_code)
        return std::nullopt;
      const NumberFormat kind = format_kind(code);
      auto same = std::find_if(custom.begin(), custom.end(),
                               [&](const auto& entry) { return entry.first == id; });
      if (same == custom.end()) {
        custom.emplace_back(id, kind);
      } else if (same->second != kind) {
        same->second = NumberFormat::kOther;
      }
    }
  }
  // A workbook's own format wins over the built-in one of the same id.
  auto kind_of = [&](uint32_t id) {
    for (const auto& [custom_id, kind] : custom)
      if (custom_id == id) return kind;
    return builtin_format(id);
  };
  NumberStyles out;
  size_t xfs = xml.find("<cellXfs", p);
  if (xfs == std::string_view::npos) return out;
  size_t q = xfs;
  if (!read_tag(xml, &q, &tag) || tag.name != "cellXfs") return std::nullopt;
  if (tag.empty) return out;
  while (true) {
    size_t lt = xml.find('<', q);
    if (lt == std::string_view::npos) return std::nullopt;
    q = lt;
    if (!read_tag(xml, &q, &tag)) return std::nullopt;
    if (tag.closing) {
      if (tag.name == "cellXfs") break;
      continue;
    }
    if (tag.name != "xf") continue;  // alignment, protection: nothing about numbers
    uint32_t id = 0;
    if (!each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
          return name != "numFmtId" || parse_index(value, &id);
        }))
      return std::nullopt;
    out.push_back(kind_of(id));
  }
  return out;
}

std::optional<SheetLayout> read_sheet_layout(std::string_view xml) {
  SheetLayout out;
  size_t p;
  Tag tag;
  if (!open_root(xml, "worksheet", &p, &tag) || tag.empty) return std::nullopt;
  size_t data = xml.find("<sheetData", p);
  if (data == std::string_view::npos) return std::nullopt;
  // What comes before the cells and after them must be XML a parser takes
  // (a reader refuses the whole sheet otherwise): elements that nest, their
  // attributes and texts well formed; no DTD, comment or CDATA section.
  std::vector<std::string_view> open{"worksheet"};
  if (!well_formed(xml.substr(0, data), &p, &open, false) || open.size() != 1) return std::nullopt;
  p = data;
  if (!read_tag(xml, &p, &tag) || tag.name != "sheetData") return std::nullopt;
  out.rows_begin = out.rows_end = p;
  size_t after = p;
  if (!tag.empty) {
    // The last closing tag of the element: one written inside a comment or
    // CDATA section after it is refused below, one before it by the rows'
    // reader, which refuses every comment and CDATA section.
    size_t end = xml.rfind("</sheetData");
    if (end == std::string_view::npos || end < p) return std::nullopt;
    out.rows_end = end;
    after = end;
    if (!read_tag(xml, &after, &tag) || !tag.closing || tag.name != "sheetData") return std::nullopt;
  }
  std::string_view rest = xml.substr(after);
  size_t start = 0;
  if (!well_formed(rest, &start, &open, false) || !open.empty()) return std::nullopt;
  size_t merges = rest.find("<mergeCells");
  if (merges != std::string_view::npos && !read_merges(rest, merges, &out.merges))
    return std::nullopt;
  return out;
}

std::vector<size_t> split_rows(std::string_view xml, const SheetLayout& layout, size_t size) {
  std::vector<size_t> bounds{layout.rows_begin};
  size_t at = layout.rows_begin;
  while (layout.rows_end - at > size) {
    size_t next = xml.find("<row", at + size);
    if (next == std::string_view::npos || next >= layout.rows_end) break;
    bounds.push_back(next);
    at = next;
  }
  bounds.push_back(layout.rows_end);
  return bounds;
}

std::optional<SheetCells> read_rows(std::string_view rows, const SharedTexts& shared,
                                    const NumberStyles& styles) {
  SheetCells out;
  // A cell takes some 40 bytes of XML or more: room for all of them at once.
  out.cells.reserve(rows.size() / 32);
  size_t p = 0;
  Tag tag;
  uint64_t last_key = 0;
  RawCell cell;
  bool in_row = false;
  while (true) {
    skip_space(rows, &p);
    if (p == rows.size()) break;
    if (rows[p] != '<' || !read_tag(rows, &p, &tag)) return std::nullopt;
    if (tag.name == "row") {
      // Cells carry their own row; a row's number is only checked, and that
      // rows hold the cells and do not nest.
      if (tag.closing) {
        if (!in_row) return std::nullopt;
        in_row = false;
        continue;
      }
      if (in_row) return std::nullopt;
      in_row = !tag.empty;
      bool numbered = each_attribute(tag.attributes, [](std::string_view name, std::string_view value) {
        uint32_t row;
        return name != "r" || (parse_index(value, &row) && row >= 1 && row <= kMaxRow);
      });
      if (!numbered) return std::nullopt;
      continue;
    }
    if (tag.closing || tag.name != "c" || !in_row) return std::nullopt;
    cell.reset();
    bool understood =
        each_attribute(tag.attributes, [&](std::string_view name, std::string_view value) {
          if (name.size() == 1) {
            // An attribute written twice is an error to an XML parser.
            if (name[0] == 'r') {
              if (cell.has_reference) return false;
              cell.reference = value;
              cell.has_reference = true;
            } else if (name[0] == 's') {
              if (cell.has_style) return false;
              cell.style = value;
              cell.has_style = true;
            } else if (name[0] == 't') {
              if (cell.type.data() != nullptr) return false;
              cell.type = value;
            }
          } else if (name == "vm") {
            return false;  // a value kept in the workbook's metadata (a picture, a linked type)
          }
          return true;
        });
    // A type written but empty is refused by a reader, a value or not.
    if (!understood || (cell.type.data() != nullptr && cell.type.empty())) return std::nullopt;
    ParsedCell parsed{};
    // Every reference must read, a cell's without a value too (a reader
    // refuses the sheet otherwise).
    if (cell.has_reference && !parse_reference(cell.reference, &parsed.row, &parsed.column))
      return std::nullopt;
    if (tag.empty) continue;  // no value
    if (!read_cell_children(rows, &p, &cell, &out.texts)) return std::nullopt;
    bool keep;
    if (!make_cell(cell, shared, styles, &out, &parsed, &keep)) return std::nullopt;
    if (!keep) continue;
    if (!cell.has_reference) return std::nullopt;  // placed by its position: not read here
    uint64_t key = cell_key(parsed);
    if (key <= last_key) return std::nullopt;  // out of order, or a coordinate twice
    last_key = key;
    out.cells.push_back(parsed);
  }
  if (in_row) return std::nullopt;  // a row not closed
  return out;
}

bool head_declines(std::string_view head, const SharedTexts& shared, const NumberStyles& styles) {
  // The rows begin where read_sheet_layout finds them begin.
  size_t p;
  Tag tag;
  if (!open_root(head, "worksheet", &p, &tag) || tag.empty) return false;
  size_t data = head.find("<sheetData", p);
  if (data == std::string_view::npos) return false;
  p = data;
  if (!read_tag(head, &p, &tag) || tag.name != "sheetData" || tag.empty) return false;
  // Up to the end of the last whole row, and never past the rows' end.
  std::string_view rows = head.substr(0, std::min(head.size(), head.find("</sheetData", p)));
  constexpr std::string_view kRowEnd = "</row>";
  size_t last = rows.rfind(kRowEnd);
  if (last == std::string_view::npos || last < p) return false;
  return !read_rows(rows.substr(p, last + kRowEnd.size() - p), shared, styles).has_value();
}

std::optional<SheetCells> read_sheet_cells(std::string_view xml, const SharedTexts& shared,
                                           const NumberStyles& styles) {
  std::optional<SheetLayout> layout = read_sheet_layout(xml);
  if (!layout) return std::nullopt;
  std::optional<SheetCells> out =
      read_rows(xml.substr(layout->rows_begin, layout->rows_end - layout->rows_begin), shared,
                styles);
  if (out) out->merges = std::move(layout->merges);
  return out;
}

}  // namespace qm::xlsx
