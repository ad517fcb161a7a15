#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <time.h>

extern char** environ;

namespace quarn::process {

SpawnError::SpawnError(int err) : Error(os_error_text(err)), err_(err) {}

namespace {

const char* signal_abbrev(int sig) {
  static constexpr std::array<const char*, 32> names = {
      nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",
      "SIGBUS",  "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV",   "SIGUSR2", "SIGPIPE",
      "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
      "SIGTTIN", "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
      "SIGWINCH", "SIGIO",  "SIGPWR",    "SIGSYS"};
  if (sig <= 0 || sig >= static_cast<int>(names.size())) return nullptr;
  return names[static_cast<std::size_t>(sig)];
}

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class FileActions {
 public:
  FileActions() {
    if (int rc = posix_spawn_file_actions_init(&fa_); rc != 0) throw SpawnError(rc);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  void check(int rc) {
    if (rc != 0) throw SpawnError(rc);
  }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    if (int rc = posix_spawnattr_init(&attr_); rc != 0) throw SpawnError(rc);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The child's environment: the parent's (unless cleared) with the overlay applied.
std::vector<std::string> build_env(const Options& o) {
  std::vector<std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : o.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// The search path the child would see, when it differs from the parent's.
std::optional<std::string> overlay_path(const Options& o) {
  for (auto it = o.env.rbegin(); it != o.env.rend(); ++it) {
    if (it->first == "PATH") return it->second.value_or("");
  }
  if (o.clear_env) return std::string();
  return std::nullopt;
}

// execvp-style lookup of a program name on a given search path.
std::optional<std::string> search_path(const std::string& name, const std::string& path) {
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::nullopt;
}

// Splits a byte stream into lines: LF ends a line, a CR right before it is
// dropped, and what is left at the end is a line of its own.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>* sink) : sink_(sink) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      auto lf = data.find('\n');
      if (lf == std::string_view::npos) {
        partial_.append(data);
        return;
      }
      partial_.append(data.substr(0, lf));
      data.remove_prefix(lf + 1);
      emit();
    }
  }

  void finish() {
    if (!partial_.empty()) {
      std::string last = std::move(partial_);
      partial_.clear();
      if (sink_ != nullptr && *sink_) (*sink_)(last);
    }
  }

 private:
  void emit() {
    std::string_view line = partial_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (sink_ != nullptr && *sink_) (*sink_)(line);
    partial_.clear();
  }

  const std::function<void(std::string_view)>* sink_;
  std::string partial_;
};

// One output stream of the child read by the parent.
struct Reader {
  Fd fd;
  Output mode = Output::Capture;
  std::string* capture = nullptr;
  LineSplitter lines{nullptr};

  void take(std::string_view data) {
    if (mode == Output::Capture) {
      capture->append(data);
    } else {
      lines.feed(data);
    }
  }
  void finish() {
    if (mode == Output::Lines) lines.finish();
  }
};

// Writes to a pipe without letting a closed reader raise SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, data, len);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

using Clock = std::chrono::steady_clock;

// Milliseconds to the deadline for poll(2): -1 (wait without end) for none.
int remaining_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that the loop does not spin just before the deadline.
  return static_cast<int>(std::min<long long>(left.count() + 1, 1'000'000));
}

ExitStatus decode_status(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
    s.core_dumped = WCOREDUMP(wstatus);
  }
  return s;
}

// Raw system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void kill_pidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

