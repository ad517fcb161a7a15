// `quarn deploy ...` run as a user would run it: the built program with its own
// home folder against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// Headings of the deployments table, in the order each expected row fills them.
const std::vector<std::string> kDeployColumns = {"ENV", "STATUS", "REF", "CREATED"};

TEST(DeployList, ShowsTheDeploymentsOfTheReply) {
  const std::string get = "GET /api/v1/acme/web/environments/prod/deployments";
  // The target has no query string: unlike commit list, this command sends no paging parameters.
  const std::string target = "/api/v1/acme/web/environments/prod/deployments";
  const std::vector<std::string> args = {"deploy", "list", "acme/web", "--env", "prod"};
  const std::string head = header("Deployments (acme/web)");
  // The first entry is complete and carries an extra member "x"; the second has a numeric
  // environment and a null status; the third is a bare string rather than an object.
  const std::string two =
      R"([{"environment":"prod","status":"success","ref":"v1","inserted_at":"2024-05-01T10:20:30.5Z","x":1},)"
      R"({"environment":5,"status":null,"inserted_at":"2024-05-01"},"text"])";
  // "2024-05-01T10:20:30.5Z" is shown as "2024-05-01 10:20:30", with the fraction and zone
  // dropped, while a date-only value passes unchanged. A non-text environment or status shows "?"
  // but a missing ref shows nothing. The string entry gives "?" for both environment and status.
  const std::string two_table = table(kDeployColumns, {{"prod", "success", "v1", "2024-05-01 10:20:30"},
                                                       {"?", "?", "", "2024-05-01"},
                                                       {"?", "?", "", ""}});
  // The list can be a bare array or sit under "deployments" or "data". "deployments" wins even
  // when an empty "data" comes first. A null "deployments" is an error and does not fall back to
  // "data".
  const std::vector<Case> cases = {
      {.name = "a bare array",
       .args = args,
       .route = get,
       .reply = Reply::json(200, two),
       .target = target,
       .out = head + two_table},
      {.name = "own member",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"data":[],"deployments":)" + two + "}"),
       .target = target,
       .out = head + two_table},
      {.name = "data member",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"data":)" + two + "}"),
       .target = target,
       .out = head + two_table},
      {.name = "deployments null is not passed over for data",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"deployments":null,"data":)" + two + "}"),
       .target = target,
       .out = head + kNone,
       .err = unreadable("invalid type: null, expected a sequence")},
      {.name = "an object with neither member",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"({"items":[]})"),
       .target = target,
       .out = head + kNone,
       .err = unreadable("invalid type: map, expected a sequence")},
      {.name = "server text made harmless",
       .args = args,
       .route = get,
       .reply = Reply::json(200, R"([{"environment":"p\u001b[1m","status":"ok\r","ref":"\u009b2J"}])"),
       .target = target,
       .out = head + table(kDeployColumns, {{"p^[[1m", "ok^M", "^[[2J", ""}})},
      {.name = "the environment is one path segment",
       .args = {"deploy", "list", "acme/web", "--env", "a/b?c#d"},
       .route = "GET /api/v1/acme/web/environments/a%2Fb%3Fc%23d/deployments",
       .reply = Reply::json(200, "[]"),
       .target = "/api/v1/acme/web/environments/a%2Fb%3Fc%23d/deployments",
       .out = head + kNone},
      {.name = "not found",
       .args = args,
       .route = get,
       .reply = Reply::text(404, "no such environment"),
       .target = target,
       .err = "Error: API error (404): no such environment\n",
       .status = 1},
      {.name = "not logged in beats a bad repository",
       .args = {"deploy", "list", "nope", "--env", "prod"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "the configured default repository",
       .args = {"deploy", "list", "--env", "prod"},
       .route = get,
       .reply = Reply::json(200, "[]"),
       .target = target,
       .out = head + kNone,
       .default_repo = "acme/web"},
  };
  run_cases(cases);
}

