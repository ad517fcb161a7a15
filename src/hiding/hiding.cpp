#include "hiding/hiding.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "utf8/utf8.hpp"

namespace quarn::hiding {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// How the bytes of a spelling compare with a text's: all exactly, or the hex
// digits of its escapes ("%xx" for each byte, "\uxxxx" for each code unit) in
// either case.
enum class Form : std::uint8_t { exact, percent, unicode };

struct Spelling {
  std::size_t at;  // in Prepared::pool
  std::size_t length;
  Form form;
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

constexpr char kHexDigits[] = "0123456789abcdef";

// A value with every spelling of each of its characters laid out once: each
// character as it is; each of its bytes as "%xx"; a space as "+"; and, for a
// character that is UTF-8, its one-letter escape and "\uxxxx" (a surrogate
// pair past U+FFFF). Bytes that are not UTF-8 are spelled only as they are
// and as "%xx".
class Prepared {
 public:
  explicit Prepared(std::string_view value) : value_(value) {
    for (std::size_t i = 0; i < value.size();) {
      const utf8::CharAt c = utf8::char_at(value, i);
      add_character(value.substr(i, c.length), c.code_point, c.valid);
      bytes_before_.push_back(i);
      i += c.length;
    }
    first_.push_back(spellings_.size());
    bytes_before_.push_back(value.size());
    // The bytes that can follow each first byte: the spelling's own second
    // byte (its hex digit in either case), or where the spelling is one byte,
    // the first byte of a spelling of the next character (any byte after a
    // value of one character); and the escape character, which may begin a
    // colour sequence that stops no spelling.
    for (std::size_t s = first_[0]; s < first_[1]; ++s) {
      const std::string_view spelling = std::string_view(pool_).substr(spellings_[s].at, spellings_[s].length);
      const auto first = static_cast<unsigned char>(spelling[0]);
      starts_[first] = true;
      std::bitset<256>& next = seconds_[first];
      next.set(0x1b);
      if (spelling.size() > 1) {
        const char second = spelling[1];
        next.set(static_cast<unsigned char>(second));
        if (spellings_[s].form == Form::percent && second >= 'a' && second <= 'f') {
          next.set(static_cast<unsigned char>(second - 'a' + 'A'));
        }
      } else if (characters() == 1) {
        next.set();
      } else {
        for (std::size_t t = first_[1]; t < first_[2]; ++t) next.set(static_cast<unsigned char>(pool_[spellings_[t].at]));
      }
    }
  }

  const std::string& value() const noexcept { return value_; }
  std::size_t characters() const noexcept { return first_.size() - 1; }
  // Whether a spelling of the value can begin with the byte.
  bool starts_with(unsigned char byte) const noexcept { return starts_[byte]; }
  // Whether one can begin with the two bytes (a quick look that turns away
  // most places where only the first byte is right).
  bool may_begin(unsigned char first, unsigned char second) const noexcept { return seconds_[first][second]; }
  const std::array<bool, 256>& starts() const noexcept { return starts_; }
  // The value's bytes before its k-th character.
  std::size_t bytes_before(std::size_t k) const noexcept { return bytes_before_[k]; }
  // The least of the value's bytes that a spelling the text's cut split
  // must spell to be hidden (End).
  std::size_t shown_at_a_cut() const noexcept {
    return std::min(kShownAtACut, (value_.size() + 1) / 2);
  }

  template <class Each>
  void each_spelling(std::size_t k, Each&& each) const {
    for (std::size_t s = first_[k]; s < first_[k + 1]; ++s) {
      const Spelling& sp = spellings_[s];
      each(std::string_view(pool_).substr(sp.at, sp.length), sp.form);
    }
  }

 private:
  void add(Form form, std::string_view bytes) {
    spellings_.push_back({pool_.size(), bytes.size(), form});
    pool_.append(bytes);
  }

  void add_unit(std::string& to, char32_t unit) {
    to += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) to += kHexDigits[(unit >> shift) & 0xF];
  }

