#include "client/signal_cleanup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quarn::client {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr int kSlots = 16;

struct Slot {
  std::atomic<bool> used{false};
  char path[PATH_MAX] = {};
};
Slot g_slots[kSlots];

std::mutex g_mutex;       // guards the fields below (never taken in the handler)
int g_registered = 0;     // slots in use
bool g_installed[2] = {};  // our handler is installed for kSignals[i]

static_assert(std::atomic<bool>::is_always_lock_free);

// Only async-signal-safe calls: unlink, sigaction, raise.
void on_signal(int sig) {
  const int saved = errno;
  for (Slot& slot : g_slots) {
    if (slot.used.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Still blocked while the handler runs: delivered, with the default action,
  // the moment it returns.
  ::raise(sig);
  errno = saved;
}

void install_locked() {
  for (int i = 0; i < 2; ++i) {
    struct sigaction old {};
    if (::sigaction(kSignals[i], nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = on_signal;
    sigemptyset(&ours.sa_mask);
    for (int s : kSignals) sigaddset(&ours.sa_mask, s);
    g_installed[i] = ::sigaction(kSignals[i], &ours, nullptr) == 0;
  }
}

void uninstall_locked() {
  for (int i = 0; i < 2; ++i) {
    if (!g_installed[i]) continue;
    g_installed[i] = false;
    struct sigaction current {};
    // Someone who replaced our handler since keeps theirs.
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != on_signal) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(kSignals[i], &dfl, nullptr);
  }
}

}  // namespace

int RemovedOnSignal::open_new(const std::filesystem::path& path) {
  forget();
  sigset_t held;
  sigset_t previous;
  sigemptyset(&held);
  for (int s : kSignals) sigaddset(&held, s);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const int open_errno = errno;
  if (fd >= 0 && path.native().size() < PATH_MAX) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int i = 0; i < kSlots; ++i) {
      Slot& slot = g_slots[i];
      if (slot.used.load(std::memory_order_relaxed)) continue;
      std::memcpy(slot.path, path.c_str(), path.native().size() + 1);
      slot.used.store(true, std::memory_order_release);
      slot_ = i;
      if (g_registered++ == 0) install_locked();
      break;
    }
  }

  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = open_errno;
  return fd;
}

void RemovedOnSignal::forget() noexcept {
  if (slot_ < 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_slots[slot_].used.store(false, std::memory_order_release);
  slot_ = -1;
  if (--g_registered == 0) uninstall_locked();
}

}  // namespace quarn::client
