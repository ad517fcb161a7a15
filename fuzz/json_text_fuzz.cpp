// The JSON text reader against nlohmann's parser: both accept the same texts
// and read the same values; and what the reader skips for a record is checked
// exactly as what it keeps (the same failure, or none).
#include <nlohmann/json.hpp>
#include <string>

#include "check.hpp"
#include "commands/repo.hpp"
#include "commands/tracker_records.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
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
    check(written == theirs.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace),
          "a reply is written back as the parsed value is");
  }
  return 0;
}