  void add_character(std::string_view bytes, char32_t code_point, bool valid) {
    first_.push_back(spellings_.size());
    add(Form::exact, bytes);
    std::string spelled;
    for (const char byte : bytes) {
      const auto b = static_cast<unsigned char>(byte);
      spelled += '%';
      spelled += kHexDigits[b >> 4];
      spelled += kHexDigits[b & 0xF];
    }
    add(Form::percent, spelled);
    if (bytes == " ") add(Form::exact, "+");
    if (!valid) return;
    if (const char e = short_escape(code_point); e != 0) add(Form::exact, std::string{'\\', e});
    spelled.clear();
    if (code_point < 0x10000) {
      add_unit(spelled, code_point);
    } else {
      const char32_t above = code_point - 0x10000;
      add_unit(spelled, 0xD800 + (above >> 10));
      add_unit(spelled, 0xDC00 + (above & 0x3FF));
    }
    add(Form::unicode, spelled);
  }

  std::string value_;
  std::string pool_;
  std::vector<Spelling> spellings_;
  std::vector<std::size_t> first_;         // character k's spellings: [first_[k], first_[k + 1])
  std::vector<std::size_t> bytes_before_;  // the value's bytes before character k
  std::array<bool, 256> starts_{};         // the first bytes of the first character's spellings
  std::array<std::bitset<256>, 256> seconds_{};  // the bytes that may follow each of them
};

// Values looked for together, and the bytes that can begin a spelling of any
// of them: a handful of bytes ('\\', '%' and the values' first bytes) found
// sixteen at a time, or any number by a table.
class Set {
 public:
  Set() = default;
  void add(const Prepared* value) {
    values_.push_back(value);
    for (std::size_t b = 0; b < 256; ++b) starts_[b] = starts_[b] || value->starts()[b];
    few_count_ = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      if (!starts_[b]) continue;
      if (few_count_ == few_.size()) {
        few_count_ = kMany;
        break;
      }
      few_[few_count_++] = Block{} + static_cast<unsigned char>(b);
    }
    if (few_count_ != kMany) std::fill(few_.begin() + static_cast<std::ptrdiff_t>(few_count_), few_.end(), few_[0]);
  }

  const std::vector<const Prepared*>& values() const noexcept { return values_; }

  // The first byte at or after i that can begin a spelling; the text's size
  // when none does.
  std::size_t next_start(std::string_view text, std::size_t i) const noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if constexpr (std::endian::native == std::endian::little) {
      if (few_count_ != kMany && n - i >= sizeof(Block)) {
        Block block;
        for (; i + sizeof block <= n; i += sizeof block) {
          std::memcpy(&block, p + i, sizeof block);
          if (const std::size_t at = first_hit(block); at < sizeof block) return i + at;
        }
        if (i == n) return n;
        // The last sixteen bytes: those before i were looked at above and
        // begin nothing.
        std::memcpy(&block, p + n - sizeof block, sizeof block);
        return n - sizeof block + first_hit(block);
      }
    }
    // A short text (a key, a word), or more bytes that begin a spelling than
    // a block compares, byte by byte.
    while (i < n && !starts_[p[i]]) ++i;
    return i;
  }

 private:
  // Sixteen bytes compared at once (the compiler's vector extension, which
  // every target has: plain SSE2 on x86-64).
  using Block = unsigned char __attribute__((vector_size(16)));

  // The first byte of the block that can begin a spelling; the block's size
  // when none can.
  std::size_t first_hit(const Block& block) const noexcept {
    // Every place is compared, those past few_count_ holding the first byte
    // again: no branch on how many there are.
    auto hit = block == few_[0];
    for (std::size_t k = 1; k < few_.size(); ++k) hit |= block == few_[k];
    std::uint64_t half[2];
    std::memcpy(half, &hit, sizeof half);
    if (half[0] != 0) return static_cast<std::size_t>(std::countr_zero(half[0]) / 8);
    if (half[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(half[1]) / 8);
    return sizeof(Block);
  }
  static constexpr std::size_t kMany = ~std::size_t{0};
  std::vector<const Prepared*> values_;
  std::array<bool, 256> starts_{};
  std::array<Block, 6> few_{};  // each byte that begins a spelling, in every place
  std::size_t few_count_ = 0;  // kMany: the table alone
};

// The values hidden everywhere: a set published whole when a value is added,
// so a reader takes the newest with one atomic load and no lock. A set is
// never freed: a reader may still hold any of them, and there are only as
// many as values registered. Each keeps the one before it, so all stay
// reachable.
struct Registered {
  Set set;
  const Registered* before = nullptr;
};

std::atomic<const Registered*> g_registered{nullptr};

