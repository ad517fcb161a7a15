// `quarn runner start` end to end against the fake runner API: jobs on the
// host, --once, --ephemeral, signals, the grace period and the claim back-off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e_case.hpp"
#include "support/runner_api.hpp"
#include "support/wait.hpp"

namespace quarn {
namespace {

using namespace test;
using nlohmann::json;
using namespace std::chrono_literals;


struct Runner {
  FakeRunnerApi api;
  CliEnv env;
  explicit Runner(std::uint32_t parallel = 1, std::uint64_t heartbeat_ms = 30000) {
    std::ofstream(env.home() / "rc.json") << api.config_text(parallel, heartbeat_ms, (env.home() / "work").string());
  }
  std::vector<std::string> start(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"runner", "start", "--config", "rc.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST(RunnerStart, OnceRunsOneJobAndReportsIt) {
  Runner r;
  r.api.queue_job(json{{"id", "job-12345678-x"}, {"command", "echo out; echo err >&2; exit 0"}});
  r.api.queue_job(json{{"id", "never"}, {"command", "true"}});
  const CliResult res = r.env.run(r.start({"--once"}));
  EXPECT_EQ(res.status, 0) << res;
  EXPECT_EQ(res.out, "");
  const std::string url = r.api.url();
  EXPECT_EQ(res.err.rfind("Connecting to " + url + "/...\nConnected. Runner 'box' ready.\n", 0), 0u) << res.err;
  EXPECT_TRUE(has(res.err, "[slot 1] Claimed job job-1234\n")) << res.err;
  EXPECT_TRUE(has(res.err, "Job job-1234 passed (exit_code: 0)\n")) << res.err;
  EXPECT_TRUE(res.err.ends_with("[slot 1] Exiting (once)\n")) << res.err;
  EXPECT_FALSE(has(res.err, "Runner stopped.")) << res.err;
  EXPECT_EQ(r.api.statuses("job-12345678-x"), (std::vector<std::string>{kRunning, kPassed}));
  const auto lines = r.api.log_lines("job-12345678-x");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "out"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "err"), lines.end());
  EXPECT_EQ(r.api.claims(), 1u);
  EXPECT_GE(r.api.heartbeats(), 1u);
}

TEST(RunnerStart, JobsThatCannotRunAreReportedFailed) {
  Runner r;
  r.api.queue_job(json{{"id", 42}, {"command", "exit 3"}});
  r.api.queue_job(json{{"id", "abc"}, {"command", "true"}});
  r.api.queue_job(json{{"id", "nocmd"}, {"image", "alpine"}});
  BackgroundRun run(r.env, r.start());
  ASSERT_TRUE(run.wait_for_err("Job nocmd failed (exit_code: 1)\n")) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  const std::string err = run.err();
  EXPECT_TRUE(has(err, "[slot 1] Claimed job nocmd\nJob execution error: job missing 'command'\n"
                       "Job nocmd failed (exit_code: 1)\n"))
      << err;
  EXPECT_TRUE(has(err, "[slot 1] Claimed job unknown\n")) << err;
  EXPECT_TRUE(has(err, "Job unknown failed (exit_code: 3)\n")) << err;
  EXPECT_EQ(r.api.statuses("nocmd"), (std::vector<std::string>{R"({"exit_code":1,"status":"failed"})"}));
  EXPECT_EQ(r.api.statuses("unknown"),
            (std::vector<std::string>{kRunning, R"({"exit_code":3,"status":"failed"})"}));
  EXPECT_TRUE(err.ends_with("\nShutting down...\nWaiting for active jobs to finish (30s grace period)...\n"
                            "Runner stopped.\n"))
      << err;
}

TEST(RunnerStart, AJobThatCannotStartIsFollowedByTheBackOff) {
  for (const char* reply : {"{}", "null", "[]", R"({"job":{"id":"x"}})"}) {
    SCOPED_TRACE(reply);
    Runner r;
    r.api.on_empty_claim([reply](const Request&) { return Reply::json(200, reply); });
    for (const char* id : {"unknown", "x"}) {
      r.api.forge().on("PATCH", std::string("/api/v1/runners/jobs/") + id + "/status", Reply::empty(204));
    }
    BackgroundRun run(r.env, r.start());
    ASSERT_TRUE(run.wait_for_err("failed (exit_code: 1)\n")) << run.err();
    // The slot now waits 5 s before it claims again; the interrupt ends the wait.
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(r.api.claims(), 1u) << run.err();
    EXPECT_TRUE(has(run.err(), "Job execution error: job missing 'command'\n")) << run.err();
    EXPECT_TRUE(run.err().ends_with("\nShutting down...\nWaiting for active jobs to finish (30s grace period)...\n"
                                    "Runner stopped.\n"))
        << run.err();
  }
}

TEST(RunnerStart, ServerTextInTheRunnersLinesStaysOnItsLine) {
  Runner r;
  std::string config = r.api.config_text(1, 30000, (r.env.home() / "work").string());
  const std::string name = R"("name": "box")";
  ASSERT_NE(config.find(name), std::string::npos) << config;
  config.replace(config.find(name), name.size(), R"("name": "two\nlines\r")");
  std::ofstream(r.env.home() / "rc.json", std::ios::trunc) << config;
  r.api.queue_job(json{{"id", "a\n passed"}, {"command", "exit 2"}});
  r.api.forge().on("PATCH", "/api/v1/runners/jobs/a%0A%20passed/status", Reply::empty(204));
  r.api.forge().on("POST", "/api/v1/runners/jobs/a%0A%20passed/logs", Reply::empty(204));
  const CliResult res = r.env.run(r.start({"--once"}));
  EXPECT_EQ(res.status, 0) << res;
  EXPECT_TRUE(has(res.err, "Connected. Runner 'two^Jlines^M' ready.\n")) << res.err;
  EXPECT_TRUE(has(res.err, "[slot 1] Claimed job a^J passe\n")) << res.err;
  EXPECT_TRUE(has(res.err, "Job a^J passe failed (exit_code: 2)\n")) << res.err;
  EXPECT_FALSE(has(res.err, "\r")) << res.err;
  EXPECT_EQ(r.api.statuses("a%0A%20passed"), (std::vector<std::string>{kRunning, R"({"exit_code":2,"status":"failed"})"}));
}

TEST(RunnerStart, ServerTextInAJobErrorIsFilteredOnTheTerminal) {
  Runner r;
  r.api.queue_job(
      json{{"id", "w1"}, {"command", "true"}, {"repo_clone_url", "bad\x1b[2Jurl"}, {"commit_sha", "abc"}});
  const CliResult res = r.env.run(r.start({"--once"}));
  EXPECT_EQ(res.status, 0) << res;
  EXPECT_TRUE(has(res.err, "Job execution error: cannot parse repo URL: bad^[[2Jurl\nJob w1 failed (exit_code: 1)\n"))
      << res.err;
  EXPECT_FALSE(has(res.err, "\x1b")) << res.err;
  EXPECT_EQ(r.api.statuses("w1"), (std::vector<std::string>{kRunning, R"({"exit_code":1,"status":"failed"})"}));
}

TEST(RunnerStart, TimedOutJobIsKilledAndReportedFailed) {
  Runner r;
  r.api.queue_job(json{{"id", "t1"}, {"command", "echo begun; sleep 300"}, {"timeout_seconds", 1}});
  const CliResult res = r.env.run(r.start({"--once"}));
  EXPECT_EQ(res.status, 0) << res;
  EXPECT_EQ(r.api.statuses("t1"), (std::vector<std::string>{kRunning, R"({"exit_code":1,"status":"failed"})"}));
  EXPECT_EQ(r.api.log_lines("t1"), (std::vector<std::string>{"begun", "Job timed out, killed"}));
}

TEST(RunnerStart, NoSlotsOnlyHeartbeatsUntilInterrupted) {
  Runner r(0, 100);
  BackgroundRun run(r.env, r.start());
  ASSERT_TRUE(run.wait_for_err("Connected. Runner 'box' ready.\n"));
  ASSERT_TRUE(wait_until([&] { return r.api.heartbeats() >= 3; })) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.err(), "Connecting to " + r.api.url() + "/...\nConnected. Runner 'box' ready.\n\nShutting down...\n"
                       "Waiting for active jobs to finish (30s grace period)...\nRunner stopped.\n");
  EXPECT_EQ(r.api.claims(), 0u);
}

