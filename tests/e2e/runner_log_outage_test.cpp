// `quarn runner start` with a log route that keeps failing: the job runs at
// its own speed, one that exits 0 is reported passed, and its final status
// comes within its end, the last flush's 60 s and one request's 30 s.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// 6,000 lines of 100 bytes, more than the pipe holds, then a file after them,
// then exit 0; 25 s to do it. The three runs go side by side.
TEST(RunnerLogOutage, AJobThatExitsZeroPassesWhateverTheLogRouteDoes) {
  enum class Route { unavailable, too_large, silent };
  struct Case {
    std::string name;
    Route route;
  };
  const std::vector<Case> cases = {
      {"503 for ever", Route::unavailable}, {"413 to every body", Route::too_large}, {"no answer", Route::silent}};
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

}  // namespace
}  // namespace quarn
