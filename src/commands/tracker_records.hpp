// The issue and pull-request records read out of the server's replies, and the
// small pieces the `issue` and `pr` groups share around them.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/record.hpp"

namespace quarn::commands::issue {

// The user who opened an issue.
struct IssueAuthor {
  std::optional<std::string> username{};

  static constexpr auto schema() {
    return record::schema("IssueAuthor", record::field("username", &IssueAuthor::username));
  }
  bool operator==(const IssueAuthor&) const = default;
};

// A label on an issue (the colour is read but never shown).
struct Label {
  std::optional<std::string> name{};
  std::optional<std::string> color{};

  static constexpr auto schema() {
    return record::schema("Label", record::field("name", &Label::name),
                          record::field("color", &Label::color));
  }
  bool operator==(const Label&) const = default;
};

struct Issue {
  std::optional<std::uint32_t> number{};
  std::optional<std::string> title{};
  std::optional<std::string> state{};
  std::optional<std::string> body{};
  std::optional<std::string> inserted_at{};
  std::optional<IssueAuthor> author{};
  std::optional<record::List<Label>> labels{};

  static constexpr auto schema() {
    return record::schema(
        "Issue", record::field("number", &Issue::number), record::field("title", &Issue::title),
        record::field("state", &Issue::state), record::field("body", &Issue::body),
        record::field("inserted_at", &Issue::inserted_at), record::field("author", &Issue::author),
        record::field("labels", &Issue::labels));
  }
  bool operator==(const Issue&) const = default;
};

}  // namespace quarn::commands::issue

namespace quarn::commands::pr {

// The user who opened a pull request.
struct Author {
  std::optional<std::string> username{};

  static constexpr auto schema() {
    return record::schema("Author", record::field("username", &Author::username));
  }
  bool operator==(const Author&) const = default;
};

struct PullRequest {
  std::optional<std::uint32_t> number{};
  std::optional<std::string> title{};
  std::optional<std::string> state{};
  std::optional<std::string> base_branch{};
  std::optional<std::string> head_branch{};
  std::optional<std::string> body{};
  std::optional<std::string> ci_status{};
  std::optional<std::string> inserted_at{};
  std::optional<Author> author{};

  static constexpr auto schema() {
    return record::schema("PullRequest", record::field("number", &PullRequest::number),
                          record::field("title", &PullRequest::title),
                          record::field("state", &PullRequest::state),
                          record::field("base_branch", &PullRequest::base_branch),
                          record::field("head_branch", &PullRequest::head_branch),
                          record::field("body", &PullRequest::body),
                          record::field("ci_status", &PullRequest::ci_status),
                          record::field("inserted_at", &PullRequest::inserted_at),
                          record::field("author", &PullRequest::author));
  }
  bool operator==(const PullRequest&) const = default;
};

}  // namespace quarn::commands::pr

namespace quarn {
class Client;
}

namespace quarn::commands::tracker {

// What sets issues and pull requests apart in the requests and messages their
// `create`, `close` and `reopen` share.
struct Kind {
  std::string_view api_segment;  // the collection in the API path: "issues", "pulls"
  std::string_view web_segment;  // the collection in the web page's path: "issues", "pull"
  std::string_view noun;         // in the messages: "issue", "PR"
  std::array<std::string_view, 3> number_at;  // where a creation's reply holds the number
};

inline constexpr Kind kIssue{
    "issues", "issues", "issue", {"/issue/number", "/data/number", "number"}};
inline constexpr Kind kPullRequest{
    "pulls", "pull", "PR", {"/pull_request/number", "/data/number", "number"}};

// The number of a created issue or pull request: the first of the candidates
// (JSON Pointers or member names) present in the reply decides; a non-negative
// JSON integer there is the number, anything else gives 0, and so does a reply
// holding none of them.
std::uint64_t created_number(const json::Value& reply,
                             std::span<const std::string_view> candidates);

// The web page of a created object: "{server}/{org}/{repo}/{kind}/{n}", with
// every trailing "/" of the server URL removed so the link never holds "//",
// and the organization and repository encoded as one path segment each, as in
// the API request that created it.
std::string web_link(std::string_view server_url, std::string_view org, std::string_view repo,
                     std::string_view kind, std::uint64_t number);

// Posts `body` to create an issue or pull request in org/repo, then says
// "Created {noun} #{n}: {title}", each of `details` below it, and the new
// object's web page. The object exists once the server said 2xx: a reply that
// cannot be read only leaves its number unknown (0), and with it the link.
void create(Client& client, std::string_view org, std::string_view repo, const Kind& kind,
            const nlohmann::json& body, std::string_view title,
            std::initializer_list<std::pair<std::string_view, std::string_view>> details = {});

// Sets the state of issue or pull request `number` ("open", "closed") and says
// "{done} {noun} #{number}".
void set_state(const Kind& kind, std::uint32_t number, const std::optional<std::string>& repo_arg,
               std::string_view state, std::string_view done);

}  // namespace quarn::commands::tracker
