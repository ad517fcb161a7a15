#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct BranchArgs {
  static cli::Command augment_args(cli::Command cmd);
  static BranchArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::branch {

void run(BranchArgs args);

}  // namespace quarn::commands::branch
