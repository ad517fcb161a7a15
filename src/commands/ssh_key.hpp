#pragma once

#include "commands/cli.hpp"

namespace quarn {

// The argument record of the group; its subcommands are not mounted yet.
struct SshKeyArgs {
  static cli::Command augment_args(cli::Command cmd);
  static SshKeyArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::ssh_key {

void run(SshKeyArgs args);

}  // namespace quarn::commands::ssh_key