// The claim ends by its 30 s deadline (or the end of the grace period, were
// that sooner); after the shutdown began its failure is no poll error.
TEST(RunnerStart, AClaimThatNeverAnswersEndsWithTheShutdown) {
  Runner r;
  r.api.hold_claims();
  BackgroundRun run(r.env, with_grace_period(2s, r.start()));
  ASSERT_TRUE(wait_until([&] { return r.api.claims() > 0; })) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(run.err().ends_with("Runner stopped.\n")) << run.err();
  EXPECT_FALSE(has(run.err(), "Poll error")) << run.err();
}

TEST(RunnerStart, StartFailures) {
  {
    Runner r;
    r.api.heartbeat_status(401);
    const CliResult res = r.env.run(r.start());
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Connecting to " + r.api.url() + "/...\nError: heartbeat failed: 401 Unauthorized\n");
    EXPECT_EQ(r.api.claims(), 0u);
  }
  {
    CliEnv env;
    const CliResult res = env.run({"runner", "start", "--config", "missing.json"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Error: config not found at missing.json \u2014 run `quarn runner configure` first\n");
  }
}

TEST(RunnerStart, InterruptDrainsTheJobInFlightThenStops) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Runner r(2);
    // The job goes on until the shutdown has begun.
    r.api.queue_job(json{{"id", "slow"}, {"command", "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done; echo done"}});
    BackgroundRun run(r.env, r.start());
    ASSERT_TRUE(run.wait_for_err("Claimed job slow")) << run.err();
    const std::size_t beats_before = r.api.heartbeats();
    run.signal(sig);
    ASSERT_TRUE(run.wait_for_err("Waiting for active jobs")) << run.err();
    std::ofstream{r.env.home() / "go"};
    EXPECT_EQ(run.wait(), 0);
    const std::string err = run.err();
    // Other threads' lines may fall between these, never inside one.
    expect_in_order(err, {"\nShutting down...\n", "Waiting for active jobs to finish (30s grace period)...\n",
                          "Job slow passed (exit_code: 0)\n"});
    EXPECT_TRUE(err.ends_with("Runner stopped.\n")) << err;
    EXPECT_FALSE(has(err, "Grace period expired")) << err;
    EXPECT_EQ(r.api.statuses("slow"), (std::vector<std::string>{kRunning, kPassed}));
    EXPECT_GT(r.api.heartbeats(), beats_before);  // the last heartbeat
  }
}