// With colour forced, stdout must contain the coloured form from output::render_status as is.
// Whatever makes server text harmless must therefore not rewrite what colouring adds.
TEST(DeployList, StatusIsColouredAfterTheFilter) {
  FakeForge forge;
  CliEnv env;
  // Points the stored configuration at the fake forge with a token, so the run counts as logged
  // in.
  env.write_config(forge.url(), "t0k", std::nullopt);
  forge.on("GET", "/api/v1/acme/web/environments/prod/deployments",
           Reply::json(200, R"([{"environment":"prod","status":"failed"}])"));
  // with_colour together with CLICOLOR_FORCE=1 turns colour on even though the output is captured.
  const CliResult r = env.run({"deploy", "list", "acme/web", "--env", "prod"},
                              RunOptions().with_colour().set("CLICOLOR_FORCE", "1"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(output::render_status("failed", true)), std::string::npos) << r.out;
}

TEST(DeployCreateStatusEnv, SendTheirRequests) {
  const std::string post = "POST /api/v1/acme/web/environments/prod/deployments";
  const std::string target = "/api/v1/acme/web/environments/prod/deployments";
  const std::string envs = "/api/v1/acme/web/environments";
  // Create cases check the request body and show that the output echoes the typed values, not the
  // reply's. The reply's ref and environment "other" never appear. An empty 201 reply still counts
  // as success.
  const std::vector<Case> cases = {
      {.name = "create: the description is always sent",
       .args = {"deploy", "create", "--env", "prod", "--deploy-ref", "main", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::json(201, R"({"deployment":{"ref":"other","environment":"other"}})"),
       .target = target,
       .body = R"({"description":"","ref":"main"})",
       .out = ok("Created deployment to prod") + detail("Ref", "main")},
      {.name = "create: every value as typed; a 2xx reply that is not JSON is success",
       .args = {"deploy", "create", "--env", "prod", "--deploy-ref", "v1 \"x\"", "--description",
                "Nightly", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::empty(201),
       .target = target,
       .body = R"({"description":"Nightly","ref":"v1 \"x\""})",
       .out = ok("Created deployment to prod") + detail("Ref", "v1 \"x\"")},
      {.name = "create: a refusal",
       .args = {"deploy", "create", "--env", "prod", "--deploy-ref", "main", "--repo", "acme/web"},
       .route = post,
       .reply = Reply::text(422, "bad ref"),
       .target = target,
       .body = R"({"description":"","ref":"main"})",
       .err = "Error: API error (422): bad ref\n",
       .status = 1},
      {.name = "create: not logged in",
       .args = {"deploy", "create", "--env", "prod", "--deploy-ref", "main", "--repo", "nope"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
      {.name = "status: the whole reply as pretty JSON, keys sorted",
       .args = {"deploy", "status", "acme/web"},
       .route = "GET /api/v1/acme/web/deployments/status",
       .reply = Reply::json(200, R"({"data":{"prod":{"status":"success","at":null}},"empty":[],"e":{},"n":1.0})"),
       .target = "/api/v1/acme/web/deployments/status",
       .out = header("Deployment status (acme/web)") +
              "{\n  \"data\": {\n    \"prod\": {\n      \"at\": null,\n      \"status\": \"success\"\n"
              "    }\n  },\n  \"e\": {},\n  \"empty\": [],\n  \"n\": 1.0\n}\n"},
      {.name = "status: DEL and C1 controls escaped in names and values",
       .args = {"deploy", "status", "acme/web"},
       .route = "GET /api/v1/acme/web/deployments/status",
       .reply = Reply::json(200, "{\"p\\u0085\":\"\xc2\x9b" "31m\x7f\\u001b\"}"),
       .target = "/api/v1/acme/web/deployments/status",
       .out = header("Deployment status (acme/web)") +
              "{\n  \"p\\u0085\": \"\\u009b31m\\u007f\\u001b\"\n}\n"},
      {.name = "status: a failure prints no header",
       .args = {"deploy", "status", "acme/web"},
       .route = "GET /api/v1/acme/web/deployments/status",
       .reply = Reply::text(500, "boom"),
       .target = "/api/v1/acme/web/deployments/status",
       .err = "Error: API error (500): boom\n",
       .status = 1},
      {.name = "env list: own member",
       .args = {"deploy", "env", "list", "acme/web"},
       .route = "GET " + envs,
       .reply = Reply::json(200, R"({"environments":[{"name":"prod"},{"name":3},{"name":"st\u001bg"}]})"),
       .target = envs,
       .out = header("Environments (acme/web)") + table({"NAME"}, {{"prod"}, {"?"}, {"st^[g"}})},
      {.name = "env list: data member",
       .args = {"deploy", "env", "list", "acme/web"},
       .route = "GET " + envs,
       .reply = Reply::json(200, R"({"data":[{"name":"prod"}]})"),
       .target = envs,
       .out = header("Environments (acme/web)") + table({"NAME"}, {{"prod"}})},
      {.name = "env list: not a list",
       .args = {"deploy", "env", "list", "acme/web"},
       .route = "GET " + envs,
       .reply = Reply::json(200, R"("none")"),
       .target = envs,
       .out = header("Environments (acme/web)") + kNone,
       .err = unreadable("invalid type: string \"none\", expected a sequence")},
      {.name = "env create",
       .args = {"deploy", "env", "create", "--name", "staging", "--repo", "acme/web"},
       .route = "POST " + envs,
       .reply = Reply::json(201, R"({"environment":{"name":"x"}})"),
       .target = envs,
       .body = R"({"name":"staging"})",
       .out = ok("Created environment staging")},
      {.name = "env create: a 2xx reply that is not JSON is success",
       .args = {"deploy", "env", "create", "--name", "staging", "--repo", "acme/web"},
       .route = "POST " + envs,
       .reply = Reply::text(200, "created"),
       .target = envs,
       .body = R"({"name":"staging"})",
       .out = ok("Created environment staging")},
      {.name = "env create: a refusal",
       .args = {"deploy", "env", "create", "--name", "staging", "--repo", "acme/web"},
       .route = "POST " + envs,
       .reply = Reply::text(409, "exists"),
       .target = envs,
       .body = R"({"name":"staging"})",
       .err = "Error: API error (409): exists\n",
       .status = 1},
  };
  // Each case is run against its own expectations; no case depends on another's output.
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
