/*
 * Lists a repository's branches. The repository comes from the argument or the configuration, one
 * GET fetches the list, and each branch is shown as one table row: its name and the first 8
 * characters of its commit.
 */
#include "commands/branch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "hiding/hiding.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn {

cli::Command BranchArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List branches", {cli::repo_positional()}, {}},
  };
  return cmd;
}

BranchArgs BranchArgs::from_arg_matches_mut(const cli::Matches& m) {
  return {commands::branch::List{m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::branch {

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/branches", org, repo));
  // The list is taken from the reply's "branches" or "data" member and decoded as Branch, whose
  // commit may arrive as "target" or "sha".
  auto branches = record::list_or_warn<Branch>(record::pick(reply, {"branches", "data"}));

  output::header(fmt::format("Branches ({}/{})", org, repo));
  output::print_table({"NAME", "SHA"}, [&](const output::RowSink& add) {
    for (const Branch& b : branches) {
      // A branch missing its name or commit shows an empty cell instead of failing; the commit is
      // cut to 8 characters before it is made safe for display.
      add({output::safe_line(b.name.value_or("")),
           output::safe_line(hiding::cut_chars(b.target.value_or(""), 8))});
    }
  });
}

void run(BranchArgs args) { list(std::get<List>(args.command)); }

}  // namespace quarn::commands::branch