TEST(RunnerStart, AClaimInFlightAtShutdownStillRunsItsJob) {
  Runner r;
  r.api.hold_claims();
  BackgroundRun run(r.env, r.start());
  ASSERT_TRUE(r.api.forge().wait_for_requests(3));  // heartbeat, heartbeat task, the held claim
  ASSERT_TRUE(wait_until([&] { return r.api.claims() > 0; })) << run.err();
  run.signal(SIGINT);
  ASSERT_TRUE(run.wait_for_err("Waiting for active jobs")) << run.err();
  r.api.queue_job(json{{"id", "late"}, {"command", "true"}});
  r.api.release_claims();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(r.api.statuses("late"), (std::vector<std::string>{kRunning, kPassed}));
  EXPECT_EQ(r.api.claims(), 1u);
  EXPECT_TRUE(run.err().ends_with("Runner stopped.\n")) << run.err();
}

TEST(RunnerStart, OnceWithSlotsLetsTheOtherJobsFinish) {
  Runner r(3);
  // The first job lasts until another slot has begun the second, which lasts
  // until the first has ended the run.
  r.api.queue_job(json{{"id", "quick"}, {"command", "while [ ! -e \"$HOME/slower\" ]; do sleep 0.05; done"}});
  r.api.queue_job(json{{"id", "slower"},
                       {"command", ": > \"$HOME/slower\"; while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done"}});
  BackgroundRun run(r.env, r.start({"--once"}));
  ASSERT_TRUE(run.wait_for_err("Job quick passed")) << run.err();
  std::ofstream{r.env.home() / "go"};
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(r.api.statuses("quick"), (std::vector<std::string>{kRunning, kPassed}));
  // Whichever slot took it, the slower job was not abandoned.
  EXPECT_EQ(r.api.statuses("slower"), (std::vector<std::string>{kRunning, kPassed}));
  EXPECT_TRUE(has(run.err(), "Exiting (once)\n")) << run.err();
}

