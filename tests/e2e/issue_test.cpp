// `quarn issue ...` run as a user would run it: the built program with its own
// home folder against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// The header order that every issue-list table below is rendered with through `table`.
const std::vector<std::string> kIssueColumns = {"#", "TITLE", "STATE", "AUTHOR", "LABELS"};

TEST(IssueList, ShowsTheIssuesOfTheReply) {
  const std::string get = "GET /api/v1/acme/web/issues";
  const std::string target = "/api/v1/acme/web/issues?state=open&per_page=30";
  // Two records: the first has one label without a name, which is left out of the joined "backend,
  // ui"; the second is an empty object, which renders as number 0, an empty title, state "?" and
  // no author or labels.
  const std::string two =
      R"([{"number":1,"title":"Crash on start","state":"closed","author":{"username":"ann"},)"
      R"("labels":[{"color":"f00"},{"name":"backend","color":"0f0"},{"name":"ui"}]},{}])";
  // Shared by the first three cases: the table must be the same whichever reply shape holds the
  // records.
  const std::string two_table =
      table(kIssueColumns,
            {{"#1", "Crash on start", "closed", "ann", "backend, ui"}, {"#0", "", "?", "", ""}});
  // The cases accept the list under "issues", under "data", or as the whole reply, and use
  // "issues" when both keys exist, as the first case shows by passing an empty "data" beside it.
  const std::vector<Case> cases = {
      {.name = "own member",
       .args = {"issue", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"issues":)" + two + R"(,"data":[]})"),
       .target = target,
       .out = header("Issues (acme/web) \u2014 open") + two_table},
      {.name = "data member, state and limit as typed",
       .args = {"issue", "list", "acme/web", "--state", "all", "--limit", "5"},
       .route = get,
       .reply = Reply::json(200, R"({"data":)" + two + "}"),
       .target = "/api/v1/acme/web/issues?state=all&per_page=5",
       .out = header("Issues (acme/web) \u2014 all") + two_table},
      {.name = "the whole reply, any state text form-encoded",
       .args = {"issue", "list", "acme/web", "--state", "in review&x"},
       .route = get,
       .reply = Reply::json(200, two),
       .target = "/api/v1/acme/web/issues?state=in+review%26x&per_page=30",
       .out = header("Issues (acme/web) \u2014 in review&x") + two_table},
      {.name = "labels absent or without names",
       .args = {"issue", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(
           200,
           R"({"issues":[{"number":2,"labels":[]},[3,"t","open",null,null,["bo"],[["x",null]]]]})"),
       .target = target,
       .out = header("Issues (acme/web) \u2014 open") +
              table(kIssueColumns, {{"#2", "", "?", "", ""}, {"#3", "t", "open", "bo", "x"}})},
      {.name = "empty list",
       .args = {"issue", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"issues":[]})"),
       .target = target,
       .out = header("Issues (acme/web) \u2014 open") + "  (none)\n"},
      {.name = "one record that does not decode empties the list",
       .args = {"issue", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"issues":[{"number":1},{"number":1.5}]})"),
       .target = target,
       .out = header("Issues (acme/web) \u2014 open") + "  (none)\n",
       .err = unreadable("invalid type: floating point `1.5`, expected u32")},
      {.name = "a negative number",
       .args = {"issue", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{"number":-1}])"),
       .target = target,
       .out = header("Issues (acme/web) \u2014 open") + "  (none)\n",
       .err = unreadable("invalid value: integer `-1`, expected u32")},
      {.name = "a present own member is not passed over for data",
       .args = {"issue", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"issues":{"n":1},"data":[{"number":1}]})"),
       .target = target,
       .out = header("Issues (acme/web) \u2014 open") + "  (none)\n",
       .err = unreadable("invalid type: map, expected a sequence")},
      {.name = "each part of the repository one path segment",
       .args = {"issue", "list", "ac me/web/x?y"},
       .route = "GET /api/v1/ac%20me/web%2Fx%3Fy/issues",
       .reply = Reply::json(200, "[]"),
       .target = "/api/v1/ac%20me/web%2Fx%3Fy/issues?state=open&per_page=30",
       .out = header("Issues (ac me/web/x?y) \u2014 open") + "  (none)\n"},
      {.name = "the default repository",
       .args = {"issue", "list"},
       .route = get,
       .reply = Reply::json(200, "[]"),
       .target = target,
       .out = header("Issues (acme/web) \u2014 open") + "  (none)\n",
       .default_repo = "acme/web"},
      {.name = "reply outside 2xx",
       .args = {"issue", "list", "acme/web"},
       .route = get,
       .reply = Reply::text(404, "no such repository"),
       .target = target,
       .err = "Error: API error (404): no such repository\n",
       .status = 1},
      {.name = "malformed REPO",
       .args = {"issue", "list", "acme"},
       .err = "Error: config I/O error: invalid repo format 'acme' \u2014 expected 'org/repo'\n",
       .status = 1},
      {.name = "not logged in beats a malformed REPO",
       .args = {"issue", "list", "acme"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  // A record that does not decode, such as a fractional or negative number, gives an empty list,
  // "(none)" and the decoder's message through `unreadable`, and does not fail the command.
  run_cases(cases);
}

// The working copy's origin remote wins over the configured default repository; the scp-style
// remote is read as org and repository with ".git" removed.
TEST(IssueList, FindsTheRepositoryFromTheGitRemote) {
  run_cases({{.name = "origin remote",
              .args = {"issue", "list"},
              .route = "GET /api/v1/acme/widgets/issues",
              .reply = Reply::json(200, "[]"),
              .target = "/api/v1/acme/widgets/issues?state=open&per_page=30",
              .out = header("Issues (acme/widgets) \u2014 open") + "  (none)\n",
              .default_repo = "other/default",
              .cwd = [](const CliEnv& env) {
                // The cwd hook runs the command inside a fresh git working copy that has this
                // origin remote.
                return env.make_git_repo("wc", "git@forge.example.com:acme/widgets.git");
              }}});
}

// Each case reads from the same path; the argument 7 is used for the path and as the header's
// number when the reply has none.
TEST(IssueView, ShowsOneIssue) {
  const std::string get = "GET /api/v1/acme/web/issues/7";
  const std::string target = "/api/v1/acme/web/issues/7";
  const std::string full =
      R"({"number":7,"title":"Crash","state":"open","body":"Line 1\nLine 2","author":{"username":"ann"},)"
      R"("labels":[{"name":"bug"},{"color":"x"},{"name":"ui"}],"inserted_at":"2024-05-06T07:08:09.123Z"})";
  // Labels without a name are left out; the timestamp loses its fractional seconds and zone, its
  // 'T' becomes a space, and the body follows a blank line.
  const std::string full_out = header("Issue #7 \u2014 Crash") + detail("State", "open") +
                               detail("Author", "ann") + detail("Labels", "bug, ui") +
                               detail("Created", "2024-05-06 07:08:09") + "\nLine 1\nLine 2\n";
  // Unlike the list, a view whose reply fails to decode is an error with status 1, and a present
  // "issue" member is used even when it is null and "data" would decode.
  const std::vector<Case> cases = {
      {.name = "own member",
       .args = {"issue", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"issue":)" + full + "}"),
       .target = target,
       .out = full_out},
      {.name = "the whole reply",
       .args = {"issue", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, full),
       .target = target,
       .out = full_out},
      {.name = "data, the reply's number wins",
       .args = {"issue", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":{"number":9,"title":"T","state":"closed"}})"),
       .target = target,
       .out = header("Issue #9 \u2014 T") + detail("State", "closed")},
      {.name = "no number, no title, empty body, author without name, unnamed labels",
       .args = {"issue", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"body":"","author":{},"labels":[{"color":"f"}]})"),
       .target = target,
       .out = header("Issue #7 \u2014 (untitled)") + detail("State", "?")},
      {.name = "colours when forced",
       .args = {"issue", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"state":"Closed"})"),
       .target = target,
       .out = output::render_header("Issue #7 \u2014 (untitled)", true) +
              output::render_detail("State", output::render_status("Closed", true), true),
       .env = {{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", "1"}}},
      {.name = "a null own member fails although data is good",
       .args = {"issue", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"issue":null,"data":{"number":7}})"),
       .target = target,
       .err = "Error: invalid type: null, expected struct Issue\n",
       .status = 1},
      {.name = "a member of the wrong kind fails",
       .args = {"issue", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"issue":{"title":3}})"),
       .target = target,
       .err = "Error: invalid type: integer `3`, expected a string\n",
       .status = 1},
      {.name = "not logged in",
       .args = {"issue", "view", "7", "--repo", "acme"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

// The request body lists "body" before "title" and carries an empty body when none is typed.
TEST(IssueCreate, PostsAndLinks) {
  const std::string post = "POST /api/v1/acme/web/issues";
  const std::string target = "/api/v1/acme/web/issues";
  const std::string body = R"({"body":"","title":"Crash"})";
  // The issue number is read from the "issue" member first, then "data", then the top level, and 0
  // is used when none is found.
  const std::vector<Case> cases = {
      {.name = "number under the own member",
       .args = {"issue", "create", "--title", "Crash", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"issue":{"number":12},"number":3})"),
       .target = target,
       .body = body,
       .out = ok("Created issue #12: Crash") + "\n  {url}/acme/web/issues/12\n"},
      {.name = "a present number that is not an integer gives 0",
       .args = {"issue", "create", "--title", "Crash", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"issue":{"number":"5"},"data":{"number":3}})"),
       .target = target,
       .body = body,
       .out = ok("Created issue #0: Crash") + "\n  {url}/acme/web/issues/0\n"},
      {.name = "number under data, body as typed",
       .args = {"issue", "create", "--repo", "acme/web", "--title", "T \"q\"", "--body", "a\nb"},
       .route = post,
       .reply = Reply::json(201, R"({"data":{"number":3},"number":4})"),
       .target = target,
       .body = R"({"body":"a\nb","title":"T \"q\""})",
       .out = ok("Created issue #3: T \"q\"") + "\n  {url}/acme/web/issues/3\n"},
      {.name = "top-level number",
       .args = {"issue", "create", "--title", "Crash", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"number":4})"),
       .target = target,
       .body = body,
       .out = ok("Created issue #4: Crash") + "\n  {url}/acme/web/issues/4\n"},
      {.name = "no number at all",
       .args = {"issue", "create", "--title", "Crash", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"([])"),
       .target = target,
       .body = body,
       .out = ok("Created issue #0: Crash") + "\n  {url}/acme/web/issues/0\n"},
      {.name = "trailing slashes of the server URL stay out of the link",
       .args = {"issue", "create", "--title", "Crash", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"number":4})"),
       .target = target,
       .body = body,
       .out = ok("Created issue #4: Crash") + "\n  {url}/acme/web/issues/4\n",
       .url_suffix = "//"},
      {.name = "the environment's server URL",
       .args = {"issue", "create", "--title", "Crash", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"number":4})"),
       .target = target,
       .body = body,
       .out = ok("Created issue #4: Crash") + "\n  {url}/acme/web/issues/4\n",
       .url_suffix = "/unused",
       .env = {{"QUARN_SERVER_URL", "{url}/"}}},
      {.name = "link parts encoded like the request",
       .args = {"issue", "create", "--title", "Crash", "--repo", "ac me/web"},
       .route = "POST /api/v1/ac%20me/web/issues",
       .reply = Reply::json(201, R"({"number":4})"),
       .target = "/api/v1/ac%20me/web/issues",
       .body = body,
       .out = ok("Created issue #4: Crash") + "\n  {url}/ac%20me/web/issues/4\n"},
      {.name = "refused",
       .args = {"issue", "create", "--title", "Crash", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::text(422, "title taken"),
       .target = target,
       .body = body,
       .err = "Error: API error (422): title taken\n",
       .status = 1},
  };
  run_cases(cases);
}

