#include "output/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "errors.hpp"
#include "hiding/hiding.hpp"
#include "io/signals.hpp"
#include "io/write_all.hpp"
#include "utf8/utf8.hpp"

namespace quarn::output {

namespace {

// ---- Writing -------------------------------------------------------------------

std::mutex& stream_lock(int fd) {
  static std::mutex out_lock;
  static std::mutex err_lock;
  return fd == STDOUT_FILENO ? out_lock : err_lock;
}

// ---- Styles ----------------------------------------------------------------------

constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kReset = "\x1b[0m";

const char* color_code(Color c) {
  switch (c) {
    case Color::red: return "31";
    case Color::green: return "32";
    case Color::yellow: return "33";
    case Color::blue: return "34";
    case Color::magenta: return "35";
    case Color::none: break;
  }
  return nullptr;
}

constexpr Style kBold{.bold = true};
constexpr Style kBoldUnderlined{.bold = true, .underlined = true};

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Blanks that bring the text to `width` characters (none when it is wider).
std::size_t padding_for(std::string_view text, std::size_t width) {
  const std::size_t chars = utf8::char_count(text);
  return chars < width ? width - chars : 0;
}

// The bytes of the style escape sequences in the text, as render_styled writes
// them: ESC "[", digits and ";", "m". They are all ASCII, so they count the
// same in bytes and in characters. Server text holds no escape character once
// through safe(), so every sequence found is one of ours.
std::size_t style_bytes(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = text.find('\x1b');
  while (at != std::string_view::npos) {
    std::size_t end = at + 1;
    if (end < text.size() && text[end] == '[') {
      ++end;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
        ++end;
      }
      if (end < text.size() && text[end] == 'm') {
        count += end + 1 - at;
        at = text.find('\x1b', end + 1);
        continue;
      }
    }
    at = text.find('\x1b', at + 1);
  }
  return count;
}

// The lower-case form of a status word as far as the status table can tell:
// ASCII letters lowered, KELVIN SIGN (U+212A, the one non-ASCII character whose
// full lower-case form is ASCII: "k") lowered to "k". Any other non-ASCII
// character lowers to something non-ASCII and so can never match; nullopt then.
std::optional<std::string> status_key(std::string_view word) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string key;
  key.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    const auto b = static_cast<unsigned char>(word[i]);
    if (b < 0x80) {
      key += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
    } else if (word.substr(i, kKelvin.size()) == kKelvin) {
      key += 'k';
      i += kKelvin.size();
    } else {
      return std::nullopt;
    }
  }
  return key;
}

std::optional<Style> status_style(std::string_view word) {
  struct Row {
    std::string_view word;
    Style style;
  };
  static constexpr Row kTable[] = {
      {"open", {.color = Color::green}},      {"active", {.color = Color::green}},
      {"online", {.color = Color::green}},    {"running", {.color = Color::green}},
      {"closed", {.color = Color::red}},      {"failed", {.color = Color::red}},
      {"error", {.color = Color::red}},       {"offline", {.color = Color::red}},
      {"merged", {.color = Color::magenta}},  {"passed", {.color = Color::magenta}},
      {"success", {.color = Color::magenta}}, {"queued", {.color = Color::yellow}},
      {"pending", {.color = Color::yellow}},  {"waiting", {.color = Color::yellow}},
      {"draft", {.dimmed = true}},
  };
  const std::optional<std::string> key = status_key(word);
  if (!key) return std::nullopt;
  for (const Row& row : kTable) {
    if (row.word == *key) return row.style;
  }
  return std::nullopt;
}

std::string mark_line(std::string_view indent, std::string_view mark, const Style& mark_style,
                      std::string_view message, const Style& message_style, bool color) {
  std::string line(indent);
  line += render_styled(mark, mark_style, color);
  line += ' ';
  line += render_styled(message, message_style, color);
  line += '\n';
  return line;
}

std::atomic<int> g_forced_color{-1};  // -1: the real decision; 0: off; 1: on

