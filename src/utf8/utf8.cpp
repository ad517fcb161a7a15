#include "utf8/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn::utf8 {

namespace {

// One decoding unit: a well-formed character, or one maximal invalid subpart
// (which lossy() shows as one U+FFFD).
struct Unit {
  std::size_t len;
  char32_t cp;  // U+FFFD for an invalid subpart
  bool valid;
};

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Decodes the unit starting at s[i] (i < s.size()) following the table of
// well-formed byte sequences: no overlongs, no surrogates, nothing above U+10FFFF.
// An invalid sequence ends at the first byte that cannot continue it; that byte
// is not consumed, so it starts the next unit.
Unit next_unit(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, b0, true};

  const Lead l = lead(b0);
  if (l.trail == 0) return {1, kReplacement, false};  // a continuation byte, C0, C1 or F5..FF
  const std::size_t trail = l.trail;
  char32_t cp = b0 & (trail == 1 ? 0x1F : trail == 2 ? 0x0F : 0x07);
  unsigned char lo = l.lo;
  unsigned char hi = l.hi;

  std::size_t len = 1;
  for (std::size_t k = 0; k < trail; ++k) {
    if (i + len >= s.size()) return {len, kReplacement, false};
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (b < lo || b > hi) return {len, kReplacement, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {len, cp, true};
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII, the usual case, is passed over eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Unit u = next_unit(s, i);
    if (!u.valid) return false;
    i += u.len;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the current run of valid bytes
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Unit u = next_unit(s, i);
    if (u.valid) {
      i += u.len;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append(kReplacementUtf8);
    i += u.len;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

CharAt char_at(std::string_view s, std::size_t i) noexcept {
  const Unit u = next_unit(s, i);
  return {u.len, u.cp, u.valid};
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Unit u = next_unit(s, i);
    out.push_back(u.cp);
    i += u.len;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append(out, cp);
  return out;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t len = next_unit(s, end).len;
    if (end + len > max_bytes) break;
    end += len;
  }
  return s.substr(0, end);
}

std::string_view cut_chars(std::string_view s, std::size_t max_chars) noexcept {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max_chars && end < s.size(); ++n) end += next_unit(s, end).len;
  return s.substr(0, end);
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += next_unit(s, i).len;
  return n;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  std::size_t end = 0;  // end of the last character that is not white space
  bool leading = true;
  for (std::size_t i = 0; i < s.size();) {
    const Unit u = next_unit(s, i);
    const bool blank = u.valid && is_white_space(u.cp);
    if (leading) {
      if (blank) {
        begin = i + u.len;
      } else {
        leading = false;
      }
    }
    i += u.len;
    if (!blank) end = i;
  }
  if (leading) return s.substr(s.size(), 0);
  return s.substr(begin, end - begin);
}

std::string first_line(std::string_view s) {
  std::string_view line = s.substr(0, s.find('\n'));
  if (line.size() < s.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::size_t control_length(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace quarn::utf8
