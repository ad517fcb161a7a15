// The client against the fake forge: what goes over the wire and how replies
// become results or errors.
#include "client/client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "client/helpers.hpp"
#include "record/record.hpp"
#include "support/fake_forge.hpp"

namespace quarn {
namespace {

using nlohmann::json;
using test::api_error_of;
using test::error_of;
using test::FakeForge;
using test::Reply;

class ClientRequests : public test::ClientTest {};

// Trailing slashes on the server URL are dropped before /api/v1 is added, and a path under the
// server URL is kept: "url//" reaches /api/v1/x and "url/forge/" reaches /forge/api/v1/x. The two
// routes return different numbers, so the result shows which one was hit.
TEST_F(ClientRequests, BuildsTheUrlFromTheServerUrl) {
  FakeForge forge;
  forge.on("GET", "/api/v1/x", Reply::json(200, "1"));
  forge.on("GET", "/forge/api/v1/x", Reply::json(200, "2"));
  EXPECT_EQ(test::parsed(Client(forge.url() + "//", "t").get("/x")), 1);
  EXPECT_EQ(test::parsed(Client(forge.url() + "/forge/", "t").get("/x")), 2);
  ASSERT_EQ(forge.request_count(), 2u);
  EXPECT_EQ(forge.requests()[0].target, "/api/v1/x");
  EXPECT_EQ(forge.requests()[1].target, "/forge/api/v1/x");
}

// Each value fills one segment with its reserved bytes escaped: "../../?x#y é" becomes
// ..%2F..%2F%3Fx%23y%20%C3%A9, so it cannot climb out of labels/ or start a query or fragment.
TEST_F(ClientRequests, EncodedValuesStayInsideTheirSegment) {
  FakeForge forge;
  Client c(forge.url(), "t");
  forge.on("DELETE", "/api/v1/acme/web/labels/..%2F..%2F%3Fx%23y%20%C3%A9", Reply::empty(204));
  c.delete_empty(http::path("/{}/{}/labels/{}", "acme", "web", "../../?x#y \xc3\xa9"));
  ASSERT_EQ(forge.request_count(), 1u);
  EXPECT_EQ(forge.requests()[0].target, "/api/v1/acme/web/labels/..%2F..%2F%3Fx%23y%20%C3%A9");

  // A bare ".." is refused before anything is sent, which the request count still at 1 confirms.
  EXPECT_EQ(error_of([&] { c.delete_empty(http::path("/{}/{}/labels/{}", "acme", "web", "..")); }),
            "invalid value '..' in request path");
  EXPECT_EQ(forge.request_count(), 1u);
}

// Pairs are form-encoded (space as +, / and ~ escaped, * kept) and joined with & after any query
// already in the path. An empty list adds no "?".
TEST_F(ClientRequests, QueryPairsFollowAnyQueryInThePath) {
  FakeForge forge;
  forge.on("GET", "/api/v1/runs", Reply::json(200, "[]"));
  Client c(forge.url(), "t");
  c.get_with_query("/runs", {{"status", "in progress"}, {"branch", "feat/x~1"}, {"a", "*"}});
  c.get_with_query("/runs?limit=5", {{"page", "2"}});
  c.get_with_query("/runs", {});
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/runs?status=in+progress&branch=feat%2Fx%7E1&a=*");
  EXPECT_EQ(reqs[1].target, "/api/v1/runs?limit=5&page=2");
  EXPECT_EQ(reqs[2].target, "/api/v1/runs");
}

// The token goes out after "Bearer " byte for byte, tab and non-UTF-8 bytes included.
// Authorization appears exactly once, Content-Type is sent even without a body, and no User-Agent,
// Expect or Accept-Encoding header is added, for GET and DELETE alike.
TEST_F(ClientRequests, EveryRequestCarriesTheDefaultHeaders) {
  FakeForge forge;
  forge.on("GET", "/api/v1/x", Reply::json(200, "{}"));
  forge.on("DELETE", "/api/v1/x", Reply::empty(204));
  // A tab and bytes 128 to 255 are sent as they are.
  const std::string token = "t\x09k\xc3\xa9\xff";
  Client c(forge.url(), token);
  c.get("/x");
  c.delete_empty("/x");
  for (const test::Request& r : forge.requests()) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header_count("Authorization"), 1u);
    EXPECT_EQ(r.header_count("User-Agent"), 0u);
    EXPECT_EQ(r.header_count("Expect"), 0u);
    EXPECT_EQ(r.header_count("Accept-Encoding"), 0u);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(forge.requests()[1].method, "DELETE");
}

TEST_F(ClientRequests, JsonBodiesAreCompactWithSortedKeys) {
  FakeForge forge;
  for (const char* method : {"POST", "PUT", "PATCH"}) forge.on(method, "/api/v1/x", Reply::json(201, R"({"ok":true})"));
  Client c(forge.url(), "t");
  const json body = {{"title", "b\xc3\xa9"}, {"Zeta", 1}, {"_u", nullptr}, {"a", {{"d", 2}, {"c", "x y"}}}};
  EXPECT_EQ(c.post_change("/x", body).text, R"({"ok":true})");
  EXPECT_EQ(c.put_change("/x", body).text, R"({"ok":true})");
  c.patch_status("/x", body);
  c.post_empty("/x");
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(reqs[i].method);
    EXPECT_EQ(reqs[i].body, "{\"Zeta\":1,\"_u\":null,\"a\":{\"c\":\"x y\",\"d\":2},\"title\":\"b\xc3\xa9\"}");
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
  }
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[3].method, "POST");
  // post_empty sends "{}", not an empty body.
  EXPECT_EQ(reqs[3].body, "{}");
}

