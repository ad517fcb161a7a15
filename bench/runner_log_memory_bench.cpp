// The runner's memory while a job prints a great many lines: `quarn runner
// start` runs one bare job, `seq -f L%07g 1 LINES; exit 0`, against a fake
// runner API whose log route answers 503 for ever, then against one that
// answers 200 at once.
//
//   quarn_bench_runner_log_memory [LINES] [COMMAND]     (default 1000000)
//
// With COMMAND, the job runs that instead (say one long line without a line
// feed: "head -c 512M /dev/zero | tr '\0' x").
//
// For each route it prints the runner's peak resident memory (VmHWM, read
// once the job's final status has arrived, before the runner is stopped), the
// time from the start to the final status, the status, the lines the route
// took and what the runner said it dropped. Run by hand; not part of the tests.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "measured.hpp"
#include "support/cli.hpp"
#include "support/fake_forge.hpp"
#include "support/runner_api.hpp"

namespace {

using quarn::bench::status_kib;

using namespace quarn::test;
using Clock = std::chrono::steady_clock;

// The lines of standard error that tell of dropped lines.
std::string drops(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.find("dropping") != std::string::npos) out += "    " + line + "\n";
    at = end + 1;
  }
  return out;
}

void measure(const std::string& name, bool working, long lines, const std::string& command) {
  std::mutex m;
  long taken = 0;
  std::vector<std::string> statuses;
  CliEnv env;
  FakeRunnerApi api;  // after what its handlers use
  api.queue_job(nlohmann::json{{"id", "j1"}, {"command", command}});
  api.forge().on("POST", "/api/v1/runners/jobs/j1/logs", [&](const Request& r) {
    if (!working) return Reply::text(503, "down");
    const long n = static_cast<long>(nlohmann::json::parse(r.body).at("lines").size());
    std::lock_guard<std::mutex> lock(m);
    taken += n;
    return Reply::empty(204);
  });
  // Counted here: the forge's own record of the requests is copied whole on
  // each look, which costs much once large bodies have arrived.
  api.forge().on("PATCH", "/api/v1/runners/jobs/j1/status", [&](const Request& r) {
    std::lock_guard<std::mutex> lock(m);
    statuses.push_back(r.body);
    return Reply::empty(204);
  });
  std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, (env.home() / "work").string());
  const auto start = Clock::now();
  BackgroundRun run(env, {"runner", "start", "--config", "rc.json"});
  const auto final_status = [&] {
    std::lock_guard<std::mutex> lock(m);
    return statuses.size() >= 2;
  };
  while (!final_status()) {
    if (Clock::now() - start > std::chrono::minutes(5)) {
      std::fprintf(stderr, "bench: no final status\n%s", run.err().c_str());
      std::exit(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak_kib = status_kib(run.pid(), "VmHWM");
  run.signal(SIGINT);
  run.wait(std::chrono::seconds(60));
  std::lock_guard<std::mutex> lock(m);
  std::printf("%s: peak %.1f MiB, final status after %.1f s: %s, lines taken %ld of %ld\n%s", name.c_str(),
              static_cast<double>(peak_kib) / 1024, seconds, statuses[1].c_str(), taken, lines,
              drops(run.err()).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string command =
      argc > 2 ? argv[2] : "seq -f L%07g 1 " + std::to_string(lines) + "; exit 0";
  std::printf("job: %s\n", command.c_str());
  measure("log route 503 for ever", false, lines, command);
  measure("log route 200 at once", true, lines, command);
  return 0;
}
