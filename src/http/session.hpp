// One libcurl connection to a server, with the settings every request of quarn
// shares: HTTP/1.1 only, no transparent decompression, no User-Agent, no
// time-outs unless the request sets one, the built-in root certificates (TLS
// 1.2 at least, always verified), only http and https, proxies from the
// environment, and redirects followed here (at most 10) so that the
// Authorization header never goes to another scheme, host or port than the
// first request's, and a request other than GET and HEAD is never carried
// elsewhere or turned into a GET (redirect_refusal). A redirect that is not
// followed ends the request as soon as its head has arrived, none of its body
// read; the body of one that is followed is drained as an unread body is (see
// Drain), so that no redirect holds a request up for longer than that, and
// whatever becomes of that body (cut by the drain, broken off, malformed) the
// next hop is sent.
//
// A Session is not thread-safe; one command (or one runner task) owns it. Its
// connections are kept between requests and closed when it is destroyed.
//
// A request may carry a latch (Request::cancel) that stops it at once from
// another thread, and limits of its own for connecting, for a transfer that
// moves too little (fewer than kLowSpeedBytes of body either way in any
// stretch of its stall limit; a body sent counts as its peer takes it; heads
// and interim replies count as nothing) and for the whole exchange; the
// runner's requests and the login's health probe use them, the user's other
// requests don't.
//
// A reply whose head holds a line longer than the HTTP library holds (100
// KiB) fails with kHeaderTooLong, read no further.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn::sync {
class Latch;
}

namespace quarn::http {

// Sets up libcurl and ignores SIGPIPE for the process. Idempotent and
// thread-safe, but must first run before any other thread exists: Session and
// Client call it; a program that starts threads calls it before them.
void global_init();

struct Header {
  std::string name;
  std::string value;
};

// Whether a value can go into a header line as it is: it holds no control
// character but the tab (none of the bytes 0-8, 10-31 and 127), which would
// end the line and add headers of the sender's choosing.
bool fits_in_header(std::string_view value) noexcept;

// A request body held in memory; the request's own Content-Type header names its type.
struct BytesBody {
  std::string data;
};

// One multipart/form-data part streamed from an open file descriptor, from
// its current offset. size < 0 means unknown (sent chunked, to the file's
// end). A known size is what the request announces and exactly what it sends:
// a file that has grown since is sent as its first `size` bytes, and one that
// ends before them fails the request at once (Outcome::file_changed). The
// descriptor stays the caller's.
struct FilePart {
  // Text parts sent before the file part, in order: name and value.
  std::vector<std::pair<std::string, std::string>> fields;
  int fd = -1;
  std::int64_t size = -1;
  std::string part_name;
  std::string file_name;
  std::string content_type = "application/octet-stream";
};

// What a transfer under a stall limit must move in each stretch of it.
inline constexpr std::int64_t kLowSpeedBytes = 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. "Authorization" is left out of requests to
  // another origin after a redirect. A FilePart body brings its own
  // multipart Content-Type, so a Content-Type here is dropped for it.
  std::vector<Header> headers;
  std::variant<std::monostate, BytesBody, FilePart> body;

  // When this latch is raised (before or during the request) the request is
  // dropped at once and the Outcome says `cancelled`.
  const sync::Latch* cancel = nullptr;
  // Give up when no connection is made within this time (0: no limit of ours).
  std::chrono::seconds connect_timeout{0};
  // Abort a transfer that moves fewer than kLowSpeedBytes either way in any
  // stretch of this long (0: never), however long it has taken in all: a slow
  // link that keeps moving is never cut by it. Only body bytes count, sent or
  // received: a reply's head, its interim replies (1xx) and a chunked body's
  // trailers count as nothing, so a server that trickles them is cut too. A
  // body sent counts as the peer takes it (acknowledges it), not as the
  // socket's send queue does, which takes MiBs at once and drains as slowly
  // as the link.
  // The Outcome then says `stalled`.
  std::chrono::seconds stall_timeout{0};
  // The longest the whole exchange may take, redirects included; zero for no
  // limit. Past it the transfer ends with the transport's time-out error.
  std::chrono::milliseconds time_limit{0};
};

// Receives the final reply (the one after every redirect).
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The reply's status line and headers have arrived. false stops the transfer.
  virtual bool on_head(long status) = 0;
  // The body's length as the head announced it, after on_head accepted the
  // head and before any of the body arrives; the body that arrives may be
  // shorter or longer. false stops the transfer.
  virtual bool on_length(std::uint64_t /*bytes*/) { return true; }
  // A piece of the body, as it arrives. false stops the transfer.
  virtual bool on_body(std::string_view chunk) = 0;
  // Called now and then while the body is awaited, at least about once a
  // second when nothing arrives. false stops the transfer.
  virtual bool on_wait() { return true; }
};

// The failure of a FilePart whose file ended before its announced size.
inline constexpr std::string_view kFileChanged = "file changed while it was sent";

// The failure of a reply with a header line (its status line included) longer
// than the 100 KiB the HTTP library holds; what came of the head is dropped.
inline constexpr std::string_view kHeaderTooLong = "the server sent a header line longer than 100 KiB";

struct Outcome {
  long status = 0;       // the final reply's status; 0 when no reply head arrived
  bool stopped = false;  // the receiver stopped the transfer (not an error)
  std::string error;     // the transport's description of a failure; empty when none
  int read_errno = 0;    // a FilePart body could not be read (errno)
  // A FilePart's file ended before its announced size: the transfer was
  // aborted and its connection closed; `error` is kFileChanged.
  bool file_changed = false;
  bool cancelled = false;  // Request::cancel was raised; nothing more is known
  long redirect_refused = 0;  // a redirect was not followed: its status; `error` says which
  // Too little moved for Request::stall_timeout; `error` is "transfer
  // stalled: no progress for {n} s" when nothing moved, else "transfer
  // stalled: less than 1 KiB moved in {n} s".
  bool stalled = false;
};

class Session {
 public:
  // Throws ApiError::Http when libcurl cannot be set up, std::bad_alloc when
  // there is no memory for it.
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends the request and hands the final reply to the receiver. Failures are
  // reported in the Outcome, never thrown, but for memory that runs out, in
  // libcurl too: std::bad_alloc. What the receiver throws ends the transfer
  // and is thrown again from here (never through libcurl).
  Outcome send(const Request& request, Receiver& receiver);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why a redirect of a request with this method to `location` is not followed,
// or "" when it is. GET and HEAD follow every redirect. Any other request
// follows only 307 and 308 to the first request's origin (`first_origin`, as
// origin_of gives it), with its method and body; a redirect to another origin
// is refused as "redirect ({status}) to another address not followed:
// {location}", any other as "redirect ({status}) not followed for a {METHOD}
// request: {location}".
std::string redirect_refusal(std::string_view method, long status, const std::string& first_origin,
                             const std::string& location);

// The status code of a status line's text after the protocol ("200 OK" is
// 200): its leading digits; LONG_MAX for a number too large to hold, which
// means neither success nor a redirect.
long status_code(std::string_view text);

// The scheme, lower-case host and port (default port filled in) of a URL, or
// "" when it does not parse (std::bad_alloc when there is no memory for it).
std::string origin_of(const std::string& url);

}  // namespace quarn::http
