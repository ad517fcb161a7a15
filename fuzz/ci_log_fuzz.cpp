// The job log stream on any bytes: the same stream fed whole, in pieces of
// any size and byte by byte hands over the same output and ends the same way,
// and nothing in that output drives a terminal but the colour sequences of the
// job and the dimming of its standard error, each reset by the end of its line.
// No line shows a value never shown (a few registered once) in a spelling the
// README promises, once the terminal has drawn its colours.
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "commands/ci_log.hpp"
#include "errors.hpp"
#include "hiding/hiding.hpp"
#include "support/log_transcript.hpp"
#include "utf8/utf8.hpp"

namespace {

using quarn::fuzz::check;
namespace ci = quarn::commands::ci;

using quarn::test::Transcript;
using Recorder = quarn::test::LogRecorder;

struct Outcome {
  Transcript written;
  std::string end;  // "done", "eof", or the error's text
  bool operator==(const Outcome&) const = default;
};

// Feeds the text in pieces of the sizes given in turn (each at least one byte).
Outcome play(std::string_view text, const std::vector<std::size_t>& sizes) {
  Recorder recorder;
  ci::LogStream stream(recorder);
  try {
    std::size_t next = 0;
    while (!text.empty()) {
      const std::size_t n = std::min(text.size(), sizes[next++ % sizes.size()]);
      if (stream.feed(text.substr(0, n))) return {recorder.written, "done"};
      text.remove_prefix(n);
    }
    return {recorder.written, stream.finish() ? "done" : "eof"};
  } catch (const quarn::Error& e) {
    return {recorder.written, e.what()};
  }
}

// The end of the colour sequence (ESC "[", digits, ";" or ":", "m") that
// starts at i; npos when none starts there.
std::size_t sgr_end(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return std::string_view::npos;
  std::size_t end = i + 2;
  while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == ';' || s[end] == ':')) {
    ++end;
  }
  return end < s.size() && s[end] == 'm' ? end + 1 : std::string_view::npos;
}

// True when a CR at i ends its line: only colour sequences (the resets the
// program writes at a line's end) stand between it and the line feed.
bool ends_line(std::string_view s, std::size_t i) {
  std::size_t next = i + 1;
  for (std::size_t end; (end = sgr_end(s, next)) != std::string_view::npos;) next = end;
  return next < s.size() && s[next] == '\n';
}

// True when every escape character starts a colour sequence and no other
// control is left but tab, line feed and a CR that ends its line.
bool harmless(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t length = quarn::utf8::control_length(s, i);
    if (length == 0) continue;
    const char c = s[i];
    if (c == '\t' || c == '\n') continue;
    if (c == '\r' && ends_line(s, i)) continue;
    const std::size_t end = sgr_end(s, i);
    if (end == std::string_view::npos) return false;
    i = end - 1;
  }
  return true;
}

// True when every line ends with the attributes as it found them: the last
// colour sequence of a line, if any, is a plain reset (ESC "[0m" or ESC "[m").
bool resets_each_line(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view line = s.substr(start, end - start);
    const std::size_t last = line.rfind('\x1b');
    if (last != std::string_view::npos) {
      const std::string_view sgr = line.substr(last, line.find('m', last) + 1 - last);
      if (sgr != "\x1b[0m" && sgr != "\x1b[m") return false;
    }
    start = end + 1;
  }
  return true;
}

// The values hidden everywhere in this process. None is of digits alone (a
// job's exit code is a number quarn writes, not a text of the server's), and
// none begins with a character that ends a caret form of the filter ("@" to
// "_", "?"): a control character before the rest of a value would otherwise
// show as a spelling that the server never sent ("\u0081BCD%45FGH" as
// "^[ABCD%45FGH").
const std::vector<std::string>& hidden_values() {
  static const std::vector<std::string> values = [] {
    const std::vector<std::string> all = {"zyxwvuts", "nabcdefgh", "tok_5e/ret\"q", "p\u00e4ss w\u20acrd",
                                          "k\U0001F600y-key"};
    for (const std::string& v : all) quarn::hiding::hide_everywhere(v);
    return all;
  }();
  return values;
}

// True when no line shows a hidden value as the terminal shows it, its
// colour sequences drawn and not shown.
bool nothing_hidden_shows(std::string_view s) {
  std::string drawn;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n') {
      if (quarn::fuzz::shows_any(drawn, hidden_values())) return false;
      drawn.clear();
    } else if (const std::size_t end = sgr_end(s, i); end != std::string_view::npos) {
      i = end - 1;
    } else {
      drawn += s[i];
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  hidden_values();
  if (size == 0) return 0;
  // The first byte picks the piece sizes; the rest is the stream.
  const unsigned pick = data[0];
  const std::string_view text = quarn::fuzz::text_of(data + 1, size - 1);

  const Outcome whole = play(text, {text.size() + 1});
  for (const auto& [stream, written] : whole.written) {
    check(harmless(written), "the log shows nothing that drives a terminal");
    check(resets_each_line(written), "no line of the log leaves an attribute set");
    check(nothing_hidden_shows(written), "no line of the log shows a hidden value");
  }
  const Outcome pieces = play(text, {1 + pick % 7, 2 + pick % 13, 1 + pick % 64, 3});
  check(pieces == whole, "pieces of any size give what the whole stream gives");
  const Outcome bytes = play(text, {1});
  check(bytes == whole, "one byte at a time gives what the whole stream gives");
  return 0;
}