// Whether a line of progress marks is open on standard error.
std::atomic<bool> g_progress_open{false};

// A line of our own on standard error, after the end of an open progress line.
void eprint_own_line(std::string line) {
  if (g_progress_open.exchange(false)) line.insert(0, "\n");
  eprint(line);
}

}  // namespace

// ---- Process set-up --------------------------------------------------------------

void prepare_standard_streams() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, so this lands on fd itself.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// ---- Raw writing -------------------------------------------------------------------

// How a failed write ends:
// - EPIPE on standard output means the reader went away (`quarn issue list |
//   head -1`). The process ends at once as the standard tools do: killed by
//   SIGPIPE, so a shell sees status 141 and a pipeline under `set -o pipefail`
//   fails; a command that was failing never passes for a success, and nothing
//   more is printed. SIGPIPE is ignored (prepare_standard_streams, and the
//   HTTP set-up) so that a closed socket or child pipe shows up as an error of
//   that write; here it gets its default action back and is raised.
// - Any other failure of standard output (ENOSPC on a full disk, EIO) loses
//   results the user asked for: it is reported on standard error and the process
//   exits with status 1, never 0.
// - Failures of standard error are ignored; there is nowhere left to report them.
// _exit is used because the failure can happen on any thread, in the middle of
// anything; nothing of ours is buffered, so nothing is lost by skipping the
// exit handlers.
namespace {

[[noreturn]] void end_by_sigpipe() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  ::raise(SIGPIPE);
  // Only when another thread set it to be ignored again in between: the
  // status a shell shows for that death.
  ::_exit(128 + SIGPIPE);
}

}  // namespace

void print(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(stream_lock(STDOUT_FILENO));
  const int err = io::write_all(STDOUT_FILENO, text);
  if (err == 0) return;
  if (err == EPIPE) end_by_sigpipe();
  eprint("Error: failed writing to standard output: " + os_error_text(err) + "\n");
  ::_exit(1);
}

void eprint(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(stream_lock(STDERR_FILENO));
  (void)io::write_all(STDERR_FILENO, text);
}

// ---- Colours -----------------------------------------------------------------------