// Each case installs one reply for every method on /api/v1/r and expects error_of to return the
// message, where "" means the call returned normally. Calls that expect no JSON accept empty, text
// or cut-short 2xx replies. A non-2xx reply becomes "API error (status): text", with invalid bytes
// shown as U+FFFD.
TEST_F(ClientRequests, RepliesBecomeResultsOrErrors) {
  FakeForge forge;
  Client c(forge.url(), "t");
  struct C {
    const char* name;
    Reply reply;
    std::function<void()> call;
    std::string error;  // "" for success
  };
  auto get = [&] { c.get("/r"); };
  auto post_change = [&] { c.post_change("/r", json::object()); };
  auto put_change = [&] { c.put_change("/r", json::object({{"a", 1}})); };
  auto del = [&] { c.delete_empty("/r"); };
  auto post_empty = [&] { c.post_empty("/r"); };
  auto post_status = [&] { c.post_status("/r", json::object({{"a", 1}})); };
  std::vector<C> cases = {
      {"204 to post_change", Reply::empty(204), post_change, ""},
      {"text 201 to put_change", Reply::text(201, "created, not JSON"), put_change, ""},
      {"422 to put_change", Reply::json(422, R"({"error":"already taken"})"), put_change,
       R"(API error (422): {"error":"already taken"})"},
      {"204 to delete_empty", Reply::empty(204), del, ""},
      {"204 to post_empty", Reply::empty(204), post_empty, ""},
      {"text 201 to post_status", Reply::text(201, "created, not JSON"), post_status, ""},
      {"2xx cut short to delete_empty", Reply::truncated(200, "text/plain", "0123456789", 3), del, ""},
      {"empty 500", Reply::empty(500), get, "API error (500): "},
      {"404 text", Reply::text(404, "not found"), del, "API error (404): not found"},
      {"422 to post_status", Reply::json(422, R"({"error":"already taken"})"), post_status,
       R"(API error (422): {"error":"already taken"})"},
      {"invalid UTF-8 in an error", Reply::text(400, "bad \xff\xfe x"), get,
       "API error (400): bad \xef\xbf\xbd\xef\xbf\xbd x"},
      {"error text cut short", Reply::truncated(502, "text/plain", "0123456789", 3), get,
       "API error (502): "},
      {"not JSON", Reply::text(200, "<html>"), get,
       "HTTP error: error decoding response body: parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal; last read: '<'"},
      {"2xx JSON cut short", Reply::truncated(200, "application/json", "[1,2,3,4]", 3), get,
       "HTTP error: transfer closed with 6 bytes remaining to read"},
      {"nesting too deep", Reply::json(200, std::string(200, '[') + std::string(200, ']')), get,
       "HTTP error: error decoding response body: recursion limit exceeded"},
  };
  for (C& t : cases) {
    SCOPED_TRACE(t.name);
    // Installing again on the same method and path must replace the previous case's reply for the
    // table to work.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) forge.on(method, "/api/v1/r", t.reply);
    // A 2xx reply that must decode as JSON fails as an HTTP error when it is not JSON, is cut
    // short, or has 200 nested arrays, which exceeds the recursion limit.
    EXPECT_EQ(error_of(t.call), t.error);
  }
}

