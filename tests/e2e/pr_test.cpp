// `quarn pr ...` run as a user would run it: the built program with its own
// home folder against a fake forge on 127.0.0.1, with real git working copies
// for the head branch of `pr create`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/git_copies.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// Headings of the pull request table, in the order every expected row gives its cells.
const std::vector<std::string> kPrColumns = {"#", "TITLE", "STATE", "AUTHOR", "BRANCHES"};
// Separator of the branch pair, with the base on the left and the head on the right, as in "main ←
// feature/x". A missing branch shows "?" on its side.
const std::string kArrow = " \u2190 ";

TEST(PrList, ShowsEveryRecordOfTheReply) {
  const std::string get = "GET /api/v1/acme/web/pulls";
  // The list asks for open pull requests, thirty at a time, unless told otherwise. The data-member
  // case shows `--state all --limit 5` becoming state=all&per_page=5 in the query.
  const std::string target = "/api/v1/acme/web/pulls?state=open&per_page=30";
  // Two records: a full one, whose body is not shown, and an empty object. The empty object still
  // gives a row: #0, blank title and author, and "?" for the state and for both branches.
  const std::string two =
      R"([{"number":3,"title":"Add X","state":"merged","author":{"username":"ann"},)"
      R"("base_branch":"main","head_branch":"feature/x","body":"ignored"},{}])";
  const std::string two_table =
      table(kPrColumns, {{"#3", "Add X", "merged", "ann", "main" + kArrow + "feature/x"},
                         {"#0", "", "?", "", "?" + kArrow + "?"}});
  // Eight records that carry only a number, one row each. The reply holds more records than
  // `--limit 5` asks for, yet the expected table keeps all eight, because the limit only goes into
  // the query.
  std::string eight = "[";
  std::vector<std::vector<std::string>> eight_rows;
  for (int i = 1; i <= 8; ++i) {
    eight += (i > 1 ? "," : "") + std::string(R"({"number":)") + std::to_string(i) + "}";
    eight_rows.push_back({"#" + std::to_string(i), "", "?", "", "?" + kArrow + "?"});
  }
  eight += "]";
  // Records come from `pull_requests` when present, even beside a `data` member, then from `data`,
  // then from the whole reply when it is an array. A `pull_requests` member of the wrong kind is
  // not passed over for `data`: the table shows "(none)" and the reason goes to standard error.
  // One record that does not decode, such as an author given as a string, likewise empties the
  // table. A refusal and a missing login each print only the error, with status 1.
  const std::vector<Case> cases = {
      {.name = "own member",
       .args = {"pr", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"pull_requests":)" + two + R"(,"data":[]})"),
       .target = target,
       .out = header("Pull requests (acme/web) \u2014 open") + two_table},
      {.name = "data member: every record shown, not cut to the limit",
       .args = {"pr", "list", "acme/web", "--state", "all", "--limit", "5"},
       .route = get,
       .reply = Reply::json(200, R"({"data":)" + eight + "}"),
       .target = "/api/v1/acme/web/pulls?state=all&per_page=5",
       .out = header("Pull requests (acme/web) \u2014 all") + table(kPrColumns, eight_rows)},
      {.name = "the whole reply",
       .args = {"pr", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, two),
       .target = target,
       .out = header("Pull requests (acme/web) \u2014 open") + two_table},
      {.name = "empty",
       .args = {"pr", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"pull_requests":[]})"),
       .target = target,
       .out = header("Pull requests (acme/web) \u2014 open") + "  (none)\n"},
      {.name = "own member holding an object",
       .args = {"pr", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"pull_requests":{},"data":[{}]})"),
       .target = target,
       .out = header("Pull requests (acme/web) \u2014 open") + "  (none)\n",
       .err = unreadable("invalid type: map, expected a sequence")},
      {.name = "one record that does not decode",
       .args = {"pr", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{},{"author":"ann"}])"),
       .target = target,
       .out = header("Pull requests (acme/web) \u2014 open") + "  (none)\n",
       .err = unreadable("invalid type: string \"ann\", expected struct Author")},
      {.name = "refused",
       .args = {"pr", "list", "acme/web"},
       .route = get,
       .reply = Reply::text(500, ""),
       .target = target,
       .err = "Error: API error (500): \n",
       .status = 1},
      {.name = "not logged in",
       .args = {"pr", "list", "acme/web"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

// View reads `pull_request`, then `data`, then the whole reply. The reply's number wins over the
// typed 7, which is used only when the reply has none. A missing title shows "(untitled)", and a
// missing state or branch shows "?". The creation time "2024-05-06T07:08:09Z" shows as "2024-05-06
// 07:08:09", and the body follows after a blank line.
TEST(PrView, ShowsOnePullRequest) {
  const std::string get = "GET /api/v1/acme/web/pulls/7";
  const std::string target = "/api/v1/acme/web/pulls/7";
  // Unlike list, a record that does not decode fails the command with status 1. A null
  // `pull_request` fails even though `data` holds a good record. Optional lines appear only when
  // their field has a value: an empty body adds no text, and an author without a username adds no
  // Author line.
  const std::vector<Case> cases = {
      {.name = "every field",
       .args = {"pr", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(
           200,
           R"({"pull_request":{"number":7,"title":"Add X","state":"open","base_branch":"main",)"
           R"("head_branch":"feature/x","author":{"username":"ann"},"ci_status":"passed",)"
           R"("inserted_at":"2024-05-06T07:08:09Z","body":"x"}})"),
       .target = target,
       .out = header("PR #7 \u2014 Add X") + detail("State", "open") +
              detail("Branches", "main" + kArrow + "feature/x") + detail("Author", "ann") +
              detail("CI", "passed") + detail("Created", "2024-05-06 07:08:09") + "\nx\n"},
      {.name = "data, the reply's number wins",
       .args = {"pr", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":{"number":9,"title":"T"}})"),
       .target = target,
       .out = header("PR #9 \u2014 T") + detail("State", "?") +
              detail("Branches", "?" + kArrow + "?")},
      {.name = "the whole reply without number and title, empty body, author without name",
       .args = {"pr", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"body":"","author":{},"head_branch":"f"})"),
       .target = target,
       .out = header("PR #7 \u2014 (untitled)") + detail("State", "?") +
              detail("Branches", "?" + kArrow + "f")},
      {.name = "a numeric title fails",
       .args = {"pr", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"pull_request":{"title":5}})"),
       .target = target,
       .err = "Error: invalid type: integer `5`, expected a string\n",
       .status = 1},
      {.name = "a null own member fails although data is good",
       .args = {"pr", "view", "7", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"pull_request":null,"data":{}})"),
       .target = target,
       .err = "Error: invalid type: null, expected struct PullRequest\n",
       .status = 1},
  };
  run_cases(cases);
}

