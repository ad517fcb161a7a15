// Temporary files that must not outlive an interrupted process: a download's
// file that fills beside its destination, a save's new file before it is
// renamed over the old one. When the process is ended in the middle by SIGINT
// (Ctrl+C), SIGTERM, SIGHUP (a closed terminal or SSH session) or SIGQUIT, such
// a file is removed before the process ends with the signal's usual status.
//
// Only signals whose disposition is the default (ending the process) are
// taken over, and only while such a file exists; a program that handles these
// signals itself keeps its handlers and ends its work its own way.
//
//   io::RemovedOnSignal guard;
//   const int fd = guard.open_new(temp);    // -1 with errno set
//   ... write, then rename(temp, dest) or unlink(temp) ...
//   guard.forget();
#pragma once

#include <filesystem>
#include <string>

namespace quarn::io {

class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;
  ~RemovedOnSignal() { forget(); }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  // Creates a new file (O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 less the
  // umask) and, with the four signals held back in between, registers it for
  // removal. Returns the descriptor, or -1 with errno set.
  int open_new(const std::filesystem::path& path);

  // The same for a file of a name not yet taken, made from `name_template`
  // as mkostemp makes it (the name ends in "XXXXXX", which it fills in; mode
  // 0600, O_CLOEXEC).
  int open_unique(std::string& name_template);

  // The file has been moved into place or removed: a signal leaves it alone.
  void forget() noexcept;

 private:
  int slot_ = -1;
};

}  // namespace quarn::io
