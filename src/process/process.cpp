#include "process/process.hpp"

#include "io/fd.hpp"
#include "sync/latch.hpp"

#include "utf8/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <mutex>
#include <thread>
#include <time.h>

extern char** environ;

namespace quarn::process {

SpawnError::SpawnError(int err) : Error(os_error_text(err)), err_(err) {}

WaitError::WaitError(int err) : Error(os_error_text(err)), err_(err) {}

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

using io::Fd;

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

// A variable's name: the text before the first "=", as the child reads it.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// How many entries go by between two looks at Options::stop while a large
// environment is built.
constexpr std::size_t kStopCheckEvery = 4096;

// The child's environment: the parent's (unless cleared) with the overlay
// applied. A name the overlay sets or removes leaves none of the parent's
// entries of that name; of several overlay entries of one name the last wins
// and takes the place of its last entry. Time linear in the size of both: each
// name is looked up once in a table of the overlay's last entries (indices
// only, so a large overlay is not copied). nullopt when Options::stop was
// raised while it was built.
std::optional<std::vector<std::string>> build_env(const Options& o) {
  const auto& overlay = o.env;
  if (overlay.size() >= std::numeric_limits<std::uint32_t>::max()) throw SpawnError(E2BIG);
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::size_t size = 16;
  while (size < 2 * overlay.size()) size *= 2;
  std::vector<std::uint32_t> last(overlay.empty() ? 0 : size, kNone);
  // The table's slot for a name: the index of the overlay's last entry of
  // that name, or the empty slot where it goes.
  const auto slot = [&](std::string_view name) -> std::uint32_t& {
    std::size_t at = std::hash<std::string_view>{}(name) & (size - 1);
    while (last[at] != kNone && name_of(overlay[last[at]].first) != name) at = (at + 1) & (size - 1);
    return last[at];
  };
  const auto stopped = [&](std::size_t i) {
    return o.stop != nullptr && i % kStopCheckEvery == 0 && o.stop->raised();
  };
  for (std::size_t i = 0; i < overlay.size(); ++i) {
    if (stopped(i)) return std::nullopt;
    slot(name_of(overlay[i].first)) = static_cast<std::uint32_t>(i);
  }

  std::vector<std::string> env;
  std::size_t inherited = 0;
  if (!o.clear_env) {
    while (environ != nullptr && environ[inherited] != nullptr) ++inherited;
  }
  env.reserve(inherited + overlay.size());
  for (std::size_t i = 0; i < inherited; ++i) {
    const std::string_view entry = environ[i];
    // An entry without "=" names no variable the overlay could set.
    if (overlay.empty() || entry.find('=') == std::string_view::npos || slot(name_of(entry)) == kNone) {
      env.emplace_back(entry);
    }
  }
  for (std::size_t i = 0; i < overlay.size(); ++i) {
    if (stopped(i)) return std::nullopt;
    const auto& [name, value] = overlay[i];
    if (!value || slot(name_of(name)) != i) continue;
    std::string& entry = env.emplace_back();
    entry.reserve(name.size() + 1 + value->size());
    entry.append(name).append(1, '=').append(*value);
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
// dropped, and what is left at the end is a line of its own. With a maximum, a
// longer line is handed over in pieces.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>* sink, std::size_t max_line = 0)
      : sink_(sink), max_(max_line) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      auto lf = data.find('\n');
      if (lf == std::string_view::npos) {
        partial_.append(data);
        cut_long();
        return;
      }
      partial_.append(data.substr(0, lf));
      data.remove_prefix(lf + 1);
      cut_long();
      emit();
    }
  }

  void finish() {
    if (!partial_.empty()) {
      std::string last = std::move(partial_);
      partial_.clear();
      deliver(last);
    }
  }

 private:
  void deliver(std::string_view line) {
    if (sink_ != nullptr && *sink_) (*sink_)(line);
  }

  void emit() {
    std::string_view line = partial_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    deliver(line);
    partial_.clear();
  }

