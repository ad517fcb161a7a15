// `quarn runner service …` through a stand-in `systemctl` first on PATH that
// records who ran it and with which arguments. The unprivileged user's unit is
// written under the test's own home folder; the superuser's case runs in a
// private mount namespace with a tmpfs over /etc/systemd/system, so the real
// folder is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <fstream>
#include <string>
#include <vector>

#include "commands/runner.hpp"
#include "support/e2e_case.hpp"
#include "support/files.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

// The user and group id that `run_unprivileged` switches to when the tests run as root. `uid_text`
// puts it in place of the caller's uid in the expected systemctl log lines.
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

// Runs quarn (or the program given, a link to it) as an unprivileged user: as
// it is when the tests do not run as root, else as nobody (the home folder
// handed over to that user).
CliResult run_unprivileged(const CliEnv& env, const std::vector<std::string>& args, RunOptions opts = {},
                           const std::string& program = QUARN_BINARY) {
  // When not root, the program runs under the test's own uid and the home folder needs no change
  // of owner.
  if (::getuid() != 0) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return env.run_program(argv, opts);
  }
  // setpriv sets both the real and the effective uid and gid to nobody and drops supplementary
  // groups, so quarn sees a non-root caller and takes the user-unit path.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups", program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Every entry under home is handed to nobody so that the unit, its folders and the systemctl log
  // can be written. lchown changes a link itself rather than its target, and the iterator skips
  // the home folder, so that folder is chowned separately below.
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

  // The relative config path, which holds a space, ends up in the unit made absolute against the
  // home folder, as the expectation on `unit_text` shows.
  CliResult r = run_unprivileged(env, {"runner", "service", "install", "--config", "rel dir/c.json"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, installed);
  EXPECT_EQ(r.err, "");
  // The unit names the binary by its canonical path, with links resolved.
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
  // A failing start exits 1, and its error carries systemctl's stderr. That stderr's own newline
  // plus the one quarn adds gives the two newlines at the end.
  r = run_unprivileged(env, {"runner", "service", "svc-start"},
                       RunOptions().set("FAKE_RC", "5").set("FAKE_STDERR", "Unit not found.\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: systemctl start failed: Unit not found.\n\n");
  // svc-status succeeds even though systemctl exits 3. Only systemctl's stdout is passed on, with
  // a newline added; its stderr "x" is dropped.
  r = run_unprivileged(env, {"runner", "service", "svc-status"},
                       RunOptions().set("FAKE_RC", "3").set("FAKE_STDOUT", "inactive (dead)").set("FAKE_STDERR", "x"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "inactive (dead)\n");
  EXPECT_EQ(r.err, "");

  r = run_unprivileged(env, {"runner", "service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Uninstalled systemd service"));
  EXPECT_FALSE(fs::exists(unit));
  // Uninstalling when the unit is already gone still succeeds and still calls disable, as the
  // second disable line in the log shows.
  r = run_unprivileged(env, {"runner", "service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r;

  const std::string u = uid_text();
  // Each install logs enable and each uninstall logs disable. Every call carries --user, because
  // this is the per-user unit.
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
  // A failing enable is reported only as a warning: install still exits 0 and the unit is written.
  CliResult r = run_unprivileged(env, {"runner", "service", "install"},
                                 RunOptions().set("FAKE_RC", "1").set("FAKE_STDERR", "Failed to connect to bus\n"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Installed systemd service: " + unit.string()) +
                       info("Start with: quarn runner service svc-start"));
  EXPECT_EQ(r.err, warn("systemctl enable failed: Failed to connect to bus"));
  // Without --config the default runner configuration path stands in the unit.
  EXPECT_NE(read_bytes(unit).find("--config \"" + (env.home() / ".quarn-runner" / "config.json").string() + "\"\n"),
            std::string::npos);

  // PATH is set to a single folder that holds no systemctl, so starting systemctl fails with
  // ENOENT.
  const std::string no_systemctl = (env.home() / "empty").string();
  r = run_unprivileged(env, {"runner", "service", "install"}, RunOptions().with_path(no_systemctl));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, warn("systemctl enable failed: No such file or directory (os error 2)"));
  // Without systemctl, each svc command fails with status 1, while install and uninstall still
  // succeed.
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

// quarn under another path: a hard link (a copy across file systems) in a
// folder of its own that can be renamed, outside the home folder.
class MovedBinary {
 public:
  // The temporary folder is opened to read and execute by others, so nobody can reach and run the
  // binary when the tests run as root.
  MovedBinary() {
    fs::permissions(dir_.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    folder_ = dir_.path / "bin";
    fs::create_directory(folder_);
    std::error_code ec;
    // A hard link cannot cross file systems, so a copy is made when linking fails.
    fs::create_hard_link(QUARN_BINARY, folder_ / "quarn", ec);
    if (ec) fs::copy_file(QUARN_BINARY, folder_ / "quarn");
  }
  // The program's path once its folder has this name.
  std::string in_folder(const std::string& name) {
    // Each call moves the same folder under a new name, so one binary serves every case of a test.
    const fs::path to = dir_.path / name;
    fs::rename(folder_, to);
    folder_ = to;
    return (to / "quarn").string();
  }

 private:
  TempDir dir_;
  fs::path folder_;
};

TEST(RunnerService, AProgramPathSystemdRefusesFailsTheInstallBeforeAnythingIsWritten) {
  MovedBinary quarn;
  // Single quote, double quote and backslash in the program's path must each be refused before any
  // unit folder is made or systemctl runs.
  for (const std::string c : {"'", "\"", "\\"}) {
    SCOPED_TRACE(c);
    CliEnv env;
    fake_systemctl(env);
    const std::string program = quarn.in_folder("q" + c + "x");
    const CliResult r = run_unprivileged(env, {"runner", "service", "install"}, {}, program);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: systemd cannot run a program whose path holds " + c + ": " + program + "\n");
    EXPECT_FALSE(fs::exists(env.home() / ".config")) << "a unit folder was made";
    EXPECT_FALSE(fs::exists(env.home() / "systemctl.log")) << "systemctl ran";
  }
}

// The unit is replaced whole: a write that fails (here at its first byte, under
// a file-size limit of 0 with SIGXFSZ ignored, so the write fails rather than
// ending quarn) leaves the old unit as it was, and a link at the unit's path
// is replaced by the new unit while the file it named stays as it was.
TEST(RunnerService, TheUnitIsReplacedWhole) {
  CliEnv env;
  fake_systemctl(env);
  const fs::path dir = env.home() / ".config" / "systemd" / "user";
  const fs::path unit = dir / "quarn-runner.service";
  fs::create_directories(dir);
  // The old unit is a recognisable file whose bytes must survive a failed install unchanged.
  const std::string old_unit = "[Unit]\nDescription=the admin's own\n" + std::string(3000, '#') + "\n";
  write_file(unit, old_unit);
  auto names_in_dir = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  };

  // Inside sh, `ulimit -f 0` sets the file-size limit, the empty trap ignores SIGXFSZ, and exec
  // keeps both for quarn. `$0` is `QUARN_BINARY`, the first argument after the script.
  CliResult r = run_unprivileged(
      env, {"-c", "ulimit -f 0 && trap '' XFSZ && exec \"$0\" runner service install", QUARN_BINARY}, {},
      "/bin/sh");
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: File too large (os error 27); " + unit.string() + " is left as it was\n");
  EXPECT_EQ(read_bytes(unit), old_unit);
  // Only the unit remains in its folder, so a failed write leaves no temporary file behind.
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"quarn-runner.service"}) << "a new file was left";
  EXPECT_FALSE(fs::exists(env.home() / "systemctl.log")) << "systemctl ran";

  const fs::path elsewhere = env.home() / "elsewhere.service";
  write_file(elsewhere, old_unit);
  fs::remove(unit);
  // The unit's path becomes a symbolic link to another file, to check that install replaces the
  // link rather than writing through it.
  fs::create_symlink(elsewhere, unit);
  r = run_unprivileged(env, {"runner", "service", "install"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_FALSE(fs::is_symlink(unit));
  EXPECT_EQ(read_bytes(unit).rfind("[Unit]\nDescription=Quarn CI Runner\n", 0), 0u) << read_bytes(unit);
  EXPECT_EQ(fs::status(unit).permissions(), fs::perms(0644));
  EXPECT_EQ(read_bytes(elsewhere), old_unit);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"quarn-runner.service"});
}

// The first program called `name` on the search path, if any.
std::optional<fs::path> on_search_path(const std::string& name) {
  // With PATH unset, the search falls back to "/usr/bin:/bin". An empty entry gives a bare name,
  // which `access` checks relative to the working directory.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon after it, so the loop stops here instead of removing a prefix.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

TEST(RunnerService, TheWrittenUnitRunsTheProgramWhateverItsPath) {
  MovedBinary quarn;
  CliEnv env;
  fake_systemctl(env);
  // The folder name holds a space, `$HOME`, `%` and `;`. In the unit, `%` must become `%%`, so
  // "100%" is written as "100%%", as the find below checks.
  const std::string program = quarn.in_folder("bin $HOME 100% ;x");
  // The config path mixes both quote kinds, `$HOME`, `%` and a backslash, and is relative, so the
  // unit holds it joined to the home folder.
  const std::string config = "it's \"$HOME\" 100%\\c.json";
  const CliResult r = run_unprivileged(env, {"runner", "service", "install", "--config", config}, {}, program);
  ASSERT_EQ(r.status, 0) << r;
  const fs::path unit = env.home() / ".config" / "systemd" / "user" / "quarn-runner.service";
  const std::string text = read_bytes(unit);
  EXPECT_EQ(text, commands::runner::unit_text(program, (env.home() / config).string()));
  EXPECT_NE(text.find("ExecStart=\"" + fs::path(program).parent_path().parent_path().string() +
                      "/bin $HOME 100%% ;x/quarn\" runner start --config "),
            std::string::npos)
      << text;

  // systemd's own reading of the unit, where its tools are installed.
  const std::optional<fs::path> analyze = on_search_path("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  // systemd-analyze must accept the unit without printing anything, errors and warnings alike.
  const CliResult verified = env.run_program({analyze->string(), "verify", "--man=no", unit.string()});
  EXPECT_EQ(verified.status, 0) << verified;
  EXPECT_EQ(verified.out + verified.err, "") << verified;
}

TEST(RunnerService, SuperuserGetsASystemUnit) {
  // Mounting a tmpfs in a new mount namespace needs root.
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
  // `unshare -m` with private propagation keeps the tmpfs over /etc/systemd/system inside this
  // namespace. The script's `$0` is the quarn binary. Exit 77 means the mount failed.
  const CliResult r = env.run_program({"unshare", "-m", "--propagation", "private", "sh", "-c", script, QUARN_BINARY});
  // A failed mount or an unshare that refuses to run skips the test instead of failing it.
  if (r.status == 77 || r.err.rfind("unshare:", 0) == 0) GTEST_SKIP() << "no private mount namespace: " << r.err;
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, ok("Installed systemd service: /etc/systemd/system/quarn-runner.service") +
                       info("Start with: quarn runner service svc-start") + ok("Uninstalled systemd service"));
  EXPECT_EQ(read_bytes(env.home() / "unit.txt"),
            commands::runner::unit_text(fs::canonical(QUARN_BINARY).string(), "/srv/runner.json"));
  // An empty listing shows uninstall removed the unit and left nothing else in the folder.
  EXPECT_EQ(read_bytes(env.home() / "after.txt"), "");
  // The system unit is handled by uid 0 without --user, with one enable for install and one
  // disable for uninstall.
  EXPECT_EQ(read_bytes(env.home() / "systemctl.log"), "0 enable quarn-runner\n0 disable quarn-runner\n");
}

}  // namespace
}  // namespace quarn
