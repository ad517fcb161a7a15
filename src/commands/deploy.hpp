#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct DeployArgs {
  static cli::Command augment_args(cli::Command cmd);
  static DeployArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::deploy {

void run(DeployArgs args);

}  // namespace quarn::commands::deploy