bool decide_color(const EnvLookup& env, bool stdout_is_terminal) {
  if (const auto force = env("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (env("NO_COLOR")) return false;
  if (const auto clicolor = env("CLICOLOR"); clicolor && *clicolor == "0") return false;
  return stdout_is_terminal;
}

bool color_enabled() {
  const int forced = g_forced_color.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool decided = decide_color(
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      ::isatty(STDOUT_FILENO) == 1);
  return decided;
}

void set_color_for_testing(std::optional<bool> forced) {
  g_forced_color.store(forced ? (*forced ? 1 : 0) : -1, std::memory_order_relaxed);
}

namespace {

// The escape sequence that starts the style; empty when colour is off or the
// style has no codes, and then nothing is styled.
std::string style_start(const Style& style, bool color) {
  std::string codes;
  auto add = [&codes](const char* code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (style.bold) add("1");
  if (style.dimmed) add("2");
  if (style.underlined) add("4");
  if (const char* c = color_code(style.color)) add(c);
  if (!color || codes.empty()) return {};
  std::string start;
  start += kEsc;
  start += '[';
  start += codes;
  start += 'm';
  return start;
}

}  // namespace

std::string render_styled(std::string_view text, const Style& style, bool color) {
  std::string out = style_start(style, color);
  if (out.empty()) return std::string(text);
  out.reserve(out.size() + text.size() + 4);
  out += text;
  out += kReset;
  return out;
}

// ---- Pure renderers ----------------------------------------------------------------


namespace {

using Write = std::function<void(std::string_view)>;

// Blanks handed to `write` in pieces, never built whole.
void write_blanks(std::size_t count, const Write& write) {
  static constexpr std::string_view kBlanks =
      "                                                                ";
  for (; count > kBlanks.size(); count -= kBlanks.size()) write(kBlanks);
  write(kBlanks.substr(0, count));
}

// The title bold and underlined, a long one written as it stands.
void write_header(std::string_view title, bool color, const Write& write) {
  const std::string start = style_start(kBoldUnderlined, color);
  write("\n");
  write(start);
  write(title);
  if (!start.empty()) write(kReset);
  write("\n");
}

void write_detail(std::string_view label, std::string_view value, bool color, const Write& write) {
  constexpr std::size_t kLabelWidth = 14;
  std::string padded = blanks(padding_for(label, kLabelWidth));
  padded += label;
  write(render_styled(padded, kBold, color));
  write("  ");
  write(value);
  write("\n");
}

void write_table(const std::vector<std::string>& headers, const Rows& rows, bool color,
                 const Write& write) {
  // Widths count bytes; padding counts characters. Neither counts the escape
  // sequences of our own styles (a cell made by colorize_status), which take
  // no room on the terminal.
  const auto unseen = [color](std::string_view cell) { return color ? style_bytes(cell) : 0; };
  std::vector<std::size_t> widths;
  widths.reserve(headers.size());
  for (const std::string& h : headers) widths.push_back(h.size());
  bool any = false;
  rows(RowSink([&](std::span<const std::string> row) {
    any = true;
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size() - unseen(row[i]));
    }
  }));
  if (!any) {
    write("  (none)\n");
    return;
  }

  // The header line is bold as a whole, its padding included.
  const std::string bold = style_start(kBold, color);
  write("  ");
  write(bold);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) write("  ");
    write(headers[i]);
    write_blanks(padding_for(headers[i], widths[i]), write);
  }
  if (!bold.empty()) write(kReset);
  write("\n");

  rows(RowSink([&](std::span<const std::string> row) {
    write("  ");
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string& cell = row[i];
      const std::size_t width = i < widths.size() ? widths[i] : cell.size() - unseen(cell);
      if (i > 0) write("  ");
      write(cell);
      write_blanks(padding_for(cell, width + unseen(cell)), write);
    }
    write("\n");
  }));
}

Rows rows_of(const std::vector<std::vector<std::string>>& rows) {
  return [&rows](const RowSink& add) {
    for (const Row& row : rows) add(row);
  };
}

