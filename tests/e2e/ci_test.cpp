// `quarn ci ...` run as a user would run it: the built program with its own
// home folder against a fake forge on 127.0.0.1, with real git working copies
// for the branch of `ci run`.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/git_copies.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// Column headings of the run table. Each expected row below lists its cells in this order, so a
// change here must be made in every row built with it.
const std::vector<std::string> kRunColumns = {"ID", "STATUS", "BRANCH", "SHA", "DURATION",
                                              "STARTED"};
// Column headings of the Jobs table under a run. A job's ID cell shows short_id, else id, else ?,
// and a missing status shows ?, as the first view case traces with j1, uuid-j2 and an empty
// object.
const std::vector<std::string> kJobColumns = {"ID", "NAME", "STATUS", "DURATION"};
// Column headings of the secrets table. No column carries a value, and the first secrets case
// sends a value member to prove it stays out of the table.
const std::vector<std::string> kSecretColumns = {"NAME", "ENVIRONMENT", "UPDATED"};

// Covers where `ci list` finds its runs in the reply, how each field is printed, the query it
// sends and how it fails.
TEST(CiList, ShowsTheRunsOfTheReply) {
  const std::string get = "GET /api/v1/acme/web/ci/runs";
  // The default query asks for 20 runs. --limit replaces the number and --status adds a
  // form-encoded status after it, so a b&c becomes a+b%26c.
  const std::string target = "/api/v1/acme/web/ci/runs?per_page=20";
  // Three runs shared by several cases. The first fills every field. The second lacks short_id,
  // branch and inserted_at, so its ID falls back to id and the other cells stay blank. The third
  // holds only a commit of ten two-byte characters, showing that the list cuts by characters.
  const std::string runs =
      R"([{"short_id":"r1","id":"uuid-1","status":"passed","branch":"main",)"
      R"("commit_sha":"0123456789abcdef0123456789abcdef01234567","duration_seconds":59.6,)"
      R"("inserted_at":"2024-05-01T10:20:30Z"},)"
      R"({"id":"uuid-2","status":"Failed","commit_sha":"abcde","duration_seconds":12.4},)"
      R"({"commit_sha":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}])";
  // Expected rows traced from runs. 59.6 seconds prints as 60s and 12.4 as 12s, rounded to whole
  // seconds. The 40-character commit keeps its first 8 characters, 01234567, while abcde stays
  // whole, and ten é become eight. A missing ID, status or commit shows ?, a missing branch or
  // start time shows nothing, and the start time loses its T and Z.
  const std::string shown =
      table(kRunColumns,
            {{"r1", "passed", "main", "01234567", "60s", "2024-05-01 10:20:30"},
             {"uuid-2", "Failed", "", "abcde", "12s", ""},
             {"?", "?", "", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "", ""}});
  // The heading is printed in every case that reaches the server, even when the table ends up
  // empty.
  const std::string heading = header("CI runs (acme/web)");
  // The first three cases put the same runs under ci_runs, under data and as the whole reply, and
  // expect one table. ci_runs is chosen whenever it is present, so a null there is not skipped for
  // data; it gives an empty table and a decoding warning. Any run that fails to decode likewise
  // empties the whole list instead of dropping one row. Control characters from the server come
  // out in caret form. A malformed repository fails with status 1 before any request.
  const std::vector<Case> cases = {
      {.name = "own member",
       .args = {"ci", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"ci_runs":)" + runs + R"(,"data":[]})"),
       .target = target,
       .out = heading + shown},
      {.name = "data member, with the status filter and the limit",
       .args = {"ci", "list", "acme/web", "--status", "failed", "--limit", "5"},
       .route = get,
       .reply = Reply::json(200, R"({"data":)" + runs + "}"),
       .target = "/api/v1/acme/web/ci/runs?per_page=5&status=failed",
       .out = heading + shown},
      {.name = "the whole reply; a status with blanks is form-encoded",
       .args = {"ci", "list", "acme/web", "--status", "a b&c"},
       .route = get,
       .reply = Reply::json(200, runs),
       .target = "/api/v1/acme/web/ci/runs?per_page=20&status=a+b%26c",
       .out = heading + shown},
      {.name = "a null own member is taken and shows an empty table",
       .args = {"ci", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"ci_runs":null,"data":)" + runs + "}"),
       .target = target,
       .out = heading + kNone,
       .err = unreadable("invalid type: null, expected a sequence")},
      {.name = "one run that does not decode empties the list",
       .args = {"ci", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{},{"duration_seconds":"1"}])"),
       .target = target,
       .out = heading + kNone,
       .err = unreadable("invalid type: string \"1\", expected f64")},
      {.name = "empty",
       .args = {"ci", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"ci_runs":[]})"),
       .target = target,
       .out = heading + kNone},
      {.name = "server text with control characters is shown harmless",
       .args = {"ci", "list", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{"short_id":"r\u001b[2J","branch":"a\rb","status":"x\u0007"}])"),
       .target = target,
       .out = heading + table(kRunColumns, {{"r^[[2J", "x^G", "a^Mb", "?", "", ""}})},
      {.name = "repository from the configuration",
       .args = {"ci", "list"},
       .route = "GET /api/v1/org/def/ci/runs",
       .reply = Reply::json(200, "[]"),
       .target = "/api/v1/org/def/ci/runs?per_page=20",
       .out = header("CI runs (org/def)") + kNone,
       .default_repo = "org/def",
       .cwd = outside_git},
      {.name = "refused",
       .args = {"ci", "list", "acme/web"},
       .route = get,
       .reply = Reply::text(500, "boom"),
       .target = target,
       .err = "Error: API error (500): boom\n",
       .status = 1},
      {.name = "a malformed repository",
       .args = {"ci", "list", "acme"},
       .err = "Error: config I/O error: invalid repo format 'acme' \u2014 expected 'org/repo'\n",
       .status = 1},
  };
  run_cases(cases);
}

