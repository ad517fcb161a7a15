// `quarn runner start` with what takes long: an artifact sent over a slow
// link, an artifact route that stalls, routes that trickle their replies, and
// a job of very many variables. A slow link is no failure, a stalled route
// costs one stall, a route that trickles is a stalled one, and a large
// environment is put together in time linear in its size, heeding a shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/runner_api.hpp"
#include "support/wait.hpp"

namespace quarn {
namespace {

using namespace test;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kArtifacts = "/api/v1/runners/jobs/j1/artifacts";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Runner {
  FakeRunnerApi api;
  CliEnv env;
  Runner() { std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, (env.home() / "work").string()); }
  std::vector<std::string> start() const { return {"runner", "start", "--once", "--config", "rc.json"}; }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits, up to the deadline, for the job's final status; the statuses seen.
std::vector<std::string> final_status(const FakeRunnerApi& api, Clock::time_point deadline) {
  std::vector<std::string> statuses;
  wait_until([&] { return (statuses = api.statuses("j1")).size() >= 2; },
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  return statuses;
}

// An artifact read by the forge at a fixed rate goes through however long it
// takes, as long as the forge keeps taking it: 45 MiB at 1 MiB/s, and 2 MiB at
// 32 KiB/s, which the runner's socket takes at once and then drains for over
// a minute. A forge that stops taking that body (after 512 KiB) has the
// upload cut 30 s after the stop (and what the sockets between them took
// after it), not sooner and not much later; the job goes on. The runs go side
// by side.
TEST(RunnerSlowRoutes, ASlowLinkCarriesAnArtifactAndOneThatStopsIsCut) {
  struct Case {
    std::string name;
    std::size_t size;
    double bytes_per_second;
    std::size_t stop_after;  // SIZE_MAX: the whole body is read
  };
  const std::vector<Case> cases = {
      {"45 MiB at 1 MiB/s", std::size_t{45} << 20, 1 << 20, SIZE_MAX},
      {"2 MiB at 32 KiB/s", std::size_t{2} << 20, 32 << 10, SIZE_MAX},
      {"2 MiB at 32 KiB/s, taken no further than 512 KiB", std::size_t{2} << 20, 32 << 10, std::size_t{512} << 10},
  };
  const std::string failed = "[artifacts] Failed to upload 'big': upload stalled: no progress for 30 s\n";
  struct Run {
    std::mutex mutex;  // before runner: its server threads use these
    std::optional<Clock::time_point> stopped;  // the forge stopped taking the body
    Runner runner;
    std::optional<BackgroundRun> process;
    std::optional<Clock::time_point> cut;  // the runner wrote that the upload failed
    int exit_status = -1;
    Clock::time_point ended{};
    std::thread watcher;
  };
  std::vector<std::unique_ptr<Run>> runs;
  const auto start = Clock::now();
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    Run& self = *run;
    FakeForge& forge = self.runner.api.forge();
    // A sparse file: nothing to write, zeros to send.
    self.runner.api.queue_job(json{{"id", "j1"},
                                   {"command", "truncate -s " + std::to_string(c.size) + " big.bin"},
                                   {"artifact_specs", json::array({{{"name", "big"}, {"path", "big.bin"}}})}});
    forge.on("POST", kArtifacts, Reply::json(201, "{}"));
    forge.pace_body("POST", kArtifacts, forge.slow_link(c.bytes_per_second, c.stop_after, [&self] {
      std::lock_guard<std::mutex> lock(self.mutex);
      self.stopped = Clock::now();
    }));
    self.process.emplace(self.runner.env, self.runner.start());
    self.watcher = std::thread([&self, &failed, stops = c.stop_after != SIZE_MAX] {
      // Well within ctest's limit of 120 s, so that a run that hangs fails here.
      if (stops && self.process->wait_for_err(failed, 100s)) self.cut = Clock::now();
      self.exit_status = self.process->wait(100s);
      self.ended = Clock::now();
    });
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) run->watcher.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Run& run = *runs[i];
    const std::string err = run.process->err();
    EXPECT_EQ(run.exit_status, 0) << err;
    EXPECT_EQ(run.runner.api.statuses("j1"), (std::vector<std::string>{kRunning, kPassed})) << err;
    if (c.stop_after == SIZE_MAX) {
      EXPECT_TRUE(has(err, "[artifacts] Uploaded 'big'\n")) << err;
      EXPECT_FALSE(has(err, "Failed to upload")) << err;
      std::optional<FormPart> file;
      for (const Request& req : run.runner.api.forge().requests()) {
        if (req.path() == kArtifacts) file = req.form_part("file");
      }
      EXPECT_TRUE(file.has_value());
      if (file) {
        EXPECT_EQ(file->content.size(), c.size);
      }
      // The upload did outlast what a limit on the whole request would allow.
      EXPECT_GT(run.ended - start, 30s);
    } else {
      std::lock_guard<std::mutex> lock(run.mutex);
      // Not cut while the forge still took the body.
      EXPECT_TRUE(run.stopped.has_value()) << err;
      EXPECT_TRUE(run.cut.has_value()) << err;
      EXPECT_FALSE(has(err, "Uploaded 'big'")) << err;
      if (!run.stopped || !run.cut) continue;
      std::printf("[measured] %s: upload cut %.1f s after the forge stopped taking it\n", c.name.c_str(),
                  seconds(*run.cut - *run.stopped));
      EXPECT_GT(*run.cut - *run.stopped, 20s);
      // 30 s, and room for a busy machine.
      EXPECT_LT(*run.cut - *run.stopped, 50s);
    }
  }
}

// A route that stalls (it stops reading a body, or it never answers) costs
// the job one stall: the files after it are not tried, one line counts them,
// and the final status arrives well within 90 s of the command's end,
// however many files were declared. The two runs go side by side.
TEST(RunnerSlowRoutes, AStalledArtifactRouteCostsOneStall) {
  struct Case {
    std::string name;
    std::string first_file_size;  // of the first file, which meets the stall
    bool stops_reading;           // else: reads the body and never answers
  };
  const std::vector<Case> cases = {
      // Larger than what the sockets between them hold.
      {"stops reading the body", "64M", true},
      {"never answers", "10", false},
  };
  struct Run {
    std::mutex mutex;  // before runner: its server threads use these
    std::size_t bodies = 0;  // uploads that began
    Runner runner;
    std::optional<BackgroundRun> process;
  };
  std::vector<std::unique_ptr<Run>> runs;
  const auto start = Clock::now();
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    Run& self = *run;
    FakeForge& forge = self.runner.api.forge();
    // Six files in two declarations: the first meets the stall, five are left out.
    self.runner.api.queue_job(json{
        {"id", "j1"},
        {"command", "mkdir out && truncate -s " + c.first_file_size + " out/a.txt && for f in b c d; do echo $f > out/$f.txt; done && "
                    "echo e > e.bin && echo f > f.bin"},
        {"artifact_specs", json::array({{{"name", "texts"}, {"path", "out/*.txt"}}, {{"name", "bins"}, {"path", "*.bin"}}})}});
    forge.pace_body("POST", kArtifacts, [&self, &forge, stops = c.stops_reading](std::size_t read) {
      {
        std::lock_guard<std::mutex> lock(self.mutex);
        if (read <= 65536) ++self.bodies;
      }
      if (!stops) return;
      while (!forge.stopping()) std::this_thread::sleep_for(20ms);
    });
    forge.on("POST", kArtifacts, [&forge](const Request&) {
      while (!forge.stopping()) std::this_thread::sleep_for(20ms);
      return Reply::json(201, "{}");
    });
    run->process.emplace(run->runner.env, run->runner.start());
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& run = *runs[i];
    const std::vector<std::string> statuses = final_status(run.runner.api, start + 90s);
    ASSERT_EQ(statuses, (std::vector<std::string>{kRunning, kPassed})) << run.process->err();
    EXPECT_EQ(run.process->wait(60s), 0);
    const std::string err = run.process->err();
    EXPECT_EQ(count(err, "[artifacts] Failed to upload"), 1u) << err;
    EXPECT_TRUE(has(err, "[artifacts] Failed to upload 'texts/out/a.txt': upload stalled: no progress for 30 s\n"))
        << err;
    EXPECT_TRUE(has(err, "[artifacts] Skipped the remaining uploads after a stalled one: 5 file(s) not uploaded\n"))
        << err;
    EXPECT_FALSE(has(err, "bytes received")) << err;
    std::lock_guard<std::mutex> lock(run.mutex);
    EXPECT_EQ(run.bodies, 1u);
  }
}

