#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/mod.hpp"
#include "commands/runner.hpp"
#include "errors.hpp"
#include "support/grammar_cases.hpp"

namespace quarn::commands::runner {
namespace {

using Kind = ParseOutcome::Kind;

RunnerCommand parsed(const std::vector<std::string>& args) {
  ParseOutcome out = parse_arguments(args);
  EXPECT_EQ(out.kind, Kind::Run) << out.text;
  return RunnerArgs::from_arg_matches_mut(out.matches).command;
}

TEST(RunnerGrammar, SubcommandsInOrder) {
  test::expect_subcommands_in_order(
      {"runner", "--help"},
      {{"configure", "Register this machine as a CI runner"},
       {"start", "Start polling for and executing CI jobs"},
       {"status", "Show runner configuration"},
       {"unconfigure", "Deregister from server and remove config"},
       {"service", "Manage OS service (systemd/launchd)"},
       {"list", "List runners for an org or repo"},
       {"view", "View runner details (admin)"},
       {"update", "Update a runner (admin)"},
       {"remove", "Remove a runner (admin)"},
       {"token", "Generate a registration token"}});
  test::expect_subcommands_in_order({"runner", "service", "--help"},
                                    {{"install", "Install as a system service"},
                                     {"uninstall", "Uninstall the system service"},
                                     {"svc-start", "Start the service"},
                                     {"svc-stop", "Stop the service"},
                                     {"svc-status", "Show service status"}});
}

TEST(RunnerGrammar, RefusedInputs) {
  const std::vector<test::ParseCase> cases = {
      {{"runner"}, Kind::Usage, "CI runner management"},
      {{"runner", "service"}, Kind::Usage, "Manage OS service"},
      {{"runner", "configure"}, Kind::Usage, "error:"},
      {{"runner", "configure", "--url", "U", "--parallel", "4294967296"}, Kind::Usage, "error:"},
      {{"runner", "configure", "--url", "U", "--parallel", "-1"}, Kind::Usage, "error:"},
      {{"runner", "configure", "--url", "U", "--parallel", "two"}, Kind::Usage, "error:"},
      {{"runner", "configure", "--url", "U", "--url", "V"}, Kind::Usage, "error:"},
      {{"runner", "configure", "--url"}, Kind::Usage, "error:"},
      {{"runner", "view"}, Kind::Usage, "error:"},
      {{"runner", "update"}, Kind::Usage, "error:"},
      {{"runner", "remove"}, Kind::Usage, "error:"},
      {{"runner", "service", "svc-stop", "--config", "F"}, Kind::Usage, "error:"},
      {{"runner", "start", "--once=x"}, Kind::Usage, "error:"},
      {{"runner", "start", "-o"}, Kind::Usage, "error:"},
      {{"runner", "frob"}, Kind::Usage, "error:"},
      {{"runner", "configure", "--help"}, Kind::Help, "--work-dir WORK_DIR"},
      {{"runner", "configure", "--help"}, Kind::Help, "Registration token (or set QUARN_RUNNER_TOKEN env var)"},
      {{"runner", "start", "--help"}, Kind::Help, "Cleanup strategy: always, never, on-success"},
      {{"runner", "token", "--help"}, Kind::Help, "Repository (org/repo, mutually exclusive with --org)"},
  };
  test::expect_parse_cases(cases);
}

TEST(RunnerGrammar, RecordsCarryTheValuesAsTyped) {
  EXPECT_EQ(std::get<Configure>(parsed({"runner", "configure", "--url", "U"})),
            (Configure{"U", std::nullopt, std::nullopt, "self-hosted", std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(std::get<Configure>(parsed({"runner", "configure", "--url", "U", "--token", "", "--name",
                                        "n", "--labels", "a, b", "--work-dir", "w", "--parallel",
                                        "4294967295", "--config", "c.json"})),
            (Configure{"U", "", "n", "a, b", "w", 4294967295u, "c.json"}));
  EXPECT_EQ(std::get<Configure>(parsed({"runner", "configure", "--url", "U", "--parallel", "0"})).parallel,
            0u);
  EXPECT_EQ(std::get<Start>(parsed({"runner", "start"})), (Start{false, false, "never", std::nullopt}));
  EXPECT_EQ(std::get<Start>(parsed({"runner", "start", "--once", "--ephemeral", "--cleanup", "Sometimes",
                                    "--config", "rel/c.json"})),
            (Start{true, true, "Sometimes", "rel/c.json"}));
  EXPECT_EQ(std::get<Status>(parsed({"runner", "status"})), Status{});
  EXPECT_EQ(std::get<Unconfigure>(parsed({"runner", "unconfigure", "--config", "x"})), Unconfigure{"x"});
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"runner", "service", "install"})), ServiceArgs{Install{}});
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"runner", "service", "install", "--config", "c"})),
            ServiceArgs{Install{"c"}});
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"runner", "service", "uninstall"})), ServiceArgs{Uninstall{}});
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"runner", "service", "svc-start"})), ServiceArgs{SvcStart{}});
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"runner", "service", "svc-stop"})), ServiceArgs{SvcStop{}});
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"runner", "service", "svc-status"})), ServiceArgs{SvcStatus{}});
  EXPECT_EQ(std::get<List>(parsed({"runner", "list"})), List{});
  EXPECT_EQ(std::get<Token>(parsed({"runner", "token", "--org", "a", "--repo", "b/c"})), (Token{"a", "b/c"}));
  EXPECT_EQ(std::get<Token>(parsed({"runner", "token"})), Token{});
  EXPECT_EQ(std::get<View>(parsed({"runner", "view", "42"})), View{"42"});
  EXPECT_EQ(std::get<Update>(parsed({"runner", "update", "R1", "--labels", ""})),
            (Update{"R1", "", std::nullopt}));
  EXPECT_EQ(std::get<Update>(parsed({"runner", "update", "R1"})), (Update{"R1", std::nullopt, std::nullopt}));
  EXPECT_EQ(std::get<Remove>(parsed({"runner", "remove", "R1"})), Remove{"R1"});
}

