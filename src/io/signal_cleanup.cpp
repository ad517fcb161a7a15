#include "io/signal_cleanup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "io/signals.hpp"

namespace quarn::io {
namespace {

constexpr int kSlots = 16;

// How long a signal's handler waits for a file another thread is making
// (in steps of a millisecond). Making one is a single open(); the bound only
// keeps a file system that hangs from holding the process up for good.
constexpr int kWaitSteps = 2000;

// A slot is free, taken by a registration under way (its path not yet
// complete, or its file not yet made), or armed: its file exists and goes
// when a signal ends the process.
enum SlotState : int { kFree, kTaken, kArmed };

struct Slot {
  std::atomic<int> state{kFree};
  int folder = AT_FDCWD;  // what a relative path counts from
  char path[PATH_MAX] = {};
};
Slot g_slots[kSlots];

// Threads between making a file and arming its slot (or finding that the
// file could not be made). They hold the ending signals back meanwhile.
std::atomic<int> g_making{0};
// Raised by the handler: the process is ending, and no further file is made.
std::atomic<bool> g_ending{false};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Guards the two below. Never taken in the handler, nor while a file is
// being made (the handler may have interrupted its holder).
std::mutex g_mutex;
int g_users = 0;              // registrations under way or armed
bool g_installed[NSIG] = {};  // our handler is installed for the signal

// Only async-signal-safe calls: nanosleep, unlinkat, sigaction, raise.
void on_signal(int sig) {
  const int saved = errno;
  // Either a thread about to make a file sees this and makes none, or this
  // handler sees that thread and waits until its file is armed. (Both are
  // sequentially consistent: one of the two always sees the other.)
  g_ending.store(true);
  for (int step = 0; step < kWaitSteps && g_making.load() != 0; ++step) {
    struct timespec millisecond {0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  }
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kArmed) ::unlinkat(slot.folder, slot.path, 0);
  }
  end_by(sig);
  errno = saved;
}

// The ending signals are taken over while at least one user needs them.
void add_user() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users++ != 0) return;
  const sigset_t mask = ending_signal_set();
  for (const int sig : ending_signals()) g_installed[sig] = take_if_default(sig, on_signal, mask);
}

void drop_user() noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_users != 0) return;
  for (const int sig : ending_signals()) {
    if (!g_installed[sig]) continue;
    g_installed[sig] = false;
    give_back(sig, on_signal);
  }
}

// The ending signals held back in this thread for the life of the object,
// so that none reaches it between a file's creation and its registration
// (where its handler would wait for itself).
class Held {
 public:
  Held() {
    const sigset_t held = ending_signal_set();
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

// A free slot, now taken; -1 when none is free.
int take_slot() {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kTaken)) return i;
  }
  return -1;
}

int open_new_at(int folder, char* path) {
  return ::openat(folder, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int open_unique_at(int, char* path) { return ::mkostemp(path, O_CLOEXEC); }

// mkostemp in a folder given by its descriptor: the six X's at the end of
// `path` filled with letters and digits, tried until a name is free.
int open_unique_in(int folder, char* path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::size_t size = std::strlen(path);
  if (size < 6 || std::strcmp(path + size - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    for (std::size_t i = 0; i < 6; ++i) path[size - 6 + i] = kLetters[random[i] % (sizeof kLetters - 1)];
    const int fd = ::openat(folder, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int RemovedOnSignal::make_registered(int folder, std::string& path, int (*create)(int, char*)) {
  forget();
  // A path too long to keep, or more files at once than there are slots:
  // the file goes unguarded.
  const int i = path.size() < std::size_t{PATH_MAX} ? take_slot() : -1;
  if (i < 0) return create(folder, path.data());
  Slot& slot = g_slots[i];
  add_user();
  int fd = -1;
  int err = EINTR;
  {
    const Held held;
    g_making.fetch_add(1);
    if (!g_ending.load()) {
      slot.folder = folder;
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      fd = create(folder, slot.path);
      err = errno;
      if (fd >= 0) {
        std::memcpy(path.data(), slot.path, path.size());
        slot_ = i;
        slot.state.store(kArmed, std::memory_order_release);
      }
    }
    g_making.fetch_sub(1);
  }
  if (fd < 0) {
    slot.state.store(kFree, std::memory_order_release);
    drop_user();
  }
  errno = err;
  return fd;
}

int RemovedOnSignal::open_new(int folder, const std::string& name) {
  std::string at = name;
  return make_registered(folder, at, open_new_at);
}

int RemovedOnSignal::open_unique(std::string& name_template) {
  return make_registered(AT_FDCWD, name_template, open_unique_at);
}

int RemovedOnSignal::open_unique(int folder, std::string& name_template) {
  return make_registered(folder, name_template, open_unique_in);
}

void RemovedOnSignal::forget() noexcept {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
  drop_user();
}

}  // namespace quarn::io
