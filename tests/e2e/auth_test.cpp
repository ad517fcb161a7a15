// `quarn auth login`, `status` and `logout` run as a user would run them: the
// built program with its own home folder, against a fake forge on 127.0.0.1,
// and on a pseudo-terminal where it asks questions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "output/output.hpp"
#include "prompt/pty.hpp"
#include "support/cli.hpp"
#include "support/fake_forge.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::FakeForge;
using test::Reply;

const std::string kDash = "\u2014";

std::string ok_line(const std::string& m) { return output::render_success(m, false); }
std::string info_line(const std::string& m) { return output::render_info(m, false); }
std::string warn_line(const std::string& m) { return output::render_warn(m, false); }
std::string detail_line(const std::string& l, const std::string& v) {
  return output::render_detail(l, v, false);
}

std::string file_bytes(const std::string& url, const std::string& token,
                       const std::string& repo_json = "null") {
  return "{\n  \"server_url\": \"" + url + "\",\n  \"token\": \"" + token +
         "\",\n  \"default_repo\": " + repo_json + "\n}";
}

class AuthE2E : public ::testing::Test {
 protected:
  fs::path config_file() const { return env_.config_path(); }
  void write_config(const std::string& bytes) const { env_.write_config_text(bytes); }
  std::string read_config() const { return env_.read_config().value_or(""); }
  void remove_config() const {
    std::error_code ec;
    fs::remove_all(config_file(), ec);
  }

  static test::RunOptions with_env(const std::vector<std::pair<std::string, std::string>>& vars) {
    test::RunOptions o;
    for (const auto& [name, value] : vars) o.set(name, value);
    return o;
  }

  // Runs quarn with no terminal at all (a session of its own, input from /dev/null).
  test::CliResult quarn(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& vars = {}) const {
    return env_.run(args, with_env(vars));
  }