// Close and reopen both send a PATCH with only the new state; an empty 204 reply, a plain-text
// reply and a JSON reply all count as success.
TEST(IssueState, CloseReopenAndEdit) {
  const std::string patch = "PATCH /api/v1/acme/web/issues/5";
  const std::string target = "/api/v1/acme/web/issues/5";
  // Edit without title or body prints a warning and sends no request, but login and repository
  // format are still checked first, as the two cases after it show.
  const std::vector<Case> cases = {
      {.name = "close, answered without a body",
       .args = {"issue", "close", "5", "--repo", "acme/web"},
       .route = patch,
       .reply = Reply::empty(204),
       .target = target,
       .body = R"({"state":"closed"})",
       .out = ok("Closed issue #5")},
      {.name = "close, answered with text",
       .args = {"issue", "close", "5", "--repo", "acme/web"},
       .route = patch,
       .reply = Reply::text(200, "closed"),
       .target = target,
       .body = R"({"state":"closed"})",
       .out = ok("Closed issue #5")},
      {.name = "reopen",
       .args = {"issue", "reopen", "5", "--repo", "acme/web"},
       .route = patch,
       .reply = Reply::json(200, R"({"issue":{}})"),
       .target = target,
       .body = R"({"state":"open"})",
       .out = ok("Reopened issue #5")},
      {.name = "close refused",
       .args = {"issue", "close", "5", "--repo", "acme/web"},
       .route = patch,
       .reply = Reply::text(404, "not found"),
       .target = target,
       .body = R"({"state":"closed"})",
       .err = "Error: API error (404): not found\n",
       .status = 1},
      {.name = "edit with nothing to update",
       .args = {"issue", "edit", "5", "--repo", "acme/web"},
       .err = warn("Nothing to update \u2014 specify --title or --body")},
      {.name = "edit with nothing to update, not logged in",
       .args = {"issue", "edit", "5", "--repo", "acme/web"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "edit with nothing to update, malformed repository",
       .args = {"issue", "edit", "5", "--repo", "acme"},
       .err = "Error: config I/O error: invalid repo format 'acme' \u2014 expected 'org/repo'\n",
       .status = 1},
      {.name = "edit an empty body",
       .args = {"issue", "edit", "5", "--repo", "acme/web", "--body", ""},
       .route = patch,
       .reply = Reply::empty(204),
       .target = target,
       .body = R"({"body":""})",
       .out = ok("Updated issue #5")},
      {.name = "edit both",
       .args = {"issue", "edit", "5", "--title", "New", "--body", "B", "--repo", "acme/web"},
       .route = patch,
       .reply = Reply::json(200, "{}"),
       .target = target,
       .body = R"({"body":"B","title":"New"})",
       .out = ok("Updated issue #5")},
  };
  run_cases(cases);
}

// Adding a comment sends its body verbatim, trailing newline included.
TEST(IssueComments, AddAndList) {
  const std::string path = "/api/v1/acme/web/issues/4/comments";
  const std::string head = header("Comments on issue #4");
  // Only the author's email is shown: a record with a username and no email still shows "unknown",
  // and a missing or wrongly typed date or body prints as empty.
  const std::vector<Case> cases = {
      {.name = "add, answered without a body",
       .args = {"issue", "comment", "4", "--body", "Looks good\n", "--repo", "acme/web"},
       .route = "POST " + path,
       .reply = Reply::empty(201),
       .target = path,
       .body = R"({"body":"Looks good\n"})",
       .out = ok("Added comment to issue #4")},
      {.name = "list with fallbacks",
       .args = {"issue", "comments", "4", "--repo", "acme/web"},
       .route = "GET " + path,
       .reply = Reply::json(200, R"({"comments":[
            {"author":{"email":"ann@x"},"inserted_at":"2024-05-06T07:08:09Z","body":"first\nsecond"},
            {"author":{"username":"bo"}},
            {"author":{"email":3},"inserted_at":5,"body":["x"]},
            "not an object"]})"),
       .target = path,
       .out = head + "\n  ann@x \u2014 2024-05-06 07:08:09\n  first\nsecond\n" +
              "\n  unknown \u2014 \n  \n" + "\n  unknown \u2014 \n  \n" +
              "\n  unknown \u2014 \n  \n"},
      {.name = "empty",
       .args = {"issue", "comments", "4", "--repo", "acme/web"},
       .route = "GET " + path,
       .reply = Reply::json(200, R"({"comments":[]})"),
       .target = path,
       .out = head + "  (no comments)\n"},
      {.name = "no own member: data is not consulted",
       .args = {"issue", "comments", "4", "--repo", "acme/web"},
       .route = "GET " + path,
       .reply = Reply::json(200, R"({"data":[{"body":"x"}]})"),
       .target = path,
       .out = head + "  (no comments)\n",
       .err = unreadable("missing field `comments`")},
      {.name = "a bare array is not consulted",
       .args = {"issue", "comments", "4", "--repo", "acme/web"},
       .route = "GET " + path,
       .reply = Reply::json(200, R"([{"body":"x"}])"),
       .target = path,
       .out = head + "  (no comments)\n",
       .err = unreadable("missing field `comments`")},
      {.name = "own member of another kind",
       .args = {"issue", "comments", "4", "--repo", "acme/web"},
       .route = "GET " + path,
       .reply = Reply::json(200, R"({"comments":{"body":"x"}})"),
       .target = path,
       .out = head + "  (no comments)\n",
       .err = unreadable("invalid type: map, expected a sequence")},
  };
  run_cases(cases);
}

