/*
 * Tests the issue command-line grammar by running argument vectors through parse_arguments and
 * checking the ParseOutcome kind. For a Run outcome, the matches are turned into IssueArgs with
 * from_arg_matches_mut, and the resulting IssueCommand variant is compared with an expected
 * record. Help outcomes are checked by searching the rendered text for fragments. Usage outcomes
 * are checked by kind alone. Subcommand ordering in the group help is checked through the shared
 * grammar_cases helper.
 */
#include "commands/issue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn {
namespace {

using namespace commands::issue;
using Kind = ParseOutcome::Kind;

using test::shown;

// Each row pins defaults and edge values. A bare list gives state "open" and limit 30. "--state
// whatever" is stored unchanged, so state is not checked at parse time. An issue number of
// 4294967295 is accepted, while 4294967296 is refused in UsageErrors. Create fills body with ""
// when it is omitted. For edit, "--body ''" yields a present empty string, which differs from an
// absent body. Unassign keeps "a/b" as a user id, so that value is free text.
TEST(IssueGrammar, EverySubcommandBuildsItsRecord) {
  struct Case {
    std::vector<std::string> args;
    IssueCommand expected;
  };
  const std::vector<Case> cases = {
      {{"issue", "list"}, List{std::nullopt, "open", 30}},
      {{"issue", "list", "acme/web", "--state", "all", "--limit", "5"}, List{"acme/web", "all", 5}},
      {{"issue", "list", "--state", "whatever"}, List{std::nullopt, "whatever", 30}},
      {{"issue", "view", "7"}, View{7, std::nullopt}},
      {{"issue", "view", "4294967295", "--repo", "a/b"}, View{4294967295u, "a/b"}},
      {{"issue", "create", "--title", "T"}, Create{std::nullopt, "T", ""}},
      {{"issue", "create", "--title", "T", "--body", "B", "--repo", "a/b"},
       Create{"a/b", "T", "B"}},
      {{"issue", "close", "5"}, Close{5, std::nullopt}},
      {{"issue", "reopen", "5", "--repo", "a/b"}, Reopen{5, "a/b"}},
      {{"issue", "edit", "5"}, Edit{5, std::nullopt, std::nullopt, std::nullopt}},
      {{"issue", "edit", "5", "--body", ""}, Edit{5, std::nullopt, std::nullopt, ""}},
      {{"issue", "edit", "5", "--title", "N", "--repo", "a/b"}, Edit{5, "a/b", "N", std::nullopt}},
      {{"issue", "comment", "3", "--body", "hi"}, Comment{3, "hi", std::nullopt}},
      {{"issue", "comments", "3"}, Comments{3, std::nullopt}},
      {{"issue", "milestones"}, Milestones{std::nullopt}},
      {{"issue", "milestones", "a/b"}, Milestones{"a/b"}},
      {{"issue", "create-milestone", "--title", "R"},
       CreateMilestone{"R", std::nullopt, std::nullopt, std::nullopt}},
      {{"issue", "create-milestone", "--title", "R", "--description", "", "--due-date", "soon"},
       CreateMilestone{"R", "", "soon", std::nullopt}},
      {{"issue", "assign", "3", "--user-id", "42"}, Assign{3, "42", std::nullopt}},
      {{"issue", "unassign", "3", "--user-id", "a/b", "--repo", "o/r"}, Unassign{3, "a/b", "o/r"}},
  };
  // SCOPED_TRACE tags any failure with the rendered argument list, so a failing row can be
  // identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(c.args);
    // ASSERT_EQ leaves the whole test at the first row that does not parse, and it prints the
    // parser's text. Records are therefore never built from a failed parse.
    ASSERT_EQ(out.kind, Kind::Run) << out.text;
    // The comparison relies on operator== over the IssueCommand variant, so both the alternative
    // and every field must match.
    EXPECT_EQ(IssueArgs::from_arg_matches_mut(out.matches).command, c.expected);
  }
}

// The refusals cover several causes. These include a missing subcommand or positional, a
// non-numeric or negative limit, and a number above 4294967295. Others are a required option left
// out (--title, --body, --user-id), an option that the subcommand does not take (close with
// --title), and an unknown subcommand.
TEST(IssueGrammar, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"issue"},
      {"issue", "list", "--limit", "x"},
      {"issue", "list", "--limit", "-1"},
      {"issue", "view"},
      {"issue", "view", "x"},
      {"issue", "view", "4294967296"},
      {"issue", "create"},
      {"issue", "close", "5", "--title", "x"},
      {"issue", "comment", "5"},
      {"issue", "create-milestone"},
      {"issue", "assign", "3"},
      {"issue", "unassign", "3"},
      {"issue", "frob"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(shown(args));
    // Only the kind is checked here, not the wording of the error.
    EXPECT_EQ(parse_arguments(args).kind, Kind::Usage);
  }
}

// The help of the group is expected to show these twelve name and description pairs in exactly
// this order.
TEST(IssueGrammar, HelpListsTheTwelveSubcommandsInOrder) {
  test::expect_subcommands_in_order({"issue", "--help"}, {
      {"list", "List issues"},
      {"view", "View an issue"},
      {"create", "Create an issue"},
      {"close", "Close an issue"},
      {"reopen", "Reopen a closed issue"},
      {"edit", "Edit an issue's title or body"},
      {"comment", "Add a comment to an issue"},
      {"comments", "List comments on an issue"},
      {"milestones", "List milestones"},
      {"create-milestone", "Create a milestone"},
      {"assign", "Assign a user to an issue"},
      {"unassign", "Remove an assignee from an issue"},
  });
}

// Option value names appear in upper case after the flag, as in "--state STATE". Positionals
// appear by name alone, as in "REPO" and "NUMBER".
TEST(IssueGrammar, SubcommandHelpShowsValueNamesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  };
  const std::vector<Case> cases = {
      {{"issue", "list", "--help"},
       {"REPO", "Repository (org/repo)", "--state STATE", "Filter by state: open, closed, all",
        "--limit LIMIT", "Maximum results"}},
      {{"issue", "create", "--help"},
       {"--repo REPO", "--title TITLE", "Issue title", "--body BODY", "Issue body/description"}},
      {{"issue", "edit", "--help"}, {"NUMBER", "Issue number", "New title", "New body"}},
      {{"issue", "create-milestone", "--help"},
       {"Milestone title", "--description DESCRIPTION", "--due-date DUE_DATE",
        "Due date (YYYY-MM-DD)"}},
      {{"issue", "assign", "--help"}, {"--user-id USER_ID", "User ID to assign"}},
      {{"issue", "unassign", "--help"}, {"User ID to remove"}},
      {{"issue", "comment", "--help"}, {"Comment body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(c.args);
    ASSERT_EQ(out.kind, Kind::Help);
    // Each fragment is searched on its own, so their relative order is not checked. A missing
    // fragment is printed next to the failure.
    for (const auto& f : c.fragments) EXPECT_NE(out.text.find(f), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace quarn
