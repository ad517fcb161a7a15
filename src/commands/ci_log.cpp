#include "commands/ci_log.hpp"

#include <nlohmann/json.hpp>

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
  if (!utf8::is_valid(raw)) throw Error("stream did not contain valid UTF-8");
  const std::string_view text = utf8::trim(raw);
  if (text.size() >= kEvent.size() && text.substr(0, kEvent.size()) == kEvent) {
    event_.assign(text.substr(kEvent.size()));
    return;
  }
  if (text.size() < kData.size() || text.substr(0, kData.size()) != kData) return;
  const std::string_view payload = text.substr(kData.size());

  if (event_ == "log_line") {
    const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) return;
    const std::string content =
        record::as_string(record::member(value, "content")).value_or(std::string());
    const auto stream = record::as_string(record::member(value, "stream"));
    if (stream && *stream == "stderr") {
      output_.err(kDim);
      output_.err(content);
      output_.err(kUndim);
      output_.err("\n");
    } else {
      output_.out(content);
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
