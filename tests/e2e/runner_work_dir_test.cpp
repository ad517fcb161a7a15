// What a job does to the runner's work folder: modes it takes away and links
// it leaves. Each row runs a job that does it, a later job and a restart with
// one more job, with the runner as an unprivileged user (root ignores
// permissions): nobody when the tests run as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/files.hpp"
#include "support/mounts.hpp"
#include "support/runner_api.hpp"
#include "support/wait.hpp"

namespace quarn {
namespace {

using namespace test;
using nlohmann::json;
namespace fs = std::filesystem;


// Every path below the folder with its kind, as the test's own user sees it.
std::vector<std::string> tree_of(const fs::path& top) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    out.push_back(fs::relative(e.path(), top).string() + (e.is_symlink() ? " link" : e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A stand-in docker that runs a job container's command on the host, in the
// workspace; every other call does nothing.
const char* const kEmulatingDocker =
    "if [ \"$1 $2\" = \"run --rm\" ]; then for last; do :; done; exec /bin/sh -c \"$last\"; fi\n"
    "exit 0";

// A bare repository of one commit in the test's home, acme/widgets.git, as a
// job names it: its clone URL and commit.
json job_repository(CliEnv& env) {
  const fs::path bare = env.home() / "repos" / "acme" / "widgets.git";
  const CliResult made = env.run_program(
      {"/bin/sh", "-c",
       "git init -q --bare '" + bare.string() + "' && git init -q src && cd src && echo hi > README && "
       "git add README && git -c user.name=t -c user.email=t@example.com commit -qm first && "
       "git push -q '" + bare.string() + "' HEAD:refs/heads/main && git rev-parse HEAD"});
  EXPECT_EQ(made.status, 0) << made;
  return {{"repo_clone_url", "file://" + bare.string()}, {"commit_sha", made.out.substr(0, 40)}};
}

// A runner as an unprivileged user with a work folder, a folder outside it
// that the runner's user could remove were it led there, and its forge.
struct WorkDir {
  std::optional<RunnerUser> user = unprivileged_runner_user();
  FakeRunnerApi api;
  CliEnv env;
  // The work folder on a memory file system (see in_memory), removed whole.
  std::optional<TempDir> memory;
  fs::path work = env.home() / "work";

  ~WorkDir() {
    if (memory) {
      EXPECT_TRUE(remove_whole(memory->path));
    }
  }
  // Call before set_up: the work folder goes on a memory file system, where
  // the deep chains a test's writer leaves are removed in seconds (not in
  // minutes, as from a disk). False when there is none.
  bool in_memory() {
    const std::optional<fs::path> folder = memory_folder();
    if (!folder) return false;
    memory.emplace(*folder);
    work = memory->path / "work";
    return true;
  }
  fs::path out = env.home() / "outside";
  json repo = json::object();  // the jobs' repository, once made
  std::vector<std::string> outside;  // what is outside, as it was

  // Call first: false when there is no unprivileged user to run as.
  bool set_up(bool with_repo) {
    if (!user) return false;
    std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, work.string());
    write_file(out / "top-file", "x");
    write_file(out / "proj" / "data.left-keep" / "file", "x");
    write_file(out / "1-0123456789abcdef" / "file", "x");
    if (with_repo) repo = job_repository(env);
    fs::create_directories(work);
    chown_tree(env.home(), user->uid, user->gid);
    if (memory) chown_tree(memory->path, user->uid, user->gid);
    outside = tree_of(out);
    return true;
  }
  // Queues a job; {out} in the command stands for the folder outside.
  void job(const std::string& id, std::string command, const std::optional<std::string>& image = std::nullopt) {
    for (auto at = command.find("{out}"); at != std::string::npos; at = command.find("{out}")) {
      command.replace(at, 5, out.string());
    }
    json j = {{"id", id}, {"command", command}};
    j.update(repo);
    if (image) j["image"] = *image;
    api.queue_job(j);
  }
  // quarn with these arguments as the runner's user, after `before` (e.g. prlimit).
  BackgroundRun::Program start(const std::vector<std::string>& args, std::vector<std::string> before = {}) const {
    std::vector<std::string> argv = std::move(before);
    argv.insert(argv.end(), user->prefix.begin(), user->prefix.end());
    argv.push_back(QUARN_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return BackgroundRun::Program{argv};
  }
  // `runner start` with these arguments and a grace period of `grace`, as the runner's user.
  BackgroundRun::Program start_with_grace(std::chrono::milliseconds grace, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = user->prefix;
    const std::vector<std::string> driver = with_grace_period(grace, args).argv;
    argv.insert(argv.end(), driver.begin(), driver.end());
    return BackgroundRun::Program{argv};
  }
  // `runner start` as the runner's user, stopped with SIGINT once standard
  // error holds each of `lines` (in any order); its standard error.
  std::string run_until(const std::vector<std::string>& lines,
                        std::chrono::seconds timeout = std::chrono::seconds(90)) const {
    BackgroundRun run(env, start({"runner", "start", "--config", "rc.json"}));
    for (const std::string& l : lines) EXPECT_TRUE(run.wait_for_err(l, timeout)) << l;
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();
    return run.err();
  }
  // The names in the folder, sorted ("" for none).
  static std::string names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
};

// Whether the process runs (a zombie does not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

struct Row {
  std::string name;
  std::string command;  // {out} stands for the folder outside the work folder
  bool repo = false;    // the jobs work in acme/widgets instead of a scratch folder
  std::string link;     // a link the job leaves in the work folder, no link there afterwards
  bool docker = false;  // the later jobs run in a container (a stand-in docker)
  std::string kept;     // a link the job leaves where no job of the row looks, there afterwards as it was
};

// Runs each row with a fresh runner, forge and work folder: the job, a later
// job and a restart with one more job, all of which pass.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkDir w;
    if (!w.set_up(row.repo)) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
    if (row.docker) {
      w.env.write_fake_program("docker", kEmulatingDocker);
      chown_tree(w.env.fake_bin(), w.user->uid, w.user->gid);
    }
    const std::optional<std::string> image = row.docker ? std::optional<std::string>("alpine:3") : std::nullopt;
    w.job("bad", row.command);
    w.job("next", "true", image);
    std::string err;
    {
      BackgroundRun run(w.env, w.start({"runner", "start", "--config", "rc.json"}));
      const bool done = run.wait_for_err("Job next ", std::chrono::seconds(60));
      run.signal(SIGINT);
      EXPECT_EQ(run.wait(), 0) << run.err();
      err = run.err();
      ASSERT_TRUE(done) << err;
    }
    w.job("after", "true", image);
    BackgroundRun restart(w.env, w.start({"runner", "start", "--once", "--config", "rc.json"}));
    EXPECT_EQ(restart.wait(), 0) << restart.err();
    err += restart.err();

    for (const char* id : {"bad", "next", "after"}) {
      EXPECT_EQ(w.api.statuses(id), (std::vector<std::string>{kRunning, kPassed})) << id << "\n" << err;
    }
    EXPECT_EQ(err.find("failed to clean"), std::string::npos) << err;
    EXPECT_EQ(err.find("Permission denied"), std::string::npos) << err;
    EXPECT_EQ(err.find("Could not remove"), std::string::npos) << err;
    EXPECT_EQ(tree_of(w.out), w.outside);
    if (!row.link.empty()) {
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(w.work / row.link))) << row.link;
    }
    if (!row.kept.empty()) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(w.work / row.kept))) << row.kept;
    }
    // The runner's own folders are folders, usable by its user again.
    for (const fs::path& folder : {w.work, w.work / ".scratch", w.work / ".jobs", w.work / "acme",
                                   w.work / "acme" / "widgets"}) {
      if (!fs::exists(fs::symlink_status(folder))) continue;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::owner_all, fs::perms::owner_all) << folder;
    }
  }
}

