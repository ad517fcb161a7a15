#include "utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using namespace quarn;
using namespace std::string_literals;

// Byte strings shown readably in failure traces.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

const std::string kFFFD = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string input;
  bool valid;
  std::string lossy;
  std::size_t chars;
};

TEST(Utf8, ValidationLossyDecodingAndCounting) {
  const std::vector<DecodeCase> cases = {
      {"", true, "", 0},
      {"plain ascii", true, "plain ascii", 11},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", 8},
      {"\x00"s, true, "\x00"s, 1},
      // Boundaries of the ranges.
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 6},
      // A lone continuation byte, C0/C1 leads and F5..FF are one subpart each.
      {"a\x80z", false, "a" + kFFFD + "z", 3},
      {"\xC0\xAF", false, kFFFD + kFFFD, 2},
      {"\xC1\xBF", false, kFFFD + kFFFD, 2},
      {"\xF5\x80\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD, 4},
      {"\xFF", false, kFFFD, 1},
      // Overlong three- and four-byte forms: the second byte is out of range.
      {"\xE0\x80\xAF", false, kFFFD + kFFFD + kFFFD, 3},
      {"\xF0\x8F\xBF\xBF", false, kFFFD + kFFFD + kFFFD + kFFFD, 4},
      // Surrogates (ED A0..BF) and beyond U+10FFFF (F4 90..).
      {"\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD, 3},
      {"\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD, 4},
      // Truncated sequences: the maximal subpart is one U+FFFD, the next byte stays.
      {"\xE2\x80", false, kFFFD, 1},
      {"\xE2\x80z", false, kFFFD + "z", 2},
      {"\xF0\x9F\x98", false, kFFFD, 1},
      {"\xF0\x9F\x98\xC3\xA9", false, kFFFD + "\xC3\xA9", 2},
      {"x\xC3", false, "x" + kFFFD, 2},
      // The Unicode standard's own example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.input));
    EXPECT_EQ(utf8::is_valid(c.input), c.valid);
    EXPECT_EQ(hex(utf8::lossy(c.input)), hex(c.lossy));
    EXPECT_EQ(utf8::char_count(c.input), c.chars);
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.input)));
    EXPECT_EQ(utf8::char_count(utf8::lossy(c.input)), c.chars);
  }
}

struct CutCase {
  std::string input;
  std::size_t limit;
  std::string expected;
};

TEST(Utf8, CutBytesNeverSplitsACharacter) {
  const std::string text = "ab\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80z";  // a b é — 😀 z
  const std::vector<CutCase> cases = {
      {text, 0, ""},
      {text, 2, "ab"},
      {text, 3, "ab"},
      {text, 4, "ab\xC3\xA9"},
      {text, 5, "ab\xC3\xA9"},
      {text, 6, "ab\xC3\xA9"},
      {text, 7, "ab\xC3\xA9\xE2\x80\x94"},
      {text, 10, "ab\xC3\xA9\xE2\x80\x94"},
      {text, 11, "ab\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},
      {text, 12, text},
      {text, 100, text},
      {"", 5, ""},
      // Invalid bytes are units of their own: a run of stray continuation bytes
      // is cut exactly at the limit, a truncated sequence is kept whole or dropped.
      {"\x80\x80\x80\x80", 2, "\x80\x80"},
      {"ab\xE2\x80", 3, "ab"},
      {"ab\xE2\x80", 4, "ab\xE2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.input) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(hex(utf8::cut_bytes(c.input, c.limit)), hex(c.expected));
  }
}

TEST(Utf8, CutChars) {
  const std::string text = "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 ok";  // été — ok
  const std::vector<CutCase> cases = {
      {text, 0, ""},
      {text, 1, "\xC3\xA9"},
      {text, 3, "\xC3\xA9t\xC3\xA9"},
      {text, 5, "\xC3\xA9t\xC3\xA9 \xE2\x80\x94"},
      {text, 8, text},
      {text, 50, text},
      {"", 3, ""},
      {"\xE2\x80z", 1, "\xE2\x80"},
      {"\xE2\x80z", 2, "\xE2\x80z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.input) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(hex(utf8::cut_chars(c.input, c.limit)), hex(c.expected));
  }
}

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r x \t\n\v\f\r", "x"},
      {"  a b  ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                                    // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80", "x"},                            // U+1680, U+2000
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},                // U+200A, U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},                // U+202F, U+205F, U+3000
      {"\xC2\x85\xC2\xA0\xE3\x80\x80", ""},
      // Not White_Space: U+200B ZERO WIDTH SPACE, U+FEFF, U+180E, U+001C and U+001F.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"\x1C" "x\x1F", "\x1C" "x\x1F"},
      // Inner white space is kept; invalid bytes are not white space.
      {" a\xE3\x80\x80" "b ", "a\xE3\x80\x80" "b"},
      {" \x80 ", "\x80"},
      {" \xC2", "\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.input));
    EXPECT_EQ(hex(utf8::trim(c.input)), hex(c.expected));
  }
}

struct ControlCase {
  std::string text;
  std::size_t at;
  std::size_t length;
};

TEST(Utf8, ControlLength) {
  const std::vector<ControlCase> cases = {
      {"a", 0, 0},
      {"\x1b[", 0, 1},
      {"\t", 0, 1},
      {"\x7f", 0, 1},
      {"x\xC2\x9B" "1", 1, 2},   // U+009B CSI
      {"\xC2\x80", 0, 2},        // U+0080
      {"\xC2\xA0", 0, 0},        // U+00A0 is no control
      {"\xC2", 0, 0},            // cut off before its second byte
      {"\x9B", 0, 0},            // a lone continuation byte is not C1 in UTF-8
      {"\xE2\x80\x8B", 0, 0},    // U+200B
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text));
    EXPECT_EQ(utf8::control_length(c.text, c.at), c.length);
  }
}

// A JSON "\uXXXX" escape is read where it stands, in any text: four hex
// digits in either case, and nothing past the text's end.
TEST(Utf8, UnicodeEscapeAt) {
  struct C {
    std::string text;
    std::size_t at;
    int unit;
  };
  for (const C& c : std::vector<C>{{R"(\u00e9)", 0, 0xE9},
                                   {R"(x\uD83D\uDE00)", 7, 0xDE00},
                                   {R"(\uAbCd)", 0, 0xABCD},
                                   {R"(\u00e)", 0, -1},
                                   {R"(\u00g9)", 0, -1},
                                   {R"(\x00e9)", 0, -1},
                                   {R"(u00e9\)", 5, -1},
                                   {"", 0, -1},
                                   {"ab", 3, -1}}) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.at));
    EXPECT_EQ(utf8::unicode_escape_at(c.text, c.at), c.unit);
  }
}

}  // namespace

TEST(Utf8CodePoints, DecodeLossilyAndEncodeBack) {
  EXPECT_EQ(quarn::utf8::code_points("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', U'\u00E9', U'\U0001F600'}));
  EXPECT_EQ(quarn::utf8::code_points("a\xFF" "b"), (std::u32string{U'a', U'\uFFFD', U'b'}));
  EXPECT_EQ(quarn::utf8::encode(U"a\u00E9\u2014\U0001F600"), "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80");
  EXPECT_EQ(quarn::utf8::encode(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}
