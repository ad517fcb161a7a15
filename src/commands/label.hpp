#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct LabelArgs {
  static cli::Command augment_args(cli::Command cmd);
  static LabelArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::label {

void run(LabelArgs args);

}  // namespace quarn::commands::label
