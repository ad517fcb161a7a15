#include "commands/label.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command LabelArgs::augment_args(cli::Command cmd) { return cmd; }

LabelArgs LabelArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::label {

void run(LabelArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::label