TEST(RunnerWorkDir, ModesAJobTookAwayLockNoLaterJobOut) {
  run_rows({
      {"chmod 500 .. (the scratch folders' folder)", "chmod 500 ..", false, "", false, ""},
      {"chmod 500 ../.. (the work folder)", "chmod 500 ../..", false, "", false, ""},
      {"chmod 600 ../.. (the work folder: it opens, but cannot be searched)", "chmod 600 ../..", false, "", false,
       ""},
      {"chmod 500 on the repository's, the owner's and the work folder", "chmod 500 .. ../.. ../../..", true, "",
       false, ""},
      {"folders with no permission deep inside", "mkdir -p a/b/c && touch a/b/c/f a/g && chmod 000 a/b/c a/b a",
       false, "", false, ""},
  });
}

TEST(RunnerWorkDir, LinksAJobLeftAreRemovedNeverFollowed) {
  run_rows({
      {"a link to a folder outside in place of .jobs", "ln -s '{out}' ../../.jobs", false, ".jobs", false, ""},
      {"a link to a folder outside in place of .scratch",
       "mv ../../.scratch ../../moved && ln -s '{out}' ../../.scratch", false, ".scratch", false, ""},
      // Where no job of the row goes, the start-up sweep leaves a link alone
      // (it is no name the runner gives a leftover): it stays, never followed.
      {"a link to a folder outside in place of an owner", "ln -s '{out}' ../../evil", false, "", false, "evil"},
      {"a link to a folder outside named as a folder moved aside",
       "mkdir -p ../../acme/widgets && ln -s '{out}/proj/data.left-keep' ../../acme/widgets/x.left-keep", false,
       "", false, "acme/widgets/x.left-keep"},
  });
}

