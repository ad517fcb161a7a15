// The runner's HTTP client: every request of the runner engine (registration,
// heartbeat, claims, job status, logs, artifacts) goes through one of these.
// It is the transport's libcurl session (http::Session) with the runner's own rules:
// - a connection is given up after 10 s, and a transfer that moves less than
//   1 KiB of body either way in 30 s is aborted (Stalled): a body sent counts
//   as the server takes it, not as the socket does; a reply's head and its
//   interim replies count as nothing, so a server that trickles them is a
//   stalled server. A transfer that keeps moving is never cut for its total
//   time, so a large artifact goes through a slow link. A status, heartbeat,
//   claim or deregistration ends within kRequestTimeLimit in all, whatever
//   the server sends; what must end by another time (a report after the
//   grace period, the last flush of a job's log) sets its own end
//   (ReportClock, set_time_limit); a shutdown ends whatever is still under
//   way through the request's latch;
// - only what the caller reads is kept (see Read): a body nobody reads is
//   dropped as it arrives, a 2xx body that is read holds at most 64 MiB, an
//   error text is read as http::ErrorText reads it (its first 64 KiB kept,
//   the rest counted, for at most 30 s and 64 MiB);
// - a request may be tied to a latch (the shutdown signal, or a task's stop):
//   raising it drops the request at once and send() throws Cancelled;
// - a header value holding a control character (other than tab) is refused
//   before anything is sent, so a token can never smuggle in a header;
// - the Authorization value is given per request; a body-less POST goes with
//   "Content-Length: 0" and no Content-Type;
// - redirects follow the session's rules: a request other than GET never
//   goes to another origin nor turns into a GET; such a redirect throws
//   RedirectRefused "HTTP error: redirect ...", an answer of the server that
//   will not change when the request is sent again.
//
// One Http per thread (it is not thread-safe); its connections are kept between
// requests. http::global_init() must have run before any thread started.
//
//   runner::Http http;
//   runner::HttpReply r = http.post(cfg.api_url("/runners/" + cfg.runner_id + "/heartbeat"),
//                               cfg.auth_header());
//   if (!r.success()) ... http::status_text(r.status) ...
//   http.send_json("PATCH", url, cfg.auth_header(), json{{"status", "running"}});
//
// Transport failures throw TransportError, whose text is libcurl's own, or
// Stalled, its kind for a transfer cut for the stall limit.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <cstddef>
#include <string>

#include "errors.hpp"
#include "http/session.hpp"
#include "json/text.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner {

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kStallTimeout{30};
// The longest a status report (all its attempts), a heartbeat, a claim or a
// deregistration takes in all.
inline constexpr std::chrono::seconds kRequestTimeLimit{30};
// What a report still has once the grace period of a shutdown is over.
inline constexpr std::chrono::milliseconds kReportTimeAfterGrace{5000};

// No reply arrived (connection refused, TLS failure, stalled transfer, ...).
class TransportError : public Error {
 public:
  using Error::Error;
};

// Too little moved for kStallTimeout: "transfer stalled: no progress for
// 30 s", or "transfer stalled: less than 1 KiB moved in 30 s".
class Stalled : public TransportError {
 public:
  explicit Stalled(const std::string& text);
  // How it stalled: the text after "transfer stalled: ".
  const std::string& how() const noexcept { return how_; }

 private:
  std::string how_;
};

// The server answered with a redirect the runner does not follow (see above).
class RedirectRefused : public TransportError {
 public:
  RedirectRefused(long status, const std::string& text) : TransportError(text), status_(status) {}
  // The redirect's status (302, ...).
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// The request's latch was raised before the reply arrived.
class Cancelled : public Error {
 public:
  Cancelled() : Error("request cancelled by shutdown") {}
};

// What of a reply its caller reads.
enum class Read {
  status,      // nothing but the status: the body is dropped as it arrives
  error_text,  // the body of a reply outside 2xx, for a message
  reply,       // that, and a 2xx body whole (at most 64 MiB)
};

struct HttpReply {
  long status = 0;
  std::string body;  // the bytes kept, as received
  // What of an error text followed the bytes kept; nullopt for an unknown
  // number, where the text's end never came.
  std::optional<std::size_t> unread = 0;

