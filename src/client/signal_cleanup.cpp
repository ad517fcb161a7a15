/*
 * Registers new files in a fixed table of paths and, while any is registered, handles SIGINT and
 * SIGTERM by unlinking every registered path before io::end_by ends the process with that signal.
 * The first registration installs the handler and the last release gives it back, both under
 * g_mutex, while the handler reads only each slot's atomic flag and path.
 */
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

#include "io/signals.hpp"

namespace quarn::client {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// At most 16 files are registered at once; with every slot taken, or a path of PATH_MAX bytes or
// more, open_new still returns the descriptor, but that file is not removed on a signal.
constexpr int kSlots = 16;

struct Slot {
  std::atomic<bool> used{false};
  char path[PATH_MAX] = {};
};
Slot g_slots[kSlots];

std::mutex g_mutex;       // guards the fields below (never taken in the handler)
int g_registered = 0;     // slots in use
// Only signals that io::take_if_default reported taken are handed back by uninstall_locked.
bool g_installed[2] = {};  // our handler is installed for kSignals[i]

static_assert(std::atomic<bool>::is_always_lock_free);

// Only async-signal-safe calls: unlink, sigaction, raise.
void on_signal(int sig) {
  const int saved = errno;
  for (Slot& slot : g_slots) {
    // The acquire load pairs with the release store in open_new, so a slot seen as used already
    // holds its whole path.
    if (slot.used.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
  io::end_by(sig);
  errno = saved;
}

void install_locked() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : kSignals) sigaddset(&mask, s);
  for (int i = 0; i < 2; ++i) g_installed[i] = io::take_if_default(kSignals[i], on_signal, mask);
}

void uninstall_locked() {
  for (int i = 0; i < 2; ++i) {
    if (!g_installed[i]) continue;
    g_installed[i] = false;
    io::give_back(kSignals[i], on_signal);
  }
}

}  // namespace

int RemovedOnSignal::open_new(const std::filesystem::path& path) {
  forget();
  sigset_t held;
  sigset_t previous;
  sigemptyset(&held);
  // Both signals are held back from before the create until the slot is filled, so a signal cannot
  // end the process between the two.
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
  // errno from open is restored after the lock and mask calls, for a caller reading it after -1.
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