// message() holds only the reply text ("conflict"), while the status and kind are kept in their
// own fields.
TEST_F(ClientRequests, ApiErrorKeepsStatusAndText) {
  FakeForge forge;
  forge.on("GET", "/api/v1/r", Reply::text(409, "conflict"));
  auto e = api_error_of([&] { Client(forge.url(), "t").get("/r"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ApiError::Kind::Api);
  EXPECT_EQ(e->status(), 409);
  EXPECT_EQ(e->message(), "conflict");
}

// A refused connection, a dropped reply and an unusable server URL all come back as Kind::Http
// rather than Api. The port from unused_port is expected to have no listener.
TEST_F(ClientRequests, NoReplyIsAnHttpError) {
  const int port = test::unused_port();
  auto refused = api_error_of([&] { Client("http://127.0.0.1:" + std::to_string(port), "t").get("/x"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ApiError::Kind::Http);
  EXPECT_EQ(std::string(refused->what()).rfind("HTTP error: Failed to connect to 127.0.0.1 port", 0), 0u)
      << refused->what();

  FakeForge forge;
  forge.on("GET", "/api/v1/x", Reply::dropped());
  auto dropped = api_error_of([&] { Client(forge.url(), "t").get("/x"); });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->kind(), ApiError::Kind::Http);

  // An empty URL, one with no scheme, an ftp URL and a file URL each fail with a non-empty
  // message.
  for (const char* unusable : {"", "localhost:1", "ftp://127.0.0.1/", "file:///etc"}) {
    SCOPED_TRACE(unusable);
    auto e = api_error_of([&] { Client(unusable, "t").delete_empty("/x"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ApiError::Kind::Http);
    EXPECT_GT(e->message().size(), 0u);
  }

  // A server URL without a scheme is not sent to a guessed "http://".
  forge.on("DELETE", "/api/v1/x", Reply::empty(204));
  const std::string host_port = forge.url().substr(std::string("http://").size());
  for (const std::string& no_scheme : {host_port, "localhost:" + std::to_string(forge.port())}) {
    SCOPED_TRACE(no_scheme);
    EXPECT_EQ(error_of([&] { Client(no_scheme, "t").delete_empty("/x"); }),
              "HTTP error: URL without a scheme (http:// or https://)");
  }
  // Only the earlier dropped request ever reached the forge, so neither scheme-less URL was sent.
  EXPECT_EQ(forge.request_count(), 1u);
}

// An HTTPS fake forge whose certificate is not trusted fails during the handshake. The error
// mentions the certificate and the forge records no request.
TEST_F(ClientRequests, SelfSignedServerIsRejected) {
  FakeForge forge(FakeForge::Scheme::Https);
  forge.on("GET", "/api/v1/x", Reply::json(200, "{}"));
  auto e = api_error_of([&] { Client(forge.url(), "t").get("/x"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ApiError::Kind::Http);
  EXPECT_NE(std::string(e->what()).find("certificate"), std::string::npos) << e->what();
  EXPECT_EQ(forge.request_count(), 0u);
}

// Both a relative redirect and a redirect back from another server keep the token. The other
// server receives the request without Authorization but still with Content-Type.
TEST_F(ClientRequests, RedirectsKeepTheTokenAtHome) {
  FakeForge home;
  FakeForge other;
  home.on("GET", "/api/v1/moved", Reply::empty(302).with_header("Location", "/api/v1/here"));
  home.on("GET", "/api/v1/here", Reply::json(200, R"("home")"));
  home.on("GET", "/api/v1/away", Reply::empty(301).with_header("Location", other.url() + "/api/v1/there"));
  other.on("GET", "/api/v1/there", Reply::empty(307).with_header("Location", home.url() + "/api/v1/here"));
  Client c(home.url(), "secret");

  EXPECT_EQ(test::parsed(c.get("/moved")), "home");
  EXPECT_EQ(test::parsed(c.get("/away")), "home");

  auto at_home = home.requests();
  // Home sees four requests: moved, here, away, and here again after the 307 from the other
  // server.
  ASSERT_EQ(at_home.size(), 4u);
  for (const test::Request& r : at_home) EXPECT_EQ(r.header("Authorization"), "Bearer secret") << r.target;
  auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].header_count("Authorization"), 0u);
  EXPECT_EQ(away[0].header("Content-Type"), "application/json");
}

// A request other than GET follows only 307 and 308 to its own origin, with
// its method and body; any other redirect ends it before anything is sent
// again, and nothing reaches another server.
TEST_F(ClientRequests, RedirectsOfChanges) {
  FakeForge home;
  FakeForge other;
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    home.on(method, "/api/v1/result", Reply::json(200, "2"));
    other.on(method, "/api/v1/result", Reply::json(200, "3"));
  }
  home.on("GET", "/api/v1/result", Reply::json(200, "1"));
  other.on("GET", "/api/v1/result", Reply::json(200, "1"));
  Client c(home.url(), "t");
  const json body{{"a", 1}};
  const test::TempDir dir;
  test::write_file(dir / "asset.bin", "asset bytes");
  // upload_file sends multipart, so after a 307 or 308 the test compares the "file" part instead
  // of the raw body.
  const std::vector<std::pair<std::string, std::function<void()>>> requests = {
      {"POST", [&] { c.post_change("/moved", body); }},
      {"POST", [&] { c.upload_file("/moved", dir / "asset.bin"); }},
      {"PUT", [&] { c.put_status("/moved", body); }},
      {"PATCH", [&] { c.patch_status("/moved", body); }},
      {"DELETE", [&] { c.delete_empty("/moved"); }},
  };
  // The test covers 5 requests × 5 statuses × 2 targets. Each round clears home's log and
  // reinstalls the redirect, and the other server must stay untouched in every round.
  for (const auto& [method, send] : requests) {
    for (const int status : {301, 302, 303, 307, 308}) {
      for (const bool away : {false, true}) {
        const std::string location = (away ? other.url() : home.url()) + "/api/v1/result";
        SCOPED_TRACE(method + " " + std::to_string(status) + " to " + location);
        home.clear_requests();
        home.on(method, "/api/v1/moved", Reply::empty(status).with_header("Location", location));
        const std::string error = error_of(send);
        EXPECT_EQ(other.request_count(), 0u);
        const auto at_home = home.requests();
        const std::string code = std::to_string(status);
        // A redirect to another server fails after the first request only, whatever its status.
        if (away) {
          EXPECT_EQ(error, "HTTP error: redirect (" + code +
                               ") to another address not followed: " + location);
          EXPECT_EQ(at_home.size(), 1u);
        } else if (status == 307 || status == 308) {
          EXPECT_EQ(error, "");
          ASSERT_EQ(at_home.size(), 2u);
          EXPECT_EQ(at_home[1].method, method);
          if (at_home[0].header("Content-Type")->starts_with("multipart/")) {
            EXPECT_EQ(at_home[1].form_part("file")->content, "asset bytes");
          } else {
            EXPECT_EQ(at_home[1].body, at_home[0].body);
          }
          EXPECT_EQ(at_home[1].header("Authorization"), "Bearer t");
        } else {
          EXPECT_EQ(error, "HTTP error: redirect (" + code + ") not followed for a " + method +
                               " request: " + location);
          EXPECT_EQ(at_home.size(), 1u);
        }
      }
    }
  }
}

// A redirect to itself stops with "Maximum (10) redirects" after 11 requests: the first one plus
// 10 followed redirects.
TEST_F(ClientRequests, RedirectLimitsAndProtocols) {
  FakeForge forge;
  forge.on("GET", "/api/v1/loop", Reply::empty(302).with_header("Location", "/api/v1/loop"));
  forge.on("GET", "/api/v1/file", Reply::empty(302).with_header("Location", "file:///etc/hostname"));
  Client c(forge.url(), "t");
  EXPECT_EQ(error_of([&] { c.get("/loop"); }), "HTTP error: Maximum (10) redirects followed");
  EXPECT_EQ(forge.request_count(), 11u);
  auto e = api_error_of([&] { c.get("/file"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ApiError::Kind::Http);
  // A redirect status without a Location is an ordinary reply.
  forge.on("GET", "/api/v1/nowhere", Reply::text(302, "no location"));
  EXPECT_EQ(error_of([&] { c.get("/nowhere"); }), "API error (302): no location");
}

// http_proxy sends a request for the unresolvable forge.invalid to the proxy, which sees the
// absolute URL as its target and still receives the token.
TEST_F(ClientRequests, ProxiesComeFromTheEnvironment) {
  FakeForge proxy;
  FakeForge direct;
  proxy.on("GET", "http://forge.invalid/api/v1/x", Reply::json(200, R"("via proxy")"));
  direct.on("GET", "/api/v1/x", Reply::json(200, R"("direct")"));

  {
    test::ScopedEnv env;
    env.set("http_proxy", proxy.url());
    EXPECT_EQ(test::parsed(Client("http://forge.invalid", "t").get("/x")), "via proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].header("Authorization"), "Bearer t");
  }
  {
    // The upper-case form is not read for http (a CGI-style environment sets it
    // from a request header).
    test::ScopedEnv env;
    // HTTP_PROXY is ignored, so the request goes directly and the proxy count stays at 1.
    env.set("HTTP_PROXY", proxy.url());
    EXPECT_EQ(test::parsed(Client(direct.url(), "t").get("/x")), "direct");
    EXPECT_EQ(proxy.request_count(), 1u);
  }
}

// from_reply_text fills the optional fields through the schema. A repeated key is refused with the
// field name and its position, instead of one value winning.
TEST_F(ClientRequests, RecordsDecodedFromReplyText) {
  struct Repo {
    std::optional<std::string> name;
    std::optional<std::int64_t> fork_count;
    static constexpr auto schema() {
      return record::schema("Repo", record::field("name", &Repo::name),
                            record::field("fork_count", &Repo::fork_count));
    }
  };
  FakeForge forge;
  forge.on("GET", "/api/v1/good", Reply::json(200, R"({"name":"web","fork_count":3})"));
  forge.on("GET", "/api/v1/twice", Reply::json(200, R"({"name":"a","name":"b"})"));
  Client c(forge.url(), "t");
  Repo good = record::from_reply_text<Repo>(c.get_text("/good"));
  EXPECT_EQ(good.name, "web");
  EXPECT_EQ(good.fork_count, 3);
  EXPECT_EQ(error_of([&] { record::from_reply_text<Repo>(c.get_text("/twice")); }),
            "HTTP error: error decoding response body: duplicate field `name` at line 1 column 18");
}

class ClientFromConfig : public test::ClientTest {
 protected:
  // Points XDG_CONFIG_HOME at a temporary directory and clears both QUARN_ variables, so
  // from_config sees only the config.json written here and whatever each case sets.
  void SetUp() override {
    ClientTest::SetUp();
    env_.set("XDG_CONFIG_HOME", dir_.path.string());
    env_.set("QUARN_SERVER_URL", std::nullopt);
    env_.set("QUARN_TOKEN", std::nullopt);
    std::filesystem::create_directories(dir_ / "quarn");
  }
  void write_config(const std::string& text) { test::write_file(dir_ / "quarn" / "config.json", text); }
  test::TempDir dir_;
};

// Login needs both a URL and a token, taken from the file or the environment. A null token, or a
// URL alone, counts as not logged in, while empty strings in the file pass. CR, LF or DEL in a
// token is refused, but a tab is not.
TEST_F(ClientFromConfig, ReportsMissingLoginAndBadTokens) {
  struct C {
    const char* config;  // nullptr: no file
    std::optional<std::string> env_url;
    std::optional<std::string> env_token;
    std::string error;
  };
  const std::string not_logged_in = "not logged in \u2014 run `quarn auth login` first";
  for (const C& c : std::vector<C>{
           {nullptr, std::nullopt, std::nullopt, not_logged_in},
           {R"({"server_url":"http://h","token":null,"default_repo":null})", std::nullopt, std::nullopt, not_logged_in},
           {nullptr, "http://h", std::nullopt, not_logged_in},
           {nullptr, "http://h", "tok", ""},
           {R"({"server_url":"","token":""})", std::nullopt, std::nullopt, ""},
           {nullptr, "http://h", "a\r\nX-Injected: yes", "HTTP error: invalid token: contains control characters"},
           {nullptr, "http://h", "a\x7f", "HTTP error: invalid token: contains control characters"},
           {nullptr, "http://h", "tab\there", ""},
       }) {
    SCOPED_TRACE(c.error);
    test::ScopedEnv env;
    // The file is removed each round so that a case without one does not see the previous case's
    // file.
    std::filesystem::remove(dir_ / "quarn" / "config.json");
    if (c.config) write_config(c.config);
    env.set("QUARN_SERVER_URL", c.env_url);
    env.set("QUARN_TOKEN", c.env_token);
    EXPECT_EQ(error_of([] { Client::from_config(); }), c.error);
  }
}

// The constructor itself checks the token: NUL, ESC and a trailing newline are each refused before
// any request is made.
TEST_F(ClientFromConfig, TokensWithControlCharactersAreRefused) {
  for (const std::string& token : {std::string("a\0b", 3), std::string("\x1b[0m"), std::string("x\n")}) {
    EXPECT_EQ(error_of([&] { Client("http://h", token); }),
              "HTTP error: invalid token: contains control characters");
  }
}

// Malformed JSON is a Config error starting with "config parse error: ". An empty server_url
// passes from_config, but the first request then fails as an HTTP error.
TEST_F(ClientFromConfig, ConfigErrorsAndEmptyServerUrl) {
  write_config("{not json");
  auto bad = api_error_of([] { Client::from_config(); });
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->kind(), ApiError::Kind::Config);
  EXPECT_EQ(std::string(bad->what()).rfind("config parse error: ", 0), 0u) << bad->what();

  write_config(R"({"server_url":"","token":"t"})");
  Client c = Client::from_config();
  auto e = api_error_of([&] { c.get("/x"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ApiError::Kind::Http);
}

}  // namespace
}  // namespace quarn
