// The client of the server API, as the user: every request of a command goes
// through one Client, built by Client::from_config. It puts the token on every
// request, turns an API path into a full URL under "/api/v1", sends JSON bodies
// (compact, keys in ascending byte order) and turns every reply into a result
// or an ApiError:
// - no reply at all (connection refused, TLS failure, unusable URL, ...):
//   ApiError::Http "HTTP error: {transport text}";
// - a reply outside 2xx: ApiError::Api "API error ({status}): {reply text}", the
//   text decoded as UTF-8 with invalid sequences replaced ("" when unreadable),
//   at most its first 16 KiB (cut at a character boundary) followed by
//   "… ({n} more bytes)";
// - a reply body that is read (JSON, text, error replies; not downloads or
//   event streams) longer than 64 MiB: ApiError::Http "HTTP error: the
//   server's reply is larger than 64 MiB", from the reply's head when its
//   Content-Length says so, before any of the body is read;
// - a 2xx reply that the operation reads as JSON but is not (an empty body
//   included): ApiError::Http "HTTP error: error decoding response body: ...".
//
// Values pasted into a path must go through client::path (or client::segment),
// which percent-encodes each of them as one path segment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace quarn {

namespace json {
class Reply;
}

namespace client {

class Session;

// A transport failure in the middle of a streamed body, after a 2xx head: the
// text is the transport's own description, without "HTTP error: ".
class TransferError : public Error {
 public:
  using Error::Error;
};

// The reply to a request that changed something on the server. Once its 2xx
// head has arrived the change is done, so a body that then breaks off, grows
// past 64 MiB or brings no byte for 30 s fails nothing: `unreadable` says why
// and `text` is not to be read.
struct ChangeReply {
  std::string text;        // the whole 2xx body
  std::string unreadable;  // "" when the whole body arrived, e.g. "no data for 30 s"
};

// Sets up libcurl and ignores SIGPIPE; call from main before any thread starts.
// Idempotent (Client::from_config calls it too).
void global_init();

// One value as one path segment: every byte but A-Z a-z 0-9 - . _ ~ becomes
// %XX (upper-case hex), so "/", "?", "#", blanks and non-ASCII bytes cannot
// change the shape of the URL. "", "." and ".." cannot be made safe and throw
// quarn::Error "invalid value '{value}' in request path".
std::string segment(std::string_view value);

// Whether the token holds a control character other than the tab (bytes 0-8,
// 10-31 and 127): such a token cannot be sent in a header line.
bool token_has_control_characters(std::string_view token) noexcept;

// A body that is read whole (JSON, text, error replies) may hold at most
// kReplyLimit bytes; keep_reply() adds a piece of one and throws
// ApiError::Http "HTTP error: the server's reply is larger than 64 MiB" past it.
inline constexpr std::size_t kReplyLimit = std::size_t{64} << 20;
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

// The server URL without its trailing "/" characters: the base of API requests,
// web links and the health probe.
std::string_view without_trailing_slashes(std::string_view url) noexcept;

// The URL Standard's application/x-www-form-urlencoded serializer: pairs
// joined by "&", name "=" value, a blank as "+", every byte but ASCII letters,
// digits and * - . _ as %XX (upper-case hex).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

namespace detail {
consteval std::size_t count_holes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '{' && s[i + 1] == '}') ++n;
  }
  return n;
}
template <std::size_t N>
struct PathTemplate {
  std::string_view text;
  template <class S>
  consteval PathTemplate(const S& s) : text(s) {  // NOLINT: implicit on purpose
    if (count_holes(text) != N) throw "path template: the number of {} differs from the values";
  }
};
std::string fill_path(std::string_view templ, const std::vector<std::string>& encoded);
template <class T>
std::string segment_of(const T& value) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
    return std::to_string(value);
  } else {
    return segment(std::string_view(value));
  }
}
}  // namespace detail

