// Test helpers of the runner engine: a temporary folder, the fake docker
// client first on PATH, a log sink that records what the LogReporter sends,
// and capture of standard error.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/log_reporter.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace quarn::test {

namespace fs = std::filesystem;

// One call of the fake docker client.
struct DockerCall {
  std::vector<std::string> argv;  // without "docker"
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text;

  std::string joined() const {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
  }
};

// The fake docker (tests/data/fake_docker) first on PATH for the life of the object.
class FakeDocker {
 public:
  FakeDocker()
      : bin_(dir_.path / "bin"),
        state_(dir_.path / "state"),
        path_("PATH", (dir_.path / "bin").string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")),
        state_env_("FAKE_DOCKER_DIR", (dir_.path / "state").string()) {
    fs::create_directories(bin_);
    fs::create_directories(state_);
    fs::create_symlink(fs::path(QUARN_TEST_DATA) / "fake_docker", bin_ / "docker");
  }

  // The command ("pull", "login", ...) fails with this standard error.
  void fail(const std::string& command, const std::string& stderr_text) {
    write_file(state_ / ("fail-" + command), stderr_text);
  }
  // The command ("rm", "network", ...) never returns.
  void hang(const std::string& command) { write_file(state_ / ("hang-" + command), ""); }
  // The next n "exec" calls fail.
  void exec_fails(int n) { write_file(state_ / "exec-fails", std::to_string(n) + "\n"); }

  std::vector<DockerCall> calls() const {
    std::vector<DockerCall> out;
    for (int n = 0;; ++n) {
      const fs::path argv = state_ / "calls" / (std::to_string(n) + ".argv");
      if (!fs::exists(state_ / "calls" / (std::to_string(n) + ".lock"))) break;
      DockerCall call;
      call.argv = split0(read_file(argv));
      for (const auto& entry : split0(read_file(state_ / "calls" / (std::to_string(n) + ".env")))) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
      const fs::path in = state_ / "calls" / (std::to_string(n) + ".stdin");
      if (fs::exists(in)) call.stdin_text = read_file(in);
      out.push_back(std::move(call));
    }
    return out;
  }

  // The calls' argument lists, each joined with blanks.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.joined());
    return out;
  }

 private:
  static std::vector<std::string> split0(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
      const auto end = s.find('\0', start);
      if (end == std::string::npos) break;
      out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  TempDir dir_;
  fs::path bin_;
  fs::path state_;
  ScopedEnv path_;
  ScopedEnv state_env_;
};

// Records the batches a LogReporter sends; can refuse them.
struct LogSink {
  std::mutex m;
  std::vector<std::vector<std::string>> batches;
  int refuse_status = 0;  // answer this status instead of 200 while not 0

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

// Lines that wait on disk do so in spool_folder (empty: the temporary folder).
inline runner::LogReporter recording_reporter(const std::shared_ptr<LogSink>& sink,
                                              const fs::path& spool_folder = {}) {
  return runner::LogReporter(
      "http://127.0.0.1:1", "job-1", "tok",
      [sink](const std::string&, const std::string&, std::string body) -> runner::PostOutcome {
        std::lock_guard<std::mutex> lock(sink->m);
        if (sink->refuse_status != 0) return {sink->refuse_status, ""};
        auto doc = nlohmann::json::parse(body);
        sink->batches.push_back(doc.at("lines").get<std::vector<std::string>>());
        return {200, ""};
      },
      {}, spool_folder);
}

// Runs f with standard error sent to a temporary file and returns what it wrote.
inline std::string capture_stderr(const std::function<void()>& f) {
  std::fflush(stderr);
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  try {
    f();
  } catch (...) {
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(tmp);
    throw;
  }
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(tmp);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

}  // namespace quarn::test
