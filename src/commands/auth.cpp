#include "commands/auth.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "errors.hpp"
#include "http/status.hpp"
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

// The root certificates compiled into the program.
extern "C" {
extern const char quarn_ca_bundle[];
extern const char quarn_ca_bundle_end[];
}

namespace quarn::commands::auth {

namespace {

// One GET of the address with no credentials, no body and no header of ours;
// only the reply's status is looked at. nullopt when the server answered with
// a 2xx status, else the warning to show.
std::optional<std::string> probe_health(const std::string& address) {
  const std::string tail = " \u2014 saving anyway";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return "Could not reach server: the HTTP client could not be set up" + tail;
  CURL* h = handle.get();

  char error_text[CURL_ERROR_SIZE] = "";
  curl_blob roots{const_cast<char*>(quarn_ca_bundle),
                  static_cast<std::size_t>(quarn_ca_bundle_end - quarn_ca_bundle),
                  CURL_BLOB_NOCOPY};
  bool body_started = false;
  auto on_body = +[](char*, std::size_t, std::size_t, void* flag) -> std::size_t {
    *static_cast<bool*>(flag) = true;
    return 0;  // the body is not read: stop at its first byte
  };
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_started);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A reply whose head arrived counts as an answer, whatever became of its body.
  const bool answered =
      rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body_started) ||
      ((rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) && status >= 100 &&
       (status < 300 || status >= 400));
  if (!answered) {
    const std::string why = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return "Could not reach server: " + why + tail;
  }
  if (status >= 200 && status <= 299) return std::nullopt;
  return "Server returned status " + http::status_text(static_cast<int>(status)) + tail;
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
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/health";
}

}  // namespace

void login(const std::optional<std::string>& url_option,
           const std::optional<std::string>& token_option) {
  const std::string url =
      url_option ? *url_option : prompt::input("Quarn server URL", kDefaultServerUrl);
  const std::string token = token_option ? *token_option : prompt::password("Personal access token");

  if (auto warning = probe_health(health_url(url))) output::warn(*warning);

  // A file that cannot be read is replaced; the environment's overrides never
  // reach it (both overridable fields are set here anyway).
  Config config;
  try {
    config = Config::load_file();
  } catch (const ConfigError&) {
    config = Config{};
  }
  config.server_url = url;
  config.token = token;
  config.save();

  output::success("Logged in to " + url);
  output::info("Config saved to " + Config::path().string());
}

void status() {
  const Config config = Config::load();
  if (!config.server_url || !config.token) {
    output::print("Not logged in. Run `quarn auth login` to authenticate.\n");
    return;
  }
  output::detail("Server", *config.server_url);
  output::detail("Token", std::string(utf8::cut_bytes(*config.token, 8)) + "\u2026");
  if (config.default_repo) output::detail("Default repo", *config.default_repo);
}

void logout() {
  const std::filesystem::path path = Config::path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    output::print("Not logged in.\n");
    return;
  }
  if (::unlink(path.c_str()) != 0) throw Error(os_error_text(errno));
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