TEST(RunnerStart, EphemeralDeregistersAndExits) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable);
    Runner r;
    if (!reachable) r.api.forge().on("DELETE", "/api/v1/runners/r-1", Reply::dropped());
    r.api.queue_job(json{{"id", "eph"}, {"command", "true"}});
    const CliResult res = r.env.run(r.start({"--once", "--ephemeral"}));
    EXPECT_EQ(res.status, 0) << res;
    EXPECT_TRUE(res.err.ends_with("[slot 1] Exiting (ephemeral)\n")) << res.err;
    EXPECT_EQ(r.api.deregistrations(), 1u);
    EXPECT_EQ(r.api.statuses("eph"), (std::vector<std::string>{kRunning, kPassed}));
  }
}

TEST(RunnerStart, GraceExpiryStopsTheJobAndReportsItFailed) {
  Runner r;
  const std::string pid_file = (r.env.home() / "job.pid").string();
  r.api.queue_job(json{{"id", "stuck"}, {"command", "echo $$ > '" + pid_file + "'; exec sleep 300"}});
  BackgroundRun run(r.env, with_grace_period(2s, r.start()));
  ASSERT_TRUE(run.wait_for_err("Claimed job stuck")) << run.err();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file); })) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(std::chrono::seconds(90)), 0);
  const std::string err = run.err();
  expect_in_order(err, {"Grace period expired, forcing shutdown.\n", "Job stuck failed (exit_code: 1)\n"});
  EXPECT_TRUE(err.ends_with("Runner stopped.\n")) << err;
  EXPECT_EQ(r.api.statuses("stuck"), (std::vector<std::string>{kRunning, R"({"exit_code":1,"status":"failed"})"}));
  const auto lines = r.api.log_lines("stuck");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Job stopped: the runner shut down");
  int job_pid = 0;
  std::ifstream(pid_file) >> job_pid;
  ASSERT_GT(job_pid, 0);
  EXPECT_NE(::kill(job_pid, 0), 0) << "the job's process outlived the runner";
}

