// `quarn runner start --once` running real Docker jobs on the private engine,
// claimed from a fake runner API on 127.0.0.1: what the job prints reaches the
// job's log, its exit code the status report, its files the host; a time-out
// removes the container; services are reachable by their alias and leave
// nothing behind; a job's Docker configuration lives only as long as the job.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "docker/engine.hpp"
#include "support/cli.hpp"
#include "support/git_copies.hpp"
#include "support/runner_api.hpp"

namespace quarn::test::docker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Those of the lines that are in `wanted`, in their order.
std::vector<std::string> only(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) out.push_back(line);
  }
  return out;
}

bool has_name_with(const std::vector<std::string>& names, const std::string& part) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

// One runner with one job to claim: a home folder, the fake runner API and the
// runner's configuration file, with the engine's client first on PATH.
class RunnerScene {
 public:
  explicit RunnerScene(Engine& engine) : engine_(engine) {
    fs::create_directories(env_.home() / "tmp");
    std::ofstream(config_path()) << api_.config_text(1, 30000, (env_.home() / "work").string());
  }

  const CliEnv& env() const { return env_; }
  const FakeRunnerApi& api() const { return api_; }
  fs::path config_path() const { return env_.home() / "runner.json"; }

  // A repository acme/widgets with one commit (a README): its clone URL and
  // the commit.
  std::pair<std::string, std::string> repository() const {
    const fs::path repo = env_.make_git_repo("repos/acme/widgets", std::nullopt);
    std::ofstream(repo / "README") << "widgets\n";
    git(env_, repo, {"add", "README"});
    git(env_, repo, {"commit", "-q", "-m", "first"});
    const CliResult head = env_.run_program({"git", "rev-parse", "HEAD"}, RunOptions().in(repo));
    if (head.status != 0) throw std::runtime_error("git rev-parse failed: " + head.err);
    return {"file://" + repo.string(), head.out.substr(0, head.out.find('\n'))};
  }
  // Where the runner's only slot keeps the workspace of acme/widgets.
  fs::path workspace() const { return env_.home() / "work" / "acme" / "widgets" / "1"; }

  void offer(const json& job) { api_.queue_job(job); }

  RunOptions options() const {
    return RunOptions()
        .prepend_path(engine_.bin())
        .set("DOCKER_HOST", engine_.host())
        .set("TMPDIR", (env_.home() / "tmp").string())
        .with_timeout(90s);
  }
  std::vector<std::string> start_args() const {
    return {"runner", "start", "--config", config_path().string(), "--once"};
  }
  // `quarn runner start --once`, to its end.
  CliResult start() const { return env_.run(start_args(), options()); }
  // Runs the job through `quarn runner start --once`.
  CliResult run(const json& job) {
    offer(job);
    return start();
  }

 private:
  Engine& engine_;
  CliEnv env_;
  FakeRunnerApi api_;
};

const std::string kFailedWith1 = R"({"exit_code":1,"status":"failed"})";

using RunnerOnEngine = EngineTest;

TEST_F(RunnerOnEngine, JobStreamsBothOutputsAndLeavesItsFilesOwnedByTheRunner) {
  RunnerScene scene(docker_engine());
  const auto [url, sha] = scene.repository();
  scene.offer({{"id", "job-streams"},
               {"image", kImage},
               {"repo_clone_url", url},
               {"commit_sha", sha},
               {"command",
                "echo out one\n"
                "echo err one >&2\n"
                "echo \"in $(pwd), QUARN_WORKSPACE=$QUARN_WORKSPACE, CI=$CI\"\n"
                "echo err two >&2\n"
                "mkdir -p out && cat README > out/result.txt && chown -R 1234:1234 out\n"
                "echo out three\n"
                "exit 3"}});
  const CliResult r = scene.start();
  ASSERT_EQ(r.status, 0) << r;

  EXPECT_THAT(scene.api().statuses("job-streams"),
              ElementsAre(kRunning, R"({"exit_code":3,"status":"failed"})"));
  const auto log = scene.api().log_lines("job-streams");
  EXPECT_THAT(only(log, {"out one", "in /workspace, QUARN_WORKSPACE=/workspace, CI=true", "out three"}),
              ElementsAre("out one", "in /workspace, QUARN_WORKSPACE=/workspace, CI=true", "out three"))
      << testing::PrintToString(log);
  EXPECT_THAT(only(log, {"err one", "err two"}), ElementsAre("err one", "err two"))
      << testing::PrintToString(log);

  // Written in the container, given back to the runner's user and group.
  const fs::path result = scene.workspace() / "out" / "result.txt";
  EXPECT_EQ(read_file(result), "widgets\n");
  for (const fs::path& p : {scene.workspace() / "out", result}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, ::getuid()) << p;
    EXPECT_EQ(st.st_gid, ::getgid()) << p;
  }
  EXPECT_FALSE(has_name_with(docker_engine().containers(), "job-streams"));
}

