#include "http/reply_limits.hpp"

#include "errors.hpp"

namespace quarn::http {

namespace {

// A body that is not read drains at most this much, for at most this long
// after the head.
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr std::chrono::seconds kDrainTime{1};

[[noreturn]] void reply_too_large() { throw ApiError::http(std::string(kReplyTooLarge)); }

}  // namespace

void keep_reply(std::string& body, std::string_view chunk) {
  if (chunk.size() > kReplyLimit - body.size()) reply_too_large();
  body.append(chunk);
}

void check_reply_length(std::uint64_t bytes) {
  if (bytes > kReplyLimit) reply_too_large();
}

void expect_reply(std::string& body, std::uint64_t bytes) {
  check_reply_length(bytes);
  body.reserve(static_cast<std::size_t>(bytes));
}

void Drain::start() { end_ = std::chrono::steady_clock::now() + kDrainTime; }

bool Drain::take(std::size_t bytes) {
  taken_ += bytes;
  return taken_ <= kDrainLimit && more_time();
}

bool Drain::more_time() const { return std::chrono::steady_clock::now() < end_; }

void ErrorText::start() { end_ = std::chrono::steady_clock::now() + kErrorTextTime; }

bool ErrorText::take(std::string_view chunk) {
  const std::size_t room = kErrorTextKept - kept_.size();
  kept_.append(chunk.substr(0, room));
  read_ += chunk.size();
  // Once the kept bytes are all in hand, a length the head announced tells
  // how many follow: nothing more need be read.
  if (announced_ && kept_.size() == kErrorTextKept) return false;
  return read_ <= kReplyLimit && more_time();
}

bool ErrorText::more_time() const { return std::chrono::steady_clock::now() < end_; }

std::optional<std::size_t> ErrorText::unread(bool ended) const {
  const std::uint64_t total = ended ? read_ : announced_.value_or(0);
  if (!ended && !announced_) return std::nullopt;
  const std::uint64_t rest = total > kept_.size() ? total - kept_.size() : 0;
  return static_cast<std::size_t>(rest);
}

}  // namespace quarn::http