  // Runs quarn on a pseudo-terminal, in the same sealed environment.
  testing::PtyResult quarn_on_terminal(
      const std::vector<std::string>& args, const std::vector<testing::PtyStep>& steps,
      const std::vector<std::pair<std::string, std::string>>& vars = {}) const {
    std::vector<std::string> argv = {QUARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : env_.environment(with_env(vars))) {
      env.push_back(name + "=" + value);
    }
    return testing::run_program_on_pty(argv, env, env_.home(), steps);
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  test::CliEnv env_;
};

TEST_F(AuthE2E, LoginWithBothOptionsProbesAndSaves) {
  struct Case {
    std::string name;
    Reply reply;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"healthy", Reply::text(200, "ok"), ""},
      {"no content", Reply::empty(204), ""},
      {"not found", Reply::text(404, "no route"),
       "Server returned status 404 Not Found " + kDash + " saving anyway"},
      {"server error", Reply::empty(500),
       "Server returned status 500 Internal Server Error " + kDash + " saving anyway"},
      {"code without a reason phrase", Reply::empty(599),
       "Server returned status 599 <unknown status code> " + kDash + " saving anyway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_config();
    FakeForge forge;
    forge.on("GET", "/base/health", c.reply);
    // Every trailing "/" is left out of the probe and kept in the file.
    const std::string url = forge.url() + "/base//";
    test::CliResult r = quarn({"auth", "login", "--url", url, "--token", "t0k-en"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, ok_line("Logged in to " + url) +
                         info_line("Config saved to " + config_file().string()));
    EXPECT_EQ(r.err, c.warning.empty() ? "" : warn_line(c.warning));
    EXPECT_EQ(read_config(), file_bytes(url, "t0k-en"));

    const auto requests = forge.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& probe = requests[0];
    EXPECT_EQ(probe.method, "GET");
    EXPECT_EQ(probe.target, "/base/health");
    EXPECT_EQ(probe.body, "");
    // No credentials and no header of the program's own.
    EXPECT_EQ(probe.header_count("Authorization"), 0u);
    EXPECT_EQ(probe.header_count("Content-Type"), 0u);
    EXPECT_EQ(probe.header_count("User-Agent"), 0u);
    EXPECT_EQ(probe.head.find("t0k-en"), std::string::npos);
  }
}

TEST_F(AuthE2E, LoginWarnsWhenTheServerCannotBeReachedAndSavesAnyway) {
  FakeForge tls(FakeForge::Scheme::Https);  // a certificate nobody vouches for
  FakeForge plain;  // reachable, but only through an address with a scheme
  plain.on("GET", "/health", Reply::empty(200));
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(test::unused_port())},
      {"untrusted certificate", tls.url()},
      {"unsupported scheme", "ftp://127.0.0.1/"},
      {"no scheme", plain.url().substr(plain.url().find("://") + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_config();
    test::CliResult r = quarn({"auth", "login", "--url", c.url, "--token", "tok"});
    EXPECT_EQ(r.status, 0) << r;
    const std::string mark = warn_line("x").substr(0, warn_line("x").find('x'));
    EXPECT_TRUE(r.err.starts_with(mark + "Could not reach server: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    EXPECT_TRUE(r.err.ends_with(" " + kDash + " saving anyway\n")) << r.err;
    EXPECT_EQ(r.out, ok_line("Logged in to " + c.url) +
                         info_line("Config saved to " + config_file().string()));
    EXPECT_EQ(read_config(), file_bytes(c.url, "tok"));
  }
  EXPECT_EQ(tls.request_count(), 0u);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(AuthE2E, LoginKeepsTheDefaultRepositoryAndReplacesABrokenFile) {
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  struct Case {
    std::string name;
    std::string before;
    std::string repo_json;
  };
  const std::vector<Case> cases = {
      {"default repository kept", file_bytes("old", "old", "\"acme/widgets\""),
       "\"acme/widgets\""},
      {"not JSON", "{broken", "null"},
      {"not UTF-8", "{\"default_repo\": \"\xff\"}", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.before);
    test::CliResult r = quarn({"auth", "login", "--url", forge.url(), "--token", "new"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(read_config(), file_bytes(forge.url(), "new", c.repo_json));
  }
}

TEST_F(AuthE2E, EnvironmentOverridesNeverReachTheFileButShowInStatus) {
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"QUARN_SERVER_URL", "https://env.example"}, {"QUARN_TOKEN", "env-token-123"}};
  write_config(file_bytes("old", "old", "\"acme/widgets\""));
  test::CliResult login = quarn({"auth", "login", "--url", forge.url(), "--token", "typed"}, env);
  EXPECT_EQ(login.status, 0) << login;
  EXPECT_EQ(read_config(), file_bytes(forge.url(), "typed", "\"acme/widgets\""));

  test::CliResult status = quarn({"auth", "status"}, env);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, detail_line("Server", "https://env.example") +
                            detail_line("Token", "env-toke\u2026") +
                            detail_line("Default repo", "acme/widgets"));
}

TEST_F(AuthE2E, LoginFailsWhenTheFileCannotBeWritten) {
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  fs::create_directories(config_file() / "in-the-way");
  test::CliResult r = quarn({"auth", "login", "--url", forge.url(), "--token", "t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: config I/O error: Is a directory (os error 21)\n");
  EXPECT_EQ(forge.request_count(), 0u) << "the probe went out before the check";
}

TEST_F(AuthE2E, LoginWithoutATerminalFailsAndNothingIsSentOrSaved) {
  FakeForge forge;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"url asked", {"auth", "login"},
       "Error: cannot ask for Quarn server URL: no terminal (No such device or address (os "
       "error 6))\n"},
      {"token asked", {"auth", "login", "--url", forge.url()},
       "Error: cannot ask for Personal access token: no terminal (No such device or address "
       "(os error 6))\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CliResult r = quarn(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(fs::exists(config_file()));
  }
  EXPECT_EQ(forge.request_count(), 0u);
}

TEST_F(AuthE2E, PromptsOnTheTerminal) {
  // The default server is never contacted: its probe goes to a proxy that is not there.
  const std::string no_proxy_here = "http://127.0.0.1:" + std::to_string(test::unused_port());
  testing::PtyResult r = quarn_on_terminal(
      {"auth", "login"},
      {{"Quarn server URL [https://forge.example.com]: ", "\r"},
       {"Personal access token: ", "\r"},  // empty: asked again
       {"Personal access token: ", "tok-s3cret\r"}},
      {{"https_proxy", no_proxy_here}, {"http_proxy", no_proxy_here}});
  EXPECT_TRUE(r.exited_with(0)) << r.screen;
  EXPECT_EQ(r.steps_done, 3u) << r.screen;
  EXPECT_EQ(r.screen.find("tok-s3cret"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("Could not reach server: "), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("Logged in to https://forge.example.com"), std::string::npos)
      << r.screen;
  EXPECT_EQ(read_config(), file_bytes("https://forge.example.com", "tok-s3cret"));
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(mode_of(config_file().parent_path()), 0700u);
}

TEST_F(AuthE2E, TypedAnswersAreUsedAsTyped) {
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  testing::PtyResult r = quarn_on_terminal(
      {"auth", "login"},
      {{"Quarn server URL [https://forge.example.com]: ", forge.url() + "/\r"},
       {"Personal access token: ", " spaced token \r"}});
  EXPECT_TRUE(r.exited_with(0)) << r.screen;
  EXPECT_EQ(read_config(), file_bytes(forge.url() + "/", " spaced token "));
  ASSERT_EQ(forge.request_count(), 1u);
  EXPECT_EQ(forge.requests()[0].target, "/health");
}

TEST_F(AuthE2E, Status) {
  const std::string not_logged_in = "Not logged in. Run `quarn auth login` to authenticate.\n";
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no file", "", {}, 0, not_logged_in, ""},
      {"5-byte token", file_bytes("https://s", "abcde"), {}, 0,
       detail_line("Server", "https://s") + detail_line("Token", "abcde\u2026"), ""},
      {"40-byte token", file_bytes("https://s", std::string(32, 'x') + "12345678"), {}, 0,
       detail_line("Server", "https://s") + detail_line("Token", "xxxxxxxx\u2026"), ""},
      {"8-byte token shown whole", file_bytes("u", "12345678"), {}, 0,
       detail_line("Server", "u") + detail_line("Token", "12345678\u2026"), ""},
      {"cut before a character that straddles byte 8", file_bytes("u", "abcdefg\u00e9xyz"), {}, 0,
       detail_line("Server", "u") + detail_line("Token", "abcdefg\u2026"), ""},
      {"empty token", file_bytes("u", ""), {}, 0,
       detail_line("Server", "u") + detail_line("Token", "\u2026"), ""},
      {"default repository", file_bytes("u", "t", "\"acme/widgets\""), {}, 0,
       detail_line("Server", "u") + detail_line("Token", "t\u2026") +
           detail_line("Default repo", "acme/widgets"),
       ""},
      {"URL without token", R"({"server_url": "https://s", "token": null})", {}, 0,
       not_logged_in, ""},
      {"token without URL", R"({"token": "t"})", {}, 0, not_logged_in, ""},
      {"environment only", "", {{"QUARN_SERVER_URL", "https://e"}, {"QUARN_TOKEN", "envtok"}}, 0,
       detail_line("Server", "https://e") + detail_line("Token", "envtok\u2026"), ""},
      // What no command would send to is shown harmless, and said to be refused.
      {"an escape in QUARN_SERVER_URL", "",
       {{"QUARN_SERVER_URL", "https://e\x1b]0;owned\x07/"}, {"QUARN_TOKEN", "\x1b[2Jtok"}}, 0,
       detail_line("Server", "https://e^[]0;owned^G/") + detail_line("Token", "^[[2Jtok\u2026"),
       warn_line("the server URL holds a control character " + kDash + " every command refuses it")},
      {"a line feed in the file's URL", file_bytes("https://s\\n.example", "t", "\"a\\u001b/b\""), {}, 0,
       detail_line("Server", "https://s^J.example") + detail_line("Token", "t\u2026") +
           detail_line("Default repo", "a^[/b"),
       warn_line("the server URL holds a control character " + kDash + " every command refuses it")},
      {"a URL without a host", file_bytes("http://", "t"), {}, 0,
       detail_line("Server", "http://") + detail_line("Token", "t\u2026"),
       warn_line("URL without a host " + kDash + " every command refuses it")},
      {"broken file", "{broken", {}, 1, "",
       "Error: config parse error: key must be a string at line 1 column 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_config();
    if (!c.file.empty()) write_config(c.file);
    test::CliResult r = quarn({"auth", "status"}, c.env);
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(AuthE2E, LogoutTwice) {
  write_config(file_bytes("u", "t", "\"acme/widgets\""));
  test::CliResult first = quarn({"auth", "logout"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, ok_line("Logged out " + kDash + " credentials removed"));
  EXPECT_FALSE(fs::exists(config_file()));
  test::CliResult second = quarn({"auth", "logout"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Not logged in.\n");
  EXPECT_EQ(second.err, "");
}

TEST_F(AuthE2E, LogoutThatCannotRemoveTheFileFails) {
  fs::create_directories(config_file());
  test::CliResult r = quarn({"auth", "logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");
}

TEST_F(AuthE2E, LoginRefusesATokenWithControlCharacters) {
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  struct Case {
    std::string name;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"line feed", "tok\n"},
      {"carriage return and header", "tok\r\nX-Evil: 1"},
      {"escape sequence", "\x1b[31mtok"},
      {"unit separator", "t\x1fk"},
      {"DEL", "tok\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CliResult r = quarn({"auth", "login", "--url", forge.url(), "--token", c.token});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: invalid token: contains control characters\n");
    EXPECT_FALSE(fs::exists(config_file()));
  }
  EXPECT_EQ(forge.request_count(), 0u) << "nothing probed";

  // A tab is no control character for a header line: such a token is saved.
  test::CliResult tab = quarn({"auth", "login", "--url", forge.url(), "--token", "a\tb"});
  EXPECT_EQ(tab.status, 0) << tab;
  EXPECT_EQ(read_config(), file_bytes(forge.url(), "a\\tb"));
}

// A URL parser would send "http:/health" (the probe of the server URL
// "http://") to the host "health", and every later request to "api": such a
// URL is refused before anything is asked, probed or saved.
TEST_F(AuthE2E, LoginRefusesAUrlWithoutAHost) {
  FakeForge proxy;  // where the proxy variables send every request, whatever its host
  for (const std::string url : {"http://", "http:/", "http:///labels", "https://"}) {
    SCOPED_TRACE(url);
    test::CliResult r = quarn({"auth", "login", "--url", url, "--token", "tok-5ecret-0123456789"},
                              {{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: HTTP error: URL without a host\n");
    EXPECT_FALSE(fs::exists(config_file()));
  }
  EXPECT_EQ(proxy.request_count(), 0u) << "nothing probed";
}

// Names of the entries of a folder.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(AuthE2E, AConfigurationFileThatIsALinkStaysALink) {
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  struct Case {
    std::string name;
    std::string link;    // what config.json points to
    fs::path target;     // the file it reaches
    std::string before;  // "": no file there yet
  };
  const fs::path dotfiles = env_.home() / "dotfiles";
  const std::vector<Case> cases = {
      {"relative link to an existing file", "../../dotfiles/quarn.json", dotfiles / "quarn.json",
       file_bytes("old", "old-secret", "\"acme/widgets\"")},
      {"absolute link to a file not there yet", (dotfiles / "new.json").string(),
       dotfiles / "new.json", ""},
      {"link to a link", "../../dotfiles/hop", dotfiles / "end.json",
       file_bytes("old", "old-secret", "\"acme/widgets\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dotfiles);
    remove_config();
    fs::create_directories(dotfiles);
    fs::create_directories(config_file().parent_path());
    if (c.name == "link to a link") fs::create_symlink("end.json", dotfiles / "hop");
    if (!c.before.empty()) {
      std::ofstream(c.target, std::ios::binary) << c.before;
      fs::permissions(c.target, fs::perms(0644));
    }
    fs::create_symlink(c.link, config_file());
    const std::string repo_json = c.before.empty() ? "null" : "\"acme/widgets\"";

    test::CliResult login = quarn({"auth", "login", "--url", forge.url(), "--token", "new"});
    EXPECT_EQ(login.status, 0) << login;
    ASSERT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(fs::read_symlink(config_file()).string(), c.link);
    EXPECT_EQ(read_config(), file_bytes(forge.url(), "new", repo_json));
    EXPECT_EQ(mode_of(c.target), 0600u);

    test::CliResult set = quarn({"repo", "set-default", "acme/web"});
    EXPECT_EQ(set.status, 0) << set;
    ASSERT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(read_config(), file_bytes(forge.url(), "new", "\"acme/web\""));
    // No temporary file and no lock file is left in either folder.
    EXPECT_EQ(entries(config_file().parent_path()), std::set<std::string>{"config.json"});
    std::set<std::string> expected = {c.target.filename().string()};
    if (c.name == "link to a link") expected.insert("hop");
    EXPECT_EQ(entries(dotfiles), expected);

    // Logout deletes the file with the token, then the links.
    test::CliResult logout = quarn({"auth", "logout"});
    EXPECT_EQ(logout.status, 0) << logout;
    EXPECT_EQ(logout.out, ok_line("Logged out " + kDash + " credentials removed"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(config_file())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dotfiles / "hop")));
    EXPECT_EQ(quarn({"auth", "logout"}).out, "Not logged in.\n");
  }
}

TEST_F(AuthE2E, LogoutRemovesWhatAnInterruptedSaveLeft) {
  const fs::path folder = config_file().parent_path();
  const fs::path dotfiles = env_.home() / "dotfiles";
  struct Case {
    std::string name;
    bool linked;
    bool logged_in;
  };
  const std::vector<Case> cases = {
      {"beside the file", false, true},
      {"beside the file a link points to", true, true},
      {"beside the file a link names, not there yet", true, false},
      {"no file any more", false, false},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove_all(dotfiles);
    fs::create_directories(folder);
    fs::create_directories(dotfiles);
    const std::string secret = file_bytes("u", "half-saved-token");
    auto make = [&](const fs::path& p, unsigned mode) {
      std::ofstream(p) << secret;
      fs::permissions(p, fs::perms(mode));
    };
    // What a save killed between writing and renaming leaves: a file of our
    // own, mode 0600.
    make(folder / ".config.json.a1B2c3", 0600);
    make(dotfiles / ".quarn.json.ZZ9x0q", 0600);
    // Files that only look alike stay: other names, another mode, another owner.
    std::set<std::string> kept = {".config.json.bak", "notes.txt", ".config.json.m0de44"};
    std::ofstream(folder / ".config.json.bak") << "mine";
    std::ofstream(folder / "notes.txt") << "mine";
    make(folder / ".config.json.m0de44", 0644);
    make(dotfiles / ".quarn.json.abc123", 0644);
    if (root) {
      make(folder / ".config.json.0ther1", 0600);
      ASSERT_EQ(::chown((folder / ".config.json.0ther1").c_str(), 65534, 65534), 0);
      kept.insert(".config.json.0ther1");
    }
    if (c.linked) {
      if (c.logged_in) std::ofstream(dotfiles / "quarn.json") << file_bytes("u", "t");
      fs::create_symlink(dotfiles / "quarn.json", config_file());
      if (!c.logged_in) kept.insert("config.json");
    } else if (c.logged_in) {
      write_config(file_bytes("u", "t"));
    }
    test::CliResult r = quarn({"auth", "logout"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, c.logged_in ? ok_line("Logged out " + kDash + " credentials removed")
                                 : "Not logged in.\n");
    EXPECT_EQ(entries(folder), kept);
    EXPECT_EQ(entries(dotfiles).count(".quarn.json.ZZ9x0q"), c.linked ? 0u : 1u);
    EXPECT_EQ(entries(dotfiles).count(".quarn.json.abc123"), 1u);
  }
}

// Through a link, the file at its end goes only when it reads as a
// configuration; any other file stays, with what lies beside it, and only the
// link goes.
TEST_F(AuthE2E, LogoutThroughALinkDeletesOnlyAConfiguration) {
  const fs::path docs = env_.home() / "docs";
  const fs::path thesis = docs / "thesis.txt";
  struct Case {
    std::string name;
    std::string bytes;  // of the file the link leads to
    bool chain;         // through a second link in docs
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"a configuration", file_bytes("u", "t", "\"acme/widgets\""), false, true},
      {"a configuration through two links", "{}", true, true},
      {"a text", "Chapter 1\n", false, false},
      {"JSON of another shape", R"({"token": 5})", false, false},
      {"an empty file", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(docs);
    remove_config();
    fs::create_directories(docs);
    fs::create_directories(config_file().parent_path());
    std::ofstream(thesis, std::ios::binary) << c.bytes;
    // A save's leftover by its name, owner and mode: it goes with a
    // configuration, and stays beside any other file.
    std::ofstream(docs / ".thesis.txt.abc123") << "draft";
    fs::permissions(docs / ".thesis.txt.abc123", fs::perms(0600));
    if (c.chain) {
      fs::create_symlink("thesis.txt", docs / "hop");
      fs::create_symlink(docs / "hop", config_file());
    } else {
      fs::create_symlink(thesis, config_file());
    }

    test::CliResult r = quarn({"auth", "logout"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(config_file())));
    std::set<std::string> left;
    if (c.deleted) {
      EXPECT_EQ(r.out, ok_line("Logged out " + kDash + " credentials removed"));
    } else {
      EXPECT_EQ(r.out, ok_line("Logged out " + kDash + " link removed, " + thesis.string() +
                               " kept (not a quarn configuration)"));
      EXPECT_EQ(test::read_bytes(thesis), c.bytes);
      left = {"thesis.txt", ".thesis.txt.abc123"};
      if (c.chain) left.insert("hop");
    }
    EXPECT_EQ(entries(docs), left);
    EXPECT_EQ(quarn({"auth", "logout"}).out, "Not logged in.\n");
  }
}

// In a folder anyone may write to with the sticky bit, another user's entry
// is not the user's configuration: `auth login` refuses their link on the
// way before it sends anything, and `auth logout` refuses their file at the
// path, or, past the user's own link, says why what it leads to stays.
TEST_F(AuthE2E, AnotherUsersEntriesInASharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  const fs::path shared = env_.home() / "shared";
  const fs::path mine = env_.home() / "mine";
  auto theirs = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p; };
  const std::string in_shared = " of another user in a shared folder";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> prepare;  // "shared" (01777) and "mine", with mine/rc.json, exist
    std::string xdg;                // XDG_CONFIG_HOME below the home folder; "" = none
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"login through their link to a folder", {"auth", "login", "--url", forge.url(), "--token", "t"},
       [&] {
         fs::create_symlink(mine, shared / "quarn");
         theirs(shared / "quarn");
       },
       "shared", 1, "",
       "Error: config I/O error: " + (shared / "quarn").string() + " is a symbolic link" + in_shared +
           "; it is not followed\n"},
      {"logout of their file", {"auth", "logout"},
       [&] {
         fs::create_directories(shared / "quarn");
         ::chmod((shared / "quarn").c_str(), 01777);
         fs::copy_file(mine / "rc.json", shared / "quarn" / "config.json");
         theirs(shared / "quarn" / "config.json");
       },
       "shared", 1, "",
       "Error: " + (shared / "quarn" / "config.json").string() + " is a file" + in_shared +
           "; it is not deleted\n"},
      {"logout through our link to their file", {"auth", "logout"},
       [&] {
         fs::copy_file(mine / "rc.json", shared / "rc.json");
         theirs(shared / "rc.json");
         fs::create_directories(config_file().parent_path());
         fs::create_symlink(shared / "rc.json", config_file());
       },
       "", 0, ok_line("Logged out " + kDash + " link removed, " + (shared / "rc.json").string() + " kept (a file" +
                      in_shared + ")"),
       ""},
      {"logout through our link to their link", {"auth", "logout"},
       [&] {
         fs::create_symlink(mine / "rc.json", shared / "rc.json");
         theirs(shared / "rc.json");
         fs::create_directories(config_file().parent_path());
         fs::create_symlink(shared / "rc.json", config_file());
       },
       "", 0,
       ok_line("Logged out " + kDash + " link removed, " + (shared / "rc.json").string() + " kept (a symbolic link" +
               in_shared + ")"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {shared, mine, config_file().parent_path()}) fs::remove_all(p);
    fs::create_directories(shared);
    fs::create_directories(mine);
    ::chmod(shared.c_str(), 01777);
    std::ofstream(mine / "rc.json") << file_bytes("u", "t");
    c.prepare();
    const size_t sent = forge.request_count();

    std::vector<std::pair<std::string, std::string>> vars;
    if (!c.xdg.empty()) vars.emplace_back("XDG_CONFIG_HOME", (env_.home() / c.xdg).string());
    test::CliResult r = quarn(c.args, vars);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(forge.request_count(), sent) << "sent before the local checks";
    EXPECT_EQ(test::read_bytes(mine / "rc.json"), file_bytes("u", "t"));
    EXPECT_EQ(entries(mine), std::set<std::string>{"rc.json"});
    EXPECT_TRUE(fs::exists(fs::symlink_status(shared / (c.xdg.empty() ? "rc.json" : "quarn"))));
  }
}

// The pid-independent sign in /proc/locks that some process waits for the
// lock on this inode ("N: -> FLOCK  ADVISORY  WRITE pid maj:min:inode ...").
bool someone_waits_for(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string needle = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(AuthE2E, AChangeWaitsForTheOneUnderWay) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to watch the lock";
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  struct Case {
    std::string name;
    std::vector<std::string> args;  // the change run while another one holds the lock
    std::string other_change;       // the file the other one saves
    std::string after;              // both changes
  };
  const std::vector<Case> cases = {
      {"set-default while a login saves", {"repo", "set-default", "acme/web"},
       file_bytes("u", "logged-in"), file_bytes("u", "logged-in", "\"acme/web\"")},
      {"login while set-default saves", {"auth", "login", "--url", forge.url(), "--token", "new"},
       file_bytes("u", "old", "\"acme/web\""), file_bytes(forge.url(), "new", "\"acme/web\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(file_bytes("u", "old"));
    // The other command: it has loaded the file and holds the lock on the folder.
    const fs::path folder = config_file().parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);

    auto run = std::async(std::launch::async, [&] { return quarn(c.args); });
    // Until it waits for the lock, or has finished without waiting.
    while (!someone_waits_for(st.st_ino) &&
           run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    write_config(c.other_change);
    ::close(fd);

    const test::CliResult r = run.get();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(read_config(), c.after);
    EXPECT_EQ(entries(folder), std::set<std::string>{"config.json"}) << "no lock file, no temporary left";
  }
}

TEST_F(AuthE2E, FullCycle) {
  FakeForge forge;
  forge.on("GET", "/health", Reply::empty(200));
  EXPECT_EQ(quarn({"auth", "status"}).out,
            "Not logged in. Run `quarn auth login` to authenticate.\n");
  EXPECT_EQ(quarn({"auth", "login", "--url", forge.url(), "--token", "0123456789abcdef"}).status,
            0);
  EXPECT_EQ(quarn({"auth", "status"}).out,
            detail_line("Server", forge.url()) + detail_line("Token", "01234567\u2026"));
  EXPECT_EQ(quarn({"auth", "logout"}).status, 0);
  EXPECT_EQ(quarn({"auth", "status"}).out,
            "Not logged in. Run `quarn auth login` to authenticate.\n");
}

}  // namespace
}  // namespace quarn
