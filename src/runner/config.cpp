/*
 * Locates, reads, writes and removes the runner's JSON configuration and derives values from it.
 * path picks the given file or config.json in the default folder, and every entry point passes its
 * optional argument through path. Loading checks that the file exists, reads it through io,
 * requires UTF-8, parses it and registers the token for hiding. Saving and removal go through io's
 * private-file helpers, and each has a matching check that runs first and reports the same refusal
 * without changing anything.
 */
#include "runner/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "errors.hpp"
#include "hiding/hiding.hpp"
#include "http/url.hpp"
#include "io/destination.hpp"
#include "io/private_file.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void throw_os(int err) { throw Error(os_error_text(err)); }
}  // namespace

// Normalizes and drops a trailing slash: from "/home/u/.quarn-runner" with "work/" gives
// "/home/u/.quarn-runner/work", and "../w" from "/a/b" gives "/a/w". The root "/" has no relative
// part and is kept.
fs::path config::absolute_folder(const fs::path& path, const fs::path& from) {
  fs::path out = (from / path).lexically_normal();  // an absolute path replaces `from`
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// A relative work_dir is taken from the folder of the configuration file: work_dir "work" with
// config "cfg/r.json" and current folder "/home/u" gives "/home/u/cfg/work".
fs::path RunnerConfig::work_folder(const std::optional<std::string>& config) const {
  const fs::path dir(work_dir);
  if (dir.is_absolute()) return runner::config::absolute_folder(dir, "/");
  std::error_code ec;
  const fs::path file = fs::absolute(path(config), ec);
  if (ec) throw Error(os_error_text(ec.value()));
  return runner::config::absolute_folder(dir, file.parent_path());
}

fs::path RunnerConfig::default_folder() {
  const std::optional<fs::path> home = quarn::config::home_dir();
  // Without a home folder, the default folder sits in the current folder.
  return (home ? *home : fs::path(".")) / ".quarn-runner";
}

fs::path RunnerConfig::path(const std::optional<std::string>& config) {
  if (config) return fs::path(*config);
  return default_folder() / "config.json";
}

RunnerConfig RunnerConfig::load(const std::optional<std::string>& config) {
  const fs::path p = path(config);
  struct stat st {};
  // Any stat failure is reported as a missing config, pointing the user at configure.
  if (::stat(p.c_str(), &st) != 0) {
    throw Error("config not found at " + p.string() +
                " \u2014 run `quarn runner configure` first");
  }
  std::string text;
  // A negative code is a refusal by io that has its own text; a positive one is an errno.
  if (const int err = io::read_file(p, text)) {
    if (err < 0) throw Error("config at " + p.string() + ": " + std::string(io::refusal_text(err)));
    throw_os(err);
  }
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  RunnerConfig cfg = from_text(text);
  // A server may echo the runner's token: none of the runner's lines shows it.
  hiding::hide_everywhere(cfg.runner_token);
  return cfg;
}

RunnerConfig RunnerConfig::from_text(std::string_view text) {
  return record::from_text<RunnerConfig>(text);
}

std::string RunnerConfig::to_text() const {
  const nlohmann::ordered_json file = {
      {"server_url", server_url},
      {"runner_id", runner_id},
      {"runner_token", runner_token},
      {"name", name},
      {"labels", labels},
      {"work_dir", work_dir},
      {"parallel", parallel},
      {"poll_interval_ms", poll_interval_ms},
      {"heartbeat_interval_ms", heartbeat_interval_ms},
      {"once", once},
      {"ephemeral", ephemeral},
      {"cleanup", cleanup},
  };
  // Keys keep the order listed above, non-ASCII text is written as is, and invalid UTF-8 is
  // replaced rather than throwing.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void RunnerConfig::save(const std::optional<std::string>& config) const {
  std::string refusal;
  // A foreign entry in the way is reported with io's refusal text; any other code is an OS error.
  if (const int err = io::save_private_file_through_links(path(config), to_text(), refusal)) {
    if (err == io::kForeignEntry) throw Error(refusal);
    throw_os(err);
  }
}

void RunnerConfig::check_save(const std::optional<std::string>& config) {
  std::string refusal;
  if (const int err = io::check_private_save(path(config), refusal)) {
    if (err == io::kForeignEntry) throw Error(refusal);
    throw_os(err);  // as the save would fail
  }
}

namespace {

// Whether a file's text is a runner configuration: a file at the end of a
// link is deleted only then.
bool reads_as_runner_configuration(std::string_view text) {
  // Any invalid text or parse failure yields false, so the predicate never throws into the removal
  // code.
  if (!utf8::is_valid(text)) return false;
  try {
    (void)RunnerConfig::from_text(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void RunnerConfig::check_removal(const std::optional<std::string>& config) {
  io::Removal removal;
  if (const int err = io::plan_removal(path(config), removal, reads_as_runner_configuration)) {
    if (err == io::kForeignEntry) throw Error(removal.refusal);
    throw_os(err);
  }
  // Past the user's own link, another user's entry stays: it cannot be
  // removed, and the runner it names is not theirs to deregister.
  if (!removal.refusal.empty()) throw Error(removal.refusal);
}

io::Removal RunnerConfig::remove(const std::optional<std::string>& config) {
  io::Removal removal;
  // The returned Removal tells the caller what was removed.
  if (const int err = io::remove_private_file(path(config), removal, reads_as_runner_configuration)) {
    if (err == io::kForeignEntry) throw Error(removal.refusal);
    throw_os(err);
  }
  return removal;
}

std::string RunnerConfig::api_url(std::string_view api_path) const {
  return http::api_url(server_url, api_path);
}

// Sent by every API request that uses this configuration, as in the artifact uploads.
std::string RunnerConfig::auth_header() const { return "Bearer " + runner_token; }

}  // namespace quarn::runner
