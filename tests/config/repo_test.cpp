/*
 * Tests how a repository is named: splitting "org/repo" text, reading org and repo from git remote
 * URLs, and choosing the repository from an explicit argument, then the origin remote of the
 * current working copy, then the configured default. The table in remote_cases feeds both the pure
 * URL test and a test that puts each URL into a real working copy. The ResolveRepo fixture makes
 * folders under root_, switches the process's current directory into them, and may replace PATH
 * with a folder holding a scripted git. Captured stdout and stderr check that resolving prints
 * nothing, even when git fails.
 */
#include <sys/stat.h>

#include <vector>

#include "config/config.hpp"
#include "config/fixture.hpp"
#include "process/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using Pair = std::pair<std::string, std::string>;
using OptPair = std::optional<Pair>;

// Only the first slash splits: the rest, with further slashes, spaces and query-like characters,
// becomes the repo unchanged, so "a//b" gives "a" and "/b"; either side empty is malformed.
TEST(ParseOrgRepo, SplitsAtTheFirstSlash) {
  struct Case {
    std::string text;
    OptPair expected;  // nullopt: malformed
  };
  const std::vector<Case> cases = {
      {"acme/widgets", Pair{"acme", "widgets"}},
      {"acme/widgets/extra", Pair{"acme", "widgets/extra"}},
      {" a /b?c#d", Pair{" a ", "b?c#d"}},
      {"a//b", Pair{"a", "/b"}},
      {"acme", std::nullopt},
      {"acme/", std::nullopt},
      {"/widgets", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected) {
      EXPECT_EQ(config::parse_org_repo(c.text), *c.expected);
      continue;
    }
    // Malformed text must throw a ConfigError of kind Io whose message quotes the text; returning
    // anything is a failure.
    try {
      config::parse_org_repo(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
      EXPECT_EQ(std::string(e.what()),
                "config I/O error: invalid repo format '" + c.text + "' \u2014 expected 'org/repo'");
    }
  }
}

struct RemoteCase {
  std::string url;
  OptPair expected;  // nullopt: the remote names no repository
};

// Built once and shared by two tests; a nullopt entry means the URL yields no repository, so
// resolve_repo falls through to the default.
const std::vector<RemoteCase>& remote_cases() {
  // Beyond two path segments the first is the org and the rest the repo, as in "git" and
  // "acme/widgets"; each trailing ".git" is dropped, but not one before a trailing slash; query,
  // fragment, dot segments and control characters go; schemes other than ssh, http and https, an
  // uppercase scheme, a bad port and a bare host are rejected.
  static const std::vector<RemoteCase> cases = {
      {"git@forge.example.com:acme/widgets.git", Pair{"acme", "widgets"}},
      {"forge.example.com:acme/widgets", Pair{"acme", "widgets"}},
      {"ssh://git@forge.example.com:2222/acme/widgets.git", Pair{"acme", "widgets"}},
      {"ssh://forge.example.com/acme/widgets", Pair{"acme", "widgets"}},
      {"https://forge.example.com/acme/widgets.git", Pair{"acme", "widgets"}},
      {"http://user:pw@forge.example.com:8080/acme/widgets", Pair{"acme", "widgets"}},
      {"https://forge.example.com/git/acme/widgets.git", Pair{"git", "acme/widgets"}},
      {"https://forge.example.com/acme/widgets/", Pair{"acme", "widgets/"}},
      {"https://forge.example.com/acme/widgets.git/", Pair{"acme", "widgets.git/"}},
      {"https://forge.example.com/acme/widgets.git.git", Pair{"acme", "widgets"}},
      {"git@forge.example.com:acme/widgets.git.git.git", Pair{"acme", "widgets"}},
      {"https://forge.example.com/acme/widgets.git?ref=x#frag", Pair{"acme", "widgets"}},
      {"https://forge.example.com//acme/widgets", Pair{"acme", "widgets"}},
      {"https://forge.example.com/acme/x/../widgets", Pair{"acme", "widgets"}},
      {"https://forge.example.com/acme/my widgets", Pair{"acme", "my%20widgets"}},
      {"git://forge.example.com/acme/widgets", std::nullopt},
      {"file:///srv/acme/widgets.git", std::nullopt},
      {"HTTPS://forge.example.com/acme/widgets", std::nullopt},
      {"/srv/git/acme/widgets.git", std::nullopt},
      {"../widgets", std::nullopt},
      {"https://forge.example.com", std::nullopt},
      {"https://forge.example.com/", std::nullopt},
      {"ssh://forge.example.com", std::nullopt},
      {"https://forge.example.com:99999/acme/widgets", std::nullopt},
      {"https://forge.example.com:80x/acme/widgets", std::nullopt},
      {"https:///acme/widgets", std::nullopt},  // extra slashes: the host is "acme"
      {"ssh://git@/acme/widgets", std::nullopt},      // a user but no host
      {"ssh://:2222/acme/widgets", std::nullopt},     // a port but no host
      {"ssh:///acme/widgets", Pair{"acme", "widgets"}},  // ssh allows an empty host
      {"ssh://forge%2Dhost/acme/widgets", Pair{"acme", "widgets"}},
      {"https://forge%2Dhost.example/acme/widgets", Pair{"acme", "widgets"}},
      {"https://forge%2Fhost/acme/widgets", std::nullopt},
      {"https://forge.example.com/ac\tme/widg\nets", Pair{"acme", "widgets"}},
      {"https://forge.example.com/acme", std::nullopt},
      {"git@forge.example.com:acme", std::nullopt},
      {"git@forge.example.com:/acme/widgets", std::nullopt},
      {"git@forge.example.com:acme/.git", std::nullopt},
  };
  return cases;
}

TEST(RepoFromRemoteUrl, EveryForm) {
  for (const auto& c : remote_cases()) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(config::repo_from_remote_url(c.url), c.expected);
  }
}

