// Waiting in a test for something another process or thread brings about,
// always with a deadline: a runner that died fails the test instead of
// hanging it until ctest kills it.
//
//   ASSERT_TRUE(wait_until([&] { return api.claims() > 0; })) << run.err();
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quarn::test {

// Looks at `done` every 10 ms until it holds or `timeout` has passed;
// whether it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quarn::test
