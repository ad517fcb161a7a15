#include "io/signals.hpp"

namespace quarn::io {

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
