// The runner's work folder is its own: one absolute folder wherever the
// runner is started, and only a folder that is new, empty, marked as a
// runner's or laid out as a runner lays out its own is taken. Any other is
// refused by `configure` and `start` before anything is sent, made or
// changed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runner/config.hpp"
#include "support/e2e_case.hpp"
#include "support/files.hpp"
#include "support/runner_api.hpp"

namespace quarn {
namespace {

using namespace test;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kRegister = "/api/v1/runners/register";
const std::string kMark = ".quarn-work";

RunOptions in_folder(const fs::path& cwd) {
  RunOptions o;
  o.cwd = cwd;
  return o;
}

// Lays out a folder with a shell script run in it (made first).
void lay_out(const CliEnv& env, const fs::path& folder, const std::string& script) {
  fs::create_directories(folder);
  const CliResult made = env.run_program({"/bin/sh", "-c", script}, in_folder(folder));
  ASSERT_EQ(made.status, 0) << made;
}

// A relative work folder in a configuration (written by hand, or by an
// earlier build) is taken from the configuration file's folder, whatever
// folder the runner is started in and however --config names the file:
// nothing is made or changed in the current folder.
TEST(RunnerOwnWorkDir, ARelativeWorkDirIsTakenFromTheConfigurationsFolder) {
  FakeRunnerApi api;
  CliEnv env;
  const fs::path conf = env.home() / "conf";
  const fs::path elsewhere = env.home() / "elsewhere";
  fs::create_directories(conf);
  fs::create_directories(elsewhere);
  std::ofstream(conf / "rc.json") << api.config_text(1, 30000, "w");
  const std::vector<std::string> configs = {(conf / "rc.json").string(), "../conf/rc.json"};
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    const std::string id = "job-" + std::to_string(&config - configs.data());
    api.queue_job(json{{"id", id}, {"command", "pwd"}});
    const CliResult r = env.run({"runner", "start", "--once", "--config", config}, in_folder(elsewhere));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(api.statuses(id), (std::vector<std::string>{kRunning, kPassed})) << r;
    const std::vector<std::string> lines = api.log_lines(id);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with((conf / "w" / ".scratch").string() + "/");
    })) << r;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_regular_file(conf / "w" / kMark));
}

// `configure` saves the work folder absolute, as it is meant in the folder
// it was typed in; it makes nothing there.
TEST(RunnerConfigure, TheWorkDirIsSavedAbsolute) {
  CliEnv env;
  const fs::path here = env.home() / "here";
  fs::create_directories(here);
  struct Row {
    std::string typed, saved;
  };
  const std::vector<Row> rows = {
      {".", here.string()},
      {"./", here.string()},
      {"sub/../w/", (here / "w").string()},
      {"../here/./w", (here / "w").string()},
      {(here / "abs" / "." / "w").string(), (here / "abs" / "w").string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    FakeForge forge;
    forge.on("POST", kRegister, Reply::json(201, R"({"runner_id":"r","runner_token":"t"})"));
    const fs::path config = env.home() / "c.json";
    const CliResult r = env.run({"runner", "configure", "--url", forge.url(), "--token", "reg", "--config",
                                 config.string(), "--work-dir", row.typed},
                                in_folder(here));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(runner::RunnerConfig::from_text(read_file(config)).work_dir, row.saved);
    EXPECT_TRUE(fs::is_empty(here));
  }
}

// A folder holding the admin's files (links such as bin -> usr/bin, a
// locked folder, a file whose name merely holds ".left-", and even a name
// the runner would give a leftover) is no runner's: `configure` and `start`
// both refuse it, naming it, before anything is sent, and leave it exactly
// as it was. The start fails with status 1, as a service's start should.
TEST(RunnerOwnWorkDir, AFolderHoldingOtherFilesIsRefusedBeforeAnythingIsSentOrChanged) {
  FakeRunnerApi api;
  CliEnv env;
  const fs::path work = env.home() / "admin";
  lay_out(env, work,
          "mkdir -p usr/bin photos/2024 docs locked acme/widgets/1.left-0123456789abcdef .jobs/x && "
          "ln -s usr/bin bin && ln -s ../docs photos/docs && echo x > usr/bin/tool && echo a > docs/a.txt && "
          "echo jpg > photos/2024/img.left-overs.jpg && echo x > locked/f && chmod 500 locked photos");
  const std::string before = tree_state(work);
  const std::string error =
      "Error: the work directory " + work.string() + " holds bin, which is not a runner's: give a new or empty folder\n";

  const CliResult configured = env.run({"runner", "configure", "--url", api.url(), "--token", "reg", "--config",
                                        "c.json", "--work-dir", work.string()});
  EXPECT_EQ(configured.status, 1) << configured;
  EXPECT_EQ(configured.err, error);
  EXPECT_FALSE(fs::exists(env.home() / "c.json"));

  std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, work.string());
  api.queue_job(json{{"id", "j"}, {"command", "true"}});
  const CliResult started = env.run({"runner", "start", "--once", "--config", "rc.json"});
  EXPECT_EQ(started.status, 1) << started;
  EXPECT_EQ(started.err, error);

  EXPECT_EQ(api.forge().request_count(), 0u);
  EXPECT_EQ(tree_state(work), before);

  // The root of the system, as a service would run a configuration saved with ".".
  const CliResult root = env.run({"runner", "configure", "--url", api.url(), "--token", "reg", "--config",
                                  "c.json", "--work-dir", "."},
                                 in_folder("/"));
  EXPECT_EQ(root.status, 1) << root;
  EXPECT_TRUE(root.err.starts_with("Error: the work directory / holds ")) << root.err;
  EXPECT_EQ(api.forge().request_count(), 0u);
  const CliResult unlock = env.run_program({"/bin/chmod", "-R", "u+rwx", work.string()});
  EXPECT_EQ(unlock.status, 0) << unlock;
}

