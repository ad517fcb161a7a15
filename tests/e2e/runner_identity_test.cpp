// `quarn runner configure`, `status` and `unconfigure` run as a user would run
// them, against a fake runner API on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runner/config.hpp"
#include "support/e2e_case.hpp"
#include "support/files.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;
using runner::RunnerConfig;

const std::string kRegister = "/api/v1/runners/register";

std::string configured(const std::string& name, const std::string& id, const std::string& path) {
  return ok("Registered runner '" + name + "'") + detail("ID", id) + detail("Config", path) +
         info("Start with: quarn runner start");
}

TEST(RunnerConfigure, RegistersAndWritesTheFile) {
  FakeForge forge;
  CliEnv env;
  forge.on("POST", kRegister, Reply::json(201, R"({"runner":{"id":"r-9","token":"rt"}})"));
  // Reply nests the id and token under a "runner" object; the next test answers with top-level
  // runner_id and runner_token, so configure has to accept both shapes.
  const CliResult r =
      env.run({"runner", "configure", "--url", forge.url() + "/", "--token", "reg", "--name", "box",
               "--labels", " gpu , linux ,", "--parallel", "3"});
  // No --config was given, so the file goes to the default place: .quarn-runner/config.json below
  // the home folder.
  const fs::path path = env.home() / ".quarn-runner" / "config.json";
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, configured("box", "r-9", path.string()));
  EXPECT_EQ(r.err, "");

  const auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kRegister);
  // Compared byte for byte, so the key order (arch, labels, name, os, token) and the x86_64/linux
  // values the host reports are pinned here too.
  EXPECT_EQ(reqs[0].body,
            R"({"arch":"x86_64","labels":["gpu","linux",""],"name":"box","os":"linux","token":"reg"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The registration token travels only in the JSON body. Registration sends no Authorization
  // header, unlike the bearer token used by unconfigure.
  EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);

  // The expected file is built with RunnerConfig and serialized by to_text, so the check follows
  // the writer's own format. Fields left unset keep RunnerConfig's defaults.
  RunnerConfig want;
  want.server_url = forge.url() + "/";
  want.runner_id = "r-9";
  want.runner_token = "rt";
  want.name = "box";
  want.labels = {"gpu", "linux", ""};
  // Without --work-dir, the work folder is _work beside the default config, stored as an absolute
  // path.
  want.work_dir = (env.home() / ".quarn-runner" / "_work").string();
  want.parallel = 3;
  EXPECT_EQ(read_bytes(path), want.to_text());
  // The file holds the runner token, so it must be 0600 and its folder 0700. Masking with 0777
  // drops the file-type bits from st_mode.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // status shows the file; nothing is sent.
  const CliResult s = env.run({"runner", "status"});
  EXPECT_EQ(s.status, 0) << s;
  // Labels are joined with ", ", so the empty third label leaves a trailing separator: "gpu,
  // linux, ". The intervals shown are the defaults of a file that never set them.
  EXPECT_EQ(s.out, header("Runner Configuration") + detail("Server", forge.url() + "/") +
                       detail("Runner ID", "r-9") + detail("Name", "box") +
                       detail("Labels", "gpu, linux, ") + detail("Work dir", want.work_dir) +
                       detail("Parallel", "3") + detail("Poll interval", "5000ms") +
                       detail("Heartbeat interval", "30000ms") + detail("Config", path.string()));
  // The count is still 1 from the registration, so status made no request of its own.
  EXPECT_EQ(forge.request_count(), 1u);
}

