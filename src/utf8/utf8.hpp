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

// The text before the first line feed, without a carriage return right before
// it; the whole text when it has no line feed.
std::string first_line(std::string_view s);

}  // namespace quarn::utf8
