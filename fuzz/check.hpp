// What every fuzz target shares: a property that must hold, or the run stops
// with the property's text (libFuzzer then saves the input as a crash).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utf8/utf8.hpp"

namespace quarn::fuzz {

inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// A folder of the run's own in the temporary folder ($TMPDIR, else /tmp),
// removed with all it holds when the object goes: a target keeps it in a
// static, so that it goes when the run ends (libFuzzer ends a run with
// exit()). A crash leaves it, beside the input that libFuzzer saves.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string_view text_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Nesting beyond the JSON reader's limit of 128, which nlohmann does not have:
// brackets outside strings counted as the reader counts them.
inline bool too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 128) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The text with JSON string escapes decoded where they are whole (a lone
// surrogate, or a backslash before anything else, stays as it is).
inline std::string json_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int unit = quarn::utf8::unicode_escape_at(s, i);
    if (unit >= 0) {
      char32_t c = static_cast<char32_t>(unit);
      std::size_t length = 6;
      const int low = quarn::utf8::unicode_escape_at(s, i + 6);
      if (unit >= 0xD800 && unit < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
        length = 12;
      }
      if (c < 0xD800 || c >= 0xE000) {
        quarn::utf8::append(out, c);
        i += length - 1;
        continue;
      }
    }
    static const std::string_view kLetters = "\"\\/bfnrt";
    static const std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (s[i] == '\\' && i + 1 < s.size() && kLetters.find(s[i + 1]) != std::string_view::npos) {
      out += kMeant[kLetters.find(s[i + 1])];
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The text with URL escapes decoded: "%XX" in either case, "+" as a space.
inline std::string url_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int byte = quarn::utf8::percent_escape_at(s, i);
    if (byte >= 0) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Whether the text shows one of the values as it is, with its JSON escapes
// decoded, or with its URL escapes decoded: the spellings the README
// promises to hide. (The last only for ASCII values, whose bytes a URL
// cannot spell half one way and half the other.)
inline bool shows_any(std::string_view text, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    const bool ascii = std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (text.find(v) != std::string_view::npos || json_decoded(text).find(v) != std::string::npos ||
        (ascii && url_decoded(text).find(v) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace quarn::fuzz