class ResolveRepo : public testing::ConfigEnv {
 protected:
  // Runs the real git in cwd; the ASSERT only returns from this helper, so a failed git command is
  // reported but the calling test goes on.
  static void git(const std::vector<std::string>& args, const fs::path& cwd) {
    process::Options o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    process::Result r = process::run(o);
    ASSERT_TRUE(r.status.success()) << r.err;
  }

  // A fresh working copy whose remote "origin" is url; the current directory.
  void enter_working_copy(const std::string& url) {
    // count_ gives each call a new folder, so the loops over cases never reuse a repository; an
    // empty url leaves the copy without an origin.
    const fs::path dir = root_ / ("wc" + std::to_string(++count_));
    fs::create_directories(dir);
    git({"init", "-q"}, dir);
    if (!url.empty()) git({"remote", "add", "origin", url}, dir);
    // resolve_repo takes no folder, so changing the process's current directory is how each case
    // is pointed at its copy.
    fs::current_path(dir);
  }

  void enter_plain_folder() {
    const fs::path dir = root_ / ("plain" + std::to_string(++count_));
    fs::create_directories(dir);
    fs::current_path(dir);
  }

  // A git on the search path that prints what it is given and ends as told.
  void fake_git(const std::string& script) {
    // The script becomes an executable file named git, and PATH then starts with its folder, so
    // resolve_repo runs it instead of the real git.
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }

  // The result or the error text.
  static std::string resolve(const std::optional<std::string>& arg) {
    try {
      auto [org, repo] = config::resolve_repo(arg);
      return org + " | " + repo;
    } catch (const ConfigError& e) {
      return std::string("error: ") + e.what();
    }
  }

  int count_ = 0;
};

