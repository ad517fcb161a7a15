#include "commands/branch.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command BranchArgs::augment_args(cli::Command cmd) { return cmd; }

BranchArgs BranchArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::branch {

void run(BranchArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::branch