TEST(RunnerWorkDir, WhatAJobPutInPlaceOfTheRunnersPathsBreaksNoLaterJob) {
  run_rows({
      {"a file in place of the repository's folder", "cd ../.. && mv widgets w.old && echo x > widgets", true, "",
       false, ""},
      {"a file in place of the owner's folder", "cd ../../.. && mv acme a.old && echo x > acme", true, "", false, ""},
      {"a file in place of .scratch", "mv ../../.scratch ../../s.old && echo x > ../../.scratch", false, "", false, ""},
      {"a fifo in place of .scratch", "mv ../../.scratch ../../s.old && mkfifo ../../.scratch", false, "", false, ""},
      {"a file in place of .jobs", "echo x > ../../.jobs", false, "", true, ""},
      {"a folder in place of the container mark", "mkdir ../1.container", true, "", true, ""},
  });
}

// Processes a job leaves running, out of its group and without its marker,
// that keep writing in its workspace hold its clean-up a bounded time: the
// runner moves what is left aside and goes on, and the next start removes it.
TEST(RunnerWorkDir, LeftoverWritersHoldNoCleanUp) {
  WorkDir w;
  if (!w.set_up(true)) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
  const fs::path pids = w.out / "pids";
  // Each writer makes files as fast as the shell can, ten thousand at a time,
  // and stops by itself after 45 s.
  const auto digit = [](const std::string& v) { return "for " + v + " in 0 1 2 3 4 5 6 7 8 9; do "; };
  const std::string writer = "end=$(($(date +%s)+45)); n=0; while [ $(date +%s) -lt $end ]; do " + digit("a") +
                             digit("b") + digit("c") + digit("d") +
                             ": > w$$-$n$a$b$c$d; done; done; done; done; n=$((n+1)); done";
  w.job("writers", "for i in 1 2 3; do env -i setsid /bin/sh -c '" + writer + "' >/dev/null 2>&1 & echo $! >> " +
                       pids.string() + "; done; sleep 1");
  struct Writers {
    fs::path pids;
    // Kills them and waits (bounded) until none runs any more.
    void end() const {
      std::vector<pid_t> listed;
      std::ifstream in(pids);
      for (pid_t pid; in >> pid;) listed.push_back(pid);
      for (const pid_t pid : listed) ::kill(pid, SIGKILL);
      wait_until([&] { return std::none_of(listed.begin(), listed.end(), running); });
    }
    ~Writers() { end(); }
  } writers{pids};
  BackgroundRun run(w.env, w.start({"runner", "start", "--once", "--cleanup", "always", "--config", "rc.json"}));
  // Well before the writers stop by themselves.
  EXPECT_EQ(run.wait(std::chrono::seconds(20)), 0) << run.err();
  EXPECT_EQ(w.api.statuses("writers"), (std::vector<std::string>{kRunning, kPassed})) << run.err();
  EXPECT_TRUE(has(run.err(), "warning: failed to clean workspace " + (w.work / "acme" / "widgets" / "1").string() +
                                 ": Directory not empty (os error 39); what is left stays in "))
      << run.err();
  const std::string left = WorkDir::names_in(w.work / "acme" / "widgets");
  EXPECT_TRUE(left.starts_with("1.left-") && left.find(' ') == std::string::npos) << left;
  writers.end();

  w.job("after", "true");
  const std::string err = w.run_until({"Removed leftovers of an earlier run: 1 folder(s)\n", "Job after passed"});
  EXPECT_EQ(w.api.statuses("after"), (std::vector<std::string>{kRunning, kPassed})) << err;
  EXPECT_EQ(WorkDir::names_in(w.work / "acme" / "widgets"), "1");
}

