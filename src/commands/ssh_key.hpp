// `quarn ssh-key`: the logged-in user's SSH public keys.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"
#include "record/record.hpp"

namespace quarn::commands::ssh_key {

struct List {};
struct Add {
  std::string name;
  std::string key_file;
};
struct Remove {
  std::string id;
};

using SshKeyCommand = std::variant<List, Add, Remove>;

struct SshKey {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> fingerprint;
  std::optional<std::string> last_used_at;
  std::optional<std::string> inserted_at;

  static constexpr auto schema() {
    return record::schema("SshKey", record::field("id", &SshKey::id),
                          record::field("name", &SshKey::name),
                          record::field("fingerprint", &SshKey::fingerprint),
                          record::field("last_used_at", &SshKey::last_used_at),
                          record::field("inserted_at", &SshKey::inserted_at));
  }
};

// The key file's text, read whole: a file, a device or a pipe, up to 1 MiB.
// Throws quarn::Error "Failed to read key file '{path}': {os error}" when it
// cannot be read, is larger or is not UTF-8, and refuses a private key (any
// text holding "PRIVATE KEY").
std::string read_public_key(const std::string& path);

}  // namespace quarn::commands::ssh_key

namespace quarn {

struct SshKeyArgs {
  commands::ssh_key::SshKeyCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static SshKeyArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::ssh_key {

void run(SshKeyArgs args);

void list();
void add(const Add& args);
void remove(const Remove& args);

}  // namespace quarn::commands::ssh_key
