/*
 * Runs an HTTP or HTTPS test server on a loopback port that records each request and answers it
 * from scripted replies or handlers keyed by method and path. Each accepted socket is served by a
 * ForgeServer override, which wraps it in a plain or TLS Transport and a Connection. The
 * Connection feeds httplib's request parser while keeping the exact bytes of each request head.
 * One catch-all dispatcher builds a Request log entry, reads any body with an optional pacing
 * callback, and looks up the route under the shared mutex; it then turns the chosen Reply into an
 * httplib response or raw socket writes. The stopping flag, set first in the destructor, is polled
 * by every wait, so server threads end promptly; tests read the log with requests() or
 * wait_for_requests(), which wakes on the condition variable notified for each logged request.
 */
#include "support/fake_forge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "httplib must be compiled with CPPHTTPLIB_OPENSSL_SUPPORT, as Debian's libcpp-httplib is"
#endif

namespace quarn::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compares with only ASCII A to Z folded; the four-iterator std::equal fails at once on unequal
// lengths, so "ab" matches "AB" but not "abc".
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    // Adding 32 maps 'A' (65) to 'a' (97); bytes above 127 are left alone, so non-ASCII letters
    // must match exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(x) == lower(y);
  });
}

// Strips only spaces and tabs, so a trailing CR survives; callers remove line endings before
// trimming.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "Name: value" lines (LF or CRLF ended) up to the first empty line.
// Returns the lines after the first when `skip_first` (the request line).
HeaderList parse_header_lines(std::string_view text, bool skip_first) {
  HeaderList headers;
  bool first = true;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without LF takes the rest of the text.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Dropping one trailing CR lets LF-only and CRLF heads parse alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line is skipped whatever it holds, even when it is empty.
    if (first && skip_first) {
      first = false;
      continue;
    }
    first = false;
    // The blank line ends the head, so a body after it is never read as headers.
    if (line.empty()) break;
    auto colon = line.find(':');
    // Lines without a colon are ignored rather than rejected.
    if (colon == std::string_view::npos) continue;
    // Order and duplicates are kept, and the name stays exactly as sent; only the value is
    // trimmed. For example, "X-A:  b \r" gives {"X-A", "b"}.
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trim_blanks(line.substr(colon + 1))));
  }
  return headers;
}

// The value of parameter `key` in a header such as
// `form-data; name="file"; filename="a b.txt"`.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Works parameter by parameter after each ';', so the first segment (the type itself, such as
  // form-data) is never taken as a parameter.
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto semi = value.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    auto eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    // Names compare case-insensitively after trimming. The value is parsed even when the name does
    // not match, so the scan steps past quoted values that hold ';'.
    bool match = iequals(trim_blanks(value.substr(pos, eq - pos)), key);
    pos = eq + 1;
    std::string result;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        // Inside quotes a backslash takes the next byte literally, so "a\"b" yields a"b.
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        result += value[pos++];
      }
      // Steps over the closing quote; anything after it up to the next ';' is passed over by the
      // next find.
      ++pos;
    } else {
      auto end = value.find(';', pos);
      // An unquoted value runs to the next ';' or the end and is trimmed. For `form-data; name=x;
      // filename="a b.txt"` with key filename, name=x is passed over and "a b.txt" is returned.
      result = std::string(trim_blanks(value.substr(pos, end == std::string_view::npos ? end : end - pos)));
      pos = end == std::string_view::npos ? value.size() : end;
    }
    // The first matching parameter wins; a later duplicate is never reached.
    if (match) return result;
  }
  return std::nullopt;
}

// Sleeps up to `d`, waking early when `stopping` is set.
void pause_unless_stopping(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  // Sleeps in slices of at most 10 ms, so a stop is noticed within about that long; a zero
  // duration returns at once.
  auto until = Clock::now() + d;
  while (!stopping && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(10ms, until - Clock::now()));
  }
}

// ---------------------------------------------------------------------------
// Connections.
//
// httplib parses requests from an httplib::Stream. The fake forge serves each
// connection itself with a Stream of its own over a non-blocking socket (plain
// or TLS), which lets it keep the exact bytes of each request head (httplib's
// parsed headers are sorted, percent-decoded and lose empty values), notice a
// client that went away, drop a connection on purpose, and end every wait
// promptly when the FakeForge stops.