// The job of the rows below: it leaves a process that keeps nesting folders
// in its workspace for 25 s, out of its group and without its marker (the
// process's pid goes to `pid_file`). It stops by itself at a depth that the
// test can remove in seconds (on a disk, at a slower pace too), far beyond
// what it has made when the job's clean-up gives up on it.
std::string nesting_job(const fs::path& pid_file, bool in_memory) {
  const std::string writer = in_memory ? nesting_writer(25, 400000) : nesting_writer(25, 30000, 20);
  return "env -i setsid perl -e '" + writer + "' >/dev/null 2>&1 </dev/null & echo $! > " + pid_file.string() +
         "; sleep 0.2";
}

// The nesting process, killed (and waited for, bounded) when the test ends.
struct Nester {
  fs::path pid_file;
  pid_t pid() const {
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    return pid;
  }
  ~Nester() {
    const pid_t p = pid();
    if (p <= 0) return;
    ::kill(p, SIGKILL);
    wait_until([&] { return !running(p); });
  }
};

// Readies the work folder of a row of the tests below, in memory or on the
// disk; false, with a note, where the row cannot run here.
bool nesting_row(WorkDir& w, bool in_memory) {
  if (in_memory && !w.in_memory()) {
    std::printf("skipped the row in memory: needs a memory file system (/dev/shm)\n");
    return false;
  }
  if (!w.set_up(true)) {
    std::printf("skipped the row: needs the user nobody and setpriv to run the runner unprivileged\n");
    return false;
  }
  return true;
}

// A job's leftover process that keeps nesting folders in its workspace holds
// neither its clean-up nor the runner, in memory as on a disk: with --once and
// --cleanup always the runner moves what is left aside and ends long before
// the process would have (on a disk, where the process nests at a slower
// pace, the removal may catch it instead and remove the workspace whole,
// which ends it). The next start takes its job while its sweep deals
// with the folder moved aside, where the process still nests: the sweep gives
// up on it and names it, or removes it once it has caught the process (or the
// process stopped), as the size the chain had grown to by then asks.
TEST(RunnerWorkDir, AProcessNestingFoldersHoldsNeitherTheCleanUpNorTheRunner) {
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on disk");
    WorkDir w;
    if (!nesting_row(w, in_memory)) continue;
    const Nester nester{w.out / "pid"};
    w.job("nest", nesting_job(nester.pid_file, in_memory));
    const fs::path ws = w.work / "acme" / "widgets" / "1";
    {
      BackgroundRun run(w.env, w.start({"runner", "start", "--once", "--cleanup", "always", "--config", "rc.json"}));
      ASSERT_TRUE(wait_until([&] { return nester.pid() > 0; }, std::chrono::seconds(60))) << run.err();
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(run.wait(std::chrono::seconds(60)), 0) << run.err();
      if (in_memory) {
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << run.err();
      }
      EXPECT_EQ(w.api.statuses("nest"), (std::vector<std::string>{kRunning, kPassed})) << run.err();
      // On a disk, where the process nests at a slower pace, the removal may
      // catch it instead: the workspace goes whole, which ends the process.
      if (!in_memory && !running(nester.pid())) {
        EXPECT_EQ(WorkDir::names_in(ws.parent_path()), "") << run.err();
        EXPECT_FALSE(has(run.err(), "failed to clean")) << run.err();
        continue;
      }
      EXPECT_TRUE(running(nester.pid())) << "the runner waited for the process to stop";
      EXPECT_TRUE(has(run.err(), "warning: failed to clean workspace " + ws.string() +
                                     ": Directory not empty (os error 39); what is left stays in " + ws.string() +
                                     ".left-"))
          << run.err();
    }
    const std::string left = WorkDir::names_in(ws.parent_path());
    ASSERT_TRUE(left.starts_with("1.left-") && left.find(' ') == std::string::npos) << left;

    w.job("after", "true");
    BackgroundRun restart(w.env, w.start({"runner", "start", "--config", "rc.json"}));
    EXPECT_TRUE(restart.wait_for_err("Job after passed", std::chrono::seconds(60))) << restart.err();
    // The sweep gives up on the folder, or removes it once the process is caught or gone.
    EXPECT_TRUE(restart.wait_for_err("leftovers of an earlier run: 1 folder(s)", std::chrono::seconds(120)))
        << restart.err();
    restart.signal(SIGINT);
    EXPECT_EQ(restart.wait(), 0) << restart.err();
    EXPECT_EQ(w.api.statuses("after"), (std::vector<std::string>{kRunning, kPassed})) << restart.err();
  }
}

