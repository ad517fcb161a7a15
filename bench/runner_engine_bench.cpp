// The runner engine under load: 2,000 trivial jobs (`true`, no repository)
// queued on a fake runner API and run by `quarn runner start` with 4 slots.
//
//   quarn_bench_runner_engine [JOBS] [env|command]     (default 2000 env)
//
// Prints jobs per second, the median and 90th percentile runner overhead per
// job (claim reply to final status report, minus the median run of
// `/bin/sh -c true` measured here), and the runner's resident memory, open
// file descriptors, threads and zombie children after job 100 and after the
// last job, each sampled while every slot waits in a held claim. Then one
// claim of 60 MiB whose env holds one 60 MiB value (or, with "command", whose
// command is that long; either way the job cannot start: no system takes such
// an argument): the runner's peak resident memory above its resident memory
// just before, in MiB and as a multiple of the claim. Run by hand; not part
// of the tests.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process/process.hpp"
#include "measured.hpp"
#include "support/cli.hpp"
#include "support/fake_forge.hpp"
#include "support/runner_api.hpp"

namespace {

using quarn::bench::status_kib;

using namespace quarn::test;
using Clock = std::chrono::steady_clock;

struct Sample {
  long rss_kib = 0;
  int fds = 0;
  int threads = 0;
  int zombies = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) s.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), {});
      const auto close = all.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(all.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      s.zombies += state == 'Z' && ppid == pid;
    }
    ::closedir(d);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int first_phase = std::min(100, jobs);
  const bool large_command = argc > 2 && std::string(argv[2]) == "command";

  // The command's own run, as the runner starts it.
  std::vector<double> own;
  for (int i = 0; i < 200; ++i) {
    quarn::process::Options o;
    o.argv = {"/bin/sh", "-c", "true"};
    const auto t0 = Clock::now();
    quarn::process::run(o);
    own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double own_ms = median(own);

  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> claimed, reported;
  int done = 0;
  // Claims: jobs in order, stamped when handed out; held when none is left
  // until more are queued.
  int next = 0;
  int available = first_phase;
  bool stopping = false;
  std::string large_claim;  // handed out once, before the queue
  // After the state its handlers use, so that it outlives them.
  FakeRunnerApi api;
  CliEnv env;
  api.forge().on("POST", "/api/v1/runners/r-1/jobs/claim", [&](const Request&) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(120),
                [&] { return next < available || stopping || !large_claim.empty(); });
    if (!large_claim.empty()) return Reply::json(200, std::exchange(large_claim, std::string()));
    if (next >= available) return Reply::empty(204);
    const std::string id = "job-" + std::to_string(next++);
    claimed[id] = Clock::now();
    return Reply::json(200, nlohmann::json{{"job", {{"id", id}, {"command", "true"}}}}.dump());
  });
  for (int i = 0; i <= jobs; ++i) {
    const std::string id = i == jobs ? "large" : "job-" + std::to_string(i);
    api.forge().on("POST", "/api/v1/runners/jobs/" + id + "/logs", Reply::empty(204));
    api.forge().on("PATCH", "/api/v1/runners/jobs/" + id + "/status", [&, id](const Request& r) {
      if (r.body.find("exit_code") != std::string::npos) {
        std::lock_guard<std::mutex> lock(m);
        reported[id] = Clock::now();
        ++done;
        cv.notify_all();
      }
      return Reply::empty(204);
    });
  }
  std::ofstream(env.home() / "rc.json") << api.config_text(4, 30000, (env.home() / "work").string());
  BackgroundRun run(env, {"runner", "start", "--config", "rc.json"});

  const auto wait_done = [&](int n) {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(10), [&] { return done >= n; })) {
      std::fprintf(stderr, "bench: only %d of %d jobs reported\n%s", done, n, run.err().c_str());
      std::exit(2);
    }
  };
  // Every slot waits in a held claim: the runner is idle.
  const auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };

  wait_done(first_phase);
  settle();
  const Sample at_100 = sample(run.pid());

  const auto t0 = Clock::now();
  {
    std::lock_guard<std::mutex> lock(m);
    available = jobs;
  }
  cv.notify_all();
  wait_done(jobs);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  settle();
  const Sample at_end = sample(run.pid());

  // One large claim: the peak is counted afresh from the idle runner's
  // resident memory.
  constexpr std::size_t kLarge = std::size_t{60} << 20;
  std::string claim = large_command ? R"({"job":{"id":"large","command":"true #)"
                                    : R"({"job":{"id":"large","command":"true","env":{"LARGE":")";
  const std::string end = large_command ? R"("}})" : R"("}}})";
  claim.append(kLarge - claim.size() - end.size(), 'v');
  claim += end;
  std::ofstream("/proc/" + std::to_string(run.pid()) + "/clear_refs") << "5";
  const long base_kib = status_kib(run.pid(), "VmRSS");
  {
    std::lock_guard<std::mutex> lock(m);
    large_claim = std::move(claim);
  }
  cv.notify_all();
  wait_done(jobs + 1);
  const long peak_kib = status_kib(run.pid(), "VmHWM");
  const double above_mib = static_cast<double>(peak_kib - base_kib) / 1024;

  std::vector<double> overhead;
  {
    std::lock_guard<std::mutex> lock(m);
    reported.erase("large");
    for (const auto& [id, t] : reported) {
      overhead.push_back(std::chrono::duration<double, std::milli>(t - claimed[id]).count() - own_ms);
    }
    stopping = true;
  }
  run.signal(SIGINT);
  cv.notify_all();
  const int status = run.wait(std::chrono::seconds(60));

  std::printf("jobs: %d with 4 slots, runner exit status %d\n", jobs, status);
  std::printf("throughput (jobs %d..%d): %.1f jobs/s\n", first_phase + 1, jobs, (jobs - first_phase) / seconds);
  std::printf("command's own run (sh -c true, median): %.2f ms\n", own_ms);
  std::printf("runner overhead per job, claim to report minus the command: median %.2f ms, p90 %.2f ms\n",
              median(overhead), percentile(overhead, 0.9));
  std::printf("after job %4d: RSS %ld KiB, fds %d, threads %d, zombies %d\n", first_phase, at_100.rss_kib,
              at_100.fds, at_100.threads, at_100.zombies);
  std::printf("after job %4d: RSS %ld KiB, fds %d, threads %d, zombies %d\n", jobs, at_end.rss_kib, at_end.fds,
              at_end.threads, at_end.zombies);
  std::printf("60 MiB claim, %s: RSS %ld KiB before, peak %ld KiB: %.1f MiB above (%.2fx the claim)\n",
              large_command ? "the command" : "one env value", base_kib, peak_kib, above_mib, above_mib / 60);
  return 0;
}
