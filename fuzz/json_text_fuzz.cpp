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

using nlohmann::json;
using quarn::fuzz::check;
namespace detail = quarn::record::detail;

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

// Nesting beyond the reader's limit of 128, which nlohmann does not have.
bool too_deep(std::string_view text) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::text_of(data, size);

  json ours;
  const std::string all = failure([&] { ours = detail::to_json(detail::parse_text(text).root); });

  // Shapes that skip parts of the text fail exactly where the full read fails.
  const std::string as_issue =
      failure([&] { detail::parse_text(text, detail::ShapeOf<quarn::commands::issue::Issue>::get()); });
  check(as_issue == all, "skipping for a record fails like reading everything");
  const std::string as_repo = failure(
      [&] { detail::parse_text(text, detail::ShapeOf<std::vector<quarn::commands::repo::Repo>>::get()); });
  check(as_repo == all, "skipping for a list of records fails like reading everything");
  const std::string as_scalar = failure([&] { detail::parse_text(text, detail::ShapeOf<std::string>::get()); });
  check(as_scalar == all, "skipping all but the top fails like reading everything");

  // nlohmann skips a leading byte order mark, takes a NUL byte for the end of
  // the text and nests without limit; the reader does none of these.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos ||
      too_deep(text)) {
    return 0;
  }
  const json theirs = json::parse(text, nullptr, false);
  check(all.empty() == !theirs.is_discarded(), "both readers accept the same texts");
  if (all.empty()) check(ours == theirs, "both readers read the same values");
  return 0;
}