TEST(IssueMilestones, ListAndCreate) {
  const std::string path = "/api/v1/acme/web/milestones";
  const std::vector<std::string> columns = {"TITLE", "STATE", "PROGRESS", "%", "DUE"};
  // PROGRESS is closed over closed plus open; the percentage is rounded down, so 99.9 gives 99 and
  // 66.7 gives 66.
  const std::vector<Case> cases = {
      {.name = "cells and their fallbacks",
       .args = {"issue", "milestones", "acme/web"},
       .route = "GET " + path,
       .reply = Reply::json(200, R"({"milestones":[
            {"title":"v1","state":"open","closed_issues":3,"open_issues":1,"progress_percent":99.9,
             "due_date":"2025-01-31T00:00:00Z"},
            {"progress_percent":250},
            {"progress_percent":"50","state":7,"title":null},
            {"progress_percent":-3,"closed_issues":-1,"open_issues":2},
            {"title":"","progress_percent":66.7,"due_date":""},
            {"progress_percent":1e12,"closed_issues":18446744073709551615,"open_issues":0},
            {"closed_issues":2.0,"open_issues":"1"}]})"),
       .target = path,
       .out = header("Milestones (acme/web)") +
              table(columns,
                    {{"v1", "open", "3/4", "99%", "2025-01-31T00:00:00Z"},
                     {"?", "", "0/0", "250%", "none"},
                     {"?", "", "0/0", "0%", "none"},
                     {"?", "", "0/2", "0%", "none"},
                     {"", "", "0/0", "66%", ""},
                     {"?", "", "18446744073709551615/18446744073709551615", "4294967295%", "none"},
                     {"?", "", "0/0", "0%", "none"}})},
      {.name = "a bare array is not consulted",
       .args = {"issue", "milestones", "acme/web"},
       .route = "GET " + path,
       .reply = Reply::json(200, R"([{"title":"v1"}])"),
       .target = path,
       .out = header("Milestones (acme/web)") + "  (none)\n",
       .err = unreadable("missing field `milestones`")},
      {.name = "own member of another kind",
       .args = {"issue", "milestones", "acme/web"},
       .route = "GET " + path,
       .reply = Reply::json(200, R"({"milestones":"v1"})"),
       .target = path,
       .out = header("Milestones (acme/web)") + "  (none)\n",
       .err = unreadable("invalid type: string \"v1\", expected a sequence")},
      {.name = "create with the title only",
       .args = {"issue", "create-milestone", "--title", "Release", "--repo", "acme/web"},
       .route = "POST " + path,
       .reply = Reply::empty(204),
       .target = path,
       .body = R"({"title":"Release"})",
       .out = ok("Created milestone 'Release'")},
      {.name = "create with an empty description and a due date as typed",
       .args = {"issue", "create-milestone", "--title", "Release", "--description", "",
                "--due-date", "next week", "--repo", "acme/web"},
       .route = "POST " + path,
       .reply = Reply::json(201, R"({"milestone":{}})"),
       .target = path,
       .body = R"({"description":"","due_date":"next week","title":"Release"})",
       .out = ok("Created milestone 'Release'")},
  };
  run_cases(cases);
}

