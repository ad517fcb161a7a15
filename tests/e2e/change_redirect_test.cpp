// Redirects of requests that change things, run as a user would meet them: a
// second fake forge on another port stands for another server. Nothing such a
// request carries may reach it, and a redirect never turns a change into a GET
// whose success is reported as the change's. No redirect's body holds a
// command up, and a secret's value stays hidden in a redirect's location.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/files.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

struct RedirectCase {
  std::string name;
  std::vector<std::string> args;
  std::string method;
  std::string path;  // at home; the redirect leads to the same path at its target
  int status = 307;
  bool away = true;  // the redirect leads to the other server
  // Standard error; "{url}" and "{other}" stand for the two servers' URLs.
  std::string err;
};

const std::string kSecrets = "/api/v1/acme/web/ci/secrets";
const std::vector<std::string> kSetSecret = {"ci",      "set-secret",     "--name", "DEPLOY",
                                             "--value", "TOPSECRETVALUE", "--repo", "acme/web"};
const std::string kRegister = "/api/v1/runners/register";
const std::vector<std::string> kConfigure = {"runner", "configure", "--url", "{url}", "--token",
                                             "REGTOKEN", "--config", "c.json"};

std::string away(int status, const std::string& path) {
  return "Error: HTTP error: redirect (" + std::to_string(status) +
         ") to another address not followed: {other}" + path + "\n";
}

std::string refused(int status, const std::string& method, const std::string& path) {
  return "Error: HTTP error: redirect (" + std::to_string(status) + ") not followed for a " +
         method + " request: {url}" + path + "\n";
}

// The text with "{url}" (as everywhere) and "{other}" filled in.
std::string filled(std::string text, const FakeForge& home, const FakeForge& other) {
  for (std::size_t at; (at = text.find("{other}")) != std::string::npos;) {
    text.replace(at, 7, other.url());
  }
  return fill(std::move(text), home.url());
}

// A case's two servers and a user logged in at home.
struct TwoServers {
  FakeForge home;
  FakeForge other;
  CliEnv env;
  TwoServers() { env.write_config(home.url(), "t0k", std::nullopt); }
  // Where the case's redirect leads: `path` on the other server or at home.
  std::string target(const RedirectCase& c, const std::string& path) const {
    return (c.away ? other.url() : home.url()) + path;
  }
  // The case's command line with the servers' URLs filled in, run.
  CliResult run(const RedirectCase& c) const {
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) arg = filled(arg, home, other);
    return env.run(args);
  }
};

