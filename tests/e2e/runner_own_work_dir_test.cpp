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

// `runner configure` on the work folder, and `runner start` of a
// configuration that names it, both fail with `error` before anything is
// sent: no configuration saved, no request at the fake forge.
void expect_refused_before_any_request(const CliEnv& env, FakeRunnerApi& api, const fs::path& work,
                                       const std::string& error) {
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
// the runner would give a leftover), or laid out with names a runner could
// give but holding what no runner leaves (photos and backups in all-digit
// folders, a link of the admin's at a workspace's place, a lost+found in a
// folder that is no file system's root) is no runner's: `configure` and
// `start` both refuse it, naming it, before anything is sent, and leave it
// exactly as it was. The start fails with status 1, as a service's start
// should.
TEST(RunnerOwnWorkDir, AFolderHoldingOtherFilesIsRefusedBeforeAnythingIsSentOrChanged) {
  struct Refused {
    std::string name, script, entry;
  };
  const std::vector<Refused> rows = {
      {"the admin's files",
       "mkdir -p usr/bin photos/2024 docs locked acme/widgets/1.left-0123456789abcdef .jobs/x && "
       "ln -s usr/bin bin && ln -s ../docs photos/docs && echo x > usr/bin/tool && echo a > docs/a.txt && "
       "echo jpg > photos/2024/img.left-overs.jpg && echo x > locked/f && chmod 500 locked photos",
       "bin"},
      {"photos by date", "mkdir -p 2023/12/25 && echo jpg > 2023/12/25/IMG_0001.jpg", "2023/12/25"},
      {"backups by date", "mkdir -p backup/2024/1 && echo sql > backup/2024/1/db.sql", "backup/2024/1"},
      {"a lost+found in a plain folder", "mkdir -p lost+found/deep && echo x > lost+found/deep/notes.txt",
       "lost+found"},
      {"the admin's link at a workspace's place", "mkdir -p acme/widgets docs && echo a > docs/a.txt && "
       "ln -s ../../docs acme/widgets/1", "acme/widgets/1"},
  };
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRunnerApi api;
    CliEnv env;
    const fs::path work = env.home() / "admin";
    lay_out(env, work, row.script);
    const std::string before = tree_state(work);
    const std::string error = "Error: the work directory " + work.string() + " holds " + row.entry +
                              ", which is not a runner's: give a new or empty folder\n";

    expect_refused_before_any_request(env, api, work, error);
    EXPECT_EQ(tree_state(work), before);
    const CliResult unlock = env.run_program({"/bin/chmod", "-R", "u+rwx", work.string()});
    EXPECT_EQ(unlock.status, 0) << unlock;
  }

  // The root of the system, as a service would run a configuration saved with ".".
  FakeRunnerApi api;
  CliEnv env;
  const CliResult root = env.run({"runner", "configure", "--url", api.url(), "--token", "reg", "--config",
                                  "c.json", "--work-dir", "."},
                                 in_folder("/"));
  EXPECT_EQ(root.status, 1) << root;
  EXPECT_TRUE(root.err.starts_with("Error: the work directory / holds ")) << root.err;
  EXPECT_EQ(api.forge().request_count(), 0u);
}

