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

}  // namespace quarn::http
