// Which signals a download takes over while its temporary file exists. (That
// the file is removed when the process is ended is shown end to end, with the
// built program, in tests/e2e/release_test.cpp.)
#include "client/signal_cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  ScopedHandler fallback(SIGTERM, SIG_DFL);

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
  {
    std::lock_guard<std::mutex> lock(m);
    looked = true;
  }
  cv.notify_all();
  download.join();

  EXPECT_EQ(int_during, &own_handler);  // handled by the program: left alone
  EXPECT_NE(term_during, SIG_DFL);      // would end the process: taken over
  EXPECT_NE(term_during, SIG_IGN);
  EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);  // given back once the file is in place
  EXPECT_EQ(handler_of(SIGINT), &own_handler);
  EXPECT_EQ(test::read_file(dest), "abc");
}

TEST_F(SignalCleanup, AFileThatCannotBeCreatedTakesNothingOver) {
  ScopedHandler fallback(SIGTERM, SIG_DFL);
  client::RemovedOnSignal guard;
  test::write_file(dir_ / "taken", "x");
  EXPECT_EQ(guard.open_new(dir_ / "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
  EXPECT_EQ(test::read_file(dir_ / "taken"), "x");
}

}  // namespace
}  // namespace quarn
