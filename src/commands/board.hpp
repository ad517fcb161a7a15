#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct BoardArgs {
  static cli::Command augment_args(cli::Command cmd);
  static BoardArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::board {

void run(BoardArgs args);

}  // namespace quarn::commands::board
