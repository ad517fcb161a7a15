// The one error base of quarn. Every failure a command reports is an exception
// derived from quarn::Error whose text() is the exact text the user sees after
// "Error: ". Handlers let these propagate; main prints them once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string text);
  // A move copies too: no error is ever left without its text.
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  // The whole text, every byte of it: a server's text may hold a NUL, where
  // what() (a C string) would end it.
  const std::string& text() const noexcept { return *text_; }
  const char* what() const noexcept override { return text_->c_str(); }

 private:
  // Shared, so that copying the error cannot fail.
  std::shared_ptr<const std::string> text_;
};

// The text of any error as it is shown: an Error's whole text(), else what().
std::string_view error_text(const std::exception& e) noexcept;

// The one form of an operating-system error text: "{strerror} (os error {n})",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The user configuration's error.
class ConfigError : public Error {
 public:
  enum class Kind { NotLoggedIn, Io, Parse, NoRepository };

  static ConfigError not_logged_in();
  // Logged in, but no repository named, in the working copy or as the default.
  static ConfigError no_repository();
  // An operating-system failure (or a malformed repository name): "config I/O error: {detail}".
  static ConfigError io(std::string detail);
  // A JSON reader failure: "config parse error: {detail}".
  static ConfigError parse(std::string detail);

  Kind kind() const noexcept { return kind_; }
  // The carried error's own text (empty for NotLoggedIn).
  const std::string& detail() const noexcept { return detail_; }

 private:
  ConfigError(Kind kind, std::string detail, const std::string& text);
  Kind kind_;
  std::string detail_;
};

// The server API client's error.
class ApiError : public Error {
 public:
  enum class Kind { Config, Http, Api };

  // Carries a configuration error; the text is the ConfigError's own.
  static ApiError config(const ConfigError& cause);
  // A transport failure: "HTTP error: {detail}".
  static ApiError http(std::string detail);
  // A reply outside 2xx (status 0 for local file failures): "API error ({status}):
  // {shown}", `shown` being the message as an error shows it
  // (hiding::shown_error_text() of the message and `unread`), `unread` what
  // followed the message in the reply (nullopt: an unknown number, where its
  // end never came). message() keeps the text as it was read, nothing hidden
  // in it, so that a caller may hide more in it and show it again.
  static ApiError api(std::uint16_t status, std::string message, std::optional<std::size_t> unread,
                      std::string_view shown);

  Kind kind() const noexcept { return kind_; }
  std::uint16_t status() const noexcept { return status_; }
  // Http: the client's description; Api: the reply text as read (never to be
  // shown as it is); Config: the ConfigError's detail.
  const std::string& message() const noexcept { return message_; }
  // Api: what of the reply text followed message(), as api() took it.
  const std::optional<std::size_t>& unread() const noexcept { return unread_; }

 private:
  ApiError(Kind kind, std::uint16_t status, std::string message, const std::string& text);
  Kind kind_;
  std::uint16_t status_;
  std::string message_;
  std::optional<std::size_t> unread_ = 0;
};

}  // namespace quarn
