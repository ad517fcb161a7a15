// The record decoders on any parsed reply, and the reply helpers of the
// commands: they fail only with DecodeError, and a record that decodes from
// the text decodes from the parsed value too.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check.hpp"
#include "commands/branch.hpp"
#include "commands/commit.hpp"
#include "commands/label.hpp"
#include "commands/milestone.hpp"
#include "commands/repo.hpp"
#include "commands/ssh_key.hpp"
#include "commands/tracker_records.hpp"
#include "record/record.hpp"
#include "support/parsed_oracle.hpp"

namespace {

using quarn::fuzz::check;
namespace json = quarn::json;
namespace record = quarn::record;

template <class T>
bool decodes(const nlohmann::json& value) {
  try {
    quarn::test::parsed::from_json<T>(value);
    return true;
  } catch (const record::DecodeError&) {
    return false;
  }
}

template <class T>
bool decodes_text(std::string_view text) {
  try {
    const json::Document reply = json::Document::from_text(std::string(text));
    record::decode<T>(reply);
    return true;
  } catch (const record::DecodeError&) {
    return false;
  }
}

template <class T>
void one(std::string_view text, const nlohmann::json& parsed) {
  const bool from_text = decodes_text<T>(text);
  const bool list_from_text = decodes_text<std::vector<T>>(text);
  if (parsed.is_discarded()) return;
  // The text form is the stricter one (a declared member given twice fails it).
  check(!from_text || decodes<T>(parsed), "a record read from the text reads from the value");
  check(!list_from_text || decodes<std::vector<T>>(parsed),
        "a list read from the text reads from the value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  namespace c = quarn::commands;
  const std::string_view text = quarn::fuzz::text_of(data, size);
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);

  one<c::repo::Repo>(text, parsed);
  one<c::issue::Issue>(text, parsed);
  one<c::pr::PullRequest>(text, parsed);
  one<c::label::Label>(text, parsed);
  one<c::milestone::Milestone>(text, parsed);
  one<c::commit::Commit>(text, parsed);
  one<c::branch::Branch>(text, parsed);
  one<c::ssh_key::SshKey>(text, parsed);
  one<nlohmann::json>(text, parsed);

  if (parsed.is_discarded()) return 0;
  try {
    const json::Document reply = json::Document::from_body(std::string(text));
    const c::milestone::Milestone m = c::milestone::milestone_of_reply(reply);
    if (m.progress) c::milestone::percent_shown(*m.progress);
    c::repo::created_slug(reply, "name");
    c::tracker::created_number(reply, c::tracker::kIssue.number_at);
  } catch (const quarn::ApiError&) {
    // nested deeper than a reply may be
  }
  return 0;
}
