// `quarn release upload` and `quarn release download` of a large asset against
// the fake forge, beside the curl command-line tool doing the same transfers
// in the same run: peak memory and wall time of each.
//
//   quarn_bench_release [SIZE_MIB...] [--dir WORK_DIR]    (defaults: 64 1024, the temp dir)
//
// The fake forge runs in a process of its own, and every measured transfer is
// a process started from a small parent (its peak resident set size comes from
// wait4), so the figures are the transfer's alone. Run by hand; not a test.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cli.hpp"
#include "support/fake_forge.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::test::FakeForge;
using quarn::test::Reply;
using quarn::test::Request;

constexpr std::size_t kBlock = 1 << 20;
const char* const kAssets = "/api/v1/acme/web/releases/v1/assets";
const char* const kDownload = "/api/v1/acme/web/releases/v1/assets/b1/download";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

// A deterministic, not very compressible block.
std::string pattern_block() {
  std::string block(kBlock, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return block;
}

void make_source(const fs::path& path, std::size_t mib) {
  const std::string block = pattern_block();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die("cannot create " + path.string());
  for (std::size_t i = 0; i < mib; ++i) {
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) die("cannot write the source file");
  }
  if (std::fclose(f) != 0) die("cannot write the source file");
}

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

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      base = argv[++i];
    } else {
      sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {64, 1024};

  std::printf("%8s  %-26s %14s %10s %10s %6s\n", "MiB", "transfer", "peak RSS (MiB)", "seconds",
              "vs curl", "status");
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

    struct Row {
      std::string name;
      Result result;
      const Result* curl = nullptr;
    };
    std::vector<Row> rows;
    rows.reserve(5);
    rows.push_back({"quarn release assets", measure({quarn, "release", "assets", "v1", "--repo", "acme/web"},
                                                    env_text, work)});
    const Result curl_up = measure({"curl", "-sS", "-o", "/dev/null", "-H", auth, "-H", "Expect:", "-F",
                                    "file=@" + source.string() + ";type=application/octet-stream",
                                    url + kAssets},
                                   env_text, work);
    const Result quarn_up =
        measure({quarn, "release", "upload", "v1", source.string(), "--repo", "acme/web"}, env_text, work);
    const Result curl_down =
        measure({"curl", "-sS", "-H", auth, "-o", (work / "down-curl.bin").string(), url + kDownload},
                env_text, work);
    const Result quarn_down = measure({quarn, "release", "download", "v1", "big.bin", "--output",
                                       (work / "down-quarn.bin").string(), "--repo", "acme/web"},
                                      env_text, work);
    rows.push_back({"curl  upload", curl_up});
    rows.push_back({"quarn release upload", quarn_up, &rows.back().result});
    rows.push_back({"curl  download", curl_down});
    rows.push_back({"quarn release download", quarn_down, &rows.back().result});

    for (const Row& r : rows) {
      std::string ratio = r.curl ? std::to_string(r.result.seconds / r.curl->seconds).substr(0, 4) + "x" : "";
      std::printf("%8zu  %-26s %14.1f %10.2f %10s %6d\n", mib, r.name.c_str(), r.result.peak_mib,
                  r.result.seconds, ratio.c_str(), r.result.status);
    }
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
