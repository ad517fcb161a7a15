// The job pipeline through `quarn runner start --once`: a real git working copy
// from a local bare repository, artifacts, service containers through a
// stand-in `docker`, and the failures of each step.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/files.hpp"
#include "support/runner_api.hpp"
#include "support/wait.hpp"
#include "sync/latch.hpp"

namespace quarn {
namespace {

using namespace test;
using nlohmann::json;
namespace fs = std::filesystem;


struct Pipeline {
  FakeRunnerApi api;
  CliEnv env;
  fs::path work;
  std::string repo_url;
  std::string sha;

  Pipeline() : work(env.home() / "work") {
    std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, work.string());
  }

  void git(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CliResult r = env.run_program(argv, RunOptions()
                                                  .in(cwd)
                                                  .set("GIT_AUTHOR_NAME", "t")
                                                  .set("GIT_AUTHOR_EMAIL", "t@example.com")
                                                  .set("GIT_COMMITTER_NAME", "t")
                                                  .set("GIT_COMMITTER_EMAIL", "t@example.com"));
    ASSERT_EQ(r.status, 0) << r;
  }

  // A bare repository acme/widgets.git with one commit holding README.
  void make_repo() {
    const fs::path bare = env.home() / "repos" / "acme" / "widgets.git";
    const fs::path scratch = env.home() / "scratch";
    fs::create_directories(bare);
    fs::create_directories(scratch);
    git({"init", "-q", "--bare", bare.string()}, env.home());
    git({"init", "-q", scratch.string()}, env.home());
    std::ofstream(scratch / "README") << "hello\n";
    git({"add", "README"}, scratch);
    git({"commit", "-q", "-m", "first"}, scratch);
    git({"push", "-q", bare.string(), "HEAD:refs/heads/main"}, scratch);
    const CliResult head = env.run_program({"git", "rev-parse", "HEAD"}, RunOptions().in(scratch));
    sha = head.out.substr(0, 40);
    repo_url = "file://" + bare.string();
  }

  CliResult start_once(const std::vector<std::string>& extra = {}, const RunOptions& options = {}) {
    std::vector<std::string> args = {"runner", "start", "--once", "--config", "rc.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return env.run(args, options);
  }

  // One job of the repository, run to its end by `runner start --once`; its log.
  std::vector<std::string> run_repo_job(const std::string& id, const std::string& command,
                                        const std::optional<std::string>& image = std::nullopt,
                                        const std::string& url = "") {
    json job = {{"id", id}, {"repo_clone_url", url.empty() ? repo_url : url}, {"commit_sha", sha},
                {"command", command}};
    if (image) job["image"] = *image;
    api.queue_job(job);
    const CliResult r = start_once();
    EXPECT_EQ(r.status, 0) << r;
    return api.log_lines(id);
  }

  std::vector<Request> artifact_uploads(const std::string& job_id) {
    std::vector<Request> out;
    for (const Request& r : api.forge().requests()) {
      if (r.path() == "/api/v1/runners/jobs/" + job_id + "/artifacts") out.push_back(r);
    }
    return out;
  }
};

TEST(RunnerPipeline, RepositoryJobWithArtifactsAndCleanup) {
  Pipeline p;
  p.make_repo();
  p.api.queue_job(json{{"id", "e1"},
                       {"repo_clone_url", p.repo_url},
                       {"commit_sha", p.sha},
                       {"command", "cat README; mkdir -p out; echo A > out/a.log; echo B > out/b.log"},
                       {"artifact_specs", json::array({{{"name", "logs"}, {"path", "out/*.log"}}, {{"name", "x"}}})}});
  const CliResult r = p.start_once({"--cleanup", "always"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("e1"), (std::vector<std::string>{kRunning, kPassed}));
  const auto lines = p.api.log_lines("e1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "hello"), lines.end());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Uploading 1 artifact(s)...");
  EXPECT_EQ(lines.back(), "Uploaded 2 artifact(s)");
  const auto uploads = p.artifact_uploads("e1");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].form_part("name")->content, "logs/out/a.log");
  EXPECT_EQ(uploads[0].form_part("file")->content, "A\n");
  EXPECT_EQ(uploads[1].form_part("name")->content, "logs/out/b.log");
  // "always" removed the working copy.
  EXPECT_FALSE(fs::exists(p.work / "acme" / "widgets" / "1"));
}

// A job's links lead the artifact search nowhere (one to the host's root, one
// to a folder of the workspace), and repeated "**" over a deep chain of
// folders costs one read of each folder, not one per way of splitting it.
TEST(RunnerPipeline, ArtifactSearchFollowsNoLinkAndReadsEachFolderOnce) {
  Pipeline p;
  const std::string deep = "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d";  // 30
  p.api.queue_job(json{
      {"id", "a1"},
      {"command", "ln -s / hostroot; mkdir -p out " + deep + "/" + deep + "/" + deep + "/" + deep +
                      "; ln -s out linked; echo A > out/a.log; echo X > " + deep + "/" + deep + "/" + deep + "/" +
                      deep + "/x"},
      {"artifact_specs", json::array({{{"name", "host"}, {"path", "hostroot/etc/**"}},
                                      {{"name", "linked"}, {"path", "linked/*.log"}},
                                      {{"name", "deep"}, {"path", "**/**/**/**/**/**/x"}}})}});
  const CliResult r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  std::vector<std::string> notes;
  std::size_t at = 0;
  while ((at = r.err.find("  [artifacts] ", at)) != std::string::npos) {
    const std::size_t end = r.err.find('\n', at);
    notes.push_back(r.err.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "  [artifacts] Warning: no files matched 'hostroot/etc/**' for artifact 'host'",
                       "  [artifacts] Warning: no files matched 'linked/*.log' for artifact 'linked'",
                       "  [artifacts] Uploaded 'deep'",
                   }));
  const auto uploads = p.artifact_uploads("a1");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].form_part("file")->content, "X\n");
  EXPECT_EQ(p.api.statuses("a1"), (std::vector<std::string>{kRunning, kPassed}));
}

