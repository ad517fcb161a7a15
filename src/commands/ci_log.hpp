// The build log of a CI job as the server streams it, read piece by piece.
//
// The stream is a text of lines split on line feeds only. Each complete line
// must be UTF-8 and is trimmed of white space at both ends; then:
// - "event: NAME" makes NAME (everything after the one blank) the current event
//   name, which stays until the next such line (blank lines do not reset it);
// - "data: PAYLOAD" is handled on its own (data lines are never joined) by the
//   current event name:
//   - "log_line": the payload's JSON members "content" (a text, else empty) and
//     "stream" (a text, else "stdout"): the content and a line feed go to
//     standard output, or for the stream "stderr" to standard error between the
//     raw dimming sequences ESC "[2m" and ESC "[0m"; the content keeps its
//     colours, reset at its end when it leaves one set, and shows every other
//     control as text (output::write_safe_log_line: a job's output is not ours
//     to trust); a payload that is not JSON is skipped;
//   - "done": the closing line "\n--- Job {status} (exit code: {code}) ---\n" on
//     standard error ({status} the member "status" when a text, shown as one
//     line, else "?"; {code} the member "exit_code" when an integer within 64
//     bits, else -1), left out when the payload is not JSON; either way the
//     stream ends here;
//   - any other name, or none yet: ignored;
// - anything else (comments, "id:", "retry:", "data:" without its blank) is ignored.
// Payloads are read by the JSON text reader (nesting at most 128 deep), which
// builds nothing but the members named above, and their texts are decoded where
// they stand: the memory the stream takes is its longest line, and a line
// longer than kMaxLine ends the stream.
// There is no reconnection and no joining: this is not the standard form of
// server-sent events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::commands::ci {

// Where the log goes, in the order written.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void out(std::string_view text) = 0;  // standard output
  virtual void err(std::string_view text) = 0;  // standard error
};

class LogStream {
 public:
  explicit LogStream(LogOutput& output) : output_(output) {}

  // Handles every complete line of the piece before it returns; a line may
  // span any number of pieces (only the unfinished one is kept). Returns true
  // once the job is done: the rest of the stream, and of this piece, is not
  // for reading. Throws quarn::Error "stream did not contain valid UTF-8" at a
  // line that is not UTF-8, and "the server sent a log line longer than 16
  // MiB" as soon as a line outgrows kMaxLine, after handing over the lines
  // before it.
  bool feed(std::string_view piece);

  // The end of the stream: the bytes after the last line feed count as a last
  // line. Returns done().
  bool finish();

  bool done() const noexcept { return done_; }

  // The longest line the stream takes (its line feed aside).
  static constexpr std::size_t kMaxLine = std::size_t{16} << 20;

 private:
  void line(std::string_view raw, bool in_partial);
  void keep(std::string_view bytes);
  void forget_partial();

  LogOutput& output_;
  // The start of a line whose line feed has not come yet; also where a payload
  // is decoded in place.
  std::string partial_;
  // The current event, by its name; any name but these two (none yet
  // included) is the same as any other, so no name is kept.
  enum class Event { other, log_line, done };
  Event event_ = Event::other;
  bool done_ = false;
};

}  // namespace quarn::commands::ci