TEST_F(RunnerOnEngine, TimedOutJobIsReportedAndItsContainerRemoved) {
  RunnerScene scene(docker_engine());
  scene.offer({{"id", "job-slow"},
               {"image", kImage},
               {"timeout_seconds", 2},
               {"command", "echo started; sleep 300; echo never"}});
  const CliResult r = scene.start();
  ASSERT_EQ(r.status, 0) << r;

  EXPECT_THAT(scene.api().statuses("job-slow"), ElementsAre(kRunning, kFailedWith1));
  // (Whether "started" came before the time-out depends on the machine's load.)
  const auto log = scene.api().log_lines("job-slow");
  EXPECT_THAT(log, Not(Contains("never")));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Job timed out, killed");
  // The container itself is gone, not only the client that ran it.
  EXPECT_FALSE(has_name_with(docker_engine().containers(), "job-slow"))
      << testing::PrintToString(docker_engine().containers());
}

TEST_F(RunnerOnEngine, JobReachesItsServiceByAliasAndNothingOfItRemains) {
  RunnerScene scene(docker_engine());
  scene.offer({{"id", "job-svc"},
               {"image", kImage},
               {"services", {{"cache", {{"image", kServiceImage}}}}},
               // One try only: the runner must have waited for the health check.
               {"command",
                "echo \"cache at $CACHE_HOST:$CACHE_PORT\"\n"
                "nc \"$CACHE_HOST\" \"$CACHE_PORT\" </dev/null"}});
  const CliResult r = scene.start();
  ASSERT_EQ(r.status, 0) << r;

  EXPECT_THAT(scene.api().statuses("job-svc"), ElementsAre(kRunning, kPassed));
  const auto log = scene.api().log_lines("job-svc");
  EXPECT_THAT(log, IsSupersetOf({"cache at cache:6379", "PONG"})) << testing::PrintToString(log);
  Engine& e = docker_engine();
  EXPECT_FALSE(has_name_with(e.containers(), "job-svc")) << testing::PrintToString(e.containers());
  EXPECT_FALSE(has_name_with(e.networks(), "job-svc")) << testing::PrintToString(e.networks());
  EXPECT_THAT(e.volumes(), IsEmpty());
}

// The NUL-separated entries of /proc/PID/NAME; nothing once the process is gone.
std::vector<std::string> proc_entries(const std::string& pid, const char* name) {
  std::ifstream in("/proc/" + pid + "/" + name, std::ios::binary);
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}
std::vector<std::string> environment_of(const std::string& pid) { return proc_entries(pid, "environ"); }
std::vector<std::string> arguments_of(const std::string& pid) { return proc_entries(pid, "cmdline"); }

// The pids of processes whose argument list holds `arg`.
std::vector<std::string> processes_with_argument(const std::string& arg) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> args = arguments_of(pid);
    if (std::find(args.begin(), args.end(), arg) != args.end()) out.push_back(pid);
  }
  return out;
}