TEST(RunnerLabels, SplitAtEveryCommaTrimmedEmptyPiecesKept) {
  EXPECT_EQ(split_labels("gpu, linux"), (std::vector<std::string>{"gpu", "linux"}));
  EXPECT_EQ(split_labels("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_labels(" gpu , linux ,"), (std::vector<std::string>{"gpu", "linux", ""}));
  EXPECT_EQ(split_labels("self-hosted"), (std::vector<std::string>{"self-hosted"}));
  EXPECT_EQ(split_labels(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_labels("x,x"), (std::vector<std::string>{"x", "x"}));
}

}  // namespace
}  // namespace quarn::commands::runner

namespace quarn::commands::runner {
namespace {

TEST(RunnerServiceUnit, PathsAreQuotedAndEscapedForSystemd) {
  EXPECT_EQ(unit_text("/usr/bin/quarn", "/home/u/.quarn-runner/config.json"),
            "[Unit]\nDescription=Quarn CI Runner\nAfter=network.target\n\n[Service]\nType=simple\n"
            "ExecStart=\"/usr/bin/quarn\" runner start --config \"/home/u/.quarn-runner/config.json\"\n"
            "Restart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
  const std::string text = unit_text("/opt/my dir/quarn", "/etc/100%/$HOME/a\"b\\c");
  EXPECT_NE(text.find("ExecStart=\"/opt/my dir/quarn\" runner start --config \"/etc/100%%/$$HOME/a\\\"b\\\\c\"\n"),
            std::string::npos)
      << text;
  EXPECT_THROW(unit_text("/usr/bin/quarn", "/a\nb"), Error);
  EXPECT_THROW(unit_text("/usr/bin/\xff", "/a"), Error);
}

TEST(RunnerServiceUnit, TheProgramPathIsTakenLiterally) {
  // No variable is expanded in the program: its "$" stays single; "%" is a
  // specifier there too.
  EXPECT_NE(unit_text("/opt/$HOME 100%;x/quarn", "/c'$d").find(
                "ExecStart=\"/opt/$HOME 100%%;x/quarn\" runner start --config \"/c'$$d\"\n"),
            std::string::npos);
  for (const std::string c : {"\"", "'", "\\"}) {
    const std::string exe = "/opt/a" + c + "b/quarn";
    try {
      (void)unit_text(exe, "/c.json");
      ADD_FAILURE() << exe;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "systemd cannot run a program whose path holds " + c + ": " + exe);
    }
  }
}

}  // namespace
}  // namespace quarn::commands::runner