std::string collected(const std::function<void(const Write&)>& make) {
  std::string out;
  make([&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace

std::string render_header(std::string_view title, bool color) {
  return collected([&](const Write& write) { write_header(title, color, write); });
}

std::string render_detail(std::string_view label, std::string_view value, bool color) {
  return collected([&](const Write& write) { write_detail(label, value, color, write); });
}

std::string render_success(std::string_view message, bool color) {
  return mark_line("", "\u2713", {.bold = true, .color = Color::green}, message, {}, color);
}

std::string render_info(std::string_view message, bool color) {
  return mark_line("", "\u00b7", {.color = Color::blue}, message, {}, color);
}

std::string render_warn(std::string_view message, bool color) {
  return mark_line("", "!", {.bold = true, .color = Color::yellow}, message, {}, color);
}

std::string render_error(std::string_view message, bool color) {
  return mark_line("  ", "\u2717", {.bold = true, .color = Color::red}, message,
                   {.color = Color::red}, color);
}

std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows, bool color) {
  return render_table(headers, rows_of(rows), color);
}

std::string render_table(const std::vector<std::string>& headers, const Rows& rows, bool color) {
  return collected([&](const Write& write) { write_table(headers, rows, color, write); });
}

std::string render_status(std::string_view word, bool color) {
  const std::optional<Style> style = status_style(word);
  if (!style) return std::string(word);
  return render_styled(word, *style, color);
}

// ---- Printing ----------------------------------------------------------------------

void header(std::string_view title) {
  PrintBuffer out;
  write_header(title, color_enabled(), [&out](std::string_view piece) { out.add(piece); });
}

void detail(std::string_view label, std::string_view value) {
  PrintBuffer out;
  write_detail(label, value, color_enabled(), [&out](std::string_view piece) { out.add(piece); });
}

void success(std::string_view message) { print(render_success(message, color_enabled())); }

void info(std::string_view message) { print(render_info(message, color_enabled())); }

void warn(std::string_view message) { eprint_own_line(render_warn(message, color_enabled())); }

void error(std::string_view message) { eprint_own_line(render_error(message, color_enabled())); }

void progress_mark(std::string_view mark) {
  g_progress_open.store(true);
  eprint(mark);
}

void end_progress() {
  if (g_progress_open.exchange(false)) eprint("\n");
}

void print_table(const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows) {
  print_table(headers, rows_of(rows));
}

void print_table(const std::vector<std::string>& headers, const Rows& rows) {
  PrintBuffer out;
  write_table(headers, rows, color_enabled(), [&out](std::string_view piece) { out.add(piece); });
}

void PrintBuffer::add(std::string_view text) {
  constexpr std::size_t kPiece = 64 << 10;
  if (waiting_.size() + text.size() <= kPiece) {
    waiting_ += text;
    return;
  }
  flush();
  if (text.size() >= kPiece) {
    print(text);
  } else {
    waiting_ = text;
  }
}

void PrintBuffer::flush() {
  print(waiting_);
  waiting_.clear();
}

// ---- Text helpers ------------------------------------------------------------------

std::string format_time(std::string_view text) {
  if (text.size() < 20) return std::string(text);
  std::string out = hiding::cut_bytes(text, 19);
  for (char& c : out) {
    if (c == 'T') c = ' ';
  }
  return out;
}

// ---- The filter of control characters ------------------------------------------------

namespace {

// What the control filter lets through besides tab, and where the text ends.
struct FilterRules {
  bool line_feeds = true;  // LF stays (a CR directly before one too)
  bool colors = false;     // SGR sequences stay
  bool ends_line = false;  // the text's end is a line's end: a CR right there stays
};

// Where the filter must look: C0 controls, DEL and every byte past ASCII
// (the start of a C1 control, or of bytes that are not UTF-8, or of an
// ordinary character). Everything else is passed over eight bytes at a time.
constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Nonzero when a byte of the word (in memory order, low byte first) needs a
// look; its lowest flagged byte is the first such byte (a borrow can flag a
// byte only above one that is flagged rightly).
constexpr std::uint64_t needs_look(std::uint64_t w) {
  const std::uint64_t below_space = (w - kEachByte * 0x20) & ~w;
  const std::uint64_t del = (w ^ (kEachByte * 0x7f));
  return (below_space | ((del - kEachByte) & ~del) | w) & kHighBits;
}

// The first byte at or after i that needs a look; the text's size when none does.
std::size_t next_to_look_at(std::string_view text, std::size_t i) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (const std::uint64_t flagged = needs_look(word)) {
        return i + static_cast<std::size_t>(std::countr_zero(flagged) / 8);
      }
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x7f) break;
  }
  return i;
}

// The length of the character at byte i, whose first byte is past ASCII, when
// it is well-formed UTF-8 and no C1 control (C2 80..C2 9F): then it passes
// unchanged. 0 for anything else, which utf8::char_at then tells apart.
std::size_t plain_length(std::string_view text, std::size_t i) {
  const std::size_t length = utf8::well_formed_length(text, i);
  if (length == 2 && static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
    return 0;
  }
  return length;
}

// Whether the SGR sequence is one of the two plain resets, ESC "[0m" and ESC "[m".
bool is_plain_reset(std::string_view sgr) { return sgr == "\x1b[0m" || sgr == "\x1b[m"; }

