// `quarn runner service …` through a stand-in `systemctl` first on PATH that
// records who ran it and with which arguments. The unprivileged user's unit is
// written under the test's own home folder; the superuser's case runs in a
// private mount namespace with a tmpfs over /etc/systemd/system, so the real
// folder is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/runner.hpp"
#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

constexpr int kNobody = 65534;

void fake_systemctl(const CliEnv& env) {
  env.write_fake_program("systemctl",
                         "log=\"$HOME/systemctl.log\"\n"
                         "printf '%s' \"$(id -u)\" >> \"$log\"\n"
                         "for a in \"$@\"; do printf ' %s' \"$a\" >> \"$log\"; done\n"
                         "printf '\\n' >> \"$log\"\n"
                         "printf '%s' \"$FAKE_STDOUT\"\n"
                         "printf '%s' \"$FAKE_STDERR\" >&2\n"
                         "exit \"${FAKE_RC:-0}\"");
}

// Runs quarn as an unprivileged user: as it is when the tests do not run as
// root, else as nobody (the home folder handed over to that user).
CliResult run_unprivileged(const CliEnv& env, const std::vector<std::string>& args, RunOptions opts = {}) {
  if (::getuid() != 0) return env.run(args, opts);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups", QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& entry : fs::recursive_directory_iterator(env.home())) {
    (void)::lchown(entry.path().c_str(), kNobody, kNobody);
  }
  (void)::chown(env.home().c_str(), kNobody, kNobody);
  return env.run_program(argv, opts);
}

std::string uid_text() { return ::getuid() == 0 ? std::to_string(kNobody) : std::to_string(::getuid()); }

TEST(RunnerService, UnprivilegedUserGetsAUserUnit) {
  CliEnv env;
  fake_systemctl(env);
  const fs::path unit = env.home() / ".config" / "systemd" / "user" / "quarn-runner.service";
  const std::string installed = ok("Installed systemd service: " + unit.string()) +
                                info("Start with: quarn runner service svc-start");

  CliResult r = run_unprivileged(env, {"runner", "service", "install", "--config", "rel dir/c.json"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, installed);
  EXPECT_EQ(r.err, "");
  const std::string exe = fs::canonical(QUARN_BINARY).string();
  EXPECT_EQ(read_bytes(unit), commands::runner::unit_text(exe, (env.home() / "rel dir" / "c.json").string()));

  // Installing again gives the same file and the same lines.
  r = run_unprivileged(env, {"runner", "service", "install", "--config", "rel dir/c.json"});
  EXPECT_EQ(r.out, installed);
  EXPECT_EQ(read_bytes(unit), commands::runner::unit_text(exe, (env.home() / "rel dir" / "c.json").string()));

  r = run_unprivileged(env, {"runner", "service", "svc-start"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Service started"));
  r = run_unprivileged(env, {"runner", "service", "svc-stop"});
  EXPECT_EQ(r.out, ok("Service stoped"));
  r = run_unprivileged(env, {"runner", "service", "svc-start"},
                       RunOptions().set("FAKE_RC", "5").set("FAKE_STDERR", "Unit not found.\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: systemctl start failed: Unit not found.\n\n");
  r = run_unprivileged(env, {"runner", "service", "svc-status"},
                       RunOptions().set("FAKE_RC", "3").set("FAKE_STDOUT", "inactive (dead)").set("FAKE_STDERR", "x"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "inactive (dead)\n");
  EXPECT_EQ(r.err, "");

  r = run_unprivileged(env, {"runner", "service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Uninstalled systemd service"));
  EXPECT_FALSE(fs::exists(unit));
  r = run_unprivileged(env, {"runner", "service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r;

  const std::string u = uid_text();
  EXPECT_EQ(read_bytes(env.home() / "systemctl.log"),
            u + " --user enable quarn-runner\n" + u + " --user enable quarn-runner\n" + u +
                " --user start quarn-runner\n" + u + " --user stop quarn-runner\n" + u +
                " --user start quarn-runner\n" + u + " --user status quarn-runner\n" + u +
                " --user disable quarn-runner\n" + u + " --user disable quarn-runner\n");
}

TEST(RunnerService, FailedEnableIsAWarningAndNoSystemctlFailsOnlyTheSvcCommands) {
  CliEnv env;
  fake_systemctl(env);
  const fs::path unit = env.home() / ".config" / "systemd" / "user" / "quarn-runner.service";
  CliResult r = run_unprivileged(env, {"runner", "service", "install"},
                                 RunOptions().set("FAKE_RC", "1").set("FAKE_STDERR", "Failed to connect to bus\n"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Installed systemd service: " + unit.string()) +
                       info("Start with: quarn runner service svc-start"));
  EXPECT_EQ(r.err, warn("systemctl enable failed: Failed to connect to bus"));
  // Without --config the default runner configuration path stands in the unit.
  EXPECT_NE(read_bytes(unit).find("--config \"" + (env.home() / ".quarn-runner" / "config.json").string() + "\"\n"),
            std::string::npos);

  const std::string no_systemctl = (env.home() / "empty").string();
  r = run_unprivileged(env, {"runner", "service", "install"}, RunOptions().with_path(no_systemctl));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, warn("systemctl enable failed: No such file or directory (os error 2)"));
  for (const std::string sub : {"svc-start", "svc-stop", "svc-status"}) {
    r = run_unprivileged(env, {"runner", "service", sub}, RunOptions().with_path(no_systemctl));
    EXPECT_EQ(r.status, 1) << sub;
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n") << sub;
  }
  r = run_unprivileged(env, {"runner", "service", "uninstall"}, RunOptions().with_path(no_systemctl));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Uninstalled systemd service"));
  EXPECT_FALSE(fs::exists(unit));
}

TEST(RunnerService, SuperuserGetsASystemUnit) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  CliEnv env;
  fake_systemctl(env);
  // Everything that touches /etc/systemd/system happens inside the namespace.
  const std::string script =
      "mount -t tmpfs quarn-test /etc/systemd/system || exit 77\n"
      "\"$0\" runner service install --config /srv/runner.json; rc=$?\n"
      "cat /etc/systemd/system/quarn-runner.service > \"$HOME/unit.txt\"\n"
      "\"$0\" runner service uninstall || rc=1\n"
      "ls -A /etc/systemd/system > \"$HOME/after.txt\"\n"
      "exit $rc";
  const CliResult r = env.run_program({"unshare", "-m", "--propagation", "private", "sh", "-c", script, QUARN_BINARY});
  if (r.status == 77 || r.err.rfind("unshare:", 0) == 0) GTEST_SKIP() << "no private mount namespace: " << r.err;
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Installed systemd service: /etc/systemd/system/quarn-runner.service") +
                       info("Start with: quarn runner service svc-start") + ok("Uninstalled systemd service"));
  EXPECT_EQ(read_bytes(env.home() / "unit.txt"),
            commands::runner::unit_text(fs::canonical(QUARN_BINARY).string(), "/srv/runner.json"));
  EXPECT_EQ(read_bytes(env.home() / "after.txt"), "");
  EXPECT_EQ(read_bytes(env.home() / "systemctl.log"), "0 enable quarn-runner\n0 disable quarn-runner\n");
}

}  // namespace
}  // namespace quarn
