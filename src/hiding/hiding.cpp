#include "hiding/hiding.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "utf8/utf8.hpp"

namespace quarn::hiding {

namespace {

// One character of a value and the ways a JSON string or a URL may spell it.
struct ValueChar {
  std::string_view bytes;  // as given
  char32_t code_point;
  bool valid;  // bytes that are not UTF-8 are spelled only as they are
};

// The one-letter escape of a character, or 0 when it has none: "\"" "\\"
// "\/" "\b" "\f" "\n" "\r" "\t".
char short_escape(char32_t c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// Where each spelling of the character that starts at `at` ends, added to `ends`.
void spelling_ends(std::string_view text, std::size_t at, const ValueChar& c,
                   std::vector<std::size_t>& ends) {
  const auto add = [&ends](std::size_t end) {
    if (std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
  };
  if (text.substr(at, c.bytes.size()) == c.bytes) add(at + c.bytes.size());
  // As a URL spells it: each byte as "%XX", and a space as "+" in a query.
  std::size_t encoded = at;
  for (const char byte : c.bytes) {
    if (utf8::percent_escape_at(text, encoded) != static_cast<unsigned char>(byte)) {
      encoded = std::string_view::npos;
      break;
    }
    encoded += 3;
  }
  if (encoded != std::string_view::npos) add(encoded);
  if (c.bytes == " " && at < text.size() && text[at] == '+') add(at + 1);
  if (!c.valid || at >= text.size() || text[at] != '\\') return;
  if (const char e = short_escape(c.code_point); e != 0 && at + 1 < text.size() && text[at + 1] == e) {
    add(at + 2);
  }
  // A "\uXXXX" escape of this code unit at i.
  const auto escape_of = [&text](std::size_t i, char32_t unit) {
    const int found = utf8::unicode_escape_at(text, i);
    return found >= 0 && static_cast<char32_t>(found) == unit;
  };
  if (c.code_point < 0x10000) {
    if (escape_of(at, c.code_point)) add(at + 6);
  } else {
    const char32_t above = c.code_point - 0x10000;
    if (escape_of(at, 0xD800 + (above >> 10)) && escape_of(at + 6, 0xDC00 + (above & 0x3FF))) {
      add(at + 12);
    }
  }
}

// Hands each spelling of the value in the text to `found` (its start and its
// end), reading the text once from the start: the spellings do not overlap.
template <class Found>
void each_spelling(std::string_view text, std::string_view value, Found&& found) {
  if (value.empty()) return;
  std::vector<ValueChar> chars;
  for (std::size_t i = 0; i < value.size();) {
    const utf8::CharAt at = utf8::char_at(value, i);
    chars.push_back({value.substr(i, at.length), at.code_point, at.valid});
    i += at.length;
  }
  const char first = value.front();
  std::vector<std::size_t> ends;
  std::vector<std::size_t> next;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != first && text[i] != '\\' && text[i] != '%' && text[i] != '+') {
      ++i;
      continue;
    }
    // Every place where a spelling of the value's first characters can end.
    ends.assign(1, i);
    for (const ValueChar& c : chars) {
      next.clear();
      for (const std::size_t at : ends) spelling_ends(text, at, c, next);
      ends.swap(next);
      if (ends.empty()) break;
    }
    if (ends.empty()) {
      ++i;
      continue;
    }
    const std::size_t end = *std::max_element(ends.begin(), ends.end());
    found(i, end);
    i = end;
  }
}

// The text with every spelling of the value replaced into `out`; false, and
// `out` untouched, when none occurs.
bool replace_value(std::string_view text, std::string_view value, std::string& out) {
  std::string replaced;
  std::size_t run = 0;
  bool any = false;
  each_spelling(text, value, [&](std::size_t start, std::size_t end) {
    replaced.append(text, run, start - run);
    replaced += kHidden;
    run = end;
    any = true;
  });
  if (!any) return false;
  replaced.append(text, run);
  out = std::move(replaced);
  return true;
}

// The values hidden in every shown text (hide_everywhere). The list is
// replaced whole when a value is added, so a reader keeps the one it took.
std::atomic<bool> any_hidden{false};

std::mutex& hidden_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const std::vector<std::string>>& hidden_list() {
  static std::shared_ptr<const std::vector<std::string>> list;
  return list;
}

// The values hidden everywhere; null when there are none.
std::shared_ptr<const std::vector<std::string>> hidden_values() {
  if (!any_hidden.load(std::memory_order_acquire)) return nullptr;
  const std::lock_guard lock(hidden_lock());
  return hidden_list();
}

}  // namespace

// The text as it is shown: each value hidden everywhere replaced, into
// `hidden` when one occurs.
std::string_view with_values_hidden(std::string_view text, std::string& hidden) {
  const std::shared_ptr<const std::vector<std::string>> values = hidden_values();
  if (!values) return text;
  for (const std::string& value : *values) {
    std::string replaced;
    if (replace_value(text, value, replaced)) {
      hidden = std::move(replaced);
      text = hidden;
    }
  }
  return text;
}

std::string without_value(std::string_view text, std::string_view value) {
  std::string out;
  return replace_value(text, value, out) ? out : std::string(text);
}

std::string without_hidden_values(std::string_view text) {
  std::string hidden;
  return std::string(with_values_hidden(text, hidden));
}

void ServerTextPieces::add(std::string_view piece) {
  const std::shared_ptr<const std::vector<std::string>> values = hidden_values();
  if (!values && waiting_.empty()) {
    show_(piece);
    return;
  }
  waiting_.append(piece);
  if (!values) {
    finish();
    return;
  }
  // A spelling takes at most 6 bytes for each byte of its value ("\u0041"
  // for "A"): one that begins before `cut` has all of it here.
  std::size_t reach = 0;
  for (const std::string& value : *values) reach = std::max(reach, 6 * value.size());
  if (waiting_.size() <= reach) return;
  std::size_t cut = waiting_.size() - reach;
  for (const std::string& value : *values) {
    each_spelling(waiting_, value, [&cut](std::size_t start, std::size_t end) {
      if (start < cut && cut < end) cut = start;
    });
  }
  while (cut > 0 && (static_cast<unsigned char>(waiting_[cut]) & 0xC0) == 0x80) --cut;
  if (cut == 0) return;
  show_(std::string_view(waiting_).substr(0, cut));
  waiting_.erase(0, cut);
}

void ServerTextPieces::finish() {
  if (waiting_.empty()) return;
  show_(waiting_);
  waiting_.clear();
}

void hide_everywhere(std::string value) {
  if (value.size() < kShortestHiddenValue) return;
  const std::lock_guard lock(hidden_lock());
  std::shared_ptr<const std::vector<std::string>>& list = hidden_list();
  if (list && std::find(list->begin(), list->end(), value) != list->end()) return;
  auto grown = list ? std::make_shared<std::vector<std::string>>(*list)
                    : std::make_shared<std::vector<std::string>>();
  grown->push_back(std::move(value));
  list = std::move(grown);
  any_hidden.store(true, std::memory_order_release);
}

}  // namespace quarn::hiding
