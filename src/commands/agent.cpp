#include "commands/agent.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command AgentArgs::augment_args(cli::Command cmd) { return cmd; }

AgentArgs AgentArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::agent {

void run(AgentArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::agent
