// Peak memory of the JSON text reader on large inputs, through the built
// program as a user runs it:
//   - `quarn repo view` of a reply of SIZE_MB MB whose one extra member is an
//     array of many small elements;
//   - `quarn auth status` with a configuration file of SIZE_MB / 4 MB built
//     the same way.
//
//   quarn_bench_reader [SIZE_MB]     (default: 40)
//
// Each run is a child process of its own; its peak resident set size
// (getrusage via wait4) is printed beside the input's size, with a run on a
// small input as the program's own baseline. Run by hand; not part of the tests.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_server.hpp"
#include "measured.hpp"

namespace {

namespace fs = std::filesystem;

using quarn::bench::die;

// Writes an object of the given members followed by "extra": [0,0,...] that
// brings the text to about `bytes` bytes; returns its size. The text is never
// held in this process, whose memory every measured child starts from.
std::size_t write_padded(const fs::path& path, const std::string& members, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const std::string head = "{" + members + ",\"extra\":[0";
  const std::size_t elements = bytes > head.size() + 2 ? (bytes - head.size() - 2) / 2 : 1;
  out << head;
  const std::string block = [] {
    std::string b;
    for (int i = 0; i < 4096; ++i) b += ",0";
    return b;
  }();
  std::size_t left = elements - 1;
  for (; left >= 4096; left -= 4096) out << block;
  out << block.substr(0, left * 2) << "]}";
  out.close();
  if (!out) die("cannot write " + path.string());
  return fs::file_size(path);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves the file's bytes at /api/v1/acme/widgets from a child process;
// returns its pid and port.
std::pair<pid_t, int> start_server(const fs::path& reply_file) {
  return quarn::bench::serve_in_child([&reply_file](httplib::Server& server) {
    auto reply = std::make_shared<std::string>(read_file(reply_file));
    server.Get("/api/v1/acme/widgets", [reply](const httplib::Request&, httplib::Response& res) {
      res.set_content(*reply, "application/json");
    });
  });
}

using Result = quarn::bench::Measured;

// Runs the program with HOME (and the configuration) under `home`, output discarded.
Result run_quarn(const fs::path& home, std::vector<std::string> args) {
  return quarn::bench::measure_child([&] {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::unsetenv("QUARN_SERVER_URL");
    ::unsetenv("QUARN_TOKEN");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(126);
    args.insert(args.begin(), QUARN_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
  });
}

fs::path config_file(const fs::path& home) { return home / ".config" / "quarn" / "config.json"; }

void write_config(const fs::path& home, const std::string& text) {
  fs::create_directories(config_file(home).parent_path());
  std::ofstream(config_file(home), std::ios::binary) << text;
}

std::string config_members(int port) {
  return "\"server_url\":\"http://127.0.0.1:" + std::to_string(port) +
         "\",\"token\":\"bench\",\"default_repo\":\"acme/widgets\"";
}

void report(const char* name, std::size_t input, const Result& r, const Result& base) {
  const double mib = 1024.0 * 1024.0;
  std::printf("%-34s input %7.1f MiB  peak %7.1f MiB  (%.2fx input; %.2fx above the baseline)%s\n",
              name, input / mib, r.peak_kib / 1024.0, r.peak_kib * 1024.0 / input,
              (r.peak_kib - base.peak_kib) * 1024.0 / input,
              r.status == 0 ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  const std::size_t reply_size = mb * 1000 * 1000;
  const std::size_t config_size = reply_size / 4;
  const fs::path home = fs::temp_directory_path() / ("quarn-bench-" + std::to_string(::getpid()));

  const std::string members = R"("slug":"widgets","description":"Small parts")";
  write_padded(home / "small.json", members, 0);
  const std::size_t reply_bytes = write_padded(home / "large.json", members, reply_size);
  auto [small_pid, small_port] = start_server(home / "small.json");
  auto [large_pid, large_port] = start_server(home / "large.json");

  write_config(home, "{" + config_members(small_port) + "}");
  const Result view_base = run_quarn(home, {"repo", "view", "acme/widgets"});
  const Result status_base = run_quarn(home, {"auth", "status"});

  write_config(home, "{" + config_members(large_port) + "}");
  const Result view = run_quarn(home, {"repo", "view", "acme/widgets"});

  const std::size_t config_bytes =
      write_padded(config_file(home), config_members(small_port), config_size);
  const Result status = run_quarn(home, {"auth", "status"});

  std::printf("baseline: repo view %.1f MiB, auth status %.1f MiB (small inputs)\n",
              view_base.peak_kib / 1024.0, status_base.peak_kib / 1024.0);
  report("repo view (large reply)", reply_bytes, view, view_base);
  report("auth status (large config file)", config_bytes, status, status_base);

  ::kill(small_pid, SIGTERM);
  ::kill(large_pid, SIGTERM);
  ::waitpid(small_pid, nullptr, 0);
  ::waitpid(large_pid, nullptr, 0);
  fs::remove_all(home);
  return view.status == 0 && status.status == 0 ? 0 : 1;
}
