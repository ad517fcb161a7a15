#include "commands/repo.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command RepoArgs::augment_args(cli::Command cmd) { return cmd; }

RepoArgs RepoArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::repo {

void run(RepoArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::repo
