#include "io/signals.hpp"

#include <algorithm>
#include <iterator>

namespace quarn::io {

namespace {

// The signals below SIGRTMIN whose default action ends the process (with or
// without a core file). Not here: SIGKILL (no handler can take it), SIGSTOP,
// SIGTSTP, SIGTTIN and SIGTTOU (they stop), SIGCHLD, SIGCONT, SIGURG and
// SIGWINCH (ignored by default).
constexpr int kStandardEnding[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGSYS,
};

constexpr int kFaults[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

}  // namespace

const std::vector<int>& ending_signals() {
  static const std::vector<int> signals = [] {
    std::vector<int> all(std::begin(kStandardEnding), std::end(kStandardEnding));
    // Every real-time signal ends the process by default; SIGRTMIN is a call,
    // as it leaves out those the C library's threads use.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) all.push_back(sig);
    std::sort(all.begin(), all.end());
    return all;
  }();
  return signals;
}

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : ending_signals()) sigaddset(&set, sig);
  return set;
}

bool is_fault_signal(int sig) {
  return std::find(std::begin(kFaults), std::end(kFaults), sig) != std::end(kFaults);
}

bool take_if_default(int sig, SignalHandler handler, const sigset_t& mask, int flags) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0) return false;
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return false;
  struct sigaction ours {};
  ours.sa_handler = handler;
  ours.sa_mask = mask;
  ours.sa_flags = flags;
  return ::sigaction(sig, &ours, nullptr) == 0;
}

void give_back(int sig, SignalHandler handler) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != handler) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

void end_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Still blocked while the handler runs: delivered, with the default action,
  // the moment it returns.
  ::raise(sig);
}

}  // namespace quarn::io
