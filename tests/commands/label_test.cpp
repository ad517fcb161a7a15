/*
 * Tests the label grammar in two ways. A table of rows (arguments, expected outcome kind, expected
 * output substring) is handed to expect_parse_cases. The parsed helper runs the parser and builds
 * a LabelCommand from the matches. Record tests then pull out one alternative with std::get, so a
 * wrong alternative throws and fails the test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/label.hpp"
#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn::commands::label {
namespace {

using Kind = ParseOutcome::Kind;

using test::shown;

// The check uses EXPECT, so a non-Run outcome is reported with the parser's text but the function
// still returns the command built from the matches.
LabelCommand parsed(const std::vector<std::string>& args) {
  ParseOutcome out = parse_arguments(args);
  EXPECT_EQ(out.kind, Kind::Run) << out.text;
  return LabelArgs::from_arg_matches_mut(out.matches).command;
}

// Repo is a positional for list but an option for create, add and remove. That is why "list
// --repo" and a trailing "a/b" after create, add and remove are all refused. --issue must be a
// non-negative integer no larger than 4294967295. Giving --name twice is refused. A bare "label"
// is a usage outcome whose text still carries the group description.
TEST(LabelGrammar, RefusedInputs) {
  const std::vector<test::ParseCase> cases = {
      {{"label"}, Kind::Usage, "Label operations"},
      {{"label", "--help"}, Kind::Help, "Remove a label from an issue"},
      {{"label", "create", "--help"}, Kind::Help, "Label color (hex, e.g. \"#ff0000\")"},
      {{"label", "create", "--help"}, Kind::Help, "--description DESCRIPTION"},
      {{"label", "add", "--help"}, Kind::Help, "Issue number"},
      {{"label", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"label", "create", "--name", "bug", "a/b"}, Kind::Usage, "error:"},
      {{"label", "add", "--issue", "1", "--name", "bug", "a/b"}, Kind::Usage, "error:"},
      {{"label", "remove", "--issue", "1", "--name", "bug", "a/b"}, Kind::Usage, "error:"},
      {{"label", "create"}, Kind::Usage, "error:"},
      {{"label", "add", "--name", "bug"}, Kind::Usage, "error:"},
      {{"label", "add", "--issue", "1"}, Kind::Usage, "error:"},
      {{"label", "add", "--issue", "-1", "--name", "bug"}, Kind::Usage, "error:"},
      {{"label", "add", "--issue", "4294967296", "--name", "bug"}, Kind::Usage, "error:"},
      {{"label", "add", "--issue", "one", "--name", "bug"}, Kind::Usage, "error:"},
      {{"label", "remove", "--issue", "1", "--name", "a", "--name", "b"}, Kind::Usage, "error:"},
      {{"label", "frob"}, Kind::Usage, "error:"},
  };
  test::expect_parse_cases(cases);
}

// Values are kept exactly as typed, including surrounding spaces and an empty description, which
// counts as present. Color falls back to "#6b7280" when --color is absent. Issue numbers 0 and
// 4294967295 are the bounds checked.
TEST(LabelGrammar, RecordsCarryTheValuesAsTyped) {
  auto list = std::get<List>(parsed({"label", "list"}));
  EXPECT_FALSE(list.repo);
  list = std::get<List>(parsed({"label", "list", "acme/web"}));
  EXPECT_EQ(list.repo, "acme/web");

  auto create = std::get<Create>(parsed({"label", "create", "--name", "bug"}));
  EXPECT_EQ(create.name, "bug");
  EXPECT_EQ(create.color, "#6b7280");
  EXPECT_FALSE(create.description);
  EXPECT_FALSE(create.repo);
  // Assigning the variable again reuses it for a second parse with every option set.
  create = std::get<Create>(parsed({"label", "create", "--name", " two words ", "--color", "red",
                                    "--description", "", "--repo", "acme/web"}));
  EXPECT_EQ(create.name, " two words ");
  EXPECT_EQ(create.color, "red");
  EXPECT_EQ(create.description, "");
  EXPECT_EQ(create.repo, "acme/web");

  auto add = std::get<Add>(parsed({"label", "add", "--issue", "0", "--name", "bug"}));
  EXPECT_EQ(add.issue, 0u);
  EXPECT_EQ(add.name, "bug");
  EXPECT_FALSE(add.repo);

  auto remove = std::get<Remove>(
      parsed({"label", "remove", "--issue", "4294967295", "--name", "a b", "--repo", "x/y"}));
  EXPECT_EQ(remove.issue, 4294967295u);
  EXPECT_EQ(remove.name, "a b");
  EXPECT_EQ(remove.repo, "x/y");
}

}  // namespace
}  // namespace quarn::commands::label