TEST(RunnerPipeline, OnSuccessKeepsTheWorkingCopyOfAFailedJob) {
  Pipeline p;
  p.make_repo();
  p.api.queue_job(json{{"id", "e2"}, {"repo_clone_url", p.repo_url}, {"commit_sha", p.sha}, {"command", "exit 3"}});
  const CliResult r = p.start_once({"--cleanup", "on-success"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("e2"), (std::vector<std::string>{kRunning, R"({"exit_code":3,"status":"failed"})"}));
  EXPECT_TRUE(fs::exists(p.work / "acme" / "widgets" / "1" / "README"));
}

TEST(RunnerPipeline, FailedWorkspaceIsLoggedAndReported) {
  Pipeline p;
  p.make_repo();
  p.api.queue_job(json{{"id", "e3"},
                       {"repo_clone_url", p.repo_url},
                       {"commit_sha", "0123456789abcdef0123456789abcdef01234567"},
                       {"command", "true"}});
  const CliResult r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("e3"), (std::vector<std::string>{kRunning, kFailed}));
  const auto lines = p.api.log_lines("e3");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Workspace preparation failed: ", 0), 0u) << lines.back();
  EXPECT_NE(r.err.find("Job execution error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Job e3 failed (exit_code: 1)\n"), std::string::npos) << r.err;
}

// What git prints comes from the repository's server as much as from git: a
// clone that fails after a mebibyte of messages shows their first 16 KiB.
TEST(RunnerPipeline, AFailedGitStepShowsTheFirst16KiBOfItsMessages) {
  Pipeline p;
  p.env.write_fake_program("git", "head -c 1048576 /dev/zero | tr '\\0' x >&2\nexit 128");
  p.api.queue_job(json{{"id", "e4"},
                       {"repo_clone_url", "https://forge.test/acme/widgets.git"},
                       {"commit_sha", "0123456789abcdef0123456789abcdef01234567"},
                       {"command", "true"}});
  const CliResult r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("e4"), (std::vector<std::string>{kRunning, kFailed}));
  const std::string shown = "git clone failed: " + std::string(16384, 'x') + "\u2026 (1032192 more bytes)";
  const auto lines = p.api.log_lines("e4");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Workspace preparation failed: " + shown);
  EXPECT_NE(r.err.find("Job execution error: " + shown + "\n"), std::string::npos);
}

