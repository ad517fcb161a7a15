// The runner's side of the fake forge, for end-to-end runs of `quarn runner
// start`: a queue of jobs handed out by the claim route, and every other
// runner route answered and recorded, plus a way to run quarn in the
// background and signal it.
//
//   FakeRunnerApi api;                                   // runner id "r-1", token "rtok"
//   api.queue_job(R"({"id":"j1","command":"echo hi"})"_json);
//   env.write ... api.config_text(/*parallel=*/1) ...
//   BackgroundRun run(env, {"runner", "start", "--once", "--config", "rc.json"});
//   int status = run.wait();                             // fails the test after the time-out
//   api.statuses("j1")  ->  {R"({"status":"running"})", R"({"exit_code":0,"status":"passed"})"}
//   api.log_lines("j1") ->  {"hi"}
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/cli.hpp"
#include "support/fake_forge.hpp"
#include "sync/latch.hpp"

namespace quarn::test {

// The statuses a job's reports carry, as the runner writes them.
inline const std::string kRunning = R"({"status":"running"})";
inline const std::string kPassed = R"({"exit_code":0,"status":"passed"})";
inline const std::string kFailed = R"({"exit_code":1,"status":"failed"})";

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The user a runner runs as in a test whose runner must not be root: the
// test's own, or nobody (through setpriv) when the tests run as root.
struct RunnerUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> prefix;  // what runs the runner as that user, if anything
};
// nullopt when the tests run as root and there is no nobody or no setpriv.
std::optional<RunnerUser> unprivileged_runner_user();
// Gives the tree to the user (no link followed).
void chown_tree(const std::filesystem::path& top, uid_t uid, gid_t gid);

class FakeRunnerApi {
 public:
  FakeRunnerApi();
  ~FakeRunnerApi();

  FakeForge& forge() { return forge_; }
  std::string url() const { return forge_.url(); }

  // Claims answer 200 {"job": …} with the queued jobs in order, then 204.
  void queue_job(nlohmann::json job);
  // Replaces the claim route's answer for what comes after the queue (204 by default).
  void on_empty_claim(FakeForge::Handler handler);
  // Claims are held (no reply) until release_claims(); then they go on as usual.
  void hold_claims();
  void release_claims();
  // Heartbeats answer this status (204 by default).
  void heartbeat_status(int status);

  // The runner configuration file's text for this server.
  std::string config_text(std::uint32_t parallel = 1, std::uint64_t heartbeat_ms = 30000,
                          const std::string& work_dir = "/nonexistent-work") const;

  // What arrived, by route.
  std::vector<std::string> statuses(const std::string& job_id) const;  // PATCH bodies, in order
  std::vector<std::string> log_lines(const std::string& job_id) const;  // every line of every batch
  std::size_t heartbeats() const;
  std::size_t claims() const;
  std::size_t deregistrations() const;

 private:
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> jobs_;
  FakeForge::Handler empty_claim_;
  bool holding_ = false;
  std::unique_ptr<sync::Latch> release_;
  int heartbeat_status_ = 204;
  // Last, so it is stopped first: its handler threads use every member above.
  FakeForge forge_;
};

// Each part occurs in the text, each after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts);

// quarn started in the background in the CliEnv's sealed environment, in a
// session of its own, its output going to files. Killed (its whole group) if
// still running when destroyed.
class BackgroundRun {
 public:
  BackgroundRun(const CliEnv& env, const std::vector<std::string>& args, const RunOptions& options = {});
  // Another program's command line (e.g. quarn under prlimit) run the same way.
  struct Program {
    std::vector<std::string> argv;
  };
  BackgroundRun(const CliEnv& env, Program program, const RunOptions& options = {});
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;  // to quarn itself, not its group
  // Waits for the exit; the exit status (128 + signal when killed). A run
  // still going after the time-out is killed and fails the test.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // True once standard error holds the text (false when the time passed first).
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The same for standard output.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// `quarn runner start` (ARGS as quarn takes them: "runner", "start", options)
// run by the test driver, with GRACE in place of the 30 s grace period: for
// the tests of a shutdown that would otherwise sit it out.
BackgroundRun::Program with_grace_period(std::chrono::milliseconds grace, const std::vector<std::string>& args);

}  // namespace quarn::test
