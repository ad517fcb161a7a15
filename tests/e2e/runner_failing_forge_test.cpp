// `quarn runner start` and `configure` against a forge that refuses, stalls or
// answers too much: the job log still gets through, in order and once, the
// runner reads no more than it needs, and a shutdown ends in bounded time.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/runner_api.hpp"

namespace quarn {
namespace {

using namespace test;
using nlohmann::json;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kLogs = "/api/v1/runners/jobs/j1/logs";

Lines lines_of(const Request& r) { return json::parse(r.body).at("lines").get<Lines>(); }

// A runner configured for the fake API, with one job "j1" queued when given.
struct Runner {
  std::mutex mutex;  // before api: its handler threads use these
  int beats = 0;
  FakeRunnerApi api;
  CliEnv env;
  explicit Runner(const std::string& command = "") {
    std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, (env.home() / "work").string());
    if (!command.empty()) api.queue_job(json{{"id", "j1"}, {"command", command}});
  }
  std::vector<std::string> start(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"runner", "start", "--config", "rc.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // A reply that never comes (until the fake forge goes).
  Reply never(const Request&) {
    while (!api.forge().stopping()) std::this_thread::sleep_for(20ms);
    return Reply::empty(204);
  }
  // The first heartbeat (at start) is answered, no later one.
  void hang_heartbeats_after_the_first() {
    api.forge().on("POST", "/api/v1/runners/r-1/heartbeat", [this](const Request& r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (++beats == 1) return Reply::empty(204);
      }
      return never(r);
    });
  }
};

// What the log route stored, under a lock (its handler runs on server threads).
struct Stored {
  std::mutex m;
  std::vector<Lines> batches;
  void add(const Lines& b) {
    std::lock_guard<std::mutex> lock(m);
    batches.push_back(b);
  }
  Lines lines() {
    std::lock_guard<std::mutex> lock(m);
    Lines out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

TEST(RunnerFailingForge, ARefusedBatchIsDroppedAndTheLinesAfterItGoOn) {
  Stored stored;  // outlives the server's handlers
  // "good" is printed once the batch with "bad" has been refused.
  Runner s("echo bad; while [ ! -e \"$HOME/refused\" ]; do sleep 0.05; done; echo good");
  s.api.forge().on("POST", kLogs, [&, refused = s.env.home() / "refused"](const Request& r) {
    const Lines batch = lines_of(r);
    if (std::find(batch.begin(), batch.end(), "bad") != batch.end()) {
      std::ofstream{refused};
      return Reply::text(422, "no");
    }
    stored.add(batch);
    return Reply::empty(204);
  });
  const CliResult res = s.env.run(s.start({"--once"}));
  EXPECT_EQ(res.status, 0) << res;
  EXPECT_TRUE(has(res.err, "log upload refused (422 Unprocessable Entity), dropping 1 lines\n")) << res.err;
  EXPECT_EQ(stored.lines(), Lines{"good"});
  EXPECT_EQ(s.api.statuses("j1").back(), kPassed);
}

// An outage in which the forge stores each batch but its reply is lost, then
// a proxy that refuses bodies over 64 KiB: the batch in hand is the only one
// sent again (whole, or in halves when it is itself over 64 KiB, which
// depends on how much the job printed before the first flush), the backlog
// follows in bodies the proxy takes, every line once.
TEST(RunnerFailingForge, AfterAnOutageTheBacklogArrivesOnce) {
  Stored stored;  // these outlive the server's handlers
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> first;
  Runner s("awk 'BEGIN { for (i = 1; i <= 2001; i++) printf \"line %04d %090d\\n\", i, 0 }'");
  s.api.forge().on("POST", kLogs, [&](const Request& r) {
    bool outage;
    {
      std::lock_guard<std::mutex> lock(m);
      if (!first) first = std::chrono::steady_clock::now();
      outage = std::chrono::steady_clock::now() - *first < 3s;
    }
    if (!outage && r.body.size() > (64 << 10)) return Reply::text(413, "too large");
    stored.add(lines_of(r));
    return outage ? Reply::dropped() : Reply::empty(204);
  });
  const CliResult res = s.env.run(s.start({"--once"}), RunOptions().with_timeout(60s));
  EXPECT_EQ(res.status, 0) << res;
  EXPECT_FALSE(has(res.err, "dropping")) << res.err;
  EXPECT_EQ(s.api.statuses("j1").back(), kPassed);

  std::lock_guard<std::mutex> lock(stored.m);
  ASSERT_FALSE(stored.batches.empty());
  const Lines& held = stored.batches.front();
  const auto of_held = [&held](const Lines& b) {
    return std::search(held.begin(), held.end(), b.begin(), b.end()) != held.end();
  };
  Lines seen;
  std::size_t resent = 0;
  for (const Lines& b : stored.batches) {
    if (of_held(b) && !seen.empty()) {
      ++resent;
      continue;
    }
    seen.insert(seen.end(), b.begin(), b.end());
  }
  EXPECT_GT(resent, 0u);  // the outage did hit the batch in hand
  ASSERT_EQ(seen.size(), 2001u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "line %04zu ", i + 1);
    ASSERT_TRUE(seen[i].starts_with(expected)) << i << ": " << seen[i];
  }
}

// Whatever the log route answers (5xx for ever, a redirect the runner does
// not follow, 413 to every body), the job's time-out holds and its final
// status reaches the forge within the time-out, the last flush's 60 s and one
// request's 30 s. The three runs go side by side. (A job that passes is
// reported passed: see runner_log_outage_test.cpp.)
TEST(RunnerFailingForge, NoAnswerOfTheLogRouteHoldsTheFinalStatus) {
  struct Case {
    std::string name;
    Reply reply;
    std::string err_line;  // on the runner's standard error
    std::optional<std::string> final_status = std::nullopt;
  };
  const std::vector<Case> cases = {
      // Nothing is delivered: the job runs on at its own speed, and the last
      // flush drops every line it printed.
      {"503 for ever", Reply::text(503, "down"), "log upload timed out, dropping 6000 lines\n",
       R"({"exit_code":0,"status":"passed"})"},
      {"302 elsewhere", Reply::empty(302).with_header("Location", "http://127.0.0.1:1/x"),
       "log upload refused (302 Found), dropping "},
      {"413 to every body", Reply::text(413, "too large"),
       "log upload refused (413 Payload Too Large), dropping "},
  };
  constexpr auto kTimeOut = 10s;
  struct Run {
    Runner runner;
    std::optional<BackgroundRun> process;
  };
  std::vector<std::unique_ptr<Run>> runs;
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    run->runner.api.queue_job(json{{"id", "j1"}, {"command", "seq -f L%05g 1 6000"}, {"timeout_seconds", 10}});
    run->runner.api.forge().on("POST", kLogs, c.reply);
    run->process.emplace(run->runner.env, run->runner.start({"--once"}));
    runs.push_back(std::move(run));
  }
  const auto deadline = start + kTimeOut + 90s;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    SCOPED_TRACE(c.name);
    Lines statuses;
    while ((statuses = run.runner.api.statuses("j1")).size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(statuses.size(), 2u) << "no final status in time\n" << run.process->err().substr(0, 4000);
    if (c.final_status) {
      EXPECT_EQ(statuses[1], *c.final_status);
    }
    EXPECT_EQ(run.process->wait(30s), 0);
    const std::string err = run.process->err();
    EXPECT_TRUE(has(err, c.err_line)) << err.substr(0, 4000);
  }
}

// A line without end goes out in pieces, never more than 1 MiB of them in one body.
TEST(RunnerFailingForge, ALongLineGoesOutInBodiesOfOneMebibyte) {
  Runner s("head -c 5242880 /dev/zero | tr '\\0' x");
  const CliResult res = s.env.run(s.start({"--once"}));
  EXPECT_EQ(res.status, 0) << res;
  std::string joined;
  for (const Request& r : s.api.forge().requests()) {
    if (r.path() != kLogs) continue;
    EXPECT_LE(r.body.size(), (1u << 20) + 64u);
    for (const auto& line : lines_of(r)) joined += line;
  }
  EXPECT_EQ(joined, std::string(5242880, 'x'));
}

TEST(RunnerFailingForge, ARegistrationErrorShowsItsFirst16KiB) {
  FakeForge forge;
  forge.on("POST", "/api/v1/runners/register", Reply::text(409, std::string(100000, 'e')));
  CliEnv env;
  const CliResult res =
      env.run({"runner", "configure", "--url", forge.url(), "--token", "t", "--config", "rc.json"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err, "Error: registration failed: " + std::string(16384, 'e') + "\u2026 (83616 more bytes)\n");
}

// A claim reply too large to read, and a long claim error: both are poll errors
// of a bounded size.
TEST(RunnerFailingForge, ClaimRepliesAreReadOnlySoFar) {
  std::mutex m;  // these outlive the server's handlers
  int claims = 0;
  const std::string pad((64 << 20) + 10, 'p');
  Runner s;
  s.api.on_empty_claim([&](const Request&) {
    std::lock_guard<std::mutex> lock(m);
    if (++claims == 1) return Reply::json(200, R"({"job":{"id":"j","command":"true","pad":")" + pad + "\"}}");
    return Reply::text(500, std::string(20000, 'b'));
  });
  BackgroundRun run(s.env, s.start());
  const std::string second = "[slot 1] Poll error: claim failed (500): " + std::string(16384, 'b') +
                             "\u2026 (3616 more bytes)\n";
  ASSERT_TRUE(run.wait_for_err(second, 60s)) << run.err().substr(0, 2000);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(has(run.err(), "[slot 1] Poll error: HTTP error: the server's reply is larger than 64 MiB\n" + second))
      << run.err().substr(0, 2000);
}

// A server may quote the runner's Authorization header back, as it is, as a
// JSON string spells it or as a URL does: the runner's lines show the
// runner's token as "[hidden]".
TEST(RunnerFailingForge, TheRunnersTokenIsHiddenInItsLines) {
  const std::string token = "runner-tok-0123456789";
  Runner s;
  std::string config = s.api.config_text(1, 30000, (s.env.home() / "work").string());
  config.replace(config.find("\"rtok\""), 6, "\"" + token + "\"");
  std::ofstream(s.env.home() / "rc.json") << config;
  s.api.on_empty_claim([token](const Request&) {
    return Reply::text(500, "Bearer " + token + " unknown; runner\\u002dtok-0123456789; ?t=runner%2Dtok%2d0123456789");
  });
  BackgroundRun run(s.env, s.start());
  const std::string line =
      "[slot 1] Poll error: claim failed (500): Bearer [hidden] unknown; [hidden]; ?t=[hidden]\n";
  ASSERT_TRUE(run.wait_for_err(line, 30s)) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_FALSE(has(run.err(), "0123456789")) << run.err();
}

// A heartbeat reply whose body never ends: nobody reads it, so the runner goes on.
TEST(RunnerFailingForge, AnEndlessHeartbeatReplyDoesNotHoldTheRunner) {
  Runner s;
  Reply endless = Reply::chunked(200, "text/plain", {std::string(4096, 'h')}, 5ms);
  endless.repeat = true;
  s.api.forge().on("POST", "/api/v1/runners/r-1/heartbeat", endless);
  BackgroundRun run(s.env, s.start());
  ASSERT_TRUE(run.wait_for_err("Connected. Runner 'box' ready.\n", 20s)) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(run.err().ends_with("Runner stopped.\n")) << run.err();
}

// An idle runner whose heartbeats hang after the first: SIGTERM ends it
// within the 5 s its last heartbeat gets.
TEST(RunnerFailingForge, AnIdleRunnerWithAHangingHeartbeatStopsAtOnce) {
  Runner s;
  s.hang_heartbeats_after_the_first();
  BackgroundRun run(s.env, s.start());
  ASSERT_TRUE(run.wait_for_err("Connected. Runner 'box' ready.\n")) << run.err();
  ASSERT_TRUE(s.api.forge().wait_for_requests(3));  // the task's beat and the first claim are under way
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(20s), 0);
  EXPECT_TRUE(run.err().ends_with("Runner stopped.\n")) << run.err();
}

// A job status route that never answers and heartbeats that hang: after the
// grace period every report gets 5 s, so the runner ends within the grace
// period and 30 s.
TEST(RunnerFailingForge, ReportsThatNeverAnswerCannotHoldTheShutdown) {
  Runner s("sleep 300");
  s.api.forge().on("PATCH", "/api/v1/runners/jobs/j1/status", [&](const Request& r) { return s.never(r); });
  s.hang_heartbeats_after_the_first();
  BackgroundRun run(s.env, with_grace_period(2s, s.start()));
  ASSERT_TRUE(run.wait_for_err("Claimed job j1")) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(60s), 0);
  const std::string err = run.err();
  expect_in_order(err, {"Grace period expired, forcing shutdown.\n", "Job j1 failed (exit_code: 1)\n",
                        "Runner stopped.\n"});
  const Lines statuses = s.api.statuses("j1");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), R"({"exit_code":1,"status":"failed"})"), statuses.end());
}

}  // namespace
}  // namespace quarn