// The job's registry login gets a client configuration folder of its own that
// starts from the runner user's: the stand-in docker keeps a copy of the
// folder each call sees.
TEST(RunnerPipeline, TheJobsDockerFolderStartsFromTheRunnersClientSettingsWithoutCredentials) {
  const json user_settings = {{"auths", {{"other.example", {{"auth", "dXNlcjpzZWNyZXQ="}}}}},
                              {"CredsStore", "desktop"},
                              {"credHelpers", {{"ecr.example", "ecr-login"}}},
                              {"currentContext", "remote"},
                              {"proxies", {{"default", {{"httpsProxy", "http://proxy.example:3128"}}}}}};
  const json job_settings = {{"currentContext", "remote"},
                             {"proxies", {{"default", {{"httpsProxy", "http://proxy.example:3128"}}}}}};
  const std::string meta = "contexts/meta/8a1b/meta.json";
  const std::string key = "contexts/tls/8a1b/docker/key.pem";
  struct Case {
    std::string name;
    bool through_variable;  // DOCKER_CONFIG set for the runner, else ~/.docker
  };
  for (const Case& c : {Case{"home folder", false}, Case{"DOCKER_CONFIG", true}}) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.env.write_fake_program("docker", "exec " + (fs::path(QUARN_TEST_DATA) / "fake_docker").string() + " \"$@\"");
    const fs::path calls = p.env.home() / "fake-docker";
    const fs::path user = c.through_variable ? p.env.home() / "elsewhere" : p.env.home() / ".docker";
    write_file(user / "config.json", user_settings.dump(2));
    write_file(user / meta, R"({"Name":"remote","Endpoints":{"docker":{"Host":"tcp://engine.example:2376"}}})");
    write_file(user / key, "KEY");
    RunOptions options = RunOptions().set("FAKE_DOCKER_DIR", calls.string());
    if (c.through_variable) options.set("DOCKER_CONFIG", user.string());
    p.api.queue_job(json{{"id", "dc1"},
                         {"image", "reg.example/acme/app:1"},
                         {"command", "true"},
                         {"env", {{"QUARN_REGISTRY", "reg.example"}, {"QUARN_REGISTRY_TOKEN", "tk"}}}});
    const CliResult r = p.env.run({"runner", "start", "--once", "--config", "rc.json"}, options);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(p.api.statuses("dc1"), (std::vector<std::string>{kRunning, kPassed}));
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;

    // The login (call 2, after the start's two listings of leftovers) and the
    // pull (call 3) see the same settings, and no credential of the runner user's.
    EXPECT_EQ(read_bytes(calls / "calls" / "2.argv").rfind(std::string("login\0reg.example\0", 18), 0), 0u);
    for (const std::string n : {"2", "3"}) {
      const fs::path seen = calls / "calls" / (n + ".docker-config");
      EXPECT_EQ(json::parse(read_bytes(seen / "config.json")), job_settings) << n;
      EXPECT_EQ(read_bytes(seen / meta), read_bytes(user / meta)) << n;
      EXPECT_EQ(read_bytes(seen / key), "KEY") << n;
    }
    EXPECT_EQ(json::parse(read_bytes(user / "config.json")), user_settings);
    // The job's folder is gone after the job.
    const std::string env_of_login = std::string(1, '\0') + read_bytes(calls / "calls" / "2.env");
    const std::string marker = std::string("\0DOCKER_CONFIG=", 15);
    const std::size_t at = env_of_login.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string folder = env_of_login.substr(at + marker.size(), env_of_login.find('\0', at + 1) - at - marker.size());
    EXPECT_NE(folder, user.string());
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
}

TEST(RunnerPipeline, ServicesStartForTheJobAndAreRemovedAfterIt) {
  Pipeline p;
  p.env.write_fake_program("docker",
                           "echo \"$*\" >> \"$HOME/docker.log\"\n"
                           "case \"$1 $2\" in \"run --detach\") [ -n \"$FAIL_RUN\" ] && { echo refused >&2; exit 1; };; esac\n"
                           "exit 0");
  p.api.queue_job(json{{"id", "s1"},
                       {"command", "echo job ran"},
                       {"services", {{"cache", {{"image", "redis:7"}}}}},
                       {"env", {{"A", 1}}}});
  CliResult r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("s1"), (std::vector<std::string>{kRunning, kPassed}));
  const std::string log = read_bytes(p.env.home() / "docker.log");
  expect_in_order(log, {"network create --label quarn.runner-id=r-1 quarn-ci-s1\n",
                        "run --detach --name quarn-ci-svc-s1-cache --label quarn.runner-id=r-1 ",
                        "rm -f quarn-ci-svc-s1-cache\n", "network rm quarn-ci-s1\n"});
  const auto lines = p.api.log_lines("s1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "job ran"), lines.end());
}

// A stand-in docker that logs its arguments and runs a job container's command
// on the host.
const char* const kEmulatingDocker =
    "echo \"$*\" >> \"$HOME/docker.log\"\n"
    "if [ \"$1 $2\" = \"run --rm\" ]; then for last; do :; done; exec /bin/sh -c \"$last\"; fi\n"
    "exit 0";

TEST(RunnerPipeline, ContainerJobOnTheServicesNetwork) {
  Pipeline p;
  p.env.write_fake_program("docker", kEmulatingDocker);
  p.api.queue_job(json{{"id", "d1"},
                       {"image", "alpine:3"},
                       {"command", "echo in container"},
                       {"services", {{"cache", {{"image", "redis:7"}}}}}});
  const CliResult r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("d1"), (std::vector<std::string>{kRunning, kPassed}));
  const auto lines = p.api.log_lines("d1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "in container"), lines.end());
  const std::string log = read_bytes(p.env.home() / "docker.log");
  expect_in_order(log, {"pull alpine:3\n", "run --rm --name quarn-ci-job-d1-1 ", "--network quarn-ci-d1",
                        "rm -f quarn-ci-job-d1-1\n", "network rm quarn-ci-d1\n"});
}

TEST(RunnerPipeline, GraceExpiryRemovesTheJobContainerAndServices) {
  Pipeline p;
  p.env.write_fake_program("docker", kEmulatingDocker);
  p.api.queue_job(json{{"id", "d2"},
                       {"image", "quarn-prepared:tools"},
                       {"command", "echo started; sleep 300"},
                       {"services", {{"cache", {{"image", "redis:7"}}}}}});
  BackgroundRun run(p.env, with_grace_period(std::chrono::seconds(2), {"runner", "start", "--config", "rc.json"}));
  ASSERT_TRUE(wait_until([&] { return !p.api.log_lines("d2").empty(); })) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(std::chrono::seconds(90)), 0);
  EXPECT_EQ(p.api.statuses("d2"), (std::vector<std::string>{kRunning, kFailed}));
  EXPECT_EQ(p.api.log_lines("d2").back(), "Job stopped: the runner shut down");
  const std::string log = read_bytes(p.env.home() / "docker.log");
  EXPECT_NE(log.find("rm -f quarn-ci-job-d2-1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("rm -f quarn-ci-svc-d2-cache\n"), std::string::npos) << log;
  EXPECT_NE(log.find("network rm quarn-ci-d2\n"), std::string::npos) << log;
  EXPECT_TRUE(run.err().ends_with("Runner stopped.\n")) << run.err();
}

// An engine that stops answering while a container job runs (every removal
// hangs): after SIGTERM the runner reports the job before its services'
// removal, and exits within the
// grace period and 30 s; what it could not remove is named in one line, for
// the next start's sweep.
TEST(RunnerPipeline, AnEngineThatNeverAnswersCannotHoldTheShutdown) {
  Pipeline p;
  p.env.write_fake_program("docker",
                           "echo \"$*\" >> \"$HOME/docker.log\"\n"
                           "case \"$1 $2\" in \"rm \"* | \"network rm\") exec sleep 600 ;; esac\n"
                           "if [ \"$1 $2\" = \"run --rm\" ]; then for last; do :; done; exec /bin/sh -c \"$last\"; fi\n"
                           "exit 0");
  p.api.queue_job(json{{"id", "h1"},
                       {"image", "quarn-prepared:tools"},
                       {"command", "echo started; sleep 300"},
                       {"services", {{"cache", {{"image", "redis:7"}}}}}});
  BackgroundRun run(p.env, {"runner", "start", "--config", "rc.json"});
  ASSERT_TRUE(wait_until([&] { return !p.api.log_lines("h1").empty(); })) << run.err();
  run.signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  // The grace period, 30 s, and room for a busy machine.
  EXPECT_EQ(run.wait(std::chrono::seconds(75)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(70));
  EXPECT_EQ(p.api.statuses("h1"), (std::vector<std::string>{kRunning, kFailed}));
  EXPECT_EQ(p.api.log_lines("h1").back(), "Job stopped: the runner shut down");
  const std::string err = run.err();
  const std::string left =
      "warning: Docker did not answer in time; left for the next start to remove: container quarn-ci-job-h1-1, "
      "container quarn-ci-svc-h1-cache, network quarn-ci-h1\n";
  // Once the grace period is over the job's result goes before its clean-up.
  expect_in_order(err, {"Grace period expired, forcing shutdown.\n", "Job h1 failed (exit_code: 1)\n", left});
  EXPECT_EQ(err.find("left for the next start"), err.rfind("left for the next start")) << err;
  EXPECT_TRUE(err.ends_with("Runner stopped.\n")) << err;
}

// A set-up step that never ends (git, docker or a service's health check hung,
// an artifact upload that the server holds) is stopped at the end of the grace
// period like the job's own command: the
// job is reported stopped and its services and network are removed. The cases
// run side by side, each runner in its own home.
TEST(RunnerPipeline, GraceExpiryStopsAHungSetUpStep) {
  struct Case {
    std::string id;
    std::string hung;  // the program that hangs ("git", or the start of docker's arguments)
    json job;
    std::vector<std::string> removed;  // docker's clean-up, in this order
  };
  const json cache = {{"cache", {{"image", "redis:7"}}}};
  const json artifact = json::array({{{"name", "a"}, {"path", "a.txt"}}});
  const std::vector<Case> cases = {
      {"g1", "git",
       json{{"repo_clone_url", "file:///nowhere/acme/widgets.git"},
            {"commit_sha", "0123456789abcdef0123456789abcdef01234567"}},
       {}},
      {"g2", "pull alpine:3", json{{"image", "alpine:3"}}, {}},
      {"g3", "network create", json{{"services", cache}}, {"network rm quarn-ci-g3\n"}},
      {"g4", "run --detach", json{{"services", cache}}, {"rm -f quarn-ci-svc-g4-cache\n", "network rm quarn-ci-g4\n"}},
      {"g5", "exec", json{{"services", cache}}, {"rm -f quarn-ci-svc-g5-cache\n", "network rm quarn-ci-g5\n"}},
      {"g6", "upload", json{{"artifact_specs", artifact}, {"services", cache}},
       {"rm -f quarn-ci-svc-g6-cache\n", "network rm quarn-ci-g6\n"}},
  };
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  std::vector<std::unique_ptr<BackgroundRun>> runs;
  // The server holds an artifact upload until the test ends.
  const auto held = std::make_shared<sync::Latch>();
  struct Release {
    std::shared_ptr<sync::Latch> latch;
    ~Release() { latch->raise(); }
  };
  for (const Case& c : cases) {
    auto p = std::make_unique<Pipeline>();
    const std::string hang = ": > \"$HOME/in-set-up\"\nexec sleep 300\n";
    if (c.hung == "upload") {
      p->env.write_fake_program("docker", "echo \"$*\" >> \"$HOME/docker.log\"\nexit 0");
    } else if (c.hung == "git") {
      p->env.write_fake_program("git", hang);
      p->env.write_fake_program("docker", "echo \"$*\" >> \"$HOME/docker.log\"\nexit 0");
    } else {
      p->env.write_fake_program("docker", "echo \"$*\" >> \"$HOME/docker.log\"\ncase \"$*\" in \"" + c.hung +
                                              "\"*) " + hang + ";; esac\nexit 0");
    }
    json job = c.job;
    job["id"] = c.id;
    // The held artifact is 4 KiB. Whatever the server does with it, its
    // socket takes a body that small whole as it comes, a moment after the
    // upload's stall clock started; a body under 1 KiB would be cut at the
    // first check 30 s after that start as rightly for "less than 1 KiB moved"
    // as a moment later for "no progress". Past 1 KiB only the stretch after
    // the body counts, in which nothing moves.
    job["command"] = c.hung == "upload" ? "head -c 4096 /dev/zero > a.txt" : "echo never";
    p->api.queue_job(job);
    if (c.hung == "upload") {
      p->api.forge().on("POST", "/api/v1/runners/jobs/" + c.id + "/artifacts",
                        [held, marker = p->env.home() / "in-set-up"](const Request&) {
                          std::ofstream{marker};
                          held->wait_for(std::chrono::seconds(120));
                          return Reply::json(201, "{}");
                        });
    }
    const std::vector<std::string> start = {"runner", "start", "--config", "rc.json"};
    // The held upload sits out the whole grace period, which must outlast the
    // upload's own 30 s stall limit; the other hung steps need only some grace
    // period to run out.
    runs.push_back(c.hung == "upload"
                       ? std::make_unique<BackgroundRun>(p->env, start)
                       : std::make_unique<BackgroundRun>(p->env, with_grace_period(std::chrono::seconds(2), start)));
    pipelines.push_back(std::move(p));
  }
  const Release release{held};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path marker = pipelines[i]->env.home() / "in-set-up";
    for (int n = 0; n < 3000 && !fs::exists(marker); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(marker)) << cases[i].id << ": " << runs[i]->err();
    // A held upload ends once nothing has moved for 30 s (counted from its
    // last byte, about when the server began to hold it, and seen within a
    // second): the grace period that starts here ends well after it.
    if (cases[i].hung == "upload") std::this_thread::sleep_for(std::chrono::seconds(5));
    runs[i]->signal(SIGTERM);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Pipeline& p = *pipelines[i];
    SCOPED_TRACE(c.id + " " + c.hung);
    EXPECT_EQ(runs[i]->wait(std::chrono::seconds(90)), 0);
    if (c.hung == "upload") {
      // The upload gave up once it had stalled for 30 s; the job ended before
      // the grace period did.
      const std::string err = runs[i]->err();
      EXPECT_NE(err.find("[artifacts] Failed to upload 'a': upload stalled: no progress for 30 s\n"),
                std::string::npos)
          << err;
      EXPECT_EQ(err.find("Grace period expired"), std::string::npos) << err;
      EXPECT_EQ(p.api.statuses(c.id), (std::vector<std::string>{kRunning, kPassed}));
      expect_in_order(read_bytes(p.env.home() / "docker.log"), c.removed);
      continue;
    }
    EXPECT_EQ(p.api.statuses(c.id), (std::vector<std::string>{kRunning, kFailed}));
    const auto lines = p.api.log_lines(c.id);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Job stopped: the runner shut down");
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "never"), lines.end());
    const std::string err = runs[i]->err();
    expect_in_order(err, {"Grace period expired, forcing shutdown.\n", "Job " + c.id + " failed (exit_code: 1)\n"});
    EXPECT_TRUE(err.ends_with("\nRunner stopped.\n")) << err;
    EXPECT_EQ(err.find("Job execution error"), std::string::npos) << err;
    const std::string log = fs::exists(p.env.home() / "docker.log") ? read_bytes(p.env.home() / "docker.log") : "";
    expect_in_order(log, c.removed);
  }
}

