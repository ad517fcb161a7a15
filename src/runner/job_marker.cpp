#include "runner/job_marker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "errors.hpp"
#include "io/fd.hpp"

namespace quarn::runner::job_marker {

namespace {

// Passes over /proc at most: a job that forks faster than it is killed still
// ends, as each pass kills every process that the last one missed.
constexpr int kMaxPasses = 100;
// An environment larger than this is not read further.
constexpr std::size_t kMaxEnvironBytes = std::size_t{8} << 20;

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

// FNV-1a, 64 bits: the same text gives the same prefix on every start.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The initial environment of a process: NUL-ended "NAME=value" entries.
std::string environ_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd) return out;
  char buf[65536];
  while (out.size() < kMaxEnvironBytes) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Whether the environment holds the marker (whole) or one under the prefix.
bool carries(std::string_view env, std::string_view value, bool whole) {
  while (!env.empty()) {
    const std::size_t end = env.find('\0');
    std::string_view entry = env.substr(0, end);
    if (entry.size() > kVariable.size() && entry.starts_with(kVariable) && entry[kVariable.size()] == '=') {
      entry.remove_prefix(kVariable.size() + 1);
      if (whole ? entry == value : entry.starts_with(value)) return true;
    }
    if (end == std::string_view::npos) break;
    env.remove_prefix(end + 1);
  }
  return false;
}

std::size_t end_marked(std::string_view value, bool whole) {
  const pid_t self = ::getpid();
  std::set<pid_t> killed;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (pass > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool new_ones = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) break;
    while (const dirent* d = ::readdir(proc)) {
      char* end = nullptr;
      const long n = std::strtol(d->d_name, &end, 10);
      if (end == d->d_name || *end != '\0' || n <= 0 || n == self) continue;
      const auto pid = static_cast<pid_t>(n);
      // The descriptor first, its environment after: a pid reused meanwhile
      // is never the one signalled.
      const io::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd && errno == ESRCH) continue;
      if (!carries(environ_of(pid), value, whole)) continue;
      if (pidfd) {
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      } else {
        ::kill(pid, SIGKILL);
      }
      if (killed.insert(pid).second) new_ones = true;
    }
    ::closedir(proc);
    if (!new_ones) break;
  }
  return killed.size();
}

}  // namespace

std::string prefix(const RunnerConfig& cfg) {
  // The work folder as the runner resolved it (absolute), never from the current folder.
  const std::filesystem::path folder = std::filesystem::path(cfg.work_dir).lexically_normal();
  const std::uint64_t h = fnv1a(cfg.runner_id + std::string(1, '\0') + folder.string());
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
  return "q" + hex(bytes, sizeof bytes);
}

std::string make(std::string_view prefix) {
  unsigned char bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(os_error_text(errno));
    }
    have += static_cast<std::size_t>(got);
  }
  return std::string(prefix) + "-" + hex(bytes, sizeof bytes);
}

std::size_t end_processes(std::string_view marker) { return end_marked(marker, true); }

std::size_t end_leftovers(std::string_view prefix) { return end_marked(std::string(prefix) + "-", false); }

}  // namespace quarn::runner::job_marker
