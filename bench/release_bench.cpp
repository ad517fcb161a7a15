// `quarn release upload` and `quarn release download` of a large asset against
// the fake forge, beside the curl command-line tool doing the same transfers
// in the same run: peak memory and wall time of each.
//
//   quarn_bench_release [SIZE_MIB...] [--runs N] [--dir WORK_DIR]
//   (defaults: 64 1024, 3 runs, the temp dir)
//
// The fake forge runs in a process of its own, and every measured transfer is
// a process started from a small parent (its peak resident set size comes from
// wait4), so the figures are the transfer's alone. Run by hand; not a test.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "measured.hpp"
#include "payload.hpp"
#include "support/cli.hpp"
#include "support/fake_forge.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::test::FakeForge;
using quarn::test::Reply;
using quarn::test::Request;

using quarn::bench::kBlock;
using quarn::bench::make_source;
using quarn::bench::pattern_block;
const char* const kAssets = "/api/v1/acme/web/releases/v1/assets";
const char* const kDownload = "/api/v1/acme/web/releases/v1/assets/b1/download";

using quarn::bench::die;

// The fake forge with the release routes, in a child process; returns its pid
// and URL. The upload's reply carries the size received; the download serves
// the same bytes as the source file.
std::pair<pid_t, std::string> start_forge(std::size_t mib) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid > 0) {
    ::close(fds[1]);
    char url[128] = {};
    if (::read(fds[0], url, sizeof url - 1) <= 0) die("the fake forge did not start");
    ::close(fds[0]);
    return {pid, url};
  }
  ::close(fds[0]);
  {
    FakeForge forge;
    forge.on("POST", kAssets, [](const Request& r) {
      const auto part = r.form_part("file");
      const std::size_t size = part ? part->content.size() : 0;
      return Reply::json(201, nlohmann::json{{"asset", {{"filename", part ? part->filename.value_or("") : ""},
                                                        {"size_bytes", size}}}}
                                  .dump());
    });
    forge.on("GET", kAssets, Reply::json(200, R"({"assets":[{"filename":"big.bin","short_id":"b1"}]})"));
    Reply body = Reply::empty(200);
    body.headers.emplace_back("Content-Type", "application/octet-stream");
    const std::string block = pattern_block();
    body.body.reserve(mib * kBlock);
    for (std::size_t i = 0; i < mib; ++i) body.body += block;
    forge.on("GET", kDownload, std::move(body));
    const std::string url = forge.url();
    if (::write(fds[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) std::_Exit(1);
    ::close(fds[1]);
    // Requests are logged with their bodies: forget them as they come.
    for (;;) {
      ::sleep(1);
      forge.clear_requests();
    }
  }
}

struct Result {
  double peak_mib = 0;
  double seconds = 0;
  int status = 0;
};

// Runs the program with the environment given and measures it.
Result measure(std::vector<std::string> argv_text, const std::vector<std::string>& env_text,
               const fs::path& cwd) {
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env_text;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = cwd.string();

  const quarn::bench::Measured m = quarn::bench::measure_child([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    if (::chdir(dir.c_str()) != 0) return 126;
    ::execvpe(argv[0], argv.data(), envp.data());
    return 127;
  });
  Result r;
  r.seconds = m.seconds;
  r.peak_mib = static_cast<double>(m.peak_kib) / 1024.0;
  r.status = m.status;
  return r;
}

struct Summary {
  double peak_mib = 0;  // the largest of the runs
  double best = 0;      // seconds
  double median = 0;    // seconds
  int status = 0;       // the first failure's, else 0
};

Summary summarize(std::vector<Result> results) {
  Summary s;
  std::vector<double> times;
  for (const Result& r : results) {
    s.peak_mib = std::max(s.peak_mib, r.peak_mib);
    if (s.status == 0) s.status = r.status;
    times.push_back(r.seconds);
  }
  std::sort(times.begin(), times.end());
  s.best = times.front();
  s.median = times[times.size() / 2];
  return s;
}

void print_row(std::size_t mib, const char* name, const Summary& s, const Summary* curl) {
  char ratio[64] = "";
  if (curl != nullptr) {
    std::snprintf(ratio, sizeof ratio, "%.2fx / %.2fx", s.best / curl->best, s.median / curl->median);
  }
  std::printf("%8zu  %-24s %10.1f %8.2f %8.2f  %-16s %6d\n", mib, name, s.peak_mib, s.best, s.median,
              ratio, s.status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  int runs = 3;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      base = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {64, 1024};

  std::printf("%8s  %-24s %10s %8s %8s  %-16s %6s\n", "MiB", "transfer", "peak MiB", "best s",
              "median s", "vs curl (b / m)", "status");
  for (std::size_t mib : sizes) {
    const fs::path work = base / ("quarn-release-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path source = work / "big.bin";
    make_source(source, mib);
    auto [forge_pid, url] = start_forge(mib);

    quarn::test::CliEnv env;  // a home of its own, logged in to the forge
    env.write_config(url, "t0k", std::nullopt);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env.environment()) env_text.push_back(k + "=" + v);
    const std::string quarn = QUARN_BINARY;
    const std::string auth = "Authorization: Bearer t0k";

    // The four transfers, interleaved, `runs` times over: the machine's other
    // load then weighs on quarn and curl alike. Times: best and median.
    std::vector<Result> baseline, curl_up, quarn_up, curl_down, quarn_down;
    for (int run = 0; run < runs; ++run) {
      baseline.push_back(measure({quarn, "release", "assets", "v1", "--repo", "acme/web"}, env_text, work));
      curl_up.push_back(measure({"curl", "-sS", "-o", "/dev/null", "-H", auth, "-H", "Expect:", "-F",
                                 "file=@" + source.string() + ";type=application/octet-stream",
                                 url + kAssets},
                                env_text, work));
      quarn_up.push_back(
          measure({quarn, "release", "upload", "v1", source.string(), "--repo", "acme/web"}, env_text, work));
      curl_down.push_back(
          measure({"curl", "-sS", "-H", auth, "-o", (work / "down-curl.bin").string(), url + kDownload},
                  env_text, work));
      quarn_down.push_back(measure({quarn, "release", "download", "v1", "big.bin", "--output",
                                    (work / "down-quarn.bin").string(), "--repo", "acme/web"},
                                   env_text, work));
    }
    const Summary curl_up_s = summarize(curl_up);
    const Summary curl_down_s = summarize(curl_down);
    print_row(mib, "quarn release assets", summarize(baseline), nullptr);
    print_row(mib, "curl  upload", curl_up_s, nullptr);
    print_row(mib, "quarn release upload", summarize(quarn_up), &curl_up_s);
    print_row(mib, "curl  download", curl_down_s, nullptr);
    print_row(mib, "quarn release download", summarize(quarn_down), &curl_down_s);
    const auto expected = static_cast<std::uintmax_t>(mib) * kBlock;
    if (fs::file_size(work / "down-quarn.bin") != expected || fs::file_size(work / "down-curl.bin") != expected) {
      std::printf("          downloaded sizes differ from %ju\n", expected);
    }
    ::kill(forge_pid, SIGKILL);
    ::waitpid(forge_pid, nullptr, 0);
    fs::remove_all(work);
  }
  return 0;
}
