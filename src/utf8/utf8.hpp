// UTF-8 helpers used everywhere text from outside (replies, git output, files,
// arguments) is shown or cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid(std::string_view s) noexcept;

// Decodes lossily: every maximal invalid subpart becomes U+FFFD (as the WHATWG/Unicode
// "replacement of maximal subparts" practice says).
std::string lossy(std::string_view s);

// Counting and cutting work on characters. In text that is not valid UTF-8, each
// maximal invalid subpart counts as one character (the one U+FFFD that lossy()
// makes of it): char_count and cut_chars agree with the lossy form, and no cut
// separates bytes that lossy() replaces together.

// The longest prefix of at most max_bytes bytes that does not end inside a character.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) noexcept;

// The first max_chars characters (code points); the whole text when it has fewer.
std::string_view cut_chars(std::string_view s, std::size_t max_chars) noexcept;

// Number of characters (code points).
std::size_t char_count(std::string_view s) noexcept;

// The character that starts at byte i (i < s.size()): its length in bytes and
// code point, or, where the bytes are not UTF-8, the maximal invalid subpart
// that lossy() shows as one U+FFFD (valid false, code point U+FFFD).
struct CharAt {
  std::size_t length;
  char32_t code_point;
  bool valid;
};
CharAt char_at(std::string_view s, std::size_t i) noexcept;

// What a first byte past ASCII allows to follow it in well-formed UTF-8: the
// number of continuation bytes, and the range of the first of them (the others
// are 80..BF); no overlong form, no surrogate, nothing past U+10FFFF. Zero
// continuation bytes for a byte that starts no character.
struct Lead {
  std::size_t trail;
  unsigned char lo;
  unsigned char hi;
};
constexpr Lead lead(unsigned char b0) noexcept {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {1, 0x80, 0xBF};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return {2, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return {3, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0, 0};
}

// The length of the well-formed character at s[i] whose first byte is past
// ASCII (2 to 4), or 0 where the bytes there are no UTF-8. For scanners that
// pass characters over without decoding them.
inline std::size_t well_formed_length(std::string_view s, std::size_t i) noexcept {
  const Lead l = lead(static_cast<unsigned char>(s[i]));
  if (l.trail == 0 || s.size() - i <= l.trail) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < l.lo || b1 > l.hi) return 0;
  for (std::size_t k = 2; k <= l.trail; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return l.trail + 1;
}

// The code points of the text, each maximal invalid subpart as U+FFFD (as lossy()).
std::u32string code_points(std::string_view s);

// The code points written as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
std::string encode(std::u32string_view cps);
// One code point written as UTF-8 at the end of out, as encode() writes it.
void append(std::string& out, char32_t cp);

// Removes leading and trailing Unicode White_Space characters (U+0009..000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s) noexcept;

// The length of the terminal control character that starts at byte i (i <
// s.size()): 1 for a C0 control (U+0000..U+001F) or DEL, 2 for a C1 control
// (U+0080..U+009F, written in UTF-8 as C2 80..C2 9F), 0 for anything else.
// The one rule of what counts as a control wherever text from outside is shown.
std::size_t control_length(std::string_view s, std::size_t i) noexcept;

// The value of a hex digit in either case; -1 for any other character.
constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that a URL's percent escape "%XX" (hex in either case) at `at`
// stands for; -1 where none stands there.
constexpr int percent_escape_at(std::string_view s, std::size_t at) noexcept {
  if (at >= s.size() || s.size() - at < 3 || s[at] != '%') return -1;
  const int high = hex_digit(s[at + 1]);
  const int low = hex_digit(s[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The code unit of a JSON "\uXXXX" escape (four hex digits in either case)
// at `at` of any text; -1 where none stands there.
constexpr int unicode_escape_at(std::string_view s, std::size_t at) noexcept {
  if (at >= s.size() || s.size() - at < 6 || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hex_digit(s[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The length of the colour sequence (SGR: ESC "[", digits, ";" or ":", "m")
// that starts at byte i, which holds ESC; 0 when none starts there. The one
// rule of which sequences a job's log keeps for the terminal.
constexpr std::size_t sgr_length(std::string_view s, std::size_t i) noexcept {
  std::size_t end = i + 1;
  if (end >= s.size() || s[end] != '[') return 0;
  ++end;
  while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == ';' || s[end] == ':')) ++end;
  return end < s.size() && s[end] == 'm' ? end + 1 - i : 0;
}

// The text before the first line feed, without a carriage return right before
// it; the whole text when it has no line feed.
std::string first_line(std::string_view s);

}  // namespace quarn::utf8
