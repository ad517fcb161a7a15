/*
 * Tests the branch command's grammar. It checks help and usage outcomes, then checks that a parsed
 * list command carries its positional repository into the BranchArgs record.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/branch.hpp"
#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn::commands::branch {
namespace {

using Kind = ParseOutcome::Kind;

TEST(BranchGrammar, InputsAndRecords) {
  const std::vector<test::ParseCase> cases = {
      {{"branch"}, Kind::Usage, "Branch operations"},
      {{"branch", "--help"}, Kind::Help, "List branches"},
      {{"branch", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"branch", "list", "a/b", "c/d"}, Kind::Usage, "error:"},
  };
  test::expect_parse_cases(cases);

  ParseOutcome out = parse_arguments({"branch", "list", "acme/web"});
  // ASSERT keeps the conversion from running after a parse that did not succeed.
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(std::get<List>(BranchArgs::from_arg_matches_mut(out.matches).command).repo, "acme/web");
}

}  // namespace
}  // namespace quarn::commands::branch
