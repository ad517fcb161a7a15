#include "commands/milestone.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command MilestoneArgs::augment_args(cli::Command cmd) { return cmd; }

MilestoneArgs MilestoneArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::milestone {

void run(MilestoneArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::milestone
