// The records of the CI, release, requirement groups and the reply lookups of
// the deployment and agent groups, on any reply: read from the reply's text
// as the commands read it, they decode exactly as the parsed value decodes
// (the same record, or the same failure text), and a lookup finds the same
// value in the text as in the parsed value.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check.hpp"
#include "commands/ci.hpp"
#include "commands/release.hpp"
#include "commands/requirement.hpp"
#include "errors.hpp"
#include "record/record.hpp"
#include "support/parsed_oracle.hpp"

namespace {

using quarn::fuzz::check;
namespace json = quarn::json;
namespace record = quarn::record;
namespace parsed = quarn::test::parsed;

// The decoded value, or the failure text.
template <class T, class Decode>
std::pair<std::optional<T>, std::string> outcome(Decode&& decode) {
  try {
    return {decode(), ""};
  } catch (const record::DecodeError& e) {
    return {std::nullopt, e.what()};
  }
}

// Whether records of the type can be compared (lists by their elements).
template <class T>
constexpr bool kComparable = requires(const T& x) { x == x; };
template <class T>
constexpr bool kComparable<std::vector<T>> = kComparable<T>;

// The same outcome: the same failure text, or records that compare equal
// (where the record can be compared).
template <class T>
bool same(const std::pair<std::optional<T>, std::string>& a,
          const std::pair<std::optional<T>, std::string>& b) {
  if (a.second != b.second || a.first.has_value() != b.first.has_value()) return false;
  if constexpr (kComparable<T>) return !a.first || *a.first == *b.first;
  return true;
}

template <class T>
void same_record(const json::Value& text, const nlohmann::json& value) {
  const auto from_text = outcome<T>([&] { return record::decode<T>(text); });
  const auto from_value = outcome<T>([&] { return parsed::from_json<T>(value); });
  check(same(from_text, from_value), "a record reads from the reply's text as from the parsed value");
  const auto list_text = outcome<std::vector<T>>([&] { return record::decode<std::vector<T>>(text); });
  const auto list_value =
      outcome<std::vector<T>>([&] { return parsed::from_json<std::vector<T>>(value); });
  check(same(list_text, list_value), "a list reads from the reply's text as from the parsed value");
}

// The text member of an element, as the deployment and agent listings read it.
void same_lookups(const json::Value& text, const nlohmann::json& value) {
  for (const std::string_view name : {"name", "status", "environment", "description"}) {
    check(record::as_string(record::member(text, name)) ==
              parsed::as_string(parsed::member(value, name)),
          "a member is the same in the text as in the parsed value");
  }
  for (const std::string_view at : {"/session/id", "/data/0/name", "/agent/messages/1"}) {
    const auto in_text = record::pointer(text, at);
    const nlohmann::json* in_value = parsed::pointer(value, at);
    check(in_text.has_value() == (in_value != nullptr), "a pointer finds the same value");
    if (in_text) check(record::decode<nlohmann::json>(*in_text) == *in_value, "a pointer finds the same value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  namespace c = quarn::commands;
  const std::string_view text = quarn::fuzz::text_of(data, size);
  std::optional<json::Document> reply;
  try {
    reply = json::Document::from_body(std::string(text));
  } catch (const quarn::ApiError&) {
    return 0;  // not JSON, or nested deeper than a reply may be
  }
  const nlohmann::json value = nlohmann::json::parse(text);

  same_record<c::ci::CiRun>(*reply, value);
  same_record<c::ci::CiJob>(*reply, value);
  same_record<c::release::Release>(*reply, value);
  same_record<c::release::Asset>(*reply, value);
  same_record<c::requirement::Requirement>(*reply, value);
  same_record<c::requirement::RequirementDetail>(*reply, value);

  // Each element of a listing, as the deployment and agent commands read it.
  const json::Value list = record::pick(*reply, {"deployments", "agents", "data"});
  const nlohmann::json& parsed_list = parsed::pick(value, {"deployments", "agents", "data"});
  const auto elements = record::elements(list);
  check(elements.size() == (parsed_list.is_array() ? parsed_list.size() : 0),
        "a list has as many elements in the text as in the parsed value");
  std::size_t i = 0;
  for (const json::Value& element : elements) same_lookups(element, parsed_list[i++]);
  same_lookups(*reply, value);
  return 0;
}
