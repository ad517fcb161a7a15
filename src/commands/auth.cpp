#include "commands/auth.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "errors.hpp"
#include "http/session.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "output/output.hpp"
#include "prompt/prompt.hpp"
#include "utf8/utf8.hpp"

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

namespace {

// Stops the transfer at the reply's head: only its status is looked at.
class StatusOnly : public http::Receiver {
 public:
  bool on_head(long) override { return false; }
  bool on_body(std::string_view) override { return false; }
};

// One GET of the address with no credentials, no body and no header of ours;
// only the reply's status is looked at, and only for 10 s in all, so that a
// server that never answers cannot hold up the login. nullopt when the server
// answered with a 2xx status, else the warning to show.
std::optional<std::string> probe_health(const std::string& address) {
  const std::string tail = " \u2014 saving anyway";
  http::Outcome outcome;
  StatusOnly reply;
  try {
    http::Session session;
    http::Request request;
    request.method = "GET";
    request.url = address;
    request.time_limit = std::chrono::seconds(10);
    outcome = session.send(request, reply);
  } catch (const ApiError& e) {
    return "Could not reach server: " + output::safe(e.message()) + tail;
  }
  if (outcome.status == 0) {
    const std::string why = outcome.error.empty() ? "no reply" : output::safe(outcome.error);
    return "Could not reach server: " + why + tail;
  }
  if (outcome.status >= 200 && outcome.status <= 299) return std::nullopt;
  return "Server returned status " + http::status_text(static_cast<int>(outcome.status)) + tail;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The address of the health probe: the URL without its trailing "/" characters,
// then "/health".
std::string health_url(std::string_view url) {
  return std::string(http::without_trailing_slashes(url)) + "/health";
}

}  // namespace

void login(const std::optional<std::string>& url_option,
           const std::optional<std::string>& token_option) {
  const std::string url =
      url_option ? *url_option : prompt::input("Quarn server URL", kDefaultServerUrl);
  // A URL without a host, or holding a control character, could never be
  // sent to: it is refused before anything is asked, probed or saved.
  if (const std::string_view fault = http::host_fault(url); !fault.empty()) {
    throw ApiError::http(std::string(fault));
  }
  const std::string token = token_option ? *token_option : prompt::password("Personal access token");
  // Such a token could never be sent; saving it would only break every later command.
  if (!http::fits_in_header(token)) {
    throw Error("invalid token: contains control characters");
  }

  // The file must be one the save can write before anything is sent.
  Config::check_save();
  if (auto warning = probe_health(health_url(url))) output::warn(*warning);

  {
    // Load, change and save under the lock, so that a default repository set
    // at the same time is not lost. A file that cannot be read is replaced;
    // the environment's overrides never reach it (both overridable fields are
    // set here anyway).
    const ConfigLock lock;
    Config config;
    try {
      config = Config::load_file();
    } catch (const ConfigError&) {
      config = Config{};
    }
    config.server_url = url;
    config.token = token;
    config.save();
  }

  output::success("Logged in to " + url);
  output::info("Config saved to " + Config::path().string());
}

void status() {
  const Config config = Config::load();
  if (!config.server_url || !config.token) {
    output::print("Not logged in. Run `quarn auth login` to authenticate.\n");
    return;
  }
  // The values are shown as they are, but for control characters, which are
  // made visible: an ESC in QUARN_SERVER_URL must not drive the terminal.
  output::detail("Server", output::safe_line(*config.server_url));
  output::detail("Token", output::safe_line(utf8::cut_bytes(*config.token, 8)) + "\u2026");
  if (config.default_repo) output::detail("Default repo", output::safe_line(*config.default_repo));
  // A URL that no command could send to is shown, and said to be refused, as
  // every command would refuse it.
  if (const std::string_view fault = http::host_fault(*config.server_url); !fault.empty()) {
    output::warn(std::string(fault) + " \u2014 every command refuses it");
  }
}

void logout() {
  std::filesystem::path kept;
  std::string why;
  if (!Config::remove(&kept, &why)) {
    output::print("Not logged in.\n");
    return;
  }
  if (!kept.empty()) {
    output::success("Logged out \u2014 link removed, " + output::safe_line(kept.string()) + " kept (" +
                    (why.empty() ? std::string("not a quarn configuration") : why) + ")");
    return;
  }
  output::success("Logged out \u2014 credentials removed");
}

void run(AuthArgs args) {
  std::visit(Overloaded{
                 [](const Login& l) { login(l.url, l.token); },
                 [](const Status&) { status(); },
                 [](const Logout&) { logout(); },
             },
             args.command);
}

}  // namespace quarn::commands::auth
