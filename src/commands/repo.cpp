#include "commands/repo.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/client.hpp"
#include "config/config.hpp"
#include "errors.hpp"
#include "http/url.hpp"
#include "output/output.hpp"
#include "record/record.hpp"

namespace quarn {

cli::Command RepoArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"view",
       "Show repository details",
       {cli::optional_positional("repo", "REPO",
                                 "Repository (org/repo), or detected from git remote")},
       {}},
      {"create",
       "Create a new repository",
       {cli::option("name", "NAME", "Repository name").require(),
        cli::option("org", "ORG", "Organization slug (defaults to org from default repo)"),
        cli::option("description", "DESCRIPTION", "Description").with_default(""),
        cli::option("visibility", "VISIBILITY", "Visibility: private or public")
            .with_default("private")},
       {}},
      {"clone",
       "Clone a repository via SSH",
       {cli::positional("repo", "REPO", "Repository (org/repo)"),
        cli::optional_positional("dir", "DIR", "Local directory name")},
       {}},
      {"set-default",
       "Set the default repository for commands",
       {cli::positional("repo", "REPO", "Repository (org/repo)")},
       {}},
  };
  return cmd;
}

RepoArgs RepoArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::repo;
  const std::string& sub = m.path.at(0);
  if (sub == "view") return {View{m.text("repo")}};
  if (sub == "create") {
    return {Create{m.value("name"), m.text("org"), m.value("description"), m.value("visibility")}};
  }
  if (sub == "clone") return {Clone{m.value("repo"), m.text("dir")}};
  return {SetDefault{m.value("repo")}};
}

}  // namespace quarn

