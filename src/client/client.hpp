// The client of the server API, as the user: every request of a command goes
// through one Client, built by Client::from_config. It puts the token on every
// request, turns an API path into a full URL under "/api/v1", sends JSON bodies
// (compact, keys in ascending byte order) and turns every reply into a result
// or an ApiError:
// - no reply at all (connection refused, TLS failure, unusable URL, ...):
//   ApiError::Http "HTTP error: {transport text}";
// - a reply outside 2xx, whatever its size: ApiError::Api "API error
//   ({status}): {reply text}", the text as hiding::shown_error_text() shows
//   it ("" when it broke off): values hidden, invalid sequences replaced, at
//   most its first 16 KiB (cut at a character boundary, a "[hidden]" that
//   begins within them shown whole) followed by "… ({n} more bytes)", n
//   counting the bytes the server sent beyond those shown. The text is
//   read in bounded memory (http::ErrorText): reading stops past 64 MiB or
//   30 s after the head, and where the end never came and the head announced
//   no length, "… (more bytes)" stands without a number;
// - a 2xx reply body that is read (JSON, text; not downloads or event
//   streams) longer than 64 MiB: ApiError::Http "HTTP error: the server's
//   reply is larger than 64 MiB", from the reply's head when its
//   Content-Length says so, before any of the body is read;
// - a 2xx reply that the operation reads as JSON but is not (an empty body
//   included): ApiError::Http "HTTP error: error decoding response body: ...".
//
// The requests go over the transport of http/ (http::Session); values pasted
// into a path go through http::path (or http::segment).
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
#include "http/reply_limits.hpp"
#include "http/url.hpp"

namespace quarn {

namespace json {
class Document;
}

namespace http {
class Session;
}

namespace client {

// A transport failure in the middle of a streamed body, after a 2xx head: the
// text is the transport's own description, without "HTTP error: ".
class TransferError : public Error {
 public:
  using Error::Error;
};

}  // namespace client

class Client {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;

  // Loads the configuration (environment overrides included). A load failure
  // is ApiError::Config; a missing server URL, then a missing token, is
  // ApiError::Config with ConfigError::NotLoggedIn (an empty text passes). A
  // token holding a control character other than the tab fails with
  // ApiError::Http "invalid token: contains control characters". From then on
  // the token is hidden in every text the process shows
  // (hiding::hide_everywhere).
  static Client from_config();

  // The same from given values (the token is checked the same way).
  Client(std::string base_url, std::string token);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const std::string& base_url() const noexcept { return base_url_; }

  // Requests whose reply is read: a 2xx reply's body checked as JSON and kept
  // as its text (json::Document::from_body), from which the command reads what
  // it uses.
  json::Document get(std::string_view path);
  // The pairs appended to the query ("?" or "&"), form-urlencoded, in order;
  // an empty list adds nothing.
  json::Document get_with_query(std::string_view path, const Query& query);

  // The same request with the 2xx reply's body as text, for records that are
  // decoded straight from it (record::from_reply_text).
  std::string get_text(std::string_view path);

  // Requests that change something and read the reply (ChangeReply); a reply
  // outside 2xx, or none at all, fails as above.
  http::ChangeReply post_change(std::string_view path, const nlohmann::json& body);
  http::ChangeReply put_change(std::string_view path, const nlohmann::json& body);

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
  // request when it cannot be opened. The size the file has when it is opened
  // is announced and sent: what it grows by meanwhile is left out, and a file
  // that shrinks fails the upload at once (the connection closed) with
  // ApiError::Api status 0 "Failed to read file: {file} changed while it was
  // sent". The reply is read as a change's.
  http::ChangeReply upload_file(std::string_view path, const std::filesystem::path& file,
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
  // ended meanwhile by SIGINT, SIGTERM, SIGHUP or SIGQUIT removes the temporary
  // file first.
  void download_file(std::string_view path, const std::filesystem::path& dest);

  // GET with "Accept: text/event-stream" whose 2xx body is handed to on_chunk
  // piece by piece as it arrives; on_chunk returns false to stop reading,
  // which is success. A reply outside 2xx: ApiError::Api with its text.
  // A transport failure after the 2xx head: client::TransferError.
  void get_event_stream(std::string_view path,
                        const std::function<bool(std::string_view chunk)>& on_chunk);

 private:
  std::string base_url_;
  std::string token_;
  std::unique_ptr<http::Session> session_;
};

}  // namespace quarn
