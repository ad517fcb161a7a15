// The JSON text reader against nlohmann's parser: both accept the same texts
// and read the same values; and what the reader skips for a record is checked
// exactly as what it keeps (the same failure, or none). JSON written back out
// with values never shown hidden (a few registered once) is still JSON, and
// none of its strings holds such a value in a spelling the README promises:
// as it is, as a JSON string spells it or as a URL does.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "commands/repo.hpp"
#include "commands/tracker_records.hpp"
#include "hiding/hiding.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace {

using quarn::fuzz::check;
using quarn::fuzz::too_deep;

// The reader's failure text, or "" when it reads the text.
template <class Parse>
std::string failure(Parse&& parse) {
  try {
    parse();
    return "";
  } catch (const quarn::record::DecodeError& e) {
    return e.what();
  }
}

// The values hidden everywhere in this process: ASCII ones (the one-letter
// escapes and "\\u" spell some of their letters), and ones of two, three and
// four UTF-8 bytes a character for the JSON spellings.
const std::vector<std::string>& hidden_values() {
  static const std::vector<std::string> values = [] {
    const std::vector<std::string> all = {"ABCDEFGH", "12345678", "nabcdefgh", "tok_5e/ret\"q",
                                          "p\u00e4ss w\u20acrd", "k\U0001F600y-key"};
    for (const std::string& v : all) quarn::hiding::hide_everywhere(v);
    return all;
  }();
  return values;
}

// The text with JSON string escapes decoded where they are whole (a lone
// surrogate, or a backslash before anything else, stays as it is).
std::string json_decoded(std::string_view s) {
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
std::string url_decoded(std::string_view s) {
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

// No string of the value (keys included) holds a hidden value as it is, with
// its JSON escapes decoded, or with its URL escapes decoded (the last for the
// ASCII values, whose bytes a URL cannot spell half one way, half the other).
bool nothing_hidden_shows(const nlohmann::json& value) {
  const auto shows = [](const std::string& s) {
    for (const std::string& v : hidden_values()) {
      const bool ascii = std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (s.find(v) != std::string::npos || json_decoded(s).find(v) != std::string::npos ||
          (ascii && url_decoded(s).find(v) != std::string::npos)) {
        return true;
      }
    }
    return false;
  };
  if (value.is_string()) return !shows(value.get<std::string>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (shows(key) || !nothing_hidden_shows(member)) return false;
    }
  }
  if (value.is_array()) {
    for (const nlohmann::json& item : value) {
      if (!nothing_hidden_shows(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  hidden_values();
  const std::string_view text = quarn::fuzz::text_of(data, size);

  nlohmann::json ours;
  const std::string all = failure([&] { ours = quarn::record::from_text<nlohmann::json>(text); });

  // Records step over what they do not read, yet fail exactly where the full
  // read fails.
  if (!all.empty()) {
    const std::string as_issue =
        failure([&] {
          const auto reply = quarn::json::Document::from_text(std::string(text));
          quarn::record::decode<quarn::commands::issue::Issue>(reply);
        });
    check(as_issue == all, "stepping over for a record fails like reading everything");
    const std::string as_repo =
        failure([&] { quarn::record::from_text<std::vector<quarn::commands::repo::Repo>>(text); });
    check(as_repo == all, "stepping over for a list of records fails like reading everything");
    const std::string as_length = failure([&] { quarn::record::from_text<quarn::record::Length>(text); });
    check(as_length == all, "counting fails like reading everything");
  }

  // nlohmann skips a leading byte order mark, takes a NUL byte for the end of
  // the text and nests without limit; the reader does none of these.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos ||
      too_deep(text)) {
    return 0;
  }
  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  check(all.empty() == !theirs.is_discarded(), "both readers accept the same texts");
  if (!all.empty()) return 0;
  check(ours == theirs, "both readers read the same values");

  // A reply kept as its text reads and writes back as the parsed value does.
  const quarn::json::Document reply = quarn::json::Document::from_body(std::string(text));
  check(quarn::record::decode<nlohmann::json>(reply) == theirs, "a reply reads as the parsed value");
  for (const int indent : {-1, 2}) {
    std::string written;
    quarn::json::write_json(reply, indent, [&](std::string_view piece) { written += piece; });
    const std::string dumped = theirs.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    // As it is where it holds no hidden value; where it does, still JSON,
    // and none of them shows.
    if (quarn::hiding::without_hidden_values(dumped) == dumped) {
      check(written == dumped, "a reply is written back as the parsed value is");
    }
    const nlohmann::json reread = nlohmann::json::parse(written, nullptr, false);
    check(!reread.is_discarded(), "JSON written with values hidden is JSON");
    check(nothing_hidden_shows(reread), "no hidden value shows in JSON written back out");
  }
  return 0;
}