// Assign sends the user id as a JSON string; unassign appends it to the path as one encoded
// segment.
TEST(IssueAssignees, AssignAndUnassign) {
  const std::string path = "/api/v1/acme/web/issues/3/assignees";
  const std::vector<Case> cases = {
      {.name = "assign sends the user id as text",
       .args = {"issue", "assign", "3", "--user-id", "42", "--repo", "acme/web"},
       .route = "POST " + path,
       .reply = Reply::text(201, "ok"),
       .target = path,
       .body = R"({"user_id":"42"})",
       .out = ok("Assigned user to issue #3")},
      {.name = "unassign",
       .args = {"issue", "unassign", "3", "--user-id", "42", "--repo", "acme/web"},
       .route = "DELETE " + path + "/42",
       .reply = Reply::empty(204),
       .target = path + "/42",
       .out = ok("Unassigned user from issue #3")},
      {.name = "unassign with a JSON reply",
       .args = {"issue", "unassign", "3", "--user-id", "42", "--repo", "acme/web"},
       .route = "DELETE " + path + "/42",
       .reply = Reply::json(200, R"({"ok":true})"),
       .target = path + "/42",
       .out = ok("Unassigned user from issue #3")},
      {.name = "a user id is one path segment",
       .args = {"issue", "unassign", "3", "--user-id", "../7?x", "--repo", "acme/web"},
       .route = "DELETE " + path + "/..%2F7%3Fx",
       .reply = Reply::empty(204),
       .target = path + "/..%2F7%3Fx",
       .out = ok("Unassigned user from issue #3")},
      {.name = "a user id that cannot be a path segment",
       .args = {"issue", "unassign", "3", "--user-id", "..", "--repo", "acme/web"},
       .err = "Error: invalid value '..' in request path\n",
       .status = 1},
      {.name = "unassign refused",
       .args = {"issue", "unassign", "3", "--user-id", "42", "--repo", "acme/web"},
       .route = "DELETE " + path + "/42",
       .reply = Reply::text(403, "forbidden"),
       .target = path + "/42",
       .err = "Error: API error (403): forbidden\n",
       .status = 1},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
