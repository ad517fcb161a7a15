// The runner's HTTP client: every request of the runner engine (registration,
// heartbeat, claims, job status, logs, artifacts) goes through one of these.
// It is the user client's libcurl session with the runner's own rules:
// - a connection is given up after 10 s, and a transfer that moves no byte for
//   60 s is aborted, so one stalled server never holds a slot, a flush or the
//   last heartbeat for ever;
// - a request may be tied to a latch (the shutdown signal, or a task's stop):
//   raising it drops the request at once and send() throws Cancelled;
// - a header value holding a control character (other than tab) is refused
//   before anything is sent, so a token can never smuggle in a header;
// - the Authorization value is given per request; a body-less POST goes with
//   "Content-Length: 0" and no Content-Type;
// - redirects follow the user client's rules: a request other than GET never
//   goes to another origin nor turns into a GET; such a redirect throws
//   TransportError "HTTP error: redirect ...".
//
// One Http per thread (it is not thread-safe); its connections are kept between
// requests. client::global_init() must have run before any thread started.
//
//   runner::Http http;
//   runner::Reply r = http.post(cfg.api_url("/runners/" + cfg.runner_id + "/heartbeat"),
//                               cfg.auth_header());
//   if (!r.success()) ... http::status_text(r.status) ...
//   http.send_json("PATCH", url, cfg.auth_header(), json{{"status", "running"}});
//
// Transport failures throw TransportError, whose text is libcurl's own.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "client/session.hpp"
#include "errors.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner {

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kStallTimeout{60};

// No reply arrived (connection refused, TLS failure, stalled transfer, ...).
class TransportError : public Error {
 public:
  using Error::Error;
};

// The request's latch was raised before the reply arrived.
class Cancelled : public Error {
 public:
  Cancelled() : Error("request cancelled by shutdown") {}
};

struct Reply {
  long status = 0;
  std::string body;  // the bytes as received

  bool success() const noexcept { return status >= 200 && status <= 299; }
  // The body as text, invalid UTF-8 replaced.
  std::string text() const;
  // The body decoded as JSON; throws Error "error decoding response body: {message}".
  nlohmann::json json() const;
};

class Http {
 public:
  Http();
  ~Http();
  Http(Http&&) noexcept;
  Http& operator=(Http&&) noexcept;

  // Sends the request with the runner's limits (its own limits, when set, are kept)
  // and returns the final reply with its whole body. The latch, when given,
  // replaces request.cancel.
  Reply send(client::Request request, const sync::Latch* cancel = nullptr);

  // A body-less POST. auth is the Authorization value; "" sends none.
  Reply post(const std::string& url, const std::string& auth, const sync::Latch* cancel = nullptr);
  // A body-less DELETE.
  Reply del(const std::string& url, const std::string& auth, const sync::Latch* cancel = nullptr);
  // The body as compact JSON (keys in ascending byte order) with
  // "Content-Type: application/json".
  Reply send_json(const std::string& method, const std::string& url, const std::string& auth,
                  const nlohmann::json& body, const sync::Latch* cancel = nullptr);

 private:
  std::unique_ptr<client::Session> session_;
};

// Refuses a header value that cannot be sent as it is: a byte below 0x20 other
// than tab, or 0x7F. Throws Error "invalid {name} header: the value holds
// control characters".
void check_header_value(const std::string& name, const std::string& value);

}  // namespace quarn::runner
