#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/branch.hpp"
#include "commands/mod.hpp"

namespace quarn::commands::branch {
namespace {

using Kind = ParseOutcome::Kind;

TEST(BranchGrammar, InputsAndRecords) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {{"branch"}, Kind::Usage, "Branch operations"},
      {{"branch", "--help"}, Kind::Help, "List branches"},
      {{"branch", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"branch", "list", "a/b", "c/d"}, Kind::Usage, "error:"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    ParseOutcome out = parse_arguments(c.args);
    EXPECT_EQ(out.kind, c.kind) << out.text;
    EXPECT_NE(out.text.find(c.contains), std::string::npos) << out.text;
  }

  ParseOutcome out = parse_arguments({"branch", "list", "acme/web"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(std::get<List>(BranchArgs::from_arg_matches_mut(out.matches).command).repo, "acme/web");
}

}  // namespace
}  // namespace quarn::commands::branch
