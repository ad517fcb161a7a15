// Which signals a download takes over while its temporary file exists, and
// that a file registered for removal goes when one of them ends the process,
// whichever thread it reaches. (The same for a whole download and a whole
// save of the built program is shown end to end in tests/e2e/release_test.cpp,
// for a save of the configuration in tests/config/config_test.cpp.)
#include "io/signal_cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "client/helpers.hpp"
#include "support/fake_forge.hpp"
#include "support/syscall_stop.hpp"

namespace quarn {
namespace {

using test::FakeForge;
using test::Reply;

void own_handler(int) {}

// The signals whose default action ends a process, as signal(7) lists them
// (SIGKILL aside, which no handler can take), with every real-time signal.
std::vector<int> ending_signals() {
  std::vector<int> all = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                          SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                          SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGSYS};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) all.push_back(sig);
  return all;
}

// In a forked child: every ending signal back to its default action (the
// test process may hold a sanitizer's handler for some), and no core file
// unless asked for.
void child_defaults(bool cores = false) {
  for (const int s : ending_signals()) ::signal(s, SIG_DFL);
  if (!cores) {
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
  }
}

using Handler = void (*)(int);

Handler handler_of(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// Sets a signal's handler for the life of the object.
class ScopedHandler {
 public:
  ScopedHandler(int sig, Handler handler) : sig_(sig) {
    struct sigaction set {};
    set.sa_handler = handler;
    sigemptyset(&set.sa_mask);
    ::sigaction(sig_, &set, &old_);
  }
  ~ScopedHandler() { ::sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

class SignalCleanup : public test::ClientTest {
 protected:
  test::TempDir dir_;
};

TEST_F(SignalCleanup, OnlySignalsLeftAtTheirDefaultAndOnlyWhileTheFileExists) {
  struct Case {
    int sig;
    Handler before;  // the signal's action when the download starts
    bool taken;      // whether the download takes it over
  };
  const std::vector<Case> cases = {
      {SIGINT, own_handler, false},  // handled by the program
      {SIGSYS, own_handler, false},  // a fault that another handler (a sanitizer's) reports
      {SIGUSR1, SIG_IGN, false},     // ignored stays ignored
      {SIGPIPE, SIG_IGN, false},
      {SIGTERM, SIG_DFL, true},
      {SIGHUP, SIG_DFL, true},
      {SIGQUIT, SIG_DFL, true},
      {SIGALRM, SIG_DFL, true},
      {SIGUSR2, SIG_DFL, true},
      {SIGXCPU, SIG_DFL, true},
      {SIGXFSZ, SIG_DFL, true},
      {SIGVTALRM, SIG_DFL, true},
      {SIGPROF, SIG_DFL, true},
      {SIGPWR, SIG_DFL, true},
      {SIGBUS, SIG_DFL, true},
      {SIGABRT, SIG_DFL, true},
      {SIGRTMIN, SIG_DFL, true},
      {SIGRTMAX, SIG_DFL, true},
  };
  std::vector<std::unique_ptr<ScopedHandler>> before;
  for (const Case& c : cases) before.push_back(std::make_unique<ScopedHandler>(c.sig, c.before));

  // The body's second piece waits until the test has looked.
  std::mutex m;
  std::condition_variable cv;
  bool looked = false;
  bool first = true;
  FakeForge forge;
  Reply reply = Reply::chunked(200, "application/octet-stream", {});
  reply.next_chunk = [&]() -> std::optional<std::string> {
    if (first) {
      first = false;
      return std::string("abc");
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return looked || forge.stopping(); });
    return std::nullopt;
  };
  forge.on("GET", "/api/v1/f", reply);

  const auto dest = dir_ / "out.bin";
  std::thread download([&] { Client(forge.url(), "t").download_file("/f", dest); });
  auto temporary_with_data = [&] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_.path, ec), end; !ec && it != end; it.increment(ec)) {
      if (std::filesystem::file_size(it->path(), ec) == 3 && !ec) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !temporary_with_data(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(temporary_with_data());
  std::vector<Handler> during;
  for (const Case& c : cases) during.push_back(handler_of(c.sig));
  {
    std::lock_guard<std::mutex> lock(m);
    looked = true;
  }
  cv.notify_all();
  download.join();

  // One handler of ours for every signal taken over (SIGTERM's stands for all).
  const Handler ours = during[4];
  ASSERT_EQ(cases[4].sig, SIGTERM);
  EXPECT_NE(ours, SIG_DFL);
  EXPECT_NE(ours, SIG_IGN);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(during[i], c.taken ? ours : c.before);
    // Given back once the file is in place; the others never changed.
    EXPECT_EQ(handler_of(c.sig), c.before);
  }
  EXPECT_EQ(test::read_file(dest), "abc");
}

TEST_F(SignalCleanup, AFileThatCannotBeCreatedTakesNothingOver) {
  ScopedHandler fallback(SIGTERM, SIG_DFL);
  ScopedHandler alarm(SIGALRM, SIG_DFL);
  io::RemovedOnSignal guard;
  test::write_file(dir_ / "taken", "x");
  EXPECT_EQ(guard.open_new(AT_FDCWD, dir_ / "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
  EXPECT_EQ(handler_of(SIGALRM), SIG_DFL);
  EXPECT_EQ(test::read_file(dir_ / "taken"), "x");
}

// How a forked child that made and registered a file (from `path`) and then
// got `sig` ended: the signal's number when it ended by a signal, else -1.
// `left` tells whether the file it made is still there.
int child_ended_by(int sig, const std::function<int(io::RemovedOnSignal&, std::string&)>& make,
                   const std::string& path, bool& left) {
  const std::string report = path + ".made";
  const pid_t child = ::fork();
  if (child == 0) {
    child_defaults();
    io::RemovedOnSignal guard;
    std::string made = path;
    if (make(guard, made) < 0) ::_exit(2);
    test::write_file(report, made);
    ::raise(sig);
    ::_exit(3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  const std::string made = test::read_file(report);
  std::error_code ec;
  left = made.empty() || std::filesystem::exists(made, ec);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(SignalCleanup, EachEndingSignalRemovesTheFileThenEndsTheProcessByItself) {
  const std::vector<std::pair<std::string, std::function<int(io::RemovedOnSignal&, std::string&)>>> makers = {
      {"open_new",
       [](io::RemovedOnSignal& g, std::string& path) {
         // In a folder held open, as a download makes its file; the
         // descriptor stays open until the process ends.
         const std::filesystem::path at(path);
         const int folder = ::open(at.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         return folder < 0 ? -1 : g.open_new(folder, at.filename().string());
       }},
      {"open_unique",
       [](io::RemovedOnSignal& g, std::string& path) {
         path += ".XXXXXX";
         return g.open_unique(path);
       }},
  };
  for (const auto& [how, make] : makers) {
    for (const int sig : ending_signals()) {
      SCOPED_TRACE(how + " " + std::to_string(sig));
      const std::string path = (dir_ / (how + std::to_string(sig))).string();
      bool left = true;
      EXPECT_EQ(child_ended_by(sig, make, path, left), sig);
      EXPECT_FALSE(left);
    }
  }
}

// Where the system writes core files into the folder a process runs in, the
// file name it uses (empty where cores go elsewhere, such as to a program).
std::string core_file_name() {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  if (pattern.empty() || pattern.find_first_of("|/%") != std::string::npos) return "";
  return pattern;
}

// A real fault, not a sent signal: the handler removes the file and the
// process still ends by the fault's signal, with a core file exactly where
// the default action writes one (the same child without a file shows which).
TEST_F(SignalCleanup, AFaultRemovesTheFileAndEndsTheProcessAsItWouldHave) {
  struct rlimit limit {};
  const bool cores = !core_file_name().empty() && ::getrlimit(RLIMIT_CORE, &limit) == 0 &&
                     (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= (64 << 20));
  auto fault_in_child = [&](const std::string& name, bool with_file) {
    const std::string path = (dir_ / name).string();
    const pid_t child = ::fork();
    if (child == 0) {
      child_defaults(cores);
      if (cores) {
        // Only the registers and notes: a small file.
        std::ofstream("/proc/self/coredump_filter") << "0";
        const struct rlimit some {64 << 20, 64 << 20};
        ::setrlimit(RLIMIT_CORE, &some);
        if (::chdir(dir_.path.c_str()) != 0) ::_exit(2);
      }
      io::RemovedOnSignal guard;
      if (with_file && guard.open_new(AT_FDCWD, path) < 0) ::_exit(2);
      __builtin_trap();
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGILL) << "status " << status;
    EXPECT_FALSE(std::filesystem::exists(path));
    return WIFSIGNALED(status) && WCOREDUMP(status);
  };
  const bool without_file = fault_in_child("none", false);
  const bool with_file = fault_in_child("made", true);
  EXPECT_EQ(with_file, without_file);
  if (cores) {
    EXPECT_TRUE(with_file) << "no core file written for SIGILL at all";
  }
}

// Whether a process has a handler of its own for the signal (its
// /proc/{pid}/status lists the signals it catches).
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
  }
  return false;
}

// A signal that reaches another thread while a file is being made: the file,
// made and not yet registered, goes too. The thread that makes it is held
// right after the file came to be, and the signal sent to the process then.
// The maker goes on only once the signal is being handled, and the handler
// only once the maker is done with the file, whatever the machine's load.
TEST_F(SignalCleanup, ASignalOnAnotherThreadWhileTheFileIsMadeTakesItAlong) {
  for (const int sig : {SIGTERM, SIGALRM}) {
    SCOPED_TRACE(sig);
    const std::string path = (dir_ / ("made" + std::to_string(sig))).string();
    int go[2], tid[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(tid), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      child_defaults();
      std::thread maker([&] {
        const pid_t me = ::gettid();
        (void)!::write(tid[1], &me, sizeof me);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        io::RemovedOnSignal guard;
        if (guard.open_new(AT_FDCWD, path) < 0) ::_exit(2);
        for (;;) ::pause();
      });
      for (;;) ::pause();  // the signal ends the process here
    }
    ::close(go[0]);
    ::close(tid[1]);
    pid_t maker = 0;
    ASSERT_EQ(::read(tid[0], &maker, sizeof maker), static_cast<ssize_t>(sizeof maker));
    ::close(tid[0]);
    test::SyscallStop stop = test::SyscallStop::seize(maker);
    if (!stop.held()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(go[1]);
      GTEST_SKIP() << "ptrace is not allowed here";
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    const bool made = stop.run_until([&](const test::SyscallEvent& e) {
      return !e.entering && (e.number == SYS_openat || e.number == SYS_open) && e.result >= 0 &&
             test::descriptor_path(child, static_cast<std::uint64_t>(e.result)) == path;
    });
    EXPECT_TRUE(made);
    EXPECT_TRUE(std::filesystem::exists(path));
    // The main thread, held too, takes the signal once it runs again: the
    // first system call it then makes is its handler's, which has looked for
    // a file being made by then. The maker then runs up to its next call,
    // done with the file, and only then does the handler go on.
    test::SyscallStop handling = test::SyscallStop::seize(child);
    const bool caught = catches(child, sig);
    if (!handling.held() || !caught) {
      // The signal would end the process with its threads held: they go first.
      stop.release();
      handling.release();
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ADD_FAILURE() << (caught ? "the main thread could not be held" : "the child has no handler for the signal");
      continue;
    }
    ::kill(child, sig);
    const auto any_call = [](const test::SyscallEvent& e) { return e.entering; };
    EXPECT_TRUE(handling.run_until(any_call));
    EXPECT_TRUE(stop.run_until(any_call));
    stop.release();
    handling.release();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace quarn
