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

namespace quarn::io {

using SignalHandler = void (*)(int);

// Installs `handler` for `sig` (with `mask` blocked while it runs) only where
// the signal's action is still the default: a signal the process ignores or
// handles itself stays so. Whether it was installed.
bool take_if_default(int sig, SignalHandler handler, const sigset_t& mask, int flags = 0);

// Puts the default action back, unless someone replaced `handler` since.
void give_back(int sig, SignalHandler handler);

// From inside a handler: the default action again, and the signal raised; it
// is delivered (and so ends the process) the moment the handler returns.
// Async-signal-safe.
void end_by(int sig);

}  // namespace quarn::io
