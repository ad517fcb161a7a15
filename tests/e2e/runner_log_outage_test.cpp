// `quarn runner start` and its job's log route. A route that works, or fails
// for a while, gets every line of a job however fast it prints and ends. One
// that keeps failing, or trickles its reply, never holds the job: a job that
// exits 0 is reported passed, and its final status comes within its end, the
// last flush's 60 s and one request's 30 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "runner/log_reporter.hpp"
#include "support/runner_api.hpp"
#include "support/wait.hpp"

namespace quarn {
namespace {

using namespace test;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kLogs = "/api/v1/runners/jobs/j1/logs";

// The sum of the counts of stderr's lines "{start}{n} ...", and how many there are.
std::pair<std::size_t, std::size_t> told(const std::string& err, const std::string& start) {
  std::size_t sum = 0, lines = 0;
  for (const std::string& line : runner::split_log_lines(err)) {
    if (!line.starts_with(start)) continue;
    ++lines;
    sum += std::stoul(line.substr(start.size()));
  }
  return {sum, lines};
}

// A reply that goes on for 200 s: `first`, then `again` every 5 s.
Reply trickled(const std::string& first, const std::string& again) {
  std::vector<std::string> pieces(40, again);
  pieces.front() = first;
  return Reply::raw_pieces(std::move(pieces), 5s);
}

// 6,000 lines of 100 bytes, more than the pipe holds, then a file after them,
// then exit 0; 25 s to do it. The three runs go side by side.
TEST(RunnerLogOutage, AJobThatExitsZeroPassesWhateverTheLogRouteDoes) {
  enum class Route { unavailable, too_large, silent, header_lines, interim };
  struct Case {
    std::string name;
    Route route;
  };
  const std::vector<Case> cases = {{"503 for ever", Route::unavailable},
                                   {"413 to every body", Route::too_large},
                                   {"no answer", Route::silent},
                                   {"a status line, then a header line every 5 s", Route::header_lines},
                                   {"a 102 every 5 s", Route::interim}};
  const std::string command =
      "awk 'BEGIN { for (i = 1; i <= 6000; i++) printf \"L%05d %093d\\n\", i, 0 }'; echo done > \"$HOME/after\"; "
      "exit 0";
  struct Run {
    CliEnv env;
    FakeRunnerApi api;  // stops before the home goes
    std::optional<BackgroundRun> process;
  };
  std::vector<std::unique_ptr<Run>> runs;
  const auto start = Clock::now();
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    std::ofstream(run->env.home() / "rc.json") << run->api.config_text(1, 30000, (run->env.home() / "work").string());
    run->api.queue_job(json{{"id", "j1"}, {"command", command}, {"timeout_seconds", 25}});
    FakeForge& forge = run->api.forge();
    switch (c.route) {
      case Route::unavailable:
        forge.on("POST", kLogs, Reply::text(503, "down"));
        break;
      case Route::too_large:
        forge.on("POST", kLogs, Reply::text(413, "too large"));
        break;
      case Route::silent:
        forge.on("POST", kLogs, [&forge](const Request&) {
          while (!forge.stopping()) std::this_thread::sleep_for(20ms);
          return Reply::empty(204);
        });
        break;
      case Route::header_lines:
        forge.on("POST", kLogs, trickled("HTTP/1.1 200 OK\r\n", "X-Wait: 1\r\n"));
        break;
      case Route::interim:
        forge.on("POST", kLogs, trickled("HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n"));
        break;
    }
    run->process.emplace(run->env, std::vector<std::string>{"runner", "start", "--config", "rc.json", "--once"});
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    SCOPED_TRACE(c.name);
    // The job's end: the file written after its prints, long before its time-out.
    const std::filesystem::path after = run.env.home() / "after";
    wait_until([&] { return std::filesystem::exists(after); },
               std::chrono::duration_cast<std::chrono::milliseconds>(start + 60s - Clock::now()));
    ASSERT_TRUE(std::filesystem::exists(after)) << run.process->err().substr(0, 4000);
    std::vector<std::string> statuses;
    wait_until([&] { return (statuses = run.api.statuses("j1")).size() >= 2; }, 100s);
    ASSERT_EQ(statuses.size(), 2u) << "no final status in time\n" << run.process->err().substr(0, 4000);
    const auto final_status = Clock::now();
    EXPECT_EQ(statuses[1], kPassed);
    EXPECT_EQ(run.process->wait(30s), 0);
    const std::string err = run.process->err();
    EXPECT_TRUE(has(err, "Job j1 passed")) << err.substr(0, 4000);
    if (c.route == Route::too_large) {
      // Every line refused, told of at most once a second, not line by line.
      const auto [dropped, lines] = told(err, "log upload refused (413 Payload Too Large), dropping ");
      EXPECT_EQ(dropped, 6000u) << err.substr(0, 4000);
      EXPECT_LE(lines, 2 + static_cast<std::size_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(final_status - start).count()))
          << err.substr(0, 4000);
    } else {
      // Nothing delivered, nothing dropped before the last flush.
      EXPECT_TRUE(has(err, "log upload timed out, dropping 6000 lines\n")) << err.substr(0, 4000);
      EXPECT_FALSE(has(err, "oldest lines")) << err.substr(0, 4000);
    }
  }
}