struct Taken {
  std::string name;
  std::string script;            // lays out the work folder; empty: there is none
  std::string removed;           // the start's line of leftovers removed, if any
  std::vector<std::string> kept;  // entries (below the work folder) still there after the start
  std::vector<std::string> gone;  // entries removed by the sweep
};

// A new folder, an empty one, a fresh file system's root with its
// lost+found, an earlier build's work folder (laid out as the runner's, with
// no mark) and a marked one whatever jobs left in it are taken: `configure`
// only looks, `start` marks the folder and sweeps only the names it gives its
// leftovers (folders and a container mark moved aside, under .github too),
// leaving every other entry that merely holds ".left-".
TEST(RunnerOwnWorkDir, ANewEmptyOrRunnersFolderIsTakenMarkedAndSwept) {
  const std::vector<Taken> rows = {
      {"new", "", "", {}, {}},
      {"empty", "true", "", {}, {}},
      {"a fresh file system's root", "mkdir lost+found", "", {"lost+found"}, {}},
      {"an earlier build's",
       "mkdir -p .jobs/0123456789abcdef .scratch/1-0123456789abcdef acme/widgets/1 "
       "acme/widgets/2.left-0123456789abcdef .github/ci/3.left-fedcba9876543210 && "
       "echo x | tee .jobs/0123456789abcdef/f .scratch/1-0123456789abcdef/f acme/widgets/1/README "
       "acme/widgets/2.left-0123456789abcdef/f .github/ci/3.left-fedcba9876543210/f "
       "acme/widgets/1.container acme/widgets/1.container.left-0123456789abcdef >/dev/null",
       "Removed leftovers of an earlier run: 4 folder(s), 1 file(s)\n",
       {"acme/widgets/1/README", "acme/widgets/1.container", ".jobs", ".scratch"},
       {".jobs/0123456789abcdef", ".scratch/1-0123456789abcdef", "acme/widgets/2.left-0123456789abcdef",
        ".github/ci/3.left-fedcba9876543210", "acme/widgets/1.container.left-0123456789abcdef"}},
      {"marked, with what jobs left",
       "mkdir -p photos/2024 docs acme/widgets .github/ci/3.left-fedcba9876543210 && echo x > .quarn-work && "
       "ln -s usr/bin bin && echo jpg > photos/2024/img.left-overs.jpg && "
       "ln -s ../../docs acme/widgets/x.left-keep && touch acme/widgets/1.container.left-0123456789abcdef",
       "Removed leftovers of an earlier run: 1 folder(s), 1 file(s)\n",
       {"bin", "photos/2024/img.left-overs.jpg", "acme/widgets/x.left-keep", ".quarn-work"},
       {".github/ci/3.left-fedcba9876543210", "acme/widgets/1.container.left-0123456789abcdef"}},
  };
  for (const Taken& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRunnerApi api;
    CliEnv env;
    const fs::path work = env.home() / "w" / "work";
    if (!row.script.empty()) lay_out(env, work, row.script);
    const std::string before = row.script.empty() ? "" : tree_state(work);

    FakeForge forge;
    forge.on("POST", kRegister, Reply::json(201, R"({"runner_id":"r","runner_token":"t"})"));
    const CliResult configured = env.run({"runner", "configure", "--url", forge.url(), "--token", "reg",
                                          "--config", "c.json", "--work-dir", work.string()});
    EXPECT_EQ(configured.status, 0) << configured;
    EXPECT_EQ(row.script.empty() ? !fs::exists(work) : tree_state(work) == before, true);

    std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, work.string());
    api.queue_job(json{{"id", "j"}, {"command", "true"}});
    BackgroundRun run(env, {"runner", "start", "--config", "rc.json"});
    EXPECT_TRUE(run.wait_for_err("Job j passed", std::chrono::seconds(60))) << run.err();
    if (!row.removed.empty()) {
      EXPECT_TRUE(run.wait_for_err(row.removed, std::chrono::seconds(60))) << run.err();
    }
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();
    if (row.removed.empty()) {
      EXPECT_FALSE(has(run.err(), "leftovers")) << run.err();
    }
    EXPECT_EQ(api.statuses("j"), (std::vector<std::string>{kRunning, kPassed})) << run.err();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work / kMark)));
    for (const std::string& entry : row.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(work / entry))) << entry;
    for (const std::string& entry : row.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(work / entry))) << entry;
  }
}

