#include "commands/tracker_records.hpp"

#include <fmt/format.h>

#include "client/client.hpp"

namespace quarn::commands::issue {

IssueAuthor IssueAuthor::from_json(const nlohmann::json& value) {
  return record::from_json<IssueAuthor>(value);
}

Label Label::from_json(const nlohmann::json& value) { return record::from_json<Label>(value); }

Issue Issue::from_json(const nlohmann::json& value) { return record::from_json<Issue>(value); }

}  // namespace quarn::commands::issue

namespace quarn::commands::pr {

Author Author::from_json(const nlohmann::json& value) { return record::from_json<Author>(value); }

PullRequest PullRequest::from_json(const nlohmann::json& value) {
  return record::from_json<PullRequest>(value);
}

}  // namespace quarn::commands::pr

namespace quarn::commands::tracker {

std::uint64_t created_number(const json::Value& reply,
                             std::initializer_list<std::string_view> candidates) {
  return record::as_u64(record::first_present(reply, candidates)).value_or(0);
}

std::string web_link(std::string_view server_url, std::string_view org, std::string_view repo,
                     std::string_view kind, std::uint64_t number) {
  return fmt::format("{}/{}/{}/{}/{}", client::without_trailing_slashes(server_url), client::segment(org), client::segment(repo),
                     kind, number);
}

}  // namespace quarn::commands::tracker
