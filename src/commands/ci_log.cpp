#include "commands/ci_log.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "errors.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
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

// Reads the members "content" and "stream" of a log event's payload as the
// JSON reader goes, without building the value: each holds its text when the
// payload is an object whose last member of that name is a text.
class LogLineMembers : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> content;
  std::optional<std::string> stream;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& value) override {
    if (depth_ == 1 && target_ != nullptr) {
      if (!*target_) target_->emplace();
      (*target_)->swap(value);
    }
    return true;
  }
  bool start_object(std::size_t) override {
    other();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    other();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) target_ = name == "content" ? &content : name == "stream" ? &stream : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value of another kind than text replaces an earlier text of the same name.
  bool other() {
    if (depth_ == 1 && target_ != nullptr) target_->reset();
    return true;
  }
  int depth_ = 0;
  std::optional<std::string>* target_ = nullptr;
};

}  // namespace

bool LogStream::feed(std::string_view piece) {
  while (!done_ && !piece.empty()) {
    const std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    if (partial_.empty()) {
      line(piece.substr(0, end + 1));
    } else {
      partial_.append(piece.substr(0, end + 1));
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole);
    }
    piece.remove_prefix(end + 1);
  }
  return done_;
}

bool LogStream::finish() {
  if (!done_ && !partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last);
  }
  return done_;
}

void LogStream::line(std::string_view raw) {
  if (!all_ascii(raw) && !utf8::is_valid(raw)) throw Error("stream did not contain valid UTF-8");
  const std::string_view text = trimmed(raw);
  if (text.size() >= kEvent.size() && text.substr(0, kEvent.size()) == kEvent) {
    event_.assign(text.substr(kEvent.size()));
    return;
  }
  if (text.size() < kData.size() || text.substr(0, kData.size()) != kData) return;
  const std::string_view payload = text.substr(kData.size());

  if (event_ == "log_line") {
    std::string_view content;  // "" when absent
    std::string_view stream;   // "" when absent (which is not "stderr" either)
    LogLineMembers members;
    if (!read_plain(payload, content, stream)) {
      if (!nlohmann::json::sax_parse(payload, &members)) return;
      content = members.content ? std::string_view(*members.content) : std::string_view();
      stream = members.stream ? std::string_view(*members.stream) : std::string_view();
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
  } else if (event_ == "done") {
    done_ = true;
    const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) return;
    const std::string status = record::as_string(record::member(value, "status")).value_or("?");
    const std::int64_t code = record::as_i64(record::member(value, "exit_code")).value_or(-1);
    output_.err("\n--- Job " + output::safe(status) + " (exit code: " + std::to_string(code) +
                ") ---\n");
  }
}

}  // namespace quarn::commands::ci