// Without `--head`, the head branch is the current branch of the working copy the command runs in.
// Without `--repo`, the repository comes from that copy's remote, here acme/widgets. A detached
// HEAD or a folder outside git fails with status 1 before any request, while a typed head needs no
// git at all. With PATH pointing nowhere, git cannot start and its OS error is shown. A missing
// login is reported before git is asked.
TEST(PrCreate, PostsAndLinks) {
  const std::string post = "POST /api/v1/acme/web/pulls";
  const std::string target = "/api/v1/acme/web/pulls";
  // The JSON body the create cases expect. Its keys are in alphabetical order, and `body` is the
  // empty string when `--body` is not given.
  const std::string body =
      R"({"base_branch":"main","body":"","head_branch":"feature/x","title":"T"})";
  // The Base and Head lines that follow each success line.
  const std::string lines = detail("Base", "main") + detail("Head", "feature/x");
  // The number shown comes from `pull_request` first, then `data`, then the top level:
  // {"pull_request":{"number":5},"number":1} gives #5. A `pull_request` number that is the string
  // "5" gives #0 instead of falling back to the top-level 3. The link joins the server URL without
  // its trailing slashes, the repository and the number. A 2xx reply that is not JSON still counts
  // as created: #0, no link, and a warning on standard error. An empty `--head` is sent as typed.
  const std::vector<Case> cases = {
      {.name = "head given, number under the own member",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--head", "feature/x", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"pull_request":{"number":5},"number":1})"),
       .target = target,
       .body = body,
       .out = ok("Created PR #5: T") + lines + "\n  {url}/acme/web/pull/5\n"},
      {.name = "an empty head is sent as typed",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--head", "", "--body", "B",
                "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"data":{"number":6}})"),
       .target = target,
       .body = R"({"base_branch":"main","body":"B","head_branch":"","title":"T"})",
       .out = ok("Created PR #6: T") + detail("Base", "main") + detail("Head", "") +
              "\n  {url}/acme/web/pull/6\n"},
      {.name = "a present number that is not an integer gives 0",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--head", "feature/x", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"pull_request":{"number":"5"},"number":3})"),
       .target = target,
       .body = body,
       .out = ok("Created PR #0: T") + lines + "\n  {url}/acme/web/pull/0\n"},
      {.name = "top-level number, trailing slashes of the server URL left out of the link",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--head", "feature/x", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"number":7})"),
       .target = target,
       .body = body,
       .out = ok("Created PR #7: T") + lines + "\n  {url}/acme/web/pull/7\n",
       .url_suffix = "/"},
      {.name = "a 2xx reply that is not JSON: created, number and link unknown",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--head", "feature/x", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::text(201, "<html>created</html>"),
       .target = target,
       .body = body,
       .out = ok("Created PR #0: T") + lines,
       .err = warn("Could not read the server's reply: expected value at line 1 column 1")},
      {.name = "the current branch of the working copy, the repository from its remote",
       .args = {"pr", "create", "--title", "T", "--base", "main"},
       .route = "POST /api/v1/acme/widgets/pulls",
       .reply = Reply::json(201, R"({"number":8})"),
       .target = "/api/v1/acme/widgets/pulls",
       .body = body,
       .out = ok("Created PR #8: T") + lines + "\n  {url}/acme/widgets/pull/8\n",
       .cwd = on_branch},
      {.name = "a detached HEAD sends nothing",
       .args = {"pr", "create", "--title", "T", "--base", "main"},
       .err = "Error: cannot tell the current branch \u2014 pass --head\n",
       .status = 1,
       .cwd = detached},
      {.name = "outside a git working copy nothing is sent",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--repo", "acme/web"},
       .err = "Error: cannot tell the current branch \u2014 pass --head\n",
       .status = 1,
       .cwd = outside_git},
      {.name = "a head given outside a git working copy",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--head", "feature/x", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"number":9})"),
       .target = target,
       .body = body,
       .out = ok("Created PR #9: T") + lines + "\n  {url}/acme/web/pull/9\n",
       .cwd = outside_git},
      {.name = "git that cannot be started",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--repo", "acme/web"},
       .err = "Error: No such file or directory (os error 2)\n",
       .status = 1,
       .env = {{"PATH", "/nonexistent"}},
       .cwd = outside_git},
      {.name = "not logged in comes before git",
       .args = {"pr", "create", "--title", "T", "--base", "main", "--repo", "acme/web"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false,
       .cwd = detached},
  };
  run_cases(cases);
}

