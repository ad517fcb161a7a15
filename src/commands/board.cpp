#include "commands/board.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "errors.hpp"
#include "output/output.hpp"
#include "record/record.hpp"

namespace quarn {

cli::Command BoardArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List board columns and their issues",
       {cli::repo_positional()}, {}},
  };
  return cmd;
}

BoardArgs BoardArgs::from_arg_matches_mut(const cli::Matches& m) {
  return {commands::board::List{m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::board {
namespace {

// The server's way of saying the repository has no board: a 404 reply, or a
// refusal whose text names the feature. Only the server's own reply counts; a
// transport failure is always an error, whatever its text says, and so is a
// server failure (5xx), whose text may name anything.
bool board_not_enabled(const ApiError& e) {
  if (e.kind() != ApiError::Kind::Api) return false;
  if (e.status() == 404) return true;
  if (e.status() >= 500 && e.status() <= 599) return false;
  return e.message().find("Feature") != std::string::npos;
}

void print_column(const json::Value& column) {
  const std::string name = record::as_string(record::member(column, "name")).value_or("?");
  const std::optional<json::Value> issues = record::member(column, "issues");
  const bool listed = issues && issues->is_array();
  const std::uint64_t count_given =
      record::as_u64(record::member(column, "issue_count")).value_or(0);
  const std::uint64_t count = listed ? issues->size() : count_given;

  output::header(fmt::format("{} ({})", output::safe_line(name), count));
  if (listed) {
    for (const json::Value& issue : record::elements(*issues)) {
      output::detail(
          fmt::format("#{}", record::as_u64(record::member(issue, "number")).value_or(0)),
          output::safe_line(record::as_string(record::member(issue, "title")).value_or("?")));
    }
  } else if (count > 0) {
    output::detail("  ", fmt::format("{} issue(s)", count));
  }
}

}  // namespace

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  std::optional<json::Document> reply;
  try {
    reply = client.get(http::path("/{}/{}/board/columns", org, repo));
  } catch (const ApiError& e) {
    if (!board_not_enabled(e)) throw;
    output::error("Board feature is not enabled for this repository.");
    return;
  }

  const auto columns = record::list_or_warn<json::Value>(*reply, "columns");
  if (columns.empty()) {
    output::info("No board columns found.");
    return;
  }
  for (const json::Value& column : columns) print_column(column);
}

void run(BoardArgs args) { list(std::get<List>(args.command)); }

}  // namespace quarn::commands::board
