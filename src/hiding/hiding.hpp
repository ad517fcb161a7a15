// Values that are never shown: knowing the ways a JSON string or a URL may
// spell a value, and finding those spellings in a text that is about to be
// shown. The output's filters of server text call it (output/), and the JSON
// writer for each string it writes (json/), so a value registered here is
// hidden wherever a server's text reaches the terminal.
//
// Registration is rare (a login's token, a runner's tokens) and looking is
// constant (every line of a job's log, every cell of a table): each value's
// spellings are laid out once when it is registered, and a text is first
// scanned for the few bytes that can begin one. A text in which none occurs
// costs that scan alone: no lock and no allocation.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utf8/utf8.hpp"

namespace quarn::hiding {

// What stands in a shown text for a value that is never shown.
inline constexpr std::string_view kHidden = "[hidden]";

// How a text ends: where it ended, or cut short, the rest of it not kept (a
// long error reply's first 64 KiB). A spelling that such a cut split is
// hidden too, to the text's end, once it spells kShownAtACut bytes of the
// value, or half of a shorter value: so at most three bytes of a value, and
// less than half of it, show there, and the ends of ordinary texts that
// happen to begin a value are left alone.
enum class End { whole, cut };
inline constexpr std::size_t kShownAtACut = 4;

// The end of a text that `unread` bytes followed (nullopt: an unknown number
// of them), as an error reply's text is kept (errors.hpp).
inline End end_before(const std::optional<std::size_t>& unread) {
  return unread == 0 ? End::whole : End::cut;
}

// The text with every occurrence of the value replaced by kHidden, however a
// JSON string spells it (each character as it is or escaped: "\uXXXX" in
// either hex case, a surrogate pair past U+FFFF, "\/" and the one-letter
// escapes) or a URL does (each character's bytes as "%XX" in either hex case,
// a space as "+"), so that a server that quotes a request back in its reply,
// or puts a value into a redirect's location, does not show it. The text is
// read once from the start: a value found inside a replacement is not hidden
// again. An empty value hides nothing.
std::string without_value(std::string_view text, std::string_view value, End end = End::whole);

// The shortest value that hide_everywhere() hides: a shorter one would hide
// ordinary words (a one-byte value, every such letter).
inline constexpr std::size_t kShortestHiddenValue = 8;

// From now on, every text that goes through the output's filters of server
// text (output::safe(), safe_line(), eprint_line(), write_safe_log_line(),
// ...) and every string the JSON writer writes (its text, keys included)
// shows the value as without_value() hides it: for a credential the process
// sends, which a server may echo (the login's token, the runner's tokens, a
// secret being set). A value shorter than kShortestHiddenValue bytes is not
// hidden. The values registered stay for the process's life, and where two
// of them begin at one place, the longer spelling is hidden. Thread-safe.
void hide_everywhere(std::string value);

// The text as it is shown: each value hidden everywhere replaced, into
// `hidden` when one occurs (the text itself when none does).
std::string_view with_values_hidden(std::string_view text, std::string& hidden);

// The same for a job's log line, whose colour sequences (ESC "[", digits,
// ";" or ":", "m", as utf8::sgr_length() reads them) the terminal draws and
// does not show: they split no spelling. A spelling with colour sequences in
// it is hidden whole, and those sequences follow kHidden in their order, so
// the colours after it are what they would have been.
std::string_view with_values_hidden_keeping_colours(std::string_view text, std::string& hidden);

// The start of a text that is shown cut short (a short id, a time stamp):
// `start`, a prefix of the text (as utf8::cut_bytes() or cut_chars() cut
// it), where a value hidden everywhere that begins before the cut shows as
// kHidden, whole, whether the cut splits it or not.
std::string cut(std::string_view text, std::string_view start);
// The same for the start that utf8::cut_bytes() and cut_chars() keep.
inline std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
  return cut(text, utf8::cut_bytes(text, max_bytes));
}
inline std::string cut_chars(std::string_view text, std::size_t max_chars) {
  return cut(text, utf8::cut_chars(text, max_chars));
}

// How an error shows a text that a server sent (a reply outside 2xx, what git
// passes on of a repository's server): each value hidden everywhere, and
// `also` where one is given (a value the command sends, however short),
// replaced by kHidden as without_value() replaces it, at the text's end too
// where `unread` bytes followed it (end_before()); invalid UTF-8 replaced as
// utf8::lossy() replaces it; and cut after the first kShownErrorBytes of
// that, between characters and never inside a kHidden: one that begins
// within them is shown whole. A text cut short is followed by
// "… ({n} more bytes)", n counting the bytes that the server sent beyond
// what is shown (those of a value shown as kHidden are shown), the `unread`
// ones among them; where how many followed is not known (`unread` is
// nullopt), by "… (more bytes)" whatever its length.
inline constexpr std::size_t kShownErrorBytes = std::size_t{16} << 10;
std::string shown_error_text(std::string_view text, std::optional<std::size_t> unread = 0,
                             std::string_view also = {});

// One text that is shown in pieces (a JSON string as the writer decodes it),
// each cut between characters: handed to `show` with every value hidden
// everywhere replaced by kHidden wherever the pieces fall. The end of a piece
// waits while a spelling may go on in the next one (never a whole piece:
// twice the longest spelling of a value and 4 KiB at most); finish() ends the
// text where it ended and hands on what still waits, and the stream then
// takes the next text. A piece in which no spelling can begin, with nothing
// waiting, is handed on as it is.
class Stream {
 public:
  explicit Stream(std::function<void(std::string_view run)> show) : show_(std::move(show)) {}
  void add(std::string_view piece);
  void finish();

 private:
  // Hands on what waits, up to a spelling that may go on in the next piece
  // (all of it once the text `ended`).
  void hide_waiting(bool ended);

  std::function<void(std::string_view)> show_;
  std::string waiting_;
  std::size_t looked_at_ = 0;  // what still waited after the last look
};

}  // namespace quarn::hiding