// Close and reopen send PATCH with the new state, and any 2xx counts, whether the reply is empty,
// text or JSON. Merge sends POST to /merge with strategy merge_commit unless `--strategy` gives
// another, which is sent unchanged ("Squash" keeps its capital). The merge commit is read only
// from a top-level `merge_sha` string. One under `data`, or one that is a number, shows "unknown".
TEST(PrState, CloseReopenAndMerge) {
  const std::string path = "/api/v1/acme/web/pulls/3";
  const std::vector<Case> cases = {
      {.name = "close, answered without a body",
       .args = {"pr", "close", "3", "--repo", "acme/web"},
       .route = "PATCH " + path,
       .reply = Reply::empty(204),
       .target = path,
       .body = R"({"state":"closed"})",
       .out = ok("Closed PR #3")},
      {.name = "reopen, answered with text",
       .args = {"pr", "reopen", "3", "--repo", "acme/web"},
       .route = "PATCH " + path,
       .reply = Reply::text(200, "ok"),
       .target = path,
       .body = R"({"state":"open"})",
       .out = ok("Reopened PR #3")},
      {.name = "close refused prints nothing",
       .args = {"pr", "close", "3", "--repo", "acme/web"},
       .route = "PATCH " + path,
       .reply = Reply::text(404, "no such pull request"),
       .target = path,
       .body = R"({"state":"closed"})",
       .err = "Error: API error (404): no such pull request\n",
       .status = 1},
      {.name = "merge without a commit in the reply",
       .args = {"pr", "merge", "3", "--repo", "acme/web"},
       .route = "POST " + path + "/merge",
       .reply = Reply::json(200, R"({"data":{"merge_sha":"abc"}})"),
       .target = path + "/merge",
       .body = R"({"strategy":"merge_commit"})",
       .out = ok("Merged PR #3 via merge_commit") + detail("Merge SHA", "unknown")},
      {.name = "merge with a strategy as typed",
       .args = {"pr", "merge", "3", "--strategy", "Squash", "--repo", "acme/web"},
       .route = "POST " + path + "/merge",
       .reply = Reply::json(200, R"({"merge_sha":"abc123"})"),
       .target = path + "/merge",
       .body = R"({"strategy":"Squash"})",
       .out = ok("Merged PR #3 via Squash") + detail("Merge SHA", "abc123")},
      {.name = "merge commit that is not text",
       .args = {"pr", "merge", "3", "--repo", "acme/web"},
       .route = "POST " + path + "/merge",
       .reply = Reply::json(200, R"({"merge_sha":42})"),
       .target = path + "/merge",
       .body = R"({"strategy":"merge_commit"})",
       .out = ok("Merged PR #3 via merge_commit") + detail("Merge SHA", "unknown")},
      {.name = "merge refused",
       .args = {"pr", "merge", "3", "--repo", "acme/web"},
       .route = "POST " + path + "/merge",
       .reply = Reply::text(409, "conflict"),
       .target = path + "/merge",
       .body = R"({"strategy":"merge_commit"})",
       .err = "Error: API error (409): conflict\n",
       .status = 1},
  };
  run_cases(cases);
  // The merge happened once the server said 2xx, whatever its reply.
  run_cases(with_unreadable_replies({.name = "merge answered unreadably",
                                     .args = {"pr", "merge", "3", "--repo", "acme/web"},
                                     .route = "POST " + path + "/merge",
                                     .target = path + "/merge",
                                     .body = R"({"strategy":"merge_commit"})",
                                     .out = ok("Merged PR #3 via merge_commit") +
                                            detail("Merge SHA", "unknown")}));
}

