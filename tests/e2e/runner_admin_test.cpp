// `quarn runner list/view/update/remove/token` as the logged-in user, against
// the fake forge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// Table headers for `runner list`, in the order each expected row below gives its cells.
const std::vector<std::string> kColumns = {"ID", "NAME", "STATUS", "LABELS", "OS", "ARCH"};

// Each case pairs CLI arguments with the fake forge's route and reply, then the request target and
// the output or error expected; cases with no route fail before any request is made.
TEST(RunnerAdmin, List) {
  // Route key in "METHOD path" form; both `--org acme` cases use it, which shows `--org` wins when
  // `--repo` is also given.
  const std::string org = "GET /api/v1/runners/orgs/acme";
  const std::string head = header("Runners");
  // The runner the forge returns; its long id must be shortened in the table.
  const std::string one = R"({"id":"0123456789abcdef0123456789abcdef0123","name":"box","status":"online",)"
                          R"("labels":"gpu,linux","os":"linux","arch":"x86_64"})";
  // Expected row for `one`: the ID cell keeps only its first 8 characters ("01234567").
  const std::vector<std::string> row = {"01234567", "box", "online", "gpu,linux", "linux", "x86_64"};
  // Missing or non-string name, id and status show as "?", while non-string labels, os and arch
  // show empty. So `{"labels":["a"],"name":5}` and the bare 7 each give the "?" row. A present
  // `runners` member is used even when it is not an array, so `data` beside it is ignored and the
  // table stays empty. `--repo` splits at the first slash only, and the rest is percent-encoded as
  // one segment. The login check runs before the scope check. A raw escape byte is printed as
  // "^[".
  const std::vector<Case> cases = {
      {.name = "organization scope, runners member",
       .args = {"runner", "list", "--org", "acme"},
       .route = org,
       .reply = Reply::json(200, R"({"runners":[)" + one + R"(,{"labels":["a"],"name":5}]})"),
       .target = "/api/v1/runners/orgs/acme",
       .out = head + table(kColumns, {row, {"?", "?", "?", "", "", ""}})},
      {.name = "org wins over repo",
       .args = {"runner", "list", "--org", "acme", "--repo", "x"},
       .route = org,
       .reply = Reply::json(200, R"({"data":[)" + one + "]}"),
       .target = "/api/v1/runners/orgs/acme",
       .out = head + table(kColumns, {row})},
      {.name = "a bare array",
       .args = {"runner", "list", "--org", "acme"},
       .route = org,
       .reply = Reply::json(200, "[" + one + ",7]"),
       .target = "/api/v1/runners/orgs/acme",
       .out = head + table(kColumns, {row, {"?", "?", "?", "", "", ""}})},
      {.name = "runners that is not an array shows an empty table even beside data",
       .args = {"runner", "list", "--org", "acme"},
       .route = org,
       .reply = Reply::json(200, R"({"runners":{},"data":[)" + one + "]}"),
       .target = "/api/v1/runners/orgs/acme",
       .out = head + kNone},
      {.name = "repository scope, the rest after the first slash is the repository",
       .args = {"runner", "list", "--repo", "acme/web"},
       .route = "GET /api/v1/runners/repos/acme/web",
       .reply = Reply::json(200, "[]"),
       .target = "/api/v1/runners/repos/acme/web",
       .out = head + kNone},
      {.name = "a repository holding a slash stays one path segment",
       .args = {"runner", "list", "--repo", "acme/web/x"},
       .route = "GET /api/v1/runners/repos/acme/web%2Fx",
       .reply = Reply::json(200, "[]"),
       .target = "/api/v1/runners/repos/acme/web%2Fx",
       .out = head + kNone},
      {.name = "repo without slash",
       .args = {"runner", "list", "--repo", "acme"},
       .err = "Error: --repo must be in org/repo format\n",
       .status = 1},
      {.name = "no scope",
       .args = {"runner", "list"},
       .err = "Error: specify --org or --repo\n",
       .status = 1},
      {.name = "not logged in beats the missing scope",
       .args = {"runner", "list"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "server text is filtered",
       .args = {"runner", "list", "--org", "acme"},
       .route = org,
       .reply = Reply::json(200, R"([{"id":"a","name":"x\u001b[31m"}])"),
       .target = "/api/v1/runners/orgs/acme",
       .out = head + table(kColumns, {{"a", "x^[[31m", "?", "", "", ""}})},
      {.name = "a refused request",
       .args = {"runner", "list", "--org", "acme"},
       .route = org,
       .reply = Reply::text(403, "admins only"),
       .target = "/api/v1/runners/orgs/acme",
       .err = "Error: API error (403): admins only\n",
       .status = 1},
  };
  run_cases(cases);
}

// The runner comes from either the `runner` or the `data` member of the reply.
TEST(RunnerAdmin, View) {
  // The typed id "r 1" travels percent-encoded, with its space as %20.
  const std::string get = "GET /api/v1/runners/r%201";
  // A missing name makes the header use the id as typed. Members that are missing or not strings
  // get no line, so array labels are dropped. `last_heartbeat_at` becomes "Last seen" with a space
  // for "T" and no fraction or "Z", e.g. "2026-01-02T03:04:05.678Z" gives "2026-01-02 03:04:05".
  const std::vector<Case> cases = {
      {.name = "all lines",
       .args = {"runner", "view", "r 1"},
       .route = get,
       .reply = Reply::json(200, R"({"runner":{"id":"r1","name":"box","status":"offline","labels":"gpu",)"
                                 R"("os":"linux","arch":"arm64","last_heartbeat_at":"2026-01-02T03:04:05.678Z"}})"),
       .target = "/api/v1/runners/r%201",
       .out = header("Runner: box") + detail("ID", "r1") + detail("Status", "offline") + detail("Labels", "gpu") +
              detail("OS", "linux") + detail("Arch", "arm64") + detail("Last seen", "2026-01-02 03:04:05")},
      {.name = "missing members are left out, the typed id heads it",
       .args = {"runner", "view", "r 1"},
       .route = get,
       .reply = Reply::json(200, R"({"data":{"labels":["a"],"status":"idle"}})"),
       .target = "/api/v1/runners/r%201",
       .out = header("Runner: r 1") + detail("Status", "idle")},
  };
  run_cases(cases);
}

TEST(RunnerAdmin, UpdateRemoveToken) {
  // Longer than 8 characters, so the "Updated runner" line shows only "01234567".
  const std::string long_id = "0123456789abcdef0123456789abcdef0123";
  const std::string tokens = "POST /api/v1/runners/orgs/acme/tokens";
  // Shared tail of every token output: the token indented two spaces, a blank line, then the usage
  // hint; "{tok}" marks where the token goes.
  const std::string token_out_tail = "\n  {tok}\n\n" + info("Use with: quarn runner configure --url <URL> --token <token>");
  auto token_out = [&](const std::string& t) {
    std::string tail = token_out_tail;
    // 5 is the length of "{tok}", so only the placeholder is replaced.
    tail.replace(tail.find("{tok}"), 5, t);
    return ok("Generated registration token:") + tail;
  };
  // Update sends only the options given, `{}` when there are none, with labels kept as one string.
  // Any 2xx reply counts as success, even a reply that is not JSON. In the remove case, byte 8 is
  // the second byte of the two-byte "é", so the id shown stops at 7 bytes ("abcdefg"). The token
  // is read from `token.value`, then from a string `token`, then from `data.token`. An object
  // without `value` falls back to `data.token`, and a number prints "?". Every token request posts
  // `{}`, and both 200 and 201 are accepted.
  const std::vector<Case> cases = {
      {.name = "update with neither option",
       .args = {"runner", "update", long_id},
       .route = "PATCH /api/v1/runners/" + long_id,
       .reply = Reply::empty(204),
       .target = "/api/v1/runners/" + long_id,
       .body = "{}",
       .out = ok("Updated runner 01234567")},
      {.name = "update with both, labels as one string",
       .args = {"runner", "update", "r1", "--name", "n", "--labels", "a, b"},
       .route = "PATCH /api/v1/runners/r1",
       .reply = Reply::text(200, "not json"),
       .target = "/api/v1/runners/r1",
       .body = R"({"labels":"a, b","name":"n"})",
       .out = ok("Updated runner r1")},
      {.name = "remove cuts the id after 8 bytes, never inside a character",
       .args = {"runner", "remove", "abcdefg\xC3\xA9xyz"},
       .route = "DELETE /api/v1/runners/abcdefg%C3%A9xyz",
       .reply = Reply::empty(204),
       .target = "/api/v1/runners/abcdefg%C3%A9xyz",
       .out = ok("Removed runner abcdefg")},
      {.name = "token value object",
       .args = {"runner", "token", "--org", "acme"},
       .route = tokens,
       .reply = Reply::json(201, R"({"token":{"value":"T1"}})"),
       .target = "/api/v1/runners/orgs/acme/tokens",
       .body = "{}",
       .out = token_out("T1")},
      {.name = "token under data",
       .args = {"runner", "token", "--org", "acme"},
       .route = tokens,
       .reply = Reply::json(200, R"({"data":{"token":"T2"}})"),
       .target = "/api/v1/runners/orgs/acme/tokens",
       .body = "{}",
       .out = token_out("T2")},
      {.name = "token object without value",
       .args = {"runner", "token", "--org", "acme"},
       .route = tokens,
       .reply = Reply::json(200, R"({"token":{"v":"x"},"data":{"token":"T2"}})"),
       .target = "/api/v1/runners/orgs/acme/tokens",
       .body = "{}",
       .out = token_out("T2")},
      {.name = "token as a string, repository scope",
       .args = {"runner", "token", "--repo", "acme/web"},
       .route = "POST /api/v1/runners/repos/acme/web/tokens",
       .reply = Reply::json(200, R"({"token":"T3"})"),
       .target = "/api/v1/runners/repos/acme/web/tokens",
       .body = "{}",
       .out = token_out("T3")},
      {.name = "token that is a number",
       .args = {"runner", "token", "--org", "acme"},
       .route = tokens,
       .reply = Reply::json(200, R"({"token":5})"),
       .target = "/api/v1/runners/orgs/acme/tokens",
       .body = "{}",
       .out = token_out("?")},
      {.name = "token without scope, not logged in",
       .args = {"runner", "token"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  // Runs the table above; the unreadable-reply variants follow as a separate batch built from one
  // base case.
  run_cases(cases);
  // A token made on the server is reported made, readable or not.
  run_cases(with_unreadable_replies({.name = "token: an unreadable reply",
                                     .args = {"runner", "token", "--org", "acme"},
                                     .route = tokens,
                                     .target = "/api/v1/runners/orgs/acme/tokens",
                                     .body = "{}",
                                     .out = token_out("?")}));
}

}  // namespace
}  // namespace quarn