TEST(RunnerConfigure, WritesThroughALinkAndUnconfigureRemovesBoth) {
  FakeForge forge;
  CliEnv env;
  // The DELETE route is for the unconfigure at the end; its runner id matches the r-2 that
  // registration returns.
  forge.on("POST", kRegister, Reply::json(201, R"({"runner_id":"r-2","runner_token":"rt2"})"));
  forge.on("DELETE", "/api/v1/runners/r-2", Reply::empty(204));
  const fs::path dots = env.home() / "dots";
  fs::create_directories(dots);
  // The target already exists with mode 0644. The later 0600 check shows the mode is set on the
  // written file, not kept from the old one.
  std::ofstream(dots / "runner.json") << "old";
  ::chmod((dots / "runner.json").c_str(), 0644);
  // The link's relative target is resolved against the link's own folder, the home.
  fs::create_symlink("dots/runner.json", env.home() / "link.json");

  const CliResult r =
      env.run({"runner", "configure", "--url", forge.url(), "--token", "reg", "--name", "n", "--config", "link.json"});
  EXPECT_EQ(r.status, 0) << r;
  // The link itself must survive unchanged, still pointing at the same text. The new content lands
  // in the file it points to.
  ASSERT_TRUE(fs::is_symlink(env.home() / "link.json"));
  EXPECT_EQ(fs::read_symlink(env.home() / "link.json"), "dots/runner.json");
  const RunnerConfig saved = RunnerConfig::from_text(read_bytes(dots / "runner.json"));
  EXPECT_EQ(saved.runner_id, "r-2");
  EXPECT_EQ(saved.runner_token, "rt2");
  struct stat st {};
  ASSERT_EQ(::stat((dots / "runner.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else was made, beside the link or beside the file.
  for (const fs::path& dir : {dots, env.home()}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      // Fails on any leftover entry whose name starts with a dot plus either the link's name or
      // the target's name. Both folders are scanned, so a sibling left beside the link or beside
      // the target is caught.
      EXPECT_FALSE(name.starts_with(".link.json.") || name.starts_with(".runner.json.")) << entry.path();
    }
  }

  // Given the link, unconfigure removes both the link and the file it points to.
  const CliResult u = env.run({"runner", "unconfigure", "--config", "link.json"});
  EXPECT_EQ(u.status, 0) << u;
  // symlink_status looks at the link itself. With plain status, a dangling link would also report
  // as not existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(env.home() / "link.json")));
  EXPECT_FALSE(fs::exists(dots / "runner.json")) << "the token stayed behind the link";
}

// In a folder anyone may write to with the sticky bit (as /tmp), another
// user's link at the configuration's name is not followed: the file of ours it
// leads to stays as it was, and the error names the link.
TEST(RunnerConfigure, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  // Making a link owned by another uid takes privilege, so the test only runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
  FakeForge forge;
  CliEnv env;
  forge.on("POST", kRegister, Reply::json(201, R"({"runner_id":"r-3","runner_token":"rt3"})"));
  const fs::path shared = env.home() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  std::ofstream(env.home() / "root.json") << "precious";
  ::chmod((env.home() / "root.json").c_str(), 0600);
  fs::create_symlink(env.home() / "root.json", shared / "rc.json");
  // lchown changes the owner of the link, not of root.json, which stays ours. The link now belongs
  // to the same uid the later test names kNobody.
  ASSERT_EQ(::lchown((shared / "rc.json").c_str(), 65534, 65534), 0);

  const CliResult r =
      env.run({"runner", "configure", "--url", forge.url(), "--token", "reg", "--config", "shared/rc.json"});
  // The error quotes the path as typed, relative to the home.
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err,
            "Error: shared/rc.json is a symbolic link of another user in a shared folder; it is not followed\n");
  EXPECT_EQ(read_bytes(env.home() / "root.json"), "precious");
  struct stat st {};
  ASSERT_EQ(::stat((env.home() / "root.json").c_str(), &st), 0);
  // Masking with 07777 also takes in the setuid, setgid and sticky bits, so no special bit may
  // have been added either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shared)) names.push_back(entry.path().filename().string());
  // Only the link is left in the shared folder, so no file was made beside it.
  EXPECT_EQ(names, std::vector<std::string>{"rc.json"});
  EXPECT_TRUE(fs::is_symlink(shared / "rc.json"));
  EXPECT_EQ(forge.request_count(), 0u) << "registered before the configuration's path was checked";
}

// These error texts are shared by the table cases that reject a parsed id or token.
const std::string kUnusableId =
    "Error: registration failed: the server's reply holds an unusable runner id\n";
const std::string kUnusableToken =
    "Error: registration failed: the server's reply holds an unusable runner token\n";

// Runs one registration per reply shape or failure. It checks which id and token are saved, or the
// exact start of the error.
TEST(RunnerConfigure, ReplyShapesAndFailures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string id;     // the saved runner id; "" = the command fails
    std::string token;  // the saved runner token
    std::string error;  // standard error when it fails
  };
  // From the cases: a "runner" object wins over "data", and runner_id wins over id. A runner_id
  // that is present but not a string, or a runner member that is present but null, fails rather
  // than falling back. An empty id, ".", "..", a line feed or DEL is refused; a tab or bytes such
  // as "/" and "%" are kept. A non-2xx reply's body follows "registration failed: ".
  const std::vector<Case> cases = {
      {"runner object with id and token", Reply::json(200, R"({"runner":{"id":"a","token":"b"},"data":{}})"),
       "a", "b", ""},
      {"data object", Reply::json(200, R"({"data":{"runner_id":"c","runner_token":"d","id":"x"}})"), "c", "d",
       ""},
      {"top level", Reply::json(200, R"({"runner_id":"e","runner_token":"f"})"), "e", "f", ""},
      {"a numeric runner_id is not passed over", Reply::json(200, R"({"runner_id":7,"id":"g","token":"h"})"),
       "", "", "Error: missing runner_id in response\n"},
      {"no token", Reply::json(200, R"({"runner":{"id":"a"}})"), "", "",
       "Error: missing runner_token in response\n"},
      {"a null runner member", Reply::json(200, R"({"runner":null,"runner_id":"a","runner_token":"b"})"), "",
       "", "Error: missing runner_id in response\n"},
      {"an empty runner id", Reply::json(200, R"({"runner_id":"","runner_token":"t"})"), "", "", kUnusableId},
      {"the runner id .", Reply::json(200, R"({"runner":{"id":".","token":"t"}})"), "", "", kUnusableId},
      {"the runner id ..", Reply::json(200, R"({"data":{"runner_id":"..","token":"t"}})"), "", "", kUnusableId},
      {"a token with a line feed", Reply::json(200, R"({"runner_id":"r","runner_token":"a\nX-Evil: 1"})"), "",
       "", kUnusableToken},
      {"a token with DEL", Reply::json(200, R"({"runner_id":"r","runner_token":"a\u007f"})"), "", "",
       kUnusableToken},
      {"a tab in the token and odd bytes in the id are usable",
       Reply::json(200, R"({"runner_id":"a/..%","runner_token":"x\ty"})"), "a/..%", "x\ty", ""},
      {"conflict", Reply::text(409, "name taken"), "", "", "Error: registration failed: name taken\n"},
      {"server error without a body", Reply::empty(500), "", "", "Error: registration failed: \n"},
      {"not JSON", Reply::text(200, "ok"), "", "", "Error: error decoding response body: "},
  };
  // Each case gets its own server and home, so no file or request carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    CliEnv env;
    forge.on("POST", kRegister, c.reply);
    // No --token is given, so the token comes from QUARN_RUNNER_TOKEN. No --labels is given, so
    // the body carries the single label "self-hosted".
    const CliResult r = env.run({"runner", "configure", "--url", forge.url(), "--config", "c.json",
                                 "--work-dir", "w", "--name", "n"},
                                RunOptions().set("QUARN_RUNNER_TOKEN", "envtok"));
    // The same request goes out in every case, failures included, so all checks on the reply
    // happen after it is sent.
    EXPECT_EQ(forge.requests().at(0).body,
              R"({"arch":"x86_64","labels":["self-hosted"],"name":"n","os":"linux","token":"envtok"})");
    // An empty expected id marks a failing case.
    if (c.id.empty()) {
      EXPECT_EQ(r.status, 1) << r;
      EXPECT_EQ(r.out, "");
      // rfind(text, 0) == 0 is a prefix test, so the "not JSON" case only pins the start of the
      // decoder's message.
      EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
      // A failed registration leaves no configuration file behind.
      EXPECT_FALSE(fs::exists(env.home() / "c.json"));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r;
    // The path in the output is the --config text "c.json", not an absolute path.
    EXPECT_EQ(r.out, configured("n", c.id, "c.json"));
    const RunnerConfig saved = RunnerConfig::from_text(read_bytes(env.home() / "c.json"));
    EXPECT_EQ(saved.runner_id, c.id);
    EXPECT_EQ(saved.runner_token, c.token);
    // Saved absolute, as meant in the folder it was typed in (the home here).
    EXPECT_EQ(saved.work_dir, (env.home() / "w").string());
    // The server URL is saved exactly as given, with no slash added.
    EXPECT_EQ(saved.server_url, forge.url());
  }
}