// `--action` is sent unchanged as the state and compared exactly. "approved" and "request_changes"
// get their own success lines; anything else, "Approve" included, is reported as a comment. Each
// review reply counts as success whether it is JSON, text or empty.
TEST(PrReviews, SubmitListAndComment) {
  // The inline comment cases send `--line` as a JSON number, 0 and 4294967295 alike, with the file
  // path as typed. The server's 422 about the line is shown as an API error with status 1.
  const std::string path = "/api/v1/acme/web/pulls/5";
  const std::vector<std::string> columns = {"STATE", "AUTHOR", "BODY", "DATE"};
  // From the reviews case: the author column shows the email, so an author with only a username,
  // or one that is not an object, shows "unknown". The body shows its first line only:
  // "first\r\nsecond" gives "first", and "one line\n" gives "one line". The date loses its T and
  // Z. A state or date of the wrong kind, or an element that is not an object, gives blank cells
  // instead of failing. The list is read only from `reviews`; under `data` or as a string, the
  // table is empty and the reason goes to standard error.
  const std::vector<Case> cases = {
      {.name = "approved",
       .args = {"pr", "review", "5", "--action", "approved", "--repo", "acme/web"},
       .route = "POST " + path + "/reviews",
       .reply = Reply::json(201, R"({"review":{}})"),
       .target = path + "/reviews",
       .body = R"({"body":"","state":"approved"})",
       .out = ok("Approved PR #5")},
      {.name = "the action is sent unchanged and compared exactly",
       .args = {"pr", "review", "5", "--action", "Approve", "--repo", "acme/web"},
       .route = "POST " + path + "/reviews",
       .reply = Reply::empty(204),
       .target = path + "/reviews",
       .body = R"({"body":"","state":"Approve"})",
       .out = ok("Commented on PR #5")},
      {.name = "request changes with a body",
       .args = {"pr", "review", "5", "--action", "request_changes", "--body", "Fix it", "--repo",
                "acme/web"},
       .route = "POST " + path + "/reviews",
       .reply = Reply::text(200, "thanks"),
       .target = path + "/reviews",
       .body = R"({"body":"Fix it","state":"request_changes"})",
       .out = ok("Requested changes on PR #5")},
      {.name = "reviews with fallbacks",
       .args = {"pr", "reviews", "5", "--repo", "acme/web"},
       .route = "GET " + path + "/reviews",
       .reply = Reply::json(200, R"({"reviews":[
            {"state":"approved","body":"first\r\nsecond","author":{"username":"x"},
             "inserted_at":"2024-05-06T07:08:09Z"},
            {"state":"commented","author":{"email":"ann@x"},"body":"one line\n"},
            {"state":3,"body":"","author":"x","inserted_at":7},
            5]})"),
       .target = path + "/reviews",
       .out = header("Reviews on PR #5") +
              table(columns, {{"approved", "unknown", "first", "2024-05-06 07:08:09"},
                              {"commented", "ann@x", "one line", ""},
                              {"", "unknown", "", ""},
                              {"", "unknown", "", ""}})},
      {.name = "reviews under data are not consulted",
       .args = {"pr", "reviews", "5", "--repo", "acme/web"},
       .route = "GET " + path + "/reviews",
       .reply = Reply::json(200, R"({"data":[{"state":"approved"}]})"),
       .target = path + "/reviews",
       .out = header("Reviews on PR #5") + "  (none)\n",
       .err = unreadable("missing field `reviews`")},
      {.name = "reviews of another kind",
       .args = {"pr", "reviews", "5", "--repo", "acme/web"},
       .route = "GET " + path + "/reviews",
       .reply = Reply::json(200, R"({"reviews":"none"})"),
       .target = path + "/reviews",
       .out = header("Reviews on PR #5") + "  (none)\n",
       .err = unreadable("invalid type: string \"none\", expected a sequence")},
      {.name = "inline comment on line 0, the line a JSON number",
       .args = {"pr", "comment", "5", "--file", "src/app", "--line", "0", "--body", "x", "--repo",
                "acme/web"},
       .route = "POST " + path + "/comments",
       .reply = Reply::empty(201),
       .target = path + "/comments",
       .body = R"({"body":"x","file_path":"src/app","line_number":0})",
       .out = ok("Added comment on src/app:0 in PR #5")},
      {.name = "inline comment refused",
       .args = {"pr", "comment", "5", "--file", "a", "--line", "4294967295", "--body", "x",
                "--repo", "acme/web"},
       .route = "POST " + path + "/comments",
       .reply = Reply::text(422, "no such line"),
       .target = path + "/comments",
       .body = R"({"body":"x","file_path":"a","line_number":4294967295})",
       .err = "Error: API error (422): no such line\n",
       .status = 1},
  };
  run_cases(cases);
}

// Each argument list lacks or misstates something the parser requires: a missing subcommand, a
// limit that is not a number, a missing number, a review without `--action`, or a negative line.
// Each must end with status 2, print nothing on standard output, explain on standard error and
// send no request. A default repository is configured so that none of them fails for want of one.
TEST(PrUsage, ErrorsSendNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"pr"},
      {"pr", "list", "--limit", "x"},
      {"pr", "view"},
      {"pr", "review", "5"},
      {"pr", "comment", "5", "--file", "f", "--line", "-1", "--body", "x"},
  };
  for (const auto& args : cases) {
    // The last argument names the case in failure messages.
    SCOPED_TRACE(args.back());
    FakeForge forge;
    CliEnv env;
    env.write_config(forge.url(), "t0k", "acme/web");
    const CliResult r = env.run(args);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    // A count of zero shows that the parse error stops the command before the forge is contacted.
    EXPECT_EQ(forge.request_count(), 0u);
  }
}

}  // namespace
}  // namespace quarn
