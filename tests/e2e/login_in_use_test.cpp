// The login a command uses: its file is read only when it is a regular file
// of at most 1 MiB, a server URL without a host or with a control character
// sends nothing, and the token never shows in what the server sends back, in
// any spelling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "runner/config.hpp"
#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

const std::string kNoHost = "Error: HTTP error: URL without a host\n";
const std::string kControl = "Error: HTTP error: the server URL holds a control character\n";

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

// A server URL with a control character in it: libcurl reads a URL up to a
// NUL, so "http://127.0.0.1:{port}\0.forge.example.org" sent "GET /" with the
// token to 127.0.0.1:{port}; a C1 control in the path went out as it was. Such
// a URL is refused, as one that holds a control character (it names a host),
// wherever it comes from: the user's file, QUARN_SERVER_URL, a login, the
// runner's file or its registration.
// Command lines and the environment cannot hold a NUL; other controls stand
// in for it there. The proxy variables lead every request to the fake forge,
// whatever its host: it must see none.
TEST(ServerUrl, AControlCharacterSendsNothing) {
  const std::string nul_host("\0.forge.example.org", 19);
  struct Row {
    std::string name;
    std::string from;    // "file", "environment", "login", "runner file", "registration"
    std::string suffix;  // after the fake forge's URL
    std::vector<std::string> args;
    std::string err;     // "{url}" stands for the fake forge's URL
    int status = 1;
  };
  const std::string start_err =
      "Connecting to {url}^@.forge.example.org...\nError: the server URL holds a control character\n";
  const std::vector<Row> rows = {
      {"a NUL in the file", "file", nul_host, {"label", "list", "acme/web"}, kControl},
      {"a C1 control in the file's path", "file", "/\xc2\x85", {"label", "list", "acme/web"}, kControl},
      {"DEL in the file", "file", "\x7f", {"label", "list", "acme/web"}, kControl},
      {"U+0001 in the file's path", "file", "/\x01", {"label", "list", "acme/web"}, kControl},
      {"a tab in QUARN_SERVER_URL", "environment", "/\t", {"label", "list", "acme/web"}, kControl},
      {"a C1 control in QUARN_SERVER_URL", "environment", "/\xc2\x9b", {"label", "list", "acme/web"},
       kControl},
      {"an escape at login", "login", "\x1b[31m", {"auth", "login", "--token", "tok-12345678"}, kControl},
      {"a line feed at login", "login", "/\n", {"auth", "login", "--token", "tok-12345678"}, kControl},
      {"a NUL in the runner's file: start", "runner file", nul_host, {"runner", "start", "--config", "rc.json"},
       start_err},
      {"a NUL in the runner's file: unconfigure", "runner file", nul_host,
       {"runner", "unconfigure", "--config", "rc.json"},
       warn("Could not reach server: the server URL holds a control character"), 0},
      {"a C1 control at registration", "registration", "/\xc2\x85",
       {"runner", "configure", "--token", "reg", "--config", "rc.json"},
       "Error: the server URL holds a control character\n"},
      {"a tab at registration", "registration", "\t/",
       {"runner", "configure", "--token", "reg", "--config", "rc.json"},
       "Error: the server URL holds a control character\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeForge forge;
    CliEnv env;
    const std::string url = forge.url() + row.suffix;
    RunOptions options = through_proxy(forge.url());
    std::vector<std::string> args = row.args;
    if (row.from == "file") env.write_config(url, "t0k", std::nullopt);
    if (row.from == "environment") {
      env.write_config(forge.url(), "t0k", std::nullopt);
      options.set("QUARN_SERVER_URL", url);
    }
    if (row.from == "login" || row.from == "registration") {
      args.insert(args.begin() + 2, {"--url", url});
    }
    if (row.from == "runner file") {
      runner::RunnerConfig cfg;
      cfg.server_url = url;
      cfg.runner_id = "r-1";
      cfg.runner_token = "rtok";
      cfg.name = "box";
      cfg.work_dir = (env.home() / "work").string();
      std::ofstream(env.home() / "rc.json") << cfg.to_text();
    }
    const CliResult r = env.run(args, options);
    EXPECT_EQ(r.status, row.status) << r;
    EXPECT_EQ(r.err, fill(row.err, forge.url()));
    EXPECT_EQ(forge.request_count(), 0u);
    if (row.from == "login") {
      EXPECT_FALSE(env.read_config()) << *env.read_config();
    }
    if (row.from == "registration") {
      EXPECT_FALSE(fs::exists(env.home() / "rc.json"));
    }
  }
}

// Every command reads the user's file, and every runner command the runner's:
// a fifo in its place held each of them for ever, and a link to /dev/zero
// read until memory ran out. A fifo, a device or a file past 1 MiB is refused
// at once; a file of 1 MiB is read.
TEST(ConfigFile, OnlyARegularFileUpToItsBoundIsRead) {
  struct Row {
    std::string name;
    bool runner;  // the runner's file, else the user's
    std::string kind;  // "fifo", "zero", "past", "at"
    std::string err;
    int status = 1;
  };
  const std::vector<Row> rows = {
      {"the user's file: a fifo", false, "fifo", "Error: config I/O error: not a regular file\n"},
      {"the user's file: a link to /dev/zero", false, "zero", "Error: config I/O error: not a regular file\n"},
      {"the user's file: one byte past 1 MiB", false, "past", "Error: config I/O error: larger than 1 MiB\n"},
      {"the user's file: 1 MiB", false, "at", "", 0},
      {"the runner's file: a fifo", true, "fifo", "Error: config at rc.json: not a regular file\n"},
      {"the runner's file: a link to /dev/zero", true, "zero", "Error: config at rc.json: not a regular file\n"},
      {"the runner's file: one byte past 1 MiB", true, "past", "Error: config at rc.json: larger than 1 MiB\n"},
      {"the runner's file: 1 MiB", true, "at", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CliEnv env;
    runner::RunnerConfig cfg;
    cfg.server_url = "https://forge.example";
    cfg.runner_id = "r-1";
    cfg.runner_token = "rtok";
    cfg.name = "box";
    cfg.work_dir = (env.home() / "work").string();
    std::string text = row.runner ? cfg.to_text() : config_json("https://forge.example", "t0k", std::nullopt);
    // Blanks inside the object up to 1 MiB, or one byte past it.
    const std::size_t size = (std::size_t{1} << 20) + (row.kind == "past" ? 1 : 0);
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    const fs::path file = row.runner ? env.home() / "rc.json" : env.config_path();
    fs::create_directories(file.parent_path());
    if (row.kind == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    if (row.kind == "zero") fs::create_symlink("/dev/zero", file);
    if (row.kind == "past" || row.kind == "at") std::ofstream(file, std::ios::binary) << text;

    const CliResult r = row.runner ? env.run({"runner", "status", "--config", "rc.json"})
                                   : env.run({"auth", "status"});
    EXPECT_EQ(r.status, row.status) << r;
    EXPECT_EQ(r.err, row.err);
    if (row.status == 0) {
      EXPECT_NE(r.out.find(detail("Server", "https://forge.example")), std::string::npos) << r;
    }
  }
}

const std::string kToken = "tok-5ecret-0123456789";
const std::string kLongToken = "qrn_oaF1LlqsmajAIx7Vd0Kp3EwT9zYb5NcRhRZJ";

std::string repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

// The text with each character as a JSON "\\u00XX" escape, `times` times.
std::string escaped(const std::string& text, std::size_t times) {
  std::string once;
  for (const char c : text) {
    char unit[7];
    std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned char>(c));
    once += unit;
  }
  return repeated(once, times);
}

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
      // cut shows as "[hidden]" whole, none of its bytes and no piece of
      // "[hidden]"; one just past it shows nothing. The count is of the
      // bytes the server sent beyond what is shown, the token's own among
      // them.
      {.name = "across the cut of a long refusal",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::text(401, std::string(16379, 'x') + kToken + "tail"),
       .target = target,
       .err = "Error: API error (401): " + std::string(16379, 'x') + "[hidden]\u2026 (4 more bytes)\n",
       .status = 1,
       .token = kToken},
      {.name = "just past the cut of a long refusal",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::text(401, std::string(16384, 'x') + kToken + "tail"),
       .target = target,
       .err = "Error: API error (401): " + std::string(16384, 'x') + "\u2026 (25 more bytes)\n",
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
      // JSON output: the token is looked for in each string's text, as
      // decoded, and replaced inside the string; the output stays JSON.
      {.name = "in JSON output, a string whose text spells the token with an escape",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = "GET /api/v1/acme/web/releases",
       .reply = Reply::json(200, R"({"releases":[{"message":"\\u0041BCDEFGH"}]})"),
       .target = "/api/v1/acme/web/releases",
       .out = R"([{"message":"[hidden]"}])"
              "\n",
       .token = "ABCDEFGH"},
      {.name = "in JSON output, a token of digits inside a number stays",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = "GET /api/v1/acme/web/releases",
       .reply = Reply::json(200, R"({"releases":[{"id":123456789}]})"),
       .target = "/api/v1/acme/web/releases",
       .out = R"([{"id":123456789}])"
              "\n",
       .token = "12345678"},
      {.name = "in JSON output, a name that spells a letter of the token as the text \\u002d",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = "GET /api/v1/acme/web/releases",
       .reply = Reply::json(200, R"({"releases":[{"name":"tok\\u002d5ecret-0123456789"}]})"),
       .target = "/api/v1/acme/web/releases",
       .out = R"([{"name":"[hidden]"}])"
              "\n",
       .token = kToken},
      {.name = "in a table, the same name",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::json(200, R"({"labels":[{"name":"tok\\u002d5ecret-0123456789"}]})"),
       .target = target,
       .out = header("Labels (acme/web)") + table({"NAME", "COLOR", "DESCRIPTION"}, {{"[hidden]", "", ""}}),
       .token = kToken},
      {.name = "in JSON output, a line feed before the token's last letters is no token",
       .args = {"release", "list", "acme/web", "--format", "json"},
       .route = "GET /api/v1/acme/web/releases",
       .reply = Reply::json(200, R"({"releases":[{"name":"line\nabcdefgh"}]})"),
       .target = "/api/v1/acme/web/releases",
       .out = R"([{"name":"line\nabcdefgh"}])"
              "\n",
       .token = "nabcdefgh"},
      // The first 64 KiB of a refusal are kept, the first 16 KiB of what is
      // left shown: a token that the kept bytes end inside is hidden to their
      // end, though the tokens hidden before it bring it into what is shown.
      {.name = "the token escaped 273 times, the kept bytes ending inside the last",
       .args = {"label", "list", "acme/web"},
       .route = labels,
       .reply = Reply::text(401, std::string(136, 'x') + escaped(kLongToken, 273) + "tail"),
       .target = target,
       .err = "Error: API error (401): " + std::string(136, 'x') + repeated("[hidden]", 273) +
              "\u2026 (124 more bytes)\n",
       .status = 1,
       .token = kLongToken},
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