// The same process holds no shutdown either, in memory as on a disk: SIGTERM
// while the job's clean-up is under way ends the runner within the grace
// period and 30 s, and the job has its final status.
TEST(RunnerWorkDir, AProcessNestingFoldersHoldsNoShutdown) {
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on disk");
    WorkDir w;
    if (!nesting_row(w, in_memory)) continue;
    const Nester nester{w.out / "pid"};
    w.job("nest", nesting_job(nester.pid_file, in_memory));
    const auto grace = std::chrono::seconds(2);
    BackgroundRun run(w.env,
                      w.start_with_grace(grace, {"runner", "start", "--cleanup", "always", "--config", "rc.json"}));
    ASSERT_TRUE(wait_until([&] { return nester.pid() > 0; }, std::chrono::seconds(60))) << run.err();
    const auto signalled = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(std::chrono::seconds(90)), 0) << run.err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, grace + std::chrono::seconds(30)) << run.err();
    // On a disk the removal may catch the slower process instead (see above).
    if (in_memory || running(nester.pid())) {
      EXPECT_TRUE(running(nester.pid())) << "the runner waited for the process to stop";
    } else {
      EXPECT_EQ(WorkDir::names_in(w.work / "acme" / "widgets"), "") << run.err();
    }
    EXPECT_TRUE(run.err().ends_with("Runner stopped.\n")) << run.err();
    EXPECT_EQ(w.api.statuses("nest"), (std::vector<std::string>{kRunning, kPassed})) << run.err();
  }
}

// The largest ordinary workspaces are removed whole by the clean-up's one
// removal, however many folders they hold: 200,000 files in 2,000 folders on
// the test machine's disk, a package tree of 150,000 folders in memory and one
// of 60,000 on the disk. (One test a row: each may take minutes on a slow disk.)
struct LargeWorkspace {
  std::string name;
  bool in_memory;
  std::string make;  // perl, run by the job in its workspace
};

// Perl that makes a package tree: `groups` folders of a hundred folders with one file each.
std::string package_tree(int groups) {
  return "for $g (1..." + std::to_string(groups) + ") { mkdir(\"g$g\") or die; for $p (1..100) { "
         "mkdir(\"g$g/p$p\") or die; open(my $h, \">\", \"g$g/p$p/index.js\") or die } }";
}

class RunnerLargeWorkspace : public testing::TestWithParam<LargeWorkspace> {};

