/*
 * Tests the board command's grammar. A table of inputs must give help or usage errors, and a
 * successful list parse is then converted into the BoardArgs record to check that the optional
 * positional repository is present or absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/board.hpp"
#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn::commands::board {
namespace {

using Kind = ParseOutcome::Kind;

TEST(BoardGrammar, InputsAndRecords) {
  const std::vector<test::ParseCase> cases = {
      {{"board"}, Kind::Usage, "Board operations"},
      {{"board", "--help"}, Kind::Help, "List board columns and their issues"},
      {{"board", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"board", "list", "a/b", "c/d"}, Kind::Usage, "error:"},
      {{"board", "view"}, Kind::Usage, "error:"},
  };
  // list takes its repository only as a positional, so --repo and a second repository are both
  // usage errors.
  test::expect_parse_cases(cases);

  ParseOutcome out = parse_arguments({"board", "list", "acme/web"});
  // ASSERT stops the test here, so the conversion below never runs on a parse that did not
  // succeed.
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(std::get<List>(BoardArgs::from_arg_matches_mut(out.matches).command).repo, "acme/web");
  out = parse_arguments({"board", "list"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  // Without a repository positional, the record's repo reads as empty.
  EXPECT_FALSE(std::get<List>(BoardArgs::from_arg_matches_mut(out.matches).command).repo);
}

}  // namespace
}  // namespace quarn::commands::board