int wait_child(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return wstatus;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = signal_abbrev(signal)) text += std::string(" (") + name + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result run(const Options& options) {
  if (options.argv.empty()) throw SpawnError(EINVAL);

  Result result;
  FileActions fa;
  SpawnAttr attr;

  // Standard input.
  Fd stdin_write;
  Fd stdin_read;
  switch (options.input) {
    case Input::Null:
      fa.check(posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
      break;
    case Input::Inherit:
      break;
    case Input::Pipe: {
      Pipe p = make_pipe();
      stdin_read = std::move(p.read);
      stdin_write = std::move(p.write);
      fa.check(posix_spawn_file_actions_adddup2(fa.get(), stdin_read.get(), STDIN_FILENO));
      break;
    }
  }

  // Standard output and error.
  std::array<Reader, 2> readers;
  std::array<Fd, 2> child_ends;
  const std::array<Output, 2> modes{options.out, options.err};
  const std::array<const std::function<void(std::string_view)>*, 2> sinks{&options.on_out_line,
                                                                           &options.on_err_line};
  const std::array<std::string*, 2> captures{&result.out, &result.err};
  for (std::size_t i = 0; i < 2; ++i) {
    readers[i].mode = modes[i];
    if (modes[i] == Output::Inherit) continue;
    Pipe p = make_pipe();
    readers[i].fd = std::move(p.read);
    readers[i].capture = captures[i];
    readers[i].lines = LineSplitter(sinks[i]);
    child_ends[i] = std::move(p.write);
    fa.check(posix_spawn_file_actions_adddup2(fa.get(), child_ends[i].get(),
                                              static_cast<int>(STDOUT_FILENO + i)));
  }

  if (options.cwd) {
    fa.check(posix_spawn_file_actions_addchdir_np(fa.get(), options.cwd->c_str()));
  }

  // Signals: an empty mask and the default action for every catchable signal, so
  // a parent that ignores SIGPIPE or blocks SIGINT does not pass that on.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (int rc = posix_spawnattr_setsigmask(attr.get(), &empty); rc != 0) throw SpawnError(rc);
  if (int rc = posix_spawnattr_setsigdefault(attr.get(), &all); rc != 0) throw SpawnError(rc);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  if (int rc = posix_spawnattr_setflags(attr.get(), flags); rc != 0) {
    throw SpawnError(rc);
  }

  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  const std::string& program = options.argv.front();
  if (program.find('/') == std::string::npos) {
    if (auto path = overlay_path(options)) {
      // The child's own search path decides which program runs.
      auto found = search_path(program, *path);
      if (!found) throw SpawnError(ENOENT);
      rc = posix_spawn(&pid, found->c_str(), fa.get(), attr.get(), argv.data(), envp.data());
    } else {
      rc = posix_spawnp(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
    }
  } else {
    rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  }
  if (rc != 0) throw SpawnError(rc);

  // The parent keeps only its own ends.
  stdin_read.reset();
  for (auto& end : child_ends) end.reset();

  Fd pidfd(open_pidfd(pid));
  const Clock::time_point deadline =
      options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();

  bool reaped = false;
  int wstatus = 0;
  // Whatever happens below (a callback that throws included), the child is not
  // left behind unreaped.
  struct Reaper {
    pid_t pid;
    bool& reaped;
    ~Reaper() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        wait_child(pid);
      }
    }
  } reaper{pid, reaped};

  std::string_view pending_input;
  if (stdin_write) {
    pending_input = options.input_data;
    if (pending_input.empty()) {
      stdin_write.reset();
    } else {
      set_nonblocking(stdin_write.get());
    }
  }

  bool exited = false;
  bool timed_out = false;
  std::array<char, 65536> buf;
  while (true) {
    if (!pidfd && !exited) {
      // Without a pidfd (old kernels) the child's end is polled for.
      pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
      if (got == pid) {
        exited = true;
        reaped = true;
      }
    }
    const bool readers_open = readers[0].fd || readers[1].fd;
    if (!readers_open && !stdin_write && exited) break;

    std::array<pollfd, 4> fds{};
    std::array<int, 4> role{};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (readers[static_cast<std::size_t>(i)].fd) {
        fds[n] = pollfd{readers[static_cast<std::size_t>(i)].fd.get(), POLLIN, 0};
        role[n++] = i;
      }
    }
    if (stdin_write) {
      fds[n] = pollfd{stdin_write.get(), POLLOUT, 0};
      role[n++] = 2;
    }
    if (pidfd && !exited) {
      fds[n] = pollfd{pidfd.get(), POLLIN, 0};
      role[n++] = 3;
    }

    int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) {
      // A child that has ended while a descendant still holds its pipes is not
      // killed: only the reading stops.
      timed_out = !exited;
      break;
    }
    if (!pidfd && !exited && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
    int ready = ::poll(fds.data(), n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline check above ends the loop

    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      const int r = role[k];
      if (r == 3) {
        exited = true;
      } else if (r == 2) {
        ssize_t w = write_no_sigpipe(stdin_write.get(), pending_input.data(), pending_input.size());
        if (w > 0) {
          pending_input.remove_prefix(static_cast<std::size_t>(w));
          if (pending_input.empty()) stdin_write.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          stdin_write.reset();  // the child closed its end: the rest is dropped
        }
      } else {
        Reader& reader = readers[static_cast<std::size_t>(r)];
        ssize_t got = ::read(reader.fd.get(), buf.data(), buf.size());
        if (got > 0) {
          reader.take(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          reader.fd.reset();
          reader.finish();
        }
      }
    }
  }

  if (timed_out) {
    if (pidfd) {
      kill_pidfd(pidfd.get());
    } else {
      ::kill(pid, SIGKILL);
    }
  }
  stdin_write.reset();
  if (!reaped) {
    wstatus = wait_child(pid);
    reaped = true;
  }
  for (auto& reader : readers) {
    if (reader.fd) {
      // Cut short by the time-out: what arrived so far still counts.
      reader.fd.reset();
      reader.finish();
    }
  }

  result.status = decode_status(wstatus);
  result.status.timed_out = timed_out;
  return result;
}

}  // namespace quarn::process
