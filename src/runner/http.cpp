/*
 * Implements the runner's HTTP client on top of http::Session. send checks header values, fills in
 * the runner's default limits and the caller's latch, and passes the request to the session with a
 * Keep receiver that decides from the reply's status how much of the body to keep. The session's
 * outcome then becomes either one exception or an HttpReply. post, del and send_json only build
 * requests for send. ReportClock gives one report's requests a latch and a shrinking time limit as
 * a shutdown's grace period ends, and it sleeps between attempts without passing the report's end.
 */
#include "runner/http.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <string_view>
#include <utility>

#include "hiding/hiding.hpp"
#include "http/reply_limits.hpp"
#include "http/url.hpp"
#include "json/text.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner {

namespace {

// Keeps what the caller reads of the final reply's body and drops the rest as
// it arrives.
class Keep : public http::Receiver {
 public:
  Keep(HttpReply& reply, Read read) : reply_(reply), read_(read) {}
  bool on_head(long status) override {
    const bool ok = status >= 200 && status <= 299;
    // Read::status keeps nothing, Read::error_text drops a 2xx body and reads any other as error
    // text, and Read::reply keeps a 2xx body whole; e.g. a 404 under error_text gives What::text.
    if (read_ == Read::status || (ok && read_ == Read::error_text)) {
      what_ = What::nothing;
    } else {
      what_ = ok ? What::whole : What::text;
    }
    // Both readers restart on every head, so the body of an earlier head counts for nothing in the
    // last one's.
    drain_.start();
    error_text_.start();
    return true;
  }
  // A reply read whole is refused from its head when it could not be kept,
  // and otherwise takes its announced size once, not the room of a string
  // grown by doubling.
  bool on_length(std::uint64_t bytes) override {
    if (what_ == What::whole) http::expect_reply(reply_.body, bytes);
    if (what_ == What::text) error_text_.expect(bytes);
    return true;
  }
  bool on_body(std::string_view chunk) override {
    switch (what_) {
      case What::nothing:
        // A false return from a reader ends the transfer, which finish later sees as stopped.
        return drain_.take(chunk.size());
      case What::whole:
        http::keep_reply(reply_.body, chunk);
        return true;
      case What::text:
        return error_text_.take(chunk);
    }
    return true;
  }
  bool on_wait() override {
    switch (what_) {
      case What::nothing:
        return drain_.more_time();
      case What::whole:
        return true;
      case What::text:
        return error_text_.more_time();
    }
    return true;
  }
  // The transfer is over; `stopped` when this receiver ended it.
  void finish(bool stopped) {
    if (what_ != What::text) return;
    reply_.body = error_text_.kept();
    // The count of unread bytes is known only when the transfer reached its end; a transfer this
    // receiver stopped leaves it unknown.
    reply_.unread = error_text_.unread(!stopped);
  }

 private:
  enum class What { nothing, whole, text };
  HttpReply& reply_;
  Read read_;
  What what_ = What::nothing;
  http::Drain drain_;
  http::ErrorText error_text_;
};

http::Request with_auth(std::string method, const std::string& url, const std::string& auth) {
  http::Request r;
  r.method = std::move(method);
  r.url = url;
  // An empty auth adds no header at all, so such a request goes without Authorization.
  if (!auth.empty()) r.headers.push_back({"Authorization", auth});
  return r;
}

}  // namespace

Stalled::Stalled(const std::string& text) : TransportError(text) {
  constexpr std::string_view kPrefix = "transfer stalled: ";
  // e.g. "transfer stalled: no progress for 30 s" gives how() "no progress for 30 s"; a text
  // without the prefix is kept whole.
  how_ = text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
}

std::string HttpReply::text() const {
  return hiding::shown_error_text(body, unread);
}

json::Document HttpReply::json() && {
  try {
    return json::Document::from_text(std::move(body), false);
  } catch (const json::DecodeError& e) {
    throw Error("error decoding response body: " + e.text());
  }
}

Http::Http() : session_(std::make_unique<http::Session>()) {}
Http::~Http() = default;
Http::Http(Http&&) noexcept = default;
Http& Http::operator=(Http&&) noexcept = default;

