#include "commands/pr.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command PrArgs::augment_args(cli::Command cmd) { return cmd; }

PrArgs PrArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::pr {

void run(PrArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::pr