// A file system made for the runner and mounted as its work folder: its
// root holds only lost+found, and the runner takes it.
TEST(RunnerOwnWorkDir, AFreshFileSystemMountedForTheRunnerIsTaken) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0) GTEST_SKIP() << "needs mkfs.ext4";
  FakeRunnerApi api;
  CliEnv env;
  const fs::path image = env.home() / "fs.img";
  const fs::path work = env.home() / "work";
  fs::create_directories(work);
  std::ofstream(image) << "";
  fs::resize_file(image, 16 << 20);
  const CliResult made = env.run_program({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()});
  ASSERT_EQ(made.status, 0) << made;
  // Unmounted before the home goes, whatever happens.
  struct Mounted {
    fs::path at;
    bool mounted = false;
    ~Mounted() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } mounted{work};
  const CliResult mount = env.run_program({"/usr/bin/mount", "-o", "loop", image.string(), work.string()});
  if (mount.status != 0) GTEST_SKIP() << "cannot loop-mount here: " << mount.err;
  mounted.mounted = true;
  ASSERT_TRUE(fs::is_directory(work / "lost+found"));

  FakeForge forge;
  forge.on("POST", kRegister, Reply::json(201, R"({"runner_id":"r","runner_token":"t"})"));
  const CliResult configured = env.run({"runner", "configure", "--url", forge.url(), "--token", "reg", "--config",
                                        "c.json", "--work-dir", work.string()});
  EXPECT_EQ(configured.status, 0) << configured;
  std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, work.string());
  api.queue_job(json{{"id", "j"}, {"command", "true"}});
  const CliResult started = env.run({"runner", "start", "--once", "--config", "rc.json"});
  EXPECT_EQ(started.status, 0) << started;
  EXPECT_EQ(api.statuses("j"), (std::vector<std::string>{kRunning, kPassed})) << started;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work / kMark)));
  EXPECT_TRUE(fs::is_directory(work / "lost+found"));
}

}  // namespace
}  // namespace quarn
