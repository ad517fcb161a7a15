// Child processes: posix_spawn with close-on-exec pipes, signal dispositions and
// mask reset to default in the child, both output pipes drained concurrently.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::process {

// The child could not be started (program not found, bad working directory, an
// argument, variable or folder holding a NUL byte (EINVAL), ...).
// what() is os_error_text(errno), e.g. "No such file or directory (os error 2)".
class SpawnError : public Error {
 public:
  explicit SpawnError(int err);
  int error_number() const noexcept { return err_; }

 private:
  int err_;
};

// The child was started, but how it ended cannot be known (waiting for it
// failed, e.g. the kernel reaped it because SIGCHLD is ignored). what() is
// os_error_text(errno), e.g. "No child processes (os error 10)".
class WaitError : public Error {
 public:
  explicit WaitError(int err);
  int error_number() const noexcept { return err_; }

 private:
  int err_;
};

enum class Input { Null, Inherit, Pipe };
enum class Output {
  Capture,  // collected into Result::out / Result::err
  Inherit,  // the parent's stream (a terminal stays a terminal)
  Lines,    // each line handed to the callback, LF and a CR before it removed;
            // a last line without LF is delivered too
};

struct Options {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::optional<std::filesystem::path> cwd;
  // Overlay on the inherited environment (or on nothing when clear_env):
  // a value sets the variable, nullopt removes it; of several entries of one
  // name the last wins. A variable's name is the text before its first "=".
  // Put together in time linear in its size.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;
  Input input = Input::Null;
  std::string input_data;  // written to the child's standard input with Input::Pipe, then closed
  Output out = Output::Capture;
  Output err = Output::Capture;
  // Output::Capture: at most this many bytes of each stream are kept (0: all);
  // what follows is read, dropped and counted in Result::out_dropped / err_dropped.
  std::size_t max_capture = 0;
  std::function<void(std::string_view)> on_out_line;  // Output::Lines
  std::function<void(std::string_view)> on_err_line;  // Output::Lines
  // Starts the child in a session of its own (setsid): it has no controlling
  // terminal, so nothing it runs can open /dev/tty or get the terminal's signals.
  bool new_session = false;
  // Starts the child as the leader of a process group of its own: a terminal's
  // Ctrl+C does not reach it, and a time-out kills the whole group (everything
  // it started that stayed in the group), not only the child.
  bool process_group = false;
  // run_streamed with process_group or new_session: when the child has ended
  // on its own, what is left of its group (its background processes) is
  // killed before the child is reaped, as a time-out would kill it.
  bool end_group = false;
  // Output::Lines: a line longer than this many bytes is handed over in pieces
  // of at most this size, cut between characters when the text is UTF-8
  // (0: no limit, a line is held whole until its line feed).
  std::size_t max_line = 0;
  // Killed with SIGKILL (then awaited) when it has not finished by then.
  std::optional<std::chrono::milliseconds> timeout;
  // Raising this latch kills the child (its whole group with process_group or
  // new_session) as the time-out would; the status then has `stopped` set.
  // Raised while a large environment is still being put together, it ends
  // that work and the child is never started (`stopped` set all the same).
  const sync::Latch* stop = nullptr;
  // run_streamed: raised once the child has exited (its streams may still be
  // open and read) or the run no longer waits for the child's output (both
  // streams ended, or the child was killed for its time-out or stop, or a line
  // callback failed), before the readers are awaited. A line callback that
  // waits for something (room in a buffer) waits for this latch too, so what
  // the child left in its pipes never holds the run after its exit.
  sync::Latch* ended = nullptr;
};

struct ExitStatus {
  bool exited = false;      // ended through exit(); code holds the status
  int code = 0;
  int signal = 0;           // the signal that ended it, when !exited
  bool core_dumped = false;
  bool timed_out = false;   // killed because Options::timeout passed
  bool stopped = false;     // killed because Options::stop was raised

  bool success() const noexcept { return exited && code == 0; }
  // "exit status: 128", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
};

struct Result {
  ExitStatus status;
  std::string out;  // Output::Capture only
  std::string err;  // Output::Capture only
  std::size_t out_dropped = 0;  // bytes past Options::max_capture
  std::size_t err_dropped = 0;
};

// Runs the child to its end. Throws SpawnError when it cannot be started and
// WaitError when its end cannot be known.
Result run(const Options& options);

// Runs the child with both output streams as Output::Lines, each read on a
// thread of its own, so a line callback may block (the child then blocks on
// its own writes once the pipe is full) while the time-out still holds:
//   - the wait lasts until both streams are at end of file and the child has
//     exited, so a background process that keeps the output open keeps the
//     run going;
//   - when Options::timeout passes first, the child (its whole group with
//     Options::process_group) is killed and reaped, and what the pipes still
//     hold is read and handed over without waiting for more; the status then
//     has timed_out set.
// Callbacks run on the reader threads, one line at a time per stream; all
// have returned when this returns (a callback that blocks is to return once
// Options::ended is raised). out/err/input_data in the options are not
// used (standard input is Input::Null or Input::Inherit). Throws SpawnError
// when the child cannot be started and WaitError when its end cannot be known,
// and rethrows what a callback threw.
ExitStatus run_streamed(const Options& options);

}  // namespace quarn::process