TEST(RunnerConfigure, RegistrationTokenAndNameSources) {
  FakeForge forge;
  CliEnv env;
  forge.on("POST", kRegister, Reply::json(200, R"({"runner_id":"a","runner_token":"b"})"));

  // Neither --token nor the variable: nothing is sent, nothing written.
  CliResult r = env.run({"runner", "configure", "--url", forge.url()});
  // The first run has neither a flag nor the variable. It fails before any request or folder is
  // made.
  EXPECT_EQ(r.status, 1);
  // The separator in this message is an em dash (U+2014).
  EXPECT_EQ(r.err, "Error: no token provided \u2014 use --token or set QUARN_RUNNER_TOKEN\n");
  EXPECT_EQ(forge.request_count(), 0u);
  EXPECT_FALSE(fs::exists(env.home() / ".quarn-runner"));

  // The variable set to the empty text sends the empty token; --token wins over it.
  r = env.run({"runner", "configure", "--url", forge.url()}, RunOptions().set("QUARN_RUNNER_TOKEN", ""));
  // A variable that is set but empty counts as given and sends "" as the token.
  EXPECT_EQ(r.status, 0) << r;
  // With both present, --token takes precedence over QUARN_RUNNER_TOKEN, as the "flag" check at
  // the end shows.
  r = env.run({"runner", "configure", "--url", forge.url(), "--token", "flag"},
              RunOptions().set("QUARN_RUNNER_TOKEN", "env"));
  EXPECT_EQ(r.status, 0) << r;
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even if cut short. With no --name, the runner is named after the host.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto reqs = forge.requests();
  // Two requests, not three: the run that failed for lack of a token sent nothing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["token"], "");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["name"], host);
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["token"], "flag");
}

