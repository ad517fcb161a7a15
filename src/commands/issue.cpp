#include "commands/issue.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command IssueArgs::augment_args(cli::Command cmd) { return cmd; }

IssueArgs IssueArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::issue {

void run(IssueArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::issue