TEST_F(RunnerOnEngine, JobDockerConfigurationExistsOnlyWhileTheJobRuns) {
  Engine& e = docker_engine();
  // An image of a registry the job logs in to: the login and the pull fail
  // (there is no registry), the image is found on the machine.
  const std::string registry = "127.0.0.1:" + std::to_string(unused_port());
  const std::string image = registry + "/quarn/busybox:config-test";
  ASSERT_TRUE(e.docker({"tag", kImage, image}).status.success());

  RunnerScene scene(e);
  const auto [url, sha] = scene.repository();
  scene.offer({{"id", "job-config"},
               {"image", image},
               {"repo_clone_url", url},
               {"commit_sha", sha},
               {"env",
                {{"QUARN_REGISTRY", registry},
                 {"QUARN_REGISTRY_TOKEN", "registry-secret"},
                 {"DOCKER_PASSWORD", "docker-secret"},
                 {"HTTPS_PROXY", "http://u:proxy-secret@127.0.0.1:9"}}},
               // Waits (a bounded time) for the test to look around.
               {"command",
                "echo \"password=$DOCKER_PASSWORD\"\n"
                "touch ready\n"
                "for i in $(seq 1 600); do [ -e go ] && exit 0; sleep 0.1; done\n"
                "exit 1"}});
  auto run = std::async(std::launch::async, [&scene] {
    return scene.env().run(scene.start_args(), scene.options().set("QUARN_TOKEN", "quarn-secret"));
  });

  // Until the job is there, or the runner is done without it.
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = fs::exists(scene.workspace() / "ready");
    if (!ready && run.wait_for(100ms) == std::future_status::ready) break;
  }
  // The Docker client that runs the job: its configuration folder and its
  // arguments.
  std::optional<fs::path> config;
  std::vector<std::string> client_args;
  bool quarn_token = false;
  if (ready) {
    for (const auto& pid : processes_with_argument(image)) {
      for (const auto& var : environment_of(pid)) {
        if (var.starts_with("DOCKER_CONFIG=")) config = var.substr(14);
        if (var.starts_with("QUARN_TOKEN=")) quarn_token = true;
      }
      if (config) {
        client_args = arguments_of(pid);
        break;
      }
    }
  }
  const bool existed = config && fs::is_directory(*config);
  std::ofstream(scene.workspace() / "go") << "";
  const CliResult r = run.get();

  ASSERT_TRUE(ready) << r;
  ASSERT_TRUE(config.has_value()) << "no docker client with DOCKER_CONFIG runs the job";
  EXPECT_TRUE(existed) << *config;
  // Under the work folder, where the next start finds it if the runner dies.
  EXPECT_EQ(config->parent_path().parent_path(), scene.env().home() / "work" / ".jobs");
  EXPECT_FALSE(quarn_token);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(scene.api().statuses("job-config"), ElementsAre(kRunning, kPassed));
  const auto log = scene.api().log_lines("job-config");
  EXPECT_THAT(log, Contains("Logging in to registry: " + registry)) << testing::PrintToString(log);
  EXPECT_THAT(log, Contains(HasSubstr("Warning: registry login failed: "))) << testing::PrintToString(log);
  EXPECT_FALSE(fs::exists(*config)) << *config;
  EXPECT_FALSE(fs::exists(scene.env().home() / ".docker" / "config.json"));
  // The token went to the login's standard input and to the job by name only.
  EXPECT_THAT(client_args, Contains(image));
  // Nor any other value: those the client reads itself went through a file.
  for (const char* secret : {"registry-secret", "docker-secret", "proxy-secret"}) {
    EXPECT_THAT(client_args, Not(Contains(HasSubstr(secret)))) << testing::PrintToString(client_args);
  }
  EXPECT_THAT(log, Contains("password=docker-secret")) << testing::PrintToString(log);
  e.docker({"rmi", image});
}

// A container job writes the working copy, .git included, as root: nothing it
// plants there runs on the host when a later job's git works in the slot.
TEST_F(RunnerOnEngine, WhatAContainerJobPlantsInGitNeverRunsOnTheHost) {
  RunnerScene scene(docker_engine());
  const auto [url, sha] = scene.repository();
  const fs::path mark = scene.env().home() / "host-exec";
  CliResult r = scene.run({{"id", "job-plant"},
                           {"image", kImage},
                           {"repo_clone_url", url},
                           {"commit_sha", sha},
                           {"command", "printf '#!/bin/sh\\nid > " + mark.string() + "\\n' > .git/hooks/post-checkout\n"
                                       "chmod +x .git/hooks/post-checkout\n"
                                       "printf '[core]\\n\\tfsmonitor = id > " + mark.string() +
                                           ".fsmonitor\\n' >> .git/config"}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_THAT(scene.api().statuses("job-plant"), ElementsAre(kRunning, kPassed));
  r = scene.run({{"id", "job-host"}, {"repo_clone_url", url}, {"commit_sha", sha}, {"command", "cat README"}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_THAT(scene.api().statuses("job-host"), ElementsAre(kRunning, kPassed));
  EXPECT_THAT(scene.api().log_lines("job-host"), Contains("widgets"));
  EXPECT_FALSE(fs::exists(mark)) << read_file(mark);
  EXPECT_FALSE(fs::exists(mark.string() + ".fsmonitor"));
}

// A job timed out before its wrapper's chown: its files are given back to the
// runner's user all the same, so the slot's next job can work there.
TEST_F(RunnerOnEngine, ATimedOutJobsFilesAreGivenBackToTheRunner) {
  RunnerScene scene(docker_engine());
  const auto [url, sha] = scene.repository();
  const CliResult r = scene.run({{"id", "job-cut"},
                                 {"image", kImage},
                                 {"repo_clone_url", url},
                                 {"commit_sha", sha},
                                 {"timeout_seconds", 8},
                                 {"command", "mkdir -p out && touch out/f && chown -R 1234:1234 out . && echo made\n"
                                             "sleep 300"}});
  ASSERT_EQ(r.status, 0) << r;
  const auto log = scene.api().log_lines("job-cut");
  ASSERT_THAT(log, Contains("made")) << testing::PrintToString(log);
  EXPECT_EQ(log.back(), "Job timed out, killed");
  for (const fs::path& p : {scene.workspace(), scene.workspace() / "out", scene.workspace() / "out" / "f"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, ::getuid()) << p;
    EXPECT_EQ(st.st_gid, ::getgid()) << p;
  }
  EXPECT_FALSE(has_name_with(docker_engine().containers(), "job-cut"))
      << testing::PrintToString(docker_engine().containers());
}

}  // namespace
}  // namespace quarn::test::docker
