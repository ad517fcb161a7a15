/*
 * Builds each error's shown text once and keeps it in a shared string, so copying an error never
 * allocates. The factories add a kind's prefix to the detail, then store the kind, the detail or
 * message and any status. error_text prefers an Error's whole text() to what(), so a NUL in a
 * server's message does not end the shown text.
 */
#include "errors.hpp"

#include <cstring>
#include <string_view>
#include <utility>


namespace quarn {

// The base keeps no copy of its own: what() is overridden.
Error::Error(std::string text)
    : std::runtime_error(std::string()), text_(std::make_shared<const std::string>(std::move(text))) {}

std::string_view error_text(const std::exception& e) noexcept {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->text();
  return e.what();
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

ConfigError::ConfigError(Kind kind, std::string detail, const std::string& text)
    : Error(text), kind_(kind), detail_(std::move(detail)) {}

ConfigError ConfigError::not_logged_in() {
  return ConfigError(Kind::NotLoggedIn, "", "not logged in \u2014 run `quarn auth login` first");
}

ConfigError ConfigError::no_repository() {
  return ConfigError(Kind::NoRepository, "",
                     "no repository found \u2014 give org/repo, run inside its git working copy, "
                     "or set a default with `quarn repo set-default`");
}

ConfigError ConfigError::io(std::string detail) {
  // The text is built before detail is moved into the error, so that both hold it.
  std::string text = "config I/O error: " + detail;
  return ConfigError(Kind::Io, std::move(detail), text);
}

ConfigError ConfigError::parse(std::string detail) {
  std::string text = "config parse error: " + detail;
  return ConfigError(Kind::Parse, std::move(detail), text);
}

ApiError::ApiError(Kind kind, std::uint16_t status, std::string message, const std::string& text)
    : Error(text), kind_(kind), status_(status), message_(std::move(message)) {}

ApiError ApiError::config(const ConfigError& cause) {
  // Status is 0, the message is the cause's detail (empty for NotLoggedIn), and the text is the
  // cause's own, unchanged.
  return ApiError(Kind::Config, 0, cause.detail(), cause.text());
}

ApiError ApiError::http(std::string detail) {
  std::string text = "HTTP error: " + detail;
  return ApiError(Kind::Http, 0, std::move(detail), text);
}

ApiError ApiError::api(std::uint16_t status, std::string message, std::optional<std::size_t> unread,
                       std::string_view shown) {
  // For example, status 404 with shown "Not Found" gives "API error (404): Not Found".
  const std::string text = "API error (" + std::to_string(status) + "): " + std::string(shown);
  ApiError e(Kind::Api, status, std::move(message), text);
  // Set after construction because the constructor takes no unread. The other kinds keep the
  // default of 0.
  e.unread_ = unread;
  return e;
}

}  // namespace quarn
