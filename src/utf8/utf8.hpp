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

// The longest prefix of at most max_bytes bytes that does not end inside a character.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) noexcept;

// The first max_chars characters (code points) of valid UTF-8 text.
std::string_view cut_chars(std::string_view s, std::size_t max_chars) noexcept;

// Number of characters (code points) of valid UTF-8 text.
std::size_t char_count(std::string_view s) noexcept;

// Removes leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view s) noexcept;

}  // namespace quarn::utf8
