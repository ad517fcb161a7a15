#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct RunnerArgs {
  static cli::Command augment_args(cli::Command cmd);
  static RunnerArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::runner {

void run(RunnerArgs args);

}  // namespace quarn::commands::runner