TEST(RunnerConfigure, UnreachableServerFailsWithTheTransportText) {
  CliEnv env;
  // unused_port gives a port with no listener, so the connection itself fails.
  const CliResult r =
      env.run({"runner", "configure", "--url", "http://127.0.0.1:" + std::to_string(unused_port()),
               "--token", "t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  // The message starts with "Error: " but does not contain "HTTP error": the transport's own text
  // is shown.
  EXPECT_EQ(r.err.find("HTTP error"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(env.home() / ".quarn-runner"));
}

// A URL parser would send the registration for "http://" to the host "api",
// and the heartbeats of a file holding it likewise: configure and start
// refuse such a URL before anything is sent, as they refuse one without a
// scheme.
TEST(RunnerServerUrl, AUrlWithoutAHostIsRefusedByConfigureAndStart) {
  FakeForge proxy;  // where the proxy variables send every request, whatever its host
  // Both proxy variables point at the fake server. Any request the CLI sent, whatever host it
  // thought it had, would arrive there and be counted at the end.
  RunOptions through_proxy;
  through_proxy.set("http_proxy", proxy.url());
  through_proxy.set("https_proxy", proxy.url());
  // Host-less forms: an empty authority, a single slash, an empty authority followed by a path,
  // and the https variant.
  for (const std::string url : {"http://", "http:/", "http:///labels", "https://"}) {
    SCOPED_TRACE(url);
    CliEnv env;
    const CliResult configure = env.run(
        {"runner", "configure", "--url", url, "--token", "reg", "--config", "rc.json"}, through_proxy);
    EXPECT_EQ(configure.status, 1) << configure;
    EXPECT_EQ(configure.err, "Error: URL without a host\n");
    EXPECT_FALSE(fs::exists(env.home() / "rc.json"));

    // configure refuses these URLs, so the file for start is written directly, holding the bad
    // URL.
    RunnerConfig cfg;
    cfg.server_url = url;
    cfg.runner_id = "r-1";
    cfg.runner_token = "rtok";
    cfg.name = "box";
    cfg.work_dir = (env.home() / "work").string();
    std::ofstream(env.home() / "rc.json") << cfg.to_text();
    const CliResult start = env.run({"runner", "start", "--config", "rc.json"}, through_proxy);
    EXPECT_EQ(start.status, 1) << start;
    // start prints its "Connecting to" line before it refuses the URL.
    EXPECT_EQ(start.err, "Connecting to " + url + "...\nError: URL without a host\n");
  }
  // Zero over all four URLs and both commands together.
  EXPECT_EQ(proxy.request_count(), 0u);
}

// The URL gets a trailing "/". Runner r-1 and token rtok match the DELETE route and the "Bearer
// rtok" check in the unconfigure tests.
std::string config_text(const std::string& url) {
  RunnerConfig cfg;
  cfg.server_url = url + "/";
  cfg.runner_id = "r-1";
  cfg.runner_token = "rtok";
  cfg.name = "box";
  cfg.work_dir = "/w";
  return cfg.to_text();
}

TEST(RunnerUnconfigure, DeregistersAndRemovesTheFileWhateverTheServerSays) {
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // nullopt: no server at that address
    std::string out;
    std::string err;
  };
  // The reason phrase follows the status: "Not Found" for 404, "<unknown status code>" for 599. In
  // every case the command succeeds and the file goes.
  const std::vector<Case> cases = {
      {"accepted", Reply::empty(204), ok("Deregistered from server") + ok("Config removed"), ""},
      {"refused", Reply::text(404, "who?"), ok("Config removed"), warn("Deregistration returned 404 Not Found")},
      {"odd status", Reply::empty(599), ok("Config removed"),
       warn("Deregistration returned 599 <unknown status code>")},
      {"unreachable", std::nullopt, ok("Config removed"), "Could not reach server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    CliEnv env;
    // With no reply to set up, the URL points at a port with no listener, so the DELETE cannot
    // connect.
    const std::string url = c.reply ? forge.url() : "http://127.0.0.1:" + std::to_string(unused_port());
    if (c.reply) forge.on("DELETE", "/api/v1/runners/r-1", *c.reply);
    std::ofstream(env.home() / "rc.json") << config_text(url);
    const CliResult r = env.run({"runner", "unconfigure", "--config", "rc.json"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, c.out);
    // With a server, stderr is compared exactly. When unreachable, only the fixed prefix is
    // searched for, because the transport text after it varies.
    if (c.reply) {
      EXPECT_EQ(r.err, c.err);
      const auto reqs = forge.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "DELETE");
      // Deregistration authenticates with the saved runner token as a bearer and sends an empty
      // body.
      EXPECT_EQ(reqs[0].header("Authorization"), "Bearer rtok");
      EXPECT_EQ(reqs[0].body, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(env.home() / "rc.json"));
  }
}

TEST(RunnerUnconfigure, NoFileOrAnUnusableTokenKeepsEverything) {
  FakeForge forge;
  CliEnv env;
  // With no --config, both commands look at the default path under the home.
  const std::string missing = (env.home() / ".quarn-runner" / "config.json").string();
  for (const auto& sub : {"unconfigure", "status"}) {
    const CliResult r = env.run({"runner", sub});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: config not found at " + missing +
                         " \u2014 run `quarn runner configure` first\n");
  }
  // A token with a line break cannot be sent: the command fails and the file stays.
  std::string text = config_text(forge.url());
  // In the C++ literal, "\\n" puts a backslash and an n into the JSON text. The reader unescapes
  // them, so the loaded token holds a real line feed. The 4 replaced characters are "rtok".
  text.replace(text.find("rtok"), 4, "rt\\nX: y");
  std::ofstream(env.home() / "rc.json") << text;
  const CliResult r = env.run({"runner", "unconfigure", "--config", "rc.json"});
  EXPECT_EQ(r.status, 1);
  // The header value is refused before any request, so the file is kept.
  EXPECT_EQ(r.err, "Error: invalid Authorization header: the value holds control characters\n");
  EXPECT_TRUE(fs::exists(env.home() / "rc.json"));
  EXPECT_EQ(forge.request_count(), 0u);
}

// Where the configuration could not be saved or removed (another user's
// entry in a shared folder, or their link on the way to it), or is no runner
// configuration at all, nothing is sent, nothing is made or deleted, and the
// error says why. As root, another user is nobody; as a user (nobody), it is
// root, and the shared folder is a third user's.
TEST(RunnerConfiguration, LocalChecksComeBeforeAnyRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  struct Case {
    std::string name;
    std::string command;                          // "configure" or "unconfigure"
    std::string config;                           // --config, below the home folder
    // prepare may be empty; it is only called when set.
    std::function<void(const fs::path& home)> prepare;  // "shared" and "mine" exist
    std::vector<std::string> theirs;              // entries below home made the other user's
    std::string err;
  };
  const std::string in_shared = " of another user in a shared folder; ";
  // The error names the first entry on the way that belongs to someone else. This is the link at
  // shared/d, or the file shared/rc.json reached through our own link.json. A file that does not
  // parse fails with the reader's text.
  const std::vector<Case> cases = {
      {"configure through their link to a folder", "configure", "shared/d/sub/rc.json",
       [](const fs::path& home) { fs::create_symlink(home / "mine", home / "shared" / "d"); }, {"shared/d"},
       "Error: shared/d is a symbolic link" + in_shared + "it is not followed\n"},
      {"unconfigure of their file", "unconfigure", "shared/rc.json", {}, {"shared/rc.json"},
       "Error: shared/rc.json is a file" + in_shared + "it is not deleted\n"},
      {"unconfigure through our link to their file", "unconfigure", "link.json",
       [](const fs::path& home) { fs::create_symlink("shared/rc.json", home / "link.json"); }, {"shared/rc.json"},
       "Error: shared/rc.json is a file" + in_shared + "it is not deleted\n"},
      {"unconfigure through their link to a folder", "unconfigure", "shared/d/rc.json",
       [](const fs::path& home) { fs::create_symlink(home / "mine", home / "shared" / "d"); }, {"shared/d"},
       "Error: shared/d is a symbolic link" + in_shared + "it is not followed\n"},
      {"unconfigure of a file that is no runner configuration", "unconfigure", "mine/notes.txt", {}, {},
       "Error: mine/notes.txt is not a runner configuration: expected value at line 1 column 1\n"},
  };
  // The uid the test's own comment calls nobody.
  constexpr uid_t kNobody = 65534;
  // Each case runs twice. As root, the other user is kNobody. As kNobody, the other user is root.
  // In the second run the shared folder belongs to kNobody - 1, a third uid.
  for (const bool as_root : {true, false}) {
    const uid_t us = as_root ? 0 : kNobody;
    const uid_t them = as_root ? kNobody : 0;
    const uid_t folder_owner = as_root ? 0 : kNobody - 1;
    for (const Case& c : cases) {
      SCOPED_TRACE((as_root ? "as root: " : "as a user: ") + c.name);
      FakeForge forge;
      CliEnv env;
      const fs::path home = env.home();
      forge.on("POST", kRegister, Reply::json(201, R"({"runner_id":"r-1","runner_token":"rt"})"));
      forge.on("DELETE", "/api/v1/runners/r-1", Reply::empty(204));
      fs::create_directories(home / "shared");
      fs::create_directories(home / "mine");
      std::ofstream(home / "shared" / "rc.json") << config_text(forge.url());
      std::ofstream(home / "mine" / "rc.json") << config_text(forge.url());
      std::ofstream(home / "mine" / "notes.txt") << "# notes";
      if (c.prepare) c.prepare(home);
      // First the whole home is given to us, using lchown so links keep their own owner. Then only
      // the listed entries are handed to the other user.
      ASSERT_EQ(::chown(home.c_str(), us, us), 0);
      for (const auto& entry : fs::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), us, us), 0) << entry.path();
      }
      for (const std::string& entry : c.theirs) ASSERT_EQ(::lchown((home / entry).c_str(), them, them), 0) << entry;
      ASSERT_EQ(::chown((home / "shared").c_str(), folder_owner, folder_owner), 0);
      ::chmod((home / "shared").c_str(), 01777);
      // A snapshot of the tree, compared after the run to prove nothing was made or deleted.
      const std::string before = tree_state(home);

      std::vector<std::string> argv;
      // For the user run, setpriv switches the real and effective uid and gid to ours and drops
      // the supplementary groups. The root run starts the binary directly.
      if (!as_root) {
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(us), "--regid=" + std::to_string(us),
                "--clear-groups"};
      }
      argv.push_back(QUARN_BINARY);
      argv.push_back("runner");
      argv.push_back(c.command);
      if (c.command == "configure") {
        argv.insert(argv.end(), {"--url", forge.url(), "--token", "reg"});
      }
      argv.push_back("--config");
      argv.push_back(c.config);
      const CliResult r = env.run_program(argv);
      EXPECT_EQ(r.status, 1) << r;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(forge.request_count(), 0u);
      EXPECT_EQ(tree_state(home), before) << "something was made or deleted";
      // Ownership of the home goes back to root at the end of each case.
      ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
    }
  }
}

