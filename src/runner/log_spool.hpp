// The lines of a job's log that wait on disk while the server does not take
// them as fast as the job prints them: a file of the runner's own that has no
// name in any folder (made with O_TMPFILE, or removed from its folder as soon
// as it is made where the file system has no such files), so no job reaches
// it by a path and nothing is left of it when the runner goes. Each line is
// followed by a line feed (a log line holds none). It holds at most the bytes
// it is given, and is emptied (truncated) whenever every line in it has been
// taken.
//
//   LogSpool spool(cfg.work_dir, 1 << 30);  // nothing made yet
//   if (spool.put(lines, bytes)) ...   // the file is made by the first put
//   std::string_view line = spool.front();  spool.pop();
//
// Not thread-safe: its owner guards it. Failures of the file throw Error with
// the system's text; after one the spool takes no more lines (usable() is
// false), and a failed read loses the lines it held.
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
  // The file goes in `folder` (empty: the system's temporary folder) and
  // holds at most `limit` bytes, line feeds counted.
  LogSpool(std::filesystem::path folder, std::uint64_t limit);

  // Whether it still takes lines: false once the file could not be made or
  // written, or a read failed.
  bool usable() const noexcept { return usable_; }
  // The lines in it, not yet taken, and their bytes (line feeds not counted).
  std::size_t lines() const noexcept { return lines_; }
  std::uint64_t bytes() const noexcept;

  // Writes the lines (holding `bytes` bytes in all) after those in it; false,
  // with nothing written, when they would take it past its limit. Throws Error
  // when the file cannot be made or written (none of the lines is in it then).
  bool put(const std::deque<std::string>& lines, std::size_t bytes);

  // The oldest line in it (there must be one); valid until the next call.
  // Throws Error when the file cannot be read: its lines are lost then.
  std::string_view front();
  // Takes the line front() gave.
  void pop();

  // Forgets every line in it.
  void clear();

 private:
  void fail(int err);

  std::filesystem::path folder_;
  std::uint64_t limit_;
  io::Fd fd_;
  bool usable_ = true;
  std::uint64_t size_ = 0;      // the bytes written
  std::size_t lines_ = 0;       // lines written and not taken
  std::uint64_t ahead_at_ = 0;  // where in the file ahead_ begins
  std::string ahead_;           // bytes read, from ahead_at_ on
  std::size_t pos_ = 0;         // in ahead_: the first byte not taken
  std::size_t front_end_ = 0;   // in ahead_: the line feed of the line front() gave
};

}  // namespace quarn::runner
