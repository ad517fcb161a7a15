// Terminal output: the one look of every command. Section headers, labelled
// detail lines, tables, one-line status messages with a coloured mark, coloured
// status words and shortened time stamps.
//
// Everything written to standard output or standard error goes through print()
// and eprint(): each call is one whole piece of text handed to write(2) at once
// (looping only on partial writes and interruptions), under a per-stream lock,
// so a line is never interleaved with another thread's output and nothing sits
// in a buffer when the process ends. No iostream or stdio is used for output.
//
// The render_* functions are pure: they return the exact bytes the printing
// function writes, for the colour setting given.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::output {

// ---- Process set-up ------------------------------------------------------------

// Call once at the very start of main, before any thread or file is opened:
// - ignores SIGPIPE, so a reader that went away shows up as EPIPE (see print()),
//   and a closed socket or child pipe as an error of that write;
// - opens /dev/null on any of the descriptors 0, 1 and 2 that is closed, so that
//   no file opened later lands on a standard stream and receives our output.
void prepare_standard_streams() noexcept;

// Runs a program's body and reports its failure once: "Error: {text}" (the
// error's whole text, error_text(), filtered) or, when memory ran out, "Error:
// out of memory" on standard error. The exit status: 0 when the body
// returned, else 1.
int run_reporting_failure(const std::function<void()>& body);

// ---- Raw writing -----------------------------------------------------------------

// Writes the text as it is to standard output (the caller includes any "\n").
// When the reader of standard output has gone away (EPIPE, as in
// `quarn issue list | head -1`), the process ends at once, quietly, killed by
// SIGPIPE as the standard tools are (a shell shows status 141). When
// standard output fails in any other way (a full disk, an I/O error), the
// process writes "Error: failed writing to standard output: {os error}" to
// standard error and ends with status 1, so lost output is never reported as
// success. It never returns an error to its caller.
void print(std::string_view text);

// Writes the text as it is to standard error. A failure is ignored: there is no
// place left to report it, and the exit status still tells the outcome.
void eprint(std::string_view text);

// One line of the program's own to standard error: the text through
// safe_line(), so nothing in it can break or drive the line, then "\n".
void eprint_line(std::string_view text);

// ---- Colours ---------------------------------------------------------------------

// Looks up an environment variable: its value when set (possibly empty), else nothing.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The colour decision as a pure function:
// 1. CLICOLOR_FORCE set to anything but "0" (empty included): on;
// 2. otherwise NO_COLOR set to any value (empty included): off;
// 3. otherwise CLICOLOR set to "0": off;
// 4. otherwise on exactly when standard output is a terminal.
bool decide_color(const EnvLookup& env, bool stdout_is_terminal);

// The process's decision: taken once, at the first call, from the real
// environment and isatty(1), and used for standard output and standard error
// alike (standard error's own state is not consulted). Thread-safe.
bool color_enabled();

// Forces colours on or off for this process (tests only); nullopt returns to the
// real decision.
void set_color_for_testing(std::optional<bool> forced);

enum class Color { none, red, green, yellow, blue, magenta };

struct Style {
  bool bold = false;
  bool dimmed = false;
  bool underlined = false;
  Color color = Color::none;
};

// The text in the style: ESC "[" codes joined by ";" "m" text ESC "[0m", with the
// style codes (bold 1, dimmed 2, underlined 4) first and the colour code (red 31,
// green 32, yellow 33, blue 34, magenta 35) last. The bare text when color is
// false or the style has no codes at all.
std::string render_styled(std::string_view text, const Style& style, bool color);

// ---- Pure renderers (exact bytes) ------------------------------------------------

// "\n", then the title bold and underlined, then "\n".
std::string render_header(std::string_view title, bool color);
// The label padded on its left with blanks to 14 characters (a longer one whole),
// bold with the padding inside the bold, two blanks, the value, "\n".
std::string render_detail(std::string_view label, std::string_view value, bool color);
// "✓" bold green, a blank, the message, "\n".
std::string render_success(std::string_view message, bool color);
// "·" blue, a blank, the message, "\n".
std::string render_info(std::string_view message, bool color);
// "!" bold yellow, a blank, the message, "\n".
std::string render_warn(std::string_view message, bool color);
// Two blanks, "✗" bold red, a blank, the message red, "\n".
std::string render_error(std::string_view message, bool color);

