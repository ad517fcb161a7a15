#include "runner/http.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "record/record.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner {

namespace {

class Collect : public client::Receiver {
 public:
  explicit Collect(std::string& body) : body_(body) {}
  bool on_head(long) override { return true; }
  bool on_body(std::string_view chunk) override {
    body_.append(chunk);
    return true;
  }

 private:
  std::string& body_;
};

client::Request with_auth(std::string method, const std::string& url, const std::string& auth) {
  client::Request r;
  r.method = std::move(method);
  r.url = url;
  if (!auth.empty()) r.headers.push_back({"Authorization", auth});
  return r;
}

}  // namespace

std::string Reply::text() const { return utf8::lossy(body); }

nlohmann::json Reply::json() const {
  try {
    return record::from_text<nlohmann::json>(body);
  } catch (const record::DecodeError& e) {
    throw Error(std::string("error decoding response body: ") + e.what());
  }
}

void check_header_value(const std::string& name, const std::string& value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      throw Error("invalid " + name + " header: the value holds control characters");
    }
  }
}

Http::Http() : session_(std::make_unique<client::Session>()) {}
Http::~Http() = default;
Http::Http(Http&&) noexcept = default;
Http& Http::operator=(Http&&) noexcept = default;

Reply Http::send(client::Request request, const sync::Latch* cancel) {
  for (const client::Header& h : request.headers) check_header_value(h.name, h.value);
  if (cancel != nullptr) request.cancel = cancel;
  if (request.connect_timeout.count() == 0) request.connect_timeout = kConnectTimeout;
  if (request.stall_timeout.count() == 0) request.stall_timeout = kStallTimeout;
  Reply reply;
  Collect collect(reply.body);
  const client::Outcome outcome = session_->send(request, collect);
  if (outcome.cancelled) throw Cancelled();
  if (outcome.read_errno != 0) throw TransportError(os_error_text(outcome.read_errno));
  // A refused redirect reads as the user's commands report it.
  if (outcome.redirect_refused) throw TransportError("HTTP error: " + outcome.error);
  if (!outcome.error.empty()) throw TransportError(outcome.error);
  reply.status = outcome.status;
  return reply;
}

Reply Http::post(const std::string& url, const std::string& auth, const sync::Latch* cancel) {
  client::Request r = with_auth("POST", url, auth);
  r.body = client::BytesBody{};
  return send(std::move(r), cancel);
}

Reply Http::del(const std::string& url, const std::string& auth, const sync::Latch* cancel) {
  return send(with_auth("DELETE", url, auth), cancel);
}

Reply Http::send_json(const std::string& method, const std::string& url, const std::string& auth,
                      const nlohmann::json& body, const sync::Latch* cancel) {
  client::Request r = with_auth(method, url, auth);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = client::BytesBody{body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  return send(std::move(r), cancel);
}

}  // namespace quarn::runner
