#include "commands/commit.hpp"

#include "errors.hpp"
#include "utf8/utf8.hpp"

namespace quarn {

cli::Command CommitArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List commits",
       {cli::optional_positional("repo", "REPO", "Repository (org/repo)"),
        cli::option("ref_name", "REF_NAME", "Branch or ref to list commits from")
            .with_default("HEAD"),
        cli::option("limit", "LIMIT", "Maximum results").with_default("20").as_u32()},
       {}},
  };
  return cmd;
}

CommitArgs CommitArgs::from_arg_matches_mut(const cli::Matches& m) {
  return {commands::commit::List{m.text("repo"), m.value("ref_name"), *m.u32("limit")}};
}

}  // namespace quarn

namespace quarn::commands::commit {

std::string short_oid(const std::optional<std::string>& oid) {
  if (!oid) return "?";
  return std::string(utf8::cut_bytes(*oid, 8));
}

std::string first_line(std::string_view message) {
  std::size_t lf = message.find('\n');
  if (lf == std::string_view::npos) return std::string(message);
  std::string_view line = message.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

void run(CommitArgs) { throw Error("commit is not available yet"); }

}  // namespace quarn::commands::commit
