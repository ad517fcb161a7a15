#include "commands/release.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command ReleaseArgs::augment_args(cli::Command cmd) { return cmd; }

ReleaseArgs ReleaseArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::release {

void run(ReleaseArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::release
