// What a job does to the runner's work folder: modes it takes away and links
// it leaves. Each row runs a job that does it, a later job and a restart with
// one more job, with the runner as an unprivileged user (root ignores
// permissions): nobody when the tests run as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/files.hpp"
#include "support/runner_api.hpp"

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

struct Row {
  std::string name;
  std::string command;  // {out} stands for the folder outside the work folder
  bool repo = false;    // the jobs work in acme/widgets instead of a scratch folder
  std::string link;     // a link the job leaves in the work folder, no link there afterwards
};

// Runs each row with a fresh runner, forge and work folder.
void run_rows(const std::vector<Row>& rows) {
  const std::optional<RunnerUser> user = unprivileged_runner_user();
  if (!user) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
  const uid_t uid = user->uid;
  const gid_t gid = user->gid;
  const std::vector<std::string>& as_user = user->prefix;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRunnerApi api;
    CliEnv env;
    const fs::path work = env.home() / "work";
    const fs::path out = env.home() / "outside";
    std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, work.string());
    // What the runner's user could remove, were it led there.
    write_file(out / "top-file", "x");
    write_file(out / "proj" / "data.left-keep" / "file", "x");
    write_file(out / "1-0123456789abcdef" / "file", "x");
    json repo = json::object();
    if (row.repo) {
      const fs::path bare = env.home() / "repos" / "acme" / "widgets.git";
      const CliResult made = env.run_program(
          {"/bin/sh", "-c",
           "git init -q --bare '" + bare.string() + "' && git init -q src && cd src && echo hi > README && "
           "git add README && git -c user.name=t -c user.email=t@example.com commit -qm first && "
           "git push -q '" + bare.string() + "' HEAD:refs/heads/main && git rev-parse HEAD"});
      ASSERT_EQ(made.status, 0) << made;
      repo = {{"repo_clone_url", "file://" + bare.string()}, {"commit_sha", made.out.substr(0, 40)}};
    }
    fs::create_directories(work);
    chown_tree(env.home(), uid, gid);
    const std::vector<std::string> outside = tree_of(out);

    const auto job = [&](const std::string& id, std::string command) {
      for (auto at = command.find("{out}"); at != std::string::npos; at = command.find("{out}")) {
        command.replace(at, 5, out.string());
      }
      json j = {{"id", id}, {"command", command}};
      j.update(repo);
      api.queue_job(j);
    };
    const auto start = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = as_user;
      argv.push_back(QUARN_BINARY);
      argv.insert(argv.end(), args.begin(), args.end());
      return BackgroundRun::Program{argv};
    };
    job("bad", row.command);
    job("next", "true");
    std::string err;
    {
      BackgroundRun run(env, start({"runner", "start", "--config", "rc.json"}));
      const bool done = run.wait_for_err("Job next ", std::chrono::seconds(60));
      run.signal(SIGINT);
      EXPECT_EQ(run.wait(), 0) << run.err();
      err = run.err();
      ASSERT_TRUE(done) << err;
    }
    job("after", "true");
    BackgroundRun restart(env, start({"runner", "start", "--once", "--config", "rc.json"}));
    EXPECT_EQ(restart.wait(), 0) << restart.err();
    err += restart.err();

    for (const char* id : {"bad", "next", "after"}) {
      EXPECT_EQ(api.statuses(id), (std::vector<std::string>{kRunning, kPassed})) << id << "\n" << err;
    }
    EXPECT_EQ(err.find("failed to clean"), std::string::npos) << err;
    EXPECT_EQ(err.find("Permission denied"), std::string::npos) << err;
    EXPECT_EQ(tree_of(out), outside);
    if (!row.link.empty()) {
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(work / row.link))) << row.link;
    }
    // The runner's own folders are usable by its user again.
    for (const fs::path& folder : {work, work / ".scratch", work / "acme", work / "acme" / "widgets"}) {
      if (!fs::exists(fs::symlink_status(folder))) continue;
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::owner_all, fs::perms::owner_all) << folder;
    }
  }
}

TEST(RunnerWorkDir, ModesAJobTookAwayLockNoLaterJobOut) {
  run_rows({
      {"chmod 500 .. (the scratch folders' folder)", "chmod 500 ..", false, ""},
      {"chmod 500 ../.. (the work folder)", "chmod 500 ../..", false, ""},
      {"chmod 500 on the repository's, the owner's and the work folder", "chmod 500 .. ../.. ../../..", true, ""},
      {"folders with no permission deep inside", "mkdir -p a/b/c && touch a/b/c/f a/g && chmod 000 a/b/c a/b a",
       false, ""},
  });
}

TEST(RunnerWorkDir, LinksAJobLeftAreRemovedNeverFollowed) {
  run_rows({
      {"a link to a folder outside in place of .jobs", "ln -s '{out}' ../../.jobs", false, ".jobs"},
      {"a link to a folder outside in place of .scratch",
       "mv ../../.scratch ../../moved && ln -s '{out}' ../../.scratch", false, ".scratch"},
      {"a link to a folder outside in place of an owner", "ln -s '{out}' ../../evil", false, "evil"},
      {"a link to a folder outside named as a folder moved aside",
       "mkdir -p ../../acme/widgets && ln -s '{out}/proj/data.left-keep' ../../acme/widgets/x.left-keep", false,
       "acme/widgets/x.left-keep"},
  });
}

}  // namespace
}  // namespace quarn