// The runner's own configuration file, and what an interrupted save of it
// left, may lie in its work folder: `cd /srv/ci && quarn runner configure
// --work-dir . --config ./config.json`, the default configuration's folder
// as the work folder, a configuration deeper in it, and an earlier build's
// deployment (its config.json in its work folder, work_dir "."). Each is
// configured and started, and the configuration stays as it was.
TEST(RunnerOwnWorkDir, TheRunnersOwnConfigurationInItsWorkFolderIsItsOwn) {
  struct Row {
    std::string name;
    std::string cwd;                  // where configure and start run, below the home folder
    std::string work_dir;             // --work-dir as typed there
    std::vector<std::string> config;  // --config and its value, or nothing (the default path)
    std::string file;                 // the configuration, below the home folder
    std::string earlier;              // an earlier build's deployment: the work folder's layout, the file
                                      // written by hand with work_dir "." (no configure)
  };
  const std::vector<Row> rows = {
      {"configured in the work folder itself", "srv/ci", ".", {"--config", "./config.json"}, "srv/ci/config.json", ""},
      {"the default configuration's folder as the work folder", ".", ".quarn-runner", {}, ".quarn-runner/config.json",
       ""},
      {"a configuration deeper in the work folder", ".", "srv/ci", {"--config", "srv/ci/etc/runner.json"},
       "srv/ci/etc/runner.json", ""},
      {"an earlier build's deployment", ".", "", {"--config", "srv/ci/config.json"}, "srv/ci/config.json",
       "mkdir -p acme/widgets/1/.git .scratch && echo x > acme/widgets/1/README"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRunnerApi api;
    CliEnv env;
    const fs::path cwd = env.home() / row.cwd;
    const fs::path file = env.home() / row.file;
    fs::create_directories(cwd);
    if (row.earlier.empty()) {
      api.forge().on("POST", kRegister, Reply::json(201, R"({"runner_id":"r-1","runner_token":"rtok"})"));
      std::vector<std::string> args = {"runner", "configure", "--url", api.url(), "--token", "reg", "--work-dir",
                                       row.work_dir};
      args.insert(args.end(), row.config.begin(), row.config.end());
      const CliResult configured = env.run(args, in_folder(cwd));
      ASSERT_EQ(configured.status, 0) << configured;
    } else {
      lay_out(env, file.parent_path(), row.earlier);
      std::ofstream(file) << api.config_text(1, 30000, ".");
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }
    // What a save cut short leaves beside the file: the runner's too.
    const fs::path save_left = file.parent_path() / ("." + file.filename().string() + ".Ab12Cd");
    std::ofstream(save_left) << "{}";
    fs::permissions(save_left, fs::perms::owner_read | fs::perms::owner_write);
    const std::string config = read_file(file);

    api.queue_job(json{{"id", "j"}, {"command", "true"}});
    std::vector<std::string> args = {"runner", "start", "--once"};
    args.insert(args.end(), row.config.begin(), row.config.end());
    const CliResult started = env.run(args, in_folder(cwd));
    EXPECT_EQ(started.status, 0) << started;
    EXPECT_EQ(api.statuses("j"), (std::vector<std::string>{kRunning, kPassed})) << started;
    EXPECT_EQ(read_file(file), config);
    EXPECT_TRUE(fs::exists(save_left));
    const fs::path work = runner::RunnerConfig::from_text(config).work_folder(file.string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work / kMark))) << work;
  }
}

// Another user's link in a folder anyone may write to with the sticky bit
// (as /tmp), at the work folder's place or on the way to it, is refused as
// a download's output refuses it, whatever the system's own protection of
// such links says: `configure` sends nothing, `start` makes and marks
// nothing where the link leads.
TEST(RunnerOwnWorkDir, AnotherUsersLinkInASharedFolderLeadsToNoWorkFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
  struct Row {
    std::string name;
    std::string link;  // the link in the shared folder (to the home's "target" folder)
    std::string work;  // the work folder, below the shared folder
  };
  const std::vector<Row> rows = {
      {"at its end", "w", "w"},
      {"on the way", "up", "up/w"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRunnerApi api;
    CliEnv env;
    const fs::path shared = env.home() / "shared";
    const fs::path target = env.home() / "target";
    fs::create_directories(shared);
    fs::create_directories(target);
    fs::permissions(shared, fs::perms(01777));
    fs::create_symlink(target, shared / row.link);
    ASSERT_EQ(::lchown((shared / row.link).c_str(), 65534, 65534), 0);
    const fs::path work = shared / row.work;
    const std::string error = "Error: the work directory " + work.string() + " cannot be used: " +
                              (shared / row.link).string() +
                              " is a symbolic link of another user in a shared folder; it is not followed\n";

    expect_refused_before_any_request(env, api, work, error);
    EXPECT_TRUE(fs::is_empty(target));
  }
}

struct Taken {
  std::string name;
  std::string script;            // lays out the work folder; empty: there is none
  std::string removed;           // the start's line of leftovers removed, if any
  std::vector<std::string> kept;  // entries (below the work folder) still there after the start
  std::vector<std::string> gone;  // entries removed by the sweep
};

// A new folder, an empty one, an earlier build's work folder (laid out as the
// runner's, with no mark) and a marked one whatever jobs left in it are
// taken (a fresh file system's root with its lost+found: see below): `configure`
// only looks, `start` marks the folder and sweeps only the names it gives its
// leftovers (folders and a container mark moved aside, under .github too),
// leaving every other entry that merely holds ".left-".
TEST(RunnerOwnWorkDir, ANewEmptyOrRunnersFolderIsTakenMarkedAndSwept) {
  const std::vector<Taken> rows = {
      {"new", "", "", {}, {}},
      {"empty", "true", "", {}, {}},
      {"an earlier build's",
       "mkdir -p .jobs/0123456789abcdef .scratch/1-0123456789abcdef acme/widgets/1/.git "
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
