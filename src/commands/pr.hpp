#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct PrArgs {
  static cli::Command augment_args(cli::Command cmd);
  static PrArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::pr {

void run(PrArgs args);

}  // namespace quarn::commands::pr