// Byte transport under a connection: the socket itself or a TLS session on it.
class Transport {
 public:
  virtual ~Transport() = default;
  // >0 bytes moved, 0 end of stream, -1 failure, -2 retry after poll(want()).
  virtual ssize_t read_some(char* buf, std::size_t n) = 0;
  virtual ssize_t write_some(const char* buf, std::size_t n) = 0;
  // The poll event that a -2 result must wait for; a plain socket waits for reading by default.
  virtual short want() const { return POLLIN; }
  // True when the transport holds bytes it has already received, which a poll on the socket cannot
  // see.
  virtual bool has_buffered() const { return false; }
  // A plain socket has nothing to say on closing; the server closes the fd itself.
  virtual void close_gracefully() {}
};

// Moves bytes with recv and send on the socket, remembering which direction last had to wait.
class PlainTransport : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}
  ssize_t read_some(char* buf, std::size_t n) override {
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    want_ = POLLIN;
    // EINTR is treated like EAGAIN, as a retry after poll and not as a failure.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
  }
  ssize_t write_some(const char* buf, std::size_t n) override {
    // MSG_NOSIGNAL makes a send to a closed peer fail with -1 instead of raising SIGPIPE.
    ssize_t r = ::send(fd_, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return r;
    want_ = POLLOUT;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
  }
  short want() const override { return want_; }

 private:
  int fd_;
  short want_ = POLLIN;
};

// Runs an OpenSSL session over the socket and maps OpenSSL's want-read and want-write states onto
// the -2 retry result and the event returned by want().
class TlsTransport : public Transport {
 public:
  TlsTransport(int fd, SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
    // When SSL_new fails, ssl_ stays null; accept_step then reports failure, so the handshake
    // fails and no other member is called.
    if (ssl_ != nullptr) SSL_set_fd(ssl_, fd);
  }
  ~TlsTransport() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // One step of the server handshake: 1 done, 0 failed, -2 retry after poll(want()).
  int accept_step() {
    if (ssl_ == nullptr) return 0;
    int r = SSL_accept(ssl_);
    if (r == 1) return 1;
    // Any error other than needing more I/O ends the handshake as failed.
    return retry_or_fail(r) == -2 ? -2 : 0;
  }
  ssize_t read_some(char* buf, std::size_t n) override {
    // Caps each call at 1 MiB, since SSL_read takes an int length.
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (r > 0) return r;
    // A close_notify from the client is a clean end of stream (0), kept apart from failure (-1).
    if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
    return retry_or_fail(r);
  }
  ssize_t write_some(const char* buf, std::size_t n) override {
    int r = SSL_write(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (r > 0) return r;
    return retry_or_fail(r);
  }
  short want() const override { return want_; }
  // SSL_pending counts decrypted bytes already taken off the socket; without this check, a request
  // already in hand could wait on a poll that never fires.
  bool has_buffered() const override { return SSL_pending(ssl_) > 0; }
  void close_gracefully() override {
    // close_notify is sent only after a completed handshake.
    if (established_) SSL_shutdown(ssl_);
  }
  void set_established() { established_ = true; }

 private:
  ssize_t retry_or_fail(int r) {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        want_ = POLLIN;
        return -2;
      case SSL_ERROR_WANT_WRITE:
        want_ = POLLOUT;
        return -2;
      default:
        // Clears this thread's OpenSSL error queue, so the failure does not surface in a later
        // call on the same thread.
        ERR_clear_error();
        return -1;
    }
  }
  SSL* ssl_;
  short want_ = POLLIN;
  bool established_ = false;
};

constexpr auto kIoTimeout = 10s;       // longest wait for a client's next bytes
constexpr auto kKeepAliveIdle = 30s;   // longest wait for the next request

// The httplib::Stream for one client connection. Reads go through an internal buffer and are
// copied into recorded_, so the raw bytes of a head are kept once httplib has parsed it; writes
// retry until kIoTimeout.
class Connection : public httplib::Stream {
 public:
  Connection(int fd, Transport& transport, const std::atomic<bool>& stopping)
      : fd_(fd), transport_(transport), stopping_(stopping) {}