// A slot that its clean-up holds past every limit (as a file system that
// hangs would hold it) holds neither the runner nor its job's final status.
// A job still running when the grace period ends is stopped and reported
// failed before its clean-up; one that ended before it, whose clean-up the
// slot is still in, is reported with its own result by the runner when it
// lets the slot go, 15 s after the grace period. Then the last heartbeat goes
// and the runner stops with status 0, within the grace period and 30 s of the
// signal. The next start removes what the jobs left.
TEST(RunnerStart, ASlotHeldPastEveryLimitIsAbandonedAtShutdown) {
  struct Case {
    std::string id;
    bool ends_first;  // the job ends before the signal; its clean-up hangs from then on
    std::string status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"held", false, kFailed, "Job held failed (exit_code: 1)\n"},
      {"ended", true, kPassed, "Job ended passed (exit_code: 0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Runner r;
    const std::string pid_file = (r.env.home() / "job.pid").string();
    r.api.queue_job(json{{"id", c.id},
                         {"command", "mkdir hang-here && echo $$ > '" + pid_file + "'" +
                                         (c.ends_first ? "" : " && exec sleep 300")}});
    BackgroundRun run(r.env, with_grace_period(2s, r.start()),
                      RunOptions().set("QUARN_TEST_HANGING_NAME", "hang-here"));
    ASSERT_TRUE(run.wait_for_err("Claimed job " + c.id)) << run.err();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file); })) << run.err();
    int job_pid = 0;
    ASSERT_TRUE(wait_until([&] {
      std::ifstream(pid_file) >> job_pid;
      return job_pid > 0;
    })) << run.err();
    // The job that ends first has ended, and its clean-up is under way.
    if (c.ends_first) {
      ASSERT_TRUE(wait_until([&] { return ::kill(job_pid, 0) != 0; })) << run.err();
    }
    const std::size_t beats = r.api.heartbeats();
    const auto signalled = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(90s), 0) << run.err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s + 30s);
    const std::string err = run.err();
    expect_in_order(err, {"Waiting for active jobs to finish (30s grace period)...\n",
                          "Grace period expired, forcing shutdown.\n", c.line});
    EXPECT_TRUE(err.ends_with(c.line + "Runner stopped.\n")) << err;
    EXPECT_FALSE(has(err, "Sanitizer")) << err;
    EXPECT_EQ(r.api.statuses(c.id), (std::vector<std::string>{kRunning, c.status})) << err;
    EXPECT_GT(r.api.heartbeats(), beats);
    EXPECT_NE(::kill(job_pid, 0), 0) << "the job's process outlived the runner";

    r.api.queue_job(json{{"id", "after"}, {"command", "true"}});
    BackgroundRun restart(r.env, r.start());
    EXPECT_TRUE(restart.wait_for_err("Removed leftovers of an earlier run: 1 folder(s)\n")) << restart.err();
    EXPECT_TRUE(restart.wait_for_err("Job after passed")) << restart.err();
    restart.signal(SIGINT);
    EXPECT_EQ(restart.wait(), 0) << restart.err();
    EXPECT_EQ(r.api.statuses("after"), (std::vector<std::string>{kRunning, kPassed}));
  }
}

// Whether the process exists and is not a zombie.
bool alive(int pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits a while for a killed process to be gone; whether it is.
bool gone(int pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

int pid_in(const std::filesystem::path& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Once the grace period is over, a job's final status goes as soon as its
// result is known: after the job's last log lines, and before its clean-up
// (here the removal of its scratch folder), which what a job leaves behind
// can make long.
TEST(RunnerStart, AfterTheGracePeriodTheStatusFollowsTheLastLinesAndPrecedesTheCleanUp) {
  // Declared before the runner's forge, whose handlers use them.
  std::atomic<bool> signalled{false};
  sync::Latch release;
  std::mutex mutex;
  std::vector<bool> kept_at_status;  // under mutex: the job's file, as each final status found it
  Runner r;
  const std::filesystem::path where = r.env.home() / "where";
  const std::filesystem::path pid_file = r.env.home() / "job.pid";
  const auto folder = [&] {
    std::string path;
    std::getline(std::ifstream(where), path);
    return std::filesystem::path(path);
  };
  // The job writes a line every 50 ms until it is stopped.
  r.api.queue_job(json{{"id", "late"},
                       {"command", "touch kept && pwd > '" + where.string() + "' && echo $$ > '" +
                                       pid_file.string() +
                                       "' && echo last words && while :; do sleep 0.05; echo tick; done"}});
  r.api.forge().on("PATCH", "/api/v1/runners/jobs/late/status", [&](const Request& request) {
    if (request.body != kRunning) {
      const bool kept = std::filesystem::exists(folder() / "kept");
      {
        std::lock_guard<std::mutex> lock(mutex);
        kept_at_status.push_back(kept);
      }
      release.raise();
    }
    return Reply::empty(204);
  });
  // From the signal on, the batches of the log are answered only once the
  // final status has come, or a second after the job's end: one is under way
  // when the job is stopped, so the runner's last line cannot go before it,
  // and a status that did not wait for that line would come first.
  r.api.forge().on("POST", "/api/v1/runners/jobs/late/logs", [&](const Request&) {
    if (signalled) release.wait_for(60s);
    return Reply::empty(204);
  });
  // However the test ends, no batch is held once it is over.
  struct Release {
    sync::Latch& latch;
    ~Release() { latch.raise(); }
  } release_at_end{release};
  BackgroundRun run(r.env, with_grace_period(2s, r.start()));
  ASSERT_TRUE(wait_until([&] { return !r.api.log_lines("late").empty(); })) << run.err();
  const int job_pid = pid_in(pid_file);
  ASSERT_GT(job_pid, 0);
  signalled = true;
  run.signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !alive(job_pid); }, 60s)) << run.err();
  release.wait_for(1s);
  release.raise();
  EXPECT_EQ(run.wait(90s), 0) << run.err();
  EXPECT_EQ(r.api.statuses("late"), (std::vector<std::string>{kRunning, kFailed})) << run.err();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(kept_at_status, std::vector<bool>{true}) << "the job's folder was gone before its status";
  }
  EXPECT_FALSE(std::filesystem::exists(folder())) << "the job's folder outlived the run";
  const std::vector<std::string> lines = r.api.log_lines("late");
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "last words");
  EXPECT_EQ(lines.back(), "Job stopped: the runner shut down");
  // Every batch of the job's log arrived before its final status.
  const std::vector<Request> requests = r.api.forge().requests();
  const auto final_status =
      std::find_if(requests.begin(), requests.end(), [](const Request& q) { return q.body == kFailed; });
  ASSERT_NE(final_status, requests.end());
  EXPECT_TRUE(std::none_of(final_status, requests.end(),
                           [](const Request& q) { return q.path() == "/api/v1/runners/jobs/late/logs"; }))
      << "a batch of the job's log came after its final status";
  expect_in_order(run.err(), {"Grace period expired, forcing shutdown.\n", "Job late failed (exit_code: 1)\n",
                              "Runner stopped.\n"});
}