// A bare job that prints N numbered lines as fast as it can and exits 0,
// against a log route that works at once, works slowly, or fails for a
// while: every line arrives, once, in order, and none is told of as dropped.
// The rows go side by side, one of them with the runner as an unprivileged
// user when there is one.
TEST(RunnerLogOutage, ARouteThatWorksOrRecoversGetsEveryLine) {
  enum class Route { at_once, slow, one_503, outage };
  struct Case {
    std::string name;
    Route route;
    int lines;
    bool unprivileged = false;
  };
  const std::vector<Case> cases = {{"200 at once", Route::at_once, 15000},
                                   {"200 at once", Route::at_once, 100000},
                                   {"200 after 0.8 s", Route::slow, 30000},
                                   {"503 once, then 200", Route::one_503, 100000},
                                   {"503 for the first 10 s, then 200", Route::outage, 100000},
                                   {"503 once, then 200, unprivileged", Route::one_503, 100000, true}};
  const std::optional<RunnerUser> user = unprivileged_runner_user();
  struct Run {
    CliEnv env;
    std::mutex m;
    std::vector<std::string> accepted;
    std::optional<Clock::time_point> first;
    int answered = 0;
    FakeRunnerApi api;  // stops before the home goes and before what its handler uses
    std::optional<BackgroundRun> process;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    if (c.unprivileged && !user) continue;
    auto run = std::make_unique<Run>();
    const std::filesystem::path work = run->env.home() / "work";
    std::ofstream(run->env.home() / "rc.json") << run->api.config_text(1, 30000, work.string());
    run->api.queue_job(
        json{{"id", "j1"}, {"command", "seq -f L%06g 1 " + std::to_string(c.lines) + "; exit 0"}});
    run->api.forge().on("POST", kLogs, [&c, &r = *run](const Request& request) {
      std::unique_lock<std::mutex> lock(r.m);
      const auto now = Clock::now();
      if (!r.first) r.first = now;
      const bool fail = (c.route == Route::one_503 && r.answered == 0) ||
                        (c.route == Route::outage && now - *r.first < 10s);
      ++r.answered;
      if (fail) return Reply::text(503, "down");
      if (c.route == Route::slow) {
        lock.unlock();
        std::this_thread::sleep_for(800ms);
        lock.lock();
      }
      const json batch = json::parse(request.body);
      for (const auto& line : batch.at("lines")) r.accepted.push_back(line.get<std::string>());
      return Reply::empty(204);
    });
    std::vector<std::string> argv;
    if (c.unprivileged) {
      std::filesystem::create_directories(work);
      chown_tree(run->env.home(), user->uid, user->gid);
      argv = user->prefix;
    }
    argv.insert(argv.end(), {QUARN_BINARY, "runner", "start", "--config", "rc.json", "--once"});
    run->process.emplace(run->env, BackgroundRun::Program{argv});
    runs.push_back(std::move(run));
  }
  std::size_t i = 0;
  for (const Case& c : cases) {
    if (c.unprivileged && !user) continue;
    Run& run = *runs[i++];
    SCOPED_TRACE(c.name + ", " + std::to_string(c.lines) + " lines");
    EXPECT_EQ(run.process->wait(120s), 0);
    const std::string err = run.process->err();
    EXPECT_EQ(run.api.statuses("j1"), (std::vector<std::string>{kRunning, kPassed})) << err.substr(0, 4000);
    EXPECT_FALSE(has(err, "dropping")) << err.substr(0, 4000);
    std::lock_guard<std::mutex> lock(run.m);
    std::size_t wrong = 0;
    for (std::size_t n = 0; n < run.accepted.size(); ++n) {
      char expected[32];
      std::snprintf(expected, sizeof expected, "L%06zu", n + 1);
      if (run.accepted[n] != expected && wrong++ == 0) ADD_FAILURE() << "line " << n << ": " << run.accepted[n];
    }
    EXPECT_EQ(run.accepted.size(), static_cast<std::size_t>(c.lines));
    EXPECT_EQ(wrong, 0u);
  }
}

