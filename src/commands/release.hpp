#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct ReleaseArgs {
  static cli::Command augment_args(cli::Command cmd);
  static ReleaseArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::release {

void run(ReleaseArgs args);

}  // namespace quarn::commands::release
