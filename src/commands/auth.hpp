#pragma once

#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"

namespace quarn::commands::auth {

// The hosted default server: the login prompt's default answer and the --url
// help example. A reserved name nobody can own, so pressing Enter can never
// send a token to a stranger.
inline constexpr const char* kDefaultServerUrl = "https://forge.example.com";

struct Login {
  std::optional<std::string> url;
  std::optional<std::string> token;
};
struct Status {};
struct Logout {};

using AuthCommand = std::variant<Login, Status, Logout>;

}  // namespace quarn::commands::auth

namespace quarn {

struct AuthArgs {
  commands::auth::AuthCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static AuthArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::auth {

void run(AuthArgs args);

// Records the server URL and token (asking on the terminal for what is not
// given) after one unauthenticated health probe that can only warn.
void login(const std::optional<std::string>& url, const std::optional<std::string>& token);
// Shows the server, the start of the token and the default repository in use.
void status();
// Removes the configuration file.
void logout();

}  // namespace quarn::commands::auth