// The runner's work directory on a full disk: the runner runs under a file
// size limit of 16 KiB with SIGXFSZ ignored, so every write of its log spool
// fails (EFBIG, as a full disk gives ENOSPC), while its configuration, the
// job's folders and its own few lines fit. A bare job prints 100,000 lines as
// fast as it can and exits 0. A route that answers 200, at once or after
// 0.3 s, gets every line, once, in order, and none is told of as dropped.
// Against a route that answers 503 for ever the job is passed, its final
// status comes within the last flush's bound (60 s) of the job's end (its
// last act makes a file the test waits for, so a loaded machine's slow job
// does not count), and each line is told of as dropped once, as the
// upload's doing. The rows go side by side.
TEST(RunnerLogOutage, AFullDiskLosesNoLineThatTheRouteTakes) {
  enum class Route { at_once, slow, unavailable };
  struct Case {
    std::string name;
    Route route;
  };
  const std::vector<Case> cases = {
      {"200 at once", Route::at_once}, {"200 after 0.3 s", Route::slow}, {"503 for ever", Route::unavailable}};
  constexpr std::size_t kLines = 100000;
  struct Run {
    CliEnv env;
    std::mutex m;
    std::vector<std::string> accepted;
    FakeRunnerApi api;  // stops before the home goes and before what its handler uses
    std::optional<BackgroundRun> process;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    std::ofstream(run->env.home() / "rc.json") << run->api.config_text(1, 30000, (run->env.home() / "work").string());
    run->api.queue_job(json{{"id", "j1"},
                            {"command", "seq -f L%06g 1 " + std::to_string(kLines) + "; : > '" +
                                            (run->env.home() / "job-ended").string() + "'; exit 0"}});
    run->api.forge().on("POST", kLogs, [&c, &r = *run](const Request& request) {
      if (c.route == Route::unavailable) return Reply::text(503, "down");
      if (c.route == Route::slow) std::this_thread::sleep_for(300ms);
      const json batch = json::parse(request.body);
      std::lock_guard<std::mutex> lock(r.m);
      for (const auto& line : batch.at("lines")) r.accepted.push_back(line.get<std::string>());
      return Reply::empty(204);
    });
    run->process.emplace(run->env, BackgroundRun::Program{{"/bin/sh", "-c",
                                                           "trap '' XFSZ; exec prlimit --fsize=16384 \"$@\"", "sh",
                                                           QUARN_BINARY, "runner", "start", "--config", "rc.json",
                                                           "--once"}});
    runs.push_back(std::move(run));
  }
  // When each job ended, as seen by looking at all of them together.
  std::vector<std::optional<Clock::time_point>> ended(cases.size());
  wait_until(
      [&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          if (!ended[i] && std::filesystem::exists(runs[i]->env.home() / "job-ended")) ended[i] = Clock::now();
        }
        return std::all_of(ended.begin(), ended.end(), [](const auto& t) { return t.has_value(); });
      },
      170s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ended[i].has_value()) << "the job did not end\n" << run.process->err().substr(0, 4000);
    std::vector<std::string> statuses;
    wait_until([&] { return (statuses = run.api.statuses("j1")).size() >= 2; },
               std::chrono::duration_cast<std::chrono::milliseconds>(*ended[i] + 90s - Clock::now()));
    ASSERT_EQ(statuses, (std::vector<std::string>{kRunning, kPassed}))
        << "no final status in time\n" << run.process->err().substr(0, 4000);
    EXPECT_EQ(run.process->wait(30s), 0);
    const std::string err = run.process->err();
    if (c.route != Route::unavailable) {
      EXPECT_FALSE(has(err, "dropping")) << err.substr(0, 4000);
      std::lock_guard<std::mutex> lock(run.m);
      std::size_t wrong = 0;
      for (std::size_t n = 0; n < run.accepted.size(); ++n) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "L%06zu", n + 1);
        if (run.accepted[n] != expected && wrong++ == 0) ADD_FAILURE() << "line " << n << ": " << run.accepted[n];
      }
      EXPECT_EQ(run.accepted.size(), kLines);
      EXPECT_EQ(wrong, 0u);
    } else {
      // The spool was tried and failed for the size limit, told of once.
      const std::string failed = "log spool failed: " + os_error_text(EFBIG) + ", lines wait in memory\n";
      EXPECT_TRUE(has(err, failed)) << err.substr(0, 4000);
      EXPECT_EQ(err.find(failed), err.rfind(failed)) << err.substr(0, 4000);
      const std::size_t failing = told(err, "log upload failing, dropping ").first;
      const std::size_t timed_out = told(err, "log upload timed out, dropping ").first;
      EXPECT_GT(failing, 0u) << err.substr(0, 4000);
      EXPECT_EQ(failing + timed_out, kLines) << err.substr(0, 4000);
      EXPECT_FALSE(has(err, "log spool failing")) << err.substr(0, 4000);
    }
  }
}

}  // namespace
}  // namespace quarn
