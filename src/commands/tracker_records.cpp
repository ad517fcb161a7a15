/*
 * Holds the create and state-change steps shared by issues and pull requests. A Kind parameterises
 * both, supplying the API and web path segments, the noun used in messages and where a creation
 * reply keeps the number. create posts, reports the number and details, and links the web page.
 * set_state resolves the repository and patches the state.
 */
#include "commands/tracker_records.hpp"

#include <fmt/format.h>

#include "client/client.hpp"
#include "config/config.hpp"
#include "output/output.hpp"

namespace quarn::commands::tracker {

std::uint64_t created_number(const json::Value& reply,
                             std::span<const std::string_view> candidates) {
  // Example: for kIssue and the reply {"data":{"number":7}}, "/issue/number" is absent and
  // "/data/number" is present, giving 7.
  return record::as_u64(record::first_present(reply, candidates)).value_or(0);
}

std::string web_link(std::string_view server_url, std::string_view org, std::string_view repo,
                     std::string_view kind, std::uint64_t number) {
  return fmt::format("{}/{}/{}/{}/{}", http::without_trailing_slashes(server_url), http::segment(org),
                     http::segment(repo), kind, number);
}

void create(Client& client, std::string_view org, std::string_view repo, const Kind& kind,
            const nlohmann::json& body, std::string_view title,
            std::initializer_list<std::pair<std::string_view, std::string_view>> details) {
  const auto reply = record::reply_or_warn(
      client.post_change(http::path("/{}/{}/{}", org, repo, kind.api_segment), body));
  const std::uint64_t number = reply ? created_number(*reply, kind.number_at) : 0;
  output::success(fmt::format("Created {} #{}: {}", kind.noun, number, title));
  for (const auto& [label, value] : details) output::detail(label, value);
  // Without a readable reply the number stays 0, so the success line still prints, but no link is
  // printed for #0.
  if (!reply) return;
  output::print("\n  " + web_link(client.base_url(), org, repo, kind.web_segment, number) + "\n");
}

void set_state(const Kind& kind, std::uint32_t number, const std::optional<std::string>& repo_arg,
               std::string_view state, std::string_view done) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(repo_arg);
  client.patch_status(http::path("/{}/{}/{}/{}", org, repo, kind.api_segment, number),
                      nlohmann::json{{"state", state}});
  output::success(fmt::format("{} {} #{}", done, kind.noun, number));
}

}  // namespace quarn::commands::tracker