  // Waits for the first byte of the next request; false when the client has
  // closed the connection, the forge stops, or it stays idle too long.
  bool wait_for_request() {
    // Once hung up, the connection takes no further request.
    if (hung_up_) return false;
    // Leftover bytes from a pipelined request, or bytes held inside TLS, count as a request
    // already begun.
    if (pos_ < buf_.size() || transport_.has_buffered()) return true;
    // Waits up to kKeepAliveIdle; end of stream, failure, time-out and stop all give false.
    return fill(kKeepAliveIdle) > 0;
  }
  void begin_request() {
    // Starts a fresh record; buffered bytes join it only when httplib reads them.
    recorded_.clear();
    dispatched_ = false;
  }
  // The bytes httplib consumed since begin_request().
  const std::string& recorded() const { return recorded_; }
  void hang_up() { hung_up_ = true; }
  bool hung_up() const { return hung_up_; }
  // Set when a request reached the dispatcher; a request httplib rejected
  // itself (400 and the like) leaves it unset.
  void mark_dispatched() { dispatched_ = true; }
  bool dispatched() const { return dispatched_; }

  // Buffered bytes, here or inside TLS, make the stream readable without polling the socket.
  bool is_readable() const override {
    return pos_ < buf_.size() || transport_.has_buffered() ||
           wait_fd(POLLIN, kIoTimeout) > 0;
  }
  // Polls in 50 ms slices up to kIoTimeout and watches POLLIN as well. A peek that returns 0 bytes
  // means the client has closed, so streaming replies stop writing to it.
  bool is_writable() const override {
    if (hung_up_) return false;
    auto deadline = Clock::now() + kIoTimeout;
    while (!stopping_ && Clock::now() < deadline) {
      pollfd p{fd_, static_cast<short>(POLLOUT | POLLIN), 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      // A socket error or hang-up ends writing at once.
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      if (p.revents & POLLIN) {
        char c;
        if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;  // client left
      }
      if (p.revents & POLLOUT) return true;
    }
    return false;
  }
  // Serves from the buffer and refills only when it is empty; a short copy is fine because httplib
  // asks again. Every byte handed over is appended to recorded_, which is how the exact head bytes
  // are kept.
  ssize_t read(char* ptr, std::size_t size) override {
    if (hung_up_) return -1;
    if (pos_ == buf_.size()) {
      ssize_t r = fill(kIoTimeout);
      // Passes 0 (end of stream) and -1 (failure, time-out or stop) straight to httplib.
      if (r <= 0) return r;
    }
    std::size_t n = std::min(size, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, ptr);
    recorded_.append(buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  // On -2 it waits for the transport's wanted event and tries again, up to kIoTimeout. It returns
  // the count of one successful write, which may be partial, so the caller loops.
  ssize_t write(const char* ptr, std::size_t size) override {
    if (hung_up_) return -1;
    auto deadline = Clock::now() + kIoTimeout;
    while (!stopping_ && Clock::now() < deadline) {
      ssize_t r = transport_.write_some(ptr, size);
      if (r >= 0) return r;
      if (r == -1) return -1;
      wait_fd(transport_.want(), 50ms);
    }
    return -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Reads more bytes into the buffer: >0 got some, 0 end of stream, -1 failure
  // or time-out or stop.
  ssize_t fill(std::chrono::milliseconds timeout) {
    // Drops consumed bytes before appending, so the buffer holds only unread data and pos_
    // restarts at 0.
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[16384];
    auto deadline = Clock::now() + timeout;
    while (!stopping_) {
      ssize_t r = transport_.read_some(chunk, sizeof chunk);
      if (r > 0) {
        buf_.append(chunk, static_cast<std::size_t>(r));
        return r;
      }
      if (r == 0 || r == -1) return r;
      // The deadline limits one wait for new bytes, not the whole request: each call returns as
      // soon as any bytes arrive.
      if (Clock::now() >= deadline) return -1;
      wait_fd(transport_.want(), 50ms);
    }
    return -1;
  }
  // poll() on the socket in short slices so a stopping forge is noticed.
  int wait_fd(short events, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    // A do-while loop always polls at least once, even with a zero timeout or a stop already set.
    // It returns >0 when ready, <0 on a poll error, and 0 on time-out or stop.
    do {
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return r;
      if (r < 0 && errno != EINTR) return r;
    } while (!stopping_ && Clock::now() < deadline);
    return 0;
  }
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                   : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Only IPv4 is filled in; on failure or another address family, ip and port stay untouched.
    if (r != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  int fd_;
  Transport& transport_;
  const std::atomic<bool>& stopping_;
  // Bytes received but not all consumed yet; pos_ is the index of the next unread byte.
  std::string buf_;
  std::size_t pos_ = 0;
  // Bytes handed to httplib since begin_request(), which make_log_entry copies as the request
  // head.
  std::string recorded_;
  bool hung_up_ = false;
  // Stays false for a request that httplib rejects before dispatch; serve() then drops the
  // connection.
  bool dispatched_ = false;
};

// The connection whose request the current server thread is handling.
thread_local Connection* current_connection = nullptr;

// An httplib server (plain or TLS) whose connections are served by Connection.
template <class Base>
class ForgeServer : public Base {
 public:
  // stopping is held by reference; it lives in the same FakeForge::Impl that owns this server.
  template <class... Args>
  explicit ForgeServer(const std::atomic<bool>& stopping, Args&&... args)
      : Base(std::forward<Args>(args)...), stopping_(stopping) {}

 private:
  // Replaces httplib's per-socket handling on a server worker thread: it prepares the socket,
  // serves it through a Connection, and always shuts down and closes it before returning.
  bool process_and_close_socket(socket_t sock) override {
    // A client that vanished must not kill the test program with SIGPIPE
    // (OpenSSL writes with write(2)); blocked here, it stays pending on this
    // server thread and is discarded with it.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    // A reply's head and body leave in separate writes; without this the body
    // waits for the client's delayed acknowledgement of the head (some 40 ms
    // per request, which adds up over a run of hundreds of requests).
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    bool ok = false;
    // Chosen at compile time, so the plain server never refers to ssl_context().
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
      TlsTransport tls(sock, this->ssl_context());
      if (handshake(sock, tls)) {
        tls.set_established();
        ok = serve(sock, tls);
        tls.close_gracefully();
      }
    } else {
      PlainTransport plain(sock);
      ok = serve(sock, plain);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Steps SSL_accept in 50 ms poll slices until it is done or fails, kIoTimeout passes or the
  // forge stops; a client that stalls the handshake holds the thread at most that long.
  bool handshake(int fd, TlsTransport& tls) {
    auto deadline = Clock::now() + kIoTimeout;
    while (!stopping_ && Clock::now() < deadline) {
      int r = tls.accept_step();
      if (r == 1) return true;
      if (r == 0) return false;
      pollfd p{fd, tls.want(), 0};
      ::poll(&p, 1, 50);
    }
    return false;
  }

  // Serves requests one after another on the same connection until httplib fails or closes it, the
  // forge stops, or no next request arrives in time.
  bool serve(int fd, Transport& transport) {
    Connection conn(fd, transport, stopping_);
    bool ok = true;
    while (ok && !stopping_ && conn.wait_for_request()) {
      conn.begin_request();
      bool closed = false;
      // The handlers run on this thread inside process_request, so make_log_entry and apply_reply
      // reach this connection through the thread_local.
      current_connection = &conn;
      // The empty setup callback leaves httplib's request as parsed.
      ok = this->process_request(conn, false, closed, [](httplib::Request&) {});
      current_connection = nullptr;
      // After a malformed request the rest of the stream cannot be trusted.
      if (closed || conn.hung_up() || !conn.dispatched()) break;
    }
    return ok;
  }

  const std::atomic<bool>& stopping_;
};

// The log entry for a request httplib has parsed (body not read yet).
Request make_log_entry(const httplib::Request& req) {
  Request entry;
  entry.method = req.method;
  // path() and query() later split this target at '?'.
  entry.target = req.target;
  // Every request is parsed from a Connection, which kept the head's bytes.
  if (current_connection != nullptr) {
    current_connection->mark_dispatched();
    entry.head = current_connection->recorded();
  }
  // Headers come from the recorded head rather than httplib's map, which keeps their order, case,
  // duplicates and empty values; without a connection the head is empty and so is the list.
  entry.headers = parse_header_lines(entry.head, true);
  return entry;
}

// Reads the body through httplib (which undoes chunked coding). httplib hands a
// multipart/form-data body only to its multipart parser, so the Content-Type
// is hidden while reading to get the bytes unchanged. The request object is
// httplib's own, non-const one; only its header map is touched, and restored.
std::string read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                      const FakeForge::BodyPace& pace) {
  std::string body;
  // Without either header a request has no body (httplib would read to the
  // end of the connection).
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return body;
  // The cast lets Content-Type be hidden; the same entries are put back once the body is read.
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  httplib::Headers hidden;
  if (req.is_multipart_form_data()) {
    auto range = headers.equal_range("Content-Type");
    // Moves every Content-Type entry aside, duplicates included.
    hidden.insert(range.first, range.second);
    headers.erase(range.first, range.second);
  }
  reader([&](const char* data, std::size_t n) {
    body.append(data, n);
    // The pace callback gets the running total after each piece; pieces of 100 and 50 bytes give
    // calls with 100, then 150.
    if (pace) pace(body.size());
    return true;
  });
  headers.insert(hidden.begin(), hidden.end());
  return body;
}

// Takes the first Content-Type among the reply's headers, matched case-insensitively, or else the
// fallback.
std::string content_type_of(const Reply& r, const char* fallback) {
  for (const auto& [name, value] : r.headers) {
    if (iequals(name, "Content-Type")) return value;
  }
  return fallback;
}

// Writes the raw pieces of a reply onto the connection until they are done,
// the client has gone or the forge stops; then the connection is closed.
void write_raw(const Reply& reply, Connection& conn, const std::atomic<bool>& stopping) {
  // Sends the raw pieces in order, with reply.pause between them; with repeat it starts over from
  // the first piece until a write fails or the forge stops. written counts pieces only so that no
  // pause comes before the first.
  for (std::size_t next = 0, written = 0; !stopping; ++written) {
    if (next == reply.raw.size()) {
      if (!reply.repeat) break;
      next = 0;
    }
    if (written > 0) pause_unless_stopping(reply.pause, stopping);
    if (stopping) break;
    const std::string& piece = reply.raw[next++];
    for (std::size_t sent = 0; sent < piece.size() && !stopping;) {
      const ssize_t n = conn.write(piece.data() + sent, piece.size() - sent);
      if (n < 0) {
        // A failed write means the client has gone; hanging up stops serve() from reading another
        // request.
        conn.hang_up();
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  // Raw bytes bypass httplib's framing, so the connection cannot carry another request and is
  // always hung up afterwards.
  conn.hang_up();
}

// Turns a Reply into the response by checking its modes in a fixed order: drop, raw bytes, a chunk
// source, listed chunks or a held-open stream, a truncated body, and then a plain body.
void apply_reply(const Reply& reply, httplib::Response& res, const std::atomic<bool>& stopping) {
  // For a dropped or raw reply the connection is hung up, so Connection::write refuses httplib's
  // later output and the client never sees this status.
  res.status = reply.status;
  if (reply.hang_up) {
    if (current_connection != nullptr) current_connection->hang_up();
    return;
  }
  if (!reply.raw.empty()) {
    if (current_connection != nullptr) write_raw(reply, *current_connection, stopping);
    return;
  }
  if (reply.next_chunk) {
    res.set_chunked_content_provider(
        content_type_of(reply, "text/plain"),
        [source = reply.next_chunk, &stopping](std::size_t, httplib::DataSink& sink) {
          // Each call takes the next piece from the source. nullopt ends the body, an empty piece
          // writes nothing but keeps the stream open, and a stop aborts the response.
          if (stopping) return false;
          const std::optional<std::string> piece = source();
          if (!piece) {
            sink.done();
            return true;
          }
          return stopping ? false : piece->empty() || sink.write(piece->data(), piece->size());
        });
  } else if (!reply.chunks.empty() || reply.keep_open) {
    res.set_chunked_content_provider(
        content_type_of(reply, "text/plain"),
        [pieces = reply.chunks, pause = reply.pause, keep_open = reply.keep_open,
         repeat = reply.repeat, &stopping,
         next = std::make_shared<std::size_t>(0)](std::size_t, httplib::DataSink& sink) {
          // With repeat the list starts over after its last piece, so the stream ends only on a
          // stop or a failed write.
          if (repeat && *next == pieces.size()) *next = 0;
          if (*next < pieces.size()) {
            // The pause comes between pieces, never before the first piece of a round.
            if (*next > 0) pause_unless_stopping(pause, stopping);
            if (stopping) return false;
            const std::string& piece = pieces[(*next)++];
            return piece.empty() || sink.write(piece.data(), piece.size());
          }
          // After the pieces, a keep_open reply holds the stream while the client stays writable
          // and the forge runs, then aborts it without a final chunk.
          if (keep_open) {
            while (!stopping && sink.is_writable()) std::this_thread::sleep_for(20ms);
            return false;
          }
          sink.done();
          return true;
        });
  } else if (reply.close_after) {
    // Announces the full length but sends only the first close_after bytes, then hangs up. A
    // 100-byte body with close_after 40 sends 40 bytes, and the client sees the body end early;
    // with 0 nothing is sent.
    std::string sent = reply.body.substr(0, *reply.close_after);
    res.set_content_provider(reply.body.size(), content_type_of(reply, "text/plain"),
                             [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !sent.empty()) {
                                 return sink.write(sent.data(), sent.size());
                               }
                               if (current_connection != nullptr) current_connection->hang_up();
                               return false;
                             });
  } else {
    res.body = reply.body;
  }
  // Scripted headers replace any of the same name that httplib set, such as the content provider's
  // Content-Type. Erasing all of them before adding keeps duplicates within the reply itself.
  for (const auto& [name, value] : reply.headers) res.headers.erase(name);
  for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Request

std::string Request::path() const { return target.substr(0, target.find('?')); }

// Everything after the first '?'. A target ending in '?' gives an empty string, and a target with
// no '?' gives nullopt.
std::optional<std::string> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return target.substr(q + 1);
}

// Returns the first match in head order, compared case-insensitively.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Counts repeated headers; two Accept lines give 2.
std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Parses the exact body bytes by hand. It needs CRLF line breaks and a body that starts right at
// the first delimiter, and throws std::runtime_error on anything else.
std::vector<FormPart> Request::form_parts() const {
  auto type = header("Content-Type");
  // Only the media type before ';' is compared, case-insensitively.
  if (!type || !iequals(trim_blanks(std::string_view(*type).substr(0, type->find(';'))),
                        "multipart/form-data")) {
    throw std::runtime_error("not a multipart/form-data request");
  }
  auto boundary = header_param(*type, "boundary");
  if (!boundary || boundary->empty()) throw std::runtime_error("multipart request without boundary");
  const std::string delimiter = "--" + *boundary;
  std::string_view rest = body;
  if (rest.substr(0, delimiter.size()) != delimiter) {
    throw std::runtime_error("multipart body does not start with its boundary");
  }
  std::vector<FormPart> parts;
  rest.remove_prefix(delimiter.size());
  while (true) {
    // After a delimiter, "--" closes the body; anything after it is ignored.
    if (rest.substr(0, 2) == "--") return parts;  // closing delimiter
    if (rest.substr(0, 2) != "\r\n") throw std::runtime_error("malformed multipart delimiter line");
    rest.remove_prefix(2);
    auto head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) throw std::runtime_error("multipart part without head");
    FormPart part;
    // head_end + 2 keeps the last header's CRLF, so parse_header_lines sees complete lines.
    part.headers = parse_header_lines(rest.substr(0, head_end + 2), false);
    rest.remove_prefix(head_end + 4);
    // A part ends at the CRLF before the next delimiter, so its content comes back byte for byte,
    // inner CRLFs included.
    auto end = rest.find("\r\n" + delimiter);
    if (end == std::string_view::npos) throw std::runtime_error("multipart part without end");
    part.content = std::string(rest.substr(0, end));
    // Skips the CRLF and the delimiter, leaving the "--" or CRLF that the loop checks next.
    rest.remove_prefix(end + 2 + delimiter.size());
    for (const auto& [name, value] : part.headers) {
      // The last Content-Disposition sets name and filename, while the first Content-Type is the
      // one kept.
      if (iequals(name, "Content-Disposition")) {
        // A part without a name parameter gets an empty name; filename stays nullopt when absent.
        part.name = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename");
      } else if (iequals(name, "Content-Type") && !part.content_type) {
        part.content_type = value;
      }
    }
    parts.push_back(std::move(part));
  }
}

// Parses every part on each call and returns the first with that name, so later duplicates are
// unreachable; parse errors propagate as exceptions.
std::optional<FormPart> Request::form_part(std::string_view name) const {
  for (auto& part : form_parts()) {
    if (part.name == name) return std::move(part);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reply

Reply Reply::json(int status, std::string text) {
  // Builds on empty(), so every field not set here keeps its default.
  Reply r = empty(status);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(text);
  return r;
}

Reply Reply::text(int status, std::string text) {
  Reply r = empty(status);
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::chunked(int status, std::string content_type, std::vector<std::string> pieces,
                     std::chrono::milliseconds pause) {
  Reply r = empty(status);
  // Only Content-Type is set; apply_reply sends the pieces with chunked transfer coding.
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.chunks = std::move(pieces);
  r.pause = pause;
  return r;
}

Reply Reply::truncated(int status, std::string content_type, std::string full_body,
                       std::size_t sent) {
  Reply r = empty(status);
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(full_body);
  r.close_after = sent;
  return r;
}

// The status is left at its default; apply_reply hangs up before any response is written.
Reply Reply::dropped() {
  Reply r;
  r.hang_up = true;
  return r;
}

// The pieces go to the socket verbatim, status line and headers included; this Reply's status and
// headers are never sent.
Reply Reply::raw_pieces(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  Reply r;
  r.raw = std::move(pieces);
  r.pause = pause;
  return r;
}

// The lvalue overload returns a reference for chaining on a named Reply; the rvalue one moves the
// result out, so a factory call can be chained straight into a value.
Reply& Reply::with_header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// ---------------------------------------------------------------------------
// FakeForge

struct FakeForge::Impl {
  // A route holds either a reply list or a handler; with a list, next counts the requests served.
  struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
    Handler handler;
  };

  Scheme scheme = Scheme::Http;
  // Set once, in the destructor, before stop(); every wait in server threads and streaming replies
  // checks it.
  std::atomic<bool> stopping{false};
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Also ends the constructor's start-up wait if listen_after_bind returns without ever running.
  std::atomic<bool> listen_returned{false};
  int port = -1;

  // Guards routes, paces and log across the server threads and the test thread.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, BodyPace> paces;
  // Every dispatched request in arrival order, unrouted ones included.
  std::vector<Request> log;

  // Looks up by the path without its query, the same way routes are keyed.
  BodyPace pace_of(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    const auto it = paces.find({req.method, req.target.substr(0, req.target.find('?'))});
    return it == paces.end() ? BodyPace{} : it->second;
  }

  Reply respond(const Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // The request is logged and waiters are notified before routing, so a request counts even
      // when it gets a 404.
      log.push_back(request);
      arrived.notify_all();
      auto it = routes.find({request.method, request.path()});
      if (it == routes.end()) return Reply::text(404, "no route");
      Route& route = it->second;
      if (!route.handler) {
        // Replies are used in order and the last one repeats: with replies A and B, requests get
        // A, B, B, B.
        const Reply& reply = route.replies[std::min(route.next, route.replies.size() - 1)];
        ++route.next;
        return reply;
      }
      // The handler is copied and then called outside the lock, so a slow handler does not hold up
      // other connections' logging.
      handler = route.handler;
    }
    return handler(request);
  }

  void install_handlers() {
    // Every path reaches the same dispatcher ("[\s\S]" also matches line
    // breaks that a decoded path may hold).
    const std::string any = R"([\s\S]*)";
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      // Methods without a body are routed straight from the parsed head.
      apply_reply(respond(make_log_entry(req)), res, stopping);
    };
    auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
      Request entry = make_log_entry(req);
      entry.body = read_body(req, reader, pace_of(req));
      apply_reply(respond(entry), res, stopping);
    };
    server->Get(any, plain);
    server->Options(any, plain);
    // Methods that may carry a body get a content reader; DELETE is among them, so a body sent
    // with it is logged as well.
    server->Post(any, with_body);
    server->Put(any, with_body);
    server->Patch(any, with_body);
    server->Delete(any, with_body);
  }

  void set_route(std::string method, std::string path, Route route) {
    std::lock_guard lock(mutex);
    // A new route for the same method and path replaces the old one, reply counter included.
    routes[{std::move(method), std::move(path)}] = std::move(route);
  }
};

// Builds the server for the scheme, binds a system-chosen loopback port and starts listening on a
// background thread; it throws if set-up or binding fails.
FakeForge::FakeForge(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  if (scheme == Scheme::Https) {
    const std::string cert = fake_forge_certificate_path();
    const std::string key = std::string(QUARN_TEST_DATA) + "/fake_forge_key.pem";
    impl_->server = std::make_unique<ForgeServer<httplib::SSLServer>>(impl_->stopping, cert.c_str(),
                                                                      key.c_str());
  } else {
    impl_->server = std::make_unique<ForgeServer<httplib::Server>>(impl_->stopping);
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("fake forge: server set-up failed");
  impl_->install_handlers();
  // Binding to any port lets the system choose a free one, and url() and port() report it.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake forge: cannot bind 127.0.0.1");
  // The thread holds a raw Impl pointer; the destructor joins it before the Impl is freed.
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    impl->listen_returned = true;
  });
  // stop() only acts on a running server: wait until the loop is up.
  while (!impl_->server->is_running() && !impl_->listen_returned) {
    std::this_thread::sleep_for(1ms);
  }
}

// Sets stopping first so serving threads and streaming replies leave their waits, then stops the
// listen loop and joins the thread.
FakeForge::~FakeForge() {
  impl_->stopping = true;
  impl_->server->stop();
  impl_->thread.join();
}

std::string FakeForge::url() const {
  return std::string(impl_->scheme == Scheme::Https ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

int FakeForge::port() const { return impl_->port; }

void FakeForge::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

void FakeForge::on(std::string method, std::string path, std::vector<Reply> replies) {
  // An empty list is refused, because respond() indexes the last reply.
  if (replies.empty()) throw std::invalid_argument("FakeForge::on: no replies");
  impl_->set_route(std::move(method), std::move(path), Impl::Route{std::move(replies), 0, {}});
}

void FakeForge::on(std::string method, std::string path, Handler handler) {
  // A handler route answers every request by calling the handler with the logged Request.
  impl_->set_route(std::move(method), std::move(path), Impl::Route{{}, 0, std::move(handler)});
}

void FakeForge::pace_body(std::string method, std::string path, BodyPace pace) {
  std::lock_guard lock(impl_->mutex);
  // Pace callbacks are keyed like routes and apply to every body read for that method and path.
  impl_->paces[{std::move(method), std::move(path)}] = std::move(pace);
}

// Returns a pace callback that delays body reading to about bytes_per_second, timed from the
// body's first piece. Once stop_after bytes are in, it calls on_stop and then blocks that server
// thread until the forge stops.
FakeForge::BodyPace FakeForge::slow_link(double bytes_per_second, std::size_t stop_after,
                                         std::function<void()> on_stop) const {
  using Clock = std::chrono::steady_clock;
  struct Link {
    Clock::time_point began{};
    std::size_t last = SIZE_MAX;  // bytes of the body in hand at the previous call
  };
  // stopping is captured by reference to the Impl's flag, so the callback relies on the FakeForge
  // outliving its use.
  return [link = std::make_shared<Link>(), bytes_per_second, stop_after, on_stop = std::move(on_stop),
          &stopping = impl_->stopping](std::size_t read) {
    // A count below the last one is the first piece of another body.
    if (read <= link->last) link->began = Clock::now();
    link->last = read;
    if (read >= stop_after) {
      if (on_stop) on_stop();
      while (!stopping) std::this_thread::sleep_for(20ms);
      return;
    }
    // At 1000 bytes per second with 2500 bytes read, reading resumes no sooner than 2.5 s after
    // the body began.
    const std::chrono::duration<double> due(static_cast<double>(read) / bytes_per_second);
    std::this_thread::sleep_until(link->began + std::chrono::duration_cast<Clock::duration>(due));
  };
}

// Returns a copy, so requests logged later do not change a list already taken.
std::vector<Request> FakeForge::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t FakeForge::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

bool FakeForge::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Waits until at least n requests are logged or the timeout passes, and returns whether n was
  // reached; a request is logged when dispatched, before its reply is sent.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

void FakeForge::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Only the log is cleared; routes and their reply counters are kept.
  impl_->log.clear();
}

bool FakeForge::stopping() const { return impl_->stopping; }

// Binds port 0 on loopback so the system picks a free port, reads the port back, then closes the
// socket and returns the number.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("unused_port: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("unused_port: bind failed");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The certificate the HTTPS forge serves, in the same QUARN_TEST_DATA folder as the key that the
// constructor loads.
std::string fake_forge_certificate_path() {
  return std::string(QUARN_TEST_DATA) + "/fake_forge_cert.pem";
}

}  // namespace quarn::test