TEST_P(RunnerLargeWorkspace, IsRemovedWhole) {
  const LargeWorkspace& c = GetParam();
  WorkDir w;
  if (c.in_memory && !w.in_memory()) GTEST_SKIP() << "needs a memory file system (/dev/shm)";
  if (!w.set_up(true)) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
  w.job("large", "perl -e '" + c.make + "'");
  BackgroundRun run(w.env, w.start({"runner", "start", "--once", "--cleanup", "always", "--config", "rc.json"}));
  EXPECT_EQ(run.wait(std::chrono::seconds(280)), 0) << run.err();
  EXPECT_EQ(w.api.statuses("large"), (std::vector<std::string>{kRunning, kPassed})) << run.err();
  EXPECT_FALSE(has(run.err(), "failed to clean")) << run.err();
  EXPECT_EQ(WorkDir::names_in(w.work / "acme" / "widgets"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunnerLargeWorkspace,
    testing::Values(LargeWorkspace{"files_on_disk", false,
                                   "for $d (1..2000) { mkdir(\"d$d\") or die; "
                                   "for $f (1..100) { open(my $h, \">\", \"d$d/f$f\") or die } }"},
                    LargeWorkspace{"folders_in_memory", true, package_tree(1500)},
                    LargeWorkspace{"folders_on_disk", false, package_tree(600)}),
    [](const testing::TestParamInfo<LargeWorkspace>& info) { return info.param.name; });

// Leftovers of an earlier run as large as real workspaces hold no start: the
// runner connects and takes its first job while its sweep removes them, and a
// shutdown stops the sweep, which says how many entries it left; the next
// start removes the rest.
TEST(RunnerWorkDir, LargeLeftoversHoldNoStart) {
  WorkDir w;
  if (!w.set_up(false)) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
  const std::vector<fs::path> left = {w.work / "acme" / "widgets" / "1.left-0123456789abcdef",
                                      w.work / "acme" / "widgets" / "2.left-0123456789abcdef"};
  fs::create_directories(w.work / "acme" / "widgets");
  for (const fs::path& folder : left) ASSERT_TRUE(make_package_tree(folder, 20000));
  chown_tree(w.work, w.user->uid, w.user->gid);
  w.job("first", "true");
  {
    BackgroundRun run(w.env, w.start({"runner", "start", "--config", "rc.json"}));
    ASSERT_TRUE(run.wait_for_err("Job first passed", std::chrono::seconds(60))) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(run.err().ends_with("Runner stopped.\n")) << run.err();
    // The one it was removing, partly gone, and the one after it, if any.
    const auto still_there = std::count_if(left.begin(), left.end(), [](const fs::path& p) { return fs::exists(p); });
    ASSERT_GT(still_there, 0) << "the sweep was done before the job: the test shows nothing";
    expect_in_order(run.err(), {"Job first passed", "The shutdown stopped the removal of leftovers of an earlier run: " +
                                                        std::to_string(still_there) +
                                                        " entry(ies) left for the next start\n",
                                "Runner stopped.\n"});
  }
  w.job("after", "true");
  // What is left takes as long as its size asks, on a loaded machine too.
  const std::string err =
      w.run_until({"Removed leftovers of an earlier run: ", "Job after passed"}, std::chrono::seconds(200));
  EXPECT_TRUE(has(err, " folder(s)\n")) << err;
  EXPECT_EQ(WorkDir::names_in(w.work / "acme" / "widgets"), "");
}

// A chain of 3,000 folders, with the runner allowed 256 open files: the
// clean-up removes the workspace whole, and the next start removes a chain
// as deep that an earlier run moved aside.
TEST(RunnerWorkDir, TreesOfAnyDepthAreRemoved) {
  WorkDir w;
  if (!w.set_up(true)) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
  // Six steps of 500 levels: no path the shell is given is longer than the system takes.
  const std::string chain =
      "p=d; i=1; while [ $i -lt 500 ]; do p=$p/d; i=$((i+1)); done; "
      "chain() { for k in 1 2 3 4 5 6; do mkdir -p $p && cd -P $p || exit 1; done; echo x > f; }; ";
  w.job("deep", chain + "(chain) && mkdir ../1.left-0123456789abcdef && (cd ../1.left-0123456789abcdef && chain)");
  const std::vector<std::string> limit = {"/usr/bin/prlimit", "--nofile=256"};
  BackgroundRun run(w.env, w.start({"runner", "start", "--once", "--cleanup", "always", "--config", "rc.json"}, limit));
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(w.api.statuses("deep"), (std::vector<std::string>{kRunning, kPassed})) << run.err();
  EXPECT_FALSE(has(run.err(), "failed to clean")) << run.err();
  EXPECT_EQ(WorkDir::names_in(w.work / "acme" / "widgets"), "1.left-0123456789abcdef");

  w.job("after", "true");
  BackgroundRun restart(w.env, w.start({"runner", "start", "--config", "rc.json"}, limit));
  EXPECT_TRUE(restart.wait_for_err("Removed leftovers of an earlier run: 1 folder(s)\n", std::chrono::seconds(60)))
      << restart.err();
  EXPECT_TRUE(restart.wait_for_err("Job after passed", std::chrono::seconds(60))) << restart.err();
  restart.signal(SIGINT);
  EXPECT_EQ(restart.wait(), 0) << restart.err();
  EXPECT_EQ(w.api.statuses("after"), (std::vector<std::string>{kRunning, kPassed})) << restart.err();
  EXPECT_EQ(WorkDir::names_in(w.work / "acme" / "widgets"), "1");
}

// What the start-up sweep cannot remove (files of another user in a folder a
// job left) it names in one line, and the runner goes on.
TEST(RunnerWorkDir, TheSweepNamesWhatItCouldNotRemove) {
  if (::getuid() != 0) GTEST_SKIP() << "needs files of another user: run as root";
  WorkDir w;
  if (!w.set_up(false)) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
  const fs::path left = w.work / ".scratch" / "1-0123456789abcdef";
  write_file(left / "theirs" / "f", "x");
  ASSERT_EQ(::chown(w.work.c_str(), w.user->uid, w.user->gid), 0);
  ASSERT_EQ(::chown((w.work / ".scratch").c_str(), w.user->uid, w.user->gid), 0);
  ASSERT_EQ(::chown(left.c_str(), w.user->uid, w.user->gid), 0);
  w.job("after", "true");
  const std::string err = w.run_until({"Could not remove leftovers of an earlier run: 1 folder(s), first " +
                                           left.string() + ": Permission denied (os error 13)\n",
                                       "Job after passed"});
  EXPECT_EQ(w.api.statuses("after"), (std::vector<std::string>{kRunning, kPassed})) << err;
  EXPECT_TRUE(fs::exists(left / "theirs" / "f"));
}

// A job whose preparation fails after its scratch folder was made (its
// private folder cannot be made in another user's .jobs) leaves no scratch
// folder behind.
TEST(RunnerWorkDir, AFailedPreparationLeavesNoScratchFolder) {
  if (::getuid() != 0) GTEST_SKIP() << "needs a folder of another user: run as root";
  WorkDir w;
  if (!w.set_up(false)) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
  fs::create_directory(w.work / ".jobs");  // root's, 0755: the runner's user cannot write in it
  w.env.write_fake_program("docker", kEmulatingDocker);
  chown_tree(w.env.fake_bin(), w.user->uid, w.user->gid);
  w.job("docker", "true", "alpine:3");
  BackgroundRun run(w.env, w.start({"runner", "start", "--once", "--config", "rc.json"}));
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(w.api.statuses("docker"), (std::vector<std::string>{kRunning, kFailed})) << run.err();
  const auto lines = w.api.log_lines("docker");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Workspace preparation failed: Permission denied (os error 13)"),
            lines.end());
  EXPECT_EQ(WorkDir::names_in(w.work / ".scratch"), "");
}


// A runner as root, so that its jobs can mount, with a work folder, its forge,
// a repository and a cache folder outside the work folder that jobs
// bind-mount (the same disk: the same device as the folders it is mounted
// on). Whatever is still mounted below the home folder at the end is
// unmounted before the home folder goes.
struct MountedWork {
  FakeRunnerApi api;
  CliEnv env;
  MountsBelow mounts{env.home()};
  fs::path work = env.home() / "work";
  fs::path cache = env.home() / "cache";
  json repo = json::object();
  std::string why;  // why the test cannot run; empty when it can

  MountedWork() {
    if (::getuid() != 0) {
      why = "needs root to mount";
      return;
    }
    std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, work.string());
    write_file(cache / "keep", "kept");
    write_file(cache / "sub" / "deeper", "kept too");
    {
      BindMount probe(cache, env.home() / "probe");
      why = probe.why();
    }
    repo = job_repository(env);
  }
  // Queues a job of the repository; {cache} in the command stands for the cache folder.
  void job(const std::string& id, std::string command) {
    for (auto at = command.find("{cache}"); at != std::string::npos; at = command.find("{cache}")) {
      command.replace(at, 7, cache.string());
    }
    json j = {{"id", id}, {"command", command}};
    j.update(repo);
    api.queue_job(j);
  }
  BackgroundRun::Program start(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {QUARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return BackgroundRun::Program{argv};
  }
  // Whether the cache holds all its files still, and nothing else.
  bool cache_whole() const {
    return tree_of(cache) == std::vector<std::string>{"keep", "sub/", "sub/deeper"} &&
           read_file(cache / "keep") == "kept" && read_file(cache / "sub" / "deeper") == "kept too";
  }
  // The one line of standard error that warns of the mount point below
  // `folder` whose path ends in `tail`, "" when there is none.
  static std::string mount_warning(const std::string& err, const fs::path& folder, const std::string& tail) {
    const std::string head = "warning: not removing " + folder.string() + "/";
    const std::string end = tail + ": something is mounted there; it stays as it is";
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(head) && line.ends_with(end)) return line;
    }
    return "";
  }
};