// The table: "  (none)\n" when there are no rows (no header line). Otherwise the
// header line (two blanks, then the padded headers joined by two blanks, bold),
// then one line per row (two blanks, the padded cells joined by two blanks).
// Column widths count bytes: the header's length, widened by every cell at that
// position; cells beyond the headers widen nothing and are padded to their own
// byte length. Padding counts characters: a cell gets (width - characters)
// blanks, the last column included. A short row ends early. With colour on,
// the escape sequences of our own styles in a cell (colorize_status) count in
// neither, so coloured columns line up with their headers.
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows, bool color);

// The rows of a table, given by a function that hands each row to `add`, in
// order. A table calls it twice, once to size its columns and once to write
// them, and it must give the same rows both times: so the rows of a long list
// can be made one at a time from their source and let go, and a table never
// holds more than one row.
using Row = std::vector<std::string>;
// Takes one row: add({cell, cell, ...}) or add(row), without a copy of its cells.
class RowSink {
 public:
  explicit RowSink(std::function<void(std::span<const std::string>)> take) : take_(std::move(take)) {}
  void operator()(std::initializer_list<std::string> cells) const {
    take_(std::span<const std::string>(cells.begin(), cells.size()));
  }
  void operator()(const Row& cells) const { take_(cells); }

 private:
  std::function<void(std::span<const std::string>)> take_;
};
using Rows = std::function<void(const RowSink& add)>;
std::string render_table(const std::vector<std::string>& headers, const Rows& rows, bool color);

// The status word, its case unchanged, styled by its lower-case form:
// green open/active/online/running, red closed/failed/error/offline, magenta
// merged/passed/success, yellow queued/pending/waiting, dimmed draft; any other
// word unstyled.
std::string render_status(std::string_view word, bool color);

// ---- Printing (through print/eprint, with the process's colour decision) ---------

void header(std::string_view title);                           // standard output
void detail(std::string_view label, std::string_view value);  // standard output
void success(std::string_view message);                        // standard output
void info(std::string_view message);                           // standard output
void warn(std::string_view message);                           // standard error
void error(std::string_view message);                          // standard error
// A server text of many lines set apart: "\n", the text through safe(), "\n".
void text_block(std::string_view server_text);

// A line of progress marks on standard error, one mark for each step done
// ("..s."): progress_mark() adds a mark to the open line (opening one when none
// is), end_progress() ends the open line with a line feed (nothing when none is
// open). A warning or an error line printed while the line is open ends it
// first; the marks that follow go on, on the next line.
void progress_mark(std::string_view mark);
void end_progress();

// Tables and details are written as they are made, in pieces of at most 64
// KiB (a short table or detail in one write), so a long cell or value takes no
// memory of its own.
void print_table(const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows);
void print_table(const std::vector<std::string>& headers, const Rows& rows);

// Standard output written in pieces: what is added is kept until 64 KiB are
// waiting, then handed to print() in one write; a longer text goes out on its
// own. What waits is written by flush() and when the buffer is destroyed.
class PrintBuffer {
 public:
  PrintBuffer() = default;
  PrintBuffer(const PrintBuffer&) = delete;
  PrintBuffer& operator=(const PrintBuffer&) = delete;
  ~PrintBuffer() { flush(); }
  void add(std::string_view text);
  // A server text added as safe() shows it, without a copy of its own.
  void add_safe(std::string_view server_text);
  void flush();

 private:
  std::string waiting_;
};

// ---- Text helpers ----------------------------------------------------------------

