// Values that are never shown: knowing the ways a JSON string or a URL may
// spell a value, and finding those spellings in a text that is about to be
// shown. The output's filters of server text call it (output/), so a value
// registered here is hidden wherever a server's text reaches the terminal.
//
// Registration is rare (a login's token, a runner's tokens) and looking is
// constant (every line of a job's log, every cell of a table): each value's
// spellings are laid out once when it is registered, and a text is first
// scanned for the few bytes that can begin one. A text in which none occurs
// costs that scan alone: no lock and no allocation.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::hiding {

// What stands in a shown text for a value that is never shown.
inline constexpr std::string_view kHidden = "[hidden]";

// The text with every occurrence of the value replaced by kHidden, however a
// JSON string spells it (each character as it is or escaped: "\uXXXX" in
// either hex case, a surrogate pair past U+FFFF, "\/" and the one-letter
// escapes) or a URL does (each character's bytes as "%XX" in either hex case,
// a space as "+"), so that a server that quotes a request back in its reply,
// or puts a value into a redirect's location, does not show it. The text is
// read once from the start: a value found inside a replacement is not hidden
// again. An empty value hides nothing.
std::string without_value(std::string_view text, std::string_view value);

// The shortest value that hide_everywhere() hides: a shorter one would hide
// ordinary words (a one-byte value, every such letter).
inline constexpr std::size_t kShortestHiddenValue = 8;

// From now on, every text that goes through the output's filters of server
// text (output::safe(), safe_line(), eprint_line(), write_safe_log_line(),
// escape_json_controls(), ...) shows the value as without_value() hides it,
// before its controls are filtered (with_values_hidden()): for a credential
// the process sends, which a server may echo (the login's token, the
// runner's tokens). A value shorter than kShortestHiddenValue bytes is not
// hidden. The values registered stay for the process's life, and where two
// of them begin at one place, the longer spelling is hidden. Thread-safe.
void hide_everywhere(std::string value);

// The text with every value hidden everywhere replaced as the filters replace
// it: for a text that is cut before it is shown (a long error reply), so that
// a value across the cut is hidden whole.
std::string without_hidden_values(std::string_view text);

// The text as it is shown: each value hidden everywhere replaced, into
// `hidden` when one occurs (the text itself when none does).
std::string_view with_values_hidden(std::string_view text, std::string& hidden);

// A server text that is made and shown in pieces (JSON written as it is
// read), each cut between characters: handed to `show` in runs that are cut
// between characters too and never inside a spelling of a value hidden
// everywhere (hide_everywhere), so that such a value is hidden wherever the
// pieces fall. The end of a piece waits for the next one while a value could
// begin there; finish() hands on what still waits.
class ServerTextPieces {
 public:
  explicit ServerTextPieces(std::function<void(std::string_view run)> show) : show_(std::move(show)) {}
  void add(std::string_view piece);
  void finish();

 private:
  std::function<void(std::string_view)> show_;
  std::string waiting_;
};

}  // namespace quarn::hiding
