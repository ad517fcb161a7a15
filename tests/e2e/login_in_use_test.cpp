// The login a command uses: a server URL without a host sends nothing, and
// the token never shows in what the server sends back, in any spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

const std::string kNoHost = "Error: HTTP error: URL without a host\n";

// What the proxy variables would carry a request to, whatever its host: the
// fake forge of the case, which must see nothing.
RunOptions through_proxy(const std::string& proxy) {
  RunOptions o;
  o.set("http_proxy", proxy);
  o.set("https_proxy", proxy);
  return o;
}

// A URL parser reads "http:/api/v1/..." (the server URL "http://" with the
// API path) as a request to the host "api", and "http:///labels/api/v1/..."
// as one to "labels": such a server URL is refused before anything is sent.
TEST(ServerUrl, AUrlWithoutAHostInTheEnvironmentSendsNothing) {
  std::vector<Case> cases;
  for (const std::string url :
       {"http://", "http:/", "http:", "http:///labels", "https://", "http://user@:8080/"}) {
    cases.push_back({.name = url,
                     .args = {"label", "list", "acme/web"},
                     .err = kNoHost,
                     .status = 1,
                     .env = {{"QUARN_SERVER_URL", url}, {"http_proxy", "{url}"}, {"https_proxy", "{url}"}}});
  }
  run_cases(cases);
}

TEST(ServerUrl, AUrlWithoutAHostInTheFileSendsNothing) {
  for (const std::string url : {"http://", "http:///labels"}) {
    SCOPED_TRACE(url);
    FakeForge proxy;
    CliEnv env;
    env.write_config(url, "t0k", std::nullopt);
    const CliResult r = env.run({"label", "list", "acme/web"}, through_proxy(proxy.url()));
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoHost);
    EXPECT_EQ(proxy.request_count(), 0u);
  }
}

const std::string kToken = "tok-5ecret-0123456789";

// A server may quote the request's Authorization header back, as it is, as a
// JSON string spells it or as a URL does: the login's token shows as
// "[hidden]" in errors, tables and JSON output alike.
TEST(LoginToken, IsHiddenInWhatTheServerSendsBack) {
  const std::string labels = "GET /api/v1/acme/web/labels";
  const std::string target = "/api/v1/acme/web/labels";
  const std::vector<Case> cases = {
      {.name = "a refusal that echoes the header",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::text(401, "invalid token: Bearer " + kToken),
       .target = target,
       .err = "Error: API error (401): invalid token: Bearer [hidden]\n",
       .status = 1,
       .token = kToken},
      {.name = "the token as JSON text spells it, escapes in either case",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::json(401, R"({"error":"Bearer tok\u002d5ecret\u002D0123456789 refused"})"),
       .target = target,
       .err = R"(Error: API error (401): {"error":"Bearer [hidden] refused"})"
              "\n",
       .status = 1,
       .token = kToken},
      {.name = "the token as a URL spells it",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::text(401, "log in at /login?token=tok%2d5ecret%2D0123456789&next=%2F"),
       .target = target,
       .err = "Error: API error (401): log in at /login?token=[hidden]&next=%2F\n",
       .status = 1,
       .token = kToken},
      // The first 16 KiB of a long refusal are shown: a token across that
      // cut is hidden whole, not its first bytes shown.
      {.name = "across the cut of a long refusal",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::text(401, std::string(16379, 'x') + kToken + "tail"),
       .target = target,
       .err = "Error: API error (401): " + std::string(16379, 'x') + "[hidd\u2026 (7 more bytes)\n",
       .status = 1,
       .token = kToken},
      {.name = "in a table",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::json(200, R"({"labels":[{"name":")" + kToken +
                                     R"(","description":"made with Bearer )" + kToken + R"("}]})"),
       .target = target,
       .out = header("Labels (acme/web)") +
              table({"NAME", "COLOR", "DESCRIPTION"}, {{"[hidden]", "", "made with Bearer [hidden]"}}),
       .token = kToken},
      {.name = "in JSON output",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = "GET /api/v1/acme/web/releases",
       .reply = Reply::json(200, R"({"releases":[{"tag_name":"v1","title":")" + kToken + R"("}]})"),
       .target = "/api/v1/acme/web/releases",
       .out = R"([{"tag_name":"v1","title":"[hidden]"}])"
              "\n",
       .token = kToken},
      {.name = "a token of 8 bytes is hidden",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::text(401, "Bearer tok-5678"),
       .target = target,
       .err = "Error: API error (401): Bearer [hidden]\n",
       .status = 1,
       .token = "tok-5678"},
      // A shorter one would hide ordinary words: a one-letter token, that
      // letter everywhere.
      {.name = "a token of 7 bytes is not",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::text(401, "Bearer tok-567"),
       .target = target,
       .err = "Error: API error (401): Bearer tok-567\n",
       .status = 1,
       .token = "tok-567"},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
