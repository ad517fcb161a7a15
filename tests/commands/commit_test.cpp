/*
 * Checks the `commit` group: how its arguments parse, the List record built from the matches, and
 * two display helpers. short_oid shortens a commit id, and first_line takes a message's subject
 * line.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/commit.hpp"
#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn::commands::commit {
namespace {

using Kind = ParseOutcome::Kind;

TEST(CommitGrammar, InputsAndRecords) {
  const std::vector<test::ParseCase> cases = {
      {{"commit"}, Kind::Usage, "Commit operations"},
      {{"commit", "list", "--help"}, Kind::Help, "Branch or ref to list commits from"},
      {{"commit", "list", "--help"}, Kind::Help, "--limit LIMIT"},
      {{"commit", "list", "--limit", "-1"}, Kind::Usage, "error:"},
      {{"commit", "list", "--limit", "ten"}, Kind::Usage, "error:"},
      {{"commit", "list", "--limit", "4294967296"}, Kind::Usage, "error:"},
      {{"commit", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
  };
  test::expect_parse_cases(cases);

  // With no arguments, List has no repository, ref `HEAD` and limit 20, all supplied as defaults
  // by the grammar.
  ParseOutcome out = parse_arguments({"commit", "list"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  auto list = std::get<List>(CommitArgs::from_arg_matches_mut(out.matches).command);
  EXPECT_FALSE(list.repo);
  EXPECT_EQ(list.ref_name, "HEAD");
  EXPECT_EQ(list.limit, 20u);

  // A ref containing a space and a slash passes through unchanged, and limit 0 is kept instead of
  // falling back to 20. Because `out` and `list` are reused, each parse is checked before its
  // matches are read.
  out = parse_arguments({"commit", "list", "acme/web", "--ref-name", "a b/c", "--limit", "0"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  list = std::get<List>(CommitArgs::from_arg_matches_mut(out.matches).command);
  EXPECT_EQ(list.repo, "acme/web");
  EXPECT_EQ(list.ref_name, "a b/c");
  EXPECT_EQ(list.limit, 0u);
}

TEST(CommitCells, ShortIdAndFirstLine) {
  EXPECT_EQ(short_oid(std::nullopt), "?");
  EXPECT_EQ(short_oid(""), "");
  EXPECT_EQ(short_oid("abcde"), "abcde");
  EXPECT_EQ(short_oid("0123456789abcdef0123456789abcdef01234567"), "01234567");
  // Eight bytes would end inside the "é" (bytes 8 and 9): the cut falls before it.
  EXPECT_EQ(short_oid("abcdefg\xc3\xa9xyz"), "abcdefg");

  struct Line {
    std::string message;
    std::string first;
  };
  // first_line cuts at the first `\n` and drops a `\r` only when it sits directly before that
  // newline. A lone `\r` in the middle (`a\rb`) or at the end of a message with no newline is
  // kept, and a message starting with a newline gives the empty subject.
  const std::vector<Line> lines = {
      {"subject\r\nbody", "subject"}, {"subject\nbody\n", "subject"}, {"whole", "whole"},
      {"\nbody", ""},                 {"", ""},                       {"a\rb\nc", "a\rb"},
      {"trailing cr\r", "trailing cr\r"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.message);
    EXPECT_EQ(first_line(l.message), l.first);
  }
}

}  // namespace
}  // namespace quarn::commands::commit
