#include "commands/commit.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command CommitArgs::augment_args(cli::Command cmd) { return cmd; }

CommitArgs CommitArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::commit {

void run(CommitArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::commit