// Text that came from a server, made harmless for a terminal: C0 control
// characters other than tab and line feed, and DEL, in caret notation (ESC "^[",
// CR "^M", NUL "^@", BEL "^G", DEL "^?"), except a CR directly followed by a
// line feed, which stays; C1 controls (U+0080..U+009F) as "^[" and their 7-bit
// form (CSI, U+009B, as "^[["); bytes that are not UTF-8 as U+FFFD, one for
// each maximal invalid subpart (as utf8::lossy). Everything else is unchanged,
// so a text without such characters comes back byte for byte. Every server
// text goes through it (or one of the two below) before it reaches the
// terminal; this one is for the texts of many lines: bodies, comments,
// changelogs, transcripts, errors.
std::string safe(std::string_view server_text);

// A server text that is shown as one line: a table cell, a detail value, a
// title in a header or a message. As safe(), but line feeds and carriage
// returns are control characters like the others ("^J", "^M"; a CRLF is
// "^M^J"), so a value can never start a line of its own.
std::string safe_line(std::string_view server_text);
// The same for a text of the caller's that it no longer needs: given back
// itself, without a copy, when nothing in it needs a change.
std::string safe_line_of(std::string&& server_text);
template <class S>
  requires std::same_as<S, std::string>
std::string safe_line(S&& server_text) {
  return safe_line_of(std::move(server_text));
}
// The same handed to `write` in pieces, for a text that may be long.
void write_safe_line(std::string_view server_text,
                     const std::function<void(std::string_view piece)>& write);

// A line of a job's log, made harmless for a terminal but keeping its colours:
// the colour and style sequences (SGR: ESC "[", then digits, ";" or ":", then
// "m") pass unchanged; every other control character is shown as safe_line()
// shows it (tab aside), so cursor movement, screen clearing, window titles and
// clipboard writes (OSC) come out as visible text. A CR at the very end of the
// text, just before the line's end, stays. A line that leaves an attribute set
// (a colour or style sequence after its last ESC "[0m" or ESC "[m") ends with
// ESC "[0m", so no attribute of the job outlives its line: the terminal is
// left as the job found it, however the log ends. The result goes to `write`
// in pieces (runs of the text itself and short caret forms), so a long line
// takes no memory of its own; a text that needs no change is one piece.
void write_safe_log_line(std::string_view job_text,
                         const std::function<void(std::string_view piece)>& write);

// The writer of a job's lines (write_safe_log_line) to standard output and
// standard error, as print() and eprint() write. Each such line ends with its
// attributes reset, but while one is on its way they may be set: a write that
// a signal cuts short, or a long line written in pieces. So for the lifetime
// of the object, a signal that ends the process (SIGINT, SIGTERM, SIGHUP or
// SIGQUIT, each only while its action is the default) first writes ESC "[0m"
// to each stream that has had a colour sequence since its last line feed
// (where the stream takes it at once: a stalled reader never holds the
// process), then ends the process as it would have; and the object's end
// does the same for a line left unfinished (an error in the middle of one).
// One at a time.
class JobLines {
 public:
  JobLines();
  ~JobLines();
  JobLines(const JobLines&) = delete;
  JobLines& operator=(const JobLines&) = delete;

  void print(std::string_view text);
  void eprint(std::string_view text);
};

// JSON text as a JSON writer made it (valid UTF-8), with DEL and the C1
// controls, which such writers leave raw inside strings, written as the
// escapes \u007f and \u0080..\u009f: the same JSON, meaning the same, that
// can no longer drive a terminal. Nothing else changes (values never shown
// are hidden by the JSON writer, inside its strings, where they can be told
// from the JSON around them).
std::string escape_json_controls(std::string_view json_text);

// Shortens a time stamp: a text shorter than 20 bytes comes back unchanged;
// otherwise its first 19 bytes with every "T" replaced by a blank, for an ISO
// 8601 stamp the date and the time to the second. The cut never falls inside a
// UTF-8 character: one that would straddle byte 19 is dropped whole, and a
// value hidden everywhere that it splits shows as "[hidden]" (hiding::cut).
std::string format_time(std::string_view text);

// A time stamp from a server as shown: format_time, then made safe as one line
// (cut first, so a caret pair is never cut in half); the fallback when there is none.
std::string shown_time(const std::optional<std::string>& stamp, std::string_view fallback = "");

// render_status with the process's colour decision.
std::string colorize_status(std::string_view word);

}  // namespace quarn::output
