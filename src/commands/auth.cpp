#include "commands/auth.hpp"

#include <string>

#include "errors.hpp"

namespace quarn {

cli::Command AuthArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"login",
       "Log in to an Quarn server",
       {cli::option("url", "URL",
                    std::string("Quarn server URL (e.g. ") + commands::auth::kDefaultServerUrl + ")"),
        cli::option("token", "TOKEN", "Personal access token (or enter interactively)")},
       {}},
      {"status", "Show current authentication status", {}, {}},
      {"logout", "Log out and remove stored credentials", {}, {}},
  };
  return cmd;
}

AuthArgs AuthArgs::from_arg_matches_mut(const cli::Matches& m) {
  const std::string& sub = m.path.at(0);
  if (sub == "login") return {commands::auth::Login{m.text("url"), m.text("token")}};
  if (sub == "status") return {commands::auth::Status{}};
  return {commands::auth::Logout{}};
}

}  // namespace quarn

namespace quarn::commands::auth {

void run(AuthArgs) { throw Error("auth is not available yet"); }

}  // namespace quarn::commands::auth
