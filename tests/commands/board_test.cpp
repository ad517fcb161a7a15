#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/board.hpp"
#include "commands/mod.hpp"

namespace quarn::commands::board {
namespace {

using Kind = ParseOutcome::Kind;

TEST(BoardGrammar, InputsAndRecords) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {{"board"}, Kind::Usage, "Board operations"},
      {{"board", "--help"}, Kind::Help, "List board columns and their issues"},
      {{"board", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"board", "list", "a/b", "c/d"}, Kind::Usage, "error:"},
      {{"board", "view"}, Kind::Usage, "error:"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    ParseOutcome out = parse_arguments(c.args);
    EXPECT_EQ(out.kind, c.kind) << out.text;
    EXPECT_NE(out.text.find(c.contains), std::string::npos) << out.text;
  }

  ParseOutcome out = parse_arguments({"board", "list", "acme/web"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(std::get<List>(BoardArgs::from_arg_matches_mut(out.matches).command).repo, "acme/web");
  out = parse_arguments({"board", "list"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_FALSE(std::get<List>(BoardArgs::from_arg_matches_mut(out.matches).command).repo);
}

}  // namespace
}  // namespace quarn::commands::board
