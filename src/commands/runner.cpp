#include "commands/runner.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command RunnerArgs::augment_args(cli::Command cmd) { return cmd; }

RunnerArgs RunnerArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::runner {

void run(RunnerArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::runner