// Covers the detail view of one run with its jobs, where the run is read from in the reply, and
// how a bad reply fails the command.
TEST(CiView, ShowsOneRunWithItsJobs) {
  const std::string get = "GET /api/v1/acme/web/ci/runs/r1";
  // The run ID is sent as one path segment, so a slash and # are percent-encoded: r/1#2 becomes
  // r%2F1%232 in a case below, while the title keeps the typed text.
  const std::string target = "/api/v1/acme/web/ci/runs/r1";
  // Durations here keep one decimal: 59.6 prints as 59.6s, the job's 12.46 as 12.5s and a whole 12
  // as 12.0s, unlike the whole seconds of the list. The title takes short_id, then id, then the
  // typed ID. Validation messages print as "  -" rows even with no validation status, and an empty
  // jobs array prints no Jobs heading. Unlike `ci list`, a null ci_run or one undecodable job
  // fails the whole command with status 1 instead of showing something empty.
  const std::vector<Case> cases = {
      {.name = "every field",
       .args = {"ci", "view", "r1", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(
           200,
           R"({"ci_run":{"short_id":"r1","id":"uuid-1","status":"running","branch":"main",)"
           R"("commit_sha":"0123456789abcdef0123456789abcdef01234567","duration_seconds":59.6,)"
           R"("inserted_at":"2024-05-01T10:20:30Z","validation_status":"warning",)"
           R"("validation_messages":["unused key","deprecated image"],)"
           R"("jobs":[{"short_id":"j1","name":"build","status":"passed","duration_seconds":12.46},)"
           R"({"id":"uuid-j2","name":"test"},{}]}})"),
       .target = target,
       .out = header("CI Run r1") + detail("Status", "running") +
              detail("Validation", "warning") + detail("  -", "unused key") +
              detail("  -", "deprecated image") + detail("Branch", "main") +
              detail("Commit", "0123456789abcdef0123456789abcdef01234567") +
              detail("Duration", "59.6s") + detail("Started", "2024-05-01 10:20:30") +
              header("Jobs") +
              table(kJobColumns, {{"j1", "build", "passed", "12.5s"},
                                  {"uuid-j2", "test", "?", ""},
                                  {"?", "", "?", ""}})},
      {.name = "messages without a validation status, an empty job list, whole seconds",
       .args = {"ci", "view", "r1", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(
           200, R"({"data":{"id":"uuid-1","validation_messages":["m"],"duration_seconds":12,"jobs":[]}})"),
       .target = target,
       .out = header("CI Run uuid-1") + detail("Status", "?") + detail("  -", "m") +
              detail("Duration", "12.0s")},
      {.name = "the whole reply without identity uses the typed ID",
       .args = {"ci", "view", "r1", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"status":"queued"})"),
       .target = target,
       .out = header("CI Run r1") + detail("Status", "queued")},
      {.name = "an ID is sent as one path segment",
       .args = {"ci", "view", "r/1#2", "--repo", "acme/web"},
       .route = "GET /api/v1/acme/web/ci/runs/r%2F1%232",
       .reply = Reply::json(200, "{}"),
       .target = "/api/v1/acme/web/ci/runs/r%2F1%232",
       .out = header("CI Run r/1#2") + detail("Status", "?")},
      {.name = "a null own member fails although data is good",
       .args = {"ci", "view", "r1", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"ci_run":null,"data":{}})"),
       .target = target,
       .err = "Error: invalid type: null, expected struct CiRun\n",
       .status = 1},
      {.name = "a job that does not decode fails the run",
       .args = {"ci", "view", "r1", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"ci_run":{"short_id":"r1","jobs":[{},{"exit_code":true}]}})"),
       .target = target,
       .err = "Error: invalid type: boolean `true`, expected i32\n",
       .status = 1},
      {.name = "not found",
       .args = {"ci", "view", "r1", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::text(404, "no such run"),
       .target = target,
       .err = "Error: API error (404): no such run\n",
       .status = 1},
      {.name = "a reply that is not JSON",
       .args = {"ci", "view", "r1", "--repo", "acme/web"},
       .route = get,
       .reply = Reply::text(200, "ok"),
       .target = target,
       .err = "Error: HTTP error: error decoding response body",
       .status = 1,
       .err_is_part = true},
  };
  run_cases(cases);
}

