/*
 * Implements a one-way latch around one mutex. raise() sets the flag, wakes the condition-variable
 * waiters, then runs each registered waker and drops it. on_raise() stores wakers under increasing
 * ids. A Subscription gives its id back to forget() when it is destroyed or assigned over, so a
 * waker whose subscription is gone is erased before raise() can reach it.
 */
#include "sync/latch.hpp"

#include <utility>

namespace quarn::sync {

void Latch::raise() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second raise finds the flag already set and returns, so each waker runs at most once.
  if (raised_) return;
  raised_ = true;
  cv_.notify_all();
  for (auto& [id, wake] : wakers_) wake();
  wakers_.clear();
}

bool Latch::raised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raised_;
}

void Latch::wait() const {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return raised_; });
}

bool Latch::wait_for(std::chrono::steady_clock::duration d) const {
  return wait_until(std::chrono::steady_clock::now() + d);
}

bool Latch::wait_until(std::chrono::steady_clock::time_point t) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_until(lock, t, [this] { return raised_; });
}

Latch::Subscription Latch::on_raise(std::function<void()> wake) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (raised_) {
    wake();
    return Subscription();
  }
  // Ids start at 1 and only grow, so a stale id from a moved-from or old Subscription can never
  // erase another waker.
  const std::uint64_t id = next_id_++;
  wakers_.emplace(id, std::move(wake));
  return Subscription(this, id);
}

void Latch::forget(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  wakers_.erase(id);
}

Latch::Subscription::Subscription(Subscription&& other) noexcept
    : latch_(std::exchange(other.latch_, nullptr)), id_(other.id_) {}

Latch::Subscription& Latch::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (latch_ != nullptr) latch_->forget(id_);
    latch_ = std::exchange(other.latch_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Latch::Subscription::~Subscription() {
  if (latch_ != nullptr) latch_->forget(id_);
}

}  // namespace quarn::sync
