#include "commands/ci_log.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "errors.hpp"
#include "json/text.hpp"
#include "output/output.hpp"
#include "utf8/utf8.hpp"

namespace quarn::commands::ci {

namespace {

constexpr std::string_view kEvent = "event: ";
constexpr std::string_view kData = "data: ";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kUndim = "\x1b[0m";

// The white space at both ends of a line: ASCII first (the usual case), and
// the Unicode kind only where a line still begins or ends with a non-ASCII byte.
std::string_view trimmed(std::string_view line) {
  auto ascii_blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!line.empty() && ascii_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && ascii_blank(line.back())) line.remove_suffix(1);
  if (!line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 ||
                        static_cast<unsigned char>(line.back()) >= 0x80)) {
    return utf8::trim(line);
  }
  return line;
}

// True when no byte of the text is above 0x7F (then it is UTF-8 as it is).
bool all_ascii(std::string_view text) {
  unsigned char bits = 0;
  for (char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80;
}

// The plain form nearly every log event has: an object of text members only,
// written without white space, escapes or control characters, such as
// {"content":"Compiling x","stream":"stdout"}. Its members are then read in
// place; any other payload (false) goes to the JSON reader. The line is
// already known to be UTF-8, so such a payload is always valid JSON.
bool read_plain(std::string_view payload, std::string_view& content, std::string_view& stream) {
  if (payload.size() < 2 || payload.front() != '{' || payload.back() != '}') return false;
  if (payload.size() == 2) return true;
  std::size_t at = 1;
  // A text from the quote at `at` to its closing quote; false at anything plain text may not hold.
  auto text = [&](std::string_view& out) {
    if (at >= payload.size() || payload[at] != '"') return false;
    const std::size_t start = ++at;
    for (; at < payload.size(); ++at) {
      const auto c = static_cast<unsigned char>(payload[at]);
      if (c == '"') {
        out = payload.substr(start, at - start);
        ++at;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  };
  for (;;) {
    std::string_view name;
    std::string_view value;
    if (!text(name) || at >= payload.size() || payload[at++] != ':' || !text(value)) return false;
    if (name == "content") {
      content = value;
    } else if (name == "stream") {
      stream = value;
    }
    if (at >= payload.size()) return false;
    const char next = payload[at++];
    if (next == '}') return at == payload.size();
    if (next != ',') return false;
  }
}

// A payload read as JSON with nothing built but the places of the members it
// is asked for, each the last one of its name: of an object only, as any other
// value holds no members. The payload lies in a buffer of ours, where a text
// member is decoded in place, so no member costs memory, however long.
class Payload {
 public:
  // nullopt when the payload is not JSON. All members are found before any
  // is decoded, as decoding writes over the payload.
  static std::optional<Payload> read(std::span<char> payload, std::string_view first,
                                     std::string_view second) {
    auto doc = std::make_unique<json::TextDoc>(
        json::TextDoc{std::string_view(payload.data(), payload.size()), true});
    try {
      json::check_text(doc->text);
    } catch (const json::DecodeError&) {
      return std::nullopt;
    }
    Payload p(payload, std::move(doc), first, second);
    const json::TextView root(*p.doc_, json::skip_ws(p.doc_->text, 0));
    if (root.kind() == json::Kind::Object) {
      root.each_member(
          [&](const std::string& key, const json::TextView& value, std::size_t) {
            for (std::size_t i = 0; i < 2; ++i) {
              if (key == p.names_[i]) p.members_[i] = value;
            }
          },
          [&](std::string_view key) { return key == first || key == second; });
    }
    return p;
  }

  // The last member of that name, when the payload is an object holding it.
  const std::optional<json::TextView>& member(std::string_view name) const {
    return name == names_[0] ? members_[0] : members_[1];
  }

  // The member's text, decoded where it stands; nullopt when it is no text.
  std::optional<std::string_view> text(std::string_view name) const {
    const std::optional<json::TextView>& node = member(name);
    if (!node || node->kind() != json::Kind::String) return std::nullopt;
    return json::decode_in_place(payload_.subspan(node->at(), node->end() - node->at()));
  }

 private:
  Payload(std::span<char> payload, std::unique_ptr<json::TextDoc> doc, std::string_view first,
          std::string_view second)
      : payload_(payload), doc_(std::move(doc)), names_{first, second} {}
  std::span<char> payload_;
  std::unique_ptr<json::TextDoc> doc_;  // where the views below point, whatever moves
  std::string_view names_[2];
  std::optional<json::TextView> members_[2];
};

// The exit code of a done event: an integer within 64 bits, else -1.
std::int64_t exit_code(const std::optional<json::TextView>& node) {
  if (!node) return -1;
  if (node->kind() == json::Kind::Signed) return node->signed_value();
  if (node->kind() == json::Kind::Unsigned &&
      node->unsigned_value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(node->unsigned_value());
  }
  return -1;
}

[[noreturn]] void too_long() { throw Error("the server sent a log line longer than 16 MiB"); }

}  // namespace

bool LogStream::feed(std::string_view piece) {
  while (!done_ && !piece.empty()) {
    const std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      keep(piece);
      break;
    }
    if (partial_.empty()) {
      if (end > kMaxLine) too_long();
      line(piece.substr(0, end), false);
      forget_partial();  // a payload copied there to be decoded
    } else {
      keep(piece.substr(0, end));
      line(partial_, true);
      forget_partial();
    }
    piece.remove_prefix(end + 1);
  }
  return done_;
}

bool LogStream::finish() {
  if (!done_ && !partial_.empty()) {
    line(partial_, true);
    forget_partial();
  }
  return done_;
}

// The buffer grows by doubling from 64 KiB to kMaxLine, so a line of n bytes
// takes at most about n bytes, with no more than n/2 in the old buffer while
// it is copied.
void LogStream::keep(std::string_view bytes) {
  const std::size_t size = partial_.size() + bytes.size();
  if (size > kMaxLine) too_long();
  if (size > partial_.capacity()) {
    std::size_t capacity = std::max<std::size_t>(partial_.capacity(), std::size_t{1} << 16);
    while (capacity < size) capacity *= 2;
    partial_.reserve(capacity);
  }
  partial_.append(bytes);
}

void LogStream::forget_partial() {
  if (partial_.capacity() > (std::size_t{1} << 16)) {
    std::string().swap(partial_);
  } else {
    partial_.clear();
  }
}

void LogStream::line(std::string_view raw, bool in_partial) {
  if (!all_ascii(raw) && !utf8::is_valid(raw)) throw Error("stream did not contain valid UTF-8");
  const std::string_view text = trimmed(raw);
  if (text.size() >= kEvent.size() && text.substr(0, kEvent.size()) == kEvent) {
    const std::string_view name = text.substr(kEvent.size());
    event_ = name == "log_line" ? Event::log_line : name == "done" ? Event::done : Event::other;
    return;
  }
  if (text.size() < kData.size() || text.substr(0, kData.size()) != kData) return;
  std::string_view payload = text.substr(kData.size());
  if (event_ == Event::other) return;

  // A payload that is not read in place is decoded in a buffer of ours: the
  // line's own when it was put together there, else a copy of the payload.
  auto writable = [&]() -> std::span<char> {
    if (in_partial) return {partial_.data() + (payload.data() - partial_.data()), payload.size()};
    partial_.assign(payload);
    return {partial_.data(), partial_.size()};
  };

  if (event_ == Event::log_line) {
    std::string_view content;  // "" when absent
    std::string_view stream;   // "" when absent (which is not "stderr" either)
    if (!read_plain(payload, content, stream)) {
      const std::optional<Payload> members = Payload::read(writable(), "content", "stream");
      if (!members) return;
      content = members->text("content").value_or("");
      stream = members->text("stream").value_or("");
    }
    if (stream == "stderr") {
      output_.err(kDim);
      output::write_safe_log_line(content, [this](std::string_view piece) { output_.err(piece); });
      output_.err(kUndim);
      output_.err("\n");
    } else {
      output::write_safe_log_line(content, [this](std::string_view piece) { output_.out(piece); });
      output_.out("\n");
    }
  } else {
    done_ = true;
    const std::optional<Payload> members = Payload::read(writable(), "status", "exit_code");
    if (!members) return;
    output_.err("\n--- Job ");
    output::write_safe_line(members->text("status").value_or("?"),
                            [this](std::string_view piece) { output_.err(piece); });
    output_.err(" (exit code: " + std::to_string(exit_code(members->member("exit_code"))) +
                ") ---\n");
  }
}

}  // namespace quarn::commands::ci
