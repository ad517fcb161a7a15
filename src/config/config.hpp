// The user configuration: server URL, personal access token and default
// repository, kept in config.json in the user's configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"

namespace quarn {

struct Config {
  std::optional<std::string> server_url;
  std::optional<std::string> token;
  std::optional<std::string> default_repo;

  // Where the file lives; recomputed on every call, never fails.
  static std::filesystem::path path();
  // The file's values with QUARN_SERVER_URL / QUARN_TOKEN applied when set and
  // not empty. A missing file is an empty record; anything but a regular file
  // in its place ("not a regular file") and a file past 1 MiB ("larger than
  // 1 MiB") are not read. Throws ConfigError (Io, Parse).
  static Config load();
  // The file's own values only, without environment overrides: for commands that
  // load, change and save the record, so an override never reaches the file.
  static Config load_file();
  // Writes the whole record, atomically: a new private file (mode 0600) beside
  // the one it replaces, renamed over it. When config.json is a symbolic link
  // (as dotfile managers keep it), the file it points to is written, in that
  // file's own folder, and the link stays. Commands that load, change and save
  // hold a ConfigLock around all three. Throws ConfigError (Io).
  void save() const;
  // The checks of save() with nothing made or written, for a command to make
  // before it sends anything. Throws ConfigError (Io) with what save() would
  // refuse: another user's entry in a shared folder, or a folder at the path.
  static void check_save();
  // Deletes the file, under a ConfigLock: for a symbolic link the file it
  // points to first, then the link, when that file reads as a configuration;
  // else only the link goes, and `kept` (when given) names the file that
  // stays (it is left empty otherwise), and `kept_reason` why, where it is
  // another user's entry in a shared folder ("a file of another user in a
  // shared folder"; "" when it does not read as a configuration). Leftovers of an interrupted save (they
  // may hold a token) go too, whether or not there is a file. false when there
  // is no file to delete (also for a link that points nowhere). Throws Error
  // with the system's message when the file or the link cannot be deleted.
  static bool remove(std::filesystem::path* kept = nullptr, std::string* kept_reason = nullptr);

  bool operator==(const Config&) const = default;
};

// The exclusive lock on the configuration folder (created first when missing):
// held from loading the file to saving it, so two commands changing it at the
// same time (`auth login`, `repo set-default`) never lose either change. An
// advisory lock (flock) on the folder itself: no lock file is left beside the
// configuration, and the system drops it when the holder ends, killed or not.
// Blocks until the lock is free. Throws ConfigError (Io).
class ConfigLock {
 public:
  ConfigLock();
  ~ConfigLock();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  friend struct Config;
  struct Existing {};
  explicit ConfigLock(Existing);  // only a folder that already exists; none taken otherwise
  int fd_ = -1;
};

namespace config {

// The user's home folder: $HOME when set and not empty, else the password
// database's entry for the real user id; nullopt when neither names one.
std::optional<std::filesystem::path> home_dir();

// "org/repo" split at its first "/"; both parts non-empty, else ConfigError::Io
// "invalid repo format '{s}' — expected 'org/repo'".
std::pair<std::string, std::string> parse_org_repo(const std::string& s);

// The repository named by a git remote URL: the short SSH form "[user@]host:org/repo"
// or an ssh://, http:// or https:// URL, every trailing ".git" removed. nullopt for
// a URL that names none (a local path, another scheme, a malformed name).
std::optional<std::pair<std::string, std::string>> repo_from_remote_url(std::string_view url);

// The explicit argument, else the git remote "origin" of the current directory,
// else the configured default repository; else ConfigError::NoRepository.
// Commands build their client first, so a missing login is reported before this.
std::pair<std::string, std::string> resolve_repo(const std::optional<std::string>& repo);

}  // namespace config
}  // namespace quarn
