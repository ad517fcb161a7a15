#include "commands/ci.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command CiArgs::augment_args(cli::Command cmd) { return cmd; }

CiArgs CiArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::ci {

void run(CiArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::ci
