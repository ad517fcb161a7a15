// The runner of the built binary: the sealed environment, arguments as bytes,
// streams, statuses, the time-out, and the file and git fixtures.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/cli.hpp"
#include "support/scoped_env.hpp"

namespace quarn::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

std::vector<std::pair<std::string, std::string>> parse_env_output(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> vars;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find('\0', pos);
    std::string entry = out.substr(pos, end - pos);
    auto eq = entry.find('=');
    vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    pos = end == std::string::npos ? out.size() : end + 1;
  }
  std::sort(vars.begin(), vars.end());
  return vars;
}

TEST(CliEnv, ChildSeesOnlyTheSealedEnvironment) {
  ScopedEnv parent;
  for (const char* name : {"QUARN_SERVER_URL", "QUARN_TOKEN", "QUARN_ANYTHING", "XDG_CONFIG_HOME", "http_proxy",
                           "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY",
                           "no_proxy", "CLICOLOR", "CLICOLOR_FORCE", "GIT_DIR", "TERM"}) {
    parent.set(name, "leak");
  }
  parent.set("NO_COLOR", "");
  CliEnv env;
  CliResult r = env.run_program({"env", "-0"});
  ASSERT_EQ(r.status, 0) << r;
  auto vars = parse_env_output(r.out);
  auto expected = env.environment();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(vars, expected);

  EXPECT_THAT(vars, Contains(Pair("HOME", env.home().string())));
  EXPECT_THAT(vars, Contains(Pair("LANG", "C.UTF-8")));
  EXPECT_THAT(vars, Contains(Pair("NO_COLOR", "1")));
  EXPECT_THAT(vars, Contains(Pair("GIT_CEILING_DIRECTORIES", env.home().parent_path().string())));
  EXPECT_THAT(vars, Contains(Pair("PATH", std::getenv("PATH"))));
  for (const auto& [name, value] : vars) {
    EXPECT_NE(value, "leak") << name;
  }
}

