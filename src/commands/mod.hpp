// The whole command line: the sixteen command groups, the parser and the
// dispatcher that hands each group its argument record.
//
// Each group's argument record (LabelArgs, RunnerArgs, …) has the same two
// operations. `augment_args` declares the group: given the group's command,
// already named, it returns it with the subcommands, their arguments and the
// group's settings added. `from_arg_matches_mut` reads the group: given the
// parser's matches of the chosen subcommand, it builds the record. The parser
// has already checked every value by then, so reading only looks the matches
// up; it never changes them.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "commands/agent.hpp"
#include "commands/auth.hpp"
#include "commands/board.hpp"
#include "commands/branch.hpp"
#include "commands/ci.hpp"
#include "commands/cli.hpp"
#include "commands/commit.hpp"
#include "commands/deploy.hpp"
#include "commands/issue.hpp"
#include "commands/label.hpp"
#include "commands/milestone.hpp"
#include "commands/pr.hpp"
#include "commands/release.hpp"
#include "commands/repo.hpp"
#include "commands/requirement.hpp"
#include "commands/runner.hpp"
#include "commands/ssh_key.hpp"

namespace quarn {

// One variant per top-level command, in the order of the help and of matching.
using Command =
    std::variant<AuthArgs, RepoArgs, PrArgs, IssueArgs, CiArgs, CommitArgs, BranchArgs,
                 ReleaseArgs, RequirementArgs, DeployArgs, AgentArgs, RunnerArgs, LabelArgs,
                 SshKeyArgs, BoardArgs, MilestoneArgs>;

struct Cli {
  Command command;

  // The whole grammar as data: the top-level command with the sixteen groups.
  static cli::Command command_tree();

  // Parses the arguments (argv[0] is the program's path). Help and version
  // requests end the process with status 0 (text on standard output); usage
  // errors, no arguments and a group without its subcommand end it with
  // status 2 (text on standard error).
  static Cli parse(int argc, const char* const* argv);
};

// What parsing decided, for the process entry and for tests.
struct ParseOutcome {
  enum class Kind { Run, Help, Usage } kind = Kind::Run;
  std::string text;  // help or version (Help), error or help (Usage)
  std::vector<std::string> path;  // chosen command path below the top level (Run)
  cli::Matches matches;           // matches of the chosen leaf command (Run)
};
ParseOutcome parse_arguments(const std::vector<std::string>& args);
// The same against any grammar tree (its root is the top-level command).
ParseOutcome parse_arguments(const cli::Command& root, const std::vector<std::string>& args);

namespace commands {

// Runs the chosen group with its record; errors propagate unchanged.
void run(Cli cli);

}  // namespace commands
}  // namespace quarn