// A reply that never comes: a status line, then a header line every 5 s; or a
// 102 interim reply every 5 s (for 200 s, then the connection closes).
Reply trickled_head() {
  std::vector<std::string> pieces(40, "X-Wait: 1\r\n");
  pieces.insert(pieces.begin(), "HTTP/1.1 200 OK\r\n");
  return Reply::raw_pieces(pieces, 5s);
}
Reply trickled_interim_replies() {
  return Reply::raw_pieces(std::vector<std::string>(40, "HTTP/1.1 102 Processing\r\n\r\n"), 5s);
}

// A forge whose status or artifact route trickles its reply holds nothing for
// ever: the job's final status is sent or given up within 30 s of the job's
// end (the artifact phase costs one stall), `--once` then ends, a slot that
// goes on claims again, and SIGTERM during such a report ends the runner
// within the grace period and 30 s. The runs go side by side.
TEST(RunnerSlowRoutes, ARouteThatTricklesIsAStalledRoute) {
  enum class Route { status, artifacts };
  enum class After { exit, claim_again, sigterm };
  struct Case {
    std::string name;
    Route route;
    bool interim;  // 102s, else header lines
    After after;
  };
  const std::vector<Case> cases = {
      {"status: header lines", Route::status, false, After::exit},
      {"status: 102s", Route::status, true, After::exit},
      {"artifacts: header lines", Route::artifacts, false, After::exit},
      {"artifacts: 102s", Route::artifacts, true, After::exit},
      {"status: header lines, the slot claims again", Route::status, false, After::claim_again},
      {"status: 102s, SIGTERM meanwhile", Route::status, true, After::sigterm},
  };
  struct Run {
    std::mutex mutex;  // before runner: its server threads use these
    std::size_t patches = 0;
    Runner runner;
    std::optional<BackgroundRun> process;
    // Measured from the "Job j1 passed" line (status) or the claim (artifacts),
    // and from SIGTERM.
    Clock::time_point from{};
    Clock::time_point signalled{};
    std::optional<double> reported;  // the final status arrived, or was given up
    std::optional<double> ended;     // the process ended (after SIGTERM: since the signal)
    int exit_status = -1;
    std::thread watcher;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    Run& self = *run;
    FakeForge& forge = self.runner.api.forge();
    const std::string command = c.route == Route::artifacts ? "echo x > a.txt" : "echo hi";
    json job{{"id", "j1"}, {"command", command}};
    if (c.route == Route::artifacts) job["artifact_specs"] = json::array({{{"name", "a"}, {"path", "a.txt"}}});
    self.runner.api.queue_job(job);
    const Reply trickle = c.interim ? trickled_interim_replies() : trickled_head();
    if (c.route == Route::artifacts) {
      forge.on("POST", kArtifacts, trickle);
    } else {
      // "running" goes through; the final status meets the trickle.
      forge.on("PATCH", "/api/v1/runners/jobs/j1/status", [&self, trickle](const Request&) {
        std::lock_guard<std::mutex> lock(self.mutex);
        return ++self.patches == 1 ? Reply::empty(204) : trickle;
      });
    }
    std::vector<std::string> args = {"runner", "start", "--config", "rc.json"};
    if (c.after == After::exit) args.insert(args.begin() + 2, "--once");
    self.process.emplace(self.runner.env, args);
    self.watcher = std::thread([&self, c] {
      BackgroundRun& process = *self.process;
      const FakeRunnerApi& api = self.runner.api;
      if (c.route == Route::artifacts) {
        if (!process.wait_for_err("Claimed job j1", 60s)) return;
        self.from = Clock::now();
        // The artifact phase's one stall, and room for a busy machine.
        if (!wait_until([&] { return api.statuses("j1").size() >= 2; }, 60s)) return;
      } else {
        if (!process.wait_for_err("Job j1 passed", 60s)) return;
        self.from = Clock::now();
        if (c.after == After::sigterm) {
          // The signal comes while the final status still trickles.
          if (!wait_until([&] {
                std::lock_guard<std::mutex> lock(self.mutex);
                return self.patches >= 2;
              })) {
            return;
          }
          process.signal(SIGTERM);
          self.signalled = Clock::now();
        }
        // 30 s, and room for a busy machine.
        if (!process.wait_for_err("failed to update job status: ", 45s)) return;
      }
      self.reported = seconds(Clock::now() - self.from);
      if (c.after == After::claim_again) {
        if (!wait_until([&] { return api.claims() >= 2; }, 60s)) return;
        process.signal(SIGTERM);
        self.signalled = Clock::now();
      }
      // --once: at once; SIGTERM: within the grace period (30 s) and 30 s.
      self.exit_status = process.wait(c.after == After::exit ? 20s : 70s);
      self.ended = seconds(Clock::now() - (c.after == After::exit ? self.from : self.signalled));
    });
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) run->watcher.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Run& run = *runs[i];
    const std::string err = run.process->err();
    ASSERT_TRUE(run.reported.has_value()) << err;
    ASSERT_TRUE(run.ended.has_value()) << err;
    std::printf("[measured] %s: final status sent or given up %.1f s after %s; ended %.1f s after %s\n",
                c.name.c_str(), *run.reported, c.route == Route::status ? "\"Job j1 passed\"" : "the claim",
                *run.ended,
                c.after == After::exit ? "that" : "SIGTERM");
    EXPECT_EQ(run.exit_status, 0) << err;
    EXPECT_EQ(run.runner.api.statuses("j1"), (std::vector<std::string>{kRunning, kPassed})) << err;
    if (c.route == Route::artifacts) {
      EXPECT_TRUE(has(err, "[artifacts] Failed to upload 'a': upload stalled: ")) << err;
      EXPECT_FALSE(has(err, "failed to update job status")) << err;
    } else {
      EXPECT_TRUE(has(err, "failed to update job status: ")) << err;
    }
    EXPECT_TRUE(has(err, c.after == After::exit ? "[slot 1] Exiting (once)\n" : "Runner stopped.\n")) << err;
  }
}

