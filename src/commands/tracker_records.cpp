#include "commands/tracker_records.hpp"

#include <fmt/format.h>

#include "client/client.hpp"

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
