// The JSON text reader against nlohmann's parser: both accept the same texts
// and read the same values; and what the reader skips for a record is checked
// exactly as what it keeps (the same failure, or none). JSON written back out
// with values never shown hidden (a few registered once) is still JSON, and
// none of its strings holds such a value in a spelling the README promises:
// as it is, as a JSON string spells it or as a URL does.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "commands/repo.hpp"
#include "commands/tracker_records.hpp"
#include "hiding/hiding.hpp"
#include "record/record.hpp"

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

// No string of the value (keys included) shows a hidden value.
bool nothing_hidden_shows(const nlohmann::json& value) {
  const auto shows = [](const std::string& s) { return quarn::fuzz::shows_any(s, hidden_values()); };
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

// The value as nlohmann's dump(indent) writes it, with the text of each
// string (keys included) as hiding leaves it: what the writer must write.
void dump_hidden(const nlohmann::json& value, int indent, int depth, std::string& out) {
  const auto string = [](const std::string& s) {
    std::string hidden;
    return nlohmann::json(std::string(quarn::hiding::with_values_hidden(s, hidden)))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const auto line_break = [&](int at) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(at * indent), ' ');
  };
  if (value.is_string()) {
    out += string(value.get<std::string>());
  } else if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      line_break(depth + 1);
      out += string(key);
      out += indent < 0 ? ":" : ": ";
      dump_hidden(member, indent, depth + 1, out);
    }
    line_break(depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const nlohmann::json& item : value) {
      if (!first) out += ',';
      first = false;
      line_break(depth + 1);
      dump_hidden(item, indent, depth + 1, out);
    }
    line_break(depth);
    out += ']';
  } else {
    out += value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  }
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
    std::string expected;
    dump_hidden(theirs, indent, 0, expected);
    check(written == expected, "a reply is written back as the parsed value is, its strings hidden");
    const nlohmann::json reread = nlohmann::json::parse(written, nullptr, false);
    check(!reread.is_discarded(), "JSON written with values hidden is JSON");
    check(nothing_hidden_shows(reread), "no hidden value shows in JSON written back out");
  }
  return 0;
}
