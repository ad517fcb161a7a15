// The runner's own configuration: the server, this machine's identity there
// (runner id and token), its name, labels and work folder, the number of job
// slots, two timings and the three start options. `runner configure` writes it,
// `runner status`, `runner unconfigure` and `runner start` read it.
//
//   RunnerConfig cfg = RunnerConfig::load(args.config);   // --config or the default path
//   http.post(cfg.api_url("/runners/" + cfg.runner_id + "/heartbeat"), cfg.auth_header());
//
// Every failure throws quarn::Error whose text is the message to show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/private_file.hpp"
#include "record/record.hpp"

namespace quarn::runner {

namespace config {
// The clean-up strategy when the file names none.
inline constexpr const char* default_cleanup = "never";
inline constexpr std::uint64_t default_poll_interval_ms = 5000;
inline constexpr std::uint64_t default_heartbeat_interval_ms = 30000;

// The folder `path` names, absolute and lexically normal (no "." or ".."
// piece, no "/" at its end): a relative one is taken from `from`, which must
// be absolute.
std::filesystem::path absolute_folder(const std::filesystem::path& path, const std::filesystem::path& from);
}  // namespace config

struct RunnerConfig {
  std::string server_url;  // as typed for `runner configure --url`, trailing "/" kept
  std::string runner_id;
  std::string runner_token;
  std::string name;
  std::vector<std::string> labels;
  std::string work_dir;  // `runner configure` writes it absolute; see work_folder()
  std::uint32_t parallel = 1;
  std::uint64_t poll_interval_ms = config::default_poll_interval_ms;
  std::uint64_t heartbeat_interval_ms = config::default_heartbeat_interval_ms;
  bool once = false;
  bool ephemeral = false;
  std::string cleanup = config::default_cleanup;

  // The `--config` value unchanged when given; else ~/.quarn-runner/config.json,
  // or ./.quarn-runner/config.json when there is no home folder.
  static std::filesystem::path path(const std::optional<std::string>& config);
  // The folder of the default path (~/.quarn-runner); the default work folder lies in it.
  static std::filesystem::path default_folder();

  // A missing file: "config not found at {path} — run `quarn runner configure`
  // first"; anything but a regular file in its place, or a file past 1 MiB:
  // "config at {path}: not a regular file" or ": larger than 1 MiB"; then
  // the OS error text, or the JSON reader's text. The runner
  // token loaded is hidden in every text the process shows from then on
  // (hiding::hide_everywhere).
  static RunnerConfig load(const std::optional<std::string>& config);
  // Writes all twelve keys, pretty-printed; the folders made 0700, the file
  // 0600 and replaced whole (a failed save leaves the old file as it was).
  // Through symbolic links the file they lead to is replaced, in its own
  // folder, and the links stay.
  void save(const std::optional<std::string>& config) const;
  // The checks of save() with nothing made or written, for `runner
  // configure` to make before it registers: throws quarn::Error with what
  // save() would refuse.
  static void check_save(const std::optional<std::string>& config);
  // Removes the file (through links: the file they lead to, then the links)
  // and what interrupted saves left beside it; a file that is not there is
  // success. Past a link, a file that does not read as a runner configuration,
  // and another user's entry in a shared folder, stay (see
  // io::remove_private_file): the removal says so.
  static io::Removal remove(const std::optional<std::string>& config);
  // Throws quarn::Error where remove() would refuse, or would keep the file
  // for another user's entry; deletes nothing.
  static void check_removal(const std::optional<std::string>& config);

  // The work folder the runner works in: work_dir when it is absolute; a
  // relative one (written by hand, or by an earlier build) is taken from the
  // folder of the configuration file (path(config), made absolute), never
  // from the current folder. Throws quarn::Error when the current folder
  // cannot be read for a relative configuration path.
  std::filesystem::path work_folder(const std::optional<std::string>& config) const;

  // The file's text, exactly as save() writes it.
  std::string to_text() const;
  static RunnerConfig from_text(std::string_view text);

  // server_url without its trailing "/" characters, "/api/v1", then the path unchanged.
  std::string api_url(std::string_view path) const;
  // "Bearer {runner_token}".
  std::string auth_header() const;

  bool operator==(const RunnerConfig&) const = default;

  static constexpr auto schema() {
    return record::schema("RunnerConfig", record::field("server_url", &RunnerConfig::server_url),
                          record::field("runner_id", &RunnerConfig::runner_id),
                          record::field("runner_token", &RunnerConfig::runner_token),
                          record::field("name", &RunnerConfig::name),
                          record::field("labels", &RunnerConfig::labels),
                          record::field("work_dir", &RunnerConfig::work_dir),
                          record::field("parallel", &RunnerConfig::parallel),
                          record::field("poll_interval_ms", &RunnerConfig::poll_interval_ms).defaulted(),
                          record::field("heartbeat_interval_ms", &RunnerConfig::heartbeat_interval_ms)
                              .defaulted(),
                          record::field("once", &RunnerConfig::once).defaulted(),
                          record::field("ephemeral", &RunnerConfig::ephemeral).defaulted(),
                          record::field("cleanup", &RunnerConfig::cleanup).defaulted())
        .array_minimum(7);
  }
};

}  // namespace quarn::runner
