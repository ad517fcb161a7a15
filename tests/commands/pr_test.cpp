/*
 * Tests the pr command-line grammar and two pr helpers. Grammar rows run parse_arguments and, for
 * Run outcomes, build a PrCommand with from_arg_matches_mut and compare it with the expected
 * record. Help rows search the rendered text for fragments. The second namespace tests
 * review_verb, which maps a review action to the wording of a message, and first_line, which cuts
 * a body at its first line break.
 */
#include "commands/pr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn {
namespace {

using namespace commands::pr;
using Kind = ParseOutcome::Kind;

using test::shown;

TEST(PrGrammar, EverySubcommandBuildsItsRecord) {
  struct Case {
    std::vector<std::string> args;
    PrCommand expected;
  };
  const std::vector<Case> cases = {
      {{"pr", "list"}, List{std::nullopt, "open", 30}},
      {{"pr", "list", "a/b", "--state", "all", "--limit", "5"}, List{"a/b", "all", 5}},
      {{"pr", "view", "7"}, View{7, std::nullopt}},
      {{"pr", "create", "--title", "T", "--base", "main"},
       Create{std::nullopt, "T", "", "main", std::nullopt}},
      {{"pr", "create", "--title", "T", "--base", "main", "--head", "", "--body", "B", "--repo",
        "a/b"},
       Create{"a/b", "T", "B", "main", ""}},
      {{"pr", "close", "3"}, Close{3, std::nullopt}},
      {{"pr", "reopen", "3", "--repo", "a/b"}, Reopen{3, "a/b"}},
      {{"pr", "merge", "3"}, Merge{3, std::nullopt, "merge_commit"}},
      {{"pr", "merge", "3", "--strategy", "squash"}, Merge{3, std::nullopt, "squash"}},
      {{"pr", "review", "5", "--action", "Approve"}, Review{5, "Approve", "", std::nullopt}},
      {{"pr", "review", "5", "--action", "comment", "--body", "b", "--repo", "a/b"},
       Review{5, "comment", "b", "a/b"}},
      {{"pr", "reviews", "5"}, Reviews{5, std::nullopt}},
      {{"pr", "comment", "7", "--file", "src/app", "--line", "0", "--body", "x"},
       CommentCode{7, "src/app", 0, "x", std::nullopt}},
  };
  // The loop has the same shape as the issue grammar test. A failed parse stops the test before a
  // record is built, and the args trace names the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(c.args);
    ASSERT_EQ(out.kind, Kind::Run) << out.text;
    EXPECT_EQ(PrArgs::from_arg_matches_mut(out.matches).command, c.expected);
  }
}

// Create needs both --title and --base, and review needs --action. Comment needs --file, --line
// and --body, and "--line -1" is refused. A non-numeric merge number is a usage error.
TEST(PrGrammar, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"pr"},
      {"pr", "list", "--limit", "x"},
      {"pr", "view"},
      {"pr", "create", "--title", "T"},
      {"pr", "create", "--base", "main"},
      {"pr", "review", "5"},
      {"pr", "comment", "7", "--file", "f", "--line", "-1", "--body", "x"},
      {"pr", "comment", "7", "--file", "f", "--body", "x"},
      {"pr", "comment", "7", "--line", "1", "--body", "x"},
      {"pr", "comment", "7", "--file", "f", "--line", "1"},
      {"pr", "merge", "x"},
      {"pr", "frob"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(shown(args));
    EXPECT_EQ(parse_arguments(args).kind, Kind::Usage);
  }
}

// The help lists nine pairs in this order. "comment" here means an inline code comment, as
// distinct from "reviews".
TEST(PrGrammar, HelpListsTheNineSubcommandsInOrder) {
  test::expect_subcommands_in_order({"pr", "--help"}, {
      {"list", "List pull requests"},
      {"view", "View a pull request"},
      {"create", "Create a pull request"},
      {"close", "Close a pull request"},
      {"reopen", "Reopen a closed pull request"},
      {"merge", "Merge a pull request"},
      {"review", "Submit a review on a pull request"},
      {"reviews", "List reviews on a pull request"},
      {"comment", "Add an inline comment on a pull request"},
  });
}

// Pr list help names "merged" as a state in addition to open, closed and all. Merge and review
// help list their allowed words only as text.
TEST(PrGrammar, SubcommandHelpShowsValueNamesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  };
  const std::vector<Case> cases = {
      {{"pr", "list", "--help"},
       {"Filter by state: open, closed, merged, all", "--limit LIMIT", "Maximum results"}},
      {{"pr", "create", "--help"},
       {"--title TITLE", "PR title", "PR body/description", "--base BASE", "Base branch",
        "--head HEAD", "Head branch (defaults to current branch)"}},
      {{"pr", "merge", "--help"},
       {"NUMBER", "PR number", "--strategy STRATEGY",
        "Merge strategy: merge_commit, squash, rebase"}},
      {{"pr", "review", "--help"},
       {"--action ACTION", "Review action: approve, request_changes, comment",
        "Review body/comment"}},
      {{"pr", "comment", "--help"},
       {"--file FILE", "File path to comment on", "--line LINE", "Line number", "Comment body"}},
  };
  // Fragments are checked one at a time by substring search, so their order is not checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(c.args);
    ASSERT_EQ(out.kind, Kind::Help);
    for (const auto& f : c.fragments) EXPECT_NE(out.text.find(f), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace quarn

namespace quarn::commands::pr {
namespace {

// Matching is exact. Only the lowercase "approve" and "approved" give "Approved", and only
// "request_changes" and "changes_requested" give "Requested changes on". Any other text, including
// "Approve", "APPROVED", " approve" and the empty string, falls through to "Commented on".
TEST(PrReview, VerbIsChosenByExactAction) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"approve", "Approved"},
      {"approved", "Approved"},
      {"request_changes", "Requested changes on"},
      {"changes_requested", "Requested changes on"},
      {"comment", "Commented on"},
      {"Approve", "Commented on"},
      {"APPROVED", "Commented on"},
      {" approve", "Commented on"},
      {"", "Commented on"},
  };
  for (const auto& [action, verb] : cases) {
    SCOPED_TRACE(action);
    // The result is wrapped in std::string so it can be compared by content.
    EXPECT_EQ(std::string(review_verb(action)), verb);
  }
}

// Only "\n" ends a line. A "\r" directly before that "\n" is dropped, so "one\r\ntwo" gives "one".
// A lone "\r" is kept, so "one\r" stays whole and "a\rb\nc" gives "a\rb". A leading break gives an
// empty line.
TEST(PrReview, FirstLineOfABody) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"one", "one"}, {"one\ntwo", "one"}, {"one\r\ntwo", "one"},
      {"one\r", "one\r"}, {"\nrest", ""}, {"\r\nrest", ""},    {"a\rb\nc", "a\rb"},
  };
  for (const auto& [text, first] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(first_line(text), first);
  }
}

}  // namespace
}  // namespace quarn::commands::pr
