// Which signals a download takes over while its temporary file exists, and
// that a file registered for removal goes when one of them ends the process.
// (The same for a whole download of the built program is shown end to end in
// tests/e2e/release_test.cpp, for a save of the configuration in
// tests/config/config_test.cpp.)
#include "io/signal_cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "client/helpers.hpp"
#include "support/fake_forge.hpp"

namespace quarn {
namespace {

using test::FakeForge;
using test::Reply;

void own_handler(int) {}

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
  ScopedHandler ours(SIGINT, own_handler);
  ScopedHandler term(SIGTERM, SIG_DFL);
  ScopedHandler hup(SIGHUP, SIG_DFL);
  ScopedHandler quit(SIGQUIT, SIG_DFL);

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
  const Handler int_during = handler_of(SIGINT);
  const Handler term_during = handler_of(SIGTERM);
  const Handler hup_during = handler_of(SIGHUP);
  const Handler quit_during = handler_of(SIGQUIT);
  {
    std::lock_guard<std::mutex> lock(m);
    looked = true;
  }
  cv.notify_all();
  download.join();

  EXPECT_EQ(int_during, &own_handler);  // handled by the program: left alone
  for (const Handler during : {term_during, hup_during, quit_during}) {
    EXPECT_NE(during, SIG_DFL);  // would end the process: taken over
    EXPECT_NE(during, SIG_IGN);
  }
  EXPECT_EQ(hup_during, term_during);
  EXPECT_EQ(quit_during, term_during);
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    EXPECT_EQ(handler_of(sig), SIG_DFL);  // given back once the file is in place
  }
  EXPECT_EQ(handler_of(SIGINT), &own_handler);
  EXPECT_EQ(test::read_file(dest), "abc");
}

TEST_F(SignalCleanup, AFileThatCannotBeCreatedTakesNothingOver) {
  ScopedHandler fallback(SIGTERM, SIG_DFL);
  io::RemovedOnSignal guard;
  test::write_file(dir_ / "taken", "x");
  EXPECT_EQ(guard.open_new(dir_ / "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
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
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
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
      {"open_new", [](io::RemovedOnSignal& g, std::string& path) { return g.open_new(path); }},
      {"open_unique",
       [](io::RemovedOnSignal& g, std::string& path) {
         path += ".XXXXXX";
         return g.open_unique(path);
       }},
  };
  for (const auto& [how, make] : makers) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(how + " " + std::to_string(sig));
      const std::string path = (dir_ / (how + std::to_string(sig))).string();
      bool left = true;
      EXPECT_EQ(child_ended_by(sig, make, path, left), sig);
      EXPECT_FALSE(left);
    }
  }
}

}  // namespace
}  // namespace quarn