// Whatever a host job leaves running ends with it, however it hid: in the
// background, in a session of its own, twice forked, with TERM and HUP
// ignored, or past the job's time-out. The job's marker is its own.
TEST(RunnerStart, AJobsProcessesEndWithIt) {
  Runner r;
  struct Case {
    std::string id;
    std::string leave;  // starts the leftover, whose pid lands in $LEFT
    std::uint64_t timeout = 600;
  };
  const std::string quiet = " >/dev/null 2>&1 </dev/null";
  const std::vector<Case> cases = {
      {"bg", "sleep 300" + quiet + " & echo $! > \"$LEFT\""},
      {"setsid", "setsid sleep 300" + quiet + " & echo $! > \"$LEFT\""},
      {"double", "setsid sh -c 'sleep 300 & echo $! > \"$LEFT\"'" + quiet + " &"},
      {"nohup", "nohup sh -c 'trap \"\" TERM HUP; exec sleep 300'" + quiet + " & echo $! > \"$LEFT\""},
      {"timeout", "setsid sleep 300" + quiet + " & echo $! > \"$LEFT\"; sleep 300", 1},
  };
  for (const Case& c : cases) {
    const std::string left = (r.env.home() / ("left-" + c.id)).string();
    r.api.queue_job(json{{"id", c.id},
                         {"command", c.leave + "\nwhile [ ! -s \"$LEFT\" ]; do sleep 0.05; done" +
                                         (c.timeout == 1 ? "; sleep 300" : "")},
                         {"env", {{"LEFT", left}}},
                         {"timeout_seconds", c.timeout}});
  }
  r.api.queue_job(json{{"id", "mk1"}, {"command", "echo \"$QUARN_JOB_MARKER\""}, {"env", {{"QUARN_JOB_MARKER", "mine"}}}});
  r.api.queue_job(json{{"id", "mk2"}, {"command", "echo \"$QUARN_JOB_MARKER\""}});
  BackgroundRun run(r.env, r.start());
  ASSERT_TRUE(run.wait_for_err("Job mk2 passed", 60s)) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int pid = pid_in(r.env.home() / ("left-" + c.id));
    ASSERT_GT(pid, 0) << run.err();
    EXPECT_TRUE(gone(pid)) << "the job's process " << pid << " outlived the job";
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(r.api.statuses("timeout"), (std::vector<std::string>{kRunning, R"({"exit_code":1,"status":"failed"})"}));
  const auto first = r.api.log_lines("mk1");
  const auto second = r.api.log_lines("mk2");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], "mine");
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(first[0].size(), second[0].size());
  EXPECT_EQ(first[0].substr(0, 18), second[0].substr(0, 18));  // the runner's prefix, then a random part
}