TEST(ChangeRedirects, NeverLeaveHomeNorTurnIntoAGet) {
  const std::string deployments = "/api/v1/acme/web/environments/prod/deployments";
  const std::string releases = "/api/v1/acme/web/releases";
  const std::string approve = "/api/v1/acme/web/agents/sessions/0123456789/approve";
  const std::string assets = "/api/v1/acme/web/releases/v1/assets";
  const std::vector<RedirectCase> cases = {
      {"set-secret: 307 elsewhere", kSetSecret, "POST", kSecrets, 307, true, away(307, kSecrets)},
      {"set-secret: 308 elsewhere", kSetSecret, "POST", kSecrets, 308, true, away(308, kSecrets)},
      {"set-secret: 301 elsewhere", kSetSecret, "POST", kSecrets, 301, true, away(301, kSecrets)},
      {"set-secret: 301 at home", kSetSecret, "POST", kSecrets, 301, false,
       refused(301, "POST", kSecrets)},
      {"deploy create: 302 at home",
       {"deploy", "create", "--env", "prod", "--deploy-ref", "main", "--repo", "acme/web"}, "POST",
       deployments, 302, false, refused(302, "POST", deployments)},
      {"agent approve: 303 at home", {"agent", "approve", "0123456789", "--repo", "acme/web"},
       "POST", approve, 303, false, refused(303, "POST", approve)},
      {"release create: 301 at home", {"release", "create", "--tag", "v1", "--repo", "acme/web"},
       "POST", releases, 301, false, refused(301, "POST", releases)},
      {"release upload: 307 elsewhere",
       {"release", "upload", "v1", "app.tar.gz", "--repo", "acme/web"}, "POST", assets, 307, true,
       away(307, assets)},
      {"release delete: 308 elsewhere", {"release", "delete", "v1", "--repo", "acme/web"},
       "DELETE", releases + "/v1", 308, true, away(308, releases + "/v1")},
      {"runner configure: 307 elsewhere", kConfigure, "POST", kRegister, 307, true,
       away(307, kRegister)},
      {"runner configure: 302 at home", kConfigure, "POST", kRegister, 302, false,
       refused(302, "POST", kRegister)},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    TwoServers s;
    FakeForge& home = s.home;
    FakeForge& other = s.other;
    write_file(s.env.home() / "app.tar.gz", "asset");
    home.on(c.method, c.path, Reply::empty(c.status).with_header("Location", s.target(c, c.path)));
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      other.on(method, c.path, Reply::json(200, "{}"));
      if (!c.away) home.on("GET", c.path, Reply::json(200, "{}"));
    }

    const CliResult r = s.run(c);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, filled(c.err, home, other));
    EXPECT_EQ(other.request_count(), 0u);
    const auto at_home = home.requests();
    ASSERT_EQ(at_home.size(), 1u);
    EXPECT_EQ(at_home[0].method, c.method);
    EXPECT_FALSE(fs::exists(s.env.home() / "c.json"));
  }
}

// A location that is not UTF-8 reaches the error text only through the
// filter: 0x9B (CSI) and 0x9D (OSC) would drive a terminal that reads 8-bit
// controls; each becomes U+FFFD.
TEST(ChangeRedirects, ALocationThatIsNotUtf8IsShownFiltered) {
  const std::vector<RedirectCase> cases = {
      {"set-secret", kSetSecret, "POST", kSecrets, 301, true, ""},
      {"set-secret at home", kSetSecret, "POST", kSecrets, 302, false, ""},
      {"runner configure", kConfigure, "POST", kRegister, 307, true, ""},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    TwoServers s;
    const std::string target = s.target(c, "/moved");
    s.home.on(c.method, c.path,
              Reply::empty(c.status).with_header("Location", target + "\x9b" "2J\x9d" "0;t\xff"));

    const CliResult r = s.run(c);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    const std::string why = c.away ? "to another address not followed: "
                                   : "not followed for a POST request: ";
    EXPECT_EQ(r.err, "Error: HTTP error: redirect (" + std::to_string(c.status) + ") " + why +
                         target + "\uFFFD" "2J\uFFFD" "0;t\uFFFD\n");
    EXPECT_EQ(s.other.request_count(), 0u);
  }
}

// 307 and 308 at home repeat the change, body and token included.
TEST(ChangeRedirects, TemporaryAndPermanentAtHomeAreFollowed) {
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    FakeForge home;
    CliEnv env;
    env.write_config(home.url(), "t0k", std::nullopt);
    home.on("POST", kSecrets,
            Reply::empty(status).with_header("Location", home.url() + "/api/v1/moved/secrets"));
    home.on("POST", "/api/v1/moved/secrets", Reply::empty(201));
    const CliResult r = env.run(kSetSecret);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, ok("Set secret 'DEPLOY'"));
    const auto reqs = home.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/api/v1/moved/secrets");
    EXPECT_EQ(reqs[1].body, R"({"name":"DEPLOY","value":"TOPSECRETVALUE"})");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t0k");
  }
}

// A redirect whose chunked body never ends (the same 1 MiB over and over), or
// stalls after a few bytes while the connection stays open.
Reply endless_redirect(int status, const std::string& location) {
  Reply r = Reply::chunked(status, "text/html", {std::string(1 << 20, ' ')});
  r.repeat = true;
  return std::move(r).with_header("Location", location);
}
Reply stalled_redirect(int status, const std::string& location) {
  Reply r = Reply::chunked(status, "text/html", {"<html>"});
  r.keep_open = true;
  return std::move(r).with_header("Location", location);
}