HttpReply Http::send(http::Request request, const sync::Latch* cancel, Read read) {
  for (const http::Header& h : request.headers) {
    // The check runs before the session is touched, so a refused value sends nothing.
    if (!http::fits_in_header(h.value)) {
      throw Error("invalid " + h.name + " header: the value holds control characters");
    }
  }
  // A null latch keeps whatever request.cancel already held.
  if (cancel != nullptr) request.cancel = cancel;
  if (request.connect_timeout.count() == 0) request.connect_timeout = kConnectTimeout;
  if (request.stall_timeout.count() == 0) request.stall_timeout = kStallTimeout;
  // Only a shorter limit replaces the request's own; e.g. with time_limit_ 5 s, a request of 30 s
  // or 0 gets 5 s, and one of 2 s stays 2 s.
  if (time_limit_.count() > 0 && (request.time_limit.count() == 0 || request.time_limit > time_limit_)) {
    request.time_limit = time_limit_;
  }
  HttpReply reply;
  Keep keep(reply, read);
  http::Outcome outcome;
  try {
    outcome = session_->send(request, keep);
  } catch (const ApiError& e) {
    throw TransportError(e.text());  // a reply too large to read
  }
  // Cancellation is tested first, so a raised latch wins over any error the dropped transfer left;
  // Stalled and the refused redirect come before the plain error text, from which they build their
  // own.
  if (outcome.cancelled) throw Cancelled();
  if (outcome.read_errno != 0) throw TransportError(os_error_text(outcome.read_errno));
  if (outcome.stalled) throw Stalled(outcome.error);
  // A refused redirect reads as the user's commands report it.
  if (outcome.redirect_refused != 0) throw RedirectRefused(outcome.redirect_refused, "HTTP error: " + outcome.error);
  if (!outcome.error.empty()) throw TransportError(outcome.error);
  // finish runs only for a transfer that ended without error, so kept error text reaches the reply
  // only then.
  keep.finish(outcome.stopped);
  reply.status = outcome.status;
  return reply;
}

HttpReply Http::post(const std::string& url, const std::string& auth, const sync::Latch* cancel, Read read,
                     std::chrono::milliseconds limit) {
  http::Request r = with_auth("POST", url, auth);
  r.body = http::BytesBody{};
  r.time_limit = limit;
  return send(std::move(r), cancel, read);
}

HttpReply Http::del(const std::string& url, const std::string& auth, const sync::Latch* cancel,
                    std::chrono::milliseconds limit) {
  http::Request r = with_auth("DELETE", url, auth);
  r.time_limit = limit;
  // No Read is passed, so the reply's body is dropped as it arrives (Read::status).
  return send(std::move(r), cancel);
}

http::Request json_request(const std::string& method, const std::string& url, const std::string& auth,
                             const nlohmann::json& body) {
  http::Request r = with_auth(method, url, auth);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = http::BytesBody{json::compact(body)};
  return r;
}

HttpReply Http::send_json(const std::string& method, const std::string& url, const std::string& auth,
                      const nlohmann::json& body, const sync::Latch* cancel, Read read) {
  return send(json_request(method, url, auth, body), cancel, read);
}

// ---- ReportClock ---------------------------------------------------------------------

void ReportClock::end_by(Clock::time_point t) {
  // Only an earlier time replaces the end, so the soonest end holds; e.g. ends at 10 s and then 4
  // s leave 4 s.
  if (!end_ || t < *end_) end_ = t;
}

void ReportClock::note_grace() {
  // Acts at most once: the first call that finds over raised sets the end kReportTimeAfterGrace
  // from then, or keeps an earlier end.
  if (grace_seen_ || grace_.over == nullptr || !grace_.over->raised()) return;
  grace_seen_ = true;
  end_by(Clock::now() + kReportTimeAfterGrace);
}

bool ReportClock::arm(http::Request& request) {
  note_grace();
  // Both fields are reset on every arm, so a request reused across attempts carries no stale limit
  // or latch; once the grace end is seen, cut is no longer set and only the time limit ends the
  // request.
  request.time_limit = std::chrono::milliseconds{0};
  request.cancel = nullptr;
  if (!grace_seen_) request.cancel = grace_.cut;
  if (!end_) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end_ - Clock::now());
  // e.g. an end 200 ms away gives a time limit of 200 ms; an end already passed returns false, and
  // no limit is set.
  if (left.count() <= 0) return false;
  request.time_limit = left;
  return true;
}

bool ReportClock::pause(Clock::duration d) {
  note_grace();
  const Clock::time_point until = Clock::now() + d;
  // The end of the grace period cuts a pause short, and so does the report's end.
  const bool ends = end_ && *end_ <= until;
  if (!grace_seen_ && grace_.over != nullptr) {
    // The wait stops at the report's end when that comes first; a timeout with over still down
    // returns false if the end was reached and true if the full pause ran.
    if (!grace_.over->wait_until(ends ? *end_ : until)) return !ends;
    note_grace();
  }
  // over was raised during the wait, so the rest of the pause is slept against an end that
  // note_grace may have moved closer.
  if (end_ && *end_ <= until) {
    std::this_thread::sleep_until(*end_);
    return false;
  }
  std::this_thread::sleep_until(until);
  return true;
}

}  // namespace quarn::runner