// What changes between the check and the removal (here, while the server
// deregisters the runner) decides what is deleted: past the user's own link,
// another user's link put in the place of their folder on the way, or a file
// that is no runner configuration any more, stays, and the message says so.
TEST(RunnerUnconfigure, WhatChangedMeanwhileStaysAndIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  struct Case {
    std::string name;
    // Runs inside the DELETE handler, after the local checks and before the file is removed.
    std::function<void(const fs::path& home)> change;  // during the deregistration
    std::string kept;
  };
  // First case: the other user's folder d is moved aside and replaced by their link to mine, so
  // link.json's path would now reach mine/rc.json. Second case: the target's content is replaced
  // by text that is not a configuration.
  const std::vector<Case> cases = {
      {"their folder swapped for their link",
       [](const fs::path& home) {
         fs::rename(home / "shared" / "d", home / "shared" / "d.old");
         fs::create_symlink(home / "mine", home / "shared" / "d");
         ASSERT_EQ(::lchown((home / "shared" / "d").c_str(), 65534, 65534), 0);
       },
       "Config link removed, shared/d kept (a symbolic link of another user in a shared folder)"},
      {"no runner configuration any more",
       [](const fs::path& home) { std::ofstream(home / "shared" / "d" / "rc.json") << "# notes"; },
       "Config link removed, shared/d/rc.json kept (not a runner configuration)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    CliEnv env;
    const fs::path home = env.home();
    fs::create_directories(home / "shared" / "d");
    fs::create_directories(home / "mine");
    ::chmod((home / "shared").c_str(), 01777);
    // The folder d belongs to another uid, while link.json in the home is ours.
    ASSERT_EQ(::chown((home / "shared" / "d").c_str(), 65534, 65534), 0);
    std::ofstream(home / "shared" / "d" / "rc.json") << config_text(forge.url());
    std::ofstream(home / "mine" / "rc.json") << config_text(forge.url());
    fs::create_symlink("shared/d/rc.json", home / "link.json");
    // The handler captures c and home by reference; it is called while the request is being
    // served.
    forge.on("DELETE", "/api/v1/runners/r-1", [&](const Request&) {
      c.change(home);
      return Reply::empty(204);
    });

    const CliResult r = env.run({"runner", "unconfigure", "--config", "link.json"});
    EXPECT_EQ(r.status, 0) << r;
    // The second line states what was kept and why, while the link is still removed.
    EXPECT_EQ(r.out, ok("Deregistered from server") + ok(c.kept));
    EXPECT_EQ(forge.request_count(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "link.json")));
    // mine/rc.json is unchanged, so nothing was deleted through the swapped-in link.
    EXPECT_EQ(read_bytes(home / "mine" / "rc.json"), config_text(forge.url()));
    // In the first case this path now resolves through the link into mine. In the second it is the
    // notes file that stayed.
    EXPECT_TRUE(fs::exists(home / "shared" / "d" / "rc.json"));
  }
}

TEST(RunnerStatus, BrokenFilesFailWithTheReadersText) {
  CliEnv env;
  // A repeated key is refused. Column 30 is the closing quote of the second "server_url", which
  // spans columns 19 to 30.
  std::ofstream(env.home() / "dup.json") << R"({"server_url":"a","server_url":"b"})";
  CliResult r = env.run({"runner", "status", "--config", "dup.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: duplicate field `server_url` at line 1 column 30\n");
  // A positional array is accepted. As the checks show, the fifth element is read as the labels
  // and the seventh as parallel.
  std::ofstream(env.home() / "arr.json") << R"(["u","r","t","n",["a","b"],"/w",0])";
  r = env.run({"runner", "status", "--config", "arr.json"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(detail("Labels", "a, b")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(detail("Parallel", "0")), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quarn