// An API path from a template whose every "{}" takes the next value, each
// encoded with segment(); the template's own text is kept as written. The
// number of "{}" is checked at compile time.
//   client::path("/{}/{}/labels/{}", org, repo, name)
// Integers are written in decimal.
template <class... Values>
std::string path(detail::PathTemplate<sizeof...(Values)> templ, const Values&... values) {
  return detail::fill_path(templ.text, {detail::segment_of(values)...});
}

}  // namespace client

class Client {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;

  // Loads the configuration (environment overrides included). A load failure
  // is ApiError::Config; a missing server URL, then a missing token, is
  // ApiError::Config with ConfigError::NotLoggedIn (an empty text passes). A
  // token holding a control character other than the tab fails with
  // ApiError::Http "invalid token: contains control characters".
  static Client from_config();

  // The same from given values (the token is checked the same way).
  Client(std::string base_url, std::string token);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const std::string& base_url() const noexcept { return base_url_; }

  // base_url without its trailing "/", then "/api/v1", then the path unchanged.
  std::string url(std::string_view path) const;

  // Requests whose reply is read: a 2xx reply's body checked as JSON and kept
  // as its text (json::Reply::from_body), from which the command reads what
  // it uses.
  json::Reply get(std::string_view path);
  // The pairs appended to the query ("?" or "&"), form-urlencoded, in order;
  // an empty list adds nothing.
  json::Reply get_with_query(std::string_view path, const Query& query);

  // The same request with the 2xx reply's body as text, for records that are
  // decoded straight from it (record::from_reply_text).
  std::string get_text(std::string_view path);

  // Requests that change something and read the reply (ChangeReply); a reply
  // outside 2xx, or none at all, fails as above.
  client::ChangeReply post_change(std::string_view path, const nlohmann::json& body);
  client::ChangeReply put_change(std::string_view path, const nlohmann::json& body);

  // Requests whose reply is not read: a 2xx head is success, JSON or not,
  // whatever happens to the body after it (what comes within 1 s, up to 1 MiB,
  // is drained; a stalled or broken body is not waited for); others fail with
  // ApiError::Api.
  void delete_empty(std::string_view path);
  void post_empty(std::string_view path);  // the body {}
  void post_status(std::string_view path, const nlohmann::json& body);
  void put_status(std::string_view path, const nlohmann::json& body);
  void patch_status(std::string_view path, const nlohmann::json& body);

  // Sends a local file as a multipart/form-data POST with one part (named
  // part_name, with file_name or else the file's own last path component,
  // type application/octet-stream), streamed from disk. A file that cannot be
  // opened or read (missing, a directory, no permission) fails with
  // ApiError::Api status 0 "Failed to read file: {os error}", before any
  // request when it cannot be opened. The reply is read as a change's.
  client::ChangeReply upload_file(std::string_view path, const std::filesystem::path& file,
                             const std::optional<std::string>& file_name = std::nullopt,
                             std::string_view part_name = "file");

  // Stores a 2xx reply's body in dest. The body is streamed into a temporary
  // file beside dest, which replaces dest only when the whole body has arrived
  // (a new file gets 0666 less the umask, an existing file keeps its mode);
  // otherwise nothing is written. A dest that is a device or a named pipe is
  // written straight into, never replaced; a file we may not write to is not
  // replaced either (it fails like a write into it). A folder that does not exist, a destination
  // that is a folder, or a failed write: ApiError::Api status 0 "Failed to
  // write file: {os error}". A broken transfer: ApiError::Http. A process
  // ended by SIGINT or SIGTERM meanwhile removes the temporary file first.
  void download_file(std::string_view path, const std::filesystem::path& dest);

  // GET with "Accept: text/event-stream" whose 2xx body is handed to on_chunk
  // piece by piece as it arrives; on_chunk returns false to stop reading,
  // which is success. A reply outside 2xx: ApiError::Api with the whole body.
  // A transport failure after the 2xx head: client::TransferError.
  void get_event_stream(std::string_view path,
                        const std::function<bool(std::string_view chunk)>& on_chunk);

 private:
  std::string base_url_;
  std::string token_;
  std::unique_ptr<client::Session> session_;
};

}  // namespace quarn