const Set* registered() noexcept {
  const Registered* now = g_registered.load(std::memory_order_acquire);
  return now != nullptr ? &now->set : nullptr;
}

// The length of the colour sequence at byte i; 0 when none starts there.
std::size_t colours_at(std::string_view text, std::size_t i) noexcept {
  return text[i] == '\x1b' ? utf8::sgr_length(text, i) : 0;
}

// Past the colour sequences that start at i, where a text's colours are kept
// (a job's log): they stop no spelling.
std::size_t past_colours(std::string_view text, std::size_t i, bool colours) noexcept {
  if (!colours) return i;
  while (i < text.size()) {
    const std::size_t length = colours_at(text, i);
    if (length == 0) break;
    i += length;
  }
  return i;
}

// How a spelling meets the text at `at`: not at all, whole (then `end` is
// where its last byte ends), or up to the text's end, which cut it short.
enum class Meets { no, whole, cut_short };

Meets meets(std::string_view text, std::size_t at, std::string_view spelling, Form form, bool colours,
            std::size_t& end) noexcept {
  for (std::size_t j = 0; j < spelling.size(); ++j) {
    if (j > 0) at = past_colours(text, at, colours);
    if (at == text.size()) return Meets::cut_short;
    char t = text[at];
    const bool hex = (form == Form::percent && j % 3 != 0) || (form == Form::unicode && j % 6 >= 2);
    if (hex && t >= 'A' && t <= 'F') t = static_cast<char>(t | 0x20);
    if (t != spelling[j]) return Meets::no;
    ++at;
  }
  end = at;
  return Meets::whole;
}

// Places in a text, each kept once: a few in place, more on the heap (only a
// value of many characters that spell alike from one place, as backslashes
// do, ever needs that).
class Places {
 public:
  void add(std::size_t at) {
    for (std::size_t k = 0; k < count_; ++k) {
      if ((*this)[k] == at) return;
    }
    if (count_ < kInPlace) {
      in_place_[count_] = at;
    } else {
      more_.push_back(at);
    }
    ++count_;
  }
  void clear() noexcept {
    count_ = 0;
    more_.clear();
  }
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  std::size_t operator[](std::size_t k) const noexcept {
    return k < kInPlace ? in_place_[k] : more_[k - kInPlace];
  }

 private:
  static constexpr std::size_t kInPlace = 8;
  std::array<std::size_t, kInPlace> in_place_;  // the first count_ of them
  std::size_t count_ = 0;
  std::vector<std::size_t> more_;
};

// How far the spellings of a value that begin at one place reach.
struct Reach {
  std::size_t end = kNone;  // the end of the longest whole spelling; kNone when none
  bool cut_short = false;   // a spelling went on to the text's end
  std::size_t spelled = 0;  // the most of the value's bytes such a spelling spelled
};

Reach reach(const Prepared& value, std::string_view text, std::size_t start, bool colours) {
  Reach r;
  const auto cut_short = [&r, &value](std::size_t k) {
    r.cut_short = true;
    r.spelled = std::max(r.spelled, value.bytes_before(k));
  };
  Places ends;
  Places next;
  ends.add(start);
  for (std::size_t k = 0; k < value.characters(); ++k) {
    next.clear();
    for (std::size_t e = 0; e < ends.size(); ++e) {
      const std::size_t at = k > 0 ? past_colours(text, ends[e], colours) : ends[e];
      if (at == text.size()) {
        cut_short(k);
        continue;
      }
      value.each_spelling(k, [&](std::string_view spelling, Form form) {
        std::size_t end = 0;
        switch (meets(text, at, spelling, form, colours, end)) {
          case Meets::whole: next.add(end); break;
          case Meets::cut_short: cut_short(k); break;
          case Meets::no: break;
        }
      });
    }
    if (next.empty()) return r;
    std::swap(ends, next);
  }
  r.end = ends[0];
  for (std::size_t e = 1; e < ends.size(); ++e) r.end = std::max(r.end, ends[e]);
  return r;
}

// How the text given ends: where it ended, cut short (the rest not kept), or
// going on in a piece still to come.
enum class Reading { whole, cut, more_to_come };

Reading reading_of(End end) { return end == End::cut ? Reading::cut : Reading::whole; }

