// Table checks of the command-line grammar: what parsing decides for an input,
// and the order of a command's subcommands in its help.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "commands/mod.hpp"

namespace quarn::test {

struct ParseCase {
  std::vector<std::string> args;
  ParseOutcome::Kind kind;
  std::string contains;  // a fragment the help or error text must hold ("" = any)
};

// "[issue] [list] " — the arguments as a trace line.
std::string shown(const std::vector<std::string>& args);

// Each input parses to its kind, with the fragment in the text (against quarn's
// own grammar, or the grammar tree given).
void expect_parse_cases(const std::vector<ParseCase>& cases);
void expect_parse_cases(const cli::Command& tree, const std::vector<ParseCase>& cases);

// The help shown for `help_args` lists these subcommands, each with its about
// text, in this order.
void expect_subcommands_in_order(const std::vector<std::string>& help_args,
                                 const std::vector<std::pair<std::string, std::string>>& subs);

}  // namespace quarn::test
