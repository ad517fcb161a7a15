// What the benchmarks share: leaving on a failure of their own set-up, and
// running a piece of work in a child process to measure its time and memory.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quarn::bench {

// A field of a running process's /proc status in KiB ("VmRSS", "VmHWM"), or
// -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

struct Measured {
  double seconds = 0;  // wall-clock, fork to reaping
  long peak_kib = 0;   // the child's peak resident set
  int status = 0;      // its exit status, or 128 + the signal that ended it
};

// Forks; the child runs `body` and exits with what it returns (or execs
// something else in its place). The parent waits for it and measures it.
template <class Body>
Measured measure_child(Body&& body) {
  std::fflush(nullptr);  // nothing of the parent's buffered output goes out twice
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    std::fflush(nullptr);
    std::_Exit(body());
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

}  // namespace quarn::bench
