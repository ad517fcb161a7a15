// Temporary files that must not outlive an interrupted process: a download's
// file that fills beside its destination, a save's new file before it is
// renamed over the old one. When a signal ends the process in the middle (any
// of io::ending_signals(): SIGINT for Ctrl+C, SIGTERM, SIGHUP for a closed
// terminal or SSH session, SIGALRM, SIGXCPU and SIGXFSZ for a limit that ran
// out, a fault, ...), such a file is removed before the process ends by that
// signal, with the status (and the core file) it would have had anyway.
//
// Only signals whose disposition is the default (ending the process) are
// taken over, and only while such a file is being made or exists; a signal the
// process ignores stays ignored, and a program that handles a signal itself
// keeps its handler and ends its work its own way.
//
// The signals are taken over before the file is made, and whichever thread a
// signal reaches waits for a file another thread is making at that moment:
// the file is covered from the moment it exists.
//
//   io::RemovedOnSignal guard;
//   const int fd = guard.open_new(folder, temp);    // -1 with errno set
//   ... write, then rename(temp, dest) or unlink(temp) ...
//   guard.forget();
#pragma once

#include <string>

namespace quarn::io {

class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;
  ~RemovedOnSignal() { forget(); }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  // Creates a new file `name` in the folder `folder` (O_WRONLY | O_CREAT |
  // O_EXCL | O_CLOEXEC, 0666 less the umask), registered for removal. The
  // folder is a descriptor that stays open as long as the file is registered,
  // or AT_FDCWD for a path as it stands. Returns the descriptor, or -1 with
  // errno set (EINTR: a signal is ending the process, and no file was made).
  int open_new(int folder, const std::string& name);

  // The same for a file of a name not yet taken, made from `name_template`
  // as mkostemp makes it (the name ends in "XXXXXX", which it fills in; mode
  // 0600, O_RDWR | O_CLOEXEC).
  int open_unique(std::string& name_template);
  // The same in the folder `folder` (a descriptor as for open_new), the
  // template a name in it.
  int open_unique(int folder, std::string& name_template);

  // The file has been moved into place or removed: a signal leaves it alone.
  void forget() noexcept;

 private:
  // Makes the file at `path` (relative to `folder`) with `create` (which may
  // fill the name in) and registers it.
  int make_registered(int folder, std::string& path, int (*create)(int folder, char* path));

  int slot_ = -1;
};

}  // namespace quarn::io
