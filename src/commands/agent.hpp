#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct AgentArgs {
  static cli::Command augment_args(cli::Command cmd);
  static AgentArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::agent {

void run(AgentArgs args);

}  // namespace quarn::commands::agent
