// The process entry as a user meets it: exit statuses, which stream help and
// errors go to, and the one "Error: " line of a failed command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli.hpp"

namespace quarn::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stream on which a case expects its text.
enum class Stream { Out, Err };

struct Case {
  std::vector<std::string> args;
  int status;
  Stream stream;      // where the text goes; the other stream stays empty
  std::string holds;  // a fragment of that text
};

// A bare `quarn` or a bare group (`auth`, `runner`) prints help on stderr with status 2, while
// help that is asked for goes to stdout with status 0. A wrongly cased command, an unknown or
// repeated flag, and `--version` after a group are usage errors with status 2. Token bytes that
// are not valid UTF-8 are rejected with a message that names UTF-8.
TEST(Entry, ExitStatusAndStreamOfEachInput) {
  const std::vector<Case> cases = {
      {{}, 2, Stream::Err, "CLI for Quarn \u2014 a self-hosted code forge"},
      {{"--version"}, 0, Stream::Out, "quarn 0.1.0\n"},
      {{"-V"}, 0, Stream::Out, "quarn 0.1.0\n"},
      {{"--help"}, 0, Stream::Out, "milestone"},
      {{"help"}, 0, Stream::Out, "milestone"},
      {{"auth"}, 2, Stream::Err, "Log out and remove stored credentials"},
      {{"auth", "--help"}, 0, Stream::Out, "Log out and remove stored credentials"},
      {{"auth", "help", "login"}, 0, Stream::Out, "--token TOKEN"},
      {{"auth", "--version"}, 2, Stream::Err, "error:"},
      {{"Auth", "status"}, 2, Stream::Err, "error:"},
      {{"auth", "status", "--url", "x"}, 2, Stream::Err, "error:"},
      {{"auth", "login", "--url", "a", "--url", "b"}, 2, Stream::Err, "error:"},
      {{"auth", "login", "--token", std::string("\xff\xfe")}, 2, Stream::Err, "UTF-8"},
      {{"runner"}, 2, Stream::Err, "CI runner management"},
  };
  // One environment serves every case, so the config check after the loop covers all of them.
  CliEnv env;
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument make an empty argument, or one with spaces, visible in the
    // failure trace.
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    CliResult r = env.run(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    const std::string& text = c.stream == Stream::Out ? r.out : r.err;
    const std::string& other = c.stream == Stream::Out ? r.err : r.out;
    EXPECT_THAT(text, HasSubstr(c.holds)) << r;
    // The stream the case does not name must stay empty.
    EXPECT_EQ(other, "") << r;
  }
  // Nothing was read or written: no configuration appeared.
  EXPECT_FALSE(env.read_config());
}

TEST(Entry, GroupHelpIsTheSameTextOnEitherStream) {
  CliEnv env;
  // Bare `auth` puts on stderr exactly the text that `auth --help` puts on stdout.
  CliResult bare = env.run({"auth"});
  CliResult asked = env.run({"auth", "--help"});
  EXPECT_EQ(bare.err, asked.out);
  EXPECT_THAT(asked.out, StartsWith("Authenticate with an Quarn server\n"));
}

TEST(Entry, AFailedCommandEndsWithOneErrorLineAndStatusOne) {
  CliEnv env;
  // A numeric server_url makes the stored configuration fail to parse.
  env.write_config_text("{\"server_url\": 5}");
  CliResult r = env.run({"auth", "status"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: config parse error: "));
  // Searching from index 1 skips the leading "Error:", so any second occurrence fails the check.
  EXPECT_EQ(r.err.find("Error:", 1), std::string::npos) << "printed once";
  EXPECT_EQ(r.err.back(), '\n');
  // The first newline being the last character means stderr holds exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
}

TEST(Entry, ASuccessfulCommandWritesOnlyItsOwnOutput) {
  CliEnv env;
  // With no stored configuration, auth status still succeeds and reports on stdout that no one is
  // logged in.
  CliResult r = env.run({"auth", "status"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "Not logged in. Run `quarn auth login` to authenticate.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace quarn::test
