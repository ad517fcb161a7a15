#include "commands/ssh_key.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command SshKeyArgs::augment_args(cli::Command cmd) { return cmd; }

SshKeyArgs SshKeyArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::ssh_key {

void run(SshKeyArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::ssh_key
