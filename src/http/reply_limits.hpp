// How much of a reply is kept: a body read whole (JSON, text) holds at most
// 64 MiB, the text of an error reply keeps its beginning and counts the rest,
// a body nobody reads is drained briefly and dropped, and the reply to a
// change keeps what of its 2xx body could be read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::http {

// A body that is read whole may hold at most kReplyLimit bytes; keep_reply()
// adds a piece of one and throws ApiError::Http "HTTP error: the server's
// reply is larger than 64 MiB" past it.
inline constexpr std::size_t kReplyLimit = std::size_t{64} << 20;
// The text of that error without "HTTP error: ".
inline constexpr std::string_view kReplyTooLarge = "the server's reply is larger than 64 MiB";
void keep_reply(std::string& body, std::string_view chunk);
// A reply to be kept whole whose head announces more than kReplyLimit bytes is
// refused from its head, before any of it is read: check_reply_length() throws
// ApiError::Http as keep_reply() does.
void check_reply_length(std::uint64_t bytes);
// The same check, then room for the reply, so that keeping it takes its size
// once, not the room of a string grown by doubling.
void expect_reply(std::string& body, std::uint64_t bytes);

// A reply body nobody reads: what of it comes within a second of the head, up
// to 1 MiB, is taken and dropped so that the connection can be used again;
// then the transfer is stopped (the status alone counts).
class Drain {
 public:
  void start();  // the reply's head arrived
  // A piece arrived and was dropped; false when the transfer is to stop.
  bool take(std::size_t bytes);
  // false once the second is over.
  bool more_time() const;

 private:
  std::size_t taken_ = 0;
  std::chrono::steady_clock::time_point end_{};
};

// The text of a reply outside 2xx, read in bounded memory whatever its size:
// its first kErrorTextKept bytes are kept (the 16 KiB an error shows, and room
// to find past the cut a value that must be hidden in what is shown), the
// rest is only counted. Reading stops at the body's end, once more than
// kReplyLimit bytes have come, kErrorTextTime after the head, or as soon as
// the kept bytes are in hand when the head announced the body's length
// (which then gives the count).
inline constexpr std::size_t kErrorTextKept = std::size_t{64} << 10;
inline constexpr std::chrono::seconds kErrorTextTime{30};
class ErrorText {
 public:
  void start();  // the reply's head arrived
  // The body's length as the head announced it.
  void expect(std::uint64_t bytes) { announced_ = bytes; }
  // A piece arrived: kept or counted; false when reading is to stop.
  bool take(std::string_view chunk);
  // false once the time for reading is over.
  bool more_time() const;
  // The bytes kept, as received.
  const std::string& kept() const noexcept { return kept_; }
  // What followed the kept bytes: all that was counted when the body ended
  // (`ended`); else what the head announced beyond them, or nullopt (an
  // unknown number) when it announced nothing.
  std::optional<std::size_t> unread(bool ended) const;

 private:
  std::string kept_;
  std::uint64_t read_ = 0;
  std::optional<std::uint64_t> announced_;
  std::chrono::steady_clock::time_point end_{};
};

// The reply to a request that changed something on the server. Once its 2xx
// head has arrived the change is done, so a body that then breaks off, grows
// past 64 MiB or brings no byte for 30 s fails nothing: `unreadable` says why
// and `text` is not to be read.
struct ChangeReply {
  std::string text;        // the whole 2xx body
  std::string unreadable;  // "" when the whole body arrived, e.g. "no data for 30 s"
};

}  // namespace quarn::http