// Ctrl+C at a terminal reaches the whole foreground process group; the docker
// and git steps of a job in progress must not die of it while the runner drains.
TEST(RunnerPipeline, TerminalInterruptDoesNotReachTheJobsDockerSteps) {
  Pipeline p;
  p.env.write_fake_program("docker",
                           "if [ \"$1 $2\" = \"run --detach\" ]; then\n"
                           "  : > \"$HOME/starting\"\n"
                           "  while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
                           "fi\n"
                           "exit 0");
  p.api.queue_job(json{{"id", "i1"}, {"command", "echo job ran"}, {"services", {{"cache", {{"image", "redis:7"}}}}}});
  BackgroundRun run(p.env, {"runner", "start", "--config", "rc.json"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(p.env.home() / "starting"); })) << run.err();
  ::kill(-run.pid(), SIGINT);
  ASSERT_TRUE(run.wait_for_err("Shutting down...\n")) << run.err();
  std::ofstream(p.env.home() / "go") << "";
  EXPECT_EQ(run.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(p.api.statuses("i1"), (std::vector<std::string>{kRunning, kPassed}));
  const auto lines = p.api.log_lines("i1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "job ran"), lines.end()) << run.err();
  EXPECT_TRUE(run.err().ends_with("Runner stopped.\n")) << run.err();
}

TEST(RunnerPipeline, FailedServiceStartUpIsLoggedAndReported) {
  Pipeline p;
  p.env.write_fake_program("docker", "[ \"$1 $2\" = \"run --detach\" ] && { echo refused >&2; exit 1; }\nexit 0");
  p.api.queue_job(json{{"id", "s2"}, {"command", "echo never"}, {"services", {{"db", {{"image", "postgres:16"}}}}}});
  const CliResult r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("s2"), (std::vector<std::string>{kRunning, kFailed}));
  const auto lines = p.api.log_lines("s2");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Service startup failed: failed to start service 'db': refused", 0), 0u)
      << lines.back();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "never"), lines.end());
}