// One runner per work directory: a second one fails before it contacts its
// server; the lock goes with the process, however it ends.
TEST(RunnerStart, OneRunnerPerWorkDirectory) {
  Runner r(0);
  const std::string work = (r.env.home() / "work").string();
  FakeRunnerApi other;
  std::ofstream(r.env.home() / "other.json") << other.config_text(0, 30000, work);
  const std::vector<std::string> start_other = {"runner", "start", "--config", "other.json"};
  {
    BackgroundRun run(r.env, r.start());
    ASSERT_TRUE(run.wait_for_err("Connected. Runner 'box' ready.\n")) << run.err();
    const CliResult res = r.env.run(start_other);
    EXPECT_EQ(res.status, 1) << res;
    EXPECT_EQ(res.err, "Error: the work directory " + work + " is in use by another runner\n");
    EXPECT_EQ(other.forge().request_count(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
  }
  BackgroundRun run(r.env, start_other);
  ASSERT_TRUE(run.wait_for_err("Connected. Runner 'box' ready.\n")) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
}

// A runner killed in the middle of a job leaves the job running; the next
// start with the same identity and work directory ends what it left, and a
// runner of another work directory leaves it alone.
TEST(RunnerStart, ARestartEndsTheProcessesOfAKilledRunnersJobs) {
  Runner r;
  const std::string left = (r.env.home() / "left").string();
  r.api.queue_job(json{{"id", "k1"},
                       {"command", "setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > '" + left + "'; sleep 300"}});
  {
    BackgroundRun run(r.env, r.start());
    ASSERT_TRUE(run.wait_for_err("Executing (bare)")) << run.err();
    ASSERT_TRUE(wait_until([&] { return pid_in(left) != 0; })) << run.err();
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
  }
  const int pid = pid_in(left);
  ASSERT_TRUE(alive(pid));
  std::ofstream(r.env.home() / "elsewhere.json")
      << r.api.config_text(0, 30000, (r.env.home() / "work-elsewhere").string());
  {
    BackgroundRun run(r.env, {"runner", "start", "--config", "elsewhere.json"});
    ASSERT_TRUE(run.wait_for_err("Connected. Runner 'box' ready.\n")) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_FALSE(has(run.err(), "Removed")) << run.err();
  }
  EXPECT_TRUE(alive(pid));
  std::ofstream(r.env.home() / "rc.json") << r.api.config_text(0, 30000, (r.env.home() / "work").string());
  BackgroundRun run(r.env, r.start());
  ASSERT_TRUE(run.wait_for_err("Connected. Runner 'box' ready.\n")) << run.err();
  // The job's shell, its sleep and the process it hid in a session of its own
  // before the runner connects; the job's scratch folder while it runs.
  EXPECT_TRUE(run.wait_for_err("Removed leftovers of an earlier run: 1 folder(s)\n")) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.err().rfind("Removed leftovers of an earlier run: 3 process(es)\nConnecting to ", 0), 0u)
      << run.err();
  EXPECT_TRUE(gone(pid));
}

TEST(RunnerStart, ClaimBackOffAndPollErrors) {
  std::mutex m;  // these outlive the server's handlers
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  Runner r;
  r.api.on_empty_claim([&](const Request&) {
    std::lock_guard<std::mutex> lock(m);
    arrivals.push_back(std::chrono::steady_clock::now());
    return arrivals.size() == 1 ? Reply::empty(204) : Reply::text(500, "boom");
  });
  BackgroundRun run(r.env, r.start());
  ASSERT_TRUE(run.wait_for_err("[slot 1] Poll error: claim failed (500): boom\n[slot 1] Poll error:", 40s))
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);  // the back-off sleep ends at once
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(arrivals.size(), 3u);
  // Never sooner than the back-off: 5 s, then 10 s.
  EXPECT_GE(arrivals[1] - arrivals[0], 5s);
  EXPECT_GE(arrivals[2] - arrivals[1], 10s);
  EXPECT_FALSE(has(run.err(), "Grace period expired"));
}