// A command that outlasts this has waited on a redirect's body; the runner
// kills it and the case fails.
const RunOptions kBounded = RunOptions().with_timeout(std::chrono::seconds(20));

// A redirect that is refused ends the change from its head, whatever its body does.
TEST(ChangeRedirects, ARefusedRedirectsBodyIsNotAwaited) {
  const std::string labels = "/api/v1/acme/web/labels";
  const std::string issues = "/api/v1/acme/web/issues";
  const std::string secret = "/api/v1/acme/web/ci/secrets/N";
  const std::string assets = "/api/v1/acme/web/releases/v1/assets";
  const std::vector<std::string> label_create = {"label", "create", "--name", "x", "--repo",
                                                 "acme/web"};
  const std::vector<std::string> issue_create = {"issue", "create", "--title", "T", "--repo",
                                                 "acme/web"};
  const std::vector<std::string> delete_secret = {"ci", "delete-secret", "--name", "N", "--repo",
                                                  "acme/web"};
  const std::vector<std::string> upload = {"release", "upload", "v1", "app.tar.gz", "--repo",
                                           "acme/web"};
  const std::string other = "/api/v1/other";
  struct BodyCase {
    RedirectCase redirect;
    bool endless;  // else stalled
  };
  const std::vector<BodyCase> cases = {
      {{"label create: 303 at home", label_create, "POST", labels, 303, false,
        refused(303, "POST", other)}, true},
      {{"label create: 303 at home, stalled", label_create, "POST", labels, 303, false,
        refused(303, "POST", other)}, false},
      {{"issue create: 302 at home", issue_create, "POST", issues, 302, false,
        refused(302, "POST", other)}, true},
      {{"delete-secret: 301 elsewhere", delete_secret, "DELETE", secret, 301, true,
        away(301, other)}, true},
      {{"delete-secret: 301 elsewhere, stalled", delete_secret, "DELETE", secret, 301, true,
        away(301, other)}, false},
      {{"release upload: 307 elsewhere", upload, "POST", assets, 307, true, away(307, other)},
       true},
      {{"runner configure: 302 at home", kConfigure, "POST", kRegister, 302, false,
        refused(302, "POST", other)}, true},
  };
  for (const BodyCase& bc : cases) {
    const RedirectCase& c = bc.redirect;
    SCOPED_TRACE(c.name);
    TwoServers s;
    write_file(s.env.home() / "app.tar.gz", "asset");
    // At home the location is relative, as a server usually sends it.
    const std::string location = c.away ? s.other.url() + other : other;
    s.home.on(c.method, c.path,
              bc.endless ? endless_redirect(c.status, location) : stalled_redirect(c.status, location));
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) arg = filled(arg, s.home, s.other);

    const CliResult r = s.env.run(args, kBounded);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, filled(c.err, s.home, s.other));
    EXPECT_EQ(s.other.request_count(), 0u);
    EXPECT_EQ(s.home.request_count(), 1u);
    EXPECT_FALSE(fs::exists(s.env.home() / "c.json"));
  }
}

