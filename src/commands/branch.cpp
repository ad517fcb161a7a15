#include "commands/branch.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command BranchArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List branches", {cli::optional_positional("repo", "REPO", "Repository (org/repo)")}, {}},
  };
  return cmd;
}

BranchArgs BranchArgs::from_arg_matches_mut(const cli::Matches& m) {
  return {commands::branch::List{m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::branch {

void run(BranchArgs) { throw Error("branch is not available yet"); }

}  // namespace quarn::commands::branch