TEST(CliEnv, OptionsAdjustTheEnvironment) {
  CliEnv env;
  struct Case {
    const char* label;
    RunOptions options;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"colour", RunOptions().with_colour(), {}, {"NO_COLOR"}},
      {"set", RunOptions().set("QUARN_TOKEN", "abc").set("CLICOLOR_FORCE", "1"),
       {{"QUARN_TOKEN", "abc"}, {"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, {}},
      {"set twice, last wins", RunOptions().set("X", "1").set("X", "2"), {{"X", "2"}}, {}},
      {"unset", RunOptions().unset("HOME").unset("GIT_CEILING_DIRECTORIES"), {}, {"HOME", "GIT_CEILING_DIRECTORIES"}},
      {"relative XDG", RunOptions().set("XDG_CONFIG_HOME", "rel"), {{"XDG_CONFIG_HOME", "rel"}}, {}},
      {"prepend", RunOptions().prepend_path("/opt/a").prepend_path("/opt/b"),
       {{"PATH", std::string("/opt/a:/opt/b:") + std::getenv("PATH")}}, {}},
      {"replace", RunOptions().with_path("/nowhere"), {{"PATH", "/nowhere"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto vars = env.environment(c.options);
    for (const auto& p : c.present) EXPECT_THAT(vars, Contains(p));
    for (const auto& name : c.absent) EXPECT_THAT(vars, Not(Contains(::testing::Key(name))));
  }
}

TEST(CliEnv, FakeProgramsComeFirstOnPath) {
  CliEnv env;
  env.write_fake_program("git", R"(echo "fake git: $*"; exit 7)");
  CliResult r = env.run_program({"git", "remote", "get-url", "origin"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "fake git: remote get-url origin\n");
  EXPECT_THAT(env.environment(), Contains(Pair("PATH", env.fake_bin().string() + ":" + std::getenv("PATH"))));

  // A PATH without git: the program cannot be started.
  EXPECT_THROW(env.run_program({"git"}, RunOptions().with_path("/nonexistent")), std::runtime_error);
}

TEST(CliEnv, PassesArgumentBytesAndSeparatesTheStreams) {
  CliEnv env;
  CliResult r = env.run_program(
      {"sh", "-c", R"(printf '%s|' "$@"; echo oops >&2; exit 3)", "sh", "a b", "\xff\xfe-caf\xc3", "", "--x=\"y\""});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "a b|\xff\xfe-caf\xc3||--x=\"y\"|");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(CliEnv, ReportsDeathBySignalAs128PlusSignal) {
  CliEnv env;
  EXPECT_EQ(env.run_program({"sh", "-c", "kill -TERM $$"}).status, 128 + 15);
}

TEST(CliEnv, StandardInputIsEmptyAndThereIsNoTerminal) {
  CliEnv env;
  CliResult r = env.run_program({"sh", "-c", "cat; echo end; exec 3</dev/tty && echo has-tty"});
  EXPECT_EQ(r.out, "end\n");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(env.run_program({"cat"}, RunOptions().with_input("given")).out, "given");
}

TEST(CliEnv, WorksInTheHomeUnlessToldOtherwise) {
  CliEnv env;
  std::filesystem::create_directories(env.home() / "sub dir");
  EXPECT_EQ(env.run_program({"sh", "-c", "pwd -P"}).out, env.home().string() + "\n");
  EXPECT_EQ(env.run_program({"sh", "-c", "pwd -P"}, RunOptions().in(env.home() / "sub dir")).out,
            (env.home() / "sub dir").string() + "\n");
}

CliResult run_too_long() {
  CliEnv env;
  return env.run_program({"sleep", "20"}, RunOptions().with_timeout(100ms));
}

TEST(CliEnv, KillsARunPastItsTimeOutAndFailsTheTest) {
  static CliResult result;
  EXPECT_NONFATAL_FAILURE(result = run_too_long(), "did not finish within 100 ms and was killed");
  EXPECT_EQ(result.status, 128 + 9);
}

TEST(CliEnv, RemovesItsHome) {
  std::filesystem::path home;
  {
    CliEnv env;
    home = env.home();
    env.make_git_repo("work", "git@example.com:acme/web.git");
    EXPECT_TRUE(std::filesystem::is_directory(home / "work" / ".git"));
  }
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(CliEnv, ConfigFileInQuarnsFormat) {
  EXPECT_EQ(config_json("http://127.0.0.1:8080", "t\"k\\\n", std::nullopt),
            "{\n  \"server_url\": \"http://127.0.0.1:8080\",\n  \"token\": \"t\\\"k\\\\\\n\",\n"
            "  \"default_repo\": null\n}");
  EXPECT_EQ(config_json(std::nullopt, std::nullopt, "acme/caf\xc3\xa9"),
            "{\n  \"server_url\": null,\n  \"token\": null,\n  \"default_repo\": \"acme/caf\xc3\xa9\"\n}");

  CliEnv env;
  EXPECT_EQ(env.config_path(), env.home() / ".config/quarn/config.json");
  EXPECT_EQ(env.read_config(), std::nullopt);
  env.write_config("http://x", "tok", "acme/web");
  EXPECT_EQ(env.read_config(), config_json("http://x", "tok", "acme/web"));
  env.write_config_text("{\"token\": 1");
  EXPECT_EQ(env.read_config(), "{\"token\": 1");
}

TEST(CliEnv, GitWorkingCopyHasItsOriginAndNothingAroundIsSeen) {
  CliEnv outer;
  auto outer_repo = outer.make_git_repo("outer", "https://example.com/outer/repo.git");
  std::optional<CliEnv> inner;
  {
    // A home inside another repository, as when TMPDIR lies in a checkout.
    ScopedEnv parent;
    parent.set("TMPDIR", outer_repo.c_str());
    inner.emplace();
  }
  ASSERT_EQ(inner->home().parent_path(), outer_repo);
  CliResult r = inner->run_program({"git", "rev-parse", "--show-toplevel"});
  EXPECT_NE(r.status, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("not a git repository"));

  auto work = inner->make_git_repo("work", "git@host:acme/web.git");
  r = inner->run_program({"git", "remote", "get-url", "origin"}, RunOptions().in(work / ""));
  EXPECT_EQ(r.out, "git@host:acme/web.git\n") << r;
  auto bare = inner->make_git_repo("bare", std::nullopt);
  EXPECT_NE(inner->run_program({"git", "remote", "get-url", "origin"}, RunOptions().in(bare)).status, 0);
}

TEST(CliEnv, RunsTheBuiltBinary) {
  CliEnv env;
  CliResult r = env.run({"--version"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "quarn 0.1.0\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace quarn::test