// Memory that runs out in one slot ends the run as a shutdown does, but at
// once: the job in flight in the other slot is stopped and reported failed,
// nothing it started is left, and the runner ends with the error. The runner
// runs under a data limit (without sanitizers, as in the memory-limit tests).
TEST(RunnerStart, MemoryThatRunsOutStopsEveryJobAndEndsTheRun) {
  Runner r(2);
  const std::filesystem::path pid_file = r.env.home() / "busy.pid";
  r.api.queue_job(json{{"id", "busy"}, {"command", "echo $$ > '" + pid_file.string() + "'; exec sleep 300"}});
  // Once that job runs, the other slot's claim brings one far larger than the
  // memory the runner has left.
  const std::string huge = R"({"job":{"id":"huge","command":")" + std::string(60 << 20, 'x') + R"("}})";
  r.api.on_empty_claim([&](const Request&) {
    for (int i = 0; i < 2000 && pid_in(pid_file) == 0; ++i) std::this_thread::sleep_for(10ms);
    return Reply::json(200, huge);
  });
  // Room for the runner, its threads and the job; not for that claim.
  BackgroundRun run(r.env, BackgroundRun::Program{{"/usr/bin/prlimit", "--data=150000000", "--stack=8388608", "--",
                                                   QUARN_UNSANITIZED_BINARY, "runner", "start", "--config",
                                                   "rc.json"}});
  EXPECT_EQ(run.wait(), 1);
  const std::string err = run.err();
  expect_in_order(err, {"Claimed job busy\n", "Job busy failed (exit_code: 1)\n", "Error: out of memory\n"});
  EXPECT_TRUE(err.ends_with("Error: out of memory\n")) << err;
  EXPECT_FALSE(has(err, "Waiting for active jobs")) << err;
  EXPECT_EQ(r.api.statuses("busy"), (std::vector<std::string>{kRunning, R"({"exit_code":1,"status":"failed"})"}));
  const auto lines = r.api.log_lines("busy");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Job stopped: the runner shut down");
  const int pid = pid_in(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid)) << "the job's process outlived the runner";
  if (alive(pid)) ::kill(pid, SIGKILL);
}

// A claim is read within a few times its size: one whose env holds a 60 MiB
// value is read, decoded and handed to the job's process under a data limit
// of 250 MB, room for the runner and three copies of the value, not seven.
// No system starts a process with such a variable, so the job fails as a job
// that cannot start does.
TEST(RunnerStart, AClaimIsReadWithinAFewTimesItsSize) {
  Runner r;
  r.api.queue_job(json{{"id", "large"}, {"command", "true"}, {"env", {{"LARGE", std::string(60 << 20, 'v')}}}});
  BackgroundRun run(r.env, BackgroundRun::Program{{"/usr/bin/prlimit", "--data=250000000", "--stack=8388608", "--",
                                                   QUARN_UNSANITIZED_BINARY, "runner", "start", "--once",
                                                   "--config", "rc.json"}});
  // The test's forge writes 60 MiB of JSON: seconds, and minutes on a loaded machine.
  EXPECT_EQ(run.wait(std::chrono::seconds(240)), 0) << run.err();
  EXPECT_FALSE(has(run.err(), "out of memory")) << run.err();
  EXPECT_TRUE(has(run.err(), "Job execution error: Argument list too long (os error 7)\nJob large failed (exit_code: 1)\n"))
      << run.err();
  EXPECT_EQ(r.api.statuses("large"), (std::vector<std::string>{kRunning, R"({"exit_code":1,"status":"failed"})"})) << run.err();
}

}  // namespace
}  // namespace quarn