  // Hands over leading pieces while the held text is longer than the maximum.
  void cut_long() {
    if (max_ == 0 || partial_.size() <= max_) return;
    std::size_t start = 0;
    while (partial_.size() - start > max_) {
      std::string_view rest = std::string_view(partial_).substr(start);
      std::size_t n = utf8::cut_bytes(rest, max_).size();
      if (n == 0) n = max_;
      deliver(rest.substr(0, n));
      start += n;
    }
    partial_.erase(0, start);
  }

  const std::function<void(std::string_view)>* sink_;
  std::size_t max_ = 0;
  std::string partial_;
};

// One output stream of the child read by the parent.
struct Reader {
  Fd fd;
  Output mode = Output::Capture;
  std::string* capture = nullptr;
  std::size_t max_capture = 0;  // 0: all
  std::size_t* dropped = nullptr;
  LineSplitter lines{nullptr};

  void take(std::string_view data) {
    if (mode == Output::Capture) {
      if (max_capture != 0 && capture->size() + data.size() > max_capture) {
        const std::size_t room = max_capture > capture->size() ? max_capture - capture->size() : 0;
        *dropped += data.size() - room;
        data = data.substr(0, room);
      }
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

// The moment a time-out ends, saturating: a time-out too long to add to the
// present means none.
Clock::time_point deadline_after(const std::optional<std::chrono::milliseconds>& timeout) {
  if (!timeout) return Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (*timeout >= room) return Clock::time_point::max();
  return now + std::max(*timeout, std::chrono::milliseconds(0));
}

// SIGKILL for the child, or for its whole group when it leads one.
void kill_child(pid_t pid, const Fd& pidfd, const Options& options) {
  if (options.process_group || options.new_session) {
    ::kill(-pid, SIGKILL);
  } else if (pidfd) {
    kill_pidfd(pidfd.get());
  } else {
    ::kill(pid, SIGKILL);
  }
}

// Waits for the child's end. False (errno set) when its status cannot be
// known, e.g. when SIGCHLD is ignored and the kernel has reaped it already.
bool wait_child(pid_t pid, int& wstatus) {
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Ends a child that a run leaves early (a callback threw, the run failed):
// it, and its group when it leads one, is killed and reaped.
void end_child(pid_t pid, const Fd& pidfd, const Options& options) {
  kill_child(pid, pidfd, options);
  int ignored = 0;
  wait_child(pid, ignored);
}

// The child has ended, but how it ended cannot be known.
[[noreturn]] void throw_wait_error() { throw WaitError(errno); }

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = signal_abbrev(signal)) text += std::string(" (") + name + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

namespace {

// A started child and the parent's ends of its pipes.
struct Spawned {
  pid_t pid = -1;  // -1: not started, Options::stop was raised first
  Fd stdin_write;
  std::array<Fd, 2> outputs;  // standard output and error, when piped
};

// How the child's standard streams are set up.
struct Streams {
  Input input;
  Output out;
  Output err;
};

// Starts the child with the options' command, folder and environment (never
// copied: a job's may be large) and the given streams. Output::Inherit leaves
// a stream to the parent's; anything else gets a pipe.
Spawned spawn_child(const Options& options, Streams streams) {
  if (options.argv.empty()) throw SpawnError(EINVAL);
  // A NUL byte would end the text early and start something other than asked.
  const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  for (const auto& arg : options.argv) {
    if (holds_nul(arg)) throw SpawnError(EINVAL);
  }
  for (const auto& [name, value] : options.env) {
    if (holds_nul(name) || (value && holds_nul(*value))) throw SpawnError(EINVAL);
  }
  if (options.cwd && holds_nul(options.cwd->native())) throw SpawnError(EINVAL);

  Spawned spawned;
  FileActions fa;
  SpawnAttr attr;

  // Standard input.
  Fd stdin_read;
  switch (streams.input) {
    case Input::Null:
      fa.check(posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
      break;
    case Input::Inherit:
      break;
    case Input::Pipe: {
      Pipe p = make_pipe();
      stdin_read = std::move(p.read);
      spawned.stdin_write = std::move(p.write);
      fa.check(posix_spawn_file_actions_adddup2(fa.get(), stdin_read.get(), STDIN_FILENO));
      break;
    }
  }

  // Standard output and error.
  std::array<Fd, 2> child_ends;
  const std::array<Output, 2> modes{streams.out, streams.err};
  for (std::size_t i = 0; i < 2; ++i) {
    if (modes[i] == Output::Inherit) continue;
    Pipe p = make_pipe();
    spawned.outputs[i] = std::move(p.read);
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
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (int rc = posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) throw SpawnError(rc);
  }
  if (int rc = posix_spawnattr_setflags(attr.get(), flags); rc != 0) {
    throw SpawnError(rc);
  }

  const std::optional<std::vector<std::string>> env = build_env(options);
  if (!env) return Spawned{};
  std::vector<char*> envp;
  envp.reserve(env->size() + 1);
  for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn takes the arguments as char* const[] but does not change them.
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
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
  spawned.pid = pid;
  return spawned;
}

}  // namespace

Result run(const Options& options) {
  Result result;
  // Raising Options::stop makes the read end readable, which ends the wait.
  Pipe stop;
  if (options.stop != nullptr) {
    stop = make_pipe();
    set_nonblocking(stop.write.get());
  }
  Spawned spawned = spawn_child(options, {options.input, options.out, options.err});
  if (spawned.pid < 0) {
    result.status.stopped = true;
    return result;
  }
  const pid_t pid = spawned.pid;
  Fd stdin_write = std::move(spawned.stdin_write);

  std::array<Reader, 2> readers;
  const std::array<Output, 2> modes{options.out, options.err};
  const std::array<const std::function<void(std::string_view)>*, 2> sinks{&options.on_out_line,
                                                                           &options.on_err_line};
  const std::array<std::string*, 2> captures{&result.out, &result.err};
  const std::array<std::size_t*, 2> dropped{&result.out_dropped, &result.err_dropped};
  for (std::size_t i = 0; i < 2; ++i) {
    readers[i].mode = modes[i];
    readers[i].fd = std::move(spawned.outputs[i]);
    readers[i].capture = captures[i];
    readers[i].max_capture = options.max_capture;
    readers[i].dropped = dropped[i];
    readers[i].lines = LineSplitter(sinks[i], options.max_line);
  }

  Fd pidfd(open_pidfd(pid));
  const Clock::time_point deadline = deadline_after(options.timeout);

  bool reaped = false;
  int wstatus = 0;
  // Whatever happens below (a callback that throws included), the child (and
  // its group, when it has one of its own) is not left behind.
  struct Reaper {
    pid_t pid;
    bool& reaped;
    const Fd& pidfd;
    const Options& options;
    ~Reaper() {
      if (!reaped) end_child(pid, pidfd, options);
    }
  } reaper{pid, reaped, pidfd, options};

  sync::Latch::Subscription stop_waker;
  if (options.stop != nullptr) {
    stop_waker = options.stop->on_raise([fd = stop.write.get()] {
      const char byte = 0;
      (void)!::write(fd, &byte, 1);
    });
  }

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
  bool stopped = false;
  std::array<char, 65536> buf;
  while (true) {
    if (!pidfd && !exited) {
      // Without a pidfd (old kernels) the child's end is polled for.
      pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
      if (got == pid) {
        exited = true;
        reaped = true;
      } else if (got < 0 && errno != EINTR) {
        exited = true;  // gone, but not for us to reap: the wait below says why
      }
    }
    const bool readers_open = readers[0].fd || readers[1].fd;
    if (!readers_open && !stdin_write && exited) break;

    std::array<pollfd, 5> fds{};
    std::array<int, 5> role{};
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
    if (stop.read) {
      fds[n] = pollfd{stop.read.get(), POLLIN, 0};
      role[n++] = 4;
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

    bool stop_raised = false;
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      const int r = role[k];
      if (r == 4) {
        stop_raised = true;
      } else if (r == 3) {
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
    if (stop_raised) {
      // As with the time-out, a child that has ended is not killed.
      stopped = !exited;
      break;
    }
  }

  if (timed_out || stopped) kill_child(pid, pidfd, options);
  stdin_write.reset();
  if (!reaped) {
    reaped = true;
    if (!wait_child(pid, wstatus)) throw_wait_error();
  }
  for (auto& reader : readers) {
    if (reader.fd) {
      // Cut short by the time-out or the stop: what arrived so far still counts.
      reader.fd.reset();
      reader.finish();
    }
  }

  result.status = decode_status(wstatus);
  result.status.timed_out = timed_out;
  result.status.stopped = stopped;
  return result;
}

namespace {

// How often run_streamed looks whether the child has exited while its
// streams are still open.
constexpr std::chrono::milliseconds kExitPoll{50};

// The child has exited (or is gone), without reaping it.
bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // not ours to wait for: gone as far as the run can tell
  }
  return info.si_pid == pid;
}

// What the reader threads of run_streamed share with the waiting thread.
struct StreamState {
  std::mutex m;
  std::condition_variable cv;
  int open = 0;  // streams still being read
  bool stop_requested = false;  // Options::stop was raised
  std::exception_ptr failure;  // what a sink threw: the child is killed and it is thrown
};

// Reads one output stream to its end (or, once stop_fd is readable, what it
// still holds) and hands its lines to the sink.
void read_stream(Fd fd, const std::function<void(std::string_view)>* sink, std::size_t max_line,
                 int stop_fd, StreamState* state) {
  // After the stop, at most this much more is read: a writer that escaped the
  // kill cannot keep the reader going.
  constexpr std::size_t kDrainLimit = std::size_t{1} << 20;
  try {
    LineSplitter lines(sink, max_line);
    std::array<char, 65536> buf;
    bool stopping = false;
    std::size_t drained = 0;
    while (true) {
      std::array<pollfd, 2> fds{pollfd{fd.get(), POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds.data(), stopping ? 1 : 2, stopping ? 0 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) break;  // stopping, and nothing more is waiting
      if (!stopping && fds[1].revents != 0) {
        stopping = true;
        continue;
      }
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        if (stopping && (drained += static_cast<std::size_t>(got)) >= kDrainLimit) break;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
    fd.reset();
    lines.finish();
  } catch (...) {
    std::lock_guard<std::mutex> lock(state->m);
    if (!state->failure) state->failure = std::current_exception();
  }
  fd.reset();
  std::lock_guard<std::mutex> lock(state->m);
  --state->open;
  state->cv.notify_all();
}

}  // namespace

ExitStatus run_streamed(const Options& options) {
  Pipe stop = make_pipe();
  Spawned spawned =
      spawn_child(options, {options.input == Input::Inherit ? Input::Inherit : Input::Null, Output::Lines,
                            Output::Lines});
  if (spawned.pid < 0) {
    if (options.ended != nullptr) options.ended->raise();
    ExitStatus status;
    status.stopped = true;
    return status;
  }
  const pid_t pid = spawned.pid;
  Fd pidfd(open_pidfd(pid));
  const Clock::time_point deadline = deadline_after(options.timeout);

  StreamState state;
  sync::Latch::Subscription stop_waker;
  if (options.stop != nullptr) {
    stop_waker = options.stop->on_raise([&state] {
      std::lock_guard<std::mutex> lock(state.m);
      state.stop_requested = true;
      state.cv.notify_all();
    });
  }
  const auto stop_requested = [&state] {
    std::lock_guard<std::mutex> lock(state.m);
    return state.stop_requested;
  };
  std::vector<std::thread> threads;
  bool reaped = false;
  // Whatever happens below, the readers are stopped and joined and the child
  // (and its group, when it has one of its own) is not left behind.
  struct Guard {
    pid_t pid;
    bool& reaped;
    const Fd& pidfd;
    const Options& options;
    int stop_write;
    sync::Latch* ended;
    std::vector<std::thread>& threads;
    ~Guard() {
      if (!reaped) end_child(pid, pidfd, options);
      if (ended != nullptr) ended->raise();
      const char byte = 0;
      (void)!::write(stop_write, &byte, 1);
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } guard{pid, reaped, pidfd, options, stop.write.get(), options.ended, threads};

  const std::array<const std::function<void(std::string_view)>*, 2> sinks{&options.on_out_line,
                                                                           &options.on_err_line};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!spawned.outputs[i]) continue;
    {
      std::lock_guard<std::mutex> lock(state.m);
      ++state.open;
    }
    try {
      threads.emplace_back(read_stream, std::move(spawned.outputs[i]), sinks[i], options.max_line,
                           stop.read.get(), &state);
    } catch (...) {
      std::lock_guard<std::mutex> lock(state.m);
      --state.open;
      throw;
    }
  }

  // Both streams at their end, within the time limit.
  bool streams_done;
  {
    std::unique_lock<std::mutex> lock(state.m);
    auto done = [&] { return state.open == 0 || state.stop_requested || state.failure; };
    if (options.ended != nullptr) {
      // Once the child has exited, nothing waits for it any more: a callback
      // waiting for room is freed, and the readers take what is left at once.
      bool gone = false;
      while (!done()) {
        if (!gone && child_has_exited(pid)) {
          gone = true;
          lock.unlock();
          options.ended->raise();
          lock.lock();
          continue;
        }
        if (gone && deadline == Clock::time_point::max()) {
          state.cv.wait(lock, done);
          break;
        }
        const Clock::time_point until = gone ? deadline : std::min(deadline, Clock::now() + kExitPoll);
        state.cv.wait_until(lock, until, done);
        if (Clock::now() >= deadline) break;
      }
      streams_done = done();
    } else if (deadline == Clock::time_point::max()) {
      state.cv.wait(lock, done);
      streams_done = true;
    } else {
      streams_done = state.cv.wait_until(lock, deadline, done);
    }
    streams_done = streams_done && !state.stop_requested && !state.failure;
  }

  // Then the child's exit, within what is left of it.
  bool exited = false;
  int wstatus = 0;
  if (streams_done) {
    while (true) {
      if (!pidfd) {
        const pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
        if (got == pid) {
          exited = true;
          reaped = true;
          break;
        }
        if (got < 0 && errno != EINTR) {
          exited = true;  // gone, but not for us to reap: the wait below says why
          break;
        }
      }
      int wait_ms = remaining_ms(deadline);
      if (wait_ms == 0) break;
      if (options.stop != nullptr) {
        if (stop_requested()) break;
        if (wait_ms < 0 || wait_ms > 50) wait_ms = 50;
      }
      if (!pidfd) {
        if (wait_ms < 0 || wait_ms > 20) wait_ms = 20;
        ::poll(nullptr, 0, wait_ms);
        continue;
      }
      pollfd pfd{pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, wait_ms);
      if (ready > 0) {
        exited = true;
        break;
      }
      if (ready < 0 && errno != EINTR) break;
    }
  }

  const bool killed = !exited;
  const bool stopped = killed && stop_requested();
  const bool timed_out = killed && !stopped;
  if (killed || (options.end_group && (options.process_group || options.new_session))) {
    kill_child(pid, pidfd, options);
  }
  if (!reaped) {
    reaped = true;
    if (!wait_child(pid, wstatus)) throw_wait_error();
  }
  // Readers still waiting on a pipe that a process outside the group holds
  // open, or in a callback for room, take what there is now and end.
  if (options.ended != nullptr) options.ended->raise();
  const char byte = 0;
  (void)!::write(stop.write.get(), &byte, 1);
  for (auto& t : threads) t.join();
  if (state.failure) std::rethrow_exception(state.failure);

  ExitStatus status = decode_status(wstatus);
  status.timed_out = timed_out;
  status.stopped = stopped;
  return status;
}

}  // namespace quarn::process