// A job that bind-mounts a cache into its workspace and leaves it mounted:
// the workspace's removal (with --cleanup always, or when a later job's
// preparation clones afresh a copy that cannot be reused) leaves the mount
// whole where it is, moved aside with what is left, names it, and every job's
// status is its command's.
TEST(RunnerMounts, AMountAJobLeavesInItsWorkspaceStaysWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // of `runner start`, --config's added
    std::string command;            // the first job's
    std::string status;             // the first job's last report
    std::string mounted_at;         // the mount point's path in the folder moved aside
  };
  const std::vector<Case> cases = {
      {"--cleanup always", {"--cleanup", "always"}, "mkdir -p sub/cache && mount --bind '{cache}' sub/cache",
       kPassed, "/sub/cache"},
      {"--cleanup always, the command failing", {"--cleanup", "always"},
       "mkdir cache && mount --bind '{cache}' cache && exit 3", R"({"exit_code":3,"status":"failed"})", "/cache"},
      {"a copy that cannot be reused", {}, "mkdir cache && mount --bind '{cache}' cache && rm -rf .git", kPassed,
       "/cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountedWork w;
    if (!w.why.empty()) GTEST_SKIP() << w.why;
    w.job("mounts", c.command);
    w.job("next", "test -e README");
    std::vector<std::string> args = {"runner", "start", "--config", "rc.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BackgroundRun run(w.env, w.start(args));
    EXPECT_TRUE(run.wait_for_err("Job next ", std::chrono::seconds(60))) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();
    const std::string err = run.err();
    EXPECT_EQ(w.api.statuses("mounts"), (std::vector<std::string>{kRunning, c.status})) << err;
    EXPECT_EQ(w.api.statuses("next"), (std::vector<std::string>{kRunning, kPassed})) << err;
    EXPECT_TRUE(w.cache_whole()) << err;
    const fs::path repo = w.work / "acme" / "widgets";
    const std::string warning = MountedWork::mount_warning(err, repo, c.mounted_at);
    EXPECT_TRUE(warning.starts_with("warning: not removing " + (repo / "1.left-").string())) << err;
    // The warning names where the mount is.
    const std::string_view head = "warning: not removing ";
    const std::string named = warning.empty() ? "" : warning.substr(head.size(), warning.find(": something") - head.size());
    EXPECT_TRUE(!named.empty() && fs::exists(fs::path(named) / "sub" / "deeper")) << named;
  }
}

// The start-up sweep leaves a mount in a leftover whole where it is, names it
// and removes the rest of the leftover; the runner goes on.
TEST(RunnerMounts, TheSweepLeavesAMountInALeftoverWhole) {
  MountedWork w;
  if (!w.why.empty()) GTEST_SKIP() << w.why;
  const fs::path left = w.work / ".scratch" / "1-0123456789abcdef";
  write_file(left / "beside" / "f", "x");
  BindMount mount(w.cache, left / "mnt");
  ASSERT_EQ(mount.why(), "");
  w.job("after", "true");
  BackgroundRun run(w.env, w.start({"runner", "start", "--config", "rc.json"}));
  EXPECT_TRUE(run.wait_for_err("Job after passed", std::chrono::seconds(60))) << run.err();
  EXPECT_TRUE(run.wait_for_err("warning: not removing " + (left / "mnt").string() +
                                   ": something is mounted there; it stays as it is\n",
                               std::chrono::seconds(60)))
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(w.api.statuses("after"), (std::vector<std::string>{kRunning, kPassed})) << run.err();
  EXPECT_TRUE(w.cache_whole()) << run.err();
  EXPECT_EQ(WorkDir::names_in(left), "mnt");
  EXPECT_EQ(mount.where(), left / "mnt");
}

// A slot's workspace that is itself a mount point is neither used for a job
// nor removed: the job fails with an error that names it. (The work folder
// is a runner's, marked by an earlier start: unmarked, a folder mounted at a
// slot's place is no runner's layout, and the start refuses it.)
TEST(RunnerMounts, AWorkspaceThatIsAMountPointIsNeitherUsedNorRemoved) {
  MountedWork w;
  if (!w.why.empty()) GTEST_SKIP() << w.why;
  write_file(w.work / ".quarn-work", "");
  const fs::path ws = w.work / "acme" / "widgets" / "1";
  BindMount mount(w.cache, ws);
  ASSERT_EQ(mount.why(), "");
  w.job("on-mount", "touch made-here");
  BackgroundRun run(w.env, w.start({"runner", "start", "--once", "--cleanup", "always", "--config", "rc.json"}));
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(w.api.statuses("on-mount"), (std::vector<std::string>{kRunning, kFailed})) << run.err();
  const auto lines = w.api.log_lines("on-mount");
  const std::string error = "Workspace preparation failed: the workspace " + ws.string() +
                            " is a mount point: it is neither used for a job nor removed";
  EXPECT_NE(std::find(lines.begin(), lines.end(), error), lines.end()) << run.err();
  EXPECT_TRUE(w.cache_whole()) << run.err();
  EXPECT_EQ(mount.where(), ws);
}

}  // namespace
}  // namespace quarn
