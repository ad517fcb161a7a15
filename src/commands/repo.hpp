#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct RepoArgs {
  static cli::Command augment_args(cli::Command cmd);
  static RepoArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::repo {

void run(RepoArgs args);

}  // namespace quarn::commands::repo
