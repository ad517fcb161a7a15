// The lines of a job's log that wait on disk while the server does not take
// them as fast as the job prints them: files of the runner's own that have no
// name in any folder (made with O_TMPFILE, or removed from their folder as
// soon as they are made where the file system has no such files), so nothing
// is left of them when the runner goes. Each line is followed by a line feed
// (a log line holds none).
//
// Its limit counts the bytes that wait, and its disk use follows them: what
// has been read is given back to the file system as reading goes (holes
// punched in the file, where the file system can), the file is emptied
// whenever every line in it has been taken, and once a file has been read
// far enough new lines go to a fresh one, the old one going when it has been
// read to its end. So a server that keeps up but stays behind never fills it,
// however much passes through, and at most two files are open.
//
//   LogSpool spool(cfg.work_dir, 1 << 30);  // nothing made yet
//   if (spool.put(lines, bytes)) ...   // the file is made by the first put
//   std::string_view line = spool.front();  spool.pop();
//
// Not thread-safe: its owner guards it. Failures of a file throw Error with
// the system's text. A failed put leaves the spool as it was (the lines it
// holds stay, and a later put may succeed); a failed read loses the lines it
// held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "io/fd.hpp"

namespace quarn::runner {

class LogSpool {
 public:
  // The files go in `folder` (empty: the system's temporary folder); at most
  // `limit` bytes wait in them, line feeds counted.
  LogSpool(std::filesystem::path folder, std::uint64_t limit);

  // The lines in it, not yet taken, and their bytes (line feeds not counted).
  std::size_t lines() const noexcept { return lines_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

  // Writes the lines (holding `bytes` bytes in all) after those in it; false,
  // with nothing written, when the bytes waiting would pass its limit. Throws
  // Error when a file cannot be made or written (none of the lines is in it
  // then).
  bool put(const std::deque<std::string>& lines, std::size_t bytes);

  // The oldest line in it (there must be one); valid until the next call.
  // Throws Error when the file cannot be read: its lines are lost then.
  std::string_view front();
  // Takes the line front() gave.
  void pop();

  // Forgets every line in it.
  void clear();

 private:
  // One file: lines are written at its end and read from its start.
  struct File {
    io::Fd fd;
    std::uint64_t size = 0;   // the bytes written
    std::size_t lines = 0;    // lines written and not taken
    std::uint64_t freed = 0;  // the bytes before this were given back
  };
  [[noreturn]] void lost(int err);
  void next_file();
  void free_read();

  std::filesystem::path folder_;
  std::uint64_t limit_;
  // The file being read first, and the one written after it, if any.
  std::deque<File> files_;
  bool punches_ = true;         // the file system gives back the middle of a file
  std::size_t lines_ = 0;       // lines written and not taken
  std::uint64_t bytes_ = 0;     // and their bytes
  // Reading the first file:
  std::uint64_t ahead_at_ = 0;  // where in it ahead_ begins
  std::string ahead_;           // bytes read, from ahead_at_ on
  std::size_t pos_ = 0;         // in ahead_: the first byte not taken
  std::size_t front_end_ = 0;   // in ahead_: the line feed of the line front() gave
};

}  // namespace quarn::runner
