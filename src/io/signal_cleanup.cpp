#include "io/signal_cleanup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#include "io/signals.hpp"

namespace quarn::io {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = std::size(kSignals);
constexpr int kSlots = 16;

struct Slot {
  std::atomic<bool> used{false};
  char path[PATH_MAX] = {};
};
Slot g_slots[kSlots];

std::mutex g_mutex;                   // guards the fields below (never taken in the handler)
int g_registered = 0;                 // slots in use
bool g_installed[kSignalCount] = {};  // our handler is installed for kSignals[i]

static_assert(std::atomic<bool>::is_always_lock_free);

sigset_t signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

// Only async-signal-safe calls: unlink, sigaction, raise.
void on_signal(int sig) {
  const int saved = errno;
  for (Slot& slot : g_slots) {
    if (slot.used.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
  end_by(sig);
  errno = saved;
}

void install_locked() {
  const sigset_t mask = signal_set();
  for (std::size_t i = 0; i < kSignalCount; ++i) g_installed[i] = take_if_default(kSignals[i], on_signal, mask);
}

void uninstall_locked() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (!g_installed[i]) continue;
    g_installed[i] = false;
    give_back(kSignals[i], on_signal);
  }
}

// The four signals held back in this thread for the life of the object, so
// that none comes between a file's creation and its registration.
class Held {
 public:
  Held() {
    const sigset_t held = signal_set();
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~Held() {
    const int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  sigset_t previous_;
};

// Registers the path of a file just made; the slot, or -1 when none is free
// or the path is too long to keep (the file then goes unguarded).
int take_slot(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.used.load(std::memory_order_relaxed)) continue;
    std::memcpy(slot.path, path, length + 1);
    slot.used.store(true, std::memory_order_release);
    if (g_registered++ == 0) install_locked();
    return i;
  }
  return -1;
}

}  // namespace

int RemovedOnSignal::open_new(const std::filesystem::path& path) {
  forget();
  const Held held;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const int open_errno = errno;
  if (fd >= 0) slot_ = take_slot(path.c_str());
  errno = open_errno;
  return fd;
}

int RemovedOnSignal::open_unique(std::string& name_template) {
  forget();
  const Held held;
  const int fd = ::mkostemp(name_template.data(), O_CLOEXEC);
  const int open_errno = errno;
  if (fd >= 0) slot_ = take_slot(name_template.c_str());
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

}  // namespace quarn::io
