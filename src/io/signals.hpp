// Handlers that do a last thing before a signal ends the process (remove a
// half-written file, reset the terminal), then let it end by that signal as
// it would have without them.
//
//   bool taken = io::take_if_default(SIGINT, on_signal, mask);  // ... later:
//   if (taken) io::give_back(SIGINT, on_signal);
//
//   void on_signal(int sig) { ...; io::end_by(sig); }  // in the handler
#pragma once

#include <signal.h>

#include <vector>

namespace quarn::io {

using SignalHandler = void (*)(int);

// Every signal whose default action ends the process and that a handler can
// take, in ascending order: all but SIGKILL, the signals that stop or are
// ignored by default, and the real-time signals the C library keeps for
// itself. SIGSEGV and the other signals of a fault are among them: kill()
// sends them as well.
const std::vector<int>& ending_signals();

// The same as a set, for a signal mask.
sigset_t ending_signal_set();

// Whether the signal is one that a fault of the running code raises (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS). A handler installed for one of
// these by someone else (a sanitizer's, which reports the fault) must see the
// fault itself, not a copy raised again from another handler.
bool is_fault_signal(int sig);

// Installs `handler` for `sig` (with `mask` blocked while it runs) only where
// the signal's action is still the default: a signal the process ignores or
// handles itself stays so. Whether it was installed.
bool take_if_default(int sig, SignalHandler handler, const sigset_t& mask, int flags = 0);

// Puts the default action back, unless someone replaced `handler` since.
void give_back(int sig, SignalHandler handler);

// From inside a handler: the default action again, and the signal raised; it
// is delivered (and so ends the process) the moment the handler returns.
// For a fault that means before the faulting instruction runs again, so the
// process ends by the fault's own signal, with a core file where the default
// action writes one, showing where the fault happened. Async-signal-safe.
void end_by(int sig);

}  // namespace quarn::io
