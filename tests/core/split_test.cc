// split_array (the .xlsx writer's quick cut of a cells array into pieces)
// against a byte-by-byte reading of the same text: the same end, cuts only at
// the commas between elements, each at the first such comma once a piece is
// long enough, and no end where there is none. Texts full of quotes,
// backslash runs and brackets inside strings, at every place of a 64-byte
// block. Also built without SSE2 (split_portable), for the byte-wise masks.
#include "xlsx/split.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::xlsx {
namespace {

// What a plain reading finds in an array whose elements start at `begin`.
struct Reading {
  std::vector<std::size_t> separators;  // commas between elements
  std::optional<std::size_t> end;       // just after the ']' that closes the array
};

Reading read_bytes(std::string_view t, std::size_t begin) {
  Reading r;
  int depth = 1;
  bool in_string = false, escaped = false;
  for (std::size_t i = begin; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        if (c == ']') r.end = i + 1;
        return r;
      }
    } else if (c == ',' && depth == 1) {
      r.separators.push_back(i);
    }
  }
  return r;
}

// A JSON text whose characters stand in for structure everywhere: quotes and
// backslashes escaped in all numbers, brackets and commas inside strings.
std::string tricky_string(std::mt19937& rng) {
  static const char* const kParts[] = {"\\\"", "\\\\", "\\\\\\\\", "\\\\\\\"", "[", "]", "{", "}", ",",
                                       "},{", "x", "yz", "\\n", "\\u005d", " "};
  std::string s = "\"";
  const int parts = static_cast<int>(rng() % 12);
  for (int i = 0; i < parts; ++i) s += kParts[rng() % (sizeof kParts / sizeof *kParts)];
  return s + "\"";
}

std::string element(std::mt19937& rng, int depth = 0) {
  switch (depth < 3 ? rng() % 4 : 0) {
    case 0: return tricky_string(rng);
    case 1: return std::to_string(rng() % 100000);
    case 2: {
      std::string a = "[";
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) a += (i ? ", " : "") + element(rng, depth + 1);
      return a + "]";
    }
    default: {
      std::string o = "{";
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
        o += (i ? "," : "") + tricky_string(rng) + ":" + element(rng, depth + 1);
      }
      return o + "}";
    }
  }
}

// "[<lead>e1,e2,...]<after>", the elements at `begin`.
std::string array_text(std::mt19937& rng, std::size_t lead, int elements, std::size_t& begin) {
  std::string t(lead, ' ');
  t += "[";
  begin = t.size();
  for (int i = 0; i < elements; ++i) {
    if (i) t += rng() % 3 ? "," : " ,\n";
    t += "{\"row\":" + std::to_string(i + 1) + ",\"value\":" + tricky_string(rng) + ",\"x\":" + element(rng) + "}";
  }
  return t + "]";
}

class SplitArray : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SplitArray, CutsOnlyBetweenElementsAndFindsTheEnd) {
  const std::size_t piece_bytes = GetParam();
  std::mt19937 rng(13);
  for (std::size_t lead = 0; lead < 64; ++lead) {
    std::size_t begin = 0;
    const std::string body = array_text(rng, lead, 1 + static_cast<int>(rng() % 40), begin);
    for (const std::string after : {"", ",\"next\":{\"a\":[1]}}"}) {
      const std::string t = body + after;
      const Reading want = read_bytes(t, begin);
      ASSERT_TRUE(want.end.has_value());
      std::vector<Piece> pieces;
      std::size_t end = 0;
      ASSERT_TRUE(split_array(t, begin, piece_bytes, pieces, end)) << t;
      EXPECT_EQ(end, *want.end) << t;
      ASSERT_FALSE(pieces.empty());
      EXPECT_EQ(pieces.front().begin, begin);
      EXPECT_EQ(pieces.back().end, end - 1);
      std::size_t next_separator = 0;
      for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
        // The first separator at least piece_bytes past the piece's start.
        while (next_separator < want.separators.size() &&
               (want.separators[next_separator] < pieces[k].begin ||
                want.separators[next_separator] - pieces[k].begin < piece_bytes)) {
          ++next_separator;
        }
        ASSERT_LT(next_separator, want.separators.size()) << t;
        EXPECT_EQ(pieces[k].end, want.separators[next_separator]) << t;
        EXPECT_EQ(pieces[k + 1].begin, pieces[k].end + 1);
      }
      // The last piece holds no separator that a cut should have taken.
      for (std::size_t c : want.separators) {
        if (c > pieces.back().begin) {
          EXPECT_LT(c - pieces.back().begin, piece_bytes) << t;
        }
      }
    }
  }
}

TEST_P(SplitArray, FindsNoEndInATextCutShortAnywhere) {
  const std::size_t piece_bytes = GetParam();
  std::mt19937 rng(7);
  std::size_t begin = 0;
  const std::string t = array_text(rng, 3, 30, begin);
  for (std::size_t length = begin; length < t.size(); ++length) {
    std::vector<Piece> pieces;
    std::size_t end = 0;
    EXPECT_FALSE(split_array(std::string_view(t).substr(0, length), begin, piece_bytes, pieces, end)) << length;
  }
}

INSTANTIATE_TEST_SUITE_P(PieceSizes, SplitArray, ::testing::Values(1, 5, 63, 64, 65, 200, std::size_t{1} << 20));

struct Refusal {
  const char* name;
  const char* text;  // the elements start after the first '['
};

class SplitRefusal : public ::testing::TestWithParam<Refusal> {};

// Shapes left to the element-by-element scan, which says what is wrong.
TEST_P(SplitRefusal, GivesUp) {
  const std::string t = GetParam().text;
  std::vector<Piece> pieces;
  std::size_t end = 0;
  EXPECT_FALSE(split_array(t, t.find('[') + 1, 1, pieces, end));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SplitRefusal,
    ::testing::Values(Refusal{"ClosedByABrace", R"([{"a":1}})"}, Refusal{"CommaBeforeTheEnd", R"([{"a":1},{"b":2}, ])"},
                      Refusal{"EmptyElement", R"([{"a":1}, ,{"b":2}])"},
                      Refusal{"UnclosedString", R"([{"a":"1}]}])"},
                      Refusal{"EscapedQuoteLeavesStringOpen", R"([{"a":"\"}])"},
                      Refusal{"NoEnd", R"([{"a":[1,2]})"}),
    [](const ::testing::TestParamInfo<Refusal>& shape) { return std::string(shape.param.name); });

TEST(SplitArrayEmpty, HasNoPieces) {
  for (const std::string t : {"[]", "[ \n ]", "[ ] ,1"}) {
    std::vector<Piece> pieces{{1, 2}};
    std::size_t end = 0;
    ASSERT_TRUE(split_array(t, 1, 1, pieces, end)) << t;
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(end, t.find(']') + 1);
  }
}

}  // namespace
}  // namespace qm::xlsx