namespace quarn::commands::repo {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of an absolute URL ("http" of "http://x"), or nullopt when the text
// does not begin with one.
std::optional<std::string> url_scheme(std::string_view url) {
  if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < url.size() && (is_ascii_alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') ||
                            url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return std::nullopt;
  std::string scheme(url.substr(0, i));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

bool is_special_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

constexpr const char* kLocalHost = "localhost";

}  // namespace

std::string created_slug(const json::Value& reply, const std::string& name) {
  return record::as_string(record::first_present(reply, {"/slug", "/data/slug"})).value_or(name);
}

std::string web_link(std::string_view server_url, std::string_view org, std::string_view slug) {
  // Each part one path segment, as in the request; "" (an organization given
  // empty) and dot segments, which no encoding can make safe, stay as they are.
  const auto part = [](std::string_view value) {
    if (value.empty() || value == "." || value == "..") return std::string(value);
    return http::segment(value);
  };
  return std::string(http::without_trailing_slashes(server_url)) + "/" + part(org) + "/" +
         part(slug);
}

std::string server_host(const std::string& server_url) {
  // libcurl reads the URL up to a NUL, and takes a C1 control into the host:
  // the SSH address would name a host the URL does not. A URL holding any
  // control character is refused, as every request refuses it.
  if (http::holds_control(server_url)) throw Error("invalid server URL: " + std::string(http::kHoldsControl));
  // A URL of a scheme that has no authority ("mailto:x") has no host at all.
  const std::optional<std::string> scheme = url_scheme(server_url);
  if (scheme && !is_special_scheme(*scheme)) {
    const std::string_view rest = std::string_view(server_url).substr(scheme->size() + 1);
    if (rest.substr(0, 2) != "//") return kLocalHost;
  }

  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) throw Error("invalid server URL: out of memory");
  const CURLUcode set = curl_url_set(url.get(), CURLUPART_URL, server_url.c_str(),
                                     CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) {
    throw Error(std::string("invalid server URL: ") + curl_url_strerror(set));
  }
  char* raw = nullptr;
  const CURLUcode got = curl_url_get(url.get(), CURLUPART_HOST, &raw, 0);
  std::unique_ptr<char, CurlTextDeleter> host_text(raw);
  if (got == CURLUE_NO_HOST) return kLocalHost;
  if (got != CURLUE_OK || host_text == nullptr) {
    throw Error(std::string("invalid server URL: ") + curl_url_strerror(got));
  }
  std::string host(host_text.get());
  if (host.empty()) return kLocalHost;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::string clone_address(std::string_view host, std::string_view repo) {
  std::string address = "git@";
  address += host;
  address += ':';
  address += repo;
  address += ".git";
  return address;
}

std::string clone_dir(const std::string& repo, const std::optional<std::string>& dir) {
  if (dir) return *dir;
  const std::size_t slash = repo.rfind('/');
  if (slash == std::string::npos) return repo;
  return repo.substr(slash + 1);
}

std::vector<std::string> clone_argv(const std::string& address, const std::string& dir) {
  return {"git", "clone", "--", address, dir};
}

std::string clone_failure_text(const process::ExitStatus& status) {
  return "git clone exited with status " + status.describe();
}

Repo decode_repo(std::string_view reply_text) { return record::from_reply_text<Repo>(reply_text); }

std::vector<std::pair<std::string, std::string>> detail_lines(const Repo& repo) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (repo.description && !repo.description->empty()) {
    lines.emplace_back("Description", *repo.description);
  }
  if (repo.default_branch) lines.emplace_back("Default branch", *repo.default_branch);
  if (repo.visibility) lines.emplace_back("Visibility", *repo.visibility);
  if (repo.fork_count) lines.emplace_back("Forks", std::to_string(*repo.fork_count));
  if (repo.inserted_at) lines.emplace_back("Created", output::format_time(*repo.inserted_at));
  return lines;
}

void view(const View& args) {
  Client client = Client::from_config();
  const auto [org, name] = config::resolve_repo(args.repo);
  const Repo repo = decode_repo(client.get_text(http::path("/{}/{}", org, name)));

  output::header(org + "/" + output::safe_line(repo.slug.value_or(name)));
  for (const auto& [label, value] : detail_lines(repo)) output::detail(label, output::safe_line(value));
}

void create(const Create& args) {
  Client client = Client::from_config();
  const std::string org = args.org ? *args.org : config::resolve_repo(std::nullopt).first;

  const nlohmann::json body = {
      {"name", args.name},
      {"description", args.description},
      {"visibility", args.visibility},
  };
  // An organization given as "" stays an empty segment; any other value is
  // encoded as one segment.
  const std::string path = org.empty() ? std::string("//repos") : http::path("/{}/repos", org);
  // The repository exists once the server said 2xx: a reply that cannot be
  // read only leaves the slug unknown, and the name stands in for it.
  const auto reply = record::reply_or_warn(client.post_change(path, body));
  const std::string slug = reply ? created_slug(*reply, args.name) : args.name;

  output::success("Created repository " + org + "/" + output::safe_line(slug));
  output::print("\n  " + web_link(client.base_url(), org, slug) + "\n");
}

void clone(const Clone& args) {
  const Config cfg = Config::load();
  if (!cfg.server_url) throw ConfigError::not_logged_in();
  const std::string host = server_host(*cfg.server_url);
  const std::string address = clone_address(host, args.repo);
  const std::string dir = clone_dir(args.repo, args.dir);

  output::info("Cloning " + address + " into " + dir + "/");

  process::Options opts;
  opts.argv = clone_argv(address, dir);
  opts.input = process::Input::Inherit;
  opts.out = process::Output::Inherit;
  opts.err = process::Output::Inherit;
  const process::Result result = process::run(opts);
  if (!result.status.success()) throw Error(clone_failure_text(result.status));

  output::success("Cloned " + args.repo + " into " + dir + "/");
}

void set_default(const SetDefault& args) {
  config::resolve_repo(args.repo);
  {
    // Load, change and save under the lock, so that a login at the same time
    // is not lost. Only the file's own values: a server URL or token given
    // through the environment for this run must not end up in the file.
    const ConfigLock lock;
    Config cfg = Config::load_file();
    cfg.default_repo = args.repo;
    cfg.save();
  }
  output::success("Default repository set to " + args.repo);
}

void run(RepoArgs args) {
  std::visit(
      [](const auto& cmd) {
        using Cmd = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<Cmd, View>) view(cmd);
        else if constexpr (std::is_same_v<Cmd, Create>) create(cmd);
        else if constexpr (std::is_same_v<Cmd, Clone>) clone(cmd);
        else set_default(cmd);
      },
      args.command);
}

}  // namespace quarn::commands::repo
