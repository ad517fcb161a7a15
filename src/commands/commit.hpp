#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct CommitArgs {
  static cli::Command augment_args(cli::Command cmd);
  static CommitArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::commit {

void run(CommitArgs args);

}  // namespace quarn::commands::commit
