// The UTF-8 helpers and the terminal filter on any bytes: output always valid
// where the input is, cuts within bounds and never inside a character, and
// nothing that drives a terminal left in shown text.
#include <string>

#include "check.hpp"
#include "output/output.hpp"
#include "utf8/utf8.hpp"

namespace {

using quarn::fuzz::check;
namespace utf8 = quarn::utf8;

// Passes tab, LF and a CR right before an LF; any other place where control_length finds a control
// fails, escape sequences included.
bool only_harmless_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (utf8::control_length(s, i) == 0) continue;
    const char c = s[i];
    if (c == '\t' || c == '\n') continue;
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    return false;
  }
  return true;
}

// The filter's rules applied one character at a time, for the filter, which
// scans a word at a time and decodes only where a byte needs it.
std::string shown_by_character(std::string_view s) {
  // U+FFFD stands for what char_at finds invalid. C0 controls and DEL take a caret form with bit
  // 0x40 flipped: 0x01 gives "^A", 0x7F gives "^?". C1 controls become "^[" and the code point
  // less 0x40: U+0081 gives "^[A", U+009B gives "^[[".
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::CharAt at = utf8::char_at(s, i);
    const char32_t cp = at.code_point;
    if (!at.valid) {
      out += "\uFFFD";
    } else if (cp == '\t' || cp == '\n' || (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      out += s[i];
    } else if (cp < 0x20 || cp == 0x7f) {
      out += '^';
      out += static_cast<char>(cp ^ 0x40);
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += "^[";
      out += static_cast<char>(cp - 0x40);
    } else {
      out.append(s.substr(i, at.length));
    }
    i += at.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view s = quarn::fuzz::text_of(data, size);
  // The first byte, 0 to 255, sets the cut length and also stays part of the text.
  const std::size_t n = size == 0 ? 0 : data[0];

  const std::string lossy = utf8::lossy(s);
  check(utf8::is_valid(lossy), "lossy output is valid UTF-8");
  const bool valid = utf8::is_valid(s);
  if (valid) check(lossy == s, "valid text comes back unchanged");
  // Each invalid stretch counts in s as many characters as the U+FFFD it becomes in lossy.
  check(utf8::char_count(lossy) == utf8::char_count(s), "counting agrees with the lossy form");

  const std::string_view bytes = utf8::cut_bytes(s, n);
  // cut_bytes may give fewer than n bytes, so as not to split a character, but never more.
  check(bytes.size() <= n && s.substr(0, bytes.size()) == bytes, "cut_bytes is a short prefix");
  if (valid) check(utf8::is_valid(bytes), "cut_bytes never splits a character");

  const std::string_view chars = utf8::cut_chars(s, n);
  check(s.substr(0, chars.size()) == chars, "cut_chars is a prefix");
  // When n is past the character count, the whole text is kept.
  check(utf8::char_count(chars) == std::min(n, utf8::char_count(s)), "cut_chars keeps n characters");
  if (valid) check(utf8::is_valid(chars), "cut_chars never splits a character");

  const std::string_view trimmed = utf8::trim(s);
  // The trimmed text must be a view into s, checked by its pointers, not by its contents.
  check(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size(),
        "trim stays inside the text");
  const std::string first = utf8::first_line(s);
  check(first.find('\n') == std::string::npos && s.substr(0, first.size()) == first,
        "first_line is the text up to its first line feed");

  // At the last byte, control_length may claim at most that one byte.
  for (std::size_t i = 0; i < s.size(); ++i) {
    check(i + utf8::control_length(s, i) <= s.size(), "a control never runs past the text");
  }
  const std::string shown = quarn::output::safe(s);
  // The word-at-a-time filter must agree with the one-character-at-a-time reference on every
  // input.
  check(shown == shown_by_character(s), "the filter shows what its rules, one character at a time, show");
  check(only_harmless_controls(shown), "shown text holds no control but tab, LF and CRLF");
  if (valid) check(utf8::is_valid(shown), "shown text of valid text is valid");
  // Without controls the filter only replaces what is not UTF-8, so it must equal the lossy form.
  if (only_harmless_controls(s)) {
    check(shown == lossy, "text without controls is shown as it is, bytes that are no UTF-8 replaced");
  }
  // The time stamp comes from the lossy form, which is valid, so shortening it must not split a
  // character.
  check(utf8::is_valid(quarn::output::format_time(lossy)), "a shortened time stamp stays valid");
  return 0;
}