// Docker may have made the container before `docker run --detach` failed: it
// goes with the services that started and the network.
TEST(RunnerPipeline, FailedServiceStartUpRemovesTheFailedServicesContainer) {
  Pipeline p;
  p.env.write_fake_program("docker",
                           "echo \"$*\" >> \"$HOME/docker.log\"\n"
                           "case \"$*\" in \"run --detach --name quarn-ci-svc-s3-db \"*) echo refused >&2; exit 125;; esac\n"
                           "exit 0");
  p.api.queue_job(json{{"id", "s3"},
                       {"command", "echo never"},
                       {"services", {{"cache", {{"image", "redis:7"}}}, {"db", {{"image", "postgres:16"}}}}}});
  const CliResult r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("s3"), (std::vector<std::string>{kRunning, kFailed}));
  const std::string log = read_bytes(p.env.home() / "docker.log");
  expect_in_order(log, {"run --detach --name quarn-ci-svc-s3-cache ", "run --detach --name quarn-ci-svc-s3-db ",
                        "rm -f quarn-ci-svc-s3-cache\n", "rm -f quarn-ci-svc-s3-db\n", "network rm quarn-ci-s3\n"});
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A container job writes its workspace, .git included: what it plants there
// never runs on the host, and a .git it broke never fails the slot's later jobs.
TEST(RunnerPipeline, HostGitNeverRunsWhatAJobLeftInTheWorkingCopy) {
  Pipeline p;
  p.make_repo();
  p.env.write_fake_program("docker", kEmulatingDocker);
  const std::string exec_mark = (p.env.home() / "host-exec").string();
  const std::string plant =
      "printf '#!/bin/sh\\ntouch " + exec_mark + ".hook\\n' > .git/hooks/post-checkout\n"
      "chmod +x .git/hooks/post-checkout\n"
      "git config core.fsmonitor 'touch " + exec_mark + ".fsmonitor'\n"
      "git config core.pager 'touch " + exec_mark + ".pager'\n";
  p.run_repo_job("c1", plant, "alpine:3");
  // The next job of the slot, on the host.
  EXPECT_TRUE(has_line(p.run_repo_job("h1", "cat README"), "hello"));
  EXPECT_FALSE(fs::exists(exec_mark + ".hook"));
  EXPECT_FALSE(fs::exists(exec_mark + ".fsmonitor"));
  // Host jobs plant too: hooks never run.
  p.run_repo_job("h2", plant);
  EXPECT_TRUE(has_line(p.run_repo_job("h3", "cat README"), "hello"));
  EXPECT_FALSE(fs::exists(exec_mark + ".hook"));
  EXPECT_FALSE(fs::exists(exec_mark + ".fsmonitor"));
  // A job that removes .git leaves a slot that still works.
  p.run_repo_job("h4", "rm -rf .git");
  EXPECT_TRUE(has_line(p.run_repo_job("h5", "cat README"), "hello"));
  EXPECT_EQ(p.api.statuses("h5").back(), kPassed);
}

