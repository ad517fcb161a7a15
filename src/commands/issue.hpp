#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct IssueArgs {
  static cli::Command augment_args(cli::Command cmd);
  static IssueArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::issue {

void run(IssueArgs args);

}  // namespace quarn::commands::issue
