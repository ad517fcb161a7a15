#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct MilestoneArgs {
  static cli::Command augment_args(cli::Command cmd);
  static MilestoneArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::milestone {

void run(MilestoneArgs args);

}  // namespace quarn::commands::milestone
