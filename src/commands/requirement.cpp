#include "commands/requirement.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command RequirementArgs::augment_args(cli::Command cmd) { return cmd; }

RequirementArgs RequirementArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::requirement {

void run(RequirementArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::requirement
