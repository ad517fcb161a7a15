// A one-way signal between threads: once raised it stays raised.
//
// The runner's shutdown signal is one Latch shared by every thread of
// `runner start`; a periodic task is stopped through a Latch of its own. Every
// wait of those threads is a wait on the latch, so raising it wakes them all at
// once:
//
//   sync::Latch shutdown;
//   if (shutdown.wait_for(backoff)) return;    // raised during the sleep
//   ...
//   shutdown.raise();                           // from any thread, any number of times
//
// A blocking call that cannot wait on a condition variable (a request inside
// libcurl) registers a waker with on_raise(); the waker runs when the latch is
// raised (or at once when it already is) and must only nudge that call awake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace quarn::sync {

class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Raises the latch: wakes every waiter and runs every registered waker.
  void raise();
  bool raised() const;

  // Blocks until the latch is raised.
  void wait() const;
  // Blocks until the latch is raised or the time has passed; true when raised.
  bool wait_for(std::chrono::steady_clock::duration d) const;
  bool wait_until(std::chrono::steady_clock::time_point t) const;

  // Keeps a waker registered while it lives.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class Latch;
    Subscription(const Latch* latch, std::uint64_t id) : latch_(latch), id_(id) {}
    const Latch* latch_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Registers `wake`, run once by raise() (under the latch's lock: it must be
  // short and must not use the latch), or at once by this call when the latch
  // is already raised. Once the Subscription is gone, `wake` is never run.
  [[nodiscard]] Subscription on_raise(std::function<void()> wake) const;

 private:
  void forget(std::uint64_t id) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  mutable std::uint64_t next_id_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> wakers_;
};

}  // namespace quarn::sync