  bool success() const noexcept { return status >= 200 && status <= 299; }
  // The body as an error shows a server's text (hiding::shown_error_text()):
  // values hidden, invalid UTF-8 replaced, cut after 16 KiB with
  // "… ({n} more bytes)" (or "… (more bytes)", see unread).
  std::string text() const;
  // The body checked as JSON and kept as its text (the body is given over,
  // not copied), read as a parsed value is read; throws Error "error decoding
  // response body: {message}".
  json::Document json() &&;
};

class Http {
 public:
  Http();
  ~Http();
  Http(Http&&) noexcept;
  Http& operator=(Http&&) noexcept;

  // Sends the request with the runner's limits (its own limits, when set, are
  // kept; a total time limit only when it or set_time_limit gives one) and returns the final reply with what `read` keeps of its body. The
  // latch, when given, replaces request.cancel. Throws TransportError, also
  // for a 2xx body past 64 MiB under Read::reply ("HTTP error: the server's
  // reply is larger than 64 MiB").
  HttpReply send(http::Request request, const sync::Latch* cancel = nullptr, Read read = Read::status);

  // Every later request lasts at most this long in all (zero, the default:
  // no limit but the stall limit).
  void set_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }

  // A body-less POST. auth is the Authorization value; "" sends none. `limit`,
  // when not zero, is the longest the request may take in all.
  HttpReply post(const std::string& url, const std::string& auth, const sync::Latch* cancel = nullptr,
                 Read read = Read::status, std::chrono::milliseconds limit = std::chrono::milliseconds{0});
  // A body-less DELETE, `limit` as for post.
  HttpReply del(const std::string& url, const std::string& auth, const sync::Latch* cancel = nullptr,
                std::chrono::milliseconds limit = std::chrono::milliseconds{0});
  // The body as compact JSON (keys in ascending byte order) with
  // "Content-Type: application/json".
  HttpReply send_json(const std::string& method, const std::string& url, const std::string& auth,
                  const nlohmann::json& body, const sync::Latch* cancel = nullptr, Read read = Read::status);

 private:
  std::unique_ptr<http::Session> session_;
  std::chrono::milliseconds time_limit_{0};
};

// A request with the body as compact JSON (keys in ascending byte order) and
// "Content-Type: application/json"; auth as for Http::post.
http::Request json_request(const std::string& method, const std::string& url, const std::string& auth,
                             const nlohmann::json& body);

// Told of a failure that a thread of the runner cannot go on from and has no
// caller to throw to (memory that ran out on a timer's thread): the runner
// then stops its jobs at once and ends with that failure. Any thread may call
// it; it needs no memory.
using FailureSink = std::function<void(std::exception_ptr)>;

// The end of a shutdown's grace period as the runner's reports (a job's
// status, its last log lines) see it: once `over` is raised, a report has 5 s
// left; `cut` is raised 5 s after `over` and ends the requests that began
// before it. Both null: no shutdown to mind. `fail`, when set, hears of what
// a report's own thread cannot bear (see FailureSink).
struct GraceEnd {
  const sync::Latch* over = nullptr;
  const sync::Latch* cut = nullptr;
  FailureSink fail;
};

// The time one report may still take, over all its attempts.
class ReportClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReportClock(GraceEnd grace = {}) : grace_(grace) {}
  // The report ends by this time at the latest.
  void end_by(Clock::time_point t);
  // Sets the latch of the report's next request, and its time limit when the
  // report has an end (none else: only the stall limit cuts it); false when
  // the report's time is up.
  bool arm(http::Request& request);
  // Sleeps for d, or until the report's time is up; false when it is.
  bool pause(Clock::duration d);

 private:
  void note_grace();
  GraceEnd grace_;
  bool grace_seen_ = false;
  std::optional<Clock::time_point> end_;
};

}  // namespace quarn::runner
