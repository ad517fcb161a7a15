/*
 * Declares the `commit` group's one subcommand, `list`, and builds its List record from the
 * parser's matches. It then runs it: it resolves the repository, fetches that ref's commits with
 * the limit sent as `per_page`, decodes them as Commit records and prints one table row per
 * commit.
 */
#include "commands/commit.hpp"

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

cli::Command CommitArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List commits",
       {cli::repo_positional(),
        cli::option("ref_name", "REF_NAME", "Branch or ref to list commits from")
            .with_default("HEAD"),
        cli::option("limit", "LIMIT", "Maximum results").with_default("20").as_u32()},
       {}},
  };
  return cmd;
}

CommitArgs CommitArgs::from_arg_matches_mut(const cli::Matches& m) {
  // `repo` stays optional because its positional is optional, and `resolve_repo` fills it later.
  // The `limit` optional holds a value because the option has the default "20" and is parsed as
  // u32.
  return {commands::commit::List{m.text("repo"), m.value("ref_name"), *m.u32("limit")}};
}

}  // namespace quarn

namespace quarn::commands::commit {

std::string short_oid(const std::optional<std::string>& oid) {
  if (!oid) return "?";
  return hiding::cut_bytes(*oid, 8);
}

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply =
      client.get_with_query(http::path("/{}/{}/commits", org, repo),
                            {{"ref", args.ref_name}, {"per_page", std::to_string(args.limit)}});
  // The list is taken from the reply's "commits" member and decoded element by element into
  // Commit.
  auto commits = record::list_or_warn<Commit>(record::pick(reply, {"commits"}));

  output::header(fmt::format("Commits ({}/{}) \u2014 {}", org, repo, args.ref_name));
  output::print_table({"SHA", "MESSAGE", "AUTHOR", "DATE"}, [&](const output::RowSink& add) {
    for (const Commit& c : commits) {
      // Only the message's first line is shown, so a multi-line message stays one row. A commit
      // without an author object gets an empty AUTHOR cell.
      add({output::safe_line(short_oid(c.oid)),
           output::safe_line(first_line(c.message.value_or(""))),
           c.author ? output::safe_line(c.author->name.value_or("")) : std::string(),
           output::shown_time(c.time)});
    }
  });
}

void run(CommitArgs args) { list(std::get<List>(args.command)); }

}  // namespace quarn::commands::commit
