// The disk the runner's log spool takes while a job prints for minutes to a
// log route that keeps up but stays behind: `quarn runner start` runs one bare
// job that prints a burst of 12,000 lines, then RATE lines a second by the
// clock for SECONDS seconds (lines of 100 bytes and a line feed), against a
// fake runner API whose log route answers 204 after 2.5 s. Past 2 s
// unanswered the job's output no longer waits and the job catches up, so
// lines go to the spool, and the route, taking at most 5,000 lines a request
// (2,000 a second), stays a little behind.
//
//   quarn_bench_runner_log_spool [SECONDS] [RATE]     (default 240, 2100)
//
// Every 100 ms it looks at the spool's files (the runner's descriptors of
// files in its work directory) and at the lines that wait: those the job has
// printed (it writes its count to a file) less those the route has taken. It
// prints the peak disk use of the spool (st_blocks) beside the bytes that
// waited then and at their peak, the most the files' sizes reached, and at the
// end the lines taken, the final status and what the runner said it dropped.
// Run by hand; not part of the tests.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

using namespace quarn::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr long kLineBytes = 101;  // with its line feed
constexpr long kBurst = 12000;

// The disk use and the sizes of the files the process holds open below the folder.
struct Files {
  long long blocks_bytes = 0;
  long long size_bytes = 0;
  int count = 0;
};
Files files_below(pid_t pid, const fs::path& folder) {
  Files out;
  std::error_code ec;
  const std::string prefix = folder.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (link_ec || target.string().rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.blocks_bytes += static_cast<long long>(st.st_blocks) * 512;
    out.size_bytes += static_cast<long long>(st.st_size);
    ++out.count;
  }
  return out;
}

long read_count(const fs::path& file) {
  std::ifstream in(file);
  long n = 0;
  in >> n;
  return n;
}

// The lines of standard error that tell of dropped lines or a failed spool.
std::string drops(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.find("dropping") != std::string::npos || line.find("spool") != std::string::npos) {
      out += "    " + line + "\n";
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::atol(argv[1]) : 240;
  const long rate = argc > 2 ? std::atol(argv[2]) : 2100;
  const long total = kBurst + seconds * rate;

  CliEnv env;
  const fs::path work = env.home() / "work";
  const fs::path progress = env.home() / "printed";
  // The lines due by the clock are printed every 50 ms: a job held for a
  // while catches up at once when let go.
  const std::string print = "seq -f 'L%07g " + std::string(92, 'x') + "' ";
  const std::string command =
      print + "1 " + std::to_string(kBurst) + "; n=" + std::to_string(kBurst) + "; echo $n > " + progress.string() +
      "; start=$(date +%s%N); while [ $n -lt " + std::to_string(total) + " ]; do now=$(date +%s%N); due=$((" +
      std::to_string(kBurst) + " + (now - start) / 1000 * " + std::to_string(rate) + " / 1000000)); if [ $due -gt " +
      std::to_string(total) + " ]; then due=" + std::to_string(total) + "; fi; if [ $due -gt $n ]; then " + print +
      "$((n + 1)) $due; n=$due; echo $n > " + progress.string() + "; fi; sleep 0.05; done; exit 0";

  std::mutex m;
  long taken = 0;
  std::vector<std::string> statuses;
  FakeRunnerApi api;  // after what its handlers use
  api.queue_job(nlohmann::json{{"id", "j1"}, {"command", command}});
  api.forge().on("POST", "/api/v1/runners/jobs/j1/logs", [&](const Request& r) {
    const long n = static_cast<long>(nlohmann::json::parse(r.body).at("lines").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::lock_guard<std::mutex> lock(m);
    taken += n;
    return Reply::empty(204);
  });
  api.forge().on("PATCH", "/api/v1/runners/jobs/j1/status", [&](const Request& r) {
    std::lock_guard<std::mutex> lock(m);
    statuses.push_back(r.body);
    return Reply::empty(204);
  });
  std::ofstream(env.home() / "rc.json") << api.config_text(1, 30000, work.string());
  std::printf("job: a burst of %ld lines, then %ld lines a second for %ld s (%ld bytes a line)\n", kBurst, rate,
              seconds, kLineBytes);
  std::fflush(stdout);

  const auto start = Clock::now();
  BackgroundRun run(env, {"runner", "start", "--config", "rc.json"});
  long long peak_disk = 0, waited_at_peak_disk = 0, peak_waiting = 0, peak_size = 0;
  int most_files = 0;
  double peak_disk_at = 0;
  long printed = 0;  // the file is rewritten as the job goes: a read may find it empty
  const auto final_status = [&] {
    std::lock_guard<std::mutex> lock(m);
    return statuses.size() >= 2;
  };
  while (!final_status()) {
    if (Clock::now() - start > std::chrono::seconds(seconds + 600)) {
      std::fprintf(stderr, "bench: no final status\n%s", run.err().c_str());
      return 2;
    }
    const Files files = files_below(run.pid(), work);
    long waiting_lines;
    {
      std::lock_guard<std::mutex> lock(m);
      printed = std::max(printed, read_count(progress));
      waiting_lines = printed - taken;
    }
    const long long waiting = static_cast<long long>(std::max(0L, waiting_lines)) * kLineBytes;
    if (files.blocks_bytes > peak_disk) {
      peak_disk = files.blocks_bytes;
      waited_at_peak_disk = waiting;
      peak_disk_at = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (waiting > peak_waiting) peak_waiting = waiting;
    if (files.size_bytes > peak_size) peak_size = files.size_bytes;
    if (files.count > most_files) most_files = files.count;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak_kib = quarn::bench::status_kib(run.pid(), "VmHWM");
  run.signal(SIGINT);
  run.wait(std::chrono::seconds(60));
  std::lock_guard<std::mutex> lock(m);
  const auto mib = [](long long b) { return static_cast<double>(b) / (1 << 20); };
  std::printf("peak spool disk use (st_blocks): %.2f MiB at %.0f s, while %.2f MiB waited\n", mib(peak_disk),
              peak_disk_at, mib(waited_at_peak_disk));
  std::printf("peak bytes waiting: %.2f MiB; most the spool files' sizes reached: %.2f MiB in %d file(s)\n",
              mib(peak_waiting), mib(peak_size), most_files);
  std::printf("passed through: %.2f MiB (%ld lines); lines taken %ld; runner peak memory %.1f MiB\n",
              mib(static_cast<long long>(total) * kLineBytes), total, taken, static_cast<double>(peak_kib) / 1024);
  std::printf("final status after %.1f s: %s\n%s", took, statuses[1].c_str(), drops(run.err()).c_str());
  return 0;
}
