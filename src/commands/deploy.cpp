#include "commands/deploy.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command DeployArgs::augment_args(cli::Command cmd) { return cmd; }

DeployArgs DeployArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::deploy {

void run(DeployArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::deploy