// The workspace is named by the last two pieces of the clone URL's path; a
// repository of another place with the same two names never sees its files.
TEST(RunnerPipeline, ARepositoryWithTheSameLastTwoNamesGetsAFreshCopy) {
  Pipeline p;
  p.make_repo();
  const fs::path evil = p.env.home() / "repos" / "evil" / "acme" / "widgets.git";
  fs::create_directories(evil.parent_path());
  fs::copy(p.env.home() / "repos" / "acme" / "widgets.git", evil, fs::copy_options::recursive);
  p.run_repo_job("a1", "echo DEPLOY_TOKEN=deploy-secret > .env.production");
  const auto lines = p.run_repo_job("x1", "cat .env.production 2>/dev/null || echo no env file", std::nullopt,
                                    "file://" + evil.string());
  EXPECT_TRUE(has_line(lines, "no env file")) << testing::PrintToString(lines);
  EXPECT_FALSE(has_line(lines, "DEPLOY_TOKEN=deploy-secret"));
}

// Values of the variables the docker client reads itself go through a file
// only the runner can read; quarn's own token reaches no job and no child.
TEST(RunnerPipeline, NoSecretOnADockerCommandLineAndNoQuarnTokenInAJob) {
  Pipeline p;
  p.env.write_fake_program("docker",
                           "printf '%s\\n' \"$@\" >> \"$HOME/docker.args\"\n"
                           "for a; do [ -n \"$next\" ] && { cp \"$a\" \"$HOME/env-file.copy\"; echo \"$a\" > \"$HOME/env-file.path\"; }; "
                           "next=; [ \"$a\" = --env-file ] && next=1; done\n"
                           "if [ \"$1 $2\" = \"run --rm\" ]; then for last; do :; done; exec /bin/sh -c \"$last\"; fi\n"
                           "exit 0");
  const json env = {{"DOCKER_PASSWORD", "docker-secret"}, {"HTTPS_PROXY", "http://u:proxy-secret@proxy:3128"},
                    {"API_KEY", "by-name"}};
  p.api.queue_job(json{{"id", "v1"}, {"image", "alpine:3"}, {"env", env}, {"command", "env"}});
  const RunOptions with_token = RunOptions().set("QUARN_TOKEN", "quarn-secret");
  CliResult r = p.start_once({}, with_token);
  EXPECT_EQ(r.status, 0) << r;
  const std::string args = read_bytes(p.env.home() / "docker.args");
  EXPECT_EQ(args.find("docker-secret"), std::string::npos) << args;
  EXPECT_EQ(args.find("proxy-secret"), std::string::npos) << args;
  EXPECT_NE(args.find("\nAPI_KEY\n"), std::string::npos) << args;
  EXPECT_EQ(read_bytes(p.env.home() / "env-file.copy"),
            "DOCKER_PASSWORD=docker-secret\nHTTPS_PROXY=http://u:proxy-secret@proxy:3128\n");
  std::string env_file = read_bytes(p.env.home() / "env-file.path");
  env_file.pop_back();
  EXPECT_FALSE(fs::exists(env_file)) << env_file;  // removed with the job
  for (const auto& line : p.api.log_lines("v1")) EXPECT_FALSE(line.starts_with("QUARN_TOKEN=")) << line;

  p.api.queue_job(json{{"id", "v2"}, {"command", "env"}});
  r = p.start_once({}, with_token);
  EXPECT_EQ(r.status, 0) << r;
  const auto host_lines = p.api.log_lines("v2");
  EXPECT_TRUE(std::any_of(host_lines.begin(), host_lines.end(),
                          [](const std::string& l) { return l.starts_with("QUARN_CI="); }));
  for (const auto& line : host_lines) EXPECT_FALSE(line.starts_with("QUARN_TOKEN=")) << line;

  p.api.queue_job(json{{"id", "v3"}, {"image", "alpine:3"}, {"env", {{"HTTPS_PROXY", "a\nb"}}}, {"command", "true"}});
  r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.statuses("v3"), (std::vector<std::string>{kRunning, kFailed}));
  EXPECT_NE(r.err.find("Job execution error: job variable HTTPS_PROXY cannot hold a line feed\n"), std::string::npos)
      << r.err;
}

