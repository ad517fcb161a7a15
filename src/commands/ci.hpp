#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct CiArgs {
  static cli::Command augment_args(cli::Command cmd);
  static CiArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::ci {

void run(CiArgs args);

}  // namespace quarn::commands::ci