// A redirect that is followed is followed without waiting for its body to
// end, and whatever becomes of that body: it never ends, it stalls, it is cut
// short (Content-Length 1000, 10 bytes, then the connection closes), or its
// chunk is malformed.
TEST(ChangeRedirects, AFollowedRedirectsBodyIsNotAwaited) {
  const std::string labels = "/api/v1/acme/web/labels";
  const std::string moved = "/api/v1/moved/labels";
  const std::vector<std::pair<std::string, Reply>> bodies = {
      {"endless", endless_redirect(302, moved)},
      {"stalled", stalled_redirect(302, moved)},
      {"cut short",
       Reply::truncated(302, "text/html", std::string(1000, 'r'), 10).with_header("Location", moved)},
      {"a malformed chunk",
       Reply::raw_pieces({"HTTP/1.1 302 Found\r\nLocation: " + moved +
                          "\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot hex\r\n"})},
  };
  for (const auto& [name, redirect] : bodies) {
    SCOPED_TRACE(name);
    FakeForge forge;
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    forge.on("GET", labels, redirect);
    forge.on("GET", moved, Reply::json(200, R"({"labels":[{"name":"bug"}]})"));

    const CliResult r = env.run({"label", "list", "acme/web"}, kBounded);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, header("Labels (acme/web)") +
                         table({"NAME", "COLOR", "DESCRIPTION"}, {{"bug", "", ""}}));
    EXPECT_EQ(r.err, "");
    const auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, moved);
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t0k");
  }
}

// A location that does not parse as a URL is not followed, read or change:
// the client would have to guess what it means.
TEST(ChangeRedirects, ALocationThatIsNoUrlIsNotFollowed) {
  const std::string labels = "/api/v1/acme/web/labels";
  for (const std::string location : {"http://[::1/x", "http://127.0.0.1:99999999/x"}) {
    SCOPED_TRACE(location);
    FakeForge forge;
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    forge.on("GET", labels, Reply::empty(302).with_header("Location", location));

    const CliResult r = env.run({"label", "list", "acme/web"}, kBounded);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: HTTP error: the server sent a redirect to an unusable location\n");
    EXPECT_EQ(forge.request_count(), 1u);
  }
}

// set-secret hides its value in a refused redirect's location as in the
// server's other texts: as it is, and as a URL spells it in a path or a query
// ("%XX" in either hex case, "+" for a space).
TEST(ChangeRedirects, ASecretInALocationIsHidden) {
  struct LocationCase {
    std::string name;
    std::string value;
    int status;
    bool away;
    std::string location;  // the path and query the location holds
    std::string shown;     // what the error shows of them
  };
  const std::string needs_encoding = "p@ss w&rd/\u00e4";
  const std::vector<LocationCase> cases = {
      {"query, 302 at home", "S3CRETVALUE", 302, false, "/moved?v=S3CRETVALUE&w=1",
       "/moved?v=[hidden]&w=1"},
      {"path, 302 at home", "S3CRETVALUE", 302, false, "/S3CRETVALUE/x", "/[hidden]/x"},
      {"query, 307 elsewhere", "S3CRETVALUE", 307, true, "/moved?v=S3CRETVALUE",
       "/moved?v=[hidden]"},
      {"path, 307 elsewhere", "S3CRETVALUE", 307, true, "/a/S3CRETVALUE", "/a/[hidden]"},
      {"percent-encoded query, upper-case hex, + for the space", needs_encoding, 302, false,
       "/moved?v=p%40ss+w%26rd%2F%C3%A4&w=1", "/moved?v=[hidden]&w=1"},
      {"percent-encoded path, lower-case hex", needs_encoding, 307, true, "/p%40ss%20w%26rd%2f%c3%a4/x",
       "/[hidden]/x"},
      {"percent-encoded query, mixed case", needs_encoding, 302, false, "/m?v=p%40ss%20w%26rd%2f%C3%a4",
       "/m?v=[hidden]"},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TwoServers s;
    s.home.on("POST", kSecrets,
              Reply::empty(c.status).with_header(
                  "Location", (c.away ? s.other.url() : s.home.url()) + c.location));
    const CliResult r = s.env.run(
        {"ci", "set-secret", "--name", "N", "--value", c.value, "--repo", "acme/web"}, kBounded);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, filled(c.away ? away(c.status, c.shown)
                                   : refused(c.status, "POST", c.shown),
                            s.home, s.other));
    EXPECT_EQ(r.err.find(c.value), std::string::npos);
    EXPECT_EQ(s.other.request_count(), 0u);
  }
}

}  // namespace
}  // namespace quarn