// A container job cut short never ran its wrapper's chown: a container of its
// image gives the workspace back to the runner's user, bounded in time.
TEST(RunnerPipeline, ATimedOutContainerJobHasItsWorkspaceGivenBack) {
  Pipeline p;
  p.env.write_fake_program("docker", kEmulatingDocker);
  p.api.queue_job(json{{"id", "t1"}, {"image", "alpine:3"}, {"timeout_seconds", 1}, {"command", "sleep 30"}});
  const CliResult r = p.start_once();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(p.api.log_lines("t1").back(), "Job timed out, killed");
  const std::string log = read_bytes(p.env.home() / "docker.log");
  expect_in_order(log, {"run --rm --name quarn-ci-job-t1-1 ", "rm -f quarn-ci-job-t1-1\n",
                        "run --rm --name quarn-ci-job-t1-1-chown --label quarn.runner-id=r-1 -v ",
                        ":/workspace alpine:3 /bin/sh -c chown -R " + std::to_string(::getuid()) + ":" +
                            std::to_string(::getgid()) + " /workspace 2>/dev/null || true\n"});
}

// What a runner killed mid-job leaves (its containers and networks, found by
// its label; the job's Docker configuration, under the work folder; scratch
// folders and folders moved aside) goes at its next start.
TEST(RunnerPipeline, AStartRemovesWhatAKilledRunnerLeft) {
  Pipeline p;
  p.env.write_fake_program("docker",
                           "echo \"$*\" >> \"$HOME/docker.log\"\n"
                           "case \"$*\" in\n"
                           "  \"ps --all --quiet --filter label=quarn.runner-id=r-1\") printf 'c1\\nc2\\n';;\n"
                           "  \"network ls --quiet --filter label=quarn.runner-id=r-1\") echo n1;;\n"
                           "  \"run --rm \"*) for last; do :; done; exec /bin/sh -c \"$last\";;\n"
                           "esac\n"
                           "exit 0");
  // The job logs in to its registry (a Docker configuration of its own) and
  // waits until the runner is killed.
  p.api.queue_job(json{{"id", "k1"},
                       {"image", "registry.test/app:1"},
                       {"env", {{"QUARN_REGISTRY", "registry.test"}, {"QUARN_REGISTRY_TOKEN", "registry-secret"}}},
                       {"command", "touch \"$HOME/job-running\"; for i in $(seq 1 100); do sleep 0.1; done"}});
  {
    BackgroundRun run(p.env, {"runner", "start", "--config", "rc.json"});
    for (int i = 0; i < 1500 && !fs::exists(p.env.home() / "job-running"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(p.env.home() / "job-running")) << run.err();
    run.signal(SIGKILL);
    run.wait();
  }
  std::vector<fs::path> configs;
  for (const auto& e : fs::directory_iterator(p.work / ".jobs")) configs.push_back(e.path());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_TRUE(fs::exists(configs[0] / "docker")) << configs[0];
  fs::create_directories(p.work / ".scratch" / "1-left");
  fs::create_directories(p.work / "acme" / "widgets" / "1.left-0123456789abcdef" / "x");
  fs::create_directories(p.work / "acme" / "widgets" / "1");
  std::ofstream(p.work / "acme" / "widgets" / "1" / "kept") << "";

  p.api.queue_job(json{{"id", "k2"}, {"command", "true"}});
  std::string err;
  {
    // The containers and networks go before the runner connects; the folders
    // while it runs.
    BackgroundRun run(p.env, {"runner", "start", "--config", "rc.json"});
    EXPECT_TRUE(run.wait_for_err("Removed leftovers of an earlier run: 4 folder(s)\n", std::chrono::seconds(60)))
        << run.err();
    EXPECT_TRUE(run.wait_for_err("Job k2 passed", std::chrono::seconds(60))) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();
    err = run.err();
  }
  EXPECT_TRUE(err.starts_with("Removed leftovers of an earlier run: 2 container(s), 1 network(s)\nConnecting to ")) << err;
  const std::string log = read_bytes(p.env.home() / "docker.log");
  expect_in_order(log, {"ps --all --quiet --filter label=quarn.runner-id=r-1\n", "rm --force c1\n", "rm --force c2\n",
                        "network ls --quiet --filter label=quarn.runner-id=r-1\n", "network rm n1\n"});
  EXPECT_FALSE(fs::exists(configs[0]));
  EXPECT_TRUE(fs::is_empty(p.work / ".scratch"));
  EXPECT_FALSE(fs::exists(p.work / "acme" / "widgets" / "1.left-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(p.work / "acme" / "widgets" / "1" / "kept"));
}

// Every path under the folder whose name holds ".left-" (what a removal that
// failed moved aside).
std::vector<std::string> moved_aside(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
    if (e.path().filename().string().find(".left-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// Gives the tree to the user (no link followed).
// A job that locks its own folders leaves no copy of itself behind, and a
// start removes locked folders an earlier run moved aside. Root ignores
// permissions, so the runner runs as an unprivileged user whatever the tests
// run as: as nobody when they run as root.
TEST(RunnerPipeline, AJobThatLocksItsFoldersLeavesNoCopyBehind) {
  Pipeline p;
  const std::optional<RunnerUser> user = unprivileged_runner_user();
  if (!user) GTEST_SKIP() << "needs the user nobody and setpriv to run the runner unprivileged";
  const uid_t uid = user->uid;
  const gid_t gid = user->gid;
  std::vector<std::string> quarn = user->prefix;
  quarn.push_back(QUARN_BINARY);
  const auto start = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = quarn;
    argv.insert(argv.end(), args.begin(), args.end());
    return BackgroundRun::Program{argv};
  };
  fs::create_directories(p.work);
  chown_tree(p.env.home(), uid, gid);

  p.api.queue_job(json{{"id", "lock"},
                       {"command", "mkdir -p sub/deep && touch sub/deep/f rootfile && chmod 700 sub && chmod 500 . && "
                                   "chmod 000 sub/deep"}});
  p.api.queue_job(json{{"id", "next"}, {"command", "true"}});
  {
    BackgroundRun run(p.env, start({"runner", "start", "--config", "rc.json"}));
    ASSERT_TRUE(run.wait_for_err("Job next passed", std::chrono::seconds(60))) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(p.api.statuses("lock"), (std::vector<std::string>{kRunning, kPassed}));
    EXPECT_EQ(run.err().find("failed to clean"), std::string::npos) << run.err();
  }
  EXPECT_EQ(moved_aside(p.work), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(p.work / ".scratch"));

  // What an earlier run could not remove, locked as that job locked it.
  const std::vector<fs::path> left = {p.work / ".scratch" / "1-0123456789abcdef.left-0123456789abcdef",
                                      p.work / "acme" / "widgets" / "1.left-0123456789abcdef"};
  for (const fs::path& folder : left) {
    write_file(folder / "sub" / "deep" / "f", "x");
    write_file(folder / "rootfile", "x");
  }
  chown_tree(p.work, uid, gid);
  for (const fs::path& folder : left) {
    fs::permissions(folder / "sub" / "deep", fs::perms::none);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  p.api.queue_job(json{{"id", "after"}, {"command", "true"}});
  BackgroundRun restart(p.env, start({"runner", "start", "--config", "rc.json"}));
  EXPECT_TRUE(restart.wait_for_err("Removed leftovers of an earlier run: 2 folder(s)\n", std::chrono::seconds(60)))
      << restart.err();
  EXPECT_TRUE(restart.wait_for_err("Job after passed", std::chrono::seconds(60))) << restart.err();
  restart.signal(SIGINT);
  EXPECT_EQ(restart.wait(), 0) << restart.err();
  EXPECT_EQ(moved_aside(p.work), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(p.work / ".scratch"));
}

}  // namespace
}  // namespace quarn