// The one filter of control characters: hands the text to `write` in pieces,
// runs without controls as they are, each control in caret notation unless the
// rules keep it, and each maximal run of bytes that are not UTF-8 as one U+FFFD
// (a lone 0x9B would be CSI to a terminal that reads 8-bit controls). Only the
// bytes that need it are decoded: a text of printable ASCII and well-formed
// characters is scanned a word at a time and handed over whole. Returns true
// when colour sequences are kept and one is kept after the last plain reset:
// the text leaves an attribute set.
template <class Write>
bool filter_controls(std::string_view text, const FilterRules& rules, Write&& write) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string hidden;
  text = rules.colors ? hiding::with_values_hidden_keeping_colours(text, hidden)
                      : hiding::with_values_hidden(text, hidden);
  const auto kept_control = [&](std::size_t i) {
    switch (text[i]) {
      case '\t': return true;
      case '\n': return rules.line_feeds;
      case '\r':
        return i + 1 < text.size() ? rules.line_feeds && text[i + 1] == '\n' : rules.ends_line;
      default: return false;
    }
  };
  bool attributes_set = false;
  std::size_t run = 0;  // the start of the bytes not yet handed over
  for (std::size_t i = next_to_look_at(text, 0); i < text.size(); i = next_to_look_at(text, i)) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const std::size_t length = plain_length(text, i)) {
        i += length;
        continue;
      }
      const utf8::CharAt at = utf8::char_at(text, i);
      if (!at.valid) {
        if (i > run) write(text.substr(run, i - run));
        write(kReplacement);
        i += at.length;
        run = i;
        continue;
      }
      // Otherwise a C1 control, U+0080..U+009F.
    }
    const std::size_t length = utf8::control_length(text, i);
    if (length == 0 || (length == 1 && kept_control(i))) {
      ++i;
      continue;
    }
    if (length == 1 && c == 0x1b && rules.colors) {
      if (const std::size_t sgr = utf8::sgr_length(text, i)) {
        attributes_set = !is_plain_reset(text.substr(i, sgr));
        i += sgr;
        continue;
      }
    }
    if (i > run) write(text.substr(run, i - run));
    char caret[3] = {'^', '[', 0};
    if (length == 1) {
      caret[1] = static_cast<char>(c ^ 0x40);
      write(std::string_view(caret, 2));
    } else {
      caret[2] = static_cast<char>(static_cast<unsigned char>(text[i + 1]) - 0x40);
      write(std::string_view(caret, 3));
    }
    i += length;
    run = i;
  }
  if (run < text.size()) write(text.substr(run));
  return attributes_set;
}