// Covers `ci run`: the body it posts, where the branch and repository come from, and how the new
// run's ID is found in the reply.
TEST(CiRun, TriggersARunOnTheGivenOrCurrentBranch) {
  // Without --branch the branch comes from git in the working directory: on_branch yields
  // feature/x, with the repository acme/widgets taken from its remote. A detached HEAD, a copy
  // with no commits, or a folder outside git fails before any request, and a git that cannot be
  // started reports the OS error. The login check comes before all of this, even for the malformed
  // repository acme.
  const std::string post = "POST /api/v1/acme/web/ci/runs";
  // A 2xx reply that is empty or not JSON still counts as triggered. The ID shows ?, and the parse
  // error goes to stderr as a warning while the exit stays successful.
  const std::string target = "/api/v1/acme/web/ci/runs";
  // Without --sha only the branch is posted and the commit line reads (server-resolved); with
  // --sha the body gains commit_sha after branch. An empty --branch is sent as an empty string.
  const std::string main_body = R"({"branch":"main"})";
  // The two detail rows printed after the success line for a run on main without --sha.
  const std::string main_lines = detail("Branch", "main") + detail("Commit", "(server-resolved)");
  // The run's ID is looked for in ci_run.short_id, then data.id, then the top-level id, with ?
  // when none holds it. A short_id that is present but not text also gives ? instead of falling
  // through to id. The commit is cut at 8 bytes on a character boundary: the 40-character hex
  // shows 01234567, and ab with four two-byte é (10 bytes) shows ab with three (8 bytes).
  const std::vector<Case> cases = {
      {.name = "short ID under the own member",
       .args = {"ci", "run", "acme/web", "--branch", "main"},
       .route = post,
       .reply = Reply::json(201, R"({"ci_run":{"short_id":"r9","id":"uuid"},"id":"top"})"),
       .target = target,
       .body = main_body,
       .out = ok("Triggered CI run r9") + main_lines,
       .cwd = outside_git},
      {.name = "a present short ID that is not text gives ?",
       .args = {"ci", "run", "acme/web", "--branch", "main"},
       .route = post,
       .reply = Reply::json(201, R"({"ci_run":{"short_id":7,"id":"abc"}})"),
       .target = target,
       .body = main_body,
       .out = ok("Triggered CI run ?") + main_lines},
      {.name = "the ID under data",
       .args = {"ci", "run", "acme/web", "--branch", "main"},
       .route = post,
       .reply = Reply::json(201, R"({"data":{"id":"d1"},"id":"top"})"),
       .target = target,
       .body = main_body,
       .out = ok("Triggered CI run d1") + main_lines},
      {.name = "the top-level ID",
       .args = {"ci", "run", "acme/web", "--branch", "main"},
       .route = post,
       .reply = Reply::json(201, R"({"id":"abc"})"),
       .target = target,
       .body = main_body,
       .out = ok("Triggered CI run abc") + main_lines},
      {.name = "no identity at all",
       .args = {"ci", "run", "acme/web", "--branch", "main"},
       .route = post,
       .reply = Reply::json(201, "{}"),
       .target = target,
       .body = main_body,
       .out = ok("Triggered CI run ?") + main_lines},
      {.name = "a commit given is sent and shown cut to 8 characters",
       .args = {"ci", "run", "acme/web", "--branch", "main", "--sha",
                "0123456789abcdef0123456789abcdef01234567"},
       .route = post,
       .reply = Reply::json(201, R"({"id":"abc"})"),
       .target = target,
       .body = R"({"branch":"main","commit_sha":"0123456789abcdef0123456789abcdef01234567"})",
       .out = ok("Triggered CI run abc") + detail("Branch", "main") +
              detail("Commit", "01234567")},
      {.name = "a commit text of multi-byte characters is cut at a character boundary",
       .args = {"ci", "run", "acme/web", "--branch", "", "--sha", "ab\u00e9\u00e9\u00e9\u00e9"},
       .route = post,
       .reply = Reply::json(201, R"({"id":"abc"})"),
       .target = target,
       .body = "{\"branch\":\"\",\"commit_sha\":\"ab\u00e9\u00e9\u00e9\u00e9\"}",
       .out = ok("Triggered CI run abc") + detail("Branch", "") +
              detail("Commit", "ab\u00e9\u00e9\u00e9")},
      {.name = "the current branch of the working copy, the repository from its remote",
       .args = {"ci", "run"},
       .route = "POST /api/v1/acme/widgets/ci/runs",
       .reply = Reply::json(201, R"({"id":"abc"})"),
       .target = "/api/v1/acme/widgets/ci/runs",
       .body = R"({"branch":"feature/x"})",
       .out = ok("Triggered CI run abc") + detail("Branch", "feature/x") +
              detail("Commit", "(server-resolved)"),
       .cwd = on_branch},
      {.name = "a detached HEAD sends nothing",
       .args = {"ci", "run", "acme/web"},
       .err = "Error: cannot tell the current branch \u2014 pass --branch\n",
       .status = 1,
       .cwd = detached},
      {.name = "a working copy without commits sends nothing",
       .args = {"ci", "run", "acme/web"},
       .err = "Error: cannot tell the current branch \u2014 pass --branch\n",
       .status = 1,
       .cwd = unborn},
      {.name = "outside a git working copy nothing is sent",
       .args = {"ci", "run", "acme/web"},
       .err = "Error: cannot tell the current branch \u2014 pass --branch\n",
       .status = 1,
       .cwd = outside_git},
      {.name = "git that cannot be started",
       .args = {"ci", "run", "acme/web"},
       .err = "Error: No such file or directory (os error 2)\n",
       .status = 1,
       .env = {{"PATH", "/nonexistent"}},
       .cwd = outside_git},
      {.name = "not logged in comes before git",
       .args = {"ci", "run", "acme"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false,
       .cwd = detached},
      {.name = "a 2xx reply that is not JSON: triggered, identity unknown",
       .args = {"ci", "run", "acme/web", "--branch", "main"},
       .route = post,
       .reply = Reply::text(201, "created"),
       .target = target,
       .body = main_body,
       .out = ok("Triggered CI run ?") + main_lines,
       .err = warn("Could not read the server's reply: expected value at line 1 column 1")},
      {.name = "an empty 201 reply: triggered, identity unknown",
       .args = {"ci", "run", "acme/web", "--branch", "main", "--sha", "0123456789abcdef"},
       .route = post,
       .reply = Reply::empty(201),
       .target = target,
       .body = R"({"branch":"main","commit_sha":"0123456789abcdef"})",
       .out = ok("Triggered CI run ?") + detail("Branch", "main") + detail("Commit", "01234567"),
       .err = warn("Could not read the server's reply: EOF while parsing a value at line 1 column 0")},
      {.name = "an empty 204 reply: triggered, identity unknown",
       .args = {"ci", "run", "acme/web", "--branch", "main"},
       .route = post,
       .reply = Reply::empty(204),
       .target = target,
       .body = main_body,
       .out = ok("Triggered CI run ?") + main_lines,
       .err = warn("Could not read the server's reply: EOF while parsing a value at line 1 column 0")},
      {.name = "refused",
       .args = {"ci", "run", "acme/web", "--branch", "main"},
       .route = post,
       .reply = Reply::text(422, "no such branch"),
       .target = target,
       .body = main_body,
       .err = "Error: API error (422): no such branch\n",
       .status = 1},
  };
  run_cases(cases);
}

// Covers `ci cancel`, which posts an empty JSON object to the run's cancel path and reports the
// run's ID and status.
TEST(CiCancel, CancelsARun) {
  const std::string post = "POST /api/v1/acme/web/ci/runs/5/cancel";
  const std::string target = "/api/v1/acme/web/ci/runs/5/cancel";
  // The message uses the reply's top-level short_id and status when they are text. Otherwise it
  // uses the typed ID and the status cancelled, so members under data are never read and a numeric
  // status is ignored. An empty or non-JSON 2xx reply keeps these defaults and adds a warning on
  // stderr. The ID .. cannot be one path segment, so the command fails before sending anything.
  const std::vector<Case> cases = {
      {.name = "the typed ID and the default status",
       .args = {"ci", "cancel", "5", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(200, "{}"),
       .target = target,
       .body = "{}",
       .out = ok("Cancelled CI run 5 (status: cancelled)")},
      {.name = "the reply's short ID and status",
       .args = {"ci", "cancel", "5", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(200, R"({"short_id":"r5","status":"cancelling"})"),
       .target = target,
       .body = "{}",
       .out = ok("Cancelled CI run r5 (status: cancelling)")},
      {.name = "only the top level is read",
       .args = {"ci", "cancel", "5", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(200, R"({"data":{"short_id":"r5","status":"x"},"status":3})"),
       .target = target,
       .body = "{}",
       .out = ok("Cancelled CI run 5 (status: cancelled)")},
      {.name = "server text with control characters is shown harmless",
       .args = {"ci", "cancel", "5", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(200, R"({"short_id":"r\u001b]52;c;eA==\u0007","status":"ok"})"),
       .target = target,
       .body = "{}",
       .out = ok("Cancelled CI run r^[]52;c;eA==^G (status: ok)")},
      {.name = "a 2xx reply that is not JSON: cancelled, the typed ID and the default status",
       .args = {"ci", "cancel", "5", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::text(200, "ok"),
       .target = target,
       .body = "{}",
       .out = ok("Cancelled CI run 5 (status: cancelled)"),
       .err = warn("Could not read the server's reply: expected value at line 1 column 1")},
      {.name = "an empty 201 reply: cancelled, the typed ID and the default status",
       .args = {"ci", "cancel", "5", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::empty(201),
       .target = target,
       .body = "{}",
       .out = ok("Cancelled CI run 5 (status: cancelled)"),
       .err = warn("Could not read the server's reply: EOF while parsing a value at line 1 column 0")},
      {.name = "an empty 204 reply: cancelled, the typed ID and the default status",
       .args = {"ci", "cancel", "5", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::empty(204),
       .target = target,
       .body = "{}",
       .out = ok("Cancelled CI run 5 (status: cancelled)"),
       .err = warn("Could not read the server's reply: EOF while parsing a value at line 1 column 0")},
      {.name = "refused",
       .args = {"ci", "cancel", "5", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::text(409, "already finished"),
       .target = target,
       .body = "{}",
       .err = "Error: API error (409): already finished\n",
       .status = 1},
      {.name = "an ID that cannot be one path segment sends nothing",
       .args = {"ci", "cancel", "..", "--repo", "acme/web"},
       .err = "Error: invalid value '..' in request path\n",
       .status = 1},
  };
  run_cases(cases);
}

// Covers `ci secrets`, which lists the names, environments and update times of secrets, never
// their values.
TEST(CiSecrets, ListsNamesOnly) {
  const std::string get = "GET /api/v1/acme/web/ci/secrets";
  const std::string target = "/api/v1/acme/web/ci/secrets";
  const std::string heading = header("CI Secrets (acme/web)");
  // Only the secrets member is read. data, a bare array and a null secrets each give an empty
  // table plus a warning that names the decoding error. Rows fall back field by field: an
  // environment that is missing, null or not text shows *, an update time that is not text shows
  // nothing, and a name that is not text, or an entry that is not an object, shows ?.
  const std::vector<Case> cases = {
      {.name = "rows with fallbacks",
       .args = {"ci", "secrets", "acme/web"},
       .route = get,
       .reply = Reply::json(
           200, R"({"secrets":[
             {"name":"BUILD_FLAGS","environment":"production","updated_at":"2024-05-01T10:20:30Z",
              "value":"never shown"},
             {"name":"TOKEN"},
             {"name":"A","environment":null,"updated_at":5},
             {"name":7,"environment":3},
             "x"]})"),
       .target = target,
       .out = heading + table(kSecretColumns, {{"BUILD_FLAGS", "production", "2024-05-01 10:20:30"},
                                               {"TOKEN", "*", ""},
                                               {"A", "*", ""},
                                               {"?", "*", ""},
                                               {"?", "*", ""}})},
      {.name = "empty",
       .args = {"ci", "secrets", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"secrets":[]})"),
       .target = target,
       .out = heading + kNone},
      {.name = "only the own member is read",
       .args = {"ci", "secrets", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"data":[{"name":"A"}]})"),
       .target = target,
       .out = heading + kNone,
       .err = unreadable("missing field `secrets`")},
      {.name = "a bare array is not read",
       .args = {"ci", "secrets", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"([{"name":"A"}])"),
       .target = target,
       .out = heading + kNone,
       .err = unreadable("missing field `secrets`")},
      {.name = "a null own member",
       .args = {"ci", "secrets", "acme/web"},
       .route = get,
       .reply = Reply::json(200, R"({"secrets":null})"),
       .target = target,
       .out = heading + kNone,
       .err = unreadable("invalid type: null, expected a sequence")},
      {.name = "refused",
       .args = {"ci", "secrets", "acme/web"},
       .route = get,
       .reply = Reply::text(403, "forbidden"),
       .target = target,
       .err = "Error: API error (403): forbidden\n",
       .status = 1},
  };
  run_cases(cases);
}

// A value of 70,007 bytes, none of whose starts comes again soon after it.
std::string long_value() {
  // 70,007 bytes is more than the 65,536 of 64 KiB, so a refusal that quotes this value after
  // 1,000 other bytes has its kept part end inside the value.
  std::string value;
  // Appends 0, 1, 2 and so on, each followed by a comma, until at least 70,007 bytes are built.
  for (int i = 0; value.size() < 70007; ++i) value += std::to_string(i) + ",";
  // The last number usually overshoots, so the string is trimmed back to exactly 70,007 bytes. The
  // expected count of 5,471 more bytes depends on this length.
  value.resize(70007);
  return value;
}

// Covers set-secret and delete-secret, above all that the value never appears in output, including
// in a refusal that the server sends back.
TEST(CiSecrets, SetAndDeleteNeverShowTheValue) {
  // The one-letter value d is replaced in bad d but not again inside the [hidden] it produced,
  // which itself holds two d. delete-secret sends the name as one path segment, A#B as A%23B, and
  // treats any 2xx reply, even one that is not JSON, as done.
  const std::string post = "POST /api/v1/acme/web/ci/secrets";
  // The long refusals fit two limits. 16,366 x, the 19-byte value and 100 y make 16,485 bytes, all
  // kept. After hiding, 16,366 + 8 for [hidden] + 10 y give 16,384 bytes shown, and the other 90 y
  // are counted. Later, 1,000 x plus the 70,007-byte value make 71,007 bytes, of which 65,536 are
  // kept and 5,471 counted.
  const std::string target = "/api/v1/acme/web/ci/secrets";
  // The body lists environment before name and value, and carries environment only when --env is
  // given, even an empty one. An empty value is sent as it is. Any 2xx reply, empty, JSON or not,
  // prints success with no warning, unlike run and cancel. In a refusal each occurrence of the
  // value becomes [hidden], including one written with JSON escapes.
  const std::vector<Case> cases = {
      {.name = "name and value",
       .args = {"ci", "set-secret", "--name", "BUILD_FLAGS", "--value", "s3cr3t-v", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"secret":{"name":"BUILD_FLAGS"}})"),
       .target = target,
       .body = R"({"name":"BUILD_FLAGS","value":"s3cr3t-v"})",
       .out = ok("Set secret 'BUILD_FLAGS'")},
      {.name = "an empty environment is sent first; a reply without a body is success",
       .args = {"ci", "set-secret", "--name", "N", "--value", "", "--env", "", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::empty(204),
       .target = target,
       .body = R"({"environment":"","name":"N","value":""})",
       .out = ok("Set secret 'N'")},
      {.name = "a reply that is not JSON is success",
       .args = {"ci", "set-secret", "--name", "N", "--value", "v", "--env", "prod", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::text(200, "saved"),
       .target = target,
       .body = R"({"environment":"prod","name":"N","value":"v"})",
       .out = ok("Set secret 'N'")},
      {.name = "a refusal that quotes the value does not show it",
       .args = {"ci", "set-secret", "--name", "N", "--value", "s3cr3t-v", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(422, R"({"errors":{"value":["'s3cr3t-v' is too weak; s3cr3t-v!"]}})"),
       .target = target,
       .body = R"({"name":"N","value":"s3cr3t-v"})",
       .err = "Error: API error (422): "
              R"({"errors":{"value":["'[hidden]' is too weak; [hidden]!"]}})"
              "\n",
       .status = 1},
      {.name = "a refusal that quotes the value as JSON text does not show it",
       .args = {"ci", "set-secret", "--name", "N", "--value", "p\u00e4\"ss\\w\tord", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::json(422, R"({"errors":{"value":["'p\u00e4\"ss\\w\tord' is weak; p)"
                                 "\u00e4" R"(\"ss\\w\tord!"]}})"),
       .target = target,
       .body = "{\"name\":\"N\",\"value\":\"p\u00e4\\\"ss\\\\w\\tord\"}",
       .err = "Error: API error (422): "
              R"({"errors":{"value":["'[hidden]' is weak; [hidden]!"]}})"
              "\n",
       .status = 1},
      {.name = "a value across the cut of a long refusal is hidden before the cut",
       .args = {"ci", "set-secret", "--name", "N", "--value", "ABCDEFGHIJKLMNOPQRS", "--repo",
                "acme/web"},
       .route = post,
       .reply = Reply::text(422, std::string(16366, 'x') + "ABCDEFGHIJKLMNOPQRS" +
                                     std::string(100, 'y')),
       .target = target,
       .body = R"({"name":"N","value":"ABCDEFGHIJKLMNOPQRS"})",
       .err = "Error: API error (422): " + std::string(16366, 'x') + "[hidden]" +
              std::string(10, 'y') + "\u2026 (90 more bytes)\n",
       .status = 1},
      // The first 64 KiB of a refusal are kept and the rest counted: a value
      // that the kept bytes end inside is hidden to their end, and nothing
      // of it is shown; the value is hidden in what the server shows while
      // the command sends it.
      {.name = "a long value that the kept bytes of a refusal cut short",
       .args = {"ci", "set-secret", "--name", "N", "--value", long_value(), "--repo", "acme/web"},
       .route = post,
       .reply = Reply::text(422, std::string(1000, 'x') + long_value()),
       .target = target,
       .body = nlohmann::json{{"name", "N"}, {"value", long_value()}}.dump(),
       .err = "Error: API error (422): " + std::string(1000, 'x') + "[hidden]\u2026 (5471 more bytes)\n",
       .status = 1},
      {.name = "a one-letter value is hidden once",
       .args = {"ci", "set-secret", "--name", "N", "--value", "d", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::text(422, "bad d"),
       .target = target,
       .body = R"({"name":"N","value":"d"})",
       .err = "Error: API error (422): ba[hidden] [hidden]\n",
       .status = 1},
      {.name = "delete",
       .args = {"ci", "delete-secret", "--name", "BUILD_FLAGS", "--repo", "acme/web"},
       .route = "DELETE /api/v1/acme/web/ci/secrets/BUILD_FLAGS",
       .reply = Reply::empty(204),
       .target = "/api/v1/acme/web/ci/secrets/BUILD_FLAGS",
       .out = ok("Deleted secret 'BUILD_FLAGS'")},
      {.name = "delete a name that holds URL characters",
       .args = {"ci", "delete-secret", "--name", "A#B", "--repo", "acme/web"},
       .route = "DELETE /api/v1/acme/web/ci/secrets/A%23B",
       .reply = Reply::json(200, "not json"),
       .target = "/api/v1/acme/web/ci/secrets/A%23B",
       .out = ok("Deleted secret 'A#B'")},
      {.name = "delete refused",
       .args = {"ci", "delete-secret", "--name", "BUILD_FLAGS", "--repo", "acme/web"},
       .route = "DELETE /api/v1/acme/web/ci/secrets/BUILD_FLAGS",
       .reply = Reply::text(404, "not found"),
       .target = "/api/v1/acme/web/ci/secrets/BUILD_FLAGS",
       .err = "Error: API error (404): not found\n",
       .status = 1},
  };
  run_cases(cases);
}

// A server may spell the value in its refusal as any JSON string can: every
// character as it is or as \uXXXX (either hex case, a surrogate pair past
// U+FFFF), "/" as "\/", the one-letter escapes. Each spelling is hidden.
TEST(CiSecrets, TheValueIsHiddenInEverySpellingOfAJsonString) {
  // Each row becomes one set-secret case refused with status 422. The row's name is also the case
  // name, so it must be unique enough to find a failing spelling.
  struct Spelling {
    std::string name;
    std::string value;
    std::string reply;     // the 422 body, JSON text
    std::string shown;     // what the error shows of it
  };
  // Every [hidden] in shown stands for an array element or member whose JSON string decodes to
  // exactly the value. The last three rows keep text that is not the value: a different letter
  // case, whether written plainly or as an escape; an escape with three hex digits, or a string
  // that stops short of the value; and a high surrogate with no low one after it.
  const std::vector<Spelling> spellings = {
      {"&, < and > escaped as some servers do", "P&ss<w>rd", R"({"value":"P\u0026ss\u003cw\u003erd"})",
       R"({"value":"[hidden]"})"},
      {"upper-case hex", "P&ss<w>rd", R"({"value":"P\u0026ss\u003Cw\u003Erd"})",
       R"({"value":"[hidden]"})"},
      {"every character escaped", "P&s", R"(["\u0050\u0026\u0073"])", R"(["[hidden]"])"},
      {"escapes and characters mixed with a literal copy beside", "P&ss<w>rd",
       R"(["P&ss\u003cw>rd","P&ss<w>rd"])", R"(["[hidden]","[hidden]"])"},
      {"a slash as \\/", "a/b/c", R"({"v":"a\/b/c"})", R"({"v":"[hidden]"})"},
      {"the one-letter escapes", "q\"b\\s\nt\tr\rf\fb\b", R"({"v":"q\"b\\s\nt\tr\rf\fb\b"})",
       R"({"v":"[hidden]"})"},
      {"one-letter escapes spelled as \\u", "q\"b\\s\n", R"({"v":"q\u0022b\u005Cs\u000a"})",
       R"({"v":"[hidden]"})"},
      {"a character past U+FFFF as a surrogate pair", "k\U0001F600y",
       R"(["k\ud83d\ude00y","k\uD83D\uDE00y","k)" "\U0001F600" R"(y"])",
       R"(["[hidden]","[hidden]","[hidden]"])"},
      {"a character of the BMP in either case", "p\u00e4\u20acss",
       R"(["p\u00e4\u20ACss","p\u00E4)" "\u20ac" R"(ss"])", R"(["[hidden]","[hidden]"])"},
      {"a control character", "a\x01z", R"({"v":"a\u0001z"})", R"({"v":"[hidden]"})"},
      {"a near miss stays", "secret", R"(["secreT","secre\u0054","s\u0065cret"])",
       R"(["secreT","secre\u0054","[hidden]"])"},
      {"a broken escape stays", "a&b", R"(["a\u26b","a\u0026"])", R"(["a\u26b","a\u0026"])"},
      {"a lone high surrogate is not the character", "k\U0001F600", R"(["k\ud83d"])",
       R"(["k\ud83d"])"},
  };
  const std::string target = "/api/v1/acme/web/ci/secrets";
  std::vector<Case> cases;
  // The expected body is built with nlohmann::json from the same value. Each row's request is thus
  // checked against the library's JSON encoding of the value instead of an escaped copy typed by
  // hand.
  for (const Spelling& sp : spellings) {
    cases.push_back({.name = sp.name,
                     .args = {"ci", "set-secret", "--name", "N", "--value", sp.value, "--repo",
                              "acme/web"},
                     .route = "POST " + target,
                     .reply = Reply::json(422, sp.reply),
                     .target = target,
                     .body = nlohmann::json{{"name", "N"}, {"value", sp.value}}.dump(),
                     .err = "Error: API error (422): " + sp.shown + "\n",
                     .status = 1});
  }
  run_cases(cases);
}

// The login check must come before the repository is checked. Every subcommand is given the
// malformed repository bad, and each must still fail with the not-logged-in error and status 1.
TEST(CiUsage, NotLoggedInComesFirstForEverySubcommand) {
  const std::vector<std::vector<std::string>> lines = {
      {"ci", "list", "bad"},
      {"ci", "view", "1", "--repo", "bad"},
      {"ci", "run", "bad", "--branch", "main"},
      {"ci", "job-view", "1", "--repo", "bad"},
      {"ci", "cancel", "1", "--repo", "bad"},
      {"ci", "secrets", "bad"},
      {"ci", "set-secret", "--name", "N", "--value", "V", "--repo", "bad"},
      {"ci", "delete-secret", "--name", "N", "--repo", "bad"},
  };
  std::vector<Case> cases;
  for (const auto& args : lines) {
    // The subcommand word, args[1], names each case so that a failure points at the subcommand.
    // job-view is exercised only here in this file.
    cases.push_back(
        {.name = args[1], .args = args, .err = kNotLoggedIn, .status = 1, .logged_in = false});
  }
  run_cases(cases);
}

// Argument errors exit with status 2, and no case sets a route, so none of them reaches the
// server. err_is_part lets each expected text match only the start of stderr, which goes on with
// the usage text.
TEST(CiUsage, UsageErrorsSendNothing) {
  // On list the repository is positional, so --repo is refused. --limit takes a u32, so
  // 4294967296, one past the 4294967295 in the message, is refused with the option named as the
  // usage shows it, --limit <LIMIT>.
  const std::vector<Case> cases = {
      {.name = "nothing after ci", .args = {"ci"}, .err = "Usage: quarn ci", .status = 2,
       .err_is_part = true},
      {.name = "a repository option where it is positional",
       .args = {"ci", "list", "--repo", "acme/web"}, .err = "error:", .status = 2,
       .err_is_part = true},
      {.name = "a limit out of range, named as the usage shows it",
       .args = {"ci", "list", "--limit", "4294967296"},
       .err = "error: invalid value '4294967296' for '--limit <LIMIT>': expected a decimal u32 "
              "(0 to 4294967295)\n\nUsage: quarn ci list ",
       .status = 2,
       .err_is_part = true},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