// The next spelling to hide: [start, end). At a cut, one that the cut split
// ends at the text's end. For more_to_come, `start` alone (end kNone) where a
// spelling may go on into the next piece. Both kNone when there is none.
struct Span {
  std::size_t start = kNone;
  std::size_t end = kNone;
};

Span next_span(const Set& set, std::string_view text, std::size_t from, Reading reading,
               bool colours = false) {
  for (std::size_t i = set.next_start(text, from); i < text.size(); i = set.next_start(text, i + 1)) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t end = kNone;
    bool waits = false;
    bool to_the_cut = false;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    for (const Prepared* value : set.values()) {
      if (!value->starts_with(byte) || (i + 1 < text.size() && !value->may_begin(byte, next))) continue;
      const Reach r = reach(*value, text, i, colours);
      if (r.end != kNone && (end == kNone || r.end > end)) end = r.end;
      waits = waits || r.cut_short;
      to_the_cut = to_the_cut || (r.cut_short && r.spelled >= value->shown_at_a_cut());
    }
    if (reading == Reading::more_to_come && waits) return {i, kNone};
    if (reading == Reading::cut && to_the_cut) return {i, text.size()};
    if (end != kNone) return {i, end};
  }
  return {};
}

// Hands the text on with every spelling replaced by kHidden, from the first
// one (`span`, as next_span() found it) up to where one may go on into a
// piece still to come: `keep` takes runs of the text and kHidden, and where
// colours are kept, the colour sequences of a hidden span after it, so the
// colours that follow are what they would have been. Returns where the text
// still waits (its size when nothing does).
template <class Keep>
std::size_t hide(const Set& set, std::string_view text, Reading reading, bool colours, Span span,
                 Keep&& keep) {
  std::size_t run = 0;
  for (; span.start != kNone; span = next_span(set, text, run, reading, colours)) {
    if (span.start > run) keep(text.substr(run, span.start - run));
    if (span.end == kNone) return span.start;
    keep(kHidden);
    for (std::size_t i = span.start; colours && i < span.end; ++i) {
      if (const std::size_t length = colours_at(text, i)) {
        keep(text.substr(i, length));
        i += length - 1;
      }
    }
    run = span.end;
  }
  if (run < text.size()) keep(text.substr(run));
  return text.size();
}

// The text as shown into `out`, or the text itself when nothing is hidden
// (then `out` is untouched): made only once a spelling is found.
std::string_view hidden_whole(const Set& set, std::string_view text, End end, bool colours,
                              std::string& out) {
  if (set.next_start(text, 0) == text.size()) return text;
  const Span first = next_span(set, text, 0, reading_of(end), colours);
  if (first.start == kNone) return text;
  std::string made;
  made.reserve(text.size());
  hide(set, text, reading_of(end), colours, first, [&made](std::string_view run) { made += run; });
  out = std::move(made);
  return out;
}

}  // namespace

std::string without_value(std::string_view text, std::string_view value, End end) {
  if (value.empty()) return std::string(text);
  const Prepared prepared(value);
  Set set;
  set.add(&prepared);
  std::string out;
  return std::string(hidden_whole(set, text, end, false, out));
}

void hide_everywhere(std::string value) {
  if (value.size() < kShortestHiddenValue) return;
  static std::mutex adding;
  const std::lock_guard lock(adding);
  const Registered* now = g_registered.load(std::memory_order_acquire);
  if (now != nullptr) {
    for (const Prepared* known : now->set.values()) {
      if (known->value() == value) return;
    }
  }
  // Never freed (see Registered): the next set keeps the values and the set
  // before it.
  auto next = std::make_unique<Registered>();
  if (now != nullptr) next->set = now->set;
  next->set.add(new Prepared(value));
  next->before = now;
  g_registered.store(next.release(), std::memory_order_release);
}

std::string_view with_values_hidden(std::string_view text, std::string& hidden) {
  const Set* set = registered();
  return set != nullptr ? hidden_whole(*set, text, End::whole, false, hidden) : text;
}

std::string_view with_values_hidden_keeping_colours(std::string_view text, std::string& hidden) {
  const Set* set = registered();
  if (set == nullptr) return text;
  // Only a text in which a spelling can begin is read for escape characters,
  // and only one that holds one can hold colour sequences.
  if (set->next_start(text, 0) == text.size()) return text;
  const bool colours = text.find('\x1b') != std::string_view::npos;
  return hidden_whole(*set, text, End::whole, colours, hidden);
}