std::string filtered(std::string_view text, const FilterRules& rules) {
  std::string out;
  out.reserve(text.size());
  filter_controls(text, rules, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace

std::string safe(std::string_view text) { return filtered(text, {}); }

void text_block(std::string_view server_text) {
  PrintBuffer out;
  out.add("\n");
  out.add_safe(server_text);
  out.add("\n");
}

void PrintBuffer::add_safe(std::string_view server_text) {
  filter_controls(server_text, {}, [this](std::string_view piece) { add(piece); });
}

void eprint_line(std::string_view text) {
  // One copy of the text, however long (a job's command is shown whole).
  std::string line;
  line.reserve(text.size() + 1);
  filter_controls(text, {.line_feeds = false}, [&line](std::string_view piece) { line += piece; });
  line += '\n';
  eprint(line);
}

std::string safe_line(std::string_view text) { return filtered(text, {.line_feeds = false}); }

std::string safe_line_of(std::string&& text) {
  // The filter hands on runs of the text itself where it needs no change.
  std::size_t kept = 0;
  bool unchanged = true;
  filter_controls(text, {.line_feeds = false}, [&](std::string_view piece) {
    if (piece.data() != text.data() + kept) unchanged = false;
    kept += piece.size();
  });
  if (unchanged && kept == text.size()) return std::move(text);
  return safe_line(text);
}

void write_safe_line(std::string_view text, const std::function<void(std::string_view piece)>& write) {
  filter_controls(text, {.line_feeds = false}, write);
}

void write_safe_log_line(std::string_view text,
                         const std::function<void(std::string_view piece)>& write) {
  if (filter_controls(text, {.line_feeds = false, .colors = true, .ends_line = true}, write)) {
    write(kReset);
  }
}

// ---- A job's lines -----------------------------------------------------------------

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kEndingCount = std::size(kEndingSignals);

// Per stream: a colour sequence of a job's line may be in effect.
std::atomic<bool> g_colours_out{false};
std::atomic<bool> g_colours_err{false};
bool g_taken[kEndingCount] = {};  // our handler was installed for kEndingSignals[i]

static_assert(std::atomic<bool>::is_always_lock_free);

// The reset written from a signal handler, only when the stream takes it at
// once: a reader that stopped reading (a pager, a terminal stopped by Ctrl+S)
// must not keep the process from ending.
void reset_if_writable(int fd) {
  struct pollfd ready {};
  ready.fd = fd;
  ready.events = POLLOUT;
  if (::poll(&ready, 1, 100) == 1 && (ready.revents & POLLOUT) != 0) {
    (void)!::write(fd, kReset.data(), kReset.size());
  }
}

// Only async-signal-safe calls: poll, write, sigaction, raise.
extern "C" void reset_and_end(int sig) {
  const int saved = errno;
  if (g_colours_out.load()) reset_if_writable(STDOUT_FILENO);
  if (g_colours_err.load()) reset_if_writable(STDERR_FILENO);
  io::end_by(sig);
  errno = saved;
}

// The text written to the stream under the flag: raised before a write that
// holds an escape character (with kept colours, only colour sequences do),
// lowered once a write ends a line (every job's line ends reset).
void write_flagged(std::atomic<bool>& flag, std::string_view text, void (*write)(std::string_view)) {
  if (text.find('\x1b') != std::string_view::npos) flag.store(true);
  write(text);
  if (!text.empty() && text.back() == '\n') flag.store(false);
}

}  // namespace

JobLines::JobLines() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : kEndingSignals) sigaddset(&mask, s);
  for (std::size_t i = 0; i < kEndingCount; ++i) {
    g_taken[i] = io::take_if_default(kEndingSignals[i], reset_and_end, mask, SA_RESTART);
  }
}

JobLines::~JobLines() {
  for (std::size_t i = 0; i < kEndingCount; ++i) {
    if (!g_taken[i]) continue;
    g_taken[i] = false;
    io::give_back(kEndingSignals[i], reset_and_end);
  }
  // A line left unfinished; a failure to write has nowhere to go.
  if (g_colours_out.exchange(false)) (void)io::write_all(STDOUT_FILENO, kReset);
  if (g_colours_err.exchange(false)) (void)io::write_all(STDERR_FILENO, kReset);
}

void JobLines::print(std::string_view text) { write_flagged(g_colours_out, text, output::print); }

void JobLines::eprint(std::string_view text) { write_flagged(g_colours_err, text, output::eprint); }

std::string escape_json_controls(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const std::size_t length = utf8::control_length(json_text, i);
    // A JSON writer escapes the C0 controls itself; DEL and C1 are left.
    if (length == 0 || static_cast<unsigned char>(json_text[i]) < 0x20) continue;
    out.append(json_text, run, i - run);
    const unsigned code = length == 1 ? 0x7f : static_cast<unsigned char>(json_text[i + 1]);
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xf];
    i += length - 1;
    run = i + 1;
  }
  out.append(json_text, run);
  return out;
}

std::string shown_time(const std::optional<std::string>& stamp, std::string_view fallback) {
  return stamp ? safe_line(format_time(*stamp)) : std::string(fallback);
}

std::string colorize_status(std::string_view word) {
  return render_status(word, color_enabled());
}

namespace {

// Needs no memory of its own, so it can still be said when none is left.
int out_of_memory() {
  eprint("Error: out of memory\n");
  return 1;
}

}  // namespace

int run_reporting_failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    try {
      eprint("Error: " + safe(error_text(e)) + "\n");
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    }
    return 1;
  }
  return 0;
}

}  // namespace quarn::output
