#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct RequirementArgs {
  static cli::Command augment_args(cli::Command cmd);
  static RequirementArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::requirement {

void run(RequirementArgs args);

}  // namespace quarn::commands::requirement
