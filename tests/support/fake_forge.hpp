// A scripted stand-in for the forge's HTTP API, for end-to-end tests.
//
// Each FakeForge listens on 127.0.0.1 and an ephemeral port (plain HTTP, or
// HTTPS with the self-signed certificate in tests/data/). A test scripts the
// replies per route (method + path), runs the code under test against url(),
// and then looks at every request the server received, byte for byte.
//
//   FakeForge forge;
//   forge.on("GET", "/api/v1/repos/acme/web/labels", Reply::json(200, R"([])"));
//   ... run quarn with server_url = forge.url() ...
//   auto reqs = forge.requests();
//   ASSERT_EQ(reqs.size(), 1u);
//   EXPECT_EQ(reqs[0].target, "/api/v1/repos/acme/web/labels?limit=50");
//   EXPECT_EQ(reqs[0].header("Authorization"), "token t0k");
//
// What the request log holds, exactly:
//   - method and target come from the request line as sent: the target keeps
//     its query, percent-encoding, "+" and dot segments untouched;
//   - headers are taken from the raw request head, in the order sent, names
//     spelled as sent, values without the blanks around them (nothing is
//     percent-decoded, empty values are kept);
//   - body holds the body bytes as sent, after undoing a chunked transfer
//     coding; multipart bodies are kept raw too (see form_parts()).
// Requests that are not valid HTTP (the server answers 400 by itself) are not
// logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;                         // from Content-Disposition
  std::optional<std::string> filename;      // from Content-Disposition, when given
  std::optional<std::string> content_type;  // the part's Content-Type, when given
  HeaderList headers;                       // all of the part's headers, in order
  std::string content;                      // the part's bytes
};

// One request as the fake forge received it.
struct Request {
  std::string method;
  std::string target;  // the raw request target, e.g. "/api/v1/x%20y?q=a+b"
  HeaderList headers;
  std::string body;
  std::string head;  // the raw request head: request line and header lines

  // The target up to the first "?" (still encoded).
  std::string path() const;
  // The target after the first "?", or nullopt when it has none.
  std::optional<std::string> query() const;
  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name arrived.
  std::size_t header_count(std::string_view name) const;
  // The parts of a multipart/form-data body, in order. Throws std::runtime_error
  // when the request is not multipart/form-data or the body is malformed.
  std::vector<FormPart> form_parts() const;
  // The first part of that name; nullopt when there is none.
  std::optional<FormPart> form_part(std::string_view name) const;
};

// A scripted reply: start from a factory below and adjust fields as needed.
struct Reply {
  int status = 200;
  HeaderList headers;  // set after the server's own, replacing any of the same name
  std::string body;

  // Chunked transfer: when `chunks` is non-empty (or keep_open is set) the body
  // is sent as chunks, one per piece, with `pause` between pieces; `body` is
  // then not used. An empty piece is skipped.
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
  // After the last piece, keep the chunked stream open until the client goes
  // away or the FakeForge is destroyed (the terminating chunk is never sent).
  bool keep_open = false;
  // After the last piece, start again from the first, without end (until the
  // client goes away or the FakeForge is destroyed).
  bool repeat = false;

  // Chunked transfer of pieces made while the reply goes out: each call (on
  // the server thread) gives the next piece, nullopt ends the body. Takes the
  // place of `chunks`, `pause` and `keep_open`; a call may block to hold the
  // stream open, and should return once `FakeForge::stopping()` is true.
  std::function<std::optional<std::string>()> next_chunk;

  // Announce Content-Length = body.size(), send only the first `close_after`
  // bytes of body, then close the connection.
  std::optional<std::size_t> close_after;

  // Close the connection without sending anything.
  bool hang_up = false;

  // Bytes written to the connection as they are, in place of the whole reply
  // (head included), one piece after another `pause` apart (starting again
  // from the first without end when `repeat` is set); then the connection is
  // closed. For what no HTTP library sends: a head that trickles, interim
  // replies, a malformed body.
  std::vector<std::string> raw;

  // Content-Type application/json.
  static Reply json(int status, std::string text);
  // Content-Type text/plain; charset=utf-8.
  static Reply text(int status, std::string text);
  // No body at all (e.g. 204).
  static Reply empty(int status);
  // A chunked reply: the pieces, one chunk each, `pause` apart.
  static Reply chunked(int status, std::string content_type, std::vector<std::string> pieces,
                       std::chrono::milliseconds pause = std::chrono::milliseconds{0});
  // Content-Length of the whole body, but only the first `sent` bytes, then close.
  static Reply truncated(int status, std::string content_type, std::string full_body,
                         std::size_t sent);
  // The connection is closed before anything is sent.
  static Reply dropped();
  // The raw pieces, `pause` apart, as `raw` says.
  static Reply raw_pieces(std::vector<std::string> pieces,
                          std::chrono::milliseconds pause = std::chrono::milliseconds{0});

  // Adds a header (chainable): Reply::json(200, "{}").with_header("Link", "<…>").
  Reply& with_header(std::string name, std::string value) &;
  Reply&& with_header(std::string name, std::string value) &&;
};

class FakeForge {
 public:
  enum class Scheme { Http, Https };
  using Handler = std::function<Reply(const Request&)>;

  // Starts listening at once; throws std::runtime_error if it cannot.
  explicit FakeForge(Scheme scheme = Scheme::Http);
  // Stops the server: open streams are ended, running handlers are awaited.
  ~FakeForge();
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  // "http://127.0.0.1:PORT" (or "https://…"), without a final "/".
  std::string url() const;
  int port() const;

  // Scripts a route: requests with exactly this method and this path (the raw
  // target up to "?", compared byte for byte) get the reply. Scripting a route
  // again replaces its script. Anything unscripted gets 404 "no route".
  void on(std::string method, std::string path, Reply reply);
  // Successive calls get successive replies; the last one repeats.
  void on(std::string method, std::string path, std::vector<Reply> replies);
  // The reply is computed per request (called on a server thread).
  void on(std::string method, std::string path, Handler handler);

  // Paces the reading of request bodies on a route (method + path as for on):
  // called on the server thread after each piece of a body is read, with the
  // bytes read so far. A call that sleeps makes a slow link; one that blocks
  // stops reading (the sender stalls) and should return once stopping().
  using BodyPace = std::function<void(std::size_t read)>;
  void pace_body(std::string method, std::string path, BodyPace pace);
  // A pace for pace_body that makes a link of `bytes_per_second`: each body
  // is read at that rate from its first piece on (one body at a time). Once
  // `stop_after` bytes of a body are in, reading stops for good, as a peer
  // that stops taking the body, and `on_stop` (when given) is called then.
  BodyPace slow_link(double bytes_per_second, std::size_t stop_after = SIZE_MAX,
                     std::function<void()> on_stop = {}) const;

  // Every request received so far, in arrival order (routed or not).
  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  // True once the FakeForge is being destroyed: a blocking `next_chunk` ends then.
  bool stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nothing listens on (bound, read, closed), for
// "could not connect" cases.
int unused_port();

// The PEM certificate the HTTPS FakeForge presents (self-signed, for
// 127.0.0.1 and localhost).
std::string fake_forge_certificate_path();

}  // namespace quarn::test