TEST_F(ResolveRepo, RemoteOfARealWorkingCopyEveryForm) {
  // With a default configured, every URL whose table entry is nullopt must resolve to "def |
  // ault".
  write_config(R"({"default_repo": "def/ault"})");
  for (const auto& c : remote_cases()) {
    SCOPED_TRACE(c.url);
    enter_working_copy(c.url);
    const std::string expected =
        c.expected ? c.expected->first + " | " + c.expected->second : "def | ault";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string got = resolve(std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(got, expected);
  }
}

// The cases show that an explicit argument ends the search even when malformed or empty, and that
// a usable remote answers before the config file is read, so a broken file only matters when the
// remote gives nothing.
TEST_F(ResolveRepo, OrderOfTheSources) {
  const std::string no_repository =
      "error: no repository found \u2014 give org/repo, run inside its git working copy, or set a "
      "default with `quarn repo set-default`";
  const std::string bad_name =
      "error: config I/O error: invalid repo format 'nope' \u2014 expected 'org/repo'";
  struct Case {
    std::string name;
    std::optional<std::string> arg;
    std::string remote;  // empty: no working copy
    std::string config;  // empty: no file
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"explicit name wins", "x/y", "git@h:acme/widgets", R"({"default_repo": "d/r"})", "x | y"},
      {"explicit malformed name is final", "nope", "git@h:acme/widgets",
       R"({"default_repo": "d/r"})", bad_name},
      {"explicit empty name is final", "", "git@h:acme/widgets", "",
       "error: config I/O error: invalid repo format '' \u2014 expected 'org/repo'"},
      {"remote wins over the default", std::nullopt, "git@h:acme/widgets",
       R"({"default_repo": "d/r"})", "acme | widgets"},
      {"a usable remote never reads a broken file", std::nullopt, "git@h:acme/widgets", "{",
       "acme | widgets"},
      {"no working copy: the default", std::nullopt, "", R"({"default_repo": "d/r/x"})",
       "d | r/x"},
      {"no working copy, no default", std::nullopt, "", R"({"token": "t"})", no_repository},
      {"no working copy, no file", std::nullopt, "", "", no_repository},
      {"unusable remote, broken file", std::nullopt, "/srv/repo.git", "{",
       "error: config parse error: EOF while parsing an object at line 1 column 1"},
      {"malformed default is final", std::nullopt, "", R"({"default_repo": "nope"})", bad_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code absorbs the missing-file case, so each case starts either with no file or
    // with exactly its own.
    fs::remove(config_file(), ec);
    if (!c.config.empty()) write_config(c.config);
    if (c.remote.empty()) {
      enter_plain_folder();
    } else {
      enter_working_copy(c.remote);
    }
    EXPECT_EQ(resolve(c.arg), c.expected);
  }
}

// A working copy without an origin remote counts as no remote, and the default answers.
TEST_F(ResolveRepo, WorkingCopyWithoutOriginFallsThrough) {
  write_config(R"({"default_repo": "d/r"})");
  enter_working_copy("");
  EXPECT_EQ(resolve(std::nullopt), "d | r");
}

// Whatever git does, resolution must print nothing and fall back to the default; only a clean exit
// with a usable URL is taken.
TEST_F(ResolveRepo, GitThatIsMissingOrMisbehavesFallsThroughSilently) {
  write_config(R"({"default_repo": "d/r"})");
  enter_working_copy("git@h:acme/widgets");
  struct Case {
    std::string name;
    std::string script;  // empty: no git on the search path
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no git", "", "d | r"},
      {"fails loudly", "echo 'fatal: nope' >&2; echo git@h:acme/widgets; exit 2", "d | r"},
      {"killed", "echo git@h:acme/widgets; kill -9 $$", "d | r"},
      {"prints garbage", "printf '\\377\\376 garbage'", "d | r"},
      {"reads no input and pads with white space",
       "cat; printf '\\n\\t git@h:acme/widgets.git \\r\\n\\n'", "acme | widgets"},
      {"checks its arguments",
       "[ \"$*\" = 'remote get-url origin' ] && echo 'h:a/b' || echo 'h:wrong/args'", "a | b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script.empty()) {
      ::setenv("PATH", (root_ / "empty-bin").c_str(), 1);
    } else {
      fake_git(c.script);
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string got = resolve(std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace quarn