std::string cut(std::string_view text, std::string_view start) {
  const std::string_view kept = text.substr(0, start.size());
  const Set* set = registered();
  if (set == nullptr || kept.size() == text.size()) return std::string(kept);
  // The spellings of the whole text that begin before the cut.
  std::string out;
  std::size_t run = 0;
  for (Span span = next_span(*set, text, 0, Reading::whole); span.start < kept.size();
       span = next_span(*set, text, run, Reading::whole)) {
    out.append(text, run, span.start - run);
    out += kHidden;
    run = span.end;
  }
  if (run < kept.size()) out.append(kept, run);
  return out;
}

std::string shown_error_text(std::string_view text, std::optional<std::size_t> unread,
                             std::string_view also) {
  // The values looked for: those hidden everywhere, and `also` with them.
  const Set* set = registered();
  std::optional<Prepared> extra;
  Set with_extra;
  if (!also.empty()) {
    if (set != nullptr) with_extra = *set;
    with_extra.add(&extra.emplace(also));
    set = &with_extra;
  }
  const Reading reading = reading_of(end_before(unread));
  // The text is read up to the cut: each character as lossy() shows it, each
  // spelling as kHidden; `sent` is where what is shown ends in the text.
  std::string shown;
  std::size_t sent = 0;
  Span span = set != nullptr ? next_span(*set, text, 0, reading) : Span{};
  bool cut_short = false;
  while (sent < text.size()) {
    // The characters before the next spelling are read as that run alone
    // shows them, as they are once the spelling is hidden: a spelling that
    // begins inside a character leaves its first bytes invalid.
    const std::string_view run = text.substr(0, span.start == kNone ? text.size() : span.start);
    while (sent < run.size()) {
      const utf8::CharAt c = utf8::char_at(run, sent);
      const std::size_t bytes = c.valid ? c.length : 3;  // U+FFFD
      if (shown.size() + bytes > kShownErrorBytes) {
        cut_short = true;
        break;
      }
      if (c.valid) {
        shown.append(run, sent, c.length);
      } else {
        utf8::append(shown, 0xFFFD);
      }
      sent += c.length;
    }
    if (cut_short || span.start == kNone) break;
    // A kHidden that begins within the bound is shown whole.
    if (shown.size() >= kShownErrorBytes) break;
    shown += kHidden;
    sent = span.end;
    span = next_span(*set, text, sent, reading);
  }
  if (sent == text.size() && unread == 0) return shown;
  if (!unread) return shown + "\u2026 (more bytes)";
  return shown + "\u2026 (" + std::to_string(text.size() - sent + *unread) + " more bytes)";
}

void Stream::add(std::string_view piece) {
  const Set* set = registered();
  if (waiting_.empty() && (set == nullptr || set->next_start(piece, 0) == piece.size())) {
    show_(piece);
    return;
  }
  while (!piece.empty()) {
    if (waiting_.empty()) {
      // Looked at where it lies; only a spelling its end leaves unfinished
      // is kept to wait for the next piece.
      const Span first = next_span(*set, piece, 0, Reading::more_to_come);
      if (first.start == kNone) {
        show_(piece);
        return;
      }
      waiting_ = piece.substr(hide(*set, piece, Reading::more_to_come, false, first, show_));
      looked_at_ = waiting_.size();
      return;
    }
    // The piece's start joins what waits, up to as much again (at least
    // 4 KiB), so no piece is copied whole; and what waits is looked at again
    // once it has doubled, not for each of many small pieces.
    const std::size_t joined = std::min(piece.size(), std::max(waiting_.size(), std::size_t{4} << 10));
    waiting_.append(piece.substr(0, joined));
    piece.remove_prefix(joined);
    if (waiting_.size() >= 2 * looked_at_) hide_waiting(false);
  }
}

void Stream::finish() {
  if (!waiting_.empty()) hide_waiting(true);
  looked_at_ = 0;
}

// Only a registered set puts anything into waiting_, and sets only grow.
void Stream::hide_waiting(bool ended) {
  const Reading reading = ended ? Reading::whole : Reading::more_to_come;
  const Set& set = *registered();
  const std::size_t waits = hide(set, waiting_, reading, false, next_span(set, waiting_, 0, reading), show_);
  waiting_.erase(0, waits);
  looked_at_ = waiting_.size();
}

}  // namespace quarn::hiding