// A job of 300,000 variables: the runner puts its environment together in
// time linear in its size, later values winning as before, and a shutdown
// during that work still ends the runner in time. The names hold a "-", so
// the job's /bin/sh does not import them (dash's own import of 300,000 names
// takes minutes, the shell's cost, not the runner's); the command reads the
// environment it was given from /proc. The runner gets a stack large enough
// for execve to take them.
json many_variables_job(const std::string& command) {
  json env = json::object();
  for (int i = 0; i < 300000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "V-%06d", i);
    env[name] = "v";
  }
  env["V-299999"] = "last";
  env["QUARN_SLOW_OVERRIDDEN"] = "by the job";
  env["CI"] = "false";  // the runner's own CI=true wins
  return json{{"id", "j1"}, {"command", command}, {"env", std::move(env)}};
}

// The program run with a stack limit of 64 MiB, which lets execve take up to
// 6 MiB of variables.
BackgroundRun::Program with_large_stack(BackgroundRun::Program program) {
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--stack=67108864", "--"};
  argv.insert(argv.end(), program.argv.begin(), program.argv.end());
  return {argv};
}

BackgroundRun::Program quarn(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return {argv};
}

TEST(RunnerSlowRoutes, AJobOfManyVariablesStartsAtOnce) {
  Runner r;
  r.api.queue_job(many_variables_job(
      "tr '\\0' '\\n' < /proc/$$/environ > seen && grep -c '^V-[0-9]*=v$' seen && grep '^V-299999=' seen && "
      "echo \"$QUARN_SLOW_OVERRIDDEN $QUARN_SLOW_KEPT CI=$CI\""));
  const auto start = Clock::now();
  BackgroundRun run(r.env, with_large_stack(quarn(r.start())),
                    RunOptions().set("QUARN_SLOW_OVERRIDDEN", "by the runner").set("QUARN_SLOW_KEPT", "kept"));
  EXPECT_EQ(run.wait(120s), 0) << run.err();
  // Linear work, even under the sanitizers and a busy machine.
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_EQ(r.api.statuses("j1"), (std::vector<std::string>{kRunning, kPassed})) << run.err().substr(0, 4000);
  EXPECT_EQ(r.api.log_lines("j1"), (std::vector<std::string>{"299999", "V-299999=last", "by the job kept CI=true"}));
}

TEST(RunnerSlowRoutes, AShutdownWhileTheEnvironmentIsBuiltEndsTheRunnerInTime) {
  Runner r;
  r.api.queue_job(many_variables_job("sleep 300"));
  BackgroundRun run(r.env, with_large_stack(with_grace_period(100ms, r.start())));
  ASSERT_TRUE(run.wait_for_err("Claimed job j1", 60s)) << run.err();
  run.signal(SIGTERM);
  // The grace period, 30 s, and room for a busy machine.
  EXPECT_EQ(run.wait(45s), 0) << run.err();
  EXPECT_EQ(r.api.statuses("j1"), (std::vector<std::string>{kRunning, kFailed})) << run.err().substr(0, 4000);
}

}  // namespace
}  // namespace quarn
