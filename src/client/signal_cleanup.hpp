// Temporary files that must not outlive an interrupted process. A download
// fills a temporary file beside its destination; when the user ends the
// process with Ctrl+C (SIGINT) or SIGTERM in the middle, that file is removed
// before the process ends with the signal's usual status.
//
// Only signals whose disposition is the default (ending the process) are
// taken over, and only while such a file exists; a program that handles these
// signals itself keeps its handlers and ends its transfers its own way.
#pragma once

#include <filesystem>

namespace quarn::client {

class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;
  ~RemovedOnSignal() { forget(); }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  // Creates a new file (O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 less the
  // umask) and, with the two signals held back in between, registers it for
  // removal. Returns the descriptor, or -1 with errno set.
  int open_new(const std::filesystem::path& path);

  // The file has been moved into place or removed: a signal leaves it alone.
  void forget() noexcept;

 private:
  int slot_ = -1;
};

}  // namespace quarn::client
