/*
 * Table checks of the parser: each case is parsed and its kind and text compared, with shown()
 * labelling any failure by its arguments.
 */
#include "support/grammar_cases.hpp"

#include <gtest/gtest.h>

namespace quarn::test {

std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

void expect_parse_cases(const std::vector<ParseCase>& cases) {
  expect_parse_cases(Cli::command_tree(), cases);
}

void expect_parse_cases(const cli::Command& tree, const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(tree, c.args);
    EXPECT_EQ(out.kind, c.kind) << out.text;
    // An empty `contains` always passes, because find("") returns 0.
    EXPECT_NE(out.text.find(c.contains), std::string::npos) << out.text;
  }
}

void expect_subcommands_in_order(const std::vector<std::string>& help_args,
                                 const std::vector<std::pair<std::string, std::string>>& subs) {
  SCOPED_TRACE(shown(help_args));
  ParseOutcome out = parse_arguments(help_args);
  ASSERT_EQ(out.kind, ParseOutcome::Kind::Help) << out.text;
  std::size_t at = out.text.find("Subcommands:");
  ASSERT_NE(at, std::string::npos) << out.text;
  for (const auto& [name, about] : subs) {
    SCOPED_TRACE(name);
    // Searching from `at`, which then moves just past each match, enforces the order. Each
    // subcommand's line must come after the previous one's and after "Subcommands:", so a list
    // given out of order fails here.
    std::size_t line = out.text.find("\n  " + name + " ", at);
    ASSERT_NE(line, std::string::npos) << out.text;
    // When this is the last line, `end` is npos and substr takes the rest of the text.
    std::size_t end = out.text.find('\n', line + 1);
    EXPECT_NE(out.text.substr(line, end - line).find(about), std::string::npos);
    at = line + 1;
  }
}

}  // namespace quarn::test
